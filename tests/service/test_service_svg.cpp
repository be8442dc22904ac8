// SVG uploads through the shared SVG reader, converted like rasters to an exact-size DXF.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>

#include "service_fixture.hpp"

namespace movra::service::testing {
namespace {

using nlohmann::json;

// 100 x 50 mm plate with a 20 x 10 mm window near its top-left corner (SVG y grows downwards).
const char* PLATE_SVG = R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="100mm" height="50mm" viewBox="0 0 100 50">
  <path fill-rule="evenodd" d="M 0 0 H 100 V 50 H 0 Z M 10 5 H 30 V 15 H 10 Z"/>
</svg>)";

// Posts the SVG under a fixed file name with the key's headers. The status comes back through the
// out parameter and the body as the result, so a test can print the body when the status is wrong.
// With no reply at all it throws, which fails the calling test, and status keeps the caller's
// value.
std::string convert_svg(RunningService& svc, const std::string& svg,
                        std::vector<std::pair<std::string, std::string>> fields, int& status) {
  auto cli = svc.client();
  auto res = cli->Post("/api/convert", key_headers(), convert_form(svg, "plate.svg", fields, "image/svg+xml"));
  if (!res) throw std::runtime_error("no reply");
  status = res->status;
  return res->body;
}

// The requested 200 x 100 mm is twice the plate on both axes, so the proportions stay the same and
// one factor of 2 explains every expected coordinate.
TEST(ServiceSvg, PlateConvertsAtTheRequestedSizeWithItsWindowOnTop) {
  RunningService svc;
  int status = 0;
  const std::string body = convert_svg(
      svc, PLATE_SVG,
      {{"reduction", "0"}, {"target_software", "lightburn"}, {"target_w_mm", "200"}, {"target_h_mm", "100"}}, status);
  ASSERT_EQ(status, 200) << body;
  const DxfFile dxf = read_dxf(body);
  // In DXF, unit code 4 means millimetres; without it a reader could not tell the scale of the
  // coordinates.
  EXPECT_EQ(dxf.header_value("$INSUNITS", 70), 4);
  EXPECT_NEAR(dxf.header_value("$EXTMAX", 10), 200.0, 1e-9);
  EXPECT_NEAR(dxf.header_value("$EXTMAX", 20), 100.0, 1e-9);
  ASSERT_EQ(dxf.polylines.size(), 2u);
  // The order of the polylines in the file is not assumed: the wider one (200 against 40 mm) is
  // taken as the plate and the other as its window.
  const auto& outer = dxf.polylines[0].width() > dxf.polylines[1].width() ? dxf.polylines[0] : dxf.polylines[1];
  const auto& window = dxf.polylines[0].width() > dxf.polylines[1].width() ? dxf.polylines[1] : dxf.polylines[0];
  EXPECT_TRUE(outer.closed);
  EXPECT_TRUE(window.closed);
  EXPECT_NEAR(outer.min_x, 0.0, 0.001);
  EXPECT_NEAR(outer.min_y, 0.0, 0.001);
  EXPECT_NEAR(outer.width(), 200.0, 0.001);
  EXPECT_NEAR(outer.height(), 100.0, 0.001);
  // Scaled by 2: x 20..60; SVG y 5..15 from the top is 70..90 from the bottom.
  EXPECT_NEAR(window.min_x, 20.0, 0.01);
  EXPECT_NEAR(window.max_x, 60.0, 0.01);
  EXPECT_NEAR(window.min_y, 70.0, 0.01);
  EXPECT_NEAR(window.max_y, 90.0, 0.01);
  // The looked-up key is dereferenced directly, so KEY has to exist in the fixture's store for
  // this check to run.
  EXPECT_EQ(svc.store().find_key(KEY)->tokens, 100) << "paid from the daily allowance";
}

// The circle is 60 mm across on an 80 mm page, so an expected size of 60 shows that the drawn
// shape sets the output size, not the page or its viewBox.
TEST(ServiceSvg, CircleKeepsItsOwnSizeAndTheTolerance) {
  RunningService svc;
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="80mm" height="80mm" viewBox="0 0 80 80">
    <circle cx="40" cy="40" r="30"/></svg>)";
  for (const char* width : {"", "600"}) {
    std::vector<std::pair<std::string, std::string>> fields{{"reduction", "0"}};
    // The width is a field only when one is asked for; otherwise the form carries no target size
    // and the drawing's own size has to come through.
    if (*width) fields.emplace_back("target_w_mm", width);
    int status = 0;
    const std::string body = convert_svg(svc, svg, fields, status);
    ASSERT_EQ(status, 200) << body;
    const DxfFile dxf = read_dxf(body);
    ASSERT_EQ(dxf.polylines.size(), 1u);
    const double d = *width ? 600.0 : 60.0;
    EXPECT_NEAR(dxf.header_value("$EXTMAX", 10), d, 0.001);
    // No height is ever requested here, so it follows from the width and is allowed ten times the
    // width's deviation.
    EXPECT_NEAR(dxf.header_value("$EXTMAX", 20), d, 0.01);
    const auto& pl = dxf.polylines[0];
    // The middle of a chord is where a flattened circle strays furthest from the true arc, so
    // midpoints are measured, not vertices. The modulo brings in the closing segment from the last
    // point to the first.
    for (size_t i = 0; i < pl.points.size(); ++i) {
      auto [x1, y1] = pl.points[i];
      auto [x2, y2] = pl.points[(i + 1) % pl.points.size()];
      const double mid = std::hypot((x1 + x2) / 2 - d / 2, (y1 + y2) / 2 - d / 2);
      // The limit is the same 0.06 mm at both sizes. A chord of length c misses the arc by about c
      // * c / (8 * r), so chords may be near 3.8 mm at radius 30 and 12 mm at radius 300.
      // Flattening at 60 mm and then scaling by 10 would enlarge the error tenfold as well.
      EXPECT_NEAR(mid, d / 2, 0.06) << width;
    }
  }
}

