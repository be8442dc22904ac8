// Simple Nest ("/convert_true_shape"): the request's rules, the sheet it lays out, and the route through the
// running service.
#include <gtest/gtest.h>

#include "common/numtext.hpp"
#include "nesting_checks.hpp"
#include "service/true_shape_sheet.hpp"
#include "service_fixture.hpp"

namespace movra::service {
namespace {

using namespace movra::service::testing;

// A right triangle filling its 60 x 40 page. The requests scale it down with its 3:2 proportions
// kept: to 30 x 20 in two_rows, and by width alone in triangles.
const char* TRIANGLE_SVG = R"(<svg xmlns="http://www.w3.org/2000/svg" width="60mm" height="40mm" viewBox="0 0 60 40">)"
                           R"(<path d="M 0 40 L 60 40 L 0 0 Z"/></svg>)";

// The per-file quantities are multiplied by target_qty_per_item: 2 x 3 = 6 frames and 2 x 2 = 4
// triangles, 10 copies in all. The keys of the maps are file names and must match those that
// two_rows gives its files.
std::map<std::string, std::string> two_row_fields(double sheet_w, double sheet_h) {
  return {{"target_qty_per_item", "2"},
          {"sheet_w_mm", movra::common::repr_float(sheet_w)},
          {"sheet_h_mm", movra::common::repr_float(sheet_h)},
          {"margin_mm", "2.0"},
          {"item_w_mm", "30.0"},
          {"reduction", "0"},
          {"width_map_json", R"({"item_0000.png": 40.0, "item_0001.svg": 30.0})"},
          {"height_map_json", R"({"item_0000.png": 20.0, "item_0001.svg": 20.0})"},
          {"qty_map_json", R"({"item_0000.png": 3, "item_0001.svg": 2})"},
          {"item_specs_json", "[]"}};
}

// One raster and one SVG, so a single request takes both kinds of input through the same plan.
TrueShapeRequest two_rows(double sheet_w, double sheet_h) {
  TrueShapeRequest r;
  r.fields = two_row_fields(sheet_w, sheet_h);
  r.files.push_back({"item_0000.png", encode(rectangle_with_hole(), ".png")});
  r.files.push_back({"item_0001.svg", TRIANGLE_SVG});
  return r;
}

// Every copy's outer outline inside the sheet, none overlapping another; returns the outer outlines.
std::vector<DxfPolyline> check_sheet(const DxfFile& dxf, double w, double h) {
  std::vector<DxfPolyline> outers;
  for (const auto& pl : dxf.polylines) {
    // The checks are EXPECTs, so one bad outline does not hide the others and the caller still
    // gets its list back.
    EXPECT_TRUE(pl.closed);
    EXPECT_GE(pl.min_x, -1e-3);
    EXPECT_GE(pl.min_y, -1e-3);
    EXPECT_LE(pl.max_x, w + 1e-3);
    EXPECT_LE(pl.max_y, h + 1e-3);
    // Outer outlines are the large ones: the hole of the framed item is 10 x 5 mm.
    if (pl.width() > 15) outers.push_back(pl);
  }
  // Compares each pair once. Both outlines are first offset by minus TOLERANCE_MM, so copies that
  // merely touch, or overlap by rounding, leave no common area and the comparison with exactly 0
  // can hold.
  for (size_t i = 0; i < outers.size(); ++i)
    for (size_t j = i + 1; j < outers.size(); ++j) {
      geometry::Polygon a, b;
      for (auto& [x, y] : outers[i].points) a.push_back({x, y});
      for (auto& [x, y] : outers[j].points) b.push_back({x, y});
      EXPECT_EQ(
          area_of(grown(check_path(a), -TOLERANCE_MM), grown(check_path(b), -TOLERANCE_MM), ClipperLib::ctIntersection),
          0.0)
          << i << " " << j;
    }
  return outers;
}

// Planning and building are called directly, without a server: the plan fixes copies and cost, and
// the build turns that plan into the DXF text.
TEST(TrueShapeSheet, TwoRowsWithQuantitiesFitOnTheSheet) {
  TrueShapeLimits limits;
  const TrueShapePlan plan = plan_true_shape(two_rows(150, 100), limits);
  EXPECT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.items[0].copies, 6);
  EXPECT_EQ(plan.items[1].copies, 4);
  EXPECT_EQ(plan.cost, 2);  // one token per item, whatever its copies
  const DxfFile dxf = read_dxf(build_true_shape_sheet(plan, limits));
  EXPECT_EQ(dxf.header_value("$INSUNITS", 70), 4);
  const auto outers = check_sheet(dxf, 150, 100);
  size_t frames = 0, triangles = 0;
  for (const auto& o : outers) {
    // Comparing the longer and the shorter side lets a copy turned by a quarter still count as the
    // same item.
    const double big = std::max(o.width(), o.height()), small = std::min(o.width(), o.height());
    if (std::fabs(big - 40) < 0.2 && std::fabs(small - 20) < 0.2) ++frames;
    // The limit on points ties the match to a simple outline, not just to any shape with a 30 x 20
    // box.
    if (std::fabs(big - 30) < 0.2 && std::fabs(small - 20) < 0.2 && o.points.size() <= 4) ++triangles;
  }
  EXPECT_EQ(frames, 6u);
  EXPECT_EQ(triangles, 4u);
  EXPECT_EQ(dxf.polylines.size(), 6u * 2 + 4u);  // each frame keeps its hole
  EXPECT_LE(dxf.header_value("$EXTMAX", 10), 150 + 1e-6);
}

// The ten copies cover 6 x 800 + 4 x 300 = 6000 mm² by their outlines and the sheet has 3500, so
// no layout can hold them and the refusal does not depend on how well the nesting packs.
TEST(TrueShapeSheet, AnOverfullSheetIsRefusedWithTheCount) {
  TrueShapeLimits limits;
  const TrueShapePlan plan = plan_true_shape(two_rows(70, 50), limits);
  try {
    build_true_shape_sheet(plan, limits);
    // Reached only if the build returns normally; FAIL leaves the test, and an exception of
    // another type is not caught below.
    FAIL();
  } catch (const TrueShapeRefusal& e) {
    EXPECT_EQ(e.status, 422);
    const std::string detail = e.what();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The number of copies that did fit is left open, as it depends on the layout.
    EXPECT_EQ(detail.rfind("Only ", 0), 0u) << detail;
    EXPECT_NE(detail.find(" of 10 copies fit on the sheet"), std::string::npos) << detail;
  }
}

TEST(TrueShapeSheet, BadFieldsAreRefusedWithTheirDetail) {
  TrueShapeLimits limits;
  // Lowered so that one field can exceed it: a quantity of 40 times the target of 2 gives 80
  // copies, while the unchanged request with its 10 stays within the limit.
  limits.max_copies = 50;
  struct Case {
    std::string field, value;
    int status;
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {"sheet_w_mm", "nan", 422, "sheet_w_mm must be a number"},
      {"sheet_h_mm", "0", 422, "sheet_h_mm must be a number"},
      {"margin_mm", "-1", 422, "margin_mm must be a number"},
      {"target_qty_per_item", "0", 422, "target_qty_per_item must be a whole number"},
      {"qty_map_json", R"({"item_0000.png": 40})", 422, "At most 50 copies"},
      {"qty_map_json", R"({"item_0000.png": 0})", 422, "qty_map_json holds a quantity"},
      {"width_map_json", "[1]", 422, "width_map_json must be a JSON object."},
      {"height_map_json", R"({"item_0001.svg": "inf"})", 422, "height_map_json holds a size"},
  };
  // Each case replaces a single field of a request that is otherwise accepted, so the refusal can
  // be put down to that field.
  for (const Case& c : cases) {
    TrueShapeRequest r = two_rows(150, 100);
    r.fields[c.field] = c.value;
    try {
      plan_true_shape(r, limits);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.field << "=" << c.value;
    } catch (const TrueShapeRefusal& e) {
      EXPECT_EQ(e.status, c.status) << c.field;
      EXPECT_EQ(std::string(e.what()).rfind(c.detail_start, 0), 0u) << e.what();
    }
  }
  TrueShapeRequest missing = two_rows(150, 100);
  missing.fields.erase("sheet_w_mm");
  EXPECT_THROW(plan_true_shape(missing, limits), TrueShapeRefusal);
  // Sizes and quantities are looked up by file name, so two files with one name could not be told
  // apart and the request is refused.
  TrueShapeRequest twice = two_rows(150, 100);
  twice.files[1].filename = "item_0000.png";
  EXPECT_THROW(plan_true_shape(twice, limits), TrueShapeRefusal);
  TrueShapeRequest none = two_rows(150, 100);
  none.files.clear();
  EXPECT_THROW(plan_true_shape(none, limits), TrueShapeRefusal);
}

// Builds the form a client would send: plain fields carry no file name, and every file goes under
// the one field name "files" with its own file name. The content type is the same generic one for
// PNG and SVG, so it gives the service no hint of the format.
httplib::MultipartFormDataItems form_of(const TrueShapeRequest& r) {
  httplib::MultipartFormDataItems items;
  for (const auto& [k, v] : r.fields) items.push_back({k, v, "", ""});
  for (const auto& f : r.files) items.push_back({"files", f.content, f.filename, "application/octet-stream"});
  return items;
}

// Takes the same two requests as the direct tests through HTTP, which adds the key check, the
// charge and the status codes.
TEST(TrueShapeRoute, ServiceAnswersTheSheetOrTheCount) {
  RunningService svc;
  auto client = svc.client();
  auto ok = client->Post("/api/convert_true_shape", key_headers(), form_of(two_rows(150, 100)));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  check_sheet(read_dxf(ok->body), 150, 100);
  // Read after the paid request, so the later comparison isolates what the refused one did to the
  // balance.
  const long long after_ok = svc.store().can_pay(KEY, 1).balance;
  auto full = client->Post("/api/convert_true_shape", key_headers(), form_of(two_rows(70, 50)));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 422);
  const auto body = nlohmann::json::parse(full->body);
  EXPECT_NE(body["detail"].get<std::string>().find(" of 10 copies fit"), std::string::npos);
  EXPECT_EQ(svc.store().can_pay(KEY, 1).balance, after_ok);  // a refused sheet costs nothing
  // The same valid form without the key's headers, so the 403 comes from the missing key and not
  // from the content.
  auto no_key = client->Post("/api/convert_true_shape", form_of(two_rows(150, 100)));
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->status, 403);
}

