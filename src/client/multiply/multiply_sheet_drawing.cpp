/*
 * Computes the sheet layout afresh on each call, scales it to the canvas and draws it in layers:
 * outline, status line with its box, then either one error text or the contours. The wording and
 * colour of the status come from a function that touches no canvas, so they can be checked without
 * a window. Scale and offsets are worked out once and shared by the outline and the copies, which
 * keeps them aligned under zoom and pan.
 */
#include "client/multiply/multiply_sheet_drawing.hpp"

#include <algorithm>
#include <string>

#include "client/window/client_palette.hpp"
#include "geometry/multiply_sheet_layout.hpp"
#include "tk/theme.hpp"

namespace movra::client {

namespace layout = geometry::multiply;
using nlohmann::json;

namespace {

constexpr const char* BULLET = "   \u2022   ";

}  // namespace

// An error wins over the counts and reports the whole request as unplaced. Otherwise the fitted
// count is capped at the request before subtracting, so 7 fitted of 5 gives 0 unplaced and the
// all-placed text.
MultiplyStatus _multiply_status_line(long long fitted_count, long long requested_count, bool has_error) {
  const std::string requested = std::to_string(requested_count);
  if (has_error) return {"PLACED: 0 / " + requested + BULLET + "UNPLACED: " + requested, MULTIPLY_STATUS_ERROR};
  // Saturating: a requested count near the 64-bit limit still gives a sensible difference.
  const long long unplaced = std::max(0LL, requested_count - std::min(fitted_count, requested_count));
  const std::string placed = "PLACED: " + std::to_string(fitted_count) + " / " + requested;
  if (unplaced > 0) return {placed + BULLET + "UNPLACED: " + std::to_string(unplaced), MULTIPLY_STATUS_UNPLACED};
  return {placed + BULLET + "ALL PARTS PLACED", MULTIPLY_STATUS_ALL_PLACED};
}

void draw_multiply_live_sheet_preview(const tk::Canvas& canvas, const json& vectors, const FileViewFields& file_state,
                                      const json& options) {
  const layout::SheetLayout sheet = layout::_build_multiply_live_sheet_geometry(vectors, options);

  double canvas_width = canvas.winfo_width();
  double canvas_height = canvas.winfo_height();
  // Tk reports a size of 1 for a widget that has not been laid out yet, so 400 is used until real
  // sizes exist.
  if (canvas_width < 10) canvas_width = 400;
  if (canvas_height < 10) canvas_height = 400;
  // The tighter side decides, leaving a margin of a tenth. A 600 by 300 sheet on a 400 by 400
  // canvas gives 360/600 = 0.6 and 360/300 = 1.2, so 0.6 is used. The 0.001 floor keeps an empty
  // sheet from dividing by zero.
  const double fit_scale = std::min((canvas_width * 0.9) / std::max(sheet.sheet_w, 0.001),
                                    (canvas_height * 0.9) / std::max(sheet.sheet_h, 0.001));
  const double zoom = std::max(0.1, std::min(20.0, layout::_multiply_preview_safe_float(file_state.vec_zoom, 1.0)));
  const double scale = fit_scale * zoom;
  const double pan_x = layout::_multiply_preview_safe_float(file_state.vec_pan_x, 0.0);
  const double pan_y = layout::_multiply_preview_safe_float(file_state.vec_pan_y, 0.0);
  const double display_w = sheet.sheet_w * scale;
  const double display_h = sheet.sheet_h * scale;
  // Centred first, then moved by the pan, which is in canvas pixels and is not multiplied by the
  // zoom.
  const double offset_x = (canvas_width - display_w) / 2.0 + pan_x;
  const double offset_y = (canvas_height - display_h) / 2.0 + pan_y;

  canvas.create_item("rectangle", {offset_x, offset_y, offset_x + display_w, offset_y + display_h},
                     {{"-outline", MULTIPLY_SHEET_OUTLINE}, {"-width", 1}, {"-tags", "vector"}});

  // Const operator[] must not be used on an absent key, hence the contains test. A discarded value
  // marks the absent quantity and is turned into null before the integer reader, which gets 1 as
  // its default.
  const json missing = json::value_t::discarded;
  const json& qty = options.is_object() && options.contains("target_qty") ? options["target_qty"] : missing;
  const long long requested_count = layout::_multiply_preview_safe_int(qty.is_discarded() ? json() : qty, 1);
  // Entries the run would refuse: the refusal, never a sheet the run would not make.
  const json* refusal = options.is_object() && options.contains("refusal") && options["refusal"].is_string()
                            ? &options["refusal"]
                            : nullptr;
  const bool has_error = refusal || (sheet.error && !sheet.error->empty());
  MultiplyStatus status = _multiply_status_line(sheet.placed, requested_count, has_error);
  if (refusal) status.text = refusal->get<std::string>();

  // The text is centred on this height, so the floor of 11 keeps it in view when zoom or pan
  // pushes the sheet's top edge off the canvas.
  const double status_y = std::max(11.0, offset_y - 12.0);
  const long long status_id =
      canvas.create_text(canvas_width / 2.0, status_y, status.text,
                         {{"-anchor", "center"},
                          {"-fill", status.color},
                          {"-font", tk::font_arg(canvas.app(), tk::Font{"Roboto Medium", 11, false, false})},
                          {"-tags", "vector"}});
  // The text's extent is known only once it is drawn, so the box is made second and then lowered
  // beneath it; otherwise its fill would hide the words.
  if (const auto box = canvas.bbox(status_id)) {
    const auto& b = *box;
    const long long box_id = canvas.create_item("rectangle", {b[0] - 6, b[1] - 3, b[2] + 6, b[3] + 3},
                                                {{"-fill", MULTIPLY_STATUS_BOX_FILL},
                                                 {"-outline", MULTIPLY_STATUS_BOX_OUTLINE},
                                                 {"-width", 1},
                                                 {"-tags", "vector"}});
    canvas.call({"lower", box_id, status_id});
  }

  if (has_error) {
    // Without a refusal, has_error means sheet.error holds a text, so the dereference has a value.
    canvas.create_text(canvas_width / 2.0, canvas_height / 2.0, refusal ? refusal->get<std::string>() : *sheet.error,
                       {{"-fill", MULTIPLY_STATUS_ERROR},
                        {"-font", tk::font_arg(canvas.app(), tk::Font{"Roboto", 12, false, false})},
                        {"-tags", "vector"}});
    return;
  }
  std::vector<double> coords;
  for (const auto& placement : sheet.placements)
    for (const auto& contour : placement.shape) {
      coords.clear();
      coords.reserve(contour.size() * 2);
      for (const auto& p : contour) {
        coords.push_back(offset_x + p[0] * scale);
        // Sheet y grows upwards and canvas y downwards: y = 0 lands on the bottom edge of the
        // outline, y = sheet_h on the top.
        coords.push_back(offset_y + (sheet.sheet_h - p[1]) * scale);
      }
      // A line needs two points, which is four numbers; shorter contours are skipped.
      if (coords.size() >= 4)
        canvas.create_item_list("line", coords, {{"-fill", placement.color}, {"-width", 1}, {"-tags", "vector"}});
    }
}

}  // namespace movra::client
