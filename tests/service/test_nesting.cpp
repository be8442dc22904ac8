// The nesting engine through nest(): generated part sets checked in millimetres, part-in-part, sheets,
// ranking, cancel, common line, the result files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <tuple>

#include <opencv2/imgcodecs.hpp>

#include "common/atomic_file.hpp"
#include "geometry/svg_reader.hpp"
#include "platform/process.hpp"
#include "service/nesting/nest.hpp"
#include "service/nesting/nest_internal.hpp"
#include "service/nesting/plan_check.hpp"
#include "service/nesting/result_files.hpp"
#include "service/nesting/snapshot_writer.hpp"
#include "nesting_checks.hpp"
#include "service_fixture.hpp"

namespace movra::service::nesting {
namespace {

using namespace movra::service::testing;
using nlohmann::json;

geometry::Settings settings_with(json values) {
  values.emplace("population_size", 6);
  values.emplace("global_generations", 3);
  values.emplace("baseline_generations_per_sheet", 1);
  values.emplace("seed", 7);
  return geometry::build_settings(values);
}

class RecordingSink : public PlanSink {
 public:
  void plan(const Plan& p) override {
    plans.push_back(p);
    if (cancel_after && plans.size() >= *cancel_after) token->cancel();
  }
  std::vector<Plan> plans;
  std::optional<size_t> cancel_after;
  CancelToken* token = nullptr;
};

// A concave part: a star of `points` tips, or an L, scaled to about `size` mm.
geometry::Polygon concave(std::mt19937& rng, double size) {
  std::uniform_real_distribution<double> u(0.5, 1.0);
  if (rng() % 2) {
    const double w = size * u(rng), h = size * u(rng), t = size * 0.3;
    return {{0, 0}, {w, 0}, {w, t}, {t, t}, {t, h}, {0, h}};
  }
  geometry::Polygon p;
  const int tips = 5 + static_cast<int>(rng() % 3);
  for (int i = 0; i < 2 * tips; ++i) {
    const double r = (i % 2 ? 0.45 : 1.0) * size / 2 * u(rng);
    const double a = M_PI * i / tips;
    p.push_back({size / 2 + r * std::cos(a), size / 2 + r * std::sin(a)});
  }
  return p;
}

std::vector<geometry::Shape> generated_parts(unsigned seed, size_t count) {
  std::mt19937 rng(seed);
  std::vector<geometry::Shape> parts;
  for (size_t i = 0; i < count; ++i) {
    const long long id = static_cast<long long>(i) + 1;
    if (i % 4 == 3) {
      // A frame with a usable hole.
      parts.push_back(polygon_part(rect(0, 0, 60, 50), id, {rect(12, 10, 36, 30)}));
    } else {
      parts.push_back(polygon_part(concave(rng, 20.0 + static_cast<double>(rng() % 25)), id));
    }
  }
  // Fits only turned by 90 degrees, and fits in no rotation at all.
  parts.push_back(polygon_part(rect(0, 0, 150, 12), static_cast<long long>(count) + 1));
  parts.push_back(polygon_part(rect(0, 0, 260, 260), static_cast<long long>(count) + 2));
  return parts;
}

// Whether a part fits on the empty sheet in some rotation of the settings, from its turned box.
bool fits_somewhere(const geometry::Shape& part, const geometry::Shape& sheet, long long rotations, double gap) {
  for (long long r = 0; r < rotations; ++r) {
    geometry::Shape t = part.prepared_rotated_copy(360.0 * static_cast<double>(r) / static_cast<double>(rotations));
    if (t.width + gap <= sheet.width + 1e-6 && t.height + gap <= sheet.height + 1e-6) return true;
  }
  return false;
}

struct PropertyCase {
  long long rotations;
  double gap;
  bool part_in_part;
};

TEST(Nesting, GeneratedPartSetsKeepEveryRule) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 200, 140), 0);
  for (const PropertyCase& c :
       std::vector<PropertyCase>{{1, 0.0, false}, {2, 3.0, true}, {4, 0.0, true}, {8, 3.0, false}, {4, 3.0, true}}) {
    SCOPED_TRACE("rotations " + std::to_string(c.rotations) + " gap " + std::to_string(c.gap));
    auto parts = generated_parts(static_cast<unsigned>(c.rotations * 10 + c.gap), 14);
    RecordingSink sink;
    CancelToken cancel;
    const auto settings = settings_with(
        {{"rotation_count", c.rotations}, {"safety_gap_mm", c.gap}, {"enable_part_in_part", c.part_in_part}});
    const NestResult r = nest(parts, sheet, settings, sink, cancel);
    const PlanFaults faults = check_plan(parts, sheet, r.best, c.gap);
    EXPECT_TRUE(faults.ok()) << faults.text() << placement_snapshot_text(r.best, 1);
    std::vector<size_t> want_unplaced;
    for (size_t i = 0; i < parts.size(); ++i)
      if (!fits_somewhere(parts[i], sheet, c.rotations, c.gap)) want_unplaced.push_back(i);
    EXPECT_EQ(r.best.unplaced, want_unplaced);
    bool in_hole = false;
    for (const auto& s : r.best.sheets)
      for (const auto& p : s.placements) in_hole = in_hole || p.container_shape_id.has_value();
    if (!c.part_in_part) {
      EXPECT_FALSE(in_hole);
    }
  }
}

TEST(Nesting, PartsStayInsideARoundSheet) {
  // A sheet outline of a few points and one traced in detail.
  for (const int points : {96, 4000}) {
    SCOPED_TRACE(points);
    const geometry::Shape sheet = polygon_part(circle(100, 100, 100, points), 0);
    std::vector<geometry::Shape> parts;
    for (long long i = 0; i < 9; ++i) parts.push_back(polygon_part(rect(0, 0, 40, 25), i + 1));
    NullSink sink;
    CancelToken cancel;
    const NestResult r = nest(parts, sheet, settings_with({{"safety_gap_mm", 2.0}, {"max_sheets", 1}}), sink, cancel);
    ASSERT_EQ(r.best.sheets.size(), 1u);
    EXPECT_GE(r.best.sheets[0].placements.size(), 9u);
    const auto room = grown(check_path(sheet.outer->points), TOLERANCE_MM);
    for (const auto& p : r.best.sheets[0].placements)
      EXPECT_EQ(area_of({check_path(placed_contours(parts[p.part_index], p).front())}, room, ClipperLib::ctDifference),
                0.0)
          << p.shape_id;
    const PlanFaults faults = check_plan(parts, sheet, r.best, 2.0);
    EXPECT_TRUE(faults.ok()) << faults.text();
  }
}

TEST(Nesting, OneSeedGivesOnePlanOnOneAndFourThreads) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 200, 140), 0);
  auto parts = generated_parts(3, 12);
  auto plan_on = [&](int threads) {
    NullSink sink;
    CancelToken cancel;
    return nest(parts, sheet, settings_with({{"worker_count", threads}, {"population_size", 8}}), sink, cancel).best;
  };
  geometry::_set_logical_processor_source([] { return 8; });
  const Plan one = plan_on(1), four = plan_on(4);
  geometry::_set_logical_processor_source(nullptr);
  EXPECT_EQ(placement_snapshot_text(one, 1), placement_snapshot_text(four, 1));
}

TEST(Nesting, DiscGoesIntoTheRingOnlyWithPartInPart) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 300, 120), 0);
  for (bool pip : {true, false}) {
    std::vector<geometry::Shape> parts;
    parts.push_back(polygon_part(circle(25, 25, 24), 1));  // listed first: the ring still goes down first
    parts.push_back(polygon_part(circle(50, 50, 50), 2, {circle(50, 50, 30, 48, true)}));
    NullSink sink;
    CancelToken cancel;
    const NestResult r =
        nest(parts, sheet, settings_with({{"enable_part_in_part", pip}, {"safety_gap_mm", 2.0}}), sink, cancel);
    ASSERT_EQ(r.best.sheets.size(), 1u);
    const auto& ps = r.best.sheets[0].placements;
    ASSERT_EQ(ps.size(), 2u);
    const Placement& disc = ps[0].shape_id == 1 ? ps[0] : ps[1];
    EXPECT_EQ(disc.container_shape_id.has_value(), pip);
    if (pip) {
      EXPECT_EQ(*disc.container_shape_id, 2);
      EXPECT_EQ(*disc.container_hole_source, 201);
    }
    const PlanFaults faults = check_plan(parts, sheet, r.best, 2.0);
    EXPECT_TRUE(faults.ok()) << faults.text();
  }
}

