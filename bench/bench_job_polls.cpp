// Nesting job long polls under traffic (a timed command; prints its figures): 100 status polls wait for a
// job's next revision while four clients send status reads and logins for three seconds; then one change
// wakes every poll. Reports the traffic's throughput and p50/p99 latency, the polls held, the service's thread
// count while they wait, and the time from the change to the last woken poll.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_args.hpp"
#include "service/service_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const char* KEY = "bench-key-polls";

// Elapsed seconds as a double on the steady clock, so a change to the wall clock cannot bend a
// figure; callers multiply by 1000 for milliseconds.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads the kernel's own count for the whole process, so the service's threads and the bench's
// client threads are counted together.
int thread_count() {
  std::ifstream in("/proc/self/status");
  // "Threads:" is eight characters, hence substr(8); stoi skips the blank space before the number.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  // Reached when the file cannot be opened or holds no such line.
  return -1;
}

// Takes its vector by value because it sorts it; the caller's samples keep their order.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times the count, rounded down and capped at the last element. Four samples give
  // index 2 for p = 0.5 and index 3 for p = 0.99 (3.96 rounded down).
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // A negative status means carry on; zero or more is the exit code to return at once.
  if (const int status = movra::bench::no_arguments(argc, argv, "bench_job_polls"); status >= 0) return status;
  // The process id in the name keeps two runs at the same time out of each other's data.
  const fs::path dir = fs::temp_directory_path() / ("movra_bench_polls_" + std::to_string(getpid()));
  movra::service::ServiceConfig config;
  config.data_dir = dir;
  int threads_before = 0, threads_waiting = 0;
  {
    // Lives in an inner block so that the server is destroyed before its data directory is removed
    // below.
    movra::service::ServiceServer server(config);
    // Port 0 asks the system for a free port; the clients must use the number that start returns.
    const int port = server.start("127.0.0.1", 0);
    server.store().upsert_key(KEY, {});
    const httplib::Headers h = {{"x-api-key", KEY}, {"x-hwid", "bench"}};
    httplib::Client c("127.0.0.1", port);
    nlohmann::json body = {{"client_request_id", "bench-request-0001"},
                           {"sheet_width_mm", 300},
                           {"sheet_height_mm", 200},
                           {"expected_part_count", 2},
                           {"design_count", 1}};
    auto created = c.Post("/api/vizadazu/jobs", h, body.dump(), "application/json");
    const auto job = nlohmann::json::parse(created->body)["job"];
    const std::string id = job["job_id"];
    const std::string status_path = "/api/vizadazu/jobs/" + id + "/status";
    // Taken before the first poll thread exists, as the baseline for the second count.
    threads_before = thread_count();

    constexpr int POLLS = 100;
    std::atomic<int> woken{0};
    // Sized up front with one slot per poll: each thread writes only its own element, so no lock
    // is needed and nothing reallocates under them.
    std::vector<double> wake_at(POLLS, 0.0);
    Clock::time_point changed_at;
    std::vector<std::thread> polls;
    for (int i = 0; i < POLLS; ++i)
      polls.emplace_back([&, i] {
        httplib::Client pc("127.0.0.1", port);
        // Longer than the 20 seconds the poll asks the service to wait, so the client does not
        // give up first.
        pc.set_read_timeout(30, 0);
        // The 20-second wait also outlasts the half-second pause and the three seconds of traffic,
        // so the polls can still be pending when the job is cancelled.
        auto r = pc.Get(status_path + "?wait_seconds=20.0&after_revision=1", h);
        if (r && r->status == 200) {
          wake_at[i] = since(changed_at);
          ++woken;
        }
      });
    // Gives the poll requests time to reach the service before the held count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto health = c.Get("/api/vizadazu/queue/health", h);
    const long long held = nlohmann::json::parse(health->body)["queue"]["waiting_status_polls"];
    // Counted before the traffic threads start, so only the 100 poll clients have to be subtracted
    // when it is printed.
    threads_waiting = thread_count();

    std::atomic<bool> stop{false};
    // One list per thread, merged after the joins, so recording a sample needs no lock.
    std::vector<std::vector<double>> status_ms(4), login_ms(4);
    std::vector<std::thread> traffic;
    for (int t = 0; t < 4; ++t)
      traffic.emplace_back([&, t] {
        httplib::Client tc("127.0.0.1", port);
        // The flag is checked once per pair of requests, so both lists of a thread end with the
        // same length.
        while (!stop) {
          auto t0 = Clock::now();
          tc.Get(status_path, h);
          status_ms[t].push_back(since(t0) * 1000);
          t0 = Clock::now();
          tc.Get("/api/login", h);
          login_ms[t].push_back(since(t0) * 1000);
        }
      });
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : traffic) t.join();
    // Measured after the joins, so the rate's divisor also covers requests that were still in
    // flight when stop was set.
    const double span = since(t0);
    std::vector<double> st, lg;
    for (auto& v : status_ms) st.insert(st.end(), v.begin(), v.end());
    for (auto& v : login_ms) lg.insert(lg.end(), v.begin(), v.end());

    // Must be set before the cancel is posted: a woken poll reads it, and may do so before the
    // post returns.
    changed_at = Clock::now();
    c.Post("/api/vizadazu/jobs/" + id + "/cancel", h, "{}", "application/json");
    for (auto& p : polls) p.join();
    // A poll that did not get a 200 leaves 0.0 in its slot and cannot raise the maximum; compare
    // the woken count to see whether some are missing.
    const double last_wake = *std::max_element(wake_at.begin(), wake_at.end());

    // The bench's own poll clients are threads of this process too; they are not the service's.
    std::printf("waiting polls held: %lld of %d; threads besides the poll clients: %d before, %d while they wait\n",
                held, POLLS, threads_before, threads_waiting - POLLS);
    std::printf("status reads: %zu in %.2f s (%.0f/s), p50 %.2f ms, p99 %.2f ms\n", st.size(), span,
                static_cast<double>(st.size()) / span, pct(st, 0.5), pct(st, 0.99));
    std::printf("logins:       %zu in %.2f s (%.0f/s), p50 %.2f ms, p99 %.2f ms\n", lg.size(), span,
                static_cast<double>(lg.size()) / span, pct(lg, 0.5), pct(lg, 0.99));
    std::printf("one change woke %d polls; the last answered %.1f ms after it\n", woken.load(), last_wake * 1000);
    server.stop();
  }
  // With an error code the removal reports failure there instead of throwing, so clean-up cannot
  // change the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