// `count` triangles 20 mm wide, one copy each.
TrueShapeRequest triangles(size_t count) {
  // The size maps are empty, so each triangle takes its width from item_w_mm and its height from
  // its proportions: 20 x 40 / 60, about 13.3 mm. Even 200 of them cover only some 26,700 of the
  // sheet's 120,000 mm², so the large forms test the request caps and not the packing.
  TrueShapeRequest r;
  r.fields = {{"target_qty_per_item", "1"},
              {"sheet_w_mm", "400"},
              {"sheet_h_mm", "300"},
              {"margin_mm", "1.0"},
              {"item_w_mm", "20.0"},
              {"reduction", "0"},
              {"width_map_json", "{}"},
              {"height_map_json", "{}"},
              {"qty_map_json", "{}"},
              {"item_specs_json", "[]"},
              {"vizadazu_settings_json", R"({"quick_nest": true})"},
              {"target_software", "lightburn"}};
  for (size_t i = 0; i < count; ++i) {
    // The file names must differ, as duplicates are refused. The buffer has room for the longest
    // 64-bit index: 20 digits and 9 other characters plus the terminator.
    char name[32];
    std::snprintf(name, sizeof name, "item_%04zu.svg", i);
    r.files.push_back({name, TRIANGLE_SVG});
  }
  return r;
}

