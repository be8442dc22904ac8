#include "geometry/metrics_hook.hpp"

#include <atomic>

namespace movra::geometry {

namespace {
std::atomic<MetricsSink*> g_sink{nullptr};
}

void set_metrics_sink(MetricsSink* sink) { g_sink.store(sink, std::memory_order_release); }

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

double monotonic_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace metrics
}  // namespace movra::geometry
