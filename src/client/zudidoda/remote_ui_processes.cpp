#include "client/zudidoda/remote_ui_processes.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace movra::client {

namespace {

std::string read_proc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state letter of /proc/<pid>/stat (after the command name, which may hold blanks and parentheses).
char proc_state(pid_t pid) {
  const std::string stat = read_proc(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

// An exited child of ours would stay a zombie and keep its pid; reaping it frees both.
void reap_if_our_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct FoundWindow {
  Window id;
  bool mapped;
  std::string title;
};

long window_pid(Display* dpy, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && count == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

std::string window_title(Display* dpy, Window w) {
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data && format == 8)
    title.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) title = name;
    if (name) XFree(name);
  }
  return title;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Top-level windows of `pid`: the root's children, and the client windows inside window-manager frames.
std::vector<FoundWindow> windows_of(Display* dpy, pid_t pid) {
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  std::vector<FoundWindow> found;
  auto consider = [&](Window w) {
    if (window_pid(dpy, w, pid_atom) != pid) return false;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, w, &attrs)) return true;
    found.push_back({w, attrs.map_state != IsUnmapped, window_title(dpy, w)});
    return true;
  };
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return found;
  for (unsigned i = 0; i < n; ++i) {
    if (consider(children[i])) continue;
    Window r = 0, p = 0, *inner = nullptr;
    unsigned m = 0;
    if (XQueryTree(dpy, children[i], &r, &p, &inner, &m)) {
      for (unsigned j = 0; j < m; ++j) consider(inner[j]);
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  return found;
}

bool bring_forward(pid_t pid) {
  if (pid <= 0) return false;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  auto* old_handler = XSetErrorHandler(ignore_x_errors);
  std::vector<FoundWindow> found = windows_of(dpy, pid);
  // Prefer the viewer's own windows when the process has others too.
  std::vector<FoundWindow> named;
  for (const FoundWindow& w : found) {
    const std::string t = lower(w.title);
    if (t.find("zudi doda") != std::string::npos || t.find("vizadazu") != std::string::npos) named.push_back(w);
  }
  const std::vector<FoundWindow>& chosen = named.empty() ? found : named;
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  for (const FoundWindow& w : chosen) {
    // A withdrawn window is left to the viewer's own control poll: mapping another client's Tk window from
    // outside would confuse its Tk.
    if (!w.mapped) continue;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w.id;
    ev.xclient.message_type = active;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager-like source, so window managers honour it
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XRaiseWindow(dpy, w.id);
  }
  XSync(dpy, False);
  XSetErrorHandler(old_handler);
  XCloseDisplay(dpy);
  return !found.empty();
}

// Normal or Iconic by WM_STATE (a minimised window is visible); without a window manager, mapped and viewable.
bool visible_window(Display* dpy, Window w, bool mapped) {
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) == Success &&
      data && format == 32 && count >= 1) {
    const long state = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
    return state == NormalState || state == IconicState;
  }
  if (data) XFree(data);
  XWindowAttributes attrs{};
  return mapped && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  const size_t from = s.find_first_not_of(blanks);
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(blanks) - from + 1);
}

}  // namespace

long _current_movra_owner_hwnd() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  auto* old_handler = XSetErrorHandler(ignore_x_errors);
  std::vector<std::pair<Window, std::string>> candidates;
  for (const FoundWindow& w : windows_of(dpy, ::getpid())) {
    if (!visible_window(dpy, w.id, w.mapped)) continue;
    const std::string title = trimmed(w.title);
    if (!title.empty()) candidates.emplace_back(w.id, title);
  }
  XSetErrorHandler(old_handler);
  XCloseDisplay(dpy);
  for (const auto& [id, title] : candidates)
    if (lower(title).rfind("movra v", 0) == 0) return static_cast<long>(id);
  for (const auto& [id, title] : candidates) {
    const std::string t = lower(title);
    if (t.find("movra") != std::string::npos && t.find("zudi doda") == std::string::npos) return static_cast<long>(id);
  }
  return candidates.empty() ? 0 : static_cast<long>(candidates.front().first);
}

bool _is_viewer_process(pid_t pid) {
  if (pid <= 0) return false;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  const char state = proc_state(pid);
  if (state == 'Z' || state == 'X' || state == '?') return false;
  if (!same_file("/proc/" + std::to_string(pid) + "/exe", "/proc/self/exe")) return false;
  const std::string cmdline = read_proc(pid, "cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::find(args.begin(), args.end(), "--vizadazu-session") != args.end();
}

bool _is_process_running(pid_t pid) {
  if (pid <= 0) return false;
  reap_if_our_child(pid);
  return platform::process_alive(pid) && _is_viewer_process(pid);
}

bool _show_windows_process(pid_t pid) { return bring_forward(pid); }

bool _focus_windows_process(pid_t pid) { return bring_forward(pid); }

void _terminate_pre_ui_viewer(pid_t pid) {
  if (!_is_process_running(pid)) return;
  ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    reap_if_our_child(pid);
    if (!platform::process_alive(pid) || proc_state(pid) == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace movra::client
