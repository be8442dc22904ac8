// The initial job status snapshot against a scripted loopback server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "client/zudidoda/viewer_session.hpp"

using movra::client::fetch_initial_job_status;
using nlohmann::json;

namespace {

// Tests run the status fetch against a real HTTP server on a free loopback port and check the
// optional it returns. A test scripts the reply with answer() before it fetches; the handler, on a
// server thread, records the request and sends that reply. One mutex guards the reply and the
// recorded strings, while the delay and request count are atomics.
constexpr const char* kJob = "DN-20260101-0123456789abcdef";

struct ScriptedServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  int status = 200;
  std::string body;
  std::atomic<int> delay_ms{0};
  std::atomic<int> requests{0};
  std::string last_path, last_query, last_key, last_hwid;

  ScriptedServer() {
    server.Get(R"(/api/vizadazu/jobs/([^/]+)/status)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      // Sleeps before taking the lock, so a delayed reply does not block answer() meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
      std::lock_guard<std::mutex> hold(mutex);
      last_path = req.path;
      last_query = req.get_param_value("wait_seconds");
      last_key = req.get_header_value("x-api-key");
      last_hwid = req.get_header_value("x-hwid");
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Binding comes before the thread starts, so the port api() needs is already known.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    // Stopping first makes listen_after_bind return; join would otherwise wait forever.
    server.stop();
    thread.join();
  }
  void answer(int s, const std::string& b) {
    std::lock_guard<std::mutex> hold(mutex);
    status = s;
    body = b;
  }
  std::string api() const { return "http://127.0.0.1:" + std::to_string(port) + "/api"; }
};

}  // namespace

TEST(ViewerInitialStatus, OneRequestWithBothHeadersGivesTheJobWhole) {
  ScriptedServer srv;
  srv.answer(200, R"({"job": {"status": "RUNNING", "unknown_member": [1, {"x": "é"}]}, "other": 1})");
  // The extra "//" must not reach the request: the path checked below has single slashes.
  const auto job = fetch_initial_job_status(srv.api() + "//", kJob, "key-1", "hw-1");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(*job, json::parse(R"({"status": "RUNNING", "unknown_member": [1, {"x": "é"}]})"));
  EXPECT_EQ(srv.requests.load(), 1);
  std::lock_guard<std::mutex> hold(srv.mutex);  // written on the server's thread
  EXPECT_EQ(srv.last_path, std::string("/api/vizadazu/jobs/") + kJob + "/status");
  EXPECT_EQ(srv.last_query, "0");
  EXPECT_EQ(srv.last_key, "key-1");
  EXPECT_EQ(srv.last_hwid, "hw-1");
}

TEST(ViewerInitialStatus, AnswersThatGiveNone) {
  ScriptedServer srv;
  // The last two rows have a job object, yet give none: byte 0xFF is never valid UTF-8, and the
  // other comes with a 404.
  const std::pair<int, std::string> cases[] = {
      {200, R"({"job": null})"},
      {200, R"({"job": "x"})"},
      {200, R"({"job": []})"},
      {200, R"({"other": {}})"},
      {200, R"([{"job": {}}])"},
      {200, "not json"},
      {200, "{\"job\": {\"a\": \"\xFF\"}}"},
      {404, R"({"job": {"status": "RUNNING"}})"},
  };
  for (const auto& [status, body] : cases) {
    SCOPED_TRACE(body);
    srv.answer(status, body);
    EXPECT_FALSE(fetch_initial_job_status(srv.api(), kJob, "k", "h").has_value());
  }
}

TEST(ViewerInitialStatus, NoServiceOrAnIdOfAnotherFormGivesNoneWithoutARequest) {
  ScriptedServer srv;
  srv.answer(200, R"({"job": {}})");
  EXPECT_FALSE(fetch_initial_job_status(srv.api(), "../../etc", "k", "h").has_value());
  EXPECT_EQ(srv.requests.load(), 0);
  // Two ways to lack a service: a loopback port where no listener is expected, then a host under
  // .invalid, which is reserved and does not resolve.
  EXPECT_FALSE(fetch_initial_job_status("http://127.0.0.1:1/api", kJob, "k", "h").has_value());
  EXPECT_FALSE(fetch_initial_job_status("http://example.invalid/api", kJob, "k", "h").has_value());
}
