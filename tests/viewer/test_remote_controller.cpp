// The remote job controller against a scripted loopback job service, driving the real nesting window under
// Xvfb: construction, transport, the follow loop, cancellation, the queue watchdog and the status line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../jobs/fake_job_service.hpp"
#include "common/sha256.hpp"
#include "geometry/nesting_settings.hpp"
#include "geometry/hole_override_store.hpp"
#include "jobs/nest_job_client.hpp"
#include "net/http_client.hpp"
#include "review_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/nest_job_controller.hpp"

using namespace movra::viewer;
using movra::jobs::testing::FakeJobService;
using movra::jobs::testing::Recorded;
using movra::jobs::testing::Reply;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One user unit of this drawing is one millimetre, since 900 by 400 mm maps onto a viewBox of 900
// by 400. It holds two 40 mm squares and a 500 by 400 mm rectangle. The manifests written by the
// rerun tests state the same facts (two parts, a 500 by 400 sheet), so a change here must be made
// there too.
const char* kJob =
    "<svg xmlns='http://www.w3.org/2000/svg' width='900mm' height='400mm' viewBox='0 0 900 400'>"
    "<rect id='a' x='0' y='0' width='40' height='40'/>"
    "<rect id='b' x='120' y='0' width='40' height='40'/>"
    "<rect id='sheet' x='300' y='0' width='500' height='400'/>"
    "</svg>";

// The accepted form is DN-, eight digits, a dash and sixteen lower-case hex digits; the refusal
// test feeds near misses of it. The last character is also swapped for a round number by the
// window-closing test, which relies on it not being a digit from 0 to 4.
const std::string kId = "DN-20261227-0123456789abcdef";
// Scripted routes are keyed by method and path alone. The status requests also carry a query,
// which is not part of the key and is read back through status_targets().
const std::string kStatus = "GET /api/vizadazu/jobs/" + kId + "/status";
const std::string kEnqueue = "POST /api/vizadazu/jobs/" + kId + "/enqueue";
const std::string kCancel = "POST /api/vizadazu/jobs/" + kId + "/cancel";
const std::string kHealth = "GET /api/vizadazu/queue/health";

// The UTF-8 bytes of the em dash, spelled out so that the expected texts do not depend on the
// encoding this source is read in.
std::string em() { return "\xE2\x80\x94"; }

// The envelope is always well formed here, whatever the job is. Passing an array or a job with a
// bad member therefore gets past the envelope check and fails in the code that reads the job
// itself.
Reply job_reply(const json& job) { return Reply{200, json{{"status", "success"}, {"job", job}}.dump()}; }
Reply ok() { return Reply{200, R"({"status":"success"})"}; }

std::string text(const movra::tk::Widget& w) { return w.cget("-text"); }

// Two threads meet in this fixture: the test thread, which runs Tk and owns the window, and the
// controller's worker, which calls the hooks. Whatever both touch is either atomic or guarded by
// sleeps_mutex, and on_sleep is assigned before start() so that the worker never sees it change.
class RemoteController : public ::testing::Test {
 protected:
  // Both environment variables point into the temp folder before the window is built, so nothing
  // lands in the real home. The enqueue route gets its good reply here because start() posts to it
  // before the first poll; tests about refusal script it again.
  void SetUp() override {
    env = std::make_unique<movra::test::ScopedEnv>("XDG_DATA_HOME", tmp.path().string());
    home = std::make_unique<movra::test::ScopedEnv>("HOME", (tmp.path() / "home").string());
    fs::create_directories(tmp.path() / "pkg");
    fs::create_directories(tmp.path() / "out");
    svg = tmp.path() / "pkg" / "job.svg";
    std::ofstream(svg, std::ios::binary) << kJob;
    ViewerWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = (tmp.path() / "out").string();
    // The session is left empty and no controller factory is set, so the tests build the
    // controller themselves with make() and choose its session and hooks. Only the window-closing
    // test goes through the factory.
    o.remote_session = json::object();
    o.app = &app();
    window = std::make_unique<ViewerWindow>(movra::geometry::build_settings(json{{"enable_part_in_part", false}}), o);
    service.reply(kEnqueue, {ok()});
  }
  // The controller goes first because it holds a reference to the window. It must also go here and
  // not with the members: its hooks capture the fixture, and on_sleep, sleeps and the mutex are
  // declared after it, so they would be destroyed while a worker could still call them.
  void TearDown() override {
    if (controller) controller->stop();
    controller.reset();
    window.reset();
  }
  // The two extra slashes on the server address are deliberate input: the construction test
  // expects the controller to strip both. Tests take this complete session and then replace, add
  // or erase single keys.
  json session() const {
    return {
        {"job_id", kId},  {"server_url", service.api() + "//"}, {"api_key", "key-1"},
        {"hwid", "hw-1"}, {"source_svg", svg.string()},         {"output_directory", (tmp.path() / "out").string()}};
  }
  // Time is scripted. The controller reads the clock member instead of a real clock, and a pause
  // is written down and cut to one millisecond, so the back-off test covers 56.25 seconds of
  // pauses in a few milliseconds. The clock does not advance by itself: a test that needs time to
  // pass must move it.
  RemoteControllerHooks hooks() {
    RemoteControllerHooks h;
    h.monotonic = [this] { return clock.load(); };
    h.sleep = [this](double s) {
      {
        // The lock ends before on_sleep runs, so a callback may call slept() without blocking on
        // its own thread. The callback runs on whichever thread paused, normally the worker, and
        // must not touch Tk.
        std::lock_guard lock(sleeps_mutex);
        sleeps.push_back(s);
      }
      if (on_sleep) on_sleep();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    return h;
  }
  // The new controller is built before the old one is released, so a second call briefly has two
  // controllers on one window; the rerun test resets the member itself between rounds. The
  // returned reference lasts until the next make() or reset.
  NestJobController& make(json s) {
    controller = std::make_unique<NestJobController>(*window, s, hooks());
    return *controller;
  }
  NestJobController& make() { return make(session()); }
  // Runs the Tk loop until the poll thread has ended and every posted step ran.
  void follow_to_end(double seconds = 60.0) {
    // Running out of time is not reported here. The loop simply ends, and the caller's own checks,
    // such as the one on terminal, show that the job never finished.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!controller->terminal && std::chrono::steady_clock::now() < deadline) {
      app().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Stopping comes before joining, because after a timeout the worker would still be polling and
    // the join would not return. Once the thread has ended it can post nothing more, so the
    // updates that follow are enough to run what is still queued.
    controller->stop();
    if (controller->thread.joinable()) controller->thread.join();
    for (int i = 0; i < 5; ++i) app().update();
  }
  // Returns a copy taken under the lock, since the worker may still be appending.
  std::vector<double> slept() {
    std::lock_guard lock(sleeps_mutex);
    return sleeps;
  }
  // Keeps only the query of each status request, for example wait_seconds=20&after_revision=5, in
  // the order sent. A target without a question mark comes back whole, because npos plus one wraps
  // to zero.
  std::vector<std::string> status_targets() {
    std::vector<std::string> out;
    for (const Recorded& r : service.requests(kStatus)) out.push_back(r.target.substr(r.target.find('?') + 1));
    return out;
  }
  static movra::tk::App& app() { return movra::viewer::testing::app(); }

  // Declared first and so destroyed last: the window, the service and the environment overrides
  // all go before the folder they point into is removed.
  movra::test::TempDir tmp;
  std::unique_ptr<movra::test::ScopedEnv> env, home;
  fs::path svg;
  FakeJobService service;
  std::unique_ptr<ViewerWindow> window;
  std::unique_ptr<NestJobController> controller;
  // Written by the test thread, or by on_sleep on the worker, and read by the controller through
  // its hook, hence atomic. It starts well above zero, so a controller that treated zero as "never
  // asked" would still see a plausible time.
  std::atomic<double> clock{1000.0};
  std::mutex sleeps_mutex;
  std::vector<double> sleeps;
  std::function<void()> on_sleep;
};

}  // namespace

// ---- construction ----

TEST_F(RemoteController, ConstructionTakesTheSessionApart) {
  // A receipt path of "." counts as no receipt, and an initial status that is not an object counts
  // as none, so the job starts out as QUEUED. The expected folders go through weakly_canonical
  // because the controller stores resolved paths, and the temp folder may sit behind a symbolic
  // link.
  json s = session();
  s["active_job_receipt"] = ".";
  s["initial_job_status"] = json::array();
  NestJobController& c = make(s);
  EXPECT_EQ(c.server_url, service.api());
  EXPECT_EQ(c.headers, (std::vector<std::pair<std::string, std::string>>{{"x-api-key", "key-1"}, {"x-hwid", "hw-1"}}));
  EXPECT_FALSE(c.initial_job_status);
  EXPECT_FALSE(c.active_job_receipt);
  EXPECT_EQ(c.cache_directory, fs::weakly_canonical(tmp.path() / "pkg") / "remote_ui_cache" / kId / "verified");
  EXPECT_TRUE(fs::is_directory(c.cache_directory));
  EXPECT_EQ(c.output_directory, fs::weakly_canonical(tmp.path() / "out"));
  EXPECT_EQ(c.last_status(), "QUEUED");
}

