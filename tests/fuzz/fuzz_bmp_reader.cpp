// The BMP reader on its own, in every layout, under a small pixel cap: every header, palette, bit-field and
// RLE path, with reads that must stay inside the input.
#include <cstdint>
#include <string_view>

#include "common/image_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::common;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (PixelLayout layout : {PixelLayout::as_stored, PixelLayout::bgr, PixelLayout::grey}) {
    try {
      const cv::Mat m = decode_bmp(bytes, layout, 1'000'000);
      if (m.empty() || m.total() > 1'000'000) __builtin_trap();
    } catch (const ImageDecodeError&) {}
  }
  return 0;
}
