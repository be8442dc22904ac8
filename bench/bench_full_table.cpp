// Logins with a full connection table (a timed command; prints its figures): `movra-service` as a child
// process, and from this one 1,100 connections that each ask again as soon as they are answered, while the
// right key logs in every 100 ms on a connection of its own. Load shapes: "polls" (the long poll of one job,
// its waiting list full), "guesses" (wrong keys from 127.0.0.1), "guesses64" (wrong keys from 64 addresses,
// 20 connections each). Prints each run's login p50, p99 and slowest and the machine's load, then the median
// over the runs.
// `bench_full_table [--runs N] [--logins N] [SHAPE ...]`.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_service_child.hpp"
#include "tests/support/looping_clients.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
const char* KEY = "bench-key-full-table";

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double p50 = 0, p99 = 0, slowest = 0;
  double load = 0;  // the machine's one-minute load average as the logins end
  int failed = 0;
};

std::string login_text(const std::string& key) {
  return "GET /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: " + key + "\r\nx-hwid: H\r\n\r\n";
}

Figures run_once(const std::string& shape, int logins) {
  movra::test::TempDir dir;
  movra::bench::BenchService service(dir.path() / "data", KEY, 2);
  httplib::Client http = service.client();
  std::vector<std::string> from;
  movra::test::LoopingClients::RequestText request;
  if (shape == "polls") {
    const nlohmann::json body = {{"client_request_id", "bench-full-table-1"},
                                 {"sheet_width_mm", 300},
                                 {"sheet_height_mm", 200},
                                 {"expected_part_count", 1},
                                 {"design_count", 1},
                                 {"settings", nlohmann::json::object()}};
    auto created = http.Post("/api/vizadazu/jobs", service.headers(), body.dump(), "application/json");
    if (!created || created->status != 201) throw std::runtime_error("job creation failed");
    const std::string id = nlohmann::json::parse(created->body)["job"]["job_id"];
    const std::string poll =
        "GET /api/vizadazu/jobs/" + id +
        "/status?wait_seconds=20&after_revision=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: " + KEY + "\r\n\r\n";
    from.assign(1100, "127.0.0.1");
    request = [poll](size_t, long) { return poll; };
  } else {
    const int addresses = shape == "guesses64" ? 64 : 1;
    const int per_address = shape == "guesses64" ? 20 : 1100;
    for (int a = 0; a < addresses; ++a)
      for (int k = 0; k < per_address; ++k) from.push_back("127.0.0." + std::to_string(1 + a));
    request = [](size_t i, long n) { return login_text("guess-" + std::to_string(i) + "-" + std::to_string(n)); };
  }
  movra::test::LoopingClients load(service.port(), from, request);
  // The table fills and the load settles.
  const auto settle = Clock::now() + std::chrono::seconds(30);
  while (load.replies() < 2000 && Clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<double> took;
  Figures f;
  for (int i = 0; i < logins; ++i) {
    const auto start = Clock::now();
    httplib::Client cli("127.0.0.1", service.port());
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(5, 0);
    auto res = cli.Get("/api/login", service.headers());
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != 200) {
      ++f.failed;
      std::fprintf(stderr, "login %d: %s\n", i,
                   res ? ("HTTP " + std::to_string(res->status)).c_str() : httplib::to_string(res.error()).c_str());
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
  }
  double averages[1] = {0};
  if (getloadavg(averages, 1) == 1) f.load = averages[0];
  f.p50 = pct(took, 0.5);
  f.p99 = pct(took, 0.99);
  f.slowest = pct(took, 1.0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int logins = 100;
  std::vector<std::string> shapes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (a == "--logins" && i + 1 < argc)
      logins = std::atoi(argv[++i]);
    else if (a == "polls" || a == "guesses" || a == "guesses64")
      shapes.push_back(a);
    else {
      std::fprintf(a == "--help" || a == "-h" ? stdout : stderr,
                   "usage: bench_full_table [--runs N] [--logins N] [polls|guesses|guesses64 ...]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (shapes.empty()) shapes = {"polls", "guesses", "guesses64"};
  // The load's connections and their replies' sockets all live in this process.
  if (!movra::test::raise_descriptor_limit(8192)) std::fprintf(stderr, "could not raise the descriptor limit\n");
  for (const std::string& shape : shapes) {
    std::vector<double> p50s, p99s, loads;
    for (int r = 0; r < runs; ++r) {
      const Figures f = run_once(shape, logins);
      std::printf("%-9s run %d: login p50 %.1f ms, p99 %.1f ms, slowest %.1f ms, failed %d of %d, load %.1f\n",
                  shape.c_str(), r + 1, f.p50, f.p99, f.slowest, f.failed, logins, f.load);
      std::fflush(stdout);
      p50s.push_back(f.p50);
      p99s.push_back(f.p99);
      loads.push_back(f.load);
    }
    std::printf("%-9s median of %d runs: login p50 %.1f ms, p99 %.1f ms, load %.1f\n", shape.c_str(), runs,
                pct(p50s, 0.5), pct(p99s, 0.5), pct(loads, 0.5));
  }
  return 0;
}
