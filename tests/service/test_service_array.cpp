// "/convert_array" over loopback: the strict form, layout refusals, tokens, and a sheet that matches the
// client's own layout of the "/preview" outline of the same bytes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <set>

#include "geometry/multiply_sheet_layout.hpp"
#include "array_form.hpp"
#include "service_fixture.hpp"
#include "support/multiply_shapes.hpp"
#include "support/outline_overlap.hpp"
#include "support/shape_png.hpp"

namespace movra::service::testing {
namespace {

using nlohmann::json;
namespace layout = geometry::multiply;

// What the dialog's live record holds for the same fields (its keys, its unit-default for a bare unit).
json live_record(const Fields& f) {
  // The map keeps the first of two fields with the same name, and at() throws when a field is
  // absent, so this needs a complete form.
  std::map<std::string, std::string> v(f.begin(), f.end());
  auto num = [&](const char* k) { return std::stod(v.at(k)); };
  auto on = [&](const char* k) { return v.at(k) == "true"; };
  // Pairs decide which other switches count: with pairs on, is_hex is forced to false, and with
  // pairs off both block switches are. Shifts stay text because their unit, mm or %, is part of
  // the value, while sizes and turns become numbers.
  const bool pair = on("make_pair");
  return json{{"preview_active", true},
              {"item_w", num("item_w_mm")},
              {"item_h", num("item_h_mm")},
              {"target_qty", std::stoll(v.at("target_qty"))},
              {"sheet_w", num("sheet_w_mm")},
              {"sheet_h", num("sheet_h_mm")},
              {"gap_mm", num("margin_mm")},
              {"is_hex", !pair && on("is_hex")},
              {"make_pair", pair},
              {"main_type", v.at("main_type")},
              {"main_rot", num("main_rot")},
              {"pair_type", v.at("pair_type")},
              {"pair_rot", num("pair_rot")},
              {"pair_shift_x", v.at("pair_shift_x")},
              {"full_pair_shift_x", v.at("full_pair_shift_x")},
              {"next_block_shift_x", v.at("next_block_shift_x")},
              {"row_shift_x", v.at("row_shift_x")},
              {"row_shift_y", v.at("row_shift_y")},
              {"next_block_drop_y", v.at("next_block_drop_y")},
              {"row_rot", num("row_rot")},
              {"repeat_pair_as_block", pair && on("repeat_pair_as_block")},
              {"treat_pair_as_one", pair && on("treat_pair_as_one")}};
}

// An L-shaped plate with a round hole: asymmetric, so mirrors and turns show in the boxes.
std::string fixture_png() {
  // The ink covers x 40 to 460 and y 40 to 260, that is 420 x 220 px, with a white margin of 40 px
  // on each side. The size tests depend on these numbers.
  cv::Mat img(300, 500, CV_8UC1, cv::Scalar(255));
  img(cv::Rect(40, 40, 420, 100)).setTo(0);
  // The leg starts at y 140, exactly where the bar above it ends, so the two join into one
  // outline.
  img(cv::Rect(40, 140, 140, 120)).setTo(0);
  // A second header on the same pixels, not a copy, so writing through it changes img.
  cv::Mat hole = img(cv::Rect(0, 0, 500, 300));
  // The hole is centred on (360, 90) with a radius just under 25 px. The loops scan a 60 px square
  // around it, and the hole stays inside the bar, so a copy of the plate has two outlines, the
  // edge and the hole.
  for (int y = 60; y < 120; ++y)
    for (int x = 330; x < 390; ++x)
      if ((x - 360) * (x - 360) + (y - 90) * (y - 90) < 25 * 25) hole.at<uchar>(y, x) = 255;
  return encode(img, ".png");
}

// The result is empty when the request itself fails, so callers check it before they read a status
// or body.
httplib::Result post_array(const RunningService& svc, const Fields& fields, const std::string& bytes) {
  return svc.client()->Post("/api/convert_array", key_headers(), convert_form(bytes, "plate.png", fields, "image/png"));
}

// Parsing without exceptions turns a body that is not JSON into a discarded value. That is no
// object, so the answer is an empty string and the caller's comparison fails instead of the test
// aborting. The result must hold a response.
std::string detail_of(const httplib::Result& res) {
  auto body = json::parse(res->body, nullptr, false);
  return body.is_object() ? body.value("detail", "") : "";
}

}  // namespace

// Each form breaks one rule and the refusal has to name the culprit: the field in most cases, or
// the layout mode that a block switch calls for in the last two. A quantity of 10001 is refused
// here, while 10000 is accepted in the sheet comparison below, which pins the upper end.
TEST(ServiceArray, EveryBadValueIsRefusedWithItsField) {
  RunningService svc;
  const std::string png = fixture_png();
  struct Case {
    Fields fields;
    const char* detail_has;
  } cases[] = {
      {array_fields({}, "row_rot"), "row_rot"},
      {array_fields({}, "layout_mode"), "layout_mode"},
      {array_fields({{"sheet_w_mm", "nan"}}), "sheet_w_mm"},
      {array_fields({{"sheet_h_mm", "1e400"}}), "sheet_h_mm"},
      {array_fields({{"item_w_mm", "0"}}), "item_w_mm"},
      {array_fields({{"item_h_mm", "-3"}}), "item_h_mm"},
      {array_fields({{"margin_mm", "-1"}}), "margin_mm"},
      {array_fields({{"target_qty", "0"}}), "target_qty"},
      {array_fields({{"target_qty", "115.0"}}), "target_qty"},
      {array_fields({{"target_qty", "10001"}}), "target_qty"},
      {array_fields({{"reduction", "96"}}), "reduction"},
      {array_fields({{"main_rot", "inf"}}), "main_rot"},
      {array_fields({{"pair_type", "mirror horizontal"}}), "pair_type"},
      {array_fields({{"is_hex", "True"}}), "is_hex"},
      {array_fields({{"pair_placement", "Right"}}), "pair_placement"},
      {array_fields({{"pair_shift_x", "abc%"}}), "pair_shift_x"},
      {array_fields({{"row_shift_y", "12"}}), "row_shift_y"},
      {array_fields({{"next_block_drop_y", "inf%"}}), "next_block_drop_y"},
      {array_fields({{"row_shift_x", "10mm%"}}), "row_shift_x"},
      // Shifts the layout's grid cannot hold, with pairs on so they would reach it.
      {array_fields({{"make_pair", "true"}, {"is_hex", "false"}, {"pair_shift_x", "1e15mm"}}), "pair_shift_x"},
      {array_fields({{"make_pair", "true"}, {"is_hex", "false"}, {"pair_shift_x", "5e14%"}}), "pair_shift_x"},
      {array_fields({{"full_pair_shift_x", "-100001mm"}}), "full_pair_shift_x"},
      {array_fields({{"row_shift_y", "400000%"}}), "row_shift_y"},  // 120 m of a 30 mm item
      {array_fields({{"layout_mode", "legacy-rows-v1"}}), "layout_mode"},
      {array_fields({{"repeat_pair_as_block", "true"}}), "pair_block_manual_v5"},
      {array_fields({{"treat_pair_as_one", "true"}, {"layout_mode", "pair_block_manual_v5"}}), "pair_group_manual_v7"},
  };
  for (const auto& c : cases) {
    auto res = post_array(svc, c.fields, png);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << c.detail_has << ": " << res->body;
    // Looks for the name anywhere in the text, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(detail_of(res).find(c.detail_has), std::string::npos) << res->body;
  }
  // Fields is a sequence and can hold a name twice, which the map of changes given to array_fields
  // cannot, so the second margin is appended by hand.
  Fields twice = array_fields();
  twice.emplace_back("margin_mm", "3.0");
  auto res = post_array(svc, twice, png);
  EXPECT_EQ(res->status, 422);
  EXPECT_NE(detail_of(res).find("more than once"), std::string::npos);
  // An SVG is refused as on "/preview", and nothing was charged for any refusal.
  res = post_array(svc, array_fields(), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  EXPECT_EQ(res->status, 415);
  // The refusals above all used this one key, so a single charge among them would show here.
  EXPECT_EQ(svc.store().find_key(KEY)->used_today, 0);
}

// The values here are well formed one by one, and it is the layout that cannot use them. The text
// must equal the layout's own constant, not merely contain it. In the last case the row shift and
// the block drop cancel out, 5 mm + (-5 mm) = 0.
TEST(ServiceArray, LayoutErrorsAnswerWithTheirText) {
  RunningService svc;
  const std::string png = fixture_png();
  struct Case {
    std::map<std::string, std::string> changes;
    const char* error;
  } cases[] = {
      {{{"item_w_mm", "900.0"}}, layout::ERR_TOO_LARGE},
      {{{"make_pair", "true"},
        {"is_hex", "false"},
        {"repeat_pair_as_block", "true"},
        {"layout_mode", "pair_block_manual_v5"},
        {"margin_mm", "0.0"},
        {"pair_shift_x", "0%"}},
       layout::ERR_PAIR_SPACING},
      {{{"make_pair", "true"},
        {"is_hex", "false"},
        {"repeat_pair_as_block", "true"},
        {"layout_mode", "pair_block_manual_v5"},
        {"margin_mm", "0.0"},
        {"row_shift_y", "5mm"},
        {"next_block_drop_y", "-5mm"}},
       layout::ERR_BLOCK_HEIGHT},
  };
  for (const auto& c : cases) {
    auto res = post_array(svc, array_fields(c.changes), png);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << res->body;
    EXPECT_EQ(detail_of(res), c.error);
  }
  // Too many outline points for the copies asked for.
  ServiceConfig small;
  // Even a single outline of three points would give 3000 points for 1000 copies, so the cap is
  // passed however coarsely the plate is traced.
  small.max_array_points = 1000;
  // The cap belongs to a second service with its own configuration, so the layout cases above run
  // without it.
  RunningService capped(small);
  auto res = post_array(capped, array_fields({{"target_qty", "1000"}}), png);
  EXPECT_EQ(res->status, 422);
  EXPECT_NE(detail_of(res).find("outline points"), std::string::npos);
}

// Takes the outline from the preview once, lays it out with the client's geometry code for each
// mode, and compares that with the DXF the service returns for the same fields, outline by
// outline.
TEST(ServiceArray, EachModeCutsTheSheetTheClientLaysOut) {
  RunningService svc;
  const std::string png = fixture_png();
  auto preview = svc.client()->Post("/api/preview", key_headers(),
                                    convert_form(png, "plate.png", {{"reduction", "0"}}, "image/png"));
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->status, 200);
  // The array of outlines that make up one copy. The expected layouts all start from it, so a
  // drawing traced differently for the array than for the preview shows up as a box mismatch.
  const json vectors = json::parse(preview->body)["vectors"];
  const std::map<std::string, std::string> pair = {{"make_pair", "true"}, {"is_hex", "false"}};
  // insert leaves keys that are already present alone, so a value a case sets itself wins over the
  // pair defaults.
  auto with = [&](std::map<std::string, std::string> m, bool pairs = true) {
    if (pairs) m.insert(pair.begin(), pair.end());
    return m;
  };
  // echo is the layout name expected in the response header. It is spelled with hyphens, while the
  // form's layout_mode uses underscores for the two pair modes.
  struct Case {
    const char* name;
    Fields fields;
    const char* echo;
  } cases[] = {
      {"honeycomb rows", array_fields(), "legacy-rows-v1"},
      {"straight rows, turned alternate rows",
       array_fields({{"is_hex", "false"}, {"row_rot", "180.0"}, {"target_qty", "30"}}), "legacy-rows-v1"},
      {"pairs, mirrored partner", array_fields(with({{"pair_type", "Mirror Horizontal"}, {"pair_rot", "180.0"}})),
       "legacy-rows-v1"},
      {"pair blocks",
       array_fields(with({{"repeat_pair_as_block", "true"},
                          {"layout_mode", "pair_block_manual_v5"},
                          {"pair_type", "Mirror Vertical"},
                          {"next_block_shift_x", "20%"},
                          {"row_shift_x", "-5mm"}})),
       "pair-block-manual-v5"},
      {"pairs as one, bare-unit full shift",
       array_fields(with({{"treat_pair_as_one", "true"},
                          {"layout_mode", "pair_group_manual_v7"},
                          {"full_pair_shift_x", "%"},
                          {"main_rot", "90.0"},
                          {"target_qty", "10000"}})),
       "pair-group-manual-v7"},
  };
  // Read after the preview, so whatever the preview cost is already in the baseline and only the
  // array requests are counted.
  long long used = svc.store().find_key(KEY)->used_today;
  for (const auto& c : cases) {
    auto res = post_array(svc, c.fields, png);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << c.name << ": " << res->body;
    EXPECT_EQ(res->get_header_value("X-Movra-Array-Layout"), c.echo) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/dxf");
    EXPECT_EQ(svc.store().find_key(KEY)->used_today, ++used) << c.name;  // one token: a small image

    json live = live_record(c.fields);
    // The form may send a bare unit, which stands for 100 %. The expected layout is given the
    // value written out.
    if (live["full_pair_shift_x"] == "%") live["full_pair_shift_x"] = "100%";
    const layout::SheetLayout want = layout::_build_multiply_live_sheet_geometry(vectors, live);
    ASSERT_FALSE(want.error) << c.name;
    // With a single copy placed, the spacing between copies would not be tested at all.
    ASSERT_GT(want.placed, 1) << c.name;
    const DxfFile dxf = read_dxf(res->body);
    EXPECT_TRUE(dxf.has_eof);
    // In DXF the value 4 means millimetres.
    EXPECT_EQ(dxf.header_value("$INSUNITS", 70), 4);
    const size_t per_copy = vectors.size();
    // This has to be an assertion that stops the test: the loop below indexes placements by i /
    // per_copy and would run past their end if the file held more polylines.
    ASSERT_EQ(dxf.polylines.size(), static_cast<size_t>(want.placed) * per_copy) << c.name;
    // Start values beyond any real coordinate, so the first outline replaces them all.
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    for (size_t i = 0; i < dxf.polylines.size(); ++i) {
      const auto& got = dxf.polylines[i];
      // The file lists the copies in placement order, each with its outlines in preview order.
      // With two outlines per copy, polyline 5 is outline 1 of copy 2, since 5 / 2 = 2 and 5 % 2 =
      // 1.
      const auto box = *layout::_multiply_preview_bounds({want.placements[i / per_copy].shape[i % per_copy]});
      EXPECT_TRUE(got.closed);
      // A hundredth of a millimetre is allowed, because the expected box is computed from the
      // preview's vectors and the other is read back from the DXF.
      EXPECT_NEAR(got.min_x, box.min_x, 0.01) << c.name << " #" << i;
      EXPECT_NEAR(got.max_x, box.max_x, 0.01) << c.name << " #" << i;
      EXPECT_NEAR(got.min_y, box.min_y, 0.01) << c.name << " #" << i;
      EXPECT_NEAR(got.max_y, box.max_y, 0.01) << c.name << " #" << i;
      min_x = std::min(min_x, got.min_x), min_y = std::min(min_y, got.min_y);
      max_x = std::max(max_x, got.max_x), max_y = std::max(max_y, got.max_y);
    }
    // True extents, in sheet millimetres.
    EXPECT_NEAR(dxf.header_value("$EXTMIN", 10), min_x, 1e-6);
    // Group codes 10 and 20 carry x and y. The extents are compared with the polylines of the same
    // file, so the tolerance can be far tighter than the one for the boxes.
    EXPECT_NEAR(dxf.header_value("$EXTMIN", 20), min_y, 1e-6);
    EXPECT_NEAR(dxf.header_value("$EXTMAX", 10), max_x, 1e-6);
    EXPECT_NEAR(dxf.header_value("$EXTMAX", 20), max_y, 1e-6);
  }
}

TEST(ServiceArray, WantOfTokensIs429AndCostsNothing) {
  RunningService svc;
  KeyUpdate broke;
  // Tokens and daily limit are both set to zero, which leaves the key nothing to pay the one token
  // with.
  broke.tokens = 0;
  broke.daily_limit = 0;
  svc.store().upsert_key(KEY, broke);
  auto res = post_array(svc, array_fields(), fixture_png());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  const json body = json::parse(res->body);
  EXPECT_EQ(body["required_tokens"], 1);
  EXPECT_EQ(body["balance"], 0);
  // The layout header belongs to a finished sheet, so a refusal must not carry it.
  EXPECT_FALSE(res->has_header("X-Movra-Array-Layout"));
}

}  // namespace movra::service::testing

