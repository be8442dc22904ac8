#include "client/queue/queue_state.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "client/queue/clipboard_paste.hpp"
#include "client/window/client_ui.hpp"
#include "common/text.hpp"
#include "platform/x11_clipboard.hpp"
#include "tk/widget.hpp"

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

QueueState& queue_state() {
  static QueueState* rt = new QueueState;
  return *rt;
}

QueueEnv& queue_env() {
  static QueueEnv* env = new QueueEnv;
  return *env;
}

void set_undo_context(ClientUI& ui, const std::string& target, bool focus) {
  const std::string t = common::lower_ascii(target);
  if (t != "queue" && t != "image") return;
  ui.state().active_undo_context = t;
  if (!focus) return;
  try {
    if (t == "queue" && !ui.widgets().list_files.empty()) ui.app().call({"focus", ui.widgets().list_files});
    if (t == "image" && ui.widgets().canvas_source.valid()) ui.app().call({"focus", ui.widgets().canvas_source.path()});
  } catch (const std::exception&) {}
}

std::optional<int> queue_focus_index(ClientUI& ui) {
  auto& rt = queue_state();
  if (!rt.list) return std::nullopt;
  try {
    tk::Treeview tv(ui.app(), rt.list->path());
    const std::string focused = tv.focus_item();
    const std::vector<std::string> rows = tv.children();
    auto it = std::find(rows.begin(), rows.end(), focused);
    if (focused.empty() || it == rows.end()) return std::nullopt;
    return static_cast<int>(it - rows.begin());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> _queue_private_clipboard_marker() {
  std::optional<std::string> text;
  try {
    text = read_clipboard_text();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  if (text->rfind(QUEUE_COPY_MULTI_MARKER, 0) == 0 || text->rfind(QUEUE_COPY_MARKER, 0) == 0) return text;
  return std::nullopt;
}

QueueSnapshot capture_queue_snapshot(ClientUI& ui) {
  QueueSnapshot s;
  auto& st = ui.state();
  auto& rt = queue_state();
  s.files = st.selected_files;
  if (rt.list) {
    try {
      s.selection = rt.list->curselection();
    } catch (const std::exception&) {}
    s.focus_index = queue_focus_index(ui);
  }
  s.last_single_index = st.queue_last_single_index;
  s.internal_clipboard = st.internal_clipboard;
  if (ui.widgets().root.valid()) s.clipboard_marker = _queue_private_clipboard_marker();
  return s;
}

QueueSnapshotSignature queue_snapshot_signature(const QueueSnapshot& s) {
  return {s.files, s.selection, s.focus_index, s.last_single_index, s.internal_clipboard, s.clipboard_marker};
}

void push_queue_history(ClientUI& ui, QueueSnapshot snapshot) {
  auto& st = ui.state();
  if (st.queue_history_restoring || st.queue_bulk_paste_active) return;
  st.history.push_back(std::move(snapshot));
  const size_t limit = static_cast<size_t>(std::max(1, st.QUEUE_HISTORY_LIMIT));
  if (st.history.size() > limit) st.history.erase(st.history.begin(), st.history.end() - static_cast<long>(limit));
  st.redo_stack.clear();
}

void commit_queue_action(ClientUI& ui, const std::optional<QueueSnapshot>& before) {
  auto& st = ui.state();
  if (st.queue_history_restoring || st.queue_bulk_paste_active || !before) return;
  if (queue_snapshot_signature(*before) != queue_snapshot_signature(capture_queue_snapshot(ui)))
    push_queue_history(ui, *before);
}

void save_history(ClientUI& ui) {
  set_undo_context(ui, "queue");
  push_queue_history(ui, capture_queue_snapshot(ui));
}

namespace {

struct RestoringFlag {
  bool& flag;
  explicit RestoringFlag(bool& f) : flag(f) { flag = true; }
  ~RestoringFlag() { flag = false; }
};

bool in_range(std::optional<int> i, size_t n) { return i && *i >= 0 && static_cast<size_t>(*i) < n; }

}  // namespace

void restore_queue_snapshot(ClientUI& ui, const QueueSnapshot& snapshot) {
  auto& st = ui.state();
  auto& rt = queue_state();
  RestoringFlag restoring(st.queue_history_restoring);
  st.selected_files = snapshot.files;
  if (ui.hooks().queue.update_file_list) ui.hooks().queue.update_file_list(ui);
  const size_t n = st.selected_files.size();
  if (n > 0 && rt.list) {
    rt.list->selection_clear(0LL, QueuePos(std::string("end")));
    std::vector<int> valid;
    for (int i : snapshot.selection)
      if (in_range(i, n)) valid.push_back(i);
    for (int i : valid) rt.list->selection_set(static_cast<long long>(i));
    std::optional<int> focus;
    if (in_range(snapshot.focus_index, n))
      focus = snapshot.focus_index;
    else if (!valid.empty())
      focus = valid.back();
    if (focus) {
      rt.list->activate(static_cast<long long>(*focus));
      rt.list->see(static_cast<long long>(*focus));
    }
    if (!valid.empty() && ui.hooks().queue.on_file_select) {
      tk::Event none;
      ui.hooks().queue.on_file_select(ui, none);
    }
  }
  if (in_range(snapshot.last_single_index, n))
    st.queue_last_single_index = snapshot.last_single_index;
  else if (in_range(snapshot.focus_index, n))
    st.queue_last_single_index = snapshot.focus_index;
  else
    st.queue_last_single_index.reset();
  _restore_queue_clipboard(ui, snapshot);
}

void _restore_queue_clipboard(ClientUI& ui, const QueueSnapshot& snapshot) {
  ui.state().internal_clipboard = snapshot.internal_clipboard;
  try {
    const std::optional<std::string> now = _queue_private_clipboard_marker();
    if (snapshot.clipboard_marker && !snapshot.clipboard_marker->empty()) {
      platform::clipboard_set_text(*snapshot.clipboard_marker);
    } else if (now) {
      platform::clipboard_set_targets({});  // owned and empty, as a cleared clipboard is
    }
  } catch (const std::exception& e) {
    std::cout << "Queue clipboard restore warning: " << e.what() << std::endl;
  }
}

namespace {

// The order statuses were asked for in, and that of the one shown last. Tk thread only.
uint64_t g_status_asked = 0;
uint64_t g_status_shown = 0;

void show_status(ClientUI& ui, const std::string& text, const std::string& color) {
  ui.set_status(text, color);
  auto& log = queue_env().status_log;
  if (log) log(text, color);
}

}  // namespace

void queue_status(ClientUI& ui, const std::string& text, const std::string& color) {
  g_status_shown = ++g_status_asked;
  show_status(ui, text, color);
}

void status_later(ClientUI& ui, int delay_ms, const std::string& text, const std::string& color) {
  ClientUI* u = &ui;
  const uint64_t asked = ++g_status_asked;
  ui.app().after(delay_ms, [u, text, color, asked] {
    if (asked < g_status_shown) return;
    g_status_shown = asked;
    show_status(*u, text, color);
  });
}

}  // namespace movra::client
