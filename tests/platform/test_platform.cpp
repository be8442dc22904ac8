/*
 * Checks where the program keeps its folders and how it runs child processes, using real folders
 * and real commands. The path tests mostly point HOME or the XDG variables at a temporary folder
 * or a made-up one through ScopedEnv, so the user's own settings play no part. The process tests
 * run small commands and compare output, exit codes and liveness.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace movra::platform;

TEST(Paths, StateFolderIsPrivateAndWorkingFoldersLiveInIt) {
  movra::test::TempDir d_tmp("movra-platform-state");
  fs::path d = d_tmp.path();
  movra::test::ScopedEnv g("XDG_DATA_HOME", d.string());
  fs::path s = state_folder();
  EXPECT_EQ(s, d / "Movra" / "ClientState");
  struct stat st {};
  ASSERT_EQ(stat(s.c_str(), &st), 0);
  // The mask strips the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(working_folder("temp_lightburn"), s / "temp_lightburn");
  EXPECT_TRUE(fs::is_directory(s / "temp_lightburn"));
}

TEST(Paths, DownloadsFromUserDirs) {
  movra::test::TempDir d_tmp("movra-platform-dl");
  fs::path d = d_tmp.path();
  movra::test::ScopedEnv h("HOME", d.string());
  movra::test::ScopedEnv c("XDG_CONFIG_HOME", (d / "cfg").string());
  // With no user-dirs.dirs yet, the answer falls back to Downloads under HOME.
  EXPECT_EQ(downloads_folder(), d / "Downloads");
  fs::create_directories(d / "cfg");
  std::ofstream(d / "cfg" / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                              << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  EXPECT_EQ(downloads_folder(), d / "Telechargements");
}

TEST(Paths, OnlyALeadingTildeOfOurOwnIsTheHomeFolder) {
  movra::test::ScopedEnv h("HOME", "/home/someone");
  // The slash after "/home/someone/" matters: fs::path compares element by element, and a trailing
  // slash adds an empty last element.
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/someone/"}, {"~/out", "/home/someone/out"}, {"~other/out", "~other/out"},
      {"out/~/x", "out/~/x"},  {"/abs/~", "/abs/~"},           {"", ""},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(expand_home(given), fs::path(expected)) << given;
}

TEST(Paths, MachineGuidAndExecutable) {
  if (fs::exists("/etc/machine-id") || fs::exists("/var/lib/dbus/machine-id")) {
    auto g = machine_guid();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->find('\n'), std::string::npos);
  }
  EXPECT_EQ(executable_path().filename(), "test_platform");
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  std::string out;
  // A shell in between would split this at the blank and run the parts in $( ) and backquotes.
  const std::string tricky = "a b;$(exit 3)`x`'\"";
  int rc = run_process({"printf", "%s|", tricky, "two"}, &out);
  EXPECT_EQ(rc, 0);
  // printf repeats its format for each argument left, so every "|" marks where one argument ended.
  EXPECT_EQ(out, tricky + "|two|");
  EXPECT_EQ(run_process({"sh", "-c", "exit 7"}), 7);
  EXPECT_THROW(spawn_process({"/nonexistent/program"}), ProcessError);
}

TEST(Process, EnvironmentWorkingDirAndLiveness) {
  movra::test::TempDir d_tmp("movra-platform-proc");
  fs::path d = d_tmp.path();
  std::string out;
  SpawnOptions o;
  o.working_dir = d;
  o.env_overrides["MOVRA_TEST_VAR"] = "value 1";
  EXPECT_EQ(run_process({"sh", "-c", "pwd; printf %s \"$MOVRA_TEST_VAR\""}, &out, o), 0);
  // The child may report its folder with symbolic links resolved, hence canonical.
  EXPECT_EQ(out, fs::canonical(d).string() + "\nvalue 1");

  pid_t pid = spawn_process({"sleep", "0.3"});
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(wait_process(pid), 0);
  EXPECT_FALSE(process_alive(pid));
}
