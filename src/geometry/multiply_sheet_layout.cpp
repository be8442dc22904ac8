/*
 * Lays copies of one outline, or of a main and pair outline, on a rectangular sheet until the
 * wanted number is placed or a row takes nothing. Options and vectors are read leniently into a
 * unit shape, the unit is moved to the origin, and a turned copy of it serves the alternate rows.
 * A row number then gives an offset and a template, and copies that fit the sheet pass through one
 * overlap check before they count. When the main loop stops early, recovery rows try the space
 * below the lowest copy. The finished array is pushed to the right edge, and refusals come back as
 * an error text with no placements.
 */
#include "geometry/multiply_sheet_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <tuple>
#include <unordered_map>

#include <polyclipping/clipper.hpp>

#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"

namespace movra::geometry::multiply {

using nlohmann::json;

namespace {

constexpr long long INT_MAX64 = std::numeric_limits<long long>::max();
constexpr long long INT_MIN64 = std::numeric_limits<long long>::min();

// A finite or infinite double cut toward zero into the 64-bit range.
long long saturate_to_int(double v) {
  // NaN and out-of-range values must be handled before the cast, because converting them to an
  // integer is undefined in C++. The limit is 2^63, the first double above the 64-bit range.
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return INT_MAX64;
  if (v <= -9.2233720368547758e18) return INT_MIN64;
  return static_cast<long long>(v);
}

// The number reading: numbers as they are, true/false as 1/0, texts by the float grammar with its extras.
std::optional<double> read_number(const json& value) { return common::json_real(value, common::FLOAT_TEXT_EXTRAS); }

std::string erase_all(std::string s, const std::string& what) {
  // Searches again from the place of the last removal, so back-to-back matches all go: "5mmmm"
  // becomes "5". The text to remove must not be empty, or the search would match forever.
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
  return s;
}

const json& key_or(const json& options, const char* key, const json& missing) {
  if (options.is_object()) {
    auto it = options.find(key);
    if (it != options.end()) return *it;
  }
  return missing;
}

// Allows 0.1 mm beyond each edge, so rounding does not reject a copy that touches the border.
// Missing bounds never fit, so a true result also means the bounds may be dereferenced; callers
// rely on that.
bool fits_sheet(const std::optional<Bounds>& b, double sheet_w, double sheet_h) {
  return b && b->min_x >= -0.1 && b->max_x <= sheet_w + 0.1 && b->min_y >= -0.1 && b->max_y <= sheet_h + 0.1;
}

Bounds moved(const Bounds& b, double dx, double dy) {
  // Rounding is monotone, so the moved minimum is the minimum of the moved points.
  return Bounds{b.min_x + dx, b.max_x + dx, b.min_y + dy, b.max_y + dy};
}

// A shape without points has no bounds, and moving it keeps it that way instead of inventing a box
// at the offset.
std::optional<Bounds> moved(const std::optional<Bounds>& b, double dx, double dy) {
  if (!b) return std::nullopt;
  return moved(*b, dx, dy);
}

// The column guard: the larger of 10 and ceil(((sheet_w + |A|) + item_w * 4.0) / max(x_step, 0.001)) + 10.
long long column_guard(double sheet_w, double anchor, double item_w, double x_step) {
  // With a 1200 mm sheet, anchor 0, item width 100 and step 100 this is ceil(1600 / 100) = 16, so
  // the guard is 26. The 0.001 floor keeps a tiny step from dividing by zero; the saturating add
  // keeps a huge count from wrapping to a negative guard.
  const double n = std::ceil(((sheet_w + std::fabs(anchor)) + item_w * 4.0) / std::max(x_step, 0.001));
  return std::max<long long>(10, _multiply_preview_saturating_add(saturate_to_int(n), 10));
}

// Rotates about (cx, cy), counterclockwise for a positive angle when y points up. The sine and
// cosine are passed in so that a whole shape shares one evaluation.
Point turned(const Point& p, double cos_a, double sin_a, double cx, double cy) {
  const double px = p[0] - cx;
  const double py = p[1] - cy;
  const double rx = px * cos_a - py * sin_a;
  const double ry = px * sin_a + py * cos_a;
  return Point{rx + cx, ry + cy};
}

// The two templates and what a row number makes of them.
struct RowTemplates {
  // Placed copies are compared through pointers to these shapes, so the vectors must not change or
  // move once the filling has begun. The bounds lists run parallel to them, index by index.
  std::vector<Shape> normal, alternate;
  std::vector<std::optional<Bounds>> normal_bounds, alternate_bounds;
  bool pair_block = false;
  double sheet_h = 0.0, y_step = 0.0, stagger_x = 0.0, shift_row_y = 0.0;
  double block_repeat_step = 0.0, block_repeat_step_x = 0.0, block_top_reference = 0.0;
  double normal_max_y = 0.0, alternate_max_y = 0.0;
};

// The layout of one row. The two pointers refer into the RowTemplates it was made from and are
// valid only as long as that object.
struct Row {
  bool is_alt = false;
  double x_offset = 0.0;
  double y_position = 0.0;
  const std::vector<Shape>* shapes = nullptr;
  const std::vector<std::optional<Bounds>>* bounds = nullptr;  // unmoved, one per shape
};

// Gives minus infinity when no shape has points, which leaves a later std::max with a real value
// unaffected.
double largest_max_y(const std::vector<std::optional<Bounds>>& bounds) {
  double top = -std::numeric_limits<double>::infinity();
  for (const auto& b : bounds)
    if (b) top = std::max(top, b->max_y);
  return top;
}

Row row_layout(const RowTemplates& t, long long row_index) {
  Row r;
  if (t.pair_block) {
    // Two rows make a block: the even one uses the normal template, the odd one the alternate.
    // With a block step of 220 and a row shift of 110, row 3 is the alternate row of block 1 and
    // drops 220 + 110 = 330 below the start.
    const long long row_in_block = row_index % 2;
    const long long block_index = row_index / 2;
    r.is_alt = row_in_block == 1;
    const double drop = static_cast<double>(block_index) * t.block_repeat_step + (r.is_alt ? t.shift_row_y : 0.0);
    r.y_position = (t.sheet_h - t.block_top_reference) - drop;
    // Odd blocks are moved sideways as a whole and even blocks return to the start, so the
    // sideways shift does not build up down the sheet.
    const double block_x = static_cast<double>(block_index % 2) * t.block_repeat_step_x;
    r.x_offset = block_x + (r.is_alt ? t.stagger_x : 0.0);
  } else {
    r.is_alt = row_index % 2 == 1;
    r.x_offset = r.is_alt ? t.stagger_x : 0.0;
    // Uses the maximum of the row's own template, because a turned unit can reach higher than the
    // normal one. On a 900 mm sheet with a maximum of 100 and a step of 86.6, row 2 lies at 800 -
    // 173.2 = 626.8.
    const double row_max_y = r.is_alt ? t.alternate_max_y : t.normal_max_y;
    r.y_position = (t.sheet_h - row_max_y) - static_cast<double>(row_index) * t.y_step;
  }
  r.shapes = r.is_alt ? &t.alternate : &t.normal;
  r.bounds = r.is_alt ? &t.alternate_bounds : &t.normal_bounds;
  return r;
}

// Keeps one entry per shape, empty for a shape without points, so that an index into the shapes
// also fits the bounds.
std::vector<std::optional<Bounds>> bounds_of(const std::vector<Shape>& shapes) {
  std::vector<std::optional<Bounds>> out;
  out.reserve(shapes.size());
  for (const auto& s : shapes) out.push_back(_multiply_preview_bounds(s));
  return out;
}

// Whether a copy's outline would enter any copy already placed, of any unit, row or column (a pair's own
// partner included), deeper than ENTRY_DEPTH_MM: each outline is inset by half that depth, and the two insets
// must not cross. A zero row step, a row drop or shift that does not clear the row above, or a pair shift too
// small would otherwise lay copies into each other that the laser cuts through. Boxes may overlap (honeycomb
// rows, a pair's two shapes that interlock); only the outlines count.
class OverlapGuard {
 public:
  // The cell size has a floor of 1 so that tiny items do not spread one copy over a great many
  // cells.
  explicit OverlapGuard(double cell) : cell_(std::max(cell, 1.0)) {}

