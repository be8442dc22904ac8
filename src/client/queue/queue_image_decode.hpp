#pragma once
// Decoding of queue images with a pixel cap checked from the file's own header before any decode, so a
// huge or hostile image is refused instead of exhausting memory. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "common/image_codec.hpp"

namespace movra::client {

// Larger images are refused (about 100 megapixels: 12000 x 8000 still passes).
inline constexpr std::int64_t QUEUE_MAX_DECODE_PIXELS = 100'000'000;

struct ImageHeader {
  std::string format;  // "PNG", "JPEG" or "BMP"
  int width = 0;
  int height = 0;
};

// Format and pixel size from the first bytes of PNG, JPEG and BMP data; nullopt for anything else.
std::optional<ImageHeader> read_image_header(std::string_view bytes);
std::optional<ImageHeader> read_image_header_file(const std::string& path);

// common::decode_image behind the header check (`jpeg_scale` 2, 4 or 8 decodes a JPEG that much smaller). An
// empty Mat when the header is unknown, the image is over the cap or the decoder refuses it (`why` says
// which); never throws.
cv::Mat decode_image_file_capped(const std::string& path, common::PixelLayout layout, std::string* why = nullptr,
                                 int jpeg_scale = 1);
cv::Mat decode_image_bytes_capped(std::string_view bytes, common::PixelLayout layout, std::string* why = nullptr,
                                  int jpeg_scale = 1);

}  // namespace movra::client
