#pragma once
// A whole file's bytes read into a string ("" when there is none), and bytes written as a file's whole text.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace movra::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace movra::test
