/*
 * Turns a JSON object into a checked Settings value and works out the figures derived from it.
 * build_settings looks each key up and uses a default when it is missing; _number and _integer
 * also fall back to the default when a value does not convert, but throw SettingsError when the
 * result is below the minimum. The Settings methods compute from the stored fields at each call,
 * with zero or less standing for no limit or an automatic count. The processor count comes from a
 * replaceable source behind a mutex.
 */
#include "geometry/client_settings.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "common/numtext.hpp"

namespace movra::geometry {
namespace {

using nlohmann::json;

std::mutex g_cpu_mutex;
std::function<long long()> g_cpu_source;

// JSON that is no object counts as having no keys, so every setting takes its default. The pointer
// leads into values and lasts only as long as it does.
const json* lookup(const json& values, const std::string& key) {
  if (!values.is_object()) return nullptr;
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}

// A non-finite number converts to nothing, like a text that is no number: no setting means "nan" or "inf".
std::optional<double> to_real(const json& v) {
  double d = 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number())
    d = v.get<double>();
  else if (!v.is_string() || !common::parse_double(v.get<std::string>(), d))
    return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A JSON fraction is cut towards zero, 3.9 to 3, while text must satisfy parse_int.
std::optional<long long> to_whole(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Above this limit the conversion to a signed number would turn negative.
    if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
      return std::nullopt;
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // 9.2e18 lies just under the largest long long, so the cast below is always defined.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  long long out = 0;
  if (v.is_string() && common::parse_int(v.get<std::string>(), out)) return out;
  return std::nullopt;
}

// The default serves only a missing key: a null is false even where the default is true. Text is
// judged by being non-empty, so "0" is true.
bool truth(const json* v, bool default_value) {
  if (!v) return default_value;
  if (v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get<std::string>().empty();
  return !v->empty();
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

[[noreturn]] void below_minimum(const std::string& key, const std::string& minimum) {
  throw SettingsError("Nesting setting '" + key + "' must be at least " + minimum + ".");
}

}  // namespace

long long _logical_processor_count() {
  std::function<long long()> source;
  {
    std::lock_guard lock(g_cpu_mutex);
    // The source is copied under the lock and called after its release, so a slow source, or one
    // that sets another source, does not block or deadlock.
    source = g_cpu_source;
  }
  const long long n = source ? source() : static_cast<long long>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when it cannot tell.
  return std::max(1LL, n);
}

void _set_logical_processor_source(std::function<long long()> source) {
  std::lock_guard lock(g_cpu_mutex);
  g_cpu_source = std::move(source);
}

double _number(const json& values, const std::string& key, double default_value, double minimum) {
  double result = default_value;
  if (const json* v = lookup(values, key))
    if (auto d = to_real(*v)) result = *d;
  if (result < minimum) below_minimum(key, common::repr_float(minimum));
  return result;
}

long long _integer(const json& values, const std::string& key, long long default_value, long long minimum) {
  long long result = default_value;
  if (const json* v = lookup(values, key))
    if (auto n = to_whole(*v)) result = *n;
  if (result < minimum) below_minimum(key, std::to_string(minimum));
  return result;
}

long long _recommended_worker_count(std::optional<long long> population_size) {
  const long long cpus = _logical_processor_count();
  // One processor stays free when there are more than two. With 8 processors and a population of
  // 3, 7 is cut to 3.
  long long n = cpus <= 2 ? 1 : cpus - 1;
  if (population_size) n = std::min(n, std::max(1LL, *population_size));
  return std::max(1LL, n);
}

// build_settings keeps population_size at 3 or more, so this gives 2 for its results.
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
  // An explicit count may use every processor, unlike the automatic one: 16 asked for with a
  // population of 8 and 4 processors gives 4.
  return std::min({std::max(1LL, worker_count), population_size, _logical_processor_count()});
}

Settings build_settings(const json& values) {
  std::string fill = FILL_HORIZONTAL;
  // A key that is present but null becomes the text "null" and is refused below, not defaulted.
  if (const json* v = lookup(values, "fill_direction")) fill = text_of(*v);
  if (fill != FILL_HORIZONTAL && fill != FILL_HORIZONTAL_LTR && fill != FILL_VERTICAL)
    throw SettingsError("Unsupported nesting fill direction: '" + fill + "'");

  std::optional<long long> seed;
  // Null and empty text mean no seed. Any other value that does not convert is an error here,
  // where _integer would silently take its default.
  if (const json* v = lookup(values, "seed");
      v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty())) {
    seed = to_whole(*v);
    if (!seed) throw SettingsError("Nesting setting 'seed' must be a whole number: " + text_of(*v));
  }

  const bool quick = truth(lookup(values, "quick_nest"), false);
  // Checked before quick_nest sets it to 0, so a value out of range is refused in quick mode too.
  long long industrial = _integer(values, "industrial_seed_count", 0, 0);
  if (industrial > 14) throw SettingsError("Nesting setting 'industrial_seed_count' must not exceed 14.");
  const double order_percent = _number(values, "order_mutation_percent", 35.0, 0.0);
  const double rotation_percent = _number(values, "rotation_mutation_percent", 35.0, 0.0);
  if (order_percent > 100 || rotation_percent > 100) throw SettingsError("Mutation percentages must not exceed 100.");

  Settings s{};
  s.safety_gap_mm = _number(values, "safety_gap_mm", 0.0, 0.0);
  s.rotation_count = _integer(values, "rotation_count", 4, 1);
  s.fill_direction = fill;
  s.quick_nest = quick;
  // Quick mode switches these three off whatever their own keys say.
  s.industrial_seed_count = quick ? 0 : industrial;
  s.enable_part_in_part = quick ? false : truth(lookup(values, "enable_part_in_part"), true);
  s.enable_common_line = quick ? false : truth(lookup(values, "enable_common_line"), false);
  s.population_size = _integer(values, "population_size", 8, 3);
  s.worker_count = _integer(values, "worker_count", 0, 0);
  s.baseline_generations_per_sheet = _integer(values, "baseline_generations_per_sheet", 3, 1);
  s.global_generations = _integer(values, "global_generations", 10, 1);
  // Percent to rate: 35 becomes 0.35.
  s.order_mutation_rate = std::min(1.0, order_percent / 100.0);
  s.rotation_mutation_rate = std::min(1.0, rotation_percent / 100.0);
  s.time_limit_minutes = _number(values, "time_limit_minutes", 0.0, 0.0);
  s.stagnation_generations = _integer(values, "stagnation_generations", 20, 0);
  s.max_sheets = _integer(values, "max_sheets", 0, 0);
  s.seed = seed;
  return s;
}

}  // namespace movra::geometry
