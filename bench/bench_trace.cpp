// Tracing a 4000 x 4000 scan into millimetre outlines and writing the DXF, as "/convert" does; and the whole
// conversion of an uploaded PNG beside its peer (the same PNG decoded the cheapest way libpng allows, a fixed
// threshold packed into potrace's bitmap and potrace_trace with its defaults; no DXF written, so the peer is a
// floor), on the noisy grey scan and on a clean black-and-white one. AgainstPeer runs the two in turn in one
// benchmark and gives their ratios of time and of peak resident growth:
//   bench_trace --benchmark_filter='AgainstPeer' --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <png.h>
#include <potracelib.h>

#include <opencv2/imgproc.hpp>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scan_image.hpp"
#include "service/dxf_writer.hpp"
#include "service/image_input.hpp"
#include "service/png_grey_rows.hpp"
#include "service/tracer.hpp"

namespace {

using namespace movra::service;

void BM_TraceScan4000(benchmark::State& state) {
  static const cv::Mat scan = make_scan();
  const int reduction = static_cast<int>(state.range(0));
  SizeRequest size;
  size.width_mm = 400.0;
  size.height_mm = 400.0;
  size_t outlines = 0, bytes = 0;
  for (auto _ : state) {
    Drawing d = trace_to_mm(scan, reduction, size);
    std::string dxf = write_dxf(d);
    outlines = d.outlines.size();
    bytes = dxf.size();
    benchmark::DoNotOptimize(dxf.data());
  }
  state.counters["outlines"] = static_cast<double>(outlines);
  state.counters["dxf_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TraceScan4000)->Arg(0)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: the noisy grey scan; 1: the same page made clean black and white.
const std::string& scan_png(int which) {
  static const std::string noisy = [] {
    std::vector<uchar> buf;
    cv::imencode(".png", make_scan(), buf);
    return std::string(buf.begin(), buf.end());
  }();
  static const std::string clean = [] {
    cv::Mat bw;
    cv::threshold(make_scan(), bw, 128, 255, cv::THRESH_BINARY);
    std::vector<uchar> buf;
    cv::imencode(".png", bw, buf);
    return std::string(buf.begin(), buf.end());
  }();
  return which == 0 ? noisy : clean;
}

// The whole conversion of an uploaded PNG as "/convert" does it: header check, the plain grey PNG's rows
// (or the whole decode for any other file), trace, DXF.
std::string convert_png(const std::string& png) {
  SizeRequest size;
  size.width_mm = 400.0;
  const RasterHeader header = read_raster_header(png);
  check_raster_limits(header, ImageLimits{});
  std::unique_ptr<GreyRowSource> rows;
  if (header.kind == UploadKind::png) rows = PngGreyRows::open(png, ImageLimits{});
  if (rows) return write_dxf(trace_to_mm(std::move(rows), 0, size));
  return write_dxf(trace_to_mm(decode_grey(png, header, ImageLimits{}), 0, size));
}

// The peer: the same PNG decoded the cheapest way libpng allows, a fixed threshold packed into potrace's
// bitmap and potrace_trace with its defaults. Gives the number of curves, -1 when libpng refuses the file.
long peer_png(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return -1;
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> grey(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) return -1;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height), dy = (w + 63) / 64;
  std::vector<potrace_word> words(static_cast<size_t>(dy) * static_cast<size_t>(h), 0);
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = grey.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    potrace_word* dst = words.data() + static_cast<size_t>(h - 1 - y) * static_cast<size_t>(dy);
    for (int x = 0; x < w; ++x)
      if (row[x] < 128) dst[x / 64] |= potrace_word(1) << (63 - x % 64);
  }
  potrace_bitmap_t bm{w, h, dy, words.data()};
  potrace_param_t* param = potrace_param_default();
  potrace_state_t* st = potrace_trace(param, &bm);
  long curves = 0;
  for (potrace_path_t* p = st && st->status == POTRACE_STATUS_OK ? st->plist : nullptr; p; p = p->next) ++curves;
  potrace_state_free(st);
  potrace_param_free(param);
  return curves;
}

void BM_ConvertPng4000(benchmark::State& state) {
  const std::string& png = scan_png(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string dxf = convert_png(png);
    benchmark::DoNotOptimize(dxf.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_ConvertPng4000)->ArgName("clean")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertPng4000Peer(benchmark::State& state) {
  const std::string& png = scan_png(static_cast<int>(state.range(0)));
  long curves = 0;
  for (auto _ : state) {
    curves = peer_png(png);
    if (curves < 0) {
      state.SkipWithError("libpng refused the scan");
      return;
    }
  }
  state.counters["curves"] = static_cast<double>(curves);
}
BENCHMARK(BM_ConvertPng4000Peer)->ArgName("clean")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return -1;
}

// Wall time and peak resident growth of one call: freed pages are given back first and the peak reset,
// so neither side profits from what the other left resident.
template <class Work>
std::pair<double, double> timed(Work&& work) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current resident size
  const long before = status_kib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  work();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {ms, static_cast<double>(status_kib("VmHWM:") - before) / 1024.0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The request and its peer in turn on the same PNG (which goes first alternates), their medians and
// ratios: time_ratio and peak_ratio are the request's over the peer's.
void BM_ConvertPng4000AgainstPeer(benchmark::State& state) {
  const std::string& png = scan_png(static_cast<int>(state.range(0)));
  std::vector<double> ms[2], peak[2];
  bool peer_first = false;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool peer = (k == 0) == peer_first;
      bool ok = true;
      const auto [t, mib] = timed([&] {
        if (peer) {
          ok = peer_png(png) > 0;
        } else {
          std::string dxf = convert_png(png);
          benchmark::DoNotOptimize(dxf.data());
        }
      });
      if (!ok) {
        state.SkipWithError("libpng refused the scan");
        return;
      }
      ms[peer].push_back(t);
      peak[peer].push_back(mib);
    }
    peer_first = !peer_first;
  }
  state.counters["request_ms"] = median(ms[0]);
  state.counters["peer_ms"] = median(ms[1]);
  state.counters["time_ratio"] = median(ms[0]) / median(ms[1]);
  state.counters["request_peak_MiB"] = median(peak[0]);
  state.counters["peer_peak_MiB"] = median(peak[1]);
  state.counters["peak_ratio"] = median(peak[0]) / median(peak[1]);
}
BENCHMARK(BM_ConvertPng4000AgainstPeer)
    ->ArgName("clean")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PreviewScan4000(benchmark::State& state) {
  static const cv::Mat scan = make_scan();
  for (auto _ : state) {
    Preview p = trace_preview(scan, 0);
    benchmark::DoNotOptimize(p.polylines.data());
  }
}
BENCHMARK(BM_PreviewScan4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