namespace movra::service::testing {

TEST(ServiceArray, AZeroRowStepCutsNoOutlineTwice) {
  // Interlocking pairs with gap 0 and a row drop of 0 %: every row would lie on the first one.
  RunningService svc;
  // With no gap and no row drop, rows differ in nothing that would move them apart vertically. The
  // request still has to succeed, with the coinciding copies left out.
  const std::map<std::string, std::string> stacked = {{"make_pair", "true"},
                                                      {"is_hex", "false"},
                                                      {"margin_mm", "0.0"},
                                                      {"row_shift_y", "0%"},
                                                      {"pair_type", "Mirror Horizontal"},
                                                      {"pair_rot", "180.0"},
                                                      {"target_qty", "500"}};
  auto res = post_array(svc, array_fields(stacked), fixture_png());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const DxfFile dxf = read_dxf(res->body);
  // An empty sheet would pass the loop below without checking anything.
  ASSERT_FALSE(dxf.polylines.empty());
  // Boxes are kept in whole hundredths of a millimetre, so two outlines that differ only by
  // rounding noise count as the same: 12.341 and 12.344 both become 1234.
  std::set<std::array<long long, 4>> boxes;
  for (const auto& p : dxf.polylines) {
    const std::array<long long, 4> box = {std::llround(p.min_x * 100), std::llround(p.max_x * 100),
                                          std::llround(p.min_y * 100), std::llround(p.max_y * 100)};
    // insert reports false when the box is already in the set, and that is how a repeated outline
    // is found.
    EXPECT_TRUE(boxes.insert(box).second) << "an outline cut twice at " << p.min_x << ", " << p.min_y;
  }
  // Two outlines per plate, the edge and the hole, would make 1000 for the 500 copies asked for.
  EXPECT_LT(dxf.polylines.size(), 500u * 2u);  // the sheet holds far fewer than 500 copies laid apart
}

}  // namespace movra::service::testing

