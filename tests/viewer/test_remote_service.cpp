// The remote job controller against the real movra-service on a free loopback port (test hooks on), driving
// the real nesting window under Xvfb: following jobs to their end, live snapshots, the rerun and the visual
// hole review.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "../service/job_fixture.hpp"
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/sha256.hpp"
#include "geometry/nesting_settings.hpp"
#include "geometry/hole_override_store.hpp"
#include "jobs/nest_job_client.hpp"
#include "review_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/whole_lines.hpp"
#include "viewer/viewer_process.hpp"
#include "viewer/nest_job_controller.hpp"

using namespace movra::viewer;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace svc = movra::service::testing;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSvg = svc::package_svg(300, 200, {{60, 40}, {60, 40}, {50, 30}});
const std::string kBom = "\xEF\xBB\xBF";
const std::string kManifest =
    kBom + R"({"expected_part_count":3,"design_count":2,"sheet":{"width_mm":300,"height_mm":200}})";

// A frame around a square that the classification leaves to the user, and a plain part.
const std::string kReviewDesign =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="260mm" height="110mm" viewBox="0 0 260 110">)"
    R"(<path id="vizadazu-sheet" data-vizadazu-role="sheet" d="M 0,0 L 110,0 L 110,110 L 0,110 Z"/>)"
    R"(<g id="copy-0"><path d="M 120,0 L 220,0 L 220,100 L 120,100 Z"/>)"
    R"(<path d="M 140,20 L 200,20 L 200,80 L 140,80 Z"/></g>)"
    R"(<g id="copy-1"><path d="M 230,0 L 250,0 L 250,20 L 230,20 Z"/></g></svg>)";

std::string em() { return "\xE2\x80\x94"; }
std::string text(const movra::tk::Widget& w) { return w.cget("-text"); }
movra::tk::App& app() { return movra::viewer::testing::app(); }

class RemoteService : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<movra::test::ScopedEnv>("XDG_DATA_HOME", tmp.path().string());
    home = std::make_unique<movra::test::ScopedEnv>("HOME", (tmp.path() / "home").string());
    pkg = tmp.path() / "pkg";
    fs::create_directories(pkg);
    fs::create_directories(tmp.path() / "out");
    svg = pkg / "input.svg";
    movra::common::write_file_atomic(svg, kSvg);
    movra::common::write_file_atomic(pkg / "source_manifest.json", kManifest);
    movra::common::write_file_atomic(pkg / "job.json",
                                     R"({"contract_version":"movra-vizadazu-handoff-v1","job_id":"old","zeta":1.0})");
    ViewerWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = (tmp.path() / "out").string();
    o.remote_session = json::object();
    o.app = &app();
    window = std::make_unique<ViewerWindow>(
        movra::geometry::build_settings(json{{"quick_nest", true}, {"enable_part_in_part", false}}), o);
  }
  void TearDown() override {
    if (controller) controller->stop();
    controller.reset();
    window.reset();
  }
  // Creates and uploads a job of kReviewDesign, and waits until it asks for its review; "" when it does not.
  std::string submit_review_job(const std::string& rid) {
    ordered_json body = s.creation_body(rid, 110, 110, 2,
                                        {{"quick_nest", false},
                                         {"enable_part_in_part", true},
                                         {"time_limit_minutes", 0.02},
                                         {"global_generations", 2},
                                         {"population_size", 4}});
    auto created = s.post_json("/api/vizadazu/jobs", body);
    EXPECT_EQ(created->status, 201) << created->body;
    if (created->status != 201) return "";
    const std::string id = svc::JobService::json_of(created)["job"]["job_id"];
    const auto uploaded = s.upload(id, kReviewDesign, true,
                                   R"({"items":[{"design_index":0,"quantity":1},{"design_index":1,"quantity":1}]})");
    EXPECT_EQ(uploaded->status, 200);
    const ordered_json waiting = s.wait_for(id, svc::JobService::status_is("NEEDS_HOLE_REVIEW"));
    EXPECT_EQ(waiting["status"], "NEEDS_HOLE_REVIEW") << waiting.dump();
    return waiting["status"] == "NEEDS_HOLE_REVIEW" ? id : "";
  }
  // Creates and uploads a job of the package on the service; returns its id.
  std::string submit(const std::string& rid, ordered_json course = ordered_json::object(),
                     ordered_json settings = {{"quick_nest", true}}) {
    ordered_json body = s.creation_body(rid, 300, 200, 3, std::move(settings));
    if (!course.empty()) body["test_course"] = std::move(course);
    return s.submit(body, kSvg);
  }
  json session(const std::string& id) const {
    return {{"job_id", id},
            {"server_url", s.svc.server->origin() + "/api"},
            {"api_key", svc::KEY},
            {"hwid", "hw-1"},
            {"source_svg", svg.string()},
            {"output_directory", (tmp.path() / "out").string()},
            {"active_job_receipt", receipt().string()},
            {"target_software", "lightburn"}};
  }
  fs::path receipt() const { return tmp.path() / "state" / "stage10_active_job.json"; }
  NestJobController& make(const std::string& id) {
    controller = std::make_unique<NestJobController>(*window, session(id));
    return *controller;
  }
  // Pumps the Tk loop until `done` holds or the time is up.
  bool pump_until(const std::function<bool()>& done, double seconds = 30.0) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < until) {
      app().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 5; ++i) app().update();
    return done();
  }
  // The service may be writing its last line: only whole ones are read.
  std::vector<ordered_json> log() const {
    return movra::test::json_lines<ordered_json>(s.svc.server->request_log_path());
  }
  size_t count(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const ordered_json& e : log()) n += e["method"] == method && e["path"] == path;
    return n;
  }
  std::vector<std::string> cache_files() const {
    std::vector<std::string> out;
    if (!fs::exists(controller->cache_directory)) return out;
    for (const auto& e : fs::directory_iterator(controller->cache_directory)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  ordered_json wait_snapshot(const std::string& id, long long revision) {
    return s.wait_for(id, [revision](const ordered_json& j) {
      return j["live_snapshot"].is_object() && j["live_snapshot"]["revision"] == revision;
    })["live_snapshot"];
  }
  // The hand-off waits for the Tk thread, which this thread keeps running meanwhile.
  void hydrate(const ordered_json& meta) {
    std::exception_ptr error;
    std::atomic<bool> finished{false};
    std::thread t([&] {
      try {
        controller->_hydrate_live_snapshot(json::parse(meta.dump()));
      } catch (...) {
        error = std::current_exception();
      }
      finished = true;
    });
    pump_until([&] { return finished.load(); }, 20.0);
    t.join();
    if (error) std::rethrow_exception(error);
  }
  void end_job(const std::string& id) {
    s.post_json("/api/vizadazu/jobs/" + id + "/cancel", {{"reason", "test over"}});
    s.wait_for(id, [](const ordered_json& j) { return j["status"] == "CANCELLED" || j["status"] == "COMPLETED"; });
  }
  // A snapshot document of the window's parts: the first `placed` of them, one a sheet from `sheets` on.
  json snapshot_doc(size_t placed, bool provisional, long long generation, size_t sheets = 1) const {
    json out = json::array();
    for (size_t k = 0; k < sheets; ++k) {
      json placements = json::array();
      for (size_t i = 0; i < placed; ++i)
        if (std::min(i, sheets - 1) == k)
          placements.push_back({{"shape_id", window->parts()[i].id}, {"dx", 70.0 * i}, {"dy", 0.0}, {"rotation", 0.0}});
      out.push_back({{"sheet_number", k + 1}, {"placements", placements}});
    }
    return {{"generation", generation}, {"provisional", provisional}, {"sheets", out}};
  }

  movra::test::TempDir tmp;
  std::unique_ptr<movra::test::ScopedEnv> env, home;
  fs::path pkg, svg;
  svc::JobService s;
  std::unique_ptr<ViewerWindow> window;
  std::unique_ptr<NestJobController> controller;
};

}  // namespace

