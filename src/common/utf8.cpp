/*
 * Finds, refuses, replaces, counts and cuts UTF-8 text by its bytes. first_invalid_utf8 does the
 * strict decoding; check_utf8 turns its offset into an exception, and replace_invalid_utf8 runs it
 * again on what remains after each bad byte. The length and prefix functions do not validate: they
 * count the bytes that are not continuation bytes (10xxxxxx).
 */
#include "common/utf8.hpp"

namespace movra::common {

size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned cp = 0;
    // 0xC0 and 0xC1 could only start overlong forms, so leaving them out is the whole overlong
    // check for two bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only the decoded value shows these: E0 80 80 gives 0, an overlong form, and ED A0 80 gives
    // 0xD800, a surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return i;
    i += len;
  }
  return std::string_view::npos;
}

void check_utf8(std::string_view text, const std::string& what) {
  const size_t at = first_invalid_utf8(text);
  if (at != std::string_view::npos)
    throw Utf8Error("'utf-8' codec can't decode " + what + ": invalid byte at position " + std::to_string(at));
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string utf8_prefix(std::string_view s, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cutting at the next lead byte keeps the previous character whole.
      if (seen == count) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

}  // namespace movra::common

namespace movra::common {

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t bad = first_invalid_utf8(text);
    if (bad == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, bad));
    out.append("\xEF\xBF\xBD");
    // Only one byte is dropped, so a good character right after it survives: E2 82 41 becomes two
    // U+FFFD and "A".
    text.remove_prefix(bad + 1);
  }
  return out;
}

}  // namespace movra::common