TEST(ServiceSvg, SignFixtureConvertsEveryClosedShape) {
  RunningService svc;
  std::ifstream in(std::string(MOVRA_FIXTURES) + "/service/sign.svg", std::ios::binary);
  const std::string svg((std::istreambuf_iterator<char>(in)), {});
  // An ifstream that cannot open its file does not throw, it just reads nothing, so this stops the
  // test here instead of at a puzzling refusal later.
  ASSERT_FALSE(svg.empty());
  struct Case {
    std::optional<std::string> width;
    double want_w, want_h;
  };
  // The second case doubles the width alone; the height must follow from 56 to 112 mm.
  for (const Case& c : {Case{std::nullopt, 116.0, 56.0}, Case{"232", 232.0, 112.0}}) {
    std::vector<std::pair<std::string, std::string>> fields{{"reduction", "0"}};
    if (c.width) fields.emplace_back("target_w_mm", *c.width);
    int status = 0;
    const std::string body = convert_svg(svc, svg, fields, status);
    ASSERT_EQ(status, 200) << body;
    const DxfFile dxf = read_dxf(body);
    EXPECT_EQ(dxf.polylines.size(), 8u);  // outline, 4 holes, curve, ring, triangle
    for (const auto& p : dxf.polylines) EXPECT_TRUE(p.closed);
    EXPECT_NEAR(dxf.header_value("$EXTMAX", 10), c.want_w, 0.001);
    EXPECT_NEAR(dxf.header_value("$EXTMAX", 20), c.want_h, 0.02);
    // The mounting hole at the SVG's top left (centre 8, 8 of the plate) sits near the DXF's top left.
    const double k = c.want_w / 116.0;
    bool found = false;
    // The hole is found by the centre of its bounding box, since polyline order is not assumed.
    // The plate is 56 mm high, so 8 from the top is 48 from the bottom; at 232 mm wide k is 2,
    // which puts the centre at (16, 96) and the width at 10. The tolerances grow with k too.
    for (const auto& p : dxf.polylines)
      if (std::abs((p.min_x + p.max_x) / 2 - 8 * k) < 0.05 * k && std::abs((p.min_y + p.max_y) / 2 - 48 * k) < 0.05 * k)
        found = std::abs(p.width() - 5 * k) < 0.1 * k;
    EXPECT_TRUE(found) << "top-left hole";
  }
}

// All the bad uploads go to one running service, so trouble left behind by one of them would show
// in those that follow.
TEST(ServiceSvg, UnusableSvgIsRefusedWithDetail) {
  RunningService svc;
  const char* bad[] = {
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M 0 0 L 10 10\"/></svg>",  // nothing closed
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\" height=\"5\"",     // broken XML
      "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>&b;</text></svg>",  // entities are never expanded
      // Coordinates that are infinite, or too large to clean into an outline.
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M 10 10 L 20 10 L 20 20 L 1e999 30 L 10 20 Z\"/></svg>",
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M 0 0 L 1e30 0 L 1e30 1e30 Z\"/></svg>",
  };
  for (const char* svg : bad) {
    int status = 0;
    const std::string body = convert_svg(svc, svg, {{"reduction", "0"}}, status);
    EXPECT_EQ(status, 422) << svg << ": " << body;
    // The parse throws if the body is not JSON, and a missing "detail" reads as null, which is no
    // string; either way the test fails.
    EXPECT_TRUE(json::parse(body)["detail"].is_string());
  }
  // After all the refusals the same service must still answer, and still accept the same key.
  auto login = svc.client()->Get("/api/login", key_headers());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
}

}  // namespace
}  // namespace movra::service::testing
