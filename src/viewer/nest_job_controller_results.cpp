// The completed result of a server job: taken from the verified local cache, or listed, downloaded and verified
// file by file, then shown in the window on the Tk thread and recorded in the cache manifest.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <exception>
#include <memory>
#include <regex>
#include <set>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "common/windows_path.hpp"
#include "net/http_client.hpp"
#include "viewer/nest_job_controller.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;
using movra::common::JobStatus;
using nlohmann::json;

namespace {

const char* const kDash = "\xE2\x80\x94";
const char* const kRetryText = "Retry Load Result\nDownload and show server sheets";

// A reply that is no object or lacks the key reads as empty text instead of throwing, so the
// callers' own checks decide. An absent download_path, for example, fails the prefix test in
// is_own_download_path.
std::string text_of_member(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? common::json_text(obj.at(key), true) : std::string();
}

// A whole number that is 0 or `fallback` when the member is missing or false; a value that cannot be read
// throws.
long long whole_member(const json& obj, const char* key, long long fallback, const char* what) {
  // A value that json_truthy turns down takes the fallback before any attempt to read it as a
  // number, so only a truthy value can throw below.
  if (!obj.is_object() || !obj.contains(key) || !common::json_truthy(obj.at(key))) return fallback;
  const auto v = common::json_whole_number(obj.at(key));
  if (!v) throw NestJobControllerError(std::string("Invalid ") + what + ": " + common::json_text(obj.at(key)) + ".");
  return *v;
}

// A present member converted directly, else the fallback.
long long count_member(const json& obj, const char* key, long long fallback) {
  // No truthiness test here, unlike whole_member: a member that is present is read or throws, and
  // is never swapped for the fallback. That keeps the figure shown in the status line the one the
  // summary holds.
  if (!obj.contains(key)) return fallback;
  const auto v = common::json_whole_number(obj.at(key));
  if (!v)
    throw NestJobControllerError(std::string("Invalid ") + key +
                                 " in the nesting summary: " + common::json_text(obj.at(key)) + ".");
  return *v;
}

// The name is lowercased first, so case does not matter. "job_sheet_12.svg" passes, while
// "job_all_sheets.svg" does not, because the pattern wants digits between "_sheet_" and the
// extension. Callers may read the member as a string without a check once this has returned true.
bool is_sheet_name(const json& filename) {
  if (!filename.is_string()) return false;
  // Built once, on the first call, and only read afterwards.
  static const std::regex pattern("_sheet_[0-9]+\\.svg$");
  const std::string lower = common::lower_ascii(filename.get<std::string>());
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".svg") == 0 && std::regex_search(lower, pattern);
}

