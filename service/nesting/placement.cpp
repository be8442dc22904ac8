// The engine's placement of parts: the prepared outlines of each part and rotation, the caches of no-fit
// polygons, the position of one part on a sheet (open, in a hole, on a common line), the decoding of one
// genome into a layout and its score. The phases (lattice.cpp, shrink.cpp) and the search (nest.cpp) are
// built on these.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "geometry/nest_fitness.hpp"
#include "service/nesting/nest_internal.hpp"

namespace movra::service::nesting {

namespace {

using Clock = std::chrono::steady_clock;

// Square units (a millionth of a square millimetre) of one outline that may come nearer another than the gap
// beside the edge they share: rounding, not shape.
constexpr double COMMON_LINE_SLACK = 1e-6 * SCALE * SCALE;
// A smaller disc finds room nearly everywhere: not worth its upkeep.
constexpr double MIN_DISC_RADIUS = 1.0 * SCALE;
// Points of a round growth past which it is not made: an outline of thousands of sharp corners grows an arc
// at each, millions of points in all.
constexpr double MAX_GROWTH_POINTS = 100000;

// Whether `cover` holds `outline` grown round by `delta`: by the growth itself where its arcs are few (the
// area outside within a rounding), else by the distance from the outline's edges to the cover's.
bool holds_round_growth(const Path& cover, const Path& outline, double delta) {
  double turned = 0.0;  // left turns round the outline: where the growth draws arcs
  for (size_t k = 0; k < outline.size(); ++k) {
    const IntPoint& a = outline[(k + outline.size() - 1) % outline.size()];
    const IntPoint& b = outline[k];
    const IntPoint& c = outline[(k + 1) % outline.size()];
    const double ux = static_cast<double>(b.X - a.X), uy = static_cast<double>(b.Y - a.Y);
    const double vx = static_cast<double>(c.X - b.X), vy = static_cast<double>(c.Y - b.Y);
    turned += std::max(0.0, std::atan2(ux * vy - uy * vx, ux * vx + uy * vy));
  }
  // Clipper's steps for its default arc tolerance of a quarter unit.
  const double per_radian = std::fabs(delta) > 0.25 ? 1.0 / std::acos(1.0 - 0.25 / std::fabs(delta)) : 1.0;
  if (delta > 0 && static_cast<double>(outline.size()) + turned * per_radian > MAX_GROWTH_POINTS)
    return _holds_grown(cover, outline, delta);
  ClipperLib::ClipperOffset round_off;
  round_off.AddPath(outline, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  Paths exact;
  round_off.Execute(exact, delta);
  double exact_area = 0.0, outside = 0.0;
  for (const Path& q : exact) exact_area += ClipperLib::Area(q);
  ClipperLib::Clipper check;
  check.AddPaths(exact, ClipperLib::ptSubject, true);
  check.AddPath(cover, ClipperLib::ptClip, true);
  Paths rest;
  check.Execute(ClipperLib::ctDifference, rest, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  for (const Path& q : rest) outside += std::fabs(ClipperLib::Area(q));
  return outside <= 1e-9 * std::fabs(exact_area) + 1.0;
}

}  // namespace

void _cut_to_box(const Path& p, cInt dx, cInt dy, const Bounds& box, Path& out) {
  out.clear();
  Bounds pb{std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::min(),
            std::numeric_limits<cInt>::min()};
  for (const IntPoint& q : p) {
    pb.min_x = std::min(pb.min_x, q.X + dx);
    pb.min_y = std::min(pb.min_y, q.Y + dy);
    pb.max_x = std::max(pb.max_x, q.X + dx);
    pb.max_y = std::max(pb.max_y, q.Y + dy);
  }
  // An outline whose box misses the box winds around none of its points.
  if (p.size() < 3 || pb.max_x < box.min_x || pb.min_x > box.max_x || pb.max_y < box.min_y || pb.min_y > box.max_y)
    return;
  out.reserve(p.size());
  for (const IntPoint& q : p) out.push_back({q.X + dx, q.Y + dy});
  if (pb.min_x >= box.min_x && pb.max_x <= box.max_x && pb.min_y >= box.min_y && pb.max_y <= box.max_y) return;
  Path next;
  for (int side = 0; side < 4 && !out.empty(); ++side) {
    const bool along_x = side < 2;  // the side is a line of constant x
    const cInt line = side == 0 ? box.min_x : side == 1 ? box.max_x : side == 2 ? box.min_y : box.max_y;
    auto in = [&](const IntPoint& q) {
      const cInt v = along_x ? q.X : q.Y;
      return side % 2 == 0 ? v >= line : v <= line;
    };
    auto cross = [&](const IntPoint& a, const IntPoint& b) {
      const double av = static_cast<double>(along_x ? a.X : a.Y), bv = static_cast<double>(along_x ? b.X : b.Y);
      const double t = (static_cast<double>(line) - av) / (bv - av);
      const double au = static_cast<double>(along_x ? a.Y : a.X), bu = static_cast<double>(along_x ? b.Y : b.X);
      const cInt u = static_cast<cInt>(std::llround(au + t * (bu - au)));
      return along_x ? IntPoint{line, u} : IntPoint{u, line};
    };
    next.clear();
    for (size_t k = 0; k < out.size(); ++k) {
      const IntPoint& a = out[k ? k - 1 : out.size() - 1];
      const IntPoint& b = out[k];
      const bool ai = in(a), bi = in(b);
      if (ai != bi) next.push_back(cross(a, b));
      if (bi) next.push_back(b);
    }
    out.swap(next);
  }
  if (out.size() < 3) out.clear();
}

void LeadIndex::add(uint32_t placed, cInt lo, cInt hi) {
  const cInt k0 = std::max<cInt>(0, (lo - origin) / cell), k1 = std::max<cInt>(0, (hi - origin) / cell);
  if (static_cast<size_t>(k1) >= buckets.size()) buckets.resize(static_cast<size_t>(k1) + 1);
  for (cInt k = k0; k <= k1; ++k) buckets[static_cast<size_t>(k)].push_back(placed);
}

void LeadIndex::query(cInt lo, cInt hi, std::vector<uint32_t>& out) const {
  if (buckets.empty() || hi < origin) return;
  const size_t k0 = static_cast<size_t>(std::max<cInt>(0, (lo - origin) / cell));
  const size_t k1 = std::min(buckets.size() - 1, static_cast<size_t>(std::max<cInt>(0, (hi - origin) / cell)));
  const size_t first = out.size();
  for (size_t k = k0; k <= k1; ++k) out.insert(out.end(), buckets[k].begin(), buckets[k].end());
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()), out.end());
}

// ---- prepared geometry ----

Engine::Engine(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, const geometry::Settings& settings,
               const CancelToken* cancel, std::chrono::steady_clock::time_point started)
    : parts_(parts), settings_(settings), started_(started), cancel_(cancel) {
  if (const auto limit = settings.time_limit_seconds())
    deadline_ = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*limit));
  rotation_count_ = static_cast<int>(std::clamp<long long>(settings.rotation_count, 1, 360));
  common_line_ = settings.enable_common_line && settings.safety_gap_mm > 0;
  const double half_gap = settings.safety_gap_mm * SCALE / 2.0;
  {
    Path s = to_path(sheet.original_outer().points);
    ClipperLib::CleanPolygon(s, 1.0);
    if (s.size() < 3 || std::fabs(ClipperLib::Area(s)) <= 0) throw NestError("The sheet has no area.");
    sheet_ = positive(s);
    // A detailed sheet outline is placed on as a room within it of fewer points, for the same reason.
    if (sheet_.size() > MAX_SHEET_POINTS)
      if (Path room = _bounded_inside(sheet_, PLACEMENT_TOL, MAX_SHEET_POINTS); room.size() >= 3) sheet_ = room;
    sheet_bounds_ = bounds_of(sheet_);
    check_sheet_ =
        std::make_unique<const geometry::Shape>(geometry::Contour::make(sheet.original_outer().points, 0), 0);
  }
  vertical_ = settings.fill_direction == geometry::FillDirection::vertical;
  // Copies of one outline share their geometry and no-fit polygons, wherever each is drawn.
  std::vector<size_t> shared_types, holding_types;
  std::unordered_map<size_t, geometry::Shape> holding_trees;  // by type
  std::vector<size_t> type_of(parts.size());
  child_sources_.resize(parts.size());
  offsets_.resize(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    // Thousands of outlines are compared here: the limit and a cancel are heard between them.
    if (i % 64 == 0 && interrupted()) {
      prepared_ = false;
      return;
    }
    const geometry::Shape& part = parts[i];
    const auto& pts = part.original_outer().points;
    // Only a part that may hold others needs geometry of its own: its holes are named in the plan.
    bool holds_parts = false;
    if (settings.enable_part_in_part)
      for (const geometry::Contour* root :
           {&part.original_outer(), static_cast<const geometry::Contour*>(part.outer.get())})
        if (root)
          root->iter_tree([&](const geometry::Contour& c) {
            if (&c != root && c.role == geometry::ROLE_TEXT_USABLE_HOLE) holds_parts = true;
          });
    // A part that may hold others shares its type with copies whose holes are its holes moved; which copy
    // holds a part, and in which hole, is the placement's.
    std::optional<geometry::Shape> tree;
    if (holds_parts) {
      tree.emplace(part.prepared_rotated_copy(0.0));
      std::vector<long long>& sources = child_sources_[i];
      for (const auto& child : tree->outer->children) sources.push_back(child->source);
    }
    if (!pts.empty()) {
      std::optional<geometry::Point> shift;
      for (size_t t : holds_parts ? holding_types : shared_types)
        if ((shift = moved_copy(parts[types_[t]].original_outer().points, pts)) &&
            (!holds_parts || moved_tree(*holding_trees.at(t).outer, *tree->outer, *shift))) {
          type_of[i] = t;
          offsets_[i] = *shift;
          break;
        } else {
          shift.reset();
        }
      if (shift) continue;
      if (holds_parts) {
        holding_types.push_back(types_.size());
        holding_trees.emplace(types_.size(), std::move(*tree));
      } else {
        shared_types.push_back(types_.size());
      }
    }
    type_of[i] = types_.size();
    types_.push_back(i);
  }
  holding_trees.clear();
  // Each type's rotations are prepared side by side: thousands of detailed outlines take seconds on one thread.
  std::vector<PartGeom> type_geoms(types_.size());
  for (size_t t = 0; t < types_.size(); ++t) {
    type_geoms[t].type = t;
    type_geoms[t].area_mm2 = std::fabs(geometry::signed_area(parts[types_[t]].original_outer().points));
    type_geoms[t].rots.resize(static_cast<size_t>(rotation_count_));
  }
  const size_t jobs = types_.size() * static_cast<size_t>(rotation_count_);
  std::atomic<bool> cut{false};
  std::mutex failed_mutex;
  std::exception_ptr failed;
  Pool(static_cast<size_t>(std::max(1LL, settings.resolved_worker_count()))).run(jobs, [&](size_t j) {
    if (cut.load() || interrupted()) {
      cut = true;
      return;
    }
    const size_t t = j / static_cast<size_t>(rotation_count_);
    const int r = static_cast<int>(j % static_cast<size_t>(rotation_count_));
    try {
      RotGeom& rg = type_geoms[t].rots[static_cast<size_t>(r)];
      rg = prepare_rotation(parts[types_[t]], 360.0 * r / rotation_count_, half_gap);
      // A rotation cut short by a cancel or the limit is not one to place with.
      if (rg.outer.empty() && interrupted()) cut = true;
    } catch (...) {
      std::lock_guard lock(failed_mutex);
      if (!failed) failed = std::current_exception();
      cut = true;
    }
  });
  if (failed) std::rethrow_exception(failed);
  if (cut) {
    prepared_ = false;
    return;
  }
  // Where the slots hold whole quarter turns, each rotation's collision outline is made the base rotation's
  // turned exactly (the turned cut outline is that within a unit), so that no-fit polygons of turned pairs
  // are turned copies of one polygon.
  if (rotation_count_ % 4 == 0) {
    const int q = rotation_count_ / 4;
    auto matches = [](const Path& base, const Path& turned, int k, bool ccw, IntPoint& shift) {
      if (base.size() != turned.size() || base.empty()) return false;
      shift = minus(turned[0], quarter_turned(base[0], k, ccw));
      for (size_t i = 0; i < base.size(); ++i) {
        const IntPoint m = quarter_turned(base[i], k, ccw);
        if (std::llabs(m.X + shift.X - turned[i].X) > 1 || std::llabs(m.Y + shift.Y - turned[i].Y) > 1) return false;
      }
      return true;
    };
    // The slots' sense, from the first outline that tells.
    bool ccw = true, known = false;
    for (size_t t = 0; t < type_geoms.size() && !known; ++t) {
      IntPoint s;
      if (matches(type_geoms[t].rots[0].outer, type_geoms[t].rots[static_cast<size_t>(q)].outer, 1, true, s))
        ccw = true, known = true;
      else if (matches(type_geoms[t].rots[0].outer, type_geoms[t].rots[static_cast<size_t>(q)].outer, 1, false, s))
        ccw = false, known = true;
    }
    if (known) {
      quarter_ = q;
      quarter_ccw_ = ccw;
      const bool box_sheet = is_axis_rectangle(sheet_);
      for (PartGeom& g : type_geoms) {
        std::vector<IntPoint> shifts(g.rots.size());
        bool all = std::all_of(g.rots.begin(), g.rots.end(), [](const RotGeom& r) { return r.coll.size() >= 3; });
        for (int r = q; r < rotation_count_ && all; ++r)
          all = matches(g.rots[static_cast<size_t>(r % q)].outer, g.rots[static_cast<size_t>(r)].outer, r / q, ccw,
                        shifts[static_cast<size_t>(r)]);
        // A rotation whose room is not a box would need its own sums with the sheet.
        if (!all || !box_sheet) continue;
        for (int r = q; r < rotation_count_; ++r) {
          RotGeom& rg = g.rots[static_cast<size_t>(r)];
          const RotGeom& base = g.rots[static_cast<size_t>(r % q)];
          const int k = r / q;
          auto turn = [&](const Path& p) {
            Path out(p.size());
            for (size_t i = 0; i < p.size(); ++i) {
              const IntPoint m = quarter_turned(p[i], k, ccw);
              out[i] = {m.X + shifts[static_cast<size_t>(r)].X, m.Y + shifts[static_cast<size_t>(r)].Y};
            }
            return out;
          };
          rg.shift = shifts[static_cast<size_t>(r)];
          rg.coll = turn(base.coll);
          const IntPoint centre = quarter_turned(base.disc.at, k, ccw);
          rg.disc = {{centre.X + rg.shift.X, centre.Y + rg.shift.Y}, base.disc.radius};
          rg.coarse = turn(base.coarse);
          rg.pieces.clear();
          for (const Path& piece : base.pieces) rg.pieces.push_back(turn(piece));
          rg.bounds = bounds_of(rg.coll);
          rg.sheet_ifp = _inner_fit_polygon(sheet_, rg.coll);
          rg.fits_sheet = !rg.sheet_ifp.empty();
          if (rg.fits_sheet) rg.sheet_ifp_bounds = bounds_of_all(rg.sheet_ifp);
        }
        g.turned_copies = true;
      }
    }
  }
  for (PartGeom& g : type_geoms) {
    g.fits = std::any_of(g.rots.begin(), g.rots.end(), [](const RotGeom& r) { return r.fits_sheet; });
    g.has_holes = std::any_of(g.rots.begin(), g.rots.end(), [](const RotGeom& r) { return !r.holes.empty(); });
  }
  geoms_.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) geoms_.push_back(type_geoms[type_of[i]]);
  // Index cells about as long as a part, so a window's query touches few of them.
  double extent = 0.0;
  size_t counted = 0;
  for (size_t t : types_)
    for (const RotGeom& rg : geoms_[t].rots)
      if (rg.fits_sheet) {
        extent +=
            static_cast<double>(vertical_ ? rg.bounds.max_x - rg.bounds.min_x : rg.bounds.max_y - rg.bounds.min_y);
        ++counted;
      }
  index_cell_ = std::max<cInt>(static_cast<cInt>(SCALE), counted ? static_cast<cInt>(extent / counted) : 1);
}