namespace movra::service::testing {

TEST(ServiceArray, NoCutOutlineLiesOnAnother) {
  // The settings that stacked copies of one unit on those of another, wholly or in part.
  RunningService svc;
  // Shared by all the settings below. The zero gap matters, since a margin could hold copies apart
  // and hide an overlap.
  const std::map<std::string, std::string> pairs = {{"make_pair", "true"},
                                                    {"is_hex", "false"},
                                                    {"margin_mm", "0.0"},
                                                    {"sheet_w_mm", "600.0"},
                                                    {"sheet_h_mm", "400.0"}};
  // Each setting must carry its own target_qty, because the loop reads it back to check the count.
  const std::vector<std::pair<const char*, std::map<std::string, std::string>>> settings = {
      {"row drop 0, row shift X 100 %", {{"row_shift_y", "0%"}, {"row_shift_x", "100%"}, {"target_qty", "28"}}},
      {"pairs as one, full-pair shift 50 %",
       {{"treat_pair_as_one", "true"},
        {"full_pair_shift_x", "50%"},
        {"layout_mode", "pair_group_manual_v7"},
        {"target_qty", "80"}}},
      {"pair blocks as one, full-pair shift 50 %",
       {{"treat_pair_as_one", "true"},
        {"repeat_pair_as_block", "true"},
        {"full_pair_shift_x", "50%"},
        {"layout_mode", "pair_group_manual_v7"},
        {"target_qty", "80"}}},
      {"row drop 50 %, row shift X 100 %", {{"row_shift_y", "50%"}, {"row_shift_x", "100%"}, {"target_qty", "83"}}},
      {"pair shift 10 %", {{"pair_shift_x", "10%"}, {"target_qty", "80"}}},
  };
  const std::string png = fixture_png();
  for (const auto& [name, setting] : settings) {
    std::map<std::string, std::string> changes = pairs;
    // Assignment lets a setting replace a shared value as well as add a new one.
    for (const auto& [k, v] : setting) changes[k] = v;
    auto res = post_array(svc, array_fields(changes), png);
    ASSERT_TRUE(res) << name;
    ASSERT_EQ(res->status, 200) << name << ": " << res->body;
    // Gathers the loose outlines of the file back into copies, so that a plate and its own hole
    // are not taken for two overlapping parts.
    const auto copies = movra::test::group_copies(movra::test::dxf_outlines(res->body));
    const long long placed = std::stoll(res->get_header_value("X-Movra-Array-Placed"));
    const long long unplaced = std::stoll(res->get_header_value("X-Movra-Array-Unplaced"));
    EXPECT_EQ(static_cast<long long>(copies.size()), placed) << name;
    // Copies that were left out must be reported as unplaced. Without this, a sheet could pass the
    // overlap check simply by dropping copies without a word.
    EXPECT_EQ(placed + unplaced, std::stoll(setting.at("target_qty"))) << name;
    const auto worst = movra::test::worst_overlap(copies);
    // The share is a fraction, so 0.01 allows 1 %. The worst pair is named in the message, along
    // with how many pairs overlap.
    EXPECT_LE(worst.share, 0.01) << name << ": copies " << worst.a << " and " << worst.b << " share "
                                 << worst.share * 100 << " %, " << worst.overlapping_pairs << " pairs overlap";
  }
}

}  // namespace movra::service::testing