// The union of the sweep of a part along a hole's edge can leave a thin gap uncovered, which made a sliver of
// positions at which the part lies wholly outside the hole, on its host's material: at each corner of the hole's
// inner fit polygon the part lies within the hole.
TEST(Nesting, APartFitsItsHoleAtEveryCornerOfTheInnerFitPolygon) {
  std::vector<geometry::Shape> parts;
  parts.push_back(polygon_part(toothed_gear(50, 50, 50, 60, 1040), 1, {circle(50, 50, 20, 96, true)}));
  parts.push_back(polygon_part(letter_t(0, 200), 2));
  const geometry::Shape sheet = polygon_part(rect(0, 0, 1200, 600), 0);
  for (double gap : {0.5, 1.0}) {
    Engine engine(parts, sheet,
                  settings_with({{"enable_part_in_part", true}, {"safety_gap_mm", gap}, {"rotation_count", 24}}));
    for (int ra : {0, 5})
      for (int rb : {8, 12, 20}) {
        const Path& hole = engine.geoms()[0].rots[static_cast<size_t>(ra)].holes[0].inner;
        const Path& part = engine.geoms()[1].rots[static_cast<size_t>(rb)].coarse;
        const Paths ifp = _inner_fit_polygon(hole, part);
        ASSERT_FALSE(ifp.empty());
        ClipperLib::ClipperOffset grow;
        grow.AddPath(hole, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
        Paths room;
        grow.Execute(room, 10.0);
        ASSERT_EQ(room.size(), 1u);
        size_t outside = 0;
        for (const Path& piece : ifp)
          for (const IntPoint& at : piece)
            for (const IntPoint& q : part)
              outside += ClipperLib::PointInPolygon({q.X + at.X, q.Y + at.Y}, room[0]) == 0;
        EXPECT_EQ(outside, 0u) << "gap " << gap << " rotations " << ra << "/" << rb;
      }
  }
}

// The gear and a few letters of a phrase, part-in-part on: each "t" the plan puts in a bore lies within it.
TEST(Nesting, LettersInAGearsBoreLieWithinIt) {
  for (const auto& [rotations, gap] : std::vector<std::pair<int, double>>{{2, 0.5}, {4, 0.5}, {24, 2.0}}) {
    std::vector<geometry::Shape> parts;
    long long id = 1;
    for (int c = 0; c < 10; ++c) {
      const double ox = 1300 + 110.0 * c;
      parts.push_back(polygon_part(toothed_gear(ox + 50, 50, 50, 60, 1040), id++, {circle(ox + 50, 50, 20, 96, true)}));
      parts.push_back(polygon_part(letter_t(ox, 200), id++));
      parts.push_back(polygon_part(rect(ox + 20, 200, 3, 24), id++));
      parts.push_back(polygon_part(circle(ox + 40, 210, 6, 40), id++));
      parts.push_back(polygon_part(rect(ox + 60, 205, 3, 18), id++));
    }
    const geometry::Shape sheet = polygon_part(rect(0, 0, 1200, 600), 0);
    NullSink sink;
    CancelToken cancel;
    const NestResult r =
        nest(parts, sheet,
             settings_with({{"enable_part_in_part", true}, {"safety_gap_mm", gap}, {"rotation_count", rotations}}),
             sink, cancel);
    size_t held = 0;
    for (const SheetPlan& s : r.best.sheets)
      for (const Placement& p : s.placements) held += p.container_shape_id.has_value();
    EXPECT_GE(held, 10u);
    EXPECT_TRUE(r.best.unplaced.empty());
    const PlanFaults faults = check_plan(parts, sheet, r.best, gap);
    EXPECT_TRUE(faults.ok()) << rotations << " rotations, gap " << gap << ": " << faults.text();
  }
}

// The engine's plan check finds a part planted on another's material and one planted across the edge of the hole
// that holds it, and the plan handed on lists them unplaced, with what the second held.
TEST(Nesting, ThePlanCheckTakesOffAPartOnAnothersMaterialOrAcrossItsHolesEdge) {
  std::vector<geometry::Shape> parts;
  parts.push_back(polygon_part(circle(50, 50, 50), 1, {circle(50, 50, 30, 48, true)}));  // a ring
  parts.push_back(polygon_part(circle(10, 10, 10), 2));                                  // a disc
  parts.push_back(polygon_part(rect(0, 0, 20, 20), 3));                                  // a square
  parts.push_back(polygon_part(rect(0, 0, 10, 10), 4));                                  // a small square
  const geometry::Shape sheet = polygon_part(rect(0, 0, 400, 200), 0);
  Plan plan;
  plan.sheets.emplace_back();
  auto place = [&](size_t part, double dx, double dy, std::optional<long long> host = std::nullopt) {
    Placement p;
    p.part_index = part;
    p.shape_id = parts[part].id;
    p.dx = dx;
    p.dy = dy;
    if (host) {
      p.container_shape_id = *host;
      p.container_hole_source = *host * 100 + 1;
    }
    plan.sheets[0].placements.push_back(p);
  };
  place(0, 0, 0);
  place(1, 40, 40, 1);  // wholly in the ring's hole: allowed
  place(2, 200, 0);
  place(3, 300, 0);
  const PlanFaults clean = check_plan(parts, sheet, plan, 1.0);
  EXPECT_TRUE(clean.ok()) << clean.text();
  plan.sheets[0].placements[3].dx = 205;  // on the square's material
  plan.sheets[0].placements[3].dy = 5;
  for (const auto& [what, dx, dy] : std::vector<std::tuple<const char*, double, double>>{
           {"on the ring's material", 5, 45}, {"across the hole's edge", 70, 40}}) {
    SCOPED_TRACE(what);
    Plan bad = plan;
    bad.sheets[0].placements[1].dx = dx;
    bad.sheets[0].placements[1].dy = dy;
    PlanFaults found;
    const Plan kept = without_faults(parts, sheet, bad, 1.0, nullptr, &found);
    EXPECT_EQ(found.placements.size(), 2u) << found.text();
    EXPECT_EQ(kept.unplaced, (std::vector<size_t>{1, 3}));
    ASSERT_EQ(kept.sheets.size(), 1u);
    EXPECT_EQ(kept.sheets[0].placements.size(), 2u);
    const PlanFaults after = check_plan(parts, sheet, kept, 1.0);
    EXPECT_TRUE(after.ok()) << after.text();
  }
  // Taking off a part that holds another takes that one off too.
  Plan held = plan;
  held.sheets[0].placements[2].dx = 60;  // the square on the ring
  held.sheets[0].placements.erase(held.sheets[0].placements.begin() + 3);
  std::swap(held.sheets[0].placements[0], held.sheets[0].placements[2]);
  const Plan kept = without_faults(parts, sheet, held, 1.0);
  EXPECT_EQ(kept.unplaced, (std::vector<size_t>{0, 1})) << "the ring, placed last, goes with its disc";
}

TEST(Nesting, CopiesOfAPartWithHolesShareTheirGeometryAndEachNamesItsOwnHole) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 420, 210), 0);
  auto moved = [](geometry::Polygon p, double dx) {
    for (auto& q : p) q.x += dx;
    return p;
  };
  std::vector<geometry::Shape> parts;
  // Six copies of a ring, each drawn at its own place with its own contour numbers; a seventh ring of the same
  // outline whose hole is smaller is another design.
  for (long long k = 0; k < 6; ++k)
    parts.push_back(polygon_part(moved(circle(50, 50, 50), 120.0 * static_cast<double>(k)), k + 1,
                                 {moved(circle(50, 50, 30, 48, true), 120.0 * static_cast<double>(k))}));
  parts.push_back(polygon_part(circle(50, 50, 50), 7, {circle(50, 50, 20, 48, true)}));
  for (long long k = 0; k < 8; ++k)
    parts.push_back(polygon_part(moved(circle(25, 25, 24), 60.0 * static_cast<double>(k)), 10 + k));
  const geometry::Settings settings = settings_with({{"enable_part_in_part", true}, {"safety_gap_mm", 2.0}});
  {
    Engine engine(parts, sheet, settings);
    for (size_t k = 1; k < 6; ++k) EXPECT_EQ(engine.geoms()[k].type, engine.geoms()[0].type);
    EXPECT_NE(engine.geoms()[6].type, engine.geoms()[0].type);
  }
  NullSink sink;
  CancelToken cancel;
  const NestResult r = nest(parts, sheet, settings, sink, cancel);
  EXPECT_TRUE(r.best.unplaced.empty());
  std::set<long long> hosts;
  for (const SheetPlan& s : r.best.sheets)
    for (const Placement& p : s.placements) {
      if (!p.container_shape_id) continue;
      EXPECT_GE(p.shape_id, 10);
      // The hole a disc is in is its host's own, not the first copy's.
      EXPECT_EQ(*p.container_hole_source, *p.container_shape_id * 100 + 1);
      EXPECT_TRUE(hosts.insert(*p.container_shape_id).second) << "two discs in one hole";
    }
  // A disc fits only in the larger holes, one in each.
  EXPECT_EQ(hosts.size(), 6u);
  EXPECT_EQ(hosts.count(7), 0u);
  const PlanFaults faults = check_plan(parts, sheet, r.best, 2.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

TEST(Nesting, ASearchEndsBeforeItsLimitOnlyWhenItStalled) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 200, 140), 0);
  const std::vector<geometry::Shape> parts = generated_parts(5, 150);
  const double limit = 20.0;
  NullSink sink;
  CancelToken cancel;
  const NestResult r = nest(parts, sheet,
                            settings_with({{"time_limit_minutes", limit / 60.0},
                                           {"global_generations", 100000},
                                           {"stagnation_generations", 20},
                                           {"safety_gap_mm", 2.0}}),
                            sink, cancel);
  if (r.stop_reason == "time_limit") {
    EXPECT_GE(r.elapsed_seconds, limit - 0.05);
  } else {
    EXPECT_EQ(r.stop_reason, "stagnation");
    EXPECT_GE(r.executed_generations, 20);
  }
}

