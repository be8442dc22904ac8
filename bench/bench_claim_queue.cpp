// Claims with a long queue (a timed command; prints its figures): 400, 4,000 and 40,000 QUEUED jobs of one
// key with no tokens, the workers claiming as they do when idle; then login latency and the intake of another
// key's jobs (creation and upload) per second. `bench_claim_queue 400 4000` runs the sizes given.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numtext.hpp"
#include "service/service_server.hpp"
#include "service/sqlite_db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// run gives this key a balance of 0 tokens and builds the long queue under it, while RICH gets a
// billion tokens and stands for the other user whose logins and new jobs are timed.
const char* BROKE = "bench-key-broke";
const char* RICH = "bench-key-rich";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes the samples by value, so sorting leaves the caller's order alone. The index is p times the
// count, rounded down: of 10 samples, 0.5 picks index 5 and 0.99 picks index 9, the largest. The
// min keeps p = 1.0 from reading past the end, and no samples give 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One unit is one millimetre. The first path is the 300 x 200 sheet and the group beside it, from
// x = 310, holds the single part, so the sizes and counts that submit declares have to change
// together with this drawing.
std::string part_svg() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400mm\" height=\"200mm\" viewBox=\"0 0 400 200\">"
         "<path d=\"M 0,0 L 300,0 L 300,200 L 0,200 Z\"/><g><path d=\"M 310,0 L 350,0 L 350,30 L 310,30 Z\"/></g>"
         "</svg>";
}

// Creates, uploads and queues one job; its id, or "" when refused.
std::string submit(httplib::Client& c, const char* key, const std::string& request_id) {
  const httplib::Headers h = {{"x-api-key", key}, {"x-hwid", "bench"}};
  nlohmann::json body = {
      {"client_request_id", request_id}, {"sheet_width_mm", 300}, {"sheet_height_mm", 200},
      {"expected_part_count", 1},        {"design_count", 1},     {"settings", {{"quick_nest", true}}}};
  auto r = c.Post("/api/vizadazu/jobs", h, body.dump(), "application/json");
  if (!r || r->status != 201) return "";
  const std::string id = nlohmann::json::parse(r->body)["job"]["job_id"];
  // The first item has no file name or content type, so it travels as a plain form field. It asks
  // the upload to queue the job as well, which is why no further request follows.
  httplib::MultipartFormDataItems items = {{"auto_enqueue", "true", "", ""},
                                           {"source_svg", part_svg(), "input.svg", "image/svg+xml"},
                                           {"source_manifest", "{}", "source_manifest.json", "application/json"},
                                           {"client_job", "{}", "job.json", "application/json"}};
  auto u = c.Post("/api/vizadazu/jobs/" + id + "/inputs", h, items);
  return u && u->status == 200 ? id : "";
}

void run(int queued) {
  const fs::path dir = fs::temp_directory_path() / ("movra_bench_claim_" + std::to_string(getpid()));
  movra::service::ServiceConfig config;
  config.data_dir = dir;
  config.job_workers = 2;
  {
    // The inner block ends the server's life before its data directory is removed below.
    movra::service::ServiceServer server(config);
    // Port 0 lets the system choose a free port, and the client needs the one returned.
    const int port = server.start("127.0.0.1", 0);
    movra::service::KeyUpdate broke;
    broke.tokens = 0;
    broke.daily_limit = 0;
    server.store().upsert_key(BROKE, broke);
    movra::service::KeyUpdate rich;
    rich.tokens = 1'000'000'000;
    server.store().upsert_key(RICH, rich);
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    // One job goes through the real routes, so its row is filled in as the service itself does it;
    // the copies below inherit every column except the three rewritten for each.
    const std::string model = submit(c, BROKE, "bench-claim-model");
    if (model.empty()) {
      std::printf("the model job was refused\n");
      return;
    }
    // The rest are copies of the model's row, in one transaction: the queue the workers then look at.
    {
      movra::service::sql::Db db(server.store().db_path());
      // The workers see none of the copies until the commit, then the whole queue at once.
      movra::service::sql::Transaction tx(db);
      db.exec("CREATE TEMP TABLE model AS SELECT * FROM nesting_jobs");
      // Counting starts at 1 because the model is itself queued: for 400 jobs, 399 copies are
      // added.
      for (int i = 1; i < queued; ++i) {
        // The one row of the temporary table is changed in place and then copied, so queued_seq
        // climbs by one each round: a model at 1 gives copies at 2, 3, 4 and so on.
        movra::service::sql::Stmt up(db, "UPDATE model SET job_id = ?, request_id = ?, queued_seq = queued_seq + 1");
        up.bind(1, model + "-" + std::to_string(i)).bind(2, "bench-claim-" + std::to_string(i));
        up.step();
        movra::service::sql::Stmt in(db, "INSERT INTO nesting_jobs SELECT * FROM model");
        in.step();
      }
      tx.commit();
    }
    const httplib::Headers h = {{"x-api-key", RICH}, {"x-hwid", "bench"}};
    std::vector<double> login_ms;
    const auto t_login = Clock::now();
    while (ms_since(t_login) < 3000) {
      const auto t0 = Clock::now();
      c.Get("/api/login", h);
      login_ms.push_back(ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int taken = 0;
    const auto t_intake = Clock::now();
    // Each job is sent only after the one before it has been answered. Refused jobs add time but
    // no count, so 30 taken in 2 s print as 15 jobs/s.
    for (int i = 0; i < 40; ++i) taken += !submit(c, RICH, "bench-intake-" + std::to_string(i)).empty();
    const double intake_s = ms_since(t_intake) / 1000;
    std::printf("%6d queued: login p50 %7.2f ms  p99 %7.2f ms (n=%zu); intake %6.1f jobs/s (%d of 40)\n", queued,
                pct(login_ms, 0.5), pct(login_ms, 0.99), login_ms.size(), taken / intake_s, taken);
    server.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: bench_claim_queue [N ...]  (QUEUED jobs to claim; default 400 4000 40000)\n";
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    long long n = 0;
    // The upper bound also keeps the cast to int below in range, and 0 is refused because the
    // model job is always queued.
    if (!movra::common::parse_int(argv[i], n) || n < 1 || n > 10'000'000) {
      std::fputs(usage, stderr);
      return 2;
    }
    sizes.push_back(static_cast<int>(n));
  }
  if (sizes.empty()) sizes = {400, 4000, 40000};
  for (int n : sizes) run(n);
  return 0;
}
