#pragma once
// Reading an SVG drawing into parts: flattening of geometry elements into cleaned polygons in millimetres,
// their identifying words, the display geometry cache beside the SVG, and extract_shapes.
//
// For other programs (the local service) the entry points without cache, output or metrics are
// read_svg_file_contours / read_svg_bytes_contours (numbered loose contours) and shapes_from_svg_bytes
// (the same parts extract_shapes gives, numbered alike). No Tk anywhere below this header.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/polygon_ops.hpp"
#include "geometry/shape.hpp"
#include "geometry/svg_parser.hpp"

namespace movra::geometry {

inline constexpr double CSS_PX_TO_MM = 0.26458333333333334;  // 25.4 / 96
inline constexpr long long _DISPLAY_CACHE_VERSION = 1;
inline constexpr double DEFAULT_CURVE_TOLERANCE_MM = 0.03;
inline constexpr const char* DISPLAY_CACHE_SUFFIX = ".movra-display-v1.json";
// A reading that would flatten into more points than this is refused (SvgError).
inline constexpr size_t MAX_FLATTENED_POINTS = 20'000'000;

using SVGGeometry = svg::Element;
using FilePath = std::filesystem::path;

// Throws std::invalid_argument unless the tolerance is a positive finite number of millimetres.
void check_curve_tolerance(double curve_tolerance_mm);

// SHA-256 of the file's bytes, read 1 MiB at a time; throws common::FileError when it cannot be read.
// Also called by geometry/hole_override_store.
std::string _source_sha256(const FilePath& path);

// --- reading ---
// The kept contours of a drawing, numbered (source, element_index, subpath_index) and carrying their
// element's metadata; not yet nested.
// `max_points` bounds the points of the whole reading (SvgError beyond it).
std::vector<std::unique_ptr<Contour>> read_svg_contours(const svg::Document& document, double curve_tolerance_mm,
                                                        size_t max_points = MAX_FLATTENED_POINTS);
std::vector<std::unique_ptr<Contour>> read_svg_file_contours(const FilePath& svg_file,
                                                             double curve_tolerance_mm = DEFAULT_CURVE_TOLERANCE_MM);
std::vector<std::unique_ptr<Contour>> read_svg_bytes_contours(std::string_view bytes,
                                                              double curve_tolerance_mm = DEFAULT_CURVE_TOLERANCE_MM);

// How a reading flattens and which drawings it refuses. Outlines are closed, kept and cleaned by
// `closing_tolerance_mm` (0: the curve tolerance), so a caller that flattens finer for an enlargement keeps
// the same outlines. The budgets are checked before each outline is cleaned (SvgError beyond them), and
// `checkpoint` is also called within a detailed outline's cleaning.
struct SvgReadOptions {
  double curve_tolerance_mm = DEFAULT_CURVE_TOLERANCE_MM;
  double closing_tolerance_mm = 0.0;
  size_t max_points = MAX_FLATTENED_POINTS;  // the whole reading
  size_t max_outline_points = 0;             // one outline; 0: no cap of its own
  // The sum over outlines of their points squared; 0: no cap.
  double max_cleaning_cost = 0.0;
  // Called before each element is flattened and cleaned, and every few thousand points while an outline is
  // cleaned; may throw to stop a long reading.
  std::function<void()> checkpoint;
};
std::vector<std::unique_ptr<Contour>> read_svg_contours(const svg::Document& document, const SvgReadOptions& options);
std::vector<std::unique_ptr<Contour>> read_svg_bytes_contours(std::string_view bytes, const SvgReadOptions& options);
// Nests contours and makes one part per root, ids from 0 in root order.
std::vector<Shape> shapes_from_contours(std::vector<std::unique_ptr<Contour>> contours);
std::vector<Shape> shapes_from_svg_bytes(std::string_view bytes,
                                         double curve_tolerance_mm = DEFAULT_CURVE_TOLERANCE_MM);

// The nesting side's reader: through the display geometry cache beside the file. A reading from the SVG
// prints "Loaded contours: N" and "Detected parts: N" on standard output.
std::vector<Shape> extract_shapes(const std::string& svg_file, double curve_tolerance_mm = DEFAULT_CURVE_TOLERANCE_MM);

// ---- internal steps: only this module and its tests call these ----
// Flattening and metadata. `max_depth` caps the halvings; the segment's own extent against the tolerance
// caps them further, so a curve never makes many more points than its size needs.
std::vector<svg::Vec> _flatten_segment(const svg::Segment& segment, double tolerance_px, int max_depth = 18);
double _distance_to_line(svg::Vec point, svg::Vec start, svg::Vec end);
std::vector<Polygon> _flatten_geometry(const SVGGeometry& element, double curve_tolerance_mm);
Metadata _element_metadata(const SVGGeometry& element, long long element_index);

// The display geometry cache (display_cache.cpp).
FilePath _display_cache_path(const FilePath& svg_path);
// The compact text of one contour record, its subtree included.
std::string _contour_to_display_cache(const Contour& contour);
// Throws on a record it cannot rebuild (the load turns that into a miss).
std::unique_ptr<Contour> _contour_from_display_cache(const nlohmann::ordered_json& raw);
// Silent on file-system failures; a caller that must know looks for the file afterwards.
void _save_display_geometry_cache(const FilePath& svg_path, double curve_tolerance_mm, const std::string& source_sha,
                                  const std::vector<Shape>& shapes);
std::optional<std::vector<Shape>> _load_display_geometry_cache(const FilePath& svg_path, double curve_tolerance_mm,
                                                               const std::string& source_sha);
std::pair<long long, long long> _cached_shape_counts(const std::vector<Shape>& shapes);
std::vector<Shape> _extract_shapes_uncached(const std::string& svg_file,
                                            double curve_tolerance_mm = DEFAULT_CURVE_TOLERANCE_MM);

}  // namespace movra::geometry
