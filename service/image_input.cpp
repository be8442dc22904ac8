#include "service/image_input.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <malloc.h>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/image_codec.hpp"
#include "common/png_chunks.hpp"
#include "common/reduction.hpp"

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
  h.interlaced = uint8_t(b[28]) != 0;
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
bool is_progressive_sof(uint8_t m) { return m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE; }

uint64_t round_up(uint64_t v, uint64_t step) { return (v + step - 1) / step * step; }

// What libjpeg will hold for this frame: with several scans (progressive, or a first scan that leaves out a
// component) every component's blocks at once, 64 coefficients of 2 bytes each, rows rounded up to the
// component's sampling as libjpeg allocates them; else a row of blocks. Upsampling and colour rows besides.
uint64_t jpeg_held_bytes(std::string_view sof, bool whole_image) {
  const int width = be16(sof, 3), height = be16(sof, 1), count = uint8_t(sof[5]);
  int h_max = 1, v_max = 1;
  for (int i = 0; i < count; ++i) {
    const uint8_t s = uint8_t(sof[6 + 3 * i + 1]);
    h_max = std::max(h_max, s >> 4);
    v_max = std::max(v_max, s & 15);
  }
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t s = uint8_t(sof[6 + 3 * i + 1]);
    const uint64_t h = std::max(1, s >> 4), v = std::max(1, s & 15);
    const uint64_t blocks_w = (uint64_t(width) * h + 8 * h_max - 1) / (8 * uint64_t(h_max));
    const uint64_t blocks_h = (uint64_t(height) * v + 8 * v_max - 1) / (8 * uint64_t(v_max));
    const uint64_t rows = whole_image ? round_up(blocks_h, v) : v;
    bytes += round_up(blocks_w, h) * rows * 64 * 2;
    bytes += uint64_t(width) * 8 * 2 * uint64_t(v_max);  // sample rows of an MCU row, and their context
  }
  return bytes;
}

RasterHeader jpeg_header(std::string_view b) {
  RasterHeader h;
  h.kind = UploadKind::jpeg;
  size_t at = 2;
  std::string_view sof;
  bool progressive = false, whole_image = true;  // a frame whose first scan is never seen is counted whole
  uint64_t saved = 0;                            // APP1 segments, which the decode keeps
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
    if (marker == 0xD9) break;
    const uint16_t len = be16(b, at + 2);
    if (len < 2 || at + 2 + len > b.size()) malformed("JPEG");
    std::string_view seg = b.substr(at + 4, len - 2);
    if (marker == 0xDA) {
      if (sof.empty()) malformed("JPEG");
      if (!seg.empty()) whole_image = progressive || uint8_t(seg[0]) < h.components;
      break;
    }
    if (marker == 0xE1) saved += len;
    if (marker == 0xE0 && seg.size() >= 12 && seg.substr(0, 5) == std::string_view("JFIF\0", 5)) {
      const uint8_t units = uint8_t(seg[7]);
      const uint16_t dx = be16(seg, 8), dy = be16(seg, 10);
      if (dx > 0 && dy > 0 && (units == 1 || units == 2)) {
        const double per_mm = units == 1 ? 25.4 : 10.0;
        h.mm_per_px_x = per_mm / dx;
        h.mm_per_px_y = per_mm / dy;
      }
    }
    if (is_sof(marker) && sof.empty()) {
      if (seg.size() < 6 || seg.size() < 6 + 3 * size_t(uint8_t(seg[5]))) malformed("JPEG");
      h.height = be16(seg, 1);
      h.width = be16(seg, 3);
      h.components = std::max(1, int(uint8_t(seg[5])));
      progressive = is_progressive_sof(marker);
      sof = seg;
    }
    at += 2 + len;
  }
  if (sof.empty() || h.width == 0 || h.height == 0) malformed("JPEG");
  h.jpeg_decoder_bytes = jpeg_held_bytes(sof, whole_image) + saved;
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

