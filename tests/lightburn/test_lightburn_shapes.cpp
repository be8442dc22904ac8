// Attribute readers, transforms, curve helpers and the outline builders.
#include <cmath>
#include <limits>

#include "test_support.hpp"

using namespace movra::lightburn;
using lbtest::expect_point;
using lbtest::Xml;

namespace {

const double INF = std::numeric_limits<double>::infinity();

// An empty default_value means the call gets no fallback; an empty expected means the reader must
// return no value.
struct NumberCase {
  std::string xml;
  std::vector<std::string> names;
  std::optional<double> default_value;
  std::optional<double> expected;
};

}  // namespace

TEST(LightBurnAttributes, NumberAttrTable) {
  // Names are tried in list order, and a blank, non-numeric, infinite or NaN value moves on to the
  // next name. With W="abc" and Width="7" the result is 7. The default comes in when no name gives
  // a finite number.
  const std::vector<NumberCase> cases{
      {R"(<Shape W="" Width="12.5"/>)", {"W", "Width"}, std::nullopt, 12.5},
      {R"(<Shape W="abc" Width="7"/>)", {"W", "Width"}, std::nullopt, 7.0},
      {R"(<Shape W="inf" Width="3"/>)", {"W", "Width"}, std::nullopt, 3.0},
      {R"(<Shape W="nan"/>)", {"W", "Width"}, 9.0, 9.0},
      {R"(<Shape W="nan"/>)", {"W", "Width"}, std::nullopt, std::nullopt},
      {R"(<Shape W="  4.5  "/>)", {"W"}, std::nullopt, 4.5},
      {R"(<Shape W="1e2"/>)", {"W"}, std::nullopt, 100.0},
      {R"(<Shape W="   "/>)", {"W"}, 0.0, 0.0},
      {R"(<Shape/>)", {"W"}, std::nullopt, std::nullopt},
      {R"(<Shape/>)", {"W"}, 0.0, 0.0},
      {R"(<Shape w="5" W="6"/>)", {"W"}, std::nullopt, 6.0},               // names match with case
      {R"(<Shape Width="2" W="1"/>)", {"W", "Width"}, std::nullopt, 1.0},  // list order, not document order
  };
  for (const NumberCase& c : cases) {
    // x owns the parsed document and must stay alive while x.node is being read.
    Xml x(c.xml);
    EXPECT_EQ(_number_attr(x.node, c.names, c.default_value), c.expected) << c.xml;
  }
}

TEST(LightBurnAttributes, IntegerAttrRoundsHalfToEven) {
  // Ties go to the even neighbour, so 5.5 gives 6 but 4.5 gives 4, and -2.5 gives -2. Other
  // fractions go to the nearest integer, as 6.51 gives 7.
  const std::vector<std::pair<std::string, std::optional<long long>>> cases{
      {"5.5", 6}, {"4.5", 4}, {"2.5", 2}, {"3.5", 4}, {"-2.5", -2}, {"0.5", 0}, {"-0.4", 0}, {"7", 7}, {"6.51", 7},
  };
  for (const auto& [text, expected] : cases) {
    Xml x("<Shape N=\"" + text + "\"/>");
    EXPECT_EQ(_integer_attr(x.node, {"N"}), expected) << text;
  }
  Xml none("<Shape/>");
  EXPECT_EQ(_integer_attr(none.node, {"N"}, 5.0), 5);
  // The default passes through the same rounding as an attribute value, so 4.5 comes back as 4.
  EXPECT_EQ(_integer_attr(none.node, {"N"}, 4.5), 4);
  EXPECT_EQ(_integer_attr(none.node, {"N"}), std::nullopt);
  Xml huge("<Shape N=\"1e300\"/>");
  // 1e300 does not fit in a long long; the result saturates at the largest value, which avoids an
  // undefined conversion.
  EXPECT_EQ(_integer_attr(huge.node, {"N"}), std::numeric_limits<long long>::max());
}

// Finite ratios are limited to 0.001 through 0.999, so an inner radius derived from one neither
// reaches zero nor equals the outer radius.
TEST(LightBurnAttributes, NormaliseRatio) {
  EXPECT_EQ(_normalise_ratio(0.5), 0.5);
  EXPECT_EQ(_normalise_ratio(0.0), 0.001);
  EXPECT_EQ(_normalise_ratio(-3.0), 0.001);
  EXPECT_EQ(_normalise_ratio(1.0), 0.999);
  EXPECT_EQ(_normalise_ratio(std::string("0.25")), 0.25);
  EXPECT_EQ(_normalise_ratio(std::string("abc")), 0.5);
  EXPECT_EQ(_normalise_ratio(std::nullopt), 0.5);
  EXPECT_EQ(_normalise_ratio(std::nan("")), 0.5);
  // Infinity counts as unreadable, not as a very large ratio: it gives the fallback 0.5, where a
  // clamp would give 0.999.
  EXPECT_EQ(_normalise_ratio(INF), 0.5);
  EXPECT_EQ(_normalise_ratio(std::string("abc"), 0.7), 0.7);
  EXPECT_EQ(_normalise_ratio(std::nullopt, 5.0), 5.0);  // the fallback is never clamped
}

