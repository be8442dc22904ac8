// The Multiply sheet layout over every mode: counts, per-copy boxes and colours, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "geometry/multiply_sheet_layout.hpp"
#include "support/multiply_shapes.hpp"
#include "support/outline_overlap.hpp"

using namespace movra::geometry::multiply;
using nlohmann::json;

namespace {

// The unit square, closed as "/preview" sends it.
json box_vectors() { return json::parse("[[[0,0],[1,0],[1,1],[0,1],[0,0]]]"); }

struct Copy {
  double min_x, max_x, min_y, max_y;
  const char* color;
};

void expect_copy(const Placement& p, const Copy& want, const std::string& where) {
  const Bounds b = *_multiply_preview_bounds(p.shape);
  EXPECT_NEAR(b.min_x, want.min_x, 1e-9) << where;
  EXPECT_NEAR(b.max_x, want.max_x, 1e-9) << where;
  EXPECT_NEAR(b.min_y, want.min_y, 1e-9) << where;
  EXPECT_NEAR(b.max_y, want.max_y, 1e-9) << where;
  EXPECT_EQ(p.color, want.color) << where;
}

json pairs(json extra) {
  json o = {{"item_w", 100},         {"item_h", 50},           {"gap_mm", 2},
            {"make_pair", true},     {"sheet_w", 1200},        {"sheet_h", 900},
            {"main_type", "Normal"}, {"pair_type", "Normal"},  {"main_rot", 0},
            {"pair_rot", 0},         {"pair_shift_x", "100%"}, {"row_shift_y", "100%"},
            {"row_rot", 0.0},        {"is_hex", false}};
  o.update(extra);
  return o;
}

}  // namespace

