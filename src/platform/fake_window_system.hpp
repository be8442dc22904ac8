#pragma once
// A scripted desktop for tests of code that drives other programs' windows: windows are plain records, time
// is a fake clock that moves only when the code under test sleeps, and scripted steps run at given times or
// when keys arrive. Single-threaded, like the code it serves.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/x11_windows.hpp"

namespace movra::platform {

class FakeClock final : public Clock {
 public:
  double now() override { return now_; }
  // Moves time forward, running every step scheduled up to the new time, in time order.
  void sleep(double seconds) override;
  void at(double when, std::function<void()> step);
  double slept() const { return slept_; }

 private:
  double now_ = 1000.0;
  double slept_ = 0.0;
  std::multimap<double, std::function<void()>> steps_;
};

struct FakeWindow {
  bool exists = true;
  bool visible = true;
  WindowKind kind = WindowKind::Other;
  std::string title;
  WindowRect rect{0, 0, 800, 600};
  pid_t pid = 0;
  std::vector<WindowId> children;
  bool answers = true;  // the probe's answer
};

class FakeWindowSystem final : public WindowSystem {
 public:
  FakeClock fake_clock;
  std::map<WindowId, FakeWindow> windows;
  std::map<pid_t, std::string> images;  // pid -> executable path
  std::map<pid_t, std::string> names;   // pid -> file name it was started as (for unreadable executables)
  WindowId active = 0;
  // Decides whether an activation makes the window active; by default it does.
  std::function<bool(WindowId)> on_activate;
  // Runs after the keys were logged, with the window that was active when they came.
  std::function<void(const std::string& keys, WindowId target)> on_keys;

  struct SentKeys {
    std::string keys;
    WindowId target;
    double time;
  };
  std::vector<SentKeys> sent;
  std::vector<WindowId> activations;
  int enumerations = 0;

  WindowId add(FakeWindow w);  // ids count up from 0x1000
  FakeWindow& operator[](WindowId w) { return windows.at(w); }
  void close(WindowId w);  // gone: is_window false

  Clock& clock() override { return fake_clock; }
  std::vector<WindowId> top_level_windows() override;
  bool is_window(WindowId w) override;
  bool is_visible(WindowId w) override;
  WindowKind kind(WindowId w) override;
  std::string title(WindowId w) override;
  WindowRect rect(WindowId w) override;
  pid_t window_pid(WindowId w) override;
  std::string process_image(pid_t pid) override;
  std::string process_name(pid_t pid) override;
  std::vector<WindowId> descendants(WindowId w) override;
  bool probe(WindowId w) override;
  void activate(WindowId w) override;
  WindowId active_window() override;
  void send_keys(const std::string& keys) override;

 private:
  const FakeWindow* find(WindowId w) const;
  WindowId next_id_ = 0x1000;
  std::vector<WindowId> order_;
};

}  // namespace movra::platform
