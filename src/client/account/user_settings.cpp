#include "client/account/user_settings.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <utility>

#include "client/account/client_paths.hpp"
// The one include upwards in account/, kept on purpose: the start-up load ends with the output-folder rule
// (which may switch the choice to Downloads and save), so a single call leaves the settings usable, as the
// tests of the load expect. output_folder uses only the values and save_settings() of this module, never the
// load, so the two never call each other in a circle.
#include "client/account/output_folder.hpp"
#include "client/account/vizadazu_settings.hpp"
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

std::mutex g_values_mutex;
std::mutex g_save_mutex;

SettingsValues& values() {
  static SettingsValues* v = new SettingsValues;
  return *v;
}

bool path_exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::path(p), ec);
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(fs::path(p), ec);
}

std::string absolute_text(const std::string& p) {
  fs::path a = fs::absolute(fs::path(p)).lexically_normal();
  std::string s = a.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

// The parsed text when it holds an object; throws with a readable message otherwise.
ordered_json parse_settings_object(const std::string& text) {
  // A byte-order mark is not JSON; the parser would skip it silently.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw std::runtime_error("settings file starts with a byte-order mark");
  ordered_json data = ordered_json::parse(text);
  if (!data.is_object()) throw std::runtime_error("settings file does not hold a JSON object");
  return data;
}

ordered_json read_settings_object(const fs::path& file) {
  return parse_settings_object(common::read_file(file, 64u << 20));
}

// The file that could not be read at start-up: it stays in place, untouched, until the user changes a setting.
std::mutex g_held_mutex;
std::optional<UnreadableSettingsFile> g_held;

// A copy of `bytes` beside `file` under the first free aside name; an earlier aside file is never replaced: the
// first is "<name>.bad", later ones "<name>.bad.1", "<name>.bad.2", ... Empty when no copy could be made.
// A start that finds the same unreadable file again names the copy it made before.
std::string copy_aside(const fs::path& file, const std::string& bytes) {
  for (int n = 0; n < 10000; ++n) {
    fs::path bad = file;
    bad += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(bad, ec)) break;
    if (fs::is_regular_file(bad, ec) && fs::file_size(bad, ec) == bytes.size() &&
        common::try_read_file(bad, bytes.size()) == bytes)
      return bad.string();
  }
  try {
    common::AtomicFile copy(file);
    copy.write(bytes);
    for (int n = 0; n < 10000; ++n) {
      fs::path bad = file;
      bad += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
      if (copy.commit_as_new(bad)) return bad.string();
    }
  } catch (const std::exception& e) {
    std::cout << "Failed to keep a copy of the settings file: " << e.what() << std::endl;
  }
  return {};
}

// Only a regular file holds content worth keeping; anything else stays where it is. An earlier aside file is
// never replaced: the first is "<name>.bad", later ones "<name>.bad.1", "<name>.bad.2", ...
void move_aside(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  for (int n = 0; n < 10000; ++n) {
    fs::path bad = file;
    bad += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST) return;
  }
}

}  // namespace

SettingsValues settings_values() {
  std::lock_guard<std::mutex> lock(g_values_mutex);
  return values();
}

void update_settings_values(const std::function<void(SettingsValues&)>& change) {
  std::lock_guard<std::mutex> lock(g_values_mutex);
  change(values());
}

namespace {
template <class T>
T get_value(T SettingsValues::*field) {
  std::lock_guard<std::mutex> lock(g_values_mutex);
  return values().*field;
}
template <class T>
void set_value(T SettingsValues::*field, T value) {
  std::lock_guard<std::mutex> lock(g_values_mutex);
  values().*field = std::move(value);
}
}  // namespace

std::optional<std::string> custom_output_folder() { return get_value(&SettingsValues::custom_output_folder); }
void set_custom_output_folder(std::optional<std::string> value) {
  set_value(&SettingsValues::custom_output_folder, std::move(value));
}
std::optional<std::string> rdworks_path() { return get_value(&SettingsValues::rdworks_path); }
void set_rdworks_path(std::optional<std::string> value) { set_value(&SettingsValues::rdworks_path, std::move(value)); }
std::optional<std::string> lightburn_path() { return get_value(&SettingsValues::lightburn_path); }
void set_lightburn_path(std::optional<std::string> value) {
  set_value(&SettingsValues::lightburn_path, std::move(value));
}
std::optional<std::string> laser_program_path(LaserProgram program) {
  return program == LaserProgram::rdworks ? rdworks_path() : lightburn_path();
}
void set_laser_program_path(LaserProgram program, std::optional<std::string> value) {
  if (program == LaserProgram::rdworks)
    set_rdworks_path(std::move(value));
  else
    set_lightburn_path(std::move(value));
}
nlohmann::ordered_json material_presets() { return get_value(&SettingsValues::material_presets); }
void set_material_presets(nlohmann::ordered_json value) {
  set_value(&SettingsValues::material_presets, std::move(value));
}
ZudiDodaSettings vizadazu_settings() { return get_value(&SettingsValues::vizadazu_settings); }
void set_vizadazu_settings(const nlohmann::ordered_json& values) {
  set_value(&SettingsValues::vizadazu_settings, normalise_vizadazu_settings(values));
}
std::optional<std::string> vizadazu_project_path() { return get_value(&SettingsValues::vizadazu_project_path); }
void set_vizadazu_project_path(std::optional<std::string> value) {
  set_value(&SettingsValues::vizadazu_project_path, std::move(value));
}
bool vizadazu_local_fallback() { return get_value(&SettingsValues::vizadazu_local_fallback); }
void set_vizadazu_local_fallback(bool value) { set_value(&SettingsValues::vizadazu_local_fallback, std::move(value)); }