// A missing output folder is not created. The controller switches to Downloads under HOME, creates
// that, and writes the choice back into the window, so both sides agree on where results go.
TEST_F(RemoteController, MissingOrUnwritableOutputFolderFallsBackToHomeDownloads) {
  json s = session();
  s["output_directory"] = (tmp.path() / "missing").string();
  NestJobController& c = make(s);
  const fs::path downloads = fs::weakly_canonical(tmp.path() / "home" / "Downloads");
  EXPECT_EQ(c.output_directory, downloads);
  EXPECT_TRUE(fs::is_directory(downloads));
  EXPECT_EQ(window->output_directory, downloads.string());
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST_F(RemoteController, BadJobIdsAndMissingKeysAreRefused) {
  // The three ids fail for different reasons: too few digits, a path that climbs out of its
  // folder, and upper-case hex digits. The id becomes part of request paths and of the cache
  // folder, so its form has to be checked before either is built.
  for (const char* id : {"DN-2026-0123", "../x", "DN-20261227-0123456789ABCDEF"}) {
    json s = session();
    s["job_id"] = id;
    EXPECT_THROW(NestJobController(*window, s), NestJobControllerError) << id;
  }
  for (const char* key : {"job_id", "server_url", "api_key", "hwid", "source_svg", "output_directory"}) {
    json s = session();
    s.erase(key);
    EXPECT_ANY_THROW(NestJobController(*window, s)) << key;
  }
  // A refusal must come before the cache folder is made; a folder named after the bad id would
  // show that the constructor touched the disk too early.
  EXPECT_FALSE(fs::exists(tmp.path() / "pkg" / "remote_ui_cache" / "DN-2026-0123"));
}

// ---- transport ----

TEST_F(RemoteController, JsonRequestsCarryCredentialsAndTheRightBody) {
  NestJobController& c = make();
  service.reply("GET /api/probe", {Reply{200, R"({"status":"success","x":1})"}});
  service.reply("POST /api/probe", {ok()});
  EXPECT_EQ(c._json_request("GET", "/probe", std::nullopt, 5.0), json({{"status", "success"}, {"x", 1}}));
  nlohmann::ordered_json body = {{"b", "\xC3\xA9"}, {"a", 1.0}};
  c._json_request("POST", "/probe", body, 5.0);
  // An empty object is still a body and goes out as {}, with a content type. Only nullopt, as in
  // the GET above, sends neither.
  c._json_request("POST", "/probe", nlohmann::ordered_json::object(), 5.0);
  const auto gets = service.requests("GET /api/probe");
  const auto posts = service.requests("POST /api/probe");
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(gets[0].header("Content-Type"), "");
  EXPECT_EQ(posts[0].body, "{\"b\": \"\\u00e9\", \"a\": 1.0}");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[1].body, "{}");
  for (const Recorded& r : service.log()) {
    EXPECT_EQ(r.header("x-api-key"), "key-1");
    EXPECT_EQ(r.header("x-hwid"), "hw-1");
    EXPECT_EQ(r.header("Idempotency-Key"), "");
  }
}

// A success status alone is not enough: the reply must be an object whose status is exactly
// "success", in lower case. For other codes the message carries the code and the body, which is
// repaired and shortened so that it can be shown in the window.
TEST_F(RemoteController, EnvelopeAndErrorReplies) {
  NestJobController& c = make();
  struct Case {
    Reply reply;
    std::string message;  // "" : not a controller error
  };
  // The byte FF is not valid UTF-8 and turns into the replacement character. Of 1200 characters
  // the first 1000 stay, followed by an ellipsis. An empty body leaves the message ending in a
  // colon and a space. A 409 is an ordinary error on this path, unlike on the binary one.
  const std::vector<Case> cases = {
      {Reply{200, R"({"status":"SUCCESS"})"}, "Server returned an invalid Stage 10 response."},
      {Reply{200, R"({"ok":true})"}, "Server returned an invalid Stage 10 response."},
      {Reply{200, R"([1,2])"}, "Server returned an invalid Stage 10 response."},
      {Reply{404, ""}, "HTTP 404: "},
      {Reply{500, "bad \xFF byte", "text/plain"}, "HTTP 500: bad \xEF\xBF\xBD byte"},
      {Reply{409, "moved on", "text/plain"}, "HTTP 409: moved on"},
      {Reply{503, std::string(1200, 'x'), "text/plain"}, "HTTP 503: " + std::string(1000, 'x') + "\xE2\x80\xA6"},
  };
  for (const Case& k : cases) {
    service.reply("GET /api/probe", {k.reply});
    try {
      c._json_request("GET", "/probe", std::nullopt, 5.0);
      ADD_FAILURE() << "no error for " << k.message;
    } catch (const NestJobControllerError& e) {
      EXPECT_EQ(e.what(), k.message);
    }
  }
  // An empty body fails earlier than the envelope check, in the JSON parser, and that exception
  // passes through unwrapped. Callers that catch only NestJobControllerError will not catch it, so
  // the more specific handler stands first here to tell the two apart.
  service.reply("GET /api/probe", {Reply{200, ""}});
  try {
    c._json_request("GET", "/probe", std::nullopt, 5.0);
    ADD_FAILURE() << "an empty body parsed";
  } catch (const NestJobControllerError&) {
    ADD_FAILURE() << "an empty body must fail in the JSON reader";
  } catch (const std::exception&) {}
}

TEST_F(RemoteController, BinaryRequestsAndTheSupersededRevision) {
  NestJobController& c = make();
  // The explicit length is needed because the first byte is zero; built from a plain C string, the
  // body would be empty.
  service.reply("GET /api/bin",
                {Reply{200, std::string("\x00\x01", 2), "application/octet-stream", {{"X-Rev", "1"}, {"X-Rev", "2"}}}});
  const auto [body, headers] = c._binary_request("GET", "/bin", 5.0);
  EXPECT_EQ(body, std::string("\x00\x01", 2));
  std::string rev;
  // The loop overwrites rev at each match, so it ends on the last value of the repeated header,
  // which must be the one the service sent last.
  for (const auto& [k, v] : headers)
    if (k == "X-Rev") rev = v;
  EXPECT_EQ(rev, "2");
  // On the binary path a 409 means that a newer revision has replaced the one asked for. It gets
  // its own exception type, whose text is the bare body without the HTTP prefix, so the caller can
  // tell it from a real failure.
  service.reply("GET /api/bin", {Reply{409, "newer", "text/plain"}});
  try {
    c._binary_request("GET", "/bin", 5.0);
    ADD_FAILURE();
  } catch (const LiveSnapshotSuperseded& e) {
    EXPECT_STREQ(e.what(), "newer");
  }
  // Binary replies have no envelope, so zero bytes is a valid result and not an error.
  service.reply("GET /api/bin", {Reply{200, ""}});
  EXPECT_EQ(c._binary_request("GET", "/bin", 5.0).first, "");
}

TEST_F(RemoteController, MultipartBodiesAreByteExact) {
  // The boundary is 48 characters: a 16-character prefix and 32 more. With no fields and no files
  // only the closing line remains, two dashes, the boundary, two dashes and CRLF, which makes 2 +
  // 48 + 2 + 2 = 54 bytes.
  const std::string boundary = "----MovraStage10" + std::string(32, 'a');
  const std::string empty = NestJobController::_multipart_body(boundary, {}, {});
  EXPECT_EQ(empty.size(), 54u);
  EXPECT_EQ(empty, "--" + boundary + "--\r\n");
  // Only the last component of the file name is sent, with both slash kinds treated as separators,
  // so local folders do not reach the server. The quote becomes an underscore, because it would
  // otherwise end the quoted filename early.
  EXPECT_EQ(NestJobController::_multipart_body(boundary, {{"job", "{}"}},
                                               {{"svg", {"C:\\dir\\sub/a\"b.svg", "XY", "image/svg+xml"}}}),
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"job\"\r\n\r\n{}\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"svg\"; filename=\"a_b.svg\"\r\nContent-Type: "
                "image/svg+xml\r\n\r\nXY\r\n--" +
                boundary + "--\r\n");
  // A content type outside ASCII is refused instead of being written into the part header.
  EXPECT_THROW(NestJobController::_multipart_body(boundary, {}, {{"f", {"a", "", "t\xC3\xA9xt"}}}),
               NestJobControllerError);

  NestJobController& c = make();
  // The first upload succeeds and the second has a wrong status. The upload path has its own error
  // text, so this failure can be told from a bad reply to a plain JSON request.
  service.reply("POST /api/up", {ok(), Reply{200, R"({"status":"no"})"}});
  c._multipart_json_request("/up", {{"job", "{}"}}, {{"svg", {"/x/y\\z.svg", "XY", "image/svg+xml"}}}, 5.0);
  try {
    c._multipart_json_request("/up", {{"job", "{}"}}, {}, 5.0);
    ADD_FAILURE();
  } catch (const NestJobControllerError& e) {
    EXPECT_STREQ(e.what(), "Server returned an invalid Stage 10 upload response.");
  }
  const auto ups = service.requests("POST /api/up");
  ASSERT_EQ(ups.size(), 2u);
  ASSERT_EQ(ups[0].parts.size(), 2u);
  // Fields are written before files, so the job is part 0 and the drawing part 1. The name was
  // /x/y\z.svg, cut at the last separator of either kind.
  EXPECT_EQ(ups[0].parts[1].filename, "z.svg");
  EXPECT_EQ(ups[0].parts[1].content, "XY");
  const std::string type0 = ups[0].header("Content-Type"), type1 = ups[1].header("Content-Type");
  EXPECT_EQ(type0.rfind("multipart/form-data; boundary=----MovraStage10", 0), 0u);
  EXPECT_EQ(type0.size(), std::string("multipart/form-data; boundary=").size() + 48);
  // Each upload draws a new boundary, so the exact bytes cannot be predicted.
  EXPECT_NE(type0, type1);
  EXPECT_EQ(ups[1].header("Content-Length"),
            std::to_string(NestJobController::_multipart_body(std::string(48, 'x'), {{"job", "{}"}}, {}).size()));
}