RotGeom Engine::prepare_rotation(const geometry::Shape& part, double angle, double half_gap) const {
  RotGeom rg;
  rg.angle = angle;
  geometry::Shape turned = part.prepared_rotated_copy(rg.angle);
  rg.outer = to_path(turned.outer->points);
  // An outline without area fits nowhere: it is reported unplaced, not dropped.
  if (rg.outer.size() < 3 || ClipperLib::Area(rg.outer) == 0) return rg;
  rg.outer = positive(rg.outer);
  {
    const Path grown = simplified_cover(rg.outer, half_gap - EPS, SIMPLIFY_TOL);
    // At most 100 points within 0.1 mm (a cover lies within twice its tolerance of its outline); else as
    // few as that tolerance leaves, up to MAX_DETAILED_POINTS, more tolerance only as far as half the gap
    // allows, and past that only for an outline of thousands of features.
    double tight = PLACEMENT_TOL;
    while (tight * 2.0 <= HUG_TOL / 2.0) tight *= 2.0;
    const double hug = std::max(HUG_TOL, half_gap) / 2.0;
    // A cancel is heard within each cover's rounds: a detailed outline's take seconds.
    const auto stop = [this] { return interrupted(); };
    const auto stopped = [&] { return interrupted() ? (rg = RotGeom{}, true) : false; };
    rg.coll = _bounded_cover(grown, PLACEMENT_TOL, MAX_COLLISION_POINTS, HUG_TOL / 2.0, stop);
    if (stopped()) return rg;
    if (rg.coll.empty())
      rg.coll = _bounded_cover(grown, tight, std::min(grown.size() - 1, MAX_DETAILED_POINTS), hug, stop);
    if (stopped()) return rg;
    if (rg.coll.empty() && grown.size() <= MAX_DETAILED_POINTS) rg.coll = grown;
    if (rg.coll.empty())
      rg.coll = _bounded_cover(grown, hug, MAX_DETAILED_POINTS, std::numeric_limits<double>::infinity(), stop);
    if (stopped()) return rg;
    // Cut to the box of the cut outline grown by half the gap: a part fits wherever its cut outline does,
    // whatever the cover (the mitred growth reaches past that box at sharp corners, a round one never does).
    Bounds gb = bounds_of(rg.outer);
    const cInt d = static_cast<cInt>(std::floor(half_gap - EPS));
    gb = {gb.min_x - d, gb.min_y - d, gb.max_x + d, gb.max_y + d};
    const Bounds cb = bounds_of(rg.coll);
    if (rg.coll.size() > 4 &&
        (cb.min_x < gb.min_x || cb.min_y < gb.min_y || cb.max_x > gb.max_x || cb.max_y > gb.max_y)) {
      ClipperLib::Clipper c;
      c.AddPath(rg.coll, ClipperLib::ptSubject, true);
      c.AddPath(Path{{gb.min_x, gb.min_y}, {gb.max_x, gb.min_y}, {gb.max_x, gb.max_y}, {gb.min_x, gb.max_y}},
                ClipperLib::ptClip, true);
      Paths cut;
      c.Execute(ClipperLib::ctIntersection, cut, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
      Path best;
      double best_area = 0.0;
      for (Path& q : cut)
        if (const double a = std::fabs(ClipperLib::Area(q)); a > best_area) best_area = a, best = std::move(q);
      best = positive(best);
      if (best.size() >= 3 && best.size() <= rg.coll.size() + 16 && holds_round_growth(best, rg.outer, half_gap - EPS))
        rg.coll = std::move(best);
    }
    if (rg.coll.size() > MAX_COLLISION_POINTS) {
      rg.pieces = _convex_pieces(rg.coll);
      rg.coarse = _bounded_cover(rg.coll, PLACEMENT_TOL, MAX_COLLISION_POINTS);
      if (!rg.pieces.empty()) rg.disc = _inscribed_disc(rg.coll);
    } else {
      rg.coarse = rg.coll;
    }
  }
  rg.bounds = bounds_of(rg.coll);
  if (settings_.enable_common_line && settings_.safety_gap_mm > 0) {
    rg.touch = offset_outline(rg.outer, -EPS);
    for (size_t k = 0; k < rg.outer.size(); ++k) {
      const IntPoint& p = rg.outer[k];
      const IntPoint& q = rg.outer[(k + 1) % rg.outer.size()];
      if (std::hypot(static_cast<double>(q.X - p.X), static_cast<double>(q.Y - p.Y)) >= MIN_COMMON_EDGE)
        rg.straight_edges.emplace_back(p, q);
    }
    // Its no-fit polygons would be as costly as the exact outline's: no common line for it.
    if (rg.touch.size() > MAX_COLLISION_POINTS) rg.straight_edges.clear();
  }
  rg.outer_bounds = bounds_of(rg.outer);
  if (settings_.enable_part_in_part) {
    for (size_t ci = 0; ci < turned.outer->children.size(); ++ci) {
      const auto& child = turned.outer->children[ci];
      if (child->role != geometry::ROLE_TEXT_USABLE_HOLE || !child->children.empty()) continue;
      Hole h;
      h.child = ci;
      h.inner = _bounded_inside(offset_outline(to_path(child->points), -half_gap), PLACEMENT_TOL, MAX_COLLISION_POINTS);
      if (h.inner.size() < 3 || rg.holes.size() >= MAX_HOLES_PER_PART) continue;
      rg.holes.push_back(std::move(h));
    }
  }
  // On a sheet that is no box the fit is a sum with the sheet's outline: the coarse cover first.
  if (!is_axis_rectangle(sheet_) && rg.coarse.size() < rg.coll.size())
    rg.sheet_ifp = _inner_fit_polygon(sheet_, rg.coarse);
  if (rg.sheet_ifp.empty()) rg.sheet_ifp = _inner_fit_polygon(sheet_, rg.coll);
  rg.fits_sheet = !rg.sheet_ifp.empty();
  if (rg.fits_sheet) rg.sheet_ifp_bounds = bounds_of_all(rg.sheet_ifp);
  return rg;
}

Paths _collision_nfp(const RotGeom& a, const RotGeom& b) {
  // Outlines at the old cap keep the one Minkowski sum; past it the walks round convex pieces cost far less.
  if (a.coll.size() * b.coll.size() > MAX_COLLISION_POINTS * MAX_COLLISION_POINTS &&
      (!a.pieces.empty() || !b.pieces.empty()))
    return _no_fit_polygon_pieces(a.coll, a.pieces, b.coll, b.pieces);
  return _no_fit_polygon(a.coll, b.coll);
}

size_t PathsCache::bytes_of(const Paths& paths) {
  size_t n = sizeof(Paths) + 64;  // the entry and its map node
  for (const Path& p : paths) n += sizeof(Path) + p.size() * sizeof(IntPoint);
  return n;
}

std::shared_ptr<const Paths> PathsCache::find(uint64_t key) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = fresh_.find(key); it != fresh_.end()) return it->second;
    if (old_.find(key) == old_.end()) return nullptr;
  }
  std::unique_lock lock(mutex_);
  if (auto it = fresh_.find(key); it != fresh_.end()) return it->second;
  auto it = old_.find(key);
  if (it == old_.end()) return nullptr;
  std::shared_ptr<const Paths> value = std::move(it->second);
  old_bytes_ -= bytes_of(*value);
  old_.erase(it);
  add(key, value);
  return value;
}

