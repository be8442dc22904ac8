/*
 * Checks the job client's read, cancel and hole-review calls against a scripted service. Each test
 * scripts a route with svc.reply, calls the client, then compares the returned JSON or error text,
 * and often the newest logged request. A new script for a route replaces the earlier one, and its
 * last reply serves repeated calls, so the order of scripting and calling matters. Malformed
 * replies check which error the client raises.
 */
#include <gtest/gtest.h>

#include "job_fixture.hpp"

using namespace movra::jobs;
using namespace movra::jobs::testing;

namespace {

class Follow : public JobFixture {
 protected:
  std::string status_route() { return "GET /api/vizadazu/jobs/" + JOB + "/status"; }
};

// The id is padded with a blank on both sides, so a test comparing it with the bare JOB also
// proves that the client strips ids in replies.
std::string job_reply(const std::string& id) {
  return R"({"status":"success","job":{"job_id":" )" + id + R"( ","status":"RUNNING","revision":4}})";
}

}  // namespace

TEST_F(Follow, StatusQueryClampsAndTheRecordsJobId) {
  svc.reply(status_route(), {{200, job_reply(JOB)}});
  struct Case {
    std::optional<long long> after;
    double wait;
    const char* query;
  };
  // The wait is held to 0 through 25 seconds, so 40.0 is sent as 25.0 and -5.0 as 0.0. A negative
  // revision becomes 0, while an absent one leaves the parameter out.
  const Case cases[] = {{std::nullopt, 0.0, "wait_seconds=0.0"},
                        {7, 20.0, "wait_seconds=20.0&after_revision=7"},
                        {std::nullopt, 40.0, "wait_seconds=25.0"},
                        {std::nullopt, -5.0, "wait_seconds=0.0"},
                        {-3, 2.5, "wait_seconds=2.5&after_revision=0"}};
  for (const Case& c : cases) {
    // The padded id must reach neither the path nor the id check, so the target below holds the
    // bare JOB.
    const ordered_json job = client->get_status(" " + JOB + " ", c.after, c.wait);
    EXPECT_EQ(job["job_id"], JOB);
    EXPECT_EQ(job["revision"], 4);
    EXPECT_EQ(svc.log().back().target, "/api/vizadazu/jobs/" + JOB + "/status?" + c.query);
  }
  EXPECT_EQ(svc.log().back().header("x-api-key"), "secret-key");

  // A record of another job, or without a valid id, is refused.
  svc.reply(status_route(), {{200, job_reply(JOB2)}});
  EXPECT_EQ(error_of([&] { client->get_status(JOB); }), "Server returned an invalid job status.");
  // A record without a job_id fails as an invalid id, while a job that is an array fails earlier
  // as an invalid status.
  svc.reply(status_route(), {{200, R"({"status":"success","job":{"status":"RUNNING"}})"}});
  EXPECT_EQ(error_of([&] { client->get_status(JOB); }), "Invalid Stage 10 job ID.");
  svc.reply(status_route(), {{200, R"({"status":"success","job":[]})"}});
  EXPECT_EQ(error_of([&] { client->get_status(JOB); }), "Server returned an invalid job status.");
  // The service's detail text is appended to the error when the body carries one.
  svc.reply(status_route(), {{404, R"({"detail":"Unknown job"})"}});
  EXPECT_EQ(error_of([&] { client->get_status(JOB); }), "Nesting status request failed (404): Unknown job");
  // The log size is taken first to show that a malformed id is refused before anything is sent.
  const size_t before = svc.log().size();
  EXPECT_EQ(error_of([&] { client->get_status("DN-bad"); }), "Invalid Stage 10 job ID.");
  EXPECT_EQ(svc.log().size(), before);

  // This route has no /status suffix, and get_job has its own error text for a record of another
  // job.
  svc.reply("GET /api/vizadazu/jobs/" + JOB, {{200, job_reply(JOB2)}});
  EXPECT_EQ(error_of([&] { client->get_job(JOB); }), "Server returned invalid nesting job details.");
  svc.reply("GET /api/vizadazu/jobs/" + JOB, {{200, job_reply(JOB)}});
  EXPECT_EQ(client->get_job(JOB)["status"], "RUNNING");
}

