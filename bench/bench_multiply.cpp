// The Multiply live sheet on every key release: the layout alone, and the layout plus the redraw of the
// Vector Matrix canvas, at the dialog's defaults (115 copies) and with 1,000 copies of a 2,000-point outline.
// The redraw needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "client/filestate/file_view_state.hpp"
#include "client/multiply/multiply_sheet_drawing.hpp"
#include "geometry/multiply_sheet_layout.hpp"
#include "tk/app.hpp"

namespace {

using nlohmann::json;

// A wavy closed outline of 2,000 points in the item box, closed as "/preview" sends it.
json outline_2000() {
  json line = json::array();
  for (int i = 0; i < 2000; ++i) {
    const double t = 2 * M_PI * i / 2000;
    const double r = 0.45 + 0.04 * std::sin(12 * t);
    line.push_back({0.5 + r * std::cos(t), 0.5 + r * std::sin(t)});
  }
  line.push_back(line[0]);
  return json::array({line});
}

json defaults(long long qty, double item_w, double item_h) {
  return {{"preview_active", true},
          {"item_w", item_w},
          {"item_h", item_h},
          {"target_qty", qty},
          {"sheet_w", 1200.0},
          {"sheet_h", 900.0},
          {"gap_mm", 2.0},
          {"is_hex", true},
          {"make_pair", false},
          {"pair_placement", nullptr},
          {"main_type", "Normal"},
          {"main_rot", 0.0},
          {"pair_type", "Normal"},
          {"pair_rot", 0.0},
          {"pair_shift_x", "100%"},
          {"full_pair_shift_x", "100%"},
          {"next_block_shift_x", "100%"},
          {"row_shift_x", "0%"},
          {"row_shift_y", "100%"},
          {"next_block_drop_y", "100%"},
          {"row_rot", 0.0},
          {"repeat_pair_as_block", false},
          {"treat_pair_as_one", false}};
}

// 115 copies of 100 x 50 mm (the dialog's quantity), and 1,000 copies of 30 x 20 mm (all fit).
json options_for(int copies) { return copies == 115 ? defaults(115, 100, 50) : defaults(1000, 30, 20); }

void BM_MultiplyLayout(benchmark::State& state) {
  const json vectors = outline_2000();
  const json options = options_for(static_cast<int>(state.range(0)));
  long long placed = 0;
  for (auto _ : state) {
    auto sheet = movra::geometry::multiply::_build_multiply_live_sheet_geometry(vectors, options);
    placed = sheet.placed;
    benchmark::DoNotOptimize(sheet);
  }
  state.counters["copies"] = static_cast<double>(placed);
}
BENCHMARK(BM_MultiplyLayout)->Arg(115)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_MultiplyLayoutAndRedraw(benchmark::State& state) {
  static std::unique_ptr<movra::tk::App> app;
  if (!app) {
    try {
      app = std::make_unique<movra::tk::App>();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  static movra::tk::Canvas canvas = [] {
    auto c = movra::tk::Canvas::create(*app, ".", {{"-width", 560}, {"-height", 520}});
    c.pack({{"-fill", "both"}, {"-expand", 1}});
    app->update();
    return c;
  }();
  const json vectors = outline_2000();
  const json options = options_for(static_cast<int>(state.range(0)));
  const movra::client::FileViewFields row;
  double create_s = 0, paint_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    canvas.delete_items("all");
    movra::client::draw_multiply_live_sheet_preview(canvas, vectors, row, options);
    const auto t1 = std::chrono::steady_clock::now();
    app->update();  // the canvas is painted before the next key release is read
    create_s += std::chrono::duration<double>(t1 - t0).count();
    paint_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  }
  state.counters["items"] = static_cast<double>(canvas.find_all().size());
  state.counters["layout_and_items_ms"] = 1000 * create_s / static_cast<double>(state.iterations());
  state.counters["paint_ms"] = 1000 * paint_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MultiplyLayoutAndRedraw)->Arg(115)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
