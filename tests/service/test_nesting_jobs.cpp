// Nesting jobs of detailed artwork through the running service: outlines of hundreds to thousands of points
// end within their time limit and bounded memory, a cancel ends them, and a first layout the limit cut short
// is not handed over as complete.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "common/atomic_file.hpp"
#include "geometry/geometry_preflight.hpp"
#include "geometry/hole_classifier.hpp"
#include "job_fixture.hpp"
#include "jobs/nest_job_client.hpp"
#include "nesting_checks.hpp"
#include "service/job_service.hpp"
#include "support/wait.hpp"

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

// A star of `points` points round (cx, cy): every other point up to `depth` mm inside `radius`, each a different
// depth, so that its cleaning keeps nearly every point and its covers hug thousands of sharp corners.
std::string star_path(size_t points, double radius, double depth, double cx, double cy) {
  std::string d;
  for (size_t k = 0; k < points; ++k) {
    const double t = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(points);
    const double jitter = std::fmod(static_cast<double>(k) * 0.6180339887, 1.0);
    const double r = k % 2 ? radius - depth * (0.2 + 0.8 * jitter) : radius - 0.3 * jitter;
    d += (k ? " L " : "M ") + common::repr_float(std::round((cx + r * std::cos(t)) * 1000) / 1000) + "," +
         common::repr_float(std::round((cy + r * std::sin(t)) * 1000) / 1000);
  }
  return d + " Z";
}

bool terminal(const ordered_json& r) {
  return r["status"] == "COMPLETED" || r["status"] == "FAILED" || r["status"] == "CANCELLED";
}

