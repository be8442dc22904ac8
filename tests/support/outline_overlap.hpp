#pragma once
// Copies read back from a sheet (a DXF's closed LWPOLYLINEs, or shapes as lists of contours), the largest
// common area of any two of them as a share of the smaller, and the pairs where one enters the other deeper
// than a depth. A contour inside a larger one is a hole of it.
#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace movra::test {

using OutlinePoint = std::array<double, 2>;
using Outline = std::vector<OutlinePoint>;
using CopyShape = std::vector<Outline>;

// Every LWPOLYLINE's vertices (codes 10/20), in file order.
inline std::vector<Outline> dxf_outlines(const std::string& text) {
  std::vector<std::pair<int, std::string>> pairs;
  std::istringstream in(text);
  std::string code, value;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.substr(std::min(s.size(), s.find_first_not_of(' ')));
  };
  while (std::getline(in, code) && std::getline(in, value)) pairs.emplace_back(std::stoi(trim(code)), trim(value));
  std::vector<Outline> out;
  bool in_polyline = false;
  for (const auto& [c, v] : pairs) {
    if (c == 0) {
      in_polyline = v == "LWPOLYLINE";
      if (in_polyline) out.emplace_back();
      continue;
    }
    if (!in_polyline) continue;
    if (c == 10) out.back().push_back({std::stod(v), 0.0});
    if (c == 20 && !out.back().empty()) out.back().back()[1] = std::stod(v);
  }
  return out;
}

inline ClipperLib::Path clipper_path(const Outline& o) {
  ClipperLib::Path p;
  for (const auto& q : o) p.emplace_back(std::llround(q[0] * 1e4), std::llround(q[1] * 1e4));
  return p;
}

inline double paths_area(const ClipperLib::Paths& paths) {
  double a = 0;
  for (const auto& p : paths) a += ClipperLib::Area(p);
  return std::fabs(a) / 1e8;
}

// Each outline with no larger outline around it starts a copy; the others join the smallest one around them.
inline std::vector<CopyShape> group_copies(const std::vector<Outline>& outlines) {
  std::vector<double> area;
  std::vector<ClipperLib::Path> paths;
  for (const auto& o : outlines) {
    paths.push_back(clipper_path(o));
    area.push_back(std::fabs(ClipperLib::Area(paths.back())) / 1e8);
  }
  std::vector<CopyShape> copies;
  std::vector<long> copy_of(outlines.size(), -1);
  std::vector<size_t> order(outlines.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return area[a] > area[b]; });
  for (size_t i : order) {
    long parent = -1;
    double parent_area = 0;
    for (size_t j : order) {
      if (!(area[j] > area[i] * 1.0001) || copy_of[j] < 0) continue;
      if (ClipperLib::PointInPolygon(paths[i].front(), paths[j]) == 0) continue;
      if (parent < 0 || area[j] < parent_area) {
        parent = copy_of[j];
        parent_area = area[j];
      }
    }
    if (parent < 0) {
      copies.push_back({outlines[i]});
      copy_of[i] = static_cast<long>(copies.size() - 1);
    } else {
      copies[parent].push_back(outlines[i]);
      copy_of[i] = parent;
    }
  }
  return copies;
}

struct WorstOverlap {
  double share = 0.0;  // common area over the smaller copy's area
  size_t a = 0, b = 0;
  size_t overlapping_pairs = 0;  // pairs past 1 %
};

// Every pair of copies whose boxes cross, by the even-odd area of each copy's contours.
inline WorstOverlap worst_overlap(const std::vector<CopyShape>& copies) {
  struct Item {
    ClipperLib::Paths paths;
    double area, min_x, max_x, min_y, max_y;
  };
  std::vector<Item> items;
  for (const auto& c : copies) {
    Item it{{}, 0, 1e300, -1e300, 1e300, -1e300};
    for (const auto& o : c) {
      it.paths.push_back(clipper_path(o));
      for (const auto& p : o) {
        it.min_x = std::min(it.min_x, p[0]);
        it.max_x = std::max(it.max_x, p[0]);
        it.min_y = std::min(it.min_y, p[1]);
        it.max_y = std::max(it.max_y, p[1]);
      }
    }
    ClipperLib::Paths filled;
    ClipperLib::Clipper u;
    u.AddPaths(it.paths, ClipperLib::ptSubject, true);
    u.Execute(ClipperLib::ctUnion, filled, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
    it.area = paths_area(filled);
    items.push_back(std::move(it));
  }
  WorstOverlap w;
  for (size_t i = 0; i < items.size(); ++i)
    for (size_t j = i + 1; j < items.size(); ++j) {
      const Item &a = items[i], &b = items[j];
      if (a.min_x >= b.max_x || b.min_x >= a.max_x || a.min_y >= b.max_y || b.min_y >= a.max_y) continue;
      ClipperLib::Clipper c;
      c.AddPaths(a.paths, ClipperLib::ptSubject, true);
      c.AddPaths(b.paths, ClipperLib::ptClip, true);
      ClipperLib::Paths common;
      c.Execute(ClipperLib::ctIntersection, common, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
      const double share = paths_area(common) / std::max(1e-12, std::min(a.area, b.area));
      if (share > 0.01) ++w.overlapping_pairs;
      if (share > w.share) w = WorstOverlap{share, i, j, w.overlapping_pairs};
    }
  return w;
}

struct Entering {
  size_t pairs = 0;     // pairs of copies where one enters the other deeper than the depth
  size_t a = 0, b = 0;  // the first such pair
};

// Each copy's filled area (even-odd) inset by half the depth; where two insets still share area, one outline
// enters the other deeper than `depth_mm`.
inline Entering copies_entering(const std::vector<CopyShape>& copies, double depth_mm = 0.05) {
  struct Item {
    ClipperLib::Paths inset;
    double min_x, max_x, min_y, max_y;
  };
  std::vector<Item> items;
  for (const auto& c : copies) {
    Item it{{}, 1e300, -1e300, 1e300, -1e300};
    ClipperLib::Paths paths, filled;
    for (const auto& o : c) {
      paths.push_back(clipper_path(o));
      for (const auto& p : o) {
        it.min_x = std::min(it.min_x, p[0]), it.max_x = std::max(it.max_x, p[0]);
        it.min_y = std::min(it.min_y, p[1]), it.max_y = std::max(it.max_y, p[1]);
      }
    }
    ClipperLib::Clipper u;
    u.AddPaths(paths, ClipperLib::ptSubject, true);
    u.Execute(ClipperLib::ctUnion, filled, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
    ClipperLib::ClipperOffset off;
    off.AddPaths(filled, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    off.Execute(it.inset, -depth_mm / 2 * 1e4);
    items.push_back(std::move(it));
  }
  Entering e;
  for (size_t i = 0; i < items.size(); ++i)
    for (size_t j = i + 1; j < items.size(); ++j) {
      const Item &a = items[i], &b = items[j];
      if (a.min_x >= b.max_x || b.min_x >= a.max_x || a.min_y >= b.max_y || b.min_y >= a.max_y) continue;
      ClipperLib::Clipper c;
      c.AddPaths(a.inset, ClipperLib::ptSubject, true);
      c.AddPaths(b.inset, ClipperLib::ptClip, true);
      ClipperLib::Paths common;
      c.Execute(ClipperLib::ctIntersection, common, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
      if (paths_area(common) > 1e-8) {
        if (e.pairs == 0) e.a = i, e.b = j;
        ++e.pairs;
      }
    }
  return e;
}

}  // namespace movra::test
