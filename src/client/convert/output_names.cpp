#include "client/convert/output_names.hpp"
#include "common/text.hpp"

#include <cmath>
#include <filesystem>

namespace movra::client {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Index of the dot that starts the extension of `name`, or npos.
size_t extension_dot(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  if (name.find_first_not_of('.') >= dot) return std::string::npos;  // only dots before it
  return dot;
}

}  // namespace

std::string safe_output_filename_part(const std::string& value) {
  std::string s = common::strip_ascii(value.empty() ? std::string("export") : value);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
        c == '*')
      c = '_';
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "export" : s;
}

std::string next_available_output_path(const std::string& folder, const std::string& file_name) {
  fs::path first = fs::path(folder) / file_name;
  if (!exists_no_follow(first)) return first.string();
  const std::string stem = file_stem_of(file_name);
  const std::string ext = file_extension_of(file_name);
  for (long long n = 2;; ++n) {
    fs::path candidate = fs::path(folder) / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!exists_no_follow(candidate)) return candidate.string();
  }
}

std::string file_name_of(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string file_stem_of(const std::string& path) {
  std::string name = file_name_of(path);
  size_t dot = extension_dot(name);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string file_extension_of(const std::string& path) {
  std::string name = file_name_of(path);
  size_t dot = extension_dot(name);
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string batch_time_text(double elapsed_seconds) {
  long long whole = std::isfinite(elapsed_seconds) && elapsed_seconds > 0 ? static_cast<long long>(elapsed_seconds) : 0;
  long long minutes = whole / 60, seconds = whole % 60;
  if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(seconds) + " sec";
  return std::to_string(seconds) + " sec";
}

}  // namespace movra::client
