/*
 * Holds the process-wide viewer launch function. A request copies the shared pointer under the
 * mutex and calls the function after releasing it, so a slow launch does not block a replacement
 * and cannot lose its function to one. Installing the real launch wraps start_viewer_process.
 */
#include "client/zudidoda/viewer_launch_hook.hpp"

#include <memory>
#include <mutex>

#include "platform/paths.hpp"

namespace movra::client {

namespace {

std::mutex g_launch_mutex;
std::shared_ptr<const ViewerLaunchFunction> g_launch;

}  // namespace

LaunchedViewer launch_viewer(const ViewerLaunchRequest& request) {
  std::shared_ptr<const ViewerLaunchFunction> launch;
  {
    std::lock_guard<std::mutex> lock(g_launch_mutex);
    launch = g_launch;
  }
  if (!launch || !*launch) throw ViewerLaunchError("Zudi Doda did not open.");
  return (*launch)(request);
}

void set_viewer_launch(ViewerLaunchFunction launch) {
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  g_launch = launch ? std::make_shared<const ViewerLaunchFunction>(std::move(launch)) : nullptr;
}

void install_viewer_launch() {
  set_viewer_launch([](const ViewerLaunchRequest& r) {
    // The caller's executable is not used: a viewer is this program in its viewer role.
    ViewerLaunchRequest own = r;
    // Only the copy changes; the caller's request keeps its own executable path.
    own.runtime_executable = platform::executable_path().string();
    return start_viewer_process(own);
  });
}

}  // namespace movra::client
