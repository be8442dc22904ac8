// Number texts, the SVG frame, the shape tree walk and the SVG payload's exact text.
#include <cmath>
#include <limits>

#include "test_support.hpp"

using namespace movra::lightburn;
using lbtest::Xml;

namespace {

// Puts the root element around the shapes and nothing else. The text isn't escaped or checked, so
// a caller passes ready XML; tests that need a broken or prefixed document write out the whole
// string themselves.
std::string doc(const std::string& shapes) { return "<LightBurnShapes>" + shapes + "</LightBurnShapes>"; }

// Turns the expected failure into text that can be compared. If the build succeeds, the result is
// "(no error)", which matches no expected message, so the test fails with a readable difference.
// An exception that isn't a LightBurnValueError passes straight through.
std::string payload_error(const std::string& xml) {
  try {
    build_svg_payload(xml);
  } catch (const LightBurnValueError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(LightBurnNumbers, FmtTable) {
  // Rounding is to ten decimals, after which trailing zeros and a bare point go: 12.5 stays short
  // and 1/3 keeps ten digits. The trimming must stop at the point, or 100 would become 1. The
  // minus sign survives rounding to zero, so -1e-11 gives "-0", and 1e20 is written without an
  // exponent.
  const std::vector<std::pair<double, std::string>> cases{
      {12.5, "12.5"},
      {3, "3"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333"},
      {2.0 / 3.0, "0.6666666667"},
      {0.00000000005, "0.0000000001"},
      {0.00000000001, "0"},
      {-0.00000000001, "-0"},
      {-0.0, "-0"},
      {-12.25, "-12.25"},
      {1e20, "100000000000000000000"},
      {20.0, "20"},
      {0.5, "0.5"},
      {7, "7"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(_fmt(value), text) << value;
}

TEST(LightBurnNumbers, VisibleDimensionRounding) {
  // Three decimals, decided by the value the double really holds. 0.0625 is exactly representable,
  // so it is a true tie and goes to the even digit, 0.062, where rounding half away from zero
  // would give 0.063. 1.0005 is stored slightly below the tie and drops to 1.0.
  const std::vector<std::pair<double, double>> cases{
      {7.211, 7.211},  {12.3456, 12.346},     {7.2115, 7.212}, {1.0005, 1.0},
      {0.0625, 0.062}, {25.4000000001, 25.4}, {7.2114, 7.211}, {0.0635, 0.064},
  };
  for (const auto& [value, rounded] : cases) EXPECT_EQ(_stabilize_lightburn_visible_dimension(value), rounded) << value;
}

TEST(LightBurnFrame, SvgPointsAndMatrix) {
  // The second and third arguments are the drawing's smallest x and largest y. The result is x -
  // min_x and max_y - y, which flips the y axis: (30, 20) becomes 30 - 10 = 20 and 50 - 20 = 30.
  EXPECT_EQ(_to_svg_point({10, 50}, 10, 50), (Point{0, 0}));
  EXPECT_EQ(_to_svg_point({30, 20}, 10, 50), (Point{20, 30}));
  EXPECT_EQ(_to_svg_point({15, 23}, 10, 50)[1], 30.0 - 3.0);  // 3 mm above min_y = 20
  // The same mapping as _to_svg_point in matrix form: x' = x - 10 and y' = -y + 50. The two must
  // agree, because native elements are placed by the matrix and paths by converted points.
  Matrix m = _world_to_svg_matrix(_identity_xform(), 10, 50);
  EXPECT_EQ(m, (Matrix{1.0, 0.0, 0.0, -1.0, -10.0, 50.0}));
  NativeSvg r{"rect", {}, {}, -1.0, -1.0, 2.0, 2.0, 0.0, 0.0, _identity_xform()};
  EXPECT_NE(_serialize_native_svg(r, 10, 50)->find("transform=\"matrix(1 0 0 -1 -10 50)\""), std::string::npos);
  // Mirrored in x: the second number is a negative zero, written "-0".
  Matrix mirrored = _world_to_svg_matrix({-1.0, 0.0, 0.0, 1.0, 0.0, 0.0}, 0, 0);
  // Comparing with == can't see this, since -0.0 equals 0.0. The sign has to be tested by itself
  // because it shows up in the written text.
  EXPECT_TRUE(std::signbit(mirrored[1]));
  r.matrix = {-1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  EXPECT_NE(_serialize_native_svg(r, 0, 0)->find("matrix(-1 -0 0 -1 0 0)"), std::string::npos);
  // Just the tag changes here, so the empty result comes from the tag and not from the numbers.
  r.tag = "polygon";
  EXPECT_FALSE(_serialize_native_svg(r, 0, 0));

  // The extremes come from different points: max_x from the first, min_x and max_y from the
  // second, min_y from the third. Each axis has to be tracked separately.
  Extents e = _extents({{3, 4}, {-1, 9}, {2, -2}});
  EXPECT_EQ(e.min_x, -1);
  EXPECT_EQ(e.max_x, 3);
  EXPECT_EQ(e.min_y, -2);
  EXPECT_EQ(e.max_y, 9);
}

TEST(LightBurnFrame, SerializeGeometryExample) {
  // The last argument closes the outline.
  auto g = _polyline_geometry({{90, 45}, {110, 45}, {110, 55}, {90, 55}}, _identity_xform(), true);
  // With min_x 90 and max_y 55, the first point (90, 45) becomes (0, 10). The closing side is
  // written out as "L 0 10" before the Z, so the path returns to its start explicitly.
  EXPECT_EQ(_serialize_geometry(*g, 90, 55), "M 0 10 L 20 10 L 20 0 L 0 0 L 0 10 Z");
}

TEST(LightBurnPayload, GoldenRectangle) {
  // The rectangle is centred on its own origin, so the shift to (100, 50) covers x 90 to 110 and y
  // 45 to 55. The written matrix therefore ends in 100 - 90 = 10 and 55 - 50 = 5, while x and y
  // stay at the local -10 and -5.
  SvgPayload p = build_svg_payload(doc(R"(<Shape Type="Rect" W="20" H="10"><XForm>1 0 0 1 100 50</XForm></Shape>)"));
  EXPECT_EQ(
      p.svg_content,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20.0000000000mm\" height=\"10.0000000000mm\" "
      "viewBox=\"0 0 20.0000000000 10.0000000000\">\n"
      "  <rect x=\"-10\" y=\"-5\" width=\"20\" height=\"10\" rx=\"0\" ry=\"0\" transform=\"matrix(1 0 0 -1 10 5)\" "
      "fill=\"none\" stroke=\"#000000\" />\n"
      "</svg>\n");
  // Vectors are scaled to 0..1 on each axis separately, so the 20 by 10 rectangle fills the unit
  // square and its proportions survive only in aspect_ratio. A closed outline repeats its first
  // point. Comparing the dumped text also fixes the key order.
  EXPECT_EQ(p.vec_data.dump(),
            R"({"vectors":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],[0.0,0.0]]],"aspect_ratio":2.0})");
  EXPECT_EQ(p.raw_width_mm, 20.0);
  EXPECT_EQ(p.raw_height_mm, 10.0);
  EXPECT_EQ(p.shape_count, 1);
}

TEST(LightBurnPayload, GoldenEllipse) {
  SvgPayload p = build_svg_payload(doc(R"(<Shape Type="Ellipse" Rx="10" Ry="5"><XForm>1 0 0 1 0 0</XForm></Shape>)"));
  EXPECT_EQ(p.svg_content,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20.0000000000mm\" height=\"10.0000000000mm\" "
            "viewBox=\"0 0 20.0000000000 10.0000000000\">\n"
            "  <ellipse cx=\"0\" cy=\"0\" rx=\"10\" ry=\"5\" transform=\"matrix(1 0 0 -1 10 5)\" fill=\"none\" "
            "stroke=\"#000000\" />\n"
            "</svg>\n");
  ASSERT_EQ(p.vec_data["vectors"].size(), 1u);
  // The vector data holds a sampled outline even though the SVG has a native ellipse. Changing how
  // finely curves are sampled changes this count.
  EXPECT_EQ(p.vec_data["vectors"][0].size(), 193u);
  // The outline starts at the rightmost point, (10, 0): (10 + 10) / 20 = 1.0 across and (0 + 5) /
  // 10 = 0.5 up.
  EXPECT_EQ(p.vec_data["vectors"][0][0], ordered_json::parse("[1.0, 0.5]"));
}

TEST(LightBurnPayload, GoldenPathDocument) {
  // An open path with one curve whose extremes lie on its anchors, and a closed triangle.
  SvgPayload p = build_svg_payload(doc(
      R"(<Shape Type="Path" Closed="False"><V vx="0" vy="0" c0x="10" c0y="0"/><V vx="20" vy="10" c1x="20" c1y="0"/>)"
      R"(<V vx="20" vy="20"/></Shape>)"
      R"(<Shape Type="Path"><V vx="5" vy="5"/><V vx="15" vy="5"/><V vx="10" vy="12.5"/></Shape>)"));
  // c0 is the handle leaving a vertex and c1 the one arriving at it, so the curve uses c0 of the
  // first V and c1 of the second: (10, 0) and (20, 0) become "10 20" and "20 20". Closed="False"
  // leaves out the Z; the triangle has no Closed attribute and is closed.
  EXPECT_EQ(p.svg_content,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20.0000000000mm\" height=\"20.0000000000mm\" "
            "viewBox=\"0 0 20.0000000000 20.0000000000\">\n"
            "  <path d=\"M 0 20 C 10 20 20 20 20 10 L 20 0\" fill=\"none\" stroke=\"#000000\" />\n"
            "  <path d=\"M 5 15 L 15 15 L 10 7.5 L 5 15 Z\" fill=\"none\" stroke=\"#000000\" />\n"
            "</svg>\n");
  EXPECT_EQ(p.shape_count, 2);
  // A straight side adds one point, as the triangle below shows. Of the 34 points, one is the
  // start and one ends the line, which leaves 32 for the curve.
  EXPECT_EQ(p.vec_data["vectors"][0].size(), 34u);
  // Scaling uses the extents of the whole drawing, not of the single shape: 5 / 20 = 0.25 and 12.5
  // / 20 = 0.625. The y axis still points up here, unlike in the SVG text.
  EXPECT_EQ(p.vec_data["vectors"][1].dump(), "[[0.25,0.25],[0.75,0.25],[0.5,0.625],[0.25,0.25]]");
}

TEST(LightBurnPayload, RoundedSizeAndUnroundedViewBox) {
  SvgPayload p = build_svg_payload(doc(R"(<Shape Type="Rect" W="7.2114" H="3"/>)"));
  EXPECT_EQ(p.raw_width_mm, 7.211);
  EXPECT_NE(p.svg_content.find("width=\"7.2110000000mm\" height=\"3.0000000000mm\" viewBox=\"0 0 7.2114000000 "
                               "3.0000000000\""),
            std::string::npos);
  // The ratio is taken from the rounded width, 7.211, and not from the 7.2114 in the viewBox.
  EXPECT_EQ(p.vec_data["aspect_ratio"].get<double>(), 7.211 / 3.0);
}

TEST(LightBurnPayload, ErrorMessagesInOrder) {
  const std::string rect = R"(<Shape Type="Rect" W="20" H="10"/>)";
  // Unsupported comes first, even beside usable shapes; names distinct and sorted.
  EXPECT_EQ(payload_error(doc(rect + R"(<Shape Type="B"/><Shape Type="A"/><Shape Type="B"/>)")),
            "Unsupported LightBurn shape type(s): A, B");
  // Names are reported untrimmed and sorted by character code: the space comes before "B", and "B"
  // before "b". Names differing in case count as two.
  EXPECT_EQ(payload_error(doc(R"(<Shape Type="b"/><Shape Type="B"/><Shape Type=" Text "/>)")),
            "Unsupported LightBurn shape type(s):  Text , B, b");
  // An empty Type is reported as an empty name, so the message ends after the colon and space. A
  // missing Type is named differently; see UnsupportedNames.
  EXPECT_EQ(payload_error(doc(R"(<Shape Type=""/>)")), "Unsupported LightBurn shape type(s): ");
  // Then no geometry at all.
  EXPECT_EQ(payload_error(doc("")), "No LightBurn vector geometry was found.");
  // An empty group is a known type, so it falls through to the second check.
  EXPECT_EQ(payload_error(doc(R"(<Shape Type="Group"/>)")), "No LightBurn vector geometry was found.");
  // Then a drawing without width or height.
  EXPECT_EQ(payload_error(doc(R"(<Shape Type="Line" X1="0" Y1="0" X2="30" Y2="0"/>)")),
            "LightBurn clipboard geometry has invalid dimensions.");
  EXPECT_EQ(payload_error(doc(R"(<Shape Type="Rect" W="20" H="10"><XForm>inf 0 0 1 0 0</XForm></Shape>)")),
            "LightBurn clipboard geometry has invalid dimensions.");
  // Text that doesn't parse raises a different exception type from the one payload_error catches,
  // so these two calls are checked directly.
  EXPECT_THROW(build_svg_payload("<LightBurnShapes><Shape>"), LightBurnXmlError);
  EXPECT_THROW(build_svg_payload(""), LightBurnXmlError);
}

TEST(LightBurnPayload, StarIsWrittenAsPath) {
  // A rectangle plus a star: the star is a path in the SVG, measured by its points.
  SvgPayload p = build_svg_payload(doc(R"(<Shape Type="Rect" W="10" H="10"/><Shape Type="Star" N="5" Rx="2"/>)"));
  EXPECT_EQ(p.shape_count, 2);
  EXPECT_NE(p.svg_content.find("  <path d=\"M "), std::string::npos);
  EXPECT_EQ(p.svg_content.back(), '\n');
}

TEST(LightBurnPayload, EntitiesAreNotExpanded) {
  // If the entity were expanded, the XForm would be a plain shift to (500, 500), the 20 by 10
  // rectangle would build and payload_error would return "(no error)".
  const std::string xml = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY big "1 0 0 1 500 500">]>)"
                          R"(<LightBurnShapes><Shape Type="Rect" W="20" H="10"><XForm>&big;</XForm></Shape>)"
                          R"(</LightBurnShapes>)";
  // The entity stays literal text, so the XForm reads as zeros (a drawing of no size) instead of a shift.
  EXPECT_EQ(payload_error(xml), "LightBurn clipboard geometry has invalid dimensions.");
}

// ---- the shape tree walk

namespace {

// Runs the tree walk alone, without the checks build_svg_payload makes afterwards. Records come
// first and unsupported names second, so a test can look at both even where the full build would
// throw.
std::pair<std::vector<GeometryRecord>, std::vector<std::string>> walk(const std::string& shapes) {
  Xml x(doc(shapes));
  return _collect_geometries(x.node);
}

const std::string PATH2 = R"(<V vx="0" vy="0"/><V vx="1" vy="0"/>)";

}  // namespace

TEST(LightBurnWalk, TopLevelAndSecondList) {
  // All top-level shapes come before those in the first Children list, giving widths 1, 2, 3 where
  // document order would give 1, 3, 2. The second list, with width 9, is not read.
  auto [g, u] = walk(R"(<Shape Type="Rect" W="1" H="1"/><Children><Shape Type="Rect" W="3" H="3"/></Children>)"
                     R"(<Shape Type="Rect" W="2" H="2"/><Children><Shape Type="Rect" W="9" H="9"/></Children>)");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].native_svg->width, 1.0);
  EXPECT_EQ(g[1].native_svg->width, 2.0);
  EXPECT_EQ(g[2].native_svg->width, 3.0);
  EXPECT_TRUE(u.empty());
}

TEST(LightBurnWalk, GroupsComposeTransforms) {
  // The type matches despite its spaces and capitals.
  auto [g, u] = walk(R"(<Shape Type=" GROUP "><XForm>1 0 0 1 10 20</XForm>)" + PATH2 +
                     R"(<Children><Shape Type="Rect" W="4" H="2"><XForm>2 0 0 2 0 0</XForm></Shape></Children>)"
                     R"(</Shape><Shape Type="Group"/><Shape Type="Group"><Children/></Shape>)");
  ASSERT_EQ(g.size(), 1u);  // the group's own V children are ignored; empty groups add nothing
  // The child's matrix applies first, then the group's, so the shift stays (10, 20). Composed the
  // other way round it would be doubled to (20, 40).
  EXPECT_EQ(g[0].native_svg->matrix, (Matrix{2, 0, 0, 2, 10, 20}));
  EXPECT_TRUE(u.empty());
}

TEST(LightBurnWalk, BackupsFirst) {
  auto [g, u] = walk(R"(<Shape Type="Rect" W="20" H="10"><BackupPath>)" + PATH2 + "</BackupPath></Shape>");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_FALSE(g[0].native_svg);  // the backup path, not the rebuilt rectangle

  auto [t, tu] =
      walk(R"(<Shape Type="Text"><BackupPath><Shape Type="Path"><V vx="0" vy="0"/><V vx="5" vy="0"/>)"
           R"(</Shape><Shape Type="Path"><V vx="7" vy="0"/><V vx="9" vy="0"/></Shape></BackupPath></Shape>)");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].start[0], 0.0);
  EXPECT_EQ(t[1].start[0], 7.0);

  // BackupPath records before BackupShape records, whatever the document order; of two Backup only the first.
  auto [o, ou] = walk(R"(<Shape Type="Text"><BackupShape><Shape Type="Rect" W="2" H="2"/></BackupShape>)"
                      R"(<BackupPath><Shape Type="Rect" W="1" H="1"/></BackupPath>)"
                      R"(<Backup><Shape Type="Rect" W="3" H="3"/></Backup><Backup><Shape Type="Rect" W="4" H="4"/>)"
                      R"(</Backup></Shape>)");
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].native_svg->width, 1.0);
  EXPECT_EQ(o[1].native_svg->width, 2.0);
  EXPECT_EQ(o[2].native_svg->width, 3.0);

  // A wrapper's own path comes first, then its Shape children.
  auto [w, wu] = walk(R"(<Shape Type="Text"><BackupPath><V vx="0" vy="0"/><V vx="3" vy="0"/>)"
                      R"(<Shape Type="Rect" W="5" H="5"/></BackupPath></Shape>)");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_FALSE(w[0].native_svg);
  EXPECT_EQ(w[1].native_svg->width, 5.0);

  // Inside a backup an unlisted member is dropped silently; a backup giving nothing lets the builder run.
  auto [d, du] = walk(R"(<Shape Type="Rect" W="6" H="6"><BackupPath><Shape Type="Blob"/></BackupPath></Shape>)");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].native_svg->width, 6.0);
  EXPECT_TRUE(du.empty());

  // Wrapper transforms compose inside backups.
  auto [m, mu] = walk(R"(<Shape Type="Text"><XForm>1 0 0 1 100 0</XForm><BackupPath><XForm>1 0 0 1 10 0</XForm>)"
                      R"(<Shape Type="Rect" W="2" H="2"><XForm>1 0 0 1 1 0</XForm></Shape></BackupPath></Shape>)");
  ASSERT_EQ(m.size(), 1u);
  // All three levels add up: 100 from the shape, 10 from the wrapper and 1 from the inner
  // rectangle.
  EXPECT_EQ(m[0].native_svg->matrix, (Matrix{1, 0, 0, 1, 111, 0}));
}

