#include "client/queue/queue_state.hpp"

#include <algorithm>

#include "client/shell/client_ui.hpp"
#include "common/text.hpp"

namespace movra::client {

CachedRaster img_cache_get(ClientState& st, const std::string& key) {
  std::lock_guard<std::mutex> lock(st.img_cache_mutex);
  auto it = st.img_cache.find(key);
  return it == st.img_cache.end() ? nullptr : it->second;
}
bool img_cache_contains(ClientState& st, const std::string& key) {
  std::lock_guard<std::mutex> lock(st.img_cache_mutex);
  return st.img_cache.count(key) > 0;
}
void img_cache_put(ClientState& st, const std::string& key, CachedRaster raster) {
  std::lock_guard<std::mutex> lock(st.img_cache_mutex);
  st.img_cache[key] = std::move(raster);
  st.img_cache_placeholders.erase(key);
}
void img_cache_put_placeholder(ClientState& st, const std::string& key, CachedRaster blank) {
  std::lock_guard<std::mutex> lock(st.img_cache_mutex);
  st.img_cache[key] = std::move(blank);
  st.img_cache_placeholders.insert(key);
}
std::optional<cv::Mat> img_cache_copy(ClientState& st, const std::string& key) {
  std::lock_guard<std::mutex> lock(st.img_cache_mutex);
  if (st.img_cache_placeholders.count(key)) return std::nullopt;
  auto it = st.img_cache.find(key);
  if (it == st.img_cache.end() || !it->second) return std::nullopt;
  return it->second->clone();
}

QueueRuntime& queue_runtime() {
  static QueueRuntime* rt = new QueueRuntime;
  return *rt;
}

void _set_undo_context(ClientUI& ui, const std::string& target, bool focus) {
  const std::string t = common::lower_ascii(target);
  if (t != "queue" && t != "image") return;
  ui.state().active_undo_context = t;
  if (!focus) return;
  try {
    if (t == "queue" && !ui.widgets().list_files.empty()) ui.app().call({"focus", ui.widgets().list_files});
    if (t == "image" && ui.widgets().canvas_source.valid()) ui.app().call({"focus", ui.widgets().canvas_source.path()});
  } catch (const std::exception&) {}
}

QueueSnapshot _capture_queue_snapshot(ClientUI& ui) {
  QueueSnapshot s;
  auto& st = ui.state();
  auto& rt = queue_runtime();
  s.selected_files = st.selected_files;
  if (rt.list) {
    try {
      s.selection = rt.list->curselection();
      if (rt.list->size() > 0) s.focus_index = static_cast<int>(rt.list->index(std::string("active")));
    } catch (const std::exception&) {}
  }
  s.queue_last_single_index = st.queue_last_single_index;
  s.internal_clipboard = st.internal_clipboard;
  return s;
}

bool same_snapshot(const QueueSnapshot& a, const QueueSnapshot& b) {
  return a.selected_files == b.selected_files && a.selection == b.selection && a.focus_index == b.focus_index &&
         a.queue_last_single_index == b.queue_last_single_index && a.internal_clipboard == b.internal_clipboard;
}

void _push_queue_history(ClientUI& ui, QueueSnapshot snapshot) {
  auto& st = ui.state();
  if (st.queue_history_restoring || st.queue_bulk_paste_active) return;
  st.history.push_back(std::move(snapshot));
  const size_t limit = static_cast<size_t>(std::max(1, st.QUEUE_HISTORY_LIMIT));
  if (st.history.size() > limit) st.history.erase(st.history.begin(), st.history.end() - static_cast<long>(limit));
  st.redo_stack.clear();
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
  ClientUI* u = &ui;
  ui.app().after(delay_ms, [u, text, color] { queue_status(*u, text, color); });
}

}  // namespace movra::client
