// The real movra-service as a child process: an orderly stop spends no attempt of the job it cuts short, and
// the data folder stays locked however its lock file is treated.
#include <gtest/gtest.h>
#include <signal.h>

#include "job_fixture.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"
#include "support/wait.hpp"

namespace movra::service::testing {
namespace {

const std::string EXE = std::string(MOVRA_BINARY_DIR) + "/service/movra-service";

struct Service {
  explicit Service(const fs::path& data) {
    port = movra::test::free_loopback_port();
    platform::SpawnOptions quiet;
    quiet.quiet = true;
    pid = platform::spawn_process(
        {EXE, "--listen", "127.0.0.1:" + std::to_string(port), "--data", data.string(), "--test-hooks"}, quiet);
    movra::test::wait_for([&] { return movra::test::loopback_port_accepting(port); }, 60'000);
  }
  ~Service() { stop(); }
  int stop() {
    if (!pid) return -1;
    ::kill(pid, SIGTERM);
    const int status = platform::wait_process(pid);
    pid = 0;
    return status;
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c;
  }
  ordered_json record(const std::string& id) {
    auto r = client().Get("/api/vizadazu/jobs/" + id, key_headers());
    return r ? ordered_json::parse(r->body)["job"] : ordered_json();
  }
  ordered_json wait_for(const std::string& id, const std::string& status) {
    ordered_json rec = record(id);
    for (int i = 0; i < 60 && rec["status"] != status && !rec.is_null(); ++i) {
      auto r = client().Get("/api/vizadazu/jobs/" + id + "/status?wait_seconds=1&after_revision=" +
                                std::to_string(rec["revision"].get<long long>()),
                            key_headers());
      if (r) rec = ordered_json::parse(r->body)["job"];
    }
    return rec;
  }
  std::string submit(long long max_attempts, const ordered_json& course) {
    ordered_json body = {{"client_request_id", "request-stops"},
                         {"sheet_width_mm", 300},
                         {"sheet_height_mm", 200},
                         {"expected_part_count", 2},
                         {"design_count", 1},
                         {"settings", {{"quick_nest", true}}},
                         {"max_attempts", max_attempts},
                         {"test_course", course}};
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

void add_key(const fs::path& data) {
  ServiceStore store(data);
  KeyUpdate u;
  u.tokens = 10;
  store.upsert_key(KEY, u);
}

TEST(ServiceStops, TwoOrderlyStopsDuringAJobSpendNoAttempt) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  add_key(data);
  std::string id;
  for (int stop = 0; stop < 2; ++stop) {
    Service svc(data);
    // Each attempt holds in RUNNING for 15 s: the stop comes during one.
    if (id.empty()) id = svc.submit(2, {{"hold_ms", 15000}});
    const ordered_json running = svc.wait_for(id, "RUNNING");
    ASSERT_EQ(running["status"], "RUNNING") << running.dump();
    EXPECT_EQ(running["attempt"]["number"], 1) << running.dump();
    EXPECT_EQ(svc.stop(), 0);
  }
  // Left to run, the third start completes the job at its first attempt.
  Service svc(data);
  const ordered_json done = svc.wait_for(id, "COMPLETED");
  EXPECT_EQ(done["status"], "COMPLETED") << done.dump();
  EXPECT_EQ(done["attempt"]["number"], 1) << done.dump();
}

TEST(ServiceStops, ADeletedLockFileDoesNotLetASecondServiceStart) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  add_key(data);
  Service first(data);
  ASSERT_TRUE(movra::test::wait_for([&] { return fs::exists(data / "service.lock"); }, 60'000));
  fs::remove(data / "service.lock");
  // A second service that starts anyway is stopped after a minute, so that the check ends.
  const movra::test::ProgramResult second = movra::test::run_program(
      {"timeout", "60", EXE, "--listen", "127.0.0.1:" + std::to_string(movra::test::free_loopback_port()), "--data",
       data.string()});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find(data.string()), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("in use by another movra-service"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("folder itself"), std::string::npos) << second.err;
  // The first still serves its folder.
  auto res = first.client().Get("/api/login", key_headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace movra::service::testing