bool is_preview_name(const json& filename) {
  if (!filename.is_string()) return false;
  const std::string lower = common::lower_ascii(filename.get<std::string>());
  const std::string suffix = "_all_sheets.svg";
  // The length test has to come first: for a name shorter than the suffix the subtraction would
  // wrap round and compare would throw.
  return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `name`, or "<stem> (n)<ext>" for the first n from 2 that no earlier file of this result took: two artifacts
// whose names clean alike must not share one local file.
std::string untaken_name(const std::string& name, std::set<std::string>& taken) {
  std::string chosen = name;
  if (taken.count(chosen)) {
    const fs::path p(name);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    // With "a.svg" taken, the next "a.svg" becomes "a (2).svg" and the one after that "a (3).svg".
    // The chosen name is recorded too, so a file really called "a (2).svg" that comes later turns
    // into "a (2) (2).svg".
    for (long long n = 2; taken.count(chosen); ++n) chosen = stem + " (" + std::to_string(n) + ")" + ext;
  }
  taken.insert(chosen);
  return chosen;
}

// "scheme://host[:port]" of the service address.
std::string origin_of(const std::string& server_url) {
  // Any path in the service address is dropped, because a download path already starts at the root
  // of the host. An address without a scheme is returned unchanged.
  const size_t scheme_end = server_url.find("://");
  if (scheme_end == std::string::npos) return server_url;
  const size_t host_end = server_url.find_first_of("/?#", scheme_end + 3);
  return host_end == std::string::npos ? server_url : server_url.substr(0, host_end);
}

// Only the job's own results: no other job's path and no "." or ".." segment that could walk out of it.
bool is_own_download_path(const std::string& path, const std::string& job_id) {
  // The closing slash belongs to the test: without it job "12" would also accept the paths of job
  // "123".
  const std::string prefix = "/api/vizadazu/jobs/" + job_id + "/";
  if (path.rfind(prefix, 0) != 0) return false;
  // Starts behind the leading slash and compares whole segments, so "a..b" passes and ".." alone
  // does not. The last segment ends at the end of the string, which sets start past the size and
  // ends the loop.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Shared by the waiting worker and the step posted to the Tk thread. Both hold it through a
// shared_ptr, so a worker that stops waiting leaves the posted step with a live object to write
// to.
struct DisplayHandoff {
  std::mutex mutex;
  std::exception_ptr error;
  ThreadEvent done;
};

}  // namespace

// ---- the cache ----

fs::path NestJobController::_completed_cache_manifest_path() const {
  return cache_directory / COMPLETED_RESULT_CACHE_NAME;
}

std::string NestJobController::_sha256_file(const fs::path& path) { return sha256_file(path); }

std::optional<fs::path> NestJobController::_cached_result_path(const json& entry) const {
  return cached_result_path(entry, cache_roots(source_svg, output_directory));
}

std::optional<CompletedResultFiles> NestJobController::_load_completed_result_cache() const {
  return load_completed_result_cache(_completed_cache_manifest_path(), job_id, source_svg, output_directory);
}

json NestJobController::_cache_artifact_entry(const json& artifact, const fs::path& path) {
  return cache_artifact_entry(artifact, path);
}

// Called after the files have been verified and shown, so a load that failed on the way writes no
// manifest. The preview stays null when the result has none.
void NestJobController::_save_completed_result_cache(const CompletedResultArtifacts& r) {
  json manifest = {{"version", 1},
                   {"job_id", job_id},
                   {"best", _cache_artifact_entry(r.best_artifact, r.best_path)},
                   {"summary", _cache_artifact_entry(r.summary_artifact, r.summary_path)},
                   {"sheets", json::array()},
                   {"preview", nullptr}};
  // Artifacts and files are paired by index, which holds because hydration fills both lists in the
  // same order. The double bound keeps the pairs whole should the lists differ in length.
  for (size_t i = 0; i < r.sheet_artifacts.size() && i < r.sheet_files.size(); ++i)
    manifest["sheets"].push_back(_cache_artifact_entry(r.sheet_artifacts[i], r.sheet_files[i]));
  if (r.preview_artifact && r.preview_file)
    manifest["preview"] = _cache_artifact_entry(*r.preview_artifact, *r.preview_file);
  write_completed_result_cache(_completed_cache_manifest_path(), manifest);
}

// ---- the download ----

std::string NestJobController::_safe_filename(const std::string& value) {
  const std::string name = common::windows_path_name(value);
  // These names would stand for a folder, or for nothing, once joined to the output directory.
  // Separators cannot get through either, since the loop below turns each one into an underscore.
  if (name.empty() || name == "." || name == "..") throw NestJobControllerError("Unsafe server result filename.");
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // A character of several UTF-8 bytes becomes one underscore: for the bytes C3 A9, C3 is
    // replaced and A9 is skipped here.
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += kept || c == '.' || c == '_' || c == '(' || c == ')' || c == ' ' || c == '-' ? ch : '_';
  }
  // Only ASCII is left by now, so the cut cannot split a character. Names that become equal
  // through the cut are told apart by untaken_name.
  if (out.size() > 180) out.resize(180);
  return out;
}

