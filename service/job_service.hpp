#pragma once
// The running side of nesting jobs: the worker threads that claim and run them, and the status polls that
// wait for a job's next revision without holding a thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "geometry/shape.hpp"
#include "service/http/http_server.hpp"
#include "service/job_store.hpp"
#include "service/service_config.hpp"
#include "service/service_store.hpp"

namespace movra::service {

// Status polls waiting for a revision above theirs. A poll costs one entry here, no thread; one timer thread
// answers those whose wait ends.
class StatusPolls {
 public:
  using Answer = std::function<http::Response(const JobRow&)>;
  StatusPolls(JobStore& store, size_t cap);
  ~StatusPolls();
  // False when `cap` polls wait already (the caller answers at once).
  bool wait(const std::string& job_id, long long after_revision, std::chrono::steady_clock::time_point deadline,
            http::Reply reply, Answer answer);
  void changed(const JobRow& row);
  void stop();
  size_t waiting() const;

 private:
  struct Waiter {
    long long after = 0;
    std::chrono::steady_clock::time_point deadline;
    http::Reply reply;
    Answer answer;
  };
  void run();

  JobStore& store_;
  size_t cap_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<std::string, std::shared_ptr<Waiter>> waiting_;
  size_t count_ = 0;
  bool stopping_ = false;
  std::thread timer_;
};

// Test hooks of one job (only with --test-hooks): a hold in RUNNING for the first attempts, failures of the
// first attempts, a fault before one step, scripted live snapshots, and a kill of the whole process in the
// first attempt right after a commit ("claimed": the claim and its charge; "terminal": the end).
struct TestCourse {
  long long hold_ms = 0;
  long long hold_attempts = 0;  // 0: every attempt holds
  long long fail_attempts = 0;
  std::string fail_at;  // "preparing", "running", "exporting": the attempt throws there
  // Artifact id -> members that replace those of its listed record (null removes one); the file served stays.
  nlohmann::ordered_json artifact_overrides = nlohmann::ordered_json::object();
  // Placement snapshot documents published on entering RUNNING, `live_snapshot_gap_ms` apart.
  nlohmann::ordered_json live_snapshots = nlohmann::ordered_json::array();
  long long live_snapshot_gap_ms = 0;
  std::string kill_at;
  // "exported": once its results are written the attempt waits (up to 30 s) for a cancel request to be stored,
  // so a test's cancel lands after the export's last check for one.
  std::string await_cancel_at;
};

class JobWorkers {
 public:
  JobWorkers(const ServiceConfig& config, JobStore& jobs, ServiceStore& accounts);
  ~JobWorkers();
  void start();
  void stop();
  // A job was queued or a key became free: wake an idle worker.
  void poke();

 private:
  void run(int index);
  void attempt(const JobRow& job, const std::string& worker);

 public:
  // Worker threads running now (each consumes the queue).
  int running() const { return running_.load(); }

 private:
  const ServiceConfig& config_;
  JobStore& jobs_;
  ServiceStore& accounts_;
  std::mutex mutex_;
  std::mutex join_mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool poked_ = false;
  std::vector<std::thread> threads_;
  std::atomic<int> running_{0};
};

// The heavy part of one attempt, for the workers and the tests: reads the job's inputs, nests (or follows its
// test course), writes and registers the results. Throws on failure; `cancelled` is polled between steps.
struct AttemptContext {
  JobStore& jobs;
  const JobRow& job;
  const std::string& worker;
  long long engine_threads = 1;
  bool test_hooks = false;
  std::function<bool()> cancelled;
};
struct AttemptCancelled {};
struct AttemptResult {
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::array();
  long long placed = -1;  // parts placed and left unplaced by the best plan
  long long unplaced = -1;
};
AttemptResult run_attempt(const AttemptContext& ctx);

// What a job costs in tokens (service/README.md): one per started 100 parts, at least one.
long long nesting_job_cost(long long part_count);

// An input that no attempt can nest: it fails at once, with no retry.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The parts of a job's input SVG: every part but the sheet, which is the part of the largest box at least
// the sheet's size (a prepared package draws it first). Throws InputError when the SVG cannot be read, and
// with `max_points` (0: the reader's own cap) as soon as the reading passes that many points. `checkpoint` is
// called before each element is read; what it throws ends the reading. `element_count` gets the number of
// geometry elements read (what the contours' element_index counts).
std::vector<geometry::Shape> input_parts(const std::string& svg, double sheet_w, double sheet_h, size_t max_points = 0,
                                         const std::function<void()>& checkpoint = {}, size_t* element_count = nullptr);
// The outline points of the parts, holes included.
size_t outline_points(const std::vector<geometry::Shape>& parts);

}  // namespace movra::service
