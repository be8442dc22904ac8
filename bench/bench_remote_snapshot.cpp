// A live snapshot of 300 placements, from the announcement to the window showing it: the remote controller
// downloads it from the service (in-process, loopback, test hooks on), checks size, digest and revision, saves
// and reads it back, builds the display records on its worker, then the Tk step updates the model, texts and
// views. Counters: total_ms (fetch to shown), tk_ms (the Tk step; aim under 50 ms) and worker_ms (the rest).
// Needs a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "geometry/nesting_settings.hpp"
#include "service/service_server.hpp"
#include "tk/app.hpp"
#include "viewer/nest_job_controller.hpp"

using namespace movra;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kKey = "bench-key-5c1d";

// The process id keeps two runs at the same time in separate folders. The path is rebuilt on each
// call, so it has to stay the same within a process: main removes the folder by calling this
// again.
fs::path bench_folder() { return fs::temp_directory_path() / ("movra_bench_remote_" + std::to_string(getpid())); }

// A sheet and 300 parts of 16-point outlines with one hole each.
std::string package_svg() {
  std::string out =
      "<svg xmlns='http://www.w3.org/2000/svg' width='3000mm' height='1200mm' viewBox='0 0 3000 1200'>"
      "<path d='M 0,0 L 1000,0 L 1000,1000 L 0,1000 Z'/>";
  for (int i = 0; i < 300; ++i) {
    // Forty parts to a row at a pitch of 48, to the right of the 1000 wide sheet square. The
    // integer division picks the row: i = 85 gives column 5 and row 2, so x = 1250 and y = 96.
    const double x = 1010 + (i % 40) * 48.0, y = (i / 40) * 48.0;
    // The outline is 35 wide and 25 high, so it stays inside its cell of 48. The second subpath
    // cuts a 6 x 6 hole, 8 in from the part's corner.
    out += "<path d='M " + std::to_string(x) + "," + std::to_string(y) + " h 30 v 10 l 5 5 v 10 h -35 Z M " +
           std::to_string(x + 8) + "," + std::to_string(y + 8) + " h 6 v 6 h -6 Z'/>";
  }
  return out + "</svg>";
}

