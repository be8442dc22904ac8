// The fast grey PNG reader against the normal decode: whatever file it takes must decode to the same pixels
// the normal way. Every chunk's CRC is made right first, so the search reaches the image data.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/image_input.hpp"
#include "service/png_grey_rows.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "4000000", 1);
  return 0;
}

namespace {

uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

void fix_crcs(std::string& b) {
  for (size_t at = 8; at + 12 <= b.size();) {
    const uint32_t len = be32(b, at);
    if (len > b.size() - at - 12) return;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data() + at + 4), len + 4));
    for (int k = 0; k < 4; ++k) b[at + 8 + len + static_cast<size_t>(k)] = static_cast<char>(crc >> (24 - 8 * k));
    at += 12 + static_cast<size_t>(len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::service;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  fix_crcs(bytes);
  const ImageLimits limits{4'000'000, 4000};
  auto rows = PngGreyRows::open(bytes, limits);
  if (!rows) return 0;
  cv::Mat fast(rows->height(), rows->width(), CV_8UC1);
  for (int y = 0; y < fast.rows; ++y) {
    const uchar* row = rows->next_row();
    std::copy(row, row + fast.cols, fast.ptr<uchar>(y));
  }
  cv::Mat normal;
  try {
    normal = decode_grey(bytes, read_raster_header(bytes), limits);
  } catch (const ImageError&) {
    __builtin_trap();  // taken by the fast reader, refused by the normal decode
  }
  if (normal.size() != fast.size() || normal.type() != CV_8UC1 || cv::countNonZero(normal != fast) != 0)
    __builtin_trap();
  return 0;
}
