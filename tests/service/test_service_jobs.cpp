// Nesting jobs through the running service over loopback: creation and inputs, the store's claims, the long
// poll, cancel, bad input, and the real job client from submission to results.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <set>

#include "common/atomic_file.hpp"
#include "common/sha256.hpp"
#include "geometry/hole_classifier.hpp"
#include "geometry/svg_reader.hpp"
#include "job_fixture.hpp"
#include "jobs/nest_result_client.hpp"
#include "jobs/nest_job_client.hpp"
#include "service/sqlite_db.hpp"
#include "support/looping_clients.hpp"
#include "support/wait.hpp"
#include "support/whole_lines.hpp"

namespace movra::service::testing {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<ordered_json> log_lines(const fs::path& log) { return movra::test::json_lines<ordered_json>(log); }

const std::string SVG = package_svg(300, 200, {{40, 30}, {40, 30}});

TEST(ServiceJobs, OneRequestIdMakesOneJobInTurnAndFromThreads) {
  JobService s;
  const ordered_json body = s.creation_body("request-id-0001", 300, 200, 2);
  httplib::Headers h = key_headers();
  h.emplace("Idempotency-Key", "request-id-0001");
  auto first = s.post_json("/api/vizadazu/jobs", body, h);
  auto again = s.post_json("/api/vizadazu/jobs", body, h);
  ASSERT_EQ(first->status, 201) << first->body;
  EXPECT_EQ(again->status, 200);
  const std::string id = JobService::json_of(first)["job"]["job_id"];
  EXPECT_TRUE(is_job_id(id)) << id;
  EXPECT_EQ(JobService::json_of(again)["job"]["job_id"], id);
  // The body's id stands in for a missing header; keys in another order are the same body.
  ordered_json reordered = ordered_json::object();
  for (auto it = body.rbegin(); it != body.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(s.post_json("/api/vizadazu/jobs", reordered)->status, 200);
  ordered_json other = body;
  other["sheet_width_mm"] = 301;
  auto conflict = s.post_json("/api/vizadazu/jobs", other, h);
  EXPECT_EQ(conflict->status, 409);
  EXPECT_FALSE(JobService::json_of(conflict)["detail"].get<std::string>().empty());
  httplib::Headers mismatch = key_headers();
  mismatch.emplace("Idempotency-Key", "another-request-9");
  EXPECT_EQ(s.post_json("/api/vizadazu/jobs", body, mismatch)->status, 422);

  // Eight threads at once with a fresh id: one job, one 201.
  const ordered_json racing = s.creation_body("request-id-race", 300, 200, 2);
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<std::pair<int, std::string>> replies;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto r = s.post_json("/api/vizadazu/jobs", racing);
      std::lock_guard lock(m);
      replies.emplace_back(r->status, JobService::json_of(r)["job"]["job_id"].get<std::string>());
    });
  for (auto& t : threads) t.join();
  int created = 0;
  std::set<std::string> ids;
  for (auto& [status, job] : replies) {
    created += status == 201;
    EXPECT_TRUE(status == 201 || status == 200) << status;
    ids.insert(job);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  auto list = JobService::json_of(s.get("/api/vizadazu/jobs?limit=100"))["jobs"];
  EXPECT_EQ(list.size(), 2u);

  // The request log holds every attempt, the key redacted.
  s.svc.server->stop();
  int posts = 0;
  for (const ordered_json& line : log_lines(s.svc.server->request_log_path()))
    if (line.value("path", "") == "/api/vizadazu/jobs" && line.value("method", "") == "POST") ++posts;
  EXPECT_EQ(posts, 5 + 8);
  EXPECT_EQ(common::read_file(s.svc.server->request_log_path()).find(KEY), std::string::npos);
}

TEST(ServiceJobs, ReplayedUploadMakesOneQueueEntryAndOtherBytesConflict) {
  ServiceConfig c;
  c.job_workers = 1;
  JobService s(c);
  // Hold the key's first job so the second stays queued while the test looks at it.
  ordered_json hold = s.creation_body("request-hold-1", 300, 200, 2);
  hold["test_course"] = {{"hold_ms", 20000}};
  const std::string held = s.submit(hold, SVG);
  s.wait_for(held, JobService::status_is("RUNNING"));

  auto created = s.post_json("/api/vizadazu/jobs", s.creation_body("request-upload", 300, 200, 2));
  const std::string id = JobService::json_of(created)["job"]["job_id"];
  // Enqueue before the inputs: a wrong state.
  EXPECT_EQ(s.post_json("/api/vizadazu/jobs/" + id + "/enqueue", ordered_json::object())->status, 409);
  auto first = s.upload(id, SVG);
  ASSERT_EQ(first->status, 200) << first->body;
  const ordered_json rec = JobService::json_of(first)["job"];
  EXPECT_EQ(rec["status"], "QUEUED");
  EXPECT_EQ(rec["queue_advisory"]["reason"], "same_customer_active");
  EXPECT_EQ(rec["queue_advisory"]["blocking_job_id"], held);
  EXPECT_EQ(rec["queue_advisory"]["blocking_job_status"], "RUNNING");
  EXPECT_EQ(rec["queue_advisory"]["blocking_job_in_hole_review"], false);
  EXPECT_EQ(rec["queue_advisory"]["title"], "Waiting for your current job");
  auto replay = s.upload(id, SVG);
  EXPECT_EQ(replay->status, 200);
  EXPECT_EQ(JobService::json_of(replay)["job"]["revision"], rec["revision"]);
  EXPECT_EQ(s.post_json("/api/vizadazu/jobs/" + id + "/enqueue", ordered_json::object())->status, 200);
  EXPECT_EQ(s.record(id)["revision"], rec["revision"]);
  EXPECT_EQ(s.upload(id, SVG + " ")->status, 409);
  auto queued = s.svc.server->jobs().in_status({movra::common::JobStatus::queued});
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].inputs["source_svg"]["sha256"], common::sha256_hex(SVG));
  EXPECT_EQ(queued[0].inputs["source_svg"]["size_bytes"], SVG.size());
  EXPECT_EQ(common::read_file(s.svc.server->jobs().job_dir(id) / "inputs" / "source_svg"), SVG);
  s.post_json("/api/vizadazu/jobs/" + held + "/cancel", ordered_json::object());
}

// ---------------------------------------------------------------- the store through its interface

struct StoreFixture : ::testing::Test {
  TempDir dir;
  std::string make_queued(JobStore& store, const std::string& key, const std::string& rid, long long attempts = 2) {
    ordered_json body = {{"client_request_id", rid}};
    auto [outcome, row] = store.create(key, rid, body, attempts, 1);
    store.store_inputs(key, row.job_id, {{"source_svg", "input.svg", "<svg/>"}}, true);
    return row.job_id;
  }
  static std::optional<Payment> yes(sql::Db&, const JobRow&) { return Payment{}; }
};

TEST_F(StoreFixture, TwoWorkersNeverClaimOneJob) {
  JobStore a(dir.path()), b(dir.path());  // as two processes on one folder
  for (int i = 0; i < 24; ++i) make_queued(a, "key-" + std::to_string(i), "request-" + std::to_string(i));
  std::mutex m;
  std::multiset<std::string> claimed;
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w)
    workers.emplace_back([&, w] {
      JobStore& store = w % 2 ? a : b;
      while (auto job = store.claim("w" + std::to_string(w), std::chrono::seconds(30), yes)) {
        std::lock_guard lock(m);
        claimed.insert(job->job_id);
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(claimed.size(), 24u);
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), 24u);
}

TEST_F(StoreFixture, LapsedLeaseIsClaimedAgainUntilAttemptsAreSpent) {
  std::vector<std::string> refunded;
  JobStore store(dir.path(), [&](sql::Db&, const JobRow& r) { refunded.push_back(r.job_id); });
  const std::string id = make_queued(store, "key-a", "request-lease", 2);
  auto first = store.claim("worker-1", std::chrono::milliseconds(1), yes);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attempts, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = store.claim("worker-2", std::chrono::milliseconds(1), yes);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->job_id, id);
  EXPECT_EQ(second->attempts, 2);
  EXPECT_GT(second->revision, first->revision + 1);  // RETRY_WAIT, then QUEUED, then CLAIMED
  bool lost = false;
  store.heartbeat(id, "worker-1", std::chrono::seconds(1), &lost);
  EXPECT_TRUE(lost);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(store.claim("worker-3", std::chrono::seconds(1), yes));
  const JobRow failed = *store.get("key-a", id);
  EXPECT_EQ(failed.status, movra::common::JobStatus::failed);
  EXPECT_NE(failed.error.find("No attempts are left"), std::string::npos) << failed.error;
  // Charged at its first claim, refunded once in the transaction that failed it.
  EXPECT_TRUE(failed.charged);
  EXPECT_TRUE(failed.refunded);
  EXPECT_EQ(refunded, std::vector<std::string>{id});
  EXPECT_FALSE(store.claim("worker-4", std::chrono::seconds(1), yes));
  EXPECT_EQ(refunded.size(), 1u);
  EXPECT_FALSE(store.get("key-b", id));  // another key's job is not found
}

