#include "client/zudidoda/job_inbox_callbacks.hpp"

#include <filesystem>
#include <thread>

#include "client/account/service_key.hpp"
#include "client/account/vizadazu_project.hpp"
#include "client/window/client_popups.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/zudidoda/viewer_launch_hook.hpp"
#include "client/zudidoda/job_submission.hpp"
#include "client/zudidoda/viewer_processes.hpp"
#include "common/atomic_file.hpp"
#include "common/job_status.hpp"
#include "common/json_coerce.hpp"
#include "common/local_time.hpp"
#include "jobs/job_inbox.hpp"
#include "jobs/job_index.hpp"
#include "tk/widget.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

MainWindowBoxes g_boxes;

JobInboxCallbackEnv make_default_env() {
  JobInboxCallbackEnv e;
  e.ensure_project_path = [] { return ensure_vizadazu_project_path(); };
  e.showinfo = [](const std::string& t, const std::string& m) { g_boxes.info(t, m); };
  e.ask_yes_no = [](const std::string& t, const std::string& m) { return g_boxes.yes_no(t, m); };
  e.post_error = [](const std::string& t, const std::string& m) {
    if (tk::App* app = g_boxes.app()) app->post([boxes = g_boxes, t, m] { boxes.modern_error(t, m); });
  };
  e.post_info = [](const std::string& t, const std::string& m, pid_t viewer) {
    tk::App* app = g_boxes.app();
    if (!app) return;
    // The new viewer is another process that comes to the front as it opens: the box goes over it, or it would
    // open behind the window the user is looking at.
    const unsigned long over = viewer > 0 ? viewer_shown_window(viewer, std::chrono::seconds(10)) : 0;
    show_success_popup_over(*app, t, m, over);
  };
  e.cache_root = [] { return jobs::job_cache_root(); };
  return e;
}

std::string text_member(const std::optional<ordered_json>& o, const char* key) {
  if (!o || !o->is_object() || !o->contains(key)) return "";
  return common::json_text((*o)[key], true);
}

ordered_json settings_of(const ordered_json& job) {
  if (job.is_object() && job.contains("settings") && job["settings"].is_object()) return job["settings"];
  return ordered_json::object();
}

// The parts the service created the job for (0 when the row does not say).
long long part_count_of(const ordered_json& job) {
  if (!job.is_object() || !job.contains("counts") || !job["counts"].is_object()) return 0;
  const ordered_json& counts = job["counts"];
  if (!counts.contains("expected_part_count")) return 0;
  return common::json_whole_number(counts["expected_part_count"]).value_or(0);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

jobs::JobIndex& local_store() {
  static auto* store = new jobs::JobIndex(job_submission_env().local_index_file());
  return *store;
}

ordered_json receipt_for(const jobs::SubmittedNestJob& s, const std::string& target_software,
                         const std::string& output_directory, const char* visible_ui) {
  return {{"job_id", s.job_id},
          {"client_request_id", s.client_request_id},
          {"target_software", target_software},
          {"output_directory", output_directory},
          {"local_directory", s.local_directory.string()},
          {"created_at", common::local_iso_timestamp()},
          {"visible_ui", visible_ui}};
}

ViewerLaunchRequest launch_request(const std::string& project_path, const jobs::SubmittedNestJob& submitted,
                                   const std::string& output_directory, const ordered_json& settings,
                                   const std::string& target_software) {
  JobSubmissionEnv& env = job_submission_env();
  ViewerLaunchRequest r;
  r.project_path = project_path;
  r.runtime_executable = env.runtime_executable();
  r.submitted_job = submitted;
  r.server_url = env.server_url();
  r.api_key = env.api_key();
  r.hwid = env.hwid();
  r.output_directory = output_directory;
  r.settings = settings;
  r.target_software = target_software;
  r.active_job_receipt = fs::absolute(env.active_job_file()).string();
  return r;
}

// Starts the worker; when no thread can be made the lock is given back at once.
void start_worker(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    job_open_lock().store(false);
    throw;
  }
}

bool take_open_lock() {
  bool expected = false;
  if (job_open_lock().compare_exchange_strong(expected, true)) return true;
  job_inbox_callback_env().showinfo("Zudi Doda Jobs", "Another Zudi Doda window is already opening.");
  return false;
}

}  // namespace

JobInboxCallbackEnv& job_inbox_callback_env() {
  static JobInboxCallbackEnv* env = new JobInboxCallbackEnv(make_default_env());
  return *env;
}

std::atomic<bool>& job_open_lock() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::unique_ptr<jobs::NestJobClient> job_client_factory() {
  JobSubmissionEnv& env = job_submission_env();
  const std::string key = env.api_key();
  if (key.empty()) throw jobs::NestJobClientError("A valid service key is required for Zudi Doda jobs.");
  return std::make_unique<jobs::NestJobClient>(env.server_url(), key, env.hwid(), nullptr, env.client_options());
}