  // The bound must already be moved by (dx, dy), while the shape is the unmoved one. A copy that
  // shares several cells with the candidate can come up more than once; the box test and the memo
  // make the repeats cheap.
  bool overlaps(const Shape& shape, const Bounds& bound, double dx, double dy) const {
    for (long long cx = cell_of(bound.min_x); cx <= cell_of(bound.max_x); ++cx)
      for (long long cy = cell_of(bound.min_y); cy <= cell_of(bound.max_y); ++cy) {
        auto it = grid_.find(key(cx, cy));
        if (it == grid_.end()) continue;
        for (size_t k : it->second) {
          const Copy& other = copies_[k];
          if (!boxes_cross(other.bound, bound)) continue;
          if (shapes_enter(*other.shape, other.dx, other.dy, shape, dx, dy)) return true;
        }
      }
    return false;
  }

  // Registers the copy in every cell its box touches, so a lookup from any shared cell finds it.
  // The shape is kept by address and must stay in place for the guard's lifetime.
  void add(const Shape& shape, const Bounds& bound, double dx, double dy) {
    const size_t k = copies_.size();
    copies_.push_back(Copy{&shape, bound, dx, dy});
    for (long long cx = cell_of(bound.min_x); cx <= cell_of(bound.max_x); ++cx)
      for (long long cy = cell_of(bound.min_y); cy <= cell_of(bound.max_y); ++cy) grid_[key(cx, cy)].push_back(k);
  }

 private:
  struct Copy {
    const Shape* shape;
    Bounds bound;
    double dx, dy;
  };
  // A unit shape in Clipper units, and the area its contours fill.
  struct UnitPaths {
    ClipperLib::Paths paths;
    double area = 0.0;
  };
  // Clipper works on integers, so coordinates are rounded to steps of 0.0001 mm.
  static constexpr double kScale = 1e4;  // Clipper units per millimetre

