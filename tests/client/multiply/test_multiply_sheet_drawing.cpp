// The live production sheet on a real Tk canvas: items, coordinates, colours, tags and stacking.
#include <gtest/gtest.h>

#include <cmath>

#include "client/multiply/multiply_sheet_drawing.hpp"
#include "tk/theme.hpp"

namespace movra::client {
namespace {

using nlohmann::json;

// The pointer is a function-local static, so the interpreter is made and themed on the first call
// and then shared by the tests. It is not deleted, so each test destroys its own canvas instead.
tk::App& app() {
  static tk::App* a = [] {
    auto* made = new tk::App();
    tk::apply_dark_theme(*made);
    return made;
  }();
  return *a;
}

// An unmapped canvas reports 1 x 1 and is drawn as 400 x 400.
tk::Canvas fresh_canvas() { return tk::Canvas::create(app(), ".", {{"-width", 400}, {"-height", 400}}); }

// One closed unit square, its first point repeated at the end. With a single contour in the
// source, each placed copy adds exactly one line item to the canvas.
json box() { return json::parse("[[[0,0],[1,0],[1,1],[0,1],[0,0]]]"); }

// Zero gap and 100 mm parts on 1200 x 900 mm give 12 columns and 9 rows, so 5 copies fit with room
// to spare. Tests change single keys of this record to reach the other outcomes.
json five_in_a_row() {
  return {{"preview_active", true}, {"item_w", 100.0},  {"item_h", 100.0}, {"target_qty", 5},
          {"sheet_w", 1200.0},      {"sheet_h", 900.0}, {"gap_mm", 0.0},   {"is_hex", false}};
}

// The size check must be fatal, as the loop indexes both vectors. It leaves this helper only, and
// the calling test carries on.
void expect_coords(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

}  // namespace

TEST(MultiplyDrawing, ItemsInStackingOrder) {
  tk::Canvas c = fresh_canvas();
  draw_multiply_live_sheet_preview(c, box(), FileViewFields{}, five_in_a_row());
  const auto items = c.find_all();
  ASSERT_EQ(items.size(), 3u + 5u);
  for (const auto& id : items) EXPECT_EQ(c.gettags(id), std::vector<std::string>{"vector"});
  // Sheet 1200 x 900 at 0.3 px/mm on 400 x 400: from (20, 65) to (380, 335).
  EXPECT_EQ(c.type(items[0]), "rectangle");
  // The sheet is centred: 1200 mm becomes 360 px, leaving (400 - 360) / 2 = 20 at each side, and
  // 900 mm becomes 270 px, leaving 65 above and below.
  expect_coords(c.coords(items[0]), {20, 65, 380, 335});
  EXPECT_EQ(c.itemcget(items[0], "-outline"), "#ff3131");
  EXPECT_EQ(c.itemcget(items[0], "-fill"), "");
  // The status box lies directly beneath the status line, above the sheet.
  EXPECT_EQ(c.type(items[1]), "rectangle");
  EXPECT_EQ(c.itemcget(items[1], "-fill"), "#111111");
  EXPECT_EQ(c.itemcget(items[1], "-outline"), "#444444");
  EXPECT_EQ(c.type(items[2]), "text");
  EXPECT_EQ(c.itemcget(items[2], "-text"), "PLACED: 5 / 5   \u2022   ALL PARTS PLACED");
  EXPECT_EQ(c.itemcget(items[2], "-fill"), "#2ed573");
  // The status line is centred 12 px above the sheet's top edge: 65 - 12 = 53.
  expect_coords(c.coords(items[2]), {200, 53});
  const auto text_box = *c.bbox(items[2]);
  // The box is compared with the measured text, not with fixed numbers, so the check holds
  // whatever font the display supplies.
  expect_coords(c.coords(items[1]), {text_box[0] - 6, text_box[1] - 3, text_box[2] + 6, text_box[3] + 3});
  // Five copies pushed right against the sheet's right edge: 700 to 1200 mm along the top row.
  for (int i = 0; i < 5; ++i) {
    const auto& id = items[3 + static_cast<size_t>(i)];
    EXPECT_EQ(c.type(id), "line");
    EXPECT_EQ(c.itemcget(id, "-fill"), "#d8d8d8");
    // The first copy starts at 20 + 700 * 0.3 = 230 and the fifth at 350, so the fifth ends at
    // 380, the sheet's right edge.
    const double x0 = 20 + (700 + 100 * i) * 0.3;
    expect_coords(c.coords(id), {x0, 95, x0 + 30, 95, x0 + 30, 65, x0, 65, x0, 95});  // y up on the sheet
  }
  c.destroy();
}

TEST(MultiplyDrawing, ErrorShowsTheMessageAndNoCopy) {
  tk::Canvas c = fresh_canvas();
  json o = five_in_a_row();
  // Wider than the 1200 mm sheet, so no copy is drawn and the fourth item is the message in the
  // middle of the canvas.
  o["item_w"] = 5000.0;
  draw_multiply_live_sheet_preview(c, box(), FileViewFields{}, o);
  const auto items = c.find_all();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(c.itemcget(items[2], "-text"), "PLACED: 0 / 5   \u2022   UNPLACED: 5");
  EXPECT_EQ(c.itemcget(items[2], "-fill"), "#ff6b6b");
  EXPECT_EQ(c.itemcget(items[3], "-text"), "Image/Pair too large for this sheet");
  EXPECT_EQ(c.itemcget(items[3], "-fill"), "#ff6b6b");
  expect_coords(c.coords(items[3]), {200, 200});
  c.destroy();
}

TEST(MultiplyDrawing, ZoomPanAndUnplacedCount) {
  tk::Canvas c = fresh_canvas();
  json o = five_in_a_row();
  o["target_qty"] = 200;  // 12 x 9 fit
  FileViewFields view;
  view.vec_zoom = 50;  // held at 20
  view.vec_pan_x = 30;
  view.vec_pan_y = -40;
  draw_multiply_live_sheet_preview(c, box(), view, o);
  const auto items = c.find_all();
  ASSERT_EQ(items.size(), 3u + 108u);
  EXPECT_EQ(c.itemcget(items[2], "-text"), "PLACED: 108 / 200   \u2022   UNPLACED: 92");
  EXPECT_EQ(c.itemcget(items[2], "-fill"), "#ffb347");
  const double s = 0.3 * 20;
  // With s = 6 px/mm the origin is (400 - 7200) / 2 + 30 = -3370 across and (400 - 5400) / 2 - 40
  // = -2540 down. The status line would follow the sheet's top off the canvas if it were not held.
  const double ox = (400 - 1200 * s) / 2 + 30, oy = (400 - 900 * s) / 2 - 40;
  expect_coords(c.coords(items[0]), {ox, oy, ox + 1200 * s, oy + 900 * s});
  expect_coords(c.coords(items[2]), {200, 11});  // never nearer than 11 px to the top
  view.vec_zoom = std::nan("");                  // a bad zoom falls back to 1
  // Emptying the canvas makes item 0 of the next lookup the sheet of the second drawing.
  c.delete_items("all");
  draw_multiply_live_sheet_preview(c, box(), view, o);
  // The pan still applies at zoom 1: the sheet at (20, 65) moves by (30, -40) to (50, 25).
  expect_coords(c.coords(c.find_all()[0]), {50, 25, 410, 295});
  c.destroy();
}

TEST(MultiplyDrawing, StatusLineTable) {
  EXPECT_EQ(_multiply_status_line(3, 5, false).text, "PLACED: 3 / 5   \u2022   UNPLACED: 2");
  // The error flag overrides the count passed in: 3 placed is reported as 0, and the whole request
  // of 5 as unplaced.
  EXPECT_EQ(_multiply_status_line(3, 5, true).text, "PLACED: 0 / 5   \u2022   UNPLACED: 5");
  EXPECT_EQ(_multiply_status_line(1, 1, false).color, "#2ed573");
  // The largest request shows that the subtraction and the text keep the full 64-bit value.
  const long long big = std::numeric_limits<long long>::max();
  EXPECT_EQ(_multiply_status_line(10, big, false).text,
            "PLACED: 10 / " + std::to_string(big) + "   \u2022   UNPLACED: " + std::to_string(big - 10));
}

}  // namespace movra::client
