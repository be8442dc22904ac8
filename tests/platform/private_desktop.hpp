#pragma once
// A virtual display of the test program's own, with or without a window manager, so that tests which move
// the focus, type keys and own the clipboard disturb no other test on the shared display. DISPLAY points at
// it while the object lives.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace movra::test {

class PrivateDesktop {
 public:
  // with_wm: start openbox and wait until it manages windows (a probe window of ours gets WM_STATE). The
  // screen is width x height pixels. Both servers end with the test program, however it ends.
  explicit PrivateDesktop(bool with_wm, int width = 1280, int height = 1024) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
    for (int attempt = 0; attempt < 40 && !xvfb_; ++attempt) {
      int n = 200 + static_cast<int>(rng() % 700);
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(sock) || std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      platform::SpawnOptions o;
      o.quiet = true;
      pid_t pid = platform::spawn_process({"setpriv", "--pdeathsig", "TERM", "Xvfb", ":" + std::to_string(n), "-screen",
                                           "0", screen, "-nolisten", "tcp", "-noreset"},
                                          o);
      std::string name = ":" + std::to_string(n);
      if (wait_for_display(name, pid)) {
        xvfb_ = pid;
        display_ = name;
      } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (!xvfb_) throw std::runtime_error("Could not start a private Xvfb");
    setenv("DISPLAY", display_.c_str(), 1);
    if (with_wm) {
      platform::SpawnOptions o;
      o.quiet = true;
      wm_ = platform::spawn_process({"setpriv", "--pdeathsig", "TERM", "openbox", "--sm-disable"}, o);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!wm_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Announced is not yet started: a window mapped before openbox has finished starting stays unmanaged.
      if (!wm_running() || !wm_manages_windows(deadline)) throw std::runtime_error("openbox did not start");
    }
  }
  ~PrivateDesktop() {
    // A clipboard owner thread of this process ends once another client takes the selection; its connection
    // then sees no traffic, so the server can go without Xlib ending the process.
    if (Display* d = XOpenDisplay(display_.c_str())) {
      Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
      XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      XCloseDisplay(d);
    }
    if (wm_) {
      ::kill(*wm_, SIGTERM);
      ::waitpid(*wm_, nullptr, 0);
    }
    if (xvfb_) {
      ::kill(*xvfb_, SIGTERM);
      ::waitpid(*xvfb_, nullptr, 0);
    }
    if (old_display_) setenv("DISPLAY", old_display_->c_str(), 1);
  }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  const std::string& display() const { return display_; }
  bool has_wm() const { return wm_.has_value(); }

  bool wm_running() const {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return false;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int fmt = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool ok = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &fmt, &n, &after,
                                 &data) == Success &&
              n == 1;
    if (data) XFree(data);
    XCloseDisplay(d);
    return ok;
  }

  // Maps a probe window of ours, again and again, until the window manager has put WM_STATE on it.
  bool wm_manages_windows(std::chrono::steady_clock::time_point deadline) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return false;
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    bool managed = false;
    while (!managed && std::chrono::steady_clock::now() < deadline) {
      XMapWindow(d, probe);
      XSync(d, False);
      for (int i = 0; i < 10 && !managed; ++i) {
        Atom type = None;
        int fmt = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        managed = XGetWindowProperty(d, probe, wm_state, 0, 2, False, AnyPropertyType, &type, &fmt, &n, &after,
                                     &data) == Success &&
                  type != None && n > 0;
        if (data) XFree(data);
        if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!managed) {
        XUnmapWindow(d, probe);
        XSync(d, False);
      }
    }
    XDestroyWindow(d, probe);
    XSync(d, False);
    XCloseDisplay(d);
    return managed;
  }

 private:
  static bool wait_for_display(const std::string& name, pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;  // lost the race for this number
      if (Display* d = XOpenDisplay(name.c_str())) {
        XCloseDisplay(d);
        // Another test program may have started a server on the same number at the same moment: ours is the
        // one whose pid the lock file holds.
        std::ifstream lock("/tmp/.X" + name.substr(1) + "-lock");
        long owner = 0;
        lock >> owner;
        return owner == static_cast<long>(pid);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::optional<std::string> old_display_;
  std::string display_;
  std::optional<pid_t> xvfb_;
  std::optional<pid_t> wm_;
};

}  // namespace movra::test
