#pragma once
// The offer at start-up to follow a Zudi Doda job that was still running when the client closed: one status
// check, a question, then the in-client monitor under the progress window.
#include <array>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/zudidoda/job_monitor.hpp"

namespace movra::client {

class ClientUI;

// Tests replace single members; the defaults are the client's own boxes and folder opener.
struct JobResumeEnv {
  std::function<bool(const std::string& title, const std::string& message)> ask_yes_no;  // Tk, waits
  std::function<void(const std::string& title, const std::string& message)> showinfo;    // Tk, waits
  std::function<void(const std::string& title, const std::string& message)> show_error;  // Tk
  std::function<void(const std::string& folder)> open_folder;
  // What the Jobs window's Open Result does for a completed job (its last record): the job in its viewer.
  std::function<void(ClientUI& ui, const nlohmann::ordered_json& job)> open_result;
  JobMonitorHooks monitor;
};
JobResumeEnv& job_resume_env();

// Tk thread, 2400 ms after start-up. Nothing is sent without a receipt or a service key.
void offer_resume_active_job(ClientUI& ui);

// ---- internal steps: only this module and its tests call these ----
// The worker thread's check: terminal jobs are forgotten silently, others are asked about on the Tk thread.
void _verify_then_offer(ClientUI& ui, nlohmann::ordered_json active, std::string job_id);
// The resume worker; `before` is the TRUE-SHAPE button's look before the Yes (text, state, text colour).
void _worker_resume_zudi_doda(ClientUI& ui, nlohmann::ordered_json active_state,
                              std::array<std::string, 3> before = {});

}  // namespace movra::client
