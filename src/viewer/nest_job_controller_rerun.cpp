// Rerun: a fresh server job for the same prepared package with the window's applied settings, followed in the
// same window once its inputs are uploaded.
#include <fstream>
#include <memory>
#include <regex>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "viewer/nest_job_controller.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;
using movra::common::JobStatus;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// UTF-8 JSON with an optional byte-order mark, members in their order.
ordered_json parse_json_bytes(std::string bytes, const std::string& what) {
  // The search is limited to position 0, so only a mark at the very start is removed.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  common::check_utf8(bytes, what);
  try {
    return ordered_json::parse(bytes);
  } catch (const ordered_json::exception& e) {
    // Rethrown as the controller's own error, so the message the user sees names the document that
    // failed to parse.
    throw NestJobControllerError(what + " is not valid JSON: " + e.what());
  }
}

// The key finds the member and where only words the message, so that width_mm is reported as
// "sheet width_mm".
double real_member(const ordered_json& obj, const char* key, const char* where) {
  if (!obj.contains(key)) throw NestJobControllerError(std::string("Prepared source manifest lacks ") + where + ".");
  const auto v = common::json_real(obj.at(key));
  if (!v) throw NestJobControllerError(std::string("Prepared source manifest has an invalid ") + where + ".");
  return *v;
}

long long whole_member(const ordered_json& obj, const char* key) {
  if (!obj.contains(key)) throw NestJobControllerError(std::string("Prepared source manifest lacks ") + key + ".");
  const auto v = common::json_whole_number(obj.at(key));
  if (!v) throw NestJobControllerError(std::string("Prepared source manifest has an invalid ") + key + ".");
  return *v;
}

void error_box(tk::App& app, const std::string& parent, const std::string& title, const std::string& message) {
  tk::MessageBoxOptions o;
  o.title = title;
  o.message = message;
  o.icon = "error";
  o.type = "ok";
  o.parent = parent;
  tk::message_box(app, o);
}

// What the rerun's worker and its Tk step share; outlives either side.
struct Handoff {
  ThreadEvent ready;
  // Written before ready is set and read only after the wait has seen it, so it needs no lock of
  // its own.
  std::optional<std::string> apply_error;
};

}  // namespace

// Accepts DN-, eight digits, a hyphen and sixteen lowercase hex digits, 28 characters in all.
// Upper-case hex is refused, and so are slashes and dots, which matters because callers put the id
// into request paths and folder names. The eight digits are not checked to be a real date.
bool is_valid_job_id(const std::string& text) {
  static const std::regex pattern("^DN-[0-9]{8}-[a-f0-9]{16}$");
  return std::regex_match(text, pattern);
}

bool NestJobController::_valid_job_id(const std::string& text) { return is_valid_job_id(text); }

// Keeps the thread so that it can be joined later, as destroying a joinable std::thread ends the
// program. The function passed in must catch its own exceptions for the same reason.
void NestJobController::_start_worker(std::function<void()> fn) {
  std::lock_guard lock(workers_mutex_);
  workers_.emplace_back(std::move(fn));
}

void NestJobController::_join_workers() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(workers_mutex_);
    // The threads are taken out under the mutex but joined without it. Otherwise a worker that
    // calls _start_worker would wait for the mutex while this call waits for that worker. It must
    // not be called from a worker, which would then join itself.
    done.swap(workers_);
  }
  for (std::thread& t : done)
    if (t.joinable()) t.join();
}

// Turns the window's settings into the members the server expects. The same object goes into the
// job request and into the uploaded job.json, so both state the same values.
ordered_json NestJobController::_settings_payload(const geometry::Settings& s) {
  ordered_json p = ordered_json::object();
  p["safety_gap_mm"] = static_cast<double>(s.safety_gap_mm);
  p["rotation_count"] = s.rotation_count;
  p["fill_direction"] = geometry::fill_direction_key(s.fill_direction);
  p["quick_nest"] = s.quick_nest;
  p["industrial_seed_count"] = s.industrial_seed_count;
  p["enable_part_in_part"] = s.enable_part_in_part;
  p["enable_common_line"] = s.enable_common_line;
  p["population_size"] = s.population_size;
  p["worker_count"] = s.worker_count;
  p["baseline_generations_per_sheet"] = s.baseline_generations_per_sheet;
  p["global_generations"] = s.global_generations;
  // The rates are fractions here and percentages in the request: 0.15 becomes 15.
  p["order_mutation_percent"] = s.order_mutation_rate * 100.0;
  p["rotation_mutation_percent"] = s.rotation_mutation_rate * 100.0;
  p["time_limit_minutes"] = static_cast<double>(s.time_limit_minutes);
  p["stagnation_generations"] = s.stagnation_generations;
  p["max_sheets"] = s.max_sheets;
  // An unset seed is sent as null, which keeps it apart from a seed of 0.
  p["seed"] = s.seed ? ordered_json(*s.seed) : ordered_json(nullptr);
  return p;
}

