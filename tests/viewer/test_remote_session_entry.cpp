// Real runs of `movra --vizadazu-session` and of movra-viewer: the refusals in their order, the
// failure record of the tool, and a valid session that reports "accepted" then "ui_open".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"
#include "viewer/viewer_process.hpp"
#include "support/file_text.hpp"

// Last: its macros would clash with the test headers.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='300mm' height='200mm' viewBox='0 0 300 200'>"
    "<rect x='0' y='0' width='40' height='30'/><rect x='50' y='0' width='20' height='20'/>"
    "<rect x='100' y='0' width='180' height='180'/></svg>";
constexpr const char* kCredentials = R"({"api_key": "key-SECRET-1", "hwid": "hw-SECRET-2"})";

using movra::test::slurp;

struct RunResult {
  int code;
  std::string output;
};

class RemoteSessionEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    svg = dir.path() / "prepared.svg";
    std::ofstream(svg) << kSvg;
    status = dir.path() / "stage10_remote_ui_status.json";
    session_path = dir.path() / "stage10_remote_ui_session.json";
    session = {{"version", movra::viewer::kViewerSessionVersion},
               {"job_id", "DN-20260101-0123456789abcdef"},
               {"status_path", status.string()},
               {"source_svg", svg.string()},
               {"settings", {{"enable_part_in_part", false}}},
               {"output_directory", (dir.path() / "out").string()},
               // The window's controller follows the job here; nothing listens, so it only retries.
               {"server_url", "http://127.0.0.1:" + std::to_string(movra::test::free_loopback_port()) + "/api"},
               {"owner_hwnd", 0}};
  }
  void write_session(const json& s) { std::ofstream(session_path) << s.dump(); }
  // Runs to its end with `input` on standard input; output and error together.
  RunResult run(std::vector<std::string> argv, const std::string& input) {
    const fs::path out = dir.path() / "output.txt";
    argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>&1"});
    movra::platform::SpawnOptions o;
    o.stdin_bytes = input;
    o.env_overrides["OUT"] = out.string();
    const int code = movra::platform::wait_process(movra::platform::spawn_process(argv, o));
    return {code, slurp(out)};
  }

  movra::test::TempDir dir;
  fs::path svg, status, session_path;
  json session;
};

}  // namespace

TEST_F(RemoteSessionEntry, RefusalsOfTheViewerRole) {
  struct Case {
    const char* name;
    json session;
    std::string credentials;
    std::string message;
    bool accepted;  // the status file then says "accepted"
  };
  json no_output = session;
  no_output.erase("output_directory");
  json no_settings = session;
  no_settings["settings"] = nullptr;
  json folder_svg = session;
  folder_svg["source_svg"] = dir.path().string();
  json old_version = session;
  old_version["version"] = "movra-stage10j-r1";
  json bad_id = session;
  bad_id["job_id"] = "../DN-20260101-0123456789abcdef";
  json outside_status = session;
  const movra::test::TempDir elsewhere;
  outside_status["status_path"] = (elsewhere.path() / "stage10_remote_ui_status.json").string();
  const Case cases[] = {
      {"no credentials", session, "", "Viewer credentials on standard input are missing or invalid.", false},
      {"credentials without hwid", session, R"({"api_key": "k"})",
       "Viewer credentials on standard input are missing or invalid.", false},
      {"a list", json::array(), kCredentials, "Unsupported Movra remote UI session.", false},
      {"another version", old_version, kCredentials, "Unsupported Movra remote UI session.", false},
      {"svg is a folder", folder_svg, kCredentials, "Prepared SVG is missing: " + dir.path().string(), false},
      {"settings null", no_settings, kCredentials, "Remote UI session has no nesting settings.", false},
      {"no output folder", no_output, kCredentials, "output_directory", true},
      // Refused before anything is accepted, so before the window exists.
      {"bad job id", bad_id, kCredentials, "Invalid Stage 10 job ID.", false},
      {"status outside the package", outside_status, kCredentials,
       "Remote UI session status_path is outside the package folder.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(status);
    write_session(c.session);
    const RunResult r = run({MOVRA_EXE, "--vizadazu-session", session_path.string()}, c.credentials);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SECRET"), std::string::npos);
    if (c.accepted) {
      const json got = json::parse(slurp(status));
      EXPECT_EQ(got["status"], "accepted");
    } else {
      EXPECT_FALSE(fs::exists(status));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

TEST_F(RemoteSessionEntry, TheToolRecordsItsFailureAndRefusesABadCommandLine) {
  const RunResult usage = run({MOVRA_VIEWER_EXE}, kCredentials);
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.output.find("--session"), std::string::npos);
  EXPECT_FALSE(fs::exists(status));

  json bad = session;
  bad["version"] = "x";
  write_session(bad);
  const RunResult failed = run({MOVRA_VIEWER_EXE, "--sess=" + session_path.string()}, kCredentials);
  EXPECT_EQ(failed.code, 1);
  const std::string text = slurp(status);
  EXPECT_EQ(text.back(), '}');
  const auto record = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "message", "error_type"}));
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["message"], "Unsupported Movra remote UI session.");
  EXPECT_EQ(failed.output.find("SECRET"), std::string::npos);
}