// Cancels the job and follows it to its end; the seconds that took by the test's clock.
double seconds_to_cancel(JobService& s, const std::string& id) {
  const auto t0 = Clock::now();
  auto r = s.post_json("/api/vizadazu/jobs/" + id + "/cancel", {{"reason", "User cancelled in Movra"}});
  EXPECT_EQ(r ? r->status : -1, 200);
  const ordered_json done = s.wait_for(id, terminal, std::chrono::seconds(120));
  EXPECT_EQ(done["status"], "CANCELLED") << done.dump();
  return seconds_since(t0);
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
  // `path`: the design's path data in a 110 mm square, in place of the wavy design's.
  jobs::SubmittedNestJob submit(size_t points, long long copies, ordered_json settings, const std::string& rid,
                                const std::string& path = {}) {
    const fs::path art = work.path() / "art" / ("wavy-" + std::to_string(points) + ".svg");
    fs::create_directories(art.parent_path());
    common::write_file_atomic(art, R"(<svg xmlns="http://www.w3.org/2000/svg" width="110mm" height="110mm" )"
                                   R"(viewBox="0 0 110 110"><path d=")" +
                                       (path.empty() ? wavy_path(points, 100, 55, 55) : path) + R"("/></svg>)");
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

void expect_cancel_ends_within_two_seconds(JobService& s, const std::string& id);

TEST(NestingJobs, ACancelEndsADetailedJobAtOnce) {
  JobService s;
  WavyJob w(s);
  // No stagnation limit: the search goes on until the limit or the cancel, however fast it is.
  const jobs::SubmittedNestJob job =
      w.submit(1200, 2, {{"time_limit_minutes", 5.0}, {"stagnation_generations", 0}, {"global_generations", 1000000}},
               "request-wavy-cancel");
  s.wait_for(
      job.job_id, [](const ordered_json& r) { return r["status"] == "RUNNING" || terminal(r); },
      std::chrono::seconds(60));
  // By the job's own clock: the test's polls for the end add their own delay on a loaded machine.
  expect_cancel_ends_within_two_seconds(s, job.job_id);
  EXPECT_LT(peak_rss_mb(), SLOWDOWN > 1.0 ? 2048.0 : 1024.0);
}

// "input.svg" of a package: `groups` (one <g> per copy) on a w x h drawing whose sheet is sheet_w x sheet_h.
std::string package_of(const std::string& groups, double w, double h, double sheet_w, double sheet_h) {
  const std::string ws = common::repr_float(w), hs = common::repr_float(h);
  const std::string sw = common::repr_float(sheet_w), sh = common::repr_float(sheet_h);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + ws + "mm\" height=\"" + hs + "mm\" viewBox=\"0 0 " +
         ws + " " + hs + "\"><path id=\"vizadazu-sheet\" data-vizadazu-role=\"sheet\" d=\"M 0,0 L " + sw + ",0 L " +
         sw + "," + sh + " L 0," + sh + " Z\"/>" + groups + "</svg>";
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
  return package_of(groups, x0 + per_row * size * 1.2, std::max(sheet_h, (copies / per_row + 1) * size * 1.2), sheet_w,
                    sheet_h);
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

// SVG path data of a gear of `teeth` steep teeth as `points` straight edges, scaled so that its box is `width`
// mm wide, its box's corner at (x0, y0).
std::string gear_path(size_t points, int teeth, double width, double x0, double y0) {
  std::vector<std::pair<double, double>> pts;
  double lo_x = 1e9, hi_x = -1e9, lo_y = 1e9;
  for (size_t k = 0; k < points; ++k) {
    const double t = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(points);
    const double r = 0.9 + 0.1 * std::tanh(4.0 * std::sin(teeth * t));
    pts.emplace_back(r * std::cos(t), r * std::sin(t));
    lo_x = std::min(lo_x, pts.back().first), hi_x = std::max(hi_x, pts.back().first);
    lo_y = std::min(lo_y, pts.back().second);
  }
  const double f = width / (hi_x - lo_x);
  std::string d;
  for (const auto& [x, y] : pts)
    d += (d.empty() ? "M " : " L ") + common::repr_float(x0 + (x - lo_x) * f) + "," +
         common::repr_float(y0 + (y - lo_y) * f);
  return d + " Z";
}

// A detailed gear that fits the sheet by its cut outline is placed there, at the client's default gap of 0,
// alone and beside brackets: its placement outline hugs the cut instead of bridging its teeth.
TEST(NestingJobs, AGearThatFitsTheSheetByItsCutOutlineIsPlaced) {
  JobService s;
  struct Case {
    const char* name;
    int gears, brackets;
  };
  for (const Case& c : {Case{"one gear", 1, 0}, Case{"two gears and ten brackets", 2, 10}}) {
    SCOPED_TRACE(c.name);
    const double sheet_w = 100, sheet_h = 800;
    std::string groups;
    double x = sheet_w + 10;
    int copy = 0;
    for (int g = 0; g < c.gears; ++g, x += 110)
      groups +=
          "<g id=\"copy-" + std::to_string(copy++) + "\"><path d=\"" + gear_path(687, 30, 99.04, x, 0) + "\"/></g>";
    for (int b = 0; b < c.brackets; ++b, x += 90) {
      const std::string x0 = common::repr_float(x), x1 = common::repr_float(x + 20), x2 = common::repr_float(x + 80);
      groups += "<g id=\"copy-" + std::to_string(copy++) + "\"><path d=\"M " + x0 + ",0 L " + x2 + ",0 L " + x2 +
                ",20 L " + x1 + ",20 L " + x1 + ",60 L " + x0 + ",60 Z\"/></g>";
    }
    const std::string id =
        s.submit(s.creation_body(std::string("request-gear-") + std::to_string(copy), sheet_w, sheet_h, copy,
                                 {{"time_limit_minutes", 2.0 * SLOWDOWN / 60.0}, {"safety_gap_mm", 0.0}}),
                 package_of(groups, x, sheet_h, sheet_w, sheet_h));
    const ordered_json done = s.wait_for(id, terminal, std::chrono::seconds(120));
    ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
    EXPECT_EQ(done["counts"]["placed_part_count"], copy) << done.dump();
  }
}

// SVG path data of the outlines, each closed.
std::string path_data(const std::vector<geometry::Polygon>& outlines) {
  std::string d;
  for (const geometry::Polygon& poly : outlines)
    for (size_t k = 0; k < poly.size(); ++k)
      d += (k ? " L " : (d.empty() ? "M " : " Z M ")) + common::repr_float(std::round(poly[k].x * 1e4) / 1e4) + "," +
           common::repr_float(std::round(poly[k].y * 1e4) / 1e4);
  return d + " Z";
}

// The plan a placement snapshot names, over the parts as the service read them.
nesting::Plan plan_of(const ordered_json& snapshot, const std::vector<geometry::Shape>& parts) {
  std::map<long long, size_t> index;
  for (size_t i = 0; i < parts.size(); ++i) index[parts[i].id] = i;
  nesting::Plan plan;
  std::set<size_t> placed;
  for (const ordered_json& sheet : snapshot["sheets"]) {
    nesting::SheetPlan& sp = plan.sheets.emplace_back();
    sp.sheet_number = sheet["sheet_number"];
    for (const ordered_json& pl : sheet["placements"]) {
      nesting::Placement p;
      p.shape_id = pl["shape_id"];
      p.part_index = index.at(p.shape_id);
      p.dx = pl["dx"];
      p.dy = pl["dy"];
      p.rotation = pl["rotation"];
      if (!pl["container_shape_id"].is_null()) p.container_shape_id = pl["container_shape_id"].get<long long>();
      if (!pl["container_hole_source"].is_null())
        p.container_hole_source = pl["container_hole_source"].get<long long>();
      placed.insert(p.part_index);
      sp.placements.push_back(p);
    }
  }
  for (size_t i = 0; i < parts.size(); ++i)
    if (!placed.count(i)) plan.unplaced.push_back(i);
  return plan;
}

// Gears with a bore and the small letters of a phrase, part-in-part on, at 4 and 24 rotations: the job completes
// with every part placed, and the placement it writes, alone and in the result bundle, has no part on another's
// material, each part the plan puts in a bore lying within it.
TEST(NestingJobs, APartInAGearsBoreLiesWithinItInTheResultsTheJobWrites) {
  JobService s;
  const double sheet_w = 600, sheet_h = 400;
  constexpr int COPIES = 6;
  std::vector<std::vector<geometry::Polygon>> designs = {
      {toothed_gear(50, 50, 50, 60, 1040), circle(50, 50, 20, 96, true)},
      {letter_t(0, 0)},
      {rect(0, 0, 3, 24)},
      {circle(6, 6, 6, 40)},
      {rect(0, 0, 3, 18)}};
  std::string groups;
  ordered_json items = ordered_json::array();
  double x = sheet_w + 10;
  int copy = 0;
  for (size_t d = 0; d < designs.size(); ++d) {
    items.push_back({{"design_index", d}, {"quantity", COPIES}});
    for (int c = 0; c < COPIES; ++c, x += 110) {
      std::vector<geometry::Polygon> moved = designs[d];
      for (auto& poly : moved)
        for (auto& q : poly) q.x += x;
      groups += "<g id=\"copy-" + std::to_string(copy++) + "\"><path d=\"" + path_data(moved) + "\"/></g>";
    }
  }
  const std::string svg = package_of(groups, x, sheet_h, sheet_w, sheet_h);
  const std::string manifest = ordered_json{{"items", items}}.dump();
  for (const int rotations : {4, 24}) {
    SCOPED_TRACE(std::to_string(rotations) + " rotations");
    const double gap = 0.5;
    const ordered_json settings = {{"enable_part_in_part", true},
                                   {"quick_nest", false},
                                   {"seed", 3},
                                   {"global_generations", 1},
                                   {"population_size", 4},
                                   {"rotation_count", rotations},
                                   {"safety_gap_mm", gap},
                                   {"time_limit_minutes", 0.5 * SLOWDOWN}};
    const std::string id = s.submit(
        s.creation_body("request-bore-" + std::to_string(rotations), sheet_w, sheet_h, copy, settings), svg, manifest);
    ordered_json rec = s.wait_for(
        id, [](const ordered_json& r) { return r["status"] == "NEEDS_HOLE_REVIEW" || terminal(r); },
        std::chrono::seconds(60));
    if (rec["status"] == "NEEDS_HOLE_REVIEW") {
      const ordered_json review = JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/hole-review"))["review"];
      ordered_json keys = ordered_json::array();
      for (const ordered_json& item : review["items"])
        if (item["role"] == "candidate_hole") keys.push_back(item["key"]);
      auto decided =
          s.post_json("/api/vizadazu/jobs/" + id + "/hole-review", {{"request_revision", review["request_revision"]},
                                                                    {"selected_usable_keys", keys},
                                                                    {"confirm_all_ignored", false}});
      ASSERT_EQ(decided->status, 200) << decided->body;
    }
    const ordered_json done = s.wait_for(id, terminal, std::chrono::seconds(120));
    ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
    EXPECT_EQ(done["counts"]["placed_part_count"], copy) << done.dump();

    // The parts as the service read them, the bores usable as the review decided.
    std::vector<geometry::Shape> parts = input_parts(svg, sheet_w, sheet_h);
    geometry::classify_all_shapes(parts);
    for (geometry::Shape& part : parts)
      part.outer->iter_tree([&](geometry::Contour& c) {
        if (&c != part.outer.get() && c.role == geometry::ROLE_CANDIDATE_HOLE) c.role = geometry::ROLE_USABLE_HOLE;
      });
    const geometry::Shape sheet(geometry::Contour::make({{0, 0}, {sheet_w, 0}, {sheet_w, sheet_h}, {0, sheet_h}}, 0),
                                0);
    auto placed = s.get("/api/vizadazu/jobs/" + id + "/results/best-placement/download");
    ASSERT_EQ(placed->status, 200);
    TempDir work;
    jobs::NestJobClientOptions quick;
    quick.sleep = [](double) {};
    jobs::NestJobClient client(s.svc.server->origin() + "/api", KEY, "HWID-TEST-1", nullptr, quick);
    const jobs::DownloadedNestResult bundle = client.download_result(id, work.path() / "results");
    const auto in_bundle = std::find_if(bundle.extracted_files.begin(), bundle.extracted_files.end(),
                                        [](const fs::path& p) { return p.filename() == "best_placement.json"; });
    ASSERT_NE(in_bundle, bundle.extracted_files.end());
    for (const auto& [what, text] : {std::pair<std::string, std::string>{"best placement", placed->body},
                                     {"the bundle's", common::read_file(*in_bundle)}}) {
      const nesting::Plan plan = plan_of(ordered_json::parse(text), parts);
      size_t held = 0;
      for (const nesting::SheetPlan& sp : plan.sheets)
        for (const nesting::Placement& p : sp.placements) held += p.container_shape_id.has_value();
      EXPECT_GT(held, 0u) << what;
      EXPECT_TRUE(plan.unplaced.empty()) << what;
      const PlanFaults faults = check_plan(parts, sheet, plan, gap);
      EXPECT_TRUE(faults.ok()) << what << ": " << faults.text();
    }
  }
}

// Seconds since the epoch of a record's UTC time ("2026-01-02T03:04:05Z"): the job's own clock, to the second.
double record_time(const ordered_json& t) {
  std::tm tm{};
  const std::string text = t.get<std::string>();
  if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) throw std::runtime_error("not a record time: " + text);
  return static_cast<double>(timegm(&tm));
}

// "input.svg" of a package at the service's caps: `count` designs no two alike (wavy rings whose waves are
// turned and scaled per part), each of `points` points on its outline and, with `holes`, a wavy hole of a
// quarter as many; 40 to a row right of the sheet.
std::string distinct_package(double sheet_w, double sheet_h, long long count, size_t points, bool holes) {
  std::string groups;
  const double x0 = sheet_w + 10, cell = 70;
  for (long long i = 0; i < count; ++i) {
    const double cx = x0 + static_cast<double>(i % 40) * cell + cell / 2;
    const double cy = static_cast<double>(i / 40) * cell + cell / 2;
    const double size = 40 + 20 * static_cast<double>((i * 37) % 101) / 100;
    const double phase = 0.01 * static_cast<double>(i);
    std::string d;
    auto ring = [&](size_t n, double r0, double amp, int waves, bool cw) {
      for (size_t k = 0; k < n; ++k) {
        const double t = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n) * (cw ? -1 : 1);
        const double r = r0 * (1.0 + amp * std::sin(waves * t + phase));
        d += (k ? " L " : (d.empty() ? "M " : " M ")) +
             common::repr_float(std::round((cx + r * std::cos(t)) * 1000) / 1000) + "," +
             common::repr_float(std::round((cy + r * std::sin(t)) * 1000) / 1000);
      }
      d += " Z";
    };
    ring(holes ? points * 4 / 5 : points, size / 2, 0.05, 31, false);
    if (holes) ring(points - points * 4 / 5, size / 4, 0.04, 11, true);
    groups += "<g id=\"copy-" + std::to_string(i) + "\"><path d=\"" + d + "\"/></g>";
  }
  return package_of(groups, x0 + 40 * cell, std::max(sheet_h, static_cast<double>(count / 40 + 1) * cell), sheet_w,
                    sheet_h);
}

