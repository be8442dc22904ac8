#include "client/brush/brush_tool.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "client/convert/working_raster.hpp"
#include "client/preview/preview_canvases.hpp"
#include "client/queue/clipboard_paste.hpp"
#include "client/queue/queue_state.hpp"
#include "client/account/material_preset_display.hpp"
#include "client/shell/client_palette.hpp"
#include "client/shell/client_ui.hpp"
#include "common/json_io.hpp"
#include "common/text.hpp"
#include "platform/x11_clipboard.hpp"
#include "tk/widget.hpp"

namespace movra::client {

namespace {

inline constexpr const char* MODE_PAN = " \u270B PAN ";
inline constexpr const char* MODE_BLACK = " \U0001F58C\uFE0F BLACK ";
inline constexpr const char* MODE_WHITE = " \U0001F58C\uFE0F WHITE ";

struct BrushState {
  unsigned long long stroke_serial = 0;  // the entry the stroke in progress fills; 0: none
  bool stroke_pending = false;           // a button is down in a paint mode; the entry comes with the first dab
  ImageEditStack unbound_undo, unbound_redo;
  std::optional<std::pair<int, int>> scan_mark;  // pan anchor of the source canvas
};
BrushState& brush_state() {
  static BrushState* rt = new BrushState;
  return *rt;
}

void call(const ShellCommand& fn, ClientUI& ui) {
  if (fn) fn(ui);
}

std::vector<int> selection() {
  auto& rt = queue_state();
  if (!rt.list) return {};
  try {
    return rt.list->curselection();
  } catch (const std::exception&) {
    return {};
  }
}

bool in_range(std::optional<int> i, size_t n) { return i && *i >= 0 && static_cast<size_t>(*i) < n; }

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

// After an image undo or redo and at the end of a stroke: the grid, the trace and the thumbnail.
void image_follow_ups(ClientUI& ui) {
  auto& p = ui.hooks().previews;
  if (p.update_source_preview_image) p.update_source_preview_image(ui, slider_value(ui));
  call(p.update_vector_trace_preview, ui);
  _refresh_active_queue_thumbnail(ui);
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
  std::lock_guard<std::mutex> lock(st.img_cache_mutex);
  auto it = st.img_cache.find(queue_state().current_cache_key);
  const bool cached = it != st.img_cache.end() && it->second.get() == st.current_cv_image.get();
  if (st.current_cv_image.use_count() > (cached ? 2 : 1)) {
    auto copy = std::make_shared<cv::Mat>(st.current_cv_image->clone());
    if (cached) it->second = copy;
    st.current_cv_image = std::move(copy);
  }
  return *st.current_cv_image;
}

tk::Flow step(ClientUI& ui, bool is_undo) {
  auto& st = ui.state();
  if (st.queue_bulk_paste_active && st.active_undo_context == "queue") {
    queue_status(ui, PASTE_BUSY_TEXT, COLOR_STATUS_WAIT);
    return tk::Flow::Break;
  }
  if (st.active_undo_context == "image") {
    const std::optional<std::string> path = current_queue_path();
    bind_active_image_history(ui, path);
    ImageEditStack& from = is_undo ? img_history(ui) : img_redo_stack(ui);
    ImageEditStack& to = is_undo ? img_redo_stack(ui) : img_history(ui);
    if (!path || path->empty() || !st.current_cv_image || from.empty()) return tk::Flow::Break;
    if (!step_image_edit(from, to, writable_current_raster(ui), st.IMAGE_HISTORY_LIMIT)) return tk::Flow::Break;
    _store_current_image_after_history_change(ui, *path);
    image_follow_ups(ui);
    std::cout << (is_undo ? "Undo" : "Redo") << ": Image Paint Stroke -> "
              << std::filesystem::path(*path).filename().string() << std::endl;
    return tk::Flow::Break;
  }
  auto& from = is_undo ? st.history : st.redo_stack;
  auto& to = is_undo ? st.redo_stack : st.history;
  if (from.empty()) return tk::Flow::Break;
  QueueSnapshot now = capture_queue_snapshot(ui);
  QueueSnapshot entry = std::move(from.back());
  from.pop_back();
  to.push_back(std::move(now));
  const size_t limit = static_cast<size_t>(std::max(1, st.QUEUE_HISTORY_LIMIT));
  if (to.size() > limit) to.erase(to.begin(), to.end() - static_cast<long>(limit));
  restore_queue_snapshot(ui, entry);
  std::cout << (is_undo ? "Undo" : "Redo") << ": Queue Action" << std::endl;
  return tk::Flow::Break;
}

tk::Flow source_shortcut(ClientUI& ui, bool is_undo) {
  set_undo_context(ui, "image", true);
  bind_active_image_history(ui);
  tk::Flow r = step(ui, is_undo);
  set_undo_context(ui, "image", true);
  return r;
}

void deferred_commit(ClientUI& ui, QueueSnapshot before) {
  ClientUI* u = &ui;
  ui.app().after_idle([u, before = std::move(before)] { commit_queue_action(*u, before); });
}

void set_source_cursor(ClientUI& ui, const std::string& name, const std::string& fallback) {
  auto& c = ui.widgets().canvas_source;
  if (!c.valid()) return;
  try {
    c.configure("-cursor", name);
  } catch (const std::exception&) {
    c.configure("-cursor", fallback);
  }
}

}  // namespace

void drop_ctrl_y_paste(tk::App& app) {
  try {
    app.call({"event", "delete", "<<Paste>>", "<Control-Key-y>", "<Control-Lock-Key-Y>"});
  } catch (const std::exception&) {}
}

void bind_active_image_history(ClientUI& ui, const std::optional<std::string>& file_path) {
  auto& st = ui.state();
  std::optional<std::string> path = file_path && !file_path->empty() ? file_path : current_queue_path();
  if (!path || path->empty()) {
    st.img_history_path.reset();
    brush_state().unbound_undo.clear();
    brush_state().unbound_redo.clear();
    return;
  }
  st.img_history_path = *path;
  st.image_edit_histories[*path];
  st.image_edit_redo_stacks[*path];
}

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
  auto& rt = queue_state();
  if (!st.current_cv_image || !rt.list) return;
  std::vector<int> sel = selection();
  if (sel.empty() || sel.back() >= static_cast<int>(st.selected_files.size())) return;
  try {
    rt.list->update_thumbnail_from_pil(st.selected_files[static_cast<size_t>(sel.back())], *st.current_cv_image);
  } catch (const std::exception&) {}
}

