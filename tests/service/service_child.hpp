#pragma once
// The real movra-service as a child process on a data folder, with the calls the stop and restart tests make of
// it: a job submitted with a test course, its record, a wait for a status, an orderly stop or a kill.
#include <signal.h>

#include <optional>

#include "job_fixture.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/wait.hpp"

namespace movra::service::testing {

inline const std::string SERVICE_EXE = std::string(MOVRA_BINARY_DIR) + "/service/movra-service";

struct ServiceChild {
  explicit ServiceChild(const fs::path& data) {
    port = movra::test::free_loopback_port();
    platform::SpawnOptions quiet;
    quiet.quiet = true;
    pid = platform::spawn_process(
        {SERVICE_EXE, "--listen", "127.0.0.1:" + std::to_string(port), "--data", data.string(), "--test-hooks"}, quiet);
    movra::test::wait_for([&] { return movra::test::loopback_port_accepting(port); }, 60'000);
  }
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;
  ~ServiceChild() { stop(); }
  // SIGTERM, then its exit status.
  int stop() {
    if (!pid) return -1;
    ::kill(pid, SIGTERM);
    return wait_gone();
  }
  void kill9() {
    ::kill(pid, SIGKILL);
    wait_gone();
  }
  // Waits until the process has gone (by itself, for a test course's kill).
  int wait_gone() {
    const int status = platform::wait_process(pid);
    pid = 0;
    return status;
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c;
  }
  // The job's record; null when the service gave none.
  ordered_json record(const std::string& id) const {
    auto r = client().Get("/api/vizadazu/jobs/" + id, key_headers());
    return r ? ordered_json::parse(r->body)["job"] : ordered_json();
  }
  // The record once it has `status`, or the last one seen after a minute of long polls.
  ordered_json wait_for(const std::string& id, const std::string& status) const {
    ordered_json rec = record(id);
    for (int i = 0; i < 60 && rec["status"] != status && !rec.is_null(); ++i) {
      auto r = client().Get("/api/vizadazu/jobs/" + id + "/status?wait_seconds=1&after_revision=" +
                                std::to_string(rec["revision"].get<long long>()),
                            key_headers());
      if (r) rec = ordered_json::parse(r->body)["job"];
    }
    return rec;
  }
  // A two-part job queued with `course` (the service's test hooks), its id.
  std::string submit(long long max_attempts, const std::string& request_id,
                     ordered_json course = {{"hold_ms", 60000}, {"hold_attempts", 1}}) const {
    ordered_json body = {{"client_request_id", request_id},
                         {"sheet_width_mm", 300},
                         {"sheet_height_mm", 200},
                         {"expected_part_count", 2},
                         {"design_count", 1},
                         {"settings", {{"quick_nest", true}}},
                         {"max_attempts", max_attempts},
                         {"test_course", std::move(course)}};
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

// The test key with 10 tokens in the folder's database, before any service starts on it.
inline void add_key(const fs::path& data, std::optional<long long> daily_limit = std::nullopt) {
  ServiceStore store(data);
  KeyUpdate u;
  u.tokens = 10;
  u.daily_limit = daily_limit;
  store.upsert_key(KEY, u);
}

}  // namespace movra::service::testing
