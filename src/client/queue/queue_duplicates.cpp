#include "client/queue/queue_duplicates.hpp"

#include <algorithm>
#include <iostream>
#include <thread>

#include "client/window/client_ui.hpp"
#include "client/queue/file_intake.hpp"
#include "client/queue/queue_price.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/window/client_palette.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace movra::client {

namespace {

bool name_free(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(p, ec));
}

fs::path scratch_folder(const std::string& screenshot_dir) {
  fs::path dir = fs::absolute(screenshot_dir).lexically_normal();
  fs::create_directories(dir);
  return dir;
}

fs::path copy_name(const fs::path& dir, const std::string& stem, const std::string& ext, long long n) {
  return dir / (stem + "_copy_" + std::to_string(n) + ext);
}

}  // namespace

std::pair<std::string, std::string> split_stem_extension(const std::string& base) {
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  if (base.find_first_not_of('.') == std::string::npos || base.find_first_not_of('.') > dot) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

std::string _next_queue_copy_path(const std::string& screenshot_dir, const std::string& source_path) {
  fs::path dir = scratch_folder(screenshot_dir);
  auto [stem, ext] = split_stem_extension(fs::path(source_path).filename().string());
  for (long long n = 1;; ++n) {
    fs::path p = copy_name(dir, stem, ext, n);
    if (name_free(p)) return p.string();
  }
}

std::string _next_queue_copy_path_fast(const std::string& screenshot_dir, const std::string& source_path,
                                       CopyCounters& next_counters) {
  fs::path dir = scratch_folder(screenshot_dir);
  auto [stem, ext] = split_stem_extension(fs::path(source_path).filename().string());
  auto key = std::make_pair(common::lower_ascii(stem), common::lower_ascii(ext));
  long long n = 1;
  if (auto it = next_counters.find(key); it != next_counters.end()) n = std::max(1LL, it->second);
  for (;; ++n) {
    fs::path p = copy_name(dir, stem, ext, n);
    if (name_free(p)) {
      next_counters[key] = n + 1;
      return p.string();
    }
  }
}

FileViewFields _clone_queue_file_state(const std::string& source_path) {
  return get_file_state(source_path)->snapshot();
}

void copy_queue_file(const std::string& source_path, const std::string& destination) {
  fs::copy_file(source_path, destination, fs::copy_options::none);
  fs::last_write_time(destination, fs::last_write_time(source_path));
  fs::permissions(destination, fs::status(source_path).permissions());
  if (lightburn::is_direct_vector_file(source_path)) lightburn::duplicate_lightburn_sidecars(source_path, destination);
}

std::string append_queue_duplicate(ClientUI& ui, const std::string& source_path) {
  std::string destination = _next_queue_copy_path(ui.state().SCREENSHOT_DIR, source_path);
  copy_queue_file(source_path, destination);
  FileViewFields cloned = _clone_queue_file_state(source_path);
  store_file_state(destination, cloned);
  if (cloned.raster_dirty) {
    if (auto copy = img_cache_copy(ui.state(), source_path))
      img_cache_put(ui.state(), destination, std::make_shared<const cv::Mat>(std::move(*copy)));
  }
  ui.state().selected_files.push_back(destination);
  return destination;
}

bool start_bulk_queue_duplicate_paste(ClientUI& ui, const std::vector<std::string>& copied_paths) {
  std::vector<std::string> kept;
  for (const auto& p : copied_paths) {
    std::error_code ec;
    if (!p.empty() && fs::is_regular_file(p, ec)) kept.push_back(p);
  }
  if (kept.empty()) return false;
  auto& st = ui.state();
  if (st.queue_bulk_paste_active) {
    queue_status(ui, STILL_ADDING_FILES_TEXT, WAIT_COLOR);
    return true;
  }
  QueueSnapshot history_snapshot = capture_queue_snapshot(ui);
  push_queue_history(ui, history_snapshot);
  st.queue_bulk_paste_active = true;
  cancel_entire_queue_quote_loader(true);

  auto payloads = std::make_shared<std::vector<BulkPayload>>();
  for (const auto& src : kept) {
    BulkPayload pl{src, _clone_queue_file_state(src), std::nullopt};
    // The painted raster is copied here, between strokes, so the copy never holds half of one.
    if (pl.cloned_state.raster_dirty) pl.dirty_cache = img_cache_copy(st, src);
    payloads->push_back(std::move(pl));
  }
  const size_t total = payloads->size();
  queue_status(ui, "ADDING FILES... 0/" + std::to_string(total), WAIT_COLOR);

  ClientUI* u = &ui;
  const std::string scratch = st.SCREENSHOT_DIR;
  try {
    std::thread([u, payloads, total, scratch, history_snapshot] {
      auto prepared = std::make_shared<std::vector<BulkPrepared>>();
      int failed = 0;
      CopyCounters counters;
      try {
        size_t index = 0;
        for (const auto& pl : *payloads) {
          ++index;
          try {
            std::string destination = _next_queue_copy_path_fast(scratch, pl.source_path, counters);
            copy_queue_file(pl.source_path, destination);
            prepared->push_back(BulkPrepared{destination, pl.cloned_state, pl.dirty_cache});
          } catch (const std::exception& e) {
            ++failed;
            std::cout << "Bulk queue duplicate failed for " << pl.source_path << ": " << e.what() << std::endl;
          }
          if (index == total || index % BULK_PROGRESS_EVERY == 0) {
            std::string text = "ADDING FILES... " + std::to_string(index) + "/" + std::to_string(total);
            u->app().post([u, text] { queue_status(*u, text, WAIT_COLOR); });
          }
        }
      } catch (const std::exception& e) {
        std::cout << "Bulk queue paste worker failed: " << e.what() << std::endl;
      }
      // Always finish, so the flag is cleared and the loader resumed whatever happened above.
      u->app().post([u, prepared, failed, history_snapshot] {
        _finish_bulk_queue_duplicate_paste(*u, std::move(*prepared), failed, history_snapshot);
      });
    }).detach();
  } catch (const std::exception& e) {
    std::cout << "Bulk queue paste could not start: " << e.what() << std::endl;
    _finish_bulk_queue_duplicate_paste(ui, {}, static_cast<int>(total), history_snapshot);
  }
  return true;
}

void _finish_bulk_queue_duplicate_paste(ClientUI& ui, std::vector<BulkPrepared> results, int failed_count,
                                        QueueSnapshot history_snapshot) {
  auto& st = ui.state();
  try {
    for (auto& r : results) {
      st.selected_files.push_back(r.destination);
      store_file_state(r.destination, r.cloned_state);
      if (r.cache_copy) img_cache_put(st, r.destination, std::make_shared<const cv::Mat>(std::move(*r.cache_copy)));
    }
    if (!results.empty()) {
      update_file_list(ui);
      queue_status(ui, "\u2705 ADDED " + std::to_string(results.size()) + " FILES", COLOR_SUCCESS);
      status_later(ui, 1800, "Ready", COLOR_TEXT_DIM);
    } else {
      // No entry can be pushed while the paste runs, so the last one is the paste's own.
      if (!st.history.empty() &&
          queue_snapshot_signature(st.history.back()) == queue_snapshot_signature(history_snapshot))
        st.history.pop_back();
      queue_status(ui, "\u26a0\ufe0f PASTE FAILED", COLOR_STATUS_ERROR);
    }
    if (failed_count != 0)
      std::cout << "Bulk queue paste: " << failed_count << " file(s) could not be copied" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Bulk queue paste finish failed: " << e.what() << std::endl;
    queue_status(ui, "\u26a0\ufe0f PASTE FAILED", COLOR_STATUS_ERROR);
  }
  st.queue_bulk_paste_active = false;
  resume_entire_queue_quote_loader(150);
}

}  // namespace movra::client