tk::Flow select_all_queue(ClientUI& ui) {
  auto& st = ui.state();
  auto& rt = queue_state();
  set_undo_context(ui, "queue");
  if (st.selected_files.empty() || !rt.list) return tk::Flow::Break;
  QueueSnapshot before = capture_queue_snapshot(ui);
  const size_t n = st.selected_files.size();
  std::vector<int> sel = selection();
  if (sel.size() == 1) {
    st.queue_last_single_index = sel[0];
  } else {
    std::optional<int> pos = queue_focus_index(ui);
    if (in_range(pos, n)) st.queue_last_single_index = pos;
  }
  rt.list->selection_set(0LL, QueuePos(std::string("end")));
  if (in_range(st.queue_last_single_index, n)) {
    rt.list->activate(static_cast<long long>(*st.queue_last_single_index));
    rt.list->see(static_cast<long long>(*st.queue_last_single_index));
  }
  commit_queue_action(ui, before);
  return tk::Flow::Break;
}

tk::Flow _focus_queue_for_keyboard(ClientUI& ui, const tk::Event* event) {
  auto& st = ui.state();
  auto& rt = queue_state();
  set_undo_context(ui, "queue");
  std::optional<QueueSnapshot> before;
  if (!st.queue_history_restoring) before = capture_queue_snapshot(ui);
  if (!rt.list) return tk::Flow::Continue;
  try {
    ui.app().call({"focus", rt.list->path()});
  } catch (const std::exception&) {}
  if (!event) return tk::Flow::Continue;
  try {
    if (!tk::Treeview(ui.app(), rt.list->path()).identify_row(event->y).empty()) {
      // The list's own click handling changes the selection first; the commit sees its result.
      if (before) deferred_commit(ui, std::move(*before));
      return tk::Flow::Continue;
    }
  } catch (const std::exception&) {
    return tk::Flow::Continue;
  }
  const size_t n = st.selected_files.size();
  if (n == 0) return tk::Flow::Break;
  std::vector<int> sel = selection();
  int chosen;
  std::optional<int> alt = sel.size() == 1 ? std::optional<int>(sel[0]) : queue_focus_index(ui);
  if (in_range(st.queue_last_single_index, n))
    chosen = *st.queue_last_single_index;
  else if (in_range(alt, n))
    chosen = *alt;
  else if (!sel.empty())
    chosen = sel.back();
  else
    chosen = static_cast<int>(n) - 1;
  st.queue_last_single_index = chosen;
  rt.list->selection_clear(0LL, QueuePos(std::string("end")));
  rt.list->selection_set(static_cast<long long>(chosen));
  rt.list->activate(static_cast<long long>(chosen));
  rt.list->see(static_cast<long long>(chosen));
  if (before) commit_queue_action(ui, before);
  return tk::Flow::Break;
}