TEST(MultiplyLayout, EveryModeTable) {
  struct Case {
    const char* name;
    json options;
    long long placed;
    std::map<size_t, Copy> copies;  // index in placing order -> box and colour
  } cases[] = {
      {"empty options: one copy pushed to the right edge", json::object(), 1, {{0, {1100, 1200, 800, 900, "#d8d8d8"}}}},
      // Square boxes in honeycomb rows would lie 13.4 % over the row above: each offset row comes as a
      // recovery row clear below it, 12 + 11 alternately, nine rows.
      {"honeycomb squares: offset rows laid clear below",
       {{"item_w", 100}, {"item_h", 100}, {"target_qty", 115}, {"gap_mm", 0}},
       104,
       {{0, {0, 100, 800, 900, "#d8d8d8"}},
        {11, {1100, 1200, 800, 900, "#d8d8d8"}},
        {12, {50, 150, 700, 800, "#d8d8d8"}},
        {103, {1100, 1200, 0, 100, "#d8d8d8"}}}},
      {"honeycomb sheet full: no recovery row fits below",
       {{"item_w", 100}, {"item_h", 100}, {"target_qty", 120}, {"gap_mm", 0}},
       104,
       {}},
      {"straight rows pushed right by 950",
       {{"item_w", 100}, {"item_h", 100}, {"target_qty", 3}, {"is_hex", false}, {"sheet_w", 1250}},
       3,
       {{0, {950, 1050, 800, 900, "#d8d8d8"}}, {2, {1150, 1250, 800, 900, "#d8d8d8"}}}},
      {"a right edge exactly 0.1 past the sheet fits",
       {{"item_w", 100}, {"item_h", 100}, {"target_qty", 1000}, {"is_hex", false}, {"sheet_w", 1199.9}},
       12 * 9,
       {{11, {1100, 1200, 800, 900, "#d8d8d8"}}}},
      {"a right edge past the tolerance does not",
       {{"item_w", 100}, {"item_h", 100}, {"target_qty", 1000}, {"is_hex", false}, {"sheet_w", 1199.89}},
       11 * 9,
       {}},
      {"pairs: five whole pairs and a lone main copy per row",
       pairs({{"target_qty", 30}}),
       30,
       {{0, {1100, 1200, 850, 900, "#00ff00"}},
        {1, {998, 1098, 850, 900, "#f1c40f"}},
        {10, {80, 180, 850, 900, "#00ff00"}},
        {11, {1100, 1200, 798, 848, "#00ccff"}},
        {12, {998, 1098, 798, 848, "#00ccff"}},
        {29, {386, 486, 746, 796, "#f1c40f"}}}},
      {"pairs on a full sheet: 17 rows of 11", pairs({{"target_qty", 1000}}), 187, {}},
      {"pair blocks: the odd block moves left by the block shift",
       pairs({{"target_qty", 30}, {"repeat_pair_as_block", true}}),
       30,
       {{0, {1100, 1200, 850, 900, "#00ff00"}},
        {10, {80, 180, 850, 900, "#00ff00"}},
        {11, {1100, 1200, 798, 848, "#00ccff"}},
        {22, {1000, 1100, 746, 796, "#7CFC00"}},
        {23, {898, 998, 746, 796, "#ffd166"}},
        {29, {286, 386, 746, 796, "#ffd166"}}}},
      // Units 103 apart would put each main copy 1 mm over the pair copy beside it: only the pair copies go on.
      {"pairs as one at 50%: a main copy over its neighbour's pair stays off",
       pairs({{"target_qty", 25}, {"treat_pair_as_one", true}, {"full_pair_shift_x", "50%"}}),
       25,
       {{0, {1100, 1200, 850, 900, "#00ff00"}},
        {1, {998, 1098, 850, 900, "#f1c40f"}},
        {2, {895, 995, 850, 900, "#f1c40f"}},
        {10, {71, 171, 850, 900, "#f1c40f"}},
        {22, {1100, 1200, 746, 796, "#00ff00"}},
        {24, {895, 995, 746, 796, "#f1c40f"}}}},
      {"pair blocks as units: the last copy wanted is a main copy alone",
       pairs({{"target_qty", 22},
              {"treat_pair_as_one", true},
              {"repeat_pair_as_block", true},
              {"full_pair_shift_x", "50%"}}),
       22,
       {{10, {71, 171, 850, 900, "#f1c40f"}},
        {20, {174, 274, 798, 848, "#00ccff"}},
        {21, {70, 170, 798, 848, "#00ccff"}}}},
      {"pair recovery row below a loop row that left the sheet",
       pairs({{"item_h", 100}, {"gap_mm", 0}, {"sheet_h", 960}, {"row_shift_y", "150%"}, {"target_qty", 100}}),
       84,
       {{72, {1100, 1200, 10, 110, "#00ff00"}}, {83, {0, 100, 10, 110, "#f1c40f"}}}},
  };
  for (const auto& c : cases) {
    const SheetLayout l = _build_multiply_live_sheet_geometry(box_vectors(), c.options);
    EXPECT_FALSE(l.error) << c.name << ": " << l.error.value_or("");
    EXPECT_EQ(l.placed, c.placed) << c.name;
    ASSERT_EQ(l.placements.size(), static_cast<size_t>(l.placed)) << c.name;
    for (const auto& [index, copy] : c.copies) {
      ASSERT_LT(index, l.placements.size()) << c.name;
      expect_copy(l.placements[index], copy, std::string(c.name) + " #" + std::to_string(index));
    }
    for (const auto& p : l.placements) {
      const Bounds b = *_multiply_preview_bounds(p.shape);
      EXPECT_TRUE(b.min_x >= -0.1 && b.max_x <= l.sheet_w + 0.1 && b.min_y >= -0.1 && b.max_y <= l.sheet_h + 0.1)
          << c.name;
    }
  }
}

TEST(MultiplyLayout, ErrorTextsLeaveNothingPlaced) {
  struct Case {
    json vectors;
    json options;
    const char* error;
  } cases[] = {
      {nullptr, json::object(), ERR_VECTOR_MISSING},
      {json::array(), json::object(), ERR_VECTOR_MISSING},
      {json::parse("[[[0.5,0.5]],[[1],[0,0]]]"), json::object(), ERR_VECTOR_MISSING},
      {box_vectors(), {{"make_pair", true}, {"repeat_pair_as_block", true}, {"gap_mm", 0}}, ERR_PAIR_SPACING},
      {box_vectors(),
       {{"make_pair", true}, {"treat_pair_as_one", true}, {"full_pair_shift_x", "0mm"}},
       ERR_PAIR_SPACING},
      {box_vectors(),
       pairs({{"gap_mm", 0}, {"repeat_pair_as_block", true}, {"row_shift_y", "5mm"}, {"next_block_drop_y", "-5mm"}}),
       ERR_BLOCK_HEIGHT},
      {box_vectors(), {{"item_w", 2000}, {"item_h", 100}}, ERR_TOO_LARGE},
      {box_vectors(), pairs({{"item_h", 1000}}), ERR_TOO_LARGE},
  };
  for (const auto& c : cases) {
    const SheetLayout l = _build_multiply_live_sheet_geometry(c.vectors, c.options);
    EXPECT_EQ(l.error.value_or("(none)"), c.error) << c.vectors.dump() << c.options.dump();
    EXPECT_TRUE(l.placements.empty());
    EXPECT_EQ(l.placed, 0);
    EXPECT_EQ(l.sheet_w, c.options.value("sheet_w", 1200.0));
  }
  // With the block step 1 instead of 0 the layout goes on; the second row of the block would lie 2 above the
  // first, past the top edge, so only row 0 is laid and no recovery row follows in block mode.
  const SheetLayout l = _build_multiply_live_sheet_geometry(box_vectors(), pairs({{"gap_mm", 0},
                                                                                  {"repeat_pair_as_block", true},
                                                                                  {"row_shift_y", "-2mm"},
                                                                                  {"next_block_drop_y", "3mm"},
                                                                                  {"target_qty", 100}}));
  ASSERT_FALSE(l.error);
  EXPECT_EQ(l.placed, 12);
}

