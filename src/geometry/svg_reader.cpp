/*
 * Turns parsed SVG elements into closed polygons in millimetres, numbers them as contours and
 * nests those into parts. Curves are halved until sampled points lie within the tolerance of their
 * chords; each subpath is then closed or dropped, rid of duplicate points and cleaned, and
 * outlines of negligible area are left out. One point budget and one running cleaning cost go by
 * reference through a whole reading, so the limits hold for the drawing and not for a single
 * element. extract_shapes puts a cache in front of all this, matched by path, tolerance and
 * content hash.
 */
#include "geometry/svg_reader.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "common/atomic_file.hpp"
#include "common/numtext.hpp"
#include "geometry/metrics_hook.hpp"
#include "platform/paths.hpp"

namespace movra::geometry {

namespace fs = std::filesystem;

void check_curve_tolerance(double curve_tolerance_mm) {
  // Written as !(x > 0) so that NaN, which fails every such comparison, is refused along with zero
  // and negatives; isfinite then catches positive infinity.
  if (!(curve_tolerance_mm > 0.0) || !std::isfinite(curve_tolerance_mm))
    throw std::invalid_argument("The curve tolerance must be a positive number of millimetres, not " +
                                common::repr_float(curve_tolerance_mm) + ".");
}

// Measures to the stretch between start and end, not to the endless line, because the projection
// is clamped to the two ends. For start (0, 0), end (10, 0) and point (13, 4) the amount is 1.3,
// clamped to 1, and the result is hypot(3, 4) = 5.
double _distance_to_line(svg::Vec point, svg::Vec start, svg::Vec end) {
  const double px = point.x, py = point.y, ax = start.x, ay = start.y, bx = end.x, by = end.y;
  const double dx = bx - ax, dy = by - ay;
  const double denominator = dx * dx + dy * dy;
  // The chord of a looping curve can start and end on one point; dividing by its zero length would
  // give NaN, so the distance to that point is used.
  if (denominator == 0.0) return std::hypot(px - ax, py - ay);
  double amount = ((px - ax) * dx + (py - ay) * dy) / denominator;
  amount = std::max(0.0, std::min(1.0, amount));
  const double closest_x = ax + amount * dx, closest_y = ay + amount * dy;
  return std::hypot(px - closest_x, py - closest_y);
}

namespace {

// Keeps references to the segment and the output, so it must not outlive either; _flatten_segment
// uses it as a temporary inside one statement.
struct Subdivider {
  const svg::Segment& segment;
  double tolerance_px;
  int max_depth;
  std::vector<svg::Vec>& output;