// ---- following ----

TEST_F(RemoteService, FollowsARealJobToCompletedWithCleanRequests) {
  const std::string id = submit("request-follow-real");
  NestJobController& c = make(id);
  c.start();
  ASSERT_TRUE(pump_until([&] { return c.terminal.load(); })) << text(window->status_label);
  c.stop();
  if (c.thread.joinable()) c.thread.join();
  pump_until([] { return false; }, 0.1);
  EXPECT_EQ(c.last_status(), "COMPLETED");
  EXPECT_EQ(window->restart_button.cget("-state"), "normal");
  // An ended job has nothing to cancel: the button is gone from the header.
  EXPECT_EQ(app().call({"winfo", "manager", window->cancel_button.path()}), "");
  // The job's live snapshot was fetched, checked and shown, and stays saved under its nine-digit name.
  EXPECT_GE(window->local_run.last_snapshot_revision, 1);
  EXPECT_EQ(c.last_live_snapshot_revision, window->local_run.last_snapshot_revision);
  char name[64];
  std::snprintf(name, sizeof name, "live_snapshot_%09lld.json", window->local_run.last_snapshot_revision);
  EXPECT_TRUE(fs::is_regular_file(c.cache_directory / name)) << name;

  EXPECT_EQ(count("POST", "/api/vizadazu/jobs/" + id + "/enqueue"), 1u);
  // The first status request asks at once, each later one waits after the revision it saw.
  std::vector<std::string> queries;
  for (const ordered_json& e : log())
    if (e["path"] == "/api/vizadazu/jobs/" + id + "/status") queries.push_back(e["query"]);
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0], "wait_seconds=0");
  for (size_t i = 1; i < queries.size(); ++i)
    EXPECT_TRUE(std::regex_match(queries[i], std::regex("wait_seconds=20&after_revision=[0-9]+"))) << queries[i];
  size_t mine = 0;
  for (const ordered_json& e : log()) {
    if (e["path"].get<std::string>().find(id) == std::string::npos || (e["method"] == "POST" && e["form"].size()))
      continue;
    bool key = false, hwid = false, type = false, idempotency = false;
    for (const auto& h : e["headers"]) {
      std::string n = h[0];
      std::transform(n.begin(), n.end(), n.begin(), ::tolower);
      key |= n == "x-api-key";
      hwid |= n == "x-hwid" && h[1] == "hw-1";
      type |= n == "content-type";
      idempotency |= n == "idempotency-key";
    }
    if (!hwid) continue;  // the fixture's own requests
    ++mine;
    SCOPED_TRACE(e.dump());
    EXPECT_TRUE(key);
    EXPECT_FALSE(idempotency);
    EXPECT_EQ(type, e["method"] == "POST");
  }
  EXPECT_GE(mine, 3u);
}

TEST_F(RemoteService, CancelledAndFailedJobsShowTheirEndAndClearTheReceipt) {
  struct Case {
    const char* rid;
    ordered_json course;
    bool cancel;
    std::string message, detail_part;
  };
  for (const Case& k : {Case{"request-end-cancelled", {{"hold_ms", 20000}}, true, "Server job cancelled safely", ""},
                        Case{"request-end-failed",
                             {{"fail_attempts", 5}, {"fail_at", "preparing"}},
                             false,
                             "Server job failed",
                             "Test fault at preparing (attempt 2)."}}) {
    SCOPED_TRACE(k.rid);
    const std::string id = submit(k.rid, k.course);
    NestJobController& c = make(id);
    c._write_active_receipt(id, k.rid);
    ASSERT_TRUE(fs::exists(receipt()));
    if (k.cancel) {
      // Asked before the first poll: a long poll on a held job would otherwise keep the request back.
      s.wait_for(id, svc::JobService::status_is("RUNNING"));
      c.cancel_requested.set();
    }
    c.start();
    ASSERT_TRUE(pump_until([&] { return c.terminal.load(); }, 60.0)) << text(window->status_label);
    // An ended follow loop returns by itself once it has posted its last steps; they then all run.
    c.thread.join();
    pump_until([&] { return text(window->status_label) == k.message; }, 60.0);
    EXPECT_EQ(text(window->status_label), k.message);
    EXPECT_EQ(app().call({"winfo", "manager", window->cancel_button.path()}), "");
    EXPECT_NE(text(window->progress_label).find(k.detail_part.empty() ? id : k.detail_part), std::string::npos)
        << text(window->progress_label);
    EXPECT_FALSE(fs::exists(receipt()));
    if (k.cancel) {
      // The service logs a request once it has answered it.
      const std::string cancel_path = "/api/vizadazu/jobs/" + id + "/cancel";
      EXPECT_TRUE(pump_until([&] { return count("POST", cancel_path) >= 1; }, 60.0));
      EXPECT_EQ(count("POST", cancel_path), 1u);
    }
    controller.reset();
  }
}

TEST_F(RemoteService, CancelServerJobIsThereWhileTheJobRunsAndGoesWhenItEnds) {
  const std::string id = submit("request-cancel-button", {{"hold_ms", 20000}});
  NestJobController& c = make(id);
  c.start();
  ASSERT_TRUE(pump_until([&] { return text(window->cancel_button) == "Cancel Server Job"; }));
  EXPECT_EQ(app().call({"winfo", "manager", window->cancel_button.path()}), "pack");
  EXPECT_EQ(window->cancel_button.cget("-state"), "normal");
  // Ended on the service (as from another client): nothing is left to cancel here.
  end_job(id);
  ASSERT_TRUE(pump_until([&] { return c.terminal.load(); })) << text(window->status_label);
  pump_until([] { return false; }, 0.2);
  EXPECT_EQ(app().call({"winfo", "manager", window->cancel_button.path()}), "");
}

