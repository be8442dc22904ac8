#pragma once
// The viewer launch as its callers (submission, Jobs window open and rerun) reach it: one settable function,
// so the viewer session installs the real launch and tests a fake one.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/zudidoda/stage10_remote_ui_session.hpp"
#include "jobs/stage10_server_client.hpp"

namespace movra::client {

// The launch's eleven inputs, in the launch's order.
struct RemoteUILaunchRequest {
  std::string project_path;
  std::string runtime_executable;
  jobs::SubmittedStage10Job submitted_job;
  std::string server_url;
  std::string api_key;
  std::string hwid;
  std::string output_directory;
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  std::string target_software;
  std::string active_job_receipt;
  std::optional<nlohmann::ordered_json> initial_job_status;
};

using RemoteUILaunch = std::function<LaunchedStage10RemoteUI(const RemoteUILaunchRequest&)>;

// Starts or reuses the viewer of the job; blocks until it has taken the session or failed. Throws
// Stage10RemoteUILaunchError. Until a launch is installed every call fails with "Zudi Doda did not open.".
LaunchedStage10RemoteUI launch_stage10_remote_vizadazu_ui(const RemoteUILaunchRequest& request);
// An empty function puts the failing default back.
void set_stage10_remote_ui_launch(RemoteUILaunch launch);
// The product's launch: the nest viewer session's, whose child is always this running executable.
void install_stage10_remote_ui_launch();

}  // namespace movra::client
