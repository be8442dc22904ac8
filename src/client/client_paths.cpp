/*
 * Builds the set of client file paths under the platform's state folder, on first use or on
 * request, and hands out references to the current set.
 */
#include "client/client_paths.hpp"

#include <mutex>

#include "platform/paths.hpp"

namespace movra::client {

namespace {
std::mutex g_paths_mutex;
ClientPaths* g_paths = nullptr;  // replaced, never freed: references handed out stay valid
}  // namespace

std::filesystem::path _resolve_client_state_dir() { return platform::state_folder(); }

const ClientPaths& init_client_paths() {
  auto* p = new ClientPaths;
  p->CLIENT_STATE_DIR = _resolve_client_state_dir();
  p->SCREENSHOT_DIR = (p->CLIENT_STATE_DIR / "temp_screenshots").string();
  p->LICENSE_FILE = (p->CLIENT_STATE_DIR / "license.key").string();
  p->SETTINGS_FILE = (p->CLIENT_STATE_DIR / "user_settings.json").string();
  p->STAGE10_ACTIVE_JOB_FILE = (p->CLIENT_STATE_DIR / "stage10_active_job.json").string();
  p->STAGE11_JOB_INBOX_FILE = (p->CLIENT_STATE_DIR / "stage11_job_inbox_local.json").string();
  // Locked only now, when the set is complete, so no reader gets a half-filled one.
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  g_paths = p;
  return *p;
}

const ClientPaths& client_paths() {
  {
    // The inner scope frees the mutex before init_client_paths locks it again; holding it would
    // deadlock.
    std::lock_guard<std::mutex> lock(g_paths_mutex);
    if (g_paths) return *g_paths;
  }
  return init_client_paths();
}

}  // namespace movra::client