TEST_F(RemoteService, TheQueuedWatchdogSeesTheRunningWorkerAndTheWaitingJob) {
  movra::service::KeyUpdate broke;  // the job stays queued until the key is recharged
  broke.tokens = 0;
  broke.daily_limit = 0;
  s.svc.store().upsert_key(svc::KEY, broke);
  const std::string id = submit("request-watchdog");
  NestJobController& c = make(id);
  c._queued_since = c._monotonic() - 6.0;
  c._handle_queued_watchdog(0.05);
  ASSERT_TRUE(pump_until([&] { return text(window->status_label).rfind("Queued", 0) == 0; }, 60.0));
  EXPECT_EQ(text(window->status_label), "Queued " + em() + " server worker connected; waiting for this job");
  EXPECT_NE(text(window->progress_label).find("Active workers: 1 | pending queue deliveries: 1"), std::string::npos)
      << text(window->progress_label);
  EXPECT_EQ(s.record(id)["status"], "QUEUED");
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Yes on the cancel question sends the cancellation on its own request at once, while the follow loop's long
// poll on the held job is still waiting.
TEST_F(RemoteService, CancelGoesOutAtOnceWhileALongPollWaits) {
  const std::string id = submit("request-cancel-at-once", {{"hold_ms", 30000}});
  s.wait_for(id, svc::JobService::status_is("RUNNING"));
  NestJobController& c = make(id);
  c.start();
  const std::string status_path = "/api/vizadazu/jobs/" + id + "/status";
  ASSERT_TRUE(pump_until([&] { return count("GET", status_path) >= 1; }));
  pump_until([] { return false; }, 0.5);  // the long poll is out
  // The service logs a request once it has answered it: the long polls logged so far have ended.
  const auto is_long_poll = [&](const ordered_json& e) {
    return e["path"] == status_path && e["query"].get<std::string>().rfind("wait_seconds=20", 0) == 0;
  };
  size_t polls_ended_before = 0;
  for (const ordered_json& e : log()) polls_ended_before += is_long_poll(e);
  const auto yes = movra::viewer::testing::answer_box(app(), window->root.path() + ".__tk__messagebox", "yes");
  c.request_cancel();
  const long long answered = now_ms();
  ASSERT_TRUE(yes->shown);
  const std::string cancel_path = "/api/vizadazu/jobs/" + id + "/cancel";
  ASSERT_TRUE(pump_until([&] { return count("POST", cancel_path) == 1; }, 60.0));
  ASSERT_TRUE(pump_until([&] { return c.terminal.load(); })) << text(window->status_label);
  // The long poll out at the Yes waits 20 s on a job held for 30, and a cancellation queued behind it would go
  // out at its end: both ending well inside those 20 s shows the cancellation went at once and woke the poll.
  // (The service wakes the poll before it answers the cancellation, so the two may be logged in either order.)
  std::optional<long long> sent, poll_ended;
  size_t polls = 0;
  for (const ordered_json& e : log()) {
    if (!sent && e["method"] == "POST" && e["path"] == cancel_path) sent = e["time"].get<long long>();
    if (is_long_poll(e) && polls++ == polls_ended_before && !poll_ended) poll_ended = e["time"].get<long long>();
  }
  ASSERT_TRUE(sent && poll_ended);
  EXPECT_LT(*sent - answered, 15000);
  EXPECT_LT(*poll_ended - answered, 15000);
  pump_until([&] { return text(window->status_label) == "Server job cancelled safely"; }, 5.0);
  EXPECT_EQ(text(window->status_label), "Server job cancelled safely");
  EXPECT_EQ(count("POST", cancel_path), 1u);
}

// A job that completes while the cancel question is open: Yes then changes nothing.
TEST_F(RemoteService, YesAfterTheJobCompletedChangesNothing) {
  const std::string id = submit("request-cancel-too-late", {{"hold_ms", 1500}});
  NestJobController& c = make(id);
  c.start();
  ASSERT_TRUE(pump_until([&] { return window->cancel_button.cget("-state") == "normal"; }));
  // The question is answered only once the job's end has reached the window.
  const std::string box = window->root.path() + ".__tk__messagebox";
  auto shown = std::make_shared<bool>(false);
  auto poll = std::make_shared<std::function<void()>>();
  const auto until = Clock::now() + std::chrono::seconds(30);
  *poll = [&, shown, poll, until] {
    const bool ended = c.result_hydrated && window->cancel_button.cget("-state") == "disabled" &&
                       window->restart_button.cget("-state") == "normal";
    if (movra::tk::winfo_exists(app(), box) && (ended || Clock::now() > until)) {
      *shown = ended;
      app().call({box + ".yes", "invoke"});
      *poll = nullptr;
      return;
    }
    app().after(20, [poll] {
      if (*poll) (*poll)();
    });
  };
  app().after(20, [poll] {
    if (*poll) (*poll)();
  });
  c.request_cancel();
  *poll = nullptr;
  ASSERT_TRUE(*shown) << text(window->status_label);
  pump_until([] { return false; }, 0.5);
  EXPECT_FALSE(c.cancel_requested.is_set());
  EXPECT_EQ(text(window->status_label).rfind("Quick Nest complete", 0), 0u) << text(window->status_label);
  EXPECT_EQ(text(window->cancel_button), "Cancel Server Job");
  EXPECT_EQ(window->cancel_button.cget("-state"), "disabled");
  EXPECT_EQ(count("POST", "/api/vizadazu/jobs/" + id + "/cancel"), 0u);
}

// ---- live snapshots ----

TEST_F(RemoteService, SnapshotRefusalsWriteNoFile) {
  struct Case {
    const char* fault;
    std::string error;
    bool superseded;
  };
  for (const Case& k :
       {Case{"short_body", "Live snapshot size did not match authenticated metadata.", false},
        Case{"changed_byte", "Live snapshot failed SHA-256 verification.", false},
        Case{"newer_revision_header", "The server advanced to a newer live placement revision.", true},
        Case{"older_revision_header", "The server advanced to a newer live placement revision.", true}}) {
    SCOPED_TRACE(k.fault);
    const std::string id = submit(std::string("request-refusal-") + k.fault,
                                  {{"hold_ms", 20000},
                                   {"live_snapshots", ordered_json::array({snapshot_doc(2, false, 1)})},
                                   {"live_snapshot_fault", k.fault}});
    NestJobController& c = make(id);
    const ordered_json meta = wait_snapshot(id, 1);
    ASSERT_TRUE(meta.contains("sha256")) << meta.dump();
    try {
      c._hydrate_live_snapshot(json::parse(meta.dump()));
      ADD_FAILURE() << "no refusal";
    } catch (const LiveSnapshotSuperseded& e) {
      EXPECT_TRUE(k.superseded);
      EXPECT_EQ(std::string(e.what()), k.error);
    } catch (const NestJobControllerError& e) {
      EXPECT_FALSE(k.superseded);
      EXPECT_EQ(std::string(e.what()), k.error);
    }
    EXPECT_EQ(cache_files(), std::vector<std::string>{});
    EXPECT_EQ(c.last_live_snapshot_revision, 0);

    if (std::string(k.fault) == "short_body") {
      // Metadata that cannot be right is refused before any request.
      const size_t fetched = count("GET", "/api/vizadazu/jobs/" + id + "/live-snapshot");
      for (const json& bad : {json{{"revision", 1}, {"sha256", std::string(63, 'a')}, {"size_bytes", 100}},
                              json{{"revision", 1}, {"sha256", std::string(65, 'a')}, {"size_bytes", 100}},
                              json{{"revision", 1}, {"sha256", std::string(64, 'a')}, {"size_bytes", 1}},
                              json{{"revision", 1}, {"sha256", std::string(64, 'a')}, {"size_bytes", 0}}}) {
        try {
          c._hydrate_live_snapshot(bad);
          ADD_FAILURE() << bad.dump();
        } catch (const NestJobControllerError& e) {
          EXPECT_EQ(std::string(e.what()), "Server returned invalid live-snapshot metadata.");
        }
      }
      // Nothing to fetch: no revision, or one already shown.
      for (const json& none : {json::object(), json{{"revision", 0}}, json{{"revision", -3}}}) {
        EXPECT_NO_THROW(c._hydrate_live_snapshot(none));
      }
      EXPECT_EQ(count("GET", "/api/vizadazu/jobs/" + id + "/live-snapshot"), fetched);
    }
    end_job(id);
    controller.reset();
  }
}

TEST_F(RemoteService, ProvisionalThenFinalSnapshotsReachTheWindow) {
  ordered_json mismatched = snapshot_doc(3, false, 5);
  mismatched["revision"] = 9;
  const std::string id = submit(
      "request-live-course",
      {{"hold_ms", 30000},
       {"live_snapshot_gap_ms", 2000},
       {"live_snapshots", ordered_json::array({snapshot_doc(1, true, 0), snapshot_doc(2, false, 4), mismatched})}});
  NestJobController& c = make(id);
  c._prepare_window_for_remote_run(window->settings);
  hydrate(wait_snapshot(id, 1));
  EXPECT_EQ(window->local_run.last_snapshot_revision, 1);
  EXPECT_TRUE(window->local_run.history.empty());
  ASSERT_TRUE(window->live_best);
  EXPECT_EQ(window->live_best->placed_count(), 1);
  EXPECT_EQ(text(window->status_label), "Live baseline preview " + em() + " 1 placed, 2 remaining");
  EXPECT_EQ(window->status_label.cget("-fg"), "#35d7e8");
  EXPECT_EQ(text(window->progress_label), "Placed 1 of 3 " + em() + " live server revision 1");
  EXPECT_EQ(window->model->selected_sheet_count(), 1);
  EXPECT_EQ(window->model->selected_sheet_index(), 0);

  hydrate(wait_snapshot(id, 2));
  EXPECT_EQ(window->local_run.last_snapshot_revision, 2);
  EXPECT_EQ(window->local_run.last_generation, 4);
  ASSERT_EQ(window->local_run.history.size(), 1u);
  EXPECT_EQ(window->live_history_items.size(), 1u);
  EXPECT_EQ(text(window->status_label), "Live worker best " + em() + " revision 2: 2 placed, 1 unplaced, 1 sheet(s)");
  EXPECT_EQ(window->status_label.cget("-fg"), "#8cff66");
  EXPECT_EQ(text(window->progress_label), "Placed 2 of 3 " + em() + " live server revision 2");

  // An older revision is not fetched again; a newer one that names another revision inside fails after saving.
  const size_t fetched = count("GET", "/api/vizadazu/jobs/" + id + "/live-snapshot");
  EXPECT_NO_THROW(hydrate(ordered_json{{"revision", 2}, {"sha256", std::string(64, 'a')}, {"size_bytes", 9}}));
  EXPECT_EQ(count("GET", "/api/vizadazu/jobs/" + id + "/live-snapshot"), fetched);
  try {
    hydrate(wait_snapshot(id, 3));
    ADD_FAILURE() << "no refusal";
  } catch (const NestJobControllerError& e) {
    EXPECT_EQ(std::string(e.what()), "Downloaded live snapshot revision did not match its metadata.");
  }
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"live_snapshot_000000001.json", "live_snapshot_000000002.json",
                                                     "live_snapshot_000000003.json"}));
  EXPECT_EQ(c.last_live_snapshot_revision, 2);
  end_job(id);
}

