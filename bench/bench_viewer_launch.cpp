// The viewer launch on a generated 2,000-part package: launch to "ui_open" with the package's display cache
// ready, with the cache built by the launch, and with no cache possible (the viewer reads the whole SVG); and
// the reuse of a warm (hidden) viewer until it is shown again. This program is its own viewer, as `movra` is.
// Run under an X server (xvfb-run -a).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../tests/geometry/prepared_package.hpp"
#include "client/shell/client_app.hpp"
#include "client/zudidoda/viewer_launch_hook.hpp"
#include "geometry/prepared_display_cache.hpp"
#include "geometry/svg_reader.hpp"
#include "platform/process.hpp"
#include "platform/x11_windows.hpp"
#include "viewer/viewer_process.hpp"

// Last: its macros would clash with the other headers.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace movra::client;
using movra::geometry::testing::DesignSpec;

namespace {

// Twenty designs of 100 copies each: round outlines with a hole.
fs::path make_package_folder(const std::string& tag, bool with_manifest) {
  std::vector<DesignSpec> designs;
  for (int d = 0; d < 20; ++d) {
    DesignSpec spec;
    const int w = 30 + 2 * d;
    std::vector<std::pair<int, int>> outline;
    for (int k = 0; k < 32; ++k) {
      const double a = 6.283185307179586 * k / 32;
      outline.push_back(
          {static_cast<int>(w / 2 + (w / 2) * std::cos(a)), static_cast<int>(w / 2 + (w / 2) * std::sin(a))});
    }
    spec.paths.push_back(outline);
    spec.paths.push_back(
        {{w / 2 - 4, w / 2 - 4}, {w / 2 + 4, w / 2 - 4}, {w / 2 + 4, w / 2 + 4}, {w / 2 - 4, w / 2 + 4}});
    spec.quantity = 100;
    designs.push_back(spec);
  }
  const auto text = movra::geometry::testing::make_package(designs, "", 100);
  const fs::path dir = fs::temp_directory_path() / ("movra_bench_viewer_" + std::to_string(getpid()) + "_" + tag);
  fs::create_directories(dir);
  std::ofstream(dir / "input.svg", std::ios::binary) << text.svg;
  if (with_manifest) std::ofstream(dir / "source_manifest.json", std::ios::binary) << text.manifest;
  return dir;
}

std::string status_of(const fs::path& dir) {
  std::ifstream in(dir / kViewerStatusFile, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  return doc.is_object() && doc.contains("status") && doc["status"].is_string() ? doc["status"].get<std::string>() : "";
}

bool wait_for_status(const fs::path& dir, const std::string& wanted, double seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (status_of(dir) != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

ViewerLaunchRequest request_for(const fs::path& dir, const std::string& job_id) {
  ViewerLaunchRequest r;
  r.project_path = dir.string();
  r.submitted_job.job_id = job_id;
  r.submitted_job.local_directory = dir;
  r.submitted_job.source_svg = dir / "input.svg";
  r.server_url = "http://127.0.0.1:9/api";
  r.api_key = "bench-key";
  r.hwid = "bench-hwid";
  r.output_directory = (dir / "out").string();
  r.settings = {{"enable_part_in_part", false}};
  r.target_software = "lightburn";
  r.active_job_receipt = (dir / "stage10_active_job.json").string();
  r.initial_job_status = nlohmann::ordered_json{{"job_id", job_id}, {"status", "RUNNING"}};
  return r;
}

void end_viewer(pid_t pid) {
  ::kill(pid, SIGKILL);
  movra::platform::wait_process(pid);
  std::lock_guard<std::recursive_mutex> hold(viewer_launch_lock());
  viewer_by_job().clear();
}

void remove_cache(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / (std::string("input.svg") + movra::geometry::DISPLAY_CACHE_SUFFIX), ec);
}

enum class Cache { Ready, BuiltByLaunch, Impossible };

void BM_LaunchToUiOpen(benchmark::State& state) {
  const auto mode = static_cast<Cache>(state.range(0));
  const fs::path dir = make_package_folder(std::to_string(state.range(0)), mode != Cache::Impossible);
  if (mode == Cache::Ready && !movra::geometry::ensure_prepared_display_cache(dir / "input.svg")) {
    state.SkipWithError("the package's display cache could not be built");
    return;
  }
  install_viewer_launch();
  for (auto _ : state) {
    // The viewer's full reading saves a cache of its own; without one, every run reads the whole SVG.
    if (mode != Cache::Ready) {
      state.PauseTiming();
      remove_cache(dir);
      state.ResumeTiming();
    }
    const LaunchedViewer launched = launch_viewer(request_for(dir, "DN-20260101-00000000000000aa"));
    const bool opened = wait_for_status(dir, "ui_open");
    state.PauseTiming();
    end_viewer(launched.process_id);
    if (!opened) {
      state.SkipWithError("the viewer did not open");
      break;
    }
    state.ResumeTiming();
  }
  set_viewer_launch(nullptr);
  fs::remove_all(dir);
}
BENCHMARK(BM_LaunchToUiOpen)
    ->ArgName("cache_ready0_built1_none2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The close button of the viewer's window, as the window manager sends it.
void press_close(Display* dpy, movra::platform::WindowSystem& windows, pid_t viewer) {
  for (const auto& w : windows.process_windows(viewer)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(w.id);
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, static_cast<Window>(w.id), False, NoEventMask, &ev);
  }
  XSync(dpy, False);
}

// Closes the viewer's window so that it hides: a running job asks "Close Zudi Doda" first, answered Yes.
bool hide_viewer(Display* dpy, const fs::path& dir, pid_t viewer) {
  auto windows = movra::platform::make_x11_window_system();
  press_close(dpy, *windows, viewer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (status_of(dir) != "ui_hidden") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (const auto& w : windows->process_windows(viewer)) {
      if (w.mapped && w.title == "Close Zudi Doda") {
        windows->activate(w.id);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        windows->send_keys("{ENTER}");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void BM_ReuseOfAWarmViewer(benchmark::State& state) {
  const fs::path dir = make_package_folder("warm", true);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    state.SkipWithError("no X display");
    return;
  }
  install_viewer_launch();
  const std::string job_id = "DN-20260101-00000000000000bb";
  const LaunchedViewer launched = launch_viewer(request_for(dir, job_id));
  if (!wait_for_status(dir, "ui_open")) state.SkipWithError("the viewer did not open");
  double launch_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!hide_viewer(dpy, dir, launched.process_id)) {
      state.SkipWithError("the viewer did not hide");
      break;
    }
    // Warm: the poll that was due while the window was shown has passed, the hidden cadence runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const LaunchedViewer reused = launch_viewer(request_for(dir, job_id));
    launch_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (reused.process_id != launched.process_id || !wait_for_status(dir, "ui_open", 10)) {
      state.SkipWithError("the warm viewer was not shown again");
      break;
    }
  }
  // The launch's own share: the reuse check, the control file and the windows brought forward.
  if (state.iterations() > 0)
    state.counters["launch_returned_ms"] = launch_ms / static_cast<double>(state.iterations());
  end_viewer(launched.process_id);
  XCloseDisplay(dpy);
  set_viewer_launch(nullptr);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReuseOfAWarmViewer)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  EntryHooks hooks;
  hooks.run_session = movra::viewer::run_session;
  hooks.run_main_client = [&] {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  };
  const int status = movra::client::main(argc, argv, hooks);
  std::fflush(nullptr);
  _exit(status);
}
