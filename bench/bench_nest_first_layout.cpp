// Time to the nesting engine's first complete layout at production size: N copies of a 37-point L bracket
// (80 x 60 mm, 20 mm legs, rounded outer corner), each drawn at its own place, on 1200 x 600 mm sheets, 2 mm gap, the
// client's other defaults, T threads. The run is cancelled at the first complete layout published (or at --cap
// seconds); one JSON line per run with the time, the first plan of any kind (a long first layout shows itself so far),
// the sheets and the peak RSS of the process.
//   bench_nest_first_layout [--parts N] [--threads T] [--cap S] [--time-limit S] [--mix 1] [--part-in-part 0]
//                           [--designs D]
// --mix 1: N parts of five designs in turn instead (the bracket, two rings with a usable hole, two stars),
// part-in-part on unless --part-in-part 0. With --time-limit the run goes on to its limit and also tells the sheets of
// the last plan, when the fewest sheets were first reached, the parts on the last sheet and each sheet's parts,
// the share of it they cover and (with --mix) its copies of each design. --designs D: N parts of D detailed designs
// (gears, wavy rings and letters of about 193 points, no holes) in turn, as bench_nest_job_caps draws them.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/numtext.hpp"
#include "geometry/nesting_settings.hpp"
#include "service/nesting/nest.hpp"
#include "detailed_designs.hpp"
#include "l_bracket.hpp"

namespace {

using namespace movra;
namespace nesting = movra::service::nesting;
using Clock = std::chrono::steady_clock;

class FirstPlan : public nesting::PlanSink {
 public:
  FirstPlan(nesting::CancelToken& token, Clock::time_point t0, bool cancel_at_first)
      : token_(token), t0_(t0), cancel_at_first_(cancel_at_first) {}
  void plan(const nesting::Plan& p) override {
    if (first_plan < 0) first_plan = std::chrono::duration<double>(Clock::now() - t0_).count();
    // A first layout so far is shown, not the first layout.
    if (p.partial) return;
    if (seconds < 0) {
      seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
      sheets = static_cast<long long>(p.sheets.size());
      for (const auto& s : p.sheets) placed += static_cast<long long>(s.placements.size());
    }
    const auto count = static_cast<long long>(p.sheets.size());
    if (final_sheets < 0 || count < final_sheets) fewest_at = std::chrono::duration<double>(Clock::now() - t0_).count();
    final_sheets = count;
    last_sheet_parts = p.sheets.empty() ? 0 : static_cast<long long>(p.sheets.back().placements.size());
    last = p;
    ++plans;
    if (cancel_at_first_) token_.cancel();
  }
  void progress(double r) override {
    if (r > 0 && first_progress < 0) first_progress = std::chrono::duration<double>(Clock::now() - t0_).count();
    ++progress_calls;
  }
  nesting::Plan last;
  double seconds = -1, first_progress = -1, fewest_at = -1, first_plan = -1;
  long long sheets = 0, placed = 0, progress_calls = 0, final_sheets = -1, last_sheet_parts = 0, plans = 0;

