// Live nesting views: build_evaluation of one snapshot of 2,000 placements over 20 sheets of 1,000 parts, with
// a cold and a warm turned-copy cache (aim warm: under 50 ms, it runs for every live revision); and the Zudi
// Doda window's construction on a prepared SVG of 2,000 parts with its display cache (aim: under 2 s). The
// window benchmark needs a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "geometry/nesting_settings.hpp"
#include "geometry/shape.hpp"
#include "geometry/svg_reader.hpp"
#include "tk/app.hpp"
#include "viewer/live_view.hpp"
#include "viewer/viewer_window.hpp"

using namespace movra;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A part of 64 outline points with one round hole of 32 points.
viewer::ShapeRef part(long long id) {
  geometry::Polygon outer, hole;
  for (int i = 0; i < 64; ++i) {
    const double a = 2.0 * M_PI * i / 64;
    outer.push_back({20 + 18 * std::cos(a), 15 + 12 * std::sin(a)});
  }
  for (int i = 0; i < 32; ++i) {
    const double a = 2.0 * M_PI * i / 32;
    hole.push_back({20 + 4 * std::cos(a), 15 + 4 * std::sin(a)});
  }
  auto o = geometry::Contour::make(std::move(outer), id * 2);
  o->children.push_back(geometry::Contour::make(std::move(hole), id * 2 + 1));
  return std::make_shared<const geometry::Shape>(std::move(o), id);
}

const viewer::ShapeList& parts() {
  static const viewer::ShapeList p = [] {
    viewer::ShapeList out;
    for (long long id = 1; id <= 1000; ++id) out.push_back(part(id));
    return out;
  }();
  return p;
}

// Every part twice, 100 placements a sheet, turned by the four slot angles.
const json& snapshot() {
  static const json s = [] {
    json sheets = json::array();
    for (int sheet = 0; sheet < 20; ++sheet) {
      json placements = json::array();
      for (int i = 0; i < 100; ++i) {
        const long long id = (sheet * 100 + i) % 1000 + 1;
        placements.push_back({{"shape_id", id},
                              {"dx", (i % 10) * 45.0},
                              {"dy", (i / 10) * 35.0},
                              {"rotation", ((sheet + i) % 4) * 90.0},
                              {"common_line", i % 7 == 0},
                              {"shared_edge_count", i % 3},
                              {"shared_edge_length_mm", 1.5}});
      }
      sheets.push_back({{"sheet_number", sheet + 1},
                        {"used_width", 450.0},
                        {"used_height", 350.0},
                        {"error_count", 0},
                        {"placements", placements}});
    }
    return json{{"revision", 42}, {"generation", 9}, {"provisional", false}, {"sheets", sheets}};
  }();
  return s;
}

void BM_BuildEvaluationColdCache(benchmark::State& state) {
  const viewer::ShapeRef sheet = part(0);
  for (auto _ : state) {
    const viewer::LiveSnapshotViewFactory factory(sheet, parts(), 4);
    benchmark::DoNotOptimize(factory.build_evaluation(snapshot()));
  }
}
BENCHMARK(BM_BuildEvaluationColdCache)->Unit(benchmark::kMillisecond);

void BM_BuildEvaluationWarmCache(benchmark::State& state) {
  const viewer::LiveSnapshotViewFactory factory(part(0), parts(), 4);
  factory.build_evaluation(snapshot());
  for (auto _ : state) benchmark::DoNotOptimize(factory.build_evaluation(snapshot()));
}
BENCHMARK(BM_BuildEvaluationWarmCache)->Unit(benchmark::kMillisecond);

fs::path bench_folder() { return fs::temp_directory_path() / ("movra_bench_window_" + std::to_string(getpid())); }

// A sheet and 2,000 parts of 16-point outlines with one hole each, read once so its display cache exists.
std::string prepared_svg() {
  static const std::string path = [] {
    const fs::path dir = bench_folder();
    fs::create_directories(dir);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const fs::path svg = dir / "prepared.svg";
    std::ofstream out(svg);
    out << "<svg xmlns='http://www.w3.org/2000/svg' width='5000mm' height='3000mm' viewBox='0 0 5000 3000'>";
    for (int i = 0; i < 2000; ++i) {
      const double x = (i % 50) * 40.0, y = (i / 50) * 40.0;
      out << "<path d='M " << x << " " << y << " h 30 v 10 l 5 5 v 10 h -35 Z M " << x + 8 << " " << y + 8
          << " h 6 v 6 h -6 Z'/>";
    }
    out << "<rect x='2100' y='0' width='2800' height='2900'/></svg>";
    out.close();
    geometry::extract_shapes(svg.string());  // writes the display cache beside the file
    return svg.string();
  }();
  return path;
}

void BM_WindowConstruction(benchmark::State& state) {
  static tk::App* app = new tk::App();
  const std::string svg = prepared_svg();
  const geometry::Settings settings = geometry::build_settings(json{{"enable_part_in_part", false}});
  for (auto _ : state) {
    viewer::ViewerWindowOptions o;
    o.svg_file = svg;
    o.output_directory = fs::path(svg).parent_path() / "out";
    o.remote_session = json::object();
    o.app = app;
    auto window = std::make_unique<viewer::ViewerWindow>(settings, std::move(o));
    app->update();
    state.PauseTiming();
    window.reset();
    app->update();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WindowConstruction)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
