/*
 * Checks the SVG parser from small inputs to large: path data, transform lists, lengths and
 * viewports, then whole documents with basic shapes, inherited paint and reused elements. One
 * helper prints a parsed path as a short string of kinds and end points, another wraps markup in a
 * root element and parses it. Element paths come back with transforms and view boxes applied, in
 * pixels at 96 to the inch, which explains the factor 96 / 25.4 for millimetres. Bad path data is
 * cut at the error, while broken XML or transforms throw.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/svg_parser.hpp"

using namespace movra::geometry::svg;

namespace {

// A tolerance of 0 demands the exact value.
void expect_vec(Vec got, double x, double y, double tol = 1e-9) {
  EXPECT_NEAR(got.x, x, tol);
  EXPECT_NEAR(got.y, y, tol);
}

// Curves show only their end point, so control points need checks of their own. %g rounds to six
// digits, and each item ends in a blank that the expected strings must include.
std::string ends(const Path& p) {
  std::string out;
  for (const Segment& s : p) {
    char buf[64];
    const char* k = s.kind == SegmentKind::Move        ? "M"
                    : s.kind == SegmentKind::Line      ? "L"
                    : s.kind == SegmentKind::Close     ? "Z"
                    : s.kind == SegmentKind::Cubic     ? "C"
                    : s.kind == SegmentKind::Quadratic ? "Q"
                                                       : "A";
    std::snprintf(buf, sizeof buf, "%s%g,%g ", k, s.end.x, s.end.y);
    out += buf;
  }
  return out;
}

Document doc(const std::string& body, const std::string& svg_attrs = "") {
  return parse_svg_bytes("<svg xmlns=\"http://www.w3.org/2000/svg\" " + svg_attrs + ">" + body + "</svg>");
}

}  // namespace

TEST(SvgPath, LineCommandsAbsoluteRelativeAndRepeats) {
  // Extra pairs after a move are line steps: in "m10 10 20 0" the second pair leads from (10,10)
  // to (30,10). A sign or a second dot starts a new number, so "1-2-3.5.5" reads as 1, -2, -3.5
  // and 0.5.
  struct {
    const char* d;
    const char* ends;
  } cases[] = {
      {"M 0 0 L 10 0 L 10 10 Z", "M0,0 L10,0 L10,10 Z0,0 "},
      {"m10 10 20 0 0 20 h-20 z", "M10,10 L30,10 L30,30 L10,30 Z10,10 "},
      {"M0,0H5V5H0Z", "M0,0 L5,0 L5,5 L0,5 Z0,0 "},
      {"M1-2-3.5.5", "M1,-2 L-3.5,0.5 "},
      {"M0 0 L1e1 0 l-1E+0,2", "M0,0 L10,0 L9,2 "},
      {"M0 0 L5 0 Z L 5 5", "M0,0 L5,0 Z0,0 M0,0 L5,5 "},  // a command after a close starts a new subpath
      {"M0 0 L5 0 Z m 1 1 l 2 0", "M0,0 L5,0 Z0,0 M1,1 L3,1 "},
      {"M0 0 L5 0 L 7", "M0,0 L5,0 "},  // the malformed tail is dropped
      {"L 5 5 M 0 0", ""},              // data must begin with a move
      {"M 0 0 X 1 1", "M0,0 "},
  };
  for (const auto& c : cases) EXPECT_EQ(ends(parse_path_data(c.d)), c.ends) << c.d;
}

TEST(SvgPath, CurvesAndReflections) {
  Path p = parse_path_data("M0 0 C 0 10 10 10 10 0 S 20 -10 20 0 Q 25 10 30 0 T 40 0");
  ASSERT_EQ(p.size(), 5u);
  // At t = 0.5 the weights are 1, 3, 3, 1 over 8, so y is (0 + 30 + 30 + 0) / 8 = 7.5.
  expect_vec(p[1].point(0.5), 5, 7.5);
  expect_vec(p[2].c1, 10, -10);  // reflection of (10, 10) about (10, 0)
  expect_vec(p[3].point(0.5), 25, 5);
  // T mirrors the quadratic control point (25, 10) about the current point (30, 0).
  expect_vec(p[4].c1, 35, -10);
  expect_vec(p[4].point(0.5), 35, -5);
  Path rel = parse_path_data("m0 0 c0 10 10 10 10 0 s10 -10 10 0");
  // Relative offsets count from the start of the segment, (10, 0), for the control points and the
  // end alike.
  expect_vec(rel[2].c1, 10, -10);
  expect_vec(rel[2].end, 20, 0);
  // S without a preceding curve takes the current point as its first control
  Path s = parse_path_data("M0 0 L 5 0 S 10 10 10 0");
  expect_vec(s[2].c1, 5, 0);
}

TEST(SvgPath, ArcsByEndpointToCentreConversion) {
  Path p = parse_path_data("M 0 0 A 10 10 0 0 1 20 0");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].kind, SegmentKind::Arc);
  // The half circle around (10, 0) passes above the chord, at y = -10, because the sweep flag is 1
  // and y grows downwards.
  expect_vec(p[1].point(0.5), 10, -10);
  // Tolerance 0: the end must be the written point itself, without rounding from the centre form.
  expect_vec(p[1].point(1.0), 20, 0, 0);
  Path small = parse_path_data("M0 0 A 1 1 0 0 0 20 0");  // radii scaled up to fit, other side
  expect_vec(small[1].point(0.5), 10, 10);
  Path large = parse_path_data("M 0 0 a 10 10 0 1 1 10 10");  // large arc: three quarters of a circle
  // The chord is 10 * sqrt(2) long for radius 10, which spans a quarter turn, so the large arc
  // covers the other three quarters. Only the size is checked, not the sign.
  EXPECT_NEAR(std::fabs(large[1].delta), 1.5 * M_PI, 1e-12);
  // rotated ellipse: every point satisfies the ellipse equation in the rotated frame
  Path e = parse_path_data("M 0 0 A 20 10 30 0 1 15 12");
  const Segment& a = e[1];
  for (double t : {0.1, 0.3, 0.7, 0.9}) {
    Vec q = a.point(t);
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    const double dx = q.x - a.centre.x, dy = q.y - a.centre.y;
    // Turns the offset from the centre back by the ellipse's 30 degrees, so the plain equation
    // with 20² = 400 and 10² = 100 applies.
    const double xr = c * dx + s * dy, yr = -s * dx + c * dy;
    EXPECT_NEAR(xr * xr / 400 + yr * yr / 100, 1.0, 1e-9);
  }
  // the centre form meets both endpoints for every flag pair, rotated or not
  for (const char* d : {"M 3 4 A 20 10 30 0 0 15 12", "M 3 4 A 20 10 30 0 1 15 12", "M 3 4 A 20 10 30 1 0 15 12",
                        "M 3 4 A 20 10 30 1 1 15 12", "M 3 4 A 2 1 -70 1 1 15 12"}) {
    const Path path = parse_path_data(d);  // held: the segment is read after this statement
    const Segment& arc = path[1];
    // Values just inside the ends test the centre formula. At t = 1 the stored end point would
    // come back and hide an error in it.
    Vec near_start = arc.point(1e-12), near_end = arc.point(1.0 - 1e-12);
    EXPECT_NEAR(std::hypot(near_start.x - 3, near_start.y - 4), 0.0, 1e-6) << d;
    EXPECT_NEAR(std::hypot(near_end.x - 15, near_end.y - 12), 0.0, 1e-6) << d;
  }
  // a transformed segment is the transform of the segment, curves included
  const Matrix skew = parse_transform("translate(7 -3) skewX(20) rotate(33) scale(2 0.5)");
  for (const char* d : {"M 3 4 A 20 10 30 1 0 15 12", "M 0 0 C 5 9 12 -4 20 3", "M 0 0 Q 5 9 20 3"}) {
    Segment seg = parse_path_data(d)[1];
    // transform() changes the segment in place, so the untransformed one is copied first.
    const Segment orig = seg;
    seg.transform(skew);
    for (double t : {0.0, 0.3, 0.77, 1.0}) {
      const Vec a = skew.apply(orig.point(t)), b = seg.point(t);
      EXPECT_NEAR(a.x, b.x, 1e-9) << d << " " << t;
      EXPECT_NEAR(a.y, b.y, 1e-9) << d << " " << t;
    }
  }
  // A zero radius turns the arc into a straight line.
  EXPECT_EQ(parse_path_data("M 0 0 A 0 5 0 0 1 10 0")[1].kind, SegmentKind::Line);
  EXPECT_EQ(parse_path_data("M 3 3 A 5 5 0 0 1 3 3 L 4 4").size(), 2u);   // a zero-length arc is left out
  // Each flag is a single digit, so "0010 0" reads as flags 0 and 0, then x = 10 and y = 0.
  EXPECT_EQ(ends(parse_path_data("M0 0 a5 5 0 0010 0")), "M0,0 A10,0 ");  // packed flags
}

TEST(SvgTransform, EveryKindAndLists) {
  // In a list the rightmost transform applies first: translate(5,0) scale(2) takes (1,1) to (2,2)
  // and then (7,2), while the reverse order gives (1 + 5) * 2 = 12. Blank text is the identity.
  struct {
    const char* text;
    Vec in;
    double x, y;
  } cases[] = {
      {"matrix(1 2 3 4 5 6)", {1, 1}, 9, 12},
      {"translate(10)", {1, 1}, 11, 1},
      {"translate(10, -5)", {1, 1}, 11, -4},
      {"scale(2)", {1, 3}, 2, 6},
      {"scale(2 -1)", {1, 3}, 2, -3},
      {"rotate(90)", {1, 0}, 0, 1},
      {"rotate(90 10 10)", {20, 10}, 10, 20},
      {"skewX(45)", {0, 2}, 2, 2},
      {"skewY(45)", {2, 0}, 2, 2},
      {"translate(5,0) scale(2)", {1, 1}, 7, 2},
      {"scale(2),translate(5,0)", {1, 1}, 12, 2},
      {"  ", {3, 4}, 3, 4},
  };
  for (const auto& c : cases) {
    Vec got = parse_transform(c.text).apply(c.in);
    EXPECT_NEAR(got.x, c.x, 1e-12) << c.text;
    EXPECT_NEAR(got.y, c.y, 1e-12) << c.text;
  }
  // rotate takes one number or three, since a centre needs both coordinates.
  EXPECT_THROW(parse_transform("rotate(1 2)"), SvgError);
  EXPECT_THROW(parse_transform("spin(3)"), SvgError);
}

TEST(SvgDocument, UnitsViewBoxAndAspect) {
  struct {
    const char* text;
    double px;
  } lengths[] = {{"96", 96}, {"96px", 96}, {"25.4mm", 96}, {"2.54cm", 96}, {"1in", 96}, {"72pt", 96}, {"6pc", 96}};
  for (const auto& l : lengths) EXPECT_NEAR(*parse_length(l.text), l.px, 1e-12) << l.text;
  // A percentage is taken of the second argument. An unknown unit gives no value and does not
  // throw.
  EXPECT_NEAR(*parse_length("50%", 200), 100, 1e-12);
  EXPECT_FALSE(parse_length("12 furlongs").has_value());

  // mm document: one user unit is one millimetre
  Document mm = doc("<rect x='10' y='10' width='20' height='10'/>", "width='100mm' height='50mm' viewBox='0 0 100 50'");
  ASSERT_EQ(mm.elements.size(), 1u);
  Path p = mm.elements[0].path();
  expect_vec(p[0].end, 10 * 96 / 25.4, 10 * 96 / 25.4);
  // meet, centred: a 100 x 100 view box in a 200 x 100 mm viewport is shifted by 50 mm
  Document meet =
      doc("<rect x='0' y='0' width='10' height='10'/>", "width='200mm' height='100mm' viewBox='0 0 100 100'");
  expect_vec(meet.elements[0].path()[0].end, 50 * 96 / 25.4, 0);
  Document none = doc("<rect x='10' y='10' width='10' height='10'/>",
                      "width='200' height='100' viewBox='0 0 100 100' preserveAspectRatio='none'");
  // With "none" each axis has its own scale, 200/100 = 2 across and 100/100 = 1 down.
  expect_vec(none.elements[0].path()[0].end, 20, 10);
  Document one_side = doc("<rect x='10' y='10' width='10' height='10'/>", "width='50mm' viewBox='0 0 100 50'");
  // With the height left out, the given width sets both scales: 50 mm over 100 units is 0.5 mm per
  // unit, so 10 becomes 5 mm.
  expect_vec(one_side.elements[0].path()[0].end, 5 * 96 / 25.4, 5 * 96 / 25.4);
  Document offset = doc("<rect x='10' y='10' width='10' height='10'/>", "viewBox='5 5 100 100'");
  expect_vec(offset.elements[0].path()[0].end, 5, 5);
  Document nested =
      doc("<g transform='translate(10 0)'><svg x='5' y='5' width='20' height='20' viewBox='0 0 10 10'>"
          "<rect x='1' y='1' width='2' height='2'/></svg></g>");
  // The inner view box doubles, 20/10 = 2, before the offsets are added: x = 10 + 5 + 1*2 = 17 and
  // y = 5 + 2 = 7.
  expect_vec(nested.elements[0].path()[0].end, 17, 7);
}

TEST(SvgDocument, BasicShapes) {
  Document d =
      doc("<rect x='0' y='0' width='10' height='6' rx='2'/>"
          "<circle cx='5' cy='5' r='5'/>"
          "<ellipse cx='0' cy='0' rx='4' ry='2'/>"
          "<line x1='0' y1='0' x2='3' y2='4'/>"
          "<polyline points='0,0 10,0 10,10'/>"
          "<polygon points='0 0 10 0 10 10 5'/>"
          "<rect width='0' height='5'/>"
          "<circle r='-1'/>");
  // The zero-width rect and the negative circle still count as elements, so later ones keep their
  // index. They merely have empty paths.
  ASSERT_EQ(d.elements.size(), 8u);
  const char* kinds[] = {"Rect", "Circle", "Ellipse", "SimpleLine", "Polyline", "Polygon", "Rect", "Circle"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(d.elements[i].kind, kinds[i]);
  Path rect = d.elements[0].path();
  int arcs = 0;
  for (auto& s : rect) arcs += s.kind == SegmentKind::Arc;
  EXPECT_EQ(arcs, 4);  // ry follows rx
  // The outline starts after the rounded corner, one radius in from the left.
  expect_vec(rect[0].end, 2, 0);
  Path circle = d.elements[1].path();
  for (const Segment& s : circle) {
    if (s.kind == SegmentKind::Arc) {
      EXPECT_NEAR(std::hypot(s.point(0.37).x - 5, s.point(0.37).y - 5), 5, 1e-12);
    }
  }
  EXPECT_EQ(ends(d.elements[3].path()), "M0,0 L3,4 ");
  EXPECT_EQ(ends(d.elements[4].path()), "M0,0 L10,0 L10,10 ");
  EXPECT_EQ(ends(d.elements[5].path()), "M0,0 L10,0 L10,10 Z0,0 ");  // the odd number is dropped
  EXPECT_TRUE(d.elements[6].path().empty());
  EXPECT_TRUE(d.elements[7].path().empty());
}

TEST(SvgDocument, OrderSkippedSubtreesAndOwnAttributes) {
  // Group attributes are not the element's own; inherited paint is a property.
  Document d =
      doc("<defs><rect id='hidden' width='5' height='5'/></defs>"
          "<g id='engrave' class='logo' fill='red' style='stroke:blue'>"
          "<rect id='r1' width='5' height='5' stroke-width='0.5mm' style='fill-rule:evenodd'/></g>"
          "<text><tspan>no</tspan></text><path id='p' d='M0 0 L1 1'/>");
  ASSERT_EQ(d.elements.size(), 2u);
  const Element& r = d.elements[0];
  EXPECT_EQ(*r.attribute("id"), "r1");
  EXPECT_EQ(r.attribute("class"), nullptr);
  EXPECT_EQ(*r.property("id"), "r1");
  EXPECT_EQ(r.property("class"), nullptr);
  EXPECT_EQ(*r.property("fill"), "red");
  EXPECT_EQ(*r.property("stroke"), "blue");
  EXPECT_EQ(*r.property("fill_rule"), "evenodd");
  EXPECT_EQ(*r.attribute("stroke-width"), "0.5mm");
  // The property is in pixels, 0.5 * 96 / 25.4 or about 1.89, while the attribute keeps "0.5mm".
  EXPECT_NEAR(std::stod(*r.property("stroke_width")), 0.5 * 96 / 25.4, 1e-12);
  EXPECT_EQ(d.elements[1].kind, "Path");
}

TEST(SvgDocument, RefusesUnsafeOrBrokenInput) {
  // A DTD entity is never expanded.
  Document ent = parse_svg_bytes(
      "<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY big 'AAAAAAAAAA'>]>"
      "<svg xmlns='http://www.w3.org/2000/svg'><rect id='&big;' width='1' height='1'/></svg>");
  ASSERT_EQ(ent.elements.size(), 1u);
  EXPECT_EQ(ent.elements[0].attribute("id")->find("AAAA"), std::string::npos);

  std::string deep = "<svg xmlns='http://www.w3.org/2000/svg'>";
  // The tags are balanced, so depth alone can cause the refusal.
  for (int i = 0; i < 300; ++i) deep += "<g>";
  for (int i = 0; i < 300; ++i) deep += "</g>";
  deep += "</svg>";
  try {
    parse_svg_bytes(deep);
    FAIL() << "deep nesting accepted";
  } catch (const SvgError& e) {
    EXPECT_NE(std::string(e.what()).find("deeper than 256 levels"), std::string::npos);
  }
  EXPECT_THROW(parse_svg_bytes("<svg><rect></svg>"), SvgError);
  EXPECT_THROW(parse_svg_bytes("<html/>"), SvgError);
  EXPECT_THROW(parse_svg_bytes("<svg><rect transform='rotate(' width='1' height='1'/></svg>"), SvgError);
  // an <image> is neither loaded nor drawn
  Document img = doc("<image href='file:///etc/passwd' width='10' height='10'/><rect width='1' height='1'/>");
  EXPECT_EQ(img.elements.size(), 1u);
}

TEST(SvgDocument, UseDrawsItsTargetAgain) {
  Document d =
      doc("<defs><rect id='tile' width='10' height='5'/><g id='pair'><use href='#tile'/>"
          "<use xlink:href='#tile' x='20' xmlns:xlink='http://www.w3.org/1999/xlink'/></g></defs>"
          "<use href='#pair' transform='translate(100 0)' y='50' fill='red'/>"
          "<g id='loop'><use href='#loop'/></g>"
          "<use href='other.svg#tile'/><use href='#missing'/>"
          "<symbol id='sym' viewBox='0 0 10 10'><circle cx='5' cy='5' r='5'/></symbol>"
          "<use href='#sym' width='20' height='20'/>");
  // Two tiles come through the pair and one circle through the symbol. The loop, the reference to
  // another file, the missing id and the symbol where it stands draw nothing.
  ASSERT_EQ(d.elements.size(), 3u);
  expect_vec(d.elements[0].path()[0].end, 100, 50);
  // The offsets of both uses and the translation add up: 100 + 20 across and 50 down.
  expect_vec(d.elements[1].path()[0].end, 120, 50);
  EXPECT_EQ(*d.elements[0].property("fill"), "red");  // inherited through the use
  EXPECT_EQ(*d.elements[0].attribute("id"), "tile");
  expect_vec(d.elements[2].path()[0].end, 20, 10);  // the circle's start, scaled by the symbol's view box

  // uses of uses grow exponentially: refused, not expanded
  std::string body = "<defs><rect id='l0' width='1' height='1'/>";
  // Ten uses on each of six levels would make 10^6 rects out of a short text.
  for (int level = 1; level <= 6; ++level) {
    body += "<g id='l" + std::to_string(level) + "'>";
    for (int k = 0; k < 10; ++k) body += "<use href='#l" + std::to_string(level - 1) + "'/>";
    body += "</g>";
  }
  body += "</defs><use href='#l6'/>";
  EXPECT_THROW(doc(body), SvgError);
}
