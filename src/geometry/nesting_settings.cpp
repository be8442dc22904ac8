/*
 * Turns a job's JSON values into a checked Settings record. build_settings reads numbers through
 * _integer and _number, which fall back to the parameter table's defaults, while fill direction
 * and seed have stricter readings of their own. A refused value throws SettingsError, so a caller
 * gets a whole record or none. The Settings methods then derive limits from the stored numbers,
 * zero standing for no limit or an automatic worker count. The one shared state is the processor
 * source, kept under a mutex.
 */
#include "geometry/nesting_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "common/json_coerce.hpp"
#include "common/numtext.hpp"

namespace movra::geometry {
namespace {

using nlohmann::json;

std::mutex g_cpu_mutex;
std::function<long long()> g_cpu_source;

// The pointer reaches into `values` and lives no longer than it. A key present with null still
// gives a pointer, so null differs from absent here.
const json* lookup(const json& values, const std::string& key) {
  if (!values.is_object()) return nullptr;
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}

// A non-finite number converts to nothing, like a text that is no number: no setting means "nan" or "inf".
std::optional<double> to_real(const json& v) {
  const std::optional<double> d = common::json_real(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::optional<long long> to_whole(const json& v) { return common::json_whole_number(v); }

// The default stands in for an absent key alone; a present value, null included, is judged by its
// truthiness.
bool truth(const json* v, bool default_value) { return v ? common::json_truthy(*v) : default_value; }

std::string text_of(const json& v) { return common::json_text(v); }

[[noreturn]] void below_minimum(const std::string& key, const std::string& minimum) {
  throw SettingsError("Nesting setting '" + key + "' must be at least " + minimum + ".");
}

}  // namespace

long long _logical_processor_count() {
  std::function<long long()> source;
  {
    // The source is copied under the lock and called after its release, so a slow source holds
    // nobody up and one that sets a new source does not deadlock.
    std::lock_guard lock(g_cpu_mutex);
    source = g_cpu_source;
  }
  const long long n = source ? source() : static_cast<long long>(std::thread::hardware_concurrency());
  // hardware_concurrency may answer 0 when the count is unknown, which becomes 1 here.
  return std::max(1LL, n);
}

void _set_logical_processor_source(std::function<long long()> source) {
  std::lock_guard lock(g_cpu_mutex);
  g_cpu_source = std::move(source);
}

double _number(const json& values, const NestingParameter& parameter) {
  double result = parameter.default_number;
  if (const json* v = lookup(values, parameter.key))
    if (auto d = to_real(*v)) result = *d;
  // to_real lets no NaN through, which would pass this comparison unnoticed.
  if (result < parameter.minimum) below_minimum(parameter.key, common::repr_float(parameter.minimum));
  return result;
}

long long _integer(const json& values, const NestingParameter& parameter) {
  long long result = static_cast<long long>(parameter.default_number);
  if (const json* v = lookup(values, parameter.key))
    if (auto n = to_whole(*v)) result = *n;
  const auto minimum = static_cast<long long>(parameter.minimum);
  if (result < minimum) below_minimum(parameter.key, std::to_string(minimum));
  return result;
}

bool _switch(const json& values, const NestingParameter& parameter, bool quick_nest) {
  // Quick Nest wins over the posted value, which is not even looked up.
  if (quick_nest && parameter.quick_nest_off) return false;
  return truth(lookup(values, parameter.key), parameter.default_number != 0);
}

// Leaves one processor free and starts no more workers than the population has members: 8
// processors give 7, or 4 with a population of 4.
long long _recommended_worker_count(std::optional<long long> population_size) {
  const long long cpus = _logical_processor_count();
  long long n = cpus <= 2 ? 1 : cpus - 1;
  if (population_size) n = std::min(n, std::max(1LL, *population_size));
  return std::max(1LL, n);
}

// From the least population build_settings accepts, 3, this is 2 and the tournament 3; a
// population of 1 set by hand gives 0 and 1.
long long Settings::elite_count() const { return std::min(2LL, population_size - 1); }
long long Settings::tournament_size() const { return std::min(3LL, population_size); }
std::optional<double> Settings::time_limit_seconds() const {
  if (time_limit_minutes <= 0) return std::nullopt;
  return time_limit_minutes * 60.0;
}
std::optional<long long> Settings::stagnation_limit() const {
  if (stagnation_generations <= 0) return std::nullopt;
  return stagnation_generations;
}
std::optional<long long> Settings::max_sheet_count() const {
  if (max_sheets <= 0) return std::nullopt;
  return max_sheets;
}
long long Settings::resolved_worker_count() const {
  if (worker_count <= 0) return _recommended_worker_count(population_size);
  // The smallest of the three wins: 16 workers asked for, population 8 and 4 processors give 4.
  return std::min({std::max(1LL, worker_count), population_size, _logical_processor_count()});
}

Settings build_settings(const json& values) {
  namespace P = nesting_parameter;
  std::string fill_text = P::fill_direction.default_text;
  if (const json* v = lookup(values, P::fill_direction.key)) fill_text = text_of(*v);
  const std::optional<FillDirection> fill = fill_direction_of(fill_text);
  // An unknown direction is refused, where an unreadable number would quietly take its default.
  if (!fill) throw SettingsError("Unsupported nesting fill direction: '" + fill_text + "'");

  std::optional<long long> seed;
  // Null and an empty text both mean no seed; anything else must read as a whole number.
  if (const json* v = lookup(values, P::seed.key);
      v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty())) {
    seed = to_whole(*v);
    if (!seed) throw SettingsError("Nesting setting 'seed' must be a whole number: " + text_of(*v));
  }

  const bool quick = truth(lookup(values, P::quick_nest.key), P::quick_nest.default_number != 0);
  long long industrial = _integer(values, P::industrial_seed_count);
  // Checked before Quick Nest zeroes the count, so 15 is refused in a Quick Nest job too.
  if (industrial > 14) throw SettingsError("Nesting setting 'industrial_seed_count' must not exceed 14.");
  const double order_percent = _number(values, P::order_mutation_percent);
  const double rotation_percent = _number(values, P::rotation_mutation_percent);
  if (order_percent > 100 || rotation_percent > 100) throw SettingsError("Mutation percentages must not exceed 100.");

  Settings s{};
  s.safety_gap_mm = _number(values, P::safety_gap_mm);
  s.rotation_count = _integer(values, P::rotation_count);
  s.fill_direction = *fill;
  s.quick_nest = quick;
  // A Quick Nest job runs no search, so it has no use for the seed plans either.
  s.industrial_seed_count = quick ? 0 : industrial;
  s.enable_part_in_part = _switch(values, P::enable_part_in_part, quick);
  s.enable_common_line = _switch(values, P::enable_common_line, quick);
  s.population_size = _integer(values, P::population_size);
  s.worker_count = _integer(values, P::worker_count);
  s.baseline_generations_per_sheet = _integer(values, P::baseline_generations_per_sheet);
  s.global_generations = _integer(values, P::global_generations);
  // Percent to a fraction: the default 35 becomes 0.35.
  s.order_mutation_rate = std::min(1.0, order_percent / 100.0);
  s.rotation_mutation_rate = std::min(1.0, rotation_percent / 100.0);
  s.time_limit_minutes = _number(values, P::time_limit_minutes);
  s.stagnation_generations = _integer(values, P::stagnation_generations);
  s.max_sheets = _integer(values, P::max_sheets);
  s.seed = seed;
  return s;
}

// With an empty object each lookup misses, so the defaults pass through the same checks as posted
// values.
Settings default_settings() { return build_settings(json::object()); }

}  // namespace movra::geometry
