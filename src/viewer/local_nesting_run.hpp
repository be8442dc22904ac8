#pragma once
// The product binds the refusing engine: the viewer window's local run never nests in this build.
// Its state (`LocalRun`), event record and queue, and the two seams it runs behind, the nesting engine and the
// live worker session; tests bind engines and sessions of their own. The window's operations of the run live
// in local_nesting_run.cpp, the pure event tables in local_nesting_events.
#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/nesting_settings.hpp"
#include "viewer/job_route.hpp"
#include "instrumentation/performance_monitor.hpp"
#include "viewer/live_view.hpp"

namespace movra::viewer {

// ---- errors ----
class ClientOnlyLocalNestingDisabled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class MultiSheetCancelled : public ClientOnlyLocalNestingDisabled {
 public:
  using ClientOnlyLocalNestingDisabled::ClientOnlyLocalNestingDisabled;
};
class PlacementCancelled : public ClientOnlyLocalNestingDisabled {
 public:
  using ClientOnlyLocalNestingDisabled::ClientOnlyLocalNestingDisabled;
};
class MultiSheetGeometryError : public ClientOnlyLocalNestingDisabled {
 public:
  using ClientOnlyLocalNestingDisabled::ClientOnlyLocalNestingDisabled;
};

inline constexpr const char* LOCAL_NESTING_REFUSAL =
    "This customer build contains UI/network code only. Nesting runs on the server.";

// The bridge to a separate worker process is off in this build.
bool local_run_bridge_enabled();

// ---- the event record and its queue ----

// One local progress event. `data` holds the text keys ("type", "phase", counts, the worker envelope); the
// values that are records of the engine travel beside it, each standing for the key of its name.
struct ProgressEvent {
  nlohmann::json data = nlohmann::json::object();
  std::shared_ptr<LiveSearchResult> result;                                             // "result"
  std::shared_ptr<const WorkerExportBundle> bundle;                                     // "bundle"
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> report_paths;  // "performance_report_paths"
  std::exception_ptr error;                                                             // "error"
  std::shared_ptr<LiveGenomeEvaluation> evaluation;                                     // "evaluation"
  std::optional<std::shared_ptr<LiveGenomeEvaluation>> global_best;                     // "global_best", when given
  std::optional<std::vector<LiveHistoryItem>> records;                                  // "records", when given

  ProgressEvent() = default;
  explicit ProgressEvent(nlohmann::json d) : data(std::move(d)) {}
  std::string type() const;  // "" without a text "type"
};

// First in, first out; put and take from any thread.
class ProgressQueue {
 public:
  void put(ProgressEvent event);
  std::optional<ProgressEvent> get_nowait();
  bool empty() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ProgressEvent> events_;
};

// ---- the live worker session ----

struct WorkerPollResult {
  std::vector<nlohmann::json> events;    // worker protocol events since the last poll, in order
  std::optional<nlohmann::json> result;  // the worker result once the worker has ended
  std::optional<int> return_code;
};

class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;
  // The exit code, or none while the process runs.
  virtual std::optional<int> poll() = 0;
};

// A separate worker process as the window follows it; every operation runs on the Tk thread. A session
// delivers a result once its process has ended (a failed one when the worker gave none).
class LiveWorkerSession {
 public:
  virtual ~LiveWorkerSession() = default;
  virtual long long child_pid() const = 0;
  virtual WorkerPollResult poll() = 0;
  virtual WorkerProcess& process() = 0;
  virtual bool running() = 0;
  virtual void request_cancel() = 0;
  virtual void terminate_if_running() = 0;
};

// ---- the nesting engine ----

using ProgressCallback = std::function<void(ProgressEvent)>;
using CancelTest = std::function<bool()>;

// The engine's parameters are the job's geometry::Settings as build_settings read them, whole: the one table
// of nesting parameters, copied into no list of this module's own.
struct QuickSearchArgs {
  std::shared_ptr<const geometry::Shape> sheet;
  ShapeList parts;
  geometry::Settings settings = geometry::default_settings();
  ProgressCallback progress_callback;
  CancelTest should_cancel;
};

struct GlobalSearchArgs {
  std::shared_ptr<const geometry::Shape> sheet;
  ShapeList parts;
  geometry::Settings settings = geometry::default_settings();
  bool protect_baseline_placement = true;
  // The protected baseline's: the job's, with the per-sheet generations and no time or stagnation limit.
  geometry::Settings baseline = geometry::default_settings();
  long long history_limit = 5;
  ProgressCallback progress_callback;
  CancelTest should_cancel;
};

