#pragma once
// The "Zudi Doda Jobs" window: one card per job of the user's service job list, refreshed every 4 s while it
// is shown, with per-status actions (open, review, download, cancel, view the error, run again).
//
// It lives in src/jobs, beside the job client and the local index it serves, as its own library
// (movra_jobs_inbox, on movra_tk) so that movra_jobs stays free of Tk; it includes nothing of src/client, so
// its colours are the literal ones this window is drawn with.
//
// Threads: every member runs on the Tk thread. The list refresh, a cancel and a download each run on a
// detached worker that makes its own client through `client_factory`, touches no widget and hands its result
// back through tk::App::post. The object lives until the process ends (workers may still hold it).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/nest_job_client.hpp"
#include "jobs/job_index.hpp"
#include "tk/themed.hpp"

namespace movra::jobs {

// The subsystem's own error kind; nothing raises it: service failures are shown, not raised.
struct JobInboxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using JobClientFactory = std::function<std::unique_ptr<NestJobClient>()>;
// The job record and its local record (none when the job has no local package).
using JobInboxCallback = std::function<void(const ordered_json& job, const std::optional<ordered_json>& local)>;
using FindLocalRecord = std::function<std::optional<ordered_json>(const std::string& job_id, const ordered_json& job)>;

struct JobInboxArgs {
  std::string parent = ".";  // the main window
  JobClientFactory client_factory;
  JobIndex* local_store = nullptr;
  JobInboxCallback open_job_callback;
  JobInboxCallback rerun_job_callback;
  FindLocalRecord find_local_record;
  std::function<std::string()> default_download_directory;
};

class JobInbox {
 public:
  // Stores its arguments; builds no widget, starts no thread or timer.
  JobInbox(tk::App& app, JobInboxArgs args);
  JobInbox(const JobInbox&) = delete;
  JobInbox& operator=(const JobInbox&) = delete;

  // Builds the window at the first call (hidden, placed, then shown); later calls re-show the same window with
  // its cards, placed anew, and refresh.
  void open();
  // Does nothing while a refresh is in flight, the window is closed or not built; never queues a request.
  void refresh(bool manual = false);

  // ---- Internal steps (this module and its tests) ----

  struct JobRow {
    tk::RoundedFrame card;
    tk::ThemedLabel title;
    tk::ThemedLabel meta;
    tk::ThemedLabel message;
    tk::RoundedFrame actions;
    std::vector<tk::RoundedButton> buttons;  // those in `actions`, left to right
    std::optional<std::vector<std::string>> action_signature;
    ordered_json job;
  };

  void _show_over_parent();
  void _on_close();
  void _apply_jobs(const std::vector<ordered_json>& jobs, const std::optional<std::string>& error);
  void _schedule_refresh();

  void _sync_job_rows(const std::vector<ordered_json>& jobs);
  std::shared_ptr<JobRow> _create_job_row(const ordered_json& job);
  void _update_job_row(JobRow& row, const ordered_json& job);
  // Sets only the options whose text differs from what the label shows.
  static void _configure_if_changed(const tk::ThemedLabel& widget, const std::string& text,
                                    const std::vector<std::pair<std::string, std::string>>& options = {});
  static std::vector<std::string> _action_signature(const std::string& status);
  static std::string _status_title(const std::string& status, double percent, const ordered_json& job);
  static std::string _status_colour(const std::string& status, const ordered_json& job = nullptr);
  static std::string _friendly_time(const ordered_json& value);

  void _build_actions(const tk::RoundedFrame& actions, const std::shared_ptr<JobRow>& row, const std::string& status);
  static tk::RoundedButton _button(tk::App& app, const std::string& parent, const std::string& text,
                                   tk::Callback command, const std::string& colour);
  void _open_job(const ordered_json& job);
  void _rerun_job(const ordered_json& job);
  void _cancel(const std::string& job_id);
  void _download(const std::string& job_id);
  void _finish_action(const std::string& success, const std::optional<std::string>& error);
  void _finish_download(const std::string& message, const std::optional<std::string>& error);
  void _view_error(const ordered_json& job);
  // The text the View Error box shows.
  static std::string _error_text(const ordered_json& job);

  tk::App& app;
  const std::string parent;
  const JobClientFactory client_factory;
  JobIndex* const local_store;
  const JobInboxCallback open_job_callback;
  const JobInboxCallback rerun_job_callback;
  const FindLocalRecord find_local_record;
  const std::function<std::string()> default_download_directory;

  std::optional<tk::Toplevel> window;
  std::optional<tk::ScrollableFrame> scroll;
  std::optional<tk::ThemedLabel> status_label;
  bool _closed = true;
  std::atomic<bool> _refreshing{false};  // a worker writes it only when its hand-off failed
  std::vector<ordered_json> _jobs;
  std::optional<std::string> _refresh_after_id;
  std::map<std::string, std::shared_ptr<JobRow>> _rows;
  std::vector<std::string> _row_order;
  std::optional<tk::ThemedLabel> _empty_label;

 private:
  void build_window_();
};

// (placed, expected): the freshest part counts of a job record.
std::pair<long long, long long> _resolved_part_counts(const ordered_json& job);

}  // namespace movra::jobs
