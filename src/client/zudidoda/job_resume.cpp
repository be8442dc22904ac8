#include "client/zudidoda/job_resume.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "client/window/client_palette.hpp"
#include "client/window/client_popups.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/laser_progress.hpp"
#include "client/zudidoda/server_hole_review.hpp"
#include "client/zudidoda/job_submission.hpp"
#include "client/zudidoda/job_inbox_callbacks.hpp"
#include "common/job_status.hpp"
#include "common/json_coerce.hpp"
#include "platform/process.hpp"
#include "tk/widget.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

MainWindowBoxes g_boxes;

JobResumeEnv make_default_env() {
  JobResumeEnv e;
  e.ask_yes_no = [](const std::string& t, const std::string& m) { return g_boxes.yes_no(t, m); };
  e.showinfo = [](const std::string& t, const std::string& m) { g_boxes.info(t, m); };
  e.show_error = [](const std::string& t, const std::string& m) { g_boxes.modern_error(t, m); };
  e.open_folder = [](const std::string& folder) {
    try {
      platform::open_folder(folder);
    } catch (...) {}  // the folder stays where the box said it is
  };
  e.open_result = [](ClientUI& ui, const ordered_json& job) {
    const std::string id = job.contains("job_id") && job["job_id"].is_string() ? job["job_id"].get<std::string>() : "";
    _launch_existing_job(ui, job, _find_local_record(id, job));
  };
  return e;
}

std::string text_member(const ordered_json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !common::json_truthy(o[key])) return "";
  return common::json_text(o[key], true);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

jobs::ActiveJobReceiptStore receipt_store() {
  return jobs::ActiveJobReceiptStore(fs::absolute(job_submission_env().active_job_file()));
}

void ask_on_ui_thread(ClientUI& ui, const ordered_json& active, const std::string& job_id) {
  JobResumeEnv& env = job_resume_env();
  if (!env.ask_yes_no("Resume Zudi Doda Job", "Movra found an unfinished/recoverable server job:\n\n" + job_id +
                                                  "\n\nResume monitoring, hole review and result download now?"))
    return;
  tk::RoundedButton& b = ui.widgets().btn_true_shape;
  std::array<std::string, 3> before{b.cget("text"), b.cget("state"), b.cget("text_color")};
  set_true_shape_button(ui, "Resuming Server Job...", false);
  ClientUI* u = &ui;
  std::thread([u, active, before] { _worker_resume_zudi_doda(*u, active, before); }).detach();
}

}  // namespace

JobResumeEnv& job_resume_env() {
  static JobResumeEnv* env = new JobResumeEnv(make_default_env());
  return *env;
}

void offer_resume_active_job(ClientUI& ui) {
  g_boxes.bind(ui.app());
  std::optional<ordered_json> active = receipt_store().load();
  if (!active || job_submission_env().api_key().empty()) return;
  const std::string job_id = text_member(*active, "job_id");
  if (job_id.empty()) return;
  ClientUI* u = &ui;
  std::thread([u, a = *active, job_id] { _verify_then_offer(*u, a, job_id); }).detach();
}

void _verify_then_offer(ClientUI& ui, ordered_json active, std::string job_id) {
  // An ended job is forgotten, and the job it had replaced (one still waiting for its review) is checked next.
  for (int checked = 0; checked < 32; ++checked) {  // more than a receipt carries earlier jobs
    std::string current;
    try {
      auto client = job_client_factory();
      const ordered_json reply = client->get_status(job_id, std::nullopt, 0.0);
      current = upper(reply.is_object() && reply.contains("status") ? common::json_text(reply["status"], true) : "");
    } catch (...) {
      return;  // offered again at the next start
    }
    if (!common::is_terminal(common::job_status_of(current))) {
      ClientUI* u = &ui;
      ui.app().post([u, active, job_id] { ask_on_ui_thread(*u, active, job_id); });
      return;
    }
    try {
      receipt_store().clear(job_id);
    } catch (...) {
      return;
    }
    std::optional<ordered_json> next = receipt_store().load();
    if (!next) return;
    const std::string next_id = text_member(*next, "job_id");
    if (next_id.empty() || next_id == job_id) return;
    active = std::move(*next);
    job_id = next_id;
  }
}

