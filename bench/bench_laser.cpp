// The laser hand-off's hot paths: the exact-size pass over a 1,000,000-vertex DXF, and one laser-window
// lookup over 100 top-level windows through the X11 layer (run under xvfb-run).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "client/laser/dxf_size_enforcement.hpp"
#include "client/laser/verified_import.hpp"
#include "platform/x11_windows.hpp"

namespace fs = std::filesystem;

namespace {

// The header claims extents of 0 to 1, while the vertices reach about (380.6, 216.8): 999 x 0.37 +
// 999 x 0.011 and 999 x 0.21 + 999 x 0.007.
std::string million_vertex_dxf() {
  std::ostringstream s;
  s << "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n70\n1\n9\n$EXTMIN\n10\n0\n20\n0\n9\n$EXTMAX\n10\n1\n20\n1\n0\nENDSEC\n";
  s << "0\nSECTION\n2\nENTITIES\n";
  const int polylines = 1000, per = 1000;
  for (int p = 0; p < polylines; ++p) {
    // Group 90 states the vertex count and must match the number of pairs written by the inner
    // loop.
    s << "0\nLWPOLYLINE\n8\n0\n90\n" << per << "\n70\n1\n";
    for (int v = 0; v < per; ++v) {
      // Each polyline is a short slanted run, shifted from the one before. Polyline 2, vertex 3 is
      // at (0.773, 0.441).
      s << "10\n" << (p * 0.37 + v * 0.011) << "\n20\n" << (p * 0.21 + v * 0.007) << "\n";
    }
  }
  s << "0\nENDSEC\n0\nEOF\n";
  return s.str();
}

void BM_EnforceDxfSize_1M(benchmark::State& state) {
  // Static, so the text is built once even if the library calls this function again.
  static const std::string text = million_vertex_dxf();
  fs::path p = fs::temp_directory_path() / ("movra_bench_dxf_" + std::to_string(::getpid()) + ".dxf");
  // A stream without a buffer drops what is written to it. The old buffer must be put back before
  // returning, because the benchmark's own report goes to std::cout by default.
  std::streambuf* old = std::cout.rdbuf(nullptr);  // the verification line
  for (auto _ : state) {
    state.PauseTiming();
    // Rewritten for each iteration, so every pass starts from the same text whatever the last one
    // left there. The temporary stream closes at the end of the statement, so the file is complete
    // before it is read.
    std::ofstream(p, std::ios::binary) << text;
    state.ResumeTiming();
    auto res = movra::client::enforce_direct_dxf_dimensions(p.string(), 200.0, 150.0);
    if (!res.first) state.SkipWithError(res.second.c_str());
  }
  std::cout.rdbuf(old);
  fs::remove(p);
}
BENCHMARK(BM_EnforceDxfSize_1M)->Unit(benchmark::kMillisecond)->Iterations(5);

// Resident peak in KiB since the last reset (VmHWM).
long peak_rss_kib() {
  // The value follows the six characters of "VmHWM:"; stol skips the blanks before it and stops at
  // the unit. Returns -1 if the line is not found.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Peak memory of the pass over a 30 MB DXF of short lines (one-digit values), against the file's size.
void BM_EnforceDxfSize_PeakMemory_30MB(benchmark::State& state) {
  fs::path p = fs::temp_directory_path() / ("movra_bench_dxf_peak_" + std::to_string(::getpid()) + ".dxf");
  std::streambuf* old = std::cout.rdbuf(nullptr);
  double growth_mib = 0, file_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The inner block closes the stream before the file's size is taken, and frees the text
      // block before the memory baseline is read.
      std::ofstream out(p, std::ios::binary);
      out << "0\nSECTION\n2\nENTITIES\n";
      // One block is 1,000 polylines of 23 bytes, or 23,000 bytes. Blocks are added until
      // 30,000,000 bytes are passed, so the file ends at about 28.6 MiB.
      std::string block;
      for (int v = 0; v < 1000; ++v)
        block += "0\nLWPOLYLINE\n10\n" + std::to_string(v % 10) + "\n20\n" + std::to_string(v % 7) + "\n";
      while (out.tellp() < 30'000'000) out << block;
      out << "0\nENDSEC\n0\nEOF\n";
    }
    file_mib = static_cast<double>(fs::file_size(p)) / (1 << 20);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current resident size
    // Read right after the reset, so the difference below is what the pass adds, not what building
    // the file once needed.
    const long before = peak_rss_kib();
    state.ResumeTiming();
    auto res = movra::client::enforce_direct_dxf_dimensions(p.string(), 200.0, 150.0);
    state.PauseTiming();
    growth_mib = static_cast<double>(peak_rss_kib() - before) / 1024.0;
    if (!res.first) state.SkipWithError(res.second.c_str());
    state.ResumeTiming();
  }
  std::cout.rdbuf(old);
  fs::remove(p);
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_growth_MiB"] = growth_mib;
  // A value of 2 means the pass needed twice the file's size in extra memory at its peak.
  state.counters["growth_per_file_size"] = growth_mib / file_mib;
}
BENCHMARK(BM_EnforceDxfSize_PeakMemory_30MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GetTargetHwnd_100Windows(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    state.SkipWithError("no X display");
    return;
  }
  std::vector<Window> made;
  // Xlib takes 32-bit property data as an array of long, so this must not be narrowed to the width
  // of pid_t.
  unsigned long pid = static_cast<unsigned long>(::getpid());
  Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
  for (int i = 0; i < 100; ++i) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), i, i, 200 + i, 100 + i, 0, 0, 0);
    // Odd windows get a LightBurn title and even ones an Editor title, so the lookup has 50 of
    // each to tell apart.
    std::string title = i % 2 ? "LightBurn " + std::to_string(i) : "Editor " + std::to_string(i);
    XStoreName(d, w, title.c_str());
    XClassHint hint{const_cast<char*>("bench"), const_cast<char*>("Bench")};
    XSetClassHint(d, w, &hint);
    XChangeProperty(d, w, net_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    made.push_back(w);
  }
  // Waits until the server has handled every request so far; the pause after it leaves time for
  // the mapped windows to settle.
  XSync(d, False);
  usleep(200000);
  auto ws = movra::platform::make_x11_window_system();
  // This process's own program path. The windows carry this process's id, so both describe the
  // same program.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  fs::path dxf = fs::temp_directory_path() / ("movra_bench_hwnd_" + std::to_string(::getpid()) + ".dxf");
  std::ofstream(dxf) << "0\nEOF\n";
  movra::client::LaserDesktop desk;
  // A plain pointer: ws keeps ownership and must outlive the import object that uses it.
  desk.windows = ws.get();
  movra::client::VerifiedImport imp(dxf.string(), movra::client::LaserProgram::lightburn, exe, nullptr, desk);
  for (auto _ : state) {
    auto w = imp.get_target_hwnd();
    if (w == 0) state.SkipWithError("no laser window found");
    benchmark::DoNotOptimize(w);
  }
  // The windows go before the connection they were made on is closed.
  for (Window w : made) XDestroyWindow(d, w);
  XCloseDisplay(d);
  fs::remove(dxf);
}
BENCHMARK(BM_GetTargetHwnd_100Windows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