namespace movra::service::testing {

TEST(ServiceArray, SizeOfImageKeepsTheImagesScale) {
  // The plate's ink spans 420 x 220 of the 500 x 300 px image: asked as a 50 x 30 mm image, each copy is the
  // drawing's share of it, 42 x 22 mm, never the drawing stretched to 50 x 30.
  RunningService svc;
  const std::string png = fixture_png();
  struct Case {
    const char* size_of;
    double w, h;
  } cases[] = {{"image", 42.0, 22.0}, {"drawing", 50.0, 30.0}};
  // As an image, 500 px become 50 mm, or 0.1 mm per pixel, and the ink measures 420 x 0.1 = 42 by
  // 220 x 0.1 = 22 mm. As a drawing, the ink itself fills the 50 x 30 mm, at about 0.119 mm per
  // pixel across and 0.136 down.
  for (const auto& c : cases) {
    Fields f = array_fields({{"target_qty", "3"}});
    f.emplace_back("size_of", c.size_of);
    auto res = post_array(svc, f, png);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto copies = movra::test::group_copies(movra::test::dxf_outlines(res->body));
    ASSERT_EQ(copies.size(), 3u) << c.size_of;
    for (const auto& copy : copies) {
      double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
      // Measures only the first outline of the copy, which has to be the plate's edge for these
      // sizes to match: the hole is about 50 px wide, some 5 mm at the image's scale.
      for (const auto& p : copy[0]) {
        x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]);
        y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
      }
      // At the image's scale 0.05 mm is half a pixel, so an edge traced one whole pixel off fails.
      EXPECT_NEAR(x1 - x0, c.w, 0.05) << c.size_of;
      EXPECT_NEAR(y1 - y0, c.h, 0.05) << c.size_of;
    }
  }
  Fields bad = array_fields();
  bad.emplace_back("size_of", "page");
  auto res = post_array(svc, bad, png);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  // The full sentence is compared here, so any change to the service's wording has to be made in
  // both places.
  EXPECT_EQ(detail_of(res), "size_of must be \"image\" or \"drawing\".");
}

}  // namespace movra::service::testing

