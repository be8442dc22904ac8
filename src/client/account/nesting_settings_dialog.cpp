#include "client/account/nesting_settings_dialog.hpp"

#include <algorithm>

#include "client/window/client_palette.hpp"
#include "client/account/nesting_settings_form.hpp"
#include "client/account/settings_dialog_window.hpp"
#include "client/account/user_settings.hpp"
#include "client/account/vizadazu_project.hpp"
#include "client/account/vizadazu_settings.hpp"
#include "client/window/window_fit.hpp"

namespace movra::client {

namespace {

std::vector<std::string> pad(int a, int b) { return {std::to_string(a), std::to_string(b)}; }

}  // namespace

NestingSettingsDialog::NestingSettingsDialog(tk::App& a) : app(a) {
  popup = tk::ThemedToplevel(app, tk::ToplevelOptions{"Nesting Settings", "", ".", 0, 0});
  tk::Toplevel win = popup.window();
  win.transient(".");
  // The form scrolls, so on a short screen the window takes the screen's height and no more.
  const WindowRoom size = fit_over_main_window(app, win, 700, 850);
  win.minsize(700, std::min(740, size.height));

  tk::LabelOptions title;
  title.text = "NESTING SETTINGS";
  title.font = tk::Font{"Roboto Medium", 18, false, false};
  title.text_color = COLOR_NESTING_TEXT;
  tk::ThemedLabel(app, popup.path(), title).pack({{"-side", "top"}, {"-pady", pad(18, 2)}});

  tk::ScrollableFrameOptions so;
  so.fg_color = COLOR_FIELD_DARK;
  so.corner_radius = 8;
  scroll = tk::ScrollableFrame(app, popup.path(), so);
  scroll.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 22}, {"-pady", pad(0, 10)}});
  const std::string form = scroll.interior();
  app.call({"grid", "columnconfigure", form, 1, "-weight", 1});

  auto label_opts = [](const std::string& text) {
    tk::LabelOptions o;
    o.text = text;
    o.anchor = "e";
    o.font = tk::Font{"Roboto", 11, false, false};
    o.text_color = COLOR_TEXT_MAIN;
    return o;
  };
  auto hint_opts = [](const std::string& text) {
    tk::LabelOptions o;
    o.text = text;
    o.anchor = "w";
    o.font = tk::Font{"Roboto", 9, false, false};
    o.text_color = COLOR_TEXT_NOTE;
    return o;
  };
  for (const NestingFormRow& r : nesting_form_rows()) {
    if (r.kind == "section") {
      tk::LabelOptions o;
      o.text = r.text;
      o.anchor = "w";
      o.font = tk::Font{"Roboto Medium", 13, false, false};
      o.text_color = COLOR_ACCENT;
      tk::ThemedLabel(app, form, o)
          .grid({{"-row", r.row},
                 {"-column", 0},
                 {"-columnspan", 3},
                 {"-sticky", "ew"},
                 {"-padx", 14},
                 {"-pady", pad(14, 6)}});
    } else if (r.kind == "entry" || r.kind == "combo") {
      tk::ThemedLabel(app, form, label_opts(r.text))
          .grid({{"-row", r.row}, {"-column", 0}, {"-sticky", "e"}, {"-padx", pad(14, 10)}, {"-pady", 6}});
      if (r.kind == "entry") {
        tk::EntryOptions eo;
        eo.height = 30;
        eo.fg_color = COLOR_CARD;
        eo.border_color = COLOR_FIELD_BORDER;
        tk::ThemedEntry e(app, form, eo);
        e.grid({{"-row", r.row}, {"-column", 1}, {"-sticky", "ew"}, {"-padx", pad(0, 8)}, {"-pady", 6}});
        entries[r.key] = e;
      } else {
        tk::ComboBoxOptions co;
        co.values = fill_values();
        co.height = 30;
        co.fg_color = COLOR_CARD;
        fill_combo = tk::ComboBox(app, form, co);
        fill_combo.grid({{"-row", r.row}, {"-column", 1}, {"-sticky", "ew"}, {"-padx", pad(0, 8)}, {"-pady", 6}});
      }
      tk::ThemedLabel(app, form, hint_opts(r.hint))
          .grid({{"-row", r.row}, {"-column", 2}, {"-sticky", "w"}, {"-padx", pad(0, 14)}, {"-pady", 6}});
    } else {
      tk::CheckBoxOptions co;
      co.text = r.text;
      co.text_color = COLOR_TEXT_MAIN;
      co.checked = r.key == "enable_part_in_part";
      tk::CheckBox box(app, form, co);
      box.grid({{"-row", r.row}, {"-column", 0}, {"-columnspan", 3}, {"-sticky", "w"}, {"-padx", 155}, {"-pady", 7}});
      if (r.key == "enable_part_in_part")
        part_in_part_box = box;
      else if (r.key == "enable_common_line")
        common_line_box = box;
      else
        quick_nest_box = box;
    }
  }

  tk::LabelOptions st;
  st.font = tk::Font{"Roboto", 10, false, false};
  st.text_color = COLOR_TEXT_DIM;
  status = tk::ThemedLabel(app, popup.path(), st);
  status.pack({{"-pady", pad(0, 5)}});

  tk::FrameOptions fo;
  fo.fg_color = "transparent";
  fo.height = 40;
  tk::RoundedFrame buttons(app, popup.path(), fo);
  buttons.pack({{"-fill", "x"}, {"-padx", 22}, {"-pady", pad(0, 16)}});
  auto button = [&](const std::string& text, int width, const std::string& fill, const std::string& hover) {
    tk::ButtonOptions b;
    b.text = text;
    b.width = width;
    b.height = 36;
    b.fg_color = fill;
    b.hover_color = hover;
    return tk::RoundedButton(app, buttons.path(), b);
  };
  reset_button = button("RESET DEFAULTS", 150, COLOR_NEUTRAL, COLOR_NEUTRAL_HOVER);
  reset_button.pack({{"-side", "left"}});
  cancel_button = button("CANCEL", 110, COLOR_NEUTRAL, COLOR_NEUTRAL_HOVER);
  cancel_button.pack({{"-side", "right"}, {"-padx", pad(8, 0)}});
  save_button = button("SAVE SETTINGS", 180, COLOR_NESTING_SAVE, COLOR_NESTING_SAVE_HOVER);
  save_button.configure("text_color", COLOR_TEXT_MAIN);
  save_button.pack({{"-side", "right"}});

  const std::string popup_path = popup.path();
  error_box = error_box_over(app, popup_path);
}