std::shared_ptr<const Paths> PathsCache::insert(uint64_t key, std::shared_ptr<const Paths> value) {
  std::unique_lock lock(mutex_);
  if (auto it = fresh_.find(key); it != fresh_.end()) return it->second;
  if (auto it = old_.find(key); it != old_.end()) return it->second;
  add(key, value);
  return value;
}

void PathsCache::add(uint64_t key, std::shared_ptr<const Paths> value) {
  fresh_bytes_ += bytes_of(*value);
  fresh_.emplace(key, std::move(value));
  if (fresh_bytes_ > half_) {
    old_ = std::move(fresh_);
    fresh_.clear();
    old_bytes_ = fresh_bytes_;
    fresh_bytes_ = 0;
  }
}

std::shared_ptr<const Paths> Engine::nfp(size_t pa, int ra, size_t pb, int rb) {
  const size_t ta = geoms_[pa].type, tb = geoms_[pb].type;
  const uint64_t key = ((static_cast<uint64_t>(ta) * rotation_count_ + ra) * types_.size() + tb) * rotation_count_ + rb;
  if (auto held = nfp_cache_.find(key)) return held;
  const bool turned = quarter_ > 0 && geoms_[pa].turned_copies && geoms_[pb].turned_copies;
  if (turned && ra >= quarter_) {
    // The pair turned back by whole quarters until a is in its base rotation: that polygon turned.
    const int k = ra / quarter_, ra0 = ra % quarter_;
    const int rb0 = ((rb - k * quarter_) % rotation_count_ + rotation_count_) % rotation_count_;
    Paths out = *nfp(pa, ra0, pb, rb0);
    const IntPoint sa = geoms_[pa].rots[ra].shift, sb = geoms_[pb].rots[rb].shift;
    const IntPoint sb0 = quarter_turned(geoms_[pb].rots[rb0].shift, k, quarter_ccw_);
    const IntPoint move{sa.X - sb.X + sb0.X, sa.Y - sb.Y + sb0.Y};
    for (Path& p : out)
      for (IntPoint& q : p) {
        const IntPoint m = quarter_turned(q, k, quarter_ccw_);
        q = {m.X + move.X, m.Y + move.Y};
      }
    return nfp_cache_.insert(key, std::make_shared<const Paths>(std::move(out)));
  }
  // b's positions around a are a's around b turned half round: one sum serves both orders, always made in
  // the same order so that the plan does not hang on which was asked for first.
  auto key_of_pair = [&](size_t t1, int r1, size_t t2, int r2) {
    if (turned && r1 >= quarter_) {
      const int k = r1 / quarter_;
      r1 %= quarter_;
      r2 = ((r2 - k * quarter_) % rotation_count_ + rotation_count_) % rotation_count_;
    }
    return ((static_cast<uint64_t>(t1) * rotation_count_ + r1) * types_.size() + t2) * rotation_count_ + r2;
  };
  const uint64_t reverse = key_of_pair(tb, rb, ta, ra);
  if (reverse < key) {
    Paths turned = *nfp(pb, rb, pa, ra);
    for (Path& p : turned)
      for (IntPoint& q : p) q = {-q.X, -q.Y};
    return nfp_cache_.insert(key, std::make_shared<const Paths>(std::move(turned)));
  }
  // One thread makes it; another asking meanwhile (the rotations are searched side by side) waits for it.
  std::promise<std::shared_ptr<const Paths>> promise;
  {
    std::unique_lock lock(making_mutex_);
    if (const auto it = making_.find(key); it != making_.end()) {
      const auto pending = it->second;
      lock.unlock();
      return pending.get();
    }
    making_.emplace(key, promise.get_future().share());
  }
  auto done = [&] {
    std::lock_guard lock(making_mutex_);
    making_.erase(key);
  };
  try {
    std::shared_ptr<const Paths> made = nfp_cache_.find(key);
    if (!made) {
      made = nfp_cache_.insert(key,
                               std::make_shared<const Paths>(_collision_nfp(geoms_[pa].rots[ra], geoms_[pb].rots[rb])));
      std::lock_guard lock(count_mutex_);
      nfp_tests_++;
    }
    promise.set_value(made);
    done();
    return made;
  } catch (...) {
    promise.set_exception(std::current_exception());
    done();
    throw;
  }
}