TEST(Nesting, TooManyPartsFillSheetsUpToTheLimitAndPlansOnlyImprove) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 130, 130), 0);
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < 11; ++i) parts.push_back(polygon_part(rect(0, 0, 60, 60), i + 1));
  RecordingSink sink;
  CancelToken cancel;
  const NestResult r = nest(parts, sheet, settings_with({{"max_sheets", 2}, {"safety_gap_mm", 1.0}}), sink, cancel);
  EXPECT_EQ(r.best.sheets.size(), 2u);
  EXPECT_EQ(r.best.sheets[0].placements.size(), 4u);
  EXPECT_EQ(r.best.sheets[1].placements.size(), 4u);
  EXPECT_EQ(r.best.unplaced.size(), 3u);
  ASSERT_FALSE(sink.plans.empty());
  EXPECT_TRUE(sink.plans.front().provisional);
  const PlanFaults faults = check_plan(parts, sheet, r.best, 1.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

// What a plan costs the user, worst first: parts left out, sheets, the length used on the last sheet along
// the fill direction (measured on the placed outlines), then the fitness.
std::tuple<size_t, size_t, double, double> cost_of(std::span<const geometry::Shape> parts, const Plan& plan,
                                                   bool vertical) {
  double length = 0.0;
  if (!plan.sheets.empty())
    for (const auto& p : plan.sheets.back().placements) {
      const auto contours = placed_contours(parts[p.part_index], p);
      for (const auto& q : contours.front()) length = std::max(length, vertical ? q.x : q.y);
    }
  return {plan.unplaced.size(), plan.sheets.size(), length, plan.fitness};
}

// Two copies of a 5,000-point star of uneven sharp corners (their covers are cut to the box and checked by
// distance, the round growth being millions of points) are placed as close as the gap allows and no closer.
TEST(Nesting, DetailedStarsKeepTheGapBetweenThem) {
  geometry::Polygon star;
  const int n = 5000;
  for (int k = 0; k < n; ++k) {
    const double t = 2 * M_PI * k / n, jitter = std::fmod(k * 0.6180339887, 1.0);
    const double r = k % 2 ? 100 - 0.6 * (0.2 + 0.8 * jitter) : 100 - 0.3 * jitter;
    star.push_back({100 + r * std::cos(t), 100 + r * std::sin(t)});
  }
  std::vector<geometry::Shape> parts;
  parts.push_back(polygon_part(star, 1));
  parts.push_back(polygon_part(star, 2));
  const geometry::Shape sheet = polygon_part(rect(0, 0, 420, 210), 0);
  RecordingSink sink;
  CancelToken cancel;
  const NestResult r = nest(parts, sheet, settings_with({{"safety_gap_mm", 2.0}}), sink, cancel);
  EXPECT_TRUE(r.best.unplaced.empty());
  const PlanFaults faults = check_plan(parts, sheet, r.best, 2.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

TEST(Nesting, APublishedPlanIsNeverWorseThanTheOneBefore) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 200, 140), 0);
  for (const geometry::FillDirection direction : geometry::FILL_DIRECTIONS) {
    const char* fill = geometry::fill_direction_key(direction);
    SCOPED_TRACE(fill);
    const bool vertical = direction == geometry::FillDirection::vertical;
    auto parts = generated_parts(11, 30);
    RecordingSink sink;
    CancelToken cancel;
    const NestResult r = nest(parts, sheet,
                              settings_with({{"fill_direction", fill},
                                             {"global_generations", 12},
                                             {"population_size", 8},
                                             {"safety_gap_mm", 1.0},
                                             {"stagnation_generations", 0}}),
                              sink, cancel);
    ASSERT_GE(sink.plans.size(), 2u) << "the search found nothing better to publish";
    for (size_t i = 0; i < sink.plans.size(); ++i) {
      const Plan& b = sink.plans[i];
      const auto [unplaced, sheets, length, fitness] = cost_of(parts, b, vertical);
      EXPECT_NEAR(b.sheets.back().used_length, length, 1e-4);
      if (i == 0) continue;
      const auto before = cost_of(parts, sink.plans[i - 1], vertical);
      EXPECT_FALSE(std::get<0>(before) < unplaced) << i;
      if (std::get<0>(before) != unplaced) continue;
      EXPECT_FALSE(std::get<1>(before) < sheets) << i;
      if (std::get<1>(before) != sheets) continue;
      // The engine measures in 10 nm steps: lengths within that are one length.
      EXPECT_LE(length, std::get<2>(before) + 1e-4) << i;
      if (std::fabs(std::get<2>(before) - length) > 1e-4) continue;
      EXPECT_LE(fitness, std::get<3>(before)) << i;
    }
    // The result is the last plan published.
    EXPECT_EQ(json::parse(placement_snapshot_text(r.best, 1))["sheets"],
              json::parse(placement_snapshot_text(sink.plans.back(), 1))["sheets"]);
  }
}

// A decode that takes over the start it shares with earlier decodes gives the plan placing from scratch
// gives: over part-in-part, several sheets, a sheet limit, common line, copies of one outline standing in for
// each other; each decode a source for the next.
TEST(Nesting, ResumedDecodeGivesThePlanOfPlacingFromScratch) {
  struct Case {
    const char* name;
    std::function<std::vector<geometry::Shape>()> parts;
    double sheet_w, sheet_h;
    json settings;
  };
  const std::vector<Case> cases = {
      {"part-in-part, four turns, gap",
       [] { return generated_parts(5, 26); },
       200,
       140,
       {{"rotation_count", 4}, {"safety_gap_mm", 3.0}, {"enable_part_in_part", true}}},
      {"two turns, no gap, vertical fill",
       [] { return generated_parts(6, 30); },
       200,
       140,
       {{"rotation_count", 2}, {"fill_direction", "vertical"}}},
      {"common line, two sheets at most",
       [] {
         std::vector<geometry::Shape> rects;
         for (long long i = 0; i < 14; ++i) rects.push_back(polygon_part(rect(0, 0, 50 + (i % 3) * 5, 30), i + 1));
         return rects;
       },
       200,
       100,
       {{"enable_common_line", true}, {"safety_gap_mm", 4.0}, {"rotation_count", 2}, {"max_sheets", 2}}},
      {"copies of three outlines, each drawn at its own place",
       [] {
         std::mt19937 shapes(9);
         std::vector<geometry::Polygon> outlines;
         for (int k = 0; k < 3; ++k) outlines.push_back(concave(shapes, 25.0 + 10 * k));
         std::vector<geometry::Shape> copies;
         for (long long i = 0; i < 27; ++i) {
           geometry::Polygon p = outlines[static_cast<size_t>(i % 3)];
           for (auto& q : p) q.x += 300.0 + 60.0 * static_cast<double>(i);
           copies.push_back(polygon_part(p, i + 1));
         }
         return copies;
       },
       200,
       140,
       {{"rotation_count", 4}, {"safety_gap_mm", 2.0}}},
  };
  for (const Case& c : cases)
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const std::vector<geometry::Shape> parts = c.parts();
      const geometry::Shape sheet = polygon_part(rect(0, 0, c.sheet_w, c.sheet_h), 0);
      Engine engine(parts, sheet, settings_with(c.settings));
      const size_t n = parts.size();
      std::mt19937 rng(seed);
      Genome first;
      first.order.resize(n);
      std::iota(first.order.begin(), first.order.end(), 0);
      std::shuffle(first.order.begin(), first.order.end(), rng);
      for (size_t i = 0; i < n; ++i) first.rot.push_back(static_cast<int>(rng() % 4));
      struct Done {
        Genome genome;
        Layout layout;
        Trail trail;
      };
      std::vector<Done> done(1);
      done[0].genome = first;
      ASSERT_TRUE(engine.decode_resuming(first, nullptr, {}, done[0].layout, done[0].trail));
      size_t reused_total = 0, shortest = n;
      for (int k = 0; k < 10; ++k) {
        Genome g = done[rng() % done.size()].genome;
        for (unsigned swaps = 1 + rng() % 2; swaps > 0; --swaps) std::swap(g.order[rng() % n], g.order[rng() % n]);
        if (rng() % 2) g.rot[rng() % n] = static_cast<int>(rng() % 4);
        std::vector<Resume> sources;
        for (const Done& d : done) sources.push_back({&d.layout, &d.trail});
        Done next{g, {}, {}};
        size_t reused = 0;
        ASSERT_TRUE(engine.decode_resuming(g, nullptr, sources, next.layout, next.trail, &reused));
        Layout scratch;
        ASSERT_TRUE(engine.decode(g, false, nullptr, scratch));
        const Plan resumed = engine.to_plan(next.layout), fresh = engine.to_plan(scratch);
        EXPECT_EQ(placement_snapshot_text(resumed, 1), placement_snapshot_text(fresh, 1)) << k;
        EXPECT_EQ(resumed.unplaced, fresh.unplaced) << k;
        EXPECT_EQ(resumed.fitness, fresh.fitness) << k;
        reused_total += reused;
        shortest = std::min(shortest, reused);
        done.push_back(std::move(next));
      }
      // Starts were taken over, and not only whole plans.
      EXPECT_GT(reused_total, 0u);
      EXPECT_LT(shortest, n);
    }
}

TEST(Nesting, CancelEndsTheSearchAsCancelled) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 200, 140), 0);
  auto parts = generated_parts(5, 12);
  RecordingSink sink;
  CancelToken cancel;
  sink.token = &cancel;
  sink.cancel_after = 1;
  const NestResult r = nest(parts, sheet, settings_with({{"global_generations", 1000}}), sink, cancel);
  EXPECT_EQ(r.stop_reason, "cancelled");
  EXPECT_EQ(r.best.stop_reason, "cancelled");
  EXPECT_LE(r.executed_generations, 1);
}

TEST(Nesting, FullMutationRatesStillEnd) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 200, 140), 0);
  auto parts = generated_parts(9, 8);
  NullSink sink;
  CancelToken cancel;
  const NestResult r = nest(
      parts, sheet, settings_with({{"order_mutation_percent", 100}, {"rotation_mutation_percent", 100}}), sink, cancel);
  EXPECT_EQ(r.stop_reason, "completed");
  const PlanFaults faults = check_plan(parts, sheet, r.best, 0.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

TEST(Nesting, NothingFitsIsAnError) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 50, 50), 0);
  std::vector<geometry::Shape> parts;
  parts.push_back(polygon_part(rect(0, 0, 80, 80), 1));
  NullSink sink;
  CancelToken cancel;
  try {
    nest(parts, sheet, settings_with({}), sink, cancel);
    FAIL();
  } catch (const NestError& e) {
    EXPECT_STREQ(e.what(), "No part fits on the sheet.");
  }
  // An outline without area is reported unplaced beside the parts that fit.
  std::vector<geometry::Shape> mixed;
  mixed.push_back(polygon_part(rect(0, 0, 20, 20), 1));
  mixed.push_back(polygon_part({{0, 0}, {10, 0}, {20, 0}}, 2));
  const NestResult r = nest(mixed, sheet, settings_with({}), sink, cancel);
  EXPECT_EQ(r.best.unplaced, std::vector<size_t>{1});
  std::vector<geometry::Shape> broken;
  broken.push_back(polygon_part({{0, 0}, {NAN, 0}, {10, 10}}, 1));
  EXPECT_THROW(nest(broken, sheet, settings_with({}), sink, cancel), NestError);
}

