/*
 * Resolves the client's paths and publishes them through one pointer guarded by a mutex. A new
 * resolution is added beside the older ones and the pointer moves to it, so a caller that keeps an
 * old reference still reads the old paths.
 */
#include "client/account/client_paths.hpp"

#include <deque>
#include <mutex>

#include "jobs/job_index.hpp"
#include "platform/paths.hpp"

namespace movra::client {

namespace {
std::mutex g_paths_mutex;
// Every resolution is kept (a deque never moves its elements), so references handed out stay valid.
std::deque<ClientPaths>& resolved() {
  static auto* d = new std::deque<ClientPaths>;
  return *d;
}
// The latest resolution, null before the first; read and written under g_paths_mutex.
const ClientPaths* g_paths = nullptr;
}  // namespace

std::filesystem::path _resolve_client_state_dir() { return platform::state_folder(); }

const ClientPaths& init_client_paths() {
  ClientPaths made;
  ClientPaths* p = &made;
  p->CLIENT_STATE_DIR = _resolve_client_state_dir();
  p->SCREENSHOT_DIR = (p->CLIENT_STATE_DIR / "temp_screenshots").string();
  p->LICENSE_FILE = (p->CLIENT_STATE_DIR / "license.key").string();
  p->SETTINGS_FILE = (p->CLIENT_STATE_DIR / "user_settings.json").string();
  p->JOB_INDEX_FILE = jobs::job_index_file().string();
  // Locked only once all paths are formed, so a throw above leaves the current ones in place.
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  resolved().push_back(std::move(made));
  g_paths = &resolved().back();
  return *g_paths;
}

const ClientPaths& client_paths() {
  {
    std::lock_guard<std::mutex> lock(g_paths_mutex);
    if (g_paths) return *g_paths;
  }
  // The lock is released by now, since init_client_paths takes the same mutex. Two first callers
  // may both resolve; the later one's paths stay current.
  return init_client_paths();
}

}  // namespace movra::client
