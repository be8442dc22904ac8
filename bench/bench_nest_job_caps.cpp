// Nesting jobs at the size the service accepts (2,000 parts, 400,000 outline points) through the real
// movra-service (a timed command; one JSON line per case): a fresh service per case runs as a child process
// with `--cpu-budget B`, the job is created and its package uploaded on the client's routes with the client's
// default settings, a 2 mm gap and a time limit of S seconds, on a 1200 x 600 mm sheet. Each line tells when
// the job reached each phase (seconds from the creation request; first_snapshot: the first live snapshot,
// all_placed_snapshot: the first placing every part), its end (status, parts placed, message),
// how long after its time limit (counted from its claim) it ended, the sheets it used against the bound of
// the parts' area (outlines less the holes parts may go into: with part-in-part on, those no smaller than the
// smallest part) and against that of their area grown by half the gap (the gap kept between them), and the
// service's peak RSS (VmHWM of the child).
//   bench_nest_job_caps [--case NAME] [--seconds S] [--cpu-budget B] [--cancel-in PHASE]
// Cases: few_designs (2,000 parts of five designs, about 200 points each, holes, part-in-part on),
// few_designs_pip_off (the same, part-in-part off), large_outlines (200 parts of twelve designs, about 2,000
// points each), one_design (2,000 copies of one design), distinct (2,000 different designs), distinct_no_holes,
// fifty_designs (2,000 parts of fifty different designs, about 193 points each, no holes), detailed_small_sheet
// (twelve designs of 500 to 3,000 points, four copies each, on 500 x 400 mm sheets), seven_shapes_pip_off (seven
// shapes of traced artwork's kinds, a snowflake, a 200-point star, a 60-tooth gear, a blob, a ring, a coast and a
// slab, 50 copies each, part-in-part off), seven_shapes (the same seven, 60 copies each, about 345,000 points,
// part-in-part on). two_20k and two_38k (two copies of one
// star of 20,000 or 38,000 points of radius 150 mm, every other point up to 0.6 mm in), five_distinct_20k (five
// different stars of 20,000 points, radius 150 to 118 mm, every other point up to 0.6 to 1.8 mm in). --seconds 0: no
// time limit, the client's default.
// --cancel-in preparing|running|exporting: cancels the job as soon as it is seen in that phase and reports how
// long it took to end. --cancel-after-snapshot C: cancels it C seconds after its first live snapshot (the
// phases after the first layout), likewise.
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/account/vizadazu_settings.hpp"
#include "common/numtext.hpp"
#include "detailed_designs.hpp"
#include "bench_service_child.hpp"

namespace {

using namespace movra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

const char* KEY = "bench-key-job-caps";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return -1;
}

struct Case {
  std::string name;
  long long parts = 0;
  long long designs = 0;  // parts are dealt to designs in turn; 0: every part its own design
  size_t points = 0;      // about this many points per part, holes included
  bool holes = true;
  bool part_in_part = true;
  double sheet_w = 1200, sheet_h = 600;
  bool spread = false;      // points from 500 to 3,000 by design, as bench_nest_detailed draws them
  bool shapes7 = false;     // seven_shape() in place of the detailed designs
  double star_depth = 0;    // > 0: each part a star of radius 150 mm, every other point up to this much in
  bool star_kinds = false;  // with star_depth: design d a star of its own, 8 d mm smaller, d / 2 times deeper
};

const std::vector<Case> CASES = {
    {"few_designs", 2000, 5, 200, true, true},
    {"few_designs_pip_off", 2000, 5, 200, true, false},
    {"large_outlines", 200, 12, 2000, true, true},
    {"one_design", 2000, 1, 200, true, true},
    {"distinct", 2000, 0, 200, true, true},
    {"distinct_no_holes", 2000, 0, 200, false, true},
    {"fifty_designs", 2000, 50, 193, false, true},
    {"detailed_small_sheet", 48, 12, 0, true, true, 500, 400, true},
    {"seven_shapes_pip_off", 350, 7, 0, true, false, 1200, 600, false, true},
    {"seven_shapes", 420, 7, 0, true, true, 1200, 600, false, true},
    {"two_20k", 2, 1, 20000, false, true, 1200, 600, false, false, 0.6},
    {"two_38k", 2, 1, 38000, false, true, 1200, 600, false, false, 0.6},
    {"five_distinct_20k", 5, 5, 20000, false, true, 1200, 600, false, false, 0.6, true},
};

