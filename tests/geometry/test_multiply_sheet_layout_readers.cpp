// Option readers and shape operations of the Multiply sheet layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry/multiply_sheet_layout.hpp"

using namespace movra::geometry::multiply;
using nlohmann::json;

namespace {

// A discarded value stands for an option that is not there at all, which the readers must tolerate
// just as they do an explicit null.
const json absent = json::value_t::discarded;

}  // namespace

// The fallback is 7.0 so that it cannot be mistaken for a parsed zero: false and the underflowing
// "1e-400" really read as 0.0, while "1e400" overflows and falls back like "inf" and "nan". A
// single underscore between digits is accepted, so "1_000" is 1000, but a doubled one spoils the
// text.
TEST(MultiplyReaders, SafeFloatTable) {
  struct Case {
    json value;
    double want;
  } cases[] = {
      {nullptr, 7.0},        {"", 7.0},       {"abc", 7.0},    {"12mm", 7.0}, {"inf", 7.0},       {"1e400", 7.0},
      {"nan", 7.0},          {"  2.5 ", 2.5}, {"1e3", 1000.0}, {true, 1.0},   {false, 0.0},       {-4, -4.0},
      {"1_000", 1000.0},     {"1__000", 7.0}, {"0x10", 7.0},   {"12,5", 7.0}, {"twelve", 7.0},    {json::array(), 7.0},
      {json::object(), 7.0}, {"1e-400", 0.0}, {"+.5", 0.5},    {"5.", 5.0},   {"-Infinity", 7.0}, {"1 2", 7.0},
  };
  for (const auto& c : cases) EXPECT_EQ(_multiply_preview_safe_float(c.value, 7.0), c.want) << c.value.dump();
  // With no fallback argument the result for a missing value is 0.0.
  EXPECT_EQ(_multiply_preview_safe_float(absent), 0.0);
}

