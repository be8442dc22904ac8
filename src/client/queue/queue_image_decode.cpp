#include "client/queue/queue_image_decode.hpp"

#include "common/atomic_file.hpp"

#include <fstream>
#include <vector>

namespace movra::client {

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// JPEG: walk the marker segments up to the first start-of-frame.
std::optional<ImageHeader> jpeg_header(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = 2, n = b.size();
  while (i + 4 <= n) {
    if (p[i] != 0xFF) return std::nullopt;
    unsigned char m = p[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      i += 2;
      continue;
    }
    size_t len = (size_t(p[i + 2]) << 8) | p[i + 3];
    if (len < 2) return std::nullopt;
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (i + 9 > n) return std::nullopt;
      int h = (p[i + 5] << 8) | p[i + 6];
      int w = (p[i + 7] << 8) | p[i + 8];
      if (w <= 0 || h <= 0) return std::nullopt;
      return ImageHeader{"JPEG", w, h};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

bool within_cap(const ImageHeader& h, std::string* why) {
  if (std::int64_t(h.width) * std::int64_t(h.height) > QUEUE_MAX_DECODE_PIXELS) {
    if (why) *why = "image too large (" + std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels)";
    return false;
  }
  return true;
}

}  // namespace

std::optional<ImageHeader> read_image_header(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  if (b.size() >= 24 && std::string_view(b.data(), 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
      std::string_view(b.data() + 12, 4) == "IHDR") {
    std::uint32_t w = be32(p + 16), h = be32(p + 20);
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
    return ImageHeader{"PNG", int(w), int(h)};
  }
  if (b.size() >= 4 && p[0] == 0xFF && p[1] == 0xD8) return jpeg_header(b);
  if (b.size() >= 26 && p[0] == 'B' && p[1] == 'M') {
    std::uint32_t hs = le32(p + 14);
    std::int64_t w, h;
    if (hs == 12) {
      w = p[18] | (p[19] << 8);
      h = p[20] | (p[21] << 8);
    } else {
      w = std::int32_t(le32(p + 18));
      h = std::int32_t(le32(p + 22));
    }
    if (h < 0) h = -h;
    if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
    return ImageHeader{"BMP", int(w), int(h)};
  }
  return std::nullopt;
}

std::optional<ImageHeader> read_image_header_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(64, '\0');
  in.read(head.data(), 64);
  head.resize(size_t(in.gcount()));
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xD8) {
    // Metadata segments may push the frame header far in: read segment headers only.
    size_t pos = 2;
    for (int guard = 0; guard < 4096; ++guard) {
      unsigned char seg[9];
      in.clear();
      in.seekg(std::streamoff(pos));
      in.read(reinterpret_cast<char*>(seg), 9);
      if (in.gcount() < 4) return std::nullopt;
      if (seg[0] != 0xFF) return std::nullopt;
      unsigned char m = seg[1];
      if (m == 0xFF) {
        ++pos;
        continue;
      }
      if ((m >= 0xD0 && m <= 0xD7) || m == 0x01 || m == 0xD8) {
        pos += 2;
        continue;
      }
      size_t len = (size_t(seg[2]) << 8) | seg[3];
      if (len < 2) return std::nullopt;
      if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
        if (in.gcount() < 9) return std::nullopt;
        int h = (seg[5] << 8) | seg[6], w = (seg[7] << 8) | seg[8];
        if (w <= 0 || h <= 0) return std::nullopt;
        return ImageHeader{"JPEG", w, h};
      }
      pos += 2 + len;
    }
    return std::nullopt;
  }
  return read_image_header(head);
}

cv::Mat decode_image_file_capped(const std::string& path, common::PixelLayout layout, std::string* why,
                                 int jpeg_scale) {
  auto h = read_image_header_file(path);
  if (!h) {
    if (why) *why = "not a PNG, JPEG or BMP image";
    return {};
  }
  if (!within_cap(*h, why)) return {};
  std::optional<std::string> bytes = common::try_read_file(path);
  if (!bytes) {
    if (why) *why = "the file could not be read";
    return {};
  }
  return decode_image_bytes_capped(*bytes, layout, why, jpeg_scale);
}

cv::Mat decode_image_bytes_capped(std::string_view bytes, common::PixelLayout layout, std::string* why,
                                  int jpeg_scale) {
  auto h = read_image_header(bytes);
  if (!h) {
    if (why) *why = "not a PNG, JPEG or BMP image";
    return {};
  }
  if (!within_cap(*h, why)) return {};
  try {
    // The decoder checks a PNG's chunk lengths first and the cap again against the header it decodes by.
    return common::decode_image(bytes, common::DecodeOptions{layout, jpeg_scale, QUEUE_MAX_DECODE_PIXELS});
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return {};
  }
}

}  // namespace movra::client
