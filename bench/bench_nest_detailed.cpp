// The nesting engine on detailed artwork: twelve designs of 500 to 3,000 points (gears, wavy rings with a
// hole, letters with counters), K copies each, on 1200 x 600 mm sheets, a gap of G mm (default 2),
// part-in-part on (unless --no-part-in-part), T threads, a time limit of S seconds. One JSON line: the time, the peak
// RSS, the parts placed, the overlaps found by checking the result's cut outlines pairwise (a hole's part inside its
// host is no overlap), and the median over the parts in the open of the distance to their nearest neighbour.
//   bench_nest_detailed [--copies K] [--threads T] [--seconds S] [--points N] [--designs D] [--first F] [--gap G]
//                       [--sheet WxH] [--cancel-after C] [--no-part-in-part]
// --sheet WxH: sheets of W x H mm; the line then tells the sheets used against the bound of the parts' area (a
// hole counted out only when some part is no larger than it), against that of their area grown by half the gap,
// the share of each sheet its parts' outlines cover and (`sheet_designs`) its copies of each design.
// --points N: every design at N points instead (D designs, default 12, from design F: 1 is a wavy ring).
// --cancel-after C: cancels C seconds after the first plan and tells how long the engine took to end.
// --no-part-in-part: parts never go into holes; the bounds then count every hole's area as used.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <iostream>
#include <numbers>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <polyclipping/clipper.hpp>

#include "common/numtext.hpp"
#include "geometry/nesting_settings.hpp"
#include "service/nesting/nest.hpp"
#include "detailed_designs.hpp"

