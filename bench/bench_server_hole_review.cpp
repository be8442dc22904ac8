// The main client's Server Hole Review window opening on 2,000 candidates (100 designs of 20 round holes) in
// the real main window: built, mapped and its rows and first preview drawn. Aim: under 2 s. Run under xvfb-run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "bench_main_window.hpp"
#include "client/shell/main_window.hpp"
#include "client/zudidoda/server_hole_review.hpp"
#include "tk/app.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using ordered_json = nlohmann::ordered_json;

namespace {

movra::tk::App& main_window() {
  // The lambda runs on the first call only. Later calls get the same app, and the three seconds of
  // start-up stay out of the timed loop.
  static movra::tk::App* app = [] {
    const fs::path dir = fs::temp_directory_path() / ("movra bench hole review " + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("MOVRA_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    auto* made = new movra::tk::App();
    auto* ui = movra::bench::open_main_window(*made);
    ui->startup();
    made->process_events_for(3000);  // start-up timers out of the way
    return made;
  }();
  return *app;
}

// The two results are tied by key, the design from 0 and the hole from 1: design 3's first hole is
// "3:1" in both the items and the contours.
std::pair<ordered_json, ordered_json> review_of(int designs, int holes) {
  ordered_json items = ordered_json::array(), parts = ordered_json::array();
  for (int d = 0; d < designs; ++d) {
    ordered_json contours = ordered_json::array();
    for (int h = 0; h < holes; ++h) {
      const std::string key = std::to_string(d) + ":" + std::to_string(h + 1);
      items.push_back({{"key", key}, {"role", "candidate_hole"}, {"width_mm", 6}, {"height_mm", 6}});
      ordered_json ring = ordered_json::array();
      // Twenty-four points 15 degrees apart at radius 3, to match the 6 mm width and height. Hole
      // 13 is centred on 40, 20.
      for (int i = 0; i < 24; ++i)
        ring.push_back({{"x", 10 + (h % 10) * 10 + 3 * std::cos(i * M_PI / 12)},
                        {"y", 10 + (h / 10) * 10 + 3 * std::sin(i * M_PI / 12)}});
      contours.push_back({{"key", key}, {"points", ring}});
    }
    // Hole centres run from 10 to 100 across and 10 to 20 down, so every ring lies inside this 110
    // x 40 outline.
    ordered_json outer = ordered_json::array(
        {{{"x", 0}, {"y", 0}}, {{"x", 110}, {"y", 0}}, {{"x", 110}, {"y", 40}}, {{"x", 0}, {"y", 40}}});
    parts.push_back({{"outer", outer}, {"contours", contours}});
  }
  return {{{"request_revision", 1}, {"items", items}}, {{"parts", parts}}};
}

void BM_OpenReviewOf2000(benchmark::State& state) {
  movra::tk::App& app = main_window();
  const auto [review, geometry] = review_of(100, 20);
  for (auto _ : state) {
    auto handover = std::make_shared<HoleReviewHandover>();
    std::shared_ptr<ServerHoleReviewWindow> w = show_dialog(app, review, geometry, handover);
    if (!w) {
      state.SkipWithError("the review did not open");
      return;
    }
    app.update();  // mapped, the rows in view and the first preview drawn
    state.PauseTiming();
    // Closing happens while the clock is stopped, and the update lets Tk handle it before the next
    // window opens.
    w->review_later();
    app.update();
    state.ResumeTiming();
  }
  // This is 100 designs times 20 holes; change it together with the arguments of review_of above.
  state.counters["candidates"] = 2000;
}
BENCHMARK(BM_OpenReviewOf2000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
