// Image decoding as the service does it: header check, chunk scan, decode to grey under small caps.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/image_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::service;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const RasterHeader h = read_raster_header(bytes);
    decode_grey(bytes, h, ImageLimits{4'000'000, 4000});
  } catch (const ImageError&) {
  } catch (const cv::Exception&) {}
  return 0;
}
