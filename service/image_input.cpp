#include "service/image_input.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/image_codec.hpp"
#include "common/png_chunks.hpp"

namespace movra::service {
namespace {

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}
uint16_t be16(std::string_view b, size_t at) { return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1])); }
uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) | (uint32_t(uint8_t(b[at + 2])) << 16) |
         (uint32_t(uint8_t(b[at + 3])) << 24);
}
uint16_t le16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8)); }

[[noreturn]] void malformed(const char* what) {
  throw ImageError(422, std::string("The uploaded ") + what + " image is damaged or truncated.");
}

RasterHeader png_header(std::string_view b) {
  RasterHeader h;
  h.kind = UploadKind::png;
  if (b.size() < 33 || b.substr(12, 4) != "IHDR") malformed("PNG");
  h.width = static_cast<int>(std::min<uint32_t>(be32(b, 16), 0x7fffffff));
  h.height = static_cast<int>(std::min<uint32_t>(be32(b, 20), 0x7fffffff));
  h.bit_depth = uint8_t(b[24]);
  const uint8_t colour_type = uint8_t(b[25]);
  h.transparency = colour_type == 4 || colour_type == 6;
  // pHYs and tRNS come before the first IDAT.
  size_t at = 8;
  while (at + 12 <= b.size()) {
    const uint32_t len = be32(b, at);
    std::string_view type = b.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "tRNS") h.transparency = true;
    if (type == "pHYs" && len >= 9 && at + 8 + 9 <= b.size()) {
      const uint32_t ppx = be32(b, at + 8), ppy = be32(b, at + 12);
      if (uint8_t(b[at + 16]) == 1 && ppx > 0 && ppy > 0) {
        h.mm_per_px_x = 1000.0 / ppx;
        h.mm_per_px_y = 1000.0 / ppy;
      }
    }
    if (len > b.size()) break;
    at += 12 + static_cast<size_t>(len);
  }
  return h;
}

