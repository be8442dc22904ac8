#pragma once
// The viewer launch as its callers (submission, Jobs window open and rerun) reach it: one settable function,
// so the viewer session installs the real launch and tests a fake one.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/zudidoda/viewer_session.hpp"
#include "jobs/nest_job_client.hpp"

namespace movra::client {

// The launch's eleven inputs, in the launch's order.
struct ViewerLaunchRequest {
  std::string project_path;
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
};

using ViewerLaunchFunction = std::function<LaunchedViewer(const ViewerLaunchRequest&)>;

// Starts or reuses the viewer of the job; blocks until it has taken the session or failed. Throws
// ViewerLaunchError. Until a launch is installed every call fails with "Zudi Doda did not open.".
LaunchedViewer launch_viewer(const ViewerLaunchRequest& request);
// An empty function puts the failing default back.
void set_viewer_launch(ViewerLaunchFunction launch);
// The product's launch: the nest viewer session's, whose child is always this running executable.
void install_viewer_launch();

}  // namespace movra::client