// At the caps (2,000 parts, about 400,000 points, every outline its own): preparing the outlines alone takes
// longer than a short limit, and the job still ends by its limit, with a message that says why.
TEST(NestingJobs, AJobAtTheCapsEndsByItsShortLimitWithAClearMessage) {
  JobService s;
  const double limit = 3.0 * SLOWDOWN;
  for (const bool holes : {true, false}) {
    SCOPED_TRACE(holes);
    const long long parts = 2000;
    const std::string id =
        s.submit(s.creation_body(std::string("request-caps-limit-") + (holes ? "holes" : "plain"), 1200, 600, parts,
                                 {{"time_limit_minutes", limit / 60.0}, {"safety_gap_mm", 2.0}}),
                 distinct_package(1200, 600, parts, 199, holes));
    const ordered_json done = s.wait_for(id, terminal, std::chrono::seconds(300));
    ASSERT_EQ(done["status"], "FAILED") << done.dump();
    EXPECT_NE(done["error"]["message"].get<std::string>().find("time limit"), std::string::npos) << done.dump();
    // The job's own clock, to the second: from its claim to its end, the limit and at most 2 s more (the
    // sanitizer slows the engine's checks of its limit as much as the work).
    EXPECT_LE(record_time(done["finished_at"]) - record_time(done["started_at"]), limit + 2.0 * SLOWDOWN + 1.0)
        << done.dump();
  }
  // Under a sanitizer its shadow memory swamps the figure (1.4 GB under the race check); the normal run checks it.
  if (SLOWDOWN == 1.0) {
    EXPECT_LT(peak_rss_mb(), 1024.0);
  }
}

