#include "viewer/nest_job_controller.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <fstream>
#include <regex>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/numtext.hpp"
#include "common/local_time.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "common/windows_path.hpp"
#include "jobs/nest_job_client.hpp"
#include "net/http_client.hpp"
#include "geometry/hole_override_store.hpp"
#include "platform/paths.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;
using movra::common::JobStatus;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const char* const kDash = "\xE2\x80\x94";

const json& required(const json& session, const char* key) {
  if (!session.is_object() || !session.contains(key))
    throw std::out_of_range(std::string("Missing session key: ") + key);
  return session.at(key);
}

std::string text_of(const json& v) { return common::json_text(v); }

// "~" from the home folder, made absolute, resolved as far as the path exists.
fs::path resolve_path(const std::string& text) {
  fs::path p = text;
  if (text == "~" || text.rfind("~/", 0) == 0) p = platform::home_dir() / text.substr(text.size() > 1 ? 2 : 1);
  return fs::weakly_canonical(fs::absolute(p));
}

bool usable_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && ::access(p.c_str(), W_OK) == 0;
}

fs::path downloads_fallback() {
  const fs::path p = fs::weakly_canonical(platform::home_dir() / "Downloads");
  fs::create_directories(p);
  return p;
}

bool is_amber(const std::string& text) {
  const JobStatus s = common::job_status_of(text);
  return s == JobStatus::retry_wait || s == JobStatus::needs_hole_review || s == JobStatus::cancel_requested;
}

// A member read as a whole number: missing, null or 0 give the default; a member that cannot be read throws.
long long whole_or(const json& obj, const char* key, long long fallback) {
  if (!obj.is_object() || !obj.contains(key) || !common::json_truthy(obj.at(key))) return fallback;
  const auto v = common::json_whole_number(obj.at(key));
  if (!v) throw NestJobControllerError(std::string("Invalid whole number in ") + key + ".");
  return *v == 0 ? fallback : *v;
}

// An object member that may be missing or false; anything else that is not an object throws.
json object_or_empty(const json& obj, const char* key) {
  if (!obj.contains(key) || !common::json_truthy(obj.at(key))) return json::object();
  if (!obj.at(key).is_object()) throw NestJobControllerError(std::string("Invalid ") + key + " in the job record.");
  return obj.at(key);
}

std::string title_case(std::string text) {
  bool in_word = false;
  for (char& c : text) {
    if (c == '_') c = ' ';
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter)
      c = in_word ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    in_word = letter;
  }
  return text;
}

// Every request ends as soon as the controller is told to stop, so closing never waits for one.
net::RequestOptions request_options(const std::vector<std::pair<std::string, std::string>>& headers, double timeout,
                                    const ThreadEvent& stop) {
  net::RequestOptions o;
  o.keep_going = [&stop] { return !stop.is_set(); };
  for (const auto& [k, v] : headers) o.headers.push_back({k, v});
  o.timeouts = net::Timeouts::seconds(timeout);
  o.timeouts.total.reset();
  return o;
}

[[noreturn]] void throw_refusal(const net::Response& r) {
  throw NestJobControllerError(job_http_error_text(r.status, r.body));
}

}  // namespace

std::string job_http_error_text(long status, const std::string& body) {
  std::string detail = common::replace_invalid_utf8(body);
  if (common::utf8_length(detail) > 1000) detail = common::utf8_prefix(detail, 1000) + "\xE2\x80\xA6";
  return "HTTP " + std::to_string(status) + ": " + detail;
}

// ---- ThreadEvent ----

void ThreadEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}
void ThreadEvent::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}
bool ThreadEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}
bool ThreadEvent::wait_for(double seconds) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
}

// ---- construction, start, stop ----