std::shared_ptr<const Paths> Engine::grown_by(size_t pa, int ra, cInt radius) {
  // Classes of 0.05 mm: parts of nearly one size share the grown outlines of their neighbours.
  constexpr cInt CLASS = static_cast<cInt>(0.05 * SCALE);
  const cInt cls = radius / CLASS;
  const uint64_t key =
      ((static_cast<uint64_t>(geoms_[pa].type) * rotation_count_ + ra) << 24) + static_cast<uint64_t>(cls);
  if (auto held = grown_cache_.find(key)) return held;
  Paths out = _grown_within(geoms_[pa].rots[ra].coll, static_cast<double>(cls * CLASS), 0.2 * SCALE);
  return grown_cache_.insert(key, std::make_shared<const Paths>(std::move(out)));
}

std::shared_ptr<const DiscRoom> Engine::room_of(SheetState& sheet, cInt radius) {
  // Classes of 0.05 mm, as the grown outlines.
  constexpr cInt CLASS = static_cast<cInt>(0.05 * SCALE);
  radius = radius / CLASS * CLASS;
  if (sheet.room && sheet.room->radius == radius && sheet.room->seen == sheet.open.size()) return sheet.room;
  auto room = std::make_shared<DiscRoom>();
  room->radius = radius;
  size_t from = 0;
  if (sheet.room && sheet.room->radius == radius && sheet.room->seen < sheet.open.size()) {
    room->centres = sheet.room->centres;
    from = sheet.room->seen;
  } else {
    // Within the sheet's box less the radius: the disc lies within the outline, which lies within the sheet.
    const Bounds& b = sheet_bounds_;
    if (b.max_x - b.min_x > 2 * radius && b.max_y - b.min_y > 2 * radius)
      room->centres = {Path{{b.min_x + radius, b.min_y + radius},
                            {b.max_x - radius, b.min_y + radius},
                            {b.max_x - radius, b.max_y - radius},
                            {b.min_x + radius, b.max_y - radius}}};
  }
  if (from < sheet.open.size() && !room->centres.empty()) {
    ClipperLib::Clipper c;
    c.AddPaths(room->centres, ClipperLib::ptSubject, true);
    for (size_t k = from; k < sheet.open.size(); ++k) {
      const Placed& q = sheet.placed[sheet.open[k]];
      for (const Path& p : *grown_by(q.part, q.rot, radius))
        c.AddPath(translated(p, q.x, q.y), ClipperLib::ptClip, true);
    }
    room->centres.clear();
    c.Execute(ClipperLib::ctDifference, room->centres, ClipperLib::pftPositive, ClipperLib::pftPositive);
  }
  room->seen = sheet.open.size();
  sheet.room = room;
  return room;
}

std::shared_ptr<const Paths> Engine::hole_ifp(size_t pa, int ra, size_t hole, size_t pb, int rb) {
  const size_t ta = geoms_[pa].type, tb = geoms_[pb].type;
  const uint64_t key =
      (((static_cast<uint64_t>(ta) * rotation_count_ + ra) * MAX_HOLES_PER_PART + hole) * types_.size() + tb) *
          rotation_count_ +
      rb;
  if (auto held = ifp_cache_.find(key)) return held;
  return ifp_cache_.insert(key, std::make_shared<const Paths>(_inner_fit_polygon(geoms_[pa].rots[ra].holes[hole].inner,
                                                                                 geoms_[pb].rots[rb].coarse)));
}

// Smaller is better, by the fill direction, on the part's box.
Engine::Key Engine::key_of(const RotGeom& g, cInt x, cInt y) const {
  switch (settings_.fill_direction) {
    case geometry::FillDirection::vertical:
      return {static_cast<double>(x + g.outer_bounds.min_x), static_cast<double>(y + g.outer_bounds.min_y)};
    case geometry::FillDirection::horizontal_left_to_right:
      return {static_cast<double>(y + g.outer_bounds.min_y), static_cast<double>(x + g.outer_bounds.min_x)};
    case geometry::FillDirection::horizontal_right_to_left:
      break;
  }
  return {static_cast<double>(y + g.outer_bounds.min_y), -static_cast<double>(x + g.outer_bounds.max_x)};
}

bool Engine::best_position(const Paths& ifp, const std::vector<const Placed*>& obstacles, size_t part, int rot,
                           IntPoint& out, Key& out_key) {
  ClipperLib::Clipper c;
  c.AddPaths(ifp, ClipperLib::ptSubject, true);
  const Bounds ib = [&] {
    Bounds b{std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::min(),
             std::numeric_limits<cInt>::min()};
    for (const auto& p : ifp) {
      Bounds q = bounds_of(p);
      b.min_x = std::min(b.min_x, q.min_x);
      b.min_y = std::min(b.min_y, q.min_y);
      b.max_x = std::max(b.max_x, q.max_x);
      b.max_y = std::max(b.max_y, q.max_y);
    }
    return b;
  }();
  const RotGeom& g = geoms_[part].rots[rot];
  // Only what lies near the fit region can cut it: the no-fit polygons are cut to its box first.
  const Bounds cut{ib.min_x - CUT_MARGIN, ib.min_y - CUT_MARGIN, ib.max_x + CUT_MARGIN, ib.max_y + CUT_MARGIN};
  bool any_clip = false;
  Path piece;
  for (const Placed* q : obstacles) {
    if (interrupted()) return false;
    const RotGeom& qg = geoms_[q->part].rots[q->rot];
    // Box test first: an obstacle whose no-fit box misses the fit region cannot cut it.
    if (q->x + qg.bounds.max_x - g.bounds.min_x < ib.min_x || q->x + qg.bounds.min_x - g.bounds.max_x > ib.max_x ||
        q->y + qg.bounds.max_y - g.bounds.min_y < ib.min_y || q->y + qg.bounds.min_y - g.bounds.max_y > ib.max_y)
      continue;
    auto n = nfp(q->part, q->rot, part, rot);
    for (const Path& p : *n) {
      any_clip = true;
      // A polygon of few points costs the clipping little: cutting it would cost more.
      if (p.size() < CUT_POINTS) {
        c.AddPath(translated(p, q->x, q->y), ClipperLib::ptClip, true);
        continue;
      }
      _cut_to_box(p, q->x, q->y, cut, piece);
      if (!piece.empty()) c.AddPath(piece, ClipperLib::ptClip, true);
    }
  }
  Paths feasible;
  if (any_clip)
    c.Execute(ClipperLib::ctDifference, feasible, ClipperLib::pftPositive, ClipperLib::pftPositive);
  else
    feasible = ifp;
  bool found = false;
  for (const Path& p : feasible)
    for (const IntPoint& v : p) {
      Key k = key_of(g, v.X, v.Y);
      if (!found || k < out_key) {
        found = true;
        out_key = k;
        out = v;
      }
    }
  return found;
}

