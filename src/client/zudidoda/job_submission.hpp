#pragma once
// The Zudi Doda submission from the TRUE-SHAPE dialog: one job at a time, frozen item specifications,
// lossless copies of edited rows, the job prepared and submitted, its receipt and index entry written, and
// the viewer started. Runs on its own worker thread; widgets change only through posted callbacks.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client/trueshape/true_shape.hpp"
#include "client/window/laser_program.hpp"
#include "jobs/nest_job_client.hpp"

namespace movra::client {

class ClientUI;

// One Zudi Doda submission or in-client job monitor at a time; taken with try_lock, released by its taker.
std::mutex& job_monitor_lock();

// What the worker reads of the client; the defaults are the client's own, tests replace single members.
struct JobSubmissionEnv {
  std::function<std::string()> server_url;
  std::function<std::string()> api_key;  // "" when none is stored
  std::function<std::string()> hwid;
  std::function<std::string()> output_folder;
  std::function<std::string()> runtime_executable;
  std::function<std::string()> client_version;  // empty: the shell's CURRENT_VERSION
  std::function<std::filesystem::path()> active_job_file;
  std::function<std::filesystem::path()> local_index_file;
  std::function<std::filesystem::path()> work_root;
  std::function<jobs::NestJobClientOptions()> client_options;
  // The disconnected-parts question, asked on the Tk thread while the worker waits.
  std::function<jobs::DisconnectedPartsAsker(ClientUI&)> preflight_asker;
};
JobSubmissionEnv& job_submission_env();

// The worker's body; never throws.
void worker_prepare_submit_and_open_zudi_doda(ClientUI& ui, ZudiDodaStart start);

// Submits and follows the job inside the client, without a viewer; no entry starts it. Never throws.
// Without `frozen_rasters` the edited rows are frozen on this thread.
void _worker_prepare_and_submit_zudi_doda(ClientUI& ui, std::vector<std::string> target_paths, double sheet_w,
                                          double sheet_h, double item_w, LaserProgram target_software,
                                          ZudiDodaSettings settings_for_job,
                                          std::optional<FrozenRasters> frozen_rasters = std::nullopt);

// The job client's preflight runs the geometry module's in this process (called once at start-up).
void install_geometry_preflight();

// ---- internal steps: only this module and its tests call these ----
// The seven-key receipt of a new submission.
nlohmann::ordered_json _submission_receipt(const jobs::SubmittedNestJob& submitted, LaserProgram target_software,
                                           const std::string& output_directory);

}  // namespace movra::client
