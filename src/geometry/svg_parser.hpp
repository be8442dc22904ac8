#pragma once
// A small SVG reader on pugixml: the geometry elements of a drawing in document order, their kind names,
// properties and raw attributes, and their outlines as paths of segments in user units (CSS px).
//
// Outside input only: no DTD, no entities beyond XML's own, no external references, no images. A <use> of an
// element of the same document draws it again (Inkscape clones); subtrees that are never drawn in place
// (defs, symbol, clipPath, mask, marker, pattern, text, image, ...) give no geometry. Sizes, nesting depth
// and <use> expansions are capped and refused with SvgError.
//
// Attributes of enclosing groups never count as the element's own: `attributes` holds what the element
// itself carries, and the properties "id" and "class" are the element's own too. Only the inherited
// presentation properties (fill, stroke, stroke-width, fill-rule) come down from groups, as CSS inherits
// them. So words on a group or layer (an id "engrave" on a <g>) never mark the geometry inside it.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::geometry::svg {

struct SvgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Vec {
  double x = 0.0;
  double y = 0.0;
};

// x' = a x + c y + e, y' = b x + d y + f
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Vec apply(Vec p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  Vec apply_linear(Vec p) const { return {a * p.x + c * p.y, b * p.x + d * p.y}; }
  Matrix operator*(const Matrix& o) const;  // this after o: (this * o).apply(p) == apply(o.apply(p))
};

// Parses a transform list ("translate(10) rotate(45 5 5) ..."); composed left to right as SVG does.
// Throws SvgError on a malformed list.
Matrix parse_transform(std::string_view text);

enum class SegmentKind { Move, Line, Quadratic, Cubic, Arc, Close };

struct Segment {
  SegmentKind kind = SegmentKind::Line;
  Vec start, end;
  Vec c1, c2;           // control points (quadratic: c1)
  Vec centre, u, v;     // arc: point(theta) = centre + u cos(theta) + v sin(theta)
  double theta1 = 0.0;  // arc start angle and sweep, radians
  double delta = 0.0;
  // A point on the segment; t = 0 gives `start` and t = 1 gives `end` exactly.
  Vec point(double t) const;
  void transform(const Matrix& m);
};

using Path = std::vector<Segment>;

// Path data in user units; a malformed tail ends the path where the error starts (as SVG renders it).
Path parse_path_data(std::string_view d);
// An endpoint arc as the implementation notes of SVG convert it; a zero radius gives a line, equal
// endpoints give nothing (false).
bool arc_segment(Vec from, double rx, double ry, double phi_degrees, bool large_arc, bool sweep, Vec to, Segment& out);
// Subpaths in path order, a new one at each move segment.
std::vector<Path> split_subpaths(const Path& path);

struct Element {
  std::string kind;  // "Path", "Rect", "Circle", "Ellipse", "SimpleLine", "Polyline", "Polygon"
  std::vector<std::pair<std::string, std::string>> attributes;  // own attributes as written
  std::vector<std::pair<std::string, std::string>> properties;  // id, class, fill, stroke, stroke_width, fill_rule
  Matrix transform;           // every transform down to user units of the document (viewports included)
  double viewport_width = 0;  // of the nearest viewport, for percentages
  double viewport_height = 0;

  const std::string* attribute(std::string_view name) const;
  const std::string* property(std::string_view name) const;
  // The outline with `transform` applied (CSS px of the document).
  Path path() const;
};

struct Document {
  std::vector<Element> elements;  // geometry elements only, document order
};

inline constexpr size_t MAX_SVG_BYTES = size_t{256} << 20;
inline constexpr size_t MAX_PATH_SEGMENTS = 1'000'000;  // per path or point list
inline constexpr int MAX_SVG_DEPTH = 256;
inline constexpr size_t MAX_SVG_ELEMENTS = 1'000'000;  // elements visited, <use> copies included
inline constexpr size_t MAX_SVG_USES = 10'000;

Document parse_svg_bytes(std::string_view bytes);
// Throws common::FileError when the file cannot be read, SvgError when it is no usable SVG.
Document parse_svg_file(const std::filesystem::path& path);

// A length with its unit in CSS px (px, mm, cm, in, pt, pc, Q, em, ex; % of `percent_of`).
std::optional<double> parse_length(std::string_view text, double percent_of = 0.0);

// Elements (by local name) whose subtrees are never drawn where they stand: definitions, paint servers, text,
// images, metadata. Every reader of a drawing skips them alike.
bool never_drawn_element(std::string_view local_name);

}  // namespace movra::geometry::svg
