#include "common/png_chunks.hpp"

#include <cstdint>

namespace movra::common {

std::optional<std::string> png_chunk_problem(std::string_view b) {
  static constexpr std::string_view SIGNATURE("\x89PNG\r\n\x1a\n", 8);
  if (b.substr(0, SIGNATURE.size()) != SIGNATURE) return std::string("not a PNG file");
  size_t at = SIGNATURE.size();
  while (at + 8 <= b.size()) {
    const uint32_t len = (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
                         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
    const std::string_view type = b.substr(at + 4, 4);
    // PNG caps a length at 2^31 - 1; the data must fit in what follows the length and type.
    if (len > 0x7fffffffu || len > b.size() - at - 8)
      return "the " + std::string(type) + " chunk claims " + std::to_string(len) + " bytes, more than the file holds";
    at += 12 + static_cast<size_t>(len);
    if (type == "IEND") return std::nullopt;
  }
  // No IEND: a truncated file; the decoder reports what it can read of it.
  return std::nullopt;
}

}  // namespace movra::common
