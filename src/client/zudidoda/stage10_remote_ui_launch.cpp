#include "client/zudidoda/stage10_remote_ui_launch.hpp"

#include <memory>
#include <mutex>

namespace movra::client {

namespace {

std::mutex g_launch_mutex;
std::shared_ptr<const RemoteUILaunch> g_launch;

}  // namespace

LaunchedStage10RemoteUI launch_stage10_remote_vizadazu_ui(const RemoteUILaunchRequest& request) {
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

}  // namespace movra::client
