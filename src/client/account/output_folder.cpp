/*
 * Keeps the chosen output folder usable by checking it whenever it is asked for and switching the
 * choice to Downloads when it fails. Paths are made absolute and normalised before they are
 * compared or kept. The choice itself lives in the user settings, and the functions here read it,
 * replace it, save it and pass its shortened text to the button hook. The two settling functions
 * share one rule and differ only in where a changed choice is saved.
 */
#include "client/account/output_folder.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "client/window/client_ui_hooks.hpp"
#include "client/account/user_settings.hpp"
#include "client/window/client_palette.hpp"
#include "platform/paths.hpp"
#include "common/text.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

// Works on the text of the path, without resolving links: "/a/b/../c/" becomes "/a/c". An empty
// path stands for the current directory, and the size test keeps the root "/" from being stripped
// to nothing.
std::string normal_absolute(const fs::path& p) {
  fs::path a = p.empty() ? fs::current_path() : fs::absolute(p);
  std::string s = a.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Folder names compare case-sensitively here, as the file system does.
bool same_folder(const std::string& a, const std::string& b) { return normal_absolute(a) == normal_absolute(b); }

// Counts code points by skipping continuation bytes (10xxxxxx), so "é" with its two bytes counts
// once.
size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The last `count` code points of s.
std::string utf8_tail(const std::string& s, size_t count) {
  size_t i = s.size();
  size_t seen = 0;
  // Walks back and counts only at lead bytes, so the cut never falls inside a character. A count
  // beyond the length returns the whole text.
  while (i > 0 && seen < count) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++seen;
  }
  return s.substr(i);
}

}  // namespace

std::string expand_and_absolute(const std::string& path) {
  std::string p = path;
  // Only "~" alone or before a slash is expanded; "~name" is treated as an ordinary relative
  // folder name.
  if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/')) p = platform::home_dir().string() + p.substr(1);
  return normal_absolute(p);
}

std::string _windows_downloads_folder() {
  std::string d = common::strip_ascii(platform::downloads_folder().string());
  if (d.empty()) return normal_absolute(platform::home_dir() / "Downloads");
  return expand_and_absolute(d);
}

namespace {
std::string settle_output_folder(bool persist) {
  std::string text = common::strip_ascii(custom_output_folder().value_or(""));
  std::string downloads = _windows_downloads_folder();
  if (!text.empty()) {
    std::string folder = expand_and_absolute(text);
    // Downloads skips the usability test because the switch creates it if missing. Nothing is
    // saved, since the choice already names that folder.
    if (same_folder(folder, downloads)) return switch_output_to_downloads(false);
    std::error_code ec;
    // The error_code form turns a failed lookup into "not a directory" instead of an exception. A
    // folder that exists but is not writable is given up as well.
    if (fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK) == 0) return folder;
  }
  return switch_output_to_downloads(persist);
}
}  // namespace

std::string get_output_folder() { return settle_output_folder(true); }

std::string settle_output_folder_saving_aside() {
  // Must be read before settling, which may replace the choice; the comparison below then tells
  // whether there is anything to save.
  const std::string before = custom_output_folder().value_or("");
  std::string folder = settle_output_folder(false);
  if (!same_folder(before, custom_output_folder().value_or(""))) {
    // A save syncs the file and its folder: on a busy disk that takes long, and nothing waits for it.
    try {
      std::thread([] { save_settings(SaveCause::client_fallback); }).detach();
    } catch (const std::system_error&) {
      // Reached when no thread can be started; the caller then waits for the save rather than
      // losing it.
      save_settings(SaveCause::client_fallback);
    }
  }
  return folder;
}

std::string switch_output_to_downloads(bool persist) {
  std::string downloads = _windows_downloads_folder();
  fs::create_directories(downloads);  // a failure reaches the caller: its save cannot happen
  // Read before the new choice is set, or the comparison would never find a change.
  std::string previous = custom_output_folder().value_or("");
  bool changed = !same_folder(previous, downloads);
  set_custom_output_folder(downloads);
  if (persist && changed) {
    try {
      // A failed save is only printed: the new choice still holds in memory and the caller still
      // gets a folder.
      save_settings(SaveCause::client_fallback);
    } catch (const std::exception& e) {
      std::cout << "Failed to persist Downloads output fallback: " << e.what() << std::endl;
    }
  }
  refresh_output_folder_button();
  return downloads;
}

std::string output_folder_button_text(const std::string& folder) {
  // "/srv/parts/output/today" has 23 characters and shows as "...ts/output/today"; one of exactly
  // 15 is shown whole.
  std::string shown = utf8_length(folder) > 15 ? "..." + utf8_tail(folder, 15) : folder;
  return "📂 OUT: " + shown;
}

void refresh_output_folder_button() {
  auto& hook = client_ui_hooks().configure_output_button;
  if (!hook) return;
  // Reads the raw choice rather than get_output_folder, so refreshing neither tests nor switches
  // the folder.
  std::string folder = custom_output_folder().value_or("");
  if (folder.empty()) return;
  try {
    hook(output_folder_button_text(folder), COLOR_CARD);
  } catch (const std::exception&) {
    // A button that cannot be configured is not worth stopping a save for.
  }
}

void set_output_folder() {
  auto& ask = client_ui_hooks().ask_directory;
  if (!ask) return;
  std::string answer = ask("Select Output Folder");
  if (answer.empty()) return;
  // The answer is not tested for write access here; the next get_output_folder does that and may
  // switch to Downloads.
  set_custom_output_folder(expand_and_absolute(answer));
  save_settings();
  refresh_output_folder_button();
}

}  // namespace movra::client