// Shape d of seven, of the kinds traced artwork brings, its box's corner at (ox, oy), at most 95 mm across.
bench::Design seven_shape(int d, double ox, double oy) {
  using std::numbers::pi;
  bench::Design out;
  auto at = [&](size_t n, double c, const std::function<double(double)>& r, bool cw = false) {
    return bench::radial(n, ox + c, oy + c, r, cw);
  };
  switch (d) {
    case 0:  // a snowflake: six arms, each with side branches
      out.outer = at(1200, 45, [](double t) {
        const double arm = std::pow(std::fabs(std::cos(3 * t)), 40.0),
                     branch = std::pow(std::fabs(std::cos(9 * t)), 6.0);
        return 45 * (0.18 + 0.82 * arm + 0.25 * branch * (1 - arm));
      });
      break;
    case 1:  // a star of 100 tips, 200 points
      for (int k = 0; k < 200; ++k) {
        const double t = 2 * pi * k / 200, r = k % 2 ? 40.0 : 30.0;
        out.outer.push_back({ox + 45 + r * std::cos(t), oy + 45 + r * std::sin(t)});
      }
      break;
    case 2:  // a 60-tooth gear with a bore
      out.outer = at(1040, 45, [](double t) { return 45 * (0.92 + 0.08 * std::tanh(5 * std::sin(60 * t))); });
      out.holes.push_back(at(
          96, 45, [](double) { return 12.0; }, true));
      break;
    case 3:  // a blob
      out.outer =
          at(400, 40, [](double t) { return 40 * (0.75 + 0.15 * std::sin(2 * t + 1) + 0.1 * std::cos(3 * t)); });
      break;
    case 4:  // a ring logo with a round hole
      out.outer = at(600, 47, [](double t) { return 47 * (1.0 + 0.02 * std::sin(40 * t)); });
      out.holes.push_back(at(
          300, 47, [](double) { return 30.0; }, true));
      break;
    case 5:  // a coast: a wobbly outline of many small bays
      out.outer = at(1500, 45, [](double t) {
        return 45 * (0.8 + 0.08 * std::sin(5 * t) + 0.05 * std::sin(23 * t + 2) + 0.03 * std::sin(71 * t));
      });
      break;
    default:  // a word's slab: long and low
      for (int k = 0; k < 400; ++k) {
        const double t = 2 * pi * k / 400;
        const double s = std::pow(std::pow(std::fabs(std::cos(t)), 6) + std::pow(std::fabs(std::sin(t)), 6), -1.0 / 6);
        out.outer.push_back(
            {ox + 47 + 47 * s * std::cos(t), oy + 15 + 15 * s * std::sin(t) * (1 + 0.05 * std::sin(30 * t))});
      }
      break;
  }
  return out;
}

// The outline's share of a design's points: the holes take the rest.
size_t outline_points(int d, size_t total, bool holes) {
  if (!holes) return total;
  const int kind = d % 3;
  // gear: n + n/8; ring: n + n/2; letter: n + 2 n/6
  const double share = kind == 0 ? 1.125 : kind == 1 ? 1.5 : 1.0 + 2.0 / 6.0;
  return static_cast<size_t>(static_cast<double>(total) / share);
}

// "input.svg" of the case's package and its point count: the sheet, then one group per copy, 40 to a row
// right of the sheet.
struct Package {
  std::string svg;
  size_t points = 0;
  double area_mm2 = 0;             // of the outlines, less the holes parts may go into
  double gap_area_mm2 = 0;         // the same grown by half the gap (the holes shrunk by as much)
  std::vector<double> part_areas;  // by shape id: the sheet's 0 first, then each copy's outline
};

