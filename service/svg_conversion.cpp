#include "service/svg_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "geometry/svg_reader.hpp"
#include "service/image_input.hpp"

namespace movra::service {
namespace {

constexpr double MIN_TOLERANCE_MM = 0.001;

struct Extents {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  size_t points = 0;
};

Extents extents_of(const std::vector<std::unique_ptr<geometry::Contour>>& contours) {
  Extents e;
  for (const auto& c : contours)
    for (const auto& p : c->points) {
      e.min_x = std::min(e.min_x, p.x);
      e.max_x = std::max(e.max_x, p.x);
      e.min_y = std::min(e.min_y, p.y);
      e.max_y = std::max(e.max_y, p.y);
      ++e.points;
    }
  return e;
}

// Work is bounded by the drawing's size: curves are split as their extent needs, and a drawing past the point
// budgets is refused before any outline is cleaned.
inline constexpr size_t MAX_SVG_POINTS = 2'000'000;
inline constexpr size_t MAX_SVG_OUTLINE_POINTS = 50'000;
// The budget on the sum of each outline's points squared, kept as the drawings it accepts.
inline constexpr double MAX_SVG_CLEANING_COST = 1.5e9;

// `closing_mm` closes, keeps and cleans outlines at the drawing's own tolerance whatever the flattening.
std::vector<std::unique_ptr<geometry::Contour>> read(std::string_view bytes, double tolerance_mm, double closing_mm) {
  geometry::SvgReadOptions options;
  options.curve_tolerance_mm = tolerance_mm;
  options.closing_tolerance_mm = closing_mm;
  options.max_points = MAX_SVG_POINTS;
  options.max_outline_points = MAX_SVG_OUTLINE_POINTS;
  options.max_cleaning_cost = MAX_SVG_CLEANING_COST;
  try {
    return geometry::read_svg_bytes_contours(bytes, options);
  } catch (const geometry::svg::SvgError& e) {
    throw ImageError(422, std::string("The SVG cannot be converted: ") + e.what());
  } catch (const std::invalid_argument& e) {
    throw ImageError(422, std::string("The SVG cannot be converted: ") + e.what());
  } catch (const std::range_error& e) {  // a coordinate that is infinite or too large for the outline cleaning
    throw ImageError(422, std::string("The SVG cannot be converted: ") + e.what());
  }
}

}  // namespace

Drawing svg_to_mm(std::string_view bytes, const SizeRequest& size, double tolerance_mm) {
  auto contours = read(bytes, tolerance_mm, tolerance_mm);
  Extents e = extents_of(contours);
  auto factors = [&](const Extents& x) {
    const double w = x.max_x - x.min_x, h = x.max_y - x.min_y;
    if (size.width_mm && size.height_mm) return std::pair{*size.width_mm / w, *size.height_mm / h};
    if (size.width_mm) return std::pair{*size.width_mm / w, *size.width_mm / w};
    if (size.height_mm) return std::pair{*size.height_mm / h, *size.height_mm / h};
    return std::pair{1.0, 1.0};
  };
  auto valid = [](const Extents& x) {
    return x.points > 0 && x.max_x - x.min_x > 0 && x.max_y - x.min_y > 0 && std::isfinite(x.max_x - x.min_x) &&
           std::isfinite(x.max_y - x.min_y);
  };
  if (!valid(e)) throw ImageError(422, "The SVG has no closed outline to cut.");
  auto [sx, sy] = factors(e);
  // Enlarging enlarges the flattening error too: read again finer so it stays within the tolerance. Which
  // outlines there are is still decided at the drawing's own tolerance, so every size gives the same ones.
  const double grow = std::max(sx, sy);
  if (grow > 1.0 + 1e-9) {
    contours = read(bytes, std::max(MIN_TOLERANCE_MM, tolerance_mm / grow), tolerance_mm);
    e = extents_of(contours);
    if (!valid(e)) throw ImageError(422, "The SVG has no closed outline to cut.");
    std::tie(sx, sy) = factors(e);
  }
  if (e.points > MAX_POINTS) throw ImageError(422, "The SVG has too many points to cut.");

  Drawing d;
  d.width = size.width_mm && size.height_mm ? *size.width_mm : (e.max_x - e.min_x) * sx;
  d.height = size.width_mm && size.height_mm ? *size.height_mm : (e.max_y - e.min_y) * sy;
  for (const auto& c : contours) {
    Outline o;
    o.points.reserve(c->points.size());
    // SVG y grows downwards; the drawing's upwards.
    for (const auto& p : c->points)
      o.points.push_back(
          {p.x == e.max_x ? d.width : (p.x - e.min_x) * sx, p.y == e.min_y ? d.height : (e.max_y - p.y) * sy});
    while (o.points.size() > 1 && o.points.back().x == o.points.front().x && o.points.back().y == o.points.front().y)
      o.points.pop_back();
    if (o.points.size() >= 3) d.outlines.push_back(std::move(o));
  }
  if (d.outlines.empty()) throw ImageError(422, "The SVG has no closed outline to cut.");
  return d;
}

}  // namespace movra::service
