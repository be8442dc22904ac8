// Tracing a 4000 x 4000 scan into millimetre outlines and writing the DXF, as "/convert" does.
#include <benchmark/benchmark.h>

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

// The whole conversion of an uploaded PNG: header check, decode, trace, DXF.
void BM_ConvertPng4000(benchmark::State& state) {
  static const std::string png = [] {
    std::vector<uchar> buf;
    cv::imencode(".png", make_scan(), buf);
    return std::string(buf.begin(), buf.end());
  }();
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
BENCHMARK(BM_ConvertPng4000)->Unit(benchmark::kMillisecond)->UseRealTime();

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