// Every hold of the process: decodes and traces of all routes share one cap.
struct InFlight {
  std::mutex mutex;
  std::condition_variable room;
  uint64_t used = 0;
  int growing = 0;  // traces waiting to grow: they hold little and go first
};
InFlight& in_flight_state() {
  static InFlight state;
  return state;
}

// How long a taker waits for room with its client still there, and what it tells the client after that.
constexpr std::chrono::seconds HOLD_WAIT{20};
constexpr int HOLD_RETRY_AFTER_S = 5;
constexpr uint64_t TRIM_FROM_BYTES = 16u << 20;

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB"; }

// Waits on `lock` until `fits` or the wait ends; false when it ended without room.
template <class Fits>
bool wait_for_room(std::unique_lock<std::mutex>& lock, InFlight& f, const std::function<bool()>& cancelled, Fits fits) {
  const auto until = std::chrono::steady_clock::now() + HOLD_WAIT;
  while (!fits()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // The client is looked at now and then: one that left frees its place in the queue.
    f.room.wait_for(lock, std::chrono::milliseconds(200));
    if (cancelled && cancelled()) return false;
  }
  return true;
}

[[noreturn]] void busy() {
  throw ImageError(503, "The service is decoding and tracing other large images; try again shortly.",
                   HOLD_RETRY_AFTER_S);
}

}  // namespace

MemoryHold::MemoryHold(uint64_t bytes, const ImageLimits& limits, const std::function<bool()>& cancelled)
    : limit_(std::max<uint64_t>(limits.max_in_flight_bytes, 1)) {
  if (bytes > limit_)
    throw ImageError(413, "The image is too large to decode and trace: it would take " + megabytes(bytes) +
                              " (at most " + megabytes(limit_) + ").");
  InFlight& f = in_flight_state();
  std::unique_lock lock(f.mutex);
  if (!wait_for_room(lock, f, cancelled, [&] { return f.growing == 0 && f.used + bytes <= limit_; })) {
    limit_ = 0;
    busy();
  }
  f.used += bytes;
  bytes_ = bytes;
}

MemoryHold::MemoryHold(MemoryHold&& o) noexcept
    : bytes_(std::exchange(o.bytes_, 0)), limit_(std::exchange(o.limit_, 0)) {}

MemoryHold& MemoryHold::operator=(MemoryHold&& o) noexcept {
  if (this != &o) {
    this->~MemoryHold();
    bytes_ = std::exchange(o.bytes_, 0);
    limit_ = std::exchange(o.limit_, 0);
  }
  return *this;
}

MemoryHold::~MemoryHold() {
  if (!limit_) return;
  // What the decode and trace freed goes back to the system before the room is given to another: the
  // allocator would keep it in this thread's arena while the next one takes fresh pages in its own.
  if (bytes_ >= TRIM_FROM_BYTES) malloc_trim(0);
  InFlight& f = in_flight_state();
  {
    std::lock_guard lock(f.mutex);
    f.used -= bytes_;
  }
  bytes_ = 0;
  limit_ = 0;
  f.room.notify_all();
}

void MemoryHold::resize(uint64_t held_now, uint64_t needs, const std::function<bool()>& cancelled) {
  if (!limit_) return;
  InFlight& f = in_flight_state();
  std::unique_lock lock(f.mutex);
  // What has already been let go is given back first, whatever comes of the wait.
  if (held_now < bytes_) {
    f.used -= bytes_ - held_now;
    bytes_ = held_now;
    f.room.notify_all();
  }
  if (needs <= bytes_) {
    f.used -= bytes_ - needs;
    bytes_ = needs;
    f.room.notify_all();
    return;
  }
  if (needs > limit_)
    throw ImageError(422, "The image traces into too much detail to trace within " + megabytes(limit_) +
                              "; raise the reduction or clean up the image.");
  ++f.growing;
  const bool fits = wait_for_room(lock, f, cancelled, [&] { return f.used - bytes_ + needs <= limit_; });
  --f.growing;
  if (!fits) {
    f.room.notify_all();
    busy();
  }
  f.used += needs - bytes_;
  bytes_ = needs;
}

