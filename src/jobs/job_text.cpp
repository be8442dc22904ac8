#include "jobs/job_text.hpp"

#include <unistd.h>

#include <regex>
#include <system_error>

#include "common/json_coerce.hpp"
#include "common/uuid.hpp"
#include "platform/paths.hpp"

namespace movra::jobs::detail {

namespace fs = std::filesystem;

namespace {

// Length of a white-space sequence starting at s[i] (0 when none), for the characters str.strip removes.
size_t space_at(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;                                                 // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string strip(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // From the end: find the last position that starts a non-space character.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const size_t n = space_at(text, i);
    if (n == 0) {
      size_t len = 1;
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
      i += len;
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(begin, end - begin);
}

std::string text_of(const nlohmann::ordered_json& value) {
  return common::json_truthy(value) ? common::json_text(value) : std::string();
}

bool is_job_id(const std::string& text) {
  static const std::regex pattern("^DN-[0-9]{8}-[a-f0-9]{16}$");
  return std::regex_match(text, pattern);
}

fs::path resolve(const fs::path& path) {
  fs::path p = path;
  const std::string s = p.string();
  if (s == "~" || s.rfind("~/", 0) == 0) p = platform::home_dir() / s.substr(s.size() > 1 ? 2 : 1);
  const fs::path absolute = fs::absolute(p);
  std::error_code ec;
  fs::path out = fs::weakly_canonical(absolute, ec);
  if (!ec) return out;
  // The file itself may go between the two looks (another process clearing a receipt): its folder is resolved.
  return fs::weakly_canonical(absolute.parent_path()) / absolute.filename();
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path part_name(const fs::path& final_path) {
  fs::path p = final_path;
  p += "." + std::to_string(::getpid()) + "." + common::random_hex(8) + ".part";
  return p;
}

}  // namespace movra::jobs::detail