NestJobController::NestJobController(ViewerWindow& w, const json& session_arg, RemoteControllerHooks hooks)
    : window(w),
      root(w.app),
      session(session_arg.is_object() ? session_arg : json::object()),
      hooks_(std::move(hooks)) {
  const json& initial = session.contains("initial_job_status") ? session["initial_job_status"] : json();
  if (initial.is_object()) initial_job_status = initial;
  job_id = text_of(required(session, "job_id"));
  // The id becomes a folder name and part of every URL.
  if (!_valid_job_id(job_id)) throw NestJobControllerError("Invalid Stage 10 job ID.");
  server_url = text_of(required(session, "server_url"));
  while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  headers = {{"x-api-key", text_of(required(session, "api_key"))}, {"x-hwid", text_of(required(session, "hwid"))}};
  source_svg = resolve_path(text_of(required(session, "source_svg")));
  const fs::path requested = resolve_path(text_of(required(session, "output_directory")));
  output_directory = usable_folder(requested) ? requested : downloads_fallback();
  window.output_directory = output_directory.string();
  cache_directory = source_svg.parent_path() / "remote_ui_cache" / job_id / "verified";
  fs::create_directories(cache_directory);
  if (session.contains("active_job_receipt")) {
    const std::string r = text_of(session["active_job_receipt"]);
    if (!r.empty() && r != "." && !session["active_job_receipt"].is_null()) active_job_receipt = resolve_path(r);
  }
  _queued_since = _monotonic();
}

NestJobController::~NestJobController() {
  *alive_ = false;
  stop_event.set();
  _join_workers();
  if (thread.joinable()) thread.join();
}

RemoteControllerFactory NestJobController::factory(RemoteControllerHooks hooks) {
  return [hooks](ViewerWindow& w, const json& s) -> std::unique_ptr<RemoteJobController> {
    return std::make_unique<NestJobController>(w, s, hooks);
  };
}

std::string NestJobController::last_status() const {
  std::lock_guard lock(status_mutex_);
  return last_status_;
}
void NestJobController::set_last_status(const std::string& status) {
  std::lock_guard lock(status_mutex_);
  last_status_ = status;
}