TEST(MultiplyLayout, OptionsAreReadLeniently) {
  // Bad values take their fallbacks: an unreadable item width is 100, a negative gap 0, a quantity of 0 is 1.
  const SheetLayout a = _build_multiply_live_sheet_geometry(
      box_vectors(), {{"item_w", "abc"}, {"item_h", -5}, {"gap_mm", -3}, {"target_qty", 0}, {"sheet_w", "1e400"}});
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.placed, 1);
  EXPECT_EQ(a.sheet_w, 1200.0);
  const Bounds b = *_multiply_preview_bounds(a.placements[0].shape);
  EXPECT_NEAR(b.max_x - b.min_x, 100, 1e-9);
  EXPECT_NEAR(b.max_y - b.min_y, 0.001, 1e-12);
  // Without the pair switch the block switches are ignored, and a present null is_hex is not honeycomb.
  const SheetLayout c = _build_multiply_live_sheet_geometry(box_vectors(), {{"repeat_pair_as_block", true},
                                                                            {"treat_pair_as_one", true},
                                                                            {"is_hex", nullptr},
                                                                            {"item_w", 100},
                                                                            {"item_h", 100},
                                                                            {"target_qty", 13}});
  ASSERT_FALSE(c.error);
  expect_copy(c.placements[12], {0, 100, 700, 800, "#d8d8d8"}, "second straight row");
  // A point of one value is skipped, a text coordinate reads as 0, a third value is ignored.
  const SheetLayout d = _build_multiply_live_sheet_geometry(json::parse(R"([[[1], ["x", 0.5, 9], [1, 1]]])"),
                                                            {{"item_w", 10}, {"item_h", 10}});
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.placements[0].shape, (Shape{{{1190, 895}, {1200, 900}}}));
}

TEST(MultiplyLayout, AlternateRowsTurnAboutTheUnitCentre) {
  // A 20 x 10 unit turned by 90 on odd rows spans 10 wide and 20 high and puts its own top on the row line.
  const json vectors = box_vectors();
  const SheetLayout l = _build_multiply_live_sheet_geometry(vectors, {{"item_w", 20},
                                                                      {"item_h", 10},
                                                                      {"is_hex", false},
                                                                      {"row_rot", 90},
                                                                      {"target_qty", 61},
                                                                      {"sheet_w", 1200},
                                                                      {"sheet_h", 900}});
  ASSERT_FALSE(l.error);
  ASSERT_EQ(l.placed, 61);
  // Row 0 holds 60 copies; the first copy of row 1 is upright, its top 10 below the sheet's top edge.
  const Bounds first_alt = *_multiply_preview_bounds(l.placements[60].shape);
  EXPECT_NEAR(first_alt.max_x - first_alt.min_x, 10, 1e-9);
  EXPECT_NEAR(first_alt.max_y, 890, 1e-9);
  EXPECT_NEAR(first_alt.min_y, 870, 1e-9);
}

