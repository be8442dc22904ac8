// The Zudi Doda submission worker in the real main window against the scripted job service on loopback: the
// busy refusal, the progress texts, the receipt and index entry, the working-raster folder and the button.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <opencv2/core.hpp>

#include "../../jobs/fake_job_service.hpp"
#include "../../jobs/job_fixture.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/laser_progress.hpp"
#include "client/zudidoda/viewer_launch_hook.hpp"
#include "client/zudidoda/job_resume.hpp"
#include "client/zudidoda/job_submission.hpp"
#include "jobs/job_index.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using movra::jobs::testing::JOB;

namespace {

struct World : movra_test::WindowWorld {
  using WindowWorld::WindowWorld;
  // Guards errors, because the hooks below may be called from the worker's thread while a test
  // reads the list.
  std::mutex m;
  std::vector<std::string> errors;  // "title|message"
};
World* g = nullptr;

testing::Environment* const env_registration = movra_test::add_offline_window_env(g, "movra zudi doda submission", [] {
  g->ui->hooks().nesting.offer_resume_active_job = [](ClientUI&) {};  // no start-up offer here
  // Errors and infos share one list, so a test sees at once that no other box was shown. Infos
  // carry the prefix "info:" to tell them apart.
  client_ui_hooks().show_modern_error = [](const std::string& t, const std::string& m) {
    std::lock_guard<std::mutex> l(g->m);
    g->errors.push_back(t + "|" + m);
  };
  job_resume_env().showinfo = [](const std::string& t, const std::string& m) {
    std::lock_guard<std::mutex> l(g->m);
    g->errors.push_back("info:" + t + "|" + m);
  };
  job_resume_env().monitor.sleep = [](double) {};
});

class Submission : public testing::Test {
 protected:
  movra::jobs::testing::FakeJobService svc;
  movra::jobs::testing::TempDir dir;
  std::vector<ViewerLaunchRequest> launches;
  std::string a, b;
  // Set by the launch hook on the worker's thread and read after run() has joined it, so they need
  // no lock.
  std::string status_at_launch, detail_at_launch;

  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g->m);
      g->errors.clear();
    }
    // The hooks capture this fixture in a process-wide environment. That holds up because every
    // test joins its worker before it ends, and the next SetUp replaces each hook set here.
    JobSubmissionEnv& e = job_submission_env();
    e.server_url = [this] { return svc.api(); };
    e.api_key = [] { return std::string("secret-key"); };
    e.hwid = [] { return std::string("machine-1"); };
    e.output_folder = [this] { return (dir.path() / "out").string(); };
    e.active_job_file = [this] { return dir.path() / "state" / "stage10_active_job.json"; };
    e.local_index_file = [this] { return dir.path() / "state" / "stage11_job_inbox_local.json"; };
    e.work_root = [this] { return dir.path() / "temp_true_shape" / "stage10_server_jobs"; };
    e.client_options = [] {
      movra::jobs::NestJobClientOptions o;
      o.sleep = [](double) {};
      // Writes a clear result and returns 0 in place of the real check, which refuses the scripted
      // package. A test that wants the real one installs options without this hook.
      o.run_preflight = [](const fs::path&, const fs::path& result, const std::string&,
                           const movra::jobs::DisconnectedPartsAsker&) {
        std::ofstream(result) << R"({"status":"clear"})";
        return 0;
      };
      return o;
    };
    // With no launch installed the default refuses to open a viewer; a test that needs one sets
    // its own.
    set_viewer_launch(nullptr);
    // The worker is expected to find the button disabled. It also makes run() work: the wait for
    // "normal" can end only when the worker enables the button again.
    set_button("Submitting Server Job...", false);
    a = dir.write("rows/a.png", "not really a png").string();
    b = dir.write("rows/b.png", "not really a png").string();
    for (const std::string& p : {a, b}) get_file_state(p)->update([](FileViewFields& f) { f.target_qty = 2; });
    // Marks b as edited. start(true) supplies the pixels of that edit in frozen_rasters.
    get_file_state(b)->update([](FileViewFields& f) { f.raster_dirty = true; });
  }
  // A launch hook may capture the test object, so it is removed before that object is destroyed.
  void TearDown() override { set_viewer_launch(nullptr); }

  // The fixed colour lets a test tell a button that was left alone from one that the worker
  // recoloured.
  void set_button(const std::string& text, bool on) { set_true_shape_button(*g->ui, text, on, std::string("#123456")); }
  std::string button(const std::string& key) { return g->ui->widgets().btn_true_shape.cget(key); }
  // Scripts the calls of a submission that goes through: the queue's health, the prepared package,
  // the new job and its inputs.
  void script_service() {
    svc.reply("GET /api/vizadazu/queue/health", {{200, R"({"status":"success","queue":{"waiting":0}})"}});
    svc.reply("POST /api/prepare_vizadazu_job", {{200, movra::jobs::testing::good_package(), "application/zip"}});
    svc.reply("POST /api/vizadazu/jobs", {{201, movra::jobs::testing::created_reply()}});
    svc.reply("POST /api/vizadazu/jobs/" + JOB + "/inputs", {{200, R"({"status":"success"})"}});
  }
  // Builds a start for both rows. With edited set, b gets a frozen raster of 4 rows by 6 columns,
  // that is 6 wide and 4 high; a never has one.
  ZudiDodaStart start(bool edited) {
    ZudiDodaStart s;
    s.target_paths = {a, b};
    s.sheet_w = 1200;
    s.sheet_h = 900;
    s.item_w = 150;
    s.target_software = LaserProgram::lightburn;
    s.settings_for_job = normalise_vizadazu_settings({{"safety_gap_mm", 0.0}});
    s.project_path = dir.path().string();
    if (edited) s.frozen_rasters[b] = std::make_shared<const cv::Mat>(4, 6, CV_8UC3, cv::Scalar(10, 20, 30));
    return s;
  }
  // Runs the worker on its own thread and waits for its last button change.
  void run(ZudiDodaStart s) {
    // The worker needs its own thread, as it hands window work to this one and may wait for it.
    // Joining before the pump below would leave both waiting for each other.
    std::thread t([s = std::move(s)]() mutable { worker_prepare_submit_and_open_zudi_doda(*g->ui, std::move(s)); });
    EXPECT_TRUE(movra_test::pump_until(
        *g->app, [&] { return button("state") == "normal"; }, 30000));
    t.join();
    // Runs what the worker posted around its last button change, so the checks see the final
    // progress texts.
    g->app->update();
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> l(g->m);
    return g->errors;
  }
  fs::path work_root() { return dir.path() / "temp_true_shape" / "stage10_server_jobs"; }
  // Looks for the folders that hold edited rasters, known by the start of their name. A work root
  // that was never created counts as none.
  bool any_working_raster_folder() {
    if (!fs::exists(work_root())) return false;
    for (auto& e : fs::directory_iterator(work_root()))
      if (e.path().filename().string().rfind("working_rasters_", 0) == 0) return true;
    return false;
  }
};

