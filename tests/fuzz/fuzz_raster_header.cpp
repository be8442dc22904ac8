// The raster size readers (PNG, JPEG, BMP headers) and the PNG chunk scan, before any decoding.
#include <cstdint>
#include <string_view>

#include "common/png_chunks.hpp"
#include "service/image_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::service;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sniff_upload(bytes);
  movra::common::png_chunk_problem(bytes);
  try {
    const RasterHeader h = read_raster_header(bytes);
    check_raster_limits(h, ImageLimits{});
  } catch (const ImageError&) {}
  return 0;
}
