// Nesting jobs of detailed artwork through the running service: outlines of hundreds to thousands of points
// end within their time limit and bounded memory, a cancel ends them, and a first layout the limit cut short
// is not handed over as complete.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "common/atomic_file.hpp"
#include "job_fixture.hpp"
#include "jobs/nest_job_client.hpp"

namespace movra::service::testing {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double SLOWDOWN = 10.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr double SLOWDOWN = 10.0;
#else
constexpr double SLOWDOWN = 1.0;
#endif
#else
constexpr double SLOWDOWN = 1.0;
#endif

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Peak resident memory of this process so far, in MB.
double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// A circle of `diameter` whose radius is modulated by 37 lobes (+-5 %), as `points` straight edges, at (cx, cy).
std::string wavy_path(size_t points, double diameter, double cx, double cy) {
  std::string d;
  for (size_t k = 0; k < points; ++k) {
    const double t = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(points);
    const double r = diameter / 2.0 * (1.0 + 0.05 * std::sin(37.0 * t));
    d += (k ? " L " : "M ") + common::repr_float(std::round((cx + r * std::cos(t)) * 1000) / 1000) + "," +
         common::repr_float(std::round((cy + r * std::sin(t)) * 1000) / 1000);
  }
  return d + " Z";
}

bool terminal(const ordered_json& r) {
  return r["status"] == "COMPLETED" || r["status"] == "FAILED" || r["status"] == "CANCELLED";
}

struct WavyJob {
  JobService& s;
  TempDir work;
  jobs::NestJobClientOptions quick;
  std::unique_ptr<jobs::NestJobClient> client;
  explicit WavyJob(JobService& service) : s(service) {
    quick.sleep = [](double) {};
    client = std::make_unique<jobs::NestJobClient>(s.svc.server->origin() + "/api", KEY, "HWID-TEST-1", nullptr, quick);
  }
  // Prepares and submits `copies` of the wavy design through the client's route; returns the job.
  jobs::SubmittedNestJob submit(size_t points, long long copies, ordered_json settings, const std::string& rid) {
    const fs::path art = work.path() / "art" / ("wavy-" + std::to_string(points) + ".svg");
    fs::create_directories(art.parent_path());
    common::write_file_atomic(art, R"(<svg xmlns="http://www.w3.org/2000/svg" width="110mm" height="110mm" )"
                                   R"(viewBox="0 0 110 110"><path d=")" +
                                       wavy_path(points, 100, 55, 55) + R"("/></svg>)");
    jobs::PrepareAndSubmitArgs a;
    a.source_paths = {art};
    a.item_specs = {
        ordered_json{{"target_w_mm", 100}, {"target_h_mm", 100}, {"target_qty", copies}},
    };
    a.sheet_width_mm = 600;
    a.sheet_height_mm = 400;
    a.item_width_mm = 100;
    a.settings = std::move(settings);
    a.target_software = "lightburn";
    a.work_root = work.path() / "work";
    a.client_version = "1.0";
    a.client_request_id = rid;
    return client->prepare_and_submit(a);
  }
};

// Points of the part outlines in the job's input (the sheet's four left out).
size_t input_points(const fs::path& svg) {
  const std::string text = common::read_file(svg);
  size_t n = 0;
  for (size_t at = text.find(','); at != std::string::npos; at = text.find(',', at + 1)) ++n;
  return n >= 4 ? n - 4 : 0;
}

TEST(NestingJobs, DetailedOutlinesEndWithinTheirLimitInBoundedMemory) {
  JobService s;
  WavyJob w(s);
  for (const size_t points : {600u, 1200u}) {
    SCOPED_TRACE(points);
    const double limit = 0.6 * SLOWDOWN;
    const jobs::SubmittedNestJob job =
        w.submit(points, 2, {{"time_limit_minutes", limit / 60.0}}, "request-wavy-" + std::to_string(points));
    // The design reached the engine at about its size, not simplified away on the way.
    EXPECT_GT(input_points(job.source_svg), points * 2 * 8 / 10);
    const ordered_json running = s.wait_for(job.job_id, JobService::status_is("RUNNING"), std::chrono::seconds(60));
    const auto t0 = Clock::now();
    const ordered_json done = s.wait_for(job.job_id, terminal, std::chrono::seconds(60));
    const double took = seconds_since(t0);
    // The limit plus the export: well within 10 s even on a loaded machine.
    EXPECT_LT(took, 10.0 * SLOWDOWN) << done.dump();
    ASSERT_TRUE(terminal(done)) << done.dump();
    if (done["status"] == "COMPLETED") {
      EXPECT_EQ(done["counts"]["placed_part_count"], 2) << done.dump();
    } else {
      // Only a first layout the limit cut short may end otherwise, and it says so.
      EXPECT_EQ(done["status"], "FAILED") << done.dump();
      EXPECT_NE(done["error"]["message"].get<std::string>().find("time limit"), std::string::npos) << done.dump();
    }
    EXPECT_LT(peak_rss_mb(), SLOWDOWN > 1.0 ? 2048.0 : 1024.0);
  }
}