double NestJobController::_monotonic() const {
  if (hooks_.monotonic) return hooks_.monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
void NestJobController::_sleep(double seconds) const {
  if (hooks_.sleep) return hooks_.sleep(seconds);
  // A stop ends the pause, so a closing window never waits out a back-off.
  stop_event.wait_for(seconds);
}
void NestJobController::_post(std::function<void()> fn) {
  // A step posted by a worker may run after the window and its controller are gone.
  if (root)
    root->post([alive = alive_, fn = std::move(fn)] {
      if (*alive) fn();
    });
}

void NestJobController::start() {
  _prepare_window_for_remote_run(window.settings);
  if (initial_job_status) {
    _sync_elapsed_from_job(*initial_job_status);
    _prime_status_from_job(*initial_job_status);
    _sync_cpu_coordination(*initial_job_status);
  } else {
    window.progress_label.configure("-text", std::string("0.0% ") + kDash + " connected to Stage 10 server");
  }
  _start_elapsed_tick();
  thread = std::thread([this] { _run_with_initial_hydration(); });
}

void NestJobController::stop() { stop_event.set(); }

void NestJobController::_run_with_initial_hydration() {
  if (initial_job_status) {
    const json& job = *initial_job_status;
    std::string status = job.contains("status") && common::json_truthy(job["status"]) ? text_of(job["status"]) : "";
    std::transform(status.begin(), status.end(), status.begin(), [](unsigned char c) { return std::toupper(c); });
    if (common::job_status_of(status) == JobStatus::completed) {
      set_last_status(status);
      window.running = false;
      _sync_elapsed_from_job(job);
      // An ended job has nothing to cancel, while its result loads too.
      _post([this] { window.cancel_button.configure("-state", "disabled"); });
      // Terminal only once the result it shows has been asked for: whoever waits for the end sees the load.
      _hydrate_completed_result();
      terminal = true;
      _post([this] { _enable_terminal_rerun_controls(); });
      return;
    }
    if (job.contains("live_snapshot") && job["live_snapshot"].is_object()) {
      try {
        _hydrate_live_snapshot(job["live_snapshot"]);
      } catch (const std::exception&) {}
    }
  }
  _run();
}

void NestJobController::_prepare_window_for_remote_run(const geometry::Settings& active_settings) {
  ViewerWindow& w = window;
  w.settings = active_settings;
  w.active_part_in_part = active_settings.enable_part_in_part;
  w.active_common_line = active_settings.enable_common_line;
  w.running = true;
  w.local_run.worker_mode = true;
  w.search_started_at.store(w.now());
  if (initial_job_status) _sync_elapsed_from_job(*initial_job_status);
  w.completed_plans = 0;
  w.live_best.reset();
  w.live_history_items.clear();
  w.final_result.reset();
  w.last_export_bundle.reset();
  if (w.model) w.model->clear();
  w.local_run.clear_progress();
  w.progress_bar.configure({{"-maximum", 1000}, {"-value", 0}});
  w.progress_label.configure("-text", std::string("0.0% ") + kDash + " fresh Stage 10 server job queued");
  w.status_label.configure(
      {{"-text", "Job " + job_id + " queued " + kDash + " waiting for nesting worker..."}, {"-fg", GREEN}});
  w.cancel_button.configure({{"-state", "normal"}, {"-text", "Cancel Server Job"}});
  w.show_cancel_button(true);
  w.restart_button.configure(
      {{"-state", "disabled"}, {"-text", "Run with Applied Settings\nStart a new global optimization"}});
  w.review_holes_button.configure("-state", "disabled");
  w.review_holes_button.set_command([this] { open_hole_review(); });
  w.part_in_part_checkbox.configure("-state", "disabled");
  w.common_line_checkbox.configure("-state", "disabled");
  w.open_output_button.configure("-state", "disabled");
  w.refresh_all_views();
  w.update_elapsed_label();
}

fs::path NestJobController::_ensure_output_directory_available() {
  if (usable_folder(output_directory)) return output_directory;
  output_directory = downloads_fallback();
  const std::string text = output_directory.string();
  _post([this, text] { window.output_directory = text; });
  return output_directory;
}

// ---- follow loop ----

void NestJobController::_run() {
  _ensure_queue_delivery();
  std::optional<long long> revision;
  int failures = 0;
  while (!stop_event.is_set()) {
    if (cancel_requested.is_set()) _send_cancel(job_id);
    json job;
    StatusLine line;
    long long record_revision = 0;
    try {
      const std::string query =
          revision ? "wait_seconds=20&after_revision=" + std::to_string(*revision) : std::string("wait_seconds=0");
      const json reply = _json_request("GET", "/vizadazu/jobs/" + job_id + "/status?" + query, std::nullopt, 35.0);
      if (!reply.contains("job") || !reply["job"].is_object())
        throw NestJobControllerError("Server returned an invalid job status.");
      job = reply["job"];
      // A member of the wrong type counts as a failed request, before anything of the record is used.
      line = _status_line(job);
      record_revision = whole_or(job, "revision", 0);
      if (const long long parts = whole_or(job, "expected_part_count", 0); parts > 0) job_part_count = parts;
    } catch (const std::exception& e) {
      ++failures;
      _ui_status("Server connection interrupted", "Retry " + std::to_string(failures) + ": " + e.what(), 0.0,
                 STATUS_AMBER);
      _sleep(std::min(10.0, 1.25 * failures));
      continue;
    }
    failures = 0;
    _sync_elapsed_from_job(job);
    try {
      if (window.job_route) {
        window.job_route->update_from_job(job);
        _post([this] { window.refresh_job_route_view(); });
      }
    } catch (const std::exception&) {}
    revision = record_revision;
    const std::string status = line.status;
    set_last_status(status);
    if (common::job_status_of(status) == JobStatus::needs_hole_review) {
      _review_wait_begins();
    } else {
      _review_wait_ends();
      review_closed_unsaved_ = false;
    }
    if (review_closed_unsaved_)
      _review_still_waiting_status();
    else
      _ui_status(line.message, line.detail, line.ratio, line.colour);
    if (common::job_status_of(status) == JobStatus::queued) {
      std::optional<QueueAdvisory> advisory;
      try {
        advisory = _queue_advisory(job);
      } catch (const std::exception&) {}
      _advisory_shown = advisory.has_value();
      if (advisory)
        _show_queue_advisory(*advisory, line.ratio);
      else
        _post([this] { _hide_blocking_bar(); });
      _handle_queued_watchdog(line.ratio);
    } else {
      _queued_since = _monotonic();
      if (_advisory_shown.exchange(false)) _post([this] { _hide_blocking_bar(); });
    }
    if (job.contains("live_snapshot") && job["live_snapshot"].is_object()) {
      try {
        _hydrate_live_snapshot(job["live_snapshot"]);
      } catch (const LiveSnapshotSuperseded&) {
      } catch (const std::exception& e) {
        _ui_status("Live placement refresh will retry", e.what(), line.ratio, STATUS_AMBER);
      }
    }
    _sync_cpu_coordination(job);
    if (common::job_status_of(status) == JobStatus::needs_hole_review) {
      long long request_revision = 0;
      try {
        request_revision = whole_or(object_or_empty(job, "hole_review"), "request_revision", 0);
      } catch (const std::exception&) {}
      if (request_revision > last_review_revision && !review_open) {
        if (_submit_saved_hole_decisions(request_revision)) {
          revision.reset();
          _sleep(0.2);
          continue;
        }
      }
      _post([this] {
        window.review_holes_button.configure(
            {{"-state", "normal"}, {"-text", "Settings / Review Holes\nConfirm server hole candidates"}});
        window.review_holes_button.set_command([this] { open_hole_review(); });
      });
      _review_request_revision = request_revision;
      if (request_revision > last_review_revision && !review_open && _review_flow_due()) _run_hole_review_flow();
      revision.reset();
      _sleep(0.2);
      continue;
    }
    _post([this] { window.review_holes_button.configure("-state", "disabled"); });
    if (common::is_terminal(common::job_status_of(status))) {
      terminal = true;
      window.running = false;
      _post([this] { window.cancel_button.configure("-state", "disabled"); });
      if (common::job_status_of(status) == JobStatus::completed) {
        _hydrate_completed_result();
      } else if (common::job_status_of(status) == JobStatus::cancelled) {
        _ui_status("Server job cancelled safely", job_id, line.ratio, STATUS_AMBER);
        _clear_active_receipt();
      } else {
        json error;
        try {
          error = object_or_empty(job, "error");
        } catch (const std::exception&) {
          error = json::object();
        }
        const std::string detail =
            error.contains("message") && common::json_truthy(error["message"]) ? text_of(error["message"]) : job_id;
        _ui_status("Server job failed", detail, line.ratio, STATUS_RED);
        _clear_active_receipt();
      }
      _post([this] { _enable_terminal_rerun_controls(); });
      return;
    }
  }
}

NestJobController::StatusLine NestJobController::_status_line(const json& job) {
  StatusLine l;
  l.status = job.contains("status") ? text_of(job["status"]) : common::job_status_key(JobStatus::unknown);
  const std::string phase = job.contains("phase") ? text_of(job["phase"]) : l.status;
  const json progress = object_or_empty(job, "progress");
  double ratio = 0.0;
  if (progress.contains("ratio") && common::json_truthy(progress["ratio"])) {
    const auto r = common::json_real(progress["ratio"]);
    if (!r) throw NestJobControllerError("Invalid progress ratio in the job record.");
    ratio = *r;
  }
  l.ratio = _clamp_ratio(ratio);
  l.message = progress.contains("message") && common::json_truthy(progress["message"]) ? text_of(progress["message"])
                                                                                       : title_case(phase);
  const json attempt = object_or_empty(job, "attempt");
  l.detail = l.status + " | " + phase + " | Attempt " + std::to_string(whole_or(attempt, "number", 0)) + "/" +
             std::to_string(whole_or(attempt, "max_attempts", 1));
  l.colour = is_amber(l.status) ? STATUS_AMBER : GREEN;
  if (common::job_status_of(l.status) == JobStatus::needs_hole_review) l.message = _review_wait_text();
  return l;
}

double NestJobController::_clamp_ratio(double ratio) {
  if (std::isnan(ratio)) return 1.0;
  return std::max(0.0, std::min(1.0, ratio));
}

// ---- queue ----

void NestJobController::_ensure_queue_delivery() {
  if (_queue_delivery_checked || stop_event.is_set()) return;
  _queue_delivery_checked = true;
  try {
    _json_request("POST", "/vizadazu/jobs/" + job_id + "/enqueue", ordered_json::object(), 20.0);
  } catch (const std::exception& e) {
    _ui_status("Server job is saved; Redis delivery will retry", e.what(), 0.04, STATUS_AMBER);
  }
}

void NestJobController::_handle_queued_watchdog(double ratio) {
  const double now = _monotonic();
  if (now - _queued_since < 5.0) return;
  if (now - _last_queue_health_check < 5.0) return;
  _last_queue_health_check = now;
  long long active = 0, pending = 0;
  try {
    const json reply = _json_request("GET", "/vizadazu/queue/health", std::nullopt, 10.0);
    const json queue = object_or_empty(reply, "queue");
    if (queue.contains("active_consumer_count"))
      active = whole_or(queue, "active_consumer_count", 0);
    else
      active = whole_or(queue, "consumer_count", 0);
    pending = whole_or(queue, "pending_count", 0);
  } catch (const std::exception& e) {
    _ui_status(std::string("Queued ") + kDash + " checking the nesting worker", e.what(), ratio, STATUS_AMBER);
    return;
  }
  if (active < 1)
    _ui_status(std::string("Queued ") + kDash + " no active nesting worker detected",
               "Start stage10_server_worker; the persistent job is safe in MongoDB/Redis", ratio, STATUS_AMBER);
  else if (!_advisory_shown)  // the service's advisory says better why the job waits
    _ui_status(std::string("Queued ") + kDash + " server worker connected; waiting for this job",
               "Active workers: " + std::to_string(active) + " | pending queue deliveries: " + std::to_string(pending),
               ratio, CYAN);
}

// ---- transport ----

json NestJobController::_json_request(const std::string& method, const std::string& path,
                                      const std::optional<ordered_json>& payload, double timeout) {
  const std::string url = server_url + path;
  net::check_transport(url);
  net::HttpSession http;
  const net::RequestOptions options = request_options(headers, timeout, stop_event);
  net::Response r;
  if (method == "GET" && !payload)
    r = http.get(url, options);
  else if (method == "POST")
    r = http.post_raw(url, payload ? common::dump_json(*payload, common::request_style()) : std::string(),
                      payload ? "application/json" : "", options);
  else
    throw NestJobControllerError("Unsupported request method " + method + ".");
  if (r.status < 200 || r.status > 299) throw_refusal(r);
  common::check_utf8(r.body, "Server reply");
  const json value = json::parse(r.body);
  if (!value.is_object() || !value.contains("status") || value["status"] != "success")
    throw NestJobControllerError("Server returned an invalid Stage 10 response.");
  return value;
}

std::pair<std::string, NestJobController::ReplyHeaders> NestJobController::_binary_request(const std::string& method,
                                                                                           const std::string& path,
                                                                                           double timeout) {
  if (method != "GET") throw NestJobControllerError("Unsupported request method " + method + ".");
  const std::string url = server_url + path;
  net::check_transport(url);
  net::HttpSession http;
  const net::Response r = http.get(url, request_options(headers, timeout, stop_event));
  if (r.status < 200 || r.status > 299) {
    if (r.status == 409) throw LiveSnapshotSuperseded(common::replace_invalid_utf8(r.body));
    throw_refusal(r);
  }
  ReplyHeaders out;
  for (const net::Header& h : r.headers) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == h.name; });
    if (it != out.end())
      it->second = h.value;
    else
      out.emplace_back(h.name, h.value);
  }
  return {r.body, out};
}

