/*
 * Lower-cases, trims and parses UTF-8 text without keeping any state, with ICU used for characters
 * beyond ASCII. Integer parsing trims through unicode_strip before it looks at sign and digits.
 */
#include "geometry/text_util.hpp"

#include <climits>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace movra::geometry::detail {

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) ascii = ascii && c < 0x80;
  // Plain ASCII lowers the same way under the root locale, so it skips the trip through UTF-16.
  if (ascii) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string unicode_strip(std::string_view s) {
  // Ill-formed UTF-8 decodes to a negative value, which counts as not white and ends the trim.
  // 0x1C to 0x1F are added because Unicode does not class them as white space.
  auto is_white = [](UChar32 c) { return c >= 0 && (u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F)); };
  size_t begin = 0;
  while (begin < s.size()) {
    int32_t i = static_cast<int32_t>(begin);
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (!is_white(c)) break;
    begin = static_cast<size_t>(i);
  }
  size_t end = s.size();
  while (end > begin) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(s.data(), 0, i, c);
    if (!is_white(c) || static_cast<size_t>(i) < begin) break;
    end = static_cast<size_t>(i);
  }
  return std::string(s.substr(begin, end - begin));
}

bool parse_integer_text(std::string_view text, long long& out) {
  std::string t = unicode_strip(text);
  if (t.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return false;
  unsigned long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    const unsigned long long d = static_cast<unsigned>(t[i] - '0');
    // Tested before multiplying, so v cannot wrap. The limit is 2^63, one above LLONG_MAX, so that
    // the lowest value can be read: 9223372036854775808 is accepted with a minus sign and refused
    // without one below.
    if (v > (static_cast<unsigned long long>(LLONG_MAX) + 1 - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!negative && v > static_cast<unsigned long long>(LLONG_MAX)) return false;
  out = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

}  // namespace movra::geometry::detail
