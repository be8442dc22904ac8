/*
 * Passes timings and counts from the geometry code to one process-wide sink held in an atomic
 * pointer. With instrumentation built in, the default sink forwards to the performance monitor;
 * otherwise it is null and the calls do nothing until a sink is set.
 */
#include "geometry/metrics_hook.hpp"

#include <atomic>

#ifdef MOVRA_GEOMETRY_WITH_INSTRUMENTATION
#include "instrumentation/performance_monitor.hpp"
#endif

namespace movra::geometry {

namespace {

#ifdef MOVRA_GEOMETRY_WITH_INSTRUMENTATION
// The process-wide performance monitor, when it is part of the build.
class MonitorSink : public MetricsSink {
 public:
  void record_local_duration(const std::string& name, double seconds, long long calls) override {
    instrumentation::record_local_duration(name, seconds, calls);
  }
  void record_stage_duration(const std::string& name, double seconds) override {
    instrumentation::record_stage_duration(name, seconds);
  }
  void increment_local_counter(const std::string& name, long long amount) override {
    instrumentation::increment_local_counter(name, amount);
  }
};
MonitorSink g_monitor;
MetricsSink* const g_default = &g_monitor;
#else
MetricsSink* const g_default = nullptr;
#endif

std::atomic<MetricsSink*> g_sink{g_default};

}  // namespace

// Null restores the default. The sink is not owned and must outlive every call that may still use
// it. Release pairs with the acquire loads, so a thread that sees the pointer also sees the
// finished object.
void set_metrics_sink(MetricsSink* sink) { g_sink.store(sink ? sink : g_default, std::memory_order_release); }

namespace metrics {

void record_local_duration(const std::string& name, double seconds, long long calls) {
  if (MetricsSink* s = g_sink.load(std::memory_order_acquire)) s->record_local_duration(name, seconds, calls);
}

void record_stage_duration(const std::string& name, double seconds) {
  if (MetricsSink* s = g_sink.load(std::memory_order_acquire)) s->record_stage_duration(name, seconds);
}

void increment_local_counter(const std::string& name, long long amount) {
  if (MetricsSink* s = g_sink.load(std::memory_order_acquire)) s->increment_local_counter(name, amount);
}

// The clock's starting point is arbitrary, so only differences between two readings have meaning.
double monotonic_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace metrics
}  // namespace movra::geometry