// Plain HTTP is accepted for the loopback service used in the other tests but not for another
// host, as the requests carry the API key in a header. The error kind shows that the client
// refused by itself; a connection that had been tried and had failed would not prove that.
TEST_F(RemoteController, PlainHttpToAnotherHostIsRefusedUnsent) {
  json s = session();
  s["server_url"] = "http://10.1.2.3:9/api";
  NestJobController& c = make(s);
  try {
    c._json_request("GET", "/probe", std::nullopt, 1.0);
    ADD_FAILURE();
  } catch (const movra::net::HttpError& e) {
    EXPECT_EQ(e.kind(), movra::net::HttpError::Kind::transport_refused);
  }
}

// ---- status line ----

TEST(RemoteStatusLine, RuleTable) {
  struct Case {
    json job;
    std::string message, detail;
    double ratio;
    std::string colour;
  };
  // The rules behind the rows: a missing phase repeats the status, a missing attempt reads 0/1,
  // and the ratio is clamped, so 1.7 gives 1 and -0.2 gives 0. Without a progress message the
  // status is reworded, retry_wait becoming "Retry Wait", while the detail keeps its spelling. A
  // waiting review overrides even a given message. Progress of false counts as absent.
  const std::vector<Case> cases = {
      {{{"status", "RUNNING"}, {"phase", "RUNNING"}, {"progress", {{"ratio", 0.5}}}},
       "Running",
       "RUNNING | RUNNING | Attempt 0/1",
       0.5,
       "#2ee66b"},
      {{{"status", "RUNNING"},
        {"progress", {{"ratio", 1.7}, {"message", "Go"}}},
        {"attempt", {{"number", 2}, {"max_attempts", 3}}}},
       "Go",
       "RUNNING | RUNNING | Attempt 2/3",
       1.0,
       "#2ee66b"},
      {{{"status", "NEEDS_HOLE_REVIEW"}, {"progress", {{"ratio", -0.2}, {"message", "Reading inputs"}}}},
       "Waiting for the hole review \xE2\x80\x94 nesting resumes once it is saved",
       "NEEDS_HOLE_REVIEW | NEEDS_HOLE_REVIEW | Attempt 0/1",
       0.0,
       "#ffcc66"},
      {json::object(), "Unknown", "UNKNOWN | UNKNOWN | Attempt 0/1", 0.0, "#2ee66b"},
      {{{"status", "retry_wait"}}, "Retry Wait", "retry_wait | retry_wait | Attempt 0/1", 0.0, "#2ee66b"},
      {{{"status", "CANCEL_REQUESTED"}, {"progress", false}},
       "Cancel Requested",
       "CANCEL_REQUESTED | CANCEL_REQUESTED | Attempt 0/1",
       0.0,
       "#ffcc66"},
  };
  for (const Case& k : cases) {
    const auto l = NestJobController::_status_line(k.job);
    EXPECT_EQ(l.message, k.message) << k.job;
    EXPECT_EQ(l.detail, k.detail) << k.job;
    EXPECT_DOUBLE_EQ(l.ratio, k.ratio) << k.job;
    EXPECT_EQ(l.colour, k.colour) << k.job;
  }
  // Members of the wrong type are refused with the controller's own error type and not read as
  // zero. The follow loop relies on this: it treats such a reply as one more failed attempt and
  // keeps polling.
  for (const json& bad :
       {json{{"progress", "x"}}, json{{"attempt", {{"number", "two"}}}}, json{{"progress", {{"ratio", "half"}}}}})
    EXPECT_THROW(NestJobController::_status_line(bad), NestJobControllerError) << bad;
}

TEST_F(RemoteController, StatusTextsAndBar) {
  NestJobController& c = make();
  // The label shows percent with one decimal and the bar whole thousandths, so 0.12345 gives 12.3
  // and 123. Halves on the bar go to the even neighbour: 0.0005 is 0.5 thousandths and shows 0,
  // while 0.0015 is 1.5 and shows 2. Ratios outside 0 to 1 are clamped for both.
  const std::pair<double, std::pair<std::string, std::string>> cases[] = {{0.12345, {"12.3", "123"}},
                                                                          {0.0005, {"0.1", "0"}},
                                                                          {0.0015, {"0.1", "2"}},
                                                                          {1.7, {"100.0", "1000"}},
                                                                          {-0.2, {"0.0", "0"}}};
  for (const auto& [ratio, want] : cases) {
    c._ui_status("Msg", "Det", ratio, "#35d7e8");
    // The status is posted to the Tk loop and not written directly, so one turn of the loop is
    // needed before the widgets can be read.
    app().update();
    EXPECT_EQ(text(window->status_label), "Msg");
    EXPECT_EQ(window->status_label.cget("-fg"), "#35d7e8");
    EXPECT_EQ(text(window->progress_label), want.first + "% " + em() + " Det") << ratio;
    EXPECT_EQ(window->progress_bar.cget("-value"), want.second) << ratio;
  }
}

// ---- follow loop ----

TEST_F(RemoteController, StartPreparesTheWindowAndFollowsToFailure) {
  service.reply(kStatus,
                {job_reply({{"revision", 5}, {"status", "RUNNING"}}),
                 job_reply({{"revision", 6}, {"status", "FAILED"}, {"error", {{"message", "Out of sheets"}}}})});
  NestJobController& c = make();
  c.start();
  // The event loop has not run since start(), so these texts and button states were set by start()
  // itself and not by a step the worker posted.
  EXPECT_EQ(text(window->status_label), "Job " + kId + " queued " + em() + " waiting for nesting worker...");
  EXPECT_EQ(text(window->progress_label), "0.0% " + em() + " connected to Stage 10 server");
  EXPECT_EQ(window->cancel_button.cget("-state"), "normal");
  EXPECT_EQ(window->restart_button.cget("-state"), "disabled");
  follow_to_end();
  // The first poll asks for an immediate answer because no revision is known yet. The second lets
  // the server hold the request for up to 20 seconds until something newer than revision 5 exists.
  EXPECT_EQ(status_targets(), (std::vector<std::string>{"wait_seconds=0", "wait_seconds=20&after_revision=5"}));
  ASSERT_EQ(service.requests(kEnqueue).size(), 1u);
  EXPECT_EQ(service.requests(kEnqueue)[0].body, "{}");
  // The queue delivery is requested before the first status poll, so the log has to begin with it.
  EXPECT_EQ(service.log()[0].method + " " + service.log()[0].path, kEnqueue);
  EXPECT_EQ(text(window->status_label), "Server job failed");
  EXPECT_EQ(window->status_label.cget("-fg"), "#ff6666");
  EXPECT_EQ(text(window->progress_label), "0.0% " + em() + " Out of sheets");
  EXPECT_EQ(window->cancel_button.cget("-state"), "disabled");
  EXPECT_TRUE(c.terminal);
  EXPECT_FALSE(window->running);
  EXPECT_EQ(c.last_status(), "FAILED");
}

TEST_F(RemoteController, FailedStatusRequestsBackOffAndMalformedMembersKeepFollowing) {
  // The first nine replies all count as failures: a job that is an array, a 503, a progress of the
  // wrong type and six more 503s. The tenth is good, the eleventh fails again, and the twelfth
  // ends the job.
  std::vector<Reply> replies = {job_reply(json::array()), Reply{503, "busy", "text/plain"},
                                job_reply({{"status", "RUNNING"}, {"progress", "half"}})};
  for (int i = 0; i < 6; ++i) replies.push_back(Reply{503, "busy", "text/plain"});
  replies.push_back(job_reply({{"revision", 2}, {"status", "RUNNING"}}));
  replies.push_back(Reply{500, "x", "text/plain"});
  replies.push_back(job_reply({{"status", "FAILED"}}));
  service.reply(kStatus, replies);
  make().start();
  follow_to_end();
  // The n-th failure in a row waits 1.25 times n seconds, up to 10: the eighth reaches 10.0 and
  // the ninth would be 11.25 but stays at 10.0. A good reply resets the count, so the later 500
  // waits 1.25 again.
  EXPECT_EQ(slept(), (std::vector<double>{1.25, 2.5, 3.75, 5.0, 6.25, 7.5, 8.75, 10.0, 10.0, 1.25}));
  const auto targets = status_targets();
  ASSERT_EQ(targets.size(), 12u);
  // These are the nine failures and the first good reply. Until a revision has been read, no
  // request may name one.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(targets[i], "wait_seconds=0") << i;
  EXPECT_EQ(targets[10], "wait_seconds=20&after_revision=2");
  // A failed request does not lose the revision already known: the retry asks for news after
  // revision 2 again.
  EXPECT_EQ(targets[11], "wait_seconds=20&after_revision=2");
  EXPECT_EQ(text(window->progress_label), "0.0% " + em() + " " + kId);  // FAILED without error: the job id
}