std::string NestJobController::_multipart_filename(const std::string& name) {
  std::string s = common::windows_path_name(name);
  std::replace(s.begin(), s.end(), '"', '_');
  return s;
}

std::string NestJobController::_multipart_body(const std::string& boundary, const Fields& fields, const Files& files) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  for (const auto& [name, file] : files) {
    for (unsigned char c : file.content_type)
      if (c > 0x7F) throw NestJobControllerError("Content type is not ASCII: " + file.content_type);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + _multipart_filename(file.filename) +
            "\"\r\n";
    body += "Content-Type: " + file.content_type + "\r\n\r\n";
    body += file.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

json NestJobController::_multipart_json_request(const std::string& path, const Fields& fields, const Files& files,
                                                double timeout) {
  const std::string boundary = "----MovraStage10" + common::new_uuid4_hex();
  std::string body = _multipart_body(boundary, fields, files);
  const std::string url = server_url + path;
  net::check_transport(url);
  net::RequestOptions options = request_options(headers, timeout, stop_event);
  options.headers.push_back({"Content-Length", std::to_string(body.size())});
  net::HttpSession http;
  const net::Response r = http.post_raw(url, std::move(body), "multipart/form-data; boundary=" + boundary, options);
  if (r.status < 200 || r.status > 299) throw_refusal(r);
  common::check_utf8(r.body, "Server reply");
  const json value = json::parse(r.body);
  if (!value.is_object() || !value.contains("status") || value["status"] != "success")
    throw NestJobControllerError("Server returned an invalid Stage 10 upload response.");
  return value;
}

// ---- status line ----

void NestJobController::_show_status(const std::string& message, const std::string& detail, double ratio,
                                     const std::string& colour) {
  try {
    window.status_label.configure({{"-text", message}, {"-fg", colour}});
    window.progress_label.configure("-text", common::format_fixed(ratio * 100.0, 1) + "% " + kDash + " " + detail);
    window.progress_bar.configure("-value", static_cast<int>(common::round_half_even(ratio * 1000.0)));
    _update_clock();
  } catch (const std::exception&) {}
}

void NestJobController::_ui_status(const std::string& message, const std::string& detail, double ratio,
                                   const std::string& colour) {
  const double r = _clamp_ratio(ratio);
  _post([this, message, detail, r, colour] { _show_status(message, detail, r, colour); });
}

void NestJobController::_prime_status_from_job(const json& job) {
  StatusLine l;
  try {
    l = _status_line(job);
  } catch (const std::exception&) {
    return;
  }
  _show_status(l.message, l.detail, l.ratio, l.colour);
}

void NestJobController::_start_elapsed_tick() {
  if (_elapsed_tick_started.exchange(true)) return;
  auto tick = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak = tick;
  *tick = [this, weak] {
    if (stop_event.is_set()) {
      _elapsed_tick_started = false;
      return;
    }
    try {
      if (window.running) _update_clock();
      auto next = weak.lock();
      if (!next || !root) throw std::runtime_error("no root");
      root->after(1000, [next, alive = alive_] {
        if (*alive) (*next)();
      });
    } catch (const std::exception&) {
      _elapsed_tick_started = false;
    }
  };
  // The tick keeps itself alive through the timer it schedules next.
  if (root)
    root->after(0, [tick, alive = alive_] {
      if (*alive) (*tick)();
    });
}

std::optional<double> NestJobController::_parse_utc_timestamp(const json& value) {
  if (value.is_null()) return std::nullopt;
  std::string raw = common::json_text(value, true);
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  raw.erase(raw.begin(), std::find_if(raw.begin(), raw.end(), not_space));
  raw.erase(std::find_if(raw.rbegin(), raw.rend(), not_space).base(), raw.end());
  if (raw.empty()) return std::nullopt;
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?(?:(Z)|([+-])(\d{2}):?(\d{2}))?$)");
  std::smatch m;
  if (!std::regex_match(raw, m, pattern)) return std::nullopt;
  if (m[8].matched && !m[4].matched) return std::nullopt;
  if ((m[9].matched) && !m[4].matched) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = m[4].matched ? std::stoi(m[4]) : 0;
  tm.tm_min = m[5].matched ? std::stoi(m[5]) : 0;
  tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  const int mday = tm.tm_mday, mon = tm.tm_mon;
  double t = static_cast<double>(timegm(&tm));
  if (tm.tm_mday != mday || tm.tm_mon != mon) return std::nullopt;  // 31 February and the like
  if (m[7].matched) {
    std::string frac = m[7].str();
    frac.resize(6, '0');
    t += std::stoi(frac) / 1e6;
  }
  if (m[9].matched) {
    const int hours = std::stoi(m[10]), minutes = std::stoi(m[11]);
    if (hours > 23 || minutes > 59) return std::nullopt;
    const double offset = hours * 3600.0 + minutes * 60.0;
    t += m[9].str() == "+" ? -offset : offset;
  }
  return t;
}

