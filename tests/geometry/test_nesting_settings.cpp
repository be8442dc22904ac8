/*
 * Checks how loosely typed client values become nesting settings, and how a finished nest is
 * scored. build_settings starts from defaults, converts what it can read and throws SettingsError
 * with a fixed text for values out of range. The resulting Settings then derives further figures,
 * such as limits that may be absent and the number of workers. That last figure depends on the
 * machine, so the worker test replaces the shared processor source for as long as a CpuCount
 * lives.
 */
#include <gtest/gtest.h>

#include "geometry/nesting_settings.hpp"
#include "geometry/nest_fitness.hpp"

namespace movra::geometry {
namespace {

using nlohmann::json;

// Holds a fixed processor count for one scope. The destructor clears the source instead of putting
// back an earlier one, so two of these must not overlap where the outer count is still needed.
class CpuCount {
 public:
  explicit CpuCount(long long n) {
    // The count is captured by copy because the function is called after the constructor's
    // parameter is gone.
    _set_logical_processor_source([n] { return n; });
  }
  ~CpuCount() { _set_logical_processor_source(nullptr); }
};

TEST(ClientSettings, EmptyValuesGiveTheDefaults) {
  const Settings s = build_settings(json::object());
  EXPECT_EQ(s.safety_gap_mm, 0.0);
  EXPECT_EQ(s.rotation_count, 4);
  EXPECT_EQ(s.fill_direction, FillDirection::horizontal_right_to_left);
  EXPECT_FALSE(s.quick_nest);
  EXPECT_EQ(s.industrial_seed_count, 0);
  EXPECT_TRUE(s.enable_part_in_part);
  EXPECT_FALSE(s.enable_common_line);
  EXPECT_EQ(s.population_size, 8);
  EXPECT_EQ(s.worker_count, 0);
  EXPECT_EQ(s.baseline_generations_per_sheet, 3);
  EXPECT_EQ(s.global_generations, 10);
  EXPECT_DOUBLE_EQ(s.order_mutation_rate, 0.35);
  EXPECT_DOUBLE_EQ(s.rotation_mutation_rate, 0.35);
  EXPECT_EQ(s.time_limit_minutes, 0.0);
  EXPECT_EQ(s.stagnation_generations, 20);
  EXPECT_EQ(s.max_sheets, 0);
  EXPECT_FALSE(s.seed.has_value());
  EXPECT_EQ(s.elite_count(), 2);
  EXPECT_EQ(s.tournament_size(), 3);
  // A stored 0 for the time or the sheets means no limit, so these accessors come back empty,
  // while the stagnation default of 20 is passed on as a real limit.
  EXPECT_FALSE(s.time_limit_seconds());
  EXPECT_EQ(s.stagnation_limit(), 20);
  EXPECT_FALSE(s.max_sheet_count());
}

TEST(ClientSettings, QuickNestTurnsTheSwitchesAndSeedsOff) {
  const Settings s = build_settings(json{{"quick_nest", "false"},
                                         {"industrial_seed_count", 5},
                                         {"enable_part_in_part", true},
                                         {"enable_common_line", true}});
  EXPECT_TRUE(s.quick_nest);  // the text "false" is a true value
  EXPECT_EQ(s.industrial_seed_count, 0);
  EXPECT_FALSE(s.enable_part_in_part);
  EXPECT_FALSE(s.enable_common_line);
  // 14 is the largest count accepted, and without quick nest it is kept as given.
  EXPECT_EQ(build_settings(json{{"industrial_seed_count", 14}}).industrial_seed_count, 14);
}

// Some cases also fix the order of the checks. A seed count of 15 is refused even though quick
// nest would set it to 0, and with both a bad rotation percentage and a bad population the
// percentage is reported.
TEST(ClientSettings, RefusalsCarryTheirTexts) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"quick_nest", true}, {"industrial_seed_count", 15}},
       "Nesting setting 'industrial_seed_count' must not exceed 14."},
      {{{"order_mutation_percent", 100.5}}, "Mutation percentages must not exceed 100."},
      {{{"rotation_mutation_percent", -1}, {"population_size", 1}},
       "Nesting setting 'rotation_mutation_percent' must be at least 0.0."},
      {{{"population_size", 2}}, "Nesting setting 'population_size' must be at least 3."},
      {{{"rotation_count", 0}}, "Nesting setting 'rotation_count' must be at least 1."},
      {{{"max_sheets", -1}}, "Nesting setting 'max_sheets' must be at least 0."},
      {{{"safety_gap_mm", "-0.5"}}, "Nesting setting 'safety_gap_mm' must be at least 0.0."},
      {{{"fill_direction", "Vertical"}}, "Unsupported nesting fill direction: 'Vertical'"},
  };
  for (const auto& [values, text] : cases) {
    try {
      build_settings(values);
      // Without this a call that throws nothing would pass unnoticed.
      ADD_FAILURE() << values.dump();
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.what(), text) << values.dump();
    }
  }
  // An unreadable seed is refused, whereas an unreadable population size falls back to its
  // default.
  EXPECT_THROW(build_settings(json{{"seed", "abc"}}), SettingsError);
}