tk::Flow _track_queue_keyboard_selection(ClientUI& ui, const tk::Event& event) {
  set_undo_context(ui, "queue");
  if (ui.state().queue_history_restoring) return tk::Flow::Continue;
  const std::string key = common::lower_ascii(event.keysym);
  static const char* tracked[] = {"up", "down", "prior", "next", "home", "end", "space"};
  if (std::find(std::begin(tracked), std::end(tracked), key) == std::end(tracked)) return tk::Flow::Continue;
  deferred_commit(ui, capture_queue_snapshot(ui));
  return tk::Flow::Continue;
}

std::string queue_copy_marker(const std::vector<std::string>& paths) {
  return std::string(QUEUE_COPY_MULTI_MARKER) +
         common::dump_json(nlohmann::json(paths), common::JsonStyle{-1, ", ", ": ", false, false});
}

tk::Flow copy_file(ClientUI& ui) {
  auto& st = ui.state();
  set_undo_context(ui, "queue");
  std::vector<std::string> paths;
  for (int idx : selection())
    if (idx >= 0 && idx < static_cast<int>(st.selected_files.size()))
      paths.push_back(st.selected_files[static_cast<size_t>(idx)]);
  if (paths.empty()) return tk::Flow::Break;
  QueueSnapshot before = capture_queue_snapshot(ui);
  st.internal_clipboard = paths;
  try {
    platform::clipboard_set_text(queue_copy_marker(paths));
  } catch (const std::exception& e) {
    std::cout << "Queue clipboard marker warning: " << e.what() << std::endl;
  }
  commit_queue_action(ui, before);
  return tk::Flow::Break;
}

tk::Flow remove_selected_file(ClientUI& ui) {
  auto& st = ui.state();
  if (st.queue_bulk_paste_active) {
    queue_status(ui, PASTE_BUSY_TEXT, COLOR_STATUS_WAIT);
    return tk::Flow::Break;
  }
  std::vector<int> sel = selection();
  if (sel.empty()) return tk::Flow::Break;
  save_history(ui);
  for (auto it = sel.rbegin(); it != sel.rend(); ++it)
    if (*it >= 0 && *it < static_cast<int>(st.selected_files.size()))
      st.selected_files.erase(st.selected_files.begin() + *it);
  call(ui.hooks().queue.update_file_list, ui);
  return tk::Flow::Break;
}