// The settings of the protected baseline search for a job of `settings`.
geometry::Settings baseline_settings(const geometry::Settings& settings);

struct ExportArgs {
  std::string base_name;
  bool include_sheet = true;
  bool create_combined_preview = true;
};

struct WorkerRequestArgs {
  geometry::Settings settings;
  std::string svg_file;
  std::string output_directory;
  std::string output_basename;
  JobRouteContext* classification_context = nullptr;
};

// The six entry points of a local run. The searches may call their callbacks from any thread.
class LocalNestingEngine {
 public:
  virtual ~LocalNestingEngine() = default;
  virtual std::shared_ptr<LiveSearchResult> run_quick_global_search(const QuickSearchArgs& args) = 0;
  virtual std::shared_ptr<LiveSearchResult> run_global_multi_sheet_search(const GlobalSearchArgs& args) = 0;
  virtual std::shared_ptr<const WorkerExportBundle> export_multi_sheet_bundle(
      const DisplayMultiSheetSearchResult& best_result, const std::string& output_directory,
      const ExportArgs& args) = 0;
  virtual std::shared_ptr<const WorkerExportBundle> publish_worker_exports(const nlohmann::json& payload,
                                                                           const std::string& output_directory) = 0;
  virtual nlohmann::json build_live_worker_request(const WorkerRequestArgs& args) = 0;
  virtual std::shared_ptr<LiveWorkerSession> start_live_worker(const nlohmann::json& request) = 0;
};

// The product's binding: every entry refuses with ClientOnlyLocalNestingDisabled.
class RefusingLocalNestingEngine : public LocalNestingEngine {
 public:
  std::shared_ptr<LiveSearchResult> run_quick_global_search(const QuickSearchArgs&) override;
  std::shared_ptr<LiveSearchResult> run_global_multi_sheet_search(const GlobalSearchArgs&) override;
  std::shared_ptr<const WorkerExportBundle> export_multi_sheet_bundle(const DisplayMultiSheetSearchResult&,
                                                                      const std::string&, const ExportArgs&) override;
  std::shared_ptr<const WorkerExportBundle> publish_worker_exports(const nlohmann::json&, const std::string&) override;
  nlohmann::json build_live_worker_request(const WorkerRequestArgs&) override;
  std::shared_ptr<LiveWorkerSession> start_live_worker(const nlohmann::json&) override;
};

// The text of an error as the run shows it: what() of a std::exception, else "Unknown error".
std::string error_text(const std::exception_ptr& error);

// ---- the run's state ----

// What one local run keeps between events; the window holds one. The engine thread shares only
// `progress_queue` (locked), `cancel_event` (atomic) and `performance_snapshot`, written before its last event
// is put; everything else is the Tk thread's. The remote controller's live snapshots use the worker fields.
struct LocalRun {
  bool worker_mode = false;  // followed through a worker's (or the service's) snapshots, not the engine thread
  bool terminal_queued = false;
  std::optional<double> last_fitness;
  long long last_generation = 0;
  std::vector<LiveHistoryItem> history;  // newest first, at most HISTORY_LIMIT
  long long last_snapshot_revision = 0;
  std::optional<nlohmann::json> result;
  std::atomic<bool> cancel_event{false};
  ProgressQueue progress_queue;  // the run's events, put from any thread
  std::shared_ptr<LiveWorkerSession> worker_session;
  std::thread search_thread;
  instrumentation::MetricsDocument performance_snapshot;  // the metrics at the last report's end

  static constexpr size_t HISTORY_LIMIT = 5;
  // Forgets the last run's progress: the terminal flag, fitness, generation, history, revision and result.
  void clear_progress();
  // Puts a best nest in front of the history, dropping the oldest beyond HISTORY_LIMIT.
  void remember(const LiveHistoryItem& item);
};

// ===================== Internal: helpers of the run, for this module and its tests =====================

// Ignores whatever it is given and throws ClientOnlyLocalNestingDisabled.
[[noreturn]] void _local_nesting_disabled();

// The short name of the error's type, without namespaces ("WorkerProtocolError", "runtime_error").
std::string _error_type_name(const std::exception_ptr& error);

}  // namespace movra::viewer
