// The nest history model: replacement (dedup, order, cut, selection repair), sheet navigation and usage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewer/multi_sheet_ui_model.hpp"

using namespace movra::viewer;
using movra::geometry::Contour;
using movra::geometry::Shape;

namespace {

// Builds a w by h rectangle with its lower corner at the origin, so the area works out as w times
// h. The result is a pointer to a const Shape, which a test cannot alter afterwards.
ShapeRef rect(double w, double h) {
  return std::make_shared<const Shape>(Contour::make({{0, 0}, {w, 0}, {w, h}, {0, h}}, 1), 1);
}

// An arrangement of `sheets` sheets on a 1000 x 500 stock sheet; each sheet carries the given part areas.
std::shared_ptr<const DisplayMultiSheetSearchResult> arrangement(int sheets,
                                                                 std::vector<std::vector<double>> areas = {}) {
  // Sheets are numbered from 1, while the model's selected index starts at 0.
  std::vector<DisplaySheetNestResult> list;
  for (int i = 0; i < sheets; ++i) {
    ShapeList placed;
    // Sheets beyond the end of `areas` stay empty, so a test that only needs a sheet count can
    // leave the areas out. An area a becomes a part a/100 wide and 100 high: 125000 gives 1250 x
    // 100. That is wider than the stock sheet, which does not matter because the usage figures
    // work on areas.
    if (static_cast<size_t>(i) < areas.size())
      for (double a : areas[static_cast<size_t>(i)]) placed.push_back(rect(a / 100.0, 100.0));
    list.push_back(DisplaySheetNestResult{i + 1, {}, nullptr, std::make_shared<LiveSheetEvaluation>(), placed, {}});
  }
  return std::make_shared<const DisplayMultiSheetSearchResult>(
      DisplayMultiSheetSearchResult{rect(1000, 500), {}, std::move(list), {}, ""});
}

// Order and rotations together form the NestKey by which the model recognises a nest, so eval({1,
// 2}, ...) has the key {{1, 2}, {0}}. Each call returns a new object, so two evaluations can share
// a key and still be told apart by pointer.
std::shared_ptr<LiveGenomeEvaluation> eval(std::vector<long long> order, double fitness, int sheets = 1,
                                           std::vector<long long> rotations = {0}) {
  auto e = std::make_shared<LiveGenomeEvaluation>();
  e->genome = {std::move(order), std::move(rotations)};
  e->multi_sheet_result = arrangement(sheets);
  e->fitness = fitness;
  return e;
}

// Wraps an evaluation as a history record. The generation is not part of the key, so tests use it
// to see which of several equal nests was kept.
NestViewRecord rec(std::shared_ptr<LiveGenomeEvaluation> e, long long generation = 1) {
  return NestViewRecord(generation, std::move(e));
}

std::vector<double> fitnesses(const MultiSheetUIModel& m) {
  std::vector<double> out;
  for (const auto& r : m.records()) out.push_back(r.fitness());
  return out;
}

}  // namespace

// Records with equal keys collapse into one. The lower fitness wins wherever it stands in the
// input: 2.0 comes second here and replaces 3.0.
TEST(NestHistory, DeduplicatesKeepingLowerFitnessAndFirstOnTies) {
  MultiSheetUIModel m;
  auto a3 = eval({1, 2}, 3.0), a2 = eval({1, 2}, 2.0);
  m.set_records({rec(a3), rec(a2)});
  ASSERT_EQ(m.records().size(), 1u);
  EXPECT_EQ(m.records()[0].evaluation(), a2);

  // With key and fitness both equal, the earlier record stays, which generation 7 rather than 8
  // shows.
  auto first = eval({1, 2}, 2.0), second = eval({1, 2}, 2.0);
  m.set_records({rec(first, 7), rec(second, 8)});
  ASSERT_EQ(m.records().size(), 1u);
  EXPECT_EQ(m.records()[0].generation(), 7);
}

