// Nest result views: redraw of the preview for a sheet of 300 parts of three 200-point contours each (aim:
// under 30 ms a call, as it runs on every pan step), and refresh_all_views with five history cards and a
// 20-sheet strip. Needs a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "geometry/client_settings.hpp"
#include "tk/app.hpp"
#include "viewer/multi_sheet_window.hpp"

using namespace movra;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

geometry::Polygon ring(double cx, double cy, double r, int n) {
  geometry::Polygon p;
  for (int i = 0; i < n; ++i) p.push_back({cx + r * std::cos(2 * M_PI * i / n), cy + r * std::sin(2 * M_PI * i / n)});
  return p;
}

viewer::ShapeRef part(long long id) {
  auto o = geometry::Contour::make(ring(20, 20, 18, 200), id * 3);
  o->children.push_back(geometry::Contour::make(ring(14, 20, 4, 200), id * 3 + 1));
  o->children.push_back(geometry::Contour::make(ring(26, 20, 4, 200), id * 3 + 2));
  return std::make_shared<const geometry::Shape>(std::move(o), id);
}

std::shared_ptr<viewer::LiveGenomeEvaluation> arrangement(const viewer::ShapeRef& sheet, int sheets, int per_sheet,
                                                          long long tag) {
  static const viewer::ShapeRef shape = part(1);
  std::vector<viewer::DisplaySheetNestResult> list;
  for (int s = 0; s < sheets; ++s) {
    auto evaluation = std::make_shared<viewer::LiveSheetEvaluation>();
    viewer::ShapeList placed;
    for (int i = 0; i < per_sheet; ++i) {
      evaluation->placements.push_back({shape, 40.0 * (i % 20), 40.0 * (i / 20)});
      placed.push_back(shape);
    }
    list.push_back({s + 1, {}, nullptr, evaluation, placed, {}});
  }
  auto e = std::make_shared<viewer::LiveGenomeEvaluation>();
  e->genome = {{tag}, {0}};
  e->multi_sheet_result = std::make_shared<const viewer::DisplayMultiSheetSearchResult>(
      viewer::DisplayMultiSheetSearchResult{sheet, {}, std::move(list), {}, ""});
  e->fitness = static_cast<double>(tag);
  return e;
}

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("movra-bench-nest-" + std::to_string(getpid()));
  tk::App app;
  std::unique_ptr<viewer::MultiSheetNestingWindow> window;
  Fixture() {
    fs::create_directories(dir);
    std::ofstream(dir / "job.svg") << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 900 700'>"
                                      "<rect x='0' y='0' width='40' height='40'/>"
                                      "<rect x='100' y='0' width='800' height='640'/></svg>";
    viewer::NestingWindowOptions o;
    o.svg_file = (dir / "job.svg").string();
    o.output_directory = (dir / "out").string();
    o.remote_session = json::object();
    o.app = &app;
    window = std::make_unique<viewer::MultiSheetNestingWindow>(
        geometry::build_settings(json{{"enable_part_in_part", false}}), o);
    app.update();
  }
  ~Fixture() {
    window.reset();
    fs::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_RedrawThreeHundredParts(benchmark::State& state) {
  auto& f = fixture();
  f.window->model->update_live_records({{1, arrangement(f.window->sheet, 1, 300, 1)}}, nullptr);
  for (auto _ : state) f.window->redraw();
}
BENCHMARK(BM_RedrawThreeHundredParts)->Unit(benchmark::kMillisecond);

void BM_RefreshAllViewsFiveCardsTwentySheets(benchmark::State& state) {
  auto& f = fixture();
  std::vector<viewer::LiveHistoryItem> items;
  for (long long k = 1; k <= 5; ++k) items.push_back({k, arrangement(f.window->sheet, 20, 10, k)});
  f.window->model->update_live_records(items, items[0].evaluation);
  for (auto _ : state) f.window->refresh_all_views();
}
BENCHMARK(BM_RefreshAllViewsFiveCardsTwentySheets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