TEST_F(Submission, AHeldLockRefusesAtOnceAndGivesTheButtonBack) {
  // Taken on the test's thread while the worker tries it from another. Trying a std::mutex that
  // the same thread already holds would be undefined.
  std::unique_lock<std::mutex> held(job_monitor_lock());
  run(start(false));
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "Zudi Doda Job Already Active|Movra is already opening or monitoring a Zudi Doda job."});
  EXPECT_EQ(button("text"), "\U0001F9E0 TRUE-SHAPE");
  EXPECT_EQ(button("text_color"), "#123456");  // colour left as it was
  // The refusal comes before the health request, so the service hears nothing.
  EXPECT_TRUE(svc.log().empty());
}

TEST_F(Submission, SuccessWritesReceiptAndIndexAndOpensTheViewer) {
  script_service();
  set_viewer_launch([this](const ViewerLaunchRequest& r) {
    launches.push_back(r);
    // The hook runs on the worker's thread, so the progress is read by the window's thread while
    // the worker waits. A plain call would read the window's state from the wrong thread.
    auto snap = g->app->post_and_wait([] { return _laser_progress_snapshot(); });
    status_at_launch = snap.status;
    detail_at_launch = snap.detail;
    EXPECT_TRUE(any_working_raster_folder());  // still there while the job is being opened
    return LaunchedViewer{r.submitted_job.job_id, 4242, "/s", "/t"};
  });
  run(start(true));
  EXPECT_TRUE(errors().empty()) << errors()[0];
  EXPECT_EQ(button("text"), "\u2705 VIZADAZU OPEN");
  EXPECT_EQ(button("text_color"), "#00ff00");
  // These two texts are taken at the moment of launch, because the worker goes on to change the
  // progress before it ends.
  EXPECT_EQ(status_at_launch, "[  5.5%] Server job queued");
  EXPECT_EQ(detail_at_launch, "Opening Zudi Doda for job " + JOB);
  auto snap = _laser_progress_snapshot();
  EXPECT_EQ(snap.heading, "Movra \u2014 Zudi Doda");
  // The folder was present during the launch and is gone after the run, so the worker removes it
  // on success too.
  EXPECT_FALSE(any_working_raster_folder());

  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].target_software, "lightburn");
  EXPECT_EQ(launches[0].active_job_receipt, (dir.path() / "state" / "stage10_active_job.json").string());
  // A job that was just created has no earlier status to pass on to the viewer.
  EXPECT_FALSE(launches[0].initial_job_status);

  auto receipt =
      nlohmann::ordered_json::parse(movra::jobs::testing::slurp(dir.path() / "state" / "stage10_active_job.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : receipt.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());  // the store writes its own order
  // Seven keys. The worker that follows the job inside the client writes the same set without
  // visible_ui.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_request_id", "created_at", "job_id", "local_directory",
                                            "output_directory", "target_software", "visible_ui"}));
  EXPECT_EQ(receipt["job_id"], JOB);
  EXPECT_EQ(receipt["visible_ui"], "original-vizadazu-remote-controller");
  EXPECT_EQ(receipt["output_directory"], (dir.path() / "out").string());
  // The index is a file apart from the receipt and is looked up by job id.
  auto entry = movra::jobs::JobIndex(dir.path() / "state" / "stage11_job_inbox_local.json").get(JOB);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["target_software"], "lightburn");

  // The lock is free again.
  std::unique_lock<std::mutex> again(job_monitor_lock(), std::try_to_lock);
  // run() has joined the worker, so a failure here means that it ended without giving up the lock.
  EXPECT_TRUE(again.owns_lock());
}