TEST_F(RemoteService, ProvisionalUpdatesOfAShownResultRefreshInPlace) {
  const std::string id = submit(
      "request-live-in-place",
      {{"hold_ms", 30000},
       {"live_snapshot_gap_ms", 1200},
       {"live_snapshots",
        ordered_json::array({snapshot_doc(1, true, 0), snapshot_doc(2, true, 0), snapshot_doc(3, true, 0, 2)})}});
  NestJobController& c = make(id);
  c._prepare_window_for_remote_run(window->settings);
  const auto tabs = [&] {
    std::vector<std::string> out;
    for (const auto& t : window->sheet_tab_buttons) out.push_back(t.path());
    return out;
  };
  hydrate(wait_snapshot(id, 1));  // the first visible result: the full refresh
  const std::vector<std::string> first = tabs();
  ASSERT_EQ(first.size(), 1u);
  hydrate(wait_snapshot(id, 2));  // same sheet count: the tabs stay as they are
  EXPECT_EQ(tabs(), first);
  EXPECT_EQ(text(window->status_label), "Live baseline preview " + em() + " 2 placed, 1 remaining");
  hydrate(wait_snapshot(id, 3));  // one sheet more: tabs rebuilt, the last sheet selected
  ASSERT_EQ(tabs().size(), 2u);
  EXPECT_NE(tabs()[0], first[0]);
  EXPECT_EQ(window->model->selected_sheet_index(), 1);
  EXPECT_TRUE(window->local_run.history.empty());
  end_job(id);
}

