// The SVG reader as the service and extract_shapes use it: flattened contours, then nested parts.
#include <cstdint>
#include <string_view>

#include "geometry/svg_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::geometry;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  SvgReadOptions options;
  options.curve_tolerance_mm = 0.05;
  options.max_points = 200'000;
  options.max_outline_points = 20'000;
  try {
    shapes_from_contours(read_svg_bytes_contours(bytes, options));
  } catch (const std::exception&) {
    // Refusals are answers; only crashes, hangs and leaks are faults.
  }
  return 0;
}