TEST_F(RemoteController, InvalidJobShowsTheRetryText) {
  service.reply(kStatus, {job_reply(json::array())});
  NestJobController& c = make();
  // The callback runs on the worker, inside its first pause, so no second request can follow and
  // the retry text stays the last one posted. The job never becomes terminal this way, which is
  // why the test joins the thread itself; follow_to_end() would wait out its full time limit.
  on_sleep = [&c] { c.stop(); };  // the first pause ends the run
  c.start();
  c.thread.join();
  for (int i = 0; i < 5; ++i) app().update();
  EXPECT_EQ(service.requests(kStatus).size(), 1u);
  EXPECT_EQ(text(window->status_label), "Server connection interrupted");
  EXPECT_EQ(text(window->progress_label), "0.0% " + em() + " Retry 1: Server returned an invalid job status.");
  EXPECT_EQ(window->status_label.cget("-fg"), "#ffcc66");
}

TEST_F(RemoteController, CancelIsResentUntilAcceptedAndNeverAfter) {
  service.reply(kCancel, {Reply{502, "down", "text/plain"}, ok()});
  service.reply(kStatus, {job_reply({{"revision", 1}, {"status", "RUNNING"}}),
                          job_reply({{"revision", 2}, {"status", "CANCEL_REQUESTED"}}),
                          job_reply({{"revision", 3}, {"status", "CANCEL_REQUESTED"}}),
                          job_reply({{"revision", 4}, {"status", "CANCELLED"}})});
  NestJobController& c = make();
  // Set before start(), as if the user had already agreed, so the worker finds the request at the
  // top of its first round.
  c.cancel_requested.set();
  c.start();
  follow_to_end();
  const auto cancels = service.requests(kCancel);
  // The 502 leaves the cancellation pending and it is sent again one round later. After the
  // accepted one, two replies still say CANCEL_REQUESTED, and neither may trigger a third request.
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[1].body, R"({"reason": "User cancelled from full VizaDazu UI"})");
  EXPECT_EQ(text(window->status_label), "Server job cancelled safely");
  EXPECT_EQ(window->status_label.cget("-fg"), "#ffcc66");
  EXPECT_EQ(text(window->progress_label), "0.0% " + em() + " " + kId);
  // The cancellation went out before the first and the second status request.
  const auto log = service.log();
  std::vector<std::string> order;
  for (const Recorded& r : log)
    if (r.path.find("/cancel") != std::string::npos || r.path.find("/status") != std::string::npos)
      order.push_back(r.path.substr(r.path.rfind('/') + 1));
  EXPECT_EQ(order, (std::vector<std::string>{"cancel", "status", "cancel", "status", "status", "status"}));
}

TEST_F(RemoteController, InitialCompletedJobIsOnlyViewed) {
  json s = session();
  // The lower-case status is given on purpose: it must be recognised as finished and reported back
  // as COMPLETED.
  s["initial_job_status"] = {{"status", "completed"}, {"revision", 9}};
  // Whether the controller called itself terminal before its result was asked for.
  // The handler runs on the service's thread: it reaches the controller through an atomic, not the fixture.
  std::atomic<bool> terminal_when_asked{false};
  // Null until the controller exists. The handler checks for that, because it runs on the
  // service's thread and may read the pointer at any moment.
  std::atomic<NestJobController*> asked{nullptr};
  service.on("GET /api/vizadazu/jobs/" + kId + "/results", {[&](const Recorded&) {
               if (NestJobController* c = asked.load()) terminal_when_asked = c->terminal.load();
               return Reply{503, "later", "text/plain"};
             }});
  // Must be in place before the loop runs, because the message box blocks the Tk thread until it
  // is answered. The 503 from the handler makes the result impossible to load, and that is what
  // brings the box up.
  auto box = movra::viewer::testing::answer_box(app(), window->root.path() + ".__tk__messagebox", "ok");
  NestJobController& c = make(s);
  asked = &c;
  c.start();
  follow_to_end();
  // The order matters to the user: the controls for an ended job may appear only after the result
  // was requested, even when that request fails.
  EXPECT_FALSE(terminal_when_asked);
  EXPECT_TRUE(c.terminal);
  EXPECT_EQ(c.last_status(), "COMPLETED");
  EXPECT_FALSE(window->running);
  // Only its result is asked for: no enqueue and no status request.
  ASSERT_EQ(service.log().size(), 1u);
  EXPECT_EQ(service.log()[0].path, "/api/vizadazu/jobs/" + kId + "/results");
  EXPECT_TRUE(box->shown);
  EXPECT_EQ(box->title, "Could Not Load Server Result");
}

// A window closed while its controller's worker follows the job: the worker is stopped and joined before any
// member it writes into (the job route above all) goes. Each round follows a job of its own, so a worker that
// outlived its window would show as more status requests for its job.
TEST_F(RemoteController, ClosingTheWindowWhileItsWorkerUpdatesStopsTheWorkerFirst) {
  const json running = {
      {"status", "running"},
      {"revision", 3},
      {"progress", {{"ratio", 0.4}}},
      {"route", {{"workload_family", "sheet_parts"}, {"size_tier", "large"}, {"worker_kind", "cpu"}}}};
  std::vector<std::string> paths;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Replaces the final f with 0 to 4, giving five valid ids that differ from each other and from
    // kId. Requests can thus be counted per window.
    const std::string id = kId.substr(0, kId.size() - 1) + std::to_string(round);
    const std::string status = "GET /api/vizadazu/jobs/" + id + "/status";
    service.reply("POST /api/vizadazu/jobs/" + id + "/enqueue", {ok()});
    service.reply(status, {job_reply(running)});
    json s = session();
    s["job_id"] = id;
    ViewerWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = (tmp.path() / "out").string();
    o.remote_session = s;
    o.app = &app();
    // Here the window creates and owns its controller, as it would outside the tests. Destroying
    // the window must therefore take the worker down too, with no help from TearDown.
    o.controller_factory = NestJobController::factory(hooks());
    auto w = std::make_unique<ViewerWindow>(movra::geometry::build_settings(json{{"enable_part_in_part", false}}), o);
    // The worker is in its loop: each reply's route goes into the window at once, and the next poll follows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A fourth request means that three replies have been taken in and the worker is in the middle
    // of its loop, which is the moment at which closing is risky.
    while (service.requests(status).size() < 4 && std::chrono::steady_clock::now() < deadline) {
      app().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(service.requests(status).size(), 4u);
    w.reset();
    paths.push_back(status);
  }
  // Every earlier window's worker was gone with it: none asked for its job once the window had closed.
  std::vector<size_t> seen;
  // Counts are taken after all five windows are gone. The sixth job then runs for at least four
  // polls, which gives a worker that had survived the time to ask again and raise its own count.
  for (const std::string& p : paths) seen.push_back(service.requests(p).size());
  service.reply("POST /api/vizadazu/jobs/" + kId + "/enqueue", {ok()});
  service.reply(kStatus, {job_reply(running)});
  NestJobController& c = make();
  c.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service.requests(kStatus).size() < 4 && std::chrono::steady_clock::now() < deadline) {
    app().update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(service.requests(kStatus).size(), 4u);
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(service.requests(paths[i]).size(), seen[i]) << paths[i];
}

TEST_F(RemoteController, EnqueueRefusalIsReportedOnce) {
  service.reply(kEnqueue, {Reply{500, "redis down", "text/plain"}});
  service.reply(kStatus, {Reply{503, "x", "text/plain"}});
  NestJobController& c = make();
  // Called directly, without start(), so no poll can overwrite the status text. A refusal does not
  // throw: the job is already stored on the server, and the text only says that the delivery will
  // be tried again.
  c._ensure_queue_delivery();
  app().update();
  EXPECT_EQ(text(window->status_label), "Server job is saved; Redis delivery will retry");
  EXPECT_EQ(text(window->progress_label), "4.0% " + em() + " HTTP 500: redis down");
  // The first call marks the check as done even though it failed, so the second sends nothing.
  c._ensure_queue_delivery();
  EXPECT_EQ(service.requests(kEnqueue).size(), 1u);
  NestJobController other(*window, session());
  other.stop();
  // A stopped controller leaves before it asks, and it does not set the flag either, so the check
  // does not count as done.
  other._ensure_queue_delivery();
  EXPECT_FALSE(other._queue_delivery_checked);
  EXPECT_EQ(service.requests(kEnqueue).size(), 1u);
}

