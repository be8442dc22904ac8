#include "client/account/material_presets_dialog.hpp"

#include <algorithm>
#include <filesystem>

#include "client/window/client_ui_hooks.hpp"
#include "client/window/client_palette.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/account/material_preset_display.hpp"
#include "client/account/material_presets_form.hpp"
#include "client/account/settings_dialog_window.hpp"
#include "client/account/user_settings.hpp"
#include "client/window/window_fit.hpp"
#include "common/text.hpp"

namespace movra::client {

namespace {

std::vector<std::string> pad(int a, int b) { return {std::to_string(a), std::to_string(b)}; }

std::string file_name(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

MaterialPresetsDialog::MaterialPresetsDialog(tk::App& a, std::string path) : app(a), selected_path(std::move(path)) {
  popup = tk::ThemedToplevel(app, tk::ToplevelOptions{"Material Presets", "", ".", 0, 0});
  tk::Toplevel win = popup.window();
  win.resizable(false, false);
  win.transient(".");
  fit_over_main_window(app, win, 430, 590);

  tk::LabelOptions heading;
  heading.text = "USER MATERIAL PRESETS";
  heading.font = tk::Font{"Roboto Medium", 15, false, false};
  heading.text_color = COLOR_ACCENT;
  tk::ThemedLabel(app, popup.path(), heading).pack({{"-pady", pad(18, 3)}});

  tk::LabelOptions target;
  target.text = "Apply only to: " + file_name(selected_path);
  target.font = tk::Font{"Consolas", 10, false, false};
  target.text_color = COLOR_TEXT_DIM;
  target_line = tk::ThemedLabel(app, popup.path(), target);
  target_line.pack({{"-pady", pad(0, 12)}});

  tk::FrameOptions fo;
  fo.fg_color = "transparent";
  tk::RoundedFrame form(app, popup.path(), fo);
  form.pack({{"-fill", "x"}, {"-padx", 28}});
  auto form_label = [&](int row, const std::string& text) {
    tk::LabelOptions o;
    o.text = text;
    o.font = tk::Font{"Roboto", 11, false, false};
    o.text_color = COLOR_TEXT_DIM;
    tk::ThemedLabel(app, form.path(), o)
        .grid({{"-row", row}, {"-column", 0}, {"-sticky", "e"}, {"-padx", pad(0, 10)}, {"-pady", 5}});
  };
  form_label(0, "Saved Preset:");
  tk::ComboBoxOptions co;
  co.values = {NO_PRESETS_PLACEHOLDER};
  co.width = 210;
  co.height = 28;
  co.command = [this](const std::string& value) { load_preset_into_form(value); };  // the chooser's command
  preset_combo = tk::ComboBox(app, form.path(), co);
  preset_combo.set(NO_PRESETS_PLACEHOLDER);
  preset_combo.grid({{"-row", 0}, {"-column", 1}, {"-sticky", "w"}, {"-pady", 5}});
  int row = 1;
  for (const auto& [key, label] : preset_form_rows()) {  // add_row
    form_label(row, label);
    tk::EntryOptions eo;
    eo.width = 210;
    eo.height = 28;
    eo.font = tk::Font{"Roboto", 11, false, false};
    eo.fg_color = COLOR_FIELD;
    eo.border_color = BORDER_COLOR;
    tk::ThemedEntry e(app, form.path(), eo);
    e.grid({{"-row", row}, {"-column", 1}, {"-sticky", "w"}, {"-pady", 5}});
    entries[key] = e;
    ++row;
  }

  tk::LabelOptions so;
  so.text = "No built-in presets — every preset is created by the user.";
  so.font = tk::Font{"Roboto", 10, false, false};
  so.text_color = COLOR_TEXT_DIM;
  status = tk::ThemedLabel(app, popup.path(), so);
  status.pack({{"-pady", pad(8, 4)}});

  tk::RoundedFrame primary(app, popup.path(), fo);
  primary.pack({{"-fill", "x"}, {"-padx", 28}, {"-pady", pad(6, 4)}});
  auto make = [&](const tk::RoundedFrame& parent, const std::string& text, int h, const std::string& fill,
                  const std::string& hover) {
    tk::ButtonOptions b;
    b.text = text;
    b.height = h;
    b.fg_color = fill;
    b.hover_color = hover;
    return tk::RoundedButton(app, parent.path(), b);
  };
  apply_button = make(primary, "APPLY TO SELECTED IMAGE", 34, COLOR_SUCCESS, COLOR_SUCCESS_HOVER);
  save_new_button = make(primary, "SAVE NEW", 34, COLOR_ACCENT, "");
  apply_button.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", pad(0, 5)}});
  save_new_button.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", pad(5, 0)}});

  tk::RoundedFrame secondary(app, popup.path(), fo);
  secondary.pack({{"-fill", "x"}, {"-padx", 28}, {"-pady", pad(4, 12)}});
  update_button = make(secondary, "UPDATE", 30, COLOR_NEUTRAL, "");
  rename_button = make(secondary, "RENAME", 30, COLOR_NEUTRAL, "");
  delete_button = make(secondary, "DELETE", 30, COLOR_DELETE, COLOR_DELETE_HOVER);
  update_button.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", pad(0, 4)}});
  rename_button.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", pad(4, 4)}});
  delete_button.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", pad(4, 0)}});

  const std::string owner = popup.path();
  error_box = error_box_over(app, owner);
  ask_yes_no = [this, owner](const std::string& title, const std::string& message) {
    tk::MessageBoxOptions o;
    o.title = title;
    o.message = message;
    o.icon = "question";
    o.type = "yesno";
    o.parent = owner;
    return tk::message_box(app, o) == "yes";
  };
  ask_string = [this, owner](const std::string& title, const std::string& prompt,
                             const std::string& initial) -> std::optional<std::string> {
    tk::InputDialogOptions o;
    o.title = title;
    o.text = prompt;
    o.parent = owner;
    tk::InputDialog dialog(app, o);
    dialog.entry().set(initial);
    return dialog.get_input();
  };
}

void MaterialPresetsDialog::set_status(const std::string& text, const std::string& colour) {
  status.configure("text", text);
  status.configure("text_color", colour);
}

std::map<std::string, std::string> MaterialPresetsDialog::form_texts() const {
  std::map<std::string, std::string> t;
  for (const auto& [key, e] : entries) t[key] = e.get();
  return t;
}

void MaterialPresetsDialog::set_entry(const std::string& key, const nlohmann::ordered_json& value) {
  entries.at(key).set(preset_entry_text(value));
}

std::string MaterialPresetsDialog::selected_preset_name() const {
  std::string shown = common::strip_ascii(preset_combo.get());
  return material_presets().contains(shown) ? shown : std::string();
}

void MaterialPresetsDialog::refresh_combo(const std::optional<std::string>& name) {
  nlohmann::ordered_json presets = material_presets();
  std::vector<std::string> names = sorted_preset_names(presets);
  preset_combo.set_values(names.empty() ? std::vector<std::string>{NO_PRESETS_PLACEHOLDER} : names);
  if (name && presets.contains(*name))
    preset_combo.set(*name);
  else
    preset_combo.set(names.empty() ? std::string(NO_PRESETS_PLACEHOLDER) : names.front());
}

void MaterialPresetsDialog::load_preset_into_form(const std::string& name) {
  nlohmann::ordered_json presets = material_presets();
  auto it = presets.find(name);
  if (it == presets.end() || !it->is_object()) return;
  set_entry("name", name);
  for (const std::string& key : preset_record_keys()) set_entry(key, it->value(key, nlohmann::ordered_json()));
}

void MaterialPresetsDialog::save_new() {
  std::pair<std::string, nlohmann::ordered_json> form;
  try {
    form = read_preset_form(form_texts());
  } catch (const PresetFormError& e) {
    error_box("Invalid Preset", e.what());
    return;
  }
  const std::string& name = form.first;
  if (material_presets().contains(name)) {
    error_box("Preset Exists", "A preset with this name already exists. Use Update instead.");
    return;
  }
  update_settings_values([&](SettingsValues& s) { s.material_presets[name] = form.second; });
  save_settings();
  refresh_combo(name);
  load_preset_into_form(name);
  set_status("Saved preset: " + name, COLOR_SUCCESS);
}

void MaterialPresetsDialog::update_existing() {
  std::string chosen = selected_preset_name();
  if (chosen.empty()) {
    error_box("Select Preset", "Select a saved preset first.");
    return;
  }
  std::pair<std::string, nlohmann::ordered_json> form;
  try {
    form = read_preset_form(form_texts());
  } catch (const PresetFormError& e) {
    error_box("Invalid Preset", e.what());
    return;
  }
  if (form.first != chosen) {
    error_box("Name Changed", "Use Rename to change the preset name.");
    return;
  }
  update_settings_values([&](SettingsValues& s) { s.material_presets[chosen] = form.second; });
  save_settings();
  set_status("Updated preset: " + chosen, COLOR_SUCCESS);
}

void MaterialPresetsDialog::rename_existing() {
  std::string chosen = selected_preset_name();
  if (chosen.empty()) {
    error_box("Select Preset", "Select a saved preset first.");
    return;
  }
  std::optional<std::string> answer = ask_string("Rename Preset", "New preset name:", chosen);
  if (!answer || answer->empty()) return;
  std::string new_name = common::strip_ascii(*answer);
  if (new_name.empty() || new_name == chosen) return;
  if (material_presets().contains(new_name)) {
    error_box("Preset Exists", "That preset name already exists.");
    return;
  }
  update_settings_values([&](SettingsValues& s) {
    nlohmann::ordered_json record = s.material_presets[chosen];
    s.material_presets.erase(chosen);
    s.material_presets[new_name] = record;  // at the end of the collection
  });
  save_settings();
  refresh_combo(new_name);
  load_preset_into_form(new_name);
  set_status("Renamed to: " + new_name, COLOR_SUCCESS);
}

void MaterialPresetsDialog::delete_existing() {
  std::string chosen = selected_preset_name();
  if (chosen.empty()) {
    error_box("Select Preset", "Select a saved preset first.");
    return;
  }
  if (!ask_yes_no("Delete Preset", "Delete preset '" + chosen + "'?")) return;
  update_settings_values([&](SettingsValues& s) { s.material_presets.erase(chosen); });
  save_settings();
  refresh_combo();
  std::string next = selected_preset_name();
  if (!next.empty())
    load_preset_into_form(next);
  else
    for (auto& [key, e] : entries) e.set("");
  set_status("Preset deleted.", COLOR_STATUS_NOTICE);
}

void MaterialPresetsDialog::apply_to_selected_image() {
  std::string chosen = selected_preset_name();
  if (chosen.empty()) {
    error_box("Select Preset", "Select a saved preset first.");
    return;
  }
  PresetValues v;
  try {
    v = preset_values_from_record(material_presets()[chosen]);
  } catch (const PresetFormError& e) {
    error_box("Invalid Preset", e.what());  // a hand-edited record: the row stays as it was
    return;
  }
  get_file_state(selected_path)->update([&](FileViewFields& f) {
    f.preset_name = chosen;
    f.material = v.material;
    f.thickness = v.thickness;
    f.sheet_width = v.sheet_width;
    f.sheet_height = v.sheet_height;
    f.gap = v.gap;
    f.speed = v.speed;
    f.buffer = v.buffer;
    f.rate = v.rate;
  });
  ClientUiHooks& ui = client_ui_hooks();
  if (ui.set_entry_text) {
    ui.set_entry_text("s", preset_entry_text(v.speed));
    ui.set_entry_text("b", preset_entry_text(v.buffer));
    ui.set_entry_text("r", preset_entry_text(v.rate));
  }
  refresh_queue_preset_marker(selected_path);
  update_selected_material_display();
  if (ui.refresh_vector_canvas) ui.refresh_vector_canvas();
  if (ui.update_entire_queue_price) ui.update_entire_queue_price();
  set_status("Applied '" + chosen + "' to this image; Multiply will use its sheet and gap.", COLOR_SUCCESS);
}

std::shared_ptr<MaterialPresetsDialog> open_material_presets_ui(tk::App& app) {
  ClientUiHooks& ui = client_ui_hooks();
  std::vector<int> sel = ui.list_curselection ? ui.list_curselection() : std::vector<int>{};
  if (sel.empty()) {
    if (ui.show_modern_error)
      ui.show_modern_error("No Image Selected", "Select one queue image before opening presets.");
    return nullptr;
  }
  std::vector<std::string> files = ui.selected_files ? ui.selected_files() : std::vector<std::string>{};
  int last = sel.back();
  if (last < 0 || static_cast<size_t>(last) >= files.size()) return nullptr;
  auto dialog = std::make_shared<MaterialPresetsDialog>(app, files[static_cast<size_t>(last)]);
  MaterialPresetsDialog* d = dialog.get();
  d->apply_button.configure("command", [d] { d->apply_to_selected_image(); });
  d->save_new_button.configure("command", [d] { d->save_new(); });
  d->update_button.configure("command", [d] { d->update_existing(); });
  d->rename_button.configure("command", [d] { d->rename_existing(); });
  d->delete_button.configure("command", [d] { d->delete_existing(); });
  d->refresh_combo();
  std::string first = d->selected_preset_name();
  if (!first.empty()) d->load_preset_into_form(first);
  return keep_while_open(app, d->popup, dialog);
}

}  // namespace movra::client
