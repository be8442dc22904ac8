// The viewer launch with a scripted viewer as the executable: the session file, the credentials on standard
// input and the outcome table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/zudidoda/viewer_launch.hpp"
#include "support/temp_dir.hpp"
#include "support/file_text.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using nlohmann::json;

namespace {

using movra::test::slurp;

// Each test drives start_viewer_process through launch(), whose mode tells the scripted executable
// how to behave. The job's folder is where the launch and the viewer exchange their files.
class ViewerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry belongs to the process, not to the fixture, and these tests use one job id, so
    // an entry left by an earlier test would be taken for this one's.
    viewer_by_job().clear();
    job.job_id = "DN-20260101-0123456789abcdef";
    job.local_directory = dir.path() / "pkg";
    job.source_svg = job.local_directory / "prepared.svg";
    fs::create_directories(job.local_directory);
    // The prepared SVG has to exist before a launch; AMissingSvgFailsBeforeAnything removes it to
    // show what happens otherwise.
    std::ofstream(job.source_svg) << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  }
  LaunchedViewer launch(const std::string& mode, std::chrono::milliseconds open_wait = kViewerOpenWait) {
    ::setenv("MOVRA_SCRIPTED_VIEWER", mode.c_str(), 1);
    ViewerLaunchRequest request;
    request.runtime_executable = MOVRA_SCRIPTED_VIEWER_EXE;
    request.submitted_job = job;
    // The two trailing slashes are deliberate: the session must hold the address without them.
    request.server_url = "http://127.0.0.1:1/api//";
    request.api_key = "secret-key";
    request.hwid = "machine-1";
    request.output_directory = (dir.path() / "out").string();
    // "z" is given before "a" and "b" before "a", so sorted output can be told from output in the
    // given order.
    request.settings = json{{"b", {{"z", 1}, {"a", 2}}}, {"a", true}};
    request.target_software = "LightBurn";
    request.active_job_receipt = (dir.path() / "receipt.json").string();
    request.initial_job_status = json{{"status", "RUNNING"}};
    request.open_wait = open_wait;
    return start_viewer_process(request);
  }
  fs::path status() const { return job.local_directory / kViewerStatusFile; }

  movra::test::TempDir dir;
  movra::jobs::SubmittedNestJob job;
};

}  // namespace