// Starts a rerun once the current job has ended. It works on widgets directly, so it belongs on
// the Tk thread. The lock taken here is normally released by the worker in _submit_rerun, and here
// only if no worker gets going.
void NestJobController::request_rerun() {
  if (!terminal) return;
  // Tried, not waited for, because waiting would freeze the window.
  if (!_rerun_lock.try_acquire()) {
    // A result retry holds the lock: the rerun goes after it instead of being lost.
    if (_retrying && !_rerun_after_retry) {
      _rerun_after_retry = true;
      window.restart_button.configure("-state", "disabled");
      window.status_label.configure(
          {{"-text", "Loading the server result; the fresh server job is submitted once it is done..."},
           {"-fg", CYAN}});
    }
    return;
  }
  std::optional<geometry::Settings> active;
  ordered_json payload;
  try {
    // The settings are read before any control is disabled, so an invalid entry only has to give
    // back the lock and show the message.
    active = window.active_settings();
    payload = _settings_payload(*active);
  } catch (const std::exception& e) {
    _rerun_lock.release();
    error_box(*root, window.root.path(), "Could Not Apply Settings", e.what());
    return;
  }
  window.restart_button.configure("-state", "disabled");
  window.review_holes_button.configure("-state", "disabled");
  window.part_in_part_checkbox.configure("-state", "disabled");
  window.common_line_checkbox.configure("-state", "disabled");
  window.status_label.configure(
      {{"-text", "Submitting a fresh Stage 10 server job with applied settings..."}, {"-fg", CYAN}});
  try {
    const geometry::Settings settings = *active;
    // Settings and payload are captured by value, since the worker outlives this call and the user
    // may go on editing the window.
    _start_worker([this, settings, payload] { _submit_rerun(settings, payload); });
  } catch (const std::exception& e) {
    // No worker will release the lock or bring the controls back.
    _rerun_lock.release();
    terminal = true;
    window.running = false;
    _enable_terminal_rerun_controls();
    window.status_label.configure(
        {{"-text", std::string("Could not start a new server job: ") + e.what()}, {"-fg", STATUS_RED}});
  }
}