TEST_F(RemoteSessionEntry, AValidSessionReportsAcceptedThenUiOpen) {
  write_session(session);
  movra::platform::SpawnOptions o;
  o.stdin_bytes = kCredentials;
  const pid_t viewer = movra::platform::spawn_process({MOVRA_EXE, "--vizadazu-session", session_path.string()}, o);
  std::string state;
  for (int i = 0; i < 300 && state != "ui_open"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(status)) state = json::parse(slurp(status), nullptr, false).value("status", "");
    if (movra::platform::try_wait_process(viewer)) break;
  }
  const std::string text = slurp(status);
  ::kill(viewer, SIGKILL);
  movra::platform::wait_process(viewer);
  ASSERT_EQ(state, "ui_open");
  const auto record = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "job_id", "pid"}));
  EXPECT_EQ(record["pid"], viewer);
  EXPECT_EQ(record["job_id"], "DN-20260101-0123456789abcdef");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

TEST(RemoteSessionWriter, WriterOrderNoFinalLineEndAndRawUtf8) {
  movra::test::TempDir dir;
  const fs::path p = dir.path() / "s.json";
  nlohmann::ordered_json record;
  record["version"] = "v";
  record["status"] = "failed";
  record["message"] = "caf\xC3\xA9";
  movra::viewer::_atomic_json(p, record);
  EXPECT_EQ(slurp(p), "{\n  \"version\": \"v\",\n  \"status\": \"failed\",\n  \"message\": \"caf\xC3\xA9\"\n}");
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

TEST_F(RemoteSessionEntry, ControlRequestsAreTakenAndTheOwnersEndEndsTheViewer) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window owner = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  XSync(dpy, False);
  session["owner_hwnd"] = static_cast<long long>(owner);
  const fs::path control = dir.path() / "stage10_remote_ui_control.json";
  session["control_path"] = control.string();
  write_session(session);
  movra::platform::SpawnOptions o;
  o.stdin_bytes = kCredentials;
  const pid_t viewer = movra::platform::spawn_process({MOVRA_EXE, "--vizadazu-session", session_path.string()}, o);
  auto wait_for = [&](auto done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return slurp(status).find("ui_open") != std::string::npos; }));
  // Anything but "show" exactly is dropped, and the file goes all the same.
  std::ofstream(control) << R"({"action": "Show"})";
  ASSERT_TRUE(wait_for([&] { return !fs::exists(control); }));
  fs::remove(status);
  std::ofstream(control) << "not json";
  ASSERT_TRUE(wait_for([&] { return !fs::exists(control); }));
  EXPECT_FALSE(fs::exists(status));
  std::ofstream(control) << R"({"action": "show", "version": "movra-stage10-result-viewer-control-v1"})";
  ASSERT_TRUE(wait_for([&] { return !fs::exists(control) && fs::exists(status); }));
  EXPECT_NE(slurp(status).find("ui_open"), std::string::npos);

  XDestroyWindow(dpy, owner);
  XSync(dpy, False);
  std::optional<int> code;
  EXPECT_TRUE(wait_for([&] { return (code = movra::platform::try_wait_process(viewer)).has_value(); }));
  if (!code) {
    ::kill(viewer, SIGKILL);
    movra::platform::wait_process(viewer);
  }
  EXPECT_EQ(code, 0);
  XCloseDisplay(dpy);
}
