#pragma once
// Memory and processor figures of the own process tree, read from /proc. The sampler of a performance report
// is their only user; a fake stands in for them in tests.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace movra::instrumentation {

struct PerformanceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The three ways a read of one process can fail; a zombie counts as gone.
struct NoSuchProcess : PerformanceError {
  using PerformanceError::PerformanceError;
};
struct ZombieProcess : NoSuchProcess {
  using NoSuchProcess::NoSuchProcess;
};
struct AccessDenied : PerformanceError {
  using PerformanceError::PerformanceError;
};

class ProcessMetrics {
 public:
  virtual ~ProcessMetrics() = default;
  virtual int own_pid() const = 0;
  // Descendants at every depth, children before grandchildren. Throws when `pid` itself cannot be read.
  virtual std::vector<int> descendants(int pid) const = 0;
  virtual std::int64_t resident_bytes(int pid) const = 0;
  // Processor seconds in user plus system mode.
  virtual double cpu_seconds(int pid) const = 0;
};

// The /proc reader, or nullptr where /proc cannot be read. Looked up once per process.
std::shared_ptr<ProcessMetrics> default_process_metrics();

// Logical processors online; 0 when the system does not say.
int logical_cpu_count();

}  // namespace movra::instrumentation
