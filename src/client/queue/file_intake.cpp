#include "client/queue/file_intake.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "client/shell/client_ui.hpp"
#include "client/account/user_settings.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/queue/queue_state.hpp"
#include "client/filestate/raster_physical_size.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace movra::client {

namespace {

bool refuse_during_bulk_paste(ClientUI& ui) {
  if (!ui.state().queue_bulk_paste_active) return false;
  queue_status(ui, FINISHING_QUEUE_PASTE_TEXT, WAIT_COLOR);
  return true;
}

void append_new(ClientUI& ui, const std::string& path) {
  ui.state().selected_files.push_back(path);
  initialise_imported_file_dimensions(path);
}

}  // namespace

bool has_queue_import_extension(const std::string& path) {
  const std::string low = common::lower_ascii(path);
  for (auto ext : QUEUE_IMPORT_EXTENSIONS)
    if (low.size() >= ext.size() && low.compare(low.size() - ext.size(), ext.size(), ext) == 0) return true;
  return false;
}

bool path_in_queue(const ClientUI& ui, const std::string& path) {
  const auto& f = const_cast<ClientUI&>(ui).state().selected_files;
  return std::find(f.begin(), f.end(), path) != f.end();
}

void handle_drop(ClientUI& ui, const std::vector<std::string>& paths) {
  if (refuse_during_bulk_paste(ui)) return;
  save_history(ui);
  bool added = false;
  for (const auto& p : paths) {
    std::error_code ec;
    if (p.empty() || !fs::is_regular_file(p, ec) || !has_queue_import_extension(p) || path_in_queue(ui, p)) continue;
    append_new(ui, p);
    added = true;
  }
  if (added) update_file_list(ui);
}

// The choosers start in the saved output folder when it exists, else in the home folder (the tk layer's default).
static std::string chooser_start_folder() {
  const std::optional<std::string> saved = settings_values().custom_output_folder;
  std::error_code ec;
  return saved && !saved->empty() && fs::is_directory(*saved, ec) ? *saved : std::string();
}

std::vector<std::string> choose_queue_files(ClientUI& ui) {
  tk::FileDialogOptions o;
  o.parent = ".";
  o.initialdir = chooser_start_folder();
  o.filetypes = {{"Images / Vectors", {"*.jpg", "*.jpeg", "*.png", "*.bmp", "*.svg"}}};
  return tk::get_open_files(ui.app(), o);
}

std::string choose_queue_folder(ClientUI& ui) {
  tk::FileDialogOptions o;
  o.parent = ".";
  o.initialdir = chooser_start_folder();
  return tk::choose_directory(ui.app(), o).value_or("");
}

void load_files(ClientUI& ui) {
  if (refuse_during_bulk_paste(ui)) return;
  auto& env = queue_env();
  std::vector<std::string> chosen = env.choose_files ? env.choose_files(ui) : choose_queue_files(ui);
  if (chosen.empty()) return;
  save_history(ui);
  for (const auto& p : chosen)
    if (!p.empty() && !path_in_queue(ui, p)) append_new(ui, p);
  update_file_list(ui);
}

void load_folder(ClientUI& ui) {
  if (refuse_during_bulk_paste(ui)) return;
  auto& env = queue_env();
  std::string folder = env.choose_folder ? env.choose_folder(ui) : choose_queue_folder(ui);
  if (folder.empty()) return;
  std::vector<std::string> kept;
  try {
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      if (!has_queue_import_extension(name)) continue;
      kept.push_back(folder.back() == '/' ? folder + name : folder + "/" + name);
    }
  } catch (const fs::filesystem_error& e) {
    std::cout << "Folder listing failed: " << e.what() << std::endl;
    return;
  }
  if (kept.empty()) return;
  save_history(ui);
  for (const auto& p : kept)
    if (!path_in_queue(ui, p)) append_new(ui, p);
  update_file_list(ui);
}

}  // namespace movra::client
