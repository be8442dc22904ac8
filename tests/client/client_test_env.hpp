#pragma once
// Each test gets its own HOME / XDG folders, so nothing here touches the real user's files or keyring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "client/account/client_paths.hpp"
#include "client/shell/client_ui_hooks.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"

namespace movra_test {

namespace fs = std::filesystem;

inline fs::path fresh_root(const std::string& tag) {
  static std::atomic<int> counter{0};
  fs::path root = fs::temp_directory_path() /
                  ("movra_client_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  return root;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Points every per-user folder into a fresh temp root and resets the client's process-wide values.
class ClientEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fresh_root(::testing::UnitTest::GetInstance()->current_test_info()->name());
    home = root / "home";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // never the real keyring
    fs::create_directories(root / "config");
    fs::create_directories(root / "run");
    old_cwd = fs::current_path();
    fs::current_path(root);
    paths = &movra::client::init_client_paths();
    movra::client::reset_settings_values_for_testing();
    movra::client::reset_file_view_states_for_testing();
    movra::client::set_user_api_key(std::nullopt);
    movra::client::client_ui_hooks() = movra::client::ClientUiHooks{};
  }
  void TearDown() override {
    movra::client::client_ui_hooks() = movra::client::ClientUiHooks{};
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path settings_file() const { return paths->SETTINGS_FILE; }
  fs::path downloads() const { return home / "Downloads"; }

  fs::path root, home, old_cwd;
  const movra::client::ClientPaths* paths = nullptr;
};

// Captures std::cout for the lifetime of the object.
struct CoutCapture {
  std::stringstream buffer;
  std::streambuf* old;
  CoutCapture() : old(std::cout.rdbuf(buffer.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old); }
  std::string text() const { return buffer.str(); }
};

}  // namespace movra_test