TEST(LightBurnTransforms, ParseXformIsTolerant) {
  const Matrix identity{1, 0, 0, 1, 0, 0};
  // Blank or absent text means identity, but once there is any text, each slot without a readable
  // number becomes 0. So "2 0 0 2" gets a zero translation, "x 2 0 1 3 4" keeps 2 in the second
  // slot, a seventh number is ignored, and ",,," gives six zeros, not identity.
  const std::vector<std::pair<std::string, Matrix>> cases{
      {"<Shape/>", identity},
      {"<Shape><XForm></XForm></Shape>", identity},
      {"<Shape><XForm>   \n\t </XForm></Shape>", identity},
      {"<Shape><XForm>1 0 0 1 12.5 -3</XForm></Shape>", {1, 0, 0, 1, 12.5, -3}},
      {"<Shape><XForm>1,0,0,1,12.5,-3</XForm></Shape>", {1, 0, 0, 1, 12.5, -3}},
      {"<Shape><XForm>1, 0, 0, 1, 12.5, -3</XForm></Shape>", {1, 0, 0, 1, 12.5, -3}},
      {"<Shape><XForm>2 0 0 2</XForm></Shape>", {2, 0, 0, 2, 0, 0}},
      {"<Shape><XForm>1 0 0 1 5 abc</XForm></Shape>", {1, 0, 0, 1, 5, 0}},
      {"<Shape><XForm>1 0 0 1 5 6 7</XForm></Shape>", {1, 0, 0, 1, 5, 6}},
      {"<Shape><XForm>x 2 0 1 3 4</XForm></Shape>", {0, 2, 0, 1, 3, 4}},
      {"<Shape><XForm>,,,</XForm></Shape>", {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [xml, expected] : cases) {
    Xml x(xml);
    EXPECT_EQ(_parse_xform(x.node), expected) << xml;
  }
  // NaN is unequal to itself, so this case cannot sit in the table above. Unlike the number
  // attributes, the matrix parser lets NaN through.
  Xml n("<Shape><XForm>nan 0 0 1 0 0</XForm></Shape>");
  EXPECT_TRUE(std::isnan(_parse_xform(n.node)[0]));
}

TEST(LightBurnTransforms, IdentityApplyCompose) {
  Matrix a = _identity_xform(), b = _identity_xform();
  // Changing one identity matrix must leave the other, and later calls, untouched; a shared
  // mutable matrix would fail here.
  a[4] = 99.0;
  EXPECT_EQ(b, (Matrix{1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(_identity_xform(), (Matrix{1, 0, 0, 1, 0, 0}));
  // With the matrix as {a, b, c, d, e, f}, x becomes a*x + c*y + e = 0 - 3 + 10 = 7 and y becomes
  // b*x + d*y + f = 2 + 0 + 20 = 22.
  EXPECT_EQ(_apply_xform(2.0, 3.0, {0.0, 1.0, -1.0, 0.0, 10.0, 20.0}), (Point{7.0, 22.0}));
  // A matrix of the wrong length is an error here, whereas the parser pads short text with zeros.
  EXPECT_THROW(_apply_xform(1, 1, {1, 0, 0, 1}), LightBurnValueError);

  // The right-hand matrix acts first. Here its offset (1, 1) is then moved by (10, 20) to (11,
  // 21); with the operands swapped, the offset (10, 20) is first doubled and then moved by (1, 1),
  // giving (21, 41).
  EXPECT_EQ(_compose_xforms({1, 0, 0, 1, 10, 20}, {2, 0, 0, 2, 1, 1}), (Matrix{2, 0, 0, 2, 11, 21}));
  EXPECT_EQ(_compose_xforms({2, 0, 0, 2, 1, 1}, {1, 0, 0, 1, 10, 20}), (Matrix{2, 0, 0, 2, 21, 41}));
  // The mirror turns the inner offset 50 into -50 before 55 is added, giving 5; in x, 100 - 90
  // gives 10.
  EXPECT_EQ(_compose_xforms({1.0, 0.0, 0.0, -1.0, -90, 55}, {1, 0, 0, 1, 100, 50}), (Matrix{1, 0, 0, -1, 10, 5}));
  const Matrix m{0.3, -1.2, 2.5, 0.7, 4, -9};
  EXPECT_EQ(_compose_xforms(_identity_xform(), m), m);
  EXPECT_EQ(_compose_xforms(m, _identity_xform()), m);
  EXPECT_THROW(_compose_xforms({1, 0, 0, 1, 0}, m), LightBurnValueError);
}

TEST(LightBurnCurves, SampleCubic) {
  // Evenly spaced control points make x equal 3t, so the three samples at t = 1/3, 2/3 and 1 land
  // on 1, 2 and 3. The start point is not part of the result, which lets callers append segments
  // without duplicating joints.
  auto s = _sample_cubic({0, 0}, {1, 0}, {2, 0}, {3, 0}, 3);
  ASSERT_EQ(s.size(), 3u);
  expect_point(s[0], 1, 0);
  expect_point(s[1], 2, 0);
  // The last sample is compared exactly: it must be the end point itself, without rounding drift,
  // so that following segments meet it.
  EXPECT_EQ(s[2], (Point{3, 0}));
  EXPECT_TRUE(_sample_cubic({0, 0}, {1, 0}, {2, 0}, {3, 0}, 0).empty());
  // Without a count the sampler takes 32 steps; the bounds variant takes 8.
  EXPECT_EQ(_sample_cubic({0, 0}, {1, 2}, {3, 4}, {5, 6}).size(), 32u);
  auto b = _sample_cubic_lightburn_bounds({0, 0}, {1, 2}, {3, 4}, {5, 6});
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(b.back(), (Point{5, 6}));
}

TEST(LightBurnCurves, ExtremaParameters) {
  // In y the control differences are 8, 0 and -12, so the slope vanishes where 8(1-t)^2 = 12t^2,
  // at t = 0.4495. In x the slope vanishes at t = 0 and t = 1, and those end points are not
  // reported.
  auto one = _cubic_extrema_parameters({0, 0}, {0, 8}, {6, 8}, {6, -4});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0], 0.449489742783178, 1e-15);
  EXPECT_NEAR(_cubic_point({0, 0}, {0, 8}, {6, 8}, {6, -4}, one[0])[1], 5.575507653592549, 1e-12);
  // All control differences are equal in x and zero in y, so neither axis has a turning point to
  // report.
  EXPECT_TRUE(_cubic_extrema_parameters({0, 0}, {4, 0}, {8, 0}, {12, 0}).empty());
  // The y slope is proportional to (2t-1)^2. Its double root is reported twice, so callers must
  // accept duplicate parameters.
  EXPECT_EQ(_cubic_extrema_parameters({0, 0}, {0, 10}, {10, 0}, {10, 10}), (std::vector<double>{0.5, 0.5}));
  // The y differences 10, 0 and -10 cancel the quadratic term, leaving 10(1-2t). The solver needs
  // a linear branch here, since the quadratic formula would divide by zero.
  auto lin = _cubic_extrema_parameters({0, 0}, {0, 10}, {10, 10}, {10, 0});
  EXPECT_EQ(lin, (std::vector<double>{0.5}));
  EXPECT_EQ(_cubic_point({0, 0}, {0, 10}, {10, 10}, {10, 0}, 0.5), (Point{5.0, 7.5}));
}

TEST(LightBurnBuilders, PolylineRecord) {
  EXPECT_FALSE(_polyline_geometry({}, _identity_xform()));
  // One point cannot form a segment, so the builder returns no record, as it does for an empty
  // list.
  EXPECT_FALSE(_polyline_geometry({{1, 1}}, _identity_xform()));
  auto two = _polyline_geometry({{0, 0}, {1, 2}}, _identity_xform(), true);
  ASSERT_TRUE(two);
  // Closing two points gives a line out and a line back. The samples repeat the start, while the
  // bounds list holds each vertex once.
  EXPECT_EQ(two->segments.size(), 2u);
  EXPECT_EQ(two->sampled, (std::vector<Point>{{0, 0}, {1, 2}, {0, 0}}));
  EXPECT_EQ(two->bounds, (std::vector<Point>{{0, 0}, {1, 2}}));

  auto g = _polyline_geometry({{0, 0}, {10, 0}, {10, 5}}, _identity_xform(), true);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->start, (Point{0, 0}));
  ASSERT_EQ(g->segments.size(), 3u);
  EXPECT_EQ(g->segments[0].end, (Point{10, 0}));
  EXPECT_EQ(g->segments[1].end, (Point{10, 5}));
  EXPECT_EQ(g->segments[2].end, (Point{0, 0}));
  EXPECT_TRUE(g->closed);
  EXPECT_EQ(g->sampled, (std::vector<Point>{{0, 0}, {10, 0}, {10, 5}, {0, 0}}));
  const std::vector<Point> verts{{0, 0}, {10, 0}, {10, 5}};
  EXPECT_EQ(g->bounds, verts);
  // These fields are optional, hence the dereference; for a plain polyline both hold the same
  // vertices as bounds.
  EXPECT_EQ(*g->display_bounds, verts);
  EXPECT_EQ(*g->dimension_bounds, verts);
  EXPECT_FALSE(g->native_svg);
}

TEST(LightBurnBuilders, LineShapes) {
  Xml l(R"(<Shape Type="Line" X1="0" Y1="0" X2="30" Y2="0"/>)");
  auto g = _line_geometry(l.node, _identity_xform());
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->closed);
  EXPECT_EQ(g->segments.size(), 1u);
  EXPECT_EQ(g->sampled, (std::vector<Point>{{0, 0}, {30, 0}}));
  Xml xy(R"(<Shape X="5" Y="6" X2="1" Y2="1"/>)");
  // X and Y stand in for the absent X1 and Y1.
  EXPECT_EQ(_line_geometry(xy.node)->start, (Point{5, 6}));
  // An unreadable X1 is passed over in favour of X, so the start is at 7 and the shape is not
  // rejected.
  Xml alt(R"(<Shape X1="abc" X="7" Y="0" X2="1" Y2="1"/>)");
  EXPECT_EQ(_line_geometry(alt.node)->start[0], 7.0);
  Xml missing(R"(<Shape X1="0" Y1="0" X2="1"/>)");
  // Y2 has no default: a line with a missing coordinate gives no record instead of ending at y =
  // 0.
  EXPECT_FALSE(_line_geometry(missing.node));
  // An empty matrix means the element's own XForm.
  Xml own(R"(<Shape X1="0" Y1="0" X2="1" Y2="0"><XForm>1 0 0 1 5 6</XForm></Shape>)");
  EXPECT_EQ(_line_geometry(own.node, {})->start, (Point{5, 6}));
}

TEST(LightBurnBuilders, PolygonVertices) {
  // Rx alone sets both radii. The first vertex is at -90 degrees and the others follow in 120
  // degree steps, at 30 and 150 degrees, so vertex 1 is (10 cos 30, 10 sin 30) = (8.66, 5).
  Xml tri(R"(<Shape Type="Triangle" Rx="10"/>)");
  auto g = _polygon_geometry(tri.node, _identity_xform());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->bounds.size(), 3u);
  expect_point(g->bounds[0], 0, -10);
  expect_point(g->bounds[1], 8.660254037844387, 5);
  expect_point(g->bounds[2], -8.660254037844386, 5);
  EXPECT_NE(g->bounds[0][0], 0.0);  // cos(-pi/2) residue stays

  struct Case {
    std::string xml;
    size_t vertices;  // 0: no record
  };
  // A readable count overrides the type name, so a Triangle with N="5" has five vertices; an
  // unreadable one falls back to the type, giving 8 for Octagon. Plain Polygon defaults to 6.
  // Fewer than three vertices, or a width without a height and without a radius, gives no record.
  const std::vector<Case> cases{
      {R"(<Shape Type="Polygon" Rx="10"/>)", 6},
      {R"(<Shape Type="Polygon" N="2" Rx="10"/>)", 0},
      {R"(<Shape Type="Octagon" N="abc" Rx="10"/>)", 8},
      {R"(<Shape Type="Triangle" N="5" Rx="10"/>)", 5},
      {R"(<Shape Type="Polygon" W="20" H="10"/>)", 6},
      {R"(<Shape Type="Polygon" W="20"/>)", 0},
      {R"(<Shape Type="Polygon"/>)", 0},
      {R"(<Shape Type="Decagon" Count="4" R="1"/>)", 4},
  };
  for (const Case& c : cases) {
    Xml x(c.xml);
    auto r = _polygon_geometry(x.node, _identity_xform());
    if (c.vertices == 0) {
      EXPECT_FALSE(r) << c.xml;
    } else {
      ASSERT_TRUE(r) << c.xml;
      EXPECT_EQ(r->bounds.size(), c.vertices) << c.xml;
      // The samples repeat the first vertex to close the outline, so they hold one more point than
      // the bounds.
      EXPECT_EQ(r->sampled.size(), c.vertices + 1) << c.xml;
    }
  }

  Xml wh(R"(<Shape Type="Polygon" W="20" H="10" Phase="0"/>)");
  auto e = _polygon_geometry(wh.node, _identity_xform());
  expect_point(e->bounds[0], 10, 0);
  // W and H are full sizes, so the radii are 10 and 5; vertex 1 of the hexagon lies at 60 degrees.
  expect_point(e->bounds[1], 10 * std::cos(M_PI / 3), 5 * std::sin(M_PI / 3));
  Xml rx_h(R"(<Shape Type="Polygon" Rx="10" H="4" Phase="0"/>)");
  // Once Rx is given, H does not shape the polygon: the y radius is 10, copied from Rx, and not
  // half of H, which would be 2.
  expect_point(_polygon_geometry(rx_h.node)->bounds[1], 10 * std::cos(M_PI / 3), 10 * std::sin(M_PI / 3));
  Xml neg(R"(<Shape Type="Polygon" Rx="-10" Phase="0"/>)");
  // The sign of a radius is dropped; otherwise vertex 0 would be at (-10, 0).
  expect_point(_polygon_geometry(neg.node)->bounds[0], 10, 0);
  Xml p90(R"(<Shape Type="Polygon" Rx="10" Phase="90"/>)");
  expect_point(_polygon_geometry(p90.node)->bounds[0], 0, 10);
  Xml p3(R"(<Shape Type="Polygon" Rx="10" Phase="3.0"/>)");
  // A small phase such as 3.0 is taken as radians, while 90 above is taken as degrees. Read as
  // degrees, 3.0 would put the vertex near (9.99, 0.52) instead of (-9.90, 1.41).
  expect_point(_polygon_geometry(p3.node)->bounds[0], 10 * std::cos(3.0), 10 * std::sin(3.0));

  Xml many(R"(<Shape Type="Polygon" N="1000000" Rx="10"/>)");
  // An excessive count throws, unlike a count that is too small, which quietly gives no record.
  EXPECT_THROW(_polygon_geometry(many.node), LightBurnValueError);
}

