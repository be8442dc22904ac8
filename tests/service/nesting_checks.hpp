#pragma once
// Parts and outlines for the nesting tests, and the plan check they share with the engine.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <polyclipping/clipper.hpp>

#include "geometry/shape.hpp"
#include "service/nesting/nest.hpp"
#include "service/nesting/plan_check.hpp"

namespace movra::service::testing {

// The engine's own plan check, shared with the tests.
using namespace nesting::checks;
using nesting::check_plan;
using nesting::PlanFaults;

inline geometry::Shape polygon_part(geometry::Polygon pts, long long id, std::vector<geometry::Polygon> holes = {}) {
  std::vector<std::unique_ptr<geometry::Contour>> kids;
  long long source = id * 100;
  for (auto& h : holes) {
    kids.push_back(geometry::Contour::make(std::move(h), ++source));
  }
  auto outer = geometry::Contour::make(std::move(pts), id * 100, std::move(kids));
  for (auto& k : outer->children) {
    k->parent = outer.get();
  }
  geometry::Shape s(std::move(outer), id);
  for (auto& k : s.outer->children) k->role = geometry::ROLE_TEXT_USABLE_HOLE;
  // The pristine tree keeps the roles too: rotated copies start from it.
  for (auto& k : s.original_outer().children) k->role = geometry::ROLE_TEXT_USABLE_HOLE;
  return s;
}

inline geometry::Polygon rect(double x, double y, double w, double h) {
  return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

inline geometry::Polygon circle(double cx, double cy, double r, int n = 48, bool reverse = false) {
  geometry::Polygon p;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * (reverse ? n - i : i) / n;
    p.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return p;
}

// A gear of 60 teeth with a bore, and a letter "t": a stem, a crossbar and a hooked foot.
inline geometry::Polygon toothed_gear(double cx, double cy, double radius, int teeth, int points) {
  geometry::Polygon g;
  for (int k = 0; k < points; ++k) {
    const double t = 2 * M_PI * k / points;
    const double r = radius * (0.92 + 0.08 * std::tanh(4 * std::sin(teeth * t)));
    g.push_back({cx + r * std::cos(t), cy + r * std::sin(t)});
  }
  return g;
}

inline geometry::Polygon letter_t(double ox, double oy) {
  geometry::Polygon p{{ox + 3, oy + 1},  {ox + 6, oy},      {ox + 6, oy + 6},
                      {ox + 10, oy + 6}, {ox + 10, oy + 9}, {ox + 6, oy + 9}};
  for (int k = 0; k <= 20; ++k) {
    const double a = M_PI - M_PI / 2 * k / 20.0;
    p.push_back({ox + 9 + 3 * std::cos(a), oy + 18 + 3 * std::sin(a)});
  }
  p.push_back({ox + 11, oy + 21});
  p.push_back({ox + 11, oy + 24});
  for (int k = 0; k <= 24; ++k) {
    const double a = M_PI / 2 + M_PI / 2 * k / 24.0;
    p.push_back({ox + 9 + 6 * std::cos(a), oy + 18 + 6 * std::sin(a)});
  }
  for (const geometry::Point q : {geometry::Point{3, 9}, {0, 9}, {0, 6}, {3, 6}}) p.push_back({ox + q.x, oy + q.y});
  return p;
}

}  // namespace movra::service::testing
