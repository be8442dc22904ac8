#pragma once
// The one main window of a window-test program, built once by its gtest Environment: the per-user folders
// in a fresh temp folder, then the main window started the way the client starts it, with the login and its
// boxes quiet. Tests that talk to the service add loopback_service.hpp.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/shell/default_hooks.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "support/temp_dir.hpp"
#include "tk/app.hpp"

namespace movra_test {

struct WindowWorld {
  explicit WindowWorld(const std::string& tag) : dir(tag) {}
  movra::test::TempDir dir;
  movra::tk::App* app = nullptr;
  // Lives until the process ends, as in the client: workers may still hold it.
  movra::client::MainWindow* ui = nullptr;
};

// HOME, the XDG data and config folders below `root`, and no session bus, so nothing touches the real
// user's files or keyring.
inline void use_user_folders_below(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Nothing ends the test process and no cloud-sync listener runs.
inline movra::client::ProcessEnv quiet_process_env() {
  movra::client::ProcessEnv env;
  env.exit_process = [](int) {};
  env.start_cloud_sync = false;
  return env;
}

// The Tk app and the ClientUI, started; `before_startup` runs between the two.
inline void open_main_window(WindowWorld& w, movra::client::ProcessEnv env = quiet_process_env(),
                             const std::function<void()>& before_startup = {}) {
  w.app = new movra::tk::App();
  movra::client::ClientHooks hooks = movra::client::default_client_hooks();
  // The login and its boxes are the settings subsystem's; here they stay quiet.
  hooks.settings.set_license_key = [](movra::client::ClientUI&) {};
  hooks.settings.check_subscription = [](movra::client::ClientUI&) {};
  w.ui = new movra::client::MainWindow(*w.app, hooks, std::move(env));
  if (before_startup) before_startup();
  w.ui->startup();
  w.app->update();
}

// A port on which nothing listens: an offline window's service calls fail at once.
inline constexpr const char* kOfflineServiceOrigin = "http://127.0.0.1:9";

// The main window of a program that needs no service: user folders below the world's folder, every service
// call refused.
inline void open_offline_main_window(WindowWorld& w) {
  use_user_folders_below(w.dir.path());
  ::setenv("MOVRA_SERVICE_ORIGIN", kOfflineServiceOrigin, 1);
  open_main_window(w);
}

// The program's gtest Environment for its one main window: before the first test `world` is made (from
// `tag`, the name of its folder) and its main window opened by `open`, then `after_open` sets the program's
// hooks; after the last test `close` runs and the world's folder goes. The world itself lives on, as the
// ClientUI does.
template <class World>
testing::Environment* add_window_env(World*& world, std::string tag,
                                     std::type_identity_t<std::function<void(World&)>> open,
                                     std::function<void()> after_open = {},
                                     std::type_identity_t<std::function<void(World&)>> close = {}) {
  struct Env : testing::Environment {
    World*& w;
    std::string tag;
    std::function<void(World&)> open, close;
    std::function<void()> after_open;
    Env(World*& w, std::string tag, std::function<void(World&)> open, std::function<void()> after_open,
        std::function<void(World&)> close)
        : w(w),
          tag(std::move(tag)),
          open(std::move(open)),
          close(std::move(close)),
          after_open(std::move(after_open)) {}
    void SetUp() override {
      w = new World(tag);
      open(*w);
      if (after_open) after_open();
    }
    void TearDown() override {
      if (close) close(*w);
      w->dir.remove();
    }
  };
  return testing::AddGlobalTestEnvironment(
      new Env(world, std::move(tag), std::move(open), std::move(after_open), std::move(close)));
}

// The Environment of a program whose main window is offline (open_offline_main_window).
template <class World>
testing::Environment* add_offline_window_env(World*& world, std::string tag, std::function<void()> after_open = {}) {
  return add_window_env<World>(
      world, std::move(tag), [](World& w) { open_offline_main_window(w); }, std::move(after_open));
}

// What a window test's hooks showed, in the order they ran; safe from any thread.
struct EventLog {
  std::mutex m;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
};

// The queue shows `paths` as its rows, none of them the last one chosen.
inline void set_queue_rows(movra::client::ClientUI& ui, const std::vector<std::string>& paths) {
  ui.state().selected_files = paths;
  ui.state().queue_last_single_index.reset();
  ui.hooks().queue.update_file_list(ui);
}

// The queue's list with exactly `rows` selected.
inline void select_queue_rows(const std::vector<int>& rows) {
  movra::client::client_ui_hooks().list_selection_clear();
  for (int r : rows) movra::client::client_ui_hooks().list_selection_set(r);
}

// Runs the event loop until `cond` holds or `ms` pass, checking every `step_ms`; the last answer of `cond`.
inline bool pump_until(movra::tk::App& app, const std::function<bool()>& cond, int ms, int step_ms = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    app.process_events_for(step_ms);
  }
  return cond();
}

}  // namespace movra_test