TEST(LightBurnWalk, UnsupportedNames) {
  EXPECT_EQ(walk(R"(<Shape Type="Text"/>)").second, (std::vector<std::string>{"Text"}));
  EXPECT_EQ(walk(R"(<Shape/>)").second, (std::vector<std::string>{"Unknown"}));
  EXPECT_EQ(walk(R"(<Shape Type=" Text "/>)").second, (std::vector<std::string>{" Text "}));
  // Only the member's type is reported, not the outer shape's.
  EXPECT_EQ(walk(R"(<Shape Type="Outer"><Children><Shape Type="Inner"/></Children></Shape>)").second,
            (std::vector<std::string>{"Inner"}));
  // The builder gives nothing for this star, so its name is reported. The same star with a backup
  // path, below, yields one record and no name.
  auto star = walk(R"(<Shape Type="Star" Bulge="0.3" Rx="5"/>)");
  EXPECT_EQ(star.second, (std::vector<std::string>{"Star"}));
  auto backed = walk(R"(<Shape Type="Star" Bulge="0.3" Rx="5"><BackupPath>)" + PATH2 + "</BackupPath></Shape>");
  EXPECT_EQ(backed.first.size(), 1u);
  EXPECT_TRUE(backed.second.empty());
  // A count without a radius isn't enough to build a Custom shape.
  EXPECT_EQ(walk(R"(<Shape Type="Custom" N="5"/>)").second, (std::vector<std::string>{"Custom"}));
}