void remove_preset_from_selected(ClientUI& ui) {
  auto& st = ui.state();
  std::vector<int> sel = selection();
  if (sel.empty()) return;
  std::vector<std::string> changed;
  for (int idx : sel) {
    if (idx < 0 || idx >= static_cast<int>(st.selected_files.size())) continue;
    const std::string path = st.selected_files[static_cast<size_t>(idx)];
    auto state = get_file_state(path);
    const bool had = state->update([](FileViewFields& f) {
      auto set = [](const std::optional<double>& v) { return v && *v != 0; };
      const bool has = !f.preset_name.empty() || !f.material.empty() || set(f.thickness) || set(f.sheet_width) ||
                       set(f.sheet_height) || set(f.gap);
      if (has) {
        f.preset_name.clear();
        f.material.clear();
        f.thickness.reset();
        f.sheet_width.reset();
        f.sheet_height.reset();
        f.gap.reset();
      }
      return has;
    });
    if (had) changed.push_back(path);
  }
  for (const auto& p : changed) refresh_queue_preset_marker(p);
  call(ui.hooks().settings.update_selected_material_display, ui);
  call(ui.hooks().file_state.update_entire_queue_price, ui);
}

void show_context_menu(ClientUI& ui, const tk::Event& event) {
  auto& w = ui.widgets();
  auto& st = ui.state();
  auto& rt = queue_state();
  struct Release {
    ClientUI& ui;
    ~Release() {
      for (auto* m : {&ui.widgets().context_menu, &ui.widgets().brush_menu}) try {
          if (m->valid()) m->grab_release();
        } catch (...) {}
    }
  } release{ui};
  try {
    if (rt.list && event.widget == rt.list->path()) {
      QueueSnapshot before = capture_queue_snapshot(ui);
      const int idx = rt.list->nearest(event.y);
      std::vector<int> sel = selection();
      if (std::find(sel.begin(), sel.end(), idx) == sel.end()) {
        rt.list->selection_clear(0LL, QueuePos(std::string("end")));
        rt.list->selection_set(static_cast<long long>(idx));
        rt.list->activate(static_cast<long long>(idx));
        commit_queue_action(ui, before);
      }
      bool has_preset = false;
      for (int i : selection()) {
        if (i < 0 || i >= static_cast<int>(st.selected_files.size())) continue;
        if (!get_file_state(st.selected_files[static_cast<size_t>(i)])->read([](const FileViewFields& f) {
              return f.preset_name.empty();
            })) {
          has_preset = true;
          break;
        }
      }
      w.context_menu.entryconfigure("Remove Preset", {{"-state", has_preset ? "normal" : "disabled"}});
      w.context_menu.popup(event.x_root, event.y_root);
    } else if (w.canvas_source.valid() && event.widget == w.canvas_source.path() && st.paint_mode != "PAN") {
      w.brush_menu.popup(event.x_root, event.y_root);
    }
  } catch (const std::exception& e) {
    std::cout << "Context menu warning: " << e.what() << std::endl;
  }
}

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
    c.delete_items(BRUSH_CURSOR_TAG);
  } catch (const std::exception&) {
    return;
  }
  if (st.paint_mode == "PAN" || !st.brush_cursor_inside || !st.brush_cursor_x || !st.brush_cursor_y ||
      !st.current_cv_image)
    return;
  const double d = source_brush_screen_diameter(displayed_source_view_transform(ui, false), st.current_cv_image->size(),
                                                st.brush_size);
  const double r = d / 2.0;
  const std::vector<double> box = {*st.brush_cursor_x - r, *st.brush_cursor_y - r, *st.brush_cursor_x + r,
                                   *st.brush_cursor_y + r};
  c.create_item("oval", box, {{"-outline", COLOR_BRUSH_RING_LIGHT}, {"-width", 3}, {"-tags", BRUSH_CURSOR_TAG}});
  c.create_item("oval", box, {{"-outline", COLOR_BRUSH_RING_DARK}, {"-width", 1}, {"-tags", BRUSH_CURSOR_TAG}});
  c.raise(BRUSH_CURSOR_TAG);
}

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
    brush_state().stroke_serial = push_image_edit(history, img_redo_stack(ui), raster, st.IMAGE_HISTORY_LIMIT);
  }
  const unsigned long long serial = brush_state().stroke_serial;
  if (serial == 0 || history.empty() || history.back().serial != serial) return;
  const int diameter = static_cast<int>(std::max<long long>(1, round_even(st.brush_size)));
  const cv::Scalar color = st.paint_mode == "BLACK" ? cv::Scalar(0, 0, 0) : cv::Scalar(255, 255, 255);
  paint_brush_segment(writable_current_raster(ui), history.back(), *prev, *cur, diameter, color);
  mark_row_edited(ui);
  schedule_source_zoom_redraw(ui);
}

