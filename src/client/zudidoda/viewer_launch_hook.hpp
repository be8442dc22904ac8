#pragma once
// The viewer launch as its callers (submission, Jobs window open and rerun) reach it: one settable function,
// so the viewer session installs the real launch and tests a fake one.
#include <functional>

#include "client/zudidoda/viewer_launch.hpp"

namespace movra::client {

using ViewerLaunchFunction = std::function<LaunchedViewer(const ViewerLaunchRequest&)>;

// Starts or reuses the viewer of the job; blocks until it has taken the session or failed. Throws
// ViewerLaunchError. Until a launch is installed every call fails with "Zudi Doda did not open.".
LaunchedViewer launch_viewer(const ViewerLaunchRequest& request);
// An empty function puts the failing default back.
void set_viewer_launch(ViewerLaunchFunction launch);
// The product's launch: start_viewer_process, whose child is always this running executable.
void install_viewer_launch();

}  // namespace movra::client