bool Engine::open_position(const SheetState& sheet, size_t part, int rot, cInt start, const DiscRoom* room,
                           IntPoint& out, Key& out_key) {
  if (room && room->centres.empty()) return false;
  // Windows along the leading coordinate, each twice as long as the last: every position in one ranks
  // before every position in the next, so the first window with room holds the best position, and only
  // the parts near a window can cut it.
  const RotGeom& g = geoms_[part].rots[rot];
  const Bounds& ib = g.sheet_ifp_bounds;
  const cInt last = vertical_ ? ib.max_x : ib.max_y;
  const cInt g_lo = vertical_ ? g.bounds.min_x : g.bounds.min_y, g_hi = vertical_ ? g.bounds.max_x : g.bounds.max_y;
  const cInt step = std::max<cInt>(g_hi - g_lo, 1);
  cInt from = std::max(start, vertical_ ? ib.min_x : ib.min_y);
  std::vector<uint32_t> near;
  std::vector<const Placed*> obstacles;
  for (int k = 0; from <= last; ++k) {
    const cInt width = step << std::min(k, 6);
    const cInt to = last - from <= width ? last : from + width;
    const Paths region = _window(g.sheet_ifp, from, to, vertical_);
    if (!region.empty()) {
      near.clear();
      sheet.index.query(from + g_lo, to + g_hi, near);
      obstacles.clear();
      for (uint32_t idx : near) obstacles.push_back(&sheet.placed[idx]);
      if (room ? room_position(region, *room, obstacles, part, rot, out, out_key)
               : best_position(region, obstacles, part, rot, out, out_key))
        return true;
    }
    if (to >= last) break;
    from = to;
  }
  return false;
}

bool Engine::room_position(const Paths& region, const DiscRoom& room, const std::vector<const Placed*>& obstacles,
                           size_t part, int rot, IntPoint& out, Key& out_key) {
  const RotGeom& g = geoms_[part].rots[rot];
  // Only where the disc finds room can the outline. Those pieces are searched by the first position each could
  // hold, until none can rank before the best found; a piece near many parts is halved first, so that the
  // exact search sees few of them and only near the best position.
  constexpr size_t FEW = 6;
  // Halving pays while it leaves parts out of each half's search. A piece small beside the outline has
  // nearly every part near it near both halves, and the no-fit polygons cut to its box keep its search small:
  // halved only down to a quarter of the outline's larger side (and 1 mm).
  const cInt smallest = std::max(static_cast<cInt>(SCALE),
                                 std::max(g.bounds.max_x - g.bounds.min_x, g.bounds.max_y - g.bounds.min_y) / 4);
  struct Piece {
    Key first;
    Paths region;
  };
  auto later = [](const Piece& a, const Piece& b) { return b.first < a.first; };
  std::vector<Piece> heap;
  auto push = [&](Paths&& piece) {
    Key first{std::numeric_limits<double>::infinity(), 0.0};
    for (const Path& p : piece)
      for (const IntPoint& v : p) first = std::min(first, key_of(g, v.X, v.Y));
    if (first.first == std::numeric_limits<double>::infinity()) return;
    heap.push_back({first, std::move(piece)});
    std::push_heap(heap.begin(), heap.end(), later);
  };
  {
    // The disc's room in the region: centres in it, moved back to the outline's positions.
    const IntPoint at = g.disc.at;
    ClipperLib::Clipper c;
    c.AddPaths(room.centres, ClipperLib::ptSubject, true);
    for (const Path& p : region) c.AddPath(translated(p, at.X, at.Y), ClipperLib::ptClip, true);
    ClipperLib::PolyTree tree;
    c.Execute(ClipperLib::ctIntersection, tree, ClipperLib::pftPositive, ClipperLib::pftPositive);
    for (Paths& piece : pieces_of(tree, {-at.X, -at.Y})) push(std::move(piece));
  }
  bool found = false;
  std::vector<const Placed*> near;
  while (!heap.empty() && !interrupted()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Piece piece = std::move(heap.back());
    heap.pop_back();
    if (found && !(piece.first < out_key)) break;
    const Bounds b = bounds_of_all(piece.region);
    near.clear();
    for (const Placed* q : obstacles) {
      const RotGeom& qg = geoms_[q->part].rots[q->rot];
      if (q->x + qg.bounds.max_x - g.bounds.min_x < b.min_x || q->x + qg.bounds.min_x - g.bounds.max_x > b.max_x ||
          q->y + qg.bounds.max_y - g.bounds.min_y < b.min_y || q->y + qg.bounds.min_y - g.bounds.max_y > b.max_y)
        continue;
      near.push_back(q);
    }
    const cInt w = b.max_x - b.min_x, h = b.max_y - b.min_y;
    if (near.size() > FEW && std::max(w, h) > smallest) {
      // Halved across its longer side; the halves share the cut, so together they hold every position.
      const bool across_x = w >= h;
      const cInt mid = across_x ? b.min_x + w / 2 : b.min_y + h / 2;
      for (int half = 0; half < 2; ++half) {
        Bounds r{b.min_x - 1, b.min_y - 1, b.max_x + 1, b.max_y + 1};
        (across_x ? (half ? r.min_x : r.max_x) : (half ? r.min_y : r.max_y)) = mid;
        ClipperLib::Clipper c;
        c.AddPaths(piece.region, ClipperLib::ptSubject, true);
        c.AddPath(Path{{r.min_x, r.min_y}, {r.max_x, r.min_y}, {r.max_x, r.max_y}, {r.min_x, r.max_y}},
                  ClipperLib::ptClip, true);
        ClipperLib::PolyTree tree;
        c.Execute(ClipperLib::ctIntersection, tree, ClipperLib::pftPositive, ClipperLib::pftPositive);
        for (Paths& part_piece : pieces_of(tree, {0, 0})) push(std::move(part_piece));
      }
      continue;
    }
    IntPoint at;
    Key k;
    if (best_position(piece.region, near, part, rot, at, k) && (!found || k < out_key)) {
      found = true;
      out = at;
      out_key = k;
    }
  }
  return found;
}

Candidate Engine::find_on_sheet(const SheetState& sheet, size_t part, int rot, bool allow_holes, const DiscRoom* room) {
  Candidate c;
  const RotGeom& g = geoms_[part].rots[rot];
  if (!g.fits_sheet) return c;
  const uint64_t fail_key = geoms_[part].type * rotation_count_ + rot;
  // Holes of placed parts first: smaller parts go inside bigger ones.
  if (allow_holes) {
    // A hole that could not take this outline never can: it only fills. The search starts past those.
    const auto tried = sheet.hole_from.find(fail_key);
    for (size_t ci = tried != sheet.hole_from.end() ? tried->second : 0; ci < sheet.containers.size(); ++ci) {
      const Container& ct = sheet.containers[ci];
      const Placed& host = sheet.placed[ct.host];
      if (geoms_[part].area_mm2 >= geoms_[host.part].rots[host.rot].holes[ct.hole].area_mm2()) continue;
      auto ifp = hole_ifp(host.part, host.rot, ct.hole, part, rot);
      if (ifp->empty()) continue;
      Paths shifted;
      for (const Path& p : *ifp) shifted.push_back(translated(p, host.x, host.y));
      std::vector<const Placed*> obstacles;
      for (size_t idx : ct.inside) obstacles.push_back(&sheet.placed[idx]);
      IntPoint at;
      Key k;
      if (best_position(shifted, obstacles, part, rot, at, k)) {
        c.found = true;
        c.at = at;
        c.key = {-std::numeric_limits<double>::infinity(), k.second};
        c.container = static_cast<long>(ci);
        c.holes_from = ci;
        return c;
      }
    }
    c.holes_from = sheet.containers.size();
  }
  if (sheet.failed.count(fail_key)) return c;
  // The free region only shrinks as parts are added, so this outline's next position never ranks before
  // its last one: the search starts at that line.
  const auto front = sheet.frontier.find(fail_key);
  const cInt start = front != sheet.frontier.end() ? front->second : std::numeric_limits<cInt>::min();
  IntPoint at;
  Key k;
  const bool found = open_position(sheet, part, rot, start, room, at, k);
  if (found) c.frontier = lead_of(at.X, at.Y);
  if (common_line_) {
    IntPoint cl_at;
    Key cl_key;
    if (common_line_position(sheet, g.sheet_ifp, part, rot, cl_at, cl_key, c.line) && (!found || cl_key < k)) {
      c.found = true;
      c.at = cl_at;
      c.key = cl_key;
      c.has_line = true;
      return c;
    }
  }
  if (!found) {
    c.open_failed = true;
    return c;
  }
  c.found = true;
  c.at = at;
  c.key = k;
  return c;
}

void Engine::commit(SheetState& sheet, size_t part, int rot, const Candidate& c) {
  add_placed(sheet, part, rot, c.at, c.container);
  if (c.has_line) sheet.lines.push_back(c.line);
}

namespace {

// Whether `pt` lies inside the region (touching its outline is allowed).
bool strictly_inside(const Paths& region, const IntPoint& pt) {
  int winding = 0;
  for (const Path& p : region) {
    if (ClipperLib::PointInPolygon(pt, p) == 1) winding += ClipperLib::Orientation(p) ? 1 : -1;
  }
  return winding > 0;
}

}  // namespace

std::shared_ptr<const Paths> Engine::touch_nfp(size_t pa, int ra, size_t pb, int rb) {
  const size_t ta = geoms_[pa].type, tb = geoms_[pb].type;
  const uint64_t key = ((static_cast<uint64_t>(ta) * rotation_count_ + ra) * types_.size() + tb) * rotation_count_ + rb;
  if (auto held = touch_cache_.find(key)) return held;
  return touch_cache_.insert(
      key, std::make_shared<const Paths>(_no_fit_polygon(geoms_[pa].rots[ra].touch, geoms_[pb].rots[rb].touch)));
}