TEST(NestHistory, CurrentBestJoinsOnlyWhenAbsent) {
  MultiSheetUIModel m;
  auto h = eval({1, 2}, 2.0);
  auto same = eval({1, 2}, 2.0);
  // The current best has the same key as the history record, so no second record appears. The
  // history record keeps its source, generation and evaluation, and the current best is then
  // looked up by key, which yields h and not the object passed in.
  m.set_records({rec(h, 9)}, same);
  ASSERT_EQ(m.records().size(), 1u);
  EXPECT_EQ(m.records()[0].source(), "genetic");
  EXPECT_EQ(m.records()[0].generation(), 9);
  EXPECT_EQ(m.current_best_key(), (NestKey{{1, 2}, {0}}));
  ASSERT_TRUE(m.current_best_record());
  EXPECT_EQ(m.current_best_record()->evaluation(), h);

  // {2, 1} is a different key from {1, 2} because order counts. The current best therefore joins
  // as its own record with generation 0, and its fitness of 1.0 sorts it ahead of 2.0.
  m.set_records({rec(h, 9)}, eval({2, 1}, 1.0));
  ASSERT_EQ(m.records().size(), 2u);
  EXPECT_EQ(m.records()[0].source(), "current_best");
  EXPECT_EQ(m.records()[0].generation(), 0);
}

// Lower fitness comes first, then fewer sheets, then the smaller key. Keys within a row differ, so
// deduplication removes nothing and the whole order can be compared.
TEST(NestHistory, SortsByFitnessThenSheetsThenKey) {
  struct Row {
    const char* what;
    std::vector<std::shared_ptr<LiveGenomeEvaluation>> input;
    std::vector<NestKey> want;
  };
  // In the first row 0.5 leads despite its four sheets, and the tie at 1.0 goes to two sheets
  // before three. Keys compare order first, with a prefix ahead of the longer list, then
  // rotations: {0, 5} precedes {1, 0}. NaN needs its own rule, since it compares false with every
  // number and would otherwise break the sort.
  const std::vector<Row> rows = {
      {"fitness then sheets",
       {eval({1}, 1.0, 3), eval({2}, 1.0, 2), eval({3}, 0.5, 4)},
       {{{3}, {0}}, {{2}, {0}}, {{1}, {0}}}},
      {"prefix order first", {eval({1, 2, 0}, 1.0), eval({1, 2}, 1.0)}, {{{1, 2}, {0}}, {{1, 2, 0}, {0}}}},
      {"rotations decide on equal order",
       {eval({1, 2}, 1.0, 1, {1, 0}), eval({1, 2}, 1.0, 1, {0, 5})},
       {{{1, 2}, {0, 5}}, {{1, 2}, {1, 0}}}},
      {"missing fitness last",
       {eval({4}, std::numeric_limits<double>::quiet_NaN()), eval({5}, 9.0)},
       {{{5}, {0}}, {{4}, {0}}}},
  };
  for (const auto& row : rows) {
    MultiSheetUIModel m;
    std::vector<NestViewRecord> in;
    for (const auto& e : row.input) in.push_back(rec(e));
    m.set_records(in);
    std::vector<NestKey> got;
    for (const auto& r : m.records()) got.push_back(r.key());
    EXPECT_EQ(got, row.want) << row.what;
  }
}

TEST(NestHistory, CutsAtAtLeastOne) {
  // Limits below one are raised to one, so 0 and -3 both keep a single record, and a limit of 5
  // keeps the three that exist.
  for (auto [limit, want] : std::vector<std::pair<long long, size_t>>{{0, 1}, {-3, 1}, {2, 2}, {5, 3}}) {
    MultiSheetUIModel m;
    m.set_records({rec(eval({1}, 3.0)), rec(eval({2}, 1.0)), rec(eval({3}, 2.0))}, nullptr, limit);
    ASSERT_EQ(m.records().size(), want) << limit;
    // The best record is second in the input yet survives a cut to one, so sorting has to happen
    // before cutting.
    EXPECT_EQ(m.records()[0].fitness(), 1.0);
  }
}