TEST_F(Submission, AFailedLaunchKeepsReceiptAndIndexEntry) {
  script_service();
  run(start(true));  // no launch installed: the default refuses
  EXPECT_EQ(errors(), std::vector<std::string>{"Zudi Doda Failed|Zudi Doda did not open."});
  EXPECT_EQ(button("text"), "\U0001F9E0 TRUE-SHAPE");
  EXPECT_EQ(button("text_color"), "#d291ff");
  auto snap = _laser_progress_snapshot();
  EXPECT_EQ(snap.status, "Could not open Zudi Doda");
  // The service already has the job when the launch fails, so both records must stay or the job
  // could not be found again. Only the working rasters are removed.
  EXPECT_TRUE(fs::exists(dir.path() / "state" / "stage10_active_job.json"));
  EXPECT_TRUE(movra::jobs::JobIndex(dir.path() / "state" / "stage11_job_inbox_local.json").get(JOB));
  EXPECT_FALSE(any_working_raster_folder());
}

TEST_F(Submission, TheGeometryPreflightRunsInThisProcess) {
  script_service();
  job_submission_env().client_options = [] {
    movra::jobs::NestJobClientOptions o;
    o.sleep = [](double) {};
    return o;  // the process default: the geometry module's preflight
  };
  run(start(false));
  // The scripted package's drawing has no staged groups, which the real audit refuses.
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "Zudi Doda Failed|Prepared Movra SVG is missing the staged group for design index 0."});
  // The package was fetched and then refused, so the run stops before a job is created.
  EXPECT_TRUE(svc.requests("POST /api/vizadazu/jobs").empty());
}

