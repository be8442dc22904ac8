#pragma once
// The nest viewer process: reads its credentials and session, reports to the waiting client through the status
// file and runs the multi-sheet nesting window for the job.
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace movra::viewer {

inline constexpr const char* kRemoteUiVersion = "movra-stage10j-r2-remote-ui-v1";

struct RemoteSessionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole life of a viewer; 0 once the window's event loop has ended. Failures go to the caller.
int run_session(const std::filesystem::path& session_path);

// `movra-remote-job-launcher --session PATH`: run_session, and after a failure the failure record in the status
// file, the failure on standard error and exit 1; a usage error exits 2 before anything is read.
int remote_job_launcher_main(int argc, char** argv);

// ---- internal steps (this module and its tests) ----

// The viewer's status writer: writer order, indent 2, no final line end, no sync, through "<name>.tmp".
void _atomic_json(const std::filesystem::path& path, const nlohmann::ordered_json& payload);

}  // namespace movra::viewer