// Each block starts from a fresh model and covers one outcome of replacing the records. The
// outcome depends on whether following is on, whether the selected key survives, and whether the
// current best is among the kept records.
TEST(NestHistory, SelectionRepairRows) {
  auto best = eval({9}, 0.5, 3);
  auto other = eval({1}, 1.0, 2);
  auto third = eval({2}, 2.0, 1);
  // Row 1: following and the new best kept -> selection moves, same sheet number where it exists.
  {
    MultiSheetUIModel m;
    m.set_records({rec(other), rec(eval({3}, 0.9, 3))});
    EXPECT_TRUE(m.select_record({{3}, {0}}));
    EXPECT_TRUE(m.select_sheet(2));
    // {3} is no longer in the list, so the selection cannot be kept and falls to the current best,
    // {1}.
    m.set_records({rec(other)}, other);  // following was off: row 3/2 below; reset following first
    EXPECT_TRUE(m.show_current_best());
    EXPECT_TRUE(m.select_sheet(1));
    // The selection {1} is still present, but following is on and the new best {9} was kept, so
    // the selection moves. Index 1 exists among its three sheets and is retained.
    m.set_records({rec(other)}, best);
    EXPECT_EQ(m.selected_key(), (NestKey{{9}, {0}}));
    EXPECT_TRUE(m.follow_current_best());
    EXPECT_EQ(m.selected_sheet_index(), 1);
    auto one_sheet = eval({8}, 0.1, 1);
    // The new best has one sheet, so index 1 is clamped to 0.
    m.set_records({rec(other)}, one_sheet);
    EXPECT_EQ(m.selected_sheet_index(), 0);  // its last sheet
  }
  // Row 2: following off, selection kept -> unchanged even when the best changes.
  {
    MultiSheetUIModel m;
    m.set_records({rec(other), rec(third)}, best);
    // Picking a nest other than the current best turns following off, which is what protects the
    // selection in the next replacement.
    EXPECT_TRUE(m.select_record({{2}, {0}}));
    EXPECT_FALSE(m.follow_current_best());
    m.set_records({rec(other), rec(third)}, eval({7}, 0.1));
    EXPECT_EQ(m.selected_key(), (NestKey{{2}, {0}}));
    EXPECT_FALSE(m.follow_current_best());
  }
  // Row 2 with following on and no current best: kept, following stays on.
  {
    MultiSheetUIModel m;
    m.set_records({rec(other), rec(third)});
    EXPECT_EQ(m.selected_key(), (NestKey{{1}, {0}}));
    // Without a current best the first record is selected and there is nothing to follow.
    EXPECT_FALSE(m.follow_current_best());
    EXPECT_TRUE(m.select_record({{2}, {0}}));
    // show_current_best refuses while there is no current best, so the flag is written directly to
    // reach this state.
    m._follow_current_best = true;
    m.set_records({rec(other), rec(third)});
    EXPECT_EQ(m.selected_key(), (NestKey{{2}, {0}}));
    EXPECT_TRUE(m.follow_current_best());
  }
  // Row 3: following off, selection gone, best kept -> best, following on.
  {
    MultiSheetUIModel m;
    m.set_records({rec(other), rec(third)}, best);
    EXPECT_TRUE(m.select_record({{2}, {0}}));
    // {2} has dropped out, and the current best {9} is present to take over the selection.
    m.set_records({rec(other)}, best);
    EXPECT_EQ(m.selected_key(), (NestKey{{9}, {0}}));
    EXPECT_TRUE(m.follow_current_best());
  }
  // Row 4: selection gone and the best cut by the limit -> first record, following off.
  {
    MultiSheetUIModel m;
    m.set_records({rec(third)});
    // The fitness values are 0.1, 1.0 and 7.0, so a limit of 2 cuts the current best {6}. The old
    // selection {2} is gone as well, which leaves the first record as the fallback.
    m.set_records({rec(eval({5}, 0.1)), rec(other)}, eval({6}, 7.0), 2);
    EXPECT_EQ(m.selected_key(), (NestKey{{5}, {0}}));
    EXPECT_FALSE(m.follow_current_best());
    // The key of the current best is remembered even when its record was cut, so a caller must be
    // ready for a key without a record.
    EXPECT_EQ(m.current_best_key(), (NestKey{{6}, {0}}));
    EXPECT_FALSE(m.current_best_record());
  }
  // Row 5: nothing kept.
  {
    MultiSheetUIModel m;
    m.set_records({rec(other)});
    // An empty replacement returns the selection state to its starting values, including
    // following, which the previous call had left off.
    m.set_records({});
    EXPECT_FALSE(m.selected_key());
    EXPECT_TRUE(m.follow_current_best());
    EXPECT_EQ(m.selected_sheet_index(), 0);
    EXPECT_TRUE(m.records().empty());
  }
}