TEST(Nesting, CommonLineSharesStraightEdgesWithoutGap) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 200, 100), 0);
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < 4; ++i) parts.push_back(polygon_part(rect(0, 0, 50, 30), i + 1));
  NullSink sink;
  CancelToken cancel;
  const NestResult on = nest(parts, sheet,
                             settings_with({{"enable_common_line", true},
                                            {"safety_gap_mm", 4.0},
                                            {"rotation_count", 1},
                                            {"fill_direction", "horizontal_left_to_right"}}),
                             sink, cancel);
  ASSERT_EQ(on.best.sheets.size(), 1u);
  const auto& sp = on.best.sheets[0];
  ASSERT_FALSE(sp.shared_edges.empty());
  for (const auto& e : sp.shared_edges) {
    EXPECT_TRUE(sp.placements[e.placement_a].common_line);
    EXPECT_TRUE(sp.placements[e.placement_b].common_line);
    EXPECT_NEAR(std::hypot(e.to.x - e.from.x, e.to.y - e.from.y), 30.0, 1e-3);
  }
  // Three parts in a row share two lines: the row is 150 mm, not 150 plus two gaps.
  EXPECT_NEAR(sp.used_width, 150.0, 1e-3);
  const PlanFaults faults = check_plan(parts, sheet, on.best, 4.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

// Two rings share one 5.23 mm facet of their 48-sided outlines at most where the rest of both keeps the gap,
// which round outlines cannot: beside the facet they stay within 3 mm for over 20 mm.
TEST(Nesting, CommonLineKeepsTheGapBesideTheSharedEdge) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 300, 100), 0);
  // Turned by half a step, so a facet stands upright on each side.
  geometry::Polygon ring;
  for (int k = 0; k < 48; ++k) {
    const double a = M_PI * (2 * k + 1) / 48;
    ring.push_back({40 + 40 * std::cos(a), 40 + 40 * std::sin(a)});
  }
  const double width = 80 * std::cos(M_PI / 48);
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < 2; ++i) parts.push_back(polygon_part(ring, i + 1, {circle(40, 40, 25, 48, true)}));
  NullSink sink;
  CancelToken cancel;
  const NestResult r = nest(parts, sheet,
                            settings_with({{"enable_common_line", true},
                                           {"enable_part_in_part", false},
                                           {"safety_gap_mm", 3.0},
                                           {"rotation_count", 1},
                                           {"fill_direction", "horizontal_left_to_right"}}),
                            sink, cancel);
  ASSERT_EQ(r.best.sheets.size(), 1u);
  ASSERT_EQ(r.best.sheets[0].placements.size(), 2u);
  const PlanFaults faults = check_plan(parts, sheet, r.best, 3.0);
  EXPECT_TRUE(faults.ok()) << faults.text() << placement_snapshot_text(r.best, 1);
  // Side by side at the gap, not touching.
  EXPECT_TRUE(r.best.sheets[0].shared_edges.empty());
  EXPECT_NEAR(r.best.sheets[0].used_width, 2 * width + 3.0, 0.01);
}

// `count` concave parts, part i of about base + (i % kinds) * step mm.
std::vector<geometry::Shape> concave_parts(unsigned seed, long long count, double base, long long kinds, double step) {
  std::mt19937 shapes(seed);
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < count; ++i)
    parts.push_back(polygon_part(concave(shapes, base + static_cast<double>(i % kinds) * step), i + 1));
  return parts;
}

// The parts in the order given, each preferring its first rotation slot.
Genome in_order(size_t parts) {
  Genome g;
  g.order.resize(parts);
  std::iota(g.order.begin(), g.order.end(), 0);
  g.rot.assign(parts, 0);
  return g;
}

// The engine's layout of its parts in the order given (smallest first when asked), each preferring its first
// rotation slot.
Layout layout_in_order(Engine& engine, bool smallest_first, bool try_all_rotations) {
  Genome g = in_order(engine.geoms().size());
  if (smallest_first)
    std::stable_sort(g.order.begin(), g.order.end(),
                     [&](size_t a, size_t b) { return engine.geoms()[a].area_mm2 < engine.geoms()[b].area_mm2; });
  Layout layout;
  EXPECT_TRUE(engine.decode(g, try_all_rotations, nullptr, layout));
  return layout;
}

// A placement the check refuses is taken off the engine's layout: placed once more elsewhere when asked, else
// listed unplaced, and the sheet's used length, by which layouts rank, is that of the parts left on it.
TEST(Nesting, TheEngineTakesOffAPlacementTheCheckRefusesAndPlacesItElsewhere) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 400, 200), 0);
  std::vector<geometry::Shape> parts;
  for (int i = 0; i < 8; ++i) parts.push_back(polygon_part(rect(0, 0, 30, 20), i + 1));
  Engine engine(parts, sheet, settings_with({{"safety_gap_mm", 1.0}}));
  const Layout layout = layout_in_order(engine, false, false);
  ASSERT_TRUE(layout.unplaced.empty());
  ASSERT_EQ(layout.sheets.size(), 1u);
  EXPECT_FALSE(engine.mended(layout, true).has_value()) << "a clean layout is kept as it is";
  const double length = engine.to_plan(layout).sheets[0].used_length;
  const size_t last = layout.sheets[0].placed.back().part;
  struct Case {
    const char* name;
    double dx, dy;  // mm from the first part
  };
  for (const Case& c : {Case{"on another's material", 5, 5}, Case{"off the sheet's far end", 1000, 1000}}) {
    SCOPED_TRACE(c.name);
    Layout bad = layout;
    Placed& moved = bad.sheets[0].placed.back();
    moved.x = bad.sheets[0].placed[0].x + static_cast<ClipperLib::cInt>(c.dx * SCALE);
    moved.y = bad.sheets[0].placed[0].y + static_cast<ClipperLib::cInt>(c.dy * SCALE);
    for (const bool retry : {false, true}) {
      SCOPED_TRACE(retry ? "placed again" : "taken off");
      const std::optional<Layout> mended = engine.mended(bad, retry);
      ASSERT_TRUE(mended.has_value());
      const Plan plan = engine.to_plan(*mended);
      const PlanFaults faults = check_plan(parts, sheet, plan, 1.0);
      EXPECT_TRUE(faults.ok()) << faults.text();
      EXPECT_EQ(plan.unplaced, retry ? std::vector<size_t>{} : std::vector<size_t>{last});
      ASSERT_EQ(plan.sheets.size(), 1u);
      EXPECT_EQ(plan.sheets[0].placements.size(), retry ? parts.size() : parts.size() - 1);
      if (!retry) {
        EXPECT_DOUBLE_EQ(plan.sheets[0].used_length, length);
      }
    }
  }
}

// The length-shrinking phase on the first layout of a strip: each shorter layout it reports keeps every rule,
// and the last is shorter than the start.
TEST(Nesting, ShrinkingTheLengthKeepsEveryRule) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 600, 140), 0);
  const auto parts = concave_parts(4, 16, 30.0, 4, 8.0);
  for (const double gap : {0.0, 2.0}) {
    SCOPED_TRACE("gap " + std::to_string(gap));
    const auto settings = settings_with({{"fill_direction", "vertical"}, {"safety_gap_mm", gap}});
    Engine engine(parts, sheet, settings);
    Layout layout = layout_in_order(engine, false, true);
    const double start = engine.to_plan(layout).sheets.back().used_length;
    std::mt19937_64 rng(1);
    std::vector<Plan> shorter;
    const bool found = engine.shrink_last_sheet(
        layout, [] { return false; }, 1, 8, 3, rng, [&](const Layout& l) { shorter.push_back(engine.to_plan(l)); });
    ASSERT_TRUE(found);
    ASSERT_FALSE(shorter.empty());
    double last = start;
    for (const Plan& p : shorter) {
      const PlanFaults faults = check_plan(parts, sheet, p, gap);
      EXPECT_TRUE(faults.ok()) << faults.text();
      EXPECT_LT(p.sheets.back().used_length, last);
      last = p.sheets.back().used_length;
    }
    EXPECT_LT(last, start * 0.97);
  }
}

// A first layout of small parts first leaves the large ones a sheet of their own; the phase moves that sheet's
// parts into the others, every rule kept.
TEST(Nesting, ShrinkingEmptiesTheLastSheetIntoTheOthers) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 160, 120), 0);
  const auto parts = concave_parts(1, 20, 24.0, 5, 9.0);
  for (const double gap : {0.0, 2.0}) {
    SCOPED_TRACE("gap " + std::to_string(gap));
    const auto settings = settings_with({{"fill_direction", "vertical"}, {"safety_gap_mm", gap}});
    Engine engine(parts, sheet, settings);
    Layout layout = layout_in_order(engine, true, false);
    ASSERT_TRUE(layout.unplaced.empty());
    const size_t before = layout.sheets.size();
    ASSERT_GE(before, 2u) << "the first layout fits on one sheet";
    std::mt19937_64 rng(1);
    std::vector<Plan> better_plans;
    engine.shrink_last_sheet(
        layout, [] { return false; }, 1, 1, 1, rng,
        [&](const Layout& l) { better_plans.push_back(engine.to_plan(l)); });
    ASSERT_FALSE(better_plans.empty());
    EXPECT_TRUE(std::any_of(better_plans.begin(), better_plans.end(),
                            [&](const Plan& p) { return p.sheets.size() == before - 1; }));
    for (const Plan& p : better_plans) {
      EXPECT_TRUE(p.unplaced.empty());
      const PlanFaults faults = check_plan(parts, sheet, p, gap);
      EXPECT_TRUE(faults.ok()) << faults.text();
    }
  }
}

// The no-fit polygon cache keeps its bytes under its cap however many pairs a long search meets, and keeps
// the pairs in use.
TEST(Nesting, TheNoFitPolygonCacheStaysUnderItsCapAndKeepsWhatIsUsed) {
  constexpr size_t CAP = size_t{4} << 20;
  PathsCache cache(CAP);
  // No-fit polygons of the size two detailed outlines at the point cap give: about 500 points.
  auto polygon = [](uint64_t k) {
    ClipperLib::Path p;
    for (int i = 0; i < 500; ++i) p.push_back({static_cast<ClipperLib::cInt>(k * 1000 + i), i});
    return std::make_shared<const ClipperLib::Paths>(ClipperLib::Paths{p});
  };
  const size_t each = PathsCache::bytes_of(*polygon(0));
  ASSERT_GT(each, 8000u);
  const uint64_t kept = 7;
  cache.insert(kept, polygon(kept));
  const size_t count = 20 * CAP / each;  // twenty times what fits
  for (uint64_t k = 100; k < 100 + count; ++k) {
    const auto made = polygon(k);
    EXPECT_EQ(cache.insert(k, made), made);
    EXPECT_LE(cache.bytes(), CAP + each);
    if (k % 16 == 0) {
      ASSERT_NE(cache.find(kept), nullptr) << k;  // in use: never dropped
    }
  }
  EXPECT_EQ(cache.find(100), nullptr);  // long unused: dropped
  EXPECT_EQ((*cache.find(kept))[0][0].X, static_cast<ClipperLib::cInt>(kept * 1000));
  const auto last = cache.find(100 + count - 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ((*last)[0][0].X, static_cast<ClipperLib::cInt>((100 + count - 1) * 1000));
}

// Copies of `kinds` concave outlines of about `size` mm, in turn; each copy drawn at its own place.
std::vector<geometry::Shape> copies_of(unsigned seed, long long count, long long kinds, double size,
                                       long long first_id) {
  std::mt19937 shapes(seed);
  std::vector<geometry::Polygon> outlines;
  for (long long k = 0; k < kinds; ++k) outlines.push_back(concave(shapes, size));
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < count; ++i) {
    geometry::Polygon p = outlines[static_cast<size_t>(i % kinds)];
    for (auto& q : p) q.x += 100.0 * static_cast<double>(i % 50), q.y += 100.0 * static_cast<double>(i / 50);
    parts.push_back(polygon_part(std::move(p), first_id + i));
  }
  return parts;
}