// Cancels `id` and expects it CANCELLED within 2 s of the cancel, by the job's own clock (+1 s for its rounding;
// the sanitizer slows the engine's checks for a cancel as much as the work).
void expect_cancel_ends_within_two_seconds(JobService& s, const std::string& id) {
  auto r = s.post_json("/api/vizadazu/jobs/" + id + "/cancel", {{"reason", "User cancelled in Movra"}});
  ASSERT_EQ(r->status, 200);
  const ordered_json asked = JobService::json_of(r)["job"];
  const ordered_json done = s.wait_for(id, JobService::status_is("CANCELLED"), std::chrono::seconds(120));
  ASSERT_EQ(done["status"], "CANCELLED") << done.dump();
  EXPECT_LE(record_time(done["finished_at"]) - record_time(asked["updated_at"]), 2.0 * SLOWDOWN + 1.0) << done.dump();
}

// A cancel while the engine is still preparing thousands of detailed outlines ends the job within 2 s.
TEST(NestingJobs, ACancelWhileTheOutlinesArePreparedEndsTheJobAtOnce) {
  JobService s;
  const long long parts = 2000;
  const std::string id = s.submit(
      s.creation_body("request-caps-cancel", 1200, 600, parts, {{"time_limit_minutes", 10.0}, {"safety_gap_mm", 2.0}}),
      distinct_package(1200, 600, parts, 199, true));
  // Nesting has begun; no plan yet: the outlines are being prepared (or the first layout has just begun).
  const ordered_json running = s.wait_for(
      id, [](const ordered_json& r) { return r["status"] == "RUNNING" || terminal(r); }, std::chrono::seconds(120));
  ASSERT_EQ(running["status"], "RUNNING") << running.dump();
  expect_cancel_ends_within_two_seconds(s, id);
}