TEST(NestHistory, SearchResultLimitAndLiveRecords) {
  MultiSheetUIModel m;
  LiveSearchResult result;
  for (int i = 0; i < 7; ++i) result.best_nest_history.push_back({i, eval({i}, 1.0 + i)});
  // The best repeats the key of history entry 0, so the count stays at seven instead of eight.
  result.best = eval({0}, 1.0);
  m.set_search_result(result);
  EXPECT_EQ(m.records().size(), 7u);

  LiveSearchResult alone;
  // With no history, the best alone supplies the single record.
  alone.best = eval({4}, 1.0);
  m.set_search_result(alone);
  ASSERT_EQ(m.records().size(), 1u);
  EXPECT_EQ(m.records()[0].source(), "current_best");

  LiveSearchResult no_best;
  // A result without a best is rejected before anything is replaced, so the record from the
  // previous call remains.
  EXPECT_THROW(m.set_search_result(no_best), std::invalid_argument);
  EXPECT_EQ(m.records().size(), 1u);

  // Live records pass through the same ordering: the current best at 0.5 goes first, and the
  // record from generation 3 moves to second place with its generation intact.
  m.update_live_records({{3, eval({1}, 2.0)}, {2, eval({2}, 3.0)}}, eval({3}, 0.5));
  EXPECT_EQ(fitnesses(m), (std::vector<double>{0.5, 2.0, 3.0}));
  EXPECT_EQ(m.records()[1].generation(), 3);
}

TEST(NestHistory, FailingKeyLeavesModelUnchangedAndCopiesStay) {
  MultiSheetUIModel m;
  m.set_records({rec(eval({1}, 1.0, 3)), rec(eval({2}, 2.0))}, eval({1}, 1.0, 3));
  EXPECT_TRUE(m.select_record({{2}, {0}}));
  const auto copy = m.records();
  // The first record is valid and would sort to the top, but the second has no evaluation and so
  // no key. All keys must be obtained before any state changes, or the model would be left half
  // replaced.
  EXPECT_THROW(m.set_records({rec(eval({3}, 0.1)), NestViewRecord(1, nullptr)}), std::invalid_argument);
  EXPECT_THROW(m.update_live_records({{1, nullptr}}, nullptr), std::invalid_argument);
  EXPECT_EQ(m.records().size(), 2u);
  EXPECT_EQ(m.selected_key(), (NestKey{{2}, {0}}));
  EXPECT_FALSE(m.follow_current_best());
  EXPECT_EQ(m.current_best_key(), (NestKey{{1}, {0}}));

  // This replaces both earlier records in the model, while the list copied before must still hold
  // them.
  m.set_records({rec(eval({7}, 0.1))});
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].key(), (NestKey{{1}, {0}}));

  m.clear();
  EXPECT_TRUE(m.records().empty());
  EXPECT_FALSE(m.current_best_key());
  EXPECT_FALSE(m.selected_key());
  EXPECT_TRUE(m.follow_current_best());
  EXPECT_EQ(m.selected_sheet_index(), 0);
}

// Counts and fitness have neutral fallbacks without an evaluation, with infinity ranking as worst.
// The key and the result have no such fallback and throw.
TEST(NestHistory, RecordWithoutEvaluationReadsZeroAndInfinity) {
  NestViewRecord r(3, nullptr);
  EXPECT_EQ(r.sheet_count(), 0);
  EXPECT_EQ(r.placed_count(), 0);
  EXPECT_TRUE(std::isinf(r.fitness()));
  EXPECT_THROW(r.key(), std::invalid_argument);
  EXPECT_THROW(r.result(), std::invalid_argument);
}

