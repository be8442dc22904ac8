/*
 * Keeps the queue's process-wide state and records it for undo. One mutex covers both the raster
 * map and the pixels copied or painted through the cache, so a copy cannot catch a half-finished
 * edit made with modify. History entries are whole snapshots: save_history captures the present
 * state and pushes it, so it has to run before the queue changes.
 */
#include "client/queue_state.hpp"

#include <algorithm>

#include "client/client_ui.hpp"

namespace movra::client {

// Hands out the shared raster, not a copy: its pixels can still change through modify, and it
// outlives clear or a replacing put while held.
WorkingRaster ImageCache::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}
bool ImageCache::contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_);
  return map_.count(key) > 0;
}
void ImageCache::put(const std::string& key, WorkingRaster raster) {
  std::lock_guard<std::mutex> lock(m_);
  map_[key] = std::move(raster);
}
std::optional<cv::Mat> ImageCache::copy_of(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = map_.find(key);
  // A key stored with a null raster counts as present for contains, yet gives nullopt here.
  if (it == map_.end() || !it->second) return std::nullopt;
  return it->second->clone();
}
cv::Mat ImageCache::copy_raster(const WorkingRaster& raster) const {
  std::lock_guard<std::mutex> lock(m_);
  return raster ? raster->clone() : cv::Mat();
}
void ImageCache::clear() {
  std::lock_guard<std::mutex> lock(m_);
  map_.clear();
}

QueueRuntime& queue_runtime() {
  static QueueRuntime* rt = new QueueRuntime;
  return *rt;
}

void _set_undo_context(ClientUI& ui, const std::string& target, bool focus) {
  std::string t = target;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t != "queue" && t != "image") return;
  ui.state().active_undo_context = t;
  if (!focus) return;
  // Focus is best effort: an error is dropped and the context set above stays.
  try {
    if (t == "queue" && !ui.widgets().list_files.empty()) ui.app().call({"focus", ui.widgets().list_files});
    if (t == "image" && ui.widgets().canvas_source.valid()) ui.app().call({"focus", ui.widgets().canvas_source.path()});
  } catch (const std::exception&) {
  }
}

QueueSnapshotPtr _capture_queue_snapshot(ClientUI& ui) {
  auto s = std::make_shared<QueueSnapshot>();
  auto& st = ui.state();
  auto& rt = queue_runtime();
  s->files = st.selected_files;
  if (rt.list) {
    // If the widget throws, the snapshot still carries the files, with the selection or focus left
    // unset.
    try {
      s->selection = rt.list->curselection();
      if (rt.list->size() > 0) s->focus_index = static_cast<int>(rt.list->index(std::string("active")));
    } catch (const std::exception&) {
    }
  }
  s->last_single_index = st.queue_last_single_index;
  s->internal_clipboard = st.internal_clipboard;
  s->clipboard_marker = rt.clipboard_marker;
  return s;
}

void _push_queue_history(ClientUI& ui, QueueSnapshotPtr snapshot) {
  auto& st = ui.state();
  if (st.queue_history_restoring || st.queue_bulk_paste_active) return;
  auto& rt = queue_runtime();
  rt.history.push_back(std::move(snapshot));
  const size_t limit = static_cast<size_t>(std::max(1, st.QUEUE_HISTORY_LIMIT));
  // Drops the oldest entries: with a limit of 50 and 51 entries, one goes from the front.
  if (rt.history.size() > limit) rt.history.erase(rt.history.begin(), rt.history.end() - static_cast<long>(limit));
  rt.redo_stack.clear();
}

void save_history(ClientUI& ui) {
  _set_undo_context(ui, "queue");
  _push_queue_history(ui, _capture_queue_snapshot(ui));
}

void queue_status(ClientUI& ui, const std::string& text, const std::string& color) {
  ui.set_status(text, color);
  auto& log = queue_runtime().status_log;
  if (log) log(text, color);
}

void status_later(ClientUI& ui, int delay_ms, const std::string& text, const std::string& color) {
  // The callback keeps a pointer, so the ClientUI must still exist when the delay ends; the texts
  // are copied.
  ClientUI* u = &ui;
  ui.app().after(delay_ms, [u, text, color] { queue_status(*u, text, color); });
}

}  // namespace movra::client
