#pragma once
// The work queue's own module-wide state beside the shell's ClientState: the list widget, the working
// rasters (img_cache, current_cv_image), the queue history and the Photoshop link. Tk thread only, except
// img_cache, which workers may read under its lock.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "client/thumbnail_queue.hpp"

namespace movra::client {

class ClientUI;
class PhotoshopLink;

// A working raster: height x width x 3, 8-bit, red-green-blue.
using WorkingRaster = std::shared_ptr<cv::Mat>;

// Blank working raster: 800 wide, 600 high, white.
inline constexpr int BLANK_RASTER_W = 800;
inline constexpr int BLANK_RASTER_H = 600;

struct QueueSnapshot {
  std::vector<std::string> files;
  std::vector<int> selection;
  std::optional<int> focus_index;
  std::optional<int> last_single_index;
  std::optional<std::vector<std::string>> internal_clipboard;
  std::optional<std::string> clipboard_marker;
};
using QueueSnapshotPtr = std::shared_ptr<const QueueSnapshot>;

class ImageCache {
 public:
  WorkingRaster get(const std::string& key) const;
  bool contains(const std::string& key) const;
  void put(const std::string& key, WorkingRaster raster);
  // A private copy of the raster under `key`, taken under the lock (workers).
  std::optional<cv::Mat> copy_of(const std::string& key) const;
  // A copy of one raster held by the cache, taken under the cache's lock; painting on a cached raster
  // happens under the same lock (modify), so a copy never holds half a stroke.
  cv::Mat copy_raster(const WorkingRaster& raster) const;
  template <class F>
  void modify(const WorkingRaster& raster, F&& f) {
    std::lock_guard<std::mutex> lock(m_);
    std::forward<F>(f)(*raster);
  }
  void clear();

 private:
  mutable std::mutex m_;
  std::map<std::string, WorkingRaster> map_;
};

struct QueueRuntime {
  std::unique_ptr<ThumbnailQueue> list;
  ImageCache img_cache;
  WorkingRaster current_cv_image;
  std::string current_cache_key;  // cache key of the loaded row
  std::vector<QueueSnapshotPtr> history;
  std::vector<QueueSnapshotPtr> redo_stack;
  std::optional<std::string> clipboard_marker;
  std::shared_ptr<PhotoshopLink> photoshop;
  unsigned long long load_generation = 0;
  // Dialog and popup doors (the real Tk ones by default; tests replace them).
  std::function<std::vector<std::string>(ClientUI&)> choose_files;
  std::function<std::string(ClientUI&)> choose_folder;
  std::function<void(ClientUI&, const std::string& title, const std::string& message)> show_error;
  // Every status text the queue writes, in order (tests).
  std::function<void(const std::string& text, const std::string& color)> status_log;  // raster loads of on_file_select still in flight compare it
};

// The one runtime of the process (never destroyed: workers may outlive the window).
QueueRuntime& queue_runtime();

// Undo context "queue" / "image"; anything else changes nothing.
void _set_undo_context(ClientUI& ui, const std::string& target, bool focus = false);
QueueSnapshotPtr _capture_queue_snapshot(ClientUI& ui);
// Nothing while a history restore or a bulk paste runs; else appends, trims to the limit, empties redo.
void _push_queue_history(ClientUI& ui, QueueSnapshotPtr snapshot);
// One queue history entry for the operation about to change the queue.
void save_history(ClientUI& ui);

// lbl_status text and colour now.
void queue_status(ClientUI& ui, const std::string& text, const std::string& color);
// lbl_status text and colour after delay_ms (0 = next turn of the event loop).
void status_later(ClientUI& ui, int delay_ms, const std::string& text, const std::string& color);

}  // namespace movra::client
