// The plan check: each sheet's placements drawn from the parts' own outlines and compared in pairs whose boxes
// come within the gap.
#include "service/nesting/plan_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace movra::service::nesting {

namespace checks {

// Scales millimetres by CHECK_SCALE and rounds to the nearest integer, as Clipper works on
// integers. Any distance compared with these points must be scaled the same way.
ClipperLib::Path check_path(const geometry::Polygon& poly) {
  ClipperLib::Path p;
  p.reserve(poly.size());
  for (const auto& q : poly)
    p.push_back({static_cast<ClipperLib::cInt>(std::llround(q.x * CHECK_SCALE)),
                 static_cast<ClipperLib::cInt>(std::llround(q.y * CHECK_SCALE))});
  return p;
}

// Offsets a closed outline by `mm` with round corners. A negative `mm` shrinks it, and an outline
// too thin to survive comes back empty.
ClipperLib::Paths grown(const ClipperLib::Path& p, double mm) {
  ClipperLib::ClipperOffset off(2.0, ARC_TOLERANCE_MM * CHECK_SCALE);
  off.AddPath(p, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::Paths out;
  off.Execute(out, mm * CHECK_SCALE);
  return out;
}

// Runs one boolean and returns its net area in square millimetres. Clipper gives holes the
// opposite orientation, so the signed sum already subtracts them, and the division by the squared
// scale undoes the scaling of both axes.
double area_of(const ClipperLib::Paths& a, const ClipperLib::Paths& b, ClipperLib::ClipType type) {
  ClipperLib::Clipper c;
  c.AddPaths(a, ClipperLib::ptSubject, true);
  c.AddPaths(b, ClipperLib::ptClip, true);
  ClipperLib::Paths out;
  c.Execute(type, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  double s = 0;
  for (auto& p : out) s += ClipperLib::Area(p);
  return s / (CHECK_SCALE * CHECK_SCALE);
}

// A strip reaching `mm` to either side of the segment, with round ends of the same radius, so it
// is twice `mm` wide.
ClipperLib::Paths segment_band(const geometry::Point& from, const geometry::Point& to, double mm) {
  ClipperLib::ClipperOffset off(2.0, ARC_TOLERANCE_MM * CHECK_SCALE);
  off.AddPath(check_path({from, to}), ClipperLib::jtRound, ClipperLib::etOpenRound);
  ClipperLib::Paths out;
  off.Execute(out, mm * CHECK_SCALE);
  return out;
}

}  // namespace checks

using namespace checks;

namespace {

constexpr size_t MEMO_ENTRIES = 1'000'000, MEMO_OUTLINES = 4'000;

// The result depends on the order of the calls, so the same fields must be mixed in the same order
// wherever keys are to match.
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Hashes the exact bits, so even the smallest change in a coordinate gives a new key and costs at
// most a fresh check.
uint64_t bits_of(double d) {
  uint64_t u = 0;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// The outline moved so that its first point is the origin, and that shift.
std::pair<ClipperLib::Path, ClipperLib::IntPoint> at_origin(ClipperLib::Path p) {
  if (p.empty()) return {p, {0, 0}};
  // Copied, not referenced: the loop sets the first point to zero and would otherwise lose the
  // shift for the points after it.
  const ClipperLib::IntPoint o = p.front();
  for (auto& q : p) q = {q.X - o.X, q.Y - o.Y};
  return {std::move(p), o};
}

ClipperLib::Paths moved(ClipperLib::Paths ps, ClipperLib::IntPoint by) {
  for (auto& p : ps)
    for (auto& q : p) q = {q.X + by.X, q.Y + by.Y};
  return ps;
}

// Covers the placements in their order and the ends of the shared edges. The gap, the sheet and
// the part outlines are not in the key, so one memo serves only calls that agree on all three.
uint64_t sheet_key(const SheetPlan& sp) {
  uint64_t h = 0x51;
  for (const Placement& p : sp.placements) {
    h = mix(h, p.part_index);
    h = mix(h, bits_of(p.rotation));
    h = mix(h, bits_of(p.dx));
    h = mix(h, bits_of(p.dy));
    // No container mixes in all ones rather than 0, which keeps it apart from a container whose id
    // is 0.
    h = mix(h, p.container_shape_id ? static_cast<uint64_t>(*p.container_shape_id) : ~0ULL);
    h = mix(h, p.container_hole_source ? static_cast<uint64_t>(*p.container_hole_source) : ~0ULL);
  }
  for (const SharedEdge& e : sp.shared_edges)
    for (double v : {e.from.x, e.from.y, e.to.x, e.to.y}) h = mix(h, bits_of(v));
  return mix(h, sp.shared_edges.size());
}

// Placements as the memo knows them: a pair of unchanged placements found clean stays clean.
uint64_t placement_key(const Placement& p) {
  // Neither the sheet nor the position in the list goes in, so a result found on one sheet also
  // serves another sheet or a reordered list.
  uint64_t h = mix(0x9a, p.part_index);
  h = mix(h, bits_of(p.rotation));
  h = mix(h, bits_of(p.dx));
  h = mix(h, bits_of(p.dy));
  h = mix(h, p.container_shape_id ? static_cast<uint64_t>(*p.container_shape_id) : ~0ULL);
  return mix(h, p.container_hole_source ? static_cast<uint64_t>(*p.container_hole_source) : ~0ULL);
}

// Ordering the two keys first makes the pair (a, b) and the pair (b, a) the same entry.
uint64_t pair_key(uint64_t a, uint64_t b) { return mix(mix(0x3b, std::min(a, b)), std::max(a, b)); }

// Starts inside out, so the first point sets all four sides, and a box that got no points meets
// nothing.
struct Box {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  // Tests x and y separately and counts a distance of exactly `r`: spans 0..10 and 12..20 meet at
  // r = 2. Boxes set diagonally may pass though they are farther apart than `r`, so this only
  // sorts out pairs and never proves nearness.
  bool meets(const Box& o, double r) const {
    return x0 <= o.x1 + r && o.x0 <= x1 + r && y0 <= o.y1 + r && o.y0 <= y1 + r;
  }
};

Box box_of(const ClipperLib::Path& p) {
  Box b;
  for (const auto& q : p) {
    const double x = static_cast<double>(q.X), y = static_cast<double>(q.Y);
    b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
  }
  return b;
}

struct Segment {
  double ax, ay, bx, by;
  Box box;
};

// The edges of `p` whose boxes come within `r` of `near`, by their least x.
std::vector<Segment> edges_near(const ClipperLib::Path& p, const Box& near, double r) {
  std::vector<Segment> out;
  for (size_t k = 0; k < p.size(); ++k) {
    const auto& a = p[k];
    // The modulo joins the last point back to the first, closing the outline.
    const auto& b = p[(k + 1) % p.size()];
    Segment s{
        static_cast<double>(a.X), static_cast<double>(a.Y), static_cast<double>(b.X), static_cast<double>(b.Y), {}};
    s.box = {std::min(s.ax, s.bx), std::min(s.ay, s.by), std::max(s.ax, s.bx), std::max(s.ay, s.by)};
    if (s.box.meets(near, r)) out.push_back(s);
  }
  // boundaries_within does a binary search on this order, so it must stay sorted by `box.x0`.
  std::sort(out.begin(), out.end(), [](const Segment& u, const Segment& v) { return u.box.x0 < v.box.x0; });
  return out;
}

// Squared distance from a point to a segment: the projection `t` is clamped to the segment's ends.
// For (0,0)-(10,0) and the point (13,4), t = 1.3 becomes 1, leaving (3,4) and a result of 25. A
// segment of no length takes t = 0 and is measured as a point.
double point_segment_d2(double px, double py, const Segment& s) {
  const double vx = s.bx - s.ax, vy = s.by - s.ay;
  const double wx = px - s.ax, wy = py - s.ay;
  const double len2 = vx * vx + vy * vy;
  const double t = len2 > 0 ? std::clamp((wx * vx + wy * vy) / len2, 0.0, 1.0) : 0.0;
  const double dx = wx - t * vx, dy = wy - t * vy;
  return dx * dx + dy * dy;
}

// Whether two edges cross or come nearer than sqrt(r2); near-parallel crossings count as near.
bool segments_near(const Segment& u, const Segment& v, double r2) {
  // Two segments that do not cross are nearest at an end of one of them, so four end tests
  // suffice. The comparison is strict: a distance of exactly r is not near.
  if (point_segment_d2(u.ax, u.ay, v) < r2 || point_segment_d2(u.bx, u.by, v) < r2 ||
      point_segment_d2(v.ax, v.ay, u) < r2 || point_segment_d2(v.bx, v.by, u) < r2)
    return true;
  // Every end lies at least r from the other edge, so a crossing is a clear one and the signs are sound.
  auto side = [](double ox, double oy, double dx, double dy, double px, double py) {
    return (dx - ox) * (py - oy) - (dy - oy) * (px - ox);
  };
  const double s1 = side(u.ax, u.ay, u.bx, u.by, v.ax, v.ay), s2 = side(u.ax, u.ay, u.bx, u.by, v.bx, v.by);
  const double s3 = side(v.ax, v.ay, v.bx, v.by, u.ax, u.ay), s4 = side(v.ax, v.ay, v.bx, v.by, u.bx, u.by);
  // They cross when each edge has the other's ends on opposite sides. For (0,0)-(10,0) and
  // (5,-5)-(5,5) the signs are -50 and 50, then 50 and -50, so they cross.
  return ((s1 > 0) != (s2 > 0)) && ((s3 > 0) != (s4 > 0));
}

// Whether any edge of `a` comes within `r` (units) of an edge of `b`, or crosses it.
bool boundaries_within(const ClipperLib::Path& a, const Box& box_a, const ClipperLib::Path& b, const Box& box_b,
                       double r) {
  // Only edges near the other outline's box can matter, and none left on either side settles it at
  // once. False says nothing about one outline lying wholly within the other; callers test that
  // with inside().
  const auto ea = edges_near(a, box_b, r);
  if (ea.empty()) return false;
  const auto eb = edges_near(b, box_a, r);
  if (eb.empty()) return false;
  double widest = 0;
  for (const auto& s : eb) widest = std::max(widest, s.box.x1 - s.box.x0);
  const double r2 = r * r;
  for (const auto& u : ea) {
    // `eb` is sorted by left ends, but a long edge may start well to the left and still reach `u`.
    // Stepping back by the widest edge misses none: with u at 100, r = 2 and widest = 30 the
    // search starts at 68, as an edge starting at 67 ends by 97, short of 98.
    const double from = u.box.x0 - r - widest;
    auto it = std::lower_bound(eb.begin(), eb.end(), from, [](const Segment& s, double x) { return s.box.x0 < x; });
    for (; it != eb.end() && it->box.x0 <= u.box.x1 + r; ++it)
      if (it->box.meets(u.box, r) && segments_near(u, *it, r2)) return true;
  }
  return false;
}

// Whether the point lies inside the outline (by crossings; the caller knows it lies off the outline).
bool inside(const ClipperLib::IntPoint& pt, const ClipperLib::Path& p) {
  const double x = static_cast<double>(pt.X), y = static_cast<double>(pt.Y);
  bool in = false;
  // For an empty outline `j` wraps around, but the loop never runs and the answer is false.
  for (size_t k = 0, j = p.size() - 1; k < p.size(); j = k++) {
    const double xi = static_cast<double>(p[k].X), yi = static_cast<double>(p[k].Y);
    const double xj = static_cast<double>(p[j].X), yj = static_cast<double>(p[j].Y);
    // One end counts as above only if strictly so, hence a corner level with the point is not
    // counted twice and level edges are skipped, which also keeps the divisor from being zero.
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

}  // namespace

// Goes sheet by sheet: repeated parts, then each part against the sheet and its hole, then pairs,
// and last the count of parts over the whole plan. With a memo, only clean results are kept, so
// faulty items are measured and reported again on each call.
PlanFaults check_plan(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, const Plan& plan,
                      double gap_mm, PlanCheckMemo* memo) {
  PlanFaults r;
  // A long search checks many plans: what it remembers is dropped before it grows past a few tens of megabytes.
  if (memo &&
      (memo->clean_pairs.size() + memo->clean_alone.size() > MEMO_ENTRIES || memo->grown.size() > MEMO_OUTLINES))
    *memo = PlanCheckMemo{};
  // Keeps text and place in step, index by index. The faults of the whole plan added at the end
  // have no place, so `faults` may be longer than `placements`.
  auto fault = [&](size_t si, size_t pi, std::string text) {
    r.faults.push_back(std::move(text));
    r.placements.emplace_back(si, pi);
  };
  const auto& so = sheet.original_outer();
  // An outline that fills its own bounding box is an upright rectangle. The point-by-point limits
  // test then covers the whole sheet and no boolean against its outline is needed.
  const bool boxed =
      std::fabs(geometry::signed_area(so.points)) >= (so.max_x - so.min_x) * (so.max_y - so.min_y) - 1e-9;
  const ClipperLib::Paths sheet_room = boxed ? ClipperLib::Paths{} : grown(check_path(so.points), TOLERANCE_MM);
  // Outlines whose edges keep at least these distances apart pass without a boolean: a pair at the gap less the
  // tolerance, a part at half the gap from its hole's edge. Nearer ones are measured by area, as the gap's
  // exemptions along shared edges and the tolerance need.
  const double pair_clear = std::max(gap_mm - TOLERANCE_MM, TOLERANCE_MM) * CHECK_SCALE;
  const double hole_clear = std::max(gap_mm / 2 - TOLERANCE_MM, TOLERANCE_MM) * CHECK_SCALE;
  std::set<size_t> seen;
  for (size_t si = 0; si < plan.sheets.size(); ++si) {
    const auto& sp = plan.sheets[si];
    // Runs before the memo may skip the sheet, because a repeat can be on another sheet and `seen`
    // must hold each placed part for the final count.
    for (size_t i = 0; i < sp.placements.size(); ++i)
      if (!seen.insert(sp.placements[i].part_index).second)
        fault(si, i, "part placed twice: " + std::to_string(sp.placements[i].part_index));
    const uint64_t key = sheet_key(sp);
    if (memo && memo->clean_sheets.count(key)) continue;
    // Taken after the repeat test, so a repeated part does not stop the sheet from being
    // remembered; repeats are looked for anew on each call.
    const size_t faults_before = r.faults.size();
    std::map<std::pair<size_t, size_t>, ClipperLib::Paths> shared;  // the bands exempt from the gap
    for (const auto& e : sp.shared_edges) {
      // Keyed lower index first, as the pair loop looks it up. Several edges shared by the same
      // two parts gather in one entry.
      auto& band = shared[{std::min(e.placement_a, e.placement_b), std::max(e.placement_a, e.placement_b)}];
      for (auto& p : segment_band(e.from, e.to, gap_mm + TOLERANCE_MM)) band.push_back(std::move(p));
    }
    const size_t n = sp.placements.size();
    std::vector<ClipperLib::Path> outline(n);
    std::vector<Box> box(n);
    std::vector<uint64_t> placed_key(n);
    std::map<long long, size_t> by_id;
    for (size_t i = 0; i < n; ++i) {
      const Placement& p = sp.placements[i];
      // With a repeated id the first placement stays, as emplace does not overwrite.
      by_id.emplace(p.shape_id, i);
      placed_key[i] = placement_key(p);
      const auto contours = placed_contours(parts[p.part_index], p);
      // A lambda so that `return` leaves both loops: a part gets at most one such fault however
      // many of its points are out.
      [&] {
        for (const auto& poly : contours)
          for (const auto& q : poly)
            if (q.x < so.min_x - TOLERANCE_MM || q.y < so.min_y - TOLERANCE_MM || q.x > so.max_x + TOLERANCE_MM ||
                q.y > so.max_y + TOLERANCE_MM) {
              fault(si, i,
                    "outside the sheet: part " + std::to_string(p.part_index) + " at " + std::to_string(q.x) + "," +
                        std::to_string(q.y));
              return;
            }
      }();
      // Only the first contour stands for the part in the checks that follow; the limits test
      // above looked at all of them.
      outline[i] = check_path(contours.front());
      box[i] = box_of(outline[i]);
    }
    // Each outline shrunk by the tolerance and grown to the gap, made only for the pairs measured by area; copies
    // in one rotation share them.
    std::vector<ClipperLib::Paths> shrunk(n), near(n);
    std::vector<char> offset(n, 0);
    // Fills `shrunk` and `near` for one placement on first use. The offsets are made at the origin
    // and then shifted, so copies that differ only by position need one offsetting when there is a
    // memo.
    auto offsets_of = [&](size_t i) {
      if (offset[i]) return;
      offset[i] = 1;
      auto [rel, shift] = at_origin(outline[i]);
      uint64_t h = mix(0x77, rel.size());
      for (const auto& q : rel) h = mix(mix(h, static_cast<uint64_t>(q.X)), static_cast<uint64_t>(q.Y));
      // Declared out here because `offsets` points at it when there is no memo, and it must live
      // until the shifts below.
      std::pair<ClipperLib::Paths, ClipperLib::Paths> made;
      const std::pair<ClipperLib::Paths, ClipperLib::Paths>* offsets = nullptr;
      if (memo)
        if (auto it = memo->grown.find(h); it != memo->grown.end()) offsets = &it->second;
      if (!offsets) {
        // `near` grows by the gap less the tolerance, so parts short of the gap by less than the
        // tolerance still pass. Without a gap it stays empty and is not used.
        made = {grown(rel, -TOLERANCE_MM), gap_mm > 0 ? grown(rel, gap_mm - TOLERANCE_MM) : ClipperLib::Paths{}};
        offsets = memo ? &memo->grown.emplace(h, std::move(made)).first->second : &made;
      }
      // moved() works on its own copy, so the remembered offsets stay at the origin.
      shrunk[i] = moved(offsets->first, shift);
      near[i] = moved(offsets->second, shift);
    };
    // Whether placement `a` holds `b`, directly or through the parts in its holes.
    auto holds = [&](size_t a, size_t b) {
      // Climbs from `b` to its container, then to that one's container. If b lies in c and c in a,
      // the second step finds a. The step limit ends the climb should containers form a loop.
      for (size_t k = b, steps = 0; steps <= n; ++steps) {
        const Placement& p = sp.placements[k];
        if (!p.container_shape_id) return false;
        const auto it = by_id.find(*p.container_shape_id);
        if (it == by_id.end()) return false;
        if (it->second == a) return true;
        k = it->second;
      }
      return false;
    };
    // Each part's own checks: within the sheet's outline, within the hole that holds it.
    for (size_t i = 0; i < n; ++i) {
      const auto& pi = sp.placements[i];
      const auto host_at = pi.container_shape_id ? by_id.find(*pi.container_shape_id) : by_id.end();
      // The hole moves with its host, so the host's key goes in as well: shifting only the host
      // makes the part be checked again.
      const uint64_t alone_key = mix(placed_key[i], host_at != by_id.end() ? placed_key[host_at->second] : 0);
      if (memo && memo->clean_alone.count(alone_key)) continue;
      const size_t before = r.faults.size();
      // The small threshold, in square millimetres, lets slivers left by integer rounding pass.
      if (!boxed && area_of({outline[i]}, sheet_room, ClipperLib::ctDifference) > 1e-6)
        fault(si, i, "outside the sheet's outline: part " + std::to_string(pi.part_index));
      if (pi.container_shape_id) {
        bool found = false;
        if (host_at != by_id.end() && pi.container_hole_source) {
          const Placement& host = sp.placements[host_at->second];
          // The host is turned first and shifted by dx and dy afterwards, to bring the hole to
          // where it lies on the sheet.
          geometry::Shape turned = parts[host.part_index].prepared_rotated_copy(host.rotation);
          turned.iter_contours([&](const geometry::Contour& c) {
            // Skips contours from another source, the host's own outer contour, and whatever
            // follows the first match.
            if (found || c.source != *pi.container_hole_source || &c == turned.outer.get()) return;
            found = true;
            if (c.role != geometry::ROLE_TEXT_USABLE_HOLE) fault(si, i, "container hole is not usable");
            geometry::Polygon hole = c.points;
            for (auto& q : hole) {
              q.x += host.dx;
              q.y += host.dy;
            }
            const ClipperLib::Path hole_path = check_path(hole);
            // Both tests are needed: a part lying wholly outside the hole also keeps clear of its
            // edge. With the edges apart, one point inside means the whole part is inside.
            if (!boundaries_within(outline[i], box[i], hole_path, box_of(hole_path), hole_clear) &&
                inside(outline[i].front(), hole_path))
              return;
            // The hole shrinks by half the gap less the tolerance: for a gap of 4 that is 2 less
            // the tolerance. For a gap of 0 the sign turns and the hole grows by the tolerance.
            const auto room = grown(hole_path, -(gap_mm / 2 - TOLERANCE_MM));
            if (area_of({outline[i]}, room, ClipperLib::ctDifference) > 1e-6)
              fault(si, i, "part " + std::to_string(pi.part_index) + " sticks out of its hole");
          });
        }
        // Reached when the host is not on this sheet, when the placement names no hole, or when no
        // contour of the host matches.
        if (!found) fault(si, i, "container not found for part " + std::to_string(pi.part_index));
      }
      if (memo && r.faults.size() == before) memo->clean_alone.insert(alone_key);
    }
    // Pairs by their boxes along x: those farther apart than the gap can neither overlap nor come too near.
    const double reach = (std::max(gap_mm, 0.0) + TOLERANCE_MM) * CHECK_SCALE;
    std::vector<size_t> by_x(n);
    for (size_t i = 0; i < n; ++i) by_x[i] = i;
    // Once a box starts beyond the right side of `u` plus the reach, so do all after it, and the
    // inner loop can stop.
    std::sort(by_x.begin(), by_x.end(), [&](size_t a, size_t b) { return box[a].x0 < box[b].x0; });
    for (size_t u = 0; u < n; ++u)
      for (size_t v = u + 1; v < n && box[by_x[v]].x0 <= box[by_x[u]].x1 + reach; ++v) {
        // Put back in list order, which both the lookup in `shared` and the choice of the part at
        // fault rely on.
        const size_t i = std::min(by_x[u], by_x[v]), j = std::max(by_x[u], by_x[v]);
        if (!box[i].meets(box[j], reach)) continue;
        // A part in a hole is checked against the part that holds it above.
        if (holds(i, j) || holds(j, i)) continue;
        const uint64_t pk = pair_key(placed_key[i], placed_key[j]);
        if (memo && memo->clean_pairs.count(pk)) continue;
        // Outlines apart by the gap, neither within the other, are clean.
        if (!boundaries_within(outline[i], box[i], outline[j], box[j], pair_clear) &&
            !inside(outline[i].front(), outline[j]) && !inside(outline[j].front(), outline[i])) {
          if (memo) memo->clean_pairs.insert(pk);
          continue;
        }
        // From here on the pair is measured by area, and only now are the costly offsets made.
        offsets_of(i);
        offsets_of(j);
        const auto& pi = sp.placements[i];
        const auto& pj = sp.placements[j];
        // Of two, the one in a hole, else the later one, is at fault.
        const size_t blamed = pi.container_shape_id && !pj.container_shape_id ? i : j;
        // Both outlines are shrunk by the tolerance, so parts that merely touch, or overlap by
        // less than that, are not reported here.
        if (area_of(shrunk[i], shrunk[j], ClipperLib::ctIntersection) > 0) {
          fault(si, blamed, "overlap " + std::to_string(pi.part_index) + "/" + std::to_string(pj.part_index));
          continue;
        }
        const auto band = shared.find({i, j});
        if (gap_mm > 0) {
          double closer = 0.0;
          if (band == shared.end()) {
            // Only one of the two is grown, by nearly the full gap; growing both would ask for
            // about twice the distance.
            closer = area_of(near[i], {outline[j]}, ClipperLib::ctIntersection);
          } else {
            ClipperLib::Clipper c;
            c.AddPaths(near[i], ClipperLib::ptSubject, true);
            c.AddPath(outline[j], ClipperLib::ptClip, true);
            ClipperLib::Paths both;
            c.Execute(ClipperLib::ctIntersection, both, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
            // What lies too near is cut by the bands along the shared edges, and only a remainder
            // outside them is a fault. `closer` is then a plain flag, not an area.
            closer = area_of(both, band->second, ClipperLib::ctDifference) > 1e-6 ? 1.0 : 0.0;
          }
          if (closer > 0) {
            fault(si, blamed, "gap not kept " + std::to_string(pi.part_index) + "/" + std::to_string(pj.part_index));
            continue;
          }
        }
        // A pair exempt along a shared edge is clean only with that edge.
        if (memo && band == shared.end()) memo->clean_pairs.insert(pk);
      }
    // Reached with no new faults, so the next plan holding this same sheet skips all but the
    // repeat test.
    if (memo && r.faults.size() == faults_before) memo->clean_sheets.insert(key);
  }
  // A failed insert means the part was placed or is listed twice here. Going through the list also
  // completes `seen`, so the next test finds parts that are neither placed nor listed.
  for (size_t u : plan.unplaced)
    if (!seen.insert(u).second) r.faults.push_back("unplaced part also placed: " + std::to_string(u));
  if (seen.size() != parts.size()) r.faults.push_back("parts lost: " + std::to_string(parts.size() - seen.size()));
  return r;
}

// Takes the faulty placements off and lists their parts as unplaced. The result is not checked
// again, and `found` gets the faults of the plan as it came in, with that plan's sheet and
// placement indexes. Faults without a placement leave the plan unchanged.
Plan without_faults(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, Plan plan, double gap_mm,
                    PlanCheckMemo* memo, PlanFaults* found) {
  PlanFaults faults = check_plan(parts, sheet, plan, gap_mm, memo);
  if (!faults.placements.empty()) {
    std::set<std::pair<size_t, size_t>> off(faults.placements.begin(), faults.placements.end());
    for (size_t si = 0; si < plan.sheets.size(); ++si) {
      SheetPlan& sp = plan.sheets[si];
      // What a part taken off held goes with it.
      for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < sp.placements.size(); ++i) {
          const auto& p = sp.placements[i];
          if (!p.container_shape_id || off.count({si, i})) continue;
          for (size_t j = 0; j < sp.placements.size(); ++j)
            if (off.count({si, j}) && sp.placements[j].shape_id == *p.container_shape_id) {
              off.insert({si, i});
              more = true;
              break;
            }
        }
      }
      // Maps old positions to new ones, SIZE_MAX meaning taken off. If the middle one of three
      // goes, it reads 0, SIZE_MAX, 1.
      std::vector<size_t> index(sp.placements.size(), SIZE_MAX);
      std::vector<Placement> kept;
      for (size_t i = 0; i < sp.placements.size(); ++i) {
        if (off.count({si, i})) {
          plan.unplaced.push_back(sp.placements[i].part_index);
          continue;
        }
        index[i] = kept.size();
        kept.push_back(sp.placements[i]);
      }
      if (kept.size() == sp.placements.size()) continue;
      std::vector<SharedEdge> edges;
      // A copy, as its indexes are rewritten to the new positions. An edge that lost either of its
      // parts is dropped.
      for (SharedEdge e : sp.shared_edges) {
        if (index[e.placement_a] == SIZE_MAX || index[e.placement_b] == SIZE_MAX) continue;
        e.placement_a = index[e.placement_a];
        e.placement_b = index[e.placement_b];
        edges.push_back(e);
      }
      sp.placements = std::move(kept);
      sp.shared_edges = std::move(edges);
    }
    // Must wait until the loop is done: `off` refers to sheets by their original positions, which
    // erasing would shift.
    std::erase_if(plan.sheets, [](const SheetPlan& s) { return s.placements.empty(); });
    for (size_t s = 0; s < plan.sheets.size(); ++s) plan.sheets[s].sheet_number = static_cast<long long>(s) + 1;
    // unique drops only equal neighbours, so the list is sorted first; a part taken off in two
    // places is then listed once.
    std::sort(plan.unplaced.begin(), plan.unplaced.end());
    plan.unplaced.erase(std::unique(plan.unplaced.begin(), plan.unplaced.end()), plan.unplaced.end());
  }
  if (found) *found = std::move(faults);
  return plan;
}

}  // namespace movra::service::nesting
