#pragma once
// The Nesting Settings dialog (toolbar "⚙"): view, check and save the nesting values. Tk thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/account/vizadazu_settings.hpp"
#include "tk/themed.hpp"

namespace movra::client {

class NestingSettingsDialog {
 public:
  explicit NestingSettingsDialog(tk::App& app);

  void populate(const ZudiDodaSettings& values);
  nlohmann::ordered_json collect_values() const;  // throws NestingValidationError
  void save_vizadazu_settings();
  void reset_defaults();
  void on_quick_nest_changed();
  void on_part_in_part_changed();
  void on_common_line_changed();

  tk::App& app;
  tk::ThemedToplevel popup;
  tk::ScrollableFrame scroll;
  std::map<std::string, tk::ThemedEntry> entries;
  tk::ComboBox fill_combo;
  tk::CheckBox quick_nest_box;
  tk::CheckBox part_in_part_box;
  tk::CheckBox common_line_box;
  tk::ThemedLabel status;
  tk::RoundedButton reset_button;
  tk::RoundedButton cancel_button;
  tk::RoundedButton save_button;
  // Tk's error box owned by the dialog; replaceable so tests need not answer a modal box.
  std::function<void(const std::string& title, const std::string& message)> error_box;
};

// The toolbar command: normalises vizadazu_settings, builds the dialog over the main window, returns at once.
// The dialog lives until its window is destroyed; the handle is for callers that drive it (tests).
std::shared_ptr<NestingSettingsDialog> open_vizadazu_settings_ui(tk::App& app);

}  // namespace movra::client