TEST_F(StoreFixture, KeyThatCannotPayStaysQueuedAndOneJobRunsPerKey) {
  JobStore store(dir.path());
  const std::string poor = make_queued(store, "key-poor", "request-poor");
  const std::string a1 = make_queued(store, "key-a", "request-a1");
  const std::string a2 = make_queued(store, "key-a", "request-a2");
  auto pays = [](sql::Db&, const JobRow& r) -> std::optional<Payment> {
    if (r.key_hash == "key-poor") return std::nullopt;
    return Payment{};
  };
  auto got = store.claim("w1", std::chrono::seconds(30), pays);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->job_id, a1);
  EXPECT_FALSE(store.claim("w2", std::chrono::seconds(30), pays));  // a2 waits for a1, poor cannot pay
  EXPECT_EQ(store.get("key-poor", poor)->status, movra::common::JobStatus::queued);
  store.complete(a1, "w1", "COMPLETED", "");
  got = store.claim("w2", std::chrono::seconds(30), pays);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->job_id, a2);
  // A key that cannot pay at the claim keeps its job queued, its attempt not counted.
  store.complete(a2, "w2", "COMPLETED", "");
  EXPECT_FALSE(
      store.claim("w3", std::chrono::seconds(30), [](sql::Db&, const JobRow&) { return std::optional<Payment>(); }));
  EXPECT_EQ(store.get("key-poor", poor)->status, movra::common::JobStatus::queued);
  EXPECT_EQ(store.get("key-poor", poor)->attempts, 0);
}

TEST_F(StoreFixture, ClaimsTakeTheOldestJobOfAFreeKeyAndAChargedRetryOfAKeyThatCannotPay) {
  JobStore store(dir.path());
  const std::string b1 = make_queued(store, "key-b", "request-b1");
  const std::string a1 = make_queued(store, "key-a", "request-a1");
  const std::string c1 = make_queued(store, "key-c", "request-c1");
  const std::string a2 = make_queued(store, "key-a", "request-a2");
  for (const std::string& want : {b1, a1, c1}) {
    auto got = store.claim("w", std::chrono::seconds(30), yes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->job_id, want);
  }
  EXPECT_FALSE(store.claim("w", std::chrono::seconds(30), yes));  // a2 waits for a1
  store.complete(a1, "w", "COMPLETED", "");
  EXPECT_EQ(store.claim("w", std::chrono::seconds(30), yes)->job_id, a2);

  // A charged job back in the queue runs without paying again, ahead of the key's unpaid ones.
  const std::string p1 = make_queued(store, "key-p", "request-p1");
  ASSERT_EQ(store.claim("w-lapsing", std::chrono::milliseconds(1), yes)->job_id, p1);
  const std::string p2 = make_queued(store, "key-p", "request-p2");
  const std::string p3 = make_queued(store, "key-p", "request-p3");
  auto refuse_p = [](sql::Db&, const JobRow& r) -> std::optional<Payment> {
    if (r.key_hash == "key-p") return std::nullopt;
    return Payment{};
  };
  std::optional<JobRow> again;
  ASSERT_TRUE(movra::test::wait_for(
      [&] { return (again = store.claim("w", std::chrono::seconds(30), refuse_p)).has_value(); }, 60'000));
  EXPECT_EQ(again->job_id, p1);
  EXPECT_EQ(again->attempts, 2);
  store.complete(p1, "w", "COMPLETED", "");
  EXPECT_FALSE(store.claim("w", std::chrono::seconds(30), refuse_p));
  EXPECT_EQ(store.claim("w", std::chrono::seconds(30), yes)->job_id, p2);
  EXPECT_EQ(store.get("key-p", p3)->status, movra::common::JobStatus::queued);
}

TEST_F(StoreFixture, HeldInputBytesCountUnfinishedJobsAlsoThoseStoredBeforeTheirColumn) {
  std::string a, b, done;
  {
    JobStore store(dir.path());
    a = make_queued(store, "key-a", "request-a");
    b = make_queued(store, "key-a", "request-b");
    done = make_queued(store, "key-a", "request-done");
    make_queued(store, "key-other", "request-other");
    store.cancel("key-a", done, "ended");
    EXPECT_EQ(store.held_input_bytes("key-a", ""), 12);  // "<svg/>" twice
    EXPECT_EQ(store.held_input_bytes("key-a", a), 6);
    // As a folder from before the bytes had their column.
    sql::Db db(dir.path() / "service.sqlite3");
    db.exec("DROP INDEX nesting_jobs_by_key_held");
    db.exec("ALTER TABLE nesting_jobs DROP COLUMN input_bytes");
  }
  JobStore store(dir.path());
  EXPECT_EQ(store.held_input_bytes("key-a", ""), 12);
  EXPECT_EQ(store.held_input_bytes("key-a", b), 6);
  EXPECT_EQ(store.held_input_bytes("key-other", ""), 6);
  EXPECT_EQ(store.held_input_bytes("key-none", ""), 0);
}

// A review as large as a production job's: `items` holes, each outline of `points` points.
ordered_json big_review(size_t items, size_t points) {
  ordered_json list = ordered_json::array(), parts = ordered_json::array();
  for (size_t i = 0; i < items; ++i) {
    const std::string key = std::to_string(i) + ":1";
    list.push_back({{"key", key}, {"shape_id", i}, {"contour_source", 1}, {"role", "candidate_hole"}});
    ordered_json outline = ordered_json::array();
    for (size_t k = 0; k < points; ++k)
      outline.push_back({{"x", 100.0 + 0.001 * static_cast<double>(k)}, {"y", 7.0 + 0.002 * static_cast<double>(k)}});
    parts.push_back({{"shape_id", i}, {"outer", outline}, {"contours", {{{"key", key}, {"points", outline}}}}});
  }
  return {{"items", std::move(list)},
          {"counts", {{"candidate_count", items}, {"usable_count", 0}}},
          {"geometry", {{"parts", std::move(parts)}}}};
}

// The bytes of one job's row, every column counted.
long long row_bytes(const fs::path& data, const std::string& job_id) {
  sql::Db db(data / "service.sqlite3");
  std::string q = "SELECT 0";
  {
    sql::Stmt st(db, "PRAGMA table_info(nesting_jobs)");
    while (st.step()) q += " + COALESCE(length(CAST(\"" + st.text(1) + "\" AS BLOB)), 0)";
  }
  sql::Stmt st(db, q + " FROM nesting_jobs WHERE job_id = ?");
  st.bind(1, job_id);
  return st.step() ? st.i64(0) : -1;
}

TEST_F(StoreFixture, AMultiMegabyteHoleReviewIsReadOnlyByTheReviewCalls) {
  JobStore store(dir.path());
  const std::string id = make_queued(store, "key-a", "request-review");
  const std::string next = make_queued(store, "key-a", "request-after");
  const std::string other = make_queued(store, "key-b", "request-other");
  ASSERT_EQ(store.claim("w1", std::chrono::seconds(30), yes)->job_id, id);
  store.advance(id, "w1", movra::common::JobStatus::preparing, 0.05, "reading inputs");
  const ordered_json request = big_review(40, 4000);
  const size_t request_bytes = request.dump().size();
  ASSERT_GT(request_bytes, size_t{5} << 20);
  store.open_hole_review(id, "w1", request);
  const JobRow waiting = *store.get("key-a", id);
  EXPECT_EQ(waiting.status, movra::common::JobStatus::needs_hole_review);
  EXPECT_EQ(waiting.review_revision, waiting.revision);
  EXPECT_EQ(waiting.review_item_count, 40);
  EXPECT_LT(row_bytes(dir.path(), id), 64 << 10);

  // What the workers, the polls and the queue do while the job waits, and after its decision while it runs.
  auto hot_path = [&] {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(store.heartbeat(id, "w1", std::chrono::seconds(30)));
    EXPECT_TRUE(store.get("key-a", id));
    EXPECT_TRUE(store.get_any(id));
    EXPECT_EQ(store.list("key-a", std::nullopt, 50).size(), 2u);
    EXPECT_EQ(store
                  .in_status({movra::common::JobStatus::claimed, movra::common::JobStatus::needs_hole_review,
                              movra::common::JobStatus::ready, movra::common::JobStatus::running,
                              movra::common::JobStatus::queued})
                  .size(),
              3u);
    EXPECT_EQ(store.held_job("key-a")->first, id);
    store.status_counts();
    EXPECT_FALSE(store.claim("w2", std::chrono::seconds(30), yes));  // key-a's turn is held
  };
  ASSERT_EQ(store.claim("w3", std::chrono::seconds(30), yes)->job_id, other);
  hot_path();
  EXPECT_EQ(store.review_reads(), 0);

  const auto items = store.hole_review(id, JobStore::ReviewPart::items);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->request_revision, waiting.review_revision);
  EXPECT_EQ(items->items, request["items"]);
  EXPECT_EQ(items->counts, request["counts"]);
  const auto outlines = store.hole_review(id, JobStore::ReviewPart::geometry);
  ASSERT_TRUE(outlines);
  EXPECT_EQ(outlines->geometry, request["geometry"]);
  EXPECT_EQ(store.review_reads(), 2);

  const ordered_json decision = {{"selected_usable_keys", {"3:1"}}, {"confirm_all_ignored", false}};
  EXPECT_EQ(store.decide_hole_review("key-a", id, waiting.review_revision - 1, decision).first,
            JobStore::Reviewed::wrong_revision);
  EXPECT_EQ(store.decide_hole_review("key-a", id, waiting.review_revision, decision).first,
            JobStore::Reviewed::accepted);
  EXPECT_EQ(store.hole_review_decision(id), decision);
  const long long reads = store.review_reads();
  store.advance(id, "w1", movra::common::JobStatus::running, 0.2, "nesting");
  store.publish_snapshot(id, "w1", 10, 30);
  store.advance(other, "w3", movra::common::JobStatus::running, 0.5, "nesting");
  hot_path();
  EXPECT_EQ(store.review_reads(), reads);
  EXPECT_LT(row_bytes(dir.path(), id), 64 << 10);
  // The ended job's review leaves the database; the next job of the key gets the turn.
  store.complete(id, "w1", "COMPLETED", "");
  EXPECT_FALSE(store.hole_review(id, JobStore::ReviewPart::items));
  EXPECT_EQ(store.claim("w2", std::chrono::seconds(30), yes)->job_id, next);
}

TEST_F(StoreFixture, AReviewKeptInTheJobRowOfAnOlderFolderIsMovedApartAtStart) {
  const ordered_json request = big_review(3, 50);
  std::string id;
  {
    JobStore store(dir.path());
    id = make_queued(store, "key-a", "request-old-review");
    // As an older service wrote it: the whole review, its revision and decision, in the job's own row.
    ordered_json old = request;
    old["request_revision"] = 7;
    old["decision"] = {{"selected_usable_keys", {"1:1"}}, {"confirm_all_ignored", false}};
    sql::Db db(dir.path() / "service.sqlite3");
    sql::Stmt(db, "UPDATE nesting_jobs SET hole_review = ?, status = 'READY', revision = 8 WHERE job_id = ?")
        .bind(1, old.dump())
        .bind(2, id)
        .run();
  }
  JobStore store(dir.path());
  const JobRow row = *store.get_any(id);
  EXPECT_EQ(row.review_revision, 7);
  EXPECT_EQ(row.review_item_count, 3);
  const auto items = store.hole_review(id, JobStore::ReviewPart::items);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->request_revision, 7);
  EXPECT_EQ(items->items, request["items"]);
  EXPECT_EQ(items->counts, request["counts"]);
  EXPECT_EQ(store.hole_review(id, JobStore::ReviewPart::geometry)->geometry, request["geometry"]);
  EXPECT_EQ(store.hole_review_decision(id),
            (ordered_json{{"selected_usable_keys", {"1:1"}}, {"confirm_all_ignored", false}}));
  sql::Db db(dir.path() / "service.sqlite3");
  sql::Stmt st(db, "SELECT COUNT(*) FROM nesting_jobs WHERE hole_review <> ''");
  st.step();
  EXPECT_EQ(st.i64(0), 0);
}