TEST(MultiplyLayout, AZeroRowStepNeverStacksCopies) {
  // Interlocking pairs with gap 0 and a row drop of 0 % put every row in one place: only the copies that lie
  // clear of the others are placed (the rows below come from the recovery rows), the rest count as unplaced.
  for (const json& qty : {json(500), json("1e18")}) {
    const SheetLayout l = _build_multiply_live_sheet_geometry(
        box_vectors(), pairs({{"gap_mm", 0}, {"row_shift_y", "0%"}, {"target_qty", qty}}));
    ASSERT_FALSE(l.error);
    EXPECT_GT(l.placed, 0);
    EXPECT_LT(l.placed, 500) << qty;
    ASSERT_EQ(l.placements.size(), static_cast<size_t>(l.placed));
    for (size_t i = 0; i < l.placements.size(); ++i)
      for (size_t j = i + 1; j < l.placements.size(); ++j) {
        const Bounds a = *_multiply_preview_bounds(l.placements[i].shape);
        const Bounds b = *_multiply_preview_bounds(l.placements[j].shape);
        const double w = std::min(a.max_x, b.max_x) - std::max(a.min_x, b.min_x);
        const double h = std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y);
        ASSERT_FALSE(w > 1e-6 && h > 1e-6) << qty << ": copies " << i << " and " << j << " overlap";
      }
  }
  // A quantity the sheet cannot hold is unaffected: the sheet decides.
  const SheetLayout full = _build_multiply_live_sheet_geometry(box_vectors(), pairs({{"target_qty", "1e18"}}));
  EXPECT_EQ(full.placed, 187);
}

