// The prepared display cache's fast build on 5,000 copies of 10 designs, against a full reading of the same SVG.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/geometry/prepared_package.hpp"
#include "geometry/prepared_display_cache.hpp"
#include "geometry/svg_reader.hpp"

namespace fs = std::filesystem;
using namespace movra::geometry;
using movra::geometry::testing::DesignSpec;

namespace {

// Ten designs of 500 copies each: outlines with holes, some of two parts.
const fs::path& package_svg() {
  static const fs::path svg = [] {
    std::vector<DesignSpec> designs;
    for (int d = 0; d < 10; ++d) {
      DesignSpec spec;
      // Widths run from 30 to 66 in steps of 4, so no two designs are the same size, and w is
      // always even, so w / 2 loses nothing.
      const int w = 30 + 4 * d;
      std::vector<std::pair<int, int>> outline;
      for (int k = 0; k < 24; ++k) {
        const double a = 6.283185307179586 * k / 24;
        // One point every 15 degrees round the centre (w / 2, w / 2), cut to whole units because
        // the outline holds integers.
        outline.push_back(
            {static_cast<int>(w / 2 + (w / 2) * std::cos(a)), static_cast<int>(w / 2 + (w / 2) * std::sin(a))});
      }
      spec.paths.push_back(outline);
      // An 8 by 8 square about the same centre, well inside even the smallest outline, whose
      // radius is 15.
      spec.paths.push_back(
          {{w / 2 - 4, w / 2 - 4}, {w / 2 + 4, w / 2 - 4}, {w / 2 + 4, w / 2 + 4}, {w / 2 - 4, w / 2 + 4}});
      // Designs 0, 3, 6 and 9 get a separate square, 5 units to the right of the outline.
      if (d % 3 == 0) spec.paths.push_back({{w + 5, 0}, {w + 15, 0}, {w + 15, 10}, {w + 5, 10}});
      spec.quantity = 500;
      designs.push_back(spec);
    }
    const auto text = movra::geometry::testing::make_package(designs, "", 100);
    const fs::path dir = fs::temp_directory_path() / ("movra_bench_display_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "input.svg", std::ios::binary) << text.svg;
    std::ofstream(dir / "source_manifest.json", std::ios::binary) << text.manifest;
    return dir / "input.svg";
  }();
  return svg;
}

void BM_FastDisplayShapes(benchmark::State& state) {
  const fs::path svg = package_svg();
  size_t parts = 0;
  for (auto _ : state) {
    std::optional<std::vector<Shape>> shapes = _build_fast_shapes(svg);
    // Without the fast path there is no time worth reporting, so the benchmark is marked as
    // failed. The call does not leave the loop body, so the next line must still allow for an
    // empty result.
    if (!shapes) state.SkipWithError("the package did not fit the fast path");
    parts = shapes ? shapes->size() : 0;
    benchmark::DoNotOptimize(shapes);
  }
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_FastDisplayShapes)->Unit(benchmark::kMillisecond);

void BM_FullRead(benchmark::State& state) {
  const fs::path svg = package_svg();
  size_t parts = 0;
  for (auto _ : state) {
    std::vector<Shape> shapes = _extract_shapes_uncached(svg.string());
    parts = shapes.size();
    benchmark::DoNotOptimize(shapes);
  }
  // The same counter as in the fast build, so the two part counts can be compared along with the
  // times.
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_FullRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
