#include "client/window/client_popups.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/window_fit.hpp"

#include <algorithm>
#include <memory>

#include "platform/x11_windows.hpp"
#include "tk/themed.hpp"
#include "tk/worker_question.hpp"
#include "tk/widget.hpp"

namespace movra::client {

void MainWindowBoxes::info(const std::string& title, const std::string& message) const {
  if (app_) tk::show_info(*app_, title, message);
}

bool MainWindowBoxes::yes_no(const std::string& title, const std::string& message) const {
  return app_ && tk::ask_yes_no(*app_, title, message);
}

void MainWindowBoxes::modern_error(const std::string& title, const std::string& message) const {
  if (client_ui_hooks().show_modern_error)
    client_ui_hooks().show_modern_error(title, message);
  else if (app_)
    show_modern_error(*app_, title, message);
}

std::string to_upper_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0xC3 && i + 1 < text.size()) {
      // Latin-1 small letters U+00E0..U+00FE (except U+00F7) map to U+00C0..U+00DE.
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      out += static_cast<char>(c);
      out += static_cast<char>((d >= 0xA0 && d <= 0xBE && d != 0xB7) ? d - 0x20 : d);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void show_modern_error(tk::App& app, const std::string& title, const std::string& message) {
  tk::ThemedToplevel popup_t(app, tk::ToplevelOptions{});
  tk::Toplevel popup = popup_t.window();
  popup.title(title);
  popup.geometry("400x220");
  popup.resizable(false, false);
  popup.transient(".");

  tk::FrameOptions strip;
  strip.height = 10;
  strip.corner_radius = 0;
  strip.fg_color = COLOR_POPUP_RED;
  tk::RoundedFrame frame_top(app, popup.path(), strip);
  frame_top.pack({{"-fill", "x"}, {"-side", "top"}});

  tk::FrameOptions content;
  content.fg_color = "transparent";
  tk::RoundedFrame frame_content(app, popup.path(), content);

  tk::LabelOptions icon;
  icon.text = "\u2715";
  icon.font = tk::Font{"Arial", 40, true};
  icon.text_color = COLOR_POPUP_RED;
  tk::ThemedLabel lbl_icon(app, frame_content.path(), icon);
  lbl_icon.pack({{"-side", "left"}, {"-anchor", "n"}, {"-padx", "0 15"}});

  tk::FrameOptions text_frame;
  text_frame.fg_color = "transparent";
  tk::RoundedFrame frame_text(app, frame_content.path(), text_frame);
  frame_text.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}});

  tk::LabelOptions t;
  t.text = to_upper_text(title);
  t.font = tk::Font{"Roboto Medium", 14};
  t.text_color = COLOR_POPUP_RED;
  t.anchor = "w";
  tk::ThemedLabel lbl_title(app, frame_text.path(), t);
  lbl_title.pack({{"-fill", "x"}, {"-pady", "5 5"}});

  tk::LabelOptions m;
  m.text = message;
  m.font = tk::Font{"Roboto", 12};
  m.text_color = COLOR_TEXT_POPUP;
  m.anchor = "w";
  m.justify = "left";
  m.wraplength = 280;
  tk::ThemedLabel lbl_msg(app, frame_text.path(), m);
  lbl_msg.pack({{"-fill", "x"}});

  tk::ButtonOptions b;
  b.text = "ACKNOWLEDGE";
  b.width = 120;
  b.fg_color = COLOR_POPUP_BUTTON;
  b.hover_color = COLOR_POPUP_BUTTON_HOVER;
  b.border_color = COLOR_POPUP_BUTTON_BORDER;
  b.border_width = 1;
  const std::string popup_path = popup.path();
  b.command = [&app, popup_path] {
    tk::Toplevel p(app, popup_path);
    if (!p.exists()) return;
    try {
      p.grab_release();
    } catch (...) {}
    p.destroy();
  };
  // The button is packed first at the bottom, so a long message can never push it off the window; the window
  // grows in height (never below 400 by 220) until the wrapped message fits.
  tk::RoundedButton btn_ok(app, popup.path(), b);
  btn_ok.pack({{"-side", "bottom"}, {"-pady", "0 20"}});
  frame_content.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
  app.call({"update", "idletasks"});
  // Never taller than the screen: the button stays in view below the message.
  fit_over_main_window(app, popup, 400, std::max(220, popup.winfo_reqheight()));
  // Return and Escape acknowledge, as the button does.
  for (const char* key : {"<Return>", "<KP_Enter>", "<Escape>"})
    app.bind(popup.path(), key, [cmd = b.command](const tk::Event&) {
      cmd();
      return tk::Flow::Break;
    });

  try {
    popup.grab_set();
  } catch (const tk::TkError&) {
    // Not viewable yet on some window managers; the grab follows once it maps.
    app.call({"update", "idletasks"});
    try {
      popup.grab_set();
    } catch (const tk::TkError&) {}
  }
  popup.wait_window();
}

void post_modern_error(tk::App& app, const std::string& title, const std::string& message) {
  app.post([&app, title, message] { show_modern_error(app, title, message); });
}

void show_success_popup(tk::App& app, const std::string& title, const std::string& message) {
  app.post([&app, title, message] { tk::show_info(app, title, message); });
}

void show_success_popup_over(tk::App& app, const std::string& title, const std::string& message, unsigned long owner) {
  if (owner == 0) return show_success_popup(app, title, message);
  app.post([&app, title, message, owner] {
    tk::App* a = &app;
    tk::message_box_prepared(app, {title, message, "", "info", "ok", "", ""}, [a, owner](const std::string& box) {
      // The box holds the main window's input, so it stays Tk's transient of the main window: the window
      // manager raises it whenever the main window comes forward or is clicked. The other program's window,
      // and any window it opens later (a hole review), would still cover it: it is kept above them all until
      // it is answered.
      try {
        if (!platform::make_x11_window_system()->window_known(owner)) return;
      } catch (const std::exception&) {
        return;
      }
      a->call({"wm", "attributes", box, "-topmost", 1});
      a->call({"raise", box});
    });
  });
}

}  // namespace movra::client
