// The Jobs window's callbacks: the submitted job of a local package, the open worker's receipt handling and
// launch, the one-at-a-time lock and the refusal without a service key. Real files, a fake launch.
#include <gtest/gtest.h>

#include "../../jobs/fake_job_service.hpp"
#include "client/zudidoda/viewer_launch_hook.hpp"
#include "client/zudidoda/job_submission.hpp"
#include "client/zudidoda/job_inbox_callbacks.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using ordered_json = nlohmann::ordered_json;

namespace {

const std::string JOB = "DN-20261227-0123456789abcdef";

struct World : movra_test::WindowWorld {
  using WindowWorld::WindowWorld;
  // Guards boxes, because the recorders are called by the code under test, which may run on a
  // worker's thread while a test reads the list.
  std::mutex m;
  std::vector<std::string> boxes;
};
World* g = nullptr;

testing::Environment* const env_registration = movra_test::add_offline_window_env(g, "movra job callbacks", [] {
  g->ui->hooks().nesting.offer_resume_active_job = [](ClientUI&) {};  // no start-up offer here
  // The inner lambda keeps kind by value, since the outer call's parameter is gone by the time a
  // box is shown. An entry reads "info|title|message".
  auto record = [](const std::string& kind) {
    return [kind](const std::string& t, const std::string& msg) {
      std::lock_guard<std::mutex> l(g->m);
      g->boxes.push_back(kind + "|" + t + "|" + msg);
    };
  };
  JobInboxCallbackEnv& e = job_inbox_callback_env();
  e.showinfo = record("info");
  e.post_error = record("error");
  // This hook passes a process id that the recorder does not take, so a small wrapper drops it.
  e.post_info = [notice = record("notice")](const std::string& t, const std::string& msg, pid_t) { notice(t, msg); };
  // Every question is answered Yes at once, so no call waits for a user.
  e.ask_yes_no = [](const std::string&, const std::string&) { return true; };
  e.ensure_project_path = [] { return std::string("/tmp/project"); };
});

class Callbacks : public testing::Test {
 protected:
  movra::jobs::testing::TempDir dir;
  std::vector<ViewerLaunchRequest> launches;
  std::string key = "secret";

  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g->m);
      g->boxes.clear();
    }
    // The environment is shared by the whole process and its hooks capture this fixture, so SetUp
    // replaces them for each test. A test that starts a worker waits for the lock before it
    // returns, or the hooks could be called on a destroyed fixture.
    JobSubmissionEnv& e = job_submission_env();
    // Reads the member at each call, so a test can clear the key after SetUp.
    e.api_key = [this] { return key; };
    e.output_folder = [this] { return (dir.path() / "out").string(); };
    e.active_job_file = [this] { return dir.path() / "stage10_active_job.json"; };
    e.work_root = [this] { return dir.path() / "work"; };
    // Records the request and hands its job id back, so no viewer process is started.
    set_viewer_launch([this](const ViewerLaunchRequest& r) {
      launches.push_back(r);
      return LaunchedViewer{r.submitted_job.job_id, 77, "/s", "/t"};
    });
    // The lock is global too; each test begins with it free whatever the one before left behind.
    job_open_lock().store(false);
  }
  void TearDown() override { set_viewer_launch(nullptr); }

  // Writes a complete package folder and returns the matching record. The manifest is a parameter
  // so that a test can vary the counts, 3 parts and 2 designs by default.
  ordered_json package(const std::string& manifest = R"({"expected_part_count":3,"design_count":2})") {
    dir.write("pkg/input.svg", "<svg/>");
    dir.write("pkg/source_manifest.json", manifest);
    dir.write("pkg/job.json", "");
    return {{"job_id", JOB},
            {"client_request_id", "req-1"},
            {"local_directory", (dir.path() / "pkg").string()},
            {"target_software", "rdworks"},
            {"settings", {{"rotation_count", 2}}}};
  }
  std::vector<std::string> boxes() {
    std::lock_guard<std::mutex> l(g->m);
    return g->boxes;
  }
  // Keeps the window's events running until the lock is given back. The result of the wait is
  // dropped, so a timeout shows only in the checks that follow.
  void wait_for_lock_free() {
    movra_test::pump_until(
        *g->app, [] { return !job_open_lock().load(); }, 10000);
  }
};

