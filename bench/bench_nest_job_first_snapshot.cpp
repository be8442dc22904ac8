// A production-size nesting job through the real movra-service (a timed command; prints one JSON line): the
// service runs as a child process on a free loopback port with `--cpu-budget B`, the job is created and its
// package uploaded on the routes the client uses, with the client's default settings and a 2 mm gap: N copies of
// a 37-point L bracket (80 x 60 mm, 20 mm legs, rounded outer corner) on a 1200 x 600 mm sheet. Reports the time
// from the creation request to the first live snapshot, the service's peak RSS by then (VmHWM) and after
// following the search for --follow seconds more, then cancels the job and stops the service.
//   bench_nest_job_first_snapshot [--parts N] [--cpu-budget B] [--follow S] [--cap S]
#include <httplib.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/account/vizadazu_settings.hpp"
#include "common/numtext.hpp"
#include "l_bracket.hpp"
#include "bench_service_child.hpp"

namespace {

using namespace movra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

const char* KEY = "bench-key-first-snapshot";

volatile std::sig_atomic_t g_interrupted = 0;

void stop_if_interrupted() {
  if (g_interrupted) throw std::runtime_error("interrupted");
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The peak resident set of process `pid` so far, in MiB (-1 when unreadable).
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

std::string l_bracket_path(double x0, double y0) {
  std::string d;
  for (const auto& q : l_bracket())
    d += (d.empty() ? "M " : " L ") + common::repr_float(x0 + q.x) + "," + common::repr_float(y0 + q.y);
  return d + " Z";
}

// "input.svg" of a prepared package: the sheet, then one group per copy, 40 to a row right of the sheet.
std::string package_svg(long long copies) {
  constexpr double SHEET_W = 1200, SHEET_H = 600, LEFT = SHEET_W + 20;
  std::string groups;
  for (long long i = 0; i < copies; ++i)
    groups += "<g id=\"copy-" + std::to_string(i) + "\"><path d=\"" +
              l_bracket_path(LEFT + 100.0 * static_cast<double>(i % 40), 80.0 * static_cast<double>(i / 40)) +
              "\"/></g>";
  const double w = LEFT + 100.0 * 40, h = std::max(SHEET_H, 80.0 * static_cast<double>((copies + 39) / 40));
  const std::string ws = common::repr_float(w), hs = common::repr_float(h);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + ws + "mm\" height=\"" + hs + "mm\" viewBox=\"0 0 " +
         ws + " " + hs +
         "\"><path id=\"vizadazu-sheet\" data-vizadazu-role=\"sheet\" d=\"M 0,0 L 1200,0 L 1200,600 L 0,600 Z\"/>" +
         groups + "</svg>";
}

}  // namespace

int main(int argc, char** argv) {
  long long parts = 2000, budget = 4;
  double follow = 30, cap = 600;
  const char* usage = "usage: bench_nest_job_first_snapshot [--parts N] [--cpu-budget B] [--follow S] [--cap S]\n";
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      return 0;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = false;
    if (v && a == "--parts") ok = common::parse_int(v, parts) && parts > 0;
    if (v && a == "--cpu-budget") ok = common::parse_int(v, budget) && budget > 0;
    if (v && a == "--follow") ok = common::parse_double(v, follow) && follow >= 0;
    if (v && a == "--cap") ok = common::parse_double(v, cap) && cap > 0;
    if (!ok) {
      std::cerr << usage;
      return 2;
    }
  }
  // A private folder (mkdtemp), removed with the service's data however the run ends: SIGINT and SIGTERM only
  // raise a flag that the waits below look at, so the child service is stopped and the folder goes as usual.
  std::string templ = (fs::temp_directory_path() / "movra_bench_first_snapshot_XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::cerr << "error: cannot make a temporary folder\n";
    return 1;
  }
  const fs::path dir = templ;
  const fs::path data = dir / "data";
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_interrupted = 1; };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  int rc = 1;
  try {
    bench::BenchService service(data, KEY, budget);
    const pid_t pid = service.pid();
    httplib::Client c = service.client();
    const httplib::Headers h = service.headers();
    const std::string svg = package_svg(parts);
    ordered_json settings = client::get_default_vizadazu_settings();
    settings["safety_gap_mm"] = 2.0;
    const ordered_json body = {{"client_request_id", "bench-first-snapshot-0001"},
                               {"sheet_width_mm", 1200},
                               {"sheet_height_mm", 600},
                               {"expected_part_count", parts},
                               {"design_count", 1},
                               {"settings", settings},
                               {"submission", {{"source", "bench"}}},
                               {"max_attempts", 1}};
    const double rss_idle = peak_rss_mib(pid);
    const auto t0 = Clock::now();
    stop_if_interrupted();
    const std::string id = service.submit(c, body.dump(), svg);
    const double upload_s = since(t0);
    // The client's long poll: each change of the record wakes it.
    ordered_json rec = ordered_json::parse(c.Get("/api/vizadazu/jobs/" + id, h)->body)["job"];
    double first_progress_s = -1, snapshot_s = -1, rss_at_snapshot = -1;
    while (since(t0) < cap) {
      stop_if_interrupted();
      const std::string status = rec["status"];
      if (first_progress_s < 0 && rec["progress"]["stage"] == "nesting" && rec["progress"]["ratio"].get<double>() > 0.1)
        first_progress_s = since(t0);
      if (!rec["live_snapshot"].is_null()) {
        snapshot_s = since(t0);
        rss_at_snapshot = peak_rss_mib(pid);
        break;
      }
      if (status == "COMPLETED" || status == "FAILED" || status == "CANCELLED")
        throw std::runtime_error("the job ended " + status + " without a snapshot: " + rec.dump());
      auto r = c.Get("/api/vizadazu/jobs/" + id +
                         "/status?wait_seconds=2&after_revision=" + std::to_string(rec["revision"].get<long long>()),
                     h);
      if (!r || r->status != 200) throw std::runtime_error("status poll failed");
      rec = ordered_json::parse(r->body)["job"];
    }
    ordered_json snapshot = rec["live_snapshot"];
    const auto followed = Clock::now();
    while (snapshot_s >= 0 && since(followed) < follow) {
      stop_if_interrupted();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      rec = ordered_json::parse(c.Get("/api/vizadazu/jobs/" + id, h)->body)["job"];
      if (rec["status"] != "RUNNING") break;
    }
    const double rss_peak = peak_rss_mib(pid);
    c.Post("/api/vizadazu/jobs/" + id + "/cancel", h, "{}", "application/json");
    ordered_json line;
    line["parts"] = parts;
    line["cpu_budget"] = budget;
    line["upload_seconds"] = upload_s;
    line["first_progress_seconds"] = first_progress_s < 0 ? ordered_json() : ordered_json(first_progress_s);
    line["first_snapshot_seconds"] = snapshot_s < 0 ? ordered_json() : ordered_json(snapshot_s);
    line["snapshot_placed"] = snapshot.is_object() ? snapshot.value("placed_count", ordered_json()) : ordered_json();
    line["snapshot_unplaced"] =
        snapshot.is_object() ? snapshot.value("unplaced_count", ordered_json()) : ordered_json();
    line["followed_seconds"] = since(followed);
    line["status_after_follow"] = rec["status"];
    line["idle_rss_mib"] = rss_idle;
    line["peak_rss_at_snapshot_mib"] = rss_at_snapshot;
    line["peak_rss_mib"] = rss_peak;
    std::cout << line.dump() << std::endl;
    rc = snapshot_s < 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