// A package no job took goes when the submission ends, as the edited rasters do; one left by an earlier
// submission goes once a day has passed without a change; a job's package stays.
TEST_F(Submission, APackageNoJobTookIsRemovedAndOlderAbandonedOnesAreSwept) {
  // Two folders of the same kind and age. The only difference that matters is that the index below
  // knows one of them.
  const fs::path old_abandoned = work_root() / "movra-stage10j-old";
  const fs::path old_job = work_root() / "movra-stage10j-job";
  for (const fs::path& p : {old_abandoned, old_job}) {
    fs::create_directories(p);
    std::ofstream(p / "input.svg") << std::string(1 << 16, 'x');
    // Has to come after the file is written, since creating a file in a folder renews the folder's
    // own time. Thirty hours is past the one-day limit.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(30));
  }
  // The registration ties the folder to a job by its path, and this alone keeps it from the sweep.
  movra::jobs::LocalJobRegistration reg;
  reg.job_id = "DN-20250305-0000000000000099";
  reg.client_request_id = "movra-stage10j-job";
  reg.local_directory = old_job;
  reg.output_directory = dir.path() / "out";
  movra::jobs::JobIndex(dir.path() / "state" / "stage11_job_inbox_local.json").register_job(reg);

  // The real preflight refuses the scripted package once it is unpacked: no job is made.
  const auto clear_preflight = job_submission_env().client_options;
  script_service();
  job_submission_env().client_options = [] {
    movra::jobs::NestJobClientOptions o;
    o.sleep = [](double) {};
    return o;
  };
  run(start(true));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("Zudi Doda Failed|Prepared Movra SVG is missing", 0), 0u) << errors()[0];
  // Shows that a package was really requested and delivered, so its absence below means it was
  // removed and not that it never existed.
  EXPECT_EQ(svc.requests("POST /api/prepare_vizadazu_job").size(), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work_root())) left.push_back(e.path().filename().string());
  // One name is left out of four possible folders: the old abandoned package, the one just refused
  // and the working rasters are gone, the registered job's package stays.
  EXPECT_EQ(left, std::vector<std::string>{"movra-stage10j-job"});

  // A job's own package stays after its submission.
  {
    std::lock_guard<std::mutex> l(g->m);
    // The error of the first half would otherwise fail the check for an empty list after the
    // second run.
    g->errors.clear();
  }
  job_submission_env().client_options = clear_preflight;
  set_viewer_launch([](const ViewerLaunchRequest& r) {
    return LaunchedViewer{r.submitted_job.job_id, 4242, "/s", "/t"};
  });
  run(start(false));
  EXPECT_TRUE(errors().empty()) << errors()[0];
  auto receipt =
      nlohmann::ordered_json::parse(movra::jobs::testing::slurp(dir.path() / "state" / "stage10_active_job.json"));
  // Follows the path stored in the receipt, so it proves both that the folder was kept and that
  // the receipt points to it.
  EXPECT_TRUE(fs::is_regular_file(fs::path(receipt["local_directory"].get<std::string>()) / "input.svg"));
}