TEST(LightBurnWalk, FallbackWrappers) {
  // A wrapper with a Type of its own is built from its attributes, with its XForm composed in.
  auto [g, u] = walk(R"(<Shape Type="Blob"><XForm>1 0 0 1 5 0</XForm><BackupShape Type="Rect" W="8" H="4">)"
                     R"(<XForm>1 0 0 1 0 3</XForm></BackupShape></Shape>)");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].native_svg->matrix, (Matrix{1, 0, 0, 1, 5, 3}));
  EXPECT_TRUE(u.empty());
  // Children of an unlisted shape are full shapes under the shape's matrix; the Children XForm is not applied.
  auto [c, cu] = walk(R"(<Shape Type="Blob"><XForm>1 0 0 1 5 0</XForm><Children><XForm>1 0 0 1 50 50</XForm>)"
                      R"(<Shape Type="Path"><V vx="0" vy="0"/><V vx="1" vy="0"/></Shape>)"
                      R"(<Shape Type="Path"><V vx="2" vy="0"/><V vx="3" vy="0"/></Shape></Children></Shape>)");
  ASSERT_EQ(c.size(), 2u);
  // The shape's shift of 5 is applied. Had the Children shift been added as well, the start would
  // be (55, 50).
  EXPECT_EQ(c[0].start, (Point{5, 0}));
  EXPECT_EQ(c[1].start, (Point{7, 0}));
}