TEST(LightBurnBuilders, RectangleSquareCorners) {
  Xml r(R"(<Shape Type="Rect" W="20" H="10"/>)");
  auto g = _rect_geometry(r.node, _identity_xform());
  ASSERT_TRUE(g);
  // The rectangle is centred on its own origin, so W = 20 and H = 10 put the first corner at (-10,
  // -5).
  EXPECT_EQ(g->start, (Point{-10, -5}));
  ASSERT_EQ(g->segments.size(), 4u);
  EXPECT_EQ(g->segments[3].end, (Point{-10, -5}));
  EXPECT_EQ(g->sampled, (std::vector<Point>{{-10, -5}, {10, -5}, {10, 5}, {-10, 5}, {-10, -5}}));
  // Dimension bounds hold the minimum and maximum corners, in that order, and not the outline's
  // vertices.
  EXPECT_EQ(*g->dimension_bounds, (std::vector<Point>{{-10, -5}, {10, 5}}));
  ASSERT_TRUE(g->native_svg);
  EXPECT_EQ(g->native_svg->tag, "rect");
  EXPECT_EQ(g->native_svg->x, -10.0);
  EXPECT_EQ(g->native_svg->y, -5.0);
  EXPECT_EQ(g->native_svg->width, 20.0);
  EXPECT_EQ(g->native_svg->height, 10.0);
  EXPECT_EQ(g->native_svg->rx, 0.0);
  EXPECT_EQ(g->native_svg->ry, 0.0);
}

