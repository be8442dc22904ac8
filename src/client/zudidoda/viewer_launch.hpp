#pragma once
// The viewer launch itself: reuse of a running viewer, or a fresh viewer process with its session file, and the
// wait for its first status.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/zudidoda/viewer_session.hpp"
#include "jobs/nest_job_client.hpp"

namespace movra::client {

// What one launch needs: the job, where to reach the service and with which credentials, where results go and
// what the viewer is told.
struct ViewerLaunchRequest {
  std::string project_path;  // kept for the callers; the launch does not read it
  std::string runtime_executable;
  jobs::SubmittedNestJob submitted_job;
  std::string server_url;
  std::string api_key;
  std::string hwid;
  std::string output_directory;
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  std::string target_software;
  std::string active_job_receipt;
  std::optional<nlohmann::ordered_json> initial_job_status;
  std::chrono::milliseconds open_wait = kViewerOpenWait;
};

// Shows the job in a viewer: reuses a running one, else prepares the display cache, writes the session
// file, starts `runtime_executable --vizadazu-session SESSION` with the credentials on its standard input and
// waits up to `open_wait` for "accepted" or "ui_open". A viewer that reports neither in time is ended (its
// process group) and the launch fails with "Zudi Doda did not open.". Blocks the calling worker; throws
// ViewerLaunchError.
LaunchedViewer start_viewer_process(const ViewerLaunchRequest& request);

}  // namespace movra::client
