#pragma once
// Roles for every contour of a part: outer, usable hole, candidate hole, ignored internal contour or
// material island, by conservative rules (depth parity, the user's stored decision, size, the words of the
// contour's SVG element, the structure of the SVG). Only depths, parent links, role and role_reason change.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/shape.hpp"

namespace movra::geometry {

inline const std::string ROLE_OUTER = "outer";
inline const std::string ROLE_USABLE_HOLE = "usable_hole";
inline const std::string ROLE_CANDIDATE_HOLE = "candidate_hole";
inline const std::string ROLE_IGNORED_INTERNAL = "ignored_internal";
inline const std::string ROLE_MATERIAL_ISLAND = "material_island";

inline const std::vector<std::string> VALID_OVERRIDE_ROLES = {ROLE_USABLE_HOLE, ROLE_IGNORED_INTERNAL,
                                                              ROLE_CANDIDATE_HOLE};
inline const std::vector<std::string> CUT_TOKENS = {"inner-cut",  "cutout",  "cut", "cut-out",
                                                    "inside-cut", "through", "hole"};
inline const std::vector<std::string> IGNORE_TOKENS = {"engraving", "etch", "text",  "decoration", "engrave",
                                                       "print",     "mark", "score", "decor",      "logo"};

inline const char* const OVERRIDE_TEMPLATE_INSTRUCTIONS =
    "For each candidate contour, change candidate_hole to usable_hole or ignored_internal.";

struct HoleClassificationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HoleClassificationConfig {
  double minimum_width_mm = 1.0;
  double minimum_height_mm = 1.0;
  double minimum_area_mm2 = 1.0;
  bool confirm_same_element_compound_paths = true;
  bool operator==(const HoleClassificationConfig&) const = default;
};

// The outcome for one part; the sequences hold the part's own contours.
struct HoleClassificationReport {
  long long shape_id = 0;
  long long outer_source = 0;
  std::vector<Contour*> usable_holes;
  std::vector<Contour*> candidate_holes;
  std::vector<Contour*> ignored_internal;
  std::vector<Contour*> material_islands;
  size_t internal_contour_count() const {
    return usable_holes.size() + candidate_holes.size() + ignored_internal.size() + material_islands.size();
  }
};

// Contour source -> one of VALID_OVERRIDE_ROLES.
using OverrideMap = std::map<long long, std::string>;

HoleClassificationReport classify_shape_holes(Shape& shape, const std::optional<HoleClassificationConfig>& config = {},
                                              const OverrideMap* overrides = nullptr);
HoleClassificationReport classify_shape_holes(Shape& shape, const std::optional<HoleClassificationConfig>& config,
                                              const nlohmann::ordered_json& overrides);

// Every part in order. When the override file cannot be read, throws and leaves every part as it was.
std::vector<HoleClassificationReport> classify_all_shapes(
    std::vector<Shape>& shapes, const std::optional<HoleClassificationConfig>& config = {},
    const std::optional<std::filesystem::path>& override_file = std::nullopt);

// Throws HoleClassificationError when the file exists but cannot be read or is of the wrong form.
OverrideMap load_hole_overrides(const std::filesystem::path& file_path, long long shape_id);

// Writes the template of the current candidates (sorted keys, indent 2, no final line break).
std::filesystem::path write_override_template(const std::vector<HoleClassificationReport>& reports,
                                              const std::filesystem::path& output_file);

// ---- internal steps: only this module and its tests call these ----
// From loose input: keys are integers as text (blanks allowed), roles any text (trimmed, lower-cased);
// entries that fail either are dropped. Accepts a JSON object (or null / nothing for none).
OverrideMap _normalise_overrides(const nlohmann::ordered_json* overrides);
OverrideMap _normalise_overrides(const OverrideMap& overrides);

std::string _metadata_text(const Contour& contour);
bool _contains_token(std::string_view text, const std::vector<std::string>& tokens);
bool _is_too_small(const Contour& contour, const HoleClassificationConfig& config);

}  // namespace movra::geometry