TEST(LightBurnBuilders, RectangleRoundedCorners) {
  // The radius 5 is cut to half the shorter side, 4 / 2 = 2. The outline then starts where the
  // top-left corner curve ends, at x = -5 + 2 = -3.
  Xml r(R"(<Shape Type="Rect" W="10" H="4" Cr="5"/>)");
  auto g = _rect_geometry(r.node, _identity_xform());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->start, (Point{-3, -2}));
  ASSERT_EQ(g->segments.size(), 8u);
  EXPECT_EQ(g->segments[2].kind, 'L');  // zero-length side kept
  EXPECT_EQ(g->segments[2].end, (Point{5, 0}));
  EXPECT_EQ(g->segments[7].end, g->start);
  // One start point, one sample for each of four sides and 32 for each of four corner curves make
  // 1 + 4 + 128 = 133.
  EXPECT_EQ(g->sampled.size(), 133u);
  EXPECT_EQ(g->sampled.back(), g->start);
  EXPECT_EQ(*g->dimension_bounds, (std::vector<Point>{{-5, -2}, {5, 2}}));
  EXPECT_EQ(g->native_svg->rx, 2.0);
  EXPECT_EQ(g->native_svg->ry, 2.0);

  struct Case {
    std::string xml;
    std::optional<double> rx;  // nullopt: no record
  };
  // A blank Cr means square corners, but an unreadable or clearly negative one rejects the shape;
  // values within rounding noise of zero count as 0. A blank W also rejects the shape, even with a
  // usable Width beside it, which differs from how _number_attr treats blanks.
  const std::vector<Case> cases{
      {R"(<Shape Type="Rect" W="20" H="10" Cr=""/>)", 0.0},
      {R"(<Shape Type="Rect" W="20" H="10" Cr="-0.5"/>)", std::nullopt},
      {R"(<Shape Type="Rect" W="20" H="10" Cr="-1e-13"/>)", 0.0},
      {R"(<Shape Type="Rect" W="20" H="10" Cr="1e-13"/>)", 0.0},
      {R"(<Shape Type="Rect" W="20" H="10" Cr="abc"/>)", std::nullopt},
      {R"(<Shape Type="Rect" W="20" H="10" CornerRadius="3"/>)", 3.0},
      {R"(<Shape Type="Rect" W="" Width="30" H="10"/>)", std::nullopt},
      {R"(<Shape Type="Rect" Width="30" Height="10"/>)", 0.0},
      {R"(<Shape Type="Rect" W="0" H="10"/>)", std::nullopt},
      {R"(<Shape Type="Rect" H="10"/>)", std::nullopt},
      {R"(<Shape Type="Rect" W="inf" H="10"/>)", std::nullopt},
  };
  for (const Case& c : cases) {
    Xml x(c.xml);
    auto rec = _rect_geometry(x.node, _identity_xform());
    // Presence is asserted first, because the radius is compared only for cases that have a
    // record.
    ASSERT_EQ(rec.has_value(), c.rx.has_value()) << c.xml;
    if (rec) {
      EXPECT_EQ(rec->native_svg->rx, c.rx) << c.xml;
    }
  }
}

