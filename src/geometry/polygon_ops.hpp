#pragma once
// Polygon cleaning through Clipper and the containment tree that nests a drawing's contours into parts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <polyclipping/clipper.hpp>

#include "geometry/shape.hpp"

namespace movra::geometry {

inline constexpr long long CLIPPER_SCALE = 10000000;  // Clipper units per millimetre

// Also called by geometry/svg_reader.
Polygon _remove_duplicate_points(const Polygon& points, double epsilon = 1e-07);
// What one outline's cleaning may do: `checkpoint` is called between its steps and every few thousand
// points (it may throw to stop the cleaning); more than `max_points` points made while cleaning throw
// std::length_error (0: no cap).
struct CleanOptions {
  std::function<void()> checkpoint;
  size_t max_points = 0;
};
// The largest strictly simple piece of the outline (pieces touching at a vertex are apart), vertex-cleaned at
// a hundredth of the tolerance; absent when nothing of at least three points is left. About n log n, hearing the
// checkpoint throughout, for a detailed outline that does not meet itself, touches itself (a point twice, a
// point on another edge, edges along each other) or crosses itself up to a couple of thousand times. One that
// crosses itself more often, whose touches close a ring (a hole pinched in at two points), or whose meetings
// Clipper's union settles in its own way (a crossing on an edge that a point rests on, pieces meeting along an
// edge run both ways), and every outline of at most a few thousand points, takes Clipper's union, which grows
// with the square of the points on a star and hears no checkpoint while it runs.
// Also called by geometry/svg_reader.
std::optional<Polygon> _clean_polygon(const Polygon& points, double curve_tolerance_mm,
                                      const CleanOptions& options = {});
// Also called by geometry/svg_reader.
double _signed_area(const Polygon& points);

// Links the contours into trees (each non-root is moved into its parent's children, ascending area, ties in
// input order), numbers their depths and returns the roots in input order.
// Also called by geometry/svg_reader.
std::vector<std::unique_ptr<Contour>> _build_containment_tree(std::vector<std::unique_ptr<Contour>> contours);

// ---- internal steps: only this module and its tests call these ----
// x and y times CLIPPER_SCALE, nearest integer, halves to even. Throws std::range_error on a coordinate
// that has no nearest 64-bit integer (NaN, infinity, out of range).
ClipperLib::IntPoint _to_clipper_point(const Point& p);
ClipperLib::Path _to_clipper(const Polygon& points);
Polygon _from_clipper(const ClipperLib::Path& path);
// _clean_polygon's answer through Clipper's union whatever the outline's size: the road small outlines take,
// and any that the faster roads cannot tell.
std::optional<Polygon> _clean_polygon_by_union(const Polygon& points, double curve_tolerance_mm,
                                               const CleanOptions& options = {});
bool _bbox_contains(const Contour& parent, const Contour& child, double epsilon = 1e-07);
bool _contains(const Contour& parent, const Contour& child);

// For each contour, the index of its parent in `contours` (the smallest container, the first in input order
// among equal areas), or -1. Same answers as testing every pair; uses an area order and a bounding-box grid
// so a drawing of many parts costs about n log n.
std::vector<long long> _containment_parents(const std::vector<const Contour*>& contours);

}  // namespace movra::geometry