TEST_F(ViewerStart, AcceptedWritesTheSessionAndHandsTheCredentialsOnStandardInput) {
  // Left by an earlier viewer: deleted before the start, so the wait never acts on it.
  std::ofstream(status()) << R"({"status": "ui_open", "job_id": "other", "pid": 1})";
  // A control request left over from before; it has to be gone after the start, or the new viewer
  // would find a request not meant for it.
  std::ofstream(job.local_directory / kViewerControlFile) << "{}";
  const LaunchedViewer got = launch("accepted");
  EXPECT_NE(got.process_id, 0);
  EXPECT_EQ(got.session_path, job.local_directory / kViewerSessionFile);
  // The caller's record and the registered one must be equal, since a later launch finds the
  // viewer through the registry.
  EXPECT_EQ(viewer_by_job().at(job.job_id), got);
  EXPECT_FALSE(fs::exists(job.local_directory / kViewerControlFile));
  // The credentials are searched for in the raw text, so they would be found under whatever key
  // they had been written.
  const std::string text = slurp(got.session_path);
  EXPECT_EQ(text.find("secret-key"), std::string::npos);
  EXPECT_EQ(text.find("machine-1"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  const json session = json::parse(text);
  // The count pins the set of fields: adding one to the session means changing this number too.
  EXPECT_EQ(session.size(), 13u);
  EXPECT_EQ(session["server_url"], "http://127.0.0.1:1/api");
  EXPECT_EQ(session["version"], kViewerSessionVersion);
  EXPECT_EQ(session["output_basename"], "movra_zudi_doda");
  EXPECT_EQ(session["initial_job_status"], json({{"status", "RUNNING"}}));
  EXPECT_EQ(session["control_path"], (job.local_directory / kViewerControlFile).string());
  EXPECT_EQ(session["owner_hwnd"], 0);
  // Checked in the text because a parsed object no longer shows the order in the file. The six
  // spaces place "a" inside settings, then "b".
  EXPECT_NE(text.find("\"b\": {\n      \"a\": 2,"), std::string::npos);
  // The scripted viewer saves what it read from standard input beside the status file, which shows
  // the credentials arrived that way.
  EXPECT_EQ(json::parse(slurp(status().string() + ".stdin")), json({{"api_key", "secret-key"}, {"hwid", "machine-1"}}));
  ::waitpid(got.process_id, nullptr, 0);
}

TEST_F(ViewerStart, OutcomeTable) {
  struct Case {
    const char* mode;
    const char* error;  // nullptr: a record
  };
  // "failed-empty" gets the fallback text because the viewer gave no message.
  // "exit-before-reading" ends without taking its standard input, and the failed hand-over must
  // not hide the exit code, 3.
  const Case cases[] = {
      {"accepted-no-pid", nullptr},
      {"hidden-then-open", nullptr},
      {"failed", "Bad settings."},
      {"failed-empty", "Zudi Doda rejected the session."},
      {"exit-1", "Zudi Doda exited before opening (exit code 1)."},
      {"exit-before-reading", "Zudi Doda exited before opening (exit code 3)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    viewer_by_job().clear();
    // The status of the row before is removed so that no row can be decided by it.
    fs::remove(status());
    if (c.error) {
      try {
        launch(c.mode);
        ADD_FAILURE() << "no failure";
      } catch (const ViewerLaunchError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // A failed start must leave no entry, or the next launch would look for a viewer that is not
      // there.
      EXPECT_TRUE(viewer_by_job().empty());
    } else {
      const LaunchedViewer got = launch(c.mode);
      // For "accepted-no-pid" the status names no process, so the id has to come from the process
      // that was started.
      EXPECT_GT(got.process_id, 0);
      EXPECT_EQ(viewer_by_job().at(job.job_id), got);
      ::waitpid(got.process_id, nullptr, 0);
    }
  }
}

TEST_F(ViewerStart, AViewerThatNeverReportsIsNotCountedAsOpenAndIsEnded) {
  const auto started = std::chrono::steady_clock::now();
  try {
    launch("silent", std::chrono::milliseconds(1500));
    ADD_FAILURE() << "counted as open";
  } catch (const ViewerLaunchError& e) {
    EXPECT_EQ(std::string(e.what()), "Zudi Doda did not open.");
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The wait was 1.5 s: 1.4 allows for clock differences, and 6.0 leaves time to end the viewer
  // while still catching a launch that ignores open_wait.
  EXPECT_GE(waited, 1.4);
  EXPECT_LT(waited, 6.0);
  EXPECT_TRUE(viewer_by_job().empty());
  // The viewer had taken its session, and is gone with the failure.
  const std::string pid = slurp(status().string() + ".pid");
  ASSERT_FALSE(pid.empty());
  // A killed child keeps its /proc entry until its parent waits for it, so a missing entry shows
  // that it was both ended and reaped.
  EXPECT_FALSE(fs::exists("/proc/" + pid));
}

TEST_F(ViewerStart, AMissingSvgFailsBeforeAnything) {
  fs::remove(job.source_svg);
  try {
    launch("accepted");
    ADD_FAILURE() << "no failure";
  } catch (const ViewerLaunchError& e) {
    EXPECT_EQ(std::string(e.what()), "Prepared SVG is missing: " + job.source_svg.string());
  }
  // The SVG is checked before the session is written, so a refused launch leaves no session file.
  EXPECT_FALSE(fs::exists(job.local_directory / kViewerSessionFile));
}