namespace {

using namespace movra;
namespace nesting = movra::service::nesting;
using Clock = std::chrono::steady_clock;

// Design d of twelve at about `points` points on its outline (holes add more).
geometry::Shape design(int d, size_t points, double ox, double oy, long long id) {
  bench::Design art = bench::detailed_design(d, points, ox, oy);
  std::vector<std::unique_ptr<geometry::Contour>> holes;
  for (size_t h = 0; h < art.holes.size(); ++h)
    holes.push_back(geometry::Contour::make(std::move(art.holes[h]), id * 100 + 1 + static_cast<long long>(h)));
  for (auto& h : holes) h->role = geometry::ROLE_TEXT_USABLE_HOLE;
  geometry::Shape s(geometry::Contour::make(std::move(art.outer), id * 100, std::move(holes)), id);
  for (geometry::Contour* root : {&s.original_outer(), s.outer.get()})
    for (const auto& ch : root->children) ch->role = geometry::ROLE_TEXT_USABLE_HOLE;
  return s;
}

ClipperLib::Path to_clip(const geometry::Polygon& poly) {
  ClipperLib::Path p;
  for (const auto& q : poly) p.push_back({std::llround(q.x * 1000), std::llround(q.y * 1000)});
  if (!ClipperLib::Orientation(p)) ClipperLib::ReversePath(p);
  return p;
}

// Area (mm^2) of overlap between placed parts, a part counted inside its host's hole only against the host's
// material (outline less holes).
double overlap_of(const std::vector<geometry::Shape>& parts, const nesting::Plan& plan) {
  double total = 0;
  for (const auto& sheet : plan.sheets) {
    std::vector<ClipperLib::Paths> material;
    std::vector<ClipperLib::IntRect> boxes;
    for (const auto& pl : sheet.placements) {
      const auto contours = nesting::placed_contours(parts[pl.part_index], pl);
      ClipperLib::Clipper c;
      c.AddPath(to_clip(contours[0]), ClipperLib::ptSubject, true);
      for (size_t k = 1; k < contours.size(); ++k) c.AddPath(to_clip(contours[k]), ClipperLib::ptClip, true);
      ClipperLib::Paths m;
      c.Execute(ClipperLib::ctDifference, m, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
      ClipperLib::Clipper b;
      b.AddPaths(m, ClipperLib::ptSubject, true);
      boxes.push_back(b.GetBounds());
      material.push_back(std::move(m));
    }
    for (size_t i = 0; i < material.size(); ++i)
      for (size_t j = i + 1; j < material.size(); ++j) {
        const auto &a = boxes[i], &b = boxes[j];
        if (a.right < b.left || b.right < a.left || a.bottom < b.top || b.bottom < a.top) continue;
        ClipperLib::Clipper c;
        c.AddPaths(material[i], ClipperLib::ptSubject, true);
        c.AddPaths(material[j], ClipperLib::ptClip, true);
        ClipperLib::Paths o;
        c.Execute(ClipperLib::ctIntersection, o, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
        for (const auto& p : o) total += std::fabs(ClipperLib::Area(p)) / 1e6;
      }
  }
  return total;
}

// The distance (mm) from each vertex of `a` to the nearest edge of `b`, least of all, over the vertices of `a`
// within `reach` of b's box.
double nearest(const geometry::Polygon& a, const geometry::Polygon& b, double reach) {
  double lo_x = 1e18, lo_y = 1e18, hi_x = -1e18, hi_y = -1e18;
  for (const auto& q : b)
    lo_x = std::min(lo_x, q.x), lo_y = std::min(lo_y, q.y), hi_x = std::max(hi_x, q.x), hi_y = std::max(hi_y, q.y);
  double best = 1e18;
  for (const auto& p : a) {
    if (p.x < lo_x - reach || p.x > hi_x + reach || p.y < lo_y - reach || p.y > hi_y + reach) continue;
    for (size_t k = 0; k < b.size(); ++k) {
      const auto& u = b[k];
      const auto& v = b[(k + 1) % b.size()];
      const double dx = v.x - u.x, dy = v.y - u.y, len2 = dx * dx + dy * dy;
      const double t = len2 > 0 ? std::clamp(((p.x - u.x) * dx + (p.y - u.y) * dy) / len2, 0.0, 1.0) : 0.0;
      best = std::min(best, std::hypot(p.x - u.x - t * dx, p.y - u.y - t * dy));
    }
  }
  return best;
}

// The median over the parts in the open of the distance from their cut outline to the nearest other one's.
double median_nearest(const std::vector<geometry::Shape>& parts, const nesting::Plan& plan, double reach) {
  std::vector<double> d;
  for (const auto& sheet : plan.sheets) {
    std::vector<geometry::Polygon> outer;
    for (const auto& pl : sheet.placements)
      outer.push_back(pl.container_shape_id ? geometry::Polygon{}
                                            : nesting::placed_contours(parts[pl.part_index], pl).front());
    for (size_t i = 0; i < outer.size(); ++i) {
      if (outer[i].empty()) continue;
      double best = 1e18;
      for (size_t j = 0; j < outer.size(); ++j)
        if (j != i && !outer[j].empty())
          best = std::min({best, nearest(outer[i], outer[j], reach), nearest(outer[j], outer[i], reach)});
      if (best < 1e17) d.push_back(best);
    }
  }
  if (d.empty()) return -1;
  std::sort(d.begin(), d.end());
  return d[d.size() / 2];
}

class Sink : public nesting::PlanSink {
 public:
  Sink(Clock::time_point t0, nesting::CancelToken& cancel, double cancel_after)
      : t0_(t0), cancel_(cancel), cancel_after_(cancel_after) {}
  ~Sink() override {
    if (canceller_.joinable()) canceller_.join();
  }
  void plan(const nesting::Plan& p) override {
    const double now = std::chrono::duration<double>(Clock::now() - t0_).count();
    if (first < 0) {
      first = now;
      if (cancel_after_ >= 0)
        canceller_ = std::thread([this] {
          std::this_thread::sleep_for(std::chrono::duration<double>(cancel_after_));
          cancelled_at = Clock::now();
          cancel_.cancel();
        });
    }
    if (p.sheets.size() != sheets) {
      sheets = p.sheets.size();
      sheet_times.push_back({{"sheets", sheets}, {"seconds", now}});
    }
  }
  double first = -1;
  size_t sheets = 0;
  nlohmann::ordered_json sheet_times = nlohmann::ordered_json::array();
  std::optional<Clock::time_point> cancelled_at;

 private:
  Clock::time_point t0_;
  nesting::CancelToken& cancel_;
  double cancel_after_;
  std::thread canceller_;
};

}  // namespace

int main(int argc, char** argv) {
  long long copies = 4, threads = 4, points = 0, designs = 12, first = 0;
  double seconds = 30, gap = 2.0, sheet_w = 1200, sheet_h = 600, cancel_after = -1;
  bool part_in_part = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    bool ok = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::cout << "usage: bench_nest_detailed [--copies K] [--threads T] [--seconds S] [--points N] [--designs D] "
                   "[--first F] [--gap G] [--sheet WxH] [--cancel-after C] [--no-part-in-part]\n";
      return 0;
    }
    if (a == "--no-part-in-part") {
      part_in_part = false;
      continue;
    }
    if (ok && a == "--copies")
      ok = common::parse_int(argv[++i], copies) && copies > 0;
    else if (ok && a == "--threads")
      ok = common::parse_int(argv[++i], threads) && threads > 0;
    else if (ok && a == "--seconds")
      ok = common::parse_double(argv[++i], seconds) && seconds > 0;
    else if (ok && a == "--points")
      ok = common::parse_int(argv[++i], points) && points >= 16;
    else if (ok && a == "--designs")
      ok = common::parse_int(argv[++i], designs) && designs > 0;
    else if (ok && a == "--sheet")
      ok = std::sscanf(argv[++i], "%lfx%lf", &sheet_w, &sheet_h) == 2 && sheet_w > 0 && sheet_h > 0;
    else if (ok && a == "--gap")
      ok = common::parse_double(argv[++i], gap) && gap >= 0;
    else if (ok && a == "--cancel-after")
      ok = common::parse_double(argv[++i], cancel_after) && cancel_after >= 0;
    else if (ok && a == "--first")
      ok = common::parse_int(argv[++i], first) && first >= 0;
    else
      ok = false;
    if (!ok) {
      std::cerr << "usage: bench_nest_detailed [--copies K] [--threads T] [--seconds S] [--points N] [--designs D] "
                   "[--first F] [--gap G] [--sheet WxH] [--cancel-after C] [--no-part-in-part]\n";
      return 2;
    }
  }
  std::vector<geometry::Shape> parts;
  long long id = 1, total_points = 0;
  for (long long d = 0; d < designs; ++d)
    for (long long k = 0; k < copies; ++k) {
      const size_t n =
          points ? static_cast<size_t>(points) : static_cast<size_t>(500 + 2500 * d / std::max(1LL, designs - 1));
      parts.push_back(design(static_cast<int>(first + d), n, 2000.0 + 100.0 * static_cast<double>(k),
                             100.0 * static_cast<double>(d), id++));
      parts.back().iter_contours(
          [&](const geometry::Contour& c) { total_points += static_cast<long long>(c.points.size()); });
    }
  const geometry::Shape sheet(geometry::Contour::make({{0, 0}, {sheet_w, 0}, {sheet_w, sheet_h}, {0, sheet_h}}, 0), 0);
  // Of the outlines less the holes a part could go into: no part larger than the hole fits in it.
  double area = 0, smallest = 1e300;
  for (const auto& p : parts)
    smallest = std::min(smallest, std::fabs(geometry::signed_area(p.original_outer().points)));
  // And the same grown by half the gap (the holes shrunk by as much).
  double gap_area = 0;
  for (const auto& p : parts) {
    area += std::fabs(geometry::signed_area(p.original_outer().points));
    gap_area += bench::grown_area(p.original_outer().points, gap / 2);
    for (const auto& h : p.original_outer().children)
      if (const double a = std::fabs(geometry::signed_area(h->points)); part_in_part && a >= smallest) {
        area -= a;
        gap_area -= bench::grown_area(h->points, -gap / 2);
      }
  }
  const geometry::Settings settings = geometry::build_settings({{"safety_gap_mm", gap},
                                                                {"worker_count", threads},
                                                                {"seed", 1},
                                                                {"enable_part_in_part", part_in_part},
                                                                {"time_limit_minutes", seconds / 60.0}});
  nesting::CancelToken cancel;
  const auto t0 = Clock::now();
  Sink sink(t0, cancel, cancel_after);
  nlohmann::ordered_json line;
  line["parts"] = parts.size();
  line["points"] = total_points;
  line["threads"] = threads;
  try {
    const nesting::NestResult r = nesting::nest(parts, sheet, settings, sink, cancel);
    line["first_plan_seconds"] = sink.first;
    line["run_seconds"] = std::chrono::duration<double>(Clock::now() - t0).count();
    long long placed = 0;
    for (const auto& s : r.best.sheets) placed += static_cast<long long>(s.placements.size());
    line["placed"] = placed;
    if (sink.cancelled_at)
      line["cancel_seconds"] = std::chrono::duration<double>(Clock::now() - *sink.cancelled_at).count();
    line["sheets"] = r.best.sheets.size();
    line["area_bound_sheets"] = std::ceil(area / (sheet_w * sheet_h));
    line["area_sheets"] = area / (sheet_w * sheet_h);
    line["gap_area_bound_sheets"] = std::ceil(gap_area / ((sheet_w + gap) * (sheet_h + gap)));
    line["gap_area_sheets"] = gap_area / ((sheet_w + gap) * (sheet_h + gap));
    nlohmann::ordered_json material = nlohmann::ordered_json::array(), by_design = nlohmann::ordered_json::array();
    for (const auto& sheet : r.best.sheets) {
      double a = 0;
      std::vector<long long> held(static_cast<size_t>(designs), 0);
      for (const auto& pl : sheet.placements) {
        a += std::fabs(geometry::signed_area(parts[pl.part_index].original_outer().points));
        ++held[pl.part_index / static_cast<size_t>(copies)];
      }
      material.push_back(std::round(1000 * a / (sheet_w * sheet_h)) / 1000);
      by_design.push_back(held);
    }
    line["sheet_material"] = material;
    line["sheet_designs"] = by_design;
    line["sheet_times"] = sink.sheet_times;
    line["generations"] = r.executed_generations;
    line["plans"] = r.evaluated_plans;
    line["check_seconds"] = r.check_seconds;
    line["stop_reason"] = r.stop_reason;
    line["first_layout_complete"] = r.first_layout_complete;
    line["overlap_mm2"] = overlap_of(parts, r.best);
    line["gap_mm"] = gap;
    line["median_nearest_mm"] = median_nearest(parts, r.best, gap + 5.0);
  } catch (const std::exception& e) {
    line["error"] = e.what();
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  line["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::cout << line.dump() << std::endl;
  return 0;
}
