// The Source Visualizer, the brush and the histories on a 6000 x 4000 raster in the real main window: a
// source redraw at fit and at 20x zoom, a slider drag step, a brush drag step at size 50, a press, a stroke and
// its undo whole and step by step, the brush history's memory after 20 strokes, a vector redraw of 200,000
// points and a queue undo on 2,000 rows.
// Run under xvfb-run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_main_window.hpp"
#include "client/brush/brush_tool.hpp"
#include "client/convert/working_raster.hpp"
#include "client/queue/queue_actions.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/preview/preview_canvases.hpp"
#include "client/preview/vector_view.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/queue/queue_state.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/service_http.hpp"
#include "tk/app.hpp"
#include "tests/support/holding_server.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

struct Window {
  movra::tk::App* app = nullptr;
  MainWindow* ui = nullptr;
  fs::path dir;
};

Window& window() {
  static Window w = [] {
    Window made;
    made.dir = fs::temp_directory_path() / ("movra bench preview " + std::to_string(getpid()));
    fs::create_directories(made.dir / "home");
    setenv("HOME", (made.dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (made.dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (made.dir / "config").c_str(), 1);
    setenv("MOVRA_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    made.app = new movra::tk::App();
    made.ui = movra::bench::open_main_window(*made.app);
    made.ui->startup();
    preview_env().trace = [](FrozenRaster, int) { return VecDataPtr(); };
    made.app->process_events_for(3000);  // start-up timers out of the way
    return made;
  }();
  return w;
}

// One queue row showing a 6000 x 4000 raster at reduction 0, fitted.
FileViewStatePtr big_row() {
  Window& w = window();
  auto& st = w.ui->state();
  const std::string path = (w.dir / "big.png").string();
  if (!fs::exists(path)) cv::imwrite(path, cv::Mat(40, 60, CV_8UC3, cv::Scalar(255, 255, 255)));
  if (st.selected_files != std::vector<std::string>{path}) {
    st.selected_files = {path};
    update_file_list(*w.ui);
    while (!st.current_cv_image) w.app->process_events_for(20);
    w.app->process_events_for(100);
  }
  if (st.current_cv_image->cols != 6000) {
    cv::Mat big(4000, 6000, CV_8UC3);
    cv::randu(big, 0, 256);
    cv::circle(big, {3000, 2000}, 1500, cv::Scalar(20, 20, 20), -1);
    *st.current_cv_image = big;  // the cache entry and the shown raster are one object
  }
  auto state = get_file_state(path);
  state->update([](FileViewFields& f) {
    f.src_zoom = 1.0;
    f.src_pan_x = f.src_pan_y = 0.0;
  });
  w.ui->widgets().scale_reduction.set(0);
  update_source_preview_image(*w.ui, 0, ReductionTarget::DisplayedRow);
  w.app->process_events_for(50);
  return state;
}

// A whole redraw each time (as a zoom, a pan or a new row gives): nothing kept from the one before.
void whole_source_redraw() {
  preview_state().source_shown.reset();

  refresh_source_canvas(*window().ui);
}

void BM_SourceRedrawAtFit(benchmark::State& state) {
  big_row();
  for (auto _ : state) whole_source_redraw();
}
BENCHMARK(BM_SourceRedrawAtFit)->Unit(benchmark::kMillisecond);

void BM_SourceRedrawAtZoom20(benchmark::State& state) {
  auto row = big_row();
  row->update([](FileViewFields& f) { f.src_zoom = 20.0; });
  for (auto _ : state) whole_source_redraw();
  row->update([](FileViewFields& f) { f.src_zoom = 1.0; });
}
BENCHMARK(BM_SourceRedrawAtZoom20)->Unit(benchmark::kMillisecond);

void BM_SliderDragStep(benchmark::State& state) {
  big_row();
  auto& w = window();
  int v = 30;
  for (auto _ : state) {
    w.ui->widgets().scale_reduction.set(v);
    on_slider_drag(*w.ui, v);
    v = v == 30 ? 31 : 30;
  }
  w.ui->widgets().scale_reduction.set(0);
  on_slider_drag(*w.ui, 0);
}
BENCHMARK(BM_SliderDragStep)->Unit(benchmark::kMillisecond);

movra::tk::Event at(int x, int y) {
  movra::tk::Event e;
  e.widget = window().ui->widgets().canvas_source.path();
  e.x = x;
  e.y = y;
  return e;
}

void BM_BrushDragStepSize50(benchmark::State& state) {
  big_row();
  auto& w = window();
  auto tr = displayed_source_view_transform(*w.ui, true);
  toggle_paint_mode(*w.ui, " \U0001F58C\uFE0F BLACK ");
  set_brush_size(*w.ui, 50);
  const int x0 = static_cast<int>(tr->left) + 20, y0 = static_cast<int>(tr->top) + 20;
  const int span = static_cast<int>(tr->full_w) - 40;
  source_mouse_down(*w.ui, at(x0, y0));
  int i = 0;
  for (auto _ : state) {
    source_mouse_drag(*w.ui, at(x0 + (i % span), y0 + (i / span) % 300));
    ++i;
  }
  w.ui->state().last_paint_x.reset();
  w.ui->state().last_paint_y.reset();
  w.app->process_events_for(30);
  toggle_paint_mode(*w.ui, " \u270B PAN ");
}
BENCHMARK(BM_BrushDragStepSize50)->Unit(benchmark::kMicrosecond);

void BM_Press(benchmark::State& state) {
  big_row();
  auto& w = window();
  auto tr = displayed_source_view_transform(*w.ui, true);
  toggle_paint_mode(*w.ui, " \U0001F58C\uFE0F WHITE ");
  set_brush_size(*w.ui, 50);
  for (auto _ : state) source_mouse_down(*w.ui, at(static_cast<int>(tr->left) + 50, static_cast<int>(tr->top) + 50));
  w.app->process_events_for(30);
  toggle_paint_mode(*w.ui, " \u270B PAN ");
}
BENCHMARK(BM_Press)->Unit(benchmark::kMillisecond);

// A whole stroke shown: press, 20 drag steps and the release with what follows it (the grid, the trace and the
// thumbnail), then the image undo of it, each until the window is idle again (aim: at most 100 ms each).
void BM_StrokeAndUndoShown(benchmark::State& state) {
  big_row();
  auto& w = window();
  auto tr = displayed_source_view_transform(*w.ui, true);
  toggle_paint_mode(*w.ui, " \U0001F58C\uFE0F BLACK ");
  set_brush_size(*w.ui, 50);
  std::vector<double> strokes, undos;
  for (auto _ : state) {
    const int y = static_cast<int>(tr->top) + 40 + static_cast<int>(strokes.size() % 20) * 10;
    auto t0 = std::chrono::steady_clock::now();
    source_mouse_down(*w.ui, at(static_cast<int>(tr->left) + 10, y));
    for (int k = 1; k <= 20; ++k)
      source_mouse_drag(*w.ui, at(static_cast<int>(tr->left + k * tr->full_w / 21), y + (k % 2) * 20));
    source_mouse_up(*w.ui, at(static_cast<int>(tr->left + tr->full_w - 10), y));
    w.app->call({"update", "idletasks"});
    strokes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    t0 = std::chrono::steady_clock::now();
    undo(*w.ui);
    w.app->call({"update", "idletasks"});
    undos.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  {
    auto& p = w.ui->hooks().previews;
    auto t = std::chrono::steady_clock::now();
    auto lap = [&t] {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
      t = std::chrono::steady_clock::now();
      return ms;
    };
    p.update_source_preview_image(*w.ui, 0);
    state.counters["part_source_ms"] = lap();
    p.update_vector_trace_preview(*w.ui);
    state.counters["part_trace_ms"] = lap();
    _refresh_active_queue_thumbnail(*w.ui);
    state.counters["part_thumb_ms"] = lap();
    w.app->call({"update", "idletasks"});
    state.counters["part_idle_ms"] = lap();
  }
  std::sort(strokes.begin(), strokes.end());
  std::sort(undos.begin(), undos.end());
  state.counters["stroke_median_ms"] = strokes[strokes.size() / 2];
  state.counters["stroke_max_ms"] = strokes.back();
  state.counters["undo_median_ms"] = undos[undos.size() / 2];
  state.counters["undo_max_ms"] = undos.back();
  w.app->process_events_for(30);
  toggle_paint_mode(*w.ui, " \u270B PAN ");
}
BENCHMARK(BM_StrokeAndUndoShown)->Iterations(9)->Unit(benchmark::kMillisecond);

double timed(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void run_due_timers() {
  while (Tcl_DoOneEvent(TCL_TIMER_EVENTS | TCL_DONT_WAIT)) {}
}

// The follow-up step comes from a 1 ms timer: wait for it untimed, then time the timers' run and the display
// apart; the window's other events are then taken untimed.
double follow_up_step(Window& w) {
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const double timers = timed(run_due_timers);
  const double display = timed([&] { w.app->call({"update", "idletasks"}); });
  w.app->update();
  return std::max(timers, display);
}

// A stroke across the picture at height y, each step timed as the window runs it: the press, 20 drags with the
// redraws their timer brings (each redraw's time into `redraw_times` where given), the release, the display and
// the follow-up step. The slowest step's time.
double timed_stroke(Window& w, const SourceViewTransform& tr, int y, std::vector<double>* redraw_times = nullptr) {
  double worst = timed([&] { source_mouse_down(*w.ui, at(static_cast<int>(tr.left) + 10, y)); });
  for (int k = 1; k <= 20; ++k) {
    worst = std::max(worst, timed([&] {
                       source_mouse_drag(*w.ui, at(static_cast<int>(tr.left + k * tr.full_w / 21), y + (k % 2) * 20));
                     }));
    if (w.ui->state().source_zoom_redraw_pending) {
      std::this_thread::sleep_for(std::chrono::milliseconds(SOURCE_REDRAW_DELAY_MS + 2));  // its timer is due
      const double ms = timed([&] {
        run_due_timers();
        w.app->call({"update", "idletasks"});  // the display the loop runs before the next event
      });
      if (redraw_times) redraw_times->push_back(ms);
      worst = std::max(worst, ms);
    }
  }
  worst = std::max(worst, timed([&] { source_mouse_up(*w.ui, at(static_cast<int>(tr.left + tr.full_w - 10), y)); }));
  worst = std::max(worst, timed([&] { w.app->call({"update", "idletasks"}); }));
  return std::max(worst, follow_up_step(w));
}

// The same stroke and undo as the window takes them, one step at a time: the press, every drag with the redraw
// its timer brings and its display (here after every drag, the most there can be), the release, the display,
// the trace and thumbnail step, then the undo, its display and its follow-up step. Each step is one stretch
// the window cannot answer in (aim: none over 50 ms). Every third stroke and its undo come while a trace still
// holds the raster, so they paint on a whole copy of it first; they are counted apart.
void BM_StrokeAndUndoSteps(benchmark::State& state) {
  big_row();
  auto& w = window();
  auto& st = w.ui->state();
  auto tr = displayed_source_view_transform(*w.ui, true);
  toggle_paint_mode(*w.ui, " \U0001F58C\uFE0F BLACK ");
  set_brush_size(*w.ui, 50);
  double slowest[2][2] = {{0, 0}, {0, 0}};  // [on a copy][undo]
  std::vector<double> stroke_redraws;
  auto follow_up = [&] { return follow_up_step(w); };
  // The raster held by the shown slot and its cache entry alone: the last trace has let it go.
  auto own_raster = [&] {
    while (st.current_cv_image.use_count() > 2) w.app->process_events_for(2);
  };
  int n = 0;
  for (auto _ : state) {
    own_raster();
    const bool on_copy = n % 3 == 2;
    FrozenRaster held = on_copy ? current_working_raster_share() : nullptr;
    const int y = static_cast<int>(tr->top) + 40 + (n++ % 20) * 10;
    double worst = timed_stroke(w, *tr, y, &stroke_redraws);
    slowest[on_copy][0] = std::max(slowest[on_copy][0], worst);
    own_raster();
    if (on_copy) held = current_working_raster_share();
    worst = timed([&] { undo(*w.ui); });
    worst = std::max(worst, timed([&] { w.app->call({"update", "idletasks"}); }));
    worst = std::max(worst, follow_up());
    slowest[on_copy][1] = std::max(slowest[on_copy][1], worst);
    held.reset();
  }
  std::sort(stroke_redraws.begin(), stroke_redraws.end());
  state.counters["slowest_stroke_step_ms"] = slowest[0][0];
  state.counters["slowest_undo_step_ms"] = slowest[0][1];
  state.counters["slowest_stroke_step_on_copy_ms"] = slowest[1][0];
  state.counters["slowest_undo_step_on_copy_ms"] = slowest[1][1];
  state.counters["drag_redraw_median_ms"] = stroke_redraws.empty() ? 0 : stroke_redraws[stroke_redraws.size() / 2];
  state.counters["drag_redraws"] = static_cast<double>(stroke_redraws.size());
  w.app->process_events_for(30);
  toggle_paint_mode(*w.ui, " \u270B PAN ");
}
BENCHMARK(BM_StrokeAndUndoSteps)->Iterations(9)->Unit(benchmark::kMillisecond);

// A stroke and its undo step by step, as BM_StrokeAndUndoSteps times them, each while a trace of the real
// client is in flight against a service that holds its answer: the trace's upload has reached the service.
// Strokes and undos that first copied the raster are counted, and the time a trace holds the raster.
void BM_StrokeAndUndoWhileTracing(benchmark::State& state) {
  big_row();
  auto& w = window();
  auto& st = w.ui->state();
  auto tr = displayed_source_view_transform(*w.ui, true);
  // A slow service: every trace is read whole, then held until released.
  movra::test::HoldingServer service([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"vectors": [], "aspect_ratio": 1.5})", "application/json");
  });
  set_service_origin(service.origin());
  const PreviewTraceFn fake = preview_env().trace;
  preview_env().trace = nullptr;  // the client's own trace
  toggle_paint_mode(*w.ui, " \U0001F58C\uFE0F BLACK ");
  set_brush_size(*w.ui, 50);
  auto follow_up = [&] { return follow_up_step(w); };
  // Every trace answered and let go of.
  auto settle = [&] {
    service.release();
    while (st.current_cv_image.use_count() > 2) {
      service.release();
      w.app->process_events_for(2);
    }
  };
  // The follow-up step has started a trace: wait (untimed) until its upload has reached the service.
  auto trace_in_flight = [&](int before) {
    while (service.received() == before) w.app->process_events_for(2);
  };
  double slowest_stroke = 0, slowest_undo = 0, strokes_on_copy = 0, undos_on_copy = 0;
  std::vector<double> let_go;  // from a trace's start until it holds the raster no more
  int n = 0;
  for (auto _ : state) {
    settle();
    int before = service.received();
    const auto started = std::chrono::steady_clock::now();
    update_vector_trace_preview(*w.ui);
    while (st.current_cv_image.use_count() > 2) w.app->process_events_for(1);
    let_go.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    trace_in_flight(before);
    const cv::Mat* raster = st.current_cv_image.get();
    const int y = static_cast<int>(tr->top) + 40 + (n++ % 20) * 10;
    before = service.received();
    double worst = timed_stroke(w, *tr, y);  // the stroke's own trace follows once the edits pause
    slowest_stroke = std::max(slowest_stroke, worst);
    strokes_on_copy += st.current_cv_image.get() != raster;
    trace_in_flight(before);
    raster = st.current_cv_image.get();
    before = service.received();
    worst = timed([&] { undo(*w.ui); });
    worst = std::max(worst, timed([&] { w.app->call({"update", "idletasks"}); }));
    worst = std::max(worst, follow_up());
    slowest_undo = std::max(slowest_undo, worst);
    undos_on_copy += st.current_cv_image.get() != raster;
    // The undo's own trace comes once the edits pause: it goes out before the next round's.
    trace_in_flight(before);
  }
  settle();
  state.counters["slowest_stroke_step_ms"] = slowest_stroke;
  state.counters["slowest_undo_step_ms"] = slowest_undo;
  state.counters["strokes_on_copy"] = strokes_on_copy;
  state.counters["undos_on_copy"] = undos_on_copy;
  std::sort(let_go.begin(), let_go.end());
  state.counters["trace_lets_go_median_ms"] = let_go[let_go.size() / 2];
  preview_env().trace = fake;
  set_service_origin("http://127.0.0.1:9");
  w.app->process_events_for(30);
  toggle_paint_mode(*w.ui, " \u270B PAN ");
}
BENCHMARK(BM_StrokeAndUndoWhileTracing)->Iterations(6)->Unit(benchmark::kMillisecond);

// 20 strokes of 40 steps each, criss-crossing the picture at size 50.
void BM_HistoryMemoryAfter20Strokes(benchmark::State& state) {
  big_row();
  auto& w = window();
  auto tr = displayed_source_view_transform(*w.ui, true);
  toggle_paint_mode(*w.ui, " \U0001F58C\uFE0F BLACK ");
  set_brush_size(*w.ui, 50);
  for (auto _ : state) {
    img_history(*w.ui).clear();
    for (int s = 0; s < 20; ++s) {
      source_mouse_down(*w.ui, at(static_cast<int>(tr->left) + 10, static_cast<int>(tr->top) + 10 + s * 20));
      for (int k = 1; k <= 40; ++k)
        source_mouse_drag(*w.ui, at(static_cast<int>(tr->left + k * tr->full_w / 41),
                                    static_cast<int>(tr->top + 10 + s * 20 + (k % 2) * 30)));
      w.ui->state().last_paint_x.reset();
    }
  }
  const double full = 6000.0 * 4000 * 3;
  const double bytes = static_cast<double>(image_edit_bytes(img_history(*w.ui)));
  state.counters["entries"] = static_cast<double>(img_history(*w.ui).size());
  state.counters["history_MB"] = bytes / 1e6;
  state.counters["full_copies_MB"] = 20 * full / 1e6;
  state.counters["share_of_full_copies"] = bytes / (20 * full);
  w.app->process_events_for(30);
  toggle_paint_mode(*w.ui, " \u270B PAN ");
}
BENCHMARK(BM_HistoryMemoryAfter20Strokes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VectorRedraw200kPoints(benchmark::State& state) {
  auto row = big_row();
  nlohmann::json vectors = nlohmann::json::array();
  for (int l = 0; l < 200; ++l) {
    nlohmann::json line = nlohmann::json::array();
    for (int p = 0; p < 1000; ++p) {
      const double a = p * 6.283185307 / 999;
      line.push_back({0.5 + 0.45 * (l + 1) / 200.0 * std::cos(a), 0.5 + 0.45 * (l + 1) / 200.0 * std::sin(a)});
    }
    vectors.push_back(std::move(line));
  }
  row->update([&](FileViewFields& f) {
    f.vec_data = std::make_shared<const nlohmann::json>(nlohmann::json{{"vectors", vectors}, {"aspect_ratio", 1.0}});
  });
  for (auto _ : state) refresh_vector_canvas(*window().ui);
  // The share of the pure mapping in it.
  VectorFit fit{700, 700, 10, 10};
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(map_polylines(vectors, fit));
  auto time_of = [](const std::function<void()>& fn) {
    const auto a = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
  };
  state.counters["quote_ms"] = time_of([&] {
    benchmark::DoNotOptimize(compute_quote(vectors, 1.0, {"200", "", "1", "6", "15", "5"}));
  });
  state.counters["queue_price_ms"] =
      time_of([&] { window().ui->hooks().file_state.update_entire_queue_price(*window().ui); });
  state.counters["material_ms"] =
      time_of([&] { window().ui->hooks().settings.update_selected_material_display(*window().ui); });
  auto mapped = *map_polylines(vectors, fit);
  auto& cv_ = window().ui->widgets().canvas_vector;
  state.counters["create_ms"] = time_of([&] {
    for (const auto& c : mapped)
      cv_.create_item_list("line", c, {{"-fill", "#00ff00"}, {"-width", 1}, {"-tags", "vector"}});
  });
  state.counters["delete_ms"] = time_of([&] { cv_.delete_items("all"); });
  state.counters["map_only_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 5;
  row->update([](FileViewFields& f) { f.vec_data = nullptr; });
  refresh_vector_canvas(*window().ui);
}
BENCHMARK(BM_VectorRedraw200kPoints)->Unit(benchmark::kMillisecond);

// 2,000 rows, the first removed, then undone: the restore rebuilds every row.
void BM_QueueUndo2000Rows(benchmark::State& state) {
  auto& w = window();
  auto& st = w.ui->state();
  const std::string small = (w.dir / "small.png").string();
  cv::imwrite(small, cv::Mat(20, 20, CV_8UC3, cv::Scalar(200, 200, 200)));
  std::vector<std::string> rows;
  for (int i = 0; i < 2000; ++i) rows.push_back(small);
  st.selected_files = rows;
  update_file_list(*w.ui);
  w.app->process_events_for(2000);
  for (auto _ : state) {
    state.PauseTiming();
    queue_state().list->selection_clear(0LL, QueuePos(std::string("end")));
    queue_state().list->selection_set(0LL);
    w.app->update();
    remove_selected_file(*w.ui);
    w.app->process_events_for(200);
    set_undo_context(*w.ui, "queue");
    state.ResumeTiming();
    undo(*w.ui);
    state.PauseTiming();
    w.app->process_events_for(200);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(st.selected_files.size());
}
BENCHMARK(BM_QueueUndo2000Rows)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
