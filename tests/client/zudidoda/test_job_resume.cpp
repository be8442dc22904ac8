// The start-up resume offer and the resume worker in the real main window against the scripted job service:
// silent forgetting of ended jobs, the question, the held lock and the outcome table.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../../jobs/fake_job_service.hpp"
#include "../../jobs/job_fixture.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/laser_progress.hpp"
#include "client/zudidoda/job_resume.hpp"
#include "client/zudidoda/job_submission.hpp"
#include "window_test_env.hpp"
#include "zudidoda/hole_review_driver.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using movra::jobs::testing::JOB;
using movra::jobs::testing::Reply;
using ordered_json = nlohmann::ordered_json;

namespace {

struct World : movra_test::WindowWorld {
  using WindowWorld::WindowWorld;
  // Guards boxes, since the hooks below are called from the resume code while the test's thread
  // polls the list.
  std::mutex m;
  std::vector<std::string> boxes;
  bool answer = true;
};
World* g = nullptr;

// A check's thread is detached and may outlive its test: the job environment reads the test's values here,
// under a lock, never the fixture itself.
struct Current {
  std::mutex m;
  std::string url, key;
  fs::path receipt;
};
// The object is never deleted. A detached check that is still running at process exit can then
// lock the mutex, which a static object's destructor would already have destroyed.
Current& current() {
  static Current* c = new Current;
  return *c;
}
// Picks the field by member pointer, as in read_current(&Current::url), and returns a copy, so the
// caller keeps no reference into the object once the lock is gone.
template <class T>
T read_current(T Current::*member) {
  std::lock_guard<std::mutex> l(current().m);
  return current().*member;
}

testing::Environment* const env_registration = movra_test::add_offline_window_env(g, "movra zudi doda resume", [] {
  // The review helpers work on the windows through this pointer, so it has to be set before a test
  // uses them.
  movra_test::hole_review::driven_app() = g->app;
  g->ui->hooks().nesting.offer_resume_active_job = [](ClientUI&) {};  // the tests call it
  auto record = [](const std::string& kind) {
    // Inside this lambda m is the message text and g->m the mutex. kind is held by value because
    // the recorder outlives the call that made it.
    return [kind](const std::string& t, const std::string& m) {
      std::lock_guard<std::mutex> l(g->m);
      g->boxes.push_back(kind + "|" + t + "|" + m);
    };
  };
  JobResumeEnv& e = job_resume_env();
  e.showinfo = record("info");
  e.show_error = record("error");
  // The folder is only noted in the list; nothing is opened on the desktop.
  e.open_folder = [](const std::string& folder) {
    std::lock_guard<std::mutex> l(g->m);
    g->boxes.push_back("open|" + folder);
  };
  // The question is recorded before the answer is returned, so it comes ahead of every box that
  // the answer leads to. The tests rely on it being entry 0.
  e.ask_yes_no = [](const std::string& t, const std::string& m) {
    std::lock_guard<std::mutex> l(g->m);
    g->boxes.push_back("ask|" + t + "|" + m);
    return g->answer;
  };
  // The monitor's waits are skipped, so a run with failures or several polls ends at once.
  e.monitor.sleep = [](double) {};
  JobSubmissionEnv& s = job_submission_env();
  // The hooks of this environment go through read_current and capture nothing. They are installed
  // once for all tests, and each SetUp changes only the values behind them.
  s.server_url = [] { return read_current(&Current::url); };
  s.api_key = [] { return read_current(&Current::key); };
  s.hwid = [] { return std::string("machine-1"); };
  s.active_job_file = [] { return read_current(&Current::receipt); };
  s.client_options = [] {
    movra::jobs::NestJobClientOptions o;
    o.sleep = [](double) {};
    return o;
  };
});

const std::string STATUS = "GET /api/vizadazu/jobs/" + JOB + "/status";

Reply job(const std::string& status) {
  return {200, R"({"status":"success","job":{"job_id":")" + JOB + R"(","status":")" + status + R"("}})"};
}

class Resume : public testing::Test {
 protected:
  movra::jobs::testing::FakeJobService svc;
  movra::jobs::testing::TempDir dir;

  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g->m);
      g->boxes.clear();
    }
    g->answer = true;
    {
      // One lock covers all three values, so no reader sees a half-written string or path while a
      // new test moves on to its own service.
      std::lock_guard<std::mutex> l(current().m);
      current().url = svc.api();
      current().key = "secret";
      current().receipt = dir.path() / "stage10_active_job.json";
    }
    // Gives the button a known look. The tests compare against this text and colour, and wait for
    // the colour to change when a worker ends.
    set_true_shape_button(*g->ui, "\U0001F9E0 TRUE-SHAPE", true, std::string("#abcdef"));
  }
  // The smallest receipt used here: the job, where its results go and the target program.
  void write_receipt() {
    dir.write("stage10_active_job.json",
              R"({"job_id":")" + JOB + R"(","output_directory":"/o","target_software":"lightburn"})");
  }
  bool receipt() { return fs::exists(dir.path() / "stage10_active_job.json"); }
  std::vector<std::string> boxes() {
    std::lock_guard<std::mutex> l(g->m);
    return g->boxes;
  }
  // Lets the check's thread and its posted question run.
  void settle(int ms = 600) { g->app->process_events_for(ms); }
  // Reads an option of the real widget, so the tests see what the window shows and not what was
  // asked for.
  std::string button(const char* k) { return g->ui->widgets().btn_true_shape.cget(k); }
};