// Two copies of a 20,000-point star: their preparation is quick and small, and a cancel half a second into
// the nesting ends the job within a second.
TEST(NestingJobs, ACancelWhileTwoDetailedStarsArePreparedEndsTheJobWithinASecond) {
  JobService s;
  std::string groups;
  for (int i = 0; i < 2; ++i)
    groups += "<g id=\"copy-" + std::to_string(i) + "\"><path d=\"" + star_path(20000, 150, 0.6, 1360 + 310 * i, 160) +
              "\"/></g>";
  const std::string id = s.submit(s.creation_body("request-star-cancel", 1200, 600, 2,
                                                  {{"time_limit_minutes", 5.0},
                                                   {"safety_gap_mm", 2.0},
                                                   {"stagnation_generations", 0},
                                                   {"global_generations", 1000000}}),
                                  package_of(groups, 1990, 600, 1200, 600));
  const ordered_json running = s.wait_for(
      id, [](const ordered_json& r) { return r["status"] == "RUNNING" || terminal(r); }, std::chrono::seconds(60));
  ASSERT_EQ(running["status"], "RUNNING") << running.dump();
  // Half a second into the nesting, as a user who changes their mind.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(seconds_to_cancel(s, id), 1.0 * SLOWDOWN);
  EXPECT_LT(peak_rss_mb(), SLOWDOWN > 1.0 ? 1024.0 : 400.0);
}

// A cancel while the worker still reads and cleans 200 outlines of 2,000 points (seconds on a loaded machine)
// ends the job within 2 s.
TEST(NestingJobs, ACancelWhileTheInputIsReadEndsTheJobAtOnce) {
  JobService s;
  const long long parts = 200;
  const std::string id = s.submit(s.creation_body("request-caps-cancel-reading", 1200, 600, parts,
                                                  {{"time_limit_minutes", 10.0}, {"safety_gap_mm", 2.0}}),
                                  distinct_package(1200, 600, parts, 1999, true));
  const ordered_json preparing = s.wait_for(
      id, [](const ordered_json& r) { return r["status"] != "QUEUED" && r["status"] != "CLAIMED"; },
      std::chrono::seconds(120));
  ASSERT_EQ(preparing["status"], "PREPARING") << preparing.dump();
  expect_cancel_ends_within_two_seconds(s, id);
}

// A word of four `letters` for the service to trace: black letters on white, 2,000 px wide, set apart so
// that each letter is an island.
fs::path word_png(const fs::path& folder, const std::string& letters) {
  cv::Mat img(400, 2000, CV_8UC1, cv::Scalar(255));
  for (size_t i = 0; i < letters.size(); ++i)
    cv::putText(img, letters.substr(i, 1), {60 + 480 * static_cast<int>(i), 320}, cv::FONT_HERSHEY_SIMPLEX, 10.0,
                cv::Scalar(0), 40, cv::LINE_8);
  const fs::path png = folder / (letters + ".png");
  fs::create_directories(folder);
  common::write_file_atomic(png, encode(img, ".png"));
  return png;
}

