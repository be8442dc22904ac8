#pragma once
// ASCII text steps shared by every module: only bytes below 0x80 change, so UTF-8 passes through untouched and
// the answer never depends on the process locale (Tk sets one from the environment).
#include <string>
#include <string_view>

namespace movra::common {

// The blanks Python's str.strip() drops from ASCII text.
inline constexpr std::string_view ASCII_BLANKS = " \t\r\n\f\v";

// `s` without leading and trailing ASCII_BLANKS.
std::string strip_ascii(std::string_view s);

// `s` with A-Z turned into a-z, every other byte kept.
std::string lower_ascii(std::string s);

// `s` with a-z turned into A-Z, every other byte kept.
std::string upper_ascii(std::string s);

// The file name's last extension with its dot, A-Z lowered ("Photo.JPG" -> ".jpg"); "" when it has none (a
// name that only starts with a dot, ".png", has none).
std::string lower_extension(const std::string& path);

}  // namespace movra::common