TEST(NestSelection, EmptyModelRefusesEverything) {
  MultiSheetUIModel m;
  EXPECT_FALSE(m.selected_record());
  EXPECT_FALSE(m.selected_result());
  EXPECT_EQ(m.selected_sheet(), nullptr);
  EXPECT_EQ(m.selected_sheet_count(), 0);
  EXPECT_FALSE(m.can_go_previous());
  EXPECT_FALSE(m.can_go_next());
  EXPECT_FALSE(m.select_sheet(0));
  EXPECT_FALSE(m.next_sheet());
  EXPECT_FALSE(m.previous_sheet());
  EXPECT_FALSE(m.show_current_best());
  EXPECT_FALSE(m.select_rank(1));
  // The number is the index plus one, so it reads 1 even when there is no sheet.
  EXPECT_EQ(m.selected_sheet_number(), 1);
}

// The steps share one model and run in order, each starting from the state the one before left, so
// inserting or moving a step changes what later ones expect. A refused command must leave both
// sheet and key as they were.
TEST(NestSelection, CommandsAndRefusals) {
  MultiSheetUIModel m;
  // {1} has sheet indices 0 to 3 and {2} only index 0. No current best is given, so
  // show_current_best has to fail later in the table.
  m.set_records({rec(eval({1}, 1.0, 4)), rec(eval({2}, 2.0, 1))});
  struct Step {
    const char* what;
    std::function<bool()> run;
    bool ok;
    int sheet;
    std::optional<NestKey> key;
  };
  const NestKey k1{{1}, {0}}, k2{{2}, {0}};
  const std::vector<Step> steps = {
      {"sheet 3", [&] { return m.select_sheet(3); }, true, 3, k1},
      {"sheet count refused", [&] { return m.select_sheet(4); }, false, 3, k1},
      {"next at last refused", [&] { return m.next_sheet(); }, false, 3, k1},
      {"same nest back to first sheet", [&] { return m.select_record(k1); }, true, 0, k1},
      {"-1 refused", [&] { return m.select_sheet(-1); }, false, 0, k1},
      {"previous at first refused", [&] { return m.previous_sheet(); }, false, 0, k1},
      {"current index accepted", [&] { return m.select_sheet(0); }, true, 0, k1},
      {"next", [&] { return m.next_sheet(); }, true, 1, k1},
      {"previous", [&] { return m.previous_sheet(); }, true, 0, k1},
      {"unknown key refused",
       [&] {
         return m.select_record({{5}, {0}});
       },
       false, 0, k1},
      {"rank 0 refused", [&] { return m.select_rank(0); }, false, 0, k1},
      {"rank n+1 refused", [&] { return m.select_rank(3); }, false, 0, k1},
      {"rank 2", [&] { return m.select_rank(2); }, true, 0, k2},
      {"no current best", [&] { return m.show_current_best(); }, false, 0, k2},
      {"rank 1", [&] { return m.select_rank(1); }, true, 0, k1},
  };
  for (const auto& s : steps) {
    // The command runs here, before the two state checks below read its effect.
    EXPECT_EQ(s.run(), s.ok) << s.what;
    EXPECT_EQ(m.selected_sheet_index(), s.sheet) << s.what;
    EXPECT_EQ(m.selected_key(), s.key) << s.what;
  }
  // The nest at rank 2 has a single sheet, so there is no neighbour in either direction.
  m.select_rank(2);
  EXPECT_FALSE(m.can_go_previous());
  EXPECT_FALSE(m.can_go_next());
}

