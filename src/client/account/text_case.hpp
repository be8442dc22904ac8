#pragma once
// Upper and lower case of UTF-8 text beyond ASCII (material names, preset names). Locale-independent for
// the caller: the C.UTF-8 character tables are used when present, ASCII rules otherwise.
#include <string>

namespace movra::client {

std::string utf8_upper(const std::string& text);
std::string utf8_lower(const std::string& text);

}  // namespace movra::client