std::string _default_download_directory() { return job_submission_env().output_folder(); }

std::optional<ordered_json> _find_local_record(const std::string& job_id, const ordered_json& job) {
  JobSubmissionEnv& env = job_submission_env();
  jobs::LocalJobDiscovery d;
  d.job_id = job_id;
  d.active_receipt = jobs::ActiveJobReceiptStore(env.active_job_file()).load();
  d.work_root = fs::absolute(env.work_root());
  if (job.is_object() && job.contains("settings")) d.fallback_settings = job["settings"];
  d.fallback_output_directory = _default_download_directory();
  return local_store().discover(d);
}

jobs::SubmittedNestJob _submitted_from_record(const std::string& job_id, const std::optional<ordered_json>& record) {
  if (!record || !record->is_object())
    throw jobs::NestJobClientError(
        "This job's prepared local geometry is unavailable on this computer. Download Files still works for "
        "completed jobs.");
  const fs::path folder = fs::absolute(fs::path(text_member(record, "local_directory"))).lexically_normal();
  const fs::path svg = folder / "input.svg", manifest_path = folder / "source_manifest.json",
                 client_job = folder / "job.json";
  for (const fs::path& p : {svg, manifest_path, client_job}) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) throw jobs::NestJobClientError("Prepared local package is missing: " + p.string());
  }
  ordered_json manifest;
  try {
    std::string text = common::read_file(manifest_path);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    manifest = ordered_json::parse(text);
  } catch (const std::exception& e) {
    throw jobs::NestJobClientError(std::string("Prepared source manifest could not be read: ") + e.what());
  }
  if (!manifest.is_object()) throw std::runtime_error("Prepared source manifest is not a JSON object.");
  auto count = [&](const char* key) -> long long {
    if (!manifest.contains(key) || !common::json_truthy(manifest[key])) return 1;
    std::optional<long long> n = common::json_whole_number(manifest[key]);
    if (!n) throw std::runtime_error(std::string("Prepared source manifest has an invalid ") + key + ".");
    return *n;
  };
  jobs::SubmittedNestJob s;
  s.job_id = job_id;
  s.client_request_id = text_member(record, "client_request_id");
  if (s.client_request_id.empty()) s.client_request_id = folder.filename().string();
  s.local_directory = folder;
  s.source_svg = svg;
  s.source_manifest = manifest_path;
  s.client_job = client_job;
  s.expected_part_count = count("expected_part_count");
  s.design_count = count("design_count");
  return s;
}

void _open_worker(ClientUI&, ordered_json job, std::optional<ordered_json> record, std::string project_path) {
  try {
    JobSubmissionEnv& env = job_submission_env();
    const std::string job_id = text_member(job, "job_id");
    ordered_json settings = settings_of(job);
    jobs::SubmittedNestJob submitted;
    if (record && record->is_object()) {
      if (settings.empty() && record->contains("settings") && (*record)["settings"].is_object())
        settings = (*record)["settings"];
      submitted = _submitted_from_record(job_id, record);
    } else {
      auto client = job_client_factory();
      submitted = client->materialize_input_package(job_id, fs::absolute(job_inbox_callback_env().cache_root()));
      jobs::LocalJobRegistration reg;
      reg.job_id = submitted.job_id;
      reg.client_request_id = submitted.client_request_id;
      reg.local_directory = submitted.local_directory;
      reg.settings = settings;
      reg.output_directory = _default_download_directory();
      record = local_store().register_job(reg);
    }
    const std::string target_software = text_member(record, "target_software");
    const std::string output_directory = _default_download_directory();
    jobs::ActiveJobReceiptStore store(fs::absolute(env.active_job_file()));
    const std::string status = upper(text_member(job, "status"));
    if (common::is_terminal(common::job_status_of(status)))
      store.clear(submitted.job_id);
    else
      store.save(receipt_for(submitted, target_software, output_directory, "job-inbox-existing-vizadazu-ui"));
    ViewerLaunchRequest req = launch_request(project_path, submitted, output_directory, settings, target_software);
    req.initial_job_status = job;
    launch_viewer(req);
  } catch (const std::exception& e) {
    job_inbox_callback_env().post_error("Open Zudi Doda Job", e.what());
  }
  job_open_lock().store(false);
}

