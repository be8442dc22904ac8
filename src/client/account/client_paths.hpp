#pragma once
// The per-user state folder and the files the client keeps in it, resolved once at start-up.
#include <filesystem>
#include <string>

namespace movra::client {

struct ClientPaths {
  std::filesystem::path CLIENT_STATE_DIR;
  std::string SCREENSHOT_DIR;  // "temp_screenshots"
  std::string LICENSE_FILE;    // "license.key"
  std::string SETTINGS_FILE;   // "user_settings.json"
  std::string JOB_INDEX_FILE;  // "stage11_job_inbox_local.json"
};

// Resolves the folder and forms the paths in it; start-up calls this first. Calling it again re-resolves
// (tests point XDG_DATA_HOME elsewhere between cases). Throws when the folder cannot be created.
const ClientPaths& init_client_paths();

// The paths; resolves them on first use when start-up has not.
const ClientPaths& client_paths();

// ---- internal steps: only this module and its tests call these ----
// $XDG_DATA_HOME/Movra/ClientState (default ~/.local/share), created with mode 0700. Throws on failure.
std::filesystem::path _resolve_client_state_dir();

}  // namespace movra::client