Package package_svg(const Case& c, double gap) {
  const double LEFT = c.sheet_w + 20, CELL = c.star_depth > 0 ? 310 : 100;
  std::string groups;
  size_t points = 0;
  std::vector<bench::Design> arts;
  for (long long i = 0; i < c.parts; ++i) {
    const int d = static_cast<int>(c.designs ? i % c.designs : i % 12);
    // Past twelve designs each is a variant of its own, so that no two are copies of one outline.
    const long long variant = !c.designs ? i + 1 : c.designs > 12 ? i % c.designs + 1 : 0;
    const double ox = LEFT + CELL * static_cast<double>(i % 40), oy = CELL * static_cast<double>(i / 40);
    const size_t n = c.spread ? static_cast<size_t>(500 + 2500 * d / std::max(1LL, c.designs - 1))
                              : outline_points(d, c.points, c.holes);
    arts.push_back(c.shapes7          ? seven_shape(d, ox, oy)
                   : c.star_depth > 0 ? bench::star_design(c.points, ox, oy, 150.0 - (c.star_kinds ? 8.0 * d : 0.0),
                                                           c.star_depth * (c.star_kinds ? 1.0 + 0.5 * d : 1.0))
                                      : bench::detailed_design(d, n, ox, oy, c.holes, variant));
    points += arts.back().points();
    groups += "<g id=\"copy-" + std::to_string(i) + "\"><path d=\"" + bench::design_path(arts.back()) + "\"/></g>";
  }
  // A hole smaller than every part holds none.
  double area = 0, gap_area = 0, smallest = 1e300;
  for (const auto& art : arts) smallest = std::min(smallest, std::fabs(geometry::signed_area(art.outer)));
  std::map<long long, double> grown;  // by design: copies share their outline's
  for (long long i = 0; i < c.parts; ++i) {
    const auto& art = arts[static_cast<size_t>(i)];
    const long long key = c.designs && c.designs <= 12 ? i % c.designs : -1 - i;
    double a = std::fabs(geometry::signed_area(art.outer));
    auto [at, fresh] = grown.try_emplace(key, 0.0);
    if (fresh) {
      at->second = bench::grown_area(art.outer, gap / 2);
      if (c.part_in_part)
        for (const auto& hole : art.holes)
          if (std::fabs(geometry::signed_area(hole)) >= smallest) at->second -= bench::grown_area(hole, -gap / 2);
    }
    if (c.part_in_part)
      for (const auto& hole : art.holes)
        if (const double h = std::fabs(geometry::signed_area(hole)); h >= smallest) a -= h;
    area += a;
    gap_area += at->second;
  }
  std::vector<double> part_areas{0.0};
  for (const auto& art : arts) part_areas.push_back(std::fabs(geometry::signed_area(art.outer)));
  const double w = LEFT + CELL * 40, h = std::max(c.sheet_h, CELL * static_cast<double>((c.parts + 39) / 40));
  const std::string ws = common::repr_float(w), hs = common::repr_float(h);
  return {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + ws + "mm\" height=\"" + hs + "mm\" viewBox=\"0 0 " +
              ws + " " + hs + "\"><path id=\"vizadazu-sheet\" data-vizadazu-role=\"sheet\" d=\"M 0,0 L " +
              common::repr_float(c.sheet_w) + ",0 L " + common::repr_float(c.sheet_w) + "," +
              common::repr_float(c.sheet_h) + " L 0," + common::repr_float(c.sheet_h) + " Z\"/>" + groups + "</svg>",
          points, area, gap_area, std::move(part_areas)};
}

