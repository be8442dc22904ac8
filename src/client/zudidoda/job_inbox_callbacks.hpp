#pragma once
// What the Zudi Doda Jobs window calls of the main client: service clients, the download folder, the local
// package of a listed job, opening a job in the viewer and running it again. Opens and reruns are one at a time.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "jobs/nest_job_client.hpp"

namespace movra::client {

class ClientUI;

// Boxes and the project folder as the callbacks reach them; tests replace single members.
struct JobInboxCallbackEnv {
  std::function<std::string()> ensure_project_path;                                    // "" when the user gave none; Tk
  std::function<void(const std::string& title, const std::string& message)> showinfo;  // Tk, waits
  std::function<bool(const std::string& title, const std::string& message)> ask_yes_no;  // Tk, waits
  std::function<void(const std::string& title, const std::string& message)> post_error;  // any thread
  // Any thread. Over the viewer process `viewer` when it shows a window (it may take a moment), else over the
  // main window; 0 for the main window.
  std::function<void(const std::string& title, const std::string& message, pid_t viewer)> post_info;
  std::function<std::filesystem::path()> cache_root;
};
JobInboxCallbackEnv& job_inbox_callback_env();

// Taken on the Tk thread by an accepted open or rerun, released by its worker.
std::atomic<bool>& job_open_lock();

// Throws NestJobClientError "A valid service key is required for Zudi Doda jobs." without a key.
std::unique_ptr<jobs::NestJobClient> job_client_factory();
std::string _default_download_directory();
std::optional<nlohmann::ordered_json> _find_local_record(const std::string& job_id, const nlohmann::ordered_json& job);
// Tk thread; the work runs on a daemon thread.
void _launch_existing_job(ClientUI& ui, const nlohmann::ordered_json& job,
                          const std::optional<nlohmann::ordered_json>& record);
void _rerun_inbox_job(ClientUI& ui, const nlohmann::ordered_json& job,
                      const std::optional<nlohmann::ordered_json>& record);

// The JOBS button: one Jobs window per process, made on the first press.
void open_job_inbox(ClientUI& ui);

// ---- internal steps: only this module and its tests call these ----
// The submitted job of a local package record; NestJobClientError with the reason when unusable.
jobs::SubmittedNestJob _submitted_from_record(const std::string& job_id,
                                              const std::optional<nlohmann::ordered_json>& record);
// The open worker's body; releases the open lock.
void _open_worker(ClientUI& ui, nlohmann::ordered_json job, std::optional<nlohmann::ordered_json> record,
                  std::string project_path);
// The rerun worker's body; releases the open lock.
void _rerun_worker(ClientUI& ui, nlohmann::ordered_json job, std::optional<nlohmann::ordered_json> record,
                   std::string project_path);

}  // namespace movra::client
