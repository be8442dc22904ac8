#pragma once
// Greyscale PNG files built byte by byte, so a test can set every field, filter byte and chunk (and damage
// them) and compare what the service's readers make of the result.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace movra::service::testing {

inline void put_be32(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string c;
  put_be32(c, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  c += body;
  put_be32(
      c, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return c;
}

struct PngLayout {
  int width = 0, height = 0, depth = 8;
  int colour_type = 0, interlace = 0;
  std::string filtered;  // the rows as stored: each a filter byte and its packed pixels
  int window_bits = 15;
  size_t idat_chunk_bytes = 0;                                     // 0: one IDAT chunk
  std::vector<std::pair<std::string, std::string>> before, after;  // chunks around the image data
  bool end = true;                                                 // IEND
};

inline size_t png_row_bytes(int width, int depth) { return (static_cast<size_t>(width) * depth + 7) / 8; }

// Rows of small values and runs (so deflate finds matches), each with a filter byte from `filters` in turn.
inline std::string filtered_rows(int width, int height, int depth, const std::vector<int>& filters, uint64_t seed) {
  cv::RNG rng(seed);
  const size_t n = png_row_bytes(width, depth);
  std::string out;
  for (int y = 0; y < height; ++y) {
    out.push_back(static_cast<char>(filters[static_cast<size_t>(y) % filters.size()]));
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(rng.uniform(0, 4) == 0 ? rng.uniform(0, 256) : 3));
  }
  return out;
}

inline std::string make_png(const PngLayout& s) {
  std::string ihdr;
  put_be32(ihdr, static_cast<uint32_t>(s.width));
  put_be32(ihdr, static_cast<uint32_t>(s.height));
  ihdr += {static_cast<char>(s.depth), static_cast<char>(s.colour_type), 0, 0, static_cast<char>(s.interlace)};
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += png_chunk("IHDR", ihdr);
  for (const auto& [type, data] : s.before) png += png_chunk(type, data);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, s.window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string zdata(deflateBound(&z, static_cast<uLong>(s.filtered.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.filtered.data()));
  z.avail_in = static_cast<uInt>(s.filtered.size());
  z.next_out = reinterpret_cast<Bytef*>(zdata.data());
  z.avail_out = static_cast<uInt>(zdata.size());
  deflate(&z, Z_FINISH);
  zdata.resize(z.total_out);
  deflateEnd(&z);
  const size_t chunk_bytes = s.idat_chunk_bytes ? s.idat_chunk_bytes : zdata.size();
  for (size_t at = 0; at < zdata.size(); at += chunk_bytes)
    png += png_chunk("IDAT", std::string_view(zdata).substr(at, chunk_bytes));
  for (const auto& [type, data] : s.after) png += png_chunk(type, data);
  if (s.end) png += png_chunk("IEND", "");
  return png;
}

}  // namespace movra::service::testing
