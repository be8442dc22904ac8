// The Job Inbox's work on the Tk thread: `discover` over a work root of 500 package folders (none of them this
// job's, so every folder and its viewer session file is read), and one card synchronisation of 50 jobs that all
// changed. Aim: each under 50 ms. Needs a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "jobs/job_inbox.hpp"
#include "jobs/job_index.hpp"
#include "tk/app.hpp"
#include "tk/theme.hpp"

namespace fs = std::filesystem;
using movra::jobs::JobInbox;
using movra::jobs::JobIndex;
using ordered_json = nlohmann::ordered_json;

namespace {

struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "movra-bench-inbox-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string job_id(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "DN-20261227-%016x", i);
  return buf;
}

void BM_DiscoverOver500Packages(benchmark::State& state) {
  TempRoot root;
  const fs::path work = root.path / "stage10_server_jobs";
  for (int i = 0; i < 500; ++i) {
    const fs::path folder = work / ("req-" + std::to_string(i));
    fs::create_directories(folder);
    for (const char* f : {"input.svg", "source_manifest.json", "job.json"}) std::ofstream(folder / f) << "x";
    std::ofstream(folder / "stage10_remote_ui_session.json")
        << ordered_json{{"job_id", job_id(i)}, {"settings", {{"gap", 2}}}, {"target_software", "lightburn"}}.dump();
  }
  JobIndex store(root.path / "stage11_job_inbox_local.json");
  movra::jobs::LocalJobDiscovery d;
  d.job_id = job_id(100000);
  d.work_root = work;
  for (auto _ : state) benchmark::DoNotOptimize(store.discover(d));
}
BENCHMARK(BM_DiscoverOver500Packages)->Unit(benchmark::kMillisecond);

std::vector<ordered_json> jobs_of(int round) {
  static const char* statuses[] = {"RUNNING", "COMPLETED", "QUEUED", "FAILED", "NEEDS_HOLE_REVIEW", "CANCELLED"};
  std::vector<ordered_json> out;
  for (int i = 0; i < 50; ++i)
    out.push_back({{"job_id", job_id(i)},
                   {"status", statuses[(i + round) % 6]},
                   {"progress", {{"percent", round + i}, {"message", "Step " + std::to_string(round)}}},
                   {"timestamps", {{"created_at_utc", "2025-03-05T14:07:00Z"}}},
                   {"counts", {{"expected_part_count", 40 + round}, {"placed_part_count", round % 40}}}});
  return out;
}

void BM_SyncFiftyChangedJobs(benchmark::State& state) {
  static movra::tk::App* app = [] {
    auto* a = new movra::tk::App();
    movra::tk::apply_dark_theme(*a);
    a->call({"wm", "geometry", ".", "1200x750+0+0"});
    return a;
  }();
  movra::jobs::JobInboxArgs args;
  args.client_factory = []() -> std::unique_ptr<movra::jobs::NestJobClient> {
    throw std::runtime_error("no service in the benchmark");
  };
  auto* inbox = new JobInbox(*app, std::move(args));  // lives on, as in the client
  inbox->open();
  inbox->_sync_job_rows(jobs_of(0));
  app->update();
  // Every job's title, meta line, message and buttons change at each synchronisation.
  const std::vector<ordered_json> lists[2] = {jobs_of(1), jobs_of(2)};
  int round = 0;
  for (auto _ : state) {
    inbox->_sync_job_rows(lists[round++ % 2]);
    state.PauseTiming();
    app->update();  // the redraws the changes asked for, outside the synchronisation itself
    state.ResumeTiming();
  }
  inbox->_on_close();
}
BENCHMARK(BM_SyncFiftyChangedJobs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
