// The disconnected-geometry audit of a 50-design package (aim: under 2 s): manifest checks, one parse of the
// prepared SVG, and one small one-design SVG read per design.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "geometry/geometry_preflight.hpp"

namespace fs = std::filesystem;
using namespace movra::geometry;

namespace {

// 50 designs of 4 copies each; every copy a rounded plate with holes, every fifth design in two pieces.
fs::path package() {
  // The folder is built on the first call and then reused; the process id in its name keeps
  // parallel runs apart.
  static fs::path folder = [] {
    fs::path f = fs::temp_directory_path() / ("movra_bench_preflight_" + std::to_string(getpid()));
    fs::create_directories(f);
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4000mm' height='4000mm' viewBox='0 0 4000 4000'>";
    char buf[1024];
    for (int d = 0; d < 50; ++d) {
      items.push_back({{"design_index", d}, {"quantity", 4}, {"display_name", "Design " + std::to_string(d)}});
      for (int copy = 0; copy < 4; ++copy) {
        // Copies run across and designs run down at a pitch of 70. A plate is 50 by 50, so 20
        // units stay free between neighbours, and the last row ends at 3480, inside the 4000 view
        // box.
        const double x = copy * 70.0, y = d * 70.0;
        std::snprintf(buf, sizeof buf,
                      "<g data-movra-design-index='%d' data-movra-copy-index='%d'>"
                      "<path d='M %g %g h 40 a 10 10 0 0 1 10 10 v 30 a 10 10 0 0 1 -10 10 h -40 Z "
                      "M %g %g a 5 5 0 1 0 10 0 a 5 5 0 1 0 -10 0 Z'/><circle cx='%g' cy='%g' r='4'/>%s</g>",
                      d, copy, x, y, x + 10, y + 20, x + 35, y + 25,
                      d % 5 == 0 ? "<rect x='0' y='0' width='3' height='3' transform='translate(-20 0)'/>" : "");
        svg += buf;
      }
    }
    svg += "</svg>";
    std::ofstream(f / "input.svg") << svg;
    std::ofstream(f / "source_manifest.json")
        << nlohmann::ordered_json{{"contract_version", CONTRACT_VERSION}, {"items", items}}.dump();
    // The 200 is 50 designs times 4 copies and must change with the loops above, as must the
    // quantity in the manifest.
    std::ofstream(f / "job.json") << nlohmann::ordered_json{
        {"contract_version", CONTRACT_VERSION},
        {"source_svg", "input.svg"},
        {"expected_part_count", 200}}.dump();
    return f;
  }();
  return folder;
}

void BM_PreflightAudit50Designs(benchmark::State& state) {
  // Fetched before the loop, so writing the package is not timed.
  const fs::path f = package();
  // The last run's return value is reported as a counter, which shows when the time belongs to an
  // audit that ended differently; -1 would mean that none ran.
  int status = -1;
  for (auto _ : state) status = run_preflight(f / "job.json", f / "result.json", "approve", {});
  state.counters["status"] = status;
}
BENCHMARK(BM_PreflightAudit50Designs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
