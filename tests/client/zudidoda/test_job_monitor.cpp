// The in-client job monitor with the real job client against the scripted job service on loopback; its
// sleeps are recorded instead of slept.
#include <gtest/gtest.h>

#include <numeric>

#include "../../jobs/fake_job_service.hpp"
#include "../../jobs/job_fixture.hpp"
#include "client/zudidoda/job_monitor.hpp"

using namespace movra::client;
using movra::jobs::testing::FakeJobService;
using movra::jobs::testing::JOB;
using movra::jobs::testing::Reply;
using ordered_json = nlohmann::ordered_json;

namespace {

// The script is keyed by method and path without the query, so one entry answers every status
// poll; the query stays readable in the request's target.
const std::string STATUS = "GET /api/vizadazu/jobs/" + JOB + "/status";
const std::string CANCEL = "POST /api/vizadazu/jobs/" + JOB + "/cancel";

// fields is raw JSON text placed right after the job id, so it must be empty or begin with a
// comma, as in ,"status":"RUNNING".
Reply job(const std::string& fields) {
  return {200, R"({"status":"success","job":{"job_id":")" + JOB + "\"" + fields + "}}"};
}
Reply down() { return {503, R"({"detail":"busy"})"}; }

class Monitor : public testing::Test {
 protected:
  FakeJobService svc;
  movra::jobs::testing::TempDir dir;
  std::vector<double> sleeps;
  // Works both ways: a test sets it to ask for a cancel, and the monitor sets it when the review
  // dialog answers with one.
  std::atomic<bool> cancel{false};
  std::unique_ptr<movra::jobs::NestJobClient> client;
  JobMonitorHooks hooks;
  int reviews_shown = 0;

  void SetUp() override {
    movra::jobs::NestJobClientOptions o;
    // Drops the client's own sleeps, so that the sleeps list holds the monitor's waits and nothing
    // else.
    o.sleep = [](double) {};
    client = std::make_unique<movra::jobs::NestJobClient>(svc.api(), "k", "h", nullptr, o);
    hooks.sleep = [this](double s) { sleeps.push_back(s); };
    hooks.output_folder = [this] { return (dir.path() / "out").string(); };
  }
  JobMonitorOutcome run() { return monitor_server_job(*client, JOB, "/elsewhere", "lightburn", cancel, hooks); }
  // Returns the text after the question mark of each status request, in order of arrival. A target
  // without one comes back whole, because npos + 1 wraps to 0.
  std::vector<std::string> status_queries() {
    std::vector<std::string> out;
    for (auto& r : svc.requests(STATUS)) out.push_back(r.target.substr(r.target.find('?') + 1));
    return out;
  }
};

TEST_F(Monitor, FailureCountStartsAgainAfterAGoodReply) {
  // Eleven failures stay one short of the twelve that end a run, so each round must survive and
  // the good reply between them must reset the count.
  std::vector<Reply> replies(11, down());
  replies.push_back(job(R"(,"status":"RUNNING","revision":4)"));
  for (int i = 0; i < 11; ++i) replies.push_back(down());
  replies.push_back(job(R"(,"status":"CANCELLED","revision":5)"));
  svc.reply(STATUS, replies);
  const JobMonitorOutcome o = run();
  EXPECT_EQ(o.status, movra::common::JobStatus::cancelled);
  ASSERT_EQ(sleeps.size(), 22u);
  // The wait grows by 1.5 s per failure and is held at 15 s: the tenth gives 1.5 * 10 = 15, the
  // eleventh would be 16.5 and stays at 15.
  const std::vector<double> one_round = {1.5, 3.0, 4.5, 6.0, 7.5, 9.0, 10.5, 12.0, 13.5, 15.0, 15.0};
  EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 11), one_round);
  EXPECT_EQ(std::vector<double>(sleeps.begin() + 11, sleeps.end()), one_round);
}

TEST_F(Monitor, TheTwelfthFailureInARowEndsIt) {
  // This single reply answers all twelve requests.
  svc.reply(STATUS, {down()});
  try {
    run();
    FAIL();
  } catch (const movra::jobs::NestJobClientError& e) {
    // rfind with position 0 yields 0 only when the text starts with the prefix; what follows is
    // the last failure's own message.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "The server job remains saved, but Movra could not reconnect after multiple attempts: ", 0),
              0u);
  }
  EXPECT_EQ(sleeps.size(), 11u);
  // 1.5 * (1 + ... + 10) = 82.5, plus 15 for the eleventh wait. The twelfth failure throws without
  // waiting.
  EXPECT_DOUBLE_EQ(std::accumulate(sleeps.begin(), sleeps.end(), 0.0), 97.5);
  EXPECT_EQ(svc.requests(STATUS).size(), 12u);
}

