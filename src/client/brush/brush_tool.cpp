/*
 * Turns pointer, menu and shortcut events on the source canvas into panning, painted strokes, a
 * brush ring and undo or redo steps. A press readies a stroke, its first dab on the picture opens
 * a history entry, further drags add segments to that entry and the release closes it. Undo and
 * redo share one routine, which picks the image or the queue history by the active context. Before
 * pixels change, the shown raster is copied if someone else still holds it. Afterwards the row is
 * marked edited, and the grid, thumbnail and trace are brought up to date in separate steps.
 */
#include "client/brush/brush_tool.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "client/convert/working_raster.hpp"
#include "client/preview/preview_canvases.hpp"
#include "client/queue/queue_actions.hpp"
#include "client/queue/queue_rows.hpp"
#include "client/queue/queue_state.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_ui.hpp"
#include "tk/widget.hpp"

namespace movra::client {

namespace {

inline constexpr const char* MODE_PAN = " \u270B PAN ";
inline constexpr const char* MODE_BLACK = " \U0001F58C\uFE0F BLACK ";
inline constexpr const char* MODE_WHITE = " \U0001F58C\uFE0F WHITE ";

// State that outlives a single event. A press sets stroke_pending with serial 0, the first dab
// replaces the 0 with its entry's serial, and the release clears both.
struct BrushState {
  unsigned long long stroke_serial = 0;  // the entry the stroke in progress fills; 0: none
  bool stroke_pending = false;           // a button is down in a paint mode; the entry comes with the first dab
  // Used while no image path is bound; bind_active_image_history empties both when it finds no
  // path.
  ImageEditStack unbound_undo, unbound_redo;
  std::optional<std::pair<int, int>> scan_mark;  // pan anchor of the source canvas
};
BrushState& brush_state() {
  // Allocated once and never destroyed, so late callbacks can still use it while the program shuts
  // down.
  static BrushState* rt = new BrushState;
  return *rt;
}

void call(const ShellCommand& fn, ClientUI& ui) {
  if (fn) fn(ui);
}

// In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. NaN and
// infinity give 1, and the clamp keeps the cast within the range of long long.
long long round_even(double x) {
  if (!std::isfinite(x)) return 1;
  return static_cast<long long>(std::nearbyint(std::clamp(x, -1e15, 1e15)));
}

void remember_pointer(ClientUI& ui, const tk::Event& e) {
  ui.state().brush_cursor_x = e.x;
  ui.state().brush_cursor_y = e.y;
}

double slider_value(ClientUI& ui) {
  auto& s = ui.widgets().scale_reduction;
  return s.valid() ? s.get() : 0.0;
}

// A trace reads the whole raster for its upload, and a stroke or undo meanwhile must copy the raster first: the
// trace waits until the edits pause, so held keys and quick strokes do not each pay for a copy.
constexpr int TRACE_AFTER_EDITS_MS = 300;

// After an image undo or redo and at the end of a stroke: the grid at once, then the thumbnail in a step of its
// own, so the change shows before it is done and it does not lengthen the step that shows it; the trace once the
// edits pause. Several changes in a row share one such step and one trace.
void image_follow_ups(ClientUI& ui) {
  auto& p = ui.hooks().previews;
  if (p.update_source_preview_image) p.update_source_preview_image(ui, slider_value(ui));
  ClientUI* u = &ui;
  static unsigned long long trace_serial = 0;
  // Each call takes a new serial, and a timer acts only if its serial is still the newest. Changes
  // at 0, 100 and 200 ms start three timers, but only the last one runs the trace, at about 500
  // ms.
  ui.app().after(TRACE_AFTER_EDITS_MS, [u, mine = ++trace_serial] {
    if (mine == trace_serial) call(u->hooks().previews.update_vector_trace_preview, *u);
  });
  static bool pending = false;
  if (std::exchange(pending, true)) return;
  ui.app().after(1, [u] {
    // Cleared before the refresh, so a change made from here on can schedule a new step, even if
    // the refresh throws.
    pending = false;
    _refresh_active_queue_thumbnail(*u);
  });
}

void mark_row_edited(ClientUI& ui) {
  if (auto row = displayed_row(ui))
    row->state->update([&](FileViewFields& f) {
      f.raster_dirty = true;
      f._queue_preview_family = row->path;
    });
}

// The shown raster, ready to be written: held by anyone beyond the shown slot and its cache entry (a run's
// frozen raster, a worker's read), it is copied first and the copy takes both places, so the others keep the
// pixels they took.
cv::Mat& writable_current_raster(ClientUI& ui) {
  auto& st = ui.state();
  // Held from the lookup to the swap, so the cache entry and the shown slot change under one lock.
  std::lock_guard<std::mutex> lock(st.img_cache_mutex);
  auto it = st.img_cache.find(current_cache_key());
  // The entry counts as an owner only if it points to this very raster; an entry under the same
  // key with other pixels is left alone.
  const bool cached = it != st.img_cache.end() && it->second.get() == st.current_cv_image.get();
  // The slot and its cache entry account for two owners, so a count of 3 means someone else is
  // reading and the pixels are cloned. Without a matching entry a count of 2 is already enough.
  if (st.current_cv_image.use_count() > (cached ? 2 : 1)) {
    auto copy = std::make_shared<cv::Mat>(st.current_cv_image->clone());
    if (cached) it->second = copy;
    // Needs both the old and the new raster, so it has to come before the move below replaces the
    // old one.
    note_source_raster_copied(st.current_cv_image, copy);
    st.current_cv_image = std::move(copy);
  }
  return *st.current_cv_image;
}

// One step in either direction: the newest entry leaves one stack and its counterpart goes to the
// other. Each path returns Break, also when there was nothing to undo, so the key press goes no
// further.
tk::Flow step(ClientUI& ui, bool is_undo) {
  auto& st = ui.state();
  if (st.queue_bulk_paste_active && st.active_undo_context == "queue") {
    queue_status(ui, PASTE_BUSY_TEXT, COLOR_STATUS_WAIT);
    return tk::Flow::Break;
  }
  if (st.active_undo_context == "image") {
    const std::optional<std::string> path = current_queue_path();
    // Must come before the stacks are chosen, because img_history and img_redo_stack select by the
    // bound path.
    bind_active_image_history(ui, path);
    ImageEditStack& from = is_undo ? img_history(ui) : img_redo_stack(ui);
    ImageEditStack& to = is_undo ? img_redo_stack(ui) : img_history(ui);
    if (!path || path->empty() || !st.current_cv_image || from.empty()) return tk::Flow::Break;
    // The tile rectangles are copied while the entry is still on top of its stack; after the step
    // they tell which areas of the raster changed.
    std::vector<cv::Rect> swapped;
    for (const RasterTile& t : from.back().tiles) swapped.push_back(t.rect);
    if (!step_image_edit(from, to, writable_current_raster(ui), st.IMAGE_HISTORY_LIMIT)) return tk::Flow::Break;
    for (const cv::Rect& r : swapped) note_source_raster_change(r);
    _store_current_image_after_history_change(ui, *path);
    image_follow_ups(ui);
    std::cout << (is_undo ? "Undo" : "Redo") << ": Image Paint Stroke -> "
              << std::filesystem::path(*path).filename().string() << std::endl;
    return tk::Flow::Break;
  }
  auto& from = is_undo ? st.history : st.redo_stack;
  auto& to = is_undo ? st.redo_stack : st.history;
  if (from.empty()) return tk::Flow::Break;
  // The present queue is captured before the restore overwrites it. That snapshot goes to the
  // other stack and lets the opposite command come back here.
  QueueSnapshot now = capture_queue_snapshot(ui);
  QueueSnapshot entry = std::move(from.back());
  from.pop_back();
  to.push_back(std::move(now));
  const size_t limit = static_cast<size_t>(std::max(1, st.QUEUE_HISTORY_LIMIT));
  // Drops the oldest entries from the front. With a limit of 3 and 4 entries, the range from begin
  // to end - 3 holds just the first one. The limit is at least 1, so the snapshot pushed above
  // survives.
  if (to.size() > limit) to.erase(to.begin(), to.end() - static_cast<long>(limit));
  restore_queue_snapshot(ui, entry);
  std::cout << (is_undo ? "Undo" : "Redo") << ": Queue Action" << std::endl;
  return tk::Flow::Break;
}

tk::Flow source_shortcut(ClientUI& ui, bool is_undo) {
  set_undo_context(ui, "image", true);
  bind_active_image_history(ui);
  tk::Flow r = step(ui, is_undo);
  // Set again so that the context is the image's after the step, whatever the step's callbacks did
  // to it.
  set_undo_context(ui, "image", true);
  return r;
}

void set_source_cursor(ClientUI& ui, const std::string& name, const std::string& fallback) {
  auto& c = ui.widgets().canvas_source;
  if (!c.valid()) return;
  // Tk raises an error for a cursor name it does not know; the fallback is then used instead.
  try {
    c.configure("-cursor", name);
  } catch (const std::exception&) {
    c.configure("-cursor", fallback);
  }
}

}  // namespace

void drop_ctrl_y_paste(tk::App& app) {
  try {
    // Only these two sequences are taken off the virtual event, the second being Ctrl+Y with Caps
    // Lock on; its other paste keys stay. An error is swallowed and the bindings remain as they
    // were.
    app.call({"event", "delete", "<<Paste>>", "<Control-Key-y>", "<Control-Lock-Key-Y>"});
  } catch (const std::exception&) {}
}

// A non-empty file_path wins, otherwise the current queue row decides. With neither, the unbound
// stacks are emptied, so strokes from an earlier picture cannot be applied to the next one.
void bind_active_image_history(ClientUI& ui, const std::optional<std::string>& file_path) {
  auto& st = ui.state();
  std::optional<std::string> path = file_path && !file_path->empty() ? file_path : current_queue_path();
  if (!path || path->empty()) {
    st.img_history_path.reset();
    brush_state().unbound_undo.clear();
    brush_state().unbound_redo.clear();
    return;
  }
  st.bind_image_history(*path);
}

// The index operator creates an empty stack for a path seen for the first time, so callers always
// get a usable reference.
ImageEditStack& img_history(ClientUI& ui) {
  auto& st = ui.state();
  return st.img_history_path ? st.image_edit_histories[*st.img_history_path] : brush_state().unbound_undo;
}

ImageEditStack& img_redo_stack(ClientUI& ui) {
  auto& st = ui.state();
  return st.img_history_path ? st.image_edit_redo_stacks[*st.img_history_path] : brush_state().unbound_redo;
}

tk::Flow undo(ClientUI& ui) { return step(ui, true); }
tk::Flow redo(ClientUI& ui) { return step(ui, false); }

// Puts the stepped raster in the cache under the row's active key and flags the row as edited. The
// flag is set after an undo as well as a redo, and snapshot_batch_rows reads it to decide whether
// a conversion uses the edited raster.
void _store_current_image_after_history_change(ClientUI& ui, const std::string& file_path) {
  auto& st = ui.state();
  if (file_path.empty() || !st.current_cv_image) return;
  if (auto key = active_raster_cache_key(file_path); key && !key->empty()) img_cache_put(st, *key, st.current_cv_image);
  get_file_state(file_path)->update([&](FileViewFields& f) {
    f.raster_dirty = true;
    f._queue_preview_family = file_path;
  });
}

void _refresh_active_queue_thumbnail(ClientUI& ui) {
  auto& st = ui.state();
  if (!st.current_cv_image || !queue_list_exists()) return;
  std::vector<int> sel = selected_rows();
  // The last selected row is taken as the one on display. The bound check covers a list selection
  // that reaches past the current file list.
  if (sel.empty() || sel.back() >= static_cast<int>(st.selected_files.size())) return;
  refresh_row_thumbnail(st.selected_files[static_cast<size_t>(sel.back())], *st.current_cv_image);
}

void show_brush_menu(ClientUI& ui, const tk::Event& event) {
  auto& w = ui.widgets();
  // Declared outside the try block, so it lives until the function returns, also when popup
  // throws.
  MenuGrabRelease release{ui};
  try {
    if (w.canvas_source.valid() && event.widget == w.canvas_source.path() && ui.state().paint_mode != "PAN")
      w.brush_menu.popup(event.x_root, event.y_root);
  } catch (const std::exception& e) {
    std::cout << "Context menu warning: " << e.what() << std::endl;
  }
}

// The value must match a menu label exactly, spaces and emoji included; anything else leaves the
// mode unchanged. In the paint modes the system cursor is hidden and the drawn ring takes its
// place.
void toggle_paint_mode(ClientUI& ui, const std::string& value) {
  auto& st = ui.state();
  if (value == MODE_PAN) {
    st.paint_mode = "PAN";
    set_source_cursor(ui, "fleur", "arrow");
    if (ui.widgets().canvas_source.valid()) ui.widgets().canvas_source.delete_items(BRUSH_CURSOR_TAG);
  } else if (value == MODE_BLACK || value == MODE_WHITE) {
    st.paint_mode = value == MODE_BLACK ? "BLACK" : "WHITE";
    set_source_cursor(ui, "none", "crosshair");
    redraw_source_brush_cursor(ui);
  }
}

void set_brush_size(ClientUI& ui, double size) {
  // Rounded first, then limited to 1 to 1048576: 12.5 becomes 12 and 0.4 becomes 1.
  ui.state().brush_size = static_cast<int>(std::clamp<long long>(round_even(size), 1, 1 << 20));
  redraw_source_brush_cursor(ui);
  std::cout << "Brush size: " << ui.state().brush_size << "px" << std::endl;
}

void redraw_source_brush_cursor(ClientUI& ui, std::optional<double> x, std::optional<double> y) {
  auto& st = ui.state();
  auto& c = ui.widgets().canvas_source;
  if (x) st.brush_cursor_x = x;
  if (y) st.brush_cursor_y = y;
  if (!c.valid()) return;
  try {
    // The old ring goes before the checks below, so a return from them leaves no ring behind.
    c.delete_items(BRUSH_CURSOR_TAG);
  } catch (const std::exception&) {
    return;
  }
  if (st.paint_mode == "PAN" || !st.brush_cursor_inside || !st.brush_cursor_x || !st.brush_cursor_y ||
      !st.current_cv_image)
    return;
  // The brush size is in raster pixels, so the current view transform and raster size turn it into
  // a screen diameter. For a diameter of 20 and the pointer at (100, 80), the box runs from (90,
  // 70) to (110, 90).
  const double d = source_brush_screen_diameter(displayed_source_view_transform(ui, false), st.current_cv_image->size(),
                                                st.brush_size);
  const double r = d / 2.0;
  const std::vector<double> box = {*st.brush_cursor_x - r, *st.brush_cursor_y - r, *st.brush_cursor_x + r,
                                   *st.brush_cursor_y + r};
  // The wide light ring is drawn first and the thin dark one over it. Light edges remain on both
  // sides of the dark line, which keeps it visible on black and on white areas.
  c.create_item("oval", box, {{"-outline", COLOR_BRUSH_RING_LIGHT}, {"-width", 3}, {"-tags", BRUSH_CURSOR_TAG}});
  c.create_item("oval", box, {{"-outline", COLOR_BRUSH_RING_DARK}, {"-width", 1}, {"-tags", BRUSH_CURSOR_TAG}});
  c.raise(BRUSH_CURSOR_TAG);
}

// Draws one segment from previous to the event's position, both mapped from screen to raster. If
// the current point does not map, nothing is painted; if only the previous one does not, the
// segment shrinks to a dab at the current point.
void paint_stroke(ClientUI& ui, const tk::Event& event, std::optional<std::pair<double, double>> previous) {
  auto& st = ui.state();
  if (!st.current_cv_image) return;
  cv::Mat& raster = *st.current_cv_image;
  auto tr = displayed_source_view_transform(ui, false);
  auto cur = source_screen_to_cv(tr, raster.size(), event.x, event.y);
  if (!cur) return;
  std::optional<cv::Point> prev;
  if (previous) prev = source_screen_to_cv(tr, raster.size(), previous->first, previous->second);
  if (!prev) prev = cur;
  // Only a stroke whose entry is still the newest may paint: every written tile must be undoable.
  ImageEditStack& history = img_history(ui);
  // The entry is made by the first dab on the picture: a press that paints nothing leaves undo and redo as
  // they were, so a stray click off the picture never loses an undone stroke.
  if (brush_state().stroke_pending && brush_state().stroke_serial == 0) {
    // The entry is pushed before any pixel is written, since paint_brush_segment below gets it
    // together with the raster it paints on.
    brush_state().stroke_serial = push_image_edit(history, img_redo_stack(ui), raster, st.IMAGE_HISTORY_LIMIT);
  }
  const unsigned long long serial = brush_state().stroke_serial;
  // Also stops drags without a press, where the serial is 0, and strokes whose entry was undone or
  // is no longer on top.
  if (serial == 0 || history.empty() || history.back().serial != serial) return;
  const int diameter = static_cast<int>(std::max<long long>(1, round_even(st.brush_size)));
  const cv::Scalar color = st.paint_mode == "BLACK" ? cv::Scalar(0, 0, 0) : cv::Scalar(255, 255, 255);
  // Called after the checks, so a dab that paints nothing costs no copy. The shown raster may be a
  // new one from here on, so the painting goes to target and not to raster.
  cv::Mat& target = writable_current_raster(ui);
  paint_brush_segment(target, history.back(), *prev, *cur, diameter, color);
  note_source_raster_change(_brush_segment_bounds(*prev, *cur, diameter, target.size()));
  mark_row_edited(ui);
  schedule_source_zoom_redraw(ui);
}

void source_mouse_down(ClientUI& ui, const tk::Event& event) {
  auto& st = ui.state();
  set_undo_context(ui, "image", true);
  bind_active_image_history(ui);
  remember_pointer(ui, event);
  if (st.paint_mode == "PAN") {
    // Panning measures from this point; the first drag takes its difference from it.
    brush_state().scan_mark = std::make_pair(event.x, event.y);
    return;
  }
  brush_state().stroke_serial = 0;
  // Set before paint_stroke, which opens the entry. If the press misses the picture, the flag
  // stays set and a later drag onto the picture opens the entry instead.
  brush_state().stroke_pending = st.current_cv_image != nullptr;
  st.last_paint_x = event.x;
  st.last_paint_y = event.y;
  paint_stroke(ui, event, std::nullopt);
}

void source_mouse_drag(ClientUI& ui, const tk::Event& event) {
  auto& st = ui.state();
  remember_pointer(ui, event);
  if (st.paint_mode == "PAN") {
    auto& mark = brush_state().scan_mark;
    if (!mark) return;
    const int dx = event.x - mark->first, dy = event.y - mark->second;
    if (!st.selected_files.empty())
      if (auto row = displayed_row(ui))
        row->state->update([&](FileViewFields& f) {
          f.src_pan_x += dx;
          f.src_pan_y += dy;
        });
    // The anchor moves along with each event, so only the new distance is added. A press at (100,
    // 50) and drags to (110, 45) and (112, 45) add (10, -5) and then (2, 0).
    mark = std::make_pair(event.x, event.y);
    call(ui.hooks().previews.refresh_source_canvas, ui);
    return;
  }
  std::optional<std::pair<double, double>> prev;
  if (st.last_paint_x && st.last_paint_y) prev = std::make_pair(*st.last_paint_x, *st.last_paint_y);
  paint_stroke(ui, event, prev);
  // Stored even if nothing was painted. After an excursion off the picture the previous point does
  // not map, and the stroke resumes with a dab instead of a line across the gap.
  st.last_paint_x = event.x;
  st.last_paint_y = event.y;
}

void source_mouse_up(ClientUI& ui, const tk::Event& event) {
  auto& st = ui.state();
  remember_pointer(ui, event);
  if (st.paint_mode == "PAN") return;
  // Without this reset the next stroke could be joined to the end of this one.
  st.last_paint_x.reset();
  st.last_paint_y.reset();
  brush_state().stroke_serial = 0;
  brush_state().stroke_pending = false;
  image_follow_ups(ui);
  redraw_source_brush_cursor(ui, event.x, event.y);
}

void install_brush_hooks(ClientHooks& hooks) {
  auto& b = hooks.brush;
  // Wraps handlers that return nothing: Continue lets other bindings of the same event run too,
  // while the undo and redo hooks pass on the Break from step.
  auto passing = [](auto fn) {
    return [fn](ClientUI& ui, const tk::Event& e) {
      fn(ui, e);
      return tk::Flow::Continue;
    };
  };
  b.undo = [](ClientUI& ui, const tk::Event&) { return undo(ui); };
  b.redo = [](ClientUI& ui, const tk::Event&) { return redo(ui); };
  b.toggle_paint_mode = [](ClientUI& ui, const std::string& v) { toggle_paint_mode(ui, v); };
  b.set_brush_size = [](ClientUI& ui, int size) { set_brush_size(ui, size); };
  b.show_brush_menu = passing([](ClientUI& ui, const tk::Event& e) { show_brush_menu(ui, e); });
  b._queue_undo_shortcut = [](ClientUI& ui, const tk::Event&) {
    // The context has to be set before undo, which reads it to choose the history.
    set_undo_context(ui, "queue");
    return undo(ui);
  };
  b._queue_redo_shortcut = [](ClientUI& ui, const tk::Event&) {
    set_undo_context(ui, "queue");
    return redo(ui);
  };
  b._source_undo_shortcut = [](ClientUI& ui, const tk::Event&) { return source_shortcut(ui, true); };
  b._source_redo_shortcut = [](ClientUI& ui, const tk::Event&) { return source_shortcut(ui, false); };
  b.source_mouse_down = passing([](ClientUI& ui, const tk::Event& e) { source_mouse_down(ui, e); });
  b.source_mouse_drag = passing([](ClientUI& ui, const tk::Event& e) { source_mouse_drag(ui, e); });
  b.source_mouse_up = passing([](ClientUI& ui, const tk::Event& e) { source_mouse_up(ui, e); });
  b.source_mouse_motion = passing([](ClientUI& ui, const tk::Event& e) {
    // Recorded in pan mode too, so a switch to a paint mode can draw the ring at once, without
    // waiting for the pointer to move.
    remember_pointer(ui, e);
    if (ui.state().paint_mode != "PAN") redraw_source_brush_cursor(ui, e.x, e.y);
  });
  b.source_mouse_enter = passing([](ClientUI& ui, const tk::Event& e) {
    ui.state().brush_cursor_inside = true;
    remember_pointer(ui, e);
    if (ui.state().paint_mode != "PAN") redraw_source_brush_cursor(ui, e.x, e.y);
  });
  b.source_mouse_leave = passing([](ClientUI& ui, const tk::Event&) {
    // The last position is kept, but this flag stops later redraws from bringing the ring back
    // while the pointer is outside.
    ui.state().brush_cursor_inside = false;
    if (ui.widgets().canvas_source.valid()) ui.widgets().canvas_source.delete_items(BRUSH_CURSOR_TAG);
  });
  b.redraw_source_brush_cursor = [](ClientUI& ui) { redraw_source_brush_cursor(ui); };
}

}  // namespace movra::client
