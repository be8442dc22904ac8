/*
 * Draws the displayed row on two canvases, its raster on one and its traced vectors on the other.
 * User input first changes the row's stored zoom, pan or reduction and then asks for a refresh
 * through the hook table, and the refresh draws from that stored state. The raster side remembers
 * what it last showed, so a small edit updates only part of the picture. Traces run on detached
 * threads that touch no shared preview state; they post their answers to the Tk thread, where a
 * number for each row discards outdated ones.
 */
#include "client/preview/preview_canvases.hpp"

#include <cmath>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "client/convert/conversion_requests.hpp"
#include "client/convert/working_raster.hpp"
#include "client/window/dimension_entries.hpp"
#include "client/queue/queue_price.hpp"
#include "client/filestate/cut_size.hpp"
#include "client/preview/vector_view.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/queue/queue_rows.hpp"
#include "client/queue/queue_state.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_ui.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"

namespace movra::client {

namespace {

void call(const ShellCommand& fn, ClientUI& ui) {
  // Hooks may be unset, and calling an empty std::function would throw.
  if (fn) fn(ui);
}

void vector_message(ClientUI& ui, const std::string& text, const std::string& color) {
  auto& c = ui.widgets().canvas_vector;
  if (!c.valid()) return;
  // Clears the whole canvas, so a message replaces the vectors instead of lying over them.
  c.delete_items("all");
  c.create_text(200, 150, text, {{"-fill", color}});
}

// The hint line says when the row's image was read as a negative; a stale-trace hint stays until an answer.
void show_reading_hint(ClientUI& ui, const VecDataPtr& vec) {
  auto& hint = ui.widgets().lbl_vector_hint;
  if (!hint.valid() || hint.cget("text") == VECTOR_STALE_HINT_TEXT) return;
  // The object test comes first because value() throws on any other JSON type.
  const bool negative = vec && vec->is_object() && common::json_truthy(vec->value("light_ink", nlohmann::json(false)));
  const char* text = negative ? NEGATIVE_VECTOR_HINT_TEXT : VECTOR_HINT_TEXT;
  // An unchanged text returns early, which spares refitting the columns on each redraw.
  if (hint.cget("text") == text) return;
  hint.configure("text", text);
  ui.fit_preview_columns();
}

// The answer to one trace request, on the Tk thread.
void store_trace_answer(ClientUI& ui, const std::string& path, unsigned long long number, VecDataPtr answer) {
  // Success stores the vectors even when another row is on screen, so they are there when the user
  // returns. Canvas and hint are touched only for the row on show.
  auto& rt = preview_state();
  auto it = rt.trace_requests.find(path);
  if (it == rt.trace_requests.end() || it->second != number) return;  // a newer request of this row is out
  FileViewStatePtr state = find_file_state(path);
  // An empty object counts as a failed trace, just like a null answer.
  const bool ok = answer && answer->is_object() && !answer->empty();
  auto shown = displayed_row(ui);
  const bool on_screen = shown && shown->path == path;
  auto& hint = ui.widgets().lbl_vector_hint;
  if (ok) {
    if (state) state->update([&](FileViewFields& f) { f.vec_data = answer; });
    // The stale hint has to be cleared here, because show_reading_hint leaves it standing and the
    // notice for a negative image could not appear.
    if (on_screen && hint.valid()) hint.configure("text", VECTOR_HINT_TEXT);
    refresh_dimension_entries_after_preview(path);
    return;
  }
  // A failed trace keeps the last good vectors, drawn and marked stale; the next change asks again.
  const VecDataPtr earlier = state ? state->read([](const FileViewFields& f) { return f.vec_data; }) : nullptr;
  if (vec_data_has_vectors(earlier)) {
    if (on_screen) {
      // The canvas still carries the rendering message from the start of the request, so the kept
      // vectors are drawn again.
      call(ui.hooks().previews.refresh_vector_canvas, ui);
      if (hint.valid()) hint.configure("text", VECTOR_STALE_HINT_TEXT);
    }
    return;
  }
  if (state) state->update([&](FileViewFields& f) { f.vec_data = nullptr; });
  if (on_screen) vector_message(ui, VECTOR_FAILED_TEXT, COLOR_PREVIEW_FAILED);
}

// The reduction the slider stands at, whole.
int slider_reduction(ClientUI& ui) {
  auto& slider = ui.widgets().scale_reduction;
  // Without a slider the value 0.0 is used.
  return whole_reduction_of(slider.valid() ? slider.get() : 0.0);
}

}  // namespace

PreviewState& preview_state() {
  static PreviewState* rt = new PreviewState;  // never destroyed: fetches may outlive the window
  return *rt;
}

PreviewEnv& preview_env() {
  static PreviewEnv* env = new PreviewEnv;  // never destroyed: fetches may outlive the window
  return *env;
}

std::optional<DisplayedRow> displayed_row(ClientUI& ui) {
  auto& files = ui.state().selected_files;
  std::vector<int> sel = selected_rows();
  if (sel.empty() || files.empty()) return std::nullopt;
  // The last selected row is the one displayed: with rows 1 and 4 selected that is row 4.
  const int idx = sel.back();
  // The selection and the file list are separate, so the index is checked against the list before
  // use.
  if (idx < 0 || idx >= static_cast<int>(files.size())) return std::nullopt;
  DisplayedRow row;
  row.index = idx;
  row.path = files[static_cast<size_t>(idx)];
  row.state = get_file_state(row.path);
  return row;
}

std::optional<SourceViewTransform> displayed_source_view_transform(ClientUI& ui, bool update_layout) {
  auto& st = ui.state();
  auto& canvas = ui.widgets().canvas_source;
  if (!st.current_processed_img || st.selected_files.empty() || !canvas.valid()) return std::nullopt;
  auto row = displayed_row(ui);
  if (!row) return std::nullopt;
  SourceViewInput in;
  in.processed = st.current_processed_img;
  in.row_selected = true;
  row->state->read([&](const FileViewFields& f) {
    in.src_zoom = f.src_zoom;
    in.src_pan_x = f.src_pan_x;
    in.src_pan_y = f.src_pan_y;
  });
  if (in.processed->width <= 0 || in.processed->height <= 0) return std::nullopt;
  // Runs Tk's pending layout work, so the sizes read next are current. Callers that must not
  // trigger this pass false.
  if (update_layout) canvas.update_idletasks();
  in.canvas_w = canvas.winfo_width();
  in.canvas_h = canvas.winfo_height();
  return source_view_transform(in);
}

namespace {

bool same_plan(const SourceCrop& a, const SourceCrop& b) {
  // The centre is compared too, so a pan that moves only the picture's position still leads to a
  // whole redraw.
  return a.src == b.src && a.tw == b.tw && a.th == b.th && a.filter == b.filter && a.cx == b.cx && a.cy == b.cy;
}

// The redraw of a raster already on show with the same plan: only the parts written since are resampled, and
// only the photo pixels that differ are put. False when the canvas does not show what was kept.
bool redraw_changed_part(ClientUI& ui, const SourceCrop& crop, const std::vector<cv::Rect>& changes) {
  auto& st = ui.state();
  auto& rt = preview_state();
  // Each check must pass before anything on the canvas is changed, so a false return leaves it
  // untouched for the whole redraw.
  if (!rt.source_shown) return false;
  SourceShown& s = *rt.source_shown;
  const cv::Mat& raster = *st.current_cv_image;
  // The data pointer is compared besides the owner, because a Mat can get a new buffer while the
  // same shared pointer still holds it.
  if (s.raster.lock() != st.current_cv_image || s.data != raster.data || !same_plan(s.plan, crop)) return false;
  auto& c = ui.widgets().canvas_source;
  auto& photo = rt.source_photo;
  if (!st.canvas_image_id || *st.canvas_image_id != s.item || !photo.valid() || !photo.exists()) return false;
  // Confirms that the raster item is still the one drawn, uses this photo and has the kept size;
  // other code may have cleared the canvas in between.
  if (c.find_withtag(SOURCE_RASTER_TAG) != std::vector<std::string>{std::to_string(s.item)} ||
      c.itemcget(s.item, "-image") != photo.name() || photo.width() != s.bgr.cols || photo.height() != s.bgr.rows)
    return false;
  c.delete_items(std::string("all && !") + SOURCE_RASTER_TAG);  // as a whole redraw leaves it
  if (changes.empty()) return true;
  // A view into the raster, not a copy.
  const cv::Mat region = raster(crop.src);
  std::vector<cv::Rect> inside;
  for (const cv::Rect& r : changes)
    if (cv::Rect a = r & crop.src; !a.empty()) inside.push_back(a - crop.src.tl());
  refresh_source_blocks(s.blocks, region, inside);
  cv::Mat shown;
  finish_source_resample(s.blocks, region, cv::Size(crop.tw, crop.th), crop.filter, shown);
  cv::cvtColor(shown, shown, cv::COLOR_RGB2BGR);
  cv::Mat diff;
  cv::absdiff(shown, s.bgr, diff);
  std::vector<cv::Point> differing;
  // FindNonZero takes a single channel, so the difference is viewed as one with each pixel spread
  // over several columns.
  cv::findNonZero(diff.reshape(1), differing);
  if (differing.empty()) return true;
  const cv::Rect box = cv::boundingRect(differing);  // x counts channels
  const int cn = shown.channels();
  // Turns channel columns back into whole pixels. With 3 channels, columns 7 to 11 give x0 = 7 / 3
  // = 2 and x1 = 11 / 3 + 1 = 4, so pixels 2 and 3 are put.
  const int x0 = box.x / cn, x1 = (box.x + box.width - 1) / cn + 1;
  const cv::Rect part(x0, box.y, x1 - x0, box.height);
  photo.put_at(shown(part), part.x, part.y);
  // The next comparison starts from this picture; without it, later differences would be measured
  // against pixels no longer on show.
  s.bgr = shown;
  return true;
}

}  // namespace

// Areas are in raster coordinates and wait in the list until the next source redraw takes them. An
// empty area is ignored.
void note_source_raster_change(cv::Rect area) {
  if (area.empty()) return;
  auto& changes = preview_state().source_changes;
  if (changes.size() >= 4096) {  // long unseen: one box holds them all
    cv::Rect all = area;
    // The union is the bounding box, so it may cover untouched pixels but misses no change: two 10
    // by 10 boxes at (0, 0) and (90, 90) become one of 100 by 100.
    for (const cv::Rect& r : changes) all |= r;
    changes.assign(1, all);
    return;
  }
  changes.push_back(area);
}

// Moves the kept record from a raster to its copy, so swapping buffers does not force a whole
// redraw. Only size and type are compared here, so pixels that differ between the two must be
// reported through note_source_raster_change.
void note_source_raster_copied(const std::shared_ptr<cv::Mat>& from, const std::shared_ptr<cv::Mat>& to) {
  auto& shown = preview_state().source_shown;
  if (!shown || !from || !to || shown->raster.lock() != from || shown->data != from->data) return;
  if (to->size() != from->size() || to->type() != from->type()) return;
  shown->raster = to;
  shown->data = to->data;
}

void refresh_source_canvas(ClientUI& ui) {
  auto& st = ui.state();
  auto& w = ui.widgets();
  if (!st.current_processed_img || !st.current_cv_image || st.selected_files.empty()) return;
  auto tr = displayed_source_view_transform(ui, true);
  if (!tr) return;
  auto& rt = preview_state();
  // Taken after the early returns, so notes survive a call that could not draw. A whole redraw
  // reads the raster itself and needs none of them.
  const std::vector<cv::Rect> changes = std::exchange(rt.source_changes, {});
  const cv::Mat& raster = *st.current_cv_image;
  auto crop = plan_source_crop(*tr, raster.size(), slider_reduction(ui));
  // The partial update is tried only with a crop; without one the canvas is just cleared.
  if (!crop || !redraw_changed_part(ui, *crop, changes)) {
    w.canvas_source.delete_items("all");
    st.canvas_image_id.reset();
    // The record goes together with the item it describes, or a later call would compare against a
    // deleted picture.
    rt.source_shown.reset();
    if (crop) {
      SourceShown s;
      // Held weakly, so the record does not keep an old raster alive.
      s.raster = st.current_cv_image;
      s.data = raster.data;
      s.plan = *crop;
      const cv::Mat region = raster(crop->src);
      const cv::Size target(crop->tw, crop->th);
      s.blocks = source_blocks(region, target, crop->filter);
      finish_source_resample(s.blocks, region, target, crop->filter, s.bgr);
      cv::cvtColor(s.bgr, s.bgr, cv::COLOR_RGB2BGR);  // the photo takes blue-green-red
      auto& photo = rt.source_photo;
      // An existing photo gets new pixels in place; a new one is made only on first use or after
      // the old one is gone.
      if (!photo.valid() || !photo.exists())
        photo = tk::Photo::from_mat(ui.app(), s.bgr);
      else
        photo.put(s.bgr);
      st.canvas_image_id = w.canvas_source.create_image(crop->cx, crop->cy, photo.name(),
                                                        {{"-anchor", "center"}, {"-tags", SOURCE_RASTER_TAG}});
      s.item = *st.canvas_image_id;
      // Stored last, when the item number is known and the record is complete.
      rt.source_shown = std::move(s);
    }
  }
  // Both ways of redrawing delete the overlay items, so the brush cursor has to be drawn again on
  // top of the picture.
  if (auto& redraw_cursor = ui.hooks().brush.redraw_source_brush_cursor) redraw_cursor(ui);
}

void schedule_source_zoom_redraw(ClientUI& ui) {
  auto& st = ui.state();
  // Several wheel steps within the delay share one redraw, which reads the zoom and pan as they
  // stand when it runs.
  if (st.source_zoom_redraw_pending) return;
  st.source_zoom_redraw_pending = true;
  try {
    ClientUI* u = &ui;
    ui.app().after(SOURCE_REDRAW_DELAY_MS, [u] { _flush_source_zoom_redraw(*u); });
  } catch (const std::exception&) {
    // If the timer could not be set, a flag left true would block later zoom redraws.
    st.source_zoom_redraw_pending = false;
  }
}

void _flush_source_zoom_redraw(ClientUI& ui) {
  // Cleared before the redraw, so a wheel step handled during it can schedule the next one.
  ui.state().source_zoom_redraw_pending = false;
  call(ui.hooks().previews.refresh_source_canvas, ui);
}

tk::Flow do_zoom_source(ClientUI& ui, const tk::Event& event) {
  auto row = displayed_row(ui);
  if (!row) return tk::Flow::Break;
  auto& canvas = ui.widgets().canvas_source;
  const FileViewFields f = row->state->snapshot();
  const double factor = wheel_zoom_factor(event.delta, event.button);
  auto z = zoom_about_pointer(f.src_zoom, f.src_pan_x, f.src_pan_y, factor, canvas.winfo_width(), canvas.winfo_height(),
                              event.x, event.y);
  // At a zoom limit the factor comes out as 1, and there is nothing to store or draw.
  if (std::abs(z.actual_factor - 1.0) < 1e-12) return tk::Flow::Break;
  // Stored at once although the drawing waits, so the next wheel step builds on this one.
  row->state->update([&](FileViewFields& s) {
    s.src_pan_x = z.pan_x;
    s.src_pan_y = z.pan_y;
    s.src_zoom = z.zoom;
  });
  schedule_source_zoom_redraw(ui);
  return tk::Flow::Break;
}

void update_source_preview_image(ClientUI& ui, double value, ReductionTarget target) {
  auto& st = ui.state();
  if (!st.current_cv_image) return;
  const int reduction = whole_reduction_of(value);
  // Dragging the slider writes the reduction to each selected row, while the other mode touches
  // only the displayed one.
  if (target == ReductionTarget::SelectedRows) {
    for (int idx : selected_rows())
      if (idx >= 0 && idx < static_cast<int>(st.selected_files.size()))
        get_file_state(st.selected_files[static_cast<size_t>(idx)])->update([&](FileViewFields& f) {
          f.reduction = reduction;
        });
  } else if (auto row = displayed_row(ui)) {
    row->state->update([&](FileViewFields& f) { f.reduction = reduction; });
  }
  // Only the reduced size is worked out here; the raster keeps its full resolution.
  st.current_processed_img = reduced_raster_size(st.current_cv_image->size(), reduction);
  call(ui.hooks().previews.refresh_source_canvas, ui);
}

void on_slider_drag(ClientUI& ui, double value) {
  update_source_preview_image(ui, value, ReductionTarget::SelectedRows);
}

// The trace is asked for on release. Dragging redraws the source alone, so the steps in between
// send no requests.
void on_slider_release(ClientUI& ui) { call(ui.hooks().previews.update_vector_trace_preview, ui); }

// Clears the canvas, then settles hint, quote and prices before drawing. The drawing comes last
// because the quote can fill in the target height it uses.
void refresh_vector_canvas(ClientUI& ui) {
  auto& w = ui.widgets();
  auto& hooks = ui.hooks();
  if (!w.canvas_vector.valid()) return;
  w.canvas_vector.delete_items("all");
  auto row = displayed_row(ui);
  // A shared pointer is taken, so these vectors stay valid even if the row gets new ones during
  // the redraw.
  const VecDataPtr vec = row ? row->state->read([](const FileViewFields& f) { return f.vec_data; }) : nullptr;
  show_reading_hint(ui, vec);
  if (!row) {
    call(hooks.file_state.update_entire_queue_price, ui);
    return;
  }
  if (!vec || vec->empty() || !vec->is_object()) {
    // A redraw (a resize) keeps saying why a vector file shows no preview and no price.
    if (auto reason = unpriceable_reason(row->path, row->state->snapshot())) {
      vector_message(ui, VECTOR_MISSING_TEXT, COLOR_PREVIEW_FAILED);
      if (w.lbl_quote_result.cget("text") != unpriced_quote_line(*reason))
        w.lbl_quote_result.configure("text", unpriced_quote_line(*reason));
    }
    call(hooks.file_state.update_entire_queue_price, ui);
    return;
  }
  // Static, because the reference below may bind to it and needs an object that outlives the
  // expression.
  static const nlohmann::json no_vectors = nlohmann::json::array();
  auto found = vec->find("vectors");
  const nlohmann::json& vectors = found != vec->end() ? *found : no_vectors;  // `vec` keeps it alive
  double aspect = 1.0;
  if (vec->contains("aspect_ratio") && vec->at("aspect_ratio").is_number())
    aspect = vec->at("aspect_ratio").get<double>();

  QuoteEntries entries{w.entry_width.get(), w.entry_height.get(), w.entry_qty.get(),
                       w.entry_speed.get(), w.entry_buffer.get(), w.entry_rate.get()};
  const double target_w = quote_target_width(entries.width);
  // Priced and drawn as cut: a whole image's size is cut at the drawing's share of it.
  std::pair<double, double> cut_share{1.0, 1.0};
  {
    double asked_h = 0;
    // A height that cannot be read follows from the width: 100 wide at aspect 2 gives 50. A zero
    // aspect gives 0, and the shares then stay at 1.
    if (!common::parse_double(entries.height, asked_h)) asked_h = aspect != 0 ? target_w / aspect : 0;
    const auto cut = cut_size_of(row->state->snapshot(), target_w, asked_h);
    // A cut of 80 by 40 from an asked 100 by 50 gives shares of 0.8 and 0.8. Both sizes must be
    // positive, which also rules out dividing by zero.
    if (target_w > 0 && asked_h > 0) cut_share = {cut.first / target_w, cut.second / asked_h};
  }
  QuoteOutcome q = compute_quote(vectors, aspect, entries, cut_share);
  if (q.fill_height) {
    const FileViewFields f = row->state->snapshot();
    w.entry_height.delete_text(0, "end");
    w.entry_height.insert(0, format_dimension_entry(*q.fill_height, &f));
    // Entry and row get the same height, so the box fitted further down matches what the user
    // sees.
    row->state->update([&](FileViewFields& s) { s.target_h = q.fill_height; });
  }
  if (q.qty) row->state->update([&](FileViewFields& s) { s.target_qty = *q.qty; });
  w.lbl_quote_result.configure("text", q.line);
  ui.fit_preview_columns();
  call(hooks.settings.update_selected_material_display, ui);
  call(hooks.file_state.update_entire_queue_price, ui);

  const auto& tess = ui.state().tessellation_state;
  if (tess && tess->is_object() && common::json_truthy(tess->value("preview_active", nlohmann::json(false)))) {
    if (hooks.previews.draw_multiply_live_sheet_preview)
      hooks.previews.draw_multiply_live_sheet_preview(ui, vectors, row->path, *tess);
    // The production sheet takes the place of the plain drawing. Quote and prices are already up
    // to date by now.
    return;
  }
  // Read afresh, since the height and quantity may have been written just above.
  const FileViewFields f = row->state->snapshot();
  std::optional<double> drawn_h = f.target_h;
  // The stored height is that of the whole image, so it is scaled by the cut share just as the
  // width is below.
  if (drawn_h) *drawn_h *= cut_share.second;
  auto fit = fit_vector_box(target_w * cut_share.first, drawn_h, aspect, w.canvas_vector.winfo_width(),
                            w.canvas_vector.winfo_height(), f.vec_zoom, f.vec_pan_x, f.vec_pan_y);
  if (!fit) return;
  auto lines = map_polylines(vectors, *fit);
  if (!lines) return;
  for (const auto& coords : *lines)
    w.canvas_vector.create_item_list("line", coords,
                                     {{"-fill", COLOR_VECTOR_LINE}, {"-width", 1}, {"-tags", VECTOR_TAG}});
}

tk::Flow do_zoom(ClientUI& ui, const tk::Event& event) {
  auto row = displayed_row(ui);
  if (!row) return tk::Flow::Continue;
  auto& canvas = ui.widgets().canvas_vector;
  const FileViewFields f = row->state->snapshot();
  const double factor = wheel_zoom_factor(event.delta, event.button);
  canvas.update_idletasks();
  auto z = zoom_about_pointer(f.vec_zoom, f.vec_pan_x, f.vec_pan_y, factor, canvas.winfo_width(), canvas.winfo_height(),
                              event.x, event.y);
  row->state->update([&](FileViewFields& s) {
    s.vec_pan_x = z.pan_x;
    s.vec_pan_y = z.pan_y;
    s.vec_zoom = z.zoom;
  });
  // Redrawn at once, unlike the source canvas, which gathers wheel steps behind a timer.
  call(ui.hooks().previews.refresh_vector_canvas, ui);
  return tk::Flow::Continue;
}

void start_pan(ClientUI&, const tk::Event& event) { preview_state().vector_anchor = std::make_pair(event.x, event.y); }

void do_pan(ClientUI& ui, const tk::Event& event) {
  auto& anchor = preview_state().vector_anchor;
  if (!anchor) return;
  const int dx = event.x - anchor->first, dy = event.y - anchor->second;
  if (!ui.state().selected_files.empty()) {
    auto row = displayed_row(ui);
    if (!row) return;  // rows but none selected: the anchor stays
    row->state->update([&](FileViewFields& s) {
      s.vec_pan_x += dx;
      s.vec_pan_y += dy;
    });
  }
  // The anchor follows the pointer because each event adds only its own step. Moving from x = 10
  // to 15 to 18 adds 5 and then 3; with a fixed anchor the second event would add 8.
  anchor = std::make_pair(event.x, event.y);
  call(ui.hooks().previews.refresh_vector_canvas, ui);
}

void fit_both_previews(ClientUI& ui) {
  if (!queue_list_exists()) return;
  auto row = displayed_row(ui);
  if (!row) return;
  // Both views are reset in one update before either canvas is redrawn.
  row->state->update([](FileViewFields& s) {
    s.src_zoom = 1.0;
    s.src_pan_x = 0.0;
    s.src_pan_y = 0.0;
    s.vec_zoom = 1.0;
    s.vec_pan_x = 0.0;
    s.vec_pan_y = 0.0;
  });
  call(ui.hooks().previews.refresh_source_canvas, ui);
  call(ui.hooks().previews.refresh_vector_canvas, ui);
}

void update_vector_trace_preview(ClientUI& ui) {
  auto row = displayed_row(ui);
  if (!row) return;
  auto& w = ui.widgets();
  // A direct vector brings its own geometry, so it is loaded into the row and drawn without a
  // trace request.
  if (lightburn::is_direct_vector_file(row->path)) {
    const bool ok = hydrate_row_lightburn_state(row->path, row->state);
    if (ok && vec_data_has_vectors(row->state->read([](const FileViewFields& f) { return f.vec_data; }))) {
      call(ui.hooks().previews.refresh_vector_canvas, ui);
      return;
    }
    vector_message(ui, VECTOR_MISSING_TEXT, COLOR_PREVIEW_FAILED);
    // Another row's cut length and price must not stay under this one.
    if (auto reason = unpriceable_reason(row->path, row->state->snapshot()))
      w.lbl_quote_result.configure("text", unpriced_quote_line(*reason));
    return;
  }
  const int reduction = slider_reduction(ui);
  vector_message(ui, VECTOR_RENDERING_TEXT, COLOR_TEXT_FAINT);
  if (w.lbl_vector_hint.valid()) w.lbl_vector_hint.configure("text", VECTOR_HINT_TEXT);
  // A raster still being decoded asks again when it arrives.
  if (!ui.state().current_cv_image || ui.state().current_cv_image->empty()) return;
  auto& rt = preview_state();
  // Raised before the raster is checked, so even a request that fails at once makes older answers
  // for this row outdated. The failure call below needs the number too, or it would be ignored.
  const unsigned long long number = ++rt.trace_requests[row->path];
  // The blank of a row without a picture of its own is no working raster: a failed trace, and nothing sent.
  // Shared, not copied: the brush paints on a copy of a raster anyone else still holds.
  FrozenRaster raster = current_working_raster_share();
  if (!raster || raster->empty()) {
    store_trace_answer(ui, row->path, number, nullptr);
    return;
  }
  ClientUI* u = &ui;
  tk::App* app = &ui.app();
  // A busy service's wait is shown where the vectors will be, while this request is still the row's latest.
  BusyNotice busy = [u, app, path = row->path, number](const std::string& text) {
    app->post([u, path, number, text] {
      auto it = preview_state().trace_requests.find(path);
      auto shown = displayed_row(*u);
      if (it != preview_state().trace_requests.end() && it->second == number && shown && shown->path == path)
        vector_message(*u, text, COLOR_TEXT_FAINT);
    });
  };
  const PreviewEnv& env = preview_env();
  // A trace function set in the environment replaces the service call. It is copied into the
  // thread, so changing the environment later does not affect a running request.
  PreviewTraceFn trace = env.trace ? env.trace : PreviewTraceFn([busy](FrozenRaster m, int r) {
    return get_server_preview_vectors(std::move(m), r, busy);
  });
  std::thread([u, app, path = row->path, raster = std::move(raster), reduction, number, trace]() mutable {
    VecDataPtr answer;
    try {
      answer = trace(std::move(raster), reduction);
    } catch (...) {
      // An exception leaving a detached thread would end the program. As a null answer it still
      // reaches the row, and the rendering message does not stay up for good.
      answer = nullptr;
    }
    // The answer is judged on the Tk thread, where the request numbers and the selection are read.
    app->post([u, path, number, answer] { store_trace_answer(*u, path, number, answer); });
  }).detach();
}

// Fills the table through which the functions above also call one another, so replacing an entry
// later changes those inner calls as well.
void install_preview_hooks(ClientHooks& hooks) {
  auto& p = hooks.previews;
  p.fit_both_previews = [](ClientUI& ui) { fit_both_previews(ui); };
  p.do_zoom_source = [](ClientUI& ui, const tk::Event& e) { return do_zoom_source(ui, e); };
  p.do_zoom = [](ClientUI& ui, const tk::Event& e) { return do_zoom(ui, e); };
  p.start_pan = [](ClientUI& ui, const tk::Event& e) {
    start_pan(ui, e);
    return tk::Flow::Continue;
  };
  p.do_pan = [](ClientUI& ui, const tk::Event& e) {
    do_pan(ui, e);
    return tk::Flow::Continue;
  };
  p.on_slider_drag = [](ClientUI& ui, double v) { on_slider_drag(ui, v); };
  p.on_slider_release = [](ClientUI& ui, const tk::Event&) {
    on_slider_release(ui);
    return tk::Flow::Continue;
  };
  p.refresh_source_canvas = [](ClientUI& ui) { refresh_source_canvas(ui); };
  p.refresh_vector_canvas = [](ClientUI& ui) { refresh_vector_canvas(ui); };
  p.update_source_preview_image = [](ClientUI& ui, double v) {
    // Calls through this hook affect the displayed row alone; the slider's own hook above writes
    // to the whole selection.
    update_source_preview_image(ui, v, ReductionTarget::DisplayedRow);
  };
  p.update_vector_trace_preview = [](ClientUI& ui) { update_vector_trace_preview(ui); };
}

}  // namespace movra::client