// A sheet of over 400 small parts (copies of three outlines) and a first layout that leaves a few of them
// a sheet of their own: they are let in among the crowded sheet's parts, a window of it moving to make room,
// and the last sheet goes, every rule kept; with a short patience the first of them goes all the same.
TEST(Nesting, FillPassEmptiesTheLastSheetIntoACrowdedOne) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 170, 125), 0);
  const auto settings = settings_with({{"safety_gap_mm", 1.0}, {"rotation_count", 2}});
  // As many parts as the first layout puts on one sheet, and a few more.
  size_t first = 0;
  {
    const auto parts = copies_of(3, 700, 3, 8.0, 1);
    Engine engine(parts, sheet, settings);
    first = layout_in_order(engine, false, true).sheets.front().placed.size();
  }
  ASSERT_GT(first, 400u);
  const auto parts = copies_of(3, static_cast<long long>(first) + 3, 3, 8.0, 1);
  Engine engine(parts, sheet, settings);
  Layout layout = layout_in_order(engine, false, true);
  ASSERT_TRUE(layout.unplaced.empty());
  ASSERT_EQ(layout.sheets.size(), 2u);
  ASSERT_LE(layout.sheets.back().placed.size(), 10u);
  std::mt19937_64 rng(1);
  {
    // A patience far shorter than making room takes: the first part's try still runs to its end, and the
    // patience then ends the pass. The part at the far end went, so the last sheet is shorter.
    Layout impatient = layout;
    EXPECT_TRUE(engine.empty_last_sheet(
        impatient, [] { return false; }, 1, rng, nullptr, std::chrono::nanoseconds(1)));
    ASSERT_EQ(impatient.sheets.size(), 2u);
    EXPECT_EQ(impatient.sheets.back().placed.size() + 1, layout.sheets.back().placed.size());
    EXPECT_EQ(impatient.sheets.front().placed.size(), layout.sheets.front().placed.size() + 1);
    const PlanFaults faults = check_plan(parts, sheet, engine.to_plan(impatient), 1.0);
    EXPECT_TRUE(faults.ok()) << faults.text();
  }
  std::vector<Plan> better_plans;
  EXPECT_TRUE(engine.empty_last_sheet(
      layout, [] { return false; }, 1, rng, [&](const Layout& l) { better_plans.push_back(engine.to_plan(l)); }));
  ASSERT_FALSE(better_plans.empty());
  EXPECT_EQ(better_plans.back().sheets.size(), 1u);
  EXPECT_EQ(layout.sheets.size(), 1u);
  // The last holds every part the others held.
  const PlanFaults faults = check_plan(parts, sheet, better_plans.back(), 1.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

// A sheet of a hundred or two small parts and a few more on a sheet of their own: each is let in where the
// crowded sheet has the most room, only the parts around it moving apart; most of the sheet's parts stay where
// they stood, and the last sheet goes, every rule kept.
TEST(Nesting, FillPassMovesFewPartsToLetOneIn) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 100, 80), 0);
  const auto settings = settings_with({{"safety_gap_mm", 1.0}, {"rotation_count", 2}});
  size_t first = 0;
  {
    const auto parts = copies_of(3, 400, 3, 8.0, 1);
    Engine engine(parts, sheet, settings);
    first = layout_in_order(engine, false, true).sheets.front().placed.size();
  }
  ASSERT_GT(first, 60u);
  ASSERT_LT(first, 240u);
  const auto parts = copies_of(3, static_cast<long long>(first) + 2, 3, 8.0, 1);
  Engine engine(parts, sheet, settings);
  Layout layout = layout_in_order(engine, false, true);
  ASSERT_TRUE(layout.unplaced.empty());
  ASSERT_EQ(layout.sheets.size(), 2u);
  const SheetState before = layout.sheets.front();
  std::mt19937_64 rng(1);
  EXPECT_TRUE(engine.empty_last_sheet(
      layout, [] { return false; }, 1, rng, nullptr));
  ASSERT_EQ(layout.sheets.size(), 1u);
  size_t stayed = 0;
  for (const Placed& p : layout.sheets.front().placed)
    for (const Placed& q : before.placed)
      if (p.part == q.part && p.rot == q.rot && p.x == q.x && p.y == q.y) ++stayed;
  EXPECT_GT(stayed, before.placed.size() / 2) << "of " << before.placed.size();
  const PlanFaults faults = check_plan(parts, sheet, engine.to_plan(layout), 1.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

// The last sheet's part at its far end fits in no other sheet; the small one beside it does once it turns
// (the first layout tried it in its own rotation only). The fill pass goes on past the first and moves the
// second: the last sheet's box shrinks, every rule kept.
TEST(Nesting, FillPassGoesOnPastAPartWithoutRoom) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 100, 100), 0);
  std::vector<geometry::Shape> parts;
  parts.push_back(polygon_part(rect(0, 0, 100, 60), 1));
  parts.push_back(polygon_part(rect(0, 0, 40, 40), 2));
  parts.push_back(polygon_part(rect(0, 0, 70, 50), 3));
  parts.push_back(polygon_part(rect(0, 0, 28, 45), 4));
  const auto settings = settings_with({{"safety_gap_mm", 0.0}, {"rotation_count", 4}});
  Engine engine(parts, sheet, settings);
  Layout layout = layout_in_order(engine, false, false);
  ASSERT_TRUE(layout.unplaced.empty());
  ASSERT_EQ(layout.sheets.size(), 2u);
  ASSERT_EQ(layout.sheets.back().placed.size(), 2u) << "the large part and the small one share the last sheet";
  std::mt19937_64 rng(1);
  std::vector<Plan> better_plans;
  EXPECT_TRUE(engine.empty_last_sheet(
      layout, [] { return false; }, 1, rng, [&](const Layout& l) { better_plans.push_back(engine.to_plan(l)); }));
  ASSERT_EQ(layout.sheets.size(), 2u);
  ASSERT_EQ(layout.sheets.back().placed.size(), 1u);
  EXPECT_EQ(layout.sheets.back().placed[0].part, 2u);
  EXPECT_EQ(layout.sheets.front().placed.size(), 3u);
  ASSERT_FALSE(better_plans.empty());
  const PlanFaults faults = check_plan(parts, sheet, better_plans.back(), 0.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

// On a last sheet of over 400 parts the phase moves those at its end, the others standing still: the length
// falls, every rule kept.
TEST(Nesting, ShrinkingWorksOnTheEndOfACrowdedLastSheet) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 400, 125), 0);
  const auto parts = copies_of(3, 420, 3, 8.0, 1);
  const auto settings = settings_with({{"fill_direction", "vertical"}, {"safety_gap_mm", 1.0}});
  Engine engine(parts, sheet, settings);
  Layout layout = layout_in_order(engine, false, true);
  ASSERT_EQ(layout.sheets.size(), 1u);
  const double start = engine.to_plan(layout).sheets.back().used_length;
  std::mt19937_64 rng(1);
  std::vector<Plan> shorter;
  EXPECT_TRUE(engine.shrink_last_sheet(
      layout, [] { return false; }, 1, 2, 2, rng, [&](const Layout& l) { shorter.push_back(engine.to_plan(l)); }));
  ASSERT_FALSE(shorter.empty());
  EXPECT_LT(shorter.back().sheets.back().used_length, start);
  const PlanFaults faults = check_plan(parts, sheet, shorter.back(), 1.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

// The densest lattice of copies of an outline, from its no-fit polygon with itself: a disc's is the hexagonal
// one, a rectangle's and an L's their own area (an L's copies interlock and tile the plane: half its box).
TEST(Nesting, DenseLatticeOfCopies) {
  auto path = [](const geometry::Polygon& poly) {
    ClipperLib::Path p;
    for (const auto& q : poly) p.push_back({std::llround(q.x * SCALE), std::llround(q.y * SCALE)});
    if (!ClipperLib::Orientation(p)) std::reverse(p.begin(), p.end());
    return p;
  };
  struct Case {
    const char* name;
    geometry::Polygon outline;
    double cell_mm2;  // the densest lattice's area per copy
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"disc", circle(0, 0, 20, 96), std::sqrt(3.0) / 2.0 * 40.0 * 40.0, 0.01},
      // A traced outline's many corners: the row's ends hold hundreds of them, none a second vector.
      {"detailed disc", circle(0, 0, 20, 400), std::sqrt(3.0) / 2.0 * 40.0 * 40.0, 0.01},
      {"rectangle", rect(0, 0, 30, 10), 300.0, 0.001},
      // The copies step (20, 20) along one vector and 120 across.
      {"bracket", {{0, 0}, {80, 0}, {80, 20}, {20, 20}, {20, 60}, {0, 60}}, 2400.0, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipperLib::Path p = path(c.outline);
    const auto lattices = _dense_lattices(_no_fit_polygon(p, p), 0.0, nullptr);
    ASSERT_FALSE(lattices.empty());
    EXPECT_NEAR(lattices.front().cell / (SCALE * SCALE), c.cell_mm2, c.cell_mm2 * c.tolerance);
    // No copy but the one at the origin overlaps it.
    const Lattice& l = lattices.front();
    for (long a = -4; a <= 4; ++a)
      for (long b = -4; b <= 4; ++b) {
        if (a == 0 && b == 0) continue;
        ClipperLib::Path moved = p;
        for (auto& q : moved) q.X += a * l.v1.X + b * l.v2.X, q.Y += a * l.v1.Y + b * l.v2.Y;
        ClipperLib::Clipper clip;
        clip.AddPath(p, ClipperLib::ptSubject, true);
        clip.AddPath(moved, ClipperLib::ptClip, true);
        ClipperLib::Paths overlap;
        clip.Execute(ClipperLib::ctIntersection, overlap);
        double area = 0;
        for (const auto& o : overlap) area += std::fabs(ClipperLib::Area(o));
        EXPECT_LT(area, 1e-4 * SCALE * SCALE) << a << " " << b;
      }
  }
}

// No-fit polygons cut to a box leave every position strictly inside it as it was: a region within the box less
// the cut polygons is the region less the whole ones, whether the box lies across a polygon's edge, across its
// teeth, wholly inside it or wholly outside, or across the edge of a hole in it (an outline turned the other way).
TEST(Nesting, NoFitPolygonsCutToABoxLeaveTheFreeRegionInItAsItWas) {
  auto path = [](const geometry::Polygon& poly) {
    ClipperLib::Path p;
    for (const auto& q : poly) p.push_back({std::llround(q.x * SCALE), std::llround(q.y * SCALE)});
    if (!ClipperLib::Orientation(p)) std::reverse(p.begin(), p.end());
    return p;
  };
  auto gear = [](size_t points, double d, int teeth) {
    geometry::Polygon p;
    for (size_t k = 0; k < points; ++k) {
      const double t = 2 * M_PI * static_cast<double>(k) / static_cast<double>(points);
      const double r = d / 2 * (0.85 + 0.15 * std::tanh(4 * std::sin(teeth * t)));
      p.push_back({r * std::cos(t), r * std::sin(t)});
    }
    return p;
  };
  const ClipperLib::Paths nfp = _no_fit_polygon(path(gear(240, 60, 12)), path(gear(200, 40, 10)));
  ASSERT_FALSE(nfp.empty());
  auto mm = [](double v) { return static_cast<ClipperLib::cInt>(std::llround(v * SCALE)); };
  struct Case {
    const char* name;
    double x0, y0, x1, y1;  // the box, mm, before the polygon moves by (7, -3) mm
    bool hole;
  };
  const Case cases[] = {
      {"across the edge", 35, -10, 70, 12, false},
      {"across the teeth", -20, 40, 25, 60, false},
      {"inside", -8, -8, 8, 8, false},
      {"outside", 80, 80, 95, 90, false},
      {"larger than it", -90, -90, 90, 90, false},
      {"across a hole's edge", 0, -5, 20, 5, true},
  };
  const ClipperLib::cInt dx = mm(7), dy = mm(-3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipperLib::Paths polygon = nfp;
    if (c.hole) polygon.push_back({{mm(-10), mm(-10)}, {mm(-10), mm(10)}, {mm(10), mm(10)}, {mm(10), mm(-10)}});
    const Bounds box{mm(c.x0 + 7), mm(c.y0 - 3), mm(c.x1 + 7), mm(c.y1 - 3)};
    // A region strictly inside the box: a frame with a notch, so that it has corners of both kinds.
    const ClipperLib::cInt in = mm(0.01);
    const ClipperLib::Path region{{box.min_x + in, box.min_y + in},
                                  {box.max_x - in, box.min_y + in},
                                  {box.max_x - in, box.max_y - in},
                                  {(box.min_x + box.max_x) / 2, (box.min_y + box.max_y) / 2},
                                  {box.min_x + in, box.max_y - in}};
    auto less = [&](const ClipperLib::Paths& clip) {
      ClipperLib::Clipper cl;
      cl.AddPath(region, ClipperLib::ptSubject, true);
      cl.AddPaths(clip, ClipperLib::ptClip, true);
      ClipperLib::Paths out;
      cl.Execute(ClipperLib::ctDifference, out, ClipperLib::pftPositive, ClipperLib::pftPositive);
      return out;
    };
    ClipperLib::Paths whole, cut;
    for (const auto& p : polygon) {
      whole.push_back(translated(p, dx, dy));
      ClipperLib::Path piece;
      _cut_to_box(p, dx, dy, box, piece);
      if (!piece.empty()) cut.push_back(piece);
      for (const auto& q : piece) {
        EXPECT_GE(q.X, box.min_x);
        EXPECT_LE(q.X, box.max_x);
        EXPECT_GE(q.Y, box.min_y);
        EXPECT_LE(q.Y, box.max_y);
      }
    }
    const ClipperLib::Paths a = less(whole), b = less(cut);
    ClipperLib::Clipper x;
    x.AddPaths(a, ClipperLib::ptSubject, true);
    x.AddPaths(b, ClipperLib::ptClip, true);
    ClipperLib::Paths apart;
    x.Execute(ClipperLib::ctXor, apart, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    double region_area = std::fabs(ClipperLib::Area(region)), free_area = 0.0, apart_area = 0.0;
    for (const auto& p : a) free_area += ClipperLib::Area(p);
    for (const auto& p : apart) apart_area += std::fabs(ClipperLib::Area(p));
    // Rounding of the crossings only: under a millionth of a square millimetre.
    EXPECT_LT(apart_area, 1e-6 * SCALE * SCALE) << free_area / region_area;
    const std::string name = c.name;
    if (name == "inside") {
      EXPECT_EQ(free_area, 0.0);
    } else if (name == "outside") {
      EXPECT_NEAR(free_area, region_area, 1.0);
    } else if (name.rfind("across", 0) == 0) {
      EXPECT_GT(free_area, 0.05 * region_area);
      EXPECT_LT(free_area, 0.95 * region_area);
    }
  }
}

// Detailed outlines' no-fit polygons summed from convex pieces: the pieces are convex and make up the
// outline, and the polygon is the one Minkowski sum's, pockets included (a gear's teeth between another's).
TEST(Nesting, NoFitPolygonFromConvexPiecesIsTheMinkowskiSum) {
  auto path = [](const geometry::Polygon& poly) {
    ClipperLib::Path p;
    for (const auto& q : poly) p.push_back({std::llround(q.x * SCALE), std::llround(q.y * SCALE)});
    if (!ClipperLib::Orientation(p)) std::reverse(p.begin(), p.end());
    return p;
  };
  auto gear = [](size_t points, double d, int teeth, double turn) {
    geometry::Polygon p;
    for (size_t k = 0; k < points; ++k) {
      const double t = 2 * M_PI * static_cast<double>(k) / static_cast<double>(points);
      const double r = d / 2 * (0.9 + 0.1 * std::tanh(4 * std::sin(teeth * t + turn)));
      p.push_back({r * std::cos(t), r * std::sin(t)});
    }
    return p;
  };
  std::mt19937 rng(11);
  const std::vector<std::pair<geometry::Polygon, geometry::Polygon>> cases = {
      {gear(300, 60, 30, 0.0), gear(300, 60, 30, 0.3)},
      {gear(240, 40, 12, 0.0), concave(rng, 30)},
      {concave(rng, 25), gear(200, 50, 20, 0.1)},
      {{{0, 0}, {80, 0}, {80, 20}, {20, 20}, {20, 60}, {0, 60}}, gear(180, 30, 9, 0.0)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const ClipperLib::Path a = path(cases[i].first), b = path(cases[i].second);
    const ClipperLib::Paths pa = _convex_pieces(a), pb = _convex_pieces(b);
    for (const auto& [outline, pieces] : {std::pair{&a, &pa}, std::pair{&b, &pb}}) {
      ASSERT_FALSE(pieces->empty());
      double sum = 0;
      for (const auto& q : *pieces) {
        sum += ClipperLib::Area(q);
        for (size_t k = 0; k < q.size(); ++k) {
          const auto &u = q[k], &v = q[(k + 1) % q.size()], &w = q[(k + 2) % q.size()];
          EXPECT_GT(static_cast<double>(v.X - u.X) * static_cast<double>(w.Y - v.Y) -
                        static_cast<double>(v.Y - u.Y) * static_cast<double>(w.X - v.X),
                    0.0);
        }
      }
      EXPECT_NEAR(sum, ClipperLib::Area(*outline), 1e-9 * ClipperLib::Area(*outline));
      EXPECT_LT(pieces->size(), outline->size() / 2);
    }
    const ClipperLib::Paths exact = _no_fit_polygon(a, b);
    const ClipperLib::Paths summed = _no_fit_polygon_pieces(a, pa, b, pb);
    double area = 0, apart = 0;
    for (const auto& q : exact) area += ClipperLib::Area(q);
    for (const ClipperLib::ClipType t : {ClipperLib::ctDifference, ClipperLib::ctXor}) {
      ClipperLib::Clipper c;
      c.AddPaths(exact, ClipperLib::ptSubject, true);
      c.AddPaths(summed, ClipperLib::ptClip, true);
      ClipperLib::Paths out;
      c.Execute(t, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
      for (const auto& q : out) apart += std::fabs(ClipperLib::Area(q));
    }
    // Within the seal the exact one adds round its containment pieces: a few units along the outlines.
    EXPECT_LT(apart, 1e-5 * area);
    EXPECT_EQ(summed.size(), exact.size());
  }
}

// A first layout of many detailed designs searches only where a disc within each part finds room, so it makes
// the no-fit polygons of neighbours, not of every pair of designs on a sheet; the layout keeps every rule.
TEST(Nesting, AFirstLayoutOfManyDetailedDesignsMakesNoFitPolygonsOfNeighboursOnly) {
  std::vector<geometry::Shape> parts;
  for (long long d = 0; d < 24; ++d) {
    const double size = 30.0 + 1.2 * static_cast<double>(d);
    const int teeth = 24 + static_cast<int>(d);
    geometry::Polygon gear;
    for (int k = 0; k < 180; ++k) {
      const double t = 2 * M_PI * k / 180.0;
      const double r = size / 2 * (0.9 + 0.1 * std::tanh(4 * std::sin(teeth * t)));
      gear.push_back({size / 2 + r * std::cos(t), size / 2 + r * std::sin(t)});
    }
    for (long long c = 0; c < 3; ++c) parts.push_back(polygon_part(gear, d * 3 + c + 1));
  }
  const geometry::Shape sheet = polygon_part(rect(0, 0, 300, 200), 0);
  const auto settings = settings_with({{"safety_gap_mm", 2.0}, {"rotation_count", 4}});
  Engine engine(parts, sheet, settings);
  EXPECT_GE(std::count_if(engine.geoms().begin(), engine.geoms().end(),
                          [](const PartGeom& g) { return g.rots[0].disc.radius > 0; }),
            60);
  const Layout layout = layout_in_order(engine, false, true);
  const Plan plan = engine.to_plan(layout);
  EXPECT_TRUE(plan.unplaced.empty()) << plan.unplaced.size();
  EXPECT_GE(plan.sheets.size(), 2u);
  const PlanFaults faults = check_plan(parts, sheet, plan, 2.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
  // About 350; the search over whole strips made about 1,200.
  EXPECT_LT(engine.nfp_count(), 600);
}

// In quarter-turn rotation slots each pair's no-fit polygon is made once and turned or swapped for the
// others: every one of them is the polygon of the two prepared outlines themselves.
TEST(Nesting, TurnedAndSwappedNoFitPolygonsAreThePairsOwn) {
  geometry::Polygon gear;
  for (int k = 0; k < 240; ++k) {
    const double t = 2 * M_PI * k / 240.0;
    const double r = 20 * (0.9 + 0.1 * std::tanh(4 * std::sin(12 * t)));
    gear.push_back({130 + r * std::cos(t), 40 + r * std::sin(t)});
  }
  std::vector<geometry::Shape> parts;
  parts.push_back(polygon_part(gear, 1));
  parts.push_back(polygon_part({{10, 5}, {90, 5}, {90, 25}, {30, 25}, {30, 65}, {10, 65}}, 2));
  for (const long long rotations : {4LL, 8LL}) {
    SCOPED_TRACE(rotations);
    Engine engine(parts, polygon_part(rect(0, 0, 500, 300), 0),
                  settings_with({{"safety_gap_mm", 1.0}, {"rotation_count", rotations}}));
    const int n = static_cast<int>(rotations);
    for (size_t a = 0; a < 2; ++a)
      for (size_t b = 0; b < 2; ++b)
        for (int ra = 0; ra < n; ++ra)
          for (int rb = 0; rb < n; ++rb) {
            const ClipperLib::Paths own = _collision_nfp(engine.geoms()[a].rots[ra], engine.geoms()[b].rots[rb]);
            const ClipperLib::Paths cached = *engine.nfp(a, ra, b, rb);
            double area = 0, apart = 0;
            for (const auto& q : own) area += ClipperLib::Area(q);
            ClipperLib::Clipper c;
            c.AddPaths(own, ClipperLib::ptSubject, true);
            c.AddPaths(cached, ClipperLib::ptClip, true);
            ClipperLib::Paths out;
            c.Execute(ClipperLib::ctXor, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
            for (const auto& q : out) apart += std::fabs(ClipperLib::Area(q));
            EXPECT_LT(apart, 1e-6 * area) << a << " " << ra << " " << b << " " << rb;
          }
    // Of the 4 n^2 ordered pairs only those with a in a base rotation were made, about half of them.
    EXPECT_LE(engine.nfp_count(), 4 * n * n / 4 / 2 + 4 * n / 4);
  }
}

// A 30-tooth gear of 687 points: its placement outline lies within 0.1 mm (or half the gap) of the grown cut
// outline in every rotation, so the gear fits a sheet barely wider than itself and sits beside brackets with
// every rule kept.
TEST(Nesting, PlacementOutlinesHugTheCutOutline) {
  geometry::Polygon gear;
  for (int k = 0; k < 687; ++k) {
    const double t = 2 * M_PI * k / 687.0;
    const double r = 49.52 * (0.9 + 0.1 * std::tanh(4 * std::sin(30 * t)));
    gear.push_back({50 + r * std::cos(t), 50 + r * std::sin(t)});
  }
  const geometry::Polygon bracket = {{0, 0}, {80, 0}, {80, 20}, {20, 20}, {20, 60}, {0, 60}};
  for (const double gap : {0.0, 2.0}) {
    SCOPED_TRACE(gap);
    std::vector<geometry::Shape> parts;
    for (long long k = 0; k < 2; ++k) parts.push_back(polygon_part(gear, k + 1));
    for (long long k = 0; k < 10; ++k) parts.push_back(polygon_part(bracket, k + 3));
    const double width = parts[0].width + gap + 0.01;
    ASSERT_LT(width, parts[0].width + gap + 0.1);
    const geometry::Shape sheet = polygon_part(rect(0, 0, width, 800), 0);
    const auto settings = settings_with({{"safety_gap_mm", gap}, {"rotation_count", 4}});
    Engine engine(parts, sheet, settings);
    const double hug = std::max(0.1, gap / 2);
    for (const RotGeom& rg : engine.geoms()[0].rots) {
      geometry::Polygon outer, coll;
      for (const auto& q : rg.outer) outer.push_back({q.X / SCALE, q.Y / SCALE});
      for (const auto& q : rg.coll) coll.push_back({q.X / SCALE, q.Y / SCALE});
      // Covers the cut outline grown by half the gap, and reaches at most `hug` past it.
      EXPECT_LT(area_of(grown(check_path(outer), gap / 2 - 1e-3), {check_path(coll)}, ClipperLib::ctDifference), 1e-6);
      EXPECT_LT(area_of({check_path(coll)}, grown(check_path(outer), gap / 2 + hug), ClipperLib::ctDifference), 1e-6);
    }
    RecordingSink sink;
    CancelToken cancel;
    const NestResult r = nest(parts, sheet, settings, sink, cancel);
    EXPECT_TRUE(r.best.unplaced.empty()) << r.best.unplaced.size();
    const PlanFaults faults = check_plan(parts, sheet, r.best, gap);
    EXPECT_TRUE(faults.ok()) << faults.text();
  }
}

// Many copies of a bracket: the first layout and the search repeat pairs of them that leave much of each
// sheet empty; the copies interlocked in a lattice fill two sheets where they took three, every rule kept.
TEST(Nesting, ManyCopiesOfABracketEndOnASheetFewer) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 1200, 600), 0);
  const auto settings = settings_with({{"safety_gap_mm", 2.0}});
  auto brackets = [](long long count) {
    std::vector<geometry::Shape> parts;
    for (long long i = 0; i < count; ++i) {
      const double x = 100.0 * static_cast<double>(i % 40), y = 100.0 * static_cast<double>(i / 40);
      parts.push_back(polygon_part(
          {{x, y}, {x + 80, y}, {x + 80, y + 20}, {x + 20, y + 20}, {x + 20, y + 60}, {x, y + 60}}, i + 1));
    }
    return parts;
  };
  // The first layout puts about 145 on a sheet, the search about 205, a lattice about 230.
  const auto parts = brackets(450);
  {
    Engine engine(parts, sheet, settings);
    ASSERT_GE(layout_in_order(engine, false, true).sheets.size(), 3u);
  }
  RecordingSink sink;
  CancelToken cancel;
  const NestResult r = nest(parts, sheet, settings, sink, cancel);
  EXPECT_TRUE(r.best.unplaced.empty());
  EXPECT_EQ(r.best.sheets.size(), 2u);
  const PlanFaults faults = check_plan(parts, sheet, r.best, 2.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

// Copies of a traced letter's rounded square, its edge wavy: its densest lattice is slanted and holds at
// most 102 on a 1200 x 600 sheet; rows along the sheet's edges hold 15 x 7.
TEST(Nesting, LatticeOfADetailedRoundedSquareRunsAlongTheSheetsEdges) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 1200, 600), 0);
  geometry::Polygon square;
  for (int k = 0; k < 200; ++k) {
    const double t = 2 * M_PI * k / 200.0;
    const double s = std::pow(std::pow(std::fabs(std::cos(t)), 4) + std::pow(std::fabs(std::sin(t)), 4), -0.25);
    const double r = 38 * s * (1 + 0.02 * std::sin(50 * t));
    square.push_back({r * std::cos(t), r * std::sin(t)});
  }
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < 120; ++i) parts.push_back(polygon_part(square, i + 1));
  Engine engine(parts, sheet, settings_with({{"safety_gap_mm", 2.0}}));
  const Genome base = in_order(parts.size());
  const std::vector<LatticeFill> fills = engine.lattice_fills(base, 2, nullptr);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].points.size(), 105u);
  Layout layout;
  ASSERT_TRUE(engine.lattice_layout(base, fills, false, nullptr, layout));
  ASSERT_EQ(layout.sheets.size(), 2u);
  EXPECT_EQ(layout.sheets[0].placed.size(), 105u);
  const PlanFaults faults = check_plan(parts, sheet, engine.to_plan(layout), 2.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

// Squares of 30 leave a strip at the top of each sheet of 100 that nothing fills; their top row given up,
// two rows of squares of 16 fill the room: 27 large and 26 small take 4 sheets where sheets of each took 5.
TEST(Nesting, AWholeLatticeSheetGivesItsLastRowToRowsOfSmallerParts) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 100, 100), 0);
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < 27; ++i) parts.push_back(polygon_part(rect(0, 0, 30, 30), i + 1));
  for (long long i = 0; i < 26; ++i) parts.push_back(polygon_part(rect(0, 0, 16, 16), 100 + i));
  Engine engine(parts, sheet, settings_with({{"safety_gap_mm", 2.0}}));
  const Genome base = in_order(parts.size());
  const std::vector<LatticeFill> fills = engine.lattice_fills(base, 2, nullptr);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].points.size(), 9u);
  EXPECT_EQ(fills[1].points.size(), 25u);
  for (const bool whole_sheets : {true, false}) {
    SCOPED_TRACE(whole_sheets);
    Layout layout;
    ASSERT_TRUE(engine.lattice_layout(base, fills, whole_sheets, nullptr, layout));
    EXPECT_EQ(layout.sheets.size(), 4u);
    EXPECT_TRUE(layout.unplaced.empty());
    const PlanFaults faults = check_plan(parts, sheet, engine.to_plan(layout), 2.0);
    EXPECT_TRUE(faults.ok()) << faults.text();
  }
}

