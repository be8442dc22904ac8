/*
 * Decides which processes are this program's viewers, and finds, raises or kills them. Process
 * checks read /proc and compare the executable and the arguments; window lookups open an X11
 * connection per call and treat a failed connection as no windows. The window wait and the kill
 * both rely on is_process_running, which reaps an exited child first and then asks whether the pid
 * is alive and still a viewer.
 */
#include "client/zudidoda/viewer_processes.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/x11_windows.hpp"

namespace movra::client {

namespace {

// An entry that cannot be opened yields empty text, which the callers take as an unknown state or
// as no arguments.
std::string read_proc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state letter of /proc/<pid>/stat (after the command name, which may hold blanks and parentheses).
char proc_state(pid_t pid) {
  const std::string stat = read_proc(pid, "stat");
  // In "42 (a) b) S 1" the last parenthesis is the one that closes the name, and the state letter
  // S sits two characters after it. Text too short for that gives '?'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

// An exited child of ours would stay a zombie and keep its pid; reaping it frees both.
void reap_if_our_child(pid_t pid) {
  // WNOHANG keeps this from blocking on a live child, and for a pid that is not our child the call
  // just fails. The exit status taken here is discarded, so a later wait for the same pid cannot
  // get it.
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
}

// Device and inode decide, so two different paths to one file match, links such as /proc/self/exe
// included. A path that cannot be examined matches nothing.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool names_the_viewer(const std::string& title) {
  const std::string t = lower(title);
  return t.find("zudi doda") != std::string::npos || t.find("vizadazu") != std::string::npos;
}

// Each lookup on a connection of its own: the launch runs on a worker while Tk owns the client's display.
std::unique_ptr<platform::WindowSystem> open_windows() {
  try {
    return platform::make_x11_window_system();
  } catch (const platform::WindowSystemError&) {
    return nullptr;
  }
}

bool bring_forward(pid_t pid) {
  if (pid <= 0) return false;
  const auto windows = open_windows();
  if (!windows) return false;
  const std::vector<platform::WindowFacts> found = windows->process_windows(pid);
  // Prefer the viewer's own windows when the process has others too.
  std::vector<platform::WindowFacts> named;
  for (const platform::WindowFacts& w : found)
    if (names_the_viewer(w.title)) named.push_back(w);
  for (const platform::WindowFacts& w : named.empty() ? found : named) {
    // A withdrawn window is left to the viewer's own control poll: mapping another client's Tk window from
    // outside would confuse its Tk.
    if (!w.mapped) continue;
    try {
      windows->activate(w.id);
    } catch (const std::exception&) {
      // One window that cannot be raised does not stop the others.
    }
  }
  // Tells whether the process has windows, not whether one was raised: a single withdrawn window
  // still gives true.
  return !found.empty();
}

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  const size_t from = s.find_first_not_of(blanks);
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(blanks) - from + 1);
}

}  // namespace

// Looks every 50 ms until a window shows, the time is up or the process is no longer a running
// viewer. A wait of zero still makes one full look, because the deadline is tested after the
// search.
unsigned long viewer_shown_window(pid_t pid, std::chrono::milliseconds wait) {
  if (pid <= 0) return 0;
  const auto windows = open_windows();
  if (!windows) return 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    try {
      // Remembers the first visible window with some other title, used when no title in this pass
      // names the viewer.
      platform::WindowId any = 0;
      for (const platform::WindowFacts& w : windows->process_windows(pid)) {
        if (!w.visible) continue;
        if (names_the_viewer(w.title)) return w.id;
        if (any == 0) any = w.id;
      }
      if (any != 0) return any;
    } catch (const std::exception&) {
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline || !is_process_running(pid)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Picks one of this process's visible, titled windows in three steps: a title starting with "movra
// v", then one that contains "movra" but not "zudi doda", then the first in the list. With "Zudi
// Doda - Movra" and "Movra Setup" open, the second step picks "Movra Setup". Zero means that there
// was none or the lookup failed.
long current_movra_owner_hwnd() {
  std::vector<std::pair<platform::WindowId, std::string>> candidates;
  try {
    const auto windows = open_windows();
    if (!windows) return 0;
    for (const platform::WindowFacts& w : windows->process_windows(::getpid())) {
      if (!w.visible) continue;
      const std::string title = trimmed(w.title);
      if (!title.empty()) candidates.emplace_back(w.id, title);
    }
  } catch (const std::exception&) {
    return 0;
  }
  for (const auto& [id, title] : candidates)
    if (lower(title).rfind("movra v", 0) == 0) return static_cast<long>(id);
  for (const auto& [id, title] : candidates) {
    const std::string t = lower(title);
    if (t.find("movra") != std::string::npos && t.find("zudi doda") == std::string::npos) return static_cast<long>(id);
  }
  return candidates.empty() ? 0 : static_cast<long>(candidates.front().first);
}

// Pids are reused, so a number from an old record may now belong to a stranger. It counts as a
// viewer only if it runs under our user, is not dead, runs our executable file and has the session
// argument. A client started without that argument fails the last test.
bool _is_viewer_process(pid_t pid) {
  if (pid <= 0) return false;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  const char state = proc_state(pid);
  if (state == 'Z' || state == 'X' || state == '?') return false;
  if (!same_file("/proc/" + std::to_string(pid) + "/exe", "/proc/self/exe")) return false;
  const std::string cmdline = read_proc(pid, "cmdline");
  std::vector<std::string> args;
  // Each argument in cmdline ends with a NUL byte, and splitting there makes the search compare
  // whole arguments: "--vizadazu-session-x" would not match. A last piece without its NUL is still
  // taken.
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::find(args.begin(), args.end(), "--vizadazu-session") != args.end();
}

bool is_process_running(pid_t pid) {
  if (pid <= 0) return false;
  reap_if_our_child(pid);
  return platform::process_alive(pid) && _is_viewer_process(pid);
}

bool show_windows_process(pid_t pid) { return bring_forward(pid); }

bool _focus_windows_process(pid_t pid) { return bring_forward(pid); }

// Signals only a pid that passes the viewer checks at that moment, then waits up to 1.5 seconds
// for it to go. The result is true once the signal was sent, even if the process outlasts the
// wait.
bool terminate_pre_ui_viewer(pid_t pid) {
  if (!is_process_running(pid)) return false;
  if (::kill(pid, SIGKILL) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    reap_if_our_child(pid);
    // A zombie that its own parent has not reaped yet counts as ended, since it no longer runs.
    if (!platform::process_alive(pid) || proc_state(pid) == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace movra::client