TEST_F(Follow, JobListQueryAndRecordChecks) {
  svc.reply("GET /api/vizadazu/jobs",
            {{200, R"({"status":"success","jobs":[{"job_id":" )" + JOB + R"( "},{"job_id":")" + JOB2 + R"("}]})"}});
  struct Case {
    std::optional<std::string> status;
    long long limit;
    const char* query;
  };
  // The limit is held to 1 through 100. A status is stripped, upper-cased and then
  // percent-encoded, and an empty status still sends an empty parameter, unlike an absent one.
  const Case cases[] = {
      {std::nullopt, 50, "limit=50"},   {std::nullopt, 0, "limit=1"},
      {std::nullopt, 500, "limit=100"}, {" running ", 20, "limit=20&status=RUNNING"},
      {"", 5, "limit=5&status="},       {"needs hole&review", 5, "limit=5&status=NEEDS%20HOLE%26REVIEW"}};
  for (const Case& c : cases) {
    const ordered_json jobs = client->list_jobs(c.status, c.limit);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["job_id"], JOB);
    EXPECT_EQ(svc.log().back().target, std::string("/api/vizadazu/jobs?") + c.query);
  }
  // One bad element refuses the whole list, even though the first record is valid.
  svc.reply("GET /api/vizadazu/jobs", {{200, R"({"status":"success","jobs":[{"job_id":")" + JOB + R"("},3]})"}});
  EXPECT_EQ(error_of([&] { client->list_jobs(); }), "Server returned an invalid nesting job record.");
  svc.reply("GET /api/vizadazu/jobs", {{200, R"({"status":"success","jobs":{}})"}});
  EXPECT_EQ(error_of([&] { client->list_jobs(); }), "Server returned an invalid nesting job list.");
  svc.reply("GET /api/vizadazu/jobs", {{200, R"({"status":"success","jobs":[{"job_id":"x"}]})"}});
  EXPECT_EQ(error_of([&] { client->list_jobs(); }), "Invalid Stage 10 job ID.");
}

TEST_F(Follow, QueueHealthAndCancel) {
  // The client returns the inner queue object without the status envelope, whereas cancel_job
  // returns a reply whose top-level cancelled flag can be read.
  svc.reply("GET /api/vizadazu/queue/health", {{200, R"({"status":"success","queue":{"depth":2}})"}});
  EXPECT_EQ(client->get_queue_health(), ordered_json::parse(R"({"depth":2})"));
  svc.reply("GET /api/vizadazu/queue/health", {{200, R"({"status":"success","queue":"ok"})"}});
  EXPECT_EQ(error_of([&] { client->get_queue_health(); }), "Server returned invalid nesting queue health information.");

  const std::string route = "POST /api/vizadazu/jobs/" + JOB + "/cancel";
  svc.reply(route, {{200, R"({"status":"success","cancelled":true})"}});
  EXPECT_EQ(client->cancel_job(JOB)["cancelled"], true);
  EXPECT_EQ(svc.log().back().body, R"({"reason": "User cancelled in Movra"})");
  EXPECT_EQ(svc.log().back().header("Content-Type"), "application/json");
  // A reason of 600 characters is cut to 500.
  client->cancel_job(JOB, std::string(600, 'r'));
  EXPECT_EQ(svc.log().back().body, R"({"reason": ")" + std::string(500, 'r') + R"("})");
  // An explicit empty reason stays empty and does not fall back to the default text.
  client->cancel_job(JOB, "");
  EXPECT_EQ(svc.log().back().body, R"({"reason": ""})");
}

TEST_F(Follow, HoleReviewExchange) {
  const std::string base = "/api/vizadazu/jobs/" + JOB + "/hole-review";
  svc.reply("GET " + base, {{200, R"({"status":"success","review":{"request_revision":3,"items":[]}})"}});
  svc.reply("GET " + base + "/geometry", {{200, R"({"status":"success","geometry":{"parts":[]}})"}});
  const auto [review, geometry] = client->get_hole_review(JOB);
  EXPECT_EQ(review["request_revision"], 3);
  EXPECT_EQ(geometry["parts"], ordered_json::array());

  // The review route still answers here, so the failure comes from the second request. The body
  // has no detail, which gives the HTTP status wording.
  svc.reply("GET " + base + "/geometry", {{404, "{}"}});
  EXPECT_EQ(error_of([&] { client->get_hole_review(JOB); }), "Nesting hole-review geometry failed with HTTP 404.");
  svc.reply("GET " + base, {{200, R"({"status":"success","review":[1]})"}});
  // Counts the geometry requests so far, to prove that a malformed review stops the exchange
  // before the geometry is asked for.
  const size_t geometry_requests = svc.requests("GET " + base + "/geometry").size();
  EXPECT_EQ(error_of([&] { client->get_hole_review(JOB); }), "Server returned an invalid hole-review request.");
  EXPECT_EQ(svc.requests("GET " + base + "/geometry").size(), geometry_requests);

  svc.reply("POST " + base, {{200, R"({"status":"success","accepted":1})"}});
  // Loose JSON is normalised before sending: revision 3.0 becomes 3 and key 12 becomes "12". The
  // duplicate "a" is kept and the order is unchanged.
  EXPECT_EQ(client->submit_hole_review(JOB, ordered_json(3.0), ordered_json::parse(R"(["a", 12, "a"])"), false),
            ordered_json::parse(R"({"status":"success","accepted":1})"));
  EXPECT_EQ(svc.log().back().body,
            R"({"request_revision": 3, "selected_usable_keys": ["a", "12", "a"], "confirm_all_ignored": false})");
  // Revision 0 and an empty selection are valid and are sent as such, not left out.
  client->submit_hole_review(JOB, 0, std::vector<std::string>{}, true);
  EXPECT_EQ(svc.log().back().body,
            R"({"request_revision": 0, "selected_usable_keys": [], "confirm_all_ignored": true})");
}