TEST_F(RemoteController, WatchdogSpacingAndTexts) {
  NestJobController& c = make();
  service.reply(kHealth, {Reply{200, R"({"status":"success","queue":{"consumer_count":2,"pending_count":5}})"}});
  // Five calls within twelve seconds of the scripted clock reach the service only twice. The later
  // steps narrow the spacing down: a gap of 5 seconds asks again and one of 4 does not.
  for (double t : {0.0, 3.0, 6.0, 8.0, 12.0}) {
    clock = 1000.0 + t;
    c._handle_queued_watchdog(0.25);
  }
  EXPECT_EQ(service.requests(kHealth).size(), 2u);
  app().update();
  EXPECT_EQ(text(window->status_label), "Queued " + em() + " server worker connected; waiting for this job");
  EXPECT_EQ(window->status_label.cget("-fg"), "#35d7e8");
  // The reply has no active_consumer_count, so the plain consumer_count of 2 is shown instead.
  EXPECT_EQ(text(window->progress_label), "25.0% " + em() + " Active workers: 2 | pending queue deliveries: 5");

  // An active count of 0 wins over a consumer count of 3, so the fallback applies only when the
  // member is absent. A missing or null queue also reads as no worker. A count that is not a
  // number, or a failed request, proves nothing about the workers, so the text says only that it
  // is checking.
  const std::pair<Reply, std::string> cases[] = {
      {Reply{200, R"({"status":"success","queue":{"active_consumer_count":0,"consumer_count":3}})"},
       "Queued " + em() + " no active nesting worker detected"},
      {Reply{200, R"({"status":"success"})"}, "Queued " + em() + " no active nesting worker detected"},
      {Reply{200, R"({"status":"success","queue":null})"}, "Queued " + em() + " no active nesting worker detected"},
      {Reply{200, R"({"status":"success","queue":{"active_consumer_count":"many"}})"},
       "Queued " + em() + " checking the nesting worker"},
      {Reply{503, "later", "text/plain"}, "Queued " + em() + " checking the nesting worker"},
  };
  for (const auto& [reply, want] : cases) {
    service.reply(kHealth, {reply});
    // Five seconds are enough for the watchdog to ask again, so each case gets a request of its
    // own. With a smaller step the previous text would stay on the label.
    clock = clock + 5.0;
    c._handle_queued_watchdog(0.0);
    app().update();
    EXPECT_EQ(text(window->status_label), want) << reply.body;
  }
  EXPECT_EQ(text(window->progress_label), "0.0% " + em() + " HTTP 503: later");
  const size_t asked = service.requests(kHealth).size();
  clock = clock + 4.0;
  c._handle_queued_watchdog(0.0);
  EXPECT_EQ(service.requests(kHealth).size(), asked);
}

// ---- active-job receipt ----

TEST_F(RemoteController, ReceiptBytesAndTheStoreReadsThem) {
  movra::test::ScopedEnv tz("TZ", "UTC");
  json s = session();
  // None of these folders exist yet, so writing the receipt has to create them, including the one
  // with a non-ASCII name.
  const fs::path receipt = tmp.path() / "state" / "d\xC3\xA9" / "stage10_active_job.json";
  s["active_job_receipt"] = receipt.string();
  s["target_software"] = "LightBurn";
  NestJobController& c = make(s);
  c._write_active_receipt(kId, "req-1");
  const std::string bytes = movra::jobs::testing::slurp(receipt);
  const std::string out = fs::weakly_canonical(tmp.path() / "out").string();
  const std::string pkg = fs::weakly_canonical(tmp.path() / "pkg").string();
  // The creation time differs on each run, so the bytes are checked in two halves around it.
  // Together they pin the key order, the two-space indent and the final newline.
  const std::string prefix = "{\n  \"job_id\": \"" + kId +
                             "\",\n  \"client_request_id\": \"req-1\",\n  \"target_software\": \"LightBurn\",\n"
                             "  \"output_directory\": \"" +
                             out + "\",\n  \"local_directory\": \"" + pkg + "\",\n  \"created_at\": \"";
  ASSERT_EQ(bytes.substr(0, prefix.size()), prefix);
  const std::string rest = bytes.substr(prefix.size());
  const std::string tail = "\",\n  \"visible_ui\": \"original-vizadazu-remote-controller\"\n}\n";
  ASSERT_GE(rest.size(), tail.size());
  EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail);
  const std::string created = rest.substr(0, rest.size() - tail.size());
  // Date and time without a fraction take 19 characters (10 + 1 + 8); six digits of microseconds
  // and their point make 26. Neither length leaves room for a zone suffix.
  EXPECT_TRUE(created.size() == 19 || created.size() == 26) << created;
  EXPECT_EQ(created[10], 'T');
  const auto loaded = movra::jobs::ActiveJobReceiptStore(receipt).load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["client_request_id"], "req-1");
  // Readable by its owner only, as the client writes it.
  EXPECT_EQ(fs::status(receipt).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // No temp sibling is left beside it.
  size_t entries = 0;
  // A lock file may remain beside the receipt, so it is left out of the count; anything else would
  // be a temporary file that was not renamed or removed.
  for (const auto& e : fs::directory_iterator(receipt.parent_path()))
    if (e.path().extension() != ".lock") ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(RemoteController, ClearRemovesOnlyThisJobsReceipt) {
  json s = session();
  const fs::path receipt = tmp.path() / "state" / "stage10_active_job.json";
  s["active_job_receipt"] = receipt.string();
  NestJobController& c = make(s);
  fs::create_directories(receipt.parent_path());
  const std::string other = R"({"job_id": "DN-20261227-ffffffffffffffff"})";
  // In doubt the file stays: another job's id, an id that is not a string and text that does not
  // parse are all left byte for byte. Deleting any of them could lose the only local record of a
  // job that still runs.
  for (const std::string& kept : {other, std::string(R"({"job_id": 5})"), std::string("{not json")}) {
    std::ofstream(receipt, std::ios::binary) << kept;
    c._clear_active_receipt();
    EXPECT_EQ(movra::jobs::testing::slurp(receipt), kept);
  }
  c._write_active_receipt(kId, "r");
  c._clear_active_receipt();
  EXPECT_FALSE(fs::exists(receipt));
  c._clear_active_receipt();  // nothing there: nothing happens
  // A job this one replaced (one waiting for its review, say) is the receipt again once this one is cleared.
  const std::string earlier = "DN-20261227-eeeeeeeeeeeeeeee";
  // The receipt behaves like a small stack here: writing this job's entry keeps the earlier one,
  // and clearing brings it back with its other members, not just its id.
  movra::jobs::ActiveJobReceiptStore(receipt).save({{"job_id", earlier}, {"output_directory", "/o"}});
  c._write_active_receipt(kId, "r");
  c._clear_active_receipt();
  const auto back = movra::jobs::ActiveJobReceiptStore(receipt).load();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["job_id"], earlier);
  EXPECT_EQ((*back)["output_directory"], "/o");
  fs::remove(receipt);
  json none = session();
  // Without a receipt path in the session, writing does nothing. The file was removed just before,
  // so its absence afterwards proves it.
  NestJobController bare(*window, none);
  bare._write_active_receipt(kId, "r");
  EXPECT_FALSE(fs::exists(receipt.parent_path() / "stage10_active_job.json"));
}

TEST_F(RemoteController, CancelledJobClearsItsReceipt) {
  json s = session();
  const fs::path receipt = tmp.path() / "state" / "stage10_active_job.json";
  s["active_job_receipt"] = receipt.string();
  service.reply(kStatus, {job_reply({{"revision", 4}, {"status", "CANCELLED"}})});
  NestJobController& c = make(s);
  // The test writes the receipt itself, so there is something for the end of the job to clear; the
  // assertion after it keeps the final check from passing on a file that never existed.
  c._write_active_receipt(kId, "r");
  ASSERT_TRUE(fs::exists(receipt));
  c.start();
  follow_to_end();
  EXPECT_FALSE(fs::exists(receipt));
}

// ---- elapsed clock and CPU line ----

