#pragma once
// The client side of the viewer session: the session, status and control files that the client and a
// viewer process share in the job's package folder, and the registry of the viewers this client started.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "jobs/nest_job_client.hpp"

namespace movra::client {

inline constexpr const char* kViewerSessionVersion = "movra-stage10j-r2-remote-ui-v1";
inline constexpr const char* kViewerControlVersion = "movra-stage10-result-viewer-control-v1";
inline constexpr const char* kViewerOutputBasename = "movra_zudi_doda";
inline constexpr const char* kViewerSessionFile = "stage10_remote_ui_session.json";
inline constexpr const char* kViewerStatusFile = "stage10_remote_ui_status.json";
inline constexpr const char* kViewerControlFile = "stage10_remote_ui_control.json";

struct ViewerLaunchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A viewer process that shows one job.
struct LaunchedViewer {
  std::string job_id;
  pid_t process_id = 0;
  std::filesystem::path session_path;
  std::filesystem::path status_path;

  bool operator==(const LaunchedViewer&) const = default;
};

// How long a launch waits for a new viewer's first status.
inline constexpr std::chrono::milliseconds kViewerOpenWait{30000};

// A running viewer of the job, brought forward (control file first, then its windows) and registered; nothing
// when there is none, or when a stuck one ("accepted" for 6.0 s or more, no window at all) was just ended.
// The caller holds viewer_launch_lock().
std::optional<LaunchedViewer> existing_viewer(const std::string& job_id, const std::filesystem::path& session_path,
                                              const std::filesystem::path& status_path);

// One best-effort snapshot of the job's status (12 s time-out) for the new viewer's session; none on any failure,
// and for a job id that is not the service's form (no request is made then).
std::optional<nlohmann::json> fetch_initial_job_status(const std::string& server_url, const std::string& job_id,
                                                       const std::string& api_key, const std::string& hwid);

// Sorted keys, indent 2, raw UTF-8 and a final line end, synced, through "<name>.tmp" beside the target; the
// folder is created first. Every failure goes to the caller (common::FileError or a filesystem error).
void atomic_json(const std::filesystem::path& path, const nlohmann::json& payload);

// The members of the JSON object the file holds, or nothing for a missing, unreadable, empty or non-JSON file,
// one that begins with a byte-order mark, or a value that is not an object. Bytes that are not UTF-8 throw
// common::Utf8Error: the caller ends its launch with it.
std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path);

// "stage10_remote_ui_control.json" in the session file's folder.
std::filesystem::path control_path_for_session(const std::filesystem::path& session_path);

// Job id -> the viewer this client process started or took over; only under viewer_launch_lock().
std::map<std::string, LaunchedViewer>& viewer_by_job();

// Held for a whole launch, the reuse check included.
std::recursive_mutex& viewer_launch_lock();

// ---- internal steps: only this module and its tests call these ----
// "accepted", at least 6.0 s old, and the process has no top-level window (any window found is shown).
bool _restartable_accepted_viewer(const std::optional<nlohmann::json>& status, const std::filesystem::path& status_path,
                                  pid_t pid);
// Wall-clock age of the file's last change; 0.0 for a missing file or a time in the future.
double _status_file_age_seconds(const std::filesystem::path& path);
// Writes the "show" control request beside the session file; a failed write is ignored.
void _request_existing_ui_show(const std::filesystem::path& session_path);

}  // namespace movra::client