struct Fixture {
  // The steps build on each other: the service needs its key before the first request, the
  // snapshot needs the window's part ids, and the controller needs both the window and the
  // announced metadata.
  Fixture() {
    fs::create_directories(bench_folder() / "pkg");
    // Set before the app and the window are made, so that a lookup of either variable while they
    // start finds the bench folder.
    setenv("XDG_DATA_HOME", (bench_folder() / "xdg").c_str(), 1);
    setenv("HOME", (bench_folder() / "home").c_str(), 1);
    svg = bench_folder() / "pkg" / "input.svg";
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the window is given its path.
    std::ofstream(svg) << package_svg();

    service::ServiceConfig config;
    config.data_dir = bench_folder() / "data";
    config.test_hooks = true;
    config.cpu_budget = 1;
    server = std::make_unique<service::ServiceServer>(config);
    // Port 0 lets the system pick a free port; the value returned is the one the requests below go
    // to.
    port = server->start("127.0.0.1", 0);
    service::KeyUpdate u;
    u.tier = "pro";
    u.tokens = 100;
    server->store().upsert_key(kKey, u);

    app = new tk::App();
    viewer::ViewerWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = (bench_folder() / "out").string();
    o.remote_session = json::object();
    o.app = app;
    window = std::make_unique<viewer::ViewerWindow>(
        geometry::build_settings(json{{"quick_nest", true}, {"enable_part_in_part", false}}), o);
    app->update();

    // Three sheets of 100 placements each.
    json sheets = json::array();
    for (int s = 0; s < 3; ++s) {
      json placements = json::array();
      // Sheet s takes parts s * 100 to s * 100 + 99, so no part is placed twice and the window
      // must have at least 300. For i = 47 the offsets are 630 and 360 and the rotation is 270.
      for (int i = 0; i < 100; ++i)
        placements.push_back({{"shape_id", window->parts()[s * 100 + i].id},
                              {"dx", (i % 10) * 90.0},
                              {"dy", (i / 10) * 90.0},
                              {"rotation", (i % 4) * 90.0}});
      sheets.push_back(
          {{"sheet_number", s + 1}, {"used_width", 900.0}, {"used_height", 900.0}, {"placements", placements}});
    }
    const json snapshot = {{"generation", 3}, {"provisional", false}, {"sheets", sheets}};

    httplib::Client http("127.0.0.1", port);
    const httplib::Headers headers = {{"x-api-key", kKey}, {"x-hwid", "bench"}};
    const json body = {{"client_request_id", "bench-remote-snapshot"},
                       {"sheet_width_mm", 1000.0},
                       {"sheet_height_mm", 1000.0},
                       {"expected_part_count", 300},
                       {"design_count", 1},
                       {"settings", {{"quick_nest", true}}},
                       {"submission", {{"source", "bench"}}},
                       {"test_course", {{"hold_ms", 600000}, {"live_snapshots", json::array({snapshot})}}}};
    auto created = http.Post("/api/vizadazu/jobs", headers, body.dump(), "application/json");
    // The result is empty when the exchange itself failed, so it is tested before the status is
    // read.
    if (!created || created->status != 201) throw std::runtime_error("job creation failed");
    job_id = json::parse(created->body)["job"]["job_id"];
    httplib::MultipartFormDataItems items = {{"auto_enqueue", "true", "", ""},
                                             {"source_svg", package_svg(), "input.svg", "image/svg+xml"},
                                             {"source_manifest", "{}", "source_manifest.json", "application/json"},
                                             {"client_job", "{}", "job.json", "application/json"}};
    auto uploaded = http.Post("/api/vizadazu/jobs/" + job_id + "/inputs", headers, items);
    if (!uploaded || uploaded->status != 200) throw std::runtime_error("upload failed");
    // Polls until the job carries a snapshot object. metadata starts as null, and a null
    // live_snapshot in a good reply keeps the loop going; 600 tries with 50 ms pauses give it
    // about 30 seconds.
    for (int i = 0; i < 600 && !metadata.is_object(); ++i) {
      auto r = http.Get("/api/vizadazu/jobs/" + job_id, headers);
      if (r && r->status == 200) metadata = json::parse(r->body)["job"]["live_snapshot"];
      if (!metadata.is_object()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!metadata.is_object()) throw std::runtime_error("no live snapshot published");

    const json session = {{"job_id", job_id},
                          {"server_url", "http://127.0.0.1:" + std::to_string(port) + "/api"},
                          {"api_key", kKey},
                          {"hwid", "bench"},
                          {"source_svg", svg.string()},
                          {"output_directory", (bench_folder() / "out").string()}};
    controller = std::make_unique<viewer::NestJobController>(*window, session);
    controller->_prepare_window_for_remote_run(window->settings);
    app->update();
  }
  ~Fixture() {
    // The controller was given a reference to the window, so it goes first; the service stops
    // after both.
    controller.reset();
    window.reset();
    server->stop();
  }

  fs::path svg;
  std::unique_ptr<service::ServiceServer> server;
  int port = 0;
  tk::App* app = nullptr;
  std::unique_ptr<viewer::ViewerWindow> window;
  std::unique_ptr<viewer::NestJobController> controller;
  std::string job_id;
  json metadata;
};

void BM_LiveSnapshotFetchToShown(benchmark::State& state) {
  // Built on the first call and kept for later ones, before the timed loop, so the set-up is in
  // none of the figures.
  static Fixture* f = new Fixture();
  double total = 0, tk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The same revision again: forget that it was shown.
    f->controller->last_live_snapshot_revision = 0;
    f->controller->_shown_snapshot_revision = 0;
    f->window->local_run.last_snapshot_revision = 0;
    state.ResumeTiming();
    std::atomic<bool> finished{false};
    const auto t0 = Clock::now();
    // The fetch gets its own thread so that this one can keep Tk running until the call has
    // returned.
    std::thread worker([&] {
      f->controller->_hydrate_live_snapshot(f->metadata);
      finished = true;
    });
    double tk_here = 0;
    while (!finished) {
      const auto u0 = Clock::now();
      f->app->update();
      tk_here += std::chrono::duration<double, std::milli>(Clock::now() - u0).count();
      // Keeps the loop from spinning. The sleep is outside tk_here, so it counts towards
      // worker_ms, which is whatever the Tk updates did not take.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    worker.join();
    total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    tk += tk_here;
  }
  // The loop sets this mark back to 0 each time, so a match shows that the last iteration reached
  // the window.
  if (f->window->local_run.last_snapshot_revision != f->metadata["revision"].get<long long>())
    state.SkipWithError("the snapshot was not shown");
  const double n = static_cast<double>(state.iterations());
  // Sums over the run become means: 1200 ms in total with 400 ms of Tk over 20 iterations gives
  // 60, 20 and 40.
  state.counters["total_ms"] = total / n;
  state.counters["tk_ms"] = tk / n;
  state.counters["worker_ms"] = (total - tk) / n;
  state.counters["placements"] = f->window->live_best ? f->window->live_best->placed_count() : 0;
}
BENCHMARK(BM_LiveSnapshotFetchToShown)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // With an error_code the call does not throw for a file it cannot remove, so the exit code stays
  // 0.
  fs::remove_all(bench_folder(), ec);
  // The fixture's window and service are left to the process's end, as the viewer leaves them.
  _exit(0);
}