// Traced words fall apart into their letters: with the disconnected-parts question answered yes, the job is
// created for the letters, uploaded, nested and every letter placed.
TEST(NestingJobs, AnApprovedTracedWordIsNestedAsItsLetters) {
  JobService s;
  WavyJob w(s);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    long long copies;
  };
  const std::vector<Case> cases = {{"one word", {"HILT"}, 1},
                                   {"five words", {"HILT", "TILL", "LIFT", "KILT", "FILL"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long long asked_copies = 0, asked_parts = 0;
    jobs::NestJobClientOptions o = w.quick;
    o.run_preflight = [](const fs::path& job, const fs::path& result, const std::string& decision,
                         const jobs::DisconnectedPartsAsker& ask) {
      return geometry::run_preflight(
          job, result, decision,
          [ask](long long copies, long long parts, const std::vector<geometry::AffectedDesign>&) {
            return ask(copies, parts, ordered_json::array());
          });
    };
    jobs::NestJobClient client(s.svc.server->origin() + "/api", KEY, "HWID-TEST-1", nullptr, o);
    jobs::PrepareAndSubmitArgs a;
    for (const std::string& word : c.words) {
      a.source_paths.push_back(word_png(w.work.path() / "art", word));
      a.item_specs.push_back({{"target_w_mm", 100}, {"target_h_mm", 20}, {"target_qty", c.copies}});
    }
    a.sheet_width_mm = 600;
    a.sheet_height_mm = 400;
    a.item_width_mm = 100;
    a.settings = {{"time_limit_minutes", 0.25 * SLOWDOWN}};
    a.target_software = "lightburn";
    a.work_root = w.work.path() / "work";
    a.client_version = "1.0";
    a.client_request_id = std::string("request-traced-words-") + std::to_string(c.words.size());
    a.vizadazu_project_path = w.work.path() / "project";
    a.ask_disconnected_parts = [&](long long copies, long long parts, const ordered_json&) {
      asked_copies = copies;
      asked_parts = parts;
      return true;
    };
    const long long copies = static_cast<long long>(c.words.size()) * c.copies;
    const jobs::SubmittedNestJob job = client.prepare_and_submit(a);
    EXPECT_EQ(asked_copies, copies);
    EXPECT_EQ(asked_parts, copies * 4);
    EXPECT_EQ(job.expected_part_count, copies * 4);
    const ordered_json done = s.wait_for(job.job_id, terminal, std::chrono::seconds(120));
    ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
    EXPECT_EQ(done["counts"]["expected_part_count"], copies * 4) << done.dump();
    EXPECT_EQ(done["counts"]["placed_part_count"], copies * 4) << done.dump();
    // Priced for the letters: one token per started 100 parts.
    EXPECT_EQ(done["nesting_tokens"], nesting_job_cost(copies * 4)) << done.dump();

    // Run again from the local package: created for the parts the parent was created for, as the job inbox
    // reads them from the parent's row; the manifest counts only the copies, which the upload refuses.
    jobs::RerunFromLocalPackageArgs again;
    again.parent_job_id = job.job_id;
    again.local_directory = job.local_directory;
    again.target_software = "lightburn";
    again.work_root = w.work.path() / "rerun";
    again.client_version = "1.0";
    again.settings = a.settings;
    const std::string refused = [&] {
      try {
        client.rerun_from_local_package(again);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string();
    }();
    EXPECT_NE(refused.find("holds " + std::to_string(copies * 4) + " parts"), std::string::npos) << refused;
    again.parent_part_count = done["counts"]["expected_part_count"].get<long long>();
    const jobs::SubmittedNestJob rerun = client.rerun_from_local_package(again);
    EXPECT_EQ(rerun.expected_part_count, copies * 4);
    const ordered_json rerun_done = s.wait_for(rerun.job_id, terminal, std::chrono::seconds(120));
    ASSERT_EQ(rerun_done["status"], "COMPLETED") << rerun_done.dump();
    EXPECT_EQ(rerun_done["counts"]["placed_part_count"], copies * 4) << rerun_done.dump();
  }
}

// The largest outline the prepare step takes (its cleaning budget: about 38,000 points): a cancel while the
// worker reads and cleans it ends the job within 2 s, heard inside the one outline's cleaning (the search has
// no stagnation limit, so the job runs until the cancel, whenever it comes).
TEST(NestingJobs, ACancelWhileTheLargestOutlineIsCleanedEndsTheJobAtOnce) {
  JobService s;
  const std::string id = s.submit(
      s.creation_body("request-largest-outline", 1200, 600, 2,
                      {{"time_limit_minutes", 5.0}, {"stagnation_generations", 0}, {"global_generations", 1000000}}),
      wavy_package(1200, 600, 38000, 300, 2));
  const ordered_json reading = s.wait_for(
      id, [](const ordered_json& r) { return r["status"] != "QUEUED" && r["status"] != "CLAIMED"; },
      std::chrono::seconds(60));
  ASSERT_FALSE(terminal(reading)) << reading.dump();
  EXPECT_LT(seconds_to_cancel(s, id), 2.0 * SLOWDOWN) << reading["status"];
}

// Uploads of 200,000-point outlines are read and cleaned off the conversions' pool: another key's small
// conversion is answered within 2 s while they are.
TEST(NestingJobs, AnotherKeysConversionIsAnsweredWhileDetailedUploadsAreCleaned) {
  ServiceConfig config;
  config.trace_slots = 1;
  JobService s(config);
  const std::string other = "test-key-other-5d1c";
  KeyUpdate u;
  u.tier = "pro";
  u.tokens = 100;
  s.svc.store().upsert_key(other, u);
  const int uploads = 3;
  std::vector<std::string> ids;
  for (int i = 0; i < uploads; ++i) {
    auto c =
        s.post_json("/api/vizadazu/jobs", s.creation_body("request-dense-upload-" + std::to_string(i), 1200, 600, 1));
    ASSERT_EQ(c->status, 201);
    ids.push_back(JobService::json_of(c)["job"]["job_id"]);
  }
  const std::string svg = wavy_package(1200, 600, 200000, 500, 1);
  std::vector<std::thread> senders;
  std::vector<int> statuses(uploads, 0);
  for (int i = 0; i < uploads; ++i)
    senders.emplace_back([&, i] {
      auto r = s.upload(ids[static_cast<size_t>(i)], svg, false);
      statuses[static_cast<size_t>(i)] = r ? r->status : -1;
    });
  // The uploads are being read (or already done on a fast machine): then the conversion goes.
  http::WorkPool& inputs = s.svc.server->job_input_pool();
  movra::test::wait_for([&] { return inputs.running() > 0; }, 20000);
  const auto t0 = Clock::now();
  auto conversion = s.svc.client()->Post("/api/convert", key_headers(other),
                                         convert_form(encode(rectangle_with_hole(), ".png"), "part.png", {}));
  const double took = seconds_since(t0);
  for (auto& t : senders) t.join();
  EXPECT_EQ(conversion ? conversion->status : -1, 200) << (conversion ? conversion->body : std::string());
  EXPECT_LT(took, 2.0 * SLOWDOWN);
  for (int st : statuses) EXPECT_EQ(st, 200);
}

// "input.svg" of one star of `points` points alternating between radius 150 and 140 mm beside a 1200 x 600 sheet;
// folded, four of its tips lie 5.5 points on at radius 151 mm, across the spikes after them (it crosses itself).
std::string star_package(size_t points, bool folded = false) {
  std::string d;
  for (size_t k = 0; k < points; ++k) {
    const bool fold = folded && k % 2 == 0 && k % (points / 4) == (points / 8 & ~size_t{1});
    const double t =
        2.0 * std::numbers::pi * (static_cast<double>(k) + (fold ? 5.5 : 0.0)) / static_cast<double>(points);
    const double r = fold ? 151.0 : k % 2 ? 140.0 : 150.0;
    d += (k ? " L " : "M ") + common::repr_float(std::round((1360 + r * std::cos(t)) * 1000) / 1000) + "," +
         common::repr_float(std::round((160 + r * std::sin(t)) * 1000) / 1000);
  }
  return package_of("<g id=\"copy-0\"><path d=\"" + d + " Z\"/></g>", 1520, 600, 1200, 600);
}

httplib::MultipartFormDataItems input_form(const std::string& svg) {
  return {{"auto_enqueue", "false", "", ""},
          {"source_svg", svg, "input.svg", "image/svg+xml"},
          {"source_manifest", R"({"items":[]})", "source_manifest.json", "application/json"},
          {"client_job", R"({"contract_version":"movra-vizadazu-handoff-v1"})", "job.json", "application/json"}};
}

std::string create_job(JobService& s, const std::string& key, const std::string& rid, long long parts) {
  auto c = s.svc.client()->Post("/api/vizadazu/jobs", key_headers(key), s.creation_body(rid, 1200, 600, parts).dump(),
                                "application/json");
  if (!c || c->status != 201) throw std::runtime_error("creation failed");
  return JobService::json_of(c)["job"]["job_id"];
}

// A client that gives up on the upload of a 200,000-point star half a second after sending it.
std::thread abandoned_star_upload(JobService& s, const std::string& id, const std::string& svg) {
  return std::thread([&s, id, &svg] {
    auto c = s.svc.client();
    c->set_read_timeout(0, 500000);
    c->Post("/api/vizadazu/jobs/" + id + "/inputs", key_headers(), input_form(svg));
  });
}

// One key's two abandoned uploads of 200,000-point stars leave another key's upload of three parts to be
// answered within 2 s, and their cleaning ends (the input pool holds nothing) long before a star's union would.
TEST(NestingJobs, AbandonedStarUploadsStopAndLeaveAnotherKeysUploadAnswered) {
  JobService s;
  const std::string other = "test-key-other-8e2b";
  KeyUpdate u;
  u.tier = "pro";
  u.tokens = 100;
  s.svc.store().upsert_key(other, u);
  const std::string star = star_package(200000);
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i)
    senders.push_back(abandoned_star_upload(s, create_job(s, KEY, "request-star-" + std::to_string(i), 1), star));
  http::WorkPool& inputs = s.svc.server->job_input_pool();
  movra::test::wait_for([&] { return inputs.running() > 0; }, 20000);
  const std::string id = create_job(s, other, "request-other-key-upload", 3);
  const auto t0 = Clock::now();
  auto r = s.svc.client()->Post("/api/vizadazu/jobs/" + id + "/inputs", key_headers(other),
                                input_form(package_svg(1200, 600, {{20, 20}, {30, 10}, {10, 40}})));
  const double took = seconds_since(t0);
  for (auto& t : senders) t.join();
  EXPECT_EQ(r ? r->status : -1, 200) << (r ? r->body : "no answer");
  EXPECT_LT(took, 2.0 * SLOWDOWN);
  // Both clients are gone: what they left is no longer cleaned.
  EXPECT_TRUE(movra::test::wait_for([&] { return inputs.running() == 0 && inputs.waiting() == 0; },
                                    static_cast<int>(10000 * SLOWDOWN)));
}

// An abandoned upload of a 200,000-point star that crosses itself: its cleaning ends (the input pool holds
// nothing) long before the union of such a star would.
TEST(NestingJobs, AnAbandonedUploadOfACrossingStarStopsItsCleaning) {
  JobService s;
  const std::string star = star_package(200000, true);
  std::thread sender = abandoned_star_upload(s, create_job(s, KEY, "request-folded-star", 1), star);
  http::WorkPool& inputs = s.svc.server->job_input_pool();
  movra::test::wait_for([&] { return inputs.running() > 0; }, 20000);
  sender.join();
  EXPECT_TRUE(movra::test::wait_for([&] { return inputs.running() == 0 && inputs.waiting() == 0; },
                                    static_cast<int>(10000 * SLOWDOWN)));
}

// A job cancelled while its 399,000-point star (plain, or folded so that it crosses itself) is cleaned for its
// upload: the upload is answered soon after (the cleaning hears the cancel) and the job ends cancelled with no
// input kept.
TEST(NestingJobs, ACancelDuringAStarUploadEndsItsCleaning) {
  for (const bool folded : {false, true}) {
    SCOPED_TRACE(folded ? "folded star" : "star");
    JobService s;
    const std::string id = create_job(s, KEY, "request-star-cancelled", 1);
    const std::string star = star_package(399000, folded);
    std::atomic<int> upload{0};
    std::thread sender([&] {
      auto c = s.svc.client();
      c->set_read_timeout(600, 0);
      auto r = c->Post("/api/vizadazu/jobs/" + id + "/inputs", key_headers(), input_form(star));
      upload = r ? r->status : -1;
    });
    http::WorkPool& inputs = s.svc.server->job_input_pool();
    movra::test::wait_for([&] { return inputs.running() > 0 || upload != 0; }, 20000);
    auto cancelled = s.post_json("/api/vizadazu/jobs/" + id + "/cancel", {{"reason", "User cancelled in Movra"}});
    const auto t0 = Clock::now();
    ASSERT_EQ(cancelled->status, 200) << cancelled->body;
    EXPECT_TRUE(movra::test::wait_for([&] { return inputs.running() == 0; }, static_cast<int>(10000 * SLOWDOWN)));
    const double took = seconds_since(t0);
    sender.join();
    EXPECT_EQ(upload, 409);
    EXPECT_LT(took, 5.0 * SLOWDOWN);
    EXPECT_EQ(s.record(id)["status"], "CANCELLED");
    EXPECT_EQ(s.get("/api/vizadazu/jobs/" + id + "/inputs/source-svg")->status, 404);
  }
}

// Sixty copies of a 7,000-point star pass the point cap of a job: the prepare step says so in the upload's
// words, and the client stops there with no job made.
TEST(NestingJobs, ThePrepareStepRefusesCopiesPastThePointCapBeforeAJobIsMade) {
  JobService s;
  WavyJob w(s);
  try {
    w.submit(7000, 60, ordered_json::object(), "request-past-point-cap", star_path(7000, 50, 3, 55, 55));
    ADD_FAILURE() << "a job was submitted";
  } catch (const jobs::NestJobClientError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Nesting preparation failed (422): The uploaded input has 4"), std::string::npos) << text;
    EXPECT_NE(text.find(" outline points; at most 400000 fit in one nesting job."), std::string::npos) << text;
  }
  const ordered_json jobs = JobService::json_of(s.get("/api/vizadazu/jobs"));
  EXPECT_TRUE(jobs["jobs"].empty()) << jobs.dump();
}

}  // namespace
}  // namespace movra::service::testing