TEST(LightBurnBuilders, RectangleExactExtents) {
  const double c45 = std::cos(M_PI / 4), s45 = std::sin(M_PI / 4);
  const Matrix rot45{c45, s45, -s45, c45, 0, 0};
  auto square = _affine_rounded_rect_dimension_bounds(20, 10, 0.0, rot45);
  // The corner (10, -5) or its opposite reaches farthest in x after the turn, at 10 * c45 + 5 *
  // s45 = 15 * c45, about 10.61.
  EXPECT_NEAR(square[1][0], 15 * c45, 1e-12);
  EXPECT_NEAR(square[1][1], 15 * c45, 1e-12);
  auto rounded = _affine_rounded_rect_dimension_bounds(20, 10, 5.0, rot45);
  // Shrinking the half sizes 10 and 5 by the radius leaves a core of 5 and 0. Its rotated extent
  // is 5 * c45, and the corner circle adds 5 in every direction, giving about 8.54.
  EXPECT_NEAR(rounded[1][0], 5 * c45 + 5, 1e-12);
  EXPECT_NEAR(rounded[0][1], -(5 * c45 + 5), 1e-12);
  EXPECT_EQ(_affine_rounded_rect_dimension_bounds(20, 10, 5.0, _identity_xform()),
            (std::vector<Point>{{-10, -5}, {10, 5}}));
  // A mirror changes nothing.
  EXPECT_EQ(_affine_rounded_rect_dimension_bounds(20, 10, 2.0, {-1, 0, 0, 1, 3, 4}),
            _affine_rounded_rect_dimension_bounds(20, 10, 2.0, {1, 0, 0, 1, 3, 4}));
  // The rotated rounded rectangle's record uses the exact extents, not its Bezier samples.
  Xml r(R"(<Shape Type="Rect" W="20" H="10" Cr="5"/>)");
  auto g = _rect_geometry(r.node, rot45);
  EXPECT_EQ(*g->dimension_bounds, rounded);
}

