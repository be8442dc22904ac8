// The viewer window's sheet preview: where the selected sheet lies on the canvas (fit, zoom about an
// anchor, pan, a saved view per nest and sheet), the painting of the preview and of sheet thumbnails, and
// the pointer and space-key handlers. Tk thread only.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/numtext.hpp"
#include "viewer/viewer_window.hpp"

namespace movra::viewer {

namespace {

constexpr const char* WAITING_TEXT = "Waiting for the first multi-sheet result...";

// Writes {3, 1, 2} as "3,1,2"; an empty list adds nothing.
void append_sequence(std::string& out, const std::vector<long long>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
}

}  // namespace

// ---------------------------------------------------------------- view transform

std::pair<double, double> ViewerWindow::_canvas_size(const tk::Canvas& canvas) const {
  // Once laid out, the size the canvas has on the screen, which may be less than it asks for; before that,
  // the configured size in pixels as Tk converts it (an empty option counts as 10).
  if (canvas.winfo_ismapped()) {
    // The floor of 10 keeps both sizes positive for the divisions and scales built on them.
    return {std::max(static_cast<double>(canvas.winfo_width()), 10.0),
            std::max(static_cast<double>(canvas.winfo_height()), 10.0)};
  }
  // The option may carry a Tk unit such as "5c", so Tk itself converts it to pixels before the
  // text is parsed as a number.
  auto configured = [&](const char* option) {
    const std::string text = canvas.cget(option);
    if (text.empty()) return 10.0;
    return std::stod(app->call({"winfo", "pixels", canvas.path(), text}));
  };
  return {std::max(configured("-width"), 10.0), std::max(configured("-height"), 10.0)};
}

// Gives the largest scale at which the whole sheet fits inside the padding, and centres it; a
// screen coordinate is then sheet coordinate * scale + offset. On an 800 by 600 canvas with
// padding 20, a 1000 by 500 sheet starting at 0 gets min(760/1000, 560/500) = 0.76, with offsets
// 20 and 110.
ViewTransform ViewerWindow::_transform_for_canvas(const tk::Canvas& canvas, double padding) const {
  const auto [width, height] = _canvas_size(canvas);
  // The tiny minimum avoids a division by zero for a sheet without extent. The 1.0 in the scale
  // does the matching job for a canvas smaller than its padding, where the room left would be
  // negative.
  const double sheet_width = std::max(sheet->width, 1e-9);
  const double sheet_height = std::max(sheet->height, 1e-9);
  const double scale = std::min(std::max(1.0, width - 2.0 * padding) / sheet_width,
                                std::max(1.0, height - 2.0 * padding) / sheet_height);
  // Subtracting the scaled minimum places the sheet correctly even when its coordinates do not
  // start at 0.
  return {scale, (width - sheet_width * scale) / 2.0 - sheet->min_x * scale,
          (height - sheet_height * scale) / 2.0 - sheet->min_y * scale};
}

// Nest keys become "n:<order>|<rotations>#<sheet>"; no selection is "w:waiting#<sheet>", never a nest key.
std::string ViewerWindow::_current_preview_context_key() const {
  std::string key;
  if (const auto& selected = model->selected_key()) {
    key = "n:";
    append_sequence(key, selected->first);
    key += '|';
    append_sequence(key, selected->second);
  } else {
    key = "w:waiting";
  }
  return key + "#" + std::to_string(model->selected_sheet_index());
}

// Without an argument the view goes under the active key, and before any context exists nothing is
// stored. The order zoom, centre x, centre y is read back by index in
// _ensure_preview_sheet_context.
void ViewerWindow::_store_preview_view_state(const std::optional<std::string>& context_key) {
  const std::optional<std::string> key = context_key ? context_key : _preview_context_key;
  if (!key) return;
  _preview_view_states[*key] = {_preview_zoom, _preview_center_x, _preview_center_y};
}

// Ends any drag and returns to the fitted view. The centre is kept in sheet coordinates, not
// pixels, so a resized canvas still shows the same point in its middle. With persist false the
// saved view is left alone.
void ViewerWindow::reset_preview_view_state(bool persist) {
  _preview_drag_active = false;
  _preview_drag_button.reset();
  _update_preview_cursor();
  _preview_zoom = PREVIEW_ZOOM_MIN;
  _preview_center_x = (sheet->min_x + sheet->max_x) / 2.0;
  _preview_center_y = (sheet->min_y + sheet->max_y) / 2.0;
  preview_zoom_var.set("100%");
  if (persist) _store_preview_view_state();
}

// Brings zoom and centre in line with the selected sheet, so code that uses them calls this first,
// directly or through _preview_transform. While the selection is unchanged it returns at once.
void ViewerWindow::_ensure_preview_sheet_context() {
  const std::string selected = _current_preview_context_key();
  const std::optional<std::string> previous = _preview_context_key;
  if (previous && *previous == selected) return;
  // The old view is saved before the key changes, and the key changes before any reset below. A
  // reset stores its view under the active key, so in another order it would overwrite the view of
  // the sheet just left.
  if (previous) _store_preview_view_state(previous);
  _preview_context_key = selected;
  bool reset = true;
  try {
    reset = preview_reset_on_sheet_change_var.get_bool();
  } catch (const std::exception&) {
    // A setting that cannot be read as a boolean counts as reset, so the new sheet opens fitted.
    reset = true;
  }
  // A drag does not carry over to another sheet: motion events are ignored until a button is
  // pressed again.
  _preview_drag_active = false;
  _preview_drag_button.reset();
  _update_preview_cursor();
  // A reset here also replaces any view saved earlier for the new sheet, so that view is not there
  // to return to if the option is switched off later.
  if (!previous || reset) {
    reset_preview_view_state(true);
    return;
  }
  const auto saved = _preview_view_states.find(selected);
  // A sheet not seen before has no saved view and starts fitted.
  if (saved == _preview_view_states.end()) {
    reset_preview_view_state(true);
    return;
  }
  _preview_zoom = saved->second[0];
  _preview_center_x = saved->second[1];
  _preview_center_y = saved->second[2];
  preview_zoom_var.set(_zoom_text(_preview_zoom));
}

// A fixed margin would leave the sheet a fraction of a short preview: it shrinks with the preview.
double ViewerWindow::_preview_padding() const {
  const auto [width, height] = _canvas_size(preview_canvas);
  // Takes 6 percent of the shorter side, with a floor of 4 and MAIN_PADDING as the cap. Before the
  // cap, a side of 100 pixels gives 6, while one of 50 would give 3 and is raised to 4.
  return std::min(static_cast<double>(MAIN_PADDING), std::max(4.0, 0.06 * std::min(width, height)));
}

ViewTransform ViewerWindow::_preview_transform() {
  _ensure_preview_sheet_context();
  // Only the scale of the fitted transform is used; its offsets centre the sheet, whereas the
  // preview centres the stored point.
  const double base_scale = _transform_for_canvas(preview_canvas, _preview_padding()).scale;
  const auto [width, height] = _canvas_size(preview_canvas);
  const double scale = base_scale * _preview_zoom;
  // Solved so that the stored centre lands in the middle of the canvas: width 800, centre 500 and
  // scale 0.5 give an offset of 400 - 250 = 150, and 500 * 0.5 + 150 is 400 again.
  return {scale, width / 2.0 - _preview_center_x * scale, height / 2.0 - _preview_center_y * scale};
}

// Changes the zoom so that the sheet point under the anchor stays where it is on the screen; a
// missing anchor coordinate means the middle of the canvas. Returns false if the limited zoom
// equals the present one, true after a redraw.
bool ViewerWindow::_set_preview_zoom(double requested_zoom, std::optional<double> anchor_x,
                                     std::optional<double> anchor_y) {
  _ensure_preview_sheet_context();
  // The lower limit first, so that NaN gives the minimum.
  const double lower = requested_zoom > PREVIEW_ZOOM_MIN ? requested_zoom : PREVIEW_ZOOM_MIN;
  const double new_zoom = std::min(PREVIEW_ZOOM_MAX, lower);
  // Further wheel turns at either limit end here and cost no redraw.
  if (std::abs(new_zoom - _preview_zoom) <= 1e-12) return false;
  // At the minimum the anchor no longer counts: the sheet goes back to its centred fit, which also
  // drops any panning.
  if (new_zoom <= PREVIEW_ZOOM_MIN + 1e-12) {
    reset_preview_view_state(true);
    redraw();
    return true;
  }
  // Must be read before zoom or centre change, since the transform is computed from those members.
  const ViewTransform old = _preview_transform();
  const auto [width, height] = _canvas_size(preview_canvas);
  const double screen_x = anchor_x ? *anchor_x : width / 2.0;
  const double screen_y = anchor_y ? *anchor_y : height / 2.0;
  const double old_scale = std::max(old.scale, 1e-12);
  // Inverts the transform to find the sheet point under the anchor; the lower bound on the scale
  // keeps the division finite.
  const double world_x = (screen_x - old.offset_x) / old_scale;
  const double world_y = (screen_y - old.offset_y) / old_scale;
  const double base_scale = _transform_for_canvas(preview_canvas, _preview_padding()).scale;
  const double new_scale = std::max(base_scale * new_zoom, 1e-12);
  // Picks the centre that puts the same point back under the anchor. With width 800, centre 400,
  // scale 1 and the anchor at 600, the point is 600; at scale 2 the centre becomes 600 - 200 / 2 =
  // 500, the offset -600, and 600 * 2 - 600 is 600 again.
  _preview_center_x = world_x - (screen_x - width / 2.0) / new_scale;
  _preview_center_y = world_y - (screen_y - height / 2.0) / new_scale;
  _preview_zoom = new_zoom;
  preview_zoom_var.set(_zoom_text(new_zoom));
  _store_preview_view_state();
  redraw();
  return true;
}

// Shows whole percent with ties going to the even number: 1.125 is 112.5 and reads "112%".
std::string ViewerWindow::_zoom_text(double zoom) {
  return std::to_string(static_cast<long long>(common::round_half_even(zoom * 100.0))) + "%";
}

void ViewerWindow::_fit_preview() {
  reset_preview_view_state();
  redraw();
}

tk::Flow ViewerWindow::_preview_double_click_fit(const tk::Event&) {
  // Tk runs the most specific binding that matches on a widget, so the second press of a double
  // click comes here and does not start a drag.
  _fit_preview();
  return tk::Flow::Break;
}

// ---------------------------------------------------------------- drawing

std::vector<double> ViewerWindow::_contour_screen_points(const geometry::Polygon& points, double scale, double offset_x,
                                                         double offset_y, double dx, double dy) {
  std::vector<double> out;
  out.reserve(points.size() * 2);
  // Returns x and y in turn as one flat list. The shift dx, dy is in sheet units and so is added
  // before scaling: x 10, dx 5, scale 2 and offset 3 give 33.
  for (const auto& p : points) {
    out.push_back((p.x + dx) * scale + offset_x);
    out.push_back((p.y + dy) * scale + offset_y);
  }
  return out;
}

void ViewerWindow::_draw_shape(const tk::Canvas& canvas, const geometry::Shape& shape, double scale, double offset_x,
                               double offset_y, const std::string& color, double dx, double dy, int width,
                               const std::string& fill) {
  shape.iter_contours([&](const geometry::Contour& contour) {
    const auto coords = _contour_screen_points(contour.points, scale, offset_x, offset_y, dx, dy);
    // Six numbers are three points, the fewest that make a polygon; shorter contours are skipped.
    if (coords.size() >= 6)
      canvas.create_item_list("polygon", coords, {{"-fill", fill}, {"-outline", color}, {"-width", width}});
    return true;
  });
}

void ViewerWindow::redraw() {
  // The picture is rebuilt from nothing each time, so no canvas item may be expected to survive a
  // redraw. The sheet is drawn first because later canvas items lie on top of earlier ones.
  preview_canvas.delete_items("all");
  // May do more than compute: if the selection has changed, this call switches the context and
  // resets or restores the view.
  const ViewTransform t = _preview_transform();
  _draw_shape(preview_canvas, *sheet, t.scale, t.offset_x, t.offset_y, PREVIEW_SHEET_OUTLINE, 0.0, 0.0, 2);
  const DisplaySheetNestResult* sheet_result = model->selected_sheet();
  if (!sheet_result) {
    // In the band above the sheet, else below it; only a sheet zoomed in past both edges leaves no room.
    const tk::Arg font = _font("Arial", 12);
    const double line = std::stod(app->call({"font", "metrics", font, "-linespace"}));
    const double height = _canvas_size(preview_canvas).second;
    const double top = sheet->min_y * t.scale + t.offset_y;
    const double bottom = (sheet->min_y + sheet->height) * t.scale + t.offset_y;
    // Used when neither band has room. The text is anchored at its vertical middle, so half a line
    // is added to put its upper edge at 25: a line of 18 gives 34.
    double y = 25.0 + line / 2.0;
    // top is also the height of the band above the sheet; the text needs its own height plus 4
    // pixels. A band of 40 puts the text's middle at 20.
    if (top >= line + 4.0) {
      y = top / 2.0;
    } else if (height - bottom >= line + 4.0) {
      y = (bottom + height) / 2.0;
    } else {
      // No band either side: inside the sheet, wrapped to its width.
      const double left = sheet->min_x * t.scale + t.offset_x;
      // The 16 is 8 pixels on either side, matching the left margin of the text below.
      const double inner_width = sheet->width * t.scale - 16.0;
      // Wrapped text needs 40 pixels of width and the height of three lines plus 8, so 62 pixels
      // for a line of 18. A smaller sheet falls through to the single line at the fallback height.
      if (inner_width >= 40.0 && bottom - top >= 3.0 * line + 8.0) {
        preview_canvas.create_text(
            left + 8.0, top + 6.0, WAITING_TEXT,
            {{"-anchor", "nw"}, {"-fill", MUTED}, {"-font", font}, {"-width", static_cast<int>(inner_width)}});
        return;
      }
    }
    preview_canvas.create_text(25, y, WAITING_TEXT, {{"-anchor", "w"}, {"-fill", MUTED}, {"-font", font}});
    return;
  }
  // A sheet without an evaluation shows its outline only.
  if (!sheet_result->evaluation) return;
  const auto& placements = sheet_result->evaluation->placements;
  for (size_t i = 0; i < placements.size(); ++i) {
    const auto& p = placements[i];
    // A placement without a shape is skipped but still uses up its index, so the colours of the
    // others do not shift.
    if (!p.shape) continue;
    // Colours repeat after six placements. The thumbnail uses the same index for its fill, so a
    // part's outline here has the colour of its filled shape there.
    _draw_shape(preview_canvas, *p.shape, t.scale, t.offset_x, t.offset_y, THUMBNAIL_COLORS[i % 6], p.dx, p.dy, 1);
  }
}

void ViewerWindow::_draw_sheet_thumbnail(const tk::Canvas& canvas, const DisplayMultiSheetSearchResult& result,
                                         const DisplaySheetNestResult& sheet_result) {
  canvas.delete_items("all");
  // Lets Tk finish pending layout work first, so that the size read for the transform is up to
  // date.
  canvas.update_idletasks();
  // Uses the plain fit with a margin of 4 pixels; zoom and pan of the preview have no effect on
  // thumbnails.
  const ViewTransform t = _transform_for_canvas(canvas, 4);
  const geometry::Shape& stock = result.sheet ? *result.sheet : *sheet;
  _draw_shape(canvas, stock, t.scale, t.offset_x, t.offset_y, THUMBNAIL_SHEET_OUTLINE, 0.0, 0.0, 1,
              THUMBNAIL_SHEET_FILL);
  if (!sheet_result.evaluation) return;
  const auto& placements = sheet_result.evaluation->placements;
  for (size_t i = 0; i < placements.size(); ++i) {
    const auto& p = placements[i];
    if (!p.shape) continue;
    _draw_shape(canvas, *p.shape, t.scale, t.offset_x, t.offset_y, THUMBNAIL_PART_OUTLINE, p.dx, p.dy, 1,
                THUMBNAIL_COLORS[i % 6]);
  }
}

// ---------------------------------------------------------------- pointer and keys

void ViewerWindow::_zoom_preview_in() { _set_preview_zoom(_preview_zoom * PREVIEW_ZOOM_STEP); }
void ViewerWindow::_zoom_preview_out() { _set_preview_zoom(_preview_zoom / PREVIEW_ZOOM_STEP); }

double ViewerWindow::_preview_zoom_step_for_event(const tk::Event& event) const {
  // The modifier keys arrive as bits in the event state; with the Ctrl bit set the finer step is
  // taken.
  return (event.state & PREVIEW_CTRL_MASK) ? PREVIEW_FINE_ZOOM_STEP : PREVIEW_ZOOM_STEP;
}

tk::Flow ViewerWindow::_preview_mouse_wheel(const tk::Event& event) {
  if (event.delta == 0) return tk::Flow::Break;
  const double step = _preview_zoom_step_for_event(event);
  // Only the sign of delta counts, so an event with 120 and one with 1 both move by one step.
  // Dividing 1 by the step makes a turn down undo a turn up.
  const double factor = event.delta > 0 ? step : 1.0 / step;
  _set_preview_zoom(_preview_zoom * factor, static_cast<double>(event.x), static_cast<double>(event.y));
  return tk::Flow::Break;
}

// On X11 a wheel turn can arrive as a press of button 4 or 5, which has no delta, so the binding
// itself tells the direction and there is one handler for each.
tk::Flow ViewerWindow::_preview_linux_wheel_up(const tk::Event& event) {
  _set_preview_zoom(_preview_zoom * _preview_zoom_step_for_event(event), static_cast<double>(event.x),
                    static_cast<double>(event.y));
  return tk::Flow::Break;
}

tk::Flow ViewerWindow::_preview_linux_wheel_down(const tk::Event& event) {
  _set_preview_zoom(_preview_zoom / _preview_zoom_step_for_event(event), static_cast<double>(event.x),
                    static_cast<double>(event.y));
  return tk::Flow::Break;
}

// Held space changes the cursor only; the press handlers start a drag without asking for it.
// Continue lets the key go on to other bindings, which matters because this one is bound for all
// widgets.
tk::Flow ViewerWindow::_preview_space_press(const tk::Event&) {
  _preview_space_pressed = true;
  _update_preview_cursor();
  return tk::Flow::Continue;
}

tk::Flow ViewerWindow::_preview_space_release(const tk::Event&) {
  _preview_space_pressed = false;
  _update_preview_cursor();
  return tk::Flow::Continue;
}

void ViewerWindow::_update_preview_cursor() {
  // Either state is enough for the move cursor, so letting go of space during a drag, or ending a
  // drag with space held, does not change it.
  const char* cursor = (_preview_drag_active || _preview_space_pressed) ? "fleur" : "";
  try {
    if (preview_canvas.valid()) preview_canvas.configure("-cursor", cursor);
  } catch (const tk::TkError&) {
    // the canvas is gone
  }
}

tk::Flow ViewerWindow::_preview_drag_start(const tk::Event& event, int button) {
  // Must come before the drag is marked active: a context change ends any drag, so left to the
  // first motion event it would cancel the one just begun.
  _ensure_preview_sheet_context();
  _preview_drag_active = true;
  _preview_drag_button = button;
  _preview_drag_last_x = static_cast<double>(event.x);
  _preview_drag_last_y = static_cast<double>(event.y);
  _update_preview_cursor();
  return tk::Flow::Break;
}

tk::Flow ViewerWindow::_preview_drag_start_left(const tk::Event& event) { return _preview_drag_start(event, 1); }
tk::Flow ViewerWindow::_preview_drag_start_middle(const tk::Event& event) { return _preview_drag_start(event, 2); }

tk::Flow ViewerWindow::_preview_drag_motion(const tk::Event& event) {
  // Motion events keep arriving while the button is down, even after a sheet change or a fit has
  // ended the drag; they are ignored here.
  if (!_preview_drag_active) return tk::Flow::Break;
  const double current_x = static_cast<double>(event.x), current_y = static_cast<double>(event.y);
  const double delta_x = current_x - _preview_drag_last_x, delta_y = current_y - _preview_drag_last_y;
  // Each event moves the view by the distance since the last one, so the last position has to
  // advance every time or the same distance would be counted again.
  _preview_drag_last_x = current_x;
  _preview_drag_last_y = current_y;
  if (std::abs(delta_x) <= 1e-12 && std::abs(delta_y) <= 1e-12) return tk::Flow::Break;
  const double safe_scale = std::max(_preview_transform().scale, 1e-12);
  // Pixels become sheet units, and the centre moves against the pointer so that the sheet follows
  // it: 30 pixels to the right at scale 2 move the centre 15 units to the left.
  _preview_center_x -= delta_x / safe_scale;
  _preview_center_y -= delta_y / safe_scale;
  _store_preview_view_state();
  redraw();
  return tk::Flow::Break;
}

tk::Flow ViewerWindow::_preview_drag_end(int button) {
  // Only the button that began the drag can end it, so releasing the middle button during a left
  // drag changes nothing. After a reset the stored button is empty and matches none.
  if (_preview_drag_active && _preview_drag_button == button) {
    _preview_drag_active = false;
    _preview_drag_button.reset();
    _update_preview_cursor();
  }
  return tk::Flow::Break;
}

tk::Flow ViewerWindow::_preview_drag_end_left(const tk::Event&) { return _preview_drag_end(1); }
tk::Flow ViewerWindow::_preview_drag_end_middle(const tk::Event&) { return _preview_drag_end(2); }

// ---------------------------------------------------------------- bindings

void ViewerWindow::_bind_preview() {
  // One binding of the preview: its sequence, whether it is on every widget ("all") or the canvas, its step.
  struct Binding {
    const char* sequence;
    bool everywhere;
    tk::Flow (ViewerWindow::*handler)(const tk::Event&);
  };
  using W = ViewerWindow;
  static constexpr Binding BINDINGS[] = {
      {"<MouseWheel>", false, &W::_preview_mouse_wheel},
      {"<Button-4>", false, &W::_preview_linux_wheel_up},
      {"<Button-5>", false, &W::_preview_linux_wheel_down},
      {"<Double-Button-1>", false, &W::_preview_double_click_fit},
      {"<ButtonPress-1>", false, &W::_preview_drag_start_left},
      {"<B1-Motion>", false, &W::_preview_drag_motion},
      {"<ButtonRelease-1>", false, &W::_preview_drag_end_left},
      {"<ButtonPress-2>", false, &W::_preview_drag_start_middle},
      {"<B2-Motion>", false, &W::_preview_drag_motion},
      {"<ButtonRelease-2>", false, &W::_preview_drag_end_middle},
      {"<KeyPress-space>", true, &W::_preview_space_press},
      {"<KeyRelease-space>", true, &W::_preview_space_release},
  };
  // The fitted scale depends on the canvas size, so every size change needs a fresh drawing.
  preview_canvas.bind("<Configure>", [this](const tk::Event&) { redraw(); });
  for (const Binding& b : BINDINGS) {
    // The closure holds a plain pointer to the window, so the window must outlive these bindings.
    tk::BindFn step = [this, handler = b.handler](const tk::Event& e) { return (this->*handler)(e); };
    // Tk sends key events to the widget with the focus, not to the one under the pointer, so the
    // space key is bound for all widgets and the pointer events on the canvas alone.
    if (b.everywhere)
      app->bind("all", b.sequence, std::move(step), true);
    else
      preview_canvas.bind(b.sequence, std::move(step), true);
  }
}

// Tk delivers a pointer event to the innermost widget, so a binding on a container alone would
// miss events over its children. Only children that exist at the time of the call are reached;
// widgets added later need a call of their own.
void ViewerWindow::_bind_recursive(const tk::Widget& widget, const std::string& sequence, const tk::BindFn& callback) {
  widget.bind(sequence, callback);
  for (const auto& child : widget.winfo_children())
    _bind_recursive(tk::Widget(widget.app(), child), sequence, callback);
}

}  // namespace movra::viewer
