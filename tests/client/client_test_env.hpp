#pragma once
// Each test gets its own HOME / XDG folders, so nothing here touches the real user's files or keyring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "client/account/client_paths.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "support/temp_dir.hpp"
#include "support/file_text.hpp"

namespace movra_test {

namespace fs = std::filesystem;

using movra::test::slurp;
using movra::test::spit;

// Points every per-user folder into a fresh temp root and resets the client's process-wide values.
class ClientEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp = std::make_unique<movra::test::TempDir>(std::string("movra-client-") +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    root = temp->path();
    home = root / "home";
    fs::create_directories(home);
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
    temp.reset();
  }
  fs::path settings_file() const { return paths->SETTINGS_FILE; }
  fs::path downloads() const { return home / "Downloads"; }

  std::unique_ptr<movra::test::TempDir> temp;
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
