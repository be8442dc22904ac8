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
};

UploadKind sniff_upload(std::string_view bytes);

// Throws ImageError when the header is missing or malformed.
RasterHeader read_raster_header(std::string_view bytes);

struct ImageLimits {
  uint64_t max_pixels = 64'000'000;
  int max_side = 32'000;
};

// Throws ImageError 413 when the header's size is over the caps.
void check_raster_limits(const RasterHeader& header, const ImageLimits& limits);

// Header check against the caps, then decode to 8-bit grey; transparency is laid over white.
cv::Mat decode_grey(std::string_view bytes, const RasterHeader& header, const ImageLimits& limits);

}  // namespace movra::service
