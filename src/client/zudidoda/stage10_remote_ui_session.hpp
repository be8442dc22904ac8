#pragma once
// The record of a running nest viewer and the viewer launch's error type, shared by the launch and its callers.
#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace movra::client {

struct Stage10RemoteUILaunchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A viewer process that shows one job.
struct LaunchedStage10RemoteUI {
  std::string job_id;
  pid_t process_id = 0;
  std::filesystem::path session_path;
  std::filesystem::path status_path;

  bool operator==(const LaunchedStage10RemoteUI&) const = default;
};

}  // namespace movra::client