void load_saved_settings(bool save_aside) {
  const fs::path file = client_paths().SETTINGS_FILE;
  {
    std::lock_guard<std::mutex> lock(g_held_mutex);
    g_held.reset();
  }
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::optional<std::string> bytes;
    try {
      bytes = common::read_file(file, 64u << 20);
      ordered_json data = parse_settings_object(*bytes);
      auto take_path = [&](const char* key, std::optional<std::string> SettingsValues::*field) {
        auto it = data.find(key);
        if (it != data.end() && it->is_string()) {
          const std::string& v = it->get_ref<const std::string&>();
          if (!v.empty() && path_exists(v)) update_settings_values([&](SettingsValues& s) { s.*field = v; });
        }
      };
      take_path("output_folder", &SettingsValues::custom_output_folder);
      take_path("rdworks_path", &SettingsValues::rdworks_path);
      take_path("lightburn_path", &SettingsValues::lightburn_path);
      ordered_json presets = data.value("material_presets", ordered_json::object());
      if (presets.is_object()) set_material_presets(std::move(presets));
      set_vizadazu_settings(data.value("vizadazu_settings", ordered_json::object()));
      auto pp = data.find("vizadazu_project_path");
      if (pp != data.end() && pp->is_string()) {
        const std::string& v = pp->get_ref<const std::string&>();
        if (!v.empty() && is_dir(v)) set_vizadazu_project_path(absolute_text(v));
      }
      set_vizadazu_local_fallback(false);
    } catch (const std::exception& e) {
      std::cout << "Failed to load settings: " << e.what() << std::endl;
      // Keep what the user had: the file stays as it is, with a copy aside, and no save of our own replaces it.
      UnreadableSettingsFile held;
      held.file = file.string();
      held.reason = e.what();
      if (bytes && fs::is_regular_file(file, ec)) held.copy = copy_aside(file, *bytes);
      std::lock_guard<std::mutex> lock(g_held_mutex);
      g_held = std::move(held);
    }
  }
  // Settles the choice; see the include above.
  if (save_aside)
    settle_output_folder_saving_aside();
  else
    get_output_folder();
}

std::optional<UnreadableSettingsFile> unreadable_settings_file() {
  std::lock_guard<std::mutex> lock(g_held_mutex);
  return g_held;
}

std::string unreadable_settings_message(const UnreadableSettingsFile& u) {
  std::string text = "The settings file could not be read:\n" + u.file + "\n(" + u.reason + ")\n\n";
  if (!u.copy.empty())
    text += "A copy of it is kept as:\n" + u.copy + "\n\n";
  else
    text += "No copy of it could be made.\n\n";
  return text + "The client runs on its default settings and leaves the file as it is until you change a setting.";
}

void save_settings(SaveCause cause) {
  std::lock_guard<std::mutex> save_lock(g_save_mutex);
  const fs::path file = client_paths().SETTINGS_FILE;
  ordered_json record = ordered_json::object();
  std::error_code ec;
  std::optional<UnreadableSettingsFile> held;
  {
    std::lock_guard<std::mutex> lock(g_held_mutex);
    if (g_held && cause == SaveCause::client_fallback) return;
    held = std::exchange(g_held, std::nullopt);
  }
  if (held) {
    // The user changed a setting: a fresh record replaces the unreadable file, whose bytes the copy keeps.
    if (held->copy.empty()) move_aside(file);
  } else if (fs::exists(file, ec)) {
    try {
      record = read_settings_object(file);
    } catch (const std::exception&) {
      record = ordered_json::object();
      move_aside(file);
    }
  }
  SettingsValues v = settings_values();
  record["output_folder"] = optional_text(v.custom_output_folder);
  record["rdworks_path"] = optional_text(v.rdworks_path);
  record["lightburn_path"] = optional_text(v.lightburn_path);
  record["material_presets"] = v.material_presets;
  record["vizadazu_settings"] = v.vizadazu_settings.to_json();
  record["vizadazu_project_path"] = optional_text(v.vizadazu_project_path);
  record["vizadazu_local_fallback"] = false;
  try {
    common::write_file_atomic(file, common::dump_json(record, common::settings_style()), true);
  } catch (const std::exception& e) {
    std::cout << "Failed to save settings: " << e.what() << std::endl;
  }
}

void reset_settings_values_for_testing() {
  {
    std::lock_guard<std::mutex> lock(g_values_mutex);
    values() = SettingsValues{};
  }
  std::lock_guard<std::mutex> lock(g_held_mutex);
  g_held.reset();
}

}  // namespace movra::client
