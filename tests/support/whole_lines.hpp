#pragma once
// The lines of a file that a thread or process may be writing as it is read (the service's request log): a last
// line without its newline is a write still under way, left out until it is whole.
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_text.hpp"

namespace movra::test {

// Every non-empty line that ends in a newline, without it.
inline std::vector<std::string> whole_lines(const std::filesystem::path& file) {
  const std::string text = slurp(file);
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at))
    if (end > at) out.push_back(text.substr(at, end - at));
  return out;
}

// Each whole line parsed as one JSON value (`Json` is nlohmann::json or nlohmann::ordered_json).
template <class Json>
std::vector<Json> json_lines(const std::filesystem::path& file) {
  std::vector<Json> out;
  for (const std::string& line : whole_lines(file)) out.push_back(Json::parse(line));
  return out;
}

}  // namespace movra::test
