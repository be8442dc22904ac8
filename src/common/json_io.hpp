#pragma once
// JSON texts in the three house layouts, written byte for byte as the files expect them.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace movra::common {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

struct JsonStyle {
  int indent = -1;              // -1: one line
  std::string item_sep = ", ";  // used on one line only; with an indent items end in ","
  std::string key_sep = ": ";
  bool sort_keys = false;
  bool ensure_ascii = false;
};

// Settings file: existing key order, indent 2, raw UTF-8.
JsonStyle settings_style();
// Job state files: sorted keys, indent 2, raw UTF-8.
JsonStyle state_style();
// Caches: "," and ":" with no blanks, raw UTF-8, in the writer's key order.
JsonStyle compact_style();
// Request bodies: one line, ", " and ": ", insertion order, every non-ASCII character as a lower-case \u escape.
JsonStyle request_style();

std::string dump_json(const ordered_json& value, const JsonStyle& style);
std::string dump_json(const json& value, const JsonStyle& style);

// Parses a file; throws nlohmann::json::exception or FileError.
ordered_json load_json_file(const std::filesystem::path& path);

// Sorted, indent 2, atomic with fsync: the job state file layout.
void save_state_file(const std::filesystem::path& path, const json& value);

}  // namespace movra::common
