#pragma once
// Small text helpers shared inside the geometry library.
#include <string>
#include <string_view>

namespace movra::geometry::detail {

// Unicode lower case (full mappings, root locale).
std::string unicode_lower(std::string_view utf8);
// White space removed at both ends (Unicode white space).
std::string unicode_strip(std::string_view utf8);
// An optionally signed decimal integer with blanks around it, nothing else.
bool parse_integer_text(std::string_view text, long long& out);

}  // namespace movra::geometry::detail
