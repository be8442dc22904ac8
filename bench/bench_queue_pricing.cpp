// "+ ADD FOLDER" of 20,000 small images in the real main window against the real movra-service (4 cores'
// budget), then the pricing of every row: the longest time the window leaves an X client without an answer
// (an X probe in a thread of its own pings the window with _NET_WM_PING every 5 ms over its own connection and
// times each reply, so the client's own clock plays no part), the time until the rows are in and until the last
// price, how many copies of the queue were made, the peak RSS, and the close with every row still queued.
// Aims: every stall under 50 ms, the last price within 60 s, RSS under 300 MiB, the close under 1 s.
// Run under xvfb-run with no window manager (the probe reads the replies Tk sends to the root window).
// One run a process: the close ends the window.
// httplib first: Xlib defines names it uses (Success).
#include "bench_main_window.hpp"
#include "bench_service_child.hpp"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <tcl.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "client/account/service_key.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/queue/file_intake.hpp"
#include "client/queue/queue_price.hpp"
#include "client/queue/queue_state.hpp"
#include "client/shell/main_window.hpp"
#include "tests/support/small_pictures.hpp"
#include "tests/support/temp_dir.hpp"
#include "tk/app.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 20000;

fs::path pictures() {
  const fs::path dir = fs::temp_directory_path() / "movra bench pricing pictures 20000";
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  movra::test::write_small_pictures(dir, kFiles, "picture_");
  std::ofstream(dir / "complete") << "ok";
  return dir;
}

double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return -1;
}
double peak_rss_mib() { return status_mib("VmHWM:"); }

// Pings `target` (the main window's wrapper) over a connection of its own; the longest wait for a reply.
class XProbe {
 public:
  explicit XProbe(unsigned long target) : target_(target), thread_([this] { run(); }) {}
  ~XProbe() {
    stop_ = true;
    thread_.join();
  }
  double longest_ms() const { return longest_ms_.load(); }
  void reset() {
    longest_ms_ = 0;
    std::lock_guard<std::mutex> lock(waits_mutex_);
    waits_.clear();
  }
  // The longest wait for a ping sent in [from, to).
  double longest_ms(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(waits_mutex_);
    double out = 0;
    for (const auto& [sent, ms] : waits_)
      if (sent >= from && sent < to) out = std::max(out, ms);
    return out;
  }
  // The waits of at least `ms`, as "start+duration" in ms since `t0`.
  std::string long_waits(Clock::time_point t0, double ms) const {
    std::lock_guard<std::mutex> lock(waits_mutex_);
    std::ostringstream out;
    for (const auto& [sent, wait] : waits_)
      if (wait >= ms)
        out << " " << static_cast<long long>(std::chrono::duration<double, std::milli>(sent - t0).count()) << "+"
            << static_cast<long long>(wait);
    return out.str();
  }