 private:
  nesting::CancelToken& token_;
  Clock::time_point t0_;
  bool cancel_at_first_;
};

geometry::Polygon circle(double cx, double cy, double r, int n, bool clockwise) {
  geometry::Polygon p;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * k / n * (clockwise ? -1 : 1);
    p.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  long long parts_n = 200, threads = 4, mix = 0, part_in_part = 1, designs = 0;
  double cap = 600, time_limit = 0;
  const char* usage =
      "usage: bench_nest_first_layout [--parts N] [--threads T] [--cap S] [--time-limit S] [--mix 1] "
      "[--part-in-part 0] [--designs D]\n";
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      return 0;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = false;
    if (v && a == "--parts") ok = common::parse_int(v, parts_n) && parts_n > 0;
    if (v && a == "--threads") ok = common::parse_int(v, threads) && threads > 0;
    if (v && a == "--cap") ok = common::parse_double(v, cap) && cap > 0;
    if (v && a == "--time-limit") ok = common::parse_double(v, time_limit) && time_limit > 0;
    if (v && a == "--mix") ok = common::parse_int(v, mix);
    if (v && a == "--part-in-part") ok = common::parse_int(v, part_in_part);
    if (v && a == "--designs") ok = common::parse_int(v, designs) && designs > 0;
    if (!ok) {
      std::cerr << usage;
      return 2;
    }
  }
  std::vector<geometry::Shape> parts;
  // As a prepared package draws them: each copy at its own whole-mm place.
  for (long long i = 0; i < parts_n; ++i) {
    const double ox = 100.0 * static_cast<double>(i % 40), oy = 100.0 * static_cast<double>(i / 40);
    const long long design = mix ? i % 5 : 0;
    geometry::Polygon pts;
    std::vector<std::unique_ptr<geometry::Contour>> holes;
    if (designs) {
      const long long d = i % designs;
      pts = bench::detailed_design(static_cast<int>(d), 193, 0, 0, false, designs > 12 ? d + 1 : 0).outer;
    } else if (design == 0) {
      pts = l_bracket();
    } else if (design <= 2) {
      // Rings of 70 and 50 mm with holes of 40 and 24 mm: copies of the smaller parts fit inside.
      const double r = design == 1 ? 35 : 25, h = design == 1 ? 20 : 12;
      pts = circle(r, r, r, 64, false);
      holes.push_back(geometry::Contour::make(circle(r, r, h, 48, true), (i + 1) * 100 + 1));
      holes.back()->role = geometry::ROLE_TEXT_USABLE_HOLE;
    } else {
      // Five-pointed stars of 30 and 16 mm.
      const double r = design == 3 ? 15 : 8;
      for (int k = 0; k < 10; ++k) {
        const double a = M_PI * k / 5.0, rr = k % 2 ? r * 0.45 : r;
        pts.push_back({r + rr * std::sin(a), r - rr * std::cos(a)});
      }
    }
    for (auto& q : pts) q.x += ox, q.y += oy;
    for (auto& h : holes)
      for (auto& q : h->points) q.x += ox, q.y += oy;
    parts.emplace_back(geometry::Contour::make(std::move(pts), (i + 1) * 100, std::move(holes)), i + 1);
    for (geometry::Contour* root : {&parts.back().original_outer(), parts.back().outer.get()})
      for (auto& ch : root->children) ch->role = geometry::ROLE_TEXT_USABLE_HOLE;
  }
  const geometry::Shape sheet(geometry::Contour::make({{0, 0}, {1200, 0}, {1200, 600}, {0, 600}}, 0), 0);
  // The fewest sheets the parts' area allows, each outline grown by half the gap (area + perimeter g/2 + pi g^2/4).
  double grown_area = 0.0;
  for (const auto& part : parts) {
    const auto& pts = part.original_outer().points;
    double perimeter = 0.0;
    for (size_t k = 0; k < pts.size(); ++k)
      perimeter += std::hypot(pts[(k + 1) % pts.size()].x - pts[k].x, pts[(k + 1) % pts.size()].y - pts[k].y);
    grown_area += std::fabs(geometry::signed_area(pts)) + perimeter * 1.0 + M_PI * 1.0;
  }
  const long long area_bound = static_cast<long long>(std::ceil(grown_area / (1200.0 * 600.0)));
  const geometry::Settings settings = geometry::build_settings({{"safety_gap_mm", 2.0},
                                                                {"worker_count", threads},
                                                                {"seed", 1},
                                                                {"enable_part_in_part", part_in_part != 0},
                                                                {"time_limit_minutes", time_limit / 60.0}});
  nesting::CancelToken cancel;
  const auto t0 = Clock::now();
  FirstPlan sink(cancel, t0, time_limit == 0);
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done && Clock::now() - t0 < std::chrono::duration<double>(cap))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.cancel();
  });
  const nesting::NestResult r = nesting::nest(parts, sheet, settings, sink, cancel);
  const double total = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  watch.join();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  nlohmann::ordered_json line;
  line["parts"] = parts_n;
  line["mix"] = mix != 0;
  line["threads"] = threads;
  line["first_layout_seconds"] = sink.seconds < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(sink.seconds);
  line["first_plan_seconds"] = sink.first_plan < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(sink.first_plan);
  line["first_progress_seconds"] =
      sink.first_progress < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(sink.first_progress);
  line["progress_reports"] = sink.progress_calls;
  line["placed"] = sink.placed;
  line["sheets"] = sink.sheets;
  line["area_bound_sheets"] = area_bound;
  if (time_limit > 0) {
    line["final_sheets"] = sink.final_sheets;
    line["fewest_sheets_at_seconds"] = sink.fewest_at;
    line["last_sheet_parts"] = sink.last_sheet_parts;
    line["plans"] = sink.plans;
    // Each sheet of the last plan: its parts, the share of the sheet their outlines cover and (with --mix) the
    // copies of each design.
    nlohmann::ordered_json fill = nlohmann::ordered_json::array();
    for (const auto& sp : sink.last.sheets) {
      double area = 0.0;
      for (const auto& pl : sp.placements)
        area += std::fabs(geometry::signed_area(parts[pl.part_index].original_outer().points));
      nlohmann::ordered_json entry{{"parts", sp.placements.size()}, {"fill", area / (1200.0 * 600.0)}};
      if (mix) {
        // Copies of each design on the sheet, in the designs' order.
        std::vector<long long> per(5, 0);
        for (const auto& pl : sp.placements) ++per[pl.part_index % 5];
        entry["designs"] = per;
      }
      fill.push_back(entry);
    }
    line["sheet_fill"] = fill;
  }
  line["run_seconds"] = total;
  line["stop_reason"] = r.stop_reason;
  line["first_layout_complete"] = r.first_layout_complete;
  line["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::cout << line.dump() << std::endl;
  return sink.seconds < 0 ? 1 : 0;
}
