#pragma once
// The set-up of the end-to-end tests: the main window against its own loopback service, the fake laser
// program installed as LightBurn (in a folder with a space), and the client logged in with a key of 1000
// tokens a day. The private desktop is the test's own.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "client/account/user_settings.hpp"
#include "loopback_service.hpp"

namespace movra_test {

struct LaserEndToEnd : ServiceWindowWorld {
  using ServiceWindowWorld::ServiceWindowWorld;
  std::filesystem::path exe;  // the fake laser program, the client's LightBurn
  std::filesystem::path log;  // what it was started with and asked to import
};

inline void open_laser_end_to_end(LaserEndToEnd& w) {
  namespace fs = std::filesystem;
  open_main_window_with_service(w);
  const fs::path program_dir = w.dir / "Light Burn";
  fs::create_directories(program_dir);
  w.exe = program_dir / "LightBurn";
  fs::copy_file(fs::path(MOVRA_BINARY_DIR) / "tests" / "platform" / "fake_laser_program", w.exe);
  w.log = w.dir / "fake.log";
  ::setenv("FAKE_LASER_TITLE", "LightBurn (fake)", 1);
  ::setenv("FAKE_LASER_LOG", w.log.c_str(), 1);
  ::setenv("FAKE_LASER_MODE", "normal", 1);
  use_key_with_daily_limit(*w.service, "e2e-key", 1000);
  movra::client::set_lightburn_path(w.exe.string());
}

// The programs the fake laser log says were started, killed: the hand-off leaves them running.
inline void end_started_programs(const std::string& fake_log) {
  std::istringstream in(fake_log);
  std::string word;
  long pid = 0;
  while (in >> word)
    if (word == "started" && in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace movra_test
