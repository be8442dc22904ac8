#pragma once
// The remote job controller of the viewer window: follows one durable nesting job of the service from a poll
// thread, keeps the status line, progress bar and clock in step with the job's records, delivers the job to the
// queue once, watches the queue while the job waits and sends the user's cancellation. Workers never touch a
// widget: every change goes through tk::App::post in posting order.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/job_status.hpp"
#include "geometry/hole_classifier.hpp"
#include "viewer/viewer_window.hpp"
#include "viewer/result_cache.hpp"

namespace movra::viewer {

class NestJobControllerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service moved past the live snapshot revision being fetched.
class LiveSnapshotSuperseded : public NestJobControllerError {
 public:
  using NestJobControllerError::NestJobControllerError;
};

// Clock and sleep of the workers; empty members use steady_clock and a real sleep.
struct RemoteControllerHooks {
  std::function<double()> monotonic;
  std::function<void(double seconds)> sleep;
  std::function<double()> utc_now;  // seconds since the epoch
};

// One-shot flag that any thread may set, test or wait on.
class ThreadEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when set within the wait.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// "DN-" date "-" 16 lower-case hex digits: the only job ids a session or a rerun may name.
bool is_valid_job_id(const std::string& text);

class NestJobController : public RemoteJobController {
 public:
  using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;
  struct FilePart {
    std::string filename;
    std::string content;
    std::string content_type;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  using Files = std::vector<std::pair<std::string, FilePart>>;

  // Throws on a missing required session key, an invalid job id, or a folder that cannot be created.
  NestJobController(ViewerWindow& window, const nlohmann::json& session, RemoteControllerHooks hooks = {});
  // Stops the workers and waits for the poll thread, so no worker outlives the window it drives.
  ~NestJobController() override;

  void start() override;
  void stop() override;
  void request_rerun() override;
  void request_cancel() override;
  bool confirm_close() override;
  bool job_is_terminal() const override { return terminal.load(); }
  bool job_result_hydrated() const override { return result_hydrated.load(); }

  // A factory for ViewerWindowOptions::controller_factory.
  static RemoteControllerFactory factory(RemoteControllerHooks hooks = {});

  // ---- fields, in the order the constructor sets them ----
  ViewerWindow& window;
  tk::App* root = nullptr;
  nlohmann::json session;
  std::optional<nlohmann::json> initial_job_status;
  std::string job_id;
  std::string server_url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path source_svg;
  std::filesystem::path output_directory;
  std::filesystem::path cache_directory;
  std::optional<std::filesystem::path> active_job_receipt;
  ThreadEvent stop_event;
  ThreadEvent cancel_requested;
  std::thread thread;
  std::atomic<bool> terminal{false};
  std::atomic<bool> result_hydrated{false};
  std::atomic<bool> review_open{false};
  std::atomic<long long> last_review_revision{0};
  std::atomic<long long> last_live_snapshot_revision{0};
  // The parts the service created the job for, from its status (0 until read): a rerun of the same input is
  // created for them, since an approved design that fell apart is nested as its islands.
  std::atomic<long long> job_part_count{0};

  std::string last_status() const;
  void set_last_status(const std::string& status);

  // ===================== Internal: the controller's steps, for this module and its tests =====================

  // Locks and clocks of the workers and the status thread.
  std::mutex _review_lock;
  std::mutex _live_snapshot_lock;
  // Held by a rerun or a result retry, so only one of them runs at a time.
  std::binary_semaphore _rerun_lock{1};
  // Tk thread only: a result retry is running, and a rerun pressed meanwhile waits for its end.
  bool _retrying = false;
  bool _rerun_after_retry = false;
  std::atomic<bool> _cancel_sending{false};
  std::atomic<bool> _cancel_sent{false};
  std::atomic<bool> _elapsed_tick_started{false};
  std::atomic<double> _queued_since{0.0};
  std::atomic<double> _last_queue_health_check{0.0};
  std::atomic<bool> _queue_delivery_checked{false};
  std::atomic<double> _last_server_elapsed_seconds{0.0};

  void _run_with_initial_hydration();
  void _prepare_window_for_remote_run(const geometry::Settings& active_settings);
  std::filesystem::path _ensure_output_directory_available();
  void _run();
  // Posts the cancellation of `id` once; false while it is not sent (a failure is shown, the caller retries).
  bool _send_cancel(const std::string& id);
  void _ensure_queue_delivery();
  void _handle_queued_watchdog(double ratio);

