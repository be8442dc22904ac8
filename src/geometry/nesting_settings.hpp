#pragma once
// The nesting parameters of one job, and the reader that builds them from saved or posted values. Shared by
// the viewer window, the job service and its engine, so all three read a job's values alike.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "geometry/nesting_parameters.hpp"

namespace movra::geometry {

// A value that build_settings refuses; what() is the text users see.
struct SettingsError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct Settings {
  double safety_gap_mm;
  long long rotation_count;
  FillDirection fill_direction;
  bool quick_nest;
  long long industrial_seed_count;
  bool enable_part_in_part;
  bool enable_common_line;
  long long population_size;
  long long worker_count;
  long long baseline_generations_per_sheet;
  long long global_generations;
  double order_mutation_rate;
  double rotation_mutation_rate;
  double time_limit_minutes;
  long long stagnation_generations;
  long long max_sheets;
  std::optional<long long> seed;

  bool operator==(const Settings&) const = default;

  long long elite_count() const;
  long long tournament_size() const;
  std::optional<double> time_limit_seconds() const;
  std::optional<long long> stagnation_limit() const;
  std::optional<long long> max_sheet_count() const;
  long long resolved_worker_count() const;
};

// Fills defaults, enforces minimums and limits and applies Quick Nest. `values` is a JSON object (anything
// else reads as empty). Throws SettingsError.
Settings build_settings(const nlohmann::json& values);
// Every parameter at its default, for callers that set a few fields themselves.
Settings default_settings();

// ---- internal steps, for this module and its tests ----

// Logical processors, at least 1, read anew each call; tests may replace the source.
long long _logical_processor_count();
void _set_logical_processor_source(std::function<long long()> source);

// One parameter read from `values`: its default when absent or unreadable; below its minimum throws.
double _number(const nlohmann::json& values, const NestingParameter& parameter);
long long _integer(const nlohmann::json& values, const NestingParameter& parameter);
bool _switch(const nlohmann::json& values, const NestingParameter& parameter, bool quick_nest);
long long _recommended_worker_count(std::optional<long long> population_size = std::nullopt);

}  // namespace movra::geometry
