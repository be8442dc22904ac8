#include "client/queue/file_intake.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>
#include <utility>

#include "client/window/client_ui.hpp"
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

bool has_queue_import_extension(std::string_view path) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view ext : QUEUE_IMPORT_EXTENSIONS) {
    if (path.size() < ext.size()) continue;
    const std::string_view end = path.substr(path.size() - ext.size());
    if (std::equal(end.begin(), end.end(), ext.begin(), [&](char a, char b) { return lower(a) == b; })) return true;
  }
  return false;
}

bool path_in_queue(const ClientUI& ui, const std::string& path) {
  const auto& f = const_cast<ClientUI&>(ui).state().selected_files;
  return std::find(f.begin(), f.end(), path) != f.end();
}

namespace {

// A drop is taken a slice at a time between events, so a large one never stops the window and its rows show as
// they come. A drop arriving while one is still being taken queues behind it.
// A slice takes DROP_SLICE_FILES paths, then more while it is inside DROP_SLICE.
constexpr std::chrono::milliseconds DROP_SLICE{8};
constexpr std::size_t DROP_SLICE_FILES = 16;

// A folder of "+ ADD FOLDER" whose listing goes on on a thread of its own; the drop waits at it. Tk thread only.
struct FolderListing {
  bool done = false;
  std::vector<std::string> paths;  // in name order, once done
};

// A path of a drop is taken when it names a file; one of a folder's listing is taken by its name alone.
struct PendingPath {
  std::string path;
  bool by_name = false;
  std::shared_ptr<FolderListing> listing;  // set: the place of a folder still being listed
};

struct PendingDrop {
  std::deque<PendingPath> paths;
  bool scheduled = false;  // a next step is on the way: more paths, or the end of the drop
  bool waiting = false;    // the drop stands at a listing not yet done; its arrival takes the next slice
  bool added = false;      // rows added by this drop so far
  // The queue's paths as a set, kept across the drop's slices: built again only when the queue changed
  // otherwise than by this drop's appends (its length or last path differ), so a slice costs what it takes.
  std::unordered_set<std::string> queued;
  bool queued_valid = false;
  std::size_t queued_size = 0;
  std::string queued_back;
};

PendingDrop& pending_drop() {
  static PendingDrop p;
  return p;
}

void forget_queued(PendingDrop& pending) {
  pending.queued = {};
  pending.queued_valid = false;
}

// `start`: when the step began (a folder's listing comes out of the first slice's share).
void take_drop_slice(ClientUI& ui, bool at_once,
                     std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
  PendingDrop& pending = pending_drop();
  auto& files = ui.state().selected_files;
  std::unordered_set<std::string>& queued = pending.queued;
  if (!pending.queued_valid || pending.queued_size != files.size() ||
      (!files.empty() && files.back() != pending.queued_back)) {
    queued = std::unordered_set<std::string>(files.begin(), files.end());
    pending.queued_valid = true;
  }
  bool added = false;
  for (std::size_t taken = 0;
       !pending.paths.empty() && (taken < DROP_SLICE_FILES || std::chrono::steady_clock::now() - start < DROP_SLICE);
       ++taken) {
    if (const std::shared_ptr<FolderListing> listing = pending.paths.front().listing) {
      if (!listing->done) {
        pending.waiting = true;
        break;
      }
      // The listed names in the folder's place.
      pending.paths.pop_front();
      if (!listing->paths.empty()) save_history(ui);
      for (auto it = listing->paths.rbegin(); it != listing->paths.rend(); ++it)
        pending.paths.push_front({std::move(*it), true, nullptr});
      continue;
    }
    const PendingPath next = std::move(pending.paths.front());
    pending.paths.pop_front();
    const std::string& p = next.path;
    std::error_code ec;
    if (p.empty() || queued.count(p)) continue;
    if (!next.by_name && (!fs::is_regular_file(p, ec) || !has_queue_import_extension(p))) continue;
    append_new(ui, p);
    queued.insert(p);
    added = true;
  }
  pending.queued_size = files.size();
  pending.queued_back = files.empty() ? std::string() : files.back();
  if (at_once && pending.paths.empty()) {  // a small drop is taken whole, as one step
    forget_queued(pending);
    if (added) update_file_list(ui);
    return;
  }
  // Rows as they come; the selection, preview and price once, at the end of the drop, in a step of their own.
  pending.added = pending.added || added;
  if (added) append_file_rows(ui);
  pending.scheduled = true;
  if (pending.waiting) return;
  ClientUI* u = &ui;
  // One millisecond, not zero: a ready timer would let any `update` run the whole rest of the drop at once.
  ui.app().after(1, [u] {
    PendingDrop& next = pending_drop();
    if (!next.paths.empty()) return take_drop_slice(*u, false);
    next.scheduled = false;
    forget_queued(next);
    if (std::exchange(next.added, false)) update_file_list(*u, true);
  });
}

void take_paths(ClientUI& ui, std::vector<PendingPath> paths,
                std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
  // A folder still being listed records the queue when its names come.
  if (paths.size() != 1 || !paths.front().listing) save_history(ui);
  PendingDrop& pending = pending_drop();
  for (auto& p : paths) pending.paths.push_back(std::move(p));
  if (!pending.scheduled) take_drop_slice(ui, true, start);
}

// The image files of a folder as "+ ADD FOLDER" takes them: the names alone, read as the directory gives them
// (a path object for each of 20,000 entries cost the step more than the reading did), then in name order as a
// file manager lists them.
// Reads at most `entries` more entries of `dir` into `names`; whether the directory ended (or failed: `error`).
bool read_folder_names(DIR* dir, std::vector<std::string>& names, std::size_t entries,
                       std::optional<std::string>& error) {
  for (std::size_t read = 0; read < entries; ++read) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) error = std::string("cannot read directory: ") + std::strerror(errno);
      return true;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && has_queue_import_extension(name)) names.emplace_back(name);
  }
  return false;
}