void source_mouse_down(ClientUI& ui, const tk::Event& event) {
  auto& st = ui.state();
  set_undo_context(ui, "image", true);
  bind_active_image_history(ui);
  remember_pointer(ui, event);
  if (st.paint_mode == "PAN") {
    brush_state().scan_mark = std::make_pair(event.x, event.y);
    return;
  }
  brush_state().stroke_serial = 0;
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
    mark = std::make_pair(event.x, event.y);
    call(ui.hooks().previews.refresh_source_canvas, ui);
    return;
  }
  std::optional<std::pair<double, double>> prev;
  if (st.last_paint_x && st.last_paint_y) prev = std::make_pair(*st.last_paint_x, *st.last_paint_y);
  paint_stroke(ui, event, prev);
  st.last_paint_x = event.x;
  st.last_paint_y = event.y;
}

void source_mouse_up(ClientUI& ui, const tk::Event& event) {
  auto& st = ui.state();
  remember_pointer(ui, event);
  if (st.paint_mode == "PAN") return;
  st.last_paint_x.reset();
  st.last_paint_y.reset();
  brush_state().stroke_serial = 0;
  brush_state().stroke_pending = false;
  image_follow_ups(ui);
  redraw_source_brush_cursor(ui, event.x, event.y);
}

void install_brush_hooks(ClientHooks& hooks) {
  auto& b = hooks.brush;
  auto passing = [](auto fn) {
    return [fn](ClientUI& ui, const tk::Event& e) {
      fn(ui, e);
      return tk::Flow::Continue;
    };
  };
  b.save_history = [](ClientUI& ui) { save_history(ui); };
  b.undo = [](ClientUI& ui, const tk::Event&) { return undo(ui); };
  b.redo = [](ClientUI& ui, const tk::Event&) { return redo(ui); };
  b.copy_file = [](ClientUI& ui, const tk::Event&) { return copy_file(ui); };
  b.remove_selected_file = [](ClientUI& ui, const tk::Event&) { return remove_selected_file(ui); };
  b.remove_preset_from_selected = [](ClientUI& ui) { remove_preset_from_selected(ui); };
  b.toggle_paint_mode = [](ClientUI& ui, const std::string& v) { toggle_paint_mode(ui, v); };
  b.set_brush_size = [](ClientUI& ui, int size) { set_brush_size(ui, size); };
  b.show_context_menu = passing([](ClientUI& ui, const tk::Event& e) { show_context_menu(ui, e); });
  b._focus_queue_for_keyboard = [](ClientUI& ui, const tk::Event& e) { return _focus_queue_for_keyboard(ui, &e); };
  b._track_queue_keyboard_selection = [](ClientUI& ui, const tk::Event& e) {
    return _track_queue_keyboard_selection(ui, e);
  };
  b.select_all_queue = [](ClientUI& ui, const tk::Event&) { return select_all_queue(ui); };
  b._queue_undo_shortcut = [](ClientUI& ui, const tk::Event&) {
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
    remember_pointer(ui, e);
    if (ui.state().paint_mode != "PAN") redraw_source_brush_cursor(ui, e.x, e.y);
  });
  b.source_mouse_enter = passing([](ClientUI& ui, const tk::Event& e) {
    ui.state().brush_cursor_inside = true;
    remember_pointer(ui, e);
    if (ui.state().paint_mode != "PAN") redraw_source_brush_cursor(ui, e.x, e.y);
  });
  b.source_mouse_leave = passing([](ClientUI& ui, const tk::Event&) {
    ui.state().brush_cursor_inside = false;
    if (ui.widgets().canvas_source.valid()) ui.widgets().canvas_source.delete_items(BRUSH_CURSOR_TAG);
  });
}

}  // namespace movra::client
