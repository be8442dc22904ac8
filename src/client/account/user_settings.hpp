#pragma once
// The client's lasting choices and user_settings.json. The values are process-wide; every read or write of
// them goes through these accessors, which lock, so workers and the Tk thread may use them at once.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/account/vizadazu_settings.hpp"
#include "client/window/laser_program.hpp"

namespace movra::client {

struct SettingsValues {
  std::optional<std::string> custom_output_folder;                             // "output_folder"
  std::optional<std::string> rdworks_path;                                     // "rdworks_path"
  std::optional<std::string> lightburn_path;                                   // "lightburn_path"
  nlohmann::ordered_json material_presets = nlohmann::ordered_json::object();  // name -> preset record
  ZudiDodaSettings vizadazu_settings;                                          // nesting values
  std::optional<std::string> vizadazu_project_path;                            // "vizadazu_project_path"
  bool vizadazu_local_fallback = false;                                        // always written false
};

SettingsValues settings_values();
// Changes several values as one step.
void update_settings_values(const std::function<void(SettingsValues&)>& change);

std::optional<std::string> custom_output_folder();
void set_custom_output_folder(std::optional<std::string> value);
std::optional<std::string> rdworks_path();
void set_rdworks_path(std::optional<std::string> value);
std::optional<std::string> lightburn_path();
void set_lightburn_path(std::optional<std::string> value);
// One of the two above, by program.
std::optional<std::string> laser_program_path(LaserProgram program);
void set_laser_program_path(LaserProgram program, std::optional<std::string> value);
nlohmann::ordered_json material_presets();
void set_material_presets(nlohmann::ordered_json value);
ZudiDodaSettings vizadazu_settings();
// The one door of the nesting values into the client, from the file or the dialog: normalised here.
void set_vizadazu_settings(const nlohmann::ordered_json& values);
std::optional<std::string> vizadazu_project_path();
void set_vizadazu_project_path(std::optional<std::string> value);
bool vizadazu_local_fallback();
void set_vizadazu_local_fallback(bool value);

// Reads SETTINGS_FILE once at start-up, fills in the nesting defaults and settles the output folder.
// A file that cannot be used prints "Failed to load settings: ...", stays in place untouched and is copied
// to user_settings.json.bad (the first free ".bad", ".bad.1", ...); the values stay the defaults and
// unreadable_settings_file() names it until the user changes a setting. Never throws for file problems.
// `save_aside`: a changed output folder is saved on a thread of its own (the window's start-up).
void load_saved_settings(bool save_aside = false);

// The settings file the start-up could not read: its path, why, and its copy (empty when none could be made).
struct UnreadableSettingsFile {
  std::string file;
  std::string copy;
  std::string reason;
};
// Set by load_saved_settings until a save for the user's change replaces the file.
std::optional<UnreadableSettingsFile> unreadable_settings_file();
// The words of the box that tells the user.
std::string unreadable_settings_message(const UnreadableSettingsFile& u);

// Why a save happens: the user changed a setting, or the client settled a value on its own (the output
// folder's fallback to Downloads), which never replaces a file the start-up could not read.
enum class SaveCause { user_change, client_fallback };

// Merges the seven keys into the file (other keys keep their value and place), indent 2, raw UTF-8.
// Saves are serialised. A write failure prints "Failed to save settings: ..."; never throws for it.
void save_settings(SaveCause cause = SaveCause::user_change);

// Tests only: the initial values of start-up.
void reset_settings_values_for_testing();

}  // namespace movra::client
