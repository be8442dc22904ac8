#pragma once
// Strict UTF-8 for files that outside programs wrote (job packages, caches).
#include <stdexcept>
#include <string>
#include <string_view>

namespace movra::common {

struct Utf8Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Offset of the first byte that does not start a well-formed sequence (overlongs, surrogates and code points
// past U+10FFFF included), or npos when the whole text is valid.
size_t first_invalid_utf8(std::string_view text);

// Throws Utf8Error naming `what` and the byte position unless the text is valid UTF-8.
void check_utf8(std::string_view text, const std::string& what);

// Number of code points of a valid UTF-8 text.
size_t utf8_length(std::string_view text);

// The first `count` code points of a valid UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t count);

}  // namespace movra::common

namespace movra::common {

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace movra::common