TEST_F(RemoteService, OneSnapshotDownloadAtATimeAndStopEndsTheHandOff) {
  const std::string id =
      submit("request-live-single",
             {{"hold_ms", 20000}, {"live_snapshots", ordered_json::array({snapshot_doc(2, false, 1)})}});
  NestJobController& c = make(id);
  const json meta = json::parse(wait_snapshot(id, 1).dump());
  // The Tk thread is not run here, so the first call holds its lock while it waits for the display step.
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    c._hydrate_live_snapshot(meta);
    first_done = true;
  });
  const auto saved = c.cache_directory / "live_snapshot_000000001.json";
  for (int i = 0; i < 2000 && !fs::exists(saved); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(fs::exists(saved));
  const auto t0 = Clock::now();
  std::thread second([&] { c._hydrate_live_snapshot(meta); });
  second.join();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.5);
  EXPECT_FALSE(first_done);
  EXPECT_EQ(count("GET", "/api/vizadazu/jobs/" + id + "/live-snapshot"), 1u);

  const auto t1 = Clock::now();
  c.stop_event.set();
  first.join();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t1).count(), 0.35);
  EXPECT_EQ(c.last_live_snapshot_revision, 0);
  // The display step is still queued; once the controller is gone it does nothing.
  controller.reset();
  pump_until([] { return false; }, 0.1);
  EXPECT_EQ(window->local_run.last_snapshot_revision, 0);
  EXPECT_FALSE(window->live_best);
  end_job(id);
}

TEST_F(RemoteService, PruningKeepsTheNewestSavedSnapshots) {
  NestJobController& c = make("DN-20261227-00000000000000ab");
  const auto put = [&](const std::string& name) { std::ofstream(c.cache_directory / name) << "{}"; };
  for (int r : {3, 1, 12, 7, 8, 2, 40, 5}) {
    char name[64];
    std::snprintf(name, sizeof name, "live_snapshot_%09d.json", r);
    put(name);
  }
  put("live_snapshot_000000099.json.tmp");
  put("best_placement.json");
  c._prune_local_live_snapshots(6);
  EXPECT_EQ(cache_files(),
            (std::vector<std::string>{"best_placement.json", "live_snapshot_000000003.json",
                                      "live_snapshot_000000005.json", "live_snapshot_000000007.json",
                                      "live_snapshot_000000008.json", "live_snapshot_000000012.json",
                                      "live_snapshot_000000040.json", "live_snapshot_000000099.json.tmp"}));
  // One that cannot be removed (here a folder with a file in it) stays; the older one after it still goes.
  fs::create_directories(c.cache_directory / "live_snapshot_000000004.json" / "held");
  c._prune_local_live_snapshots(1);
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"best_placement.json", "live_snapshot_000000004.json",
                                                     "live_snapshot_000000012.json", "live_snapshot_000000040.json",
                                                     "live_snapshot_000000099.json.tmp"}));
}

// ---- rerun ----

TEST(RemoteRerunSettings, SettingsValuesKeepTheirOrderAndShortestTexts) {
  movra::geometry::Settings s = movra::geometry::build_settings(json::object());
  s.order_mutation_rate = 0.07;
  s.rotation_mutation_rate = 0.2;
  s.seed.reset();
  const ordered_json p = NestJobController::_settings_payload(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"safety_gap_mm", "rotation_count", "fill_direction", "quick_nest",
                                            "industrial_seed_count", "enable_part_in_part", "enable_common_line",
                                            "population_size", "worker_count", "baseline_generations_per_sheet",
                                            "global_generations", "order_mutation_percent", "rotation_mutation_percent",
                                            "time_limit_minutes", "stagnation_generations", "max_sheets", "seed"}));
  const std::string body = movra::common::dump_json(p, movra::common::request_style());
  EXPECT_NE(body.find("\"order_mutation_percent\": 7.000000000000001, \"rotation_mutation_percent\": 20.0"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"seed\": null}"), std::string::npos) << body;
  s.order_mutation_rate = 0.35;
  EXPECT_NE(movra::common::dump_json(NestJobController::_settings_payload(s), movra::common::request_style())
                .find("\"order_mutation_percent\": 35.0"),
            std::string::npos);
}

