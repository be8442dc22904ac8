#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace movra::platform;

namespace {

struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(const std::string& n, const std::string& v) : name(n) {
    if (const char* o = std::getenv(n.c_str())) old = o;
    setenv(n.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("movra_platform_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(Paths, StateFolderIsPrivateAndWorkingFoldersLiveInIt) {
  fs::path d = fresh_dir("state");
  EnvGuard g("XDG_DATA_HOME", d.string());
  fs::path s = state_folder();
  EXPECT_EQ(s, d / "Movra" / "ClientState");
  struct stat st {};
  ASSERT_EQ(stat(s.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(working_folder("temp_lightburn"), s / "temp_lightburn");
  EXPECT_TRUE(fs::is_directory(s / "temp_lightburn"));
}

TEST(Paths, DownloadsFromUserDirs) {
  fs::path d = fresh_dir("dl");
  EnvGuard h("HOME", d.string());
  EnvGuard c("XDG_CONFIG_HOME", (d / "cfg").string());
  EXPECT_EQ(downloads_folder(), d / "Downloads");
  fs::create_directories(d / "cfg");
  std::ofstream(d / "cfg" / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                              << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  EXPECT_EQ(downloads_folder(), d / "Telechargements");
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
  const std::string tricky = "a b;$(exit 3)`x`'\"";
  int rc = run_process({"printf", "%s|", tricky, "two"}, &out);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, tricky + "|two|");
  EXPECT_EQ(run_process({"sh", "-c", "exit 7"}), 7);
  EXPECT_THROW(spawn_process({"/nonexistent/program"}), ProcessError);
}

TEST(Process, EnvironmentWorkingDirAndLiveness) {
  fs::path d = fresh_dir("proc");
  std::string out;
  SpawnOptions o;
  o.working_dir = d;
  o.env_overrides["MOVRA_TEST_VAR"] = "value 1";
  EXPECT_EQ(run_process({"sh", "-c", "pwd; printf %s \"$MOVRA_TEST_VAR\""}, &out, o), 0);
  EXPECT_EQ(out, fs::canonical(d).string() + "\nvalue 1");

  pid_t pid = spawn_process({"sleep", "0.3"});
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(wait_process(pid), 0);
  EXPECT_FALSE(process_alive(pid));
}
