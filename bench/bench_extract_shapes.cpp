// Reading a sheet of many curved parts with holes, from the SVG and from the display geometry cache, and
// the containment tree alone at n and 2n parts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "geometry/svg_reader.hpp"

namespace fs = std::filesystem;
using namespace movra::geometry;

namespace {

// Parts on a grid: a rounded outline (arcs and a cubic edge) with four holes, two in the outline's own path
// and two as separate circles.
std::string sheet_svg(int parts) {
  // Rounded up, so a last row that is only partly filled still has its height on the sheet: 1,000
  // parts need 25 rows, 1,001 need 26.
  const int columns = 40;
  const int rows = (parts + columns - 1) / columns;
  std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(columns * 60) + "mm' height='" +
                    std::to_string(rows * 60) + "mm' viewBox='0 0 " + std::to_string(columns * 60) + " " +
                    std::to_string(rows * 60) + "'>\n";
  char buf[1024];
  for (int i = 0; i < parts; ++i) {
    // Each part has a cell of 60 mm, filled row by row: part 41 starts at x = 60, y = 60. The
    // outline is 50 mm wide, which leaves a gap to its neighbour.
    const double x = (i % columns) * 60.0, y = (i / columns) * 60.0;
    // Each hole in the path is two half arcs of radius 4, 8 to the right and 8 back. With the
    // outline, the circle and the ellipse, a part has five closed curves.
    std::snprintf(buf, sizeof buf,
                  "<path d='M %g %g H %g A 5 5 0 0 1 %g %g V %g C %g %g %g %g %g %g H %g A 5 5 0 0 1 %g %g Z "
                  "M %g %g a 4 4 0 1 0 8 0 a 4 4 0 1 0 -8 0 Z M %g %g a 4 4 0 1 0 8 0 a 4 4 0 1 0 -8 0 Z'/>\n"
                  "<circle cx='%g' cy='%g' r='4'/><ellipse cx='%g' cy='%g' rx='6' ry='3'/>\n",
                  x + 5, y, x + 45, x + 50, y + 5, y + 45, x + 50, y + 52, x + 30, y + 40, x + 25, y + 50, x + 5, x,
                  y + 45, x + 8, y + 12, x + 30, y + 12, x + 14, y + 32, x + 36, y + 32);
    svg += buf;
  }
  svg += "</svg>\n";
  return svg;
}

struct Sheet {
  fs::path dir;
  fs::path svg;
  explicit Sheet(int parts) {
    dir = fs::temp_directory_path() / ("movra_bench_" + std::to_string(getpid()) + "_" + std::to_string(parts));
    fs::create_directories(dir);
    svg = dir / "sheet.svg";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before anything reads it.
    std::ofstream(svg) << sheet_svg(parts);
  }
  ~Sheet() {
    // The error code form does not throw on a failed removal; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// extract_shapes prints two lines per reading; keep them out of the report.
struct QuietStdout {
  // Redirects descriptor 1 itself for the object's lifetime and keeps a duplicate of the old
  // target to put back.
  int saved;
  QuietStdout() {
    // Text already buffered belongs to the real output and would otherwise end up in /dev/null.
    std::fflush(stdout);
    saved = dup(1);
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    std::fclose(null);
  }
  ~QuietStdout() {
    // Flushed while descriptor 1 still points to /dev/null; after the restore, the hushed lines
    // left in the buffer would appear in the report.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

void BM_ExtractShapesUncached(benchmark::State& state) {
  Sheet sheet(static_cast<int>(state.range(0)));
  QuietStdout quiet;
  size_t parts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // An earlier iteration may have left a cache, which would turn this into a cached reading.
    // Removing a file that does not exist is no error here.
    fs::remove(_display_cache_path(sheet.svg));
    state.ResumeTiming();
    auto shapes = extract_shapes(sheet.svg.string());
    parts = shapes.size();
    benchmark::DoNotOptimize(shapes);
  }
  state.counters["parts"] = static_cast<double>(parts);
}

void BM_ExtractShapesCached(benchmark::State& state) {
  Sheet sheet(static_cast<int>(state.range(0)));
  QuietStdout quiet;
  extract_shapes(sheet.svg.string());  // writes the cache
  size_t parts = 0;
  for (auto _ : state) {
    auto shapes = extract_shapes(sheet.svg.string());
    parts = shapes.size();
    benchmark::DoNotOptimize(shapes);
  }
  state.counters["parts"] = static_cast<double>(parts);
}

void BM_ContainmentTree(benchmark::State& state) {
  const std::string svg = sheet_svg(static_cast<int>(state.range(0)));
  std::vector<std::unique_ptr<Contour>> loose = read_svg_bytes_contours(svg);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<Contour>> copy;
    copy.reserve(loose.size());
    // The tree builder takes its contours over by move, so each iteration gets clones and the
    // loose originals remain for the next one.
    for (auto& c : loose) copy.push_back(c->clone());
    state.ResumeTiming();
    auto roots = _build_containment_tree(std::move(copy));
    benchmark::DoNotOptimize(roots);
    state.PauseTiming();
    // Freeing the tree is kept out of the measured time.
    roots.clear();
    state.ResumeTiming();
  }
  state.counters["contours"] = static_cast<double>(loose.size());
}

}  // namespace

BENCHMARK(BM_ExtractShapesUncached)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExtractShapesCached)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The two sizes show how the cost grows: twice the parts should take about twice the time if it is
// linear, about four times if quadratic.
BENCHMARK(BM_ContainmentTree)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
