#pragma once
// The Multiply production-sheet layout: how many copies of one traced item fit on a sheet, single or as
// mirrored and turned pairs, in straight, honeycomb, pair or pair-block rows, and where each copy lies.
// The client's live sheet draws it and the service's "/convert_array" cuts it, so both show one sheet.
// Millimetres, origin at the sheet's lower-left corner, y up. No Tk, no OpenCV, no state between calls.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace movra::geometry::multiply {

using Point = std::array<double, 2>;
using Contour = std::vector<Point>;
using Shape = std::vector<Contour>;

struct Placement {
  Shape shape;        // the copy, moved onto the sheet
  std::string color;  // preview colour text
};

struct SheetLayout {
  std::vector<Placement> placements;
  long long placed = 0;    // a pair counts as two
  long long unplaced = 0;  // copies asked for (up to the cap below) that the sheet or the overlap rule left out
  double sheet_w = 0.0;
  double sheet_h = 0.0;
  std::optional<std::string> error;  // one of the texts below, or none on success
};

// The most copies one layout lays out, whatever quantity is asked for (the service refuses more). A zero row
// step stacks rows in one place, so without it a huge quantity would keep the loop and memory growing.
inline constexpr long long MAX_LAYOUT_COPIES = 10'000;
// The longest sheet or item side, and the widest gap, in millimetres that "/convert_array" takes.
inline constexpr double MAX_SIZE_MM = 100'000.0;
// The longest shift either way, in millimetres once a percentage is taken of its reference side: past the
// longest sheet a shift lays nothing more out. The dialog and "/convert_array" refuse longer ones.
inline constexpr double MAX_SHIFT_MM = MAX_SIZE_MM;
// How deep one copy's outline may enter another's: the two outlines, each inset by half of it, must not cross.
inline constexpr double ENTRY_DEPTH_MM = 0.05;
// Past this distance from the unit's corner the overlap check's integer grid would lose the outline; no sheet
// the dialog or the service takes comes near it.
inline constexpr double MAX_UNIT_EXTENT_MM = 1e9;

inline constexpr const char* ERR_VECTOR_MISSING = "Vector preview missing";
inline constexpr const char* ERR_PAIR_SPACING = "Invalid full-pair/adjacent spacing";
inline constexpr const char* ERR_BLOCK_HEIGHT = "Invalid complete pair-block height";
inline constexpr const char* ERR_TOO_LARGE = "Image/Pair too large for this sheet";
inline constexpr const char* ERR_OUT_OF_RANGE = "Shift or size too large to lay out";

// `vectors`: lines of points given as fractions of the item box (x = 1 is one item width), y up.
// `options`: the dialog's live record (item_w, item_h, target_qty, sheet_w, sheet_h, gap_mm, is_hex,
// make_pair, ...); every key is read with a fallback, so nothing here throws for a bad value.
SheetLayout _build_multiply_live_sheet_geometry(const nlohmann::json& vectors, const nlohmann::json& options);

// Lenient option readers, shared with the dialog and the drawing.
double _multiply_preview_safe_float(const nlohmann::json& value, double fallback = 0.0);
long long _multiply_preview_safe_int(const nlohmann::json& value, long long fallback = 1);  // >= 1, saturated
double _multiply_preview_parse_shift(const nlohmann::json& value, double reference_dim);
// The same reading, with none where the shift falls back to 0.0 for want of a finite number.
std::optional<double> _multiply_preview_read_shift(const nlohmann::json& value, double reference_dim);
// Whether a shift text reads, against its reference side, as a finite number of at most MAX_SHIFT_MM either
// way. The full-pair shift is a share of the pair's width, which only the layout knows: it is bounded against
// the item's width, as the dialog and the service both know it.
bool _multiply_shift_in_bounds(const std::string& text, double reference_dim);

// ---- internal steps, used by the layout and its tests --------------------------------------------------

struct Bounds {
  double min_x, max_x, min_y, max_y;
  bool operator==(const Bounds&) const = default;
};

std::optional<Bounds> _multiply_preview_bounds(const Shape& shape, double dx = 0.0, double dy = 0.0);
Shape _multiply_preview_shift_shape(const Shape& shape, double dx = 0.0, double dy = 0.0);
// Mirror ("Normal", "Mirror Horizontal", "Mirror Vertical", exactly as spelt; anything else mirrors nothing),
// then turn by degrees, both about the centre. Contours left with fewer than two points are dropped.
Shape _multiply_preview_transform_shape(const Shape& shape, const nlohmann::json& image_type,
                                        const nlohmann::json& rotation_degrees, double center_x, double center_y);
// Turns every shape about one centre; an angle below 1e-12 rad gives an exact copy.
std::vector<Shape> _multiply_preview_rotate_row_shapes(const std::vector<Shape>& shapes,
                                                       const nlohmann::json& rotation_degrees, double center_x,
                                                       double center_y);

// Degrees taken modulo 360 with the sign of the divisor (-0.0 becomes +0.0), in radians.
double _multiply_preview_angle_radians(const nlohmann::json& rotation_degrees);
// The placement colour rule of pair rows.
std::string _multiply_preview_placement_color(bool is_alt_row, size_t shape_index, long long block_index = 0);
// a + b within the 64-bit range.
long long _multiply_preview_saturating_add(long long a, long long b);

}  // namespace movra::geometry::multiply