// Sheets planned as strips of two outlines: 34 squares of 30 and 60 of 14 beside 4 squares of 62, on sheets
// of 100, take 9 sheets; each outline's lattice in turn (whole sheets trading rows, or each outline going on
// where the last one's ended) takes 10. On a sheet with a notch the strips moved along it may cross the
// notch: those copies are placed after the plan's, and every rule holds.
TEST(Nesting, SheetsPlannedAsStripsOfSeveralOutlinesTakeFewerThanEachOutlinesLatticeInTurn) {
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < 34; ++i) parts.push_back(polygon_part(rect(0, 0, 30, 30), i + 1));
  for (long long i = 0; i < 60; ++i) parts.push_back(polygon_part(rect(0, 0, 14, 14), 100 + i));
  for (long long i = 0; i < 4; ++i) parts.push_back(polygon_part(rect(0, 0, 62, 62), 200 + i));
  const Genome base = in_order(parts.size());
  struct Case {
    const char* name;
    geometry::Polygon sheet;
    size_t mixed_sheets;  // 0: only that every part is placed
  };
  const std::vector<Case> cases = {
      {"square", rect(0, 0, 100, 100), 9},
      {"notched", {{0, 0}, {100, 0}, {100, 70}, {80, 70}, {80, 100}, {0, 100}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const geometry::Shape sheet = polygon_part(c.sheet, 0);
    Engine engine(parts, sheet, settings_with({{"safety_gap_mm", 2.0}}));
    const std::vector<LatticeFill> fills = engine.lattice_fills(base, 2, nullptr);
    ASSERT_EQ(fills.size(), 2u);
    Layout mixed;
    ASSERT_TRUE(engine.mixed_layout(base, fills, nullptr, mixed));
    EXPECT_TRUE(mixed.unplaced.empty());
    const PlanFaults faults = check_plan(parts, sheet, engine.to_plan(mixed), 2.0);
    EXPECT_TRUE(faults.ok()) << faults.text();
    if (!c.mixed_sheets) continue;
    EXPECT_EQ(mixed.sheets.size(), c.mixed_sheets);
    for (const bool whole_sheets : {true, false}) {
      Layout layout;
      ASSERT_TRUE(engine.lattice_layout(base, fills, whole_sheets, nullptr, layout));
      EXPECT_EQ(layout.sheets.size(), 10u) << whole_sheets;
    }
  }
}

// A sheet limit holds for the planned sheets too. The 34 and 60 squares of the test above take 6 planned sheets:
// with 6 allowed the plan is kept and leaves out fewer parts than each outline's lattice in turn; with 5 it is
// refused. Either way the run ends within the limit, every rule kept.
TEST(Nesting, ASheetLimitKeepsThePlannedSheetsThatFitItAndRefusesThoseThatPassIt) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 100, 100), 0);
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < 34; ++i) parts.push_back(polygon_part(rect(0, 0, 30, 30), i + 1));
  for (long long i = 0; i < 60; ++i) parts.push_back(polygon_part(rect(0, 0, 14, 14), 100 + i));
  for (long long i = 0; i < 4; ++i) parts.push_back(polygon_part(rect(0, 0, 62, 62), 200 + i));
  const Genome base = in_order(parts.size());
  for (const size_t limit : {6u, 5u}) {
    SCOPED_TRACE(limit);
    const geometry::Settings settings = settings_with({{"safety_gap_mm", 2.0}, {"max_sheets", limit}});
    Engine engine(parts, sheet, settings);
    const std::vector<LatticeFill> fills = engine.lattice_fills(base, 2, nullptr);
    Layout mixed;
    ASSERT_EQ(engine.mixed_layout(base, fills, nullptr, mixed), limit == 6);
    if (limit == 6) {
      EXPECT_EQ(mixed.sheets.size(), 6u);
      EXPECT_EQ(mixed.unplaced.size(), 3u);
      for (const bool whole_sheets : {true, false}) {
        Layout layout;
        ASSERT_TRUE(engine.lattice_layout(base, fills, whole_sheets, nullptr, layout));
        EXPECT_GT(layout.unplaced.size(), mixed.unplaced.size()) << whole_sheets;
      }
    }
    RecordingSink sink;
    CancelToken cancel;
    const NestResult r = nest(parts, sheet, settings, sink, cancel);
    EXPECT_EQ(r.best.sheets.size(), limit);
    EXPECT_FALSE(r.best.unplaced.empty());
    const PlanFaults faults = check_plan(parts, sheet, r.best, 2.0);
    EXPECT_TRUE(faults.ok()) << faults.text();
  }
}