// A position where a straight edge of the part lies on an opposite straight edge of a placed neighbour,
// corner to corner, with the gap kept to every other part and no overlap with that neighbour.
bool Engine::common_line_position(const SheetState& sheet, const Paths& ifp, size_t part, int rot, IntPoint& out,
                                  Key& out_key, CommonLine& line) {
  const RotGeom& g = geoms_[part].rots[rot];
  bool found = false;
  for (size_t oi = 0; oi < sheet.open.size(); ++oi) {
    const Placed& a = sheet.placed[sheet.open[oi]];
    const RotGeom& ag = geoms_[a.part].rots[a.rot];
    for (const auto& [a1, a2] : ag.straight_edges) {
      for (const auto& [b1, b2] : g.straight_edges) {
        // Opposite and parallel: the cross product vanishes and the dot product is negative.
        const double ax = static_cast<double>(a2.X - a1.X), ay = static_cast<double>(a2.Y - a1.Y);
        const double bx = static_cast<double>(b2.X - b1.X), by = static_cast<double>(b2.Y - b1.Y);
        const double cross = ax * by - ay * bx;
        if (std::fabs(cross) > 1e-9 * std::hypot(ax, ay) * std::hypot(bx, by) || ax * bx + ay * by >= 0) continue;
        for (int end = 0; end < 2; ++end) {
          // Corner to corner: b1 on a2, or b2 on a1.
          const IntPoint at = end == 0 ? IntPoint{a.x + a2.X - b1.X, a.y + a2.Y - b1.Y}
                                       : IntPoint{a.x + a1.X - b2.X, a.y + a1.Y - b2.Y};
          const Key k = key_of(g, at.X, at.Y);
          if (found && !(k < out_key)) continue;
          if (!inside_or_on_region(ifp, at)) continue;
          if (strictly_inside(*touch_nfp(a.part, a.rot, part, rot), {at.X - a.x, at.Y - a.y})) continue;
          bool clear = true;
          for (size_t qi = 0; qi < sheet.open.size() && clear; ++qi) {
            if (qi == oi) continue;
            const Placed& q = sheet.placed[sheet.open[qi]];
            const Bounds& qb = geoms_[q.part].rots[q.rot].bounds;
            // Boxes apart: the outlines are too.
            if (q.x + qb.max_x <= at.X + g.bounds.min_x || at.X + g.bounds.max_x <= q.x + qb.min_x ||
                q.y + qb.max_y <= at.Y + g.bounds.min_y || at.Y + g.bounds.max_y <= q.y + qb.min_y)
              continue;
            if (strictly_inside(*nfp(q.part, q.rot, part, rot), {at.X - q.x, at.Y - q.y})) clear = false;
          }
          if (!clear) continue;
          // The shared piece: b's edge moved into place, clipped to a's edge along a's direction.
          const double len_a = std::hypot(ax, ay);
          const double ux = ax / len_a, uy = ay / len_a;
          // The corner is copied out: a lambda may not capture a structured binding (before C++20 in clang).
          const double ox = static_cast<double>(a.x + a1.X), oy = static_cast<double>(a.y + a1.Y);
          auto along = [&](double px, double py) { return (px - ox) * ux + (py - oy) * uy; };
          const double t1 = along(static_cast<double>(at.X + b1.X), static_cast<double>(at.Y + b1.Y));
          const double t2 = along(static_cast<double>(at.X + b2.X), static_cast<double>(at.Y + b2.Y));
          const double lo = std::max(0.0, std::min(t1, t2)), hi = std::min(len_a, std::max(t1, t2));
          if (hi - lo < MIN_COMMON_EDGE) continue;
          const IntPoint from{static_cast<cInt>(std::llround(static_cast<double>(a.x + a1.X) + ux * lo)),
                              static_cast<cInt>(std::llround(static_cast<double>(a.y + a1.Y) + uy * lo))};
          const IntPoint to{static_cast<cInt>(std::llround(static_cast<double>(a.x + a1.X) + ux * hi)),
                            static_cast<cInt>(std::llround(static_cast<double>(a.y + a1.Y) + uy * hi))};
          // Only the shared piece is exempt: the rest of both outlines keeps the gap.
          if (!_gap_kept_beside(translated(ag.outer, a.x, a.y), translated(g.outer, at.X, at.Y), from, to,
                                settings_.safety_gap_mm * SCALE, COMMON_LINE_SLACK))
            continue;
          found = true;
          out = at;
          out_key = k;
          line.neighbour = sheet.open[oi];
          line.part_index = sheet.placed.size();
          line.from = {static_cast<double>(a.x + a1.X) + ux * lo, static_cast<double>(a.y + a1.Y) + uy * lo};
          line.to = {static_cast<double>(a.x + a1.X) + ux * hi, static_cast<double>(a.y + a1.Y) + uy * hi};
        }
      }
    }
  }
  return found;
}

void Engine::add_placed(SheetState& sheet, size_t part, int rot, IntPoint at, long container) {
  Placed p{part, rot, at.X, at.Y, container};
  const size_t idx = sheet.placed.size();
  sheet.placed.push_back(p);
  const RotGeom& g = geoms_[part].rots[rot];
  if (container < 0) {
    sheet.open.push_back(idx);
    if (sheet.index.buckets.empty()) {
      sheet.index.cell = index_cell_;
      sheet.index.origin = (vertical_ ? sheet_bounds_.min_x : sheet_bounds_.min_y) - index_cell_;
    }
    const cInt lead = lead_of(at.X, at.Y);
    sheet.index.add(static_cast<uint32_t>(idx), lead + (vertical_ ? g.bounds.min_x : g.bounds.min_y),
                    lead + (vertical_ ? g.bounds.max_x : g.bounds.max_y));
  } else {
    sheet.containers[static_cast<size_t>(container)].inside.push_back(idx);
  }
  for (size_t h = 0; h < g.holes.size(); ++h) sheet.containers.push_back(Container{idx, h, {}});
}

std::vector<size_t> Engine::decode_order(const Genome& genome) const {
  std::vector<size_t> order = genome.order;
  if (settings_.enable_part_in_part)
    std::stable_partition(order.begin(), order.end(), [&](size_t i) { return geoms_[i].has_holes; });
  return order;
}

std::vector<int> Engine::rotations_to_try(const Genome& genome, size_t part, bool try_all_rotations) const {
  const PartGeom& pg = geoms_[part];
  std::vector<int> rots;
  const int preferred = genome.rot[part] % rotation_count_;
  for (int r = 0; r < rotation_count_; ++r)
    if (pg.rots[(preferred + r) % rotation_count_].fits_sheet) {
      rots.push_back((preferred + r) % rotation_count_);
      if (!try_all_rotations) break;
    }
  return rots;
}

bool Engine::decode(const Genome& genome, bool try_all_rotations, const StopFn& stop, Layout& out,
                    const ProgressFn& progress) {
  out = Layout{};
  return decode_steps(genome, decode_order(genome), 0, try_all_rotations, stop, out, progress, nullptr);
}

bool Engine::decode_steps(const Genome& genome, const std::vector<size_t>& order, size_t start, bool try_all_rotations,
                          const StopFn& stop, Layout& out, const ProgressFn& progress, Trail* trail) {
  const auto max_sheets = settings_.max_sheet_count();
  std::vector<SheetChange> changes;
  // The parts from `at` on were not tried.
  auto cut = [&](size_t at) {
    out.unplaced.insert(out.unplaced.end(), order.begin() + static_cast<std::ptrdiff_t>(at), order.end());
    std::sort(out.unplaced.begin(), out.unplaced.end());
    score(out);
    return false;
  };
  for (size_t at = start; at < order.size(); ++at) {
    if (stop && stop()) return cut(at);
    const size_t part = order[at];
    int32_t where = -1;
    if (geoms_[part].fits) {
      const std::vector<int> rots = rotations_to_try(genome, part, try_all_rotations);
      std::vector<SheetChange>* record = trail ? &changes : nullptr;
      auto place_on = [&](size_t s) {
        const size_t before = changes.size();
        const bool placed = place_best_rotation(out.sheets[s], part, rots, record);
        for (size_t k = before; k < changes.size(); ++k) changes[k].sheet = static_cast<uint32_t>(s);
        return placed;
      };
      if (!record && parallel_rotations_ > 1 && out.sheets.size() > 1) {
        if (const auto s = place_first_fit(out, part, rots)) where = static_cast<int32_t>(*s);
      } else {
        for (size_t s = 0; s < out.sheets.size() && where < 0; ++s)
          if (place_on(s)) where = static_cast<int32_t>(s);
      }
      // A search cut short found nothing: the part was not tried.
      if (where < 0 && stop && stop()) return cut(at);
      if (where < 0 && (!max_sheets || static_cast<long long>(out.sheets.size()) < *max_sheets)) {
        out.sheets.emplace_back();
        const size_t s = out.sheets.size() - 1;
        if (place_on(s)) {
          where = static_cast<int32_t>(s);
        } else {
          // What was learnt of a sheet that is dropped again is not kept.
          out.sheets.pop_back();
          std::erase_if(changes, [&](const SheetChange& c) { return c.sheet == s; });
          if (stop && stop()) return cut(at);
        }
      }
    }
    if (where < 0) out.unplaced.push_back(part);
    if (trail) {
      trail->sheet.push_back(where);
      for (SheetChange& c : changes) {
        c.step = static_cast<uint32_t>(at);
        trail->changes.push_back(c);
      }
      changes.clear();
    }
    if (progress) progress(at + 1);
  }
  std::sort(out.unplaced.begin(), out.unplaced.end());
  score(out);
  return true;
}