void NestJobController::_move_into_place(const fs::path& temp, const fs::path& destination) {
  std::error_code last;
  // Up to 20 tries with a pause of 0.05 s after each, about one second in all, for a destination
  // that is held only briefly. The last error is kept for the exception.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    fs::rename(temp, destination, ec);
    if (!ec) return;
    const int e = ec.value();
    // Only these three errors can pass with time. Others, such as a missing folder, would fail the
    // same way again and are thrown at once.
    if (e != EACCES && e != EPERM && e != EBUSY)
      throw fs::filesystem_error("Cannot move the download", temp, destination, ec);
    last = ec;
    _sleep(0.05);
  }
  throw fs::filesystem_error("Cannot move the download", temp, destination, last);
}

// Returns the resolved path of a file whose size and SHA-256 match the artifact entry, either
// found in place or freshly downloaded. In other cases it throws. The transfer goes to a temporary
// file beside the destination, so an unfinished body does not appear under the final name.
fs::path NestJobController::_download_artifact(const json& artifact, const fs::path& destination_arg) {
  const std::string expected_digest = text_of_member(artifact, "sha256");
  // An entry without a size keeps -1, which no real byte count equals, so neither a local copy nor
  // a download can pass for it.
  long long expected_size = -1;
  if (artifact.is_object() && artifact.contains("size_bytes") && common::json_truthy(artifact["size_bytes"])) {
    const auto v = common::json_whole_number(artifact["size_bytes"]);
    if (!v)
      throw std::invalid_argument("Invalid size_bytes of result artifact: " +
                                  common::json_text(artifact["size_bytes"]));
    expected_size = *v;
  }
  const std::string download_path = text_of_member(artifact, "download_path");
  // Checked before the path is joined to the service's origin, because the request below carries
  // the controller's headers.
  if (!is_own_download_path(download_path, job_id))
    throw NestJobControllerError("Unsafe result artifact download path.");
  const std::string filename = text_of_member(artifact, "filename");

  // The folder is resolved, the name is not: a link of that name is replaced by the rename, never followed.
  const fs::path destination = resolve_folder_of(destination_arg);
  fs::create_directories(destination.parent_path());
  // A copy that already matches saves the transfer, which makes a retry after a partial load
  // cheap. Size is compared before the digest, so a file of another length is not hashed. An error
  // while looking at the local copy is no failure of the load: it falls through to the download.
  try {
    if (is_plain_file(destination) && static_cast<long long>(fs::file_size(destination)) == expected_size &&
        _sha256_file(destination) == expected_digest)
      return destination;
  } catch (const std::exception&) {}

  // The temporary file lies in the destination's own folder, because a rename cannot cross file
  // systems. Process id, thread id and a fresh UUID keep loads that run at the same time from
  // writing to one file.
  const fs::path temp =
      destination.parent_path() /
      (destination.filename().string() + "." + std::to_string(::getpid()) + "." +
       std::to_string(static_cast<long long>(::syscall(SYS_gettid))) + "." + common::new_uuid4_hex() + ".part");
  const std::string url = origin_of(server_url) + download_path;
  net::DownloadOptions options;
  for (const auto& [k, v] : headers) options.request.headers.push_back({k, v});
  options.request.timeouts = net::Timeouts::seconds(120.0);
  // Lets a stop of the controller end a running transfer instead of waiting for the whole body.
  options.request.keep_going = [this] { return !stop_event.is_set(); };
  // Must come after the timeouts are assigned, which would set the total again. Without a total
  // limit a large file may take longer than 120 seconds as long as the other limits are met.
  options.request.timeouts.total.reset();
  // The progress check stops a body that runs past the announced size; refused bodies keep the net layer's cap.
  options.request.max_body_bytes = UINT64_MAX;
  // The lower bound of 0 matters: an expected size of -1 cast straight to unsigned would become a
  // huge limit and let any body through.
  const auto limit = static_cast<std::uint64_t>(std::max<long long>(expected_size, 0));
  // The announced size itself is still accepted: with 1000 announced, 1000 received bytes go on
  // and 1001 end the transfer.
  options.progress = [limit](std::uint64_t received, std::optional<std::uint64_t>) { return received <= limit; };
  // The progress check catches only a body that is too long; one that is too short, or has other
  // content, is caught here. The references to local variables are good because download is called
  // and returns within this method.
  options.verify = [&](const net::DownloadResult& r) {
    if (static_cast<long long>(r.bytes) != expected_size)
      throw NestJobControllerError("Downloaded " + filename + " has the wrong size.");
    if (r.sha256 != expected_digest)
      throw NestJobControllerError("Downloaded " + filename + " failed SHA-256 verification.");
  };
  options.temp_path = temp;
  options.move = [this](const fs::path& from, const fs::path& to) { _move_into_place(from, to); };
  // A temporary file that is already gone counts as removed, which is the normal case after a
  // successful move. Any other trouble is thrown, so a leftover part file does not go unnoticed.
  const auto remove_temp = [&temp] {
    std::error_code ec;
    fs::remove(temp, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("Cannot remove the partial download", temp, ec);
  };
  try {
    net::check_transport(url);
    net::HttpSession http;
    const net::DownloadResult r = http.download(url, destination, options);
    // An answer that led to no saved file is turned into a message from its status and body, and
    // leaves through the cleanup below.
    if (!r.saved) throw NestJobControllerError(job_http_error_text(r.response.status, r.response.body));
  } catch (const net::HttpError& e) {
    remove_temp();
    // When the progress check refuses surplus bytes, the transfer ends as a cancellation, so that
    // is reported as a wrong size. A stop of the controller can end up with the same text, but
    // _report_result_load_failure shows nothing once the stop event is set.
    if (e.kind() == net::HttpError::Kind::cancelled)
      throw NestJobControllerError("Downloaded " + filename + " has the wrong size.");
    throw;
  } catch (...) {
    remove_temp();
    throw;
  }
  remove_temp();
  return destination;
}

// ---- hydration ----

const json& NestJobController::_one_artifact(const json& artifacts, const std::string& kind) {
  // The result points into the caller's list, which must outlive it; hydration copies it at once.
  // Matches are counted to the end rather than stopping at the second, so the error can give the
  // real number.
  const json* found = nullptr;
  long long count = 0;
  for (const json& a : artifacts)
    if (a.is_object() && a.contains("kind") && !a["kind"].is_null() && common::json_text(a["kind"]) == kind) {
      if (!found) found = &a;
      ++count;
    }
  if (count != 1)
    throw NestJobControllerError("Expected exactly one " + kind + " artifact, received " + std::to_string(count) + ".");
  return *found;
}

// Runs off the Tk thread, since the display step waits for that thread. A failure does not reach
// the caller as an exception: it is reported and left in result_hydrated and _result_load_failed.
// Once hydrated, further calls do nothing.
void NestJobController::_hydrate_completed_result() {
  if (result_hydrated) return;
  _result_load_failed = false;
  try {
    if (const auto cached = _load_completed_result_cache()) {
      _ui_status("Opening completed result...", "Using verified local result cache for " + job_id, 1.0, CYAN);
      _apply_completed_result_files(*cached);
      // The receipt goes before the load counts as done: whoever waits for the load finds it gone.
      _clear_active_receipt();
      result_hydrated = true;
      return;
    }
    _ui_status(std::string("Server nesting completed ") + kDash + " loading final sheets...",
               "Verifying result files for " + job_id, 0.995, CYAN);
    const json reply = _json_request("GET", "/vizadazu/jobs/" + job_id + "/results", std::nullopt, 30.0);
    if (!reply.contains("artifacts") || !reply["artifacts"].is_array())
      throw NestJobControllerError("Server returned no result artifact list.");
    const json& artifacts = reply["artifacts"];
    // Comes before the first download, so a problem with the output folder ends the load before
    // anything is transferred.
    _ensure_output_directory_available();
    CompletedResultArtifacts r;
    r.best_artifact = _one_artifact(artifacts, "best_placement");
    r.summary_artifact = _one_artifact(artifacts, "nesting_summary");
    // These two files get fixed names in the cache folder, whatever the server calls them. Sheets
    // and the preview go to the user's output folder under their cleaned server names.
    r.best_path = _download_artifact(r.best_artifact, cache_directory / "best_placement.json");
    r.summary_path = _download_artifact(r.summary_artifact, cache_directory / "nesting_summary.json");
    for (const json& a : artifacts)
      if (a.is_object() && a.contains("filename") && is_sheet_name(a["filename"])) r.sheet_artifacts.push_back(a);
    if (r.sheet_artifacts.empty()) throw NestJobControllerError("Completed server job has no sheet SVG files.");
    // Sorting makes the sheet order independent of the order in the server's list. Equal names
    // keep their listed order, so the numbering by untaken_name below is predictable. Reading the
    // name as a string cannot fail here, because is_sheet_name let only strings in.
    std::stable_sort(r.sheet_artifacts.begin(), r.sheet_artifacts.end(), [](const json& a, const json& b) {
      return a["filename"].get<std::string>() < b["filename"].get<std::string>();
    });
    // One set serves sheets and preview alike, as they share the output folder.
    std::set<std::string> taken;
    for (const json& a : r.sheet_artifacts) {
      const std::string name = untaken_name(_safe_filename(a["filename"].get<std::string>()), taken);
      r.sheet_files.push_back(_download_artifact(a, output_directory / name));
    }
    // The preview is optional: the first match is taken and the rest are ignored, and a result
    // without one still loads.
    for (const json& a : artifacts)
      if (a.is_object() && a.contains("filename") && is_preview_name(a["filename"])) {
        r.preview_artifact = a;
        const std::string name = untaken_name(_safe_filename(a["filename"].get<std::string>()), taken);
        r.preview_file = _download_artifact(a, output_directory / name);
        break;
      }
    // Display comes before the manifest, so a result that cannot be shown is not recorded as
    // complete. A retry then asks the server again, but files that still match are reused by
    // _download_artifact.
    _apply_completed_result_files({r.best_path, r.summary_path, r.sheet_files, r.preview_file});
    _save_completed_result_cache(r);
    _clear_active_receipt();
    result_hydrated = true;
  } catch (const std::exception& e) {
    _report_result_load_failure(e.what());
  } catch (...) {
    _report_result_load_failure("Unknown error.");
  }
}

// The flags are set before the stop check, so they hold the truth even when nothing is shown.
void NestJobController::_report_result_load_failure(const std::string& error) {
  result_hydrated = false;
  _result_load_failed = true;
  // A load that a stop cut short is dropped: no box for a window that is closing.
  if (stop_event.is_set()) return;
  _ui_status("Server completed, but the visual result could not be loaded", error, 1.0, STATUS_RED);
  // Posted ahead of the message box, so the retry button is already in place when the box opens
  // and holds up the Tk step that shows it.
  _post([this] { _show_retry_load_face(); });
  _post([this, error] {
    tk::MessageBoxOptions o;
    o.title = "Could Not Load Server Result";
    o.message = error;
    o.icon = "error";
    o.parent = window.root.path();
    tk::message_box(*root, o);
  });
}

// Takes over the hole-review button: its text and its command both change, so a click now loads
// the result again instead of opening a review.
void NestJobController::_show_retry_load_face() {
  window.review_holes_button.configure({{"-state", "normal"}, {"-text", kRetryText}});
  window.review_holes_button.set_command([this] { retry_result_hydration(); });
}

void NestJobController::retry_result_hydration() {
  if (common::job_status_of(last_status()) != JobStatus::completed || result_hydrated) return;
  // Never beside a rerun, which changes the job and its cache folder, nor beside another retry.
  if (!_rerun_lock.try_acquire()) return;
  _retrying = true;
  try {
    // The lock taken above is handed to the worker, which releases it after the load. It is
    // therefore released on another thread than the one that took it, something a std::mutex would
    // not allow.
    _start_worker([this] {
      _hydrate_completed_result();
      _rerun_lock.release();
      // Posted after the release, so a rerun that was asked for during the retry finds the lock
      // free. The exchange clears the request as it is read, so it runs once.
      _post([this] {
        _retrying = false;
        if (std::exchange(_rerun_after_retry, false)) request_rerun();
      });
    });
  } catch (...) {
    // Reached when no worker could be started: nobody else would release the lock then, and later
    // retries would be turned away.
    _retrying = false;
    _rerun_lock.release();
    throw;
  }
}

// ---- display ----

void NestJobController::_apply_completed_result_files(const CompletedResultFiles& files) {
  // The wait at the end needs the Tk thread to run the posted step; called on that thread, it
  // would wait for itself.
  if (root && root->on_tk_thread())
    throw NestJobControllerError("The completed result cannot be handed over on the Tk thread.");
  SnapshotReadOptions read;
  read.attempts = 3;
  read.sleep = [this](double s) { _sleep(s); };
  // Snapshot and summary are read and checked before anything is posted, so an unreadable file
  // fails here with the window still unchanged.
  const json snapshot = load_placement_snapshot(files.best, read);
  if (!window.live_snapshot_factory) throw NestJobControllerError("The window has no live snapshot factory.");
  const std::shared_ptr<LiveGenomeEvaluation> evaluation = window.live_snapshot_factory->build_evaluation(snapshot);
  const std::string summary_text = common::read_file(files.summary);
  common::check_utf8(summary_text, "Nesting summary");
  const json summary = json::parse(summary_text);
  if (!summary.is_object()) throw NestJobControllerError("Nesting summary is not a JSON object.");
  json metrics = json::object();
  // Missing or falsy metrics become an empty object, and the fallbacks below then supply the
  // figures. Metrics that are present but of another type are an error.
  if (summary.contains("metrics") && common::json_truthy(summary["metrics"])) {
    if (!summary["metrics"].is_object()) throw NestJobControllerError("Nesting summary metrics is not a JSON object.");
    metrics = summary["metrics"];
  }
  const long long generation = whole_member(snapshot, "generation", 0, "generation of the best placement");
  const long long revision = whole_member(snapshot, "revision", 0, "revision of the best placement");
  const LiveHistoryItem history_item{generation, evaluation};
  auto search_result = std::make_shared<LiveSearchResult>();
  search_result->best = evaluation;
  search_result->best_nest_history.push_back(history_item);
  search_result->evaluated_plan_count = whole_member(metrics, "evaluated_plans", 1, "evaluated_plans");
  search_result->executed_generations = whole_member(metrics, "executed_generations", 0, "executed_generations");
  search_result->stop_reason =
      metrics.contains("stop_reason") ? common::json_text(metrics["stop_reason"]) : "completed";
  search_result->worker_count = whole_member(metrics, "actual_worker_count", 1, "actual_worker_count");
  auto bundle =
      std::make_shared<const WorkerExportBundle>(WorkerExportBundle{output_directory, files.sheets, files.preview});

  auto handoff = std::make_shared<DisplayHandoff>();
  const std::string output_text = output_directory.string();
  // All values are captured by copy or shared pointer, because this method may return on a stop
  // before the step has run.
  _post([this, handoff, evaluation, history_item, search_result, bundle, metrics, revision, generation, output_text] {
    try {
      ViewerWindow& w = window;
      w.local_run.last_snapshot_revision = revision;
      _shown_snapshot_revision = revision;  // what the live snapshots' gate reads off the Tk thread
      w.local_run.last_generation = generation;
      w.live_best = evaluation;
      w.local_run.remember(history_item);
      const std::vector<LiveHistoryItem>& merged = w.local_run.history;
      // The window gets a copy of the merged history, so later changes to local_run.history do not
      // reach into the list it displays.
      std::vector<LiveHistoryItem>(merged).swap(w.live_history_items);
      // Built anew because search_result holds just the one best item, while the window's result
      // needs the whole merged history.
      auto resolved = std::make_shared<LiveSearchResult>();
      resolved->best = evaluation;
      // Reverses the order: items stored as 1, 2, 3 are handed over as 3, 2, 1.
      resolved->best_nest_history = std::vector<LiveHistoryItem>(merged.rbegin(), merged.rend());
      resolved->evaluated_plan_count = search_result->evaluated_plan_count;
      resolved->executed_generations = search_result->executed_generations;
      resolved->stop_reason = search_result->stop_reason;
      resolved->worker_count = search_result->worker_count;
      w.final_result = resolved;
      w.last_export_bundle = bundle;
      w.completed_plans = resolved->evaluated_plan_count;
      w.model->set_search_result(*resolved);
      w.running = false;
      w.local_run.worker_mode = true;
      w.cancel_button.configure("-state", "disabled");
      _enable_terminal_rerun_controls();
      _enable_completed_hole_review_control();
      w.progress_bar.configure({{"-maximum", 1000}, {"-value", 1000}});
      w.progress_label.configure(
          "-text", std::to_string(resolved->evaluated_plan_count) + " plans evaluated " + kDash + " complete");
      const bool quick = metrics.contains("quick_nest") && common::json_truthy(metrics["quick_nest"]);
      // The evaluation's own counts stand in for figures the summary leaves out. An unreadable
      // figure throws and reaches the worker through the handoff, although the fields above have
      // been set by then.
      const long long placed = count_member(metrics, "placed_parts", evaluation->placed_count());
      const long long unplaced = count_member(metrics, "unplaced_parts", evaluation->unplaced_count());
      const long long sheets = count_member(metrics, "sheets", evaluation->sheet_count());
      w.status_label.configure(
          {{"-fg", STATUS_DONE},
           {"-text", std::string(quick ? "Quick Nest complete" : "Nesting complete") + ": " + std::to_string(placed) +
                         " placed, " + std::to_string(unplaced) + " unplaced, " + std::to_string(sheets) +
                         " sheet(s) " + kDash + " saved " + output_text}});
      // Resetting the view is a nicety; its failure must not turn a loaded result into a failed
      // one.
      try {
        w.reset_preview_view_state();
      } catch (const std::exception&) {}
      w.refresh_all_views();
      w.update_elapsed_label();
    } catch (...) {
      // Nothing may escape into the Tk loop, so the exception is stored for the worker, which
      // rethrows it and reports the load as failed.
      std::lock_guard lock(handoff->mutex);
      handoff->error = std::current_exception();
    }
    // Set on success and on failure alike, and after the error has been stored. Without it the
    // worker would wait until the controller stops.
    handoff->done.set();
  });
  // Waits in slices of 25 ms, so a stop is noticed even if a closing window no longer runs the
  // posted step.
  while (!handoff->done.wait_for(0.025))
    if (stop_event.is_set()) return;
  std::exception_ptr error;
  {
    std::lock_guard lock(handoff->mutex);
    error = handoff->error;
  }
  if (!error) return;
  // Rethrown to get at the message; the new exception carries the original nested inside it.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::throw_with_nested(NestJobControllerError(e.what()));
  } catch (...) {
    std::throw_with_nested(NestJobControllerError("Unknown error."));
  }
}

}  // namespace movra::viewer
