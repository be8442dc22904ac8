#include "client/zudidoda/job_submission.hpp"

#include <filesystem>

#include "client/account/machine_id.hpp"
#include "client/account/output_folder.hpp"
#include "client/account/service_key.hpp"
#include "client/convert/upload_sources.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_popups.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/laser_progress.hpp"
#include "client/window/service_http.hpp"
#include "client/zudidoda/server_hole_review.hpp"
#include "client/zudidoda/item_specs.hpp"
#include "client/zudidoda/job_monitor.hpp"
#include "client/zudidoda/job_resume.hpp"
#include "client/zudidoda/viewer_launch_hook.hpp"
#include "common/local_time.hpp"
#include "geometry/geometry_preflight.hpp"
#include "jobs/job_index.hpp"
#include "platform/paths.hpp"
#include "tk/worker_question.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

JobSubmissionEnv make_default_env() {
  JobSubmissionEnv e;
  e.server_url = [] { return SERVER_URL(); };
  e.api_key = [] { return user_api_key().value_or(""); };
  e.hwid = [] { return get_machine_id(); };
  e.output_folder = [] { return get_output_folder(); };
  e.runtime_executable = [] { return platform::executable_path().string(); };
  e.active_job_file = [] { return jobs::active_job_receipt_file(); };
  e.local_index_file = [] { return jobs::job_index_file(); };
  e.work_root = [] { return jobs::server_jobs_root(); };
  e.client_options = [] { return jobs::NestJobClientOptions{}; };
  e.preflight_asker = [](ClientUI& ui) -> jobs::DisconnectedPartsAsker {
    tk::App* app = &ui.app();
    return [app](long long copies, long long parts, const nlohmann::ordered_json& designs) {
      std::vector<geometry::AffectedDesign> list;
      for (const auto& d : designs)
        list.push_back({d.value("design_index", 0LL), d.value("display_name", std::string()), d.value("quantity", 0LL),
                        d.value("parts_per_copy", 0LL), d.value("total_parts", 0LL)});
      auto ask = geometry::asker_from_yes_no(
          [app](const std::string& t, const std::string& m) { return tk::ask_yes_no_from_worker(*app, t, m); });
      return ask(copies, parts, list);
    };
  };
  return e;
}

// A day without a change is long past any submission's own steps.
constexpr std::chrono::hours kAbandonedAfter{24};

// Before a new package is made: those of earlier submissions that no job took, and leftovers of killed ones.
void sweep_abandoned_packages(JobSubmissionEnv& env, const fs::path& work_root) {
  try {
    const auto receipt = jobs::ActiveJobReceiptStore(fs::absolute(env.active_job_file())).load();
    jobs::JobIndex(env.local_index_file()).sweep_abandoned(work_root, receipt, kAbandonedAfter);
  } catch (const std::exception&) {
    // The sweep only frees room; the submission goes on without it.
  }
}

// The package folder of this submission, with its download, until a job takes it.
void remove_untaken_package(const std::optional<fs::path>& package) {
  if (!package) return;
  std::error_code ec;
  fs::remove_all(*package, ec);
  fs::remove(fs::path(package->string() + ".zip"), ec);
}

// The main client's error window, posted; through the shell's hook when it is set.
void post_error(tk::App& app, const std::string& title, const std::string& message) {
  app.post([&app, title, message] {
    if (client_ui_hooks().show_modern_error)
      client_ui_hooks().show_modern_error(title, message);
    else
      show_modern_error(app, title, message);
  });
}

}  // namespace

std::mutex& job_monitor_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

JobSubmissionEnv& job_submission_env() {
  static JobSubmissionEnv* env = new JobSubmissionEnv(make_default_env());
  return *env;
}