void _rerun_worker(ClientUI& ui, ordered_json job, std::optional<ordered_json> record, std::string project_path) {
  try {
    JobSubmissionEnv& env = job_submission_env();
    auto client = job_client_factory();
    std::optional<ordered_json> local_record = record;
    ordered_json settings = settings_of(job);
    const std::string job_id = text_member(job, "job_id");
    if (!local_record || !local_record->is_object()) {
      jobs::SubmittedNestJob cached =
          client->materialize_input_package(job_id, fs::absolute(job_inbox_callback_env().cache_root()));
      jobs::LocalJobRegistration reg;
      reg.job_id = cached.job_id;
      reg.client_request_id = cached.client_request_id;
      reg.local_directory = cached.local_directory;
      reg.settings = settings;
      reg.output_directory = _default_download_directory();
      local_record = local_store().register_job(reg);
    } else if (settings.empty()) {
      settings = local_record->contains("settings") && (*local_record)["settings"].is_object()
                     ? (*local_record)["settings"]
                     : ordered_json::object();
    }
    const std::string target_software = text_member(local_record, "target_software");
    const std::string output_directory = _default_download_directory();
    jobs::RerunFromLocalPackageArgs a;
    a.parent_job_id = job_id;
    a.local_directory = text_member(local_record, "local_directory");
    a.settings = settings;
    a.target_software = target_software;
    a.work_root = fs::absolute(env.work_root());
    a.client_version = env.client_version ? env.client_version() : ui.state().CURRENT_VERSION;
    a.max_attempts = 2;
    a.parent_part_count = part_count_of(job);
    const jobs::SubmittedNestJob submitted = client->rerun_from_local_package(a);
    jobs::LocalJobRegistration reg;
    reg.job_id = submitted.job_id;
    reg.client_request_id = submitted.client_request_id;
    reg.local_directory = submitted.local_directory;
    reg.settings = settings;
    reg.target_software = target_software;
    reg.output_directory = output_directory;
    reg.parent_job_id = job_id;
    local_store().register_job(reg);
    jobs::ActiveJobReceiptStore(fs::absolute(env.active_job_file()))
        .save(receipt_for(submitted, target_software, output_directory, "job-inbox-rerun-vizadazu-ui"));
    const LaunchedViewer viewer =
        launch_viewer(launch_request(project_path, submitted, output_directory, settings, target_software));
    job_inbox_callback_env().post_info("Zudi Doda Job Started", "Fresh remote job created:\n\n" + submitted.job_id,
                                       viewer.process_id);
  } catch (const std::exception& e) {
    job_inbox_callback_env().post_error("Run Zudi Doda Job Again", e.what());
  }
  job_open_lock().store(false);
}

void _launch_existing_job(ClientUI& ui, const ordered_json& job, const std::optional<ordered_json>& record) {
  g_boxes.bind(ui.app());
  const std::string project_path = job_inbox_callback_env().ensure_project_path();
  if (project_path.empty()) return;
  if (!take_open_lock()) return;
  ClientUI* u = &ui;
  start_worker([u, job, record, project_path] { _open_worker(*u, job, record, project_path); });
}

void _rerun_inbox_job(ClientUI& ui, const ordered_json& job, const std::optional<ordered_json>& record) {
  g_boxes.bind(ui.app());
  JobInboxCallbackEnv& env = job_inbox_callback_env();
  if (!env.ask_yes_no("Run Zudi Doda Job Again", "Create a fresh remote job from " + text_member(job, "job_id") +
                                                     "?\n\nThe previous job and result will remain unchanged."))
    return;
  const std::string project_path = env.ensure_project_path();
  if (project_path.empty()) return;
  if (!take_open_lock()) return;
  ClientUI* u = &ui;
  start_worker([u, job, record, project_path] { _rerun_worker(*u, job, record, project_path); });
}

void open_job_inbox(ClientUI& ui) {
  g_boxes.bind(ui.app());
  if (job_submission_env().api_key().empty()) {
    job_inbox_callback_env().showinfo("Zudi Doda Jobs", "Please enter a valid service key first.");
    return;
  }
  static jobs::JobInbox* inbox = nullptr;
  if (!inbox) {
    ClientUI* u = &ui;
    jobs::JobInboxArgs a;
    a.parent = ".";
    a.client_factory = [] { return job_client_factory(); };
    a.local_store = &local_store();
    a.open_job_callback = [u](const ordered_json& job, const std::optional<ordered_json>& rec) {
      _launch_existing_job(*u, job, rec);
    };
    a.rerun_job_callback = [u](const ordered_json& job, const std::optional<ordered_json>& rec) {
      _rerun_inbox_job(*u, job, rec);
    };
    a.find_local_record = [](const std::string& id, const ordered_json& job) { return _find_local_record(id, job); };
    a.default_download_directory = [] { return _default_download_directory(); };
    inbox = new jobs::JobInbox(ui.app(), std::move(a));
  }
  inbox->open();
}

}  // namespace movra::client
