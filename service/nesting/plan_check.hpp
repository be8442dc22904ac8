#pragma once
// The check of a nesting plan in millimetres, from the parts' own outlines rather than the engine's collision
// outlines: no part on another's material (a part wholly inside a usable hole of the part that holds it is
// allowed), the gap kept, each part within the sheet. The engine checks every plan with it before it hands the
// plan out; the tests check with it too.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <polyclipping/clipper.hpp>

#include "geometry/shape.hpp"
#include "service/nesting/nest.hpp"

namespace movra::service::nesting {

namespace checks {

inline constexpr double CHECK_SCALE = 1e6;  // units per mm for the checks
inline constexpr double TOLERANCE_MM = 1e-3;
// How far a grown outline's round corners may fall short of the true growth: within the tolerance.
inline constexpr double ARC_TOLERANCE_MM = 0.25e-3;

ClipperLib::Path check_path(const geometry::Polygon& poly);
// The outline grown by `mm` (shrunk when negative), round corners.
ClipperLib::Paths grown(const ClipperLib::Path& p, double mm);
// The area (mm^2) of a's and b's intersection, union or difference.
double area_of(const ClipperLib::Paths& a, const ClipperLib::Paths& b, ClipperLib::ClipType type);
// The band within `mm` of a segment.
ClipperLib::Paths segment_band(const geometry::Point& from, const geometry::Point& to, double mm);

}  // namespace checks

struct PlanFaults {
  std::vector<std::string> faults;
  // The placements at fault, (sheet index, placement index): of two that overlap, the later one.
  std::vector<std::pair<size_t, size_t>> placements;
  bool ok() const { return faults.empty(); }
  std::string text() const {
    std::string s;
    for (const auto& f : faults) s += f + "\n";
    return s;
  }
};

// What a check learnt that holds for later plans of the same parts, sheet and gap: the outlines it grew, and the
// sheets it found clean (a sheet of the same placements is not checked again).
struct PlanCheckMemo {
  std::unordered_map<uint64_t, std::pair<ClipperLib::Paths, ClipperLib::Paths>> grown;  // by outline
  std::unordered_set<uint64_t> clean_sheets;
  // Pairs of placements found clean, and placements whose own checks (hole, sheet outline) passed.
  std::unordered_set<uint64_t> clean_pairs, clean_alone;
};

// Every check of a plan on a sheet at (0, 0) (on one other than its box, each outline also within its outline).
// Pairs that share a reported edge are exempt from the gap only within the gap of that edge, never from overlap; a
// part in a hole must lie within that hole less half the gap. Pairs whose boxes lie farther apart than the gap are
// not compared.
PlanFaults check_plan(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, const Plan& plan,
                      double gap_mm, PlanCheckMemo* memo = nullptr);

// The plan with each placement the check finds at fault taken off its sheet, with the parts in its holes, and
// listed unplaced; `found` receives what the check found.
Plan without_faults(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, Plan plan, double gap_mm,
                    PlanCheckMemo* memo = nullptr, PlanFaults* found = nullptr);

}  // namespace movra::service::nesting