void install_geometry_preflight() {
  jobs::set_default_run_preflight([](const fs::path& job, const fs::path& result, const std::string& decision,
                                     const jobs::DisconnectedPartsAsker& ask) {
    geometry::DisconnectedPartsAsker g;
    if (ask)
      g = [ask](long long copies, long long parts, const std::vector<geometry::AffectedDesign>& designs) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& d : designs)
          list.push_back({{"design_index", d.design_index},
                          {"display_name", d.display_name},
                          {"quantity", d.quantity},
                          {"parts_per_copy", d.parts_per_copy},
                          {"total_parts", d.total_parts}});
        return ask(copies, parts, list);
      };
    return geometry::run_preflight(job, result, decision, g);
  });
}

nlohmann::ordered_json _submission_receipt(const jobs::SubmittedNestJob& submitted, LaserProgram target_software,
                                           const std::string& output_directory) {
  return {{"job_id", submitted.job_id},
          {"client_request_id", submitted.client_request_id},
          {"target_software", laser_program_key(target_software)},
          {"output_directory", output_directory},
          {"local_directory", submitted.local_directory.string()},
          {"created_at", common::local_iso_timestamp()},
          {"visible_ui", "original-vizadazu-remote-controller"}};
}

void worker_prepare_submit_and_open_zudi_doda(ClientUI& ui, ZudiDodaStart start) {
  tk::App& app = ui.app();
  ClientUI* u = &ui;
  std::unique_lock<std::mutex> lock(job_monitor_lock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    post_error(app, "Zudi Doda Job Already Active", "Movra is already opening or monitoring a Zudi Doda job.");
    app.post([u] { set_true_shape_button(*u, "\U0001F9E0 TRUE-SHAPE", true); });
    return;
  }
  JobSubmissionEnv& env = job_submission_env();
  laser_progress_start("Movra \u2014 Zudi Doda");
  std::optional<std::string> edited_temp_root;
  std::optional<fs::path> package;
  try {
    std::vector<nlohmann::ordered_json> item_specs = build_item_specs(start.target_paths, start.item_w);
    const fs::path work_root = fs::absolute(env.work_root());
    sweep_abandoned_packages(env, work_root);
    MaterializedSources sources =
        materialize_job_sources(start.target_paths, item_specs, &start.frozen_rasters, work_root.string());
    edited_temp_root = sources.temp_root;
    item_specs = sources.effective_specs;
    const long long total_parts = item_specs_total_parts(item_specs);
    laser_progress_update_ratio(
        0.01, "Freezing the complete Movra job",
        std::to_string(start.target_paths.size()) + " design(s), " + std::to_string(total_parts) + " total part(s)");
    jobs::NestJobClient client(env.server_url(), env.api_key(), env.hwid(), nullptr, env.client_options());
    laser_progress_update_ratio(0.02, "Checking nesting service",
                                "The full UI opens only after a controlled server worker is ready");
    client.get_queue_health();
    const std::string output_directory = env.output_folder();
    const std::string target_key = laser_program_key(start.target_software);
    jobs::PrepareAndSubmitArgs args;
    for (const auto& p : sources.effective_paths) args.source_paths.emplace_back(p);
    args.item_specs = item_specs;
    args.sheet_width_mm = start.sheet_w;
    args.sheet_height_mm = start.sheet_h;
    args.item_width_mm = start.item_w;
    args.settings = start.settings_for_job.to_json();
    args.target_software = target_key;
    args.movra_output_folder = output_directory;
    args.work_root = work_root;
    args.client_version = env.client_version ? env.client_version() : ui.state().CURRENT_VERSION;
    args.max_attempts = 2;
    args.vizadazu_project_path = fs::path(start.project_path);
    args.nesting_engine_path = fs::path(env.runtime_executable());
    if (env.preflight_asker) args.ask_disconnected_parts = env.preflight_asker(ui);
    args.client_request_id = jobs::new_client_request_id();
    package = work_root / *args.client_request_id;
    const jobs::SubmittedNestJob submitted = client.prepare_and_submit(args);

    const fs::path receipt_path = fs::absolute(env.active_job_file());
    jobs::ActiveJobReceiptStore(receipt_path)
        .save(_submission_receipt(submitted, start.target_software, output_directory));
    package.reset();  // the job's now, named by its receipt: resumed and reopened from here
    jobs::LocalJobRegistration reg;
    reg.job_id = submitted.job_id;
    reg.client_request_id = submitted.client_request_id;
    reg.local_directory = submitted.local_directory;
    reg.settings = start.settings_for_job.to_json();
    reg.target_software = target_key;
    reg.output_directory = output_directory;
    jobs::JobIndex(env.local_index_file()).register_job(reg);
    laser_progress_update_ratio(0.055, "Server job queued", "Opening Zudi Doda for job " + submitted.job_id);

    ViewerLaunchRequest req;
    req.project_path = start.project_path;
    req.runtime_executable = env.runtime_executable();
    req.submitted_job = submitted;
    req.server_url = env.server_url();
    req.api_key = env.api_key();
    req.hwid = env.hwid();
    req.output_directory = output_directory;
    req.settings = start.settings_for_job.to_json();
    req.target_software = target_key;
    req.active_job_receipt = receipt_path.string();
    const LaunchedViewer launched = launch_viewer(req);
    laser_progress_update_ratio(
        0.08, "Zudi Doda opened",
        "Job " + submitted.job_id + " is attached to server worker; UI PID " + std::to_string(launched.process_id));
    laser_progress_finish(true, "Zudi Doda opened");
    app.post([u] { set_true_shape_button(*u, "\u2705 VIZADAZU OPEN", true, std::string(COLOR_VIEWER_OPEN)); });
  } catch (const std::exception& e) {
    const std::string message = e.what();
    laser_progress_finish(false, "Could not open Zudi Doda");
    post_error(app, "Zudi Doda Failed", message);
    app.post([u] { set_true_shape_button(*u, "\U0001F9E0 TRUE-SHAPE", true, std::string(COLOR_NESTING_TEXT)); });
  } catch (...) {
    laser_progress_finish(false, "Could not open Zudi Doda");
    post_error(app, "Zudi Doda Failed", "Unknown error");
    app.post([u] { set_true_shape_button(*u, "\U0001F9E0 TRUE-SHAPE", true, std::string(COLOR_NESTING_TEXT)); });
  }
  if (edited_temp_root) {
    std::error_code ec;
    fs::remove_all(*edited_temp_root, ec);
  }
  remove_untaken_package(package);
}