  // Appends the end of each accepted chord and never point0, so the caller supplies the first
  // point. The left half runs before the right one, which keeps the output in the order of t.
  void subdivide(double t0, double t1, svg::Vec point0, svg::Vec point1, int depth) {
    const double quarter_t = t0 + (t1 - t0) * 0.25;
    const double middle_t = (t0 + t1) * 0.5;
    const double three_quarter_t = t0 + (t1 - t0) * 0.75;
    const svg::Vec quarter = segment.point(quarter_t);
    const svg::Vec middle = segment.point(middle_t);
    const svg::Vec three_quarter = segment.point(three_quarter_t);
    // The middle alone can mislead: a symmetric S-shaped curve crosses its chord there, with
    // distance zero, while its quarter points lie well off it.
    const double error =
        std::max({_distance_to_line(quarter, point0, point1), _distance_to_line(middle, point0, point1),
                  _distance_to_line(three_quarter, point0, point1)});
    // The depth limit also ends the recursion when the error is NaN, since a NaN never passes the
    // first test. A depth of 18 allows at most 2^18 = 262144 points.
    if (error <= tolerance_px || depth >= max_depth) {
      output.push_back(point1);
      return;
    }
    subdivide(t0, middle_t, point0, middle, depth + 1);
    subdivide(middle_t, t1, middle, point1, depth + 1);
  }
};

Point to_mm(svg::Vec p) { return Point{p.x * CSS_PX_TO_MM, p.y * CSS_PX_TO_MM}; }

}  // namespace

namespace {

// Halvings a segment can need: a curve of length about `length` is within `tolerance` of n chords once
// n >= ~sqrt(length / tolerance); two more halvings leave room for the subdivider's sampled error test.
int depth_for_extent(const svg::Segment& s, double tolerance_px) {
  double length = 0.0;
  if (s.kind == svg::SegmentKind::Arc) {
    length = (std::hypot(s.u.x, s.u.y) + std::hypot(s.v.x, s.v.y)) * std::fabs(s.delta);
  } else {
    auto d = [](svg::Vec a, svg::Vec b) { return std::hypot(b.x - a.x, b.y - a.y); };
    // The lines through the control points are never shorter than the Bezier curve they shape, so
    // this length errs on the side of more halvings.
    length = s.kind == svg::SegmentKind::Quadratic ? d(s.start, s.c1) + d(s.c1, s.end)
                                                   : d(s.start, s.c1) + d(s.c1, s.c2) + d(s.c2, s.end);
  }
  // A NaN or infinite length must not reach the cast to int below, where such a value is undefined
  // behaviour; these cases get the full 18 halvings.
  if (!std::isfinite(length) || !(tolerance_px > 0)) return 18;
  // For a length of 100 px and a tolerance of 0.1 px, n is sqrt(1000) + 1, about 32.6; its
  // logarithm rounds up to 6 and the depth becomes 8, so at most 256 chords. The + 1 keeps the
  // logarithm at zero or above when the length is zero.
  const double n = std::sqrt(length / tolerance_px) + 1.0;
  return std::clamp(static_cast<int>(std::ceil(std::log2(n))) + 2, 1, 18);
}

}  // namespace

// Leaves the segment's start out of the result, because flatten_with_budget already has it as the
// end of the previous segment. The result holds at least the end point, and a straight run passes
// the error test at once and gives just that one.
std::vector<svg::Vec> _flatten_segment(const svg::Segment& segment, double tolerance_px, int max_depth) {
  std::vector<svg::Vec> output;
  const svg::Vec start = segment.point(0.0);
  const svg::Vec end = segment.point(1.0);
  const int depth = std::min(max_depth, depth_for_extent(segment, tolerance_px));
  Subdivider{segment, tolerance_px, depth, output}.subdivide(0.0, 1.0, start, end, 0);
  return output;
}

namespace {

// `budget` counts down the points one reading may still make, so a drawing of huge curves is refused before
// it fills the memory.
std::vector<Polygon> flatten_with_budget(const SVGGeometry& element, const SvgReadOptions& options, size_t& budget,
                                         double& cleaning_cost) {
  const double curve_tolerance_mm = options.curve_tolerance_mm;
  // read_contours picks its closing tolerance by the same rule; the two must agree, or the area
  // filter there would use another measure than the cleaning here.
  const double closing_mm = options.closing_tolerance_mm > 0 ? options.closing_tolerance_mm : curve_tolerance_mm;
  check_curve_tolerance(curve_tolerance_mm);
  const svg::Path path = element.path();
  // Curves are flattened in CSS pixels and converted afterwards, so the tolerance goes to pixels
  // too: 0.03 mm is about 0.113 px.
  const double tolerance_px = curve_tolerance_mm / CSS_PX_TO_MM;
  std::vector<Polygon> result;
  for (const svg::Path& subpath : svg::split_subpaths(path)) {
    if (subpath.empty()) continue;
    bool is_closed = subpath.back().kind == svg::SegmentKind::Close;
    const svg::Vec start_point = subpath.front().end;
    const svg::Vec end_point = subpath.back().end;
    const double end_distance_mm =
        std::hypot((start_point.x - end_point.x) * CSS_PX_TO_MM, (start_point.y - end_point.y) * CSS_PX_TO_MM);
    // An open path whose ends nearly meet counts as closed: with a closing tolerance of 0.03 mm, a
    // gap up to 0.06 mm. A path with a wider gap is dropped without an error.
    if (end_distance_mm <= 2.0 * closing_mm) is_closed = true;
    if (!is_closed) continue;
    Polygon points;
    for (const svg::Segment& segment : subpath) {
      if (segment.kind == svg::SegmentKind::Move) {
        points.push_back(to_mm(segment.end));
      } else if (segment.kind == svg::SegmentKind::Close) {
        // A Close adds no point: its line back to the start is the polygon's own edge from last
        // point to first.
        continue;
      } else {
        // Without a leading Move there is no first point yet, and _flatten_segment does not return
        // the segment's start.
        if (points.empty()) points.push_back(to_mm(segment.start));
        const std::vector<svg::Vec> flat = _flatten_segment(segment, tolerance_px);
        // Compared before the subtraction, because budget is unsigned and would wrap round to a
        // huge number.
        if (flat.size() > budget) throw svg::SvgError("The SVG flattens into too many points; it is refused.");
        budget -= flat.size();
        for (const svg::Vec& p : flat) points.push_back(to_mm(p));
      }
    }
    // The cap is held against the raw count, before duplicate points are taken out.
    if (options.max_outline_points > 0 && points.size() > options.max_outline_points)
      throw svg::SvgError("An outline flattens into more than " + std::to_string(options.max_outline_points) +
                          " points; it is refused.");
    points = _remove_duplicate_points(points);
    if (points.size() < 3) continue;
    // The square is added before cleaning, so the outline that goes past the cap is refused before
    // any work on it. Outlines of 1000 and 2000 points cost 1,000,000 + 4,000,000 = 5,000,000
    // together.
    cleaning_cost += static_cast<double>(points.size()) * static_cast<double>(points.size());
    if (options.max_cleaning_cost > 0 && cleaning_cost > options.max_cleaning_cost)
      throw svg::SvgError("The SVG's outlines have too many points to clean; it is refused.");
    CleanOptions cleaning;
    cleaning.checkpoint = options.checkpoint;
    // Crossings parted while cleaning add points: they come out of what the reading may still make.
    cleaning.max_points = points.size() + budget;
    std::optional<Polygon> cleaned;
    try {
      cleaned = _clean_polygon(points, closing_mm, cleaning);
    } catch (const std::length_error&) {
      // A length_error out of the cleaning is reported in the same words as the budget test above,
      // so callers meet one kind of refusal.
      throw svg::SvgError("The SVG flattens into too many points; it is refused.");
    }
    // Dropped outlines take no place in the result, so the subpath_index given out later counts
    // surviving outlines, not the subpaths of the source.
    if (cleaned && cleaned->size() >= 3) result.push_back(std::move(*cleaned));
  }
  return result;
}

}  // namespace

// Each call starts with a full budget and no cleaning cost, unlike a document reading, where the
// elements share both.
std::vector<Polygon> _flatten_geometry(const SVGGeometry& element, double curve_tolerance_mm) {
  size_t budget = MAX_FLATTENED_POINTS;
  SvgReadOptions options;
  options.curve_tolerance_mm = curve_tolerance_mm;
  double cleaning_cost = 0.0;
  return flatten_with_budget(element, options, budget, cleaning_cost);
}

Metadata _element_metadata(const SVGGeometry& element, long long element_index) {
  Metadata md;
  md.set("element_index", std::to_string(element_index));
  md.set("element_type", element.kind);
  // Properties go under underscored names and attributes under hyphenated ones, so stroke_width
  // and stroke-width are separate keys. A name the element lacks leaves no key.
  for (const char* name : {"id", "class", "fill", "stroke", "stroke_width", "fill_rule"})
    if (const std::string* v = element.property(name)) md.set(name, *v);
  for (const char* name : {"id", "class", "fill", "stroke", "stroke-width", "fill-rule", "inkscape:label", "label",
                           "data-vizadazu-role", "data-cut-role"})
    if (const std::string* v = element.attribute(name)) md.set(name, *v);
  return md;
}

namespace {

// Three numbers run side by side: contour_source rises for kept contours only,
// geometry_element_index for each element even when it yields nothing, and subpath_index follows
// the flattened list. If the second of three outlines is too small, the other two get subpath
// indices 0 and 2 but consecutive sources.
std::vector<std::unique_ptr<Contour>> read_contours(const svg::Document& document, const SvgReadOptions& options) {
  const double curve_tolerance_mm = options.curve_tolerance_mm;
  check_curve_tolerance(curve_tolerance_mm);
  const double closing_mm = options.closing_tolerance_mm > 0 ? options.closing_tolerance_mm : curve_tolerance_mm;
  const size_t max_points = options.max_points;
  std::vector<std::unique_ptr<Contour>> contours;
  long long contour_source = 0;
  long long geometry_element_index = 0;
  size_t budget = max_points;
  double cleaning_cost = 0.0;
  // The area of a square with the closing tolerance as its side: 0.03 mm gives 0.0009 square
  // millimetres. Outlines at or below it are dropped.
  const double minimum_area = closing_mm * closing_mm;
  for (const SVGGeometry& element : document.elements) {
    // An exception from the checkpoint or from flattening ends the reading, and the contours
    // gathered so far are discarded with it.
    if (options.checkpoint) options.checkpoint();
    const Metadata metadata = _element_metadata(element, geometry_element_index);
    std::vector<Polygon> flattened = flatten_with_budget(element, options, budget, cleaning_cost);
    for (size_t subpath_index = 0; subpath_index < flattened.size(); ++subpath_index) {
      Polygon& points = flattened[subpath_index];
      // The sign of the area depends on the drawing direction, so the size is compared without it.
      // The test must come before the points are moved into the contour.
      if (std::fabs(_signed_area(points)) <= minimum_area) continue;
      contours.push_back(Contour::make(std::move(points), contour_source, {}, geometry_element_index,
                                       static_cast<long long>(subpath_index), metadata));
      ++contour_source;
    }
    ++geometry_element_index;
  }
  return contours;
}

}  // namespace

std::vector<std::unique_ptr<Contour>> read_svg_contours(const svg::Document& document, double curve_tolerance_mm,
                                                        size_t max_points) {
  SvgReadOptions options;
  options.curve_tolerance_mm = curve_tolerance_mm;
  options.max_points = max_points;
  return read_contours(document, options);
}

std::vector<std::unique_ptr<Contour>> read_svg_contours(const svg::Document& document, const SvgReadOptions& options) {
  return read_contours(document, options);
}

std::vector<std::unique_ptr<Contour>> read_svg_bytes_contours(std::string_view bytes, const SvgReadOptions& options) {
  // Checked before parsing, so a bad tolerance is reported without the work of reading the
  // drawing.
  check_curve_tolerance(options.curve_tolerance_mm);
  return read_contours(svg::parse_svg_bytes(bytes), options);
}

std::vector<std::unique_ptr<Contour>> read_svg_file_contours(const FilePath& svg_file, double curve_tolerance_mm) {
  check_curve_tolerance(curve_tolerance_mm);
  return read_svg_contours(svg::parse_svg_file(svg_file), curve_tolerance_mm);
}

std::vector<std::unique_ptr<Contour>> read_svg_bytes_contours(std::string_view bytes, double curve_tolerance_mm) {
  check_curve_tolerance(curve_tolerance_mm);
  return read_svg_contours(svg::parse_svg_bytes(bytes), curve_tolerance_mm);
}

// Takes over the contours and moves them into the tree, so a caller that needs their counts must
// take them first, as _extract_shapes_uncached does.
std::vector<Shape> shapes_from_contours(std::vector<std::unique_ptr<Contour>> contours) {
  std::vector<std::unique_ptr<Contour>> roots = _build_containment_tree(std::move(contours));
  std::vector<Shape> shapes;
  shapes.reserve(roots.size());
  for (size_t i = 0; i < roots.size(); ++i) shapes.emplace_back(std::move(roots[i]), static_cast<long long>(i));
  return shapes;
}

std::vector<Shape> shapes_from_svg_bytes(std::string_view bytes, double curve_tolerance_mm) {
  return shapes_from_contours(read_svg_bytes_contours(bytes, curve_tolerance_mm));
}

std::vector<Shape> _extract_shapes_uncached(const std::string& svg_file, double curve_tolerance_mm) {
  check_curve_tolerance(curve_tolerance_mm);
  const double svg_started = metrics::monotonic_seconds();
  const svg::Document svg = svg::parse_svg_file(FilePath(svg_file));
  const double svg_seconds = metrics::monotonic_seconds() - svg_started;
  metrics::record_local_duration("svg_parse", svg_seconds);
  metrics::record_stage_duration("svg_loading", svg_seconds);

  // The shape_detection time covers both contour_flattening and containment_tree, so adding the
  // three together would count the same work twice.
  const double detection_started = metrics::monotonic_seconds();
  const double flatten_started = metrics::monotonic_seconds();
  std::vector<std::unique_ptr<Contour>> contours = read_svg_contours(svg, curve_tolerance_mm);
  metrics::record_local_duration("contour_flattening", metrics::monotonic_seconds() - flatten_started);

  // Counted now because the contours are moved away below.
  const size_t contour_count = contours.size();
  long long point_count = 0;
  for (const auto& c : contours) point_count += static_cast<long long>(c->points.size());

  const double containment_started = metrics::monotonic_seconds();
  std::vector<Shape> shapes = shapes_from_contours(std::move(contours));
  metrics::record_local_duration("containment_tree", metrics::monotonic_seconds() - containment_started);
  metrics::record_stage_duration("shape_detection", metrics::monotonic_seconds() - detection_started);

  metrics::increment_local_counter("loaded_contours", static_cast<long long>(contour_count));
  metrics::increment_local_counter("detected_parts", static_cast<long long>(shapes.size()));
  metrics::increment_local_counter("source_contour_points", point_count);

  // One write, so lines of readings on other threads never land between the two.
  std::cout << ("Loaded contours: " + std::to_string(contour_count) +
                "\nDetected parts: " + std::to_string(shapes.size()) + "\n")
            << std::flush;
  return shapes;
}

namespace {

FilePath expand_and_resolve(const std::string& svg_file) {
  std::string text = svg_file;
  // Only a lone ~ or a leading ~/ is expanded, and a form such as ~name stays as written.
  // substr(1) keeps the slash, so ~/a.svg becomes the home folder followed by /a.svg.
  if (text == "~" || text.rfind("~/", 0) == 0) text = platform::home_dir().string() + text.substr(1);
  std::error_code ec;
  FilePath absolute = fs::absolute(FilePath(text), ec);
  if (ec) absolute = FilePath(text);
  // Follows links in the part of the path that exists and tolerates a missing rest, so different
  // spellings of one file lead to the same cache lookup. On failure the absolute path is only
  // tidied as text.
  FilePath resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

}  // namespace

std::vector<Shape> extract_shapes(const std::string& svg_file, double curve_tolerance_mm) {
  metrics::Profiled timing("svg_extract_total");
  check_curve_tolerance(curve_tolerance_mm);
  const FilePath svg_path = expand_and_resolve(svg_file);
  std::string source_sha;
  try {
    source_sha = _source_sha256(svg_path);
  } catch (const common::FileError&) {
    // Without a hash a cached result cannot be matched to the file's content, so the cache is
    // neither read nor written.
    return _extract_shapes_uncached(svg_path.string(), curve_tolerance_mm);
  }
  if (std::optional<std::vector<Shape>> cached =
          _load_display_geometry_cache(svg_path, curve_tolerance_mm, source_sha)) {
    // A hit has read no contours, so the counts are worked out from the cached shapes to fill the
    // same counters as a fresh reading.
    const auto [contour_count, point_count] = _cached_shape_counts(*cached);
    metrics::increment_local_counter("display_geometry_cache_hit", 1);
    metrics::increment_local_counter("loaded_contours", contour_count);
    metrics::increment_local_counter("detected_parts", static_cast<long long>(cached->size()));
    metrics::increment_local_counter("source_contour_points", point_count);
    // The explicit move takes the vector out of the optional; returning *cached plainly would copy
    // all the shapes.
    return std::move(*cached);
  }
  std::vector<Shape> shapes = _extract_shapes_uncached(svg_path.string(), curve_tolerance_mm);
  _save_display_geometry_cache(svg_path, curve_tolerance_mm, source_sha, shapes);
  metrics::increment_local_counter("display_geometry_cache_miss", 1);
  return shapes;
}

}  // namespace movra::geometry