// The fill pass looks for a free position on every sheet: three sheets each full of a comb (its teeth too
// close for anything between them) hold less part area than the fourth, which still has a strip free for the
// last sheet's part.
TEST(Nesting, FillPassFindsRoomOnASheetThatLooksFullerByArea) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 100, 100), 0);
  // A spine along the bottom, nine teeth 4 wide 7 apart.
  geometry::Polygon comb{{2, 2}, {94, 2}};
  for (int k = 8; k >= 0; --k) {
    const double x = 2 + 11.0 * k;
    if (k < 8) comb.insert(comb.end(), {{x + 4, 6}});
    comb.insert(comb.end(), {{x + 4, 98}, {x, 98}});
    if (k > 0) comb.insert(comb.end(), {{x, 6}});
  }
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < 3; ++i) parts.push_back(polygon_part(comb, i + 1));
  parts.push_back(polygon_part(rect(0, 0, 60, 96), 4));
  parts.push_back(polygon_part(rect(0, 0, 20, 20), 5));
  Engine engine(parts, sheet, settings_with({{"safety_gap_mm", 2.0}, {"enable_part_in_part", false}}));
  auto decode_only = [&](std::vector<size_t> order) {
    Genome g;
    g.order = std::move(order);
    g.rot.assign(parts.size(), 0);
    Layout layout;
    EXPECT_TRUE(engine.decode(g, true, nullptr, layout));
    return layout;
  };
  Layout layout = decode_only({0, 1, 2, 3});
  ASSERT_EQ(layout.sheets.size(), 4u);
  layout.sheets.push_back(decode_only({4}).sheets.at(0));
  layout.unplaced.clear();
  std::mt19937_64 rng(1);
  EXPECT_TRUE(engine.empty_last_sheet(
      layout, [] { return false; }, 1, rng));
  ASSERT_EQ(layout.sheets.size(), 4u);
  EXPECT_EQ(layout.sheets[3].placed.size(), 2u);
  const PlanFaults faults = check_plan(parts, sheet, engine.to_plan(layout), 2.0);
  EXPECT_TRUE(faults.ok()) << faults.text();
}