TEST(TrueShapeRoute, FormsAsLargeAsTheCapsAreRead) {
  RunningService svc;
  KeyUpdate rich;
  // True-shape sheets cost one token per item, so the 200-item form needs 200; the large balance
  // keeps payment from being the reason for a refusal.
  rich.tokens = 1'000'000;
  svc.store().upsert_key(KEY, rich);
  auto client = svc.client();
  struct Case {
    const char* route;
    size_t items;
    int status;
    const char* detail;  // of a refusal
  };
  // Covers a form exactly at the cap of 200 items on both routes, and one item past it. The detail
  // is compared only for the refusal, and then in full, not by its start.
  for (const Case& c :
       std::vector<Case>{{"/api/convert_true_shape", 200, 200, ""},
                         {"/api/prepare_vizadazu_job", 60, 200, ""},
                         {"/api/prepare_vizadazu_job", 200, 200, ""},
                         {"/api/convert_true_shape", 201, 422, "At most 200 items fit in one request."}}) {
    // Names the route and item count in any failure below, which would otherwise look alike for
    // every case.
    SCOPED_TRACE(std::string(c.route) + " " + std::to_string(c.items));
    auto res = client->Post(c.route, key_headers(), form_of(triangles(c.items)));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, c.status) << res->body;
    if (c.status != 200) {
      EXPECT_EQ(nlohmann::json::parse(res->body)["detail"], c.detail);
    } else if (std::string(c.route) == "/api/convert_true_shape") {
      const DxfFile dxf = read_dxf(res->body);
      check_sheet(dxf, 400, 300);
      EXPECT_EQ(dxf.polylines.size(), c.items);  // one outline per triangle
    } else {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
      // ZIP entries start with the letters PK, so this shows that an archive came back, whatever
      // it holds.
      EXPECT_EQ(res->body.substr(0, 2), "PK");
    }
  }
}

}  // namespace
}  // namespace movra::service