  long long cell_of(double v) const { return static_cast<long long>(std::floor(v / cell_)); }
  // Two distant cells may get the same key. That only adds candidates, which the box test then
  // drops; it cannot hide a neighbour.
  static long long key(long long cx, long long cy) { return cx * 1000003LL + cy; }
  // Boxes that share more than the allowed depth: only then can one outline enter the other that deep.
  static bool boxes_cross(const Bounds& a, const Bounds& b) {
    constexpr double d = ENTRY_DEPTH_MM;
    return a.min_x < b.max_x - d && b.min_x < a.max_x - d && a.min_y < b.max_y - d && b.min_y < a.max_y - d;
  }
  // Converts a shape once and caches it under its address. Editing a shape after its first use
  // would leave the old paths in force.
  const UnitPaths& paths_of(const Shape& shape) const {
    if (auto it = paths_.find(&shape); it != paths_.end()) return it->second;
    UnitPaths u;
    for (const auto& c : shape) {
      ClipperLib::Path path;
      path.reserve(c.size());
      for (const auto& p : c)
        path.emplace_back(static_cast<ClipperLib::cInt>(std::llround(p[0] * kScale)),
                          static_cast<ClipperLib::cInt>(std::llround(p[1] * kScale)));
      // Clipper's area is signed by winding, so a hole drawn against its outer contour is
      // subtracted. The absolute value is taken after the sum, which makes the direction of the
      // whole outline irrelevant.
      u.area += ClipperLib::Area(path);
      u.paths.push_back(std::move(path));
    }
    u.area = std::fabs(u.area);
    return paths_.emplace(&shape, std::move(u)).first->second;
  }
  // The answer depends only on the two unit shapes and the offset between them, which repeat across a sheet.
  // The two outlines inset by half the depth cross exactly where their common area, inset by as much, is left
  // with any: so only the common part, small beside either copy, is inset.
  bool shapes_enter(const Shape& a, double adx, double ady, const Shape& b, double bdx, double bdy) const {
    // Only the difference of the two offsets matters, rounded to Clipper units. Copies at x = 100
    // and 200 therefore share an answer with the same shapes at 300 and 400.
    const ClipperLib::cInt ox = std::llround((bdx - adx) * kScale), oy = std::llround((bdy - ady) * kScale);
    const auto memo_key = std::make_tuple(&a, &b, ox, oy);
    if (auto it = memo_.find(memo_key); it != memo_.end()) return it->second;
    // Both references stay valid although the second call may insert, because a std::map does not
    // move its elements.
    const UnitPaths &ua = paths_of(a), &ub = paths_of(b);
    bool result = false;
    if (!(ua.area > 0) || !(ub.area > 0)) {
      // An outline without area (an open stroke) enters another only lying exactly on it.
      result = ox == 0 && oy == 0;
    } else {
      // Works on a copy of the second shape's paths, since the cached ones must stay at the unit
      // position for later offsets.
      ClipperLib::Paths moved_b = ub.paths;
      for (auto& path : moved_b)
        for (auto& q : path) q.X += ox, q.Y += oy;
      ClipperLib::Clipper c;
      c.AddPaths(ua.paths, ClipperLib::ptSubject, true);
      c.AddPaths(moved_b, ClipperLib::ptClip, true);
      ClipperLib::Paths common_part;
      // With the even-odd rule a contour inside another counts as a hole whatever its winding, so
      // a copy lying in the hole of another shares no area with it.
      c.Execute(ClipperLib::ctIntersection, common_part, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
      if (!common_part.empty()) {
        // A common strip of width w loses half the entry depth on both sides, so something is left
        // only when w exceeds the full depth. Copies that merely touch, or overlap by rounding,
        // pass.
        ClipperLib::ClipperOffset o;
        o.ArcTolerance = 0.001 * kScale;
        o.AddPaths(common_part, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
        ClipperLib::Paths inset;
        o.Execute(inset, -(ENTRY_DEPTH_MM / 2.0) * kScale);
        // Remains of up to one square Clipper unit, 1e-8 square millimetres, are taken as rounding
        // and ignored.
        for (const auto& path : inset)
          if (std::fabs(ClipperLib::Area(path)) > 1.0) result = true;
      }
    }
    memo_.emplace(memo_key, result);
    return result;
  }

  double cell_;
  std::vector<Copy> copies_;
  std::unordered_map<long long, std::vector<size_t>> grid_;
  // The const queries fill these caches, so even calls to overlaps() on one guard must not run at
  // the same time.
  mutable std::map<const Shape*, UnitPaths> paths_;
  mutable std::map<std::tuple<const Shape*, const Shape*, ClipperLib::cInt, ClipperLib::cInt>, bool> memo_;
};

// The running state of the row loop and the recovery rows.
struct Filling {
  long long target_qty = 1;
  double sheet_w = 0.0, sheet_h = 0.0;
  std::vector<Placement> placements;
  long long count = 0;
  double array_max_x = 0.0, array_max_y = 0.0, array_min_y = 0.0;
  OverlapGuard guard{1.0};

  bool wants_more() const { return count < target_qty; }

  // Places the copy unless it would lie over an earlier one; false then.
  bool place(const Shape& shape, const Bounds& bound, double dx, double dy, std::string color) {
    // The check comes before anything is recorded, since the copy would otherwise meet itself. A
    // refusal leaves the count and the extents untouched, so the caller can go on with the next
    // position.
    if (guard.overlaps(shape, bound, dx, dy)) return false;
    guard.add(shape, bound, dx, dy);
    placements.push_back(Placement{_multiply_preview_shift_shape(shape, dx, dy), std::move(color)});
    // The extents follow accepted copies alone. The lowest y sets where a recovery row starts, and
    // the largest x sets the final move to the right edge.
    array_max_x = std::max(array_max_x, bound.max_x);
    array_max_y = std::max(array_max_y, bound.max_y);
    array_min_y = std::min(array_min_y, bound.min_y);
    ++count;
    return true;
  }
};

// A pair row, from the right edge toward x = 0; also the pair recovery row. True when a copy was placed.
bool fill_pair_row(Filling& f, const Row& row, double y_position, double anchor_x, double item_w, double x_step) {
  bool placed = false;
  const auto& shapes = *row.shapes;
  const auto& bounds = *row.bounds;
  const long long max_columns = column_guard(f.sheet_w, anchor_x, item_w, x_step);
  for (long long col = 0; f.wants_more() && col <= max_columns; ++col) {
    const double x_position = anchor_x - static_cast<double>(col) * x_step;
    const auto main_bound = moved(bounds[0], x_position, y_position);
    // Columns move left, so once the main shape is off the sheet the row is over. Passing this
    // test also proves that main_bound has a value before it is dereferenced below.
    if (!fits_sheet(main_bound, f.sheet_w, f.sheet_h)) break;
    const auto pair_bound = bounds.size() > 1 ? moved(bounds[1], x_position, y_position) : std::nullopt;
    const bool pair_fits = fits_sheet(pair_bound, f.sheet_w, f.sheet_h);
    // A refusal for overlap does not end the row, unlike a copy that leaves the sheet: the next
    // column may still be free.
    if (f.place(shapes[0], *main_bound, x_position, y_position, _multiply_preview_placement_color(row.is_alt, 0, 0)))
      placed = true;
    // The main copy may have been the last one wanted, so the pair is then left out. With an odd
    // quantity the array can end on a lone main shape.
    if (!f.wants_more()) break;
    if (!pair_fits) break;
    if (f.place(shapes[1], *pair_bound, x_position, y_position, _multiply_preview_placement_color(row.is_alt, 1, 0)))
      placed = true;
  }
  return placed;
}

}  // namespace

long long _multiply_preview_saturating_add(long long a, long long b) {
  long long out = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT_MAX64 : INT_MIN64;
  return out;
}

double _multiply_preview_safe_float(const json& value, double fallback) {
  const auto v = read_number(value);
  // Infinity and NaN count as unreadable here, which keeps them out of the layout sums.
  if (v && std::isfinite(*v)) return *v;
  return fallback;
}

// The result is at least 1 whatever comes in: 2.9 gives 2, -5 gives 1, and an unreadable value
// gives the fallback, itself raised to 1 when lower.
long long _multiply_preview_safe_int(const json& value, long long fallback) {
  if (value.is_number_integer()) {
    // Unsigned values go through double because they can exceed the signed range; they saturate
    // instead of turning negative. Signed ones are read directly and stay exact.
    if (value.is_number_unsigned()) return std::max<long long>(1, saturate_to_int(value.get<double>()));
    return std::max<long long>(1, value.get<long long>());
  }
  const auto v = read_number(value);
  if (v && std::isfinite(*v)) return std::max<long long>(1, saturate_to_int(std::trunc(*v)));
  return std::max<long long>(1, fallback);
}

// Reads a shift in millimetres: with a reference of 120, "50%" gives 60, while "12.5mm" and the
// number 12.5 both give 12.5. An empty result means unreadable, which is different from a shift of
// zero.
std::optional<double> _multiply_preview_read_shift(const json& value, double reference_dim) {
  std::string text;
  if (value.is_null() || value.is_boolean()) {
    // false reads as "0"; true has a text form that is no number.
    if (value.is_boolean() && value.get<bool>()) return std::nullopt;
    text = "0";
  } else if (value.is_number()) {
    const double v = value.get<double>();
    // Turns a negative zero into a plain one.
    if (v == 0.0) return 0.0;
    if (!std::isfinite(v)) return std::nullopt;
    return v;  // a number's shortest text reads back as itself
  } else if (value.is_string()) {
    text = value.get<std::string>();
    if (text.empty()) text = "0";
  } else {
    return std::nullopt;
  }
  text = common::strip_ascii(text);
  double result = 0.0;
  double v = 0.0;
  // The percent sign is looked for first, so such a text is always taken relative to the reference
  // dimension.
  if (text.find('%') != std::string::npos) {
    if (!common::parse_double(common::strip_ascii(erase_all(text, "%")), v, common::FLOAT_TEXT_EXTRAS)) return {};
    if (!std::isfinite(v)) return std::nullopt;
    result = (v * reference_dim) / 100.0;
  } else {
    const std::string lower = common::lower_ascii(text);
    const std::string number =
        lower.find("mm") != std::string::npos ? common::strip_ascii(erase_all(lower, "mm")) : text;
    if (!common::parse_double(number, v, common::FLOAT_TEXT_EXTRAS)) return std::nullopt;
    result = v;
  }
  // A finite percentage can still overflow when multiplied by the reference, so the product is
  // tested again.
  if (!std::isfinite(result)) return std::nullopt;
  return result;
}

// Rejects unreadable text as well as shifts that are too large, whereas the parse function below
// turns unreadable text into 0. Checking here first is what tells a typing error from a real zero.
bool _multiply_shift_in_bounds(const std::string& text, double reference_dim) {
  const std::optional<double> mm = _multiply_preview_read_shift(json(text), reference_dim);
  return mm && std::fabs(*mm) <= MAX_SHIFT_MM;
}

double _multiply_preview_parse_shift(const json& value, double reference_dim) {
  return _multiply_preview_read_shift(value, reference_dim).value_or(0.0);
}

// Alternate rows share one colour regardless of shape and block. In the other rows the colour
// tells main from pair, and its shade changes with the block's parity.
std::string _multiply_preview_placement_color(bool is_alt_row, size_t shape_index, long long block_index) {
  if (is_alt_row) return "#00ccff";
  const bool even = block_index % 2 == 0;  // also for a negative block
  if (shape_index == 0) return even ? "#00ff00" : "#7CFC00";
  return even ? "#f1c40f" : "#ffd166";
}

double _multiply_preview_angle_radians(const json& rotation_degrees) {
  const double degrees = _multiply_preview_safe_float(rotation_degrees, 0.0);
  // fmod keeps the sign of its input, so -90 stays -90 and is then raised to 270. An angle of 450
  // becomes 90.
  double r = std::fmod(degrees, 360.0);
  if (r != 0.0 && r < 0.0) r += 360.0;
  if (r == 0.0) r = 0.0;  // +0.0, never -0.0
  return r * (std::numbers::pi / 180.0);
}

// Returns nothing for a shape without any point; empty contours beside filled ones are passed
// over. The offset is added to the finished box, not to the points.
std::optional<Bounds> _multiply_preview_bounds(const Shape& shape, double dx, double dy) {
  std::optional<Bounds> b;
  for (const auto& contour : shape)
    for (const auto& p : contour) {
      if (!b) {
        b = Bounds{p[0], p[0], p[1], p[1]};
        continue;
      }
      b->min_x = std::min(b->min_x, p[0]);
      b->max_x = std::max(b->max_x, p[0]);
      b->min_y = std::min(b->min_y, p[1]);
      b->max_y = std::max(b->max_y, p[1]);
    }
  if (!b) return std::nullopt;
  return moved(*b, dx, dy);
}

Shape _multiply_preview_shift_shape(const Shape& shape, double dx, double dy) {
  Shape out;
  out.reserve(shape.size());
  for (const auto& contour : shape) {
    Contour c;
    c.reserve(contour.size());
    for (const auto& p : contour) c.push_back(Point{p[0] + dx, p[1] + dy});
    out.push_back(std::move(c));
  }
  return out;
}

Shape _multiply_preview_transform_shape(const Shape& shape, const json& image_type, const json& rotation_degrees,
                                        double center_x, double center_y) {
  std::string safe_type = "Normal";
  // Any other value, including one of the wrong type, means no mirroring.
  if (image_type.is_string() && (image_type == "Mirror Horizontal" || image_type == "Mirror Vertical"))
    safe_type = image_type.get<std::string>();
  const bool horizontal = safe_type.find("Horizontal") != std::string::npos;
  const bool vertical = safe_type.find("Vertical") != std::string::npos;
  const double angle = _multiply_preview_angle_radians(rotation_degrees);
  const double cos_a = std::cos(angle);
  const double sin_a = std::sin(angle);
  Shape transformed;
  for (const auto& contour : shape) {
    Contour mapped;
    mapped.reserve(contour.size());
    for (const auto& p : contour) {
      double x = p[0];
      double y = p[1];
      // Mirroring comes before turning, and swapping the two would give a different outline for
      // most angles. With a centre of 50, x = 10 goes to 90.
      if (horizontal) x = 2.0 * center_x - x;
      if (vertical) y = 2.0 * center_y - y;
      mapped.push_back(turned(Point{x, y}, cos_a, sin_a, center_x, center_y));
    }
    if (mapped.size() >= 2) transformed.push_back(std::move(mapped));
  }
  return transformed;
}

std::vector<Shape> _multiply_preview_rotate_row_shapes(const std::vector<Shape>& shapes, const json& rotation_degrees,
                                                       double center_x, double center_y) {
  const double angle = _multiply_preview_angle_radians(rotation_degrees);
  // A zero turn returns the coordinates unchanged, so no rounding from the rotation creeps into
  // the alternate rows.
  if (std::fabs(angle) < 1e-12) return shapes;
  const double cos_a = std::cos(angle);
  const double sin_a = std::sin(angle);
  std::vector<Shape> rotated_shapes;
  rotated_shapes.reserve(shapes.size());
  for (const auto& shape : shapes) {
    Shape rotated_shape;
    for (const auto& contour : shape) {
      Contour mapped;
      mapped.reserve(contour.size());
      for (const auto& p : contour) mapped.push_back(turned(p, cos_a, sin_a, center_x, center_y));
      if (mapped.size() >= 2) rotated_shape.push_back(std::move(mapped));
    }
    // A shape is kept even if all its contours were dropped, because index 0 must remain the main
    // shape and index 1 the pair.
    rotated_shapes.push_back(std::move(rotated_shape));
  }
  return rotated_shapes;
}

// Works in a fixed order: options, unit and steps, row templates, column slots for pair blocks,
// main rows, recovery rows, final shift. Later stages use the templates by address, so the
// templates are complete before the first copy is placed.
SheetLayout _build_multiply_live_sheet_geometry(const json& vectors, const json& options) {
  // A discarded value marks an absent key, so a key that is present with null still counts as
  // given.
  static const json missing_value = json::value_t::discarded;
  auto opt = [&](const char* key) -> const json& { return key_or(options, key, missing_value); };
  auto has = [&](const char* key) { return !opt(key).is_discarded(); };
  auto num = [&](const char* key, double fallback) {
    return has(key) ? _multiply_preview_safe_float(opt(key), fallback) : fallback;
  };
  auto flag = [&](const char* key, bool missing) { return has(key) ? common::json_truthy(opt(key)) : missing; };
  auto text_or = [&](const char* key, const char* missing) -> json { return has(key) ? opt(key) : json(missing); };

  // Options and unit shapes.
  const double item_w = std::max(0.001, num("item_w", 100.0));
  const double item_h = std::max(0.001, num("item_h", 100.0));
  const long long target_qty =
      std::min(MAX_LAYOUT_COPIES, has("target_qty") ? _multiply_preview_safe_int(opt("target_qty"), 1) : 1);
  const double sheet_w = std::max(0.001, num("sheet_w", 1200.0));
  const double sheet_h = std::max(0.001, num("sheet_h", 900.0));
  const double gap = std::max(0.0, num("gap_mm", 0.0));
  const bool is_hex = flag("is_hex", true);
  const bool make_pair = flag("make_pair", false);
  // Both pair modes have effect only together with make_pair; for a single shape they read as
  // false.
  const bool repeat_pair_as_block = make_pair && flag("repeat_pair_as_block", false);
  const bool treat_pair_as_one = make_pair && flag("treat_pair_as_one", false);

  SheetLayout result;
  result.sheet_w = sheet_w;
  result.sheet_h = sheet_h;
  // Drops whatever was placed and reports the full quantity as unplaced, so an error never comes
  // with a partial layout.
  auto refuse = [&](const char* text) {
    result.placements.clear();
    result.placed = 0;
    result.unplaced = target_qty;
    result.error = text;
    return result;
  };

  Shape base_shape;
  if (vectors.is_array()) {
    for (const auto& line : vectors) {
      if (!line.is_array()) continue;
      Contour contour;
      for (const auto& point : line) {
        if (!point.is_array() || point.size() < 2) continue;
        // Input coordinates are multiples of the item size: 0.5 at a width of 100 becomes 50 mm.
        // An unreadable coordinate counts as 0, while a point with fewer than two entries is
        // skipped.
        const double nx = _multiply_preview_safe_float(point[0], 0.0);
        const double ny = _multiply_preview_safe_float(point[1], 0.0);
        contour.push_back(Point{nx * item_w, ny * item_h});
      }
      if (contour.size() >= 2) base_shape.push_back(std::move(contour));
    }
  }
  if (base_shape.empty()) return refuse(ERR_VECTOR_MISSING);

  std::vector<Shape> mega_shapes{base_shape};
  double shift_block_x = 0.0, shift_row_y = 0.0, shift_block_y = 0.0;
  double x_step = 0.0, y_step = 0.0, stagger_x = 0.0;
  if (!make_pair) {
    // For a 100 by 100 item without gap, the hex layout gives a column step of 100, a row step of
    // 86.6 and a stagger of 50. The plain grid gives 100, 100 and 0.
    x_step = item_w + gap;
    y_step = is_hex ? (item_h + gap) * 0.866 : (item_h + gap) * 1.0;
    stagger_x = is_hex ? x_step / 2.0 : 0.0;
  } else {
    const double center_x = item_w / 2.0;
    const double center_y = item_h / 2.0;
    const Shape main_shape = _multiply_preview_transform_shape(
        base_shape, text_or("main_type", "Normal"), has("main_rot") ? opt("main_rot") : json(0.0), center_x, center_y);
    Shape pair_shape = _multiply_preview_transform_shape(
        base_shape, text_or("pair_type", "Normal"), has("pair_rot") ? opt("pair_rot") : json(0.0), center_x, center_y);
    // The sign of the pair shift is dropped and the pair always goes left of the main shape. The
    // row shift further down keeps its sign.
    const double shift_pair_x = std::fabs(_multiply_preview_parse_shift(text_or("pair_shift_x", "0%"), item_w)) + gap;
    shift_block_x = std::fabs(_multiply_preview_parse_shift(text_or("next_block_shift_x", "100%"), item_w));
    shift_row_y = _multiply_preview_parse_shift(text_or("row_shift_y", "0%"), item_h) + gap;
    shift_block_y = _multiply_preview_parse_shift(text_or("next_block_drop_y", "100%"), item_h) + gap;
    const double shift_row_x = _multiply_preview_parse_shift(text_or("row_shift_x", "0%"), item_w);
    pair_shape = _multiply_preview_shift_shape(pair_shape, -shift_pair_x);
    mega_shapes = {main_shape, pair_shape};

    double mega_min_x = std::numeric_limits<double>::infinity();
    double mega_max_x = -std::numeric_limits<double>::infinity();
    for (const auto& s : mega_shapes)
      if (auto b = _multiply_preview_bounds(s)) {
        mega_min_x = std::min(mega_min_x, b->min_x);
        mega_max_x = std::max(mega_max_x, b->max_x);
      }
    const double true_mega_w = mega_max_x - mega_min_x;

    // With full-width shapes 100 wide, a pair shift of "50%" and a gap of 2, the pair moves 52 and
    // the unit is 152 wide. The step is then 154 for a pair treated as one at "100%", 104 for
    // repeated blocks and 154 otherwise.
    if (treat_pair_as_one) {
      x_step = std::fabs(_multiply_preview_parse_shift(text_or("full_pair_shift_x", "100%"), true_mega_w)) + gap;
    } else if (repeat_pair_as_block) {
      x_step = 2.0 * shift_pair_x;
    } else {
      x_step = true_mega_w + gap;
    }
    // A zero step would put all columns on one spot. Written as a negation, the test also catches
    // NaN.
    if (!(x_step > 0.0)) return refuse(ERR_PAIR_SPACING);
    y_step = shift_row_y;
    // Negated because pair rows start at the right edge: a positive row shift moves the alternate
    // rows left.
    stagger_x = -shift_row_x;
  }

  // Row templates: the unit moved to the origin, and its turned copy for the alternate rows.
  double mega_min_x = std::numeric_limits<double>::infinity();
  double mega_min_y = std::numeric_limits<double>::infinity();
  for (const auto& s : mega_shapes)
    for (const auto& c : s)
      for (const auto& p : c) {
        mega_min_x = std::min(mega_min_x, p[0]);
        mega_min_y = std::min(mega_min_y, p[1]);
      }
  // The whole unit moves by one common offset, which preserves the distance between main and pair.
  // Its lowest x and y become 0, so the maxima collected here are also its width and height.
  std::vector<Shape> centered_shapes;
  centered_shapes.reserve(mega_shapes.size());
  double centered_max_x = -std::numeric_limits<double>::infinity();
  double check_h = -std::numeric_limits<double>::infinity();
  for (const auto& s : mega_shapes) {
    Shape moved_shape;
    moved_shape.reserve(s.size());
    for (const auto& c : s) {
      Contour mc;
      mc.reserve(c.size());
      for (const auto& p : c) {
        mc.push_back(Point{p[0] - mega_min_x, p[1] - mega_min_y});
        centered_max_x = std::max(centered_max_x, mc.back()[0]);
        check_h = std::max(check_h, mc.back()[1]);
      }
      moved_shape.push_back(std::move(mc));
    }
    centered_shapes.push_back(std::move(moved_shape));
  }
  // Alternate rows turn about the middle of the whole unit, so a half turn of a pair also swaps
  // the sides of its two shapes.
  const double center_x = centered_max_x / 2.0;
  const double center_y = check_h / 2.0;
  // A unit the overlap check cannot hold on its grid (an extreme shift or size) is refused, never half built.
  for (const auto& s : centered_shapes)
    for (const auto& c : s)
      for (const auto& p : c)
        if (!(std::fabs(p[0]) <= MAX_UNIT_EXTENT_MM && std::fabs(p[1]) <= MAX_UNIT_EXTENT_MM))
          return refuse(ERR_OUT_OF_RANGE);

  RowTemplates t;
  t.normal = centered_shapes;
  t.alternate = _multiply_preview_rotate_row_shapes(centered_shapes, has("row_rot") ? opt("row_rot") : json(0.0),
                                                    center_x, center_y);
  t.normal_bounds = bounds_of(t.normal);
  t.alternate_bounds = bounds_of(t.alternate);
  t.pair_block = make_pair && repeat_pair_as_block;
  t.sheet_h = sheet_h;
  t.y_step = y_step;
  t.stagger_x = stagger_x;
  t.shift_row_y = shift_row_y;
  t.normal_max_y = largest_max_y(t.normal_bounds);
  t.alternate_max_y = largest_max_y(t.alternate_bounds);
  if (t.pair_block) {
    t.block_repeat_step_x = -shift_block_x;
    t.block_repeat_step = shift_row_y + shift_block_y;
    // The blocks must move down the sheet; with a step of zero or less the next block would land
    // on or above the previous one.
    if (t.block_repeat_step <= 0.0) return refuse(ERR_BLOCK_HEIGHT);
    // Takes the higher of the two templates, so the first row of either kind would stay below the
    // top edge when laid at the starting height.
    t.block_top_reference = std::max(t.normal_max_y, t.alternate_max_y);
  }

  // Column slots of pair-block rows and the loop's start.
  const double global_x_padding = std::fabs(std::min(0.0, stagger_x));
  double pair_block_anchor_x = 0.0;
  std::vector<std::pair<long long, size_t>> row_slots;
  std::vector<long long> pair_slots;
  if (t.pair_block) {
    const auto& main_bounds = t.normal_bounds[0];
    // Puts the right side of the main shape on the sheet's right edge at column 0: a 1200 mm sheet
    // and a maximum of 202 give 998.
    pair_block_anchor_x = sheet_w - main_bounds->max_x;
    const long long max_columns = column_guard(sheet_w, pair_block_anchor_x, item_w, x_step);
    for (long long col = 0; col <= max_columns; ++col) {
      const double x_position = pair_block_anchor_x - static_cast<double>(col) * x_step;
      bool any_reaches = false;
      for (size_t i = 0; i < t.normal_bounds.size(); ++i) {
        const auto b = moved(t.normal_bounds[i], x_position, 0.0);
        if (!b) continue;
        // Columns run left, so once no shape reaches the left edge, later columns cannot either
        // and the search ends.
        if (b->max_x >= -0.1) any_reaches = true;
        // Slots are tested in x alone and without a row offset. The row loop tests both directions
        // again with the real offset and the row's own template.
        if (b->min_x >= -0.1 && b->max_x <= sheet_w + 0.1) row_slots.emplace_back(col, i);
      }
      if (!any_reaches) break;
    }
    if (treat_pair_as_one) {
      for (long long col = 0; col <= max_columns; ++col) {
        const double x_position = pair_block_anchor_x - static_cast<double>(col) * x_step;
        bool any_reaches = false;
        for (const auto& nb : t.normal_bounds) {
          const auto b = moved(nb, x_position, 0.0);
          if (b && b->max_x >= -0.1) any_reaches = true;
        }
        const auto main_bound = moved(t.normal_bounds[0], x_position, 0.0);
        // The main shape alone decides the slot here. Whether its partner fits is settled row by
        // row.
        if (main_bound && main_bound->min_x >= -0.1 && main_bound->max_x <= sheet_w + 0.1) pair_slots.push_back(col);
        if (!any_reaches) break;
      }
    }
  }

  Filling f;
  f.target_qty = target_qty;
  f.sheet_w = sheet_w;
  f.sheet_h = sheet_h;
  // Starts at the top edge so that the first accepted copy lowers it; if nothing has been placed,
  // a recovery row begins at the top of the sheet.
  f.array_min_y = sheet_h;
  // Replaces the default guard before any copy is stored. Cells as large as the longer item side
  // let a copy touch just a few of them.
  f.guard = OverlapGuard(std::max(item_w, item_h));
  long long row = 0;
  std::optional<long long> failed_row_index;
  // A row that places nothing ends the loop, so the wanted quantity already limits the useful
  // rows. The second term covers the sheet height, for example ceil(900 / 86.6) + 20 = 31.
  const long long row_guard = std::max(
      _multiply_preview_saturating_add(target_qty, 10),
      _multiply_preview_saturating_add(saturate_to_int(std::ceil(sheet_h / std::max(std::fabs(y_step), 0.001))), 20));

  // The row loop.
  while (f.wants_more() && row <= row_guard) {
    const Row r = row_layout(t, row);
    bool placed_in_row = false;
    const long long block_index = t.pair_block ? row / 2 : 0;
    const auto& shapes = *r.shapes;
    const auto& bounds = *r.bounds;
    if (t.pair_block) {
      auto x_at = [&](long long col) { return (pair_block_anchor_x + r.x_offset) - static_cast<double>(col) * x_step; };
      if (treat_pair_as_one) {
        for (long long col : pair_slots) {
          if (!f.wants_more()) break;
          const double x_position = x_at(col);
          std::vector<std::optional<Bounds>> moved_bounds;
          std::vector<bool> fits;
          for (const auto& b : bounds) {
            moved_bounds.push_back(moved(b, x_position, r.y_position));
            fits.push_back(fits_sheet(moved_bounds.back(), sheet_w, sheet_h));
          }
          const long long remaining = target_qty - f.count;
          if (!fits[0]) continue;
          // Both shapes are tried only if both fit and at least two copies are still wanted;
          // otherwise the main shape goes alone. The overlap check may still refuse either one by
          // itself.
          const size_t shape_count = remaining >= 2 && fits.size() > 1 && fits[1] ? 2 : 1;
          for (size_t i = 0; i < shape_count; ++i)
            if (f.place(shapes[i], *moved_bounds[i], x_position, r.y_position,
                        _multiply_preview_placement_color(r.is_alt, i, block_index)))
              placed_in_row = true;
        }
      } else {
        for (const auto& [col, shape_index] : row_slots) {
          if (!f.wants_more()) break;
          const double x_position = x_at(col);
          const auto bound = moved(bounds[shape_index], x_position, r.y_position);
          if (!bound) continue;
          if (!fits_sheet(bound, sheet_w, sheet_h)) continue;
          if (f.place(shapes[shape_index], *bound, x_position, r.y_position,
                      _multiply_preview_placement_color(r.is_alt, shape_index, block_index)))
            placed_in_row = true;
        }
      }
    } else if (make_pair) {
      if (bounds[0]) {
        // Anchors on the bounds of this row's template, so a turned row also starts flush with the
        // right edge before its offset is added.
        const double row_anchor_x = (sheet_w - bounds[0]->max_x) + r.x_offset;
        placed_in_row = fill_pair_row(f, r, r.y_position, row_anchor_x, item_w, x_step);
      }
    } else {
      const long long max_columns = column_guard(sheet_w, global_x_padding, item_w, x_step);
      for (long long col = 0; f.wants_more() && col <= max_columns; ++col) {
        const double x_position = (global_x_padding + r.x_offset) + static_cast<double>(col) * x_step;
        bool fits_any_in_col = false;
        for (size_t i = 0; i < shapes.size(); ++i) {
          if (!f.wants_more()) break;
          const auto bound = moved(bounds[i], x_position, r.y_position);
          if (!fits_sheet(bound, sheet_w, sheet_h)) continue;
          // Set before the overlap check on purpose: a refused copy still lies on the sheet, so
          // the row goes on, and only a column outside the sheet ends it.
          fits_any_in_col = true;
          if (f.place(shapes[i], *bound, x_position, r.y_position, "#d8d8d8")) placed_in_row = true;
        }
        if (!fits_any_in_col) break;
      }
    }
    if (!placed_in_row) {
      // Remembers which row failed, because its parity and offset are used again for the first
      // recovery row.
      failed_row_index = row;
      break;
    }
    ++row;
  }

  // Recovery rows below the placed copies, when the loop ended on a row that took nothing.
  std::optional<long long> recovery_row = failed_row_index;
  while (recovery_row && f.wants_more() && !repeat_pair_as_block) {
    const Row r = row_layout(t, *recovery_row);
    const auto& shapes = *r.shapes;
    const auto& bounds = *r.bounds;
    double recovery_min_y = std::numeric_limits<double>::infinity();
    double recovery_max_y = -std::numeric_limits<double>::infinity();
    for (const auto& b : bounds)
      if (b) {
        recovery_min_y = std::min(recovery_min_y, b->min_y);
        recovery_max_y = std::max(recovery_max_y, b->max_y);
      }
    // Sets the top of the row one gap below the lowest copy. On a 1000 mm sheet with items 100
    // high and a row step of 200, the last regular row lies at 100 and the next would be at -100;
    // without a gap the recovery row fits at 0.
    const double recovery_y_position = (f.array_min_y - gap) - recovery_max_y;
    if (recovery_y_position + recovery_min_y < -0.1) break;
    bool placed_in_recovery_row = false;
    if (make_pair) {
      if (!bounds[0]) break;
      const double recovery_anchor_x = (sheet_w - bounds[0]->max_x) + r.x_offset;
      placed_in_recovery_row = fill_pair_row(f, r, recovery_y_position, recovery_anchor_x, item_w, x_step);
    } else {
      const long long max_columns = column_guard(sheet_w, global_x_padding, item_w, x_step);
      for (long long col = 0; f.wants_more() && col <= max_columns; ++col) {
        const double x_position = (global_x_padding + r.x_offset) + static_cast<double>(col) * x_step;
        const auto bound = moved(bounds[0], x_position, recovery_y_position);
        if (!fits_sheet(bound, sheet_w, sheet_h)) break;
        if (f.place(shapes[0], *bound, x_position, recovery_y_position, "#d8d8d8")) placed_in_recovery_row = true;
      }
    }
    // Going on requires at least one new copy per round, so the loop cannot run longer than the
    // remaining quantity.
    if (!placed_in_recovery_row) break;
    recovery_row = *recovery_row + 1;
  }

  if (f.count <= 0) return refuse(ERR_TOO_LARGE);
  // Moves the array right until its rightmost copy meets the edge: a maximum of 1150 on a 1200 mm
  // sheet gives 50. A copy that uses the edge tolerance would give a negative shift, which is cut
  // to 0.
  const double final_shift_x = std::max(0.0, sheet_w - f.array_max_x);
  // The same sums as a shifted copy, made in place: the placements are this call's own.
  if (final_shift_x != 0.0)
    for (auto& p : f.placements)
      for (auto& contour : p.shape)
        for (auto& point : contour) point = Point{point[0] + final_shift_x, point[1] + 0.0};
  result.placements = std::move(f.placements);
  result.placed = f.count;
  // A partly filled sheet is a success; the shortfall is reported here and not as an error.
  result.unplaced = target_qty - f.count;
  result.error.reset();
  return result;
}

}  // namespace movra::geometry::multiply
