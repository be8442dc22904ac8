#pragma once
// Recognises uploads by their bytes (the client may send no content type), reads raster dimensions and
// resolution from the header alone, and decodes only what passes the pixel caps.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <opencv2/core.hpp>

namespace movra::service {

enum class UploadKind { png, jpeg, bmp, svg, unknown };

// Carries the HTTP status the refusal should get (413 for an oversized image, 415/422 otherwise).
struct ImageError : std::runtime_error {
  ImageError(int status_code, const std::string& message) : std::runtime_error(message), status(status_code) {}
  int status;
};

struct RasterHeader {
  UploadKind kind = UploadKind::unknown;
  int width = 0;
  int height = 0;
  double mm_per_px_x = 0.0;  // 0 when the file declares no resolution
  double mm_per_px_y = 0.0;
  bool transparency = false;  // PNG with an alpha channel or a tRNS chunk
  int bit_depth = 8;          // of a PNG's samples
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
};

// Bytes a decode of this file holds at its peak (the raster as stored, its 8-bit copy, the grey result).
uint64_t decode_bytes(const RasterHeader& header);
// Decodes running together hold at most this many bytes; a decode past it is refused with 503.
inline constexpr uint64_t MAX_DECODE_BYTES_IN_FLIGHT = 1ull << 30;

// Throws ImageError 413 when the header's size is over the caps.
void check_raster_limits(const RasterHeader& header, const ImageLimits& limits);

// Header check against the caps (pixels, then the decode's bytes alone and with the decodes in flight), then
// decode to 8-bit grey; transparency is laid over white.
cv::Mat decode_grey(std::string_view bytes, const RasterHeader& header, const ImageLimits& limits);

}  // namespace movra::service
