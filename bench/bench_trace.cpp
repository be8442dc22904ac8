// Tracing a 4000 x 4000 scan into millimetre outlines and writing the DXF, as "/convert" does; and the whole
// conversion of an uploaded PNG beside its peer (the same PNG decoded the cheapest way libpng allows, a fixed
// threshold packed into potrace's bitmap and potrace_trace with its defaults; no DXF written, so the peer is a
// floor), on the noisy grey scan and on a clean black-and-white one. Run them alternately:
//   bench_trace --benchmark_filter='Png' --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <png.h>
#include <potracelib.h>

#include <opencv2/imgproc.hpp>

#include <opencv2/imgcodecs.hpp>

#include "scan_image.hpp"
#include "service/dxf_writer.hpp"
#include "service/image_input.hpp"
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

// The whole conversion of an uploaded PNG: header check, decode, trace, DXF.
void BM_ConvertPng4000(benchmark::State& state) {
  const std::string& png = scan_png(static_cast<int>(state.range(0)));
  SizeRequest size;
  size.width_mm = 400.0;
  for (auto _ : state) {
    const RasterHeader header = read_raster_header(png);
    const cv::Mat grey = decode_grey(png, header, ImageLimits{});
    std::string dxf = write_dxf(trace_to_mm(grey, 0, size));
    benchmark::DoNotOptimize(dxf.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_ConvertPng4000)->ArgName("clean")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertPng4000Peer(benchmark::State& state) {
  const std::string& png = scan_png(static_cast<int>(state.range(0)));
  size_t curves = 0;
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
      state.SkipWithError("libpng refused the scan");
      return;
    }
    image.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> grey(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) {
      state.SkipWithError("libpng could not decode the scan");
      return;
    }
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
    curves = 0;
    for (potrace_path_t* p = st && st->status == POTRACE_STATUS_OK ? st->plist : nullptr; p; p = p->next) ++curves;
    potrace_state_free(st);
    potrace_param_free(param);
  }
  state.counters["curves"] = static_cast<double>(curves);
}
BENCHMARK(BM_ConvertPng4000Peer)->ArgName("clean")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
