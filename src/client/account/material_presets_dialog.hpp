#pragma once
// The Material Presets dialog (toolbar "◆ PRESETS"): keep named presets and apply one to the selected row.
// Tk thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tk/themed.hpp"

namespace movra::client {

class MaterialPresetsDialog {
 public:
  MaterialPresetsDialog(tk::App& app, std::string selected_path);

  void set_entry(const std::string& key, const nlohmann::ordered_json& value);
  std::string selected_preset_name() const;
  void refresh_combo(const std::optional<std::string>& name = std::nullopt);
  void load_preset_into_form(const std::string& name);
  void save_new();
  void update_existing();
  void rename_existing();
  void delete_existing();
  void apply_to_selected_image();

  tk::App& app;
  const std::string selected_path;
  tk::ThemedToplevel popup;
  tk::ComboBox preset_combo;
  std::map<std::string, tk::ThemedEntry> entries;
  tk::ThemedLabel target_line;
  tk::ThemedLabel status;
  tk::RoundedButton apply_button, save_new_button, update_button, rename_button, delete_button;

  // The toolkit's standard boxes, owned by the dialog; replaceable so tests need not answer modal boxes.
  std::function<void(const std::string& title, const std::string& message)> error_box;
  std::function<bool(const std::string& title, const std::string& message)> ask_yes_no;
  std::function<std::optional<std::string>(const std::string& title, const std::string& prompt,
                                           const std::string& initial)>
      ask_string;

 private:
  void set_status(const std::string& text, const std::string& colour);
  std::map<std::string, std::string> form_texts() const;
};

// The toolbar command: the dialog for the last selected queue row, or the "No Image Selected" popup.
// Returns the dialog (null when none opened); it lives until its window is closed.
std::shared_ptr<MaterialPresetsDialog> open_material_presets_ui(tk::App& app);

}  // namespace movra::client