TEST_F(Submission, AHealthFailureStopsBeforeAnyUpload) {
  // Nothing else is scripted, as the worker must give up on this first reply.
  svc.reply("GET /api/vizadazu/queue/health", {{503, R"({"detail":"queue down"})"}});
  run(start(true));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("Zudi Doda Failed|", 0), 0u);
  EXPECT_TRUE(svc.requests("POST /api/prepare_vizadazu_job").empty());
  // No job was made, so there is nothing a later start could resume and no receipt may be written.
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "stage10_active_job.json"));
  EXPECT_FALSE(any_working_raster_folder());
  EXPECT_EQ(button("text_color"), "#d291ff");
}

// The in-client worker: the job is followed here, and the receipt has no viewer key.
TEST_F(Submission, InClientWorkerOutcomes) {
  using movra::jobs::testing::Reply;
  // status is what the service answers to the monitor. receipt_kept, finish and notice describe
  // what must be left on disk, in the progress window and in the boxes.
  struct Case {
    Reply status;
    bool receipt_kept;
    std::string finish, notice;
  };
  // An unfinished piece of JSON: it stops inside the job id's string, and each case adds the
  // closing quote, its status and the braces.
  const std::string job_json = R"({"status":"success","job":{"job_id":")" + JOB;
  // Cancelled and failed are ends, so the receipt goes. After the 500 the job's state is unknown
  // and the receipt stays; its notice is left empty because the box carries the service's message
  // and is compared by its beginning.
  const Case cases[] = {
      {{200, job_json + R"(","status":"CANCELLED"}})"},
       false,
       "Zudi Doda job cancelled",
       "info:Zudi Doda Cancelled|The server job was cancelled safely."},
      {{200, job_json + R"(","status":"FAILED"}})"},
       false,
       "Zudi Doda job failed",
       "Zudi Doda Failed|Nesting job failed."},
      {{500, R"({"detail":"boom"})"}, true, "Zudi Doda paused/failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finish);
    {
      std::lock_guard<std::mutex> l(g->m);
      g->errors.clear();
    }
    // Clears a receipt from an earlier case, so that the check below speaks only for this one.
    fs::remove(dir.path() / "state" / "stage10_active_job.json");
    script_service();
    svc.reply("GET /api/vizadazu/jobs/" + JOB + "/status", {c.status});
    // Disabled again for each case, or the wait would return on the state left by the one before.
    set_button("Submitting Server Job...", false);
    ZudiDodaStart s = start(true);
    // Captures s by reference, which is valid because the thread is joined before the loop body
    // ends.
    std::thread t([&] {
      _worker_prepare_and_submit_zudi_doda(*g->ui, s.target_paths, 1200, 900, 150, LaserProgram::rdworks,
                                           s.settings_for_job, s.frozen_rasters);
    });
    EXPECT_TRUE(movra_test::pump_until(
        *g->app, [&] { return button("state") == "normal"; }, 30000));
    t.join();
    g->app->update();
    EXPECT_EQ(button("text_color"), "#d291ff");
    EXPECT_EQ(_laser_progress_snapshot().status, c.finish);
    EXPECT_EQ(fs::exists(dir.path() / "state" / "stage10_active_job.json"), c.receipt_kept);
    if (c.receipt_kept) {
      auto receipt =
          nlohmann::ordered_json::parse(movra::jobs::testing::slurp(dir.path() / "state" / "stage10_active_job.json"));
      // The seven keys of the viewer's receipt less visible_ui, as no viewer was opened for this
      // job.
      EXPECT_EQ(receipt.size(), 6u);
      EXPECT_FALSE(receipt.contains("visible_ui"));
      ASSERT_EQ(errors().size(), 1u);
      EXPECT_EQ(errors()[0].rfind("Zudi Doda|", 0), 0u);
    } else {
      EXPECT_EQ(errors(), std::vector<std::string>{c.notice});
    }
    // Holds for all three cases: the edited rasters are removed even when the receipt is kept.
    EXPECT_FALSE(any_working_raster_folder());
  }
}

}  // namespace
