#pragma once
// The benchmarks' detailed artwork: gears, wavy rings with a hole and letters with counters, at any number of
// points. `variant` turns and scales the waves so that no two variants are copies of one outline.
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <polyclipping/clipper.hpp>

#include "common/numtext.hpp"
#include "geometry/shape.hpp"

namespace movra::bench {

inline geometry::Polygon radial(size_t points, double cx, double cy, const std::function<double(double)>& r, bool cw) {
  geometry::Polygon p;
  for (size_t k = 0; k < points; ++k) {
    const double t = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(points) * (cw ? -1 : 1);
    p.push_back({cx + r(t) * std::cos(t), cy + r(t) * std::sin(t)});
  }
  return p;
}

struct Design {
  geometry::Polygon outer;
  std::vector<geometry::Polygon> holes;
  size_t points() const {
    size_t n = outer.size();
    for (const auto& h : holes) n += h.size();
    return n;
  }
};

// Design d of twelve at about `points` points on its outline (holes add more), its box's corner at (ox, oy).
inline Design detailed_design(int d, size_t points, double ox, double oy, bool holes = true, long long variant = 0) {
  const int kind = d % 3;
  const double scale = variant ? 0.8 + 0.4 * static_cast<double>((variant * 37) % 101) / 100.0 : 1.0;
  const double phase = 0.01 * static_cast<double>(variant);
  const double size = (60.0 + 10.0 * (d % 4)) * scale;
  const double c = size / 2;
  Design out;
  if (kind == 0) {  // a gear: teeth as a steep sine
    const double teeth = 18 + 6 * (d % 4);
    out.outer = radial(
        points, ox + c, oy + c, [&](double t) { return c * (0.9 + 0.1 * std::tanh(4 * std::sin(teeth * t + phase))); },
        false);
    if (holes)
      out.holes.push_back(radial(
          points / 8, ox + c, oy + c, [&](double) { return c * 0.25; }, true));
  } else if (kind == 1) {  // a wavy ring
    out.outer = radial(
        points, ox + c, oy + c, [&](double t) { return c * (1.0 + 0.05 * std::sin((31 + d) * t + phase)); }, false);
    if (holes)
      out.holes.push_back(radial(
          points / 2, ox + c, oy + c, [&](double t) { return c * (0.55 + 0.03 * std::sin(23 * t)); }, true));
  } else {  // a letter "B": a rounded slab with two counters
    out.outer = radial(
        points, ox + c, oy + c,
        [&](double t) {
          const double s = std::pow(std::pow(std::fabs(std::cos(t)), 4) + std::pow(std::fabs(std::sin(t)), 4), -0.25);
          return c * 0.95 * s * (1.0 + 0.02 * std::sin(50 * t + phase));
        },
        false);
    if (holes)
      for (int h = 0; h < 2; ++h)
        out.holes.push_back(radial(
            points / 6, ox + c, oy + c * (0.55 + 0.9 * h), [&](double) { return c * 0.28; }, true));
  }
  return out;
}

// A star of `points` points round a circle of radius `r` mm, its box's corner at (ox, oy): every other point 0.2 to 1
// times `depth` mm in, the rest up to 0.3 mm, each a different depth (a traced outline's sharp, uneven corners).
inline Design star_design(size_t points, double ox, double oy, double r, double depth) {
  Design out;
  for (size_t k = 0; k < points; ++k) {
    const double t = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(points);
    const double jit = std::fmod(static_cast<double>(k) * 0.6180339887, 1.0);
    const double radius = k % 2 ? r - depth * (0.2 + 0.8 * jit) : r - 0.3 * jit;
    out.outer.push_back({ox + r + radius * std::cos(t), oy + r + radius * std::sin(t)});
  }
  return out;
}

// The area (mm^2) of `outline` grown by `delta` mm (shrunk when negative), round corners. Outlines grown by
// half the gap never overlap and lie within the sheet grown by as much: their area bounds the sheets any
// layout needs.
inline double grown_area(const geometry::Polygon& outline, double delta) {
  constexpr double UNITS = 1000.0;
  ClipperLib::Path p;
  for (const auto& q : outline) p.push_back({std::llround(q.x * UNITS), std::llround(q.y * UNITS)});
  ClipperLib::ClipperOffset offset(2.0, 0.01 * UNITS);
  offset.AddPath(p, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::Paths out;
  offset.Execute(out, delta * UNITS);
  double area = 0;
  for (const auto& q : out) area += ClipperLib::Area(q);
  return std::fabs(area) / (UNITS * UNITS);
}

// SVG path data of the design: the outline and its holes as subpaths of one element.
inline std::string design_path(const Design& d) {
  std::string out;
  auto add = [&](const geometry::Polygon& p) {
    for (size_t k = 0; k < p.size(); ++k)
      out += (k ? " L " : (out.empty() ? "M " : " M ")) + common::repr_float(std::round(p[k].x * 1000) / 1000) + "," +
             common::repr_float(std::round(p[k].y * 1000) / 1000);
    out += " Z";
  };
  add(d.outer);
  for (const auto& h : d.holes) add(h);
  return out;
}

}  // namespace movra::bench
