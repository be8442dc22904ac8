#include "client/zudidoda/job_monitor.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "client/account/output_folder.hpp"
#include "client/window/laser_progress.hpp"
#include "common/json_coerce.hpp"

namespace movra::client {

namespace {

using ordered_json = nlohmann::ordered_json;

const ordered_json& member(const ordered_json& o, const char* key) { return common::json_member(o, key); }

bool empty(const ordered_json& v) { return !common::json_truthy(v); }

long long whole(const ordered_json& v, long long fallback, const char* what) {
  if (empty(v)) return fallback;
  std::optional<long long> n = common::json_whole_number(v);
  if (!n) throw std::runtime_error(std::string("Server returned an invalid nesting job ") + what + ".");
  return *n;
}

const ordered_json& object_or_empty(const ordered_json& v, const char* what) {
  static const ordered_json empty_object = ordered_json::object();
  if (empty(v)) return empty_object;
  if (!v.is_object()) throw std::runtime_error(std::string("Server returned an invalid nesting job ") + what + ".");
  return v;
}

std::string text_or(const ordered_json& v, const std::string& fallback) {
  return empty(v) ? fallback : common::json_text(v);
}

}  // namespace

std::string _phase_display(const std::string& phase) {
  std::string out;
  bool after_letter = false;
  for (char c : phase) {
    if (c == '_') c = ' ';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter)
      out += static_cast<char>(after_letter ? std::tolower(c) : std::toupper(c));
    else
      out += c;
    after_letter = letter;
  }
  return out;
}

JobMonitorOutcome monitor_server_job(jobs::NestJobClient& client, const std::string& job_id,
                                     const std::string& /*output_directory*/, const std::string& /*target_software*/,
                                     std::atomic<bool>& cancel_event, const JobMonitorHooks& hooks) {
  auto sleep =
      hooks.sleep ? hooks.sleep : [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  auto output_folder = hooks.output_folder ? hooks.output_folder : [] { return get_output_folder(); };
  std::optional<long long> revision;
  bool cancellation_sent = false;
  int connection_failures = 0;
  while (true) {
    if (cancel_event.load() && !cancellation_sent) {
      try {
        client.cancel_job(job_id);
        cancellation_sent = true;
      } catch (const jobs::NestJobClientError& e) {
        laser_progress_update_ratio(0.0, "Cancellation will be retried", e.what());
      }
    }
    ordered_json record;
    try {
      record = client.get_status(job_id, revision, revision ? 20.0 : 0.0);
    } catch (const jobs::NestJobClientError& e) {
      ++connection_failures;
      if (connection_failures >= 12)
        throw jobs::NestJobClientError(
            std::string("The server job remains saved, but Movra could not reconnect after multiple attempts: ") +
            e.what());
      laser_progress_update_ratio(
          0.0, "Server connection interrupted",
          "Retrying status connection (" + std::to_string(connection_failures) + "/12): " + e.what());
      sleep(std::min(15.0, 1.5 * connection_failures));
      continue;
    }
    connection_failures = 0;

    revision = whole(member(record, "revision"), 0, "revision");
    const std::string status = record.is_object() && record.contains("status")
                                   ? common::json_text(record["status"])
                                   : std::string(common::job_status_key(common::JobStatus::unknown));
    const std::string phase =
        record.is_object() && record.contains("phase") ? common::json_text(record["phase"]) : status;
    const ordered_json& progress = object_or_empty(member(record, "progress"), "progress");
    double ratio = 0.0;
    if (!empty(member(progress, "ratio"))) {
      std::optional<double> r = common::json_real(member(progress, "ratio"));
      if (!r) throw std::runtime_error("Server returned an invalid nesting job progress.");
      ratio = *r;
    }
    const std::string message = text_or(member(progress, "message"), _phase_display(phase));
    const ordered_json& attempt = object_or_empty(member(record, "attempt"), "attempt");
    const long long number = whole(member(attempt, "number"), 0, "attempt");
    const long long max_attempts = whole(member(attempt, "max_attempts"), 1, "attempt");
    laser_progress_update_ratio(ratio, message,
                                "Job: " + job_id + "   |   Status: " + status + "   |   Phase: " + phase +
                                    "   |   Attempt: " + std::to_string(number) + "/" + std::to_string(max_attempts));

    if (common::job_status_of(status) == common::JobStatus::needs_hole_review) {
      auto [review, geometry] = client.get_hole_review(job_id);
      if (!hooks.show_hole_review) throw std::runtime_error("The hole review window is not available.");
      std::optional<ordered_json> decision = hooks.show_hole_review(review, geometry);
      if (!decision) return {common::JobStatus::deferred, record, std::nullopt, ""};
      if (common::json_truthy(member(*decision, "cancel_job"))) {
        cancel_event.store(true);
        revision.reset();
        continue;
      }
      for (const char* k : {"request_revision", "selected_usable_keys", "confirm_all_ignored"})
        if (!decision->is_object() || !decision->contains(k))
          throw std::runtime_error(std::string("Hole review decision lacks ") + k + ".");
      client.submit_hole_review(job_id, (*decision)["request_revision"], (*decision)["selected_usable_keys"],
                                common::json_truthy((*decision)["confirm_all_ignored"]));
      revision.reset();
      continue;
    }
    if (common::job_status_of(status) == common::JobStatus::completed) {
      const std::filesystem::path destination = output_folder();
      std::filesystem::create_directories(destination);
      laser_progress_update_ratio(0.995, "Downloading verified nesting results", destination.string());
      jobs::DownloadedNestResult result = client.download_result(job_id, destination);
      return {common::JobStatus::completed, record, std::move(result), ""};
    }
    if (common::job_status_of(status) == common::JobStatus::failed) {
      const ordered_json& error = object_or_empty(member(record, "error"), "error");
      return {common::JobStatus::failed, record, std::nullopt,
              text_or(member(error, "message"), "Nesting job failed.")};
    }
    if (common::job_status_of(status) == common::JobStatus::cancelled)
      return {common::JobStatus::cancelled, record, std::nullopt, ""};
  }
}

}  // namespace movra::client