uint64_t MemoryHold::in_flight() {
  InFlight& f = in_flight_state();
  std::lock_guard lock(f.mutex);
  return f.used;
}

uint64_t decode_bytes(const RasterHeader& header) {
  const uint64_t pixels = uint64_t(std::max(header.width, 0)) * uint64_t(std::max(header.height, 0));
  const uint64_t sample = header.bit_depth == 16 ? 2 : 1;
  // libpng's own rows: the row being read and the one before it, at most four samples a pixel.
  const uint64_t png_rows = 2 * (uint64_t(std::max(header.width, 0)) * 4 * sample + 1);
  switch (header.kind) {
    case UploadKind::jpeg:
      return header.jpeg_decoder_bytes + pixels;  // decoded straight to 8-bit grey
    case UploadKind::png:
      // Interlaced rows are combined in the output itself, so interlacing adds no raster. Everything but
      // transparency is decoded straight to 8-bit grey.
      if (!header.transparency) return png_rows + pixels;
      // Kept as stored, four channels; 16-bit samples also get an 8-bit copy; then the alpha and the grey.
      return png_rows + pixels * (4 * sample + (sample == 2 ? 4 : 0) + 2);
    default:
      return pixels;  // BMP rows go straight into the grey result
  }
}

uint64_t trace_bytes_before_potrace(int width, int height, int reduction, int max_side) {
  const uint64_t source = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
  double f = common::trace_scale(common::clamp_reduction(reduction));
  const int longer = std::max(width, height);
  if (max_side > 0 && longer * f > max_side) f = static_cast<double>(max_side) / longer;
  f = std::min(f, 1.0);
  const uint64_t working = static_cast<uint64_t>(std::ceil(double(source) * f * f)) + 1;
  // At full size the raster is blurred in place; else the source, its working copy and that copy's blur.
  // Then the packed mask.
  return (f < 1.0 ? source + 2 * working : source) + working / 8 + 8;
}

uint64_t first_hold_bytes(const RasterHeader& header, size_t file_bytes, int reduction, int max_side) {
  const uint64_t trace = trace_bytes_before_potrace(header.width, header.height, reduction, max_side);
  uint64_t bytes = std::max(decode_bytes(header), trace);
  if (header.kind == UploadKind::png && !header.transparency && !header.interlaced) {
    const uint64_t stride = (uint64_t(std::max(header.width, 0)) * uint64_t(std::max(header.bit_depth, 1)) + 7) / 8 + 1;
    bytes = std::max(bytes, stride * (uint64_t(std::max(header.height, 0)) + 2) + file_bytes + trace);
  }
  return bytes;
}

void check_decode_bytes(const RasterHeader& header, const ImageLimits& limits) {
  const uint64_t needs = decode_bytes(header);
  if (needs > limits.max_decode_bytes)
    throw ImageError(413, "The image is too large to decode: " + std::to_string(header.width) + " x " +
                              std::to_string(header.height) + " pixels" +
                              (header.transparency ? " with transparency" : "") +
                              (header.bit_depth == 16 ? " at 16 bits" : "") + " would take " + megabytes(needs) +
                              " (at most " + megabytes(limits.max_decode_bytes) + ").");
}

cv::Mat decode_grey(std::string_view bytes, const RasterHeader& header, const ImageLimits& limits,
                    const MemoryHold* admitted) {
  check_raster_limits(header, limits);
  check_decode_bytes(header, limits);
  MemoryHold own;
  if (!admitted || !admitted->held()) own = MemoryHold(decode_bytes(header), limits);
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
                                     1, static_cast<std::int64_t>(limits.max_pixels),
                                     // libjpeg refuses to hold more than the header promised
                                     header.kind == UploadKind::jpeg ? header.jpeg_decoder_bytes + (8u << 20) : 0});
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
