// Lattice layouts: many copies of one outline in its densest repeating pattern. The greedy placement puts
// each copy at the first free position, which for outlines that interlock (brackets, hooks) repeats a pair
// that wastes much of the sheet; a lattice of interlocked copies fills it far better.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

#include "service/nesting/nest_internal.hpp"

namespace movra::service::nesting {

namespace {

// The no-fit polygon's first vectors tried as the lattice's shortest one, nearest the origin first.
constexpr size_t FIRST_VECTORS = 96;
// Second vectors tried per first one, in the order of the cell they make.
constexpr size_t SECOND_VECTORS = 48;
// Lattices whose cell is at most this much larger than the densest one's are counted on the sheet too.
constexpr double LATTICE_SLACK = 0.03;
// A whole sheet of a lattice gives its last rows to another outline's when that gains at least this share of
// a sheet; its rows are given up in steps of half an outline's extent, at most this many.
constexpr double TRADE_GAIN = 0.005;
constexpr int TRADE_STEPS = 4;
// Lattices with rows along the sheet's edges tried per edge: a denser one slanted to the edges loses more
// copies along them than a looser one in line with them.
constexpr size_t EDGE_SECONDS = 4;
// Sheets planned as strips of several outlines: for at most this many outlines with lattices; the whole
// sheets are searched over at most this many kinds of sheet, worth most first, weighing at most this many
// kinds in all (about a second).
constexpr size_t MIX_FILLS = 8;
constexpr size_t MIX_KINDS = 4000;
constexpr long MIX_STEPS = 100'000'000;
// An outline needs this many copies before a lattice is tried for it, and their area this share of the
// sheet's.
constexpr size_t LATTICE_MIN_COPIES = 20;
constexpr double MIN_SHEET_SHARE = 0.4;

// Strictly inside the region (on its outline is outside: copies may touch).
bool inside(const Paths& region, const IntPoint& pt) { return against_region(region, pt) == Against::inside; }

double cross(const IntPoint& a, const IntPoint& b) {
  return static_cast<double>(a.X) * static_cast<double>(b.Y) - static_cast<double>(a.Y) * static_cast<double>(b.X);
}

double length(const IntPoint& a) { return std::hypot(static_cast<double>(a.X), static_cast<double>(a.Y)); }

// Whether no point k v1 + l v2 but the origin lies inside `nfp` (reach: the farthest any point of it lies).
bool valid_lattice(const Paths& nfp, const IntPoint& v1, const IntPoint& v2, double reach) {
  const double cell = std::fabs(cross(v1, v2));
  if (cell <= 0) return false;
  // Points within `reach` of the origin: |l| up to reach over v2's distance from v1's line, likewise k.
  const long lmax = static_cast<long>(std::ceil(reach * length(v1) / cell)) + 1;
  const long kmax = static_cast<long>(std::ceil(reach * length(v2) / cell)) + 1;
  if (lmax > 64 || kmax > 64) return false;
  for (long l = -lmax; l <= lmax; ++l)
    for (long k = -kmax; k <= kmax; ++k) {
      if (k == 0 && l == 0) continue;
      const IntPoint p{k * v1.X + l * v2.X, k * v1.Y + l * v2.Y};
      if (length(p) > reach) continue;
      if (inside(nfp, p)) return false;
    }
  return true;
}

// The lattices with `v1` as one vector, densest first, at most `most`: the second vector lies outside the
// row's no-fit polygons, on the outline of their union, at one of its corners (the nearest to the row's line
// give the smallest cells) or at one of `also`.
std::vector<Lattice> lattices_along(const Paths& nfp, const IntPoint& v1, double reach, size_t most,
                                    std::span<const IntPoint> also = {}) {
  std::vector<Lattice> found;
  // The copies along v1 must keep apart on their own.
  for (long k = 2; length({k * v1.X, k * v1.Y}) <= reach; ++k)
    if (inside(nfp, {k * v1.X, k * v1.Y})) return found;
  const long kmax = std::min<long>(64, static_cast<long>(std::ceil(reach / std::max(1.0, length(v1)))) + 1);
  ClipperLib::Clipper c;
  for (long k = -kmax; k <= kmax; ++k) {
    Paths moved = nfp;
    for (Path& p : moved)
      for (IntPoint& q : p) q.X += k * v1.X, q.Y += k * v1.Y;
    c.AddPaths(moved, ClipperLib::ptSubject, true);
  }
  Paths row;
  c.Execute(ClipperLib::ctUnion, row, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  // v2 and v2 + j v1 make one lattice, so one period of the row's outline holds every choice; its ends,
  // where a detailed outline has many corners, hold none worth trying.
  const double len2 =
      static_cast<double>(v1.X) * static_cast<double>(v1.X) + static_cast<double>(v1.Y) * static_cast<double>(v1.Y);
  std::vector<IntPoint> seconds;
  for (const Path& p : row)
    for (const IntPoint& q : p) {
      const double along = (static_cast<double>(q.X) * static_cast<double>(v1.X) +
                            static_cast<double>(q.Y) * static_cast<double>(v1.Y)) /
                           len2;
      if (cross(v1, q) > 0 && std::fabs(along) <= 0.5 + 1e-9) seconds.push_back(q);
    }
  std::sort(seconds.begin(), seconds.end(),
            [&](const IntPoint& a, const IntPoint& b) { return cross(v1, a) < cross(v1, b); });
  if (seconds.size() > SECOND_VECTORS) seconds.resize(SECOND_VECTORS);
  // A corner where two outlines cross is rounded to the unit and may lie just inside one: a few units
  // away from the row as well.
  const double len = std::max(1.0, length(v1));
  const IntPoint away{static_cast<cInt>(std::llround(-3.0 * static_cast<double>(v1.Y) / len)),
                      static_cast<cInt>(std::llround(3.0 * static_cast<double>(v1.X) / len))};
  for (const IntPoint& q : seconds) {
    if (found.size() >= most) break;
    for (const IntPoint& cand : {q, IntPoint{q.X + away.X, q.Y + away.Y}})
      if (valid_lattice(nfp, v1, cand, reach)) {
        found.push_back({v1, cand, cross(v1, cand)});
        break;
      }
  }
  for (const IntPoint& cand : also)
    if (cross(v1, cand) > 0 && valid_lattice(nfp, v1, cand, reach)) found.push_back({v1, cand, cross(v1, cand)});
  std::stable_sort(found.begin(), found.end(), [](const Lattice& a, const Lattice& b) { return a.cell < b.cell; });
  return found;
}

double reach_of(const Paths& nfp) {
  double reach = 0.0;
  for (const Path& p : nfp)
    for (const IntPoint& q : p) reach = std::max(reach, length(q));
  return reach + 1.0;
}

// The farthest the no-fit polygon reaches along the ray from the origin towards `dir` (a unit axis), a few
// units past: a copy moved that far touches none.
IntPoint axis_extent(const Paths& nfp, const IntPoint& dir) {
  double far = 0.0;
  for (const Path& p : nfp)
    for (size_t i = 0; i < p.size(); ++i) {
      const IntPoint& a = p[i];
      const IntPoint& b = p[(i + 1) % p.size()];
      // Along the axis (s) and across it (t) of each end.
      const double sa = static_cast<double>(a.X * dir.X + a.Y * dir.Y),
                   sb = static_cast<double>(b.X * dir.X + b.Y * dir.Y);
      const double ta = static_cast<double>(a.Y * dir.X - a.X * dir.Y),
                   tb = static_cast<double>(b.Y * dir.X - b.X * dir.Y);
      if ((ta > 0) == (tb > 0) && ta != 0 && tb != 0) continue;
      const double s = ta == tb ? std::max(sa, sb) : sa + (sb - sa) * ta / (ta - tb);
      far = std::max(far, s);
    }
  const cInt d = static_cast<cInt>(std::ceil(far)) + 3;
  return {dir.X * d, dir.Y * d};
}

}  // namespace

std::vector<Lattice> _dense_lattices(const Paths& nfp, double slack, const std::function<bool()>& stop) {
  std::vector<IntPoint> firsts;
  for (const Path& p : nfp)
    for (const IntPoint& q : p)
      // v and -v make the same lattice.
      if (q.Y > 0 || (q.Y == 0 && q.X > 0)) firsts.push_back(q);
  std::sort(firsts.begin(), firsts.end(), [](const IntPoint& a, const IntPoint& b) { return length(a) < length(b); });
  firsts.erase(std::unique(firsts.begin(), firsts.end(),
                           [](const IntPoint& a, const IntPoint& b) { return a.X == b.X && a.Y == b.Y; }),
               firsts.end());
  if (firsts.size() > FIRST_VECTORS) firsts.resize(FIRST_VECTORS);
  const double reach = reach_of(nfp);
  std::vector<Lattice> found;
  for (const IntPoint& v1 : firsts) {
    if (stop && stop()) return {};
    for (const Lattice& l : lattices_along(nfp, v1, reach, 1)) found.push_back(l);
  }
  if (found.empty()) return found;
  std::stable_sort(found.begin(), found.end(), [](const Lattice& a, const Lattice& b) { return a.cell < b.cell; });
  const double limit = found.front().cell * (1.0 + slack);
  std::erase_if(found, [&](const Lattice& l) { return l.cell > limit; });
  return found;
}

std::vector<Lattice> _edge_lattices(const Paths& nfp) {
  const double reach = reach_of(nfp);
  std::vector<Lattice> found;
  const IntPoint x = axis_extent(nfp, {1, 0}), y = axis_extent(nfp, {0, 1});
  // Rows along x, and along y (whose second vectors are taken with -x, so that v1 x v2 > 0).
  const IntPoint minus_x{-x.X, -x.Y};
  for (const Lattice& l : lattices_along(nfp, x, reach, EDGE_SECONDS, std::span<const IntPoint>(&y, 1)))
    found.push_back(l);
  for (const Lattice& l : lattices_along(nfp, y, reach, EDGE_SECONDS, std::span<const IntPoint>(&minus_x, 1)))
    found.push_back(l);
  return found;
}

std::vector<IntPoint> _lattice_points(const Lattice& lattice, const Paths& region,
                                      const std::function<bool(const IntPoint&)>& keep) {
  std::vector<IntPoint> best;
  for (std::vector<IntPoint>& pts : _lattice_phases(lattice, region, keep))
    if (pts.size() > best.size()) best = std::move(pts);
  return best;
}

std::vector<std::vector<IntPoint>> _lattice_phases(const Lattice& lattice, const Paths& region,
                                                   const std::function<bool(const IntPoint&)>& keep) {
  std::vector<std::vector<IntPoint>> phases;
  if (region.empty() || lattice.cell <= 0) return phases;
  Bounds rb{std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::min(),
            std::numeric_limits<cInt>::min()};
  for (const Path& p : region)
    for (const IntPoint& q : p) {
      rb.min_x = std::min(rb.min_x, q.X);
      rb.min_y = std::min(rb.min_y, q.Y);
      rb.max_x = std::max(rb.max_x, q.X);
      rb.max_y = std::max(rb.max_y, q.Y);
    }
  const double ax = static_cast<double>(lattice.v1.X), ay = static_cast<double>(lattice.v1.Y);
  const double bx = static_cast<double>(lattice.v2.X), by = static_cast<double>(lattice.v2.Y);
  const double det = ax * by - ay * bx;
  if (det == 0) return phases;
  // Phases of the lattice against the region: its corner and fractions of each vector from there.
  constexpr int PHASES = 8;
  for (int pa = 0; pa < PHASES; ++pa)
    for (int pb = 0; pb < PHASES; ++pb) {
      const double ox = static_cast<double>(rb.min_x) + (ax * pa + bx * pb) / PHASES;
      const double oy = static_cast<double>(rb.min_y) + (ay * pa + by * pb) / PHASES;
      // The range of (k, l) whose points can lie in the region's box.
      double kmin = 1e300, kmax = -1e300, lmin = 1e300, lmax = -1e300;
      for (const double cx : {static_cast<double>(rb.min_x), static_cast<double>(rb.max_x)})
        for (const double cy : {static_cast<double>(rb.min_y), static_cast<double>(rb.max_y)}) {
          const double dx = cx - ox, dy = cy - oy;
          const double k = (dx * by - dy * bx) / det, l = (ax * dy - ay * dx) / det;
          kmin = std::min(kmin, k), kmax = std::max(kmax, k), lmin = std::min(lmin, l), lmax = std::max(lmax, l);
        }
      if ((kmax - kmin) * (lmax - lmin) > 4e6) return phases;
      std::vector<IntPoint> pts;
      for (long l = static_cast<long>(std::floor(lmin)); l <= static_cast<long>(std::ceil(lmax)); ++l)
        for (long k = static_cast<long>(std::floor(kmin)); k <= static_cast<long>(std::ceil(kmax)); ++k) {
          const IntPoint p{
              static_cast<cInt>(std::llround(ox + ax * static_cast<double>(k) + bx * static_cast<double>(l))),
              static_cast<cInt>(std::llround(oy + ay * static_cast<double>(k) + by * static_cast<double>(l)))};
          if (p.X < rb.min_x || p.X > rb.max_x || p.Y < rb.min_y || p.Y > rb.max_y) continue;
          if (inside_or_on_region(region, p) && (!keep || keep(p))) pts.push_back(p);
        }
      phases.push_back(std::move(pts));
    }
  return phases;
}

std::vector<LatticeFill> Engine::lattice_fills(const Genome& base, size_t threads, const StopFn& stop) {
  // Copies of each type, in the order the baseline handles them.
  std::vector<size_t> count(types_.size(), 0), first(types_.size(), SIZE_MAX), type_order;
  for (size_t part : decode_order(base)) {
    if (!geoms_[part].fits) continue;
    const size_t type = geoms_[part].type;
    if (count[type]++ == 0) type_order.push_back(type), first[type] = part;
  }
  // A sheet of a lattice holds fewer copies than the sheet's area over the outline's: outlines with too few
  // copies for that are not searched.
  const double sheet_area = std::fabs(ClipperLib::Area(sheet_)) / (SCALE * SCALE);
  std::erase_if(type_order, [&](size_t type) {
    return count[type] < LATTICE_MIN_COPIES ||
           static_cast<double>(count[type]) * geoms_[first[type]].area_mm2 < MIN_SHEET_SHARE * sheet_area;
  });
  std::vector<LatticeFill> fills(type_order.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < type_order.size(); i = next++) {
      const size_t type = type_order[i], part = first[type];
      LatticeFill fill{type, -1, {}, {}, {}};
      for (int r = 0; r < rotation_count_ && !(stop && stop()); ++r) {
        if (!geoms_[part].rots[r].fits_sheet) continue;
        const auto self = nfp(part, r, part, r);
        // Lattices nearly as dense may hold more on the sheet: rows along its edges lose less at them.
        std::vector<Lattice> tried = _dense_lattices(*self, LATTICE_SLACK, stop);
        const std::vector<Lattice> edges = _edge_lattices(*self);
        tried.insert(tried.end(), edges.begin(), edges.end());
        for (const Lattice& lattice : tried) {
          std::vector<IntPoint> pts = _lattice_points(lattice, geoms_[part].rots[r].sheet_ifp);
          if (pts.size() > fill.points.size())
            fill.points = std::move(pts), fill.rot = r, fill.lattice = lattice, fill.alternatives = edges;
        }
      }
      fills[i] = std::move(fill);
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < std::min(threads, type_order.size()); ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (stop && stop()) return {};
  // Only outlines with at least a sheet of copies: fewer fill gaps better one by one.
  std::erase_if(
      fills, [&](const LatticeFill& f) { return f.rot < 0 || f.points.size() < 2 || count[f.type] < f.points.size(); });
  return fills;
}

std::vector<std::vector<size_t>> Engine::copies_by_type(const std::vector<size_t>& order) const {
  std::vector<std::vector<size_t>> copies(types_.size());
  for (size_t part : order)
    if (geoms_[part].fits) copies[geoms_[part].type].push_back(part);
  return copies;
}

bool Engine::place_the_rest(const Genome& base, const std::vector<size_t>& order, const std::vector<char>& taken,
                            const StopFn& stop, Layout& out) {
  const auto max_sheets = settings_.max_sheet_count();
  if (out.sheets.empty() || (max_sheets && static_cast<long long>(out.sheets.size()) > *max_sheets)) return false;
  std::vector<size_t> rest;
  for (size_t part : order)
    if (!taken[part]) rest.push_back(part);
  return decode_steps(base, rest, 0, true, stop, out, nullptr, nullptr);
}

bool Engine::lattice_layout(const Genome& base, std::span<const LatticeFill> fills, bool whole_sheets,
                            const StopFn& stop, Layout& out) {
  out = Layout{};
  const std::vector<size_t> order = decode_order(base);
  std::vector<char> taken(parts_.size(), 0);
  const std::vector<std::vector<size_t>> copies = copies_by_type(order);
  // Each outline's copies are taken in the baseline's order; `left` counts those not yet placed.
  std::vector<size_t> cursor(types_.size(), 0), left(types_.size(), 0);
  for (size_t t = 0; t < types_.size(); ++t) left[t] = copies[t].size();
  auto place = [&](SheetState& sheet, size_t type, int rot, const IntPoint& at) {
    const std::vector<size_t>& list = copies[type];
    while (taken[list[cursor[type]]]) ++cursor[type];
    const size_t part = list[cursor[type]];
    add_placed(sheet, part, rot, at, -1);
    taken[part] = 1;
    --left[type];
  };
  // Whether a copy of `part` in `rot` at p keeps clear of `placed`.
  auto clear_of = [&](const std::vector<Placed>& placed, size_t part, int rot, const IntPoint& p) {
    const Bounds& b = geoms_[part].rots[rot].bounds;
    for (const Placed& o : placed) {
      const Bounds& ob = geoms_[o.part].rots[o.rot].bounds;
      if (o.x + ob.max_x <= p.X + b.min_x || p.X + b.max_x <= o.x + ob.min_x || o.y + ob.max_y <= p.Y + b.min_y ||
          p.Y + b.max_y <= o.y + ob.min_y)
        continue;
      if (inside(*nfp(o.part, o.rot, part, rot), {p.X - o.x, p.Y - o.y})) return false;
    }
    return true;
  };
  auto by_key_of = [&](const RotGeom& g, std::vector<IntPoint>& pts) {
    std::stable_sort(pts.begin(), pts.end(),
                     [&](const IntPoint& a, const IntPoint& b) { return key_of(g, a.X, a.Y) < key_of(g, b.X, b.Y); });
  };
  // The positions of `g` whose outline lies wholly beyond `reach` along x or y.
  auto beyond = [](const RotGeom& g, cInt reach, bool along_x) {
    const cInt from = reach - (along_x ? g.bounds.min_x : g.bounds.min_y);
    const cInt big = std::numeric_limits<cInt>::max() / 4;
    const Path side = along_x ? Path{{from, -big}, {big, -big}, {big, big}, {from, big}}
                              : Path{{-big, from}, {big, from}, {big, big}, {-big, big}};
    ClipperLib::Clipper c;
    c.AddPaths(g.sheet_ifp, ClipperLib::ptSubject, true);
    c.AddPath(side, ClipperLib::ptClip, true);
    Paths region;
    c.Execute(ClipperLib::ctIntersection, region, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    return region;
  };
  // The most points in `region` that `keep` keeps of any of the fill's lattices (its own first).
  auto most_points = [](const LatticeFill& fill, const Paths& region,
                        const std::function<bool(const IntPoint&)>& keep) {
    std::vector<IntPoint> most = _lattice_points(fill.lattice, region, keep);
    for (const Lattice& l : fill.alternatives)
      if (std::vector<IntPoint> pts = _lattice_points(l, region, keep); pts.size() > most.size()) most = std::move(pts);
    return most;
  };
  // The most points of any of the fill's lattices clear of `placed`, in the phase that has the most; the
  // phases tried are fractions of the lattice, so lattices starting right beyond the placed parts' rows along
  // x and along y are tried too.
  auto room_for = [&](const LatticeFill& fill, const std::vector<Placed>& placed) {
    const size_t part = copies[fill.type].front();
    const RotGeom& g = geoms_[part].rots[fill.rot];
    std::vector<Paths> regions{g.sheet_ifp};
    if (!placed.empty()) {
      cInt far_x = std::numeric_limits<cInt>::min(), far_y = far_x;
      for (const Placed& o : placed) {
        far_x = std::max(far_x, o.x + geoms_[o.part].rots[o.rot].bounds.max_x);
        far_y = std::max(far_y, o.y + geoms_[o.part].rots[o.rot].bounds.max_y);
      }
      regions.push_back(beyond(g, far_x, true));
      regions.push_back(beyond(g, far_y, false));
    }
    std::vector<IntPoint> most;
    auto keep = [&](const IntPoint& p) { return clear_of(placed, part, fill.rot, p); };
    for (const Paths& region : regions)
      if (!region.empty())
        if (std::vector<IntPoint> pts = most_points(fill, region, keep); pts.size() > most.size())
          most = std::move(pts);
    return most;
  };
  // A whole sheet of one outline may hold more, counted in sheets of each outline's lattice, when its last
  // rows along an edge make room for rows of another's: rows of large parts leave a strip at the far edge
  // that smaller ones fill better. The other's copies go beyond the rows kept, so that no two can meet.
  struct Trade {
    std::vector<IntPoint> kept;
    const LatticeFill* with = nullptr;
    std::vector<IntPoint> points;
  };
  auto trade_rows = [&](const LatticeFill& fill, const std::vector<IntPoint>& points) {
    Trade best;
    double best_value = 1.0 + TRADE_GAIN;
    const RotGeom& g = geoms_[copies[fill.type].front()].rots[fill.rot];
    for (const bool along_x : {false, true}) {
      auto coord = [&](const IntPoint& p) { return along_x ? p.X : p.Y; };
      const cInt lo = along_x ? g.bounds.min_x : g.bounds.min_y, hi = along_x ? g.bounds.max_x : g.bounds.max_y;
      cInt far = std::numeric_limits<cInt>::min();
      for (const IntPoint& p : points) far = std::max(far, coord(p));
      size_t last = points.size();
      for (int k = 1; k <= TRADE_STEPS; ++k) {
        const double cut = static_cast<double>(far) - 0.5 * k * static_cast<double>(hi - lo);
        std::vector<IntPoint> kept;
        cInt reach = std::numeric_limits<cInt>::min();
        for (const IntPoint& p : points)
          if (static_cast<double>(coord(p)) <= cut) kept.push_back(p), reach = std::max(reach, coord(p) + hi);
        if (kept.empty() || kept.size() == last) continue;
        last = kept.size();
        const double kept_value = static_cast<double>(kept.size()) / static_cast<double>(points.size());
        for (const LatticeFill& other : fills) {
          if (other.type == fill.type || left[other.type] == 0) continue;
          const RotGeom& og = geoms_[copies[other.type].front()].rots[other.rot];
          const Paths region = beyond(og, reach, along_x);
          if (region.empty()) continue;
          std::vector<IntPoint> pts = most_points(other, region, nullptr);
          const size_t n = std::min(pts.size(), left[other.type]);
          const double value = kept_value + static_cast<double>(n) / static_cast<double>(other.points.size());
          if (value <= best_value) continue;
          by_key_of(og, pts);
          pts.resize(n);
          best = {kept, &other, std::move(pts)};
          best_value = value;
        }
      }
    }
    return best;
  };
  // The room found for the next fill on the last sheet while its copies there were chosen.
  std::optional<std::vector<IntPoint>> next_room;
  for (size_t fi = 0; fi < fills.size(); ++fi) {
    const LatticeFill& fill = fills[fi];
    const size_t type = fill.type;
    const size_t first = copies[type].front();
    const int rot = fill.rot;
    const RotGeom& g = geoms_[first].rots[rot];
    std::vector<IntPoint> points = fill.points;
    by_key_of(g, points);
    if (!whole_sheets && !out.sheets.empty() && left[type] > 0) {
      // The copies go on where the last outline's lattice ended, at the points free of its copies, in the
      // phase of the lattice that has the most of them.
      SheetState& sheet = out.sheets.back();
      if (stop && stop()) return false;
      std::vector<IntPoint> open = next_room ? std::move(*next_room) : room_for(fill, sheet.placed);
      by_key_of(g, open);
      for (const IntPoint& p : open) {
        if (left[type] == 0) break;
        place(sheet, type, rot, p);
      }
    }
    next_room.reset();
    // Then whole sheets of the lattice, and (unless only whole ones) a last one of what is left.
    while (left[type] > 0 && !(whole_sheets && left[type] < points.size())) {
      if (stop && stop()) return false;
      out.sheets.emplace_back();
      const Trade trade = left[type] >= points.size() ? trade_rows(fill, points) : Trade{};
      std::vector<IntPoint> mine = trade.with ? trade.kept : points;
      // A last sheet of fewer copies: rows from one edge, or the fill's order, whichever leaves the next
      // outline's lattice the most room.
      if (!whole_sheets && left[type] < points.size() && fi + 1 < fills.size()) {
        std::vector<IntPoint> chosen;
        for (int order_by = 0; order_by < 3; ++order_by) {
          std::vector<IntPoint> pts = points;
          if (order_by > 0)
            std::stable_sort(pts.begin(), pts.end(), [&](const IntPoint& a, const IntPoint& b) {
              return order_by == 1 ? std::pair(a.Y, a.X) < std::pair(b.Y, b.X)
                                   : std::pair(a.X, a.Y) < std::pair(b.X, b.Y);
            });
          pts.resize(left[type]);
          std::vector<Placed> placed;
          for (const IntPoint& p : pts) placed.push_back({first, rot, p.X, p.Y, -1});
          std::vector<IntPoint> room = room_for(fills[fi + 1], placed);
          if (chosen.empty() || room.size() > next_room->size()) next_room = std::move(room), chosen = std::move(pts);
        }
        mine = std::move(chosen);
      }
      for (size_t i = 0; i < mine.size() && left[type] > 0; ++i) place(out.sheets.back(), type, rot, mine[i]);
      if (trade.with)
        for (const IntPoint& p : trade.points) place(out.sheets.back(), trade.with->type, trade.with->rot, p);
    }
  }
  return place_the_rest(base, order, taken, stop, out);
}

namespace {

// Solves a x = b for the square matrix a (columns independent), by elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(b[c], b[p]);
    for (size_t r = 0; r < n; ++r)
      if (r != c && a[r][c] != 0) {
        const double f = a[r][c] / a[c][c];
        for (size_t q = c; q < n; ++q) a[r][q] -= f * a[c][q];
        b[r] -= f * b[c];
      }
  }
  for (size_t i = 0; i < n; ++i) b[i] /= a[i][i];
  return b;
}

// The copies of each fill on one kind of sheet.
using Counts = std::array<uint32_t, MIX_FILLS>;

// What a kind of sheet is worth at the copies' prices.
double worth_at(const std::vector<double>& price, const Counts& counts) {
  double v = 0;
  for (size_t i = 0; i < price.size(); ++i) v += price[i] * static_cast<double>(counts[i]);
  return v;
}

struct CountsHash {
  size_t operator()(const Counts& c) const {
    size_t h = 0;
    for (const uint32_t v : c) h = h * 1000003u ^ v;
    return h;
  }
};

// The linear programme: the fewest sheets, in fractions, of the kinds that hold `need` copies of each fill,
// by the revised simplex from the kinds `alone` (a sheet of each fill by itself), a kind entering while it is
// worth more than a sheet at the copies' prices. Its sheets, its kinds (`basis`) with how many of each (`x`),
// and the prices: no kind is worth more than a sheet at them.
struct Programme {
  double sheets = 0;
  std::vector<size_t> basis;
  std::vector<double> x, price;
};

Programme least_sheets(const std::vector<Counts>& kinds, const std::vector<size_t>& alone,
                       const std::vector<double>& need) {
  const size_t n = need.size();
  Programme p{0, alone, {}, {}};
  std::vector<std::vector<double>> m(n, std::vector<double>(n)), mt = m;
  for (int iteration = 0; iteration < 100; ++iteration) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) m[i][j] = mt[j][i] = static_cast<double>(kinds[p.basis[j]][i]);
    p.x = solve(m, need);
    p.price = solve(mt, std::vector<double>(n, 1.0));
    size_t entering = SIZE_MAX;
    double most = 1.0 + 1e-9;
    for (size_t k = 0; k < kinds.size(); ++k)
      if (const double v = worth_at(p.price, kinds[k]); v > most) most = v, entering = k;
    if (entering == SIZE_MAX) break;
    const std::vector<double> d = solve(m, std::vector<double>(kinds[entering].begin(), kinds[entering].begin() + n));
    size_t leaving = n;
    for (size_t i = 0; i < n; ++i)
      if (d[i] > 1e-9 && (leaving == n || p.x[i] / d[i] < p.x[leaving] / d[leaving])) leaving = i;
    if (leaving == n) break;
    p.basis[leaving] = entering;
  }
  for (const double v : p.x) p.sheets += v;
  return p;
}

// The fewest whole sheets the programme allows that hold `need`: the kind of each, or nothing when the search
// finds none within its steps (or `stop` ends it). A sheet of a kind costs its loss, a sheet less what it
// holds of the copies left at the programme's prices, and the losses of a plan cannot pass what its sheets
// have over the programme's.
std::optional<std::vector<size_t>> whole_sheets(const std::vector<Counts>& kinds, const Programme& root,
                                                const std::vector<double>& need, const StopFn& stop) {
  const size_t n = need.size();
  const long sheets = static_cast<long>(std::ceil(root.sheets - 1e-6));
  const double slack = static_cast<double>(sheets) - root.sheets;
  auto worth = [&](size_t k) { return worth_at(root.price, kinds[k]); };
  // The kinds worth nearly a sheet, those that another holds as many of each fill as left out (that one is
  // worth as much at least, so it comes first); worth most first.
  std::vector<size_t> tried;
  for (size_t k = 0; k < kinds.size(); ++k)
    if (worth(k) >= 1.0 - slack - 1e-9) tried.push_back(k);
  std::stable_sort(tried.begin(), tried.end(), [&](size_t a, size_t b) { return worth(a) > worth(b); });
  std::vector<size_t> kept;
  for (size_t t = 0; t < tried.size() && kept.size() < MIX_KINDS; ++t) {
    if ((t & 1023) == 0 && stop && stop()) return std::nullopt;
    const Counts& c = kinds[tried[t]];
    if (std::none_of(kept.begin(), kept.end(), [&](size_t k) {
          for (size_t i = 0; i < n; ++i)
            if (kinds[k][i] < c[i]) return false;
          return true;
        }))
      kept.push_back(tried[t]);
  }
  std::vector<size_t> plan;
  long steps = 0;
  bool ended = false;
  std::unordered_set<std::string> seen;
  // Sheets for the copies `left`, each of a kind in `open` (those the sheet before could be: a kind's loss
  // only grows as copies are taken). The next sheet holds the fill that the fewest kinds left hold.
  std::function<bool(const std::vector<long>&, const std::vector<size_t>&)> search =
      [&](const std::vector<long>& left, const std::vector<size_t>& open) {
        if (std::all_of(left.begin(), left.end(), [](long v) { return v == 0; })) return true;
        steps += static_cast<long>(open.size());
        if (steps > MIX_STEPS || (stop && stop())) ended = true;
        if (ended || plan.size() >= static_cast<size_t>(sheets)) return false;
        double left_worth = 0;
        for (size_t i = 0; i < n; ++i) left_worth += root.price[i] * static_cast<double>(left[i]);
        const double spare = static_cast<double>(sheets - static_cast<long>(plan.size())) - left_worth + 1e-9;
        if (spare < 0) return false;
        std::vector<long> state = left;
        state.push_back(static_cast<long>(plan.size()));
        if (!seen.emplace(reinterpret_cast<const char*>(state.data()), state.size() * sizeof(long)).second)
          return false;
        std::vector<size_t> may_be, holders(n, 0);
        for (const size_t k : open) {
          double useful = 0;
          for (size_t f = 0; f < n; ++f)
            useful += root.price[f] * static_cast<double>(std::min<long>(left[f], static_cast<long>(kinds[k][f])));
          if (1.0 - useful > spare) continue;
          may_be.push_back(k);
          for (size_t f = 0; f < n; ++f)
            if (left[f] > 0 && kinds[k][f] > 0) ++holders[f];
        }
        size_t fill = n;
        for (size_t f = 0; f < n; ++f)
          if (left[f] > 0 && (fill == n || holders[f] < holders[fill])) fill = f;
        std::vector<long> next(n);
        for (const size_t k : may_be) {
          if (kinds[k][fill] == 0) continue;
          for (size_t f = 0; f < n; ++f) next[f] = std::max<long>(0, left[f] - static_cast<long>(kinds[k][f]));
          plan.push_back(k);
          if (search(next, may_be)) return true;
          plan.pop_back();
          if (ended) return false;
        }
        return false;
      };
  // The search starts from the programme's sheets, each of its kinds as many as it holds whole or one fewer:
  // fewer of fewer kinds first, and of those whose fraction of a sheet left over is least (a sheet and a
  // little of a kind leave more ways to fill than a little).
  std::vector<size_t> fewers(size_t{1} << n);
  std::iota(fewers.begin(), fewers.end(), 0);
  auto over = [&](size_t fewer) {
    double v = 0;
    for (size_t i = 0; i < n; ++i)
      if ((fewer >> i) & 1) v += root.x[i] - std::floor(root.x[i] + 1e-9);
    return v;
  };
  std::stable_sort(fewers.begin(), fewers.end(), [&](size_t a, size_t b) {
    return std::popcount(a) != std::popcount(b) ? std::popcount(a) < std::popcount(b) : over(a) < over(b);
  });
  for (const size_t fewer : fewers) {
    bool none_whole = false;  // one fewer of a kind of which there is no whole sheet is the same start
    for (size_t i = 0; i < n; ++i) none_whole |= ((fewer >> i) & 1) && root.x[i] < 1.0 - 1e-9;
    if (none_whole) continue;
    plan.clear();
    seen.clear();
    ended = false;
    std::vector<long> left(n);
    for (size_t f = 0; f < n; ++f) left[f] = static_cast<long>(need[f]);
    for (size_t i = 0; i < n; ++i) {
      const long whole = static_cast<long>(std::floor(root.x[i] + 1e-9)) - static_cast<long>((fewer >> i) & 1);
      for (long w = 0; w < whole; ++w) {
        plan.push_back(root.basis[i]);
        for (size_t f = 0; f < n; ++f)
          left[f] = std::max<long>(0, left[f] - static_cast<long>(kinds[root.basis[i]][f]));
      }
    }
    if (plan.size() <= static_cast<size_t>(sheets) && search(left, kept)) return plan;
    if (steps > MIX_STEPS || (stop && stop())) break;
  }
  return std::nullopt;
}

}  // namespace