// The fraction is cut towards zero first and the floor of one comes after, so "2.999" gives 2 and
// "-0.5" becomes 0, then 1. The floor covers the fallback too: "abc" with -3 gives 1. "1e300" is
// finite and saturates at the largest long long, but "1e400" is already infinite as a double and
// takes the fallback 9.
TEST(MultiplyReaders, SafeIntTruncatesSaturatesAndFloorsAtOne) {
  struct Case {
    json value;
    long long fallback;
    long long want;
  } cases[] = {
      {"3.7", 1, 3},
      {"2.999", 1, 2},
      {0, 1, 1},
      {-2, 1, 1},
      {"-0.5", 1, 1},
      {nullptr, 1, 1},
      {"abc", 1, 1},
      {"nan", 1, 1},
      {"inf", 1, 1},
      {" 12 ", 1, 12},
      {true, 1, 1},
      {"1e3", 1, 1000},
      {"abc", 5, 5},
      {"abc", -3, 1},
      {"1_5", 1, 15},
      {2.9, 1, 2},
      {"1e400", 9, 9},
      {"1e300", 1, std::numeric_limits<long long>::max()},
      {18446744073709551615ull, 1, std::numeric_limits<long long>::max()},
      {"-1e300", 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_multiply_preview_safe_int(c.value, c.fallback), c.want) << c.value.dump() << " / " << c.fallback;
}

// Percentages are taken of the base 200, so "25%" is 50. For other texts "mm" is removed wherever
// it stands and in either case, which is why "12mm5" reads as 125; the percent form does not
// remove it, so "10mm%" gives 0. Unlike the float reader, true counts as 0 here and not as 1.
TEST(MultiplyReaders, ParseShiftTable) {
  struct Case {
    json value;
    double want;
  } cases[] = {
      {nullptr, 0.0},  {"", 0.0},        {0, 0.0},
      {false, 0.0},    {true, 0.0},      {12.5, 12.5},
      {"25%", 50.0},   {"25 %", 50.0},   {"%", 0.0},
      {"3mm", 3.0},    {"3", 3.0},       {"3 cm", 0.0},
      {"abc%", 0.0},   {"inf%", 0.0},    {"nan", 0.0},
      {"   ", 0.0},    {"-20 %", -40.0}, {"12 MM", 12.0},
      {"mm12", 12.0},  {"12mm5", 125.0}, {"10mm%", 0.0},
      {"1_0%", 20.0},  {"1e400mm", 0.0}, {"mm", 0.0},
      {"0x10mm", 0.0}, {"1,5mm", 0.0},   {json::array({"50%"}), 0.0},
      {"7.5", 7.5},
  };
  for (const auto& c : cases) EXPECT_EQ(_multiply_preview_parse_shift(c.value, 200.0), c.want) << c.value.dump();
  EXPECT_EQ(_multiply_preview_parse_shift("50%", 80.0), 40.0);
  // The product comes first, so 100% of 0.3 may differ from 0.3 in the last bit, exactly as (100 * 0.3) / 100.
  EXPECT_EQ(_multiply_preview_parse_shift("100%", 0.3), (100.0 * 0.3) / 100.0);
  // A plain comparison treats -0.0 and 0.0 as equal, so the sign bit is checked on its own.
  EXPECT_FALSE(std::signbit(_multiply_preview_parse_shift(-0.0, 1.0)));
  // The strict reading says where the lenient one fell back.
  EXPECT_FALSE(_multiply_preview_read_shift("abc%", 200.0));
  EXPECT_FALSE(_multiply_preview_read_shift("inf", 200.0));
  EXPECT_FALSE(_multiply_preview_read_shift(true, 200.0));
  // Empty text is a valid shift of zero to the strict reading, not a failure as "abc%" is.
  EXPECT_EQ(_multiply_preview_read_shift("", 200.0), 0.0);
  EXPECT_EQ(_multiply_preview_read_shift(" 25 % ", 200.0), 50.0);
}

TEST(MultiplyReaders, Colours) {
  EXPECT_EQ(_multiply_preview_placement_color(false, 1), "#f1c40f");
  EXPECT_EQ(_multiply_preview_placement_color(true, 0, 3), "#00ccff");
  EXPECT_EQ(_multiply_preview_placement_color(false, 0, 3), "#7CFC00");
  // The odd numbers 3 and -3 must share a colour while -2 gets another. In C++ -3 % 2 is -1, so
  // testing for a remainder of exactly 1 would tell them apart.
  EXPECT_EQ(_multiply_preview_placement_color(false, 0, -3), "#7CFC00");
  EXPECT_EQ(_multiply_preview_placement_color(false, 0, -2), "#00ff00");
  EXPECT_EQ(_multiply_preview_placement_color(false, 1, 1), "#ffd166");
  // The plain sum would pass the largest long long by 7, and signed overflow is undefined, so the
  // result has to stop at the limit.
  EXPECT_EQ(_multiply_preview_saturating_add(std::numeric_limits<long long>::max() - 3, 10),
            std::numeric_limits<long long>::max());
}

TEST(MultiplyShapes, BoundsAndShift) {
  EXPECT_FALSE(_multiply_preview_bounds({}));
  EXPECT_FALSE(_multiply_preview_bounds({{}, {}}));
  // A single point is enough for a box, here one of no size: (2, 3) moved by (10, -1) is (12, 2).
  // The initialiser lists both x values before both y values.
  EXPECT_EQ(*_multiply_preview_bounds({{{2, 3}}}, 10, -1), (Bounds{12, 12, 2, 2}));
  const Shape s{{}, {{1, 1}}, {{0, 0}, {4, -2}}};
  const Shape shifted = _multiply_preview_shift_shape(s, 1.5, 2);
  ASSERT_EQ(shifted.size(), 3u);  // empty and one-point contours are kept
  EXPECT_TRUE(shifted[0].empty());
  EXPECT_EQ(shifted[1], (Contour{{2.5, 3}}));
  EXPECT_EQ(shifted[2], (Contour{{1.5, 2}, {5.5, 0}}));
  // Bounds taken with an offset must equal the bounds of the shifted copy exactly, so either way
  // of measuring can replace the other.
  EXPECT_EQ(*_multiply_preview_bounds(s, 1.5, 2), *_multiply_preview_bounds(shifted));
}

TEST(MultiplyShapes, MirrorAboutACentre) {
  // The point is given twice because the transform drops contours of fewer than two points.
  const Shape p{{{1, 7}, {1, 7}}};
  // Mirroring takes a coordinate to twice the centre minus itself: x is 2 * 5 - 1 = 9 here, and y
  // is 2 * 5 - 7 = 3 below.
  EXPECT_EQ(_multiply_preview_transform_shape(p, "Mirror Horizontal", 0, 5, 0)[0][0], (Point{9, 7}));
  EXPECT_EQ(_multiply_preview_transform_shape(p, "Mirror Vertical", 0, 0, 5)[0][0], (Point{1, 3}));
  // Mirror names match exactly, so another case, a leading space or a value that is no text leaves
  // the points where they were.
  for (const json& other : {json("mirror horizontal"), json(" Mirror Horizontal"), json(nullptr), json(3)})
    EXPECT_EQ(_multiply_preview_transform_shape(p, other, 0, 5, 0)[0][0], (Point{1, 7})) << other.dump();
  // Contours under two points are left out, so a shape of only such contours becomes empty.
  EXPECT_TRUE(_multiply_preview_transform_shape({{{1, 1}}, {}}, "Normal", 0, 0, 0).empty());
}

TEST(MultiplyShapes, TurnsAndTheirReduction) {
  const Shape unit{{{1, 0}, {0, 0}}};
  const Point at90 = _multiply_preview_transform_shape(unit, "Normal", 90, 0, 0)[0][0];
  EXPECT_NEAR(at90[0], 6.123233995736766e-17, 1e-30);  // the cosine of the radian value, not 0
  EXPECT_EQ(at90[1], 1.0);
  // Exact equality holds only if the angle is reduced to one turn before the sine and cosine are
  // taken.
  EXPECT_EQ(_multiply_preview_transform_shape(unit, "Normal", -90, 0, 0),
            _multiply_preview_transform_shape(unit, "Normal", 270, 0, 0));
  EXPECT_EQ(_multiply_preview_angle_radians(-90), _multiply_preview_angle_radians(270));
  EXPECT_EQ(_multiply_preview_angle_radians(450), _multiply_preview_angle_radians(90));
  EXPECT_FALSE(std::signbit(_multiply_preview_angle_radians(-720)));
  EXPECT_FALSE(std::signbit(_multiply_preview_angle_radians(-0.0)));
  // Adding 360 to so small a negative angle rounds to 360 itself, so the reduced angle can be a
  // full turn and not only less than one.
  EXPECT_EQ(_multiply_preview_angle_radians(-1e-20), 360.0 * (M_PI / 180.0));
  for (const json& zero : {json("abc"), json(nullptr), json("inf"), json(absent)})
    EXPECT_EQ(_multiply_preview_angle_radians(zero), 0.0) << zero.dump();
}

TEST(MultiplyShapes, RowRotationCopiesBelowTheTinyAngle) {
  const std::vector<Shape> row{{{{0.1, 0.2}, {3, 4}}, {{5, 5}}}, {{{7, 8}, {9, 1}}}};
  // These angles reduce to zero or nearly so, and the row must come back unchanged to the last
  // bit. The limit lies between 5e-11, which is copied, and 1e-9, which is computed.
  for (const json& a : {json(0), json(360), json(720), json(5e-11)})
    EXPECT_EQ(_multiply_preview_rotate_row_shapes(row, a, 10, 5), row) << a.dump();  // the one-point contour too
  const auto tiny = _multiply_preview_rotate_row_shapes(row, 1e-9, 10, 5);
  EXPECT_NE(tiny, row);
  EXPECT_EQ(tiny[0].size(), 1u);  // computed: the one-point contour is left out
  const auto full = _multiply_preview_rotate_row_shapes(row, -1e-20, 10, 5);  // 360 degrees, computed
  EXPECT_EQ(full[0].size(), 1u);
  EXPECT_NEAR(full[1][0][0][0], 7, 1e-12);
  // A shape whose contours all drop keeps its place as an empty entry.
  const auto dropped = _multiply_preview_rotate_row_shapes({{{{1, 1}}}, {{{0, 0}, {1, 0}}}}, 90, 0, 0);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_TRUE(dropped[0].empty());
  // 90 degrees about (10, 5) of a 20 x 10 box spans x 5..15 and y -5..15.
  const auto box = _multiply_preview_rotate_row_shapes({{{{0, 0}, {20, 0}, {20, 10}, {0, 10}}}}, 90, 10, 5);
  // Traced for one corner: (0, 0) lies at (-10, -5) from the centre, turns to (5, -10) and lands
  // on (15, -5), which gives the largest x and the smallest y.
  const Bounds b = *_multiply_preview_bounds(box[0]);
  EXPECT_NEAR(b.min_x, 5, 1e-9);
  EXPECT_NEAR(b.max_x, 15, 1e-9);
  EXPECT_NEAR(b.min_y, -5, 1e-9);
  EXPECT_NEAR(b.max_y, 15, 1e-9);
}
