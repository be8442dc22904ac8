#include "client/account/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace movra::client {

namespace {

// Full Unicode case mapping with the root locale, so the result never depends on the process locale
// ("ß" upper-cases to "SS"). Invalid UTF-8 bytes come back as U+FFFD.
std::string convert(const std::string& text, bool upper) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) ascii = false;
  if (ascii) {
    std::string out = text;
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string utf8_upper(const std::string& text) { return convert(text, true); }
std::string utf8_lower(const std::string& text) { return convert(text, false); }

}  // namespace movra::client