bool Engine::mixed_layout(const Genome& base, std::span<const LatticeFill> fills, const StopFn& stop, Layout& out) {
  out = Layout{};
  const size_t n = fills.size();
  if (n < 2 || n > MIX_FILLS) return false;
  const std::vector<size_t> order = decode_order(base);
  const std::vector<std::vector<size_t>> copies = copies_by_type(order);
  auto geom = [&](size_t f) -> const RotGeom& { return geoms_[copies[fills[f].type].front()].rots[fills[f].rot]; };
  // A strip of a fill's copies across the sheet from its edge, along one axis (0: y, 1: x): for each count,
  // the shortest strip that holds that many in one of the fill's lattices and phases (the copies that end
  // nearest the edge), where no shorter strip holds as many.
  struct Step {
    cInt length;
    size_t count, phase;
  };
  const cInt edge[2] = {sheet_bounds_.min_y, sheet_bounds_.min_x};
  const cInt sheet_length[2] = {sheet_bounds_.max_y - sheet_bounds_.min_y, sheet_bounds_.max_x - sheet_bounds_.min_x};
  std::vector<std::vector<std::vector<IntPoint>>> phases(n);
  std::vector<std::array<std::vector<Step>, 2>> steps(n);
  auto end_of = [&](size_t f, int axis, const IntPoint& p) {
    return (axis ? p.X + geom(f).bounds.max_x : p.Y + geom(f).bounds.max_y) - edge[axis];
  };
  for (size_t f = 0; f < n; ++f) {
    if (stop && stop()) return false;
    std::vector<Lattice> lattices{fills[f].lattice};
    lattices.insert(lattices.end(), fills[f].alternatives.begin(), fills[f].alternatives.end());
    for (const Lattice& l : lattices)
      for (std::vector<IntPoint>& pts : _lattice_phases(l, geom(f).sheet_ifp))
        if (!pts.empty()) phases[f].push_back(std::move(pts));
    for (int axis = 0; axis < 2; ++axis) {
      std::map<size_t, std::pair<cInt, size_t>> shortest;  // count -> length, phase
      for (size_t ph = 0; ph < phases[f].size(); ++ph) {
        std::vector<cInt> ends;
        for (const IntPoint& p : phases[f][ph]) ends.push_back(end_of(f, axis, p));
        std::sort(ends.begin(), ends.end());
        for (size_t c = 1; c <= ends.size(); ++c)
          if (auto it = shortest.find(c); it == shortest.end() || it->second.first > ends[c - 1])
            shortest[c] = {ends[c - 1], ph};
      }
      std::vector<Step>& st = steps[f][axis];
      for (auto it = shortest.rbegin(); it != shortest.rend(); ++it)
        if (st.empty() || it->second.first < st.back().length)
          st.push_back({it->second.first, it->first, it->second.second});
      std::reverse(st.begin(), st.end());
    }
  }
  // The step of the most a strip of `length` holds, or -1.
  auto longest_within = [&](size_t f, int axis, cInt length) {
    const std::vector<Step>& st = steps[f][axis];
    const auto it = std::upper_bound(st.begin(), st.end(), length, [](cInt v, const Step& s) { return v < s.length; });
    return static_cast<long>(it - st.begin()) - 1;
  };
  // Every kind of sheet of one to three strips of different fills along one axis, the last as long as the
  // sheet allows: one for each set of counts (hundreds of thousands for the most fills: kept small).
  struct Kind {
    uint32_t axis = 0, strip_count = 0;
    std::array<std::pair<uint32_t, uint32_t>, 3> strips{};  // fill, step
  };
  std::unordered_map<Counts, Kind, CountsHash> by_counts;
  auto add_kind = [&](int axis, std::initializer_list<std::pair<size_t, size_t>> strips) {
    Counts counts{};
    Kind kind{static_cast<uint32_t>(axis), 0, {}};
    for (const auto& [f, s] : strips) {
      counts[f] += static_cast<uint32_t>(steps[f][axis][s].count);
      kind.strips[kind.strip_count++] = {static_cast<uint32_t>(f), static_cast<uint32_t>(s)};
    }
    by_counts.try_emplace(counts, kind);
  };
  for (int axis = 0; axis < 2; ++axis) {
    const cInt length = sheet_length[axis];
    for (size_t a = 0; a < n; ++a) {
      if (stop && stop()) return false;
      for (size_t sa = 0; sa < steps[a][axis].size(); ++sa) {
        const cInt la = steps[a][axis][sa].length;
        if (la > length) break;
        add_kind(axis, {{a, sa}});
        for (size_t b = 0; b < n; ++b) {
          if (b == a) continue;
          if (const long sb = longest_within(b, axis, length - la); sb >= 0)
            add_kind(axis, {{a, sa}, {b, static_cast<size_t>(sb)}});
          for (size_t sb = 0; sb < steps[b][axis].size(); ++sb) {
            const cInt lb = steps[b][axis][sb].length;
            if (la + lb > length) break;
            for (size_t c = 0; c < n; ++c)
              if (c != a && c != b)
                if (const long sc = longest_within(c, axis, length - la - lb); sc >= 0)
                  add_kind(axis, {{a, sa}, {b, sb}, {c, static_cast<size_t>(sc)}});
          }
        }
      }
    }
  }
  // In the order of their counts, so that the plan does not hang on the table's.
  std::vector<std::pair<Counts, Kind>> sorted(by_counts.begin(), by_counts.end());
  by_counts = {};
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Counts> kinds;
  std::vector<Kind> kind_of;
  kinds.reserve(sorted.size());
  kind_of.reserve(sorted.size());
  std::vector<size_t> alone(n, SIZE_MAX);
  for (const auto& [counts, kind] : sorted) {
    if (kind.strip_count == 1) {
      const size_t f = kind.strips[0].first;
      if (alone[f] == SIZE_MAX || kinds[alone[f]][f] < counts[f]) alone[f] = kinds.size();
    }
    kinds.push_back(counts);
    kind_of.push_back(kind);
  }
  sorted = {};
  if (std::count(alone.begin(), alone.end(), SIZE_MAX) > 0 || (stop && stop())) return false;
  std::vector<double> need(n);
  for (size_t f = 0; f < n; ++f) need[f] = static_cast<double>(copies[fills[f].type].size());
  const std::optional<std::vector<size_t>> plan = whole_sheets(kinds, least_sheets(kinds, alone, need), need, stop);
  if (!plan) return false;
  // The plan's sheets in turn, each strip's copies moved along the axis to where the strips before it end.
  std::vector<char> taken(parts_.size(), 0);
  std::vector<size_t> cursor(n, 0);
  for (const size_t k : *plan) {
    const Kind& kind = kind_of[k];
    out.sheets.emplace_back();
    cInt shift = 0;
    for (uint32_t i = 0; i < kind.strip_count; ++i) {
      const size_t f = kind.strips[i].first, s = kind.strips[i].second;
      const Step& step = steps[f][kind.axis][s];
      std::vector<IntPoint> pts = phases[f][step.phase];
      std::stable_sort(pts.begin(), pts.end(), [&](const IntPoint& a, const IntPoint& b) {
        return end_of(f, kind.axis, a) < end_of(f, kind.axis, b);
      });
      pts.resize(step.count);
      const std::vector<size_t>& list = copies[fills[f].type];
      for (IntPoint p : pts) {
        if (cursor[f] >= list.size()) break;
        (kind.axis ? p.X : p.Y) += shift;
        // A sheet other than a rectangle may not hold the strip moved along it.
        if (!inside_or_on_region(geom(f).sheet_ifp, p)) continue;
        add_placed(out.sheets.back(), list[cursor[f]], fills[f].rot, p, -1);
        taken[list[cursor[f]++]] = 1;
      }
      shift += step.length;
    }
    if (out.sheets.back().placed.empty()) out.sheets.pop_back();
  }
  return place_the_rest(base, order, taken, stop, out);
}

}  // namespace movra::service::nesting
