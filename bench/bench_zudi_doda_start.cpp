// The Tk-thread part of a Zudi Doda start in the real main window: the press of START ZUDI DODA on a queue of
// 500 rows, ten of them with edited 4000 x 3000 working rasters. It covers the checks of the dialog, the rows
// taken from the queue, the saved settings normalised and the edited rasters frozen; the worker itself is not
// started. Run under xvfb-run. Aim: at most 10 ms with the ten edited rasters, which the start shares with the
// queue instead of copying; the second benchmark times the copies it used to make, for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include <opencv2/core.hpp>

#include "bench_main_window.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/shell/main_window.hpp"
#include "client/trueshape/true_shape.hpp"
#include "tk/app.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

struct Window {
  movra::tk::App* app = nullptr;
  MainWindow* ui = nullptr;
  fs::path dir;
  std::vector<ZudiDodaStart> started;
};

Window& window() {
  static Window w = [] {
    Window made;
    made.dir = fs::temp_directory_path() / ("movra bench zudi doda " + std::to_string(getpid()));
    fs::create_directories(made.dir / "home");
    setenv("HOME", (made.dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (made.dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (made.dir / "config").c_str(), 1);
    setenv("MOVRA_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    made.app = new movra::tk::App();
    made.ui = movra::bench::open_main_window(*made.app);
    made.ui->startup();
    made.app->process_events_for(3000);  // start-up timers out of the way
    return made;
  }();
  return w;
}

// The queue: 500 rows, the first `edited` of every fiftieth row with an edited raster in the raster cache.
void fill_queue(Window& w, int edited_rows) {
  std::vector<std::string> paths;
  for (int i = 0; i < 500; ++i) {
    const std::string path = (w.dir / ("row" + std::to_string(i) + ".png")).string();
    paths.push_back(path);
    const bool edited = i % 50 == 0 && i / 50 < edited_rows;
    get_file_state(path)->update([edited](FileViewFields& f) { f.raster_dirty = edited; });
    std::lock_guard<std::mutex> lock(w.ui->state().img_cache_mutex);
    w.ui->state().img_cache.erase(path);
    if (edited) {
      w.ui->state().img_cache[path] = std::make_shared<const cv::Mat>(3000, 4000, CV_8UC3, cv::Scalar(200, 120, 40));
    }
  }
  // The model only: the list rows would load 500 thumbnails, which is not what is measured.
  w.ui->state().selected_files = paths;
}

std::string start_button(movra::tk::App& app, const std::string& root) {
  for (const auto& c : app.call_list({"winfo", "children", root})) {
    if (app.call({"winfo", "class", c}) == "Canvas")
      for (const auto& id : app.call_list({c, "find", "all"}))
        if (app.call({c, "type", id}) == "text" &&
            app.call({c, "itemcget", id, "-text"}) == "\U0001F9E0 START ZUDI DODA")
          return c;
    const std::string inner = start_button(app, c);
    if (!inner.empty()) return inner;
  }
  return "";
}

// Argument: how many of the 500 rows carry an edited 4000 x 3000 raster (10, and 0 for the rest of the start).
void BM_ZudiDodaStartOnTheTkThread_500Rows(benchmark::State& state) {
  Window& w = window();
  fill_queue(w, static_cast<int>(state.range(0)));
  TrueShapeEnv& env = true_shape_env();
  env.ensure_project_path = [] { return std::string("/opt/movra"); };
  env.start_zudi_doda = [&w](ClientUI&, ZudiDodaStart s) { w.started.push_back(std::move(s)); };
  size_t frozen = 0, shared = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.started.clear();
    open_true_shape_inputs(*w.ui, JobScope::queue, LaserProgram::lightburn, NestingEngine::zudi_doda);
    w.app->update();
    std::string dialog;
    for (const auto& c : w.app->call_list({"winfo", "children", "."}))
      if (w.app->call({"winfo", "class", c}) == "Toplevel") dialog = c;
    const std::string button = start_button(*w.app, dialog);
    if (button.empty()) {
      state.SkipWithError("no start button");
      return;
    }
    state.ResumeTiming();
    w.app->call({"event", "generate", button, "<ButtonRelease-1>", "-x", "3", "-y", "3"});
    state.PauseTiming();
    if (w.started.size() != 1 || w.started[0].target_paths.size() != 500) {
      state.SkipWithError("the start did not hand over the 500 rows");
      return;
    }
    frozen = w.started[0].frozen_rasters.size();
    shared = 0;
    for (const auto& [path, raster] : w.started[0].frozen_rasters) {
      std::lock_guard<std::mutex> lock(w.ui->state().img_cache_mutex);
      shared += w.ui->state().img_cache[path] == raster;
    }
    w.started.clear();  // the frozen rasters are let go outside the measured part
    w.ui->widgets().btn_true_shape.configure("text", "\U0001F9E0 TRUE-SHAPE");
    w.ui->widgets().btn_true_shape.configure("state", "normal");
    w.app->update();
    state.ResumeTiming();
  }
  state.counters["frozen_rasters"] = static_cast<double>(frozen);
  state.counters["shared_not_copied"] = static_cast<double>(shared);
}
BENCHMARK(BM_ZudiDodaStartOnTheTkThread_500Rows)
    ->ArgName("edited")
    ->Arg(10)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The floor of the start above: only the copies of the ten edited rasters (360 MB), nothing else.
void BM_CopyTenEditedRasters(benchmark::State& state) {
  std::vector<cv::Mat> rasters;
  for (int i = 0; i < 10; ++i) rasters.emplace_back(3000, 4000, CV_8UC3, cv::Scalar(200, 120, 40));
  for (auto _ : state) {
    std::vector<cv::Mat> copies;
    for (const cv::Mat& r : rasters) copies.push_back(r.clone());
    benchmark::DoNotOptimize(copies.data());
    state.PauseTiming();
    copies.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyTenEditedRasters)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
