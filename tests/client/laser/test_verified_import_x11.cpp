// The verified import through the real X11 layer against the fake laser program on a private display; run
// once with openbox (MOVRA_TEST_WM=openbox) and once with no window manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/private_desktop_suite.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "client/laser/verified_import.hpp"
#include "platform/process.hpp"
#include "platform/x11_windows.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

// Runs the import against a real copy of the fake program. Each test chooses a mode, may open the
// program beforehand, and then judges by the import's error text, its reports or the program's
// log.
class LaserImportX11 : public movra::test::PrivateDesktopSuite {
 protected:
  void SetUp() override {
    tmp_.emplace("movra_limport");
    dir_ = tmp_->path();
    // A folder name that a shell would run a command from.
    program_dir_ = dir_ / "Light Burn $(touch x)";
    fs::create_directories(program_dir_);
    exe_ = program_dir_ / "LightBurn";
    // Copied rather than run in place, so that the running process has the configured path with
    // its spaces and shell signs.
    fs::copy_file(fs::path(MOVRA_BINARY_DIR) / "tests" / "platform" / "fake_laser_program", exe_);
    dxf_ = dir_ / "laser_export.dxf";
    std::ofstream(dxf_) << "0\nSECTION\n0\nEOF\n";
    log_ = dir_ / "fake.log";
    // The program inherits these when it starts, so they must be set before it is spawned; the
    // same holds for mode().
    setenv("FAKE_LASER_TITLE", "LightBurn (fake)", 1);
    setenv("FAKE_LASER_LOG", log_.c_str(), 1);
    old_cwd_ = fs::current_path();
    // If a shell ran the command in the folder's name, its relative file x would land here, where
    // the cold-start test looks.
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::ifstream in(log_);
    std::string word;
    long pid = 0;
    while (in >> word) {
      // Only a positive pid is signalled: kill() with zero or a negative number would reach a
      // whole group of processes.
      if (word == "started" && in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    tmp_.reset();
  }
  void mode(const std::string& m) { setenv("FAKE_LASER_MODE", m.c_str(), 1); }
  std::string log_text() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The program already open: its window is up and names its process, as the import looks for it.
  void start_already() {
    const pid_t pid = movra::platform::spawn_process({exe_.string()});
    auto ws = movra::platform::make_x11_window_system();
    auto up = [&] {
      if (log_text().find("started") == std::string::npos) return false;
      for (movra::platform::WindowId w : ws->top_level_windows()) {
        // The pid must fit too, so a window of an earlier program with the same title does not
        // count.
        if (ws->title(w) == "LightBurn (fake)" && ws->is_visible(w) && ws->window_pid(w) == pid) return true;
      }
      return false;
    };
    ASSERT_TRUE(movra::test::wait_for(up, 10000)) << log_text();
  }
  // "" on success, else the error's text; the reports are kept.
  std::string import() {
    try {
      verified_import_dxf(dxf_.string(), LaserProgram::lightburn, exe_.string(),
                          [this](double, double, const std::string& m, const std::string&) { reports_.push_back(m); });
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Optional so that TearDown can end the folder's life itself, after the log in it has been read.
  std::optional<movra::test::TempDir> tmp_;
  fs::path dir_, program_dir_, exe_, dxf_, log_, old_cwd_;
  std::vector<std::string> reports_;
};

}  // namespace

TEST_F(LaserImportX11, ColdStartFromAFolderWithSpacesAndShellSigns) {
  mode("normal");
  EXPECT_EQ(import(), "");
  // The newline ties the match to the end of the path, so a longer path would not pass.
  EXPECT_NE(log_text().find("import " + dxf_.string() + "\n"), std::string::npos) << log_text();
  EXPECT_EQ(reports_.at(1), "Starting LightBurn...");
  EXPECT_EQ(reports_.back(), "Imported into LightBurn");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(program_dir_ / "x"));
}

TEST_F(LaserImportX11, TheProcessingPopupIsWaitedOut) {
  mode("popup:2");
  start_already();
  EXPECT_EQ(import(), "");
  EXPECT_NE(std::find(reports_.begin(), reports_.end(), "LightBurn is processing the DXF..."), reports_.end());
  EXPECT_EQ(reports_.at(1), "LightBurn is already open");
}

TEST_F(LaserImportX11, AnErrorBoxMeansTheImportWasNotConfirmed) {
  mode("error_box");
  start_already();
  EXPECT_EQ(import(), "LightBurn still has its Import dialog open; the DXF was not confirmed.");
}

TEST_F(LaserImportX11, NoDialogFailsWithThePartsText) {
  mode("no_dialog");
  start_already();
  EXPECT_EQ(import(), "LightBurn did not open its Import dialog.");
}

TEST_F(LaserImportX11, AProgramThatSlowlyStartsIsWaitedForAndOneThatQuitsIsReported) {
  mode("slow_start:1");
  EXPECT_EQ(import(), "");
  ::kill(static_cast<pid_t>(std::stol(log_text().substr(log_text().find("started ") + 8))), SIGKILL);
  // The first program is killed and its log removed before the second start: start_already() waits
  // for "started" in the log and would otherwise find the old entry. The kill cannot be left to
  // TearDown, which knows only the pids still in the log.
  fs::remove(log_);
  mode("exit_during_import");
  start_already();
  EXPECT_EQ(import(), "LightBurn closed before the DXF import completed.");
}
