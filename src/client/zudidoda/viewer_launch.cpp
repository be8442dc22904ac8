/*
 * Shows a job in a viewer process, reusing a running one or spawning a new one. A new start clears
 * the old status and control files, writes the session file and spawns the child, then polls the
 * status file until the child reports success or failure, exits or runs out of time. The launch
 * lock is held throughout, so starts run one after another. The registry entry made at the spawn
 * is erased when the child fails, exits or times out.
 */
#include "client/zudidoda/viewer_launch.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "client/zudidoda/viewer_processes.hpp"
#include "common/json_coerce.hpp"
#include "geometry/prepared_display_cache.hpp"
#include "platform/process.hpp"
#include "platform/paths.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing key and a null both read as empty text, so callers need no separate test.
std::string member_text(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  return common::json_text(*it, true);
}

// A file that is already gone counts as removed. Another failure throws, because the launch must
// not go on with a stale file in place.
void remove_if_there(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("Cannot remove", path, ec);
}

}  // namespace

LaunchedViewer start_viewer_process(const ViewerLaunchRequest& request) {
  // A viewer that ended before reading its credentials must not end the client with it.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Held until the function returns, the wait for the child included: a second launch reaches the
  // reuse check only after this one has settled its registry entry.
  std::lock_guard<std::recursive_mutex> hold(viewer_launch_lock());
  const fs::path package = fs::absolute(request.submitted_job.local_directory);
  const fs::path svg = fs::absolute(request.submitted_job.source_svg);
  std::error_code ec;
  if (!fs::is_regular_file(svg, ec)) throw ViewerLaunchError("Prepared SVG is missing: " + svg.string());
  const fs::path session_path = package / kViewerSessionFile;
  const fs::path status_path = package / kViewerStatusFile;
  const std::string job_id = request.submitted_job.job_id;

  if (auto reused = existing_viewer(job_id, session_path, status_path)) return *reused;

  try {
    geometry::ensure_prepared_display_cache(svg);
  } catch (...) {
    // The viewer then reads the prepared SVG without the cache.
  }
  // The old status must go before the spawn: a leftover "ui_open" would pass the poll below as the
  // new child's answer.
  remove_if_there(status_path);
  const fs::path control_path = control_path_for_session(session_path);
  remove_if_there(control_path);

  // A status object from the caller saves the fetch. When neither source gives one, the session
  // file carries null.
  nlohmann::json initial = nullptr;
  if (request.initial_job_status && request.initial_job_status->is_object())
    initial = nlohmann::json(*request.initial_job_status);
  else if (auto fetched = fetch_initial_job_status(request.server_url, job_id, request.api_key, request.hwid))
    initial = *fetched;

  std::string url = request.server_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  const nlohmann::json session = {
      {"version", kViewerSessionVersion},
      {"job_id", job_id},
      {"server_url", url},
      {"source_svg", svg.string()},
      {"output_directory", fs::absolute(platform::expand_home(request.output_directory)).string()},
      {"output_basename", kViewerOutputBasename},
      {"settings", nlohmann::json(request.settings)},
      {"target_software", request.target_software},
      {"active_job_receipt", fs::absolute(request.active_job_receipt).string()},
      {"status_path", status_path.string()},
      {"control_path", control_path.string()},
      {"initial_job_status", initial},
      {"owner_hwnd", current_movra_owner_hwnd()},
  };
  // The child gets this path on its command line, so the file has to be complete before the spawn.
  atomic_json(session_path, session);

  platform::SpawnOptions options;
  options.working_dir = fs::absolute(request.runtime_executable).parent_path();
  // The child leads a group of its own, which lets the timeout below kill its descendants through
  // -child without touching this client.
  options.new_process_group = true;
  // The key and hwid go through standard input, so neither appears in the session file or on the
  // command line.
  options.stdin_bytes = nlohmann::json{{"api_key", request.api_key}, {"hwid", request.hwid}}.dump();
  const pid_t child =
      platform::spawn_process({request.runtime_executable, "--vizadazu-session", session_path.string()}, options);
  const LaunchedViewer first{job_id, child, session_path, status_path};
  auto& registry = viewer_by_job();
  registry[job_id] = first;

  std::optional<int> exit_code;
  const auto deadline = std::chrono::steady_clock::now() + request.open_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<nlohmann::json> status;
    if (fs::exists(status_path, ec)) status = read_json_object(status_path);
    const std::string state = status ? lowered(member_text(*status, "status")) : "";
    if (state == "accepted" || state == "ui_open") {
      // The status may name another pid than the spawned one. A missing, non-positive or too large
      // number (above 0x7fffffff, the top of a 32-bit pid_t) leaves the child's own pid in the
      // record.
      pid_t pid = child;
      if (const auto it = status->find("pid"); it != status->end()) {
        const auto number = common::json_whole_number(*it);
        if (number && *number > 0 && *number <= 0x7fffffff) pid = static_cast<pid_t>(*number);
      }
      LaunchedViewer record{job_id, pid, session_path, status_path};
      registry[job_id] = record;
      return record;
    }
    if (state == "failed") {
      registry.erase(job_id);
      const std::string message = member_text(*status, "message");
      throw ViewerLaunchError(message.empty() ? "Zudi Doda rejected the session." : message);
    }
    // Checked after the status file, so a status that was already read takes precedence over the
    // exit code: a child that wrote "failed" before ending is reported with its own message.
    if ((exit_code = platform::try_wait_process(child))) {
      registry.erase(job_id);
      throw ViewerLaunchError("Zudi Doda exited before opening (exit code " + std::to_string(*exit_code) + ").");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Silent all this time: never counted as open. It is our own child, not yet reaped, so its pid is still its
  // own; its group goes with it.
  registry.erase(job_id);
  // A child that ended during the last pause is only reaped here. Otherwise the kill comes first,
  // so that the blocking wait is sure to have an end to wait for.
  if (!platform::try_wait_process(child)) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    platform::wait_process(child);
  }
  throw ViewerLaunchError("Zudi Doda did not open.");
}

}  // namespace movra::client
