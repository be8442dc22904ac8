#pragma once
// Child processes by argument vector (never through a shell), and the desktop's file manager.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace movra::platform {

struct ProcessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SpawnOptions {
  std::optional<std::filesystem::path> working_dir;
  // Added to (or replacing) the parent's environment.
  std::map<std::string, std::string> env_overrides;
  bool detached = false;  // own session, never waited for; no zombie is left
  bool quiet = false;     // standard output and error to /dev/null
  // Written to the child's standard input through a pipe, which is then closed (the child sees its end). A
  // child that ended before reading gives an ignored write failure; SIGPIPE must be ignored by the caller.
  std::optional<std::string> stdin_bytes;
  bool new_process_group = false;  // setpgid(0, 0) in the child
};

// Starts argv[0] (looked up in PATH when it has no slash). Returns the pid; throws ProcessError.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Waits for a child started without `detached`; returns its exit status (128+signal when killed).
int wait_process(pid_t pid);

// Runs to completion and returns the exit status; stdout captured into `output` when given.
int run_process(const std::vector<std::string>& argv, std::string* output = nullptr, const SpawnOptions& opts = {});

// Non-blocking: the exit status (as wait_process gives it) when the child has ended and was reaped now, else none.
std::optional<int> try_wait_process(pid_t pid);

bool process_alive(pid_t pid);

// Opens a folder in the file manager; failures are ignored.
void open_folder(const std::filesystem::path& folder);
// Shows a file selected (FileManager1.ShowItems over D-Bus), else opens its folder; failures are ignored.
void show_file_selected(const std::filesystem::path& file);

}  // namespace movra::platform
