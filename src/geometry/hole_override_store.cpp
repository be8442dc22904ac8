/*
 * Stores and finds the hole decisions of an SVG in a JSON file whose name and content are both
 * tied to the SVG's hash. Saving hashes the SVG, cleans the decisions and writes them with the
 * full hash; loading derives the same path again and accepts the file only if that hash matches.
 * Decisions pass through _normalise_decisions in both directions, so the file and the returned map
 * follow the same rules.
 */
#include "geometry/hole_override_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "geometry/svg_reader.hpp"
#include "geometry/text_util.hpp"
#include "platform/paths.hpp"

namespace movra::geometry {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

fs::path directory_or_default(const std::optional<fs::path>& dir) {
  return dir ? *dir : platform::working_folder(DEFAULT_OVERRIDE_DIRECTORY);
}

// weakly_canonical accepts a path whose last parts do not exist yet, as is the case for the target
// before the first save.
fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// Cuts at the last dot only: "part.v2.svg" gives "part.v2". A leading or trailing dot does not
// count, so ".svg" and "part." stay whole.
std::string stem_of(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return name;
  return name.substr(0, dot);
}

// A bad key throws here, whereas the hole classifier silently drops it.
long long to_integer(const std::string& text, const char* what) {
  long long v;
  if (!detail::parse_integer_text(text, v))
    throw HoleOverrideValueError(std::string("invalid ") + what + " \"" + text + "\": not an integer");
  return v;
}

std::string text_form(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

}  // namespace

std::string svg_fingerprint(const fs::path& svg_file) { return _source_sha256(svg_file); }

// Kept characters are copied with their original bytes, so "Blende 3/4" becomes "Blende_3_4" and a
// composed "é" survives. A combining accent is neither letter nor number and turns into "_".
std::string _safe_stem(std::string_view stem) {
  std::string out;
  const int32_t length = static_cast<int32_t>(stem.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(stem.data(), i, length, c);
    if (c < 0) {  // each undecodable byte counts as one code point
      out += '_';
      // U8_NEXT may have moved past several bytes of a broken sequence; stepping back to start + 1
      // gives each its own "_". A truncated E2 82 thus yields two.
      i = start + 1;
      continue;
    }
    const int8_t type = u_charType(c);
    const bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
                        type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
    const bool numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (letter || numeric || c == '-' || c == '_')
      out.append(stem.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    else
      out += '_';
  }
  return out;
}

// An edited SVG has another fingerprint and so another file, and its old decisions no longer
// apply. "My Part.svg" with a hash starting 0123456789ab maps to
// "My_Part.0123456789ab.holes.json".
fs::path override_path_for_svg(const fs::path& svg_file, const std::optional<fs::path>& override_directory) {
  const std::string fingerprint = svg_fingerprint(svg_file);
  const std::string name =
      _safe_stem(stem_of(svg_file.filename().string())) + "." + fingerprint.substr(0, 12) + ".holes.json";
  return directory_or_default(override_directory) / name;
}

// Ids are rewritten in plain decimal form, so differently written keys for one number meet in one
// entry. For shapes the later one with any decision replaces the earlier one whole; for contours
// the later decision wins.
DesignDecisions _normalise_decisions(const ordered_json& decisions) {
  DesignDecisions result;
  if (!decisions.is_object()) return result;
  for (auto it = decisions.begin(); it != decisions.end(); ++it) {
    if (!it.value().is_object()) continue;
    const std::string shape_id = std::to_string(to_integer(it.key(), "shape id"));
    std::map<std::string, std::string> contours;
    for (auto c = it.value().begin(); c != it.value().end(); ++c) {
      const std::string role = detail::unicode_lower(detail::unicode_strip(text_form(c.value())));
      // Undecided candidates are not stored. This test precedes the key conversion, so a skipped
      // role never throws for its contour key.
      if (role != "usable_hole" && role != "ignored_internal") continue;
      contours[std::to_string(to_integer(c.key(), "contour source"))] = role;
    }
    if (!contours.empty()) result[shape_id] = std::move(contours);
  }
  return result;
}

fs::path save_design_overrides(const fs::path& svg_file, const ordered_json& decisions,
                               const std::optional<fs::path>& override_directory) {
  const fs::path svg_path = resolved(svg_file);
  const std::string fingerprint = svg_fingerprint(svg_path);
  const fs::path target = resolved(override_path_for_svg(svg_path, directory_or_default(override_directory)));
  fs::create_directories(target.parent_path());
  // Runs before the write, so a bad key throws while an existing decision file is still untouched.
  const DesignDecisions normalised = _normalise_decisions(decisions);
  ordered_json shapes = ordered_json::object();
  for (const auto& [id, contours] : normalised) {
    ordered_json entry = ordered_json::object();
    for (const auto& [source, role] : contours) entry[source] = role;
    shapes[id] = entry;
  }
  ordered_json content = ordered_json::object();
  content["version"] = STORE_VERSION;
  content["source_svg"] = svg_path.string();
  content["svg_name"] = svg_path.filename().string();
  content["svg_fingerprint_sha256"] = fingerprint;
  content["shapes"] = shapes;
  const common::JsonStyle style{2, ",", ": ", true, true};  // sorted, indent 2, ASCII only
  common::write_file_atomic(target, common::dump_json(content, style) + "\n");
  return target;
}

// Problems with the decision file give nullopt, meaning no stored decisions, but an SVG that
// cannot be read still throws from svg_fingerprint.
std::optional<fs::path> load_design_override_path(const fs::path& svg_file,
                                                  const std::optional<fs::path>& override_directory) {
  const fs::path svg_path = resolved(svg_file);
  const std::string expected = svg_fingerprint(svg_path);
  const fs::path target = resolved(override_path_for_svg(svg_path, directory_or_default(override_directory)));
  std::error_code ec;
  if (!fs::exists(target, ec)) return std::nullopt;
  std::optional<std::string> text = common::try_read_file(target, size_t{64} << 20);
  if (!text) return std::nullopt;
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;  // a byte-order mark is no JSON text
  ordered_json document;
  try {
    document = ordered_json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  auto fp = document.find("svg_fingerprint_sha256");
  // The file name carries only 12 of the 64 hash digits; comparing them all rejects a file that
  // belongs to another design but has the expected name.
  if (fp == document.end() || !fp->is_string() || fp->get<std::string>() != expected) return std::nullopt;
  auto shapes = document.find("shapes");
  if (shapes == document.end() || !shapes->is_object()) return std::nullopt;
  return target;
}

// An absent or rejected file gives an empty result, but a non-integer id inside an accepted file
// throws HoleOverrideValueError.
DesignDecisions read_design_decisions(const fs::path& svg_file, const std::optional<fs::path>& override_directory) {
  const std::optional<fs::path> path = load_design_override_path(svg_file, override_directory);
  if (!path) return {};
  const ordered_json document = ordered_json::parse(common::read_file(*path, size_t{64} << 20));
  auto shapes = document.find("shapes");
  return _normalise_decisions(shapes == document.end() ? ordered_json::object() : *shapes);
}

}  // namespace movra::geometry