// ---------------------------------------------------------------- long poll and cancel

TEST(ServiceJobs, LongPollIsPromptAfterAChangeAndEndsAtItsBound) {
  JobService s;
  auto created = s.post_json("/api/vizadazu/jobs", s.creation_body("request-poll-1", 300, 200, 2));
  const ordered_json job = JobService::json_of(created)["job"];
  const std::string id = job["job_id"];
  const long long rev = job["revision"];
  const std::string path = "/api/vizadazu/jobs/" + id + "/status?after_revision=" + std::to_string(rev);

  auto t0 = Clock::now();
  auto bounded = s.get(path + "&wait_seconds=0.6");
  const double waited = seconds_since(t0);
  EXPECT_EQ(JobService::json_of(bounded)["job"]["revision"], rev);
  EXPECT_GE(waited, 0.55);
  EXPECT_LT(waited, 3.0);

  std::thread change([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.upload(id, SVG, false);
  });
  t0 = Clock::now();
  auto woke = s.get(path + "&wait_seconds=20");  // the viewer's "20"; the client sends "20.0"
  const double prompt = seconds_since(t0);
  change.join();
  const ordered_json rec = JobService::json_of(woke)["job"];
  EXPECT_GT(rec["revision"].get<long long>(), rev);
  EXPECT_EQ(rec["status"], "UPLOADING");
  EXPECT_LT(prompt, 5.0);
  // Without after_revision the answer is immediate; a bad wait is refused.
  t0 = Clock::now();
  EXPECT_EQ(s.get("/api/vizadazu/jobs/" + id + "/status?wait_seconds=20.0")->status, 200);
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(s.get("/api/vizadazu/jobs/" + id + "/status?wait_seconds=soon&after_revision=1")->status, 422);
  EXPECT_EQ(s.get("/api/vizadazu/jobs/" + id + "/status?wait_seconds=1&after_revision=-1")->status, 422);
}

