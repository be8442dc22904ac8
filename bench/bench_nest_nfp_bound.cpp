// The cost of one no-fit polygon of detailed collision outlines, made as the engine makes it: a placement's
// no-fit polygon has no check of the limit or a cancel inside, so its time bounds how late either is heard.
// Prepares D detailed designs (gears, wavy rings, letters of 200 to 3,000 points, 2 mm gap, 4 rotations) as
// the engine does and times the no-fit polygon of every pair of their collision outlines (design a at rotation
// 0 against design b at each rotation). One JSON line: the outlines' points, the pairs, the median and the
// slowest time, and the largest result's points.
//   bench_nest_nfp_bound [--designs D]
#include <algorithm>
#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/numtext.hpp"
#include "detailed_designs.hpp"
#include "geometry/nesting_settings.hpp"
#include "service/nesting/nest_internal.hpp"

using namespace movra;
namespace nesting = movra::service::nesting;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  long long designs = 12;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << "usage: bench_nest_nfp_bound [--designs D]\n";
      return 0;
    }
    if (!(a == "--designs" && i + 1 < argc && common::parse_int(argv[++i], designs) && designs > 0)) {
      std::cerr << "usage: bench_nest_nfp_bound [--designs D]\n";
      return 2;
    }
  }
  std::vector<geometry::Shape> parts;
  for (long long d = 0; d < designs; ++d) {
    const size_t n = static_cast<size_t>(200 + 2800 * d / std::max(1LL, designs - 1));
    bench::Design art = bench::detailed_design(static_cast<int>(d), n, 0, 0, false, d + 1);
    parts.emplace_back(geometry::Contour::make(std::move(art.outer), d * 100), d + 1);
  }
  const geometry::Shape sheet(geometry::Contour::make({{0, 0}, {1200, 0}, {1200, 600}, {0, 600}}, 0), 0);
  const geometry::Settings settings = geometry::build_settings({{"safety_gap_mm", 2.0}, {"worker_count", 1}});
  const nesting::Engine engine(parts, sheet, settings);
  std::vector<double> times;
  size_t coll_points = 0, largest = 0;
  for (size_t a = 0; a < parts.size(); ++a) {
    coll_points = std::max(coll_points, engine.geoms()[a].rots[0].coll.size());
    for (size_t b = 0; b < parts.size(); ++b)
      for (const auto& rb : engine.geoms()[b].rots) {
        const auto t0 = Clock::now();
        const ClipperLib::Paths nfp = nesting::_collision_nfp(engine.geoms()[a].rots[0], rb);
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        size_t points = 0;
        for (const auto& p : nfp) points += p.size();
        largest = std::max(largest, points);
      }
  }
  std::sort(times.begin(), times.end());
  nlohmann::ordered_json line;
  line["designs"] = designs;
  line["max_collision_points"] = coll_points;
  line["pairs"] = times.size();
  line["median_seconds"] = times[times.size() / 2];
  line["slowest_seconds"] = times.back();
  line["largest_nfp_points"] = largest;
  std::cout << line.dump() << std::endl;
  return 0;
}