TEST(NestSelection, CurrentBestOutsideHistoryIsRefused) {
  MultiSheetUIModel m;
  // The current best has fitness 5.0 and falls behind the limit of 2, so it has a key but no
  // record to select.
  m.set_records({rec(eval({1}, 1.0)), rec(eval({2}, 2.0))}, eval({3}, 5.0), 2);
  ASSERT_TRUE(m.select_rank(2));
  EXPECT_FALSE(m.show_current_best());
  EXPECT_EQ(m.selected_key(), (NestKey{{2}, {0}}));
  EXPECT_FALSE(m.follow_current_best());

  // Now the best shares the key {2} with a kept record, so it can be shown, and leaving it for
  // rank 1 turns following off.
  m.set_records({rec(eval({1}, 1.0)), rec(eval({2}, 2.0))}, eval({2}, 2.0), 2);
  ASSERT_TRUE(m.select_rank(1));
  EXPECT_FALSE(m.follow_current_best());
  EXPECT_TRUE(m.show_current_best());
  EXPECT_TRUE(m.follow_current_best());
  ASSERT_TRUE(m.select_rank(2));
  EXPECT_TRUE(m.follow_current_best());  // selecting the current best follows it
}

TEST(NestSelection, ReplacementClampsSheetIndex) {
  MultiSheetUIModel m;
  auto five = eval({1}, 1.0, 5);
  m.set_records({rec(five)});
  ASSERT_TRUE(m.select_sheet(4));
  auto two = eval({1}, 0.5, 2);
  // The key is unchanged, so the nest stays selected although its evaluation is new. It has two
  // sheets now, and index 4 drops to the last one, 1.
  m.set_records({rec(two)});
  EXPECT_EQ(m.selected_sheet_index(), 1);
  // selected_sheet clamps before it reads
  m._selected_sheet_index = 9;
  const auto* sheet = m.selected_sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->sheet_number, 2);
  // The clamped index is stored back, so merely reading the sheet repairs the out-of-range 9.
  EXPECT_EQ(m.selected_sheet_index(), 1);
}

// Sheet usage is part area over stock area: (125000 + 75000) / 500000 gives 40 percent. Overall
// usage divides by the stock area of all sheets: 300000 / 1000000 gives 30 percent.
TEST(NestUsage, SheetAndOverall) {
  auto r = arrangement(2, {{125000, 75000}, {100000}});
  EXPECT_DOUBLE_EQ(MultiSheetUIModel::sheet_usage_percent(*r, r->sheets[0]), 40.0);
  EXPECT_DOUBLE_EQ(MultiSheetUIModel::overall_usage_percent(*r), 30.0);
  // With no sheets the result is exactly zero, not a division by zero.
  EXPECT_EQ(MultiSheetUIModel::overall_usage_percent(*arrangement(0)), 0.0);

  // A zero-area stock sheet divides by 1e-9.
  std::vector<DisplaySheetNestResult> sheets;
  sheets.push_back(DisplaySheetNestResult{1, {}, nullptr, nullptr, {rect(1, 1)}, {}});
  DisplayMultiSheetSearchResult flat{rect(0, 0), {}, std::move(sheets), {}, ""};
  EXPECT_DOUBLE_EQ(MultiSheetUIModel::sheet_usage_percent(flat, flat.sheets[0]), 100.0 / 1e-09);
  // Held as a non-const Shape so that its area can be overwritten before it joins the const parts
  // list.
  auto negative = std::make_shared<Shape>(Contour::make({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 2), 2);
  negative->area = -5.0;
  std::vector<DisplaySheetNestResult> neg_sheets;
  neg_sheets.push_back(DisplaySheetNestResult{1, {}, nullptr, nullptr, {negative, rect(500, 100)}, {}});
  DisplayMultiSheetSearchResult with_negative{rect(1000, 500), {}, std::move(neg_sheets), {}, ""};
  // The negative area counts as zero: 50000 / 500000 is exactly 10 percent, and subtracting 5
  // would give slightly less.
  EXPECT_DOUBLE_EQ(MultiSheetUIModel::overall_usage_percent(with_negative), 10.0);
  // Without a stock shape there is no area to divide by, so the call throws instead of returning a
  // number.
  DisplayMultiSheetSearchResult no_sheet{nullptr, {}, {}, {}, ""};
  EXPECT_THROW(MultiSheetUIModel::sheet_usage_percent(no_sheet, flat.sheets[0]), std::invalid_argument);
}