TEST(ServiceJobs, FiftyWaitingPollsDoNotDelayALoginAndPastTheCapAPollAnswersAtOnce) {
  ServiceConfig c;
  c.max_waiting_polls = 50;
  JobService s(c);
  auto created = s.post_json("/api/vizadazu/jobs", s.creation_body("request-poll-50", 300, 200, 2));
  const std::string id = JobService::json_of(created)["job"]["job_id"];
  const std::string path = "/api/vizadazu/jobs/" + id + "/status?wait_seconds=6&after_revision=1";
  std::vector<std::thread> polls;
  std::atomic<int> answered{0};
  for (int i = 0; i < 50; ++i)
    polls.emplace_back([&] {
      if (auto r = s.get(path); r && r->status == 200) ++answered;
    });
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (s.svc.server->jobs().get_any(id) && Clock::now() < until) {
    auto health = JobService::json_of(s.get("/api/vizadazu/queue/health"));
    if (health["queue"]["waiting_status_polls"] == 50) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto t0 = Clock::now();
  auto login = s.get("/api/login");
  const double login_s = seconds_since(t0);
  EXPECT_EQ(login->status, 200);
  EXPECT_LT(login_s, 1.0);
  t0 = Clock::now();
  auto over_cap = s.get(path);
  EXPECT_EQ(over_cap->status, 200);
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_EQ(answered.load(), 0);
  // One change answers them all.
  s.upload(id, SVG, false);
  for (auto& t : polls) t.join();
  EXPECT_EQ(answered.load(), 50);
}

TEST(ServiceJobs, ALoginIsAnsweredPromptlyWhileElevenHundredConnectionsRepollTheLongPoll) {
  // Both ends of every poll run in this process.
  ASSERT_TRUE(movra::test::raise_descriptor_limit(4 * 1100 + 256));
  JobService s;
  auto created = s.post_json("/api/vizadazu/jobs", s.creation_body("request-poll-1100", 300, 200, 2));
  const std::string id = JobService::json_of(created)["job"]["job_id"];
  // Each connection asks again as soon as its poll is answered: the waiting list's 512 wait, the rest are
  // answered at once and ask again, and the connection table is full.
  const std::string poll = "GET /api/vizadazu/jobs/" + id +
                           "/status?wait_seconds=20&after_revision=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "x-api-key: " +
                           std::string(KEY) + "\r\n\r\n";
  movra::test::LoopingClients pollers(s.svc.port, std::vector<std::string>(1100, "127.0.0.1"),
                                      [&](size_t, long) { return poll; });
  ASSERT_TRUE(movra::test::wait_for([&] { return pollers.replies() >= 2000; }, 30'000));
  std::vector<double> took;
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    httplib::Client cli("127.0.0.1", s.svc.port);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(5, 0);
    auto res = cli.Get("/api/login", key_headers());
    took.push_back(seconds_since(start));
    ok += res && res->status == 200;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ok, 20);
  // A bound a loaded machine keeps; a login that has to wait for the table takes seconds.
  EXPECT_LT(*std::max_element(took.begin(), took.end()), 1.0);
}

TEST(ServiceJobs, CancelStopsQueuedAtOnceRunningWithinASecondAndTerminalStaysAsItIs) {
  JobService s;
  KeyUpdate no_allowance;  // so that a charge shows in the emergency balance
  no_allowance.daily_limit = 0;
  s.svc.store().upsert_key(KEY, no_allowance);
  ordered_json hold = s.creation_body("request-cancel-run", 300, 200, 2);
  hold["test_course"] = {{"hold_ms", 30000}};
  const std::string running = s.submit(hold, SVG);
  s.wait_for(running, JobService::status_is("RUNNING"));
  const std::string queued = s.submit(s.creation_body("request-cancel-queued", 300, 200, 2), SVG);
  auto q = s.post_json("/api/vizadazu/jobs/" + queued + "/cancel", {{"reason", std::string(800, 'x')}});
  ASSERT_EQ(q->status, 200);
  EXPECT_EQ(JobService::json_of(q)["job"]["status"], "CANCELLED");
  EXPECT_EQ(JobService::json_of(q)["job"]["cancel_reason"].get<std::string>().size(), 500u);

  const auto t0 = Clock::now();
  auto r = s.post_json("/api/vizadazu/jobs/" + running + "/cancel", {{"reason", "User cancelled in Movra"}});
  EXPECT_EQ(JobService::json_of(r)["job"]["status"], "CANCEL_REQUESTED");
  EXPECT_EQ(s.svc.store().find_key(KEY)->tokens, 99);  // charged at its claim
  const ordered_json done = s.wait_for(running, JobService::status_is("CANCELLED"), std::chrono::seconds(5));
  EXPECT_EQ(done["status"], "CANCELLED");
  EXPECT_LT(seconds_since(t0), 1.5);
  auto again = s.post_json("/api/vizadazu/jobs/" + running + "/cancel", ordered_json::object());
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(JobService::json_of(again)["job"]["revision"], done["revision"]);
  // Both cancelled jobs cost nothing: the one charged at its claim was refunded.
  EXPECT_EQ(s.svc.store().find_key(KEY)->tokens, 100);
  // An ended job takes no other inputs; a replay of its own answers as the first upload did.
  EXPECT_EQ(s.upload(running, package_svg(300, 200, {{40, 30}, {50, 30}}))->status, 409);
  EXPECT_EQ(s.upload(running, SVG)->status, 200);
}

TEST(ServiceJobs, AnAttemptThatThrowsRetriesThenFailsWithItsError) {
  JobService s;
  struct Case {
    const char* rid;
    const char* step;
    long long fail_attempts;
    const char* status;
    long long attempts;
  };
  for (const Case& c : {Case{"request-fault-once", "running", 1, "COMPLETED", 2},
                        Case{"request-fault-always", "exporting", 5, "FAILED", 2}}) {
    SCOPED_TRACE(c.rid);
    ordered_json body = s.creation_body(c.rid, 300, 200, 2, {{"quick_nest", true}});
    body["test_course"] = {{"fail_attempts", c.fail_attempts}, {"fail_at", c.step}};
    const std::string id = s.submit(body, SVG);
    const ordered_json rec =
        s.wait_for(id, [](const ordered_json& j) { return j["status"] == "COMPLETED" || j["status"] == "FAILED"; });
    EXPECT_EQ(rec["status"], c.status) << rec.dump();
    EXPECT_EQ(rec["attempt"]["number"], c.attempts);
    EXPECT_EQ(rec["attempt"]["max_attempts"], 2);
    if (std::string(c.status) == "FAILED") {
      EXPECT_NE(rec["error"]["message"].get<std::string>().find(std::string("Test fault at ") + c.step),
                std::string::npos);
    }
  }
}

TEST(ServiceJobs, BadInputIsRefusedWithADetail) {
  JobService s;
  auto created = s.post_json("/api/vizadazu/jobs", s.creation_body("request-bad-input", 300, 200, 2));
  const std::string id = JobService::json_of(created)["job"]["job_id"];
  struct Case {
    std::string what;
    httplib::Result result;
    int status;
  };
  auto body_with = [&](const char* field, ordered_json value) {
    ordered_json b = s.creation_body("request-bad-" + std::string(field), 300, 200, 2);
    b[field] = std::move(value);
    return b;
  };
  auto raw = [&](const std::string& text) {
    return s.svc.client()->Post("/api/vizadazu/jobs", key_headers(), text, "application/json");
  };
  std::vector<Case> cases;
  cases.push_back({"malformed body", raw("{\"client_request_id\": "), 400});
  cases.push_back({"array body", raw("[1,2]"), 400});
  cases.push_back({"infinite sheet",
                   raw(R"({"client_request_id":"request-inf-1","sheet_width_mm":1e999,)"
                       R"("sheet_height_mm":200,"expected_part_count":1,"design_count":1})"),
                   400});
  cases.push_back({"short id", s.post_json("/api/vizadazu/jobs", s.creation_body("short", 300, 200, 2)), 422});
  cases.push_back({"negative sheet", s.post_json("/api/vizadazu/jobs", body_with("sheet_height_mm", -1)), 422});
  cases.push_back({"fractional count", s.post_json("/api/vizadazu/jobs", body_with("expected_part_count", 1.5)), 422});
  cases.push_back({"settings refused",
                   s.post_json("/api/vizadazu/jobs", body_with("settings", {{"industrial_seed_count", 15}})), 422});
  cases.push_back({"too many attempts", s.post_json("/api/vizadazu/jobs", body_with("max_attempts", 1000)), 422});
  cases.push_back({"other key", s.get("/api/vizadazu/jobs/" + id, key_headers("not-a-key")), 403});
  cases.push_back({"unknown job", s.get("/api/vizadazu/jobs/DN-20260101-0000000000000000"), 404});
  cases.push_back({"unknown status", s.get("/api/vizadazu/jobs?status=SLEEPING"), 422});
  cases.push_back({"limit out of range", s.get("/api/vizadazu/jobs?limit=0"), 422});
  cases.push_back({"results before the end", s.get("/api/vizadazu/jobs/" + id + "/results"), 409});
  cases.push_back({"no snapshot yet", s.get("/api/vizadazu/jobs/" + id + "/live-snapshot?revision=1"), 404});
  httplib::MultipartFormDataItems missing = {{"source_svg", SVG, "input.svg", "image/svg+xml"}};
  cases.push_back(
      {"missing parts", s.svc.client()->Post("/api/vizadazu/jobs/" + id + "/inputs", key_headers(), missing), 422});
  for (Case& c : cases) {
    ASSERT_TRUE(c.result) << c.what;
    EXPECT_EQ(c.result->status, c.status) << c.what << ": " << c.result->body;
    EXPECT_FALSE(ordered_json::parse(c.result->body).value("detail", "").empty()) << c.what;
  }
  // Another key's job answers like an unknown one.
  s.svc.store().upsert_key("second-key-1234", {});
  auto foreign = s.get("/api/vizadazu/jobs/" + id, key_headers("second-key-1234"));
  EXPECT_EQ(foreign->status, 404);
  EXPECT_EQ(foreign->body, s.get("/api/vizadazu/jobs/DN-20260101-0000000000000000")->body);
}

TEST(ServiceJobs, AKeyThatCannotPayStaysQueuedWithARechargeAdvisory) {
  JobService s;
  KeyUpdate broke;
  broke.tokens = 0;
  broke.daily_limit = 0;
  s.svc.store().upsert_key(KEY, broke);
  const std::string id = s.submit(s.creation_body("request-broke-1", 300, 200, 2), SVG);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ordered_json rec = s.record(id);
  EXPECT_EQ(rec["status"], "QUEUED");
  EXPECT_EQ(rec["queue_advisory"]["reason"], "recharge_required");
  EXPECT_EQ(rec["nesting_tokens"], 1);
  EXPECT_EQ(rec["minimum_recharge_rupees"], 100);
  KeyUpdate paid;
  paid.tokens = 5;
  s.svc.store().upsert_key(KEY, paid);
  rec = s.wait_for(id, JobService::status_is("COMPLETED"));
  EXPECT_EQ(rec["status"], "COMPLETED");
  EXPECT_EQ(s.svc.store().find_key(KEY)->tokens, 4);
}

// ---------------------------------------------------------------- results

std::map<std::string, std::string> unzip(const std::string& bytes) {
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::map<std::string, std::string> out;
  for (zip_int64_t i = 0; z && i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  if (z) zip_close(z);
  return out;
}

TEST(ServiceJobs, TheJobClientSubmitsFollowsAndDownloadsTheResults) {
  JobService s;
  TempDir work;
  const fs::path package = work.path() / "package";
  fs::create_directories(package);
  const std::string svg = package_svg(300, 200, {{60, 40}, {60, 40}, {50, 30}});
  common::write_file_atomic(package / "input.svg", svg);
  common::write_file_atomic(package / "source_manifest.json",
                            R"({"expected_part_count":3,"design_count":2,"sheet":{"width_mm":300,"height_mm":200}})");
  common::write_file_atomic(package / "job.json", R"({"contract_version":"movra-vizadazu-handoff-v1"})");

  jobs::NestJobClientOptions quick;
  quick.sleep = [](double) {};
  jobs::NestJobClient client(s.svc.server->origin() + "/api", KEY, "HWID-TEST-1", nullptr, quick);
  jobs::RerunFromLocalPackageArgs args;
  args.parent_job_id = "DN-20261201-00000000000000aa";
  args.local_directory = package;
  args.settings = {{"quick_nest", true}, {"seed", 7}};
  args.target_software = "lightburn";
  args.work_root = work.path() / "work";
  args.client_version = "1.0";
  const jobs::SubmittedNestJob job = client.rerun_from_local_package(args);

  ordered_json status = client.get_status(job.job_id);
  for (int i = 0; i < 60 && status["status"] != "COMPLETED" && status["status"] != "FAILED"; ++i)
    status = client.get_status(job.job_id, status["revision"].get<long long>(), 5.0);
  ASSERT_EQ(status["status"], "COMPLETED") << status.dump();
  EXPECT_DOUBLE_EQ(status["progress"]["ratio"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(status["progress"]["percent"].get<double>(), 100.0);
  EXPECT_EQ(status["classification"]["workload_family"], "true_shape_nesting");
  EXPECT_EQ(status["classification"]["size_tier"], "small");
  EXPECT_EQ(status["finished_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(client.list_jobs("completed").size(), 1u);
  EXPECT_TRUE(client.get_queue_health().contains("queued_jobs"));

  const fs::path dest = work.path() / "results";
  const jobs::DownloadedNestResult result = client.download_result(job.job_id, dest);
  EXPECT_EQ(result.bundle.artifact_id, "result-bundle");
  std::set<std::string> names;
  for (const fs::path& p : result.extracted_files) names.insert(p.filename().string());
  for (const std::string& n : std::vector<std::string>{"best_placement.json", "nesting_summary.json",
                                                       job.job_id + "_sheet_01.svg", job.job_id + "_all_sheets.svg"})
    EXPECT_TRUE(names.count(n)) << n;

  // Every listed artifact downloads with the listed size and digest; the snapshot is the latest revision.
  auto listing = JobService::json_of(s.get("/api/vizadazu/jobs/" + job.job_id + "/results"));
  for (const ordered_json& a : listing["artifacts"]) {
    EXPECT_EQ(a["download_path"],
              "/api/vizadazu/jobs/" + job.job_id + "/results/" + a["artifact_id"].get<std::string>() + "/download");
    auto d = s.get(a["download_path"].get<std::string>());
    ASSERT_EQ(d->status, 200);
    EXPECT_GT(d->body.size(), 0u);
    EXPECT_EQ(d->body.size(), a["size_bytes"].get<size_t>());
    EXPECT_EQ(common::sha256_hex(d->body), a["sha256"]);
  }
  const ordered_json snap = status["live_snapshot"];
  ASSERT_TRUE(snap.is_object()) << status.dump();
  const long long latest = snap["revision"];
  auto live = s.get(snap["path"].get<std::string>());
  ASSERT_EQ(live->status, 200);
  EXPECT_EQ(live->get_header_value("X-VizaDazu-Live-Snapshot-Revision"), std::to_string(latest));
  EXPECT_FALSE(ordered_json::parse(live->body).empty());
  EXPECT_EQ(snap["size_bytes"], live->body.size());
  EXPECT_EQ(snap["sha256"], common::sha256_hex(live->body));
  EXPECT_EQ(s.get("/api/vizadazu/jobs/" + job.job_id + "/live-snapshot?revision=" + std::to_string(latest + 1))->status,
            404);
  if (latest > 1) {
    EXPECT_EQ(
        s.get("/api/vizadazu/jobs/" + job.job_id + "/live-snapshot?revision=" + std::to_string(latest - 1))->status,
        409);
  }
}

// A cancel accepted while the results are written ends the job CANCELLED and refunded, never COMPLETED: the
// attempt holds its export's end until the cancel is stored, after its last check for one.
TEST(ServiceJobs, ACancelAcceptedWhileTheResultsAreWrittenEndsTheJobCancelledAndRefunded) {
  JobService s;
  KeyUpdate no_allowance;  // so that a charge shows in the emergency balance
  no_allowance.daily_limit = 0;
  s.svc.store().upsert_key(KEY, no_allowance);
  ordered_json body = s.creation_body("request-cancel-export", 300, 200, 2, {{"quick_nest", true}});
  body["test_course"] = {{"await_cancel_at", "exported"}};
  const std::string id = s.submit(body, SVG);
  ASSERT_EQ(s.wait_for(id, JobService::status_is("EXPORTING"))["status"], "EXPORTING");
  EXPECT_EQ(s.svc.store().find_key(KEY)->tokens, 99);
  auto r = s.post_json("/api/vizadazu/jobs/" + id + "/cancel", {{"reason", "User cancelled in Movra"}});
  ASSERT_EQ(r->status, 200);
  ASSERT_EQ(JobService::json_of(r)["job"]["status"], "CANCEL_REQUESTED");
  const ordered_json done = s.wait_for(id, [](const ordered_json& j) {
    return j["status"] == "CANCELLED" || j["status"] == "COMPLETED" || j["status"] == "FAILED";
  });
  EXPECT_EQ(done["status"], "CANCELLED") << done.dump();
  EXPECT_EQ(s.svc.store().find_key(KEY)->tokens, 100);
  EXPECT_NE(s.get("/api/vizadazu/jobs/" + id + "/results/nesting-summary/download")->status, 200);
}

// A second attempt goes on from the first one's snapshot revisions, and its snapshots are still served.
TEST(ServiceJobs, SnapshotsOfALaterAttemptAreServedUnderTheirRevision) {
  JobService s;
  ordered_json body = s.creation_body("request-snapshot-retry", 300, 200, 2, {{"quick_nest", true}});
  body["test_course"] = {{"fail_attempts", 1}, {"fail_at", "exporting"}};
  const std::string id = s.submit(body, SVG);
  const ordered_json done = s.wait_for(id, JobService::status_is("COMPLETED"));
  ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
  EXPECT_EQ(done["attempt"]["number"], 2);
  const ordered_json snap = done["live_snapshot"];
  ASSERT_GE(snap["revision"].get<long long>(), 2) << done.dump();
  auto live = s.get(snap["path"].get<std::string>());
  ASSERT_EQ(live->status, 200) << live->body;
  EXPECT_EQ(ordered_json::parse(live->body)["revision"], snap["revision"]);
  EXPECT_EQ(snap["sha256"], common::sha256_hex(live->body));
}

// Scripted snapshots and the faults of their reply, for the viewer's checks.
TEST(ServiceJobs, ScriptedSnapshotsAndTheirReplyFaults) {
  JobService s;
  struct Case {
    const char* fault;
    const char* header;  // "" : absent
    int body_delta;
    bool same_body;
  };
  for (const Case& c : {Case{"", "1", 0, true}, Case{"short_body", "1", -1, false}, Case{"changed_byte", "1", 0, false},
                        Case{"no_revision_header", "", 0, true}, Case{"older_revision_header", "0", 0, true},
                        Case{"newer_revision_header", "2", 0, true}}) {
    SCOPED_TRACE(c.fault);
    ordered_json body =
        s.creation_body(std::string("request-scripted-") + c.fault + "-x", 300, 200, 2, {{"quick_nest", true}});
    body["test_course"] = {{"hold_ms", 20000},
                           {"live_snapshots", ordered_json::array({{{"sheets", ordered_json::array()}}})},
                           {"live_snapshot_fault", c.fault}};
    const std::string id = s.submit(body, SVG);
    const ordered_json rec = s.wait_for(id, [](const ordered_json& j) { return j["live_snapshot"].is_object(); });
    ASSERT_TRUE(rec["live_snapshot"].is_object()) << rec.dump();
    auto live = s.get("/api/vizadazu/jobs/" + id + "/live-snapshot?revision=1");
    ASSERT_EQ(live->status, 200);
    EXPECT_EQ(live->get_header_value("X-VizaDazu-Live-Snapshot-Revision"), c.header);
    EXPECT_EQ(live->has_header("X-VizaDazu-Live-Snapshot-Revision"), std::string(c.header) != "");
    EXPECT_EQ(static_cast<long long>(live->body.size()),
              rec["live_snapshot"]["size_bytes"].get<long long>() + c.body_delta);
    EXPECT_EQ(common::sha256_hex(live->body) == rec["live_snapshot"]["sha256"], c.same_body);
    if (c.same_body) {
      EXPECT_EQ(ordered_json::parse(live->body)["revision"], 1);
    }
    s.post_json("/api/vizadazu/jobs/" + id + "/cancel", {{"reason", "done"}});
    s.wait_for(id, JobService::status_is("CANCELLED"));
  }
}

TEST(ServiceJobs, TwelveSheetsListInOrder) {
  JobService s;
  std::vector<Rect> big(12, Rect{90, 90});
  const std::string id =
      s.submit(s.creation_body("request-twelve", 100, 100, 12, {{"quick_nest", true}}), package_svg(100, 100, big));
  const ordered_json rec = s.wait_for(id, JobService::status_is("COMPLETED"), std::chrono::seconds(60));
  ASSERT_EQ(rec["status"], "COMPLETED") << rec.dump();
  auto listing = JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/results"));
  std::vector<std::string> sheets;
  for (const ordered_json& a : listing["artifacts"])
    if (a["kind"] == "sheet_svg") sheets.push_back(a["filename"]);
  ASSERT_EQ(sheets.size(), 12u);
  EXPECT_TRUE(std::is_sorted(sheets.begin(), sheets.end()));
  EXPECT_EQ(sheets.front(), id + "_sheet_01.svg");
  EXPECT_EQ(sheets.back(), id + "_sheet_12.svg");
  EXPECT_EQ(listing["artifacts"][0]["artifact_id"], "result-bundle");
  EXPECT_EQ(listing["artifacts"][0]["primary"], true);
  EXPECT_EQ(unzip(s.get("/api/vizadazu/jobs/" + id + "/results/result-bundle/download")->body).size(), 12u + 3u);
}

// A first layout of 1,500 parts takes long enough to be watched: the job's progress rises part by part
// before the first snapshot is published, and the finished job places every part.
TEST(ServiceJobs, ProgressRisesDuringTheFirstLayout) {
  JobService s;
  const long long count = 1500;
  std::vector<Rect> parts(count, Rect{30, 20});
  const std::string id = s.submit(
      s.creation_body("request-first-layout", 1200, 600, count, {{"quick_nest", true}, {"safety_gap_mm", 2.0}}),
      package_svg(1200, 600, parts));
  std::vector<double> before_snapshot;
  ordered_json rec = s.record(id);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (rec["status"] != "COMPLETED" && rec["status"] != "FAILED" && std::chrono::steady_clock::now() < until) {
    if (rec["status"] == "RUNNING" && rec["live_snapshot"].is_null() && rec["progress"]["stage"] == "nesting")
      before_snapshot.push_back(rec["progress"]["ratio"].get<double>());
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    rec = s.record(id);
  }
  ASSERT_EQ(rec["status"], "COMPLETED") << rec.dump();
  EXPECT_TRUE(std::is_sorted(before_snapshot.begin(), before_snapshot.end()));
  // Between the start of nesting (10 %) and the end of the first layout (20 %), more than once.
  std::set<double> inside;
  for (double r : before_snapshot)
    if (r > 0.1 && r < 0.2) inside.insert(r);
  EXPECT_GE(inside.size(), 2u) << before_snapshot.size() << " polls before the first snapshot";
  const ordered_json summary = JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/results"));
  size_t sheets = 0;
  for (const ordered_json& a : summary["artifacts"])
    if (a["kind"] == "sheet_svg") ++sheets;
  EXPECT_GE(sheets, 2u);
}

TEST(ServiceJobs, TestHooksRewriteListedArtifactsOnly) {
  JobService s;
  ordered_json body = s.creation_body("request-overrides", 100, 100, 2, {{"quick_nest", true}});
  body["test_course"] = {{"artifact_overrides",
                          {{"sheet-01", {{"filename", "plan_sheet_1.svg"}, {"sha256", std::string(64, '0')}}},
                           {"best-placement", {{"kind", nullptr}}}}}};
  const std::string id = s.submit(body, package_svg(100, 100, {Rect{90, 90}, Rect{90, 90}}));
  ASSERT_EQ(s.wait_for(id, JobService::status_is("COMPLETED"), std::chrono::seconds(60))["status"], "COMPLETED");
  const ordered_json listing = JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/results"));
  ordered_json sheet, best, second;
  for (const ordered_json& a : listing["artifacts"]) {
    if (a["artifact_id"] == "sheet-01") sheet = a;
    if (a["artifact_id"] == "best-placement") best = a;
    if (a["artifact_id"] == "sheet-02") second = a;
  }
  EXPECT_EQ(sheet["filename"], "plan_sheet_1.svg");
  EXPECT_EQ(sheet["sha256"], std::string(64, '0'));
  EXPECT_FALSE(best.contains("kind"));
  EXPECT_EQ(second["filename"], id + "_sheet_02.svg");
  // The file behind the record is the one the engine wrote.
  auto served = s.get(sheet["download_path"].get<std::string>());
  ASSERT_EQ(served->status, 200);
  EXPECT_EQ(served->body.size(), sheet["size_bytes"].get<size_t>());
  EXPECT_NE(common::sha256_hex(served->body), std::string(64, '0'));
}

// ---------------------------------------------------------------- hole review

// A 100 mm frame with a 60 mm hole, and a 20 mm square, on a sheet where the square fits only in the hole.
const std::string FRAME_AND_SQUARE =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="260mm" height="110mm" viewBox="0 0 260 110">)"
    R"(<path id="vizadazu-sheet" data-vizadazu-role="sheet" d="M 0,0 L 110,0 L 110,110 L 0,110 Z"/>)"
    R"(<g id="copy-0"><path d="M 120,0 L 220,0 L 220,100 L 120,100 Z"/><path d="M 140,20 L 200,20 L 200,80 L 140,80 Z"/></g>)"
    R"(<g id="copy-1"><path d="M 230,0 L 250,0 L 250,20 L 230,20 Z"/></g></svg>)";
const std::string FRAME_MANIFEST = R"({"items":[{"design_index":0,"quantity":1},{"design_index":1,"quantity":1}]})";
// Part-in-part with a short search: a hole review first.
const ordered_json REVIEW_SETTINGS = {{"enable_part_in_part", true},
                                      {"quick_nest", false},
                                      {"seed", 3},
                                      {"global_generations", 1},
                                      {"population_size", 4}};

size_t sheets_of(JobService& s, const std::string& id) {
  size_t n = 0;
  const ordered_json listing = JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/results"));
  for (const ordered_json& a : listing["artifacts"])
    if (a.value("kind", "") == "sheet_svg") ++n;
  return n;
}

TEST(ServiceJobs, HoleReviewKeysMatchTheViewerAndDecisionsHoldForTheNest) {
  JobService s;
  std::vector<geometry::Shape> viewer = geometry::shapes_from_svg_bytes(FRAME_AND_SQUARE);
  geometry::classify_all_shapes(viewer);
  std::set<std::string> viewer_keys;
  for (const geometry::Shape& part : viewer)
    part.outer->iter_tree([&](const geometry::Contour& c) {
      if (c.role == geometry::ROLE_CANDIDATE_HOLE)
        viewer_keys.insert(std::to_string(part.id) + ":" + std::to_string(c.source));
    });
  ASSERT_EQ(viewer_keys.size(), 1u);

  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "ignored");
    auto created = s.post_json("/api/vizadazu/jobs", s.creation_body(approve ? "request-holes-yes" : "request-holes-no",
                                                                     110, 110, 2, REVIEW_SETTINGS));
    ASSERT_EQ(created->status, 201) << created->body;
    const std::string id = JobService::json_of(created)["job"]["job_id"];
    ASSERT_EQ(s.upload(id, FRAME_AND_SQUARE, true, FRAME_MANIFEST)->status, 200);
    const ordered_json paused = s.wait_for(id, JobService::status_is("NEEDS_HOLE_REVIEW"));
    ASSERT_EQ(paused["status"], "NEEDS_HOLE_REVIEW") << paused.dump();
    const ordered_json review = JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/hole-review"))["review"];
    const long long revision = review["request_revision"];
    EXPECT_EQ(revision, paused["revision"].get<long long>());
    std::set<std::string> keys;
    for (const ordered_json& item : review["items"])
      if (item["role"] == "candidate_hole") keys.insert(item["key"].get<std::string>());
    EXPECT_EQ(keys, viewer_keys);
    const ordered_json geometry =
        JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/hole-review/geometry"))["geometry"];
    EXPECT_EQ(geometry["request_revision"], revision);

    const std::string hole = *keys.begin();
    const std::string path = "/api/vizadazu/jobs/" + id + "/hole-review";
    auto decide = [&](long long rev, ordered_json selected, bool confirm) {
      return s.post_json(
          path,
          {{"request_revision", rev}, {"selected_usable_keys", std::move(selected)}, {"confirm_all_ignored", confirm}});
    };
    EXPECT_EQ(decide(revision - 1, {hole}, false)->status, 409);
    EXPECT_EQ(decide(revision, {"999:999"}, false)->status, 422);
    EXPECT_EQ(decide(revision, ordered_json::array(), false)->status, 422);
    auto ok = approve ? decide(revision, {hole, hole}, false) : decide(revision, ordered_json::array(), true);
    ASSERT_EQ(ok->status, 200) << ok->body;
    const ordered_json done = s.wait_for(id, JobService::status_is("COMPLETED"), std::chrono::seconds(60));
    ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
    EXPECT_EQ(sheets_of(s, id), approve ? 1u : 2u) << s.get("/api/vizadazu/jobs/" + id + "/results")->body;
  }
}

std::string rect_d(double x, double y, double w, double h) {
  const auto n = [](double v) { return common::repr_float(v); };
  return "M " + n(x) + "," + n(y) + " L " + n(x + w) + "," + n(y) + " L " + n(x + w) + "," + n(y + h) + " L " + n(x) +
         "," + n(y + h) + " Z ";
}

// A drawing as a prepared package writes it: the sheet, then each copy in a group that names its design and copy.
std::string grouped_svg(double sheet, const std::vector<std::vector<std::string>>& copy_paths, long long copies,
                        double cell) {
  std::string body;
  for (size_t d = 0; d < copy_paths.size(); ++d)
    for (long long c = 0; c < copies; ++c) {
      body += "<g data-movra-design-index=\"" + std::to_string(d) + "\" data-movra-copy-index=\"" + std::to_string(c) +
              "\" transform=\"translate(" + common::repr_float(sheet + 10 + static_cast<double>(c) * cell) + "," +
              common::repr_float(static_cast<double>(d) * cell) + ")\">";
      for (const std::string& path : copy_paths[d]) body += "<path d=\"" + path + "\"/>";
      body += "</g>";
    }
  const std::string w = common::repr_float(sheet + 20 + static_cast<double>(copies) * cell),
                    h = common::repr_float(std::max(sheet, static_cast<double>(copy_paths.size()) * cell));
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "mm\" height=\"" + h + "mm\" viewBox=\"0 0 " + w +
         " " + h + "\"><path data-vizadazu-role=\"sheet\" d=\"" + rect_d(0, 0, sheet, sheet) + "\"/>" + body + "</svg>";
}

std::string manifest_of(size_t designs, long long copies) {
  ordered_json items = ordered_json::array();
  for (size_t d = 0; d < designs; ++d) items.push_back({{"design_index", d}, {"quantity", copies}});
  return ordered_json{{"items", items}}.dump();
}

TEST(ServiceJobs, ADesignNestedAsItsIslandsIsReviewedOnceAndItsDecisionHoldsForEveryCopyAndIsland) {
  JobService s;
  // A ring (a hole drawn apart), a plate (a slot drawn apart, a small hole of its own outline), a logo of 11
  // islands in one outline (its widest island holds a hole drawn apart, another a small one of its own) and
  // a square that fits one to a logo's hole, where nothing else fits: 12 copies each, 168 parts, 5 holes in the
  // designs.
  std::string logo;
  for (int i = 0; i < 10; ++i) logo += rect_d(i * 14.0, 0, 10, 16);
  logo += rect_d(140, 0, 24, 24) + rect_d(129, 3, 4, 4);
  const std::vector<std::vector<std::string>> designs = {
      {rect_d(0, 0, 40, 40), rect_d(10, 10, 20, 20)},
      {rect_d(0, 0, 50, 24) + rect_d(40, 8, 6, 6), rect_d(5, 9, 30, 6)},
      {logo, rect_d(145, 5, 14, 14)},
      {rect_d(0, 0, 8, 8)}};
  const std::string svg = grouped_svg(300, designs, 12, 190);
  std::vector<geometry::Shape> shapes = geometry::shapes_from_svg_bytes(svg);
  std::set<long long> squares, wide_islands;
  for (const geometry::Shape& part : shapes) {
    if (std::abs(part.width - 8) < 0.01 && std::abs(part.height - 8) < 0.01) squares.insert(part.id);
    if (std::abs(part.width - 24) < 0.01 && std::abs(part.height - 24) < 0.01) wide_islands.insert(part.id);
  }
  ASSERT_EQ(shapes.size(), 169u);  // the sheet too
  ASSERT_EQ(squares.size(), 12u);
  ASSERT_EQ(wide_islands.size(), 12u);

  ordered_json body = s.creation_body("request-islands", 300, 300, 168,
                                      {{"enable_part_in_part", true},
                                       {"quick_nest", false},
                                       {"seed", 5},
                                       {"global_generations", 1},
                                       {"population_size", 4},
                                       {"rotation_count", 4},
                                       {"safety_gap_mm", 1}});
  body["design_count"] = 4;
  const std::string id = s.submit(body, svg, manifest_of(4, 12));
  const ordered_json paused = s.wait_for(id, JobService::status_is("NEEDS_HOLE_REVIEW"), std::chrono::seconds(60));
  ASSERT_EQ(paused["status"], "NEEDS_HOLE_REVIEW") << paused.dump();
  const ordered_json review = JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/hole-review"))["review"];
  ASSERT_EQ(review["items"].size(), 5u) << review["items"].dump();
  EXPECT_EQ(paused["hole_review"]["item_count"], 5);
  EXPECT_EQ(review["counts"]["candidate_count"], 3);
  std::string logo_hole;
  std::set<long long> shown;
  for (const ordered_json& item : review["items"]) {
    shown.insert(item["shape_id"].get<long long>());
    if (item["role"] == "candidate_hole" && std::abs(item["width_mm"].get<double>() - 14) < 0.01)
      logo_hole = item["key"];
  }
  ASSERT_FALSE(logo_hole.empty()) << review["items"].dump();
  EXPECT_EQ(shown.size(), 4u);  // the ring, the plate, and two islands of the logo's first copy
  const ordered_json outlines =
      JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/hole-review/geometry"))["geometry"];
  EXPECT_EQ(outlines["parts"].size(), 14u);  // the first copy of each design, the logo's 11 islands each

  // Only the logo's hole is taken: every copy's widest island holds one square, and no ring holds any.
  auto ok = s.post_json("/api/vizadazu/jobs/" + id + "/hole-review", {{"request_revision", review["request_revision"]},
                                                                      {"selected_usable_keys", {logo_hole}},
                                                                      {"confirm_all_ignored", false}});
  ASSERT_EQ(ok->status, 200) << ok->body;
  const ordered_json done = s.wait_for(id, JobService::status_is("COMPLETED"), std::chrono::seconds(180));
  ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
  ordered_json best;
  const ordered_json listing = JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/results"));
  for (const ordered_json& a : listing["artifacts"])
    if (a["artifact_id"] == "best-placement")
      best = ordered_json::parse(s.get(a["download_path"].get<std::string>())->body);
  ASSERT_TRUE(best.is_object()) << listing.dump();
  std::set<long long> hosts;
  size_t placed_squares = 0;
  for (const ordered_json& sheet : best["sheets"])
    for (const ordered_json& p : sheet["placements"]) {
      if (!squares.count(p["shape_id"].get<long long>())) {
        EXPECT_TRUE(p["container_shape_id"].is_null()) << p.dump();
        continue;
      }
      ++placed_squares;
      ASSERT_FALSE(p["container_shape_id"].is_null()) << p.dump();
      EXPECT_TRUE(wide_islands.count(p["container_shape_id"].get<long long>())) << p.dump();
      hosts.insert(p["container_shape_id"].get<long long>());
    }
  EXPECT_EQ(placed_squares, 12u);
  EXPECT_EQ(hosts, wide_islands);
}

// A closed zigzag of `points` points about (cx, cy), between radii r and r - 1: nothing of it simplifies away.
std::string zigzag_d(double cx, double cy, double r, size_t points) {
  std::string d;
  for (size_t k = 0; k < points; ++k) {
    const double a = 2 * M_PI * static_cast<double>(k) / static_cast<double>(points);
    const double radius = k % 2 ? r - 1 : r;
    d += (k ? " L " : "M ") + common::format_fixed(cx + radius * std::cos(a), 4) + "," +
         common::format_fixed(cy + radius * std::sin(a), 4);
  }
  return d + " Z";
}

TEST(ServiceJobs, PollsAndHeartbeatsOfAJobWithAMultiMegabyteReviewNeverReadItWhileItsRoutesServeItWhole) {
  JobService s;
  // 40 designs, each a 2,000-point outline holding a 2,000-point hole drawn apart: 160,000 points to review.
  std::vector<std::vector<std::string>> designs;
  for (int d = 0; d < 40; ++d) designs.push_back({zigzag_d(20, 20, 20, 2000), zigzag_d(20, 20, 10, 2000)});
  std::string svg = grouped_svg(300, designs, 1, 45);
  ordered_json body = s.creation_body("request-big-review", 300, 300, 40,
                                      {{"enable_part_in_part", true}, {"quick_nest", false}, {"seed", 2}});
  body["design_count"] = 40;
  const std::string id = s.submit(body, svg, manifest_of(40, 1));
  const ordered_json paused = s.wait_for(id, JobService::status_is("NEEDS_HOLE_REVIEW"), std::chrono::seconds(120));
  ASSERT_EQ(paused["status"], "NEEDS_HOLE_REVIEW") << paused.dump();
  EXPECT_EQ(paused["hole_review"]["item_count"], 40);
  EXPECT_EQ(paused["hole_review"]["request_revision"], paused["revision"]);

  JobStore& store = s.svc.server->jobs();
  const long long reads = store.review_reads();
  // The worker's lease as it renews it, read from the database itself.
  sql::Db db(s.svc.dir.path() / "data" / "service.sqlite3");
  auto lease = [&] {
    sql::Stmt st(db, "SELECT lease_until FROM nesting_jobs WHERE job_id = ?");
    st.bind(1, id);
    return st.step() ? st.i64(0) : -1LL;
  };
  std::set<long long> leases{lease()};
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (leases.size() < 4 && Clock::now() < until) {
    EXPECT_EQ(s.record(id)["hole_review"], paused["hole_review"]);
    const ordered_json polled =
        JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/status?wait_seconds=0.2&after_revision=" +
                                  std::to_string(paused["revision"].get<long long>())))["job"];
    EXPECT_EQ(polled["status"], "NEEDS_HOLE_REVIEW");
    EXPECT_EQ(s.get("/api/vizadazu/jobs?limit=10")->status, 200);
    EXPECT_EQ(s.get("/api/vizadazu/queue/health")->status, 200);
    leases.insert(lease());
  }
  EXPECT_GE(leases.size(), 4u);  // three heartbeats
  EXPECT_EQ(store.review_reads(), reads);

  const ordered_json review = JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/hole-review"))["review"];
  EXPECT_EQ(review["items"].size(), 40u);
  EXPECT_EQ(review["request_revision"], paused["revision"]);
  auto geometry_reply = s.get("/api/vizadazu/jobs/" + id + "/hole-review/geometry");
  EXPECT_GT(geometry_reply->body.size(), size_t{3} << 20);
  const ordered_json outlines = JobService::json_of(geometry_reply)["geometry"];
  ASSERT_EQ(outlines["parts"].size(), 40u);
  for (const ordered_json& part : outlines["parts"]) {
    EXPECT_EQ(part["outer"].size(), 2000u);
    ASSERT_EQ(part["contours"].size(), 1u);
    EXPECT_EQ(part["contours"][0]["points"].size(), 2000u);
  }
  EXPECT_EQ(store.review_reads(), reads + 2);
  ASSERT_EQ(s.post_json("/api/vizadazu/jobs/" + id + "/cancel", ordered_json::object())->status, 200);
  EXPECT_EQ(s.wait_for(id, JobService::status_is("CANCELLED"))["status"], "CANCELLED");
}

TEST(ServiceJobs, AQueuedJobNamesTheKeysJobThatWaitsForItsHoleReview) {
  JobService s;
  const std::string reviewing =
      s.submit(s.creation_body("request-in-review", 110, 110, 2, REVIEW_SETTINGS), FRAME_AND_SQUARE, FRAME_MANIFEST);
  const ordered_json paused = s.wait_for(reviewing, JobService::status_is("NEEDS_HOLE_REVIEW"));
  ASSERT_EQ(paused["status"], "NEEDS_HOLE_REVIEW") << paused.dump();
  const std::string behind = s.submit(s.creation_body("request-behind-review", 300, 200, 2), SVG);
  const ordered_json queued = s.record(behind);
  ASSERT_EQ(queued["status"], "QUEUED") << queued.dump();
  const ordered_json& advisory = queued["queue_advisory"];
  EXPECT_EQ(advisory["reason"], "same_customer_active");
  EXPECT_EQ(advisory["blocking_job_id"], reviewing);
  EXPECT_EQ(advisory["blocking_job_status"], "NEEDS_HOLE_REVIEW");
  EXPECT_EQ(advisory["blocking_job_in_hole_review"], true);
  EXPECT_EQ(advisory["title"], "Waiting for your job in hole review");
  EXPECT_NE(advisory["message"].get<std::string>().find(reviewing), std::string::npos) << advisory.dump();
  EXPECT_NE(advisory["message"].get<std::string>().find("hole review"), std::string::npos) << advisory.dump();
  // The list says the same; the job in review is the key's turn until it is answered or cancelled.
  const ordered_json listed = JobService::json_of(s.get("/api/vizadazu/jobs?limit=10"));
  for (const ordered_json& job : listed["jobs"])
    if (job["job_id"] == behind) {
      EXPECT_EQ(job["queue_advisory"], advisory);
    }
  ASSERT_EQ(s.post_json("/api/vizadazu/jobs/" + reviewing + "/cancel", ordered_json::object())->status, 200);
  EXPECT_EQ(s.wait_for(behind, JobService::status_is("COMPLETED"), std::chrono::seconds(60))["status"], "COMPLETED");
}

// ---------------------------------------------------------------- prepared packages

struct Box {
  double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
  bool clear_of(const Box& o) const {
    return max_x <= o.min_x || o.max_x <= min_x || max_y <= o.min_y || o.max_y <= min_y;
  }
};

std::vector<std::pair<double, double>> path_points(const std::string& d) {
  std::vector<std::pair<double, double>> out;
  static const std::regex pt("(-?[0-9]+\\.[0-9]+),(-?[0-9]+\\.[0-9]+)");
  for (auto it = std::sregex_iterator(d.begin(), d.end(), pt); it != std::sregex_iterator(); ++it)
    out.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  return out;
}

TEST(ServiceJobs, PreparedPackageFromAPngACurvedSvgAndAFileWithoutExtensionSuitsTheDisplayCache) {
  JobService s;
  TempDir work;
  const fs::path png = work.path() / "art" / "logo.png";
  const fs::path curved = work.path() / "art" / "round.svg";
  const fs::path bare = work.path() / "art" / "scan";
  fs::create_directories(png.parent_path());
  common::write_file_atomic(png, encode(rectangle_with_hole(), ".png"));
  common::write_file_atomic(curved, R"(<svg xmlns="http://www.w3.org/2000/svg" width="40mm" height="40mm" )"
                                    R"(viewBox="0 0 40 40"><path d="M 20 0 C 31 0 40 9 40 20 C 40 31 31 40 20 40 )"
                                    R"(C 9 40 0 31 0 20 C 0 9 9 0 20 0 Z"/></svg>)");
  common::write_file_atomic(bare, encode(rectangle_with_hole(), ".png"));

  jobs::NestJobClientOptions quick;
  quick.sleep = [](double) {};
  jobs::NestJobClient client(s.svc.server->origin() + "/api", KEY, "HWID-TEST-1", nullptr, quick);
  jobs::PrepareAndSubmitArgs a;
  a.source_paths = {png, curved, bare};
  a.item_specs = {ordered_json::parse(R"({"target_w_mm":50,"target_h_mm":30,"target_qty":2})"),
                  ordered_json::parse(R"({"target_w_mm":25.5,"target_h_mm":25.5,"target_qty":3})"),
                  ordered_json::parse(R"({"target_w_mm":40,"target_h_mm":24,"target_qty":1})")};
  a.sheet_width_mm = 300;
  a.sheet_height_mm = 200;
  a.item_width_mm = 50;
  a.settings = {{"quick_nest", true}, {"rotation_count", 4}};
  a.target_software = "lightburn";
  a.work_root = work.path() / "work";
  a.client_version = "1.0";
  a.client_request_id = "request-prepared-1";
  const jobs::SubmittedNestJob job = client.prepare_and_submit(a);
  EXPECT_EQ(job.expected_part_count, 6);
  EXPECT_EQ(job.design_count, 3);

  const std::string svg = common::read_file(job.source_svg);
  EXPECT_EQ(svg.find("transform"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      svg, m,
      std::regex(R"re(<svg [^>]*width="([0-9.]+)mm" height="([0-9.]+)mm" viewBox="0 0 ([0-9.]+) ([0-9.]+)")re")));
  EXPECT_EQ(m[1], m[3]);
  EXPECT_EQ(m[2], m[4]);
  const double width = std::stod(m[1]), height = std::stod(m[2]);
  const size_t first_path = svg.find("<path");
  EXPECT_EQ(svg.find("<path id=\"vizadazu-sheet\""), first_path);
  const Box sheet{0, 0, 300, 200};

  // Each group holds only paths; copies of one design are whole-mm translations of its copy 0.
  static const std::regex group(R"re(<g id="vizadazu-design-(\d+)-copy-(\d+)"[^>]*>((?:<path [^>]*/>)*)</g>)re");
  static const std::regex path_d(R"re(<path [^>]*d="([^"]*)"/>)re");
  std::map<std::string, std::vector<std::pair<double, double>>> first_copy;
  std::vector<Box> boxes;
  size_t groups = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), group); it != std::sregex_iterator(); ++it, ++groups) {
    const std::string inner = (*it)[3];
    std::vector<std::pair<double, double>> pts;
    for (auto p = std::sregex_iterator(inner.begin(), inner.end(), path_d); p != std::sregex_iterator(); ++p)
      for (auto xy : path_points((*p)[1])) pts.push_back(xy);
    ASSERT_FALSE(pts.empty());
    Box b;
    for (auto [x, y] : pts) {
      b.min_x = std::min(b.min_x, x), b.max_x = std::max(b.max_x, x);
      b.min_y = std::min(b.min_y, y), b.max_y = std::max(b.max_y, y);
      EXPECT_TRUE(x >= 0 && x <= width && y >= 0 && y <= height);
    }
    EXPECT_TRUE(b.clear_of(sheet));
    for (const Box& o : boxes) EXPECT_TRUE(b.clear_of(o));
    boxes.push_back(b);
    auto [ref, fresh] = first_copy.emplace((*it)[1], pts);
    if (fresh) continue;
    ASSERT_EQ(ref->second.size(), pts.size());
    const double dx = pts[0].first - ref->second[0].first, dy = pts[0].second - ref->second[0].second;
    EXPECT_EQ(dx, std::round(dx));
    EXPECT_EQ(dy, std::round(dy));
    for (size_t k = 0; k < pts.size(); ++k) {
      // On the package's grid of 1/1000 mm the offset is the same for every point.
      EXPECT_EQ(std::llround((pts[k].first - ref->second[k].first) * 1000), std::llround(dx * 1000));
      EXPECT_EQ(std::llround((pts[k].second - ref->second[k].second) * 1000), std::llround(dy * 1000));
    }
  }
  EXPECT_EQ(groups, 6u);
  // One part per copy, besides the sheet.
  EXPECT_EQ(geometry::shapes_from_svg_bytes(svg).size(), 6u + 1u);
  EXPECT_EQ(s.wait_for(job.job_id, JobService::status_is("COMPLETED"), std::chrono::seconds(60))["status"],
            "COMPLETED");

  // An item larger than the sheet in every rotation is refused, naming it.
  a.item_specs[0] = ordered_json::parse(R"({"target_w_mm":400,"target_h_mm":240,"target_qty":1})");
  a.client_request_id = "request-prepared-2";
  try {
    client.prepare_and_submit(a);
    ADD_FAILURE() << "no refusal";
  } catch (const jobs::NestJobClientError& e) {
    EXPECT_NE(std::string(e.what()).find("fits on the sheet in none"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace movra::service::testing