TEST(LightBurnBuilders, EllipseRecord) {
  Xml e(R"(<Shape Type="Ellipse" Rx="5" Ry="3"/>)");
  auto g = _ellipse_geometry(e.node, _identity_xform());
  ASSERT_TRUE(g);
  // The outline starts at angle zero and passes through the four axis points in quarter curves,
  // first towards positive y.
  EXPECT_EQ(g->start, (Point{5, 0}));
  ASSERT_EQ(g->segments.size(), 4u);
  EXPECT_EQ(g->segments[0].end, (Point{0, 3}));
  EXPECT_EQ(g->segments[1].end, (Point{-5, 0}));
  EXPECT_EQ(g->segments[2].end, (Point{0, -3}));
  EXPECT_EQ(g->segments[3].end, (Point{5, 0}));
  // The first control point lies straight above the start, at y = 3 * 0.5523 = 1.657, so the curve
  // leaves the start vertically.
  EXPECT_EQ(g->segments[0].control_1, (Point{5, 3 * 0.5522847498307936}));
  // 193 is the start plus 4 * 48 samples: ellipse quarters are sampled more finely than the 32
  // steps of the rounded corners.
  EXPECT_EQ(g->sampled.size(), 193u);
  EXPECT_EQ(g->sampled.back(), g->start);
  EXPECT_EQ(*g->dimension_bounds, (std::vector<Point>{{-5, -3}, {5, 3}}));
  EXPECT_EQ(g->native_svg->tag, "ellipse");
  EXPECT_EQ(g->native_svg->cx, 0.0);
  EXPECT_EQ(g->native_svg->rx, 5.0);
  EXPECT_EQ(g->native_svg->ry, 3.0);

  Xml neg(R"(<Shape Type="Ellipse" Rx="-5" Ry="3"/>)");
  EXPECT_EQ(_ellipse_geometry(neg.node)->sampled, g->sampled);
  // Both radii must be readable under these exact names; one radius, a different case, Radius or a
  // blank value gives no record.
  for (const char* bad : {R"(<Shape Type="Ellipse" Rx="5"/>)", R"(<Shape Type="Ellipse" RX="5" Ry="3"/>)",
                          R"(<Shape Type="Ellipse" Radius="5"/>)", R"(<Shape Type="Ellipse" Rx="" Ry="3"/>)"}) {
    Xml x(bad);
    EXPECT_FALSE(_ellipse_geometry(x.node)) << bad;
  }
  // Rotated a quarter turn and moved: exact extents.
  auto rot = _affine_ellipse_dimension_bounds(10, 5, {0, 1, -1, 0, 100, 50});
  // The quarter turn swaps the half sizes 10 and 5, so x spans 100 - 5 to 100 + 5 and y spans 50 -
  // 10 to 50 + 10.
  EXPECT_EQ(rot, (std::vector<Point>{{95, 40}, {105, 60}}));
  EXPECT_EQ(_affine_ellipse_dimension_bounds(10, 5, _identity_xform()), (std::vector<Point>{{-10, -5}, {10, 5}}));
  // At 30 degrees the Bezier bounds differ slightly from the true ellipse, which the record measures by.
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  Xml e2(R"(<Shape Type="Ellipse" Rx="10" Ry="5"/>)");
  auto r30 = _ellipse_geometry(e2.node, {c, s, -s, c, 0, 0});
  // The half width of a rotated ellipse is the root of (c * 10)^2 + (s * 5)^2 = 75 + 6.25, about
  // 9.01.
  EXPECT_DOUBLE_EQ((*r30->dimension_bounds)[1][0], std::hypot(c * 10, s * 5));
  // The native ellipse keeps its radius from before the transform, so the rotation does not alter
  // it.
  EXPECT_EQ(r30->native_svg->rx, 10.0);
}

