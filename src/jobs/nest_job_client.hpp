#pragma once
// Client of the nesting job protocol: submission of a prepared job, long-poll status, hole review, listing,
// cancel, inputs, rerun and verified results, plus the active-job receipt.
//
// Threads: a NestJobClient is used by one worker thread at a time, the one that made it (its session is
// that worker's); nothing here touches Tk. Every request blocks its caller until the reply or the time-out.
// Transport failures reach the caller as net::HttpError, unwrapped; everything the protocol refuses is a
// NestJobClientError whose text is shown to the user as it stands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/nest_result_client.hpp"
#include "net/http_client.hpp"

namespace movra::jobs {

using ordered_json = nlohmann::ordered_json;

struct NestJobClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SubmittedNestJob {
  std::string job_id;
  std::string client_request_id;
  std::filesystem::path local_directory;
  std::filesystem::path source_svg;
  std::filesystem::path source_manifest;
  std::filesystem::path client_job;
  long long expected_part_count = 0;  // the parts nested: an approved design that falls apart counts its islands
  long long design_count = 0;
  bool operator==(const SubmittedNestJob&) const = default;
};

struct DownloadedNestResult {
  DownloadedArtifact bundle;
  std::filesystem::path extraction_directory;
  std::vector<std::filesystem::path> extracted_files;  // ascending path order, never empty
  bool operator==(const DownloadedNestResult&) const = default;
};

// The preflight's yes/no question: requested copies, parts after separation, affected design records.
// The caller decides where it is shown (the client posts it to the Tk thread); an empty asker counts as No.
using DisconnectedPartsAsker =
    std::function<bool(long long requested_copies, long long detected_parts, const ordered_json& affected_designs)>;

// The disconnected-geometry preflight of a package: job.json path, result path, decision ("ask"), asker ->
// return code 0 (clear or approved), 1 (failed) or 2 (rejected).
using RunPreflight = std::function<int(const std::filesystem::path& job_path, const std::filesystem::path& result_path,
                                       const std::string& decision, const DisconnectedPartsAsker& ask)>;

// The preflight every client uses unless its options name one; the client's start-up installs the geometry
// module's run_preflight here. Until then a submission that needs the preflight fails with its error text.
void set_default_run_preflight(RunPreflight run_preflight);

inline constexpr std::uint64_t DEFAULT_JOB_DOWNLOAD_MAX_BYTES = 4ULL << 30;

struct NestJobClientOptions {
  RunPreflight run_preflight;         // empty: the process default
  std::function<void(double)> sleep;  // waits between idempotent attempts; empty: a real sleep
  std::uint64_t max_download_bytes = DEFAULT_JOB_DOWNLOAD_MAX_BYTES;  // package ZIP, inputs, results, unpacked
};

struct PrepareAndSubmitArgs {
  std::vector<std::filesystem::path> source_paths;
  std::vector<ordered_json> item_specs;
  double sheet_width_mm = 0.0;
  double sheet_height_mm = 0.0;
  double item_width_mm = 0.0;
  ordered_json settings = ordered_json::object();
  std::string target_software;
  std::string movra_output_folder;
  std::filesystem::path work_root;
  std::string client_version;
  std::optional<std::string> client_request_id;
  long long max_attempts = 2;
  std::optional<std::filesystem::path> vizadazu_project_path;  // none: no preflight
  std::optional<std::filesystem::path> nesting_engine_path;
  DisconnectedPartsAsker ask_disconnected_parts;  // handed to run_preflight
};

struct RerunFromLocalPackageArgs {
  std::string parent_job_id;
  std::filesystem::path local_directory;
  ordered_json settings = ordered_json::object();
  std::string target_software;
  std::filesystem::path work_root;
  std::string client_version;
  long long max_attempts = 2;
  // The parts the parent job was created for, as the service counts them (0 when unknown, then the manifest's
  // copies): an approved design that fell apart is nested as its islands, which the manifest does not count.
  long long parent_part_count = 0;
};

class NestJobClient {
  // First, so that it exists before `session` may refer to it.
  std::unique_ptr<net::HttpSession> own_session_;

 public:
  // Throws NestJobClientError "Invalid Movra server URL." or "API key and HWID are required.".
  // Without a session the client makes its own; a given session must outlive the client.
  NestJobClient(const std::string& server_url, const std::string& api_key, const std::string& hwid,
                net::HttpSession* session = nullptr, NestJobClientOptions options = {});

  const std::string server_url;
  const std::string api_key;
  const std::string hwid;
  net::HttpSession& session;

  // "x-api-key", then "x-hwid"; a new list on every call.
  net::Headers headers() const;

