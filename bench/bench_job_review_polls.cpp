// Job records while a job with a 9.5 MB hole review runs (a timed command; prints its figures): 100 designs,
// each a 1,750-point outline holding a 1,750-point hole drawn apart (350,000 points to review). Reads of the
// job's record are timed while it waits for its review (heartbeats only) and while it nests after the decision
// (progress writes and snapshots). `bench_job_review_polls [SERVICE]` times another build of the service.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_service_child.hpp"
#include "common/numtext.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
// The layout in input_svg puts ten designs in a row, 50 mm apart, so the 1000 mm high view box has
// room for 20 rows, or 200 designs.
constexpr int DESIGNS = 100;
// Keep this even: the last point (odd index) then lies on the inner radius and the first on the
// outer, so the closing edge zigzags like the others.
constexpr size_t POINTS = 1750;

// Works on a sorted copy and returns 0 for no samples, which is what print shows for a phase that
// ended before its first read.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A closed zigzag about (cx, cy) between radii r and r - 1: nothing of it simplifies away.
std::string zigzag(double cx, double cy, double r) {
  std::string d;
  for (size_t k = 0; k < POINTS; ++k) {
    // Points are spread evenly over one full turn; the last stops one step short of it because "Z"
    // draws the closing edge.
    const double a = 2 * M_PI * static_cast<double>(k) / static_cast<double>(POINTS);
    const double radius = k % 2 ? r - 1 : r;
    // The first point is a move and the rest are lines. For centre (1030, 25) and radius 22, k = 0
    // gives the point (1052, 25).
    d += (k ? " L " : "M ") + movra::common::format_fixed(cx + radius * std::cos(a), 4) + "," +
         movra::common::format_fixed(cy + radius * std::sin(a), 4);
  }
  return d + " Z";
}