TEST_F(Resume, NothingIsSentWithoutReceiptOrKey) {
  // The first call finds no receipt, the second finds one but no key. Neither may send a request,
  // and the receipt must survive the second.
  offer_resume_active_job(*g->ui);
  write_receipt();
  {
    std::lock_guard<std::mutex> l(current().m);
    current().key.clear();
  }
  offer_resume_active_job(*g->ui);
  // There is no event to wait for when nothing should happen, so the window simply runs for a
  // fixed time before the checks.
  settle(200);
  EXPECT_TRUE(svc.log().empty());
  EXPECT_TRUE(receipt());
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Resume, EndedJobsInAnyLetterCaseAreForgottenSilently) {
  // One status is lower case, one mixed and one upper, so the comparison must ignore case.
  for (const char* status : {"completed", "Failed", "CANCELLED"}) {
    SCOPED_TRACE(status);
    write_receipt();
    svc.reply(STATUS, {job(status)});
    offer_resume_active_job(*g->ui);
    // The receipt's removal is the only visible sign that the check has ended, since no box may
    // appear.
    EXPECT_TRUE(movra_test::pump_until(
        *g->app, [&] { return !receipt(); }, 5000));
    EXPECT_TRUE(boxes().empty());
  }
}

TEST_F(Resume, AnUnreachableServiceKeepsTheReceiptAndSaysNothing) {
  write_receipt();
  // A service error says nothing about the job, so the receipt must stay for a later start.
  svc.reply(STATUS, {{503, R"({"detail":"down"})"}});
  offer_resume_active_job(*g->ui);
  settle();
  EXPECT_TRUE(receipt());
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Resume, NoAtTheQuestionKeepsTheReceipt) {
  write_receipt();
  g->answer = false;
  svc.reply(STATUS, {job("RUNNING")});
  offer_resume_active_job(*g->ui);
  // The question arrives from the check's thread through the window's events, so these have to run
  // while the test waits.
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [&] { return !boxes().empty(); }, 5000));
  EXPECT_EQ(boxes()[0], "ask|Resume Zudi Doda Job|Movra found an unfinished/recoverable server job:\n\n" + JOB +
                            "\n\nResume monitoring, hole review and result download now?");
  EXPECT_TRUE(receipt());
  EXPECT_EQ(button("text"), "\U0001F9E0 TRUE-SHAPE");
}

TEST_F(Resume, AHeldLockLeavesAUsableButton) {
  write_receipt();
  svc.reply(STATUS, {job("RUNNING")});
  // Holds the monitor's lock as another running worker would, until the test body ends. The
  // question still comes and is answered Yes; only the monitoring is refused.
  std::unique_lock<std::mutex> held(job_monitor_lock());
  offer_resume_active_job(*g->ui);
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [&] { return !boxes().empty(); }, 5000));
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [&] { return button("state") == "normal"; }, 5000));
  EXPECT_EQ(button("text"), "\U0001F9E0 TRUE-SHAPE");
  EXPECT_EQ(button("text_color"), "#abcdef");  // as before the Yes
  EXPECT_EQ(svc.requests(STATUS).size(), 1u);  // the check only; no monitor ran
  EXPECT_TRUE(receipt());
}