TEST_F(RemoteService, RerunSubmitsTheAppliedSettingsAndFollowsTheNewJob) {
  const std::string old_id = submit("request-rerun-parent", {{"fail_attempts", 5}, {"fail_at", "preparing"}});
  NestJobController& c = make(old_id);
  // The viewer's files in the package folder, as the client and the viewer left them for the old job.
  const fs::path session_file = pkg / "stage10_remote_ui_session.json";
  const fs::path status_file = pkg / "stage10_remote_ui_status.json";
  const json on_disk = {{"version", "movra-stage10j-r2-remote-ui-v1"},
                        {"job_id", old_id},
                        {"server_url", s.svc.server->origin() + "/api"},
                        {"status_path", status_file.string()},
                        {"initial_job_status", {{"job_id", old_id}, {"status", "RUNNING"}}},
                        {"owner_hwnd", 0}};
  movra::common::write_file_atomic(session_file, on_disk.dump(2) + "\n");
  json in_memory = on_disk;
  in_memory["api_key"] = svc::KEY;
  const auto warm = _install_warm_completed_result_cache(*window, in_memory, session_file);
  warm->show_cached_result();
  c.start();
  ASSERT_TRUE(pump_until([&] { return c.terminal.load(); }));
  pump_until([&] { return window->restart_button.cget("-state") == "normal"; }, 5.0);

  // Quick Nest keeps part-in-part and common line off, whatever the switches show.
  window->part_in_part_var.set(1);
  window->common_line_var.set(1);
  // The receipt as the window switches to the new job: written before the switch, and cleared once the new job
  // ends, which a quick job may do before the checks below.
  std::optional<ordered_json> stored;
  const auto switched_before = window->on_job_switched;
  window->on_job_switched = [&](const std::string& new_id) {
    stored = movra::jobs::ActiveJobReceiptStore(receipt()).load();
    if (switched_before) switched_before(new_id);
  };
  window->restart_button.call({"invoke"});
  EXPECT_EQ(text(window->status_label), "Submitting a fresh Stage 10 server job with applied settings...");
  EXPECT_EQ(window->restart_button.cget("-state"), "disabled");
  c.request_rerun();  // a second click while the first is submitted does nothing
  // The controller is no longer terminal once it names the new job (a quick job may end again at once).
  ASSERT_TRUE(pump_until([&] { return c.job_id != old_id; }, 60.0)) << text(window->status_label);
  const std::string id = c.job_id;
  window->on_job_switched = switched_before;
  pump_until([&] { return text(window->status_label).find(id) != std::string::npos || c.terminal; }, 5.0);

  EXPECT_EQ(count("POST", "/api/vizadazu/jobs"), 2u);  // the fixture's and the rerun's
  const ordered_json rec = s.record(id);
  EXPECT_EQ(rec["submission"]["source"], "vizadazu-stage10-remote-ui-rerun");
  EXPECT_EQ(rec["submission"]["parent_job_id"], old_id);
  EXPECT_EQ(rec["submission"]["target_software"], "lightburn");
  EXPECT_EQ(rec["submission"]["source_manifest_sha256"], movra::common::sha256_hex(kManifest));
  EXPECT_EQ(rec["settings"]["quick_nest"], true);
  EXPECT_EQ(rec["settings"]["enable_part_in_part"], false);
  EXPECT_EQ(rec["settings"]["enable_common_line"], false);
  EXPECT_EQ(rec["settings"].size(), 17u);
  EXPECT_EQ(rec["settings"]["order_mutation_percent"].get<double>(), window->settings.order_mutation_rate * 100.0);
  EXPECT_TRUE(rec["settings"]["seed"].is_null());
  EXPECT_EQ(rec["max_attempts"], 2);
  EXPECT_TRUE(std::regex_match(rec["client_request_id"].get<std::string>(), std::regex("movra-ui-rerun-[0-9a-f]{32}")));

  // The three inputs as uploaded: the manifest byte for byte, the rewritten job document, the SVG.
  const std::string base = "/api/vizadazu/jobs/" + id + "/inputs/";
  EXPECT_EQ(s.get(base + "source-manifest")->body, kManifest);
  EXPECT_EQ(s.get(base + "source-svg")->body, kSvg);
  const std::string document = s.get(base + "client-job")->body;
  EXPECT_EQ(document.rfind("{\n  \"contract_version\": \"movra-vizadazu-handoff-v1\",\n  \"job_id\": \"" + id +
                               "\",\n  \"zeta\": 1.0,\n  \"settings\": {",
                           0),
            0u)
      << document;
  EXPECT_NE(document.find("\n  \"stage\": \"10J-R6-remote-rerun\"\n}"), std::string::npos);
  EXPECT_NE(document.back(), '\n');
  for (const ordered_json& e : log())
    if (e["method"] == "POST" && e["path"] == "/api/vizadazu/jobs/" + id + "/inputs") {
      ASSERT_EQ(e["form"].size(), 4u) << e.dump();
      EXPECT_EQ(e["form"][0]["name"], "auto_enqueue");
      EXPECT_EQ(e["form"][1], (ordered_json{{"name", "source_svg"},
                                            {"filename", "input.svg"},
                                            {"content_type", "image/svg+xml"},
                                            {"size", kSvg.size()}}));
      EXPECT_EQ(e["form"][2]["filename"], "source_manifest.json");
      EXPECT_EQ(e["form"][3]["filename"], "job.json");
      EXPECT_EQ(e["form"][3]["content_type"], "application/json");
    }

  // Switched over: session, cache folder, receipt, and a new follow loop on the new job.
  EXPECT_EQ(c.session["job_id"], id);
  // The viewer's session and status files name the new job, so a launch for it finds this viewer.
  const nlohmann::ordered_json status_now = nlohmann::ordered_json::parse(movra::common::read_file(status_file));
  EXPECT_EQ(status_now.dump(),
            nlohmann::ordered_json(
                {{"version", kViewerSessionVersion}, {"status", "ui_open"}, {"job_id", id}, {"pid", ::getpid()}})
                .dump());
  const std::string session_text = movra::common::read_file(session_file);
  EXPECT_EQ(session_text.find(svc::KEY), std::string::npos);
  json expected_session = on_disk;
  expected_session["job_id"] = id;
  expected_session["initial_job_status"] = nullptr;
  EXPECT_EQ(json::parse(session_text), expected_session);
  EXPECT_FALSE(fs::exists(session_file.string() + ".tmp"));
  EXPECT_EQ(c.cache_directory, pkg / "remote_ui_cache" / id);
  EXPECT_TRUE(fs::is_directory(c.cache_directory));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["job_id"], id);
  EXPECT_EQ((*stored)["client_request_id"], rec["client_request_id"]);
  EXPECT_TRUE(pump_until([&] { return c.terminal.load(); }, 60.0));
  EXPECT_EQ(c.last_status(), "COMPLETED");
  // The new job's live snapshots went into its own cache folder.
  EXPECT_GE(c.last_live_snapshot_revision, 1);
  bool saved = false;
  for (const std::string& name : cache_files()) saved |= name.rfind("live_snapshot_", 0) == 0;
  EXPECT_TRUE(saved);
}

// An approved design that fell apart: the manifest counts its one copy, the job was created for its three
// islands. The rerun is created for what the parent job was, so its upload passes the service's count check.
TEST_F(RemoteService, ARerunOfADesignNestedAsItsIslandsIsCreatedForTheIslands) {
  movra::common::write_file_atomic(
      pkg / "source_manifest.json",
      R"({"expected_part_count":1,"design_count":1,"sheet":{"width_mm":300,"height_mm":200}})");
  const std::string old_id = submit("request-rerun-islands");
  NestJobController& c = make(old_id);
  c.start();
  ASSERT_TRUE(pump_until([&] { return c.terminal.load(); }, 60.0));
  ASSERT_EQ(c.last_status(), "COMPLETED");
  pump_until([&] { return window->restart_button.cget("-state") == "normal"; }, 5.0);
  // A refusal would come as a box: answered, so that the test fails on it rather than waits.
  const auto refusal = movra::viewer::testing::answer_box(app(), window->root.path() + ".__tk__messagebox", "ok");
  window->restart_button.call({"invoke"});
  ASSERT_TRUE(pump_until([&] { return c.job_id != old_id || refusal->shown; }, 60.0)) << text(window->status_label);
  ASSERT_FALSE(refusal->shown) << refusal->message;
  const std::string id = c.job_id;
  EXPECT_EQ(s.record(id)["expected_part_count"], 3);
  ASSERT_TRUE(pump_until([&] { return c.terminal.load(); }, 60.0)) << text(window->status_label);
  EXPECT_EQ(c.last_status(), "COMPLETED") << text(window->status_label);
}

