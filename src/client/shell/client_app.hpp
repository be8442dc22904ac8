#pragma once
// Process entry: one executable, two roles. With "--vizadazu-session PATH" the process is a viewer,
// otherwise the main client. The roles are handed in as hooks so this module never includes the viewer.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace movra::client {

inline constexpr std::string_view VIZADAZU_SESSION_FLAG = "--vizadazu-session";
inline constexpr std::string_view SESSION_FLAG_MISSING_PATH = "--vizadazu-session requires a session JSON path";

// The flag was the last argument; the entry turns this into exit status 1 and the fixed message.
struct SessionFlagError : std::runtime_error {
  SessionFlagError() : std::runtime_error(std::string(SESSION_FLAG_MISSING_PATH)) {}
};

// "~" and "~user" at the start, as a shell would.
std::string expand_user(const std::string& path);

struct EntryHooks {
  // The viewer role; its result becomes the exit status.
  std::function<int(const std::filesystem::path& session_path)> run_session;
  // The main client; returns once the main window has been destroyed.
  std::function<void()> run_main_client;
};

// The viewer's stand-in until the viewer is built: refuses every session file.
int run_session_unavailable(const std::filesystem::path& session_path);

// Whole entry: role choice, exit status, error report on standard error.
int main(int argc, char** argv, const EntryHooks& hooks);

// ---- internal steps: only this module and its tests call these ----
// `argv` are the arguments after the program's own path. Exact, case-sensitive match of the first flag;
// the argument after it is the session file whatever it looks like. Result: absolute path with "~"
// expanded and symbolic links resolved (the file need not exist), or nullopt without the flag.
std::optional<std::filesystem::path> _viewer_session_from_argv(const std::vector<std::string>& argv);

}  // namespace movra::client