 private:
  void run() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    long serial = 0;
    while (!stop_) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = target_;
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(ping);
      ev.xclient.data.l[1] = ++serial;
      ev.xclient.data.l[2] = static_cast<long>(target_);
      XSendEvent(dpy, target_, False, NoEventMask, &ev);
      XFlush(dpy);
      const auto sent = Clock::now();
      bool answered = false;
      while (!answered && !stop_) {
        while (XPending(dpy)) {
          XEvent r;
          XNextEvent(dpy, &r);
          if (r.type == ClientMessage && r.xclient.message_type == protocols &&
              static_cast<Atom>(r.xclient.data.l[0]) == ping && r.xclient.data.l[1] == serial)
            answered = true;
        }
        if (answered) break;
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&p, 1, 2);
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      if (answered) {
        if (ms > longest_ms_) longest_ms_ = ms;
        std::lock_guard<std::mutex> lock(waits_mutex_);
        waits_.emplace_back(sent, ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(dpy);
  }
  unsigned long target_;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_ms_{0};
  mutable std::mutex waits_mutex_;
  std::vector<std::pair<Clock::time_point, double>> waits_;
  std::thread thread_;
};

unsigned long wrapper_of(movra::tk::App& app) {
  const unsigned long inner = std::stoul(app.call({"winfo", "id", "."}), nullptr, 0);
  Display* dpy = XOpenDisplay(nullptr);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  unsigned long out = inner;
  if (dpy && XQueryTree(dpy, inner, &root, &parent, &kids, &n)) {
    if (kids) XFree(kids);
    if (parent && parent != root) out = parent;
  }
  if (dpy) XCloseDisplay(dpy);
  return out;
}

void BM_QueuePricing20000(benchmark::State& state) {
  const fs::path folder = pictures();
  movra::test::TempDir home("movra bench pricing home");
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  const std::string key = "bench-pricing-key-0123456789abcdef";
  movra::bench::BenchService service(home.path() / "service", key, 4);
  setenv("MOVRA_SERVICE_ORIGIN", ("http://127.0.0.1:" + std::to_string(service.port())).c_str(), 1);
  auto* app = new movra::tk::App();
  auto* ui = movra::bench::open_main_window(*app);
  if (!std::getenv("MOVRA_BENCH_NO_KEY")) set_user_api_key(key);
  ui->startup();
  app->process_events_for(3000);  // start-up timers out of the way
  for (auto _ : state) {
    XProbe probe(wrapper_of(*app));
    app->process_events_for(200);
    probe.reset();
    const long long copies_before = ClientState::selected_files_copies_made();
    queue_env().choose_folder = [folder](ClientUI&) { return folder.string(); };
    const auto t0 = Clock::now();
    app->after(0, [ui] { load_folder(*ui); });
    while (ui->state().selected_files.size() < static_cast<std::size_t>(kFiles) &&
           Clock::now() - t0 < std::chrono::seconds(60))
      Tcl_DoOneEvent(0);
    const auto rows_in = Clock::now();
    const double rows_s = std::chrono::duration<double>(rows_in - t0).count();
    const double stall_rows = probe.longest_ms();
    state.counters["rss_rows_in_mib"] = status_mib("VmRSS:");
    // Whether every row is priced is asked from a thread of the bench's own over its own copy of the paths, so
    // the probe times the client's steps, not a walk of the bench's.
    const std::vector<std::string> paths = ui->state().selected_files;
    auto all_priced = [&paths] {
      if (queue_quote_loader_active()) return false;
      for (const std::string& p : paths)
        if (get_file_state(p)->read([](const FileViewFields& f) { return lacks_preview_vectors(f); })) return false;
      return true;
    };
    const bool no_key = std::getenv("MOVRA_BENCH_NO_KEY") != nullptr;
    std::atomic<bool> priced_all{false}, stop_checks{false};
    std::thread checker;
    if (!no_key)
      checker = std::thread([&] {
        while (!stop_checks && !(priced_all = all_priced()))
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
      });
    auto last_check = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(600) && !priced_all) {
      Tcl_DoOneEvent(TCL_DONT_WAIT) || (std::this_thread::sleep_for(std::chrono::milliseconds(1)), true);
      if (!no_key || Clock::now() - last_check < std::chrono::milliseconds(250)) continue;
      last_check = Clock::now();
      if (!queue_state().list->drain_armed()) break;
    }
    stop_checks = true;
    if (checker.joinable()) checker.join();
    const auto priced = Clock::now();
    const double priced_s = std::chrono::duration<double>(priced - t0).count();
    state.counters["rss_priced_mib"] = status_mib("VmRSS:");
    if (!ui->state().selected_files.empty())
      get_file_state(ui->state().selected_files.front())->read([&](const FileViewFields& f) {
        state.counters["vec_data_text_bytes"] = f.vec_data ? static_cast<double>(f.vec_data->dump().size()) : 0.0;
      });
    // And a while after it: the label's last refresh and the thumbnails still coming.
    for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) app->process_events_for(50);
    queue_env().choose_folder = nullptr;
    state.counters["max_stall_rows_ms"] = stall_rows;
    state.counters["max_stall_ms"] = probe.longest_ms();
    state.counters["max_stall_pricing_ms"] = probe.longest_ms(rows_in, priced);
    state.counters["max_stall_after_ms"] = probe.longest_ms(priced, Clock::now());
    state.counters["rows_in_s"] = rows_s;
    state.counters["last_price_s"] = priced_s;
    state.counters["all_priced"] = all_priced() ? 1 : 0;
    if (std::getenv("MOVRA_BENCH_STALLS"))
      std::fprintf(stderr, "waits of 30 ms or more (ms after the folder, +length):%s\n",
                   probe.long_waits(t0, 30).c_str());
    state.counters["queue_copies"] = static_cast<double>(ClientState::selected_files_copies_made() - copies_before);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    const auto c0 = Clock::now();
    ui->on_closing();
    state.counters["close_s"] = std::chrono::duration<double>(Clock::now() - c0).count();
    state.SetIterationTime(priced_s);
  }
}
BENCHMARK(BM_QueuePricing20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
