/*
 * Gives each contour of a part one role and reports the internal ones by role. The decision is a
 * chain of early returns in classify_shape_holes, run once per contour after the depths are
 * refreshed, so the order of the tests is the order of precedence. User decisions come from a JSON
 * file through load_hole_overrides and are cleaned by _normalise_overrides before they take part.
 * write_override_template closes the loop: it writes the remaining candidates in the same nested
 * form that load_hole_overrides reads.
 */
#include "geometry/hole_classifier.hpp"

#include <algorithm>
#include <fstream>

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "geometry/metrics_hook.hpp"
#include "geometry/text_util.hpp"

namespace movra::geometry {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

bool is_valid_role(const std::string& role) {
  return std::find(VALID_OVERRIDE_ROLES.begin(), VALID_OVERRIDE_ROLES.end(), role) != VALID_OVERRIDE_ROLES.end();
}

// Values that are not text still get a text form; "True", "None" or "12" then match no valid role,
// so the entry is dropped instead of raising a type error.
std::string text_form(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

bool falsy(const ordered_json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty()) || ((v.is_array() || v.is_object()) && v.empty());
}

}  // namespace

// Two keys that parse to the same integer share one slot, and the later one with a valid role
// wins; a later one with an invalid role leaves the earlier in place.
OverrideMap _normalise_overrides(const ordered_json* overrides) {
  OverrideMap result;
  if (!overrides || !overrides->is_object() || overrides->empty()) return result;
  for (auto it = overrides->begin(); it != overrides->end(); ++it) {
    long long source;
    if (!detail::parse_integer_text(it.key(), source)) continue;
    const std::string role = detail::unicode_lower(detail::unicode_strip(text_form(it.value())));
    if (is_valid_role(role)) result[source] = role;
  }
  return result;
}

// Cleaning a map that is already clean changes nothing, which matters because the JSON overload of
// classify_shape_holes sends its overrides through both versions.
OverrideMap _normalise_overrides(const OverrideMap& overrides) {
  OverrideMap result;
  for (const auto& [source, raw_role] : overrides) {
    const std::string role = detail::unicode_lower(detail::unicode_strip(raw_role));
    if (is_valid_role(role)) result[source] = role;
  }
  return result;
}

// Joins the metadata values only, not their keys. The space keeps a token from forming across two
// values: "Inner" and "Cut" give "inner cut", which matches "cut" but not "inner-cut".
std::string _metadata_text(const Contour& contour) {
  std::string text;
  bool first = true;
  for (const auto& entry : contour.metadata.entries()) {
    if (!first) text += ' ';
    first = false;
    text += detail::unicode_lower(entry.second);
  }
  return text;
}

// Matches substrings, not whole words, so "engrave" also finds "engraved". The tokens must be
// lower case, because the text from _metadata_text is.
bool _contains_token(std::string_view text, const std::vector<std::string>& tokens) {
  if (text.empty()) return false;
  for (const std::string& token : tokens)
    if (text.find(token) != std::string_view::npos) return true;
  return false;
}

// One failing measure is enough, and a value equal to its minimum passes. With the defaults a 5 x
// 0.8 slot of area 4 is too small by its height alone.
bool _is_too_small(const Contour& contour, const HoleClassificationConfig& config) {
  if (contour.width < config.minimum_width_mm) return true;
  if (contour.height < config.minimum_height_mm) return true;
  if (contour.area < config.minimum_area_mm2) return true;
  return false;
}

// The report stores pointers into shape, so shape and its contours must outlive any use of the
// report.
HoleClassificationReport classify_shape_holes(Shape& shape, const std::optional<HoleClassificationConfig>& config_in,
                                              const OverrideMap* overrides) {
  const HoleClassificationConfig config = config_in.value_or(HoleClassificationConfig{});
  // Must come first: the parity tests and the ancestor lookup below depend on current depths and
  // parent links.
  shape.refresh_contour_depths();
  const OverrideMap override_roles = overrides ? _normalise_overrides(*overrides) : OverrideMap{};
  HoleClassificationReport report;
  report.shape_id = shape.id;
  report.outer_source = shape.outer->source;

  shape.iter_contours([&](Contour& contour) {
    // Keeps role, reason and report list in step. The outer role has no list, so the root contour
    // does not count in internal_contour_count.
    auto set = [&](const std::string& role, const char* reason) {
      contour.role = role;
      contour.role_reason = reason;
      if (role == ROLE_USABLE_HOLE)
        report.usable_holes.push_back(&contour);
      else if (role == ROLE_CANDIDATE_HOLE)
        report.candidate_holes.push_back(&contour);
      else if (role == ROLE_IGNORED_INTERNAL)
        report.ignored_internal.push_back(&contour);
      else if (role == ROLE_MATERIAL_ISLAND)
        report.material_islands.push_back(&contour);
    };
    if (contour.depth == 0) {
      set(ROLE_OUTER, "root contour of the part");
      return;
    }
    // Tested before the overrides, so a stored decision cannot change an island. Depth 1 is a void
    // in the part, depth 2 is material inside that void.
    if (contour.depth % 2 == 0) {
      set(ROLE_MATERIAL_ISLAND, "even containment depth represents material inside a surrounding void");
      return;
    }
    // Comes before the size and metadata tests, so a user can declare a hole usable although it
    // lies below the minimum size.
    if (auto it = override_roles.find(contour.source); it != override_roles.end()) {
      set(it->second, "manual hole override");
      return;
    }
    if (_is_too_small(contour, config)) {
      set(ROLE_IGNORED_INTERNAL, "too small to be useful for part-in-part nesting");
      return;
    }
    const std::string text = _metadata_text(contour);
    // Ignore words win over cut words: "cut mark" holds both and ends as ignored.
    if (_contains_token(text, IGNORE_TOKENS)) {
      set(ROLE_IGNORED_INTERNAL, "SVG metadata indicates engraving, text, logo or decorative geometry");
      return;
    }
    if (_contains_token(text, CUT_TOKENS)) {
      set(ROLE_USABLE_HOLE, "SVG metadata explicitly indicates a cutout/hole");
      return;
    }
    // With this switch off, an odd-depth contour without a decision or a matching word stays a
    // candidate even inside a compound path.
    if (config.confirm_same_element_compound_paths) {
      const Contour* ancestor = contour.nearest_even_depth_ancestor();
      if (ancestor && ancestor->element_index == contour.element_index) {
        set(ROLE_USABLE_HOLE, "odd-depth subpath belongs to the same compound SVG element as its material ancestor");
        return;
      }
    }
    set(ROLE_CANDIDATE_HOLE,
        "geometrically inside the part, but a separate SVG element; manual confirmation is required");
  });
  return report;
}

