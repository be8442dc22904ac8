#pragma once
// Recognises uploads by their bytes (the client may send no content type), reads raster dimensions and
// resolution from the header alone, and decodes only what passes the pixel caps.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>

#include <opencv2/core.hpp>

namespace movra::service {

enum class UploadKind { png, jpeg, bmp, svg, unknown };

// Carries the HTTP status the refusal should get (413 for an oversized image, 415/422 otherwise).
struct ImageError : std::runtime_error {
  ImageError(int status_code, const std::string& message, int retry_after = 0)
      : std::runtime_error(message), status(status_code), retry_after_s(retry_after) {}
  int status;
  int retry_after_s;  // for a 503: when to try again
};

struct RasterHeader {
  UploadKind kind = UploadKind::unknown;
  int width = 0;
  int height = 0;
  double mm_per_px_x = 0.0;  // 0 when the file declares no resolution
  double mm_per_px_y = 0.0;
  bool transparency = false;  // PNG with an alpha channel or a tRNS chunk
  int bit_depth = 8;          // of a PNG's samples
  bool interlaced = false;    // PNG
  int components = 1;         // JPEG
  // What libjpeg holds besides the output: a whole-image coefficient buffer for a progressive or multi-scan
  // file (every component's blocks, 2 bytes a coefficient), a few rows otherwise, and the saved APP1 segments.
  uint64_t jpeg_decoder_bytes = 0;
};

UploadKind sniff_upload(std::string_view bytes);

// Throws ImageError when the header is missing or malformed.
RasterHeader read_raster_header(std::string_view bytes);

struct ImageLimits {
  uint64_t max_pixels = 64'000'000;
  int max_side = 32'000;
  // What one decode may hold at once, told from the header before anything is allocated: room for an 8-bit
  // image with transparency at the pixel cap.
  uint64_t max_decode_bytes = 448ull << 20;
  // Decodes and the traces of what they decoded hold at most this much together (MemoryHold).
  uint64_t max_in_flight_bytes = 1ull << 30;
};

// Bytes a decode of this file holds at its peak (the decoder's own buffers, the raster as stored, its 8-bit
// copy, the grey result).
uint64_t decode_bytes(const RasterHeader& header);

// Bytes held against the in-flight cap by one decode and the trace of its result, for as long as it lives.
// Past the cap a taker waits for room (a while, its client still there), then gets ImageError 503 with a
// Retry-After; the cap is never exceeded. A trace that grows its hold (potrace's stage) goes before new takers.
class MemoryHold {
 public:
  MemoryHold() = default;
  MemoryHold(uint64_t bytes, const ImageLimits& limits, const std::function<bool()>& cancelled = {});
  MemoryHold(MemoryHold&& o) noexcept;
  MemoryHold& operator=(MemoryHold&& o) noexcept;
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;
  ~MemoryHold();
  // Holds `held_now` (what is still alive), then waits for room to hold `needs`. ImageError 503 when the room
  // does not come in time; ImageError 422 when `needs` is more than the cap alone.
  void resize(uint64_t held_now, uint64_t needs, const std::function<bool()>& cancelled = {});
  uint64_t bytes() const { return bytes_; }
  bool held() const { return limit_ != 0; }
  // Bytes held by every hold now (for tests and figures).
  static uint64_t in_flight();

 private:
  uint64_t bytes_ = 0;
  uint64_t limit_ = 0;
};

// Bytes a trace of a width x height grey raster holds before potrace runs (the raster, its working copy and
// blur, the packed mask); potrace's own share follows the mask's boundary, counted once the mask is packed.
uint64_t trace_bytes_before_potrace(int width, int height, int reduction, int max_side);

// Throws ImageError 413 when the header's size is over the caps.
void check_raster_limits(const RasterHeader& header, const ImageLimits& limits);

// What a conversion of this upload holds from its decode to the start of potrace: the decode (or, for a PNG
// the fast path may take, its inflated rows and the joined image data) or the trace's rasters, the larger.
uint64_t first_hold_bytes(const RasterHeader& header, size_t file_bytes, int reduction, int max_side);

// Throws ImageError 413 when a decode of this file would hold more than one decode may.
void check_decode_bytes(const RasterHeader& header, const ImageLimits& limits);

// Header check against the caps (pixels, then the decode's bytes alone and with the decodes in flight), then
// decode to 8-bit grey; transparency is laid over white. With `admitted` (a hold the caller took for this
// decode and its trace) no hold of its own is taken.
cv::Mat decode_grey(std::string_view bytes, const RasterHeader& header, const ImageLimits& limits,
                    const MemoryHold* admitted = nullptr);

}  // namespace movra::service
