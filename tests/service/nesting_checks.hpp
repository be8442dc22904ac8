#pragma once
// Independent checks of a nesting plan, in millimetres: overlap, gap, inside the sheet, inside a hole.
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

namespace movra::service::testing {

inline constexpr double CHECK_SCALE = 1e6;  // units per mm for the checks
inline constexpr double TOLERANCE_MM = 1e-3;

inline ClipperLib::Path check_path(const geometry::Polygon& poly) {
  ClipperLib::Path p;
  for (const auto& q : poly)
    p.push_back({static_cast<ClipperLib::cInt>(std::llround(q.x * CHECK_SCALE)),
                 static_cast<ClipperLib::cInt>(std::llround(q.y * CHECK_SCALE))});
  return p;
}

inline ClipperLib::Paths grown(const ClipperLib::Path& p, double mm) {
  ClipperLib::ClipperOffset off(2.0, 0.05 * CHECK_SCALE * 1e-3);
  off.AddPath(p, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::Paths out;
  off.Execute(out, mm * CHECK_SCALE);
  return out;
}

inline double area_of(const ClipperLib::Paths& a, const ClipperLib::Paths& b, ClipperLib::ClipType type) {
  ClipperLib::Clipper c;
  c.AddPaths(a, ClipperLib::ptSubject, true);
  c.AddPaths(b, ClipperLib::ptClip, true);
  ClipperLib::Paths out;
  c.Execute(type, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  double s = 0;
  for (auto& p : out) s += ClipperLib::Area(p);
  return s / (CHECK_SCALE * CHECK_SCALE);
}

struct PlanFaults {
  std::vector<std::string> faults;
  bool ok() const { return faults.empty(); }
  std::string text() const {
    std::string s;
    for (const auto& f : faults) s += f + "\n";
    return s;
  }
};

// The band within `mm` of a segment.
inline ClipperLib::Paths segment_band(const geometry::Point& from, const geometry::Point& to, double mm) {
  ClipperLib::ClipperOffset off(2.0, 0.05 * CHECK_SCALE * 1e-3);
  off.AddPath(check_path({from, to}), ClipperLib::jtRound, ClipperLib::etOpenRound);
  ClipperLib::Paths out;
  off.Execute(out, mm * CHECK_SCALE);
  return out;
}

// Every check of a plan on a sheet at (0, 0) (on one other than its box, each outline also within its outline). Pairs
// that share a reported edge are exempt from the gap only within the gap of that edge, never from overlap; a part in a
// hole must lie within that hole less half the gap.
inline PlanFaults check_plan(std::span<const geometry::Shape> parts, const geometry::Shape& sheet,
                             const nesting::Plan& plan, double gap_mm) {
  PlanFaults r;
  const auto& so = sheet.original_outer();
  const bool boxed =
      std::fabs(geometry::signed_area(so.points)) >= (so.max_x - so.min_x) * (so.max_y - so.min_y) - 1e-9;
  const ClipperLib::Paths sheet_room = boxed ? ClipperLib::Paths{} : grown(check_path(so.points), TOLERANCE_MM);
  std::set<size_t> seen;
  for (size_t si = 0; si < plan.sheets.size(); ++si) {
    const auto& sp = plan.sheets[si];
    std::map<std::pair<size_t, size_t>, ClipperLib::Paths> shared;  // the bands exempt from the gap
    for (const auto& e : sp.shared_edges) {
      auto& band = shared[{std::min(e.placement_a, e.placement_b), std::max(e.placement_a, e.placement_b)}];
      for (auto& p : segment_band(e.from, e.to, gap_mm + TOLERANCE_MM)) band.push_back(std::move(p));
    }
    std::vector<std::vector<geometry::Polygon>> contours;
    for (const auto& p : sp.placements) {
      if (!seen.insert(p.part_index).second) r.faults.push_back("part placed twice: " + std::to_string(p.part_index));
      contours.push_back(nesting::placed_contours(parts[p.part_index], p));
      for (const auto& poly : contours.back())
        for (const auto& q : poly)
          if (q.x < so.min_x - TOLERANCE_MM || q.y < so.min_y - TOLERANCE_MM || q.x > so.max_x + TOLERANCE_MM ||
              q.y > so.max_y + TOLERANCE_MM)
            r.faults.push_back("outside the sheet: part " + std::to_string(p.part_index) + " at " +
                               std::to_string(q.x) + "," + std::to_string(q.y));
      if (!boxed && area_of({check_path(contours.back().front())}, sheet_room, ClipperLib::ctDifference) > 1e-6)
        r.faults.push_back("outside the sheet's outline: part " + std::to_string(p.part_index));
    }
    // Each outline as checked, shrunk by the tolerance and grown to the gap, made once; pairs whose boxes lie
    // farther apart than the gap can neither overlap nor come closer than it.
    std::vector<ClipperLib::Path> outline;
    std::vector<ClipperLib::Paths> shrunk, near;
    std::vector<std::array<double, 4>> box;
    for (const auto& c : contours) {
      outline.push_back(check_path(c.front()));
      shrunk.push_back(grown(outline.back(), -TOLERANCE_MM));
      near.push_back(gap_mm > 0 ? grown(outline.back(), gap_mm - TOLERANCE_MM) : ClipperLib::Paths{});
      std::array<double, 4> b{1e300, 1e300, -1e300, -1e300};
      for (const auto& q : c.front())
        b = {std::min(b[0], q.x), std::min(b[1], q.y), std::max(b[2], q.x), std::max(b[3], q.y)};
      box.push_back(b);
    }
    for (size_t i = 0; i < sp.placements.size(); ++i) {
      const auto& pi = sp.placements[i];
      if (pi.container_shape_id) {
        // Find the container's placement and hole.
        bool found = false;
        for (size_t j = 0; j < sp.placements.size(); ++j) {
          if (sp.placements[j].shape_id != *pi.container_shape_id) continue;
          geometry::Shape turned = parts[sp.placements[j].part_index].prepared_rotated_copy(sp.placements[j].rotation);
          turned.iter_contours([&](const geometry::Contour& c) {
            if (c.source != *pi.container_hole_source || &c == turned.outer.get()) return;
            if (c.role != geometry::ROLE_TEXT_USABLE_HOLE) r.faults.push_back("container hole is not usable");
            geometry::Polygon hole = c.points;
            for (auto& q : hole) {
              q.x += sp.placements[j].dx;
              q.y += sp.placements[j].dy;
            }
            const auto room = grown(check_path(hole), -(gap_mm / 2 - TOLERANCE_MM));
            const double outside = area_of({check_path(contours[i].front())}, room, ClipperLib::ctDifference);
            if (outside > 1e-6) r.faults.push_back("part " + std::to_string(pi.part_index) + " sticks out of its hole");
            found = true;
          });
        }
        if (!found) r.faults.push_back("container not found for part " + std::to_string(pi.part_index));
      }
      for (size_t j = i + 1; j < sp.placements.size(); ++j) {
        const auto& pj = sp.placements[j];
        // A part in a hole is checked against its container above; others in other holes are apart anyway.
        if ((pi.container_shape_id && *pi.container_shape_id == pj.shape_id) ||
            (pj.container_shape_id && *pj.container_shape_id == pi.shape_id))
          continue;
        if (pi.container_shape_id != pj.container_shape_id || pi.container_hole_source != pj.container_hole_source)
          continue;
        const double reach = std::max(gap_mm, 0.0) + TOLERANCE_MM;
        if (box[i][0] > box[j][2] + reach || box[j][0] > box[i][2] + reach || box[i][1] > box[j][3] + reach ||
            box[j][1] > box[i][3] + reach)
          continue;
        const auto& b = outline[j];
        const double overlap = area_of(shrunk[i], shrunk[j], ClipperLib::ctIntersection);
        if (overlap > 0)
          r.faults.push_back("overlap " + std::to_string(pi.part_index) + "/" + std::to_string(pj.part_index));
        if (gap_mm > 0) {
          const auto& near_a = near[i];
          const auto band = shared.find({i, j});
          double closer = 0.0;
          if (band == shared.end()) {
            closer = area_of(near_a, {b}, ClipperLib::ctIntersection);
          } else {
            ClipperLib::Clipper c;
            c.AddPaths(near_a, ClipperLib::ptSubject, true);
            c.AddPath(b, ClipperLib::ptClip, true);
            ClipperLib::Paths both;
            c.Execute(ClipperLib::ctIntersection, both, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
            closer = area_of(both, band->second, ClipperLib::ctDifference) > 1e-6 ? 1.0 : 0.0;
          }
          if (closer > 0)
            r.faults.push_back("gap not kept " + std::to_string(pi.part_index) + "/" + std::to_string(pj.part_index));
        }
      }
    }
  }
  for (size_t u : plan.unplaced)
    if (!seen.insert(u).second) r.faults.push_back("unplaced part also placed: " + std::to_string(u));
  if (seen.size() != parts.size()) r.faults.push_back("parts lost: " + std::to_string(parts.size() - seen.size()));
  return r;
}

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