TEST_F(Callbacks, SubmittedJobFromAPackageRecord) {
  // The manifest starts with a UTF-8 byte order mark, gives 0 parts and names no design count. It
  // must still parse, and both counts come out as 1.
  ordered_json rec = package("\xEF\xBB\xBF{\"expected_part_count\":0}");
  auto s = _submitted_from_record(JOB, rec);
  EXPECT_EQ(s.job_id, JOB);
  EXPECT_EQ(s.client_request_id, "req-1");
  EXPECT_EQ(s.source_svg, dir.path() / "pkg" / "input.svg");
  EXPECT_EQ(s.expected_part_count, 1);
  EXPECT_EQ(s.design_count, 1);
  // Without a request id of its own the record gets the last component of local_directory, here
  // "pkg".
  rec.erase("client_request_id");
  EXPECT_EQ(_submitted_from_record(JOB, rec).client_request_id, "pkg");

  struct Case {
    std::optional<ordered_json> record;
    std::string error;
  };
  // Both files are gone, but the error names only input.svg.
  fs::remove(dir.path() / "pkg" / "input.svg");
  fs::remove(dir.path() / "pkg" / "job.json");
  for (const Case& c :
       {Case{std::nullopt,
             "This job's prepared local geometry is unavailable on this computer. Download Files still "
             "works for completed jobs."},
        Case{rec, "Prepared local package is missing: " + (dir.path() / "pkg" / "input.svg").string()}}) {
    try {
      _submitted_from_record(JOB, c.record);
      // The message is checked only in the catch block, so a call that returns normally has to be
      // failed here.
      ADD_FAILURE() << "no error";
    } catch (const movra::jobs::NestJobClientError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(Callbacks, OpenWritesOrClearsTheReceiptByStatusAndLaunchesWithTheListedJob) {
  const ordered_json rec = package();
  _launch_existing_job(*g->ui, {{"job_id", JOB}, {"status", "RUNNING"}}, rec);
  // launches has no mutex of its own; the test reads it only after the lock has been given back.
  wait_for_lock_free();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].initial_job_status->at("status"), "RUNNING");
  EXPECT_EQ(launches[0].settings, (ordered_json{{"rotation_count", 2}}));  // the record's, the listed job has none
  EXPECT_EQ(launches[0].output_directory, (dir.path() / "out").string());
  auto receipt = ordered_json::parse(movra::jobs::testing::slurp(dir.path() / "stage10_active_job.json"));
  EXPECT_EQ(receipt["visible_ui"], "job-inbox-existing-vizadazu-ui");
  EXPECT_EQ(receipt["target_software"], "rdworks");

  // The lower-case "completed" counts as ended: the receipt of the first open is removed, yet the
  // viewer is launched a second time.
  _launch_existing_job(*g->ui, {{"job_id", JOB}, {"status", "completed"}}, rec);
  wait_for_lock_free();
  EXPECT_EQ(launches.size(), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / "stage10_active_job.json"));
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Callbacks, AHeldLockRefusesAndNoKeyReachesTheErrorBox) {
  // The test holds the lock as another opening window would. Both entry points must refuse with
  // one box each.
  job_open_lock().store(true);
  _launch_existing_job(*g->ui, {{"job_id", JOB}}, std::nullopt);
  _rerun_inbox_job(*g->ui, {{"job_id", JOB}}, std::nullopt);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"info|Zudi Doda Jobs|Another Zudi Doda window is already opening.",
                                               "info|Zudi Doda Jobs|Another Zudi Doda window is already opening."}));
  EXPECT_TRUE(job_open_lock().load());  // the holder keeps it

  job_open_lock().store(false);
  key.clear();
  // The lock is free and the package is complete, so the empty key is the one thing that can stop
  // the rerun.
  _rerun_inbox_job(*g->ui, {{"job_id", JOB}}, package());
  wait_for_lock_free();
  // The two refusals are still in the list, hence the last entry. It comes through post_error, and
  // the lock is given back on this failing path as well.
  EXPECT_EQ(boxes().back(), "error|Run Zudi Doda Job Again|A valid service key is required for Zudi Doda jobs.");
  EXPECT_FALSE(job_open_lock().load());
  EXPECT_TRUE(launches.empty());
}

}  // namespace