void _worker_resume_zudi_doda(ClientUI& ui, ordered_json active_state, std::array<std::string, 3> before) {
  tk::App& app = ui.app();
  ClientUI* u = &ui;
  std::unique_lock<std::mutex> lock(job_monitor_lock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    // The holder may already have posted its last look; only a button still showing our text is given back.
    app.post([u, before] {
      tk::RoundedButton& b = u->widgets().btn_true_shape;
      if (!b.exists() || b.cget("text") != "Resuming Server Job...") return;
      b.configure("text", before[0].empty() ? std::string("\U0001F9E0 TRUE-SHAPE") : before[0]);
      b.configure("state", before[1].empty() ? std::string("normal") : before[1]);
      if (!before[2].empty()) b.configure("text_color", before[2]);
    });
    return;
  }
  JobResumeEnv& env = job_resume_env();
  auto cancel_event = std::make_shared<std::atomic<bool>>(false);
  const std::string job_id = text_member(active_state, "job_id");
  laser_progress_start("Resuming Zudi Doda job " + job_id, [cancel_event] { cancel_event->store(true); });
  try {
    JobSubmissionEnv& senv = job_submission_env();
    jobs::NestJobClient client(senv.server_url(), senv.api_key(), senv.hwid(), nullptr, senv.client_options());
    const JobMonitorOutcome outcome = monitor_server_job(client, job_id, text_member(active_state, "output_directory"),
                                                         text_member(active_state, "target_software"), *cancel_event,
                                                         with_hole_review_window(app, env.monitor));
    if (outcome.status == common::JobStatus::completed) {
      receipt_store().clear(job_id);
      laser_progress_finish(true, "Recovered Zudi Doda job completed");
      const std::string folder = outcome.result ? outcome.result->extraction_directory.string() : "";
      ordered_json job = outcome.job.is_object() ? outcome.job : ordered_json::object();
      job["job_id"] = job_id;
      job["status"] = common::job_status_key(common::JobStatus::completed);
      // The box offers the result as the Jobs window's Open Result does: the job in its viewer.
      app.post([u, folder, job] {
        JobResumeEnv& e = job_resume_env();
        const bool open = e.ask_yes_no("Recovered Zudi Doda Job Completed",
                                       "Verified results:\n" + folder + "\n\nOpen the result in Zudi Doda?");
        std::error_code ec;
        if (!folder.empty() && fs::is_directory(folder, ec)) e.open_folder(folder);
        if (open && e.open_result) e.open_result(*u, job);
      });
    } else if (outcome.status == common::JobStatus::cancelled) {
      receipt_store().clear(job_id);
      laser_progress_finish(false, "Recovered job was cancelled");
    } else if (outcome.status == common::JobStatus::failed) {
      receipt_store().clear(job_id);
      laser_progress_finish(false, "Recovered Zudi Doda job failed");
      const std::string error = outcome.error.empty() ? "Zudi Doda job failed." : outcome.error;
      app.post([error] { job_resume_env().show_error("Recovered Zudi Doda Job Failed", error); });
    } else {
      laser_progress_finish(false, "Job remains paused for hole review");
    }
  } catch (const std::exception& e) {
    const std::string message = e.what();
    laser_progress_finish(false, "Could not resume server job");
    app.post([message] { job_resume_env().show_error("Zudi Doda Job Recovery", message); });
  }
  lock.unlock();
  app.post([u] { set_true_shape_button(*u, "\U0001F9E0 TRUE-SHAPE", true, std::string(COLOR_NESTING_TEXT)); });
}

}  // namespace movra::client
