/*
 * Lets geometry tests read files byte for byte and see what the code reports as metrics: a scoped
 * holder installs a mutex-guarded sink that sums durations and counts by name.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "geometry/metrics_hook.hpp"
#include "support/temp_dir.hpp"

namespace movra::geometry::testing {

// A fresh folder per test, removed afterwards.
using movra::test::TempDir;

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordingSink : public MetricsSink {
 public:
  void record_local_duration(const std::string& name, double seconds, long long calls) override {
    std::lock_guard<std::mutex> lock(mutex_);
    durations[name] += seconds;
    // Calls and plain increments share one map, so count() answers for both kinds of name.
    counts[name] += calls;
  }
  void record_stage_duration(const std::string& name, double seconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stages[name] += seconds;
  }
  void increment_local_counter(const std::string& name, long long amount) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts[name] += amount;
  }
  long long count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // find() avoids adding an entry for an unknown name, which reads as 0.
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  }
  std::map<std::string, double> durations, stages;
  std::map<std::string, long long> counts;

 private:
  std::mutex mutex_;
};

// Installs a recording sink for one test.
struct ScopedSink {
  RecordingSink sink;
  ScopedSink() { set_metrics_sink(&sink); }
  // Clears the sink instead of restoring an earlier one, so two holders must not overlap. This
  // runs before the sink member is destroyed.
  ~ScopedSink() { set_metrics_sink(nullptr); }
};

}  // namespace movra::geometry::testing