TEST(NestingJobs, ACancelEndsADetailedJobAtOnce) {
  JobService s;
  WavyJob w(s);
  const jobs::SubmittedNestJob job = w.submit(1200, 2, {{"time_limit_minutes", 5.0}}, "request-wavy-cancel");
  s.wait_for(
      job.job_id, [](const ordered_json& r) { return r["status"] == "RUNNING" || terminal(r); },
      std::chrono::seconds(60));
  const auto t0 = Clock::now();
  auto r = s.post_json("/api/vizadazu/jobs/" + job.job_id + "/cancel", {{"reason", "User cancelled in Movra"}});
  ASSERT_EQ(r->status, 200);
  const ordered_json done = s.wait_for(job.job_id, JobService::status_is("CANCELLED"), std::chrono::seconds(60));
  EXPECT_EQ(done["status"], "CANCELLED") << done.dump();
  EXPECT_LT(seconds_since(t0), 2.0 * SLOWDOWN);
  EXPECT_LT(peak_rss_mb(), SLOWDOWN > 1.0 ? 2048.0 : 1024.0);
}

// "input.svg" of a package holding `copies` of the wavy design of `points` points and `size` mm.
std::string wavy_package(double sheet_w, double sheet_h, size_t points, double size, long long copies) {
  std::string groups;
  const double x0 = sheet_w + 10;
  const long long per_row = 40;
  for (long long i = 0; i < copies; ++i) {
    const double cx = x0 + static_cast<double>(i % per_row) * (size * 1.2) + size * 0.6;
    const double cy = static_cast<double>(i / per_row) * (size * 1.2) + size * 0.6;
    groups += "<g id=\"copy-" + std::to_string(i) + "\"><path d=\"" + wavy_path(points, size, cx, cy) + "\"/></g>";
  }
  const double w = x0 + per_row * size * 1.2, h = std::max(sheet_h, (copies / per_row + 1) * size * 1.2);
  const std::string ws = common::repr_float(w), hs = common::repr_float(h);
  const std::string sw = common::repr_float(sheet_w), sh = common::repr_float(sheet_h);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + ws + "mm\" height=\"" + hs + "mm\" viewBox=\"0 0 " +
         ws + " " + hs + "\"><path id=\"vizadazu-sheet\" data-vizadazu-role=\"sheet\" d=\"M 0,0 L " + sw + ",0 L " +
         sw + "," + sh + " L 0," + sh + " Z\"/>" + groups + "</svg>";
}

TEST(NestingJobs, AFirstLayoutTheLimitCutShortIsNotCompletedAndIsRefunded) {
  JobService s;
  KeyUpdate no_allowance;  // so that a charge shows in the emergency balance
  no_allowance.daily_limit = 0;
  s.svc.store().upsert_key(KEY, no_allowance);
  // Hundreds of detailed parts cannot all be tried in a few hundredths of a second.
  const long long copies = 300;
  const std::string id = s.submit(s.creation_body("request-cut-first-layout", 1000, 1000, copies,
                                                  {{"time_limit_minutes", 0.001}, {"safety_gap_mm", 1.0}}),
                                  wavy_package(1000, 1000, 400, 30, copies));
  const ordered_json done = s.wait_for(id, terminal, std::chrono::seconds(120));
  EXPECT_EQ(done["status"], "FAILED") << done.dump();
  EXPECT_NE(done["error"]["message"].get<std::string>().find("time limit"), std::string::npos) << done.dump();
  EXPECT_NE(done["error"]["message"].get<std::string>().find("never tried"), std::string::npos) << done.dump();
  EXPECT_EQ(s.svc.store().find_key(KEY)->tokens, 100);  // refunded
}

}  // namespace
}  // namespace movra::service::testing