namespace movra::service::testing {
namespace {

// A closed path of `n` points at radius r(t) around (cx, cy); clockwise for a hole.
std::string radial_path(size_t n, double cx, double cy, const std::function<double(double)>& r, bool cw = false) {
  std::string d;
  for (size_t k = 0; k < n; ++k) {
    const double t = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n) * (cw ? -1 : 1);
    d += (k ? " L " : "M ") + common::repr_float(std::round((cx + r(t) * std::cos(t)) * 1000) / 1000) + "," +
         common::repr_float(std::round((cy + r(t) * std::sin(t)) * 1000) / 1000);
  }
  return d + " Z";
}

// Snowflakes, whose arms interlock only once the parts around them move apart, and rings holding discs: the
// greedy pass leaves a last sheet of a few snowflakes that the others take when their parts make room.
TEST(NestingJobs, TheLastSheetsPartsGoOntoTheOthersWhereTheyMakeRoom) {
  JobService s;
  struct Case {
    const char* name;
    bool part_in_part;
    int flakes;
    double sheet_w;
  };
  // Without the step it ends on three sheets, the last holding one snowflake.
  for (const Case& c : {Case{"rings holding discs", true, 21, 350}}) {
    SCOPED_TRACE(c.name);
    const int rings = 4;
    const double sheet_w = c.sheet_w, sheet_h = 200;
    std::string groups;
    double x = sheet_w + 10;
    int copy = 0;
    auto group = [&](const std::string& d) {
      groups += "<g id=\"copy-" + std::to_string(copy++) + "\"><path d=\"" + d + "\"/></g>";
    };
    for (int f = 0; f < c.flakes; ++f, x += 100)
      group(radial_path(360, x + 45, 45, [](double t) {
        const double arm = std::pow(std::fabs(std::cos(3 * t)), 40.0);
        return 45 * (0.18 + 0.82 * arm);
      }));
    for (int r = 0; r < rings; ++r, x += 100) {
      group(radial_path(120, x + 45, 45, [](double) { return 45.0; }) + " " +
            radial_path(
                90, x + 45, 45, [](double) { return 30.0; }, true));
      group(radial_path(60, x + 45, 145, [](double) { return 20.0; }));
    }
    const std::string id = s.submit(
        s.creation_body(std::string("request-last-sheet-") + (c.part_in_part ? "pip" : "open"), sheet_w, sheet_h, copy,
                        {{"enable_part_in_part", c.part_in_part},
                         {"global_generations", 1},
                         {"baseline_generations_per_sheet", 1},
                         {"population_size", 3},
                         {"seed", 7}}),
        package_of(groups, x, 200, sheet_w, sheet_h));
    const ordered_json done = s.wait_for(id, terminal, std::chrono::seconds(300));
    ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
    EXPECT_EQ(done["counts"]["placed_part_count"], copy) << done.dump();
    auto best = s.get("/api/vizadazu/jobs/" + id + "/results/best-placement/download");
    ASSERT_TRUE(best && best->status == 200);
    const ordered_json doc = ordered_json::parse(best->body);
    size_t held = 0;
    for (const ordered_json& sheet : doc["sheets"])
      for (const ordered_json& pl : sheet["placements"])
        if (pl.contains("container_shape_id") && !pl["container_shape_id"].is_null()) ++held;
    // One sheet fewer than the greedy pass's three, every disc still in a ring where part-in-part is on.
    EXPECT_EQ(doc["sheets"].size(), 2u) << best->body.substr(0, 2000);
    EXPECT_EQ(held, c.part_in_part ? static_cast<size_t>(rings) : 0u);
  }
}

}  // namespace
}  // namespace movra::service::testing