void NestJobController::_sync_elapsed_from_job(const json& job) {
  if (!job.is_object() || !job.contains("timestamps") || !job["timestamps"].is_object()) return;
  const json& ts = job["timestamps"];
  const auto has_value = [&](const char* key) {
    return ts.contains(key) && !ts[key].is_null() && !(ts[key].is_string() && ts[key].get<std::string>().empty());
  };
  std::optional<double> start;
  bool found = false;
  for (const char* key : {"started_at_utc", "queued_at_utc", "created_at_utc"})
    if (has_value(key)) {
      start = _parse_utc_timestamp(ts[key]);
      found = true;
      break;
    }
  if (!found || !start) return;
  std::string status = job.contains("status") ? text_of(job["status"]) : "";
  std::transform(status.begin(), status.end(), status.begin(), [](unsigned char c) { return std::toupper(c); });
  std::optional<double> end;
  if (common::is_terminal(common::job_status_of(status)))
    for (const char* key : {"completed_at_utc", "updated_at_utc"})
      if (has_value(key)) {
        end = _parse_utc_timestamp(ts[key]);
        break;
      }
  if (!end) end = _utc_now();
  double elapsed = std::max(0.0, *end - *start - _review_wait_seconds());
  elapsed = std::max(elapsed, _last_server_elapsed_seconds.load());
  _last_server_elapsed_seconds = elapsed;
  window.search_started_at.store(window.now() - elapsed);
}

