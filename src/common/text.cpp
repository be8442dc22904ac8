/*
 * Trims blanks and changes letter case byte by byte, and takes a path's extension in lower case by
 * way of lower_ascii.
 */
#include "common/text.hpp"

#include <filesystem>

namespace movra::common {

std::string strip_ascii(std::string_view s) {
  const size_t b = s.find_first_not_of(ASCII_BLANKS);
  // Empty or all-blank text ends here, so the search from the back below must find a byte.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ASCII_BLANKS);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower_extension(const std::string& path) {
  return lower_ascii(std::filesystem::path(path).extension().string());
}

}  // namespace movra::common