  // Transport: one fresh connection per request.
  nlohmann::json _json_request(const std::string& method, const std::string& path,
                               const std::optional<nlohmann::ordered_json>& payload, double timeout);
  std::pair<std::string, ReplyHeaders> _binary_request(const std::string& method, const std::string& path,
                                                       double timeout);
  nlohmann::json _multipart_json_request(const std::string& path, const Fields& fields, const Files& files,
                                         double timeout);
  // The multipart body for a boundary, byte for byte.
  static std::string _multipart_body(const std::string& boundary, const Fields& fields, const Files& files);
  // The last component of a Windows-style name, quotes turned into "_".
  static std::string _multipart_filename(const std::string& name);

  // Status line.
  struct StatusLine {
    std::string status;
    std::string message;
    std::string detail;
    double ratio = 0.0;
    std::string colour;
  };
  // The status line rule; throws for a member of the wrong type.
  static StatusLine _status_line(const nlohmann::json& job);
  // The status line while the job waits for the hole review.
  static const std::string& _review_wait_text();
  // The status line once the review was closed without saving: how to open it again.
  void _review_still_waiting_status();
  static double _clamp_ratio(double ratio);
  void _ui_status(const std::string& message, const std::string& detail, double ratio, const std::string& colour);
  void _show_status(const std::string& message, const std::string& detail, double ratio, const std::string& colour);
  void _prime_status_from_job(const nlohmann::json& job);
  void _start_elapsed_tick();
  void _sync_elapsed_from_job(const nlohmann::json& job);
  void _sync_cpu_coordination(const nlohmann::json& job);
  // Seconds since the epoch in UTC: "Z" or an offset, optional seconds and fraction, a date alone as midnight.
  static std::optional<double> _parse_utc_timestamp(const nlohmann::json& value);
  double _utc_now() const;

  // Steps the follow loop hands on; those not built yet report that on the status line.
  void _hydrate_live_snapshot(const nlohmann::json& metadata);
  // Answers the service's review from the decisions saved for the design; false when they do not cover it.
  bool _submit_saved_hole_decisions(long long request_revision);
  // "7:3" -> (7, 3); throws std::invalid_argument for anything else.
  static std::pair<long long, long long> _tuple_key(const std::string& key);
  void _run_hole_review_flow();
  void _hydrate_completed_result();
  // The receipt naming `job_id`; nothing without a receipt path. Throws the file system's errors.
  void _write_active_receipt(const std::string& job_id, const std::string& client_request_id);
  // Takes this controller's job off a readable receipt (the job it replaced comes back); never throws.
  void _clear_active_receipt();
  void _enable_terminal_rerun_controls();
  void _enable_completed_hole_review_control();
  void review_completed_holes();
  // A modal yes/no box over the window; true for Yes.
  bool _ask_yes_no(const std::string& title, const std::string& question);
  void open_hole_review();

  double _monotonic() const;
  void _sleep(double seconds) const;
  // Runs fn on the Tk thread after the steps already posted.
  void _post(std::function<void()> fn);

  // ---- rerun with the applied settings ----
  // The 17 settings values the service reads, in its order.
  static nlohmann::ordered_json _settings_payload(const geometry::Settings& settings);
  void _submit_rerun(const geometry::Settings& active_settings, const nlohmann::ordered_json& settings_payload);
  static bool _valid_job_id(const std::string& text);
  // Workers that nothing waits for (rerun, review button); the controller joins them when it goes, before
  // the poll thread, since a rerun starts the next poll thread.
  void _start_worker(std::function<void()> fn);
  void _join_workers();

  // ---- live snapshots ----
  // Keeps the `keep` (at least two) newest saved snapshots of the cache folder.
  void _prune_local_live_snapshots(int keep);
  // The window's snapshot revision as the display steps left it: the fetch gate reads it off the Tk thread.
  std::atomic<long long> _shown_snapshot_revision{0};

  // ---- server hole review ----
  // Sets the service's roles on the window's contours (Tk thread) and makes the dialog's reports.
  std::vector<geometry::HoleClassificationReport> _build_remote_hole_reports(const nlohmann::json& review);
  // Whether the follow loop may start the visual review again after failures before its dialog.
  bool _review_flow_due();
  // The review revision the follow loop saw last; a failing review's box shows once per revision.
  std::atomic<long long> _review_request_revision{0};
  // The open review window's path, "" when none is open. Tk thread.
  std::string _review_window;
  // The cancellation without a question: the flag, the buttons and the sender; the open review closes. Tk thread.
  void _begin_cancel();
  // The time the job waits for the hole review stays off the clock: the wait begins when the follow loop
  // first sees the job paused and ends with the answer or any other status. Any thread.
  void _review_wait_begins();
  void _review_wait_ends();
  // Seconds of the current job spent waiting so far (UTC clock).
  double _review_wait_seconds();
  // Shows the clock, held where it stood while the job waits for the review. Tk thread.
  void _update_clock();

