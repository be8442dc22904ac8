#pragma once
// Outlines that show how copies of a sheet can bite into each other, as item-box fractions (y up, closed as
// "/preview" sends them), and the same outlines drawn black on white for the service to trace.
#include <cmath>
#include <vector>

#include "support/outline_overlap.hpp"

namespace movra::test {

// A disc filling its box.
inline Outline disc_outline(int points = 240) {
  Outline o;
  for (int i = 0; i <= points; ++i) {
    const double a = 2 * M_PI * i / points;
    o.push_back({0.5 + 0.5 * std::cos(a), 0.5 + 0.5 * std::sin(a)});
  }
  return o;
}

inline Outline box_outline() { return {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}; }

// A comb: a spine at x 0..0.2, five teeth 0.06 thick to x = 1 at y 0.2k + 0.02..0.08. Turned by 180 degrees
// its teeth fall between the first one's with 0.04 to spare, so a pair of the two interlocks, and each copy's
// tips meet the other's spine when the partner is shifted by 20 % of the width.
inline Outline comb_outline() {
  Outline o = {{0, 0}, {0.2, 0}};
  for (int k = 0; k < 5; ++k) {
    const double y0 = 0.2 * k + 0.02, y1 = 0.2 * k + 0.08;
    o.insert(o.end(), {{0.2, y0}, {1, y0}, {1, y1}, {0.2, y1}});
  }
  o.insert(o.end(), {{0.2, 1}, {0, 1}, {0, 0}});
  return o;
}

}  // namespace movra::test
