// A service killed while a job runs: the next start on the same folder retries it until its attempts are spent.
#include <gtest/gtest.h>
#include <signal.h>

#include "job_fixture.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"

namespace movra::service::testing {
namespace {

const std::string EXE = std::string(MOVRA_BINARY_DIR) + "/service/movra-service";

struct Child {
  explicit Child(const fs::path& data) {
    port = movra::test::free_loopback_port();
    platform::SpawnOptions quiet;
    quiet.quiet = true;
    pid = platform::spawn_process(
        {EXE, "--listen", "127.0.0.1:" + std::to_string(port), "--data", data.string(), "--test-hooks"}, quiet);
    for (int i = 0; i < 200 && !movra::test::loopback_port_accepting(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  void kill9() {
    ::kill(pid, SIGKILL);
    platform::wait_process(pid);
    pid = 0;
  }
  ~Child() {
    if (pid) {
      ::kill(pid, SIGTERM);
      platform::wait_process(pid);
    }
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
  ordered_json record(const std::string& id) {
    auto r = client().Get("/api/vizadazu/jobs/" + id, key_headers());
    return ordered_json::parse(r->body)["job"];
  }
  ordered_json wait_for(const std::string& id, const std::string& status) {
    ordered_json rec = record(id);
    for (int i = 0; i < 40 && rec["status"] != status; ++i) {
      auto r = client().Get("/api/vizadazu/jobs/" + id + "/status?wait_seconds=1&after_revision=" +
                                std::to_string(rec["revision"].get<long long>()),
                            key_headers());
      rec = ordered_json::parse(r->body)["job"];
    }
    return rec;
  }
  std::string submit(long long max_attempts, const std::string& request_id) {
    ordered_json body = {{"client_request_id", request_id},
                         {"sheet_width_mm", 300},
                         {"sheet_height_mm", 200},
                         {"expected_part_count", 2},
                         {"design_count", 1},
                         {"settings", {{"quick_nest", true}}},
                         {"max_attempts", max_attempts},
                         {"test_course", {{"hold_ms", 60000}, {"hold_attempts", 1}}}};
    auto c = client();
    auto r = c.Post("/api/vizadazu/jobs", key_headers(), body.dump(), "application/json");
    const std::string id = ordered_json::parse(r->body)["job"]["job_id"];
    httplib::MultipartFormDataItems items = {
        {"auto_enqueue", "true", "", ""},
        {"source_svg", package_svg(300, 200, {{40, 30}, {40, 30}}), "input.svg", "image/svg+xml"},
        {"source_manifest", "{}", "source_manifest.json", "application/json"},
        {"client_job", "{}", "job.json", "application/json"}};
    c.Post("/api/vizadazu/jobs/" + id + "/inputs", key_headers(), items);
    return id;
  }
  int port = 0;
  pid_t pid = 0;
};

TEST(ServiceJobRestart, KilledDuringRunningRetriesAndFailsOnceAttemptsAreSpent) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  {
    ServiceStore store(data);
    KeyUpdate u;
    u.tokens = 10;
    store.upsert_key(KEY, u);
  }
  std::string retried, spent;
  long long revision_before = 0;
  {
    Child first(data);
    retried = first.submit(2, "request-restart-retry");
    const ordered_json running = first.wait_for(retried, "RUNNING");
    ASSERT_EQ(running["status"], "RUNNING") << running.dump();
    EXPECT_EQ(running["attempt"]["number"], 1);
    revision_before = running["revision"];
    first.kill9();
  }
  {
    Child second(data);
    const ordered_json done = second.wait_for(retried, "COMPLETED");
    ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
    EXPECT_EQ(done["attempt"]["number"], 2);
    EXPECT_GT(done["revision"].get<long long>(), revision_before + 2);
    spent = second.submit(1, "request-restart-spent");
    ASSERT_EQ(second.wait_for(spent, "RUNNING")["status"], "RUNNING");
    second.kill9();
  }
  Child third(data);
  const ordered_json failed = third.record(spent);
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_NE(failed["error"]["message"].get<std::string>().find("No attempts are left"), std::string::npos)
      << failed.dump();
  EXPECT_EQ(third.record(retried)["status"], "COMPLETED");
}

}  // namespace
}  // namespace movra::service::testing
