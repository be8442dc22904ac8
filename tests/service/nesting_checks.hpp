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

}  // namespace movra::service::testing
