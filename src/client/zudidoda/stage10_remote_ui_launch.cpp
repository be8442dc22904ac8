/*
 * Keeps one process-wide launch function behind a mutex and forwards each viewer request to it.
 * The installed function unpacks the request into the session launch's separate arguments, with
 * this program's own path as the executable. Setting an empty function makes later requests throw.
 */
#include "client/zudidoda/stage10_remote_ui_launch.hpp"

#include <memory>
#include <mutex>

#include "platform/paths.hpp"

namespace movra::client {

namespace {

std::mutex g_launch_mutex;
std::shared_ptr<const RemoteUILaunch> g_launch;

}  // namespace

LaunchedStage10RemoteUI launch_stage10_remote_vizadazu_ui(const RemoteUILaunchRequest& request) {
  // The copied pointer keeps the function alive while it runs outside the lock, so a replacement
  // during a long launch neither waits for it nor destroys it.
  std::shared_ptr<const RemoteUILaunch> launch;
  {
    std::lock_guard<std::mutex> lock(g_launch_mutex);
    launch = g_launch;
  }
  if (!launch || !*launch) throw Stage10RemoteUILaunchError("Zudi Doda did not open.");
  return (*launch)(request);
}

void set_stage10_remote_ui_launch(RemoteUILaunch launch) {
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  g_launch = launch ? std::make_shared<const RemoteUILaunch>(std::move(launch)) : nullptr;
}

void install_stage10_remote_ui_launch() {
  set_stage10_remote_ui_launch([](const RemoteUILaunchRequest& r) {
    // An absent status stays an empty optional instead of becoming a JSON null.
    std::optional<nlohmann::json> initial;
    if (r.initial_job_status) initial = nlohmann::json(*r.initial_job_status);
    // The caller's executable is not used: a viewer is this program in its viewer role.
    return launch_stage10_remote_vizadazu_ui(
        r.project_path, platform::executable_path().string(), r.submitted_job, r.server_url, r.api_key, r.hwid,
        r.output_directory, nlohmann::json(r.settings), r.target_software, r.active_job_receipt, initial);
  });
}

}  // namespace movra::client
