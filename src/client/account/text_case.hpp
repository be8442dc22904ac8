#pragma once
// Upper and lower case of UTF-8 text beyond ASCII (material names, preset names, the tier): full Unicode case
// mapping (ICU, root locale), independent of the process locale.
#include <string>

namespace movra::client {

std::string utf8_upper(const std::string& text);
std::string utf8_lower(const std::string& text);

}  // namespace movra::client