void Engine::restore(const Layout& from, const Trail& trail, size_t steps, const std::vector<size_t>& order,
                     Layout& out) const {
  out = Layout{};
  std::vector<size_t> count;  // parts placed on each sheet in those steps
  for (size_t i = 0; i < steps; ++i) {
    const int32_t s = trail.sheet[i];
    if (s < 0) {
      out.unplaced.push_back(order[i]);
      continue;
    }
    if (count.size() <= static_cast<size_t>(s)) count.resize(static_cast<size_t>(s) + 1, 0);
    ++count[static_cast<size_t>(s)];
  }
  // Each sheet's records grow in placing order, so the state after those steps is a prefix of each.
  out.sheets.resize(count.size());
  for (size_t s = 0; s < count.size(); ++s) {
    const SheetState& src = from.sheets[s];
    SheetState& dst = out.sheets[s];
    const size_t m = count[s];
    dst.placed.assign(src.placed.begin(), src.placed.begin() + static_cast<std::ptrdiff_t>(m));
    for (size_t idx : src.open) {
      if (idx >= m) break;
      dst.open.push_back(idx);
    }
    for (const Container& c : src.containers) {
      if (c.host >= m) break;
      Container kept{c.host, c.hole, {}};
      for (size_t idx : c.inside) {
        if (idx >= m) break;
        kept.inside.push_back(idx);
      }
      dst.containers.push_back(std::move(kept));
    }
    for (const CommonLine& line : src.lines) {
      if (line.part_index >= m) break;
      dst.lines.push_back(line);
    }
    dst.index.origin = src.index.origin;
    dst.index.cell = src.index.cell;
    dst.index.buckets.resize(src.index.buckets.size());
    for (size_t b = 0; b < src.index.buckets.size(); ++b) {
      const auto& in = src.index.buckets[b];
      dst.index.buckets[b].assign(in.begin(), std::lower_bound(in.begin(), in.end(), static_cast<uint32_t>(m)));
    }
  }
  // The parts are this decode's own: a sheet's k-th placement is the part of the k-th step onto it.
  std::vector<size_t> next(count.size(), 0);
  for (size_t i = 0; i < steps; ++i)
    if (const int32_t s = trail.sheet[i]; s >= 0)
      out.sheets[static_cast<size_t>(s)].placed[next[static_cast<size_t>(s)]++].part = order[i];
  for (const SheetChange& c : trail.changes) {
    if (c.step >= steps) break;
    SheetState& dst = out.sheets[c.sheet];
    if (c.failed)
      dst.failed.insert(c.key);
    else if (c.holes)
      dst.hole_from[c.key] = static_cast<size_t>(c.frontier);
    else
      dst.frontier[c.key] = c.frontier;
  }
}

bool Engine::decode_resuming(const Genome& genome, const StopFn& stop, std::span<const Resume> sources, Layout& out,
                             Trail& trail, size_t* reused) {
  trail = Trail{};
  trail.order = decode_order(genome);
  const size_t n = trail.order.size();
  trail.rot.resize(n);
  for (size_t i = 0; i < n; ++i) trail.rot[i] = genome.rot[trail.order[i]] % rotation_count_;
  // Step i's state depends only on the types and preferred rotations of the parts of steps 0..i-1.
  const Resume* best = nullptr;
  size_t shared = 0;
  for (const Resume& r : sources) {
    if (!r.trail || !r.layout || !r.trail->complete() || r.trail->order.size() != n) continue;
    size_t k = 0;
    while (k < n && geoms_[r.trail->order[k]].type == geoms_[trail.order[k]].type && r.trail->rot[k] == trail.rot[k])
      ++k;
    if (k > shared) {
      shared = k;
      best = &r;
    }
  }
  if (best) {
    restore(*best->layout, *best->trail, shared, trail.order, out);
    trail.sheet.assign(best->trail->sheet.begin(), best->trail->sheet.begin() + static_cast<std::ptrdiff_t>(shared));
    for (const SheetChange& c : best->trail->changes) {
      if (c.step >= shared) break;
      trail.changes.push_back(c);
    }
  } else {
    out = Layout{};
  }
  if (reused) *reused = shared;
  return decode_steps(genome, trail.order, shared, false, stop, out, nullptr, &trail);
}

bool Engine::sheet_full(const SheetState& sheet, size_t part, const std::vector<int>& rots) const {
  const bool holes = settings_.enable_part_in_part && !open_only_;
  // Full for every rotation, in the open and in its holes.
  return std::all_of(rots.begin(), rots.end(), [&](int r) {
    const uint64_t key = geoms_[part].type * static_cast<uint64_t>(rotation_count_) + static_cast<uint64_t>(r);
    if (!sheet.failed.count(key)) return false;
    if (!holes || sheet.containers.empty()) return true;
    const auto it = sheet.hole_from.find(key);
    return it != sheet.hole_from.end() && it->second >= sheet.containers.size();
  });
}

std::shared_ptr<const DiscRoom> Engine::room_for(SheetState& sheet, size_t part, const std::vector<int>& rots) {
  // An outline with a disc is searched only where the disc finds room: one room serves every rotation.
  double radius = std::numeric_limits<double>::infinity();
  for (int r : rots) radius = std::min(radius, geoms_[part].rots[r].disc.radius);
  // Less a margin over the rounding of the grown outlines and the cuts.
  if (radius >= MIN_DISC_RADIUS && radius < std::numeric_limits<double>::infinity())
    return room_of(sheet, static_cast<cInt>(radius) - 50);
  return nullptr;
}

void Engine::learn(SheetState& sheet, size_t part, int rot, const Candidate& c, std::vector<SheetChange>* changes) {
  const uint64_t key = geoms_[part].type * static_cast<uint64_t>(rotation_count_) + static_cast<uint64_t>(rot);
  if (c.frontier) {
    auto [it, fresh] = sheet.frontier.emplace(key, *c.frontier);
    const bool moved = fresh || *c.frontier > it->second;
    if (!fresh) it->second = std::max(it->second, *c.frontier);
    if (moved && changes) changes->push_back({0, 0, key, it->second, false});
  }
  if (c.holes_from) {
    auto [it, fresh] = sheet.hole_from.emplace(key, *c.holes_from);
    const bool moved = fresh || *c.holes_from > it->second;
    if (!fresh) it->second = std::max(it->second, *c.holes_from);
    if (moved && changes) changes->push_back({0, 0, key, static_cast<cInt>(it->second), false, true});
  }
  if ((c.open_failed || !c.found) && sheet.failed.insert(key).second && changes)
    changes->push_back({0, 0, key, 0, true});
}

bool Engine::place_best_rotation(SheetState& sheet, size_t part, const std::vector<int>& rots,
                                 std::vector<SheetChange>* changes) {
  const bool holes = settings_.enable_part_in_part && !open_only_;
  // A sheet already full is passed over without a search.
  if (sheet_full(sheet, part, rots)) return false;
  std::vector<Candidate> found(rots.size());
  const std::shared_ptr<const DiscRoom> room = room_for(sheet, part, rots);
  auto run = [&](size_t i) { found[i] = find_on_sheet(sheet, part, rots[i], holes, room.get()); };
  // The rotations are searched side by side; each only reads the sheet.
  if (parallel_rotations_ > 1 && rots.size() > 1)
    Pool(parallel_rotations_).run(rots.size(), run);
  else
    for (size_t i = 0; i < rots.size(); ++i) run(i);
  // What each search learnt of the sheet holds whichever rotation is kept; the first rotation wins ties.
  std::optional<size_t> best;
  for (size_t i = 0; i < rots.size(); ++i) {
    learn(sheet, part, rots[i], found[i], changes);
    if (found[i].found && (!best || found[i].key < found[*best].key)) best = i;
  }
  if (!best) return false;
  commit(sheet, part, rots[*best], found[*best]);
  return true;
}

