#include "client/shell/client_tk_hooks.hpp"

#include <chrono>
#include <future>
#include <map>

#include "client/window/client_ui_hooks.hpp"
#include "client/window/dimension_entries.hpp"

namespace movra::client {

void install_root_hooks(tk::App& app) {
  ClientUiHooks& h = client_ui_hooks();
  tk::App* a = &app;
  h.after = [a](int delay_ms, std::function<void()> fn) -> bool {
    if (a->on_tk_thread()) {
      if (!a->alive()) return false;
      a->after(std::max(0, delay_ms), std::move(fn));
      return true;
    }
    return a->post([a, delay_ms, fn = std::move(fn)]() mutable {
      if (a->alive()) a->after(std::max(0, delay_ms), std::move(fn));
    });
  };
  h.showerror = [a](const std::string& title, const std::string& message) { tk::show_error(*a, title, message); };
  h.showinfo = [a](const std::string& title, const std::string& message) { tk::show_info(*a, title, message); };
  h.ask_secret = [a](const std::string& title, const std::string& prompt) {
    tk::InputDialogOptions o;
    o.title = title;
    o.text = prompt;
    o.masked = true;
    return tk::InputDialog(*a, o).get_input();
  };
  h.ask_directory = [a](const std::string& title) {
    tk::FileDialogOptions o;
    o.title = title;
    return tk::choose_directory(*a, o).value_or("");
  };
}

void install_key_button_hooks(tk::App&, const tk::RoundedButton& btn_key, const tk::RoundedButton& btn_conv_all) {
  ClientUiHooks& h = client_ui_hooks();
  h.configure_key_button = [btn_key](const std::string& text, const std::string& fill,
                                     const std::optional<std::string>& hover) {
    btn_key.configure("text", text);
    btn_key.configure("fg_color", fill);
    if (hover) btn_key.configure("hover_color", *hover);
  };
  h.set_convert_all_enabled = [btn_conv_all](bool enabled) { btn_conv_all.set_state(enabled); };
}

void install_output_button_hook(tk::App& app, const tk::RoundedButton& btn_output_path) {
  tk::App* a = &app;
  client_ui_hooks().configure_output_button = [a, btn_output_path](const std::string& text, const std::string& fill) {
    auto apply = [btn_output_path, text, fill] {
      btn_output_path.configure("text", text);
      btn_output_path.configure("fg_color", fill);
    };
    if (a->on_tk_thread()) {
      apply();
      return;
    }
    // A worker waits for the label, but never forever: a Tk thread that waits on that worker must not hang.
    std::future<void> done = a->post_future(apply);
    done.wait_for(std::chrono::seconds(2));
  };
}

void install_quote_panel(tk::App&, const QuotePanelWidgets& w) {
  const std::map<std::string, tk::ThemedEntry> by_axis = {{"w", w.entry_width},  {"h", w.entry_height},
                                                          {"q", w.entry_qty},    {"s", w.entry_speed},
                                                          {"b", w.entry_buffer}, {"r", w.entry_rate}};
  for (const auto& [axis, entry] : by_axis) {
    std::string ax = axis;
    entry.bind(
        "<KeyRelease>", [ax](const tk::Event&) { on_dim_change(ax); }, true);
  }
  ClientUiHooks& h = client_ui_hooks();
  h.entry_text = [by_axis](const std::string& axis) {
    auto it = by_axis.find(axis);
    return it == by_axis.end() ? std::string() : it->second.get();
  };
  h.set_entry_text = [by_axis](const std::string& axis, const std::string& text) {
    auto it = by_axis.find(axis);
    if (it != by_axis.end()) it->second.set(text);
  };
  tk::RoundedButton lock = w.btn_aspect_lock;
  lock.configure("command", [] { toggle_aspect_lock(); });
  h.configure_lock_button = [lock](const std::string& text, const std::string& fill) {
    lock.configure("text", text);
    lock.configure("fg_color", fill);
  };
}

void install_info_labels(tk::App&, const tk::ThemedLabel& info, const tk::ThemedLabel& quote,
                         std::function<void()> after_change) {
  ClientUiHooks& h = client_ui_hooks();
  h.set_material_info_text = [info, after_change](const std::string& text) {
    info.configure("text", text);
    if (after_change) after_change();
  };
  h.set_queue_price_text = [quote, after_change](const std::string& text) {
    quote.configure("text", text);
    if (after_change) after_change();
  };
}

}  // namespace movra::client