void NestingSettingsDialog::populate(const ZudiDodaSettings& values) {
  NestingFormInput in = nesting_form_from_values(values);
  for (auto& [key, entry] : entries) entry.set(in.entries[key]);
  fill_combo.set(in.fill_text);
  quick_nest_box.set(in.quick_nest);
  part_in_part_box.set(in.part_in_part);
  common_line_box.set(in.common_line);
}

nlohmann::ordered_json NestingSettingsDialog::collect_values() const {
  NestingFormInput in;
  for (const auto& [key, entry] : entries) in.entries[key] = entry.get();
  in.fill_text = fill_combo.get();
  in.quick_nest = quick_nest_box.get();
  in.part_in_part = part_in_part_box.get();
  in.common_line = common_line_box.get();
  return collect_nesting_values(in);
}

void NestingSettingsDialog::on_quick_nest_changed() {
  if (!quick_nest_box.get()) return;
  part_in_part_box.set(false);
  common_line_box.set(false);
}

void NestingSettingsDialog::on_part_in_part_changed() {
  if (part_in_part_box.get()) quick_nest_box.set(false);
}

void NestingSettingsDialog::on_common_line_changed() {
  if (common_line_box.get()) quick_nest_box.set(false);
}

void NestingSettingsDialog::save_vizadazu_settings() {
  nlohmann::ordered_json result;
  try {
    result = collect_values();
  } catch (const NestingValidationError& e) {
    error_box("Invalid Nesting Setting", e.what());
    return;
  }
  set_vizadazu_settings(result);
  set_vizadazu_local_fallback(false);
  set_vizadazu_project_path(ensure_vizadazu_project_path(&popup));
  save_settings();
  status.configure("text", "Nesting settings saved");
  status.configure("text_color", COLOR_SUCCESS);
  const std::string path = popup.path();
  tk::App* a = &app;
  app.after(350, [a, path] {
    if (tk::winfo_exists(*a, path)) a->call({"destroy", path});
  });
}

void NestingSettingsDialog::reset_defaults() {
  populate(ZudiDodaSettings());
  status.configure("text", "Defaults loaded. Click Save Settings to keep them.");
  status.configure("text_color", COLOR_STATUS_WAIT);
}

std::shared_ptr<NestingSettingsDialog> open_vizadazu_settings_ui(tk::App& app) {
  auto dialog = std::make_shared<NestingSettingsDialog>(app);
  NestingSettingsDialog* d = dialog.get();
  d->quick_nest_box.configure("command", [d] { d->on_quick_nest_changed(); });
  d->part_in_part_box.configure("command", [d] { d->on_part_in_part_changed(); });
  d->common_line_box.configure("command", [d] { d->on_common_line_changed(); });
  d->reset_button.configure("command", [d] { d->reset_defaults(); });
  d->save_button.configure("command", [d] { d->save_vizadazu_settings(); });
  const std::string path = d->popup.path();
  tk::App* a = &app;
  d->cancel_button.configure("command", [a, path] {
    if (tk::winfo_exists(*a, path)) a->call({"destroy", path});
  });
  d->popup.window().protocol("WM_DELETE_WINDOW", [a, path] {
    if (tk::winfo_exists(*a, path)) a->call({"destroy", path});
  });
  // Return saves from any field, as SAVE SETTINGS does.
  for (const char* key : {"<Return>", "<KP_Enter>"})
    app.bind(path, key, [d](const tk::Event&) {
      d->save_vizadazu_settings();
      return tk::Flow::Break;
    });
  d->populate(vizadazu_settings());
  return keep_while_open(app, d->popup, dialog);
}

}  // namespace movra::client