void NestJobController::_sync_cpu_coordination(const json& job) {
  if (!job.is_object() || !job.contains("stage12_cpu_coordination") || !job["stage12_cpu_coordination"].is_object())
    return;
  const json& c = job["stage12_cpu_coordination"];
  long long effective = 0;
  if (c.contains("effective_worker_count") && common::json_truthy(c["effective_worker_count"])) {
    const auto v = common::json_whole_number(c["effective_worker_count"]);
    if (!v) return;
    effective = *v;
  }
  if (effective < 1) return;
  _post([this, effective] {
    try {
      const std::string current = window.settings_stats_label.cget("-text");
      std::vector<std::string> lines;
      size_t pos = 0;
      while (true) {
        const size_t nl = current.find('\n', pos);
        lines.push_back(current.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      bool replaced = false;
      for (std::string& line : lines)
        if (line.rfind("CPU workers", 0) == 0) {
          line = "CPU workers      " + std::to_string(effective);
          replaced = true;
          break;
        }
      if (!replaced) return;
      std::string joined;
      for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
      window.settings_stats_label.configure("-text", joined);
    } catch (const std::exception&) {}
  });
}

double NestJobController::_utc_now() const {
  if (hooks_.utc_now) return hooks_.utc_now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- steps handed on ----

std::pair<long long, long long> NestJobController::_tuple_key(const std::string& key) {
  const size_t colon = key.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("Invalid hole key: " + key);
  long long shape = 0, source = 0;
  if (!common::parse_int(key.substr(0, colon), shape) || !common::parse_int(key.substr(colon + 1), source))
    throw std::invalid_argument("Invalid hole key: " + key);
  return {shape, source};
}

bool NestJobController::_submit_saved_hole_decisions(long long request_revision) {
  try {
    const geometry::DesignDecisions saved = geometry::read_design_decisions(source_svg);
    if (saved.empty()) return false;
    const json reply = _json_request("GET", "/vizadazu/jobs/" + job_id + "/hole-review", std::nullopt, 30.0);
    if (!reply.contains("review") || !reply["review"].is_object()) return false;
    const json& review = reply["review"];
    const long long server_revision = whole_or(review, "request_revision", 0);
    if (server_revision != request_revision) return false;
    std::vector<std::string> candidates;
    if (review.contains("items") && review["items"].is_array())
      for (const json& item : review["items"]) {
        if (!item.is_object()) continue;
        const std::string role = item.contains("role") ? text_of(item["role"]) : "";
        if (role != "candidate_hole") continue;
        const std::string key = item.contains("key") ? common::json_text(item["key"], true) : "";
        if (key.empty()) return false;
        candidates.push_back(key);
      }
    if (candidates.empty()) return false;
    std::vector<std::string> selected;
    for (const std::string& key : candidates) {
      const auto [shape, source] = _tuple_key(key);
      const auto part = saved.find(std::to_string(shape));
      if (part == saved.end()) return false;
      const auto decision = part->second.find(std::to_string(source));
      if (decision == part->second.end()) return false;
      if (decision->second == "usable_hole")
        selected.push_back(key);
      else if (decision->second != "ignored_internal")
        return false;
    }
    std::sort(selected.begin(), selected.end());
    ordered_json answer = {{"request_revision", server_revision},
                           {"selected_usable_keys", selected},
                           {"confirm_all_ignored", selected.empty()}};
    _json_request("POST", "/vizadazu/jobs/" + job_id + "/hole-review", answer, 45.0);
    _review_wait_ends();
    last_review_revision = server_revision;
    _post([this] { window.review_holes_button.configure("-state", "disabled"); });
    _ui_status(std::string("Confirmed holes applied ") + kDash + " server nesting resumed",
               std::to_string(selected.size()) + " approved usable hole(s)", 0.1835, GREEN);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- active-job receipt ----

void NestJobController::_write_active_receipt(const std::string& new_job_id, const std::string& client_request_id) {
  if (!active_job_receipt) return;
  const ordered_json receipt = {
      {"job_id", new_job_id},
      {"client_request_id", client_request_id},
      {"target_software", session.contains("target_software") ? text_of(session["target_software"]) : ""},
      {"output_directory", fs::absolute(output_directory).string()},
      {"local_directory", fs::absolute(source_svg.parent_path()).string()},
      {"created_at", common::local_iso_timestamp()},
      {"visible_ui", "original-vizadazu-remote-controller"}};
  // The client's own store, under its lock: the job this one replaces stays among its earlier jobs. In the
  // order written here, 0600 as the client writes it (the receipt names the user's folders).
  jobs::ActiveJobReceiptStore(*active_job_receipt).save(receipt, false);
}

void NestJobController::_clear_active_receipt() {
  if (!active_job_receipt) return;
  try {
    const jobs::ActiveJobReceiptStore store(*active_job_receipt);
    // An unreadable receipt is left as it is; a readable one loses this job, and the job it replaced (one
    // still waiting for its review, say) is the receipt again.
    if (store.load()) store.clear(job_id);
  } catch (const std::exception&) {}
}

void NestJobController::_enable_terminal_rerun_controls() {
  window.running = false;
  window.cancel_button.configure({{"-state", "disabled"}, {"-text", "Cancel Server Job"}});
  // An ended job has nothing to cancel.
  window.show_cancel_button(false);
  window.restart_button.configure(
      {{"-state", "normal"}, {"-text", "Run with Applied Settings\nStart a new global optimization"}});
  window.restart_button.set_command([this] { request_rerun(); });
  _enable_completed_hole_review_control();
  window.sync_common_line_control();
  window.update_elapsed_label();
}

void NestJobController::_enable_completed_hole_review_control() {
  // After a failed result load the retry stays on offer, whatever schedules the terminal controls next.
  if (_result_load_failed && terminal && common::job_status_of(last_status()) == JobStatus::completed &&
      !result_hydrated) {
    _show_retry_load_face();
    return;
  }
  if (terminal && common::job_status_of(last_status()) == JobStatus::completed && !window.quick_nest_enabled) {
    window.review_holes_button.configure(
        {{"-state", "normal"}, {"-text", "Settings / Review Holes\nChange saved holes, then run again"}});
    window.review_holes_button.set_command([this] { review_completed_holes(); });
  } else {
    window.review_holes_button.configure("-state", "disabled");
    window.review_holes_button.set_command([this] { open_hole_review(); });
  }
}

void NestJobController::review_completed_holes() {
  if (!terminal || common::job_status_of(last_status()) != JobStatus::completed || window.running ||
      window.quick_nest_enabled)
    return;
  window.review_holes(true);
  _enable_completed_hole_review_control();
}

bool NestJobController::_ask_yes_no(const std::string& title, const std::string& question) {
  tk::MessageBoxOptions o;
  o.title = title;
  o.message = question;
  o.icon = "question";
  o.type = "yesno";
  o.parent = window.root.path();
  return tk::message_box(*root, o) == "yes";
}

// ---- user actions ----

bool NestJobController::_send_cancel(const std::string& id) {
  if (_cancel_sent) return true;
  // One sender at a time: the follow loop and the cancel worker never both post it.
  if (_cancel_sending.exchange(true)) return false;
  try {
    ordered_json body = {{"reason", "User cancelled from full VizaDazu UI"}};
    _json_request("POST", "/vizadazu/jobs/" + id + "/cancel", body, 30.0);
    _cancel_sent = true;
  } catch (const std::exception& e) {
    _ui_status("Cancellation will be retried", e.what(), 0.0, STATUS_AMBER);
  }
  _cancel_sending = false;
  return _cancel_sent;
}

void NestJobController::request_cancel() {
  if (terminal || cancel_requested.is_set()) return;
  if (!_ask_yes_no("Cancel server job", "Cancel this Stage 10 server job safely?")) return;
  // The job may have ended while the question was open: then there is nothing left to cancel.
  if (terminal) return;
  _begin_cancel();
}

void NestJobController::_begin_cancel() {
  if (terminal || cancel_requested.is_set()) return;
  cancel_requested.set();
  // A review still open has nothing left to decide.
  if (!_review_window.empty() && tk::winfo_exists(*root, _review_window)) root->call({"destroy", _review_window});
  window.cancel_button.configure({{"-state", "disabled"}, {"-text", "Cancellation requested"}});
  window.status_label.configure({{"-text", "Requesting safe server cancellation..."}, {"-fg", STATUS_AMBER}});
  // Sent at once on its own request, not after the follow loop's long poll returns.
  const std::string id = job_id;
  _start_worker([this, id] {
    while (!stop_event.is_set() && !terminal && !_send_cancel(id))
      if (stop_event.wait_for(1.0)) return;
  });
}

bool NestJobController::confirm_close() {
  if (terminal) return true;
  return _ask_yes_no("Close Zudi Doda",
                     "Close only this window?\n\nThe durable server job will continue. Movra can recover it later.");
}

}  // namespace movra::viewer