TEST(RemoteTimestamps, ParserTable) {
  const double base = 1798329600.0;  // 2026-12-27T00:00:00Z
  // Worked from base: 01:02:03 adds 3600 + 120 + 3 = 3723 seconds. An offset of +01:00 means the
  // local time is ahead of UTC, so 3600 is subtracted; -00:30 adds 1800. Text without a zone is
  // read as UTC, outer spaces are ignored, and a day that does not exist, such as 31 February,
  // gives no value.
  const std::vector<std::pair<json, std::optional<double>>> cases = {
      {"2026-12-27", base},
      {" 2026-12-27T01:02:03Z ", base + 3723},
      {"2026-12-27T01:02:03.25+01:00", base + 3723.25 - 3600},
      {"2026-12-27T01:02", base + 3720},
      {"2026-12-27T01:02:03-00:30", base + 3723 + 1800},
      {"2026-02-31T00:00:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    const auto got = NestJobController::_parse_utc_timestamp(value);
    // This must be an assertion that ends the test, since the value is dereferenced next.
    ASSERT_EQ(got.has_value(), want.has_value()) << value;
    if (want) {
      EXPECT_NEAR(*got, *want, 1e-6) << value;
    }
  }
}

TEST_F(RemoteController, ElapsedFollowsServerTimeAndNeverGoesBack) {
  // The present is fixed at 00:01:40 UTC on that day, so each expected span can be worked out by
  // hand.
  const double utc = 1798329600.0 + 100.0;
  RemoteControllerHooks h = hooks();
  h.utc_now = [utc] { return utc; };
  controller = std::make_unique<NestJobController>(*window, session(), h);
  NestJobController& d = *controller;
  // Started at 00:00:40 and now 00:01:40 makes 60 seconds. The window has its own clock, so its
  // start is moved back until the difference is the same; the half second of tolerance covers the
  // real time that passes between the two readings.
  d._sync_elapsed_from_job({{"status", "RUNNING"}, {"timestamps", {{"started_at_utc", "2026-12-27T00:00:40Z"}}}});
  EXPECT_NEAR(d._last_server_elapsed_seconds, 60.0, 1e-6);
  const double started = *window->search_started_at.load();
  EXPECT_NEAR(window->now() - started, 60.0, 0.5);
  // A terminal record ends at its completion time; a shorter span never moves the clock back.
  d._sync_elapsed_from_job(
      {{"status", "completed"},
       {"timestamps", {{"queued_at_utc", "2026-12-27T00:00:00Z"}, {"completed_at_utc", "2026-12-27T00:01:30Z"}}}});
  // From 00:00:00 to 00:01:30 is 90 seconds. Measuring up to the present would have given 100, so
  // the completion time was used.
  EXPECT_NEAR(d._last_server_elapsed_seconds, 90.0, 1e-6);
  // This start would give only 10 seconds, so the 90 already shown must stay.
  d._sync_elapsed_from_job({{"status", "RUNNING"}, {"timestamps", {{"started_at_utc", "2026-12-27T00:01:30Z"}}}});
  EXPECT_NEAR(d._last_server_elapsed_seconds, 90.0, 1e-6);
  // An unreadable start is not passed over for the next key.
  d._sync_elapsed_from_job({{"timestamps", {{"started_at_utc", "soon"}, {"created_at_utc", "2026-12-26"}}}});
  EXPECT_NEAR(d._last_server_elapsed_seconds, 90.0, 1e-6);
}

TEST_F(RemoteController, CpuWorkersLineShowsTheEffectiveCount) {
  NestJobController& c = make();
  // Two lines match on purpose: only the first may be rewritten, so the 9 has to survive.
  window->settings_stats_label.configure("-text", "Sheets      2\nCPU workers      8\nCPU workers      9");
  // A count given as text is accepted when it reads as a number. The two calls after it, with a
  // word and with zero, must leave the 3 in place and not clear or reset the line.
  c._sync_cpu_coordination({{"stage12_cpu_coordination", {{"effective_worker_count", "3"}}}});
  c._sync_cpu_coordination({{"stage12_cpu_coordination", {{"effective_worker_count", "many"}}}});
  c._sync_cpu_coordination({{"stage12_cpu_coordination", {{"effective_worker_count", 0}}}});
  app().update();
  EXPECT_EQ(text(window->settings_stats_label), "Sheets      2\nCPU workers      3\nCPU workers      9");
}

// ---- user actions and terminal controls ----

TEST_F(RemoteController, CancelAsksFirstAndCloseAsksWhileRunning) {
  NestJobController& c = make();
  const std::string box = window->root.path() + ".__tk__messagebox";
  // Declining leaves no trace: the flag stays clear and the worker would go on as before.
  auto no = movra::viewer::testing::answer_box(app(), box, "no");
  c.request_cancel();
  EXPECT_TRUE(no->shown);
  EXPECT_EQ(no->title, "Cancel server job");
  EXPECT_EQ(no->message, "Cancel this Stage 10 server job safely?");
  EXPECT_FALSE(c.cancel_requested.is_set());
  auto yes = movra::viewer::testing::answer_box(app(), box, "yes");
  c.request_cancel();
  // Agreeing only sets the flag and updates the window. The request itself is the worker's task,
  // as the cancellation test shows, so the Tk thread does not wait for the network.
  EXPECT_TRUE(c.cancel_requested.is_set());
  EXPECT_EQ(window->cancel_button.cget("-state"), "disabled");
  EXPECT_EQ(text(window->cancel_button), "Cancellation requested");
  EXPECT_EQ(text(window->status_label), "Requesting safe server cancellation...");

  auto keep = movra::viewer::testing::answer_box(app(), box, "no");
  EXPECT_FALSE(c.confirm_close());
  EXPECT_EQ(keep->title, "Close Zudi Doda");
  EXPECT_EQ(keep->message,
            "Close only this window?\n\nThe durable server job will continue. Movra can recover it later.");
  c.terminal = true;
  EXPECT_TRUE(c.confirm_close());  // no question once the job has ended
}

// follow_to_end() has run every posted step by the time these checks are made. If a late status
// update were handled after the terminal step, it would put back the running state and fail here.
TEST_F(RemoteController, TerminalControlsComeLast) {
  service.reply(kStatus, {job_reply({{"revision", 1}, {"status", "FAILED"}})});
  make().start();
  follow_to_end();
  EXPECT_EQ(window->cancel_button.cget("-state"), "disabled");
  EXPECT_EQ(text(window->cancel_button), "Cancel Server Job");
  EXPECT_EQ(window->restart_button.cget("-state"), "normal");
  EXPECT_EQ(text(window->restart_button), "Run with Applied Settings\nStart a new global optimization");
  EXPECT_EQ(window->review_holes_button.cget("-state"), "disabled");
  EXPECT_FALSE(window->running);
}

// ---- saved hole decisions ----

TEST_F(RemoteController, SavedDecisionsAnswerACoveredReviewOnly) {
  const std::string review = "GET /api/vizadazu/jobs/" + kId + "/hole-review";
  const std::string answer = "POST /api/vizadazu/jobs/" + kId + "/hole-review";
  auto review_reply = [](long long revision, const json& items) {
    return Reply{200,
                 json{{"status", "success"}, {"review", {{"request_revision", revision}, {"items", items}}}}.dump()};
  };
  // Only candidate holes need a saved decision: 0:9 is already settled by the server, and an entry
  // that is not an object is skipped. The key 07:4, with its leading zero, does not hold up the
  // answer when 4 is saved under part 7.
  const json items = json::array({{{"key", "7:3"}, {"role", "candidate_hole"}},
                                  {{"key", "12:1"}, {"role", "candidate_hole"}},
                                  {{"key", "0:9"}, {"role", "usable_hole"}},
                                  "noise",
                                  {{"key", "07:4"}, {"role", "candidate_hole"}}});
  NestJobController& c = make();
  // No saved decisions: nothing is asked.
  EXPECT_FALSE(c._submit_saved_hole_decisions(3));
  // Without saved decisions the answer is known at once, so not even the review is fetched.
  EXPECT_TRUE(service.log().empty());

  movra::geometry::save_design_overrides(
      svg,
      nlohmann::ordered_json{{"7", {{"3", "usable_hole"}, {"4", "ignored_internal"}}}, {"12", {{"1", "usable_hole"}}}});
  service.reply(review, {review_reply(2, items)});
  // The server's review is at revision 2 while the job asked about 3. Decisions must not be sent
  // for a set of holes other than the one in question.
  EXPECT_FALSE(c._submit_saved_hole_decisions(3));  // another revision
  json undecided = items;
  // One candidate without a saved decision is enough to hold back the whole answer, since a
  // partial one would decide 12:2 without the user.
  undecided.push_back({{"key", "12:2"}, {"role", "candidate_hole"}});
  service.reply(review, {review_reply(3, undecided)});
  EXPECT_FALSE(c._submit_saved_hole_decisions(3));
  EXPECT_TRUE(service.requests(answer).empty());

  service.reply(review, {review_reply(3, items)});
  service.reply(answer, {ok()});
  EXPECT_TRUE(c._submit_saved_hole_decisions(3));
  ASSERT_EQ(service.requests(answer).size(), 1u);
  // The keys are sorted as text, which puts 12:1 before 7:3. Since something is selected,
  // confirm_all_ignored is false; the follow-loop test shows the opposite case.
  EXPECT_EQ(service.requests(answer)[0].body,
            R"({"request_revision": 3, "selected_usable_keys": ["12:1", "7:3"], "confirm_all_ignored": false})");
  // Recording the revision keeps the loop from opening a dialog for a review that has just been
  // answered.
  EXPECT_EQ(c.last_review_revision, 3);
  app().update();
  EXPECT_EQ(text(window->status_label), "Confirmed holes applied " + em() + " server nesting resumed");
  EXPECT_EQ(text(window->progress_label), "18.4% " + em() + " 2 approved usable hole(s)");
}

TEST_F(RemoteController, FollowLoopAnswersFromSavedDecisionsAndPollsAtOnce) {
  movra::geometry::save_design_overrides(svg, nlohmann::ordered_json{{"7", {{"3", "ignored_internal"}}}});
  service.reply(
      "GET /api/vizadazu/jobs/" + kId + "/hole-review",
      {Reply{200, json{{"status", "success"},
                       {"review", {{"request_revision", 3}, {"items", {{{"key", "7:3"}, {"role", "candidate_hole"}}}}}}}
                      .dump()}});
  service.reply("POST /api/vizadazu/jobs/" + kId + "/hole-review", {ok()});
  service.reply(
      kStatus,
      {job_reply({{"revision", 8}, {"status", "NEEDS_HOLE_REVIEW"}, {"hole_review", {{"request_revision", 3}}}}),
       job_reply({{"revision", 9}, {"status", "FAILED"}})});
  make().start();
  follow_to_end();
  // Revision 8 was read, yet the second poll does not wait for a newer one. After an answered
  // review the loop pauses 0.2 seconds and asks for the state as it is, so the resumed job shows
  // up quickly.
  EXPECT_EQ(status_targets(), (std::vector<std::string>{"wait_seconds=0", "wait_seconds=0"}));
  const auto posts = service.requests("POST /api/vizadazu/jobs/" + kId + "/hole-review");
  ASSERT_EQ(posts.size(), 1u);
  // With nothing selected, confirm_all_ignored has to be true: it tells the server that the empty
  // list is a decision and not an omission.
  EXPECT_EQ(posts[0].body, R"({"request_revision": 3, "selected_usable_keys": [], "confirm_all_ignored": true})");
  EXPECT_EQ(slept(), (std::vector<double>{0.2}));
}

// ---- the visual hole review and the rerun reply, against scripted replies ----

namespace {

// Answers every message box below `box` with OK and keeps what each showed.
struct BoxCounter {
  std::vector<std::pair<std::string, std::string>> seen;  // title, message
  // Shared so that a pending timer can find out whether the function still exists. The function
  // holds only a weak pointer to itself, since a shared one would keep it alive for ever.
  std::shared_ptr<std::function<void()>> poll = std::make_shared<std::function<void()>>();
  BoxCounter(movra::tk::App& a, const std::string& box) {
    *poll = [this, &a, box, p = std::weak_ptr<std::function<void()>>(poll)] {
      if (movra::tk::winfo_exists(a, box)) {
        seen.emplace_back(a.call({"wm", "title", box}), a.call({box + ".msg", "cget", "-text"}));
        a.call({box + ".ok", "invoke"});
      }
      // A timer fires once, so each run schedules the next. Timers also fire while a message box
      // waits in its own event loop, which is how the box gets answered from the thread it blocks.
      a.after(20, [p] {
        if (auto f = p.lock(); f && *f) (*f)();
      });
    };
    a.after(20, [p = std::weak_ptr<std::function<void()>>(poll)] {
      if (auto f = p.lock(); f && *f) (*f)();
    });
  }
  // A timer may still be waiting when this object goes, and the function captured this. Emptying
  // it makes the late timer do nothing instead of writing into a destroyed list.
  ~BoxCounter() { *poll = nullptr; }
};

Reply review_reply(const char* member, const json& body) {
  return Reply{200, json{{"status", "success"}, {member, body}}.dump()};
}

}  // namespace

TEST_F(RemoteController, ReviewFailuresBeforeTheDialogArePacedAndShowOneBox) {
  const std::string base = "GET /api/vizadazu/jobs/" + kId + "/hole-review";
  service.reply(base, {review_reply("review", {{"request_revision", 3}, {"items", json::array()}})});
  // The geometry claims revision 4 while the review is at 3, so each attempt fails after two
  // requests and before any dialog opens.
  service.reply(base + "/geometry", {review_reply("geometry", {{"request_revision", 4}})});
  std::vector<Reply> polls(
      24, job_reply({{"revision", 8}, {"status", "NEEDS_HOLE_REVIEW"}, {"hole_review", {{"request_revision", 3}}}}));
  polls.push_back(job_reply({{"revision", 9}, {"status", "FAILED"}}));
  service.reply(kStatus, polls);
  // Only the worker writes the clock in this test, so reading and then storing it cannot lose a
  // step. Some 24 pauses move it by about 4.8 seconds.
  on_sleep = [this] { clock = clock + 0.2; };
  BoxCounter boxes(app(), window->root.path() + ".__tk__messagebox");
  make().start();
  follow_to_end();
  for (int i = 0; i < 20; ++i) app().update();
  // Restarted after 1.25 s, then 2.5 s, ... of the loop's clock: a few attempts, not one per poll.
  const size_t attempts = service.requests(base).size();
  // With gaps of 1.25, 2.5 and 3.75 seconds, attempts fall at about 0, 1.25 and 3.75, and the next
  // at 7.5 is out of reach. That makes three; the range allows for the timing between the threads.
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 4u);
  // The dialog was never reached, so the revision does not count as reviewed and the loop may try
  // again. The box, in contrast, appears only for the first failure, or the user would have to
  // dismiss one per attempt.
  EXPECT_EQ(controller->last_review_revision, 0);
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0],
            (std::pair<std::string, std::string>{"Server Hole Review Failed", "Hole-review revision mismatch."}));
}

