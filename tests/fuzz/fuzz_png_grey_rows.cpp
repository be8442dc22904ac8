// The fast grey PNG reader against the normal decode: whatever file it takes must decode to the same pixels
// the normal way. An input is either a file, with every chunk's CRC made right first so the search gets past
// them, or (first byte 'R') a width, height, bit depth and the filtered rows, deflated here into a file, so
// the search reaches every filter and depth with a stream whose checksum holds.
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

void put_be32(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

std::string chunk(const char* type, const std::string& data) {
  std::string c;
  put_be32(c, static_cast<uint32_t>(data.size()));
  c += type;
  c += data;
  put_be32(c, 0);  // made right by fix_crcs
  return c;
}

// 'R', width and height (a byte each, plus one), the depth's index, then the filtered rows.
std::string file_of_rows(const std::string& in) {
  if (in.size() < 4) return {};
  const int w = uint8_t(in[1]) + 1, h = uint8_t(in[2]) + 1;
  static constexpr int DEPTHS[] = {1, 2, 4, 8, 16};
  const int depth = DEPTHS[uint8_t(in[3]) % 5];
  const size_t need = static_cast<size_t>(h) * ((static_cast<size_t>(w) * depth + 7) / 8 + 1);
  std::string rows = in.substr(4);
  rows.resize(need, '\0');
  uLongf zsize = compressBound(static_cast<uLong>(rows.size()));
  std::string z(zsize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zsize, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), 6) != Z_OK)
    return {};
  z.resize(zsize);
  std::string ihdr;
  put_be32(ihdr, static_cast<uint32_t>(w));
  put_be32(ihdr, static_cast<uint32_t>(h));
  ihdr += {static_cast<char>(depth), 0, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::service;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 'R') bytes = file_of_rows(bytes);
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