TEST(LightBurnWalk, DispatchByKindAndAttributes) {
  struct Case {
    std::string shape;
    size_t outline_points;  // bounds of the polyline record; 0: nothing drawn
  };
  // A closed outline has as many segments as corners, so the count tells which builder ran. A
  // three-pointed star has 6 corners and its dual form 12, while a plain triangle would have 3.
  // Ratio="" shows that an attribute's presence is enough to choose the star builder.
  const std::vector<Case> cases{
      {R"(<Shape Type="Polygon" Dual="1" Rx="5" N="3"/>)", 12},  // star builder (dual)
      {R"(<Shape Type="Polygon" Ratio="" Rx="5" N="3"/>)", 6},   // star builder
      {R"(<Shape Type="Custom" N="5" R="10"/>)", 5},             // polygon builder
      {R"(<Shape Type="Custom" N="5" Rx="10"/>)", 5},
      {R"(<Shape Type="Custom" Count="5" Rx="10"/>)", 0},
      {R"(<Shape Type="Custom" N="5" RadiusX="10"/>)", 0},
      {R"(<Shape Type="Custom" RA="0.5" Rx="10"/>)", 0},  // RA is read by the builder, not tested
      {R"(<Shape Type="Rect" W="2" H="2"><V vx="0" vy="0"/><V vx="1" vy="1"/></Shape>)", 2},  // V children: path
  };
  for (const Case& c : cases) {
    auto [g, u] = walk(c.shape);
    if (c.outline_points == 0) {
      EXPECT_TRUE(g.empty()) << c.shape;
      // A shape that draws nothing must leave its name behind, so that it isn't lost silently.
      EXPECT_EQ(u.size(), 1u) << c.shape;
    } else {
      ASSERT_EQ(g.size(), 1u) << c.shape;
      EXPECT_EQ(g[0].segments.size(), c.outline_points) << c.shape;
    }
  }
}