void name_order_paths(const std::string& folder, std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (std::string& name : names) name.insert(0, prefix);
}

// The whole listing at once; the failure's words when the folder cannot be read.
std::optional<std::string> list_folder_images(const std::string& folder, std::vector<std::string>& paths) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::string("cannot open directory: ") + std::strerror(errno);
  std::optional<std::string> error;
  while (!read_folder_names(dir, names, static_cast<std::size_t>(-1), error)) {}
  ::closedir(dir);
  if (error) return error;
  name_order_paths(folder, names);
  paths = std::move(names);
  return std::nullopt;
}

// "+ ADD FOLDER" lists this many entries in its own step; a larger folder is listed on by a thread of its own
// (20,000 entries cost the window tens of milliseconds), the drop waiting at the folder's place meanwhile.
constexpr std::size_t FOLDER_ENTRIES_HERE = 8192;

void folder_listed(ClientUI& ui, const std::shared_ptr<FolderListing>& listing, std::vector<std::string> paths,
                   const std::optional<std::string>& error, const std::string& folder) {
  if (error) std::cout << "Folder listing failed: " << *error << " [" << folder << "]" << std::endl;
  listing->paths = std::move(paths);
  listing->done = true;
  PendingDrop& pending = pending_drop();
  if (std::exchange(pending.waiting, false)) take_drop_slice(ui, false);
}

std::string folder_name(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  const std::size_t slash = f.rfind('/');
  return slash == std::string::npos || f.size() == 1 ? f : f.substr(slash + 1);
}

}  // namespace

void handle_drop(ClientUI& ui, const std::vector<std::string>& paths) {
  if (refuse_during_bulk_paste(ui)) return;
  // A dropped folder brings its images as "+ ADD FOLDER" does, in its place among the dropped paths; one that
  // cannot be read or holds none says so.
  std::vector<PendingPath> taken;
  std::string refused;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (p.empty() || !fs::is_directory(p, ec) || has_queue_import_extension(p)) {
      taken.push_back({p, false, nullptr});
      continue;
    }
    std::vector<std::string> images;
    if (auto error = list_folder_images(p, images)) {
      std::cout << "Dropped folder not taken: " << *error << " [" << p << "]" << std::endl;
      refused = "\u26a0\ufe0f FOLDER NOT TAKEN: " + folder_name(p) + " CANNOT BE READ";
    } else if (images.empty()) {
      refused = "\u26a0\ufe0f FOLDER NOT TAKEN: " + folder_name(p) + " HOLDS NO IMAGES";
    }
    for (std::string& image : images) taken.push_back({std::move(image), true, nullptr});
  }
  if (!refused.empty()) queue_status(ui, refused, COLOR_STATUS_ERROR);
  if (taken.empty()) return;
  take_paths(ui, std::move(taken));
}

bool drop_pending() { return pending_drop().scheduled; }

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
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  std::optional<std::string> error;
  if (!dir) error = std::string("cannot open directory: ") + std::strerror(errno);
  if (dir && !read_folder_names(dir, names, FOLDER_ENTRIES_HERE, error)) {
    auto listing = std::make_shared<FolderListing>();
    ClientUI* u = &ui;
    tk::App* app = &ui.app();
    auto read_so_far = std::make_shared<std::vector<std::string>>(std::move(names));  // kept when no thread starts
    try {
      std::thread([u, app, dir, listing, folder, read_so_far] {
        std::vector<std::string> names = std::move(*read_so_far);
        std::optional<std::string> failed;
        while (!read_folder_names(dir, names, static_cast<std::size_t>(-1), failed)) {}
        ::closedir(dir);
        if (failed)
          names.clear();
        else
          name_order_paths(folder, names);
        // Gone with the window: the listing is dropped unread.
        app->post([u, listing, folder, failed, names = std::move(names)]() mutable {
          folder_listed(*u, listing, std::move(names), failed, folder);
        });
      }).detach();
    } catch (const std::system_error&) {
      names = std::move(*read_so_far);
      while (!read_folder_names(dir, names, static_cast<std::size_t>(-1), error)) {}  // listed here instead
      ::closedir(dir);
      dir = nullptr;
    }
    if (dir) {
      take_paths(ui, {PendingPath{folder, true, listing}}, start);
      return;
    }
  } else if (dir) {
    ::closedir(dir);
  }
  if (error) {
    std::cout << "Folder listing failed: " << *error << " [" << folder << "]" << std::endl;
    return;
  }
  name_order_paths(folder, names);
  if (names.empty()) return;
  // Taken as a drop is, a slice at a time between events.
  std::vector<PendingPath> taken;
  taken.reserve(names.size());
  for (std::string& name : names) taken.push_back({std::move(name), true, nullptr});
  take_paths(ui, std::move(taken), start);
}

}  // namespace movra::client