TEST(LightBurnBuilders, PathVertexMode) {
  Xml two(R"(<Shape Type="Path"><V vx="0" vy="0"/><V vx="10" vy="0"/></Shape>)");
  auto g = _path_geometry(two.node, _identity_xform());
  ASSERT_TRUE(g);
  // Without a Closed attribute the path is closed, so two vertices give a line out and a line
  // back.
  EXPECT_TRUE(g->closed);
  EXPECT_EQ(g->segments.size(), 2u);
  EXPECT_EQ(g->sampled, (std::vector<Point>{{0, 0}, {10, 0}, {0, 0}}));
  EXPECT_FALSE(g->dimension_bounds);

  // Closed is compared after trimming and without regard to case; these words open the path.
  for (const char* open : {" No ", "FALSE", "0"}) {
    Xml x(std::string(R"(<Shape Closed=")") + open + R"("><V vx="0" vy="0"/><V vx="1" vy="0"/></Shape>)");
    EXPECT_FALSE(_path_geometry(x.node)->closed) << open;
  }
  // Other text, even "off" or an empty value, leaves the path closed.
  for (const char* closed : {"", "off", "yes"}) {
    Xml x(std::string(R"(<Shape Closed=")") + closed + R"("><V vx="0" vy="0"/><V vx="1" vy="0"/></Shape>)");
    EXPECT_TRUE(_path_geometry(x.node)->closed) << closed;
  }

  // c0 on a vertex is the control leaving it, so the middle vertex bends the second segment and
  // the first stays a line.
  Xml curve(R"(<Shape Closed="False"><V vx="0" vy="0"/><V vx="10" vy="0" c0x="12" c0y="5"/>)"
            R"(<V vx="20" vy="0"/></Shape>)");
  auto c = _path_geometry(curve.node);
  ASSERT_EQ(c->segments.size(), 2u);
  EXPECT_EQ(c->segments[0].kind, 'L');
  EXPECT_EQ(c->segments[1].kind, 'C');
  EXPECT_EQ(c->segments[1].control_2, (Point{20, 0}));  // missing incoming control falls back to the anchor
  // One start point, one line end and 32 curve samples make 34.
  EXPECT_EQ(c->sampled.size(), 34u);
  EXPECT_EQ(c->display_bounds->size(), 13u);

  Xml half(R"(<Shape Closed="0"><V vx="0" vy="0" c0x="5"/><V vx="10" vy="0"/></Shape>)");
  // A control needs both coordinates; c0x alone is ignored and the segment stays straight.
  EXPECT_EQ(_path_geometry(half.node)->segments[0].kind, 'L');
  Xml incoming(R"(<Shape Closed="0"><V vx="0" vy="0"/><V vx="10" vy="0" c1x="8" c1y="4"/></Shape>)");
  auto in = _path_geometry(incoming.node);
  EXPECT_EQ(in->segments[0].kind, 'C');
  // An incoming control alone makes a curve, and the missing outgoing one falls back to the
  // starting anchor.
  EXPECT_EQ(in->segments[0].control_1, (Point{0, 0}));

  // The unreadable vertex is dropped, which leaves one vertex, too few for a record.
  Xml one(R"(<Shape><V vx="0" vy="0"/><V vx="abc" vy="0"/></Shape>)");
  EXPECT_FALSE(_path_geometry(one.node));
  Xml bad_control(R"(<Shape><V vx="0" vy="0" c0x="1" c0y="zz"/><V vx="1" vy="0"/></Shape>)");
  // A complete control pair with an unreadable number throws, unlike half a pair, which is
  // ignored.
  EXPECT_THROW(_path_geometry(bad_control.node), LightBurnValueError);
}

TEST(LightBurnBuilders, PathPrimitiveMode) {
  const std::string verts = R"(<V vx="0" vy="0"/><V vx="10" vy="0"/><V vx="10" vy="10"/><V vx="0" vy="10"/>)";
  // Primitives refer to vertices by index and must join end to start, here 0 to 1 to 2 to 0. The
  // unknown type "X" is drawn as a line.
  Xml chain("<Shape Closed=\"false\">" + verts +
            R"(<P T="L" p0="0" p1="1"/><P T="b" p0="1" p1="2"/>)"
            R"(<P T="X" p0="2" p1="0"/></Shape>)");
  auto g = _path_geometry(chain.node);
  ASSERT_EQ(g->segments.size(), 3u);
  EXPECT_EQ(g->segments[1].kind, 'C');  // "b" upper-cased; no controls: a straight cubic
  EXPECT_EQ(g->segments[1].control_1, (Point{10, 0}));
  EXPECT_EQ(g->segments[2].kind, 'L');
  EXPECT_EQ(g->segments[2].end, (Point{0, 0}));
  EXPECT_TRUE(g->closed);  // the chain returns to its start; Closed is not read

  // The second primitive starts at 2 while the first ended at 1. Since the chain is broken, all
  // primitives are set aside and the vertices are joined in order.
  Xml broken("<Shape Closed=\"false\">" + verts + R"(<P p0="0" p1="1"/><P p0="2" p1="3"/></Shape>)");
  auto b = _path_geometry(broken.node);
  EXPECT_EQ(b->segments.size(), 3u);  // vertex mode, open
  EXPECT_FALSE(b->closed);
  // Index 9 does not exist, so that primitive is dropped; the two left over do not join, which
  // again leads to vertex mode.
  Xml out_of_range("<Shape>" + verts + R"(<P p0="0" p1="1"/><P p0="1" p1="9"/><P p0="2" p1="3"/></Shape>)");
  EXPECT_EQ(_path_geometry(out_of_range.node)->segments.size(), 4u);  // vertex mode, closed

  // Indices count the vertices kept after unreadable ones are dropped, so index 1 is (5, 0) and
  // index 2 is (5, 5).
  Xml skipped(R"(<Shape><V vx="0" vy="0"/><V vx="abc" vy="0"/><V vx="5" vy="0"/><V vx="5" vy="5"/>)"
              R"(<P p0="0" p1="1"/><P p0="1" p1="2"/><P p0="2" p1="3"/></Shape>)");
  auto s = _path_geometry(skipped.node);
  ASSERT_EQ(s->segments.size(), 2u);  // p1="3" dropped: only three kept vertices
  EXPECT_EQ(s->segments[1].end, (Point{5, 5}));
  EXPECT_FALSE(s->closed);
  // The fractional index leaves no usable primitive, so the four vertices form a closed outline.
  Xml frac("<Shape>" + verts + R"(<P p0="1.5" p1="2"/></Shape>)");
  EXPECT_EQ(_path_geometry(frac.node)->segments.size(), 4u);
}

TEST(LightBurnBuilders, StarWorkedExamples) {
  Xml plain(R"(<Shape Type="Star" N="5" Rx="10"/>)");
  auto g = _star_geometry(plain.node, _identity_xform());
  ASSERT_TRUE(g);
  // Tips at radius 10 alternate with inner points at the default ratio 0.5, in 36 degree steps
  // from -90. Point 1 is at -54 degrees: (5 cos 54, -5 sin 54) = (2.9389, -4.0451).
  const std::vector<Point> expected{
      {0, -10}, {2.9389, -4.0451}, {9.5106, -3.0902}, {4.7553, 1.5451},   {5.8779, 8.0902},
      {0, 5},   {-5.8779, 8.0902}, {-4.7553, 1.5451}, {-9.5106, -3.0902}, {-2.9389, -4.0451}};
  ASSERT_EQ(g->bounds.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) expect_point(g->bounds[i], expected[i][0], expected[i][1], 5e-5);
  EXPECT_NE(g->bounds[0][0], 0.0);
  EXPECT_NEAR(g->bounds[0][0], 6.1e-16, 1e-17);
  EXPECT_EQ(g->segments.size(), 10u);
  EXPECT_EQ(g->segments.back().end, g->start);
  EXPECT_EQ(g->sampled.size(), 11u);
  EXPECT_FALSE(g->native_svg);

  Xml dual(R"(<Shape Type="Star" N="4" Rx="10" Ra="0.4" Ra2="0.7"/>)");
  auto d = _star_geometry(dual.node, _identity_xform());
  ASSERT_TRUE(d);
  // A second ratio gives four points per tip, with radii repeating as 10, 4, 7, 4; four tips make
  // 16 points.
  ASSERT_EQ(d->bounds.size(), 16u);
  expect_point(d->bounds[0], 0, -10);
  expect_point(d->bounds[1], 1.5307, -3.6955, 5e-5);
  expect_point(d->bounds[2], 4.9497, -4.9497, 5e-5);
  expect_point(d->bounds[3], 3.6955, -1.5307, 5e-5);
  expect_point(d->bounds[4], 10, 0);
}

TEST(LightBurnBuilders, StarParameters) {
  // Returns the number of outline points, or 0 for no record; a plain star has twice as many
  // points as tips.
  auto count = [](const std::string& attrs) -> size_t {
    Xml x("<Shape Type=\"Star\" Rx=\"10\" " + attrs + "/>");
    auto g = _star_geometry(x.node);
    return g ? g->bounds.size() : 0;
  };
  EXPECT_EQ(count(""), 10u);
  EXPECT_EQ(count(R"(N="abc" Points="6")"), 12u);
  EXPECT_EQ(count(R"(N="1.5")"), 4u);
  // Both 1.5 and 2.5 round half to even to 2 tips, which is accepted and gives 4 points; a count
  // of 1 is not.
  EXPECT_EQ(count(R"(N="2.5")"), 4u);
  EXPECT_EQ(count(R"(N="1")"), 0u);
  EXPECT_EQ(count(R"(Points="7" Sides="3")"), 14u);
  EXPECT_EQ(count(R"(Bulge="0")"), 10u);
  EXPECT_EQ(count(R"(Bulge="1e-13")"), 10u);
  // A bulge beyond rounding noise, of either sign and under either name, gives no record instead
  // of a straight-edged star.
  EXPECT_EQ(count(R"(Bulge="0.01")"), 0u);
  EXPECT_EQ(count(R"(Bu="-0.01")"), 0u);
  EXPECT_EQ(count(R"(Dual=" TRUE ")"), 20u);
  EXPECT_EQ(count(R"(Dual="on")"), 10u);
  // The presence of a second ratio makes the star dual even though Dual says "0".
  EXPECT_EQ(count(R"(Ratio2="0.8" Dual="0")"), 20u);
  EXPECT_THROW(count(R"(N="100000")"), LightBurnValueError);

  auto first_inner = [](const std::string& attrs) {
    Xml x("<Shape Type=\"Star\" N=\"4\" Rx=\"10\" Phase=\"0\" " + attrs + "/>");
    auto g = _star_geometry(x.node);
    return std::hypot(g->bounds[1][0], g->bounds[1][1]);
  };
  // The ratio 5 is clamped to 0.999, giving 9.99, and 0 is raised to 0.001, giving 0.01.
  EXPECT_NEAR(first_inner(R"(Ratio="5")"), 9.99, 1e-12);
  EXPECT_NEAR(first_inner(R"(Ratio="0")"), 0.01, 1e-12);
  EXPECT_NEAR(first_inner(R"(Ratio="abc" InnerRatio="0.3")"), 3.0, 1e-12);
  EXPECT_NEAR(first_inner(""), 5.0, 1e-12);

  auto radii = [](const std::string& attrs) -> std::optional<Point> {
    Xml x("<Shape Type=\"Star\" N=\"4\" Phase=\"0\" " + attrs + "/>");
    auto g = _star_geometry(x.node);
    if (!g) return std::nullopt;
    // With four tips and phase 0, point 0 lies on the x axis and point 2 on the y axis, so their
    // coordinates are the two radii.
    return Point{g->bounds[0][0], g->bounds[2][1]};  // tips at 0 and 90 degrees
  };
  auto near = [](std::optional<Point> p, double rx, double ry) {
    // A fatal assertion returns from this lambda alone, which is enough to protect the
    // dereferences below.
    ASSERT_TRUE(p);
    EXPECT_NEAR((*p)[0], rx, 1e-12);
    EXPECT_NEAR((*p)[1], ry, 1e-12);
  };
  near(radii(R"(Rx="-10")"), 10, 10);
  near(radii(R"(Rx="10" Ry="4")"), 10, 4);
  near(radii(R"(W="20" H="10")"), 10, 5);
  EXPECT_FALSE(radii(R"(W="20")"));
  // A zero radius counts as absent and half the matching size replaces it: W = 20 gives 10 here,
  // and H = 8 gives 4 below.
  near(radii(R"(Rx="0" Ry="3" W="20")"), 10, 3);
  near(radii(R"(Rx="5" Ry="0" H="8")"), 5, 4);

  auto tip = [](const std::string& phase) {
    Xml x("<Shape Type=\"Star\" Rx=\"10\" Phase=\"" + phase + "\"/>");
    return _star_geometry(x.node)->bounds[0];
  };
  expect_point(tip("3"), 10 * std::cos(3.0), 10 * std::sin(3.0));
  // 3 is read as radians and 7 as degrees, as the polygon phase tells them apart by size; 7
  // degrees puts the tip near (9.93, 1.22).
  expect_point(tip("7"), 10 * std::cos(7 * M_PI / 180), 10 * std::sin(7 * M_PI / 180));
  expect_point(tip("-90"), 0, -10);
  expect_point(tip("90"), 0, 10);

  // Dual by type, with a blank or an underscore; without a second ratio all inner points lie on the first.
  for (const char* type : {"Dual Star", "dual_star"}) {
    Xml x(std::string("<Shape Type=\"") + type + "\" N=\"3\" Rx=\"10\"/>");
    auto g = _star_geometry(x.node);
    ASSERT_EQ(g->bounds.size(), 12u) << type;
    EXPECT_NEAR(std::hypot(g->bounds[2][0], g->bounds[2][1]), 5.0, 1e-12);
  }
  // Matrix given: the element's own XForm is not read.
  Xml own(R"(<Shape Type="Star" Rx="10"><XForm>1 0 0 1 100 0</XForm></Shape>)");
  EXPECT_NEAR(_star_geometry(own.node)->start[0], 100.0, 1e-9);
  EXPECT_NEAR(_star_geometry(own.node, _identity_xform())->start[0], 0.0, 1e-9);
}