TEST_F(RemoteController, ReviewNamingAnUnknownPartFailsInTheDialogStep) {
  const std::string base = "GET /api/vizadazu/jobs/" + kId + "/hole-review";
  service.reply(
      base,
      {review_reply(
          "review",
          {{"request_revision", 3},
           {"items", {{{"key", "99:1"}, {"shape_id", 99}, {"contour_source", 1}, {"role", "material_island"}}}}})});
  service.reply(base + "/geometry", {review_reply("geometry", {{"request_revision", 3}})});
  service.reply(
      kStatus,
      {job_reply({{"revision", 8}, {"status", "NEEDS_HOLE_REVIEW"}, {"hole_review", {{"request_revision", 3}}}}),
       job_reply({{"revision", 9}, {"status", "FAILED"}})});
  BoxCounter boxes(app(), window->root.path() + ".__tk__messagebox");
  make().start();
  follow_to_end();
  for (int i = 0; i < 20; ++i) app().update();
  EXPECT_EQ(controller->last_review_revision, 3);  // the dialog step ended: not reopened by the loop
  EXPECT_EQ(service.requests(base).size(), 1u);
  EXPECT_TRUE(service.requests("POST /api/vizadazu/jobs/" + kId + "/hole-review").empty());
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].second, "Server review references unknown local shape 99.");
  EXPECT_FALSE(controller->review_open);
}

TEST_F(RemoteController, RerunReplyWithoutAUsableJobIdEndsTheAttempt) {
  // The rerun reads this manifest from beside the drawing; its counts and sheet size are those of
  // kJob.
  std::ofstream(tmp.path() / "pkg" / "source_manifest.json")
      << R"({"expected_part_count":2,"design_count":2,"sheet":{"width_mm":500,"height_mm":400}})";
  struct Case {
    json job;
    std::string message;
  };
  // No usable id, a job that is not an object, and an id of the wrong form. The last one has its
  // own message, because an id was returned but may not be used in a path.
  for (const Case& k : {Case{{{"job_id", ""}}, "Server did not return the fresh nesting job ID."},
                        Case{json::array(), "Server did not return the fresh nesting job ID."},
                        Case{{{"job_id", "../../etc"}}, "Invalid Stage 10 job ID."}}) {
    SCOPED_TRACE(k.message);
    service.reply("POST /api/vizadazu/jobs", {Reply{201, json{{"status", "success"}, {"job", k.job}}.dump()}});
    NestJobController& c = make();
    // A rerun is accepted only for a job that has ended, so the flag is set by hand in place of
    // following one to its end.
    c.terminal = true;
    auto seen = movra::viewer::testing::answer_box(app(), window->root.path() + ".__tk__messagebox", "ok");
    c.request_rerun();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen->shown && std::chrono::steady_clock::now() < until) {
      app().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->title, "Could Not Rerun Server Job");
    EXPECT_EQ(seen->message, k.message);
    EXPECT_EQ(text(window->status_label), "Could not start a new server job: " + k.message);
    // After the failure the controller still stands for the old, ended job, so its result stays
    // reachable and another rerun can be tried.
    EXPECT_EQ(c.job_id, kId);
    EXPECT_TRUE(c.terminal);
    // The id must be checked before the upload address is built from it; otherwise the inputs
    // would go to a path chosen by the reply.
    EXPECT_TRUE(service.requests("POST /api/vizadazu/jobs/../../etc/inputs").empty());
    // Acquiring succeeds only if the failed attempt gave the lock back; if it had not, each later
    // rerun would be ignored. The test releases it again at once.
    EXPECT_TRUE(c._rerun_lock.try_acquire());  // free again
    c._rerun_lock.release();
    controller.reset();
  }
}

