#pragma once
// What the Zudi Doda Jobs window calls of the main client: service clients, the download folder, the local
// package of a listed job, opening a job in the viewer and running it again. Opens and reruns are one at a time.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "jobs/stage10_server_client.hpp"

namespace movra::client {

class ClientUI;

// Boxes and the project folder as the callbacks reach them; tests replace single members.
struct Stage11CallbackEnv {
  std::function<std::string()> ensure_project_path;                                    // "" when the user gave none; Tk
  std::function<void(const std::string& title, const std::string& message)> showinfo;  // Tk, waits
  std::function<bool(const std::string& title, const std::string& message)> ask_yes_no;  // Tk, waits
  std::function<void(const std::string& title, const std::string& message)> post_error;  // any thread
  std::function<void(const std::string& title, const std::string& message)> post_info;   // any thread
  std::function<std::filesystem::path()> cache_root;
};
Stage11CallbackEnv& stage11_callback_env();

// Taken on the Tk thread by an accepted open or rerun, released by its worker.
std::atomic<bool>& _stage11_job_open_lock();

// Throws Stage10ServerClientError "A valid service key is required for Zudi Doda jobs." without a key.
std::unique_ptr<jobs::Stage10ServerClient> _stage11_client_factory();
std::string _stage11_default_download_directory();
std::optional<nlohmann::ordered_json> _stage11_find_local_record(const std::string& job_id,
                                                                 const nlohmann::ordered_json& job);
// Tk thread; the work runs on a daemon thread.
void _stage11_launch_existing_job(ClientUI& ui, const nlohmann::ordered_json& job,
                                  const std::optional<nlohmann::ordered_json>& record);
void _stage11_rerun_job(ClientUI& ui, const nlohmann::ordered_json& job,
                        const std::optional<nlohmann::ordered_json>& record);

// The JOBS button: one Jobs window per process, made on the first press.
void open_stage11_job_inbox(ClientUI& ui);

// ---- internal steps: only this module and its tests call these ----
// The submitted job of a local package record; Stage10ServerClientError with the reason when unusable.
jobs::SubmittedStage10Job _stage11_submitted_from_record(const std::string& job_id,
                                                         const std::optional<nlohmann::ordered_json>& record);
// The open worker's body; releases the open lock.
void _stage11_open_worker(ClientUI& ui, nlohmann::ordered_json job, std::optional<nlohmann::ordered_json> record,
                          std::string project_path);
// The rerun worker's body; releases the open lock.
void _stage11_rerun_worker(ClientUI& ui, nlohmann::ordered_json job, std::optional<nlohmann::ordered_json> record,
                           std::string project_path);

}  // namespace movra::client
