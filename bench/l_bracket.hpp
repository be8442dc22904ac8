#pragma once
// The benchmarks' production part: a 37-point L bracket, 80 x 60 mm with 20 mm legs and a rounded outer corner.
#include <cmath>

#include "geometry/shape.hpp"

inline movra::geometry::Polygon l_bracket() {
  // 32 points on the rounded outer corner and the five other corners: 37 points.
  movra::geometry::Polygon p;
  const double r = 15.0;
  for (int i = 0; i < 32; ++i) {
    const double a = M_PI + (M_PI / 2) * i / 31.0;
    p.push_back({r + r * std::cos(a), r + r * std::sin(a)});
  }
  p.push_back({80, 0});
  p.push_back({80, 20});
  p.push_back({20, 20});
  p.push_back({20, 60});
  p.push_back({0, 60});
  return p;
}
