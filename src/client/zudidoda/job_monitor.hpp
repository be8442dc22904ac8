#pragma once
// Following one nesting job from inside the client, without a viewer: long polls mirrored into the progress
// window, the cancel sent once, the hole review asked of the user, and the verified result downloaded.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/job_status.hpp"
#include "jobs/nest_job_client.hpp"

namespace movra::client {

// How a followed job ended.
struct JobMonitorOutcome {
  common::JobStatus status = common::JobStatus::unknown;  // completed, failed, cancelled or deferred
  nlohmann::ordered_json job;                             // the last job record received
  std::optional<jobs::DownloadedNestResult> result;       // COMPLETED
  std::string error;                                      // FAILED
};

// What the monitor reaches besides the job client; empty members take the client's own.
struct JobMonitorHooks {
  std::function<void(double seconds)> sleep;
  // The hole review decision: none to put it off, {"cancel_job": true}, or the answer to send. Blocks.
  std::function<std::optional<nlohmann::ordered_json>(const nlohmann::ordered_json& review,
                                                      const nlohmann::ordered_json& geometry)>
      show_hole_review;
  std::function<std::string()> output_folder;
};

// Runs on the caller's worker thread until the job ends or the review is put off. Throws
// jobs::NestJobClientError after twelve failed status requests in a row, and every other error as it came.
JobMonitorOutcome monitor_server_job(jobs::NestJobClient& client, const std::string& job_id,
                                     const std::string& output_directory, const std::string& target_software,
                                     std::atomic<bool>& cancel_event, const JobMonitorHooks& hooks = {});

// ---- internal steps: only this module and its tests call these ----
// "NEEDS_HOLE_REVIEW" -> "Needs Hole Review".
std::string _phase_display(const std::string& phase);

}  // namespace movra::client