void _worker_prepare_and_submit_zudi_doda(ClientUI& ui, std::vector<std::string> target_paths, double sheet_w,
                                          double sheet_h, double item_w, LaserProgram target_software,
                                          ZudiDodaSettings settings_for_job,
                                          std::optional<FrozenRasters> frozen_rasters) {
  tk::App& app = ui.app();
  ClientUI* u = &ui;
  std::unique_lock<std::mutex> lock(job_monitor_lock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    post_error(app, "Zudi Doda Job Already Active", "Movra is already monitoring a Zudi Doda job.");
    app.post([u] { set_true_shape_button(*u, "\U0001F9E0 TRUE-SHAPE", true); });
    return;
  }
  JobSubmissionEnv& env = job_submission_env();
  auto cancel_event = std::make_shared<std::atomic<bool>>(false);
  laser_progress_start("Movra \u2014 Zudi Doda", [cancel_event] { cancel_event->store(true); });
  std::optional<std::string> edited_temp_root;
  std::optional<fs::path> package;
  try {
    std::vector<nlohmann::ordered_json> specs = build_item_specs(target_paths, item_w);
    const fs::path work_root = fs::absolute(env.work_root());
    sweep_abandoned_packages(env, work_root);
    if (!frozen_rasters) frozen_rasters = freeze_dirty_working_rasters(target_paths);
    MaterializedSources sources = materialize_job_sources(target_paths, specs, &*frozen_rasters, work_root.string());
    edited_temp_root = sources.temp_root;
    laser_progress_update_ratio(0.01, "Freezing the complete Movra job",
                                std::to_string(target_paths.size()) + " design(s), " +
                                    std::to_string(item_specs_total_parts(sources.effective_specs)) + " total part(s)");
    jobs::NestJobClient client(env.server_url(), env.api_key(), env.hwid(), nullptr, env.client_options());
    const std::string output_directory = env.output_folder();
    const std::string target_key = laser_program_key(target_software);
    jobs::PrepareAndSubmitArgs args;
    for (const auto& p : sources.effective_paths) args.source_paths.emplace_back(p);
    args.item_specs = sources.effective_specs;
    args.sheet_width_mm = sheet_w;
    args.sheet_height_mm = sheet_h;
    args.item_width_mm = item_w;
    args.settings = settings_for_job.to_json();
    args.target_software = target_key;
    args.movra_output_folder = output_directory;
    args.work_root = work_root;
    args.client_version = env.client_version ? env.client_version() : ui.state().CURRENT_VERSION;
    args.max_attempts = 2;
    args.client_request_id = jobs::new_client_request_id();
    package = work_root / *args.client_request_id;
    const jobs::SubmittedNestJob submitted = client.prepare_and_submit(args);
    jobs::ActiveJobReceiptStore store(fs::absolute(env.active_job_file()));
    store.save({{"job_id", submitted.job_id},
                {"client_request_id", submitted.client_request_id},
                {"target_software", target_key},
                {"output_directory", output_directory},
                {"local_directory", submitted.local_directory.string()},
                {"created_at", common::local_iso_timestamp()}});
    package.reset();
    jobs::LocalJobRegistration reg;
    reg.job_id = submitted.job_id;
    reg.client_request_id = submitted.client_request_id;
    reg.local_directory = submitted.local_directory;
    reg.settings = settings_for_job.to_json();
    reg.target_software = target_key;
    reg.output_directory = output_directory;
    jobs::JobIndex(env.local_index_file()).register_job(reg);
    laser_progress_update_ratio(0.045, "Server job queued", "Job ID: " + submitted.job_id);
    const JobMonitorOutcome outcome =
        monitor_server_job(client, submitted.job_id, output_directory, target_key, *cancel_event,
                           with_hole_review_window(app, job_resume_env().monitor));
    const std::string job_id = submitted.job_id;
    if (outcome.status == common::JobStatus::completed) {
      store.clear(job_id);
      laser_progress_finish(true, "Zudi Doda completed");
      const std::string folder = outcome.result ? outcome.result->extraction_directory.string() : "";
      app.post([job_id, folder] {
        JobResumeEnv& e = job_resume_env();
        e.showinfo("Zudi Doda Completed", "Job " + job_id + " completed successfully.\n\nVerified results:\n" + folder);
        std::error_code ec;
        if (!folder.empty() && fs::is_directory(folder, ec)) e.open_folder(folder);
      });
    } else if (outcome.status == common::JobStatus::cancelled) {
      store.clear(job_id);
      laser_progress_finish(false, "Zudi Doda job cancelled");
      app.post([] { job_resume_env().showinfo("Zudi Doda Cancelled", "The server job was cancelled safely."); });
    } else if (outcome.status == common::JobStatus::failed) {
      store.clear(job_id);
      laser_progress_finish(false, "Zudi Doda job failed");
      post_error(app, "Zudi Doda Failed", outcome.error.empty() ? "Zudi Doda job failed." : outcome.error);
    } else {
      laser_progress_finish(false, "Job paused for hole review");
      app.post([job_id] {
        job_resume_env().showinfo("Hole Review Deferred",
                                  "Job " + job_id +
                                      " remains safely paused on the server. Movra will offer to resume it on "
                                      "the next start.");
      });
    }
  } catch (const std::exception& e) {
    laser_progress_finish(false, "Zudi Doda paused/failed");
    post_error(app, "Zudi Doda", e.what());
  }
  if (edited_temp_root) {
    std::error_code ec;
    fs::remove_all(*edited_temp_root, ec);
  }
  remove_untaken_package(package);
  lock.unlock();
  app.post([u] { set_true_shape_button(*u, "\U0001F9E0 TRUE-SHAPE", true, std::string(COLOR_NESTING_TEXT)); });
}

}  // namespace movra::client