HoleClassificationReport classify_shape_holes(Shape& shape, const std::optional<HoleClassificationConfig>& config,
                                              const ordered_json& overrides) {
  const OverrideMap normalised = _normalise_overrides(&overrides);
  return classify_shape_holes(shape, config, &normalised);
}

// A missing file, or one whose existence cannot be determined, means no overrides. The shape id
// must match its key exactly as decimal text, while the contour keys inside are parsed more
// loosely.
OverrideMap load_hole_overrides(const fs::path& file_path, long long shape_id) {
  std::error_code ec;
  if (!fs::exists(file_path, ec)) return {};
  ordered_json document;
  try {
    document = ordered_json::parse(common::read_file(file_path, size_t{64} << 20));
  } catch (const std::exception& e) {
    throw HoleClassificationError("The hole override file " + file_path.string() + " cannot be read: " + e.what());
  }
  if (!document.is_object())
    throw HoleClassificationError("The hole override file " + file_path.string() + " does not hold a JSON object.");
  auto shapes_it = document.find("shapes");
  if (shapes_it == document.end()) return {};
  if (!shapes_it->is_object())
    throw HoleClassificationError("The \"shapes\" member of " + file_path.string() + " is not an object.");
  auto raw_shape = shapes_it->find(std::to_string(shape_id));
  if (raw_shape == shapes_it->end() || falsy(*raw_shape) || !raw_shape->is_object()) return {};
  return _normalise_overrides(&*raw_shape);
}

std::vector<HoleClassificationReport> classify_all_shapes(std::vector<Shape>& shapes,
                                                          const std::optional<HoleClassificationConfig>& config,
                                                          const std::optional<fs::path>& override_file) {
  metrics::Profiled timing("hole_classification");
  // Every part's overrides are read before any role changes, so a file that fails leaves the parts (and the
  // reports the caller holds) as they were.
  std::vector<OverrideMap> overrides(shapes.size());
  // Without a file each map stays empty, so the loop below can pass its address unconditionally.
  if (override_file)
    for (size_t i = 0; i < shapes.size(); ++i) overrides[i] = load_hole_overrides(*override_file, shapes[i].id);
  std::vector<HoleClassificationReport> reports;
  reports.reserve(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) reports.push_back(classify_shape_holes(shapes[i], config, &overrides[i]));
  return reports;
}

// Replaces whatever output_file held. Parts without candidates are left out, and "shapes" is
// written even when it is empty.
fs::path write_override_template(const std::vector<HoleClassificationReport>& reports, const fs::path& output_file) {
  ordered_json content = ordered_json::object();
  content["instructions"] = OVERRIDE_TEMPLATE_INSTRUCTIONS;
  content["shapes"] = ordered_json::object();
  for (const HoleClassificationReport& report : reports) {
    if (report.candidate_holes.empty()) continue;
    ordered_json entry = ordered_json::object();
    // An entry the user leaves unedited is itself a valid override, so when read back it keeps the
    // contour a candidate ahead of the size and word tests.
    for (const Contour* c : report.candidate_holes) entry[std::to_string(c->source)] = ROLE_CANDIDATE_HOLE;
    content["shapes"][std::to_string(report.shape_id)] = entry;
  }
  common::JsonStyle style{2, ",", ": ", true, true};
  const std::string text = common::dump_json(content, style);
  std::ofstream out(output_file, std::ios::binary | std::ios::trunc);
  if (!out) throw HoleClassificationError("Cannot write the hole override template " + output_file.string());
  out << text;
  // Buffered output may fail only when it is flushed, so the stream is checked again afterwards.
  out.flush();
  if (!out) throw HoleClassificationError("Cannot write the hole override template " + output_file.string());
  return output_file;
}

}  // namespace movra::geometry
