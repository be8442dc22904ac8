// Nesting job records with many stored jobs (a timed command; prints its figures): 400 jobs of one key wait
// QUEUED for tokens; then a list of 50, queue health, logins while four clients list in a loop, and the
// database cost of one conversion (the key check, the machine id, the price check and the charge) on a quiet
// store and while another thread writes.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_args.hpp"
#include "service/service_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Two keys keep the workloads apart: the stored jobs belong to this one, the conversions are
// charged to the other.
const char* KEY = "bench-key-store";
const char* OTHER_KEY = "bench-key-convert";
constexpr int JOBS = 400;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Nearest sample rather than an interpolated value. With the 20 quiet lists p50 is index 10, the
// eleventh smallest, and p99 is index 19, the slowest.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void print(const char* what, const std::vector<double>& v) {
  // The maximum is guarded separately because max_element on an empty list returns the end, which
  // must not be read.
  std::printf("%-40s n=%-5zu p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", what, v.size(), pct(v, 0.5), pct(v, 0.99),
              v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

// A 300 x 200 mm sheet, matching the size each job states, and one 40 x 30 mm part drawn 10 mm to
// the right of it.
std::string part_svg() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400mm\" height=\"200mm\" viewBox=\"0 0 400 200\">"
         "<path d=\"M 0,0 L 300,0 L 300,200 L 0,200 Z\"/><g><path d=\"M 310,0 L 350,0 L 350,30 L 310,30 Z\"/></g>"
         "</svg>";
}

// One conversion's store calls.
void conversion(movra::service::ServiceStore& store) {
  // The four calls run in this order on the calling thread, straight on the store, so their time
  // holds no HTTP work. Their results are not used; only the cost matters.
  store.find_key(OTHER_KEY);
  store.record_hwid(OTHER_KEY, "bench-hwid");
  store.can_pay(OTHER_KEY, 1);
  store.charge_tokens(OTHER_KEY, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = movra::bench::no_arguments(argc, argv, "bench_job_store"); status >= 0) return status;
  const fs::path dir = fs::temp_directory_path() / ("movra_bench_job_store_" + std::to_string(getpid()));
  movra::service::ServiceConfig config;
  config.data_dir = dir;
  {
    movra::service::ServiceServer server(config);
    const int port = server.start("127.0.0.1", 0);
    movra::service::KeyUpdate broke;
    // With neither tokens nor a daily allowance the jobs stay QUEUED, so the number of stored jobs
    // holds steady while the lists are timed.
    broke.tokens = 0;
    broke.daily_limit = 0;
    server.store().upsert_key(KEY, broke);
    movra::service::KeyUpdate rich;
    // Far more than the 400 single-token charges of the two conversion loops, so the balance
    // cannot run out midway.
    rich.tokens = 1'000'000'000;
    server.store().upsert_key(OTHER_KEY, rich);
    const httplib::Headers h = {{"x-api-key", KEY}, {"x-hwid", "bench"}};

    const auto t_fill = Clock::now();
    // The eight threads share this counter instead of splitting the range: each index is handed
    // out once. It ends at 408, as every thread draws one number past the end before it stops.
    std::atomic<int> next{0}, stored{0};
    std::vector<std::thread> fill;
    for (int t = 0; t < 8; ++t)
      fill.emplace_back([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        for (int i = next++; i < JOBS; i = next++) {
          // Adding 1000 gives the ids 1000 to 1399: all different and all four digits long.
          nlohmann::json body = {{"client_request_id", "bench-store-" + std::to_string(1000 + i)},
                                 {"sheet_width_mm", 300},
                                 {"sheet_height_mm", 200},
                                 {"expected_part_count", 1},
                                 {"design_count", 1}};
          auto r = c.Post("/api/vizadazu/jobs", h, body.dump(), "application/json");
          // The loop's step still draws a new index here, so a refused job is skipped and not
          // tried again.
          if (!r || r->status != 201) continue;
          const std::string id = nlohmann::json::parse(r->body)["job"]["job_id"];
          httplib::MultipartFormDataItems items = {
              {"auto_enqueue", "true", "", ""},
              {"source_svg", part_svg(), "input.svg", "image/svg+xml"},
              {"source_manifest", "{}", "source_manifest.json", "application/json"},
              {"client_job", "{}", "job.json", "application/json"}};
          auto u = c.Post("/api/vizadazu/jobs/" + id + "/inputs", h, items);
          // Counts a job only when both its creation and its upload succeeded, so the printed
          // number shows how many jobs the later lists really ran against.
          if (u && u->status == 200) ++stored;
        }
      });
    for (auto& t : fill) t.join();
    std::printf("stored %d QUEUED jobs in %.1f s\n", stored.load(), ms_since(t_fill) / 1000);

    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    std::vector<double> list_ms, health_ms;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      auto r = c.Get("/api/vizadazu/jobs?limit=50", h);
      list_ms.push_back(ms_since(t0));
      // A failed list is reported but its time stays among the samples.
      if (!r || r->status != 200) std::printf("list failed\n");
      t0 = Clock::now();
      c.Get("/api/vizadazu/queue/health", h);
      health_ms.push_back(ms_since(t0));
    }
    print("list of 50 (quiet)", list_ms);
    print("queue health (quiet)", health_ms);

    std::atomic<bool> stop{false};
    // Each lister appends to its own list, and the lists are read only after the joins.
    std::vector<std::vector<double>> busy_list(4);
    std::vector<std::thread> listers;
    for (int t = 0; t < 4; ++t)
      listers.emplace_back([&, t] {
        httplib::Client lc("127.0.0.1", port);
        lc.set_read_timeout(60, 0);
        while (!stop) {
          const auto t0 = Clock::now();
          lc.Get("/api/vizadazu/jobs?limit=50", h);
          busy_list[t].push_back(ms_since(t0));
        }
      });
    std::vector<double> login_ms;
    const auto t_busy = Clock::now();
    // Logins come from this one thread while the listers run without a pause. The 5 ms sleep lies
    // outside the timed part, so it limits the number of logins and not their latency.
    while (ms_since(t_busy) < 3000) {
      const auto t0 = Clock::now();
      c.Get("/api/login", h);
      login_ms.push_back(ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    // Besides making the lists readable, the joins end the listing traffic, so the quiet
    // conversion loop below does not compete with it.
    for (auto& t : listers) t.join();
    std::vector<double> all_lists;
    for (auto& v : busy_list) all_lists.insert(all_lists.end(), v.begin(), v.end());
    print("login while 4 clients list", login_ms);
    print("list of 50 (4 clients in a loop)", all_lists);

    // The database side of one conversion, on the service's own store.
    movra::service::ServiceStore& store = server.store();
    std::vector<double> quiet, loaded;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      conversion(store);
      quiet.push_back(ms_since(t0));
    }
    // The flag is still true from stopping the listers; without this reset the writer would leave
    // its loop at once and the second figure would be another quiet one.
    stop = false;
    std::thread writer([&] {
      // A 64 KiB image, built once outside the loop so that the writer spends its time in the
      // store. It writes under the same key the conversions charge.
      const std::string image(64 * 1024, 'x');
      while (!stop) store.push_image(OTHER_KEY, image);
    });
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      conversion(store);
      loaded.push_back(ms_since(t0));
    }
    stop = true;
    // The writer uses the server's store, so it has to end before the server is stopped.
    writer.join();
    print("store cost per conversion (quiet)", quiet);
    print("store cost per conversion (writer busy)", loaded);
    server.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