TEST_F(Resume, OutcomeTable) {
  // statuses lists the service's replies in order: the first is used up by the check that leads to
  // the question, the rest go to the monitor.
  struct Case {
    std::vector<Reply> statuses;
    bool receipt_kept;
    std::string finish;
    std::vector<std::string> notices;  // after the question
  };
  // An ended job, cancelled or failed, drops the receipt. A service error in the middle keeps it,
  // because the job may still be running and can be resumed later.
  const Case cases[] = {
      {{job("RUNNING"), job("CANCELLED")}, false, "Recovered job was cancelled", {}},
      {{job("RUNNING"),
        {200, R"({"status":"success","job":{"job_id":")" + JOB +
                  R"(","status":"FAILED","error":{"message":"bad sheet"}}})"}},
       false,
       "Recovered Zudi Doda job failed",
       {"error|Recovered Zudi Doda Job Failed|bad sheet"}},
      {{job("RUNNING"), {500, R"({"detail":"boom"})"}}, true, "Could not resume server job", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finish);
    {
      std::lock_guard<std::mutex> l(g->m);
      g->boxes.clear();
    }
    write_receipt();
    svc.reply(STATUS, c.statuses);
    offer_resume_active_job(*g->ui);
    // The worker leaves the button in this colour on each of the three paths, and the case began
    // with another one, so the change marks the end of the run.
    EXPECT_TRUE(movra_test::pump_until(
        *g->app, [&] { return button("text_color") == "#d291ff"; }, 20000));
    settle(100);
    EXPECT_EQ(receipt(), c.receipt_kept);
    EXPECT_EQ(_laser_progress_snapshot().status, c.finish);
    auto b = boxes();
    ASSERT_GE(b.size(), 1u);
    // The recovery box carries the service's own message, so only its beginning is compared; the
    // other cases know their boxes exactly. Entry 0 is the question in all of them.
    if (c.finish == "Could not resume server job") {
      ASSERT_EQ(b.size(), 2u);
      EXPECT_EQ(b[1].rfind("error|Zudi Doda Job Recovery|", 0), 0u);
    } else {
      EXPECT_EQ(std::vector<std::string>(b.begin() + 1, b.end()), c.notices);
    }
    // Without this the next case would find the end colour already set, and its wait would return
    // before its worker had done anything.
    set_true_shape_button(*g->ui, "\U0001F9E0 TRUE-SHAPE", true, std::string("#abcdef"));
  }
}

// A job that waits for its review keeps its receipt when a later job of the same client is cancelled: the
// next start asks about it again.
TEST_F(Resume, AJobLeftInReviewIsOfferedAfterALaterJobWasCancelled) {
  const std::string later = movra::jobs::testing::JOB2;
  movra::jobs::ActiveJobReceiptStore store(dir.path() / "stage10_active_job.json");
  store.save({{"job_id", JOB}, {"output_directory", "/o"}, {"target_software", "lightburn"}});  // left in review
  // Saving a second job does not lose the first. The store keeps it behind the new one, and
  // clearing the later job brings it back.
  store.save({{"job_id", later}, {"output_directory", "/o"}});  // the next job, queued behind it
  store.clear(later);                                           // as that job's viewer does once it saw it cancelled
  // The answer is No, so no monitor starts and no review window is opened here.
  g->answer = false;
  svc.reply(STATUS, {job("NEEDS_HOLE_REVIEW")});
  offer_resume_active_job(*g->ui);
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [&] { return !boxes().empty(); }, 5000));
  EXPECT_EQ(boxes()[0], "ask|Resume Zudi Doda Job|Movra found an unfinished/recoverable server job:\n\n" + JOB +
                            "\n\nResume monitoring, hole review and result download now?");
  EXPECT_TRUE(receipt());
}

// The job before an ended one is checked next at the same start.
TEST_F(Resume, AnEndedJobGivesWayToTheJobItReplaced) {
  const std::string later = movra::jobs::testing::JOB2;
  movra::jobs::ActiveJobReceiptStore store(dir.path() / "stage10_active_job.json");
  store.save({{"job_id", JOB}, {"output_directory", "/o"}});
  store.save({{"job_id", later}, {"output_directory", "/o"}});
  g->answer = false;
  // Each job has its own status path, so the reply depends on which job the check asks about: the
  // later one has ended, the earlier one waits for its review.
  svc.reply("GET /api/vizadazu/jobs/" + later + "/status",
            {{200, R"({"status":"success","job":{"job_id":")" + later + R"(","status":"COMPLETED"}})"}});
  svc.reply(STATUS, {job("NEEDS_HOLE_REVIEW")});
  offer_resume_active_job(*g->ui);
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [&] { return !boxes().empty(); }, 5000));
  // The first box already names the earlier job, so the ended one was dropped without a question.
  EXPECT_NE(boxes()[0].find(JOB), std::string::npos);
  // Loads the receipt again to show that the earlier job is now the current one on disk too, and
  // not only in the question.
  const auto now = store.load();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["job_id"], JOB);
}