  // ---- a queued job behind another job of the key ----
  // The queue advisory of a queued record, and the job it waits for when that job waits for its hole review
  // (the advisory's "blocking_job_id" and "blocking_job_in_hole_review").
  struct QueueAdvisory {
    std::string reason, title, message;
    std::string blocking_job_id;  // "" when no other job of the key waits for its review
  };
  // None for a record without an advisory's title or message.
  std::optional<QueueAdvisory> _queue_advisory(const nlohmann::json& job) const;
  // The advisory on the status line; the bar naming the waiting job, with its review and its cancel.
  void _show_queue_advisory(const QueueAdvisory& advisory, double ratio);
  // Tk thread: the bar goes (the job left the queue, or nothing blocks it any more).
  void _hide_blocking_bar();
  // The waiting job's review in the review dialog, from the service's review and outlines; the answer goes to
  // that job. Worker thread.
  void _run_blocking_review(const std::string& other);
  // Tk thread: asks, then a worker cancels the waiting job.
  void cancel_blocking_job();
  // Shown by the follow loop: the watchdog then leaves the status line to it.
  std::atomic<bool> _advisory_shown{false};
  std::mutex _blocking_mutex;
  std::string _blocking_job_id;  // the job named on the bar, under _blocking_mutex
  tk::Widget _blocking_bar, _blocking_label, _blocking_review_button, _blocking_cancel_button;

  // ---- completed result: verified cache, verified download, hydration and display ----

  // The retry behind the review button after a failed load: a new load on its own thread. A rerun pressed while
  // it runs is submitted once it has ended.
  void retry_result_hydration();
  // The one artifact of `kind` in the results listing (the element itself).
  static const nlohmann::json& _one_artifact(const nlohmann::json& artifacts, const std::string& kind);
  std::filesystem::path _completed_cache_manifest_path() const;
  static std::string _sha256_file(const std::filesystem::path& path);
  std::optional<std::filesystem::path> _cached_result_path(const nlohmann::json& entry) const;
  std::optional<CompletedResultFiles> _load_completed_result_cache() const;
  static nlohmann::json _cache_artifact_entry(const nlohmann::json& artifact, const std::filesystem::path& path);
  // Fetches one artifact from the job's own download path into `destination`, verified by size and SHA-256;
  // a file already there with both is kept without a request.
  std::filesystem::path _download_artifact(const nlohmann::json& artifact, const std::filesystem::path& destination);
  // A bare local file name from a service-sent name; throws NestJobControllerError for "", "." and "..".
  static std::string _safe_filename(const std::string& value);
  // Hands the files to the Tk thread and waits for the display step; returns early once stopped.
  void _apply_completed_result_files(const CompletedResultFiles& files);
  struct CompletedResultArtifacts {
    nlohmann::json best_artifact;
    std::filesystem::path best_path;
    nlohmann::json summary_artifact;
    std::filesystem::path summary_path;
    std::vector<nlohmann::json> sheet_artifacts;
    std::vector<std::filesystem::path> sheet_files;
    std::optional<nlohmann::json> preview_artifact;
    std::optional<std::filesystem::path> preview_file;
  };
  void _save_completed_result_cache(const CompletedResultArtifacts& result);
  // Moves a verified download into place, retrying a refusal for want of permission.
  void _move_into_place(const std::filesystem::path& temp, const std::filesystem::path& destination);
  void _report_result_load_failure(const std::string& error);
  // Set by a failed load until the next attempt: the review button then keeps its retry face.
  std::atomic<bool> _result_load_failed{false};
  void _show_retry_load_face();

 private:
  // False once the controller is being destroyed; its posted steps and timers then do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  std::mutex review_pacing_mutex_;
  int review_failures_ = 0;
  double review_failed_at_ = 0.0;
  long long review_box_revision_ = -1;
  // Closed without saving while the job still waits: the follow loop's lines keep saying how to reopen it.
  std::atomic<bool> review_closed_unsaved_{false};
  std::mutex review_wait_mutex_;
  std::string review_wait_job_;              // the job the sums below belong to
  double review_wait_total_ = 0.0;           // finished waits
  std::optional<double> review_wait_since_;  // the wait going on, UTC
  std::optional<double> review_clock_held_;  // the clock's reading when it began

  RemoteControllerHooks hooks_;
  mutable std::mutex status_mutex_;
  std::string last_status_ = common::job_status_key(common::JobStatus::queued);
};

// The text of an error reply as users see it: "HTTP <code>: " and the body, invalid UTF-8 as U+FFFD, cut to its
// first 1,000 characters and "…".
std::string job_http_error_text(long status, const std::string& body);

}  // namespace movra::viewer
