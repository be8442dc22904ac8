#pragma once
// Decoding of queue images with a pixel cap checked from the file's own header before any decode, so a
// huge or hostile image is refused instead of exhausting memory. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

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

// cv::imread / cv::imdecode behind the header check. `flags` are OpenCV's IMREAD_* flags. An empty Mat when
// the header is unknown, the image is over the cap or the decoder fails; never throws.
cv::Mat decode_image_file_capped(const std::string& path, int flags, std::string* why = nullptr);
cv::Mat decode_image_bytes_capped(std::string_view bytes, int flags, std::string* why = nullptr);

}  // namespace movra::client
