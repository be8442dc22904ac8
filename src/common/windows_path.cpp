#include "common/windows_path.hpp"

#include <vector>

namespace movra::common {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the path proper starts, after a drive or a share.
size_t prefix_length(std::string_view s) {
  if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') return 2;
  if (s.size() >= 3 && is_separator(s[0]) && is_separator(s[1]) && !is_separator(s[2])) {
    // "\\server\share": the server and the share belong to the prefix.
    size_t i = 2;
    while (i < s.size() && !is_separator(s[i])) ++i;
    while (i < s.size() && is_separator(s[i])) ++i;
    while (i < s.size() && !is_separator(s[i])) ++i;
    return i;
  }
  return 0;
}

}  // namespace

std::string windows_path_name(std::string_view name) {
  std::string_view rest = name.substr(prefix_length(name));
  std::string_view last;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !is_separator(rest[i])) continue;
    const std::string_view part = rest.substr(start, i - start);
    if (!part.empty() && part != ".") last = part;
    start = i + 1;
  }
  return std::string(last);
}

}  // namespace movra::common