TEST(LightBurnWalk, NestingDepthIsCapped) {
  std::string deep = R"(<Shape Type="Rect" W="1" H="1"/>)";
  // Wraps from the inside out. Five levels beyond the cap keep the check independent of exactly
  // where counting starts.
  for (int i = 0; i < MAX_NESTING_DEPTH + 5; ++i)
    deep = R"(<Shape Type="Group"><Children>)" + deep + "</Children></Shape>";
  EXPECT_EQ(payload_error(doc(deep)), "LightBurn clipboard shapes are nested too deeply (at most " +
                                          std::to_string(MAX_NESTING_DEPTH) + " levels).");
  std::string ok = R"(<Shape Type="Rect" W="1" H="1"/>)";
  // Twenty groups must stay within the cap, so lowering MAX_NESTING_DEPTH too far breaks this
  // check. The shape count covers the rectangle and not the groups around it.
  for (int i = 0; i < 20; ++i) ok = R"(<Shape Type="Group"><Children>)" + ok + "</Children></Shape>";
  EXPECT_EQ(build_svg_payload(doc(ok)).shape_count, 1);
  // Backup wrappers count too.
  std::string wrap = R"(<Shape Type="Rect" W="1" H="1"/>)";
  for (int i = 0; i < MAX_NESTING_DEPTH + 5; ++i)
    wrap = R"(<Shape Type="Blob"><BackupPath>)" + wrap + "</BackupPath></Shape>";
  EXPECT_THROW(build_svg_payload(doc(wrap)), LightBurnValueError);
  // A very deep document is refused, not walked level by level down the stack.
  std::string open, close;
  // The two halves are built by appending. Wrapping one string, as above, would copy the whole
  // text on each of the 100000 rounds.
  for (int i = 0; i < 100000; ++i) {
    open += "<Shape Type=\"Group\"><Children>";
    close += "</Children></Shape>";
  }
  EXPECT_THROW(build_svg_payload(doc(open + close)), LightBurnValueError);
}