// The sheet is the 1000 mm square at the left and the designs stand to its right. One SVG unit is
// one millimetre, since the view box matches the stated size.
std::string input_svg() {
  std::string body = "<path data-vizadazu-role=\"sheet\" d=\"M 0,0 L 1000,0 L 1000,1000 L 0,1000 Z\"/>";
  for (int i = 0; i < DESIGNS; ++i) {
    // Design 23 is column 3, row 2, so its centre is (1180, 125). The first column reaches left to
    // 1030 - 22 = 1008, clear of the sheet's edge at 1000, and neighbours 50 apart with radius 22
    // keep a gap of 6.
    const double cx = 1030 + (i % 10) * 50.0, cy = 25 + (i / 10) * 50.0;
    // Outline and hole are separate paths in one group. The hole stays within radius 12 and the
    // outline does not come closer than about 21, so they never cross.
    body += "<g><path d=\"" + zigzag(cx, cy, 22) + "\"/><path d=\"" + zigzag(cx, cy, 12) + "\"/></g>";
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1600mm\" height=\"1000mm\" viewBox=\"0 0 1600 1000\">" +
         body + "</svg>";
}

ordered_json record(httplib::Client& http, const movra::bench::BenchService& svc, const std::string& id,
                    double* ms = nullptr) {
  const auto t0 = Clock::now();
  auto r = http.Get("/api/vizadazu/jobs/" + id, svc.headers());
  // Stopped before the body is parsed, so the figure holds the request and the transfer but not
  // the bench's own JSON work.
  if (ms) *ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Throws rather than returning an empty record, so the loops that wait for a status never
  // compare against a failed read.
  if (!r || r->status != 200) throw std::runtime_error("the record could not be read");
  return ordered_json::parse(r->body)["job"];
}

// Reads of the record for `seconds` while the job's status stays `status`.
std::vector<double> reads_while(httplib::Client& http, const movra::bench::BenchService& svc, const std::string& id,
                                const std::string& status, double seconds) {
  std::vector<double> out;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  // The deadline is checked only between reads, so the last one may finish after it.
  while (Clock::now() < until) {
    double ms = 0;
    // The read that first sees another status is dropped, so samples from two phases don't mix;
    // the list may then be short or even empty.
    if (record(http, svc, id, &ms)["status"] != status) break;
    out.push_back(ms);
  }
  return out;
}

void print(const char* what, const std::vector<double>& v) {
  std::printf("%-44s n=%-5zu p50 %8.2f ms  p99 %8.2f ms\n", what, v.size(), pct(v, 0.5), pct(v, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("movra_bench_review_" + std::to_string(getpid()));
  {
    // The service stops existing at the end of this block, before its directory is removed. An
    // argument replaces the built-in path of the service program.
    movra::bench::BenchService svc(dir, "bench-key-review-0123456789abcdef", 4,
                                   argc > 1 ? std::string(argv[1]) : std::string(MOVRA_SERVICE_EXE));
    httplib::Client http = svc.client();
    // The time limit of 0.5 minutes is 30 seconds, twice the 15 seconds of reads taken while the
    // job runs.
    const ordered_json creation = {
        {"client_request_id", "bench-review-0001"},
        {"sheet_width_mm", 1000},
        {"sheet_height_mm", 1000},
        {"expected_part_count", DESIGNS},
        {"design_count", DESIGNS},
        {"settings", {{"enable_part_in_part", true}, {"quick_nest", false}, {"time_limit_minutes", 0.5}}}};
    const std::string id = svc.submit(http, creation.dump(), input_svg());
    ordered_json rec;
    // One deadline shared by all three waits below, not 300 seconds for each.
    const auto until = Clock::now() + std::chrono::seconds(300);
    // The assignment inside the condition keeps the last record read, which the check and the
    // printed item count below rely on.
    while ((rec = record(http, svc, id))["status"] != "NEEDS_HOLE_REVIEW" && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop also ends at the deadline, so the status has to be tested again; the whole record
    // goes into the message.
    if (rec["status"] != "NEEDS_HOLE_REVIEW") throw std::runtime_error("no hole review: " + rec.dump());
    auto review = http.Get("/api/vizadazu/jobs/" + id + "/hole-review/geometry", svc.headers());
    std::printf("review geometry %.2f MB, %lld items\n", static_cast<double>(review->body.size()) / (1 << 20),
                rec["hole_review"]["item_count"].get<long long>());
    print("GET record, waiting for its review", reads_while(http, svc, id, "NEEDS_HOLE_REVIEW", 5.0));
    const ordered_json items =
        ordered_json::parse(http.Get("/api/vizadazu/jobs/" + id + "/hole-review", svc.headers())->body)["review"];
    ordered_json keys = ordered_json::array();
    // Only candidate holes are offered as usable; items with another role are left out of the
    // decision.
    for (const ordered_json& item : items["items"])
      if (item["role"] == "candidate_hole") keys.push_back(item["key"]);
    // The revision is passed back from the review just read, so the decision names the review it
    // answers.
    const ordered_json decision = {{"request_revision", items["request_revision"]},
                                   {"selected_usable_keys", keys},
                                   {"confirm_all_ignored", false}};
    auto decided =
        http.Post("/api/vizadazu/jobs/" + id + "/hole-review", svc.headers(), decision.dump(), "application/json");
    if (!decided || decided->status != 200) throw std::runtime_error("the decision was refused");
    // If the deadline passes first, this loop ends without an error and the next figure is printed
    // with n=0.
    while ((rec = record(http, svc, id))["status"] != "RUNNING" && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    print("GET record, running after its review", reads_while(http, svc, id, "RUNNING", 15.0));
    // Started before the post, so the figure includes the cancel request itself, and up to one 20
    // ms sleep plus a read after the status has changed.
    const auto t0 = Clock::now();
    http.Post("/api/vizadazu/jobs/" + id + "/cancel", svc.headers(), "{}", "application/json");
    while (record(http, svc, id)["status"] != "CANCELLED" && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("cancel to CANCELLED %.2f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