// Runs on a worker in a fixed order: read the prepared package, create the job, upload its inputs,
// reset the followed state, switch the window on the Tk thread, then start the new follow loop. A
// failure at any step ends in the catch at the bottom.
void NestJobController::_submit_rerun(const geometry::Settings& active_settings, const ordered_json& settings_payload) {
  const std::string old_job_id = job_id;
  bool locked = true;
  // Releases at most once. The catch below calls it too, and may be reached after the normal
  // release when joining or starting the thread throws.
  const auto release = [&] {
    if (locked) _rerun_lock.release();
    locked = false;
  };
  try {
    const fs::path folder = source_svg.parent_path();
    const fs::path manifest_path = folder / "source_manifest.json";
    const fs::path job_path = folder / "job.json";
    std::error_code ec;
    // The error_code form reports an unreadable path as not a file, so it ends in the message
    // below instead of a filesystem exception.
    if (!fs::is_regular_file(manifest_path, ec))
      throw NestJobControllerError("Prepared source manifest is missing: " + manifest_path.string());
    const std::string svg_bytes = common::read_file(source_svg);
    // Read once and used three times: parsed, hashed for the request and uploaded. The hash
    // therefore belongs to exactly the bytes that are sent.
    const std::string manifest_bytes = common::read_file(manifest_path);
    const ordered_json manifest = parse_json_bytes(manifest_bytes, "Prepared source_manifest.json");
    if (!manifest.is_object()) throw NestJobControllerError("Prepared source_manifest.json is not a JSON object.");
    if (!manifest.contains("sheet") || !manifest["sheet"].is_object())
      throw NestJobControllerError("Prepared source manifest has no valid sheet object.");
    const ordered_json& sheet = manifest["sheet"];
    // The same id goes into the request and into the local receipt, which ties the two together.
    const std::string request_id = "movra-ui-rerun-" + common::new_uuid4_hex();

    ordered_json body = ordered_json::object();
    body["client_request_id"] = request_id;
    body["sheet_width_mm"] = real_member(sheet, "width_mm", "sheet width_mm");
    body["sheet_height_mm"] = real_member(sheet, "height_mm", "sheet height_mm");
    const long long parts = job_part_count.load();
    // A known count wins over the manifest: 40 here and 42 there sends 40, while 0 here sends 42.
    // The manifest's member is looked up only in the second case, so its absence matters only
    // then.
    body["expected_part_count"] = parts > 0 ? parts : whole_member(manifest, "expected_part_count");
    body["design_count"] = whole_member(manifest, "design_count");
    body["settings"] = settings_payload;
    body["submission"] = {
        {"source", "vizadazu-stage10-remote-ui-rerun"},
        {"parent_job_id", old_job_id},
        {"target_software",
         session.contains("target_software") ? common::json_text(session["target_software"], true) : std::string()},
        {"source_manifest_sha256", common::sha256_hex(manifest_bytes)}};
    body["max_attempts"] = 2;
    const json reply = _json_request("POST", "/vizadazu/jobs", body, 30.0);
    const json job = reply.contains("job") ? reply["job"] : json();
    if (!job.is_object() || !job.contains("job_id") || !common::json_truthy(job["job_id"]))
      throw NestJobControllerError("Server did not return the fresh nesting job ID.");
    const std::string new_job_id = common::json_text(job["job_id"]);
    // The id names a folder and every later URL.
    if (!_valid_job_id(new_job_id)) throw NestJobControllerError("Invalid Stage 10 job ID.");

    ordered_json document = ordered_json::object();
    // A missing job.json is no error, and one that holds no object is replaced by an empty one.
    // Text that is not JSON still throws and stops the rerun.
    if (fs::is_regular_file(job_path, ec)) {
      ordered_json parsed = parse_json_bytes(common::read_file(job_path), "Prepared job.json");
      if (parsed.is_object()) document = std::move(parsed);
    }
    // Only these members are replaced, and the others go along in their order. The result is only
    // uploaded: the prepared job.json on disk stays as it was.
    document["job_id"] = new_job_id;
    document["settings"] = settings_payload;
    document["stage"] = "10J-R6-remote-rerun";
    const std::string document_text = common::dump_json(document, common::settings_style());

    const Files files = {{"source_svg", {"input.svg", svg_bytes, "image/svg+xml"}},
                         {"source_manifest", {"source_manifest.json", manifest_bytes, "application/json"}},
                         {"client_job", {"job.json", document_text, "application/json"}}};
    _multipart_json_request("/vizadazu/jobs/" + new_job_id + "/inputs", {{"auto_enqueue", "true"}}, files, 180.0);

    const fs::path new_cache = folder / "remote_ui_cache" / new_job_id;
    fs::create_directories(new_cache);
    // The old job's state is dropped only after the upload has gone through and before the new
    // follow loop starts. That loop must not inherit a cancel request, a review revision or an
    // elapsed time from the job before it.
    cancel_requested.clear();
    _cancel_sent = false;
    terminal = false;
    set_last_status(common::job_status_key(JobStatus::queued));
    result_hydrated = false;
    review_open = false;
    last_review_revision = 0;
    last_live_snapshot_revision = 0;
    _shown_snapshot_revision = 0;
    _last_server_elapsed_seconds = 0.0;

    // The id is passed explicitly because job_id still names the old job until the step below has
    // run.
    _write_active_receipt(new_job_id, request_id);

    // The wait below would wait for itself there.
    if (root && root->on_tk_thread()) throw NestJobControllerError("This step cannot wait on the Tk thread.");
    auto handoff = std::make_shared<Handoff>();
    // The Tk thread reads the job's names; they change there, and this worker reads them after the hand-off.
    _post([this, handoff, active_settings, new_job_id, new_cache] {
      try {
        job_id = new_job_id;
        session["job_id"] = new_job_id;
        cache_directory = new_cache;
        initial_job_status.reset();
        if (window.remote_session && window.remote_session->is_object())
          (*window.remote_session)["job_id"] = new_job_id;
        // Called after job_id, the session and the cache folder name the new job, so a listener
        // that reads them sees the new values.
        if (window.on_job_switched) window.on_job_switched(new_job_id);
        _prepare_window_for_remote_run(active_settings);
      } catch (const std::exception& e) {
        handoff->apply_error = e.what();
      }
      handoff->ready.set();
    });
    // Waits in short slices so that a stop is noticed even when the posted step never runs. In
    // that case the worker leaves without starting a follow loop.
    while (!handoff->ready.wait_for(0.1)) {
      if (stop_event.is_set()) {
        release();
        return;
      }
    }
    if (handoff->apply_error) throw NestJobControllerError(*handoff->apply_error);

    release();
    // The old follow loop ended with its job; it is joined before its successor takes its place.
    if (thread.joinable()) thread.join();
    // Assigning to a std::thread that is still joinable would end the program, so the join above
    // is required.
    thread = std::thread([this] { _run(); });
  } catch (const std::exception& e) {
    release();
    // Copied out because the exception is gone by the time the posted step runs.
    const std::string message = e.what();
    _post([this, message] {
      // Set again because the state reset above may already have cleared it. Without it
      // request_rerun would return at once and the user could not try again.
      terminal = true;
      window.running = false;
      _enable_terminal_rerun_controls();
      window.status_label.configure({{"-text", "Could not start a new server job: " + message}, {"-fg", STATUS_RED}});
      error_box(*root, window.root.path(), "Could Not Rerun Server Job", message);
    });
  }
}

}  // namespace movra::viewer