TEST_F(RemoteService, EachRerunFailureIsReportedAndTheButtonComesBack) {
  const std::string old_id = submit("request-rerun-failing", {{"fail_attempts", 5}, {"fail_at", "preparing"}});
  NestJobController& c = make(old_id);
  c.start();
  ASSERT_TRUE(pump_until([&] { return c.terminal.load(); }));
  pump_until([&] { return window->restart_button.cget("-state") == "normal"; }, 5.0);
  c.thread.join();  // the follow loop ends with its job; a stop would cancel the reruns' requests too

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string message;
    size_t creations;  // jobs created by the rerun
  };
  const fs::path manifest = pkg / "source_manifest.json";
  const std::vector<Case> cases = {
      {"manifest missing", [&] { fs::remove(manifest); }, "Prepared source manifest is missing: " + manifest.string(),
       0},
      {"manifest not an object", [&] { movra::common::write_file_atomic(manifest, "[1]"); },
       "Prepared source_manifest.json is not a JSON object.", 0},
      {"no sheet", [&] { movra::common::write_file_atomic(manifest, R"({"sheet":[]})"); },
       "Prepared source manifest has no valid sheet object.", 0},
      {"no width",
       [&] {
         movra::common::write_file_atomic(manifest,
                                          R"({"expected_part_count":3,"design_count":2,"sheet":{"height_mm":200}})");
       },
       "Prepared source manifest lacks sheet width_mm.", 0},
      {"job.json invalid",
       [&] {
         movra::common::write_file_atomic(manifest, kManifest);
         movra::common::write_file_atomic(pkg / "job.json", "{not json");
       },
       "", 1},
  };
  const std::string box = window->root.path() + ".__tk__messagebox";
  size_t created = count("POST", "/api/vizadazu/jobs");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.spoil();
    auto seen = movra::viewer::testing::answer_box(app(), box, "ok");
    c.request_rerun();
    ASSERT_TRUE(pump_until([&] { return seen->shown; }, 60.0));
    const std::string shown = text(window->status_label);
    EXPECT_EQ(shown.rfind("Could not start a new server job: ", 0), 0u) << shown;
    if (!k.message.empty()) {
      EXPECT_EQ(shown, "Could not start a new server job: " + k.message);
    }
    EXPECT_EQ(seen->title, "Could Not Rerun Server Job");
    EXPECT_EQ("Could not start a new server job: " + seen->message, shown);
    EXPECT_EQ(window->status_label.cget("-fg"), "#ff6666");
    EXPECT_EQ(window->restart_button.cget("-state"), "normal");
    EXPECT_TRUE(c.terminal);
    created += k.creations;
    EXPECT_EQ(count("POST", "/api/vizadazu/jobs"), created);
  }
}

// ---- the visual hole review ----

TEST_F(RemoteService, HoleReviewThroughTheRealDialogResumesTheJob) {
  const std::string design = kReviewDesign;
  movra::common::write_file_atomic(svg, design);
  ViewerWindowOptions o;
  o.svg_file = svg.string();
  o.output_directory = (tmp.path() / "out").string();
  // Opened on a finished job, the window classifies the holes without a review of its own.
  o.remote_session = json{{"initial_job_status", {{"status", "COMPLETED"}}}};
  o.app = &app();
  window.reset();
  window = std::make_unique<ViewerWindow>(
      movra::geometry::build_settings(json{{"quick_nest", false}, {"enable_part_in_part", true}}), o);
  const std::string id = submit_review_job("request-review-dialog");
  ASSERT_FALSE(id.empty());
  const ordered_json review = svc::JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/hole-review"))["review"];
  std::string candidate;
  for (const auto& item : review["items"])
    if (item["role"] == "candidate_hole") candidate = item["key"];
  ASSERT_FALSE(candidate.empty()) << review.dump();

  NestJobController& c = make(id);
  std::function<std::string(const std::string&, const std::string&)> find_class = [&](const std::string& root,
                                                                                      const std::string& cls) {
    for (const std::string& child : app().call_list({"winfo", "children", root})) {
      if (app().call({"winfo", "class", child}) == cls) return child;
      const std::string below = find_class(child, cls);
      if (!below.empty()) return below;
    }
    return std::string();
  };
  // The dialog runs modally inside the Tk step; timers keep running there, so a timer plays the user: it marks
  // the service's candidate usable and saves.
  bool dialog_seen = false, open_while_shown = false;
  std::string button_state;
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [&, poll] {
    std::string dialog;
    std::function<void(const std::string&)> walk = [&](const std::string& root) {
      for (const std::string& w : app().call_list({"winfo", "children", root})) {
        if (app().call({"winfo", "class", w}) == "Toplevel" && app().call({"wm", "title", w}) == "Confirm usable holes")
          dialog = w;
        walk(w);
      }
    };
    walk(".");
    if (dialog.empty()) {
      app().after(20, [poll] { (*poll)(); });
      return;
    }
    dialog_seen = true;
    open_while_shown = c.review_open;
    button_state = window->review_holes_button.cget("-state");
    const std::string tree = find_class(dialog, "Treeview");
    app().call({tree, "selection", "set", candidate});
    app().update();
    app().call({movra::viewer::testing::find_button(app(), dialog, "Save decisions and continue"), "invoke"});
  };
  app().after(20, [poll] { (*poll)(); });
  c.start();
  ASSERT_TRUE(pump_until([&] { return dialog_seen; }, 60.0)) << text(window->status_label);
  *poll = [] {};
  EXPECT_TRUE(open_while_shown);
  EXPECT_EQ(button_state, "normal");
  ASSERT_TRUE(pump_until([&] { return !c.review_open; }, 60.0));
  pump_until([&] { return text(window->status_label).find("Hole decisions saved") == 0; }, 5.0);
  EXPECT_EQ(text(window->status_label), "Hole decisions saved " + em() + " server nesting resumed");
  EXPECT_NE(text(window->progress_label).find("1 candidate hole(s) approved"), std::string::npos);
  EXPECT_EQ(c.last_review_revision, review["request_revision"].get<long long>());
  const ordered_json after = s.wait_for(id, [](const ordered_json& j) { return j["status"] != "NEEDS_HOLE_REVIEW"; });
  EXPECT_NE(after["status"], "NEEDS_HOLE_REVIEW");
  // The service's role stayed on the window's contour.
  const auto colon = candidate.find(':');
  const long long shape = std::stoll(candidate.substr(0, colon)), source = std::stoll(candidate.substr(colon + 1));
  for (auto& part : window->parts())
    if (part.id == shape)
      part.iter_contours([&](movra::geometry::Contour& k) {
        if (k.source == source) {
          EXPECT_EQ(k.role, "candidate_hole");
        }
      });
  // No design override file: the decisions went only to the service.
  EXPECT_FALSE(fs::exists(movra::geometry::override_path_for_svg(svg)));
  end_job(id);
}

// ---- queued behind a job in review ----