  SubmittedNestJob prepare_and_submit(const PrepareAndSubmitArgs& args);
  ordered_json list_jobs(const std::optional<std::string>& status = std::nullopt, long long limit = 50);
  ordered_json get_job(const std::string& job_id);
  SubmittedNestJob materialize_input_package(const std::string& job_id, const std::filesystem::path& destination_root);
  SubmittedNestJob rerun_from_local_package(const RerunFromLocalPackageArgs& args);
  ordered_json get_queue_health();
  ordered_json get_status(const std::string& job_id, std::optional<long long> after_revision = std::nullopt,
                          double wait_seconds = 0.0);
  std::pair<ordered_json, ordered_json> get_hole_review(const std::string& job_id);
  // `request_revision` is taken as a whole number; each key becomes its text (numbers as decimal).
  ordered_json submit_hole_review(const std::string& job_id, const ordered_json& request_revision,
                                  const ordered_json& selected_usable_keys, bool confirm_all_ignored);
  ordered_json submit_hole_review(const std::string& job_id, long long request_revision,
                                  const std::vector<std::string>& selected_usable_keys, bool confirm_all_ignored);
  ordered_json cancel_job(const std::string& job_id, const std::string& reason = "User cancelled in Movra");
  DownloadedNestResult download_result(const std::string& job_id, const std::filesystem::path& destination_directory,
                                       const std::optional<std::string>& destination_filename = std::nullopt);

  // ---- Internal steps (this module and its tests) ----

  net::Headers _idempotency_headers(const std::string& request_id) const;
  net::Response _post_json_idempotently(const std::string& url, const ordered_json& payload,
                                        const std::string& request_id, double timeout, const std::string& label,
                                        long long attempts = 3);
  net::Response _post_inputs_idempotently(const std::string& job_id, const std::string& request_id,
                                          const std::filesystem::path& source_svg,
                                          const std::filesystem::path& source_manifest,
                                          const std::filesystem::path& client_job, const std::string& label,
                                          const std::string& client_job_upload_name = "client_job.json",
                                          long long attempts = 3);

 private:
  net::Response get_json(const std::string& path_and_query, double timeout, const std::string& label);
  net::Response post_body(const std::string& path, const ordered_json& body, double timeout, const std::string& label);
  void wait(double seconds) const;

  NestJobClientOptions options_;
};

// The active-job receipt: one JSON file naming the job the client follows, replaced in one move. The jobs it
// replaced that were not cleared yet ride along in its "earlier_jobs" list, newest first, and each comes back
// when the jobs after it are cleared: a job left waiting for its review is not forgotten for a later one.
class ActiveJobReceiptStore {
 public:
  explicit ActiveJobReceiptStore(const std::filesystem::path& path);

  const std::filesystem::path path;

  // The receipt with "job_id" stripped, or none for a missing or invalid one.
  std::optional<ordered_json> load() const;
  // Throws NestJobClientError "Cannot save an invalid Stage 10 job ID." before anything is made. The receipt it
  // replaces, of another job, goes to the front of the earlier jobs. Keys are written sorted, or in the
  // payload's order with `sorted_keys` false.
  void save(const ordered_json& payload, bool sorted_keys = true) const;
  // With an expected id: that job's receipt goes, and the newest earlier job, if any, is the receipt again; a
  // valid receipt of another job stays, less that job among its earlier ones. Without one, the file goes.
  void clear(const std::optional<std::string>& expected_job_id = std::nullopt) const;
  // Runs `fn` under flock(LOCK_EX) on the sibling "<name>.lock" (mode 0600). save and clear take it; the viewer's
  // controller takes it around its own write and clear. Excludes other processes and other threads alike.
  void with_receipt_lock(const std::function<void()>& fn) const;
};

// "stage10_active_job.json" in the per-user state folder: one path for the client and the viewer.
std::filesystem::path active_job_receipt_file();

// The work roots inside the working folder "temp_true_shape": new submissions and reruns ("stage10_server_jobs"),
// packages downloaded for the Job Inbox ("stage11_job_cache"). Not created here.
std::filesystem::path server_jobs_root();
// A fresh request id of a submission, which names its package folder under the work root.
std::string new_client_request_id();
std::filesystem::path job_cache_root();

// ---- Module operations (this module, the result side and their tests) ----

std::string _clean_server_url(const std::string& value);
std::string _clean_job_id(const ordered_json& value);
ordered_json _checked_json_response(const net::Response& response, const std::string& label,
                                    const std::vector<long>& expected_statuses);
std::string _response_error_message(const net::Response& response, const std::string& label);
// Package ZIP extraction: every member judged first (names, links, devices, escape, member count, `max_total`).
void _safe_extract_zip(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                       std::uint64_t max_total = DEFAULT_JOB_DOWNLOAD_MAX_BYTES);
std::string _sha256_file(const std::filesystem::path& path);
ordered_json _read_json_object(const std::filesystem::path& path, const std::string& label);
ordered_json _run_disconnected_geometry_preflight(const std::optional<std::filesystem::path>& project_path,
                                                  const std::optional<std::filesystem::path>& nesting_engine_path,
                                                  const std::filesystem::path& client_job,
                                                  const std::filesystem::path& local_directory,
                                                  const RunPreflight& run_preflight, const DisconnectedPartsAsker& ask);

}  // namespace movra::jobs
