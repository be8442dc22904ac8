/*
 * Turns a multipart form into a checked layout request and then into the DXF text of the filled
 * sheet. read_array_form refuses bad input by throwing, so the later steps take the request's
 * ranges as given. array_sheet_dxf lays out from request.options as it stands: for a size meant as
 * the whole image's, the record from array_layout_options has to be put there first. The vectors
 * it takes have the shape preview_vectors_json builds, an array of lines of [x, y] pairs.
 */
#include "service/array_sheet.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numtext.hpp"
#include "common/reduction.hpp"
#include "common/text.hpp"
#include "geometry/multiply_sheet_layout.hpp"
#include "service/dxf_writer.hpp"

namespace movra::service {
namespace {

using nlohmann::json;
namespace layout = geometry::multiply;

// The form fields in the order the client sends them; every one is required.
constexpr const char* FIELDS[] = {
    "reduction",
    "target_qty",
    "sheet_w_mm",
    "sheet_h_mm",
    "margin_mm",
    "item_w_mm",
    "item_h_mm",
    "is_hex",
    "make_pair",
    "pair_placement",
    "main_type",
    "main_rot",
    "pair_type",
    "pair_rot",
    "pair_shift_x",
    "full_pair_shift_x",
    "next_block_shift_x",
    "row_shift_x",
    "row_shift_y",
    "next_block_drop_y",
    "row_rot",
    "repeat_pair_as_block",
    "treat_pair_as_one",
    "layout_mode",
};

// The loop runs on after a match, since only a full pass can tell that a name was sent twice. A
// part with a filename is an upload and counts as no field. An empty value passes here and is left
// to the caller to judge.
std::string field(const FormData& form, const char* name) {
  const FormPart* found = nullptr;
  for (const auto& p : form.parts) {
    if (p.name != name) continue;
    if (found) throw ArrayRefusal(std::string(name) + " was sent more than once.");
    found = &p;
  }
  if (!found || !found->filename.empty()) throw ArrayRefusal(std::string("The form has no field ") + name + ".");
  return std::string(found->content);
}

// Numbers are read as the dialog's live record reads them, and must be finite.
double finite_number(const FormData& form, const char* name) {
  double v = 0.0;
  // The finite test also protects the range checks of the callers: a NaN compares false both with
  // "below the minimum" and "above the maximum", so it would pass them.
  if (!common::parse_double(field(form, name), v, common::FLOAT_TEXT_EXTRAS) || !std::isfinite(v))
    throw ArrayRefusal(std::string(name) + " must be a finite number.");
  return v;
}

// The live record raises sizes below 0.001 mm to 0.001; such a size is refused rather than laid out so.
double size_mm(const FormData& form, const char* name, const ArrayLimits& limits) {
  const double v = finite_number(form, name);
  // Both ends are allowed: 0.001 passes, 0.0009 is refused.
  if (v < 0.001 || v > limits.max_size_mm)
    throw ArrayRefusal(std::string(name) + " must be a number of millimetres from 0.001 to " +
                       common::format_g(limits.max_size_mm, 10) + ".");
  return v;
}

// Only these two exact spellings count; "True", "1" and an empty value are refused rather than
// taken as false.
bool switch_field(const FormData& form, const char* name) {
  const std::string v = field(form, name);
  if (v == "true") return true;
  if (v == "false") return false;
  throw ArrayRefusal(std::string(name) + " must be \"true\" or \"false\".");
}

std::string mirror_type(const FormData& form, const char* name) {
  std::string v = field(form, name);
  if (v != "Normal" && v != "Mirror Horizontal" && v != "Mirror Vertical")
    throw ArrayRefusal(std::string(name) + " must be \"Normal\", \"Mirror Horizontal\" or \"Mirror Vertical\".");
  return v;
}

// A shift is a number followed by "%" or "mm". The dialog sends the unit alone for an empty entry, which its
// live record reads as `bare_default` ("0", or "100" for the full-pair shift). Anything the live sheet would
// read as 0 for want of a number is refused, so the sheet cut is the sheet shown; so is a shift longer than
// the bound the dialog holds to (a percentage taken of `reference_mm`, the item's side).
std::string shift_text(const FormData& form, const char* name, const char* bare_default, double reference_mm) {
  // Spaces around the entry are dropped first, so " 50% " goes on as "50%". What is returned is
  // text with its unit, not a number: the layout reads the shift itself.
  const std::string text = common::strip_ascii(field(form, name));
  const bool percent = text.size() >= 1 && text.back() == '%';
  const bool mm = text.size() >= 2 && text.compare(text.size() - 2, 2, "mm") == 0;
  if (percent || mm) {
    // A bare unit takes the default in that same unit: "%" with "100" becomes "100%", and "mm"
    // with "0" becomes "0mm". It returns before the bound is checked.
    if (text == "%" || text == "mm") return bare_default + text;
    // A text that cannot be read falls through to the general refusal at the end, as one without a
    // unit does; a readable one that is too long gets its own message.
    if (geometry::multiply::_multiply_preview_read_shift(text, 1.0)) {
      if (!geometry::multiply::_multiply_shift_in_bounds(text, reference_mm))
        throw ArrayRefusal(std::string(name) + " must be a shift of at most " +
                           common::format_g(geometry::multiply::MAX_SHIFT_MM, 10) +
                           " mm either way (a percentage is taken of the item's side).");
      return text;
    }
  }
  throw ArrayRefusal(std::string(name) + " must be a number followed by \"%\" or \"mm\".");
}

}  // namespace

ArrayRequest read_array_form(const FormData& form, const ArrayLimits& limits) {
  // A missing field is therefore reported ahead of a bad value: a form without row_rot and with a
  // wrong reduction is told about row_rot.
  for (const char* name : FIELDS) (void)field(form, name);  // all present, each once, before any value is read

  ArrayRequest r;
  const std::optional<int> reduction = common::read_reduction(field(form, "reduction"));
  if (!reduction) throw ArrayRefusal(common::REDUCTION_REFUSAL);
  r.reduction = *reduction;
  // The order of the tests matters: the range is looked at only once the parse has succeeded and
  // set target_qty.
  if (!common::parse_int(field(form, "target_qty"), r.target_qty) || r.target_qty < 1 ||
      r.target_qty > limits.max_copies)
    throw ArrayRefusal("target_qty must be a whole number from 1 to " + std::to_string(limits.max_copies) + ".");

  // The record's keys are the layout's and not always the form's: item_w_mm is stored as item_w,
  // margin_mm as gap_mm.
  json o = json::object();
  o["item_w"] = size_mm(form, "item_w_mm", limits);
  o["item_h"] = size_mm(form, "item_h_mm", limits);
  o["target_qty"] = r.target_qty;
  o["sheet_w"] = size_mm(form, "sheet_w_mm", limits);
  o["sheet_h"] = size_mm(form, "sheet_h_mm", limits);
  const double gap = finite_number(form, "margin_mm");
  // Read apart from the sizes because a gap of 0 is allowed, which size_mm would refuse.
  if (gap < 0.0 || gap > limits.max_size_mm)
    throw ArrayRefusal("margin_mm must be a number of millimetres from 0 to " +
                       common::format_g(limits.max_size_mm, 10) + ".");
  o["gap_mm"] = gap;
  o["is_hex"] = switch_field(form, "is_hex");
  o["make_pair"] = switch_field(form, "make_pair");
  if (field(form, "pair_placement") != "Left") throw ArrayRefusal("pair_placement must be \"Left\".");
  o["pair_placement"] = "Left";
  o["main_type"] = mirror_type(form, "main_type");
  o["main_rot"] = finite_number(form, "main_rot");
  o["pair_type"] = mirror_type(form, "pair_type");
  o["pair_rot"] = finite_number(form, "pair_rot");
  // Taken after both sizes are stored, as the references for percentages: sideways shifts go by
  // the width, up and down ones by the height. For an 80 x 60 item, "50%" is checked as 40 mm in x
  // and 30 mm in y.
  const double item_w = o["item_w"].get<double>(), item_h = o["item_h"].get<double>();
  o["pair_shift_x"] = shift_text(form, "pair_shift_x", "0", item_w);
  o["full_pair_shift_x"] = shift_text(form, "full_pair_shift_x", "100", item_w);
  o["next_block_shift_x"] = shift_text(form, "next_block_shift_x", "0", item_w);
  o["row_shift_x"] = shift_text(form, "row_shift_x", "0", item_w);
  o["row_shift_y"] = shift_text(form, "row_shift_y", "0", item_h);
  o["next_block_drop_y"] = shift_text(form, "next_block_drop_y", "0", item_h);
  o["row_rot"] = finite_number(form, "row_rot");
  const bool repeat = switch_field(form, "repeat_pair_as_block");
  const bool treat = switch_field(form, "treat_pair_as_one");
  o["repeat_pair_as_block"] = repeat;
  o["treat_pair_as_one"] = treat;

  // The mode the client derived from the two switches; a mode that disagrees would lay out another sheet.
  const std::string expected = treat ? "pair_group_manual_v7" : repeat ? "pair_block_manual_v5" : "legacy_rows_v1";
  // With both switches on, `treat` wins: the mode expected is "pair_group_manual_v7", and `repeat`
  // alone asks for "pair_block_manual_v5".
  r.layout_mode = field(form, "layout_mode");
  if (r.layout_mode != expected)
    throw ArrayRefusal("layout_mode \"" + r.layout_mode + "\" does not match the pair switches, which ask for \"" +
                       expected + "\".");
  o["preview_active"] = true;
  r.options = std::move(o);
  // Optional, after the 24: how the item size is meant.
  for (const auto& p : form.parts)
    if (p.name == "size_of") {
      // Going back through field() refuses a size_of sent twice or as a file, so stopping at the
      // first match loses nothing.
      const std::string v = field(form, "size_of");
      if (v != "image" && v != "drawing") throw ArrayRefusal("size_of must be \"image\" or \"drawing\".");
      r.size_of_image = v == "image";
      break;
    }
  return r;
}

// Works on a copy, so the request keeps the sizes as sent and a second call does not shrink them
// again. An item 100 mm wide whose drawing covers 0.8 of the image comes out 80 mm wide; a tiny
// share stops at 0.001, the least size the form accepts.
json array_layout_options(const ArrayRequest& request, double ink_w_share, double ink_h_share) {
  json o = request.options;
  if (request.size_of_image) {
    o["item_w"] = std::max(0.001, o["item_w"].get<double>() * ink_w_share);
    o["item_h"] = std::max(0.001, o["item_h"].get<double>() * ink_h_share);
  }
  return o;
}

std::string array_layout_echo(const std::string& layout_mode) {
  std::string echo = layout_mode;
  std::replace(echo.begin(), echo.end(), '_', '-');
  return echo;
}

json preview_vectors_json(const Preview& preview) {
  // 12.3456789 becomes 12.34568. Equal points stay equal, so a line's repeated closing point still
  // matches its first.
  auto round5 = [](double v) { return std::round(v * 1e5) / 1e5; };
  json vectors = json::array();
  for (const auto& line : preview.polylines) {
    json pts = json::array();
    for (const auto& p : line) pts.push_back(json::array({round5(p.x), round5(p.y)}));
    vectors.push_back(std::move(pts));
  }
  return vectors;
}

ArraySheet array_sheet_dxf(const json& vectors, const ArrayRequest& request, const ArrayLimits& limits) {
  size_t points = 0;
  for (const auto& line : vectors) points += line.size();
  // Checked before the layout, so an oversized request costs no placing. Dividing the cap avoids
  // an overflow in copies times points, and the test for 0 guards the division. With a cap of
  // 20,000,000 and 3,000 points, the quotient is 6,666: that many copies pass and 6,667 are
  // refused.
  if (points > 0 && static_cast<unsigned long long>(request.target_qty) > limits.max_points / points)
    throw ArrayRefusal("The sheet would hold more than " + std::to_string(limits.max_points) +
                       " outline points; ask for fewer copies or trace with a higher reduction.");

  const layout::SheetLayout sheet = layout::_build_multiply_live_sheet_geometry(vectors, request.options);
  if (sheet.error) throw ArrayRefusal(*sheet.error);

  Drawing d;
  // Starting from the infinities lets the first point set all four bounds.
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (const auto& placement : sheet.placements)
    for (const auto& contour : placement.shape) {
      Outline o;
      // The preview repeats each first point at the end; a DXF polyline closes itself.
      size_t n = contour.size();
      // A square given as five points is written as four. The comparison is exact, and a contour
      // of two points is kept whole even if they are equal.
      if (n > 2 && contour.front() == contour.back()) --n;
      for (size_t i = 0; i < n; ++i) {
        const auto& p = contour[i];
        o.points.push_back(Point2{p[0], p[1]});
        min_x = std::min(min_x, p[0]);
        max_x = std::max(max_x, p[0]);
        min_y = std::min(min_y, p[1]);
        max_y = std::max(max_y, p[1]);
      }
      d.outlines.push_back(std::move(o));
    }
  d.min_x = min_x;
  d.min_y = min_y;
  // These carry the largest x and y, not the extent, because write_dxf puts them out as the upper
  // corner: copies spanning x from 10 to 90 give a width of 90.
  d.width = max_x;
  d.height = max_y;
  // Copies that did not fit are no error: 100 asked for and 96 placed gives 4 unplaced.
  return ArraySheet{write_dxf(d), sheet.placed, request.target_qty - sheet.placed};
}

}  // namespace movra::service