// A job left waiting for its review keeps the key's turn: the next job's viewer shows the service's advisory,
// names the job that waits, and answers that job's review from its bar; then this job starts.
TEST_F(RemoteService, AQueuedJobBehindAJobInReviewNamesItAndAnswersItsReview) {
  const std::string waiting = submit_review_job("request-review-first");
  ASSERT_FALSE(waiting.empty());
  const std::string id = submit("request-behind-review");
  const ordered_json queued = s.record(id);
  ASSERT_EQ(queued["status"], "QUEUED");
  ASSERT_EQ(queued["queue_advisory"]["reason"], "same_customer_active") << queued.dump();
  NestJobController& c = make(id);
  c.start();
  EXPECT_EQ(queued["queue_advisory"]["blocking_job_id"], waiting);
  EXPECT_EQ(queued["queue_advisory"]["blocking_job_in_hole_review"], true);
  const std::string title = queued["queue_advisory"]["title"];
  const std::string named = title + " " + em() + " job " + waiting;
  ASSERT_TRUE(pump_until([&] { return text(window->status_label) == named; }, 60.0)) << text(window->status_label);
  EXPECT_NE(text(window->progress_label).find(queued["queue_advisory"]["message"].get<std::string>()),
            std::string::npos)
      << text(window->progress_label);
  ASSERT_TRUE(c._blocking_bar.valid());
  EXPECT_EQ(app().call({"winfo", "manager", c._blocking_bar.path()}), "pack");
  EXPECT_NE(text(c._blocking_label).find("Job " + waiting + " waits for its hole review"), std::string::npos);
  EXPECT_EQ(text(c._blocking_review_button), "Review Holes of " + waiting);
  EXPECT_EQ(text(c._blocking_cancel_button), "Cancel " + waiting);
  // The watchdog's line does not take the advisory's place.
  c._queued_since = c._monotonic() - 6.0;
  c._last_queue_health_check = 0.0;
  c._handle_queued_watchdog(0.05);
  pump_until([] { return false; }, 0.3);
  EXPECT_EQ(text(window->status_label), named);

  // The user answers the waiting job's review from the bar: its candidate is a usable hole.
  const ordered_json review =
      svc::JobService::json_of(s.get("/api/vizadazu/jobs/" + waiting + "/hole-review"))["review"];
  std::string candidate;
  for (const auto& item : review["items"])
    if (item["role"] == "candidate_hole") candidate = item["key"];
  ASSERT_FALSE(candidate.empty());
  bool dialog_seen = false;
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [&, poll] {
    std::vector<std::string> dialogs;
    std::function<void(const std::string&)> walk = [&](const std::string& root) {
      for (const std::string& w : app().call_list({"winfo", "children", root})) {
        if (app().call({"winfo", "class", w}) == "Toplevel" && app().call({"wm", "title", w}) == "Confirm usable holes")
          dialogs.push_back(w);
        walk(w);
      }
    };
    walk(".");
    if (dialogs.empty()) {
      app().after(20, [poll] {
        if (*poll) (*poll)();
      });
      return;
    }
    dialog_seen = true;
    std::string tree;
    std::function<void(const std::string&)> find_tree = [&](const std::string& root) {
      for (const std::string& w : app().call_list({"winfo", "children", root})) {
        if (tree.empty() && app().call({"winfo", "class", w}) == "Treeview") tree = w;
        find_tree(w);
      }
    };
    find_tree(dialogs[0]);
    app().call({tree, "selection", "set", candidate});
    app().update();
    app().call({movra::viewer::testing::find_button(app(), dialogs[0], "Save decisions and continue"), "invoke"});
  };
  app().after(20, [poll] {
    if (*poll) (*poll)();
  });
  c._blocking_review_button.call({"invoke"});
  ASSERT_TRUE(pump_until([&] { return dialog_seen; }, 60.0)) << text(window->status_label);
  *poll = nullptr;
  const ordered_json resumed =
      s.wait_for(waiting, [](const ordered_json& j) { return j["status"] != "NEEDS_HOLE_REVIEW"; });
  EXPECT_NE(resumed["status"], "NEEDS_HOLE_REVIEW");
  const auto posts = count("POST", "/api/vizadazu/jobs/" + waiting + "/hole-review");
  EXPECT_EQ(posts, 1u);
  // Once the first job has its turn no more, this one leaves the queue and the bar goes.
  ASSERT_TRUE(pump_until([&] { return c.last_status() != "QUEUED"; }, 120.0)) << text(window->status_label);
  pump_until([&] { return app().call({"winfo", "manager", c._blocking_bar.path()}).empty(); }, 10.0);
  EXPECT_EQ(app().call({"winfo", "manager", c._blocking_bar.path()}), "");
  end_job(waiting);
  end_job(id);
}

// The bar's cancel asks first, cancels the waiting job, takes it off the client's receipts, and this job starts.
TEST_F(RemoteService, TheBarsCancelEndsTheWaitingJobAndThisOneStarts) {
  const std::string waiting = submit_review_job("request-review-cancelled");
  ASSERT_FALSE(waiting.empty());
  const std::string id = submit("request-behind-cancelled");
  movra::jobs::ActiveJobReceiptStore store(receipt());
  store.save({{"job_id", waiting}});
  store.save({{"job_id", id}});
  NestJobController& c = make(id);
  c.start();
  ASSERT_TRUE(pump_until(
      [&] { return c._blocking_cancel_button.valid() && text(c._blocking_cancel_button) == "Cancel " + waiting; },
      60.0))
      << text(window->status_label);
  const std::string box = window->root.path() + ".__tk__messagebox";
  std::string question;
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [&, poll] {
    if (movra::tk::winfo_exists(app(), box)) {
      question = app().call({box + ".msg", "cget", "-text"});
      app().call({box + ".yes", "invoke"});
      return;
    }
    app().after(20, [poll] {
      if (*poll) (*poll)();
    });
  };
  app().after(20, [poll] {
    if (*poll) (*poll)();
  });
  c._blocking_cancel_button.call({"invoke"});
  *poll = nullptr;
  EXPECT_NE(question.find("Cancel job " + waiting + "?"), std::string::npos) << question;
  const ordered_json ended = s.wait_for(waiting, svc::JobService::status_is("CANCELLED"));
  EXPECT_EQ(ended["status"], "CANCELLED");
  ASSERT_TRUE(pump_until([&] { return c.last_status() != "QUEUED"; }, 120.0)) << text(window->status_label);
  // This job's receipt stays; the cancelled one is no longer among its earlier jobs.
  const auto now = store.load();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["job_id"], id);
  EXPECT_FALSE(now->contains("earlier_jobs")) << now->dump();
  end_job(id);
}