// A review of 2,000 candidates, left open when the client closed: the next start's Resume opens it (the X
// server's windows and pixmaps stay what they were), Review Later keeps the job; the start after that
// answers it, and the job goes on from the answer.
TEST_F(Resume, ALargeReviewOpensAndIsAnsweredAfterARestart) {
  namespace hr = movra_test::hole_review;
  // 100 groups of 20 candidates make 2,000 rows, and row = group * 20 + hole. Key d1h0 is
  // therefore row 20, and d99h19 is row 99 * 20 + 19 = 1999.
  const auto [review, geometry] = hr::large_review(100, 20);
  std::atomic<bool> answered{false};
  // A handler is used because the number of polls is not fixed: the status has to follow the
  // answer and not the count of requests. Once the review is posted, the job reads as cancelled
  // and the monitor ends.
  svc.on(STATUS,
         {[&](const movra::jobs::testing::Recorded&) { return job(answered ? "CANCELLED" : "NEEDS_HOLE_REVIEW"); }});
  svc.reply("GET /api/vizadazu/jobs/" + JOB + "/hole-review",
            {{200, ordered_json({{"status", "success"}, {"review", review}}).dump()}});
  svc.reply("GET /api/vizadazu/jobs/" + JOB + "/hole-review/geometry",
            {{200, ordered_json({{"status", "success"}, {"geometry", geometry}}).dump()}});
  svc.on("POST /api/vizadazu/jobs/" + JOB + "/hole-review", {[&](const movra::jobs::testing::Recorded&) {
           answered = true;
           return Reply{200, R"({"status":"success"})"};
         }});
  // Counted before a review window exists, so the limits below apply to the growth alone.
  const auto before = hr::server_resources(".");
  // Looks through the top-level windows for a visible one with the review's title, and returns an
  // empty string if none appears in time.
  auto open_review = [&]() -> std::string {
    std::string window;
    movra_test::pump_until(
        *g->app,
        [&] {
          for (const auto& t : hr::toplevels())
            if (hr::call({"wm", "title", t}) == "Server Hole Review" && hr::call({"winfo", "viewable", t}) == "1")
              window = t;
          return !window.empty();
        },
        20000);
    return window;
  };
  // The first start after the close.
  write_receipt();
  offer_resume_active_job(*g->ui);
  std::string window = open_review();
  ASSERT_FALSE(window.empty());
  const std::string rows = hr::list_canvas(window);
  ASSERT_FALSE(rows.empty());
  // Scrolls to a quarter, half and the end, with an update each time so the rows there are really
  // drawn. Resources that grew with the rows visited would show in the next count.
  for (double f : {0.25, 0.5, 1.0}) {
    hr::call({rows, "yview", "moveto", std::to_string(f)});
    g->app->update();
  }
  const auto open = hr::server_resources(".");
  // With 2,000 rows, a limit of 40 more windows rules out a window for each row, and 4 pixmaps
  // rule out an image for each.
  EXPECT_LE(open.windows - before.windows, 40) << "windows";
  EXPECT_LE(open.pixmaps - before.pixmaps, 4) << "pixmaps";
  hr::click(hr::buttons(window, "REVIEW LATER")[0]);
  // Putting the review off also ends the worker, which sets the end colour but keeps the receipt
  // for the next start.
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [&] { return button("text_color") == "#d291ff"; }, 20000));
  EXPECT_EQ(_laser_progress_snapshot().status, "Job remains paused for hole review");
  EXPECT_TRUE(receipt());

  // The start after that: the same receipt, the same review, answered this time.
  set_true_shape_button(*g->ui, "\U0001F9E0 TRUE-SHAPE", true, std::string("#abcdef"));
  // The colour was just put back, so the wait after the answer cannot pass on the one left by
  // Review Later.
  offer_resume_active_job(*g->ui);
  window = open_review();
  ASSERT_FALSE(window.empty());
  // The later row is ticked first, yet the posted keys below stand in row order, so the order of
  // the clicks must not matter.
  hr::click_row(hr::list_canvas(window), 1999, "tick");
  hr::click_row(hr::list_canvas(window), 20, "tick");
  hr::click(hr::buttons(window, "SAVE HOLE DECISIONS & RESUME")[0]);
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [&] { return button("text_color") == "#d291ff"; }, 20000));
  const auto posts = svc.requests("POST /api/vizadazu/jobs/" + JOB + "/hole-review");
  // Exactly one post over both starts: Review Later sent nothing to the service.
  ASSERT_EQ(posts.size(), 1u);
  const ordered_json body = ordered_json::parse(posts[0].body);
  // The status replies here have no revision, so the 5 has to come with the review's own data.
  EXPECT_EQ(body["request_revision"], 5);
  EXPECT_EQ(body["selected_usable_keys"], ordered_json::array({"d1h0", "d99h19"}));
  // Two holes are marked usable, so there is no case of everything being ignored to confirm.
  EXPECT_EQ(body["confirm_all_ignored"], false);
  EXPECT_EQ(_laser_progress_snapshot().status, "Recovered job was cancelled");
  EXPECT_FALSE(receipt());
}

}  // namespace
