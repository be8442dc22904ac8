// The movra binary for real under the virtual display: state folder, scratch folder, window facts, exit 0.
// MOVRA_SHELL_TEST_PROBE and MOVRA_SHELL_TEST_CLOSE_MS are the client's documented test hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the client with its own folders, a service address where nothing answers, and the close hook.
int run_client(const fs::path& d, const fs::path& probe, const fs::path& stdout_file = "/dev/null") {
  const fs::path exe = fs::path(MOVRA_BINARY_DIR) / "src" / "client" / "movra";
  movra::test::ProgramOptions o;
  o.set_env = {{"HOME", (d / "home").string()},
               {"XDG_DATA_HOME", (d / "data").string()},
               {"XDG_CONFIG_HOME", (d / "config").string()},
               {"MOVRA_SERVICE_ORIGIN", "http://127.0.0.1:1"},
               {"MOVRA_SHELL_TEST_PROBE", probe.string()},
               {"MOVRA_SHELL_TEST_CLOSE_MS", "3000"}};
  o.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};
  o.stdout_file = stdout_file.string();
  return movra::test::run_program({exe.string()}, o).status;
}

}  // namespace

TEST(ShellWindowProcess, FreshStartOpensTheWindowAndClosesWithStatusZero) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  movra::test::TempDir d("movra-shell-proc");
  fs::create_directories(d / "home");
  const fs::path state = d / "data" / "Movra" / "ClientState";
  const fs::path probe = d / "probe.json";

  // Empty folders: the state folder is made, private.
  ASSERT_EQ(run_client(d, probe, d / "stdout.txt"), 0);
  // Nothing answers at the service address: the update check says so on standard output only.
  EXPECT_NE(movra::common::read_file(d / "stdout.txt").find("Update Check Failed: "), std::string::npos);
  struct stat sb;
  ASSERT_EQ(::stat(state.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_TRUE(fs::exists(probe));
  auto facts = nlohmann::json::parse(movra::common::read_file(probe));
  EXPECT_EQ(facts["title"], "Movra V20");
  EXPECT_EQ(facts["width"], 1200);
  EXPECT_EQ(facts["height"], 750);
  EXPECT_EQ(facts["class"], "Movra");
  EXPECT_NE(facts["icon"].get<std::string>(), "") << "designer.png beside the executable was not used";
  EXPECT_EQ(fs::path(facts["state_dir"].get<std::string>()), state);

  // A scratch folder left by an earlier run is gone before the window maps, and again after close.
  fs::remove(probe);
  fs::create_directories(state / "temp_screenshots" / "sub");
  movra::common::write_file_atomic(state / "temp_screenshots" / "sub" / "left.png", "x", false);
  ASSERT_EQ(run_client(d, probe), 0);
  facts = nlohmann::json::parse(movra::common::read_file(probe));
  EXPECT_FALSE(facts["screenshot_dir_present"].get<bool>()) << "left-over scratch folder still there at map";
  EXPECT_FALSE(fs::exists(state / "temp_screenshots"));
}

TEST(ShellWindowProcess, StateFolderThatCannotBeMadeEndsWithStatusOne) {
  movra::test::TempDir d("movra-shell-proc-bad");
  movra::common::write_file_atomic(d / "data", "a file where a folder should be", false);
  const fs::path exe = fs::path(MOVRA_BINARY_DIR) / "src" / "client" / "movra";
  movra::test::ProgramOptions o;
  o.set_env = {{"HOME", d.string()}, {"XDG_DATA_HOME", (d / "data").string()}};
  o.stdout_file = "/dev/null";
  o.stderr_to_stdout = true;
  EXPECT_EQ(movra::test::run_program({exe.string()}, o).status, 1);
}