namespace movra::service::testing {

TEST(ServiceArray, NoCutOutlineEntersAnotherDeeperThanTheDepthRule) {
  // Traced discs and rectangles on rows dropped a little less than their height, and interlocking traced combs
  // whose tips reach the partner's spine: bites far below 1 % of a copy's area.
  RunningService svc;
  // The full-width pair shift is only a starting value. The comb case replaces it with 19.5 % to
  // push the partners into each other.
  const std::map<std::string, std::string> pairs = {{"make_pair", "true"},   {"is_hex", "false"},
                                                    {"margin_mm", "0.0"},    {"sheet_w_mm", "1200.0"},
                                                    {"sheet_h_mm", "900.0"}, {"pair_shift_x", "100%"}};
  // A case brings its own picture, since the depth of a bite depends on the shape. Discs 50 mm
  // high dropped by 96 % move down 48 mm, so two stacked in one column would enter each other by 2
  // mm; rectangles 100 mm high dropped by 99 % would do so by 1 mm.
  struct Case {
    const char* name;
    std::string png;
    std::map<std::string, std::string> setting;
  } cases[] = {
      {"discs of 50 mm, row drop 96 %",
       movra::test::shape_png(movra::test::disc_outline(), 500, 500),
       {{"item_w_mm", "50.0"}, {"item_h_mm", "50.0"}, {"row_shift_y", "96%"}, {"target_qty", "432"}}},
      {"200 x 100 mm rectangles, row drop 99 %",
       movra::test::shape_png(movra::test::box_outline(), 400, 200),
       {{"item_w_mm", "200.0"}, {"item_h_mm", "100.0"}, {"row_shift_y", "99%"}, {"target_qty", "54"}}},
      {"interlocking combs, tips 0.5 mm into the partner's spine",
       movra::test::shape_png(movra::test::comb_outline(), 1000, 1000),
       {{"item_w_mm", "100.0"},
        {"item_h_mm", "100.0"},
        {"main_rot", "180.0"},
        {"pair_shift_x", "19.5%"},
        {"target_qty", "40"}}},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure inside this round, so the checks below need not repeat it.
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> changes = pairs;
    for (const auto& [k, v] : c.setting) changes[k] = v;
    auto res = post_array(svc, array_fields(changes), c.png);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto copies = movra::test::group_copies(movra::test::dxf_outlines(res->body));
    const long long placed = std::stoll(res->get_header_value("X-Movra-Array-Placed"));
    const long long unplaced = std::stoll(res->get_header_value("X-Movra-Array-Unplaced"));
    // With nothing placed, the check for entering copies would pass on an empty list.
    EXPECT_GT(placed, 0);
    EXPECT_EQ(static_cast<long long>(copies.size()), placed);
    EXPECT_EQ(placed + unplaced, std::stoll(c.setting.at("target_qty")));
    // Judges how far one copy reaches into another, not how much area they share. The share test
    // above allows 1 % and would let a thin bite into a large plate through.
    const auto entering = movra::test::copies_entering(copies);
    EXPECT_EQ(entering.pairs, 0u) << "copies " << entering.a << " and " << entering.b << " enter each other";
  }
}

}  // namespace movra::service::testing