TEST(NestingResults, SheetFilesReadBackAndRenderAtTheirSize) {
  const geometry::Shape sheet = polygon_part(rect(0, 0, 120, 80), 0);
  std::vector<geometry::Shape> parts;
  for (long long i = 0; i < 5; ++i) parts.push_back(polygon_part(rect(0, 0, 50, 30), i + 1, {rect(10, 10, 10, 10)}));
  NullSink sink;
  CancelToken cancel;
  const NestResult r =
      nest(parts, sheet, settings_with({{"safety_gap_mm", 2.0}, {"enable_part_in_part", false}}), sink, cancel);
  ASSERT_EQ(r.best.sheets.size(), 2u);
  TempDir dir;
  const auto files = write_result_files(dir.path(), "DN-20261227-0123456789abcdef", parts, sheet, r, false, 3);
  ASSERT_EQ(files.sheets.size(), 2u);
  EXPECT_EQ(files.sheets[0].filename(), "DN-20261227-0123456789abcdef_sheet_01.svg");
  EXPECT_EQ(files.all_sheets.filename(), "DN-20261227-0123456789abcdef_all_sheets.svg");
  const auto snapshot = json::parse(common::read_file(files.best_placement));
  EXPECT_EQ(snapshot["revision"], 3);
  EXPECT_EQ(snapshot["sheets"].size(), 2u);
  const auto summary = json::parse(common::read_file(files.summary));
  EXPECT_EQ(summary["metrics"]["placed_parts"], 5);
  EXPECT_EQ(summary["metrics"]["sheets"], 2);
  for (size_t si = 0; si < 2; ++si) {
    const std::string text = common::read_file(files.sheets[si]);
    EXPECT_NE(text.find("width=\"120mm\" height=\"80mm\" viewBox=\"0 0 120 80\""), std::string::npos);
    EXPECT_EQ(text.find("transform"), std::string::npos);
    EXPECT_LT(text.find("id=\"vizadazu-sheet\""), text.find("data-shape-id"));
    // Read back: the sheet outline holds every placed part, each with its hole.
    auto shapes = geometry::extract_shapes(files.sheets[si].string());
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_NEAR(shapes[0].outer->width, 120.0, 0.03);
    EXPECT_NEAR(shapes[0].outer->height, 80.0, 0.03);
    const auto& placements = r.best.sheets[si].placements;
    ASSERT_EQ(shapes[0].outer->children.size(), placements.size());
    for (const auto& p : placements) {
      const auto want = placed_contours(parts[p.part_index], p);
      double min_x = 1e9, min_y = 1e9, max_x = -1e9;
      for (const auto& q : want.front()) {
        min_x = std::min(min_x, q.x);
        min_y = std::min(min_y, q.y);
        max_x = std::max(max_x, q.x);
      }
      bool matched = false;
      for (const auto& child : shapes[0].outer->children) {
        if (std::fabs(child->min_x - min_x) < 0.03 && std::fabs(child->min_y - min_y) < 0.03 &&
            std::fabs(child->width - (max_x - min_x)) < 0.03 && child->children.size() == 1)
          matched = true;
      }
      EXPECT_TRUE(matched) << "part " << p.shape_id;
    }
    const auto png = dir.path() / ("sheet" + std::to_string(si) + ".png");
    ASSERT_EQ(platform::run_process(
                  {"rsvg-convert", "-d", "254", "-p", "254", "-o", png.string(), files.sheets[si].string()}),
              0);
    cv::Mat img = cv::imread(png.string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(img.cols, 1200);
    EXPECT_EQ(img.rows, 800);
  }
  const std::string all = common::read_file(files.all_sheets);
  EXPECT_NE(all.find("viewBox=\"0 0 250 80\""), std::string::npos);
  EXPECT_EQ(_sheet_file_name("J", 3, 120), "J_sheet_003.svg");
}

TEST(NestingSnapshot, DocumentCarriesEveryPlacementKey) {
  Plan plan;
  plan.generation = 4;
  plan.stop_reason = "improved";
  SheetPlan s;
  Placement p;
  p.shape_id = 9;
  p.dx = 1.5;
  p.dy = 2.0;
  p.rotation = 90.0;
  p.container_shape_id = 0;
  p.container_hole_source = 3;
  s.placements.push_back(p);
  s.used_width = 10;
  s.used_height = 20;
  plan.sheets.push_back(s);
  const auto doc = json::parse(placement_snapshot_text(plan, 12));
  EXPECT_EQ(doc["revision"], 12);
  EXPECT_EQ(doc["generation"], 4);
  EXPECT_EQ(doc["provisional"], false);
  const auto& pl = doc["sheets"][0]["placements"][0];
  EXPECT_EQ(pl["shape_id"], 9);
  EXPECT_EQ(pl["rotation"], 90.0);
  EXPECT_EQ(pl["container_shape_id"], 0);
  EXPECT_EQ(pl["container_hole_source"], 3);
  EXPECT_EQ(pl["common_line"], false);
  EXPECT_EQ(doc["sheets"][0]["sheet_number"], 1);
  EXPECT_EQ(doc["sheets"][0]["used_height"], 20.0);
}

}  // namespace
}  // namespace movra::service::nesting