bool is_sof(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

RasterHeader jpeg_header(std::string_view b) {
  RasterHeader h;
  h.kind = UploadKind::jpeg;
  size_t at = 2;
  bool found = false;
  while (at + 4 <= b.size()) {
    if (uint8_t(b[at]) != 0xFF) malformed("JPEG");
    const uint8_t marker = uint8_t(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;
    const uint16_t len = be16(b, at + 2);
    if (len < 2 || at + 2 + len > b.size()) malformed("JPEG");
    std::string_view seg = b.substr(at + 4, len - 2);
    if (marker == 0xE0 && seg.size() >= 12 && seg.substr(0, 5) == std::string_view("JFIF\0", 5)) {
      const uint8_t units = uint8_t(seg[7]);
      const uint16_t dx = be16(seg, 8), dy = be16(seg, 10);
      if (dx > 0 && dy > 0 && (units == 1 || units == 2)) {
        const double per_mm = units == 1 ? 25.4 : 10.0;
        h.mm_per_px_x = per_mm / dx;
        h.mm_per_px_y = per_mm / dy;
      }
    }
    if (is_sof(marker)) {
      if (seg.size() < 5) malformed("JPEG");
      h.height = be16(seg, 1);
      h.width = be16(seg, 3);
      found = true;
      break;
    }
    at += 2 + len;
  }
  if (!found || h.width == 0 || h.height == 0) malformed("JPEG");
  return h;
}

RasterHeader bmp_header(std::string_view b) {
  RasterHeader h;
  h.kind = UploadKind::bmp;
  if (b.size() < 26) malformed("BMP");
  const uint32_t dib = le32(b, 14);
  if (dib == 12) {
    h.width = le16(b, 18);
    h.height = le16(b, 20);
  } else if (dib >= 40 && b.size() >= 14 + 40) {
    const int32_t w = static_cast<int32_t>(le32(b, 18));
    const int32_t hh = static_cast<int32_t>(le32(b, 22));
    if (w <= 0 || hh == INT32_MIN) malformed("BMP");
    h.width = w;
    h.height = hh < 0 ? -hh : hh;
    const int32_t ppx = static_cast<int32_t>(le32(b, 38)), ppy = static_cast<int32_t>(le32(b, 42));
    if (ppx > 0 && ppy > 0) {
      h.mm_per_px_x = 1000.0 / ppx;
      h.mm_per_px_y = 1000.0 / ppy;
    }
  } else {
    malformed("BMP");
  }
  return h;
}

}  // namespace

UploadKind sniff_upload(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return UploadKind::png;
  if (b.size() >= 3 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8 && uint8_t(b[2]) == 0xFF) return UploadKind::jpeg;
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return UploadKind::bmp;
  // SVG: XML text whose first element is <svg ...>; look at the head only.
  std::string_view head = b.substr(0, std::min<size_t>(b.size(), 4096));
  if (head.size() >= 3 && head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  size_t i = 0;
  while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
  if (i < head.size() && head[i] == '<' && head.find("<svg") != std::string_view::npos) return UploadKind::svg;
  return UploadKind::unknown;
}

RasterHeader read_raster_header(std::string_view bytes) {
  switch (sniff_upload(bytes)) {
    case UploadKind::png:
      return png_header(bytes);
    case UploadKind::jpeg:
      return jpeg_header(bytes);
    case UploadKind::bmp:
      return bmp_header(bytes);
    default:
      throw ImageError(415, "The upload is not a PNG, JPEG, BMP or SVG file.");
  }
}

void check_raster_limits(const RasterHeader& header, const ImageLimits& limits) {
  if (header.width <= 0 || header.height <= 0) throw ImageError(422, "The uploaded image has no pixels.");
  if (header.width > limits.max_side || header.height > limits.max_side ||
      uint64_t(header.width) * uint64_t(header.height) > limits.max_pixels)
    throw ImageError(413, "The image is too large: " + std::to_string(header.width) + " x " +
                              std::to_string(header.height) + " pixels (at most " + std::to_string(limits.max_pixels) +
                              " pixels).");
}

namespace {

std::mutex decode_mutex;
uint64_t decoding_bytes = 0;  // of the decodes running now

class DecodeHold {
 public:
  explicit DecodeHold(uint64_t bytes) : bytes_(bytes) {
    std::lock_guard lock(decode_mutex);
    if (decoding_bytes + bytes > MAX_DECODE_BYTES_IN_FLIGHT)
      throw ImageError(503, "The service is decoding other large images; try again shortly.");
    decoding_bytes += bytes;
  }
  ~DecodeHold() {
    std::lock_guard lock(decode_mutex);
    decoding_bytes -= bytes_;
  }
  DecodeHold(const DecodeHold&) = delete;
  DecodeHold& operator=(const DecodeHold&) = delete;

 private:
  uint64_t bytes_;
};

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB"; }

}  // namespace

uint64_t decode_bytes(const RasterHeader& header) {
  const uint64_t pixels = uint64_t(std::max(header.width, 0)) * uint64_t(std::max(header.height, 0));
  // Everything but a transparent PNG is decoded straight to 8-bit grey.
  if (!header.transparency || header.kind != UploadKind::png) return pixels;
  // Kept as stored, four channels; 16-bit samples also get an 8-bit copy; then the alpha and the grey.
  const uint64_t sample = header.bit_depth == 16 ? 2 : 1;
  return pixels * (4 * sample + (sample == 2 ? 4 : 0) + 2);
}

cv::Mat decode_grey(std::string_view bytes, const RasterHeader& header, const ImageLimits& limits) {
  check_raster_limits(header, limits);
  const uint64_t needs = decode_bytes(header);
  if (needs > limits.max_decode_bytes)
    throw ImageError(413, "The image is too large to decode: " + std::to_string(header.width) + " x " +
                              std::to_string(header.height) + " pixels" +
                              (header.transparency ? " with transparency" : "") +
                              (header.bit_depth == 16 ? " at 16 bits" : "") + " would take " + megabytes(needs) +
                              " (at most " + megabytes(limits.max_decode_bytes) + ").");
  const DecodeHold hold(needs);
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw ImageError(413, "The image file is too large.");
  // A chunk longer than the file would have the decoder allocate what it claims.
  if (header.kind == UploadKind::png)
    if (auto problem = common::png_chunk_problem(bytes))
      throw ImageError(422, "The uploaded PNG image is damaged: " + *problem + ".");
  cv::Mat raw;
  try {
    // Only PNG transparency means something (a 32-bit BMP's fourth byte is often just zero); everything
    // else is decoded straight to 8-bit grey, the smallest raster. Decoded in place from the upload.
    raw = common::decode_image(
        bytes, common::DecodeOptions{header.transparency ? common::PixelLayout::as_stored : common::PixelLayout::grey,
                                     1, static_cast<std::int64_t>(limits.max_pixels)});
  } catch (const common::ImageDecodeError& e) {
    throw ImageError(422, std::string("The uploaded image could not be decoded: ") + e.what() + ".");
  } catch (const cv::Exception&) {
    throw ImageError(422, "The uploaded image could not be decoded.");
  }
  // The decoder must agree with the header it was admitted by.
  if (uint64_t(raw.cols) * uint64_t(raw.rows) > limits.max_pixels || raw.cols > limits.max_side ||
      raw.rows > limits.max_side)
    throw ImageError(413, "The image is too large.");
  if (raw.depth() != CV_8U) {
    cv::Mat eight;
    const double scale = raw.depth() == CV_16U ? 1.0 / 257.0 : 1.0;
    raw.convertTo(eight, CV_8U, scale);
    raw = eight;
  }
  cv::Mat grey;
  if (raw.channels() == 1) {
    grey = raw;
  } else if (raw.channels() == 3) {
    cv::cvtColor(raw, grey, cv::COLOR_BGR2GRAY);
  } else if (raw.channels() == 2 || raw.channels() == 4) {
    // Ink over white paper: grey' = (grey * a + 255 * (255 - a)) / 255, row by row in integers.
    cv::Mat alpha;
    cv::extractChannel(raw, alpha, raw.channels() - 1);
    if (raw.channels() == 4) {
      cv::cvtColor(raw, grey, cv::COLOR_BGRA2GRAY);
    } else {
      cv::extractChannel(raw, grey, 0);
    }
    for (int y = 0; y < grey.rows; ++y) {
      uchar* g = grey.ptr<uchar>(y);
      const uchar* a = alpha.ptr<uchar>(y);
      for (int x = 0; x < grey.cols; ++x) g[x] = static_cast<uchar>((g[x] * a[x] + 255 * (255 - a[x]) + 127) / 255);
    }
  } else {
    throw ImageError(422, "The uploaded image has an unsupported channel layout.");
  }
  return grey;
}

}  // namespace movra::service