TEST_F(Monitor, CancelGoesOutOnceAndPollingLongWaitsAfterTheFirstReply) {
  // The flag is set before the run and stays true through all three polls, yet only one cancel may
  // be posted.
  cancel = true;
  svc.reply(CANCEL, {{200, R"({"status":"success","job":{"status":"CANCEL_REQUESTED"}})"}});
  svc.reply(STATUS, {job(R"(,"status":"RUNNING")"), job(R"(,"status":"completed","revision":7)"),
                     job(R"(,"status":"CANCELLED","revision":8)")});
  EXPECT_EQ(run().status, movra::common::JobStatus::cancelled);
  EXPECT_EQ(svc.requests(CANCEL).size(), 1u);
  const auto q = status_queries();
  ASSERT_EQ(q.size(), 3u);
  // The first poll asks for an immediate reply, as no revision is known yet.
  EXPECT_EQ(q[0], "wait_seconds=0.0");
  EXPECT_NE(q[1].find("after_revision=0"), std::string::npos);  // no revision in the reply counts as 0
  EXPECT_NE(q[1].find("wait_seconds=20.0"), std::string::npos);
  EXPECT_NE(q[2].find("after_revision=7"), std::string::npos);  // "completed" is no end state
  // The cancel request went before the first status request.
  EXPECT_EQ(svc.log().front().path, "/api/vizadazu/jobs/" + JOB + "/cancel");
}

TEST_F(Monitor, EndStatesAndAPutOffReview) {
  // The error object is empty, so the outcome falls back to a general text.
  svc.reply(STATUS, {job(R"(,"status":"FAILED","error":{})")});
  JobMonitorOutcome failed = run();
  EXPECT_EQ(failed.status, movra::common::JobStatus::failed);
  EXPECT_EQ(failed.error, "Nesting job failed.");

  // Replaces the FAILED script above for the second run.
  svc.reply(STATUS, {job(R"(,"status":"NEEDS_HOLE_REVIEW","revision":3)")});
  svc.reply("GET /api/vizadazu/jobs/" + JOB + "/hole-review", {{200, R"({"status":"success","review":{"items":[]}})"}});
  svc.reply("GET /api/vizadazu/jobs/" + JOB + "/hole-review/geometry",
            {{200, R"({"status":"success","geometry":{"parts":[]}})"}});
  hooks.show_hole_review = [this](const ordered_json& review, const ordered_json&) -> std::optional<ordered_json> {
    ++reviews_shown;
    EXPECT_TRUE(review.contains("items"));
    // No answer means the review is put off: the run ends as deferred with the job as last seen,
    // and nothing is posted to the review.
    return std::nullopt;
  };
  JobMonitorOutcome deferred = run();
  EXPECT_EQ(deferred.status, movra::common::JobStatus::deferred);
  EXPECT_EQ(deferred.job["revision"], 3);
  EXPECT_EQ(reviews_shown, 1);
  EXPECT_TRUE(svc.requests("POST /api/vizadazu/jobs/" + JOB + "/hole-review").empty());
}

TEST_F(Monitor, CancellingInTheReviewSendsTheCancelAndPollsWithoutWaiting) {
  svc.reply(STATUS,
            {job(R"(,"status":"NEEDS_HOLE_REVIEW","revision":3)"), job(R"(,"status":"CANCELLED","revision":4)")});
  svc.reply("GET /api/vizadazu/jobs/" + JOB + "/hole-review", {{200, R"({"status":"success","review":{"items":[]}})"}});
  svc.reply("GET /api/vizadazu/jobs/" + JOB + "/hole-review/geometry",
            {{200, R"({"status":"success","geometry":{"parts":[]}})"}});
  svc.reply(CANCEL, {{200, R"({"status":"success","job":{}})"}});
  hooks.show_hole_review = [](const ordered_json&, const ordered_json&) -> std::optional<ordered_json> {
    // An answer with cancel_job sets the shared flag, which then sends the cancel request.
    return ordered_json{{"cancel_job", true}};
  };
  EXPECT_EQ(run().status, movra::common::JobStatus::cancelled);
  EXPECT_TRUE(cancel.load());
  EXPECT_EQ(svc.requests(CANCEL).size(), 1u);
  // Revision 3 is known by now, but after a cancel the poll carries neither it nor a long wait, so
  // the end state is read at once.
  EXPECT_EQ(status_queries().back(), "wait_seconds=0.0");
}

TEST(MonitorText, PhaseDisplayForm) {
  EXPECT_EQ(_phase_display("NEEDS_HOLE_REVIEW"), "Needs Hole Review");
  EXPECT_EQ(_phase_display("RUNNING"), "Running");
  // A letter that follows a non-letter is raised too, so the b after the digit becomes B.
  EXPECT_EQ(_phase_display("a1b"), "A1B");
}

}  // namespace