TEST_F(RemoteController, ClosedReviewWaitsForTheButtonAndABusyOrEndedReviewDoesNothing) {
  const std::string base = "GET /api/vizadazu/jobs/" + kId + "/hole-review";
  const movra::geometry::Shape& part = window->parts()[0];
  // The drawing has no holes, so the outer contour of the first part is offered as the candidate.
  // Its ids are read from the window and not written out, because the loader assigns them.
  const std::string key = std::to_string(part.id) + ":" + std::to_string(part.outer->source);
  service.reply(base, {review_reply("review", {{"request_revision", 3},
                                               {"items",
                                                {{{"key", key},
                                                  {"shape_id", part.id},
                                                  {"contour_source", part.outer->source},
                                                  {"role", "candidate_hole"},
                                                  {"role_reason", "server says so"}}}}})});
  service.reply(base + "/geometry", {review_reply("geometry", {{"request_revision", 3}})});
  std::vector<Reply> polls(
      6, job_reply({{"revision", 8}, {"status", "NEEDS_HOLE_REVIEW"}, {"hole_review", {{"request_revision", 3}}}}));
  service.reply(kStatus, polls);
  // Plays the user: every review dialog that opens is closed by its close box. Notes the status texts shown.
  int dialogs = 0;
  std::vector<std::pair<std::string, std::string>> shown;
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [&, poll] {
    const std::pair<std::string, std::string> now{text(window->status_label), text(window->progress_label)};
    // Only changes are recorded, so the same pair of texts never stands twice in a row. The check
    // on the end of the list below depends on this.
    if (shown.empty() || shown.back() != now) shown.push_back(now);
    std::function<void(const std::string&)> walk = [&](const std::string& root) {
      for (const std::string& w : app().call_list({"winfo", "children", root})) {
        if (app().call({"winfo", "class", w}) == "Toplevel" &&
            app().call({"wm", "title", w}) == "Confirm usable holes") {
          ++dialogs;
          // Runs the handler registered for the close box, as a window manager would. The walk
          // returns at once afterwards, because the handler may destroy the widgets it was
          // listing.
          app().call({"uplevel", "#0", app().call({"wm", "protocol", w, "WM_DELETE_WINDOW"})});
          return;
        }
        walk(w);
      }
    };
    walk(".");
    // The function holds a shared pointer to itself and would never be freed; the assignment of
    // nullptr at the end of the test breaks that circle, and the check inside the timer covers a
    // call that is still pending then.
    app().after(20, [poll] {
      if (*poll) (*poll)();
    });
  };
  app().after(20, [poll] { (*poll)(); });
  // The loop's pause between polls is long enough for the sampling above to see each status.
  on_sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); };
  NestJobController& c = make();
  c.start();
  // A timeout is not reported here; the checks after each call show whether the condition was met.
  // The extra updates run steps posted just as it became true.
  const auto run_until = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until) {
      app().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 5; ++i) app().update();
  };
  run_until([&] { return service.requests(kStatus).size() >= 6; });
  EXPECT_EQ(dialogs, 1);  // the loop does not reopen a review closed for the same revision
  EXPECT_EQ(service.requests(base).size(), 1u);
  EXPECT_EQ(c.last_review_revision, 3);
  const std::pair<std::string, std::string> reopen{
      "Hole review is still waiting",
      "18.4% " + em() + " Click Settings / Review Holes to reopen the original review window"};
  const auto said = std::find(shown.begin(), shown.end(), reopen);
  ASSERT_NE(said, shown.end());
  // The polls that follow, the job still waiting, keep saying how to reopen it.
  EXPECT_EQ(std::vector(said, shown.end()), std::vector{reopen});
  // The role and its reason came from the server and were copied onto the local part before the
  // dialog opened. Closing it keeps them and sends no answer.
  EXPECT_EQ(part.outer->role, "candidate_hole");
  EXPECT_EQ(part.outer->role_reason, "server says so");
  EXPECT_TRUE(service.requests("POST /api/vizadazu/jobs/" + kId + "/hole-review").empty());

  // The review button opens it again.
  ASSERT_EQ(window->review_holes_button.cget("-state"), "normal");
  window->review_holes_button.call({"invoke"});
  // Waits for review_open as well as for the dialog count, since the count goes up before the flow
  // has finished and let go of its lock.
  run_until([&] { return dialogs == 2 && !c.review_open; });
  EXPECT_EQ(dialogs, 2);
  EXPECT_EQ(service.requests(base).size(), 2u);

  // A review already running, or an ended job: nothing is fetched.
  {
    // The test holds the lock on the same thread that calls the flow. The flow must therefore only
    // try the lock and give up; waiting for it would hang here.
    std::lock_guard busy(c._review_lock);
    c._run_hole_review_flow();
  }
  c.terminal = true;
  c._run_hole_review_flow();
  EXPECT_EQ(service.requests(base).size(), 2u);
  *poll = nullptr;
}

// Such a step is posted to the Tk thread and its caller waits until it has run. Called from the Tk
// thread itself it would wait for a loop that cannot turn, so it is refused at once.
TEST_F(RemoteController, HandOffStepsRefuseToWaitOnTheTkThread) {
  const std::string body = R"({"revision": 1, "sheets": []})";
  service.reply("GET /api/vizadazu/jobs/" + kId + "/live-snapshot", {Reply{200, body}});
  NestJobController& c = make();
  try {
    // Hash and size match the body, so the download is accepted and the refusal can only come from
    // the hand-over step.
    c._hydrate_live_snapshot(
        {{"revision", 1}, {"sha256", movra::common::sha256_hex(body)}, {"size_bytes", body.size()}});
    ADD_FAILURE() << "no refusal";
  } catch (const NestJobControllerError& e) {
    EXPECT_EQ(std::string(e.what()), "This step cannot wait on the Tk thread.");
  }
  // Neither side may count the revision as shown, or the snapshot would be skipped when it is
  // offered again.
  EXPECT_EQ(window->local_run.last_snapshot_revision, 0);
  EXPECT_EQ(c.last_live_snapshot_revision, 0);
}

TEST_F(RemoteController, RerunIgnoredWhileRunningAndEndedQuietlyByAClosingWindow) {
  std::ofstream(tmp.path() / "pkg" / "source_manifest.json")
      << R"({"expected_part_count":2,"design_count":2,"sheet":{"width_mm":500,"height_mm":400}})";
  const std::string fresh = "DN-20261227-00000000000000fe";
  service.reply("POST /api/vizadazu/jobs",
                {Reply{201, json{{"status", "success"}, {"job", {{"job_id", fresh}}}}.dump()}});
  service.reply("POST /api/vizadazu/jobs/" + fresh + "/inputs", {ok()});
  NestJobController& c = make();
  // Enabled by hand so that a rerun which wrongly went ahead and locked the settings would be
  // visible.
  window->part_in_part_checkbox.configure("-state", "normal");
  c.request_rerun();  // the job has not ended: nothing happens
  EXPECT_TRUE(service.requests("POST /api/vizadazu/jobs").empty());
  EXPECT_EQ(window->part_in_part_checkbox.cget("-state"), "normal");
  EXPECT_NE(text(window->status_label), "Submitting a fresh Stage 10 server job with applied settings...");

  c.terminal = true;
  c.request_rerun();
  // The Tk thread is not run here, so the worker waits for its switch-over step until the window closes.
  for (int i = 0; i < 2000 && service.requests("POST /api/vizadazu/jobs/" + fresh + "/inputs").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(service.requests("POST /api/vizadazu/jobs/" + fresh + "/inputs").size(), 1u);
  // Gives the worker time to get from the finished upload to its wait for the Tk thread; the
  // service sees the request slightly before the worker sees the reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The worker is waiting for a Tk step that will not run, because this thread is about to block
  // in the join. Only the stop event can wake it, so it has to be set first; in the other order
  // the test would hang.
  c.stop_event.set();
  c._join_workers();
  EXPECT_FALSE(c.thread.joinable());  // no follow loop was started
  EXPECT_TRUE(c._rerun_lock.try_acquire());
  c._rerun_lock.release();
  // Runs whatever the worker had posted, so an error text would have reached the label by now. A
  // closing window is not a failure and must not be reported as one.
  for (int i = 0; i < 10; ++i) app().update();
  EXPECT_NE(text(window->status_label).rfind("Could not start a new server job: ", 0), 0u);
}

TEST_F(RemoteController, AViewersClearNeverTakesTheClientsNewerReceipt) {
  json s = session();
  const fs::path receipt = tmp.path() / "state" / "stage10_active_job.json";
  s["active_job_receipt"] = receipt.string();
  NestJobController& c = make(s);
  const movra::jobs::ActiveJobReceiptStore store(receipt);
  const std::string other = "DN-20261227-00000000000000c1";
  // Both orders must end with the client's entry. If the save comes first, the clear finds another
  // job's id and leaves it; if the clear comes first, the save follows it. A clear that checked
  // and then deleted in two separate steps could remove an entry saved in between; many rounds
  // give that gap a chance to show.
  for (int round = 0; round < 100; ++round) {
    c._write_active_receipt(kId, "req-viewer");
    // The client records its own job while the viewer clears its ended one.
    std::thread client([&] { store.save({{"job_id", other}, {"client_request_id", "req-client"}}); });
    std::thread viewer([&] { c._clear_active_receipt(); });
    client.join();
    viewer.join();
    // Both threads have been joined, so this reads the final state and not one between the two
    // writes.
    const auto loaded = store.load();
    ASSERT_TRUE(loaded) << "round " << round;
    ASSERT_EQ((*loaded)["client_request_id"], "req-client") << "round " << round;
  }
}
