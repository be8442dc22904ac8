#pragma once
// Where the geometry code reports its timings and counters: the process-wide performance monitor when the
// build has it, else nowhere. Tests (or a process that wants its own tables) install another sink. Metrics
// never change a result.
#include <chrono>
#include <string>

namespace movra::geometry {

class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  virtual void record_local_duration(const std::string& name, double seconds, long long calls) = 0;
  virtual void record_stage_duration(const std::string& name, double seconds) = 0;
  virtual void increment_local_counter(const std::string& name, long long amount) = 0;
};

// Not owned; must outlive every call and be safe to call from any thread. nullptr restores the default.
void set_metrics_sink(MetricsSink* sink);

namespace metrics {
void record_local_duration(const std::string& name, double seconds, long long calls = 1);
void record_stage_duration(const std::string& name, double seconds);
void increment_local_counter(const std::string& name, long long amount = 1);

double monotonic_seconds();

// Adds the elapsed seconds of its scope, also when the scope is left by an exception.
class Profiled {
 public:
  explicit Profiled(std::string name) : name_(std::move(name)), started_(monotonic_seconds()) {}
  ~Profiled() { record_local_duration(name_, monotonic_seconds() - started_, 1); }
  Profiled(const Profiled&) = delete;
  Profiled& operator=(const Profiled&) = delete;

 private:
  std::string name_;
  double started_;
};
}  // namespace metrics

}  // namespace movra::geometry