ordered_json run_case(const Case& c, double seconds, long long budget, const std::string& cancel_in,
                      double cancel_after_snapshot) {
  const fs::path dir = fs::temp_directory_path() / ("movra_bench_job_caps_" + std::to_string(getpid()));
  const fs::path data = dir / "data";
  fs::remove_all(dir);
  fs::create_directories(dir);
  ordered_json line;
  line["case"] = c.name;
  try {
    bench::BenchService service(data, KEY, budget);
    const pid_t pid = service.pid();
    httplib::Client http = service.client();
    const httplib::Headers h = service.headers();
    constexpr double GAP = 2.0;
    const auto [svg, points, area, gap_area, part_areas] = package_svg(c, GAP);
    line["parts"] = c.parts;
    line["points"] = points;
    line["area_bound_sheets"] = std::ceil(area / (c.sheet_w * c.sheet_h));
    line["gap_area_bound_sheets"] = std::ceil(gap_area / ((c.sheet_w + GAP) * (c.sheet_h + GAP)));
    ordered_json settings = client::get_default_vizadazu_settings();
    settings["safety_gap_mm"] = GAP;
    settings["enable_part_in_part"] = c.part_in_part;
    settings["time_limit_minutes"] = seconds / 60.0;
    const ordered_json body = {{"client_request_id", "bench-job-caps-" + c.name},
                               {"sheet_width_mm", c.sheet_w},
                               {"sheet_height_mm", c.sheet_h},
                               {"expected_part_count", c.parts},
                               {"design_count", c.designs ? c.designs : c.parts},
                               {"settings", settings},
                               {"submission", {{"source", "bench"}}},
                               {"max_attempts", 1}};
    line["idle_rss_mib"] = status_mib(pid, "VmHWM");
    const auto t0 = Clock::now();
    const std::string id = service.submit(http, body.dump(), svg);
    line["upload_seconds"] = since(t0);
    ordered_json phases = ordered_json::object();
    ordered_json rec = ordered_json::parse(http.Get("/api/vizadazu/jobs/" + id, h)->body)["job"];
    double cancelled_at = -1;
    const double cap = seconds * 3 + 600;
    while (since(t0) < cap) {
      const std::string status = rec["status"];
      const std::string phase = rec["phase"].is_string() ? rec["phase"].get<std::string>() : status;
      if (!phases.contains(status)) phases[status] = since(t0);
      if (!phases.contains(phase)) phases[phase] = since(t0);
      if (!rec["live_snapshot"].is_null() && !phases.contains("first_snapshot")) phases["first_snapshot"] = since(t0);
      // A first layout still being made shows the parts it has not reached as unplaced.
      if (!rec["live_snapshot"].is_null() && rec["live_snapshot"].value("unplaced_count", -1LL) == 0 &&
          !phases.contains("all_placed_snapshot"))
        phases["all_placed_snapshot"] = since(t0);
      if (status == "COMPLETED" || status == "FAILED" || status == "CANCELLED") break;
      const bool snapshot_due = cancel_after_snapshot >= 0 && phases.contains("first_snapshot") &&
                                since(t0) >= phases["first_snapshot"].get<double>() + cancel_after_snapshot;
      if (cancelled_at < 0 && ((!cancel_in.empty() && status == cancel_in) || snapshot_due)) {
        cancelled_at = since(t0);
        http.Post("/api/vizadazu/jobs/" + id + "/cancel", h, "{}", "application/json");
      }
      // Short waits while a cancel is due, so it goes out on time.
      const bool due_soon = cancel_after_snapshot >= 0 && cancelled_at < 0 && phases.contains("first_snapshot");
      auto r = http.Get("/api/vizadazu/jobs/" + id + "/status?wait_seconds=" + (due_soon ? "0.1" : "1") +
                            "&after_revision=" + std::to_string(rec["revision"].get<long long>()),
                        h);
      if (!r || r->status != 200) throw std::runtime_error("status poll failed");
      rec = ordered_json::parse(r->body)["job"];
    }
    const double ended = since(t0);
    line["phases"] = phases;
    line["status"] = rec["status"];
    line["placed"] = rec["counts"]["placed_part_count"];
    line["message"] = rec["error"].is_object() ? rec["error"]["message"] : rec["progress"]["message"];
    line["ended_seconds"] = ended;
    if (rec["status"] == "COMPLETED") {
      auto summary = http.Get("/api/vizadazu/jobs/" + id + "/results/nesting-summary/download", h);
      if (summary && summary->status == 200) {
        const ordered_json m = ordered_json::parse(summary->body);
        if (m.contains("metrics")) line["sheets"] = m["metrics"]["sheets"];
      }
      // Each sheet's parts and the share of it their outlines cover (the shape ids follow the package's order).
      auto best = http.Get("/api/vizadazu/jobs/" + id + "/results/best-placement/download", h);
      if (best && best->status == 200) {
        ordered_json counts = ordered_json::array(), shares = ordered_json::array();
        const ordered_json doc = ordered_json::parse(best->body);
        for (const ordered_json& sheet : doc["sheets"]) {
          double a = 0;
          for (const ordered_json& pl : sheet["placements"]) {
            const long long sid = pl["shape_id"].get<long long>();
            if (sid >= 0 && sid < static_cast<long long>(part_areas.size())) a += part_areas[static_cast<size_t>(sid)];
          }
          counts.push_back(sheet["placements"].size());
          shares.push_back(std::round(1000 * a / (c.sheet_w * c.sheet_h)) / 1000);
        }
        line["sheet_parts"] = counts;
        line["sheet_material"] = shares;
      }
    }
    // The limit counts from the attempt's start: its claim.
    for (const char* start : {"CLAIMED", "PREPARING"})
      if (seconds > 0 && phases.contains(start)) {
        line["after_limit_seconds"] = ended - phases[start].get<double>() - seconds;
        break;
      }
    if (cancelled_at >= 0) line["cancel_seconds"] = ended - cancelled_at;
    line["peak_rss_mib"] = status_mib(pid, "VmHWM");
  } catch (const std::exception& e) {
    line["error"] = e.what();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only, cancel_in;
  long long budget = 4;
  double seconds = 60, cancel_after_snapshot = -1;
  const char* usage =
      "usage: bench_nest_job_caps [--case NAME] [--seconds S] [--cpu-budget B] [--cancel-in PHASE] "
      "[--cancel-after-snapshot C]\n";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      return 0;
    }
    bool ok = i + 1 < argc;
    if (ok && a == "--case")
      only = argv[++i];
    else if (ok && a == "--seconds")
      ok = common::parse_double(argv[++i], seconds) && seconds >= 0;
    else if (ok && a == "--cancel-after-snapshot")
      ok = common::parse_double(argv[++i], cancel_after_snapshot) && cancel_after_snapshot >= 0;
    else if (ok && a == "--cpu-budget")
      ok = common::parse_int(argv[++i], budget) && budget > 0;
    else if (ok && a == "--cancel-in") {
      cancel_in = argv[++i];
      for (auto& ch : cancel_in) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      ok = cancel_in == "PREPARING" || cancel_in == "RUNNING" || cancel_in == "EXPORTING";
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << usage;
      return 2;
    }
  }
  bool any = false;
  for (const Case& c : CASES) {
    if (!only.empty() && c.name != only) continue;
    any = true;
    std::cout << run_case(c, seconds, budget, cancel_in, cancel_after_snapshot).dump() << std::endl;
  }
  if (!any) {
    std::cerr << "no case named " << only << "\n";
    return 2;
  }
  return 0;
}
