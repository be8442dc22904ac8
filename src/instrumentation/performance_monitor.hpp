#pragma once
// Process-wide timers and counters for the nesting side, the one active performance report of the process,
// its process-tree sampler and its two report files. Every operation may be called from any thread;
// instrumentation only observes and never changes a result.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "instrumentation/process_metrics.hpp"

namespace movra::instrumentation {

// Name to value, kept in the order of first insertion.
template <class V>
class OrderedTable {
 public:
  using Entry = std::pair<std::string, V>;

  OrderedTable() = default;
  OrderedTable(std::initializer_list<Entry> entries) {
    for (const auto& [k, v] : entries) (*this)[k] = v;
  }

  // The entry of `name`, made with a zero value at the end when it is new.
  V& operator[](const std::string& name) {
    auto it = index_.find(name);
    if (it != index_.end()) return entries_[it->second].second;
    index_.emplace(name, entries_.size());
    entries_.emplace_back(name, V{});
    return entries_.back().second;
  }
  const V* find(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  V value_or(const std::string& name, V fallback) const {
    const V* v = find(name);
    return v ? *v : fallback;
  }
  bool contains(const std::string& name) const { return index_.count(name) != 0; }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const OrderedTable& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// The two tables of process-local metrics, as snapshots, differences and worker processes carry them.
struct MetricsDocument {
  OrderedTable<double> durations;
  OrderedTable<std::int64_t> counts;
};

// {"durations": {...}, "counts": {...}} in table order, for handing a worker's metrics to its parent.
nlohmann::ordered_json metrics_to_json(const MetricsDocument& doc);
// Null or a map that may lack either table; durations as doubles, counts cut toward zero.
// Throws PerformanceError on a value that is not a number.
MetricsDocument metrics_from_json(const nlohmann::ordered_json& value);

void record_local_duration(std::string_view name, double seconds, std::int64_t calls = 1);
void increment_local_counter(std::string_view name, std::int64_t amount = 1);
MetricsDocument local_metrics_snapshot();
// Growth of durations and any change of counts from `before` to `after`, in the order of `after`.
MetricsDocument local_metrics_delta(const MetricsDocument& before, const MetricsDocument& after);

// Seconds of the monotonic high-resolution clock.
double perf_counter();

// Records the time of its own life under `name` when it ends, however the scope is left.
class LocalTimer {
 public:
  explicit LocalTimer(std::string name);
  ~LocalTimer();
  LocalTimer(const LocalTimer&) = delete;
  LocalTimer& operator=(const LocalTimer&) = delete;

 private:
  std::string name_;
  double started_;
};
[[nodiscard]] LocalTimer measure_local(std::string name);

// profiled(name)(op) gives an operation with op's parameters and result; every call is one timed call of
// `name`, also a call that throws (the exception goes on unchanged).
class Profiled {
 public:
  explicit Profiled(std::string name) : name_(std::move(name)) {}
  template <class F>
  auto operator()(F op) const {
    return [name = name_, op = std::move(op)](auto&&... args) -> decltype(auto) {
      LocalTimer timer(name);
      return std::invoke(op, std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::string name_;
};
inline Profiled profiled(std::string name) { return Profiled(std::move(name)); }

class PerformanceReport;

// The active report slot. `finish` of a report clears it only while it holds that report.
void set_active_report(std::shared_ptr<PerformanceReport> report);
std::shared_ptr<PerformanceReport> get_active_report();

// Stage time for the active report; nothing without one.
void record_stage_duration(std::string_view name, double seconds);

// Stage timer; the active report is looked up when the scope ends.
class StageTimer {
 public:
  explicit StageTimer(std::string name);
  ~StageTimer();
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  std::string name_;
  double started_;
};
[[nodiscard]] StageTimer performance_stage(std::string name);

// A worker's metrics for the active report; nothing for null, an empty map or no active report.
void merge_worker_metrics(const nlohmann::ordered_json& metrics);
void merge_worker_metrics(const MetricsDocument& metrics);

// The sampler's figures as the report reads them.
struct SamplerFigures {
  bool available = false;
  std::int64_t sample_count = 0;
  std::int64_t peak_rss_bytes = 0;
  double peak_cpu_percent = 0.0;     // percent of one processor, summed over the tree
  double average_cpu_percent = 0.0;  // time-weighted, set by stop
  std::int64_t peak_process_count = 1;
};

// Samples the own process and its descendants on a background thread. One lock per sampler is held for a
// whole sample and while the figures are read, so a late periodic sample never overlaps the last one.
class ProcessTreeSampler {
 public:
  explicit ProcessTreeSampler(double interval_seconds = 0.2,
                              std::shared_ptr<ProcessMetrics> metrics = default_process_metrics(),
                              std::function<double()> clock = perf_counter);
  ~ProcessTreeSampler();
  ProcessTreeSampler(const ProcessTreeSampler&) = delete;
  ProcessTreeSampler& operator=(const ProcessTreeSampler&) = delete;

  void start();
  void stop();

  SamplerFigures figures() const;
  double interval_seconds() const;
  double join_timeout_seconds() const;
  bool thread_started() const;

  // ---- internal steps: only this module and its tests call these ----
  // One measurement of the tree, on the caller's thread.
  void _sample();
  // The own process id followed by its descendants; empty when the tree cannot be listed.
  std::vector<int> _processes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Local date and time without a zone, to whole seconds.
struct LocalDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const LocalDateTime&) const = default;
};
LocalDateTime local_now();
std::string iso_format(const LocalDateTime& t);  // 2026-01-31T08:05:09

// What a report reads of the outside world; tests fix them to get the same files every time.
struct ReportEnvironment {
  std::function<double()> perf_clock = perf_counter;
  std::function<LocalDateTime()> wall_clock = local_now;
  std::function<int()> logical_cpus = logical_cpu_count;
  std::shared_ptr<ProcessMetrics> process_metrics = default_process_metrics();  // null: sampling unavailable
};

// The performance record of one nesting job. Shared: made with `create`, held by its creator and, while
// active, by the slot. Its own mutex guards its figures, since stages arrive from any thread.
class PerformanceReport : public std::enable_shared_from_this<PerformanceReport> {
  class Key {
    friend class PerformanceReport;
    Key() = default;
  };

 public:
  struct Fields {
    std::string job_name;
    std::string input_file;
    // Relative folders live below the per-user working folder; an empty path means that folder itself.
    std::filesystem::path output_directory = "performance_reports";
    OrderedTable<double> stage_durations;
    OrderedTable<double> worker_durations;
    OrderedTable<std::int64_t> worker_counts;
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    std::string status = "running";
    std::optional<std::string> error;
  };
  using Paths = std::pair<std::filesystem::path, std::filesystem::path>;

  static std::shared_ptr<PerformanceReport> create(Fields fields, ReportEnvironment env = {});
  PerformanceReport(Key, Fields fields, ReportEnvironment env);

  // Makes this report the active one and starts its sampler.
  void start();
  void add_stage_duration(std::string_view name, double seconds);
  void merge_worker_metrics(const MetricsDocument& metrics);
  void merge_worker_metrics(const nlohmann::ordered_json& metrics);
  // Values in the given order; a null value keeps the earlier one. Doubles without a JSON form (NaN,
  // infinities) are stored as null; binary values are refused with PerformanceError before anything is stored.
  void update_metadata(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& values);

  // Closes the report, writes its two files and prints the text; later calls only return the same paths.
  // Two reports that would share a path get a numbered suffix instead of overwriting each other.
  Paths finish(const std::string& status = "completed", const std::optional<std::string>& error = std::nullopt);
  Paths finish(const std::string& status, const std::exception& error);

  nlohmann::ordered_json to_dict() const;
  std::string to_text() const;

  // Copies of the record's fields.
  std::string job_name() const;
  std::string input_file() const;
  std::filesystem::path output_directory() const;
  OrderedTable<double> stage_durations() const;
  OrderedTable<double> worker_durations() const;
  OrderedTable<std::int64_t> worker_counts() const;
  nlohmann::ordered_json metadata() const;
  std::string status() const;
  std::optional<std::string> error() const;
  LocalDateTime started_at_wall() const;
  std::optional<LocalDateTime> finished_at_wall() const;
  double total_wall_seconds() const;
  bool finished() const;
  SamplerFigures resources() const;

  // ---- internal steps: only this module and its tests call these ----
  // Path pair by the naming rule alone (folder, job name, start second).
  Paths _paths() const;
  static std::string _pretty_name(std::string_view name);

 private:
  nlohmann::ordered_json to_dict_locked() const;
  std::string to_text_locked() const;
  Paths paths_locked() const;
  void merge_locked(const MetricsDocument& metrics);

  mutable std::mutex lock_;
  const std::string job_name_;
  const std::string input_file_;
  std::filesystem::path output_directory_;
  OrderedTable<double> stage_durations_;
  OrderedTable<double> worker_durations_;
  OrderedTable<std::int64_t> worker_counts_;
  nlohmann::ordered_json metadata_;
  std::string status_;
  std::optional<std::string> error_;
  ReportEnvironment env_;
  LocalDateTime started_at_wall_;
  double started_at_perf_;
  std::optional<LocalDateTime> finished_at_wall_;
  double total_wall_seconds_ = 0.0;
  MetricsDocument local_start_;
  ProcessTreeSampler sampler_;
  bool finished_ = false;
  std::optional<Paths> written_;
};

// ---- internal steps: only this module and its tests call these ----
// Trimmed (Unicode white space), full Unicode lower case, each U+0020 an underscore.
std::string _normalise_name(std::string_view name);

}  // namespace movra::instrumentation