std::optional<size_t> Engine::place_first_fit(Layout& out, size_t part, const std::vector<int>& rots) {
  const bool holes = settings_.enable_part_in_part && !open_only_;
  std::vector<size_t> sheets;
  for (size_t s = 0; s < out.sheets.size(); ++s)
    if (!sheet_full(out.sheets[s], part, rots)) sheets.push_back(s);
  if (sheets.empty()) return std::nullopt;
  // Every (sheet, rotation) is a job, the first sheets' first: a thread whose rotation ends early goes on to the
  // next sheet's instead of waiting. Sheets past the first where a position was found are not searched further,
  // and what was learnt of them is dropped: the layout is the one sheet after sheet gives, on any thread count.
  const size_t per = rots.size();
  std::vector<Candidate> found(sheets.size() * per);
  std::vector<std::shared_ptr<const DiscRoom>> rooms(sheets.size());
  const std::unique_ptr<std::once_flag[]> room_once(new std::once_flag[sheets.size()]);
  std::atomic<size_t> lowest{SIZE_MAX};
  Pool(parallel_rotations_).run(found.size(), [&](size_t j) {
    const size_t k = j / per;
    if (k > lowest.load()) return;
    SheetState& sheet = out.sheets[sheets[k]];
    std::call_once(room_once[k], [&] { rooms[k] = room_for(sheet, part, rots); });
    found[j] = find_on_sheet(sheet, part, rots[j % per], holes, rooms[k].get());
    if (found[j].found)
      for (size_t seen = lowest.load(); k < seen && !lowest.compare_exchange_weak(seen, k);) {}
  });
  std::optional<size_t> best;
  for (size_t j = 0; j < found.size() && j / per <= lowest.load(); ++j) {
    learn(out.sheets[sheets[j / per]], part, rots[j % per], found[j], nullptr);
    if (j / per == lowest.load() && found[j].found && (!best || found[j].key < found[*best].key)) best = j;
  }
  if (!best) return std::nullopt;
  commit(out.sheets[sheets[*best / per]], part, rots[*best % per], found[*best]);
  return sheets[*best / per];
}

void Engine::score(Layout& layout) const {
  std::vector<geometry::SheetExtent> extents;
  for (SheetState& s : layout.sheets) {
    Bounds b{std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::min(),
             std::numeric_limits<cInt>::min()};
    for (const Placed& p : s.placed) {
      const Bounds& q = geoms_[p.part].rots[p.rot].outer_bounds;
      b.min_x = std::min(b.min_x, q.min_x + p.x);
      b.min_y = std::min(b.min_y, q.min_y + p.y);
      b.max_x = std::max(b.max_x, q.max_x + p.x);
      b.max_y = std::max(b.max_y, q.max_y + p.y);
    }
    s.used_width = s.placed.empty() ? 0.0 : static_cast<double>(b.max_x - b.min_x) / SCALE;
    s.used_height = s.placed.empty() ? 0.0 : static_cast<double>(b.max_y - b.min_y) / SCALE;
    s.max_x = s.placed.empty() ? 0.0 : static_cast<double>(b.max_x) / SCALE;
    s.used_length = s.placed.empty() ? 0 : (vertical_ ? b.max_x - sheet_bounds_.min_x : b.max_y - sheet_bounds_.min_y);
    extents.push_back({s.used_width, s.used_height});
  }
  layout.fitness = geometry::default_fitness(layout.sheets.size(), layout.unplaced.size(), extents);
}

Plan Engine::to_plan(const Layout& layout) const {
  Plan plan;
  long long number = 1;
  for (const SheetState& s : layout.sheets) {
    SheetPlan sp;
    sp.sheet_number = number++;
    for (const Placed& p : s.placed) {
      Placement pl;
      pl.part_index = p.part;
      pl.shape_id = parts_[p.part].id;
      pl.rotation = geoms_[p.part].rots[p.rot].angle;
      pl.dx = static_cast<double>(p.x) / SCALE - offsets_[p.part].x;
      pl.dy = static_cast<double>(p.y) / SCALE - offsets_[p.part].y;
      if (p.container >= 0) {
        const Container& ct = s.containers[static_cast<size_t>(p.container)];
        const Placed& host = s.placed[ct.host];
        pl.container_shape_id = parts_[host.part].id;
        pl.container_hole_source = child_sources_[host.part][geoms_[host.part].rots[host.rot].holes[ct.hole].child];
      }
      sp.placements.push_back(pl);
    }
    for (const CommonLine& line : s.lines) {
      for (size_t idx : {line.neighbour, line.part_index}) {
        Placement& pl = sp.placements[idx];
        pl.common_line = true;
        pl.shared_edge_count += 1;
        pl.shared_edge_length_mm += std::hypot(line.to.x - line.from.x, line.to.y - line.from.y) / SCALE;
      }
      sp.shared_edges.push_back({line.neighbour,
                                 line.part_index,
                                 {line.from.x / SCALE, line.from.y / SCALE},
                                 {line.to.x / SCALE, line.to.y / SCALE}});
    }
    sp.used_width = s.used_width;
    sp.used_height = s.used_height;
    sp.used_length = static_cast<double>(s.used_length) / SCALE;
    plan.sheets.push_back(std::move(sp));
  }
  plan.unplaced = layout.unplaced;
  plan.fitness = layout.fitness;
  return plan;
}

std::optional<Layout> Engine::mended(const Layout& layout, bool retry, const StopFn& stop) {
  const auto t0 = Clock::now();
  const PlanFaults faults =
      check_plan(parts_, *check_sheet_, to_plan(layout), std::max(0.0, settings_.safety_gap_mm), &check_memo_);
  check_seconds_ += std::chrono::duration<double>(Clock::now() - t0).count();
  if (faults.placements.empty()) return std::nullopt;
  // The plan's sheets and placements are the layout's, in order; a host is placed before the parts in its holes.
  std::vector<std::vector<char>> off(layout.sheets.size());
  for (size_t s = 0; s < layout.sheets.size(); ++s) off[s].assign(layout.sheets[s].placed.size(), 0);
  for (const auto& [s, i] : faults.placements) off[s][i] = 1;
  Layout out;
  out.unplaced = layout.unplaced;
  std::vector<size_t> again;
  for (size_t s = 0; s < layout.sheets.size(); ++s) {
    const SheetState& from = layout.sheets[s];
    SheetState sheet;
    // What was learnt of where a part no longer fits holds with fewer parts too, as a bound; which holes may take
    // it is asked again, their numbers having changed.
    sheet.failed = from.failed;
    sheet.frontier = from.frontier;
    std::vector<long> container(from.containers.size(), -1);
    std::vector<size_t> index(from.placed.size(), SIZE_MAX);
    for (size_t i = 0; i < from.placed.size(); ++i) {
      const Placed& p = from.placed[i];
      const long held_by = p.container >= 0 ? container[static_cast<size_t>(p.container)] : -1;
      if (off[s][i] || (p.container >= 0 && held_by < 0)) {
        again.push_back(p.part);
        continue;
      }
      const size_t first_hole = sheet.containers.size();
      add_placed(sheet, p.part, p.rot, {p.x, p.y}, held_by);
      index[i] = sheet.placed.size() - 1;
      for (size_t c = 0; c < from.containers.size(); ++c)
        if (from.containers[c].host == i) container[c] = static_cast<long>(first_hole + from.containers[c].hole);
    }
    for (CommonLine line : from.lines) {
      if (index[line.neighbour] == SIZE_MAX || index[line.part_index] == SIZE_MAX) continue;
      line.neighbour = index[line.neighbour];
      line.part_index = index[line.part_index];
      sheet.lines.push_back(line);
    }
    if (!sheet.placed.empty()) out.sheets.push_back(std::move(sheet));
  }
  if (!retry) {
    out.unplaced.insert(out.unplaced.end(), again.begin(), again.end());
    std::sort(out.unplaced.begin(), out.unplaced.end());
    score(out);
    return out;
  }
  // Where the check refused a part in a hole, the hole would take it again: it is tried in the open.
  Genome g;
  g.rot.assign(parts_.size(), 0);
  open_only_ = true;
  decode_steps(g, again, 0, true, stop, out, nullptr, nullptr);
  open_only_ = false;
  if (auto still = mended(out, false)) return still;
  return out;
}

bool Engine::nearly_empty(const SheetState& sheet) const {
  double area = 0.0;
  for (const Placed& p : sheet.placed) area += geoms_[p.part].area_mm2;
  return area < NEARLY_EMPTY_SHARE * std::fabs(ClipperLib::Area(sheet_)) / (SCALE * SCALE);
}

bool better(const Layout& a, const Layout& b) {
  if (a.unplaced.size() != b.unplaced.size()) return a.unplaced.size() < b.unplaced.size();
  if (a.sheets.size() != b.sheets.size()) return a.sheets.size() < b.sheets.size();
  if (!a.sheets.empty() && a.sheets.back().used_length != b.sheets.back().used_length)
    return a.sheets.back().used_length < b.sheets.back().used_length;
  return a.fitness < b.fitness;
}

}  // namespace movra::service::nesting