TEST(ClientSettings, ValuesConvertLeniently) {
  // Numbers are truncated, so 3.9 becomes 3 and just meets the minimum, but text must be a whole
  // number: "5.0" falls back to 8 while " 6 " is read.
  const std::vector<std::pair<json, long long>> populations = {{"abc", 8}, {nullptr, 8}, {"5.0", 8},
                                                               {3.9, 3},   {"5", 5},     {" 6 ", 6}};
  for (const auto& [v, want] : populations)
    EXPECT_EQ(build_settings(json{{"population_size", v}}).population_size, want);
  EXPECT_EQ(build_settings(json{{"order_mutation_percent", 100}}).order_mutation_rate, 1.0);
  EXPECT_EQ(build_settings(json{{"seed", ""}}).seed, std::nullopt);
  EXPECT_EQ(build_settings(json{{"seed", nullptr}}).seed, std::nullopt);
  EXPECT_EQ(build_settings(json{{"seed", "42"}}).seed, 42);
  // Zero is a seed like any other; only empty text and null mean that none was given.
  EXPECT_EQ(build_settings(json{{"seed", 0}}).seed, 0);
  EXPECT_EQ(build_settings(json{{"fill_direction", "vertical"}}).fill_direction, FillDirection::vertical);
  EXPECT_EQ(build_settings(json{{"time_limit_minutes", 1.5}}).time_limit_seconds(), 90.0);
  EXPECT_EQ(build_settings(json{{"stagnation_generations", 0}}).stagnation_limit(), std::nullopt);
  // Non-finite texts read as no value: a gap of "nan" must not reach the engine.
  EXPECT_EQ(build_settings(json{{"safety_gap_mm", "nan"}}).safety_gap_mm, 0.0);
  // The smallest population allowed keeps the same 2 elites and tournament of 3 as the default of
  // 8.
  const Settings three = build_settings(json{{"population_size", 3}});
  EXPECT_EQ(three.elite_count(), 2);
  EXPECT_EQ(three.tournament_size(), 3);
}

// A request of 0 leaves one processor free but uses at least one worker: 8 processors give 7, and
// 1 gives 1. An explicit request may use them all, so 4 on 2 processors gives 2. The population
// caps both, as 16 processors with a population of 4 give 4.
TEST(ClientSettings, WorkerCountFollowsTheProcessors) {
  struct Case {
    long long cpus, requested, population, want;
  };
  for (const Case& c :
       std::vector<Case>{{8, 0, 8, 7}, {2, 0, 8, 1}, {1, 0, 8, 1}, {16, 0, 4, 4}, {16, 12, 8, 8}, {2, 4, 8, 2}}) {
    CpuCount cpu(c.cpus);
    Settings s = build_settings(json{{"worker_count", c.requested}, {"population_size", c.population}});
    EXPECT_EQ(s.resolved_worker_count(), c.want) << c.cpus << " " << c.requested << " " << c.population;
  }
  // A source that reports no processors counts as one.
  CpuCount none(0);
  EXPECT_EQ(_logical_processor_count(), 1);
}

TEST(NestFitness, SheetsThenUnplacedThenArea) {
  EXPECT_EQ(default_fitness(0, 3, {}), 3'000'000'000.0);
  // Each sheet weighs 1e12 and each unplaced part 1e9, with the areas added on top: 2e12 + 1e9 +
  // 100 * 50 + 20 * 10. Lower is better.
  EXPECT_EQ(default_fitness(2, 1, {{100, 50}, {20, 10}}), 2'001'000'005'200.0);
  // One sheet fewer ranks first, even with parts left over.
  EXPECT_LT(default_fitness(1, 5, {{1000, 1000}}), default_fitness(2, 0, {{10, 10}, {10, 10}}));
}

}  // namespace
}  // namespace movra::geometry