namespace {

// A plate that fills its box, its top edge wavy (400 points), with a round hole of 120 points: item-box
// fractions, closed as "/preview" sends them.
json plate_vectors() {
  json outer = json::array(), hole = json::array();
  outer.push_back({0.0, 0.0});
  outer.push_back({1.0, 0.0});
  for (int i = 0; i <= 400; ++i) {
    const double x = 1.0 - i / 400.0;
    outer.push_back({x, 0.95 + 0.05 * std::sin(x * 40.0)});
  }
  outer.push_back({0.0, 0.0});
  for (int i = 0; i <= 120; ++i) {
    const double a = 2 * M_PI * i / 120.0;
    hole.push_back({0.5 + 0.2 * std::cos(a), 0.5 + 0.3 * std::sin(a)});
  }
  return json::array({outer, hole});
}

std::vector<movra::test::CopyShape> copies_of(const SheetLayout& l) {
  std::vector<movra::test::CopyShape> out;
  for (const auto& p : l.placements) {
    movra::test::CopyShape c;
    for (const auto& contour : p.shape) c.emplace_back(contour.begin(), contour.end());
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// The settings that laid copies on one another: three that stack whole copies, two that overlap in part.
const std::vector<std::pair<const char*, json>>& stacking_settings() {
  static const std::vector<std::pair<const char*, json>> table = {
      {"row drop 0, row shift X 100 %", {{"row_shift_y", "0%"}, {"row_shift_x", "100%"}, {"target_qty", 28}}},
      {"pairs as one, full-pair shift 50 %",
       {{"treat_pair_as_one", true}, {"full_pair_shift_x", "50%"}, {"target_qty", 80}}},
      {"pair blocks as one, full-pair shift 50 %",
       {{"treat_pair_as_one", true}, {"repeat_pair_as_block", true}, {"full_pair_shift_x", "50%"}, {"target_qty", 80}}},
      {"row drop 50 %, row shift X 100 %", {{"row_shift_y", "50%"}, {"row_shift_x", "100%"}, {"target_qty", 83}}},
      {"pair shift 10 %", {{"pair_shift_x", "10%"}, {"target_qty", 80}}},
  };
  return table;
}

TEST(MultiplyLayout, NoCopyLiesOnAnotherOfAnyUnit) {
  for (const auto& [name, setting] : stacking_settings()) {
    json o = pairs({{"gap_mm", 0}, {"sheet_w", 600}, {"sheet_h", 400}});
    o.update(setting);
    const SheetLayout l = _build_multiply_live_sheet_geometry(plate_vectors(), o);
    ASSERT_FALSE(l.error) << name;
    ASSERT_EQ(l.placements.size(), static_cast<size_t>(l.placed)) << name;
    EXPECT_GT(l.placed, 0) << name;
    EXPECT_EQ(l.placed + l.unplaced, o["target_qty"].get<long long>()) << name;
    const auto worst = movra::test::worst_overlap(copies_of(l));
    EXPECT_LE(worst.share, 0.01) << name << ": copies " << worst.a << " and " << worst.b << " share "
                                 << worst.share * 100 << " %, " << worst.overlapping_pairs << " pairs overlap";
  }
}

TEST(MultiplyLayout, HoneycombBoxesOverlapTheirOutlinesDoNot) {
  // Round parts in honeycomb rows sit in each other's box corners; square ones would lie on each other.
  json circle = json::array();
  for (int i = 0; i <= 240; ++i)
    circle.push_back({0.5 + 0.5 * std::cos(2 * M_PI * i / 240), 0.5 + 0.5 * std::sin(2 * M_PI * i / 240)});
  const json opts = {{"item_w", 40}, {"item_h", 40}, {"gap_mm", 1}, {"target_qty", 2000}};
  const SheetLayout round = _build_multiply_live_sheet_geometry(json::array({circle}), opts);
  ASSERT_FALSE(round.error);
  EXPECT_LE(movra::test::worst_overlap(copies_of(round)).share, 0.01);
  EXPECT_GT(round.placed, 29 * 21);  // more than straight rows of 41 mm would hold
  const SheetLayout square = _build_multiply_live_sheet_geometry(box_vectors(), opts);
  ASSERT_FALSE(square.error);
  EXPECT_LE(movra::test::worst_overlap(copies_of(square)).share, 0.01);
  EXPECT_EQ(square.placed + square.unplaced, 2000);
}

namespace {

json fraction_vectors(const movra::test::Outline& o) {
  json line = json::array();
  for (const auto& p : o) line.push_back({p[0], p[1]});
  return json::array({line});
}

}  // namespace

// Settings whose copies bite into each other by far less than 1 % of their area: discs and rectangles on rows
// dropped a little less than their height, and an interlocking pair whose partner's tips reach its spine.
TEST(MultiplyLayout, NoCopyEntersAnotherDeeperThanTheDepthRule) {
  struct Case {
    const char* name;
    json vectors;
    json options;
  } cases[] = {
      {"discs of 50 mm, row drop 96 %", fraction_vectors(movra::test::disc_outline()),
       pairs({{"item_w", 50}, {"item_h", 50}, {"gap_mm", 0}, {"row_shift_y", "96%"}, {"target_qty", 432}})},
      {"200 x 100 mm rectangles, row drop 99 %", fraction_vectors(movra::test::box_outline()),
       pairs({{"item_w", 200}, {"item_h", 100}, {"gap_mm", 0}, {"row_shift_y", "99%"}, {"target_qty", 54}})},
      {"interlocking combs, tips 0.5 mm into the partner's spine", fraction_vectors(movra::test::comb_outline()),
       pairs({{"item_w", 100},
              {"item_h", 100},
              {"gap_mm", 0},
              {"main_rot", 180},
              {"pair_shift_x", "19.5%"},
              {"target_qty", 40}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SheetLayout l = _build_multiply_live_sheet_geometry(c.vectors, c.options);
    ASSERT_FALSE(l.error);
    ASSERT_EQ(l.placements.size(), static_cast<size_t>(l.placed));
    EXPECT_GT(l.placed, 0);
    EXPECT_EQ(l.placed + l.unplaced, c.options["target_qty"].get<long long>());
    const auto entering = movra::test::copies_entering(copies_of(l));
    EXPECT_EQ(entering.pairs, 0u) << "copies " << entering.a << " and " << entering.b << " enter each other";
  }
  // The same combs a little apart interlock with no copy refused.
  json apart = cases[2].options;
  apart["pair_shift_x"] = "20.5%";
  const SheetLayout l = _build_multiply_live_sheet_geometry(cases[2].vectors, apart);
  EXPECT_EQ(l.unplaced, 0);
  EXPECT_EQ(movra::test::copies_entering(copies_of(l)).pairs, 0u);
}

// A shift far past any sheet cannot be laid out on the overlap check's grid: a refusal, never an exception.
// Rows dropped by half their height make each copy's check reach the one above.
TEST(MultiplyLayout, AnExtremeShiftIsARefusal) {
  for (const char* shift : {"1e15mm", "5e14%", "-1e15mm"}) {
    SCOPED_TRACE(shift);
    SheetLayout l;
    ASSERT_NO_THROW(l = _build_multiply_live_sheet_geometry(box_vectors(),
                                                            pairs({{"pair_shift_x", shift}, {"row_shift_y", "50%"}})));
    EXPECT_EQ(l.error.value_or(""), ERR_OUT_OF_RANGE);
    EXPECT_TRUE(l.placements.empty());
  }
  EXPECT_TRUE(_multiply_shift_in_bounds("100000mm", 50));
  EXPECT_TRUE(_multiply_shift_in_bounds("-200000%", 50));
  EXPECT_FALSE(_multiply_shift_in_bounds("100000.5mm", 50));
  EXPECT_FALSE(_multiply_shift_in_bounds("5e14%", 100));
  EXPECT_FALSE(_multiply_shift_in_bounds("inf%", 100));
}
