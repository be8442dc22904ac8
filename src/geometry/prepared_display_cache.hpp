#pragma once
// The display geometry cache of a prepared job package's "input.svg", made ready before a viewer opens it: a quick
// test of the cache beside the SVG, else the shapes built from one sample per design plus translated copies.
//
// Best effort, on the caller's thread, no lock (the viewer launcher holds its own). Nothing but the sample
// documents (in a private temp folder, always removed) and the cache file is ever written. The full reader still
// validates the cache when the viewer reads the SVG.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "geometry/shape.hpp"

namespace movra::geometry {

// True when the cache passed the quick test, or the fast build gave shapes and the saved cache then passes it;
// false for everything else. Errors while the path is made absolute reach the caller.
bool ensure_prepared_display_cache(const std::filesystem::path& source_svg);

// ---- Internal steps (this module and its tests) ----

inline constexpr const char* _CONTRACT_VERSION = "movra-vizadazu-handoff-v1";
inline constexpr const char* _GROUP_DESIGN_ATTR = "data-movra-design-index";
inline constexpr const char* _GROUP_COPY_ATTR = "data-movra-copy-index";
inline constexpr size_t _QUICK_TEST_CHARACTERS = 8192;

struct CopyGroup {
  long long design_index = 0;
  long long copy_index = 0;
  pugi::xml_node element;
};

bool _cache_looks_current(const std::filesystem::path& source_svg, const std::string& source_sha);
// The display shapes of the whole SVG, or none when the package does not fit the fast path.
std::optional<std::vector<Shape>> _build_fast_shapes(const std::filesystem::path& source_svg);
Shape _translate_template_shape(const Shape& templ, double dx, double dy, long long shape_id, long long source_offset,
                                long long element_offset);
std::vector<const Contour*> _iter_contours(const Shape& shape);

std::optional<nlohmann::ordered_json> _manifest_for_svg(const std::filesystem::path& source_svg);
// None for a missing, unreadable or non-JSON file or a non-object; invalid UTF-8 throws common::Utf8Error.
std::optional<nlohmann::ordered_json> _read_json_object(const std::filesystem::path& path);
std::vector<CopyGroup> _copy_groups(pugi::xml_node root);
pugi::xml_node _sheet_path(pugi::xml_node root);
std::vector<pugi::xml_node> _path_children(pugi::xml_node group);
std::optional<std::pair<double, double>> _first_move_point(pugi::xml_node path_element);
std::string _local_name(const std::string& tag);
// The root's name and attributes with deep copies of its direct "defs" children, as the root of `into`.
pugi::xml_node _sample_root(pugi::xml_node source_root, pugi::xml_document& into);
void _write_sample(pugi::xml_node source_root, pugi::xml_node element, const std::filesystem::path& destination);
// The extra conditions under which the full reader numbers and places the parts as the fast build does: a root in
// millimetres equal to its view box, no transform on or around the copies and the sheet, no paint handed down to
// them by a group above, and the sheet followed only by the direct paths of the copy groups among the geometry
// elements.
bool _fast_path_layout_ok(pugi::xml_node root, pugi::xml_node sheet, const std::vector<CopyGroup>& groups);

}  // namespace movra::geometry
