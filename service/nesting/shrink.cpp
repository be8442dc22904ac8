// The length-shrinking phase: the last sheet's usable length is cut a little, the parts that then overlap
// move by local moves that lower a weighted overlap (over the cached no-fit polygons), and the shorter
// length is kept once nothing overlaps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_map>

#include "service/nesting/nest_internal.hpp"

namespace movra::service::nesting {

namespace {

// How deep `pt` lies inside the region: 0 outside or on its outline, else the distance to its outline, and
// in `exit` (when given) the nearest point of the outline.
double depth_in(const Paths& region, const IntPoint& pt, IntPoint* exit = nullptr) {
  if (region.size() == 1) {
    // One outline is the region's outer one.
    if (ClipperLib::PointInPolygon(pt, region[0]) != 1) return 0.0;
  } else {
    int winding = 0;
    for (const Path& p : region) {
      const int r = ClipperLib::PointInPolygon(pt, p);
      if (r == -1) return 0.0;
      if (r == 1) winding += ClipperLib::Orientation(p) ? 1 : -1;
    }
    if (winding <= 0) return 0.0;
  }
  double best = std::numeric_limits<double>::infinity();
  const double px = static_cast<double>(pt.X), py = static_cast<double>(pt.Y);
  for (const Path& p : region)
    for (size_t k = 0; k < p.size(); ++k) {
      const IntPoint& a = p[k];
      const IntPoint& b = p[k + 1 < p.size() ? k + 1 : 0];
      const double ax = static_cast<double>(a.X), ay = static_cast<double>(a.Y);
      const double dx = static_cast<double>(b.X) - ax, dy = static_cast<double>(b.Y) - ay;
      const double len2 = dx * dx + dy * dy;
      double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0;
      t = std::clamp(t, 0.0, 1.0);
      const double ex = ax + t * dx - px, ey = ay + t * dy - py, d2 = ex * ex + ey * ey;
      if (d2 < best) {
        best = d2;
        if (exit) {
          // A little past the outline, so the point lies outside.
          const double len = std::max(std::sqrt(d2), 1e-9);
          *exit = {static_cast<cInt>(std::llround(px + ex * (1.0 + 2.0 / len))),
                   static_cast<cInt>(std::llround(py + ey * (1.0 + 2.0 / len)))};
        }
      }
    }
  best = std::sqrt(best);
  // At least a unit: a point inside is never free.
  return std::max(best, 1.0);
}

// Where the region's outline crosses the line through `pt` along x (`along_x`) or along y: the other
// coordinate of each crossing, appended to `out`.
void crossings(const Paths& region, const IntPoint& pt, bool along_x, std::vector<cInt>& out) {
  for (const Path& p : region)
    for (size_t k = 0; k < p.size(); ++k) {
      const IntPoint& a = p[k];
      const IntPoint& b = p[k + 1 < p.size() ? k + 1 : 0];
      const cInt av = along_x ? a.Y : a.X, bv = along_x ? b.Y : b.X, v = along_x ? pt.Y : pt.X;
      if ((av < v) == (bv < v) || av == bv) continue;
      const double t = static_cast<double>(v - av) / static_cast<double>(bv - av);
      const double au = static_cast<double>(along_x ? a.X : a.Y), bu = static_cast<double>(along_x ? b.X : b.Y);
      out.push_back(static_cast<cInt>(std::llround(au + t * (bu - au))));
    }
}

// Penetration below this many units is rounding of the no-fit polygons' vertices, not overlap: the outlines
// still keep the gap less a few hundredths of a micrometre.
constexpr double TOUCH = 3.0;
// A strike ends after this many passes over the overlapping parts without a lower overlap; an attempt at a
// length gives up after this many strikes, each restarting from the least overlap it had found.
constexpr int PASSES_WITHOUT_GAIN = 40;
constexpr int STRIKES = 4;
// Pair weights: a pair still overlapping after a pass weighs between these factors more (by its share of
// the deepest overlap); the others decay back towards 1.
constexpr double WEIGHT_LOW = 1.2, WEIGHT_HIGH = 2.0, WEIGHT_DECAY = 0.95;
// Samples per move: across the whole room and around the part's place.
constexpr int WIDE_SAMPLES = 12, NEAR_SAMPLES = 12;
// Steps of the length: the first, and the least after failures.
constexpr double FIRST_STEP = 0.01, MIN_STEP = 0.0005;
// A separation moves at most this many parts: every move weighs each part against all others. On a sheet of
// more, it works in a window of the sheet; the parts reaching into the window stand still around it.
constexpr size_t MAX_PARTS = 400;
// Parts that may move in one window when a part is let into a sheet of more than twice as many (a window
// fails sooner than the whole sheet), and at the end of a last sheet of more than MAX_PARTS when its length is
// cut.
constexpr size_t WINDOW_PARTS = 120, TAIL_PARTS = 200;
// Parts that may move in the windows first tried when parts are let into a sheet of more than twice as many,
// how many such windows are tried, and the passes each separation there may make: most parts go in within a
// few passes, and one that makes no room soon seldom does later (it may take a minute to give up under load),
// where the next window or the whole sheet may.
constexpr size_t SMALL_WINDOW_PARTS = 30, SMALL_WINDOWS = 2, SMALL_WINDOW_PASSES = 40;
// A part of the last sheet with no free position on any other sheet is offered to at most this many, those
// with the most free area, whose parts move apart for it.
constexpr size_t FILL_SHEETS = 3;
// How long the search of a free position on one sheet for one part of the last sheet may take: a safety net, the
// search of a crowded sheet of detailed outlines takes a fraction of it.
constexpr auto FREE_SEARCH = std::chrono::milliseconds(300);

}  // namespace

// Moves the parts of one sheet apart within a shortened length by guided local search over the penetration
// depths that the cached no-fit polygons give. Each pass moves every overlapping part: to a free position
// when its free region (the room less every other part's no-fit polygon) has one, else to the best of
// sampled positions (across the room, near its place, out of each overlap the shortest way, in every
// rotation) refined by coordinate descent, or into the place of a part it overlaps, that part taking its
// place; then the pairs still overlapping weigh more.
class Separator {
 public:
  // The first `movable` items move, within `window` (their collision boxes) when one is given; the others
  // stand still.
  Separator(Engine& engine, std::vector<ShrinkItem> items, uint64_t seed, size_t movable = SIZE_MAX,
            std::optional<Bounds> window = std::nullopt)
      : e_(engine),
        items_(std::move(items)),
        n_(items_.size()),
        m_(std::min(movable, n_)),
        window_(window),
        weight_(n_ * n_, 1.0),
        depth_(n_ * n_, 0.0),
        rng_(seed) {
    const size_t kinds = e_.types_.size() * static_cast<size_t>(e_.rotation_count_);
    if (kinds <= 512) nfps_.resize(kinds * kinds);
  }

  const std::vector<ShrinkItem>& items() const { return items_; }

  // True when every part has a place within `limit` of the sheet's start and none overlaps another.
  // With `squeeze` the parts first move towards the start in proportion to their distance from it, so the
  // overlap spreads over the whole length instead of gathering at its end.
  // With `max_passes` it gives up after that many passes over the overlapping parts.
  bool attempt(cInt limit, const StopFn& stop, size_t swaps = 0, bool squeeze = false, size_t max_passes = 0) {
    stop_ = &stop;
    max_passes_ = max_passes;
    passes_ = 0;
    const bool ok = attempt_steps(limit, stop, swaps, squeeze);
    stop_ = nullptr;
    return ok;
  }
  bool attempt_steps(cInt limit, const StopFn& stop, size_t swaps, bool squeeze) {
    if (squeeze) {
      // In a window, towards the window's start: the parts before it stand still.
      const cInt base = window_ ? (e_.vertical_ ? window_->min_x : window_->min_y) : lead0();
      const double ratio = static_cast<double>(lead0() + limit - base) /
                           static_cast<double>(std::max<cInt>(1, lead0() + used_length() - base));
      for (size_t i = 0; i < m_; ++i) {
        cInt& lead = e_.vertical_ ? items_[i].x : items_[i].y;
        lead = base + static_cast<cInt>(std::llround(static_cast<double>(lead - base) * ratio));
      }
    }
    limit_ = limit;
    for (size_t k = 0; k < swaps; ++k) disrupt();
    std::fill(weight_.begin(), weight_.end(), 1.0);
    for (size_t i = 0; i < m_; ++i) {
      ShrinkItem& it = items_[i];
      Bounds b{};
      if (!room(it.part, it.rot, b)) {
        // This rotation no longer fits in the length: another one must.
        bool any = false;
        for (int r = 0; r < e_.rotation_count_ && !any; ++r)
          if (room(it.part, r, b)) {
            it.rot = r;
            any = true;
          }
        if (!any) return false;
      }
      it.x = std::clamp(it.x, b.min_x, b.max_x);
      it.y = std::clamp(it.y, b.min_y, b.max_y);
    }
    refresh_all();
    if (stop()) return false;
    double least = total();
    std::vector<ShrinkItem> least_items = items_;
    for (int strike = 0; strike < STRIKES; ++strike) {
      for (int stalled = 0; stalled < PASSES_WITHOUT_GAIN; ++stalled) {
        if (max_passes_ > 0 && passes_++ >= max_passes_) return false;
        std::vector<size_t> bad;
        for (size_t i = 0; i < m_; ++i)
          if (overlapping(i)) bad.push_back(i);
        if (bad.empty()) return true;
        std::shuffle(bad.begin(), bad.end(), rng_);
        for (size_t i : bad) {
          if (stop()) return false;
          if (overlapping(i)) move(i);
        }
        const double now = total();
        if (now <= 0) return true;
        if (now < least * 0.99) {
          least = now;
          least_items = items_;
          stalled = 0;
        }
        reweigh();
      }
      // The weights stay: from the least overlap, the pairs that kept overlapping are pulled apart first.
      items_ = least_items;
      refresh_all();
      if (stop()) return false;
    }
    return false;
  }

  // Swaps two parts of different outlines, one of them among the larger half, by their boxes' corners:
  // a start from which the separation finds other arrangements.
  void disrupt() {
    if (m_ < 2) return;
    std::vector<size_t> by_area(m_);
    std::iota(by_area.begin(), by_area.end(), 0);
    std::sort(by_area.begin(), by_area.end(), [&](size_t a, size_t b) {
      return e_.geoms_[items_[a].part].area_mm2 > e_.geoms_[items_[b].part].area_mm2;
    });
    for (int tries = 0; tries < 16; ++tries) {
      const size_t i = by_area[rng_() % std::max<size_t>(1, m_ / 2)], j = rng_() % m_;
      if (e_.geoms_[items_[i].part].type == e_.geoms_[items_[j].part].type) continue;
      auto a = at_corner_of(items_[i], items_[j]);
      auto b = at_corner_of(items_[j], items_[i]);
      if (!a || !b) continue;
      items_[i] = *a;
      items_[j] = *b;
      return;
    }
  }

  // Slides each part, the nearest to the sheet's start first, towards the start along the fill direction
  // until it touches another part or the sheet; the layout has no overlap before and after.
  void compact(cInt limit) {
    limit_ = limit;
    refresh_all();
    const bool along_x = e_.vertical_;
    std::vector<size_t> order(m_);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return (along_x ? items_[a].x : items_[a].y) < (along_x ? items_[b].x : items_[b].y);
    });
    std::vector<cInt> stops;
    for (size_t i : order) {
      ShrinkItem& it = items_[i];
      Bounds r{};
      if (!room(it.part, it.rot, r)) continue;
      const cInt here = along_x ? it.x : it.y;
      cInt to = along_x ? r.min_x : r.min_y;
      const Bounds& g = e_.geoms_[it.part].rots[it.rot].bounds;
      for (size_t j = 0; j < n_; ++j) {
        if (j == i) continue;
        const ShrinkItem& o = items_[j];
        const Bounds& ob = e_.geoms_[o.part].rots[o.rot].bounds;
        // Only parts beside its sweep towards the start.
        if (along_x ? (it.y + g.max_y <= o.y + ob.min_y || o.y + ob.max_y <= it.y + g.min_y ||
                       o.x + ob.min_x >= it.x + g.max_x)
                    : (it.x + g.max_x <= o.x + ob.min_x || o.x + ob.max_x <= it.x + g.min_x ||
                       o.y + ob.min_y >= it.y + g.max_y))
          continue;
        stops.clear();
        crossings(nfp(o.part, o.rot, it.part, it.rot), {it.x - o.x, it.y - o.y}, along_x, stops);
        for (cInt v : stops) {
          const cInt at = v + (along_x ? o.x : o.y);
          if (at <= here) to = std::max(to, std::min(here, at + 2));
        }
      }
      if (to >= here) continue;
      ShrinkItem moved = it;
      (along_x ? moved.x : moved.y) = to;
      if (cost(i, moved) <= 0) place(i, moved);
    }
  }

  cInt used_length() const { return length_of(e_, items_); }

  static cInt length_of(const Engine& e, const std::vector<ShrinkItem>& items) {
    const cInt lead0 = e.vertical_ ? e.sheet_bounds_.min_x : e.sheet_bounds_.min_y;
    cInt len = 0;
    for (const ShrinkItem& it : items) {
      const Bounds& ob = e.geoms_[it.part].rots[it.rot].outer_bounds;
      len = std::max(len, (e.vertical_ ? it.x + ob.max_x : it.y + ob.max_y) - lead0);
    }
    return len;
  }

 private:
  cInt lead0() const { return e_.vertical_ ? e_.sheet_bounds_.min_x : e_.sheet_bounds_.min_y; }

  // Positions of (part, rot) that keep it on the sheet within the limit.
  bool room(size_t part, int rot, Bounds& out) const {
    const RotGeom& g = e_.geoms_[part].rots[rot];
    if (!g.fits_sheet) return false;
    out = g.sheet_ifp_bounds;
    cInt& hi = e_.vertical_ ? out.max_x : out.max_y;
    hi = std::min(hi, lead0() + limit_ - (e_.vertical_ ? g.outer_bounds.max_x : g.outer_bounds.max_y));
    if (window_) {
      out.min_x = std::max(out.min_x, window_->min_x - g.bounds.min_x);
      out.min_y = std::max(out.min_y, window_->min_y - g.bounds.min_y);
      out.max_x = std::min(out.max_x, window_->max_x - g.bounds.max_x);
      out.max_y = std::min(out.max_y, window_->max_y - g.bounds.max_y);
    }
    return out.min_x <= out.max_x && out.min_y <= out.max_y;
  }

  // The no-fit polygon of b (at (pb, rb)) around a (at (pa, ra)), from the engine's cache, held here too.
  const Paths& nfp(size_t pa, int ra, size_t pb, int rb) {
    const size_t r = static_cast<size_t>(e_.rotation_count_);
    const size_t k = (e_.geoms_[pa].type * r + static_cast<size_t>(ra)) * e_.types_.size() * r +
                     e_.geoms_[pb].type * r + static_cast<size_t>(rb);
    auto& held = nfps_.empty() ? more_nfps_[k] : nfps_[k];
    if (!held) held = e_.nfp(pa, ra, pb, rb);
    return *held;
  }

  static bool boxes_apart(const ShrinkItem& a, const Bounds& ab, const ShrinkItem& b, const Bounds& bb) {
    return a.x + ab.max_x <= b.x + bb.min_x || b.x + bb.max_x <= a.x + ab.min_x || a.y + ab.max_y <= b.y + bb.min_y ||
           b.y + bb.max_y <= a.y + ab.min_y;
  }

  // How deep `a` lies in `b`, 0 below the rounding.
  double depth(const ShrinkItem& a, const ShrinkItem& b, IntPoint* exit = nullptr) {
    const Bounds& ab = e_.geoms_[a.part].rots[a.rot].bounds;
    const Bounds& bb = e_.geoms_[b.part].rots[b.rot].bounds;
    if (boxes_apart(a, ab, b, bb)) return 0.0;
    const double d = depth_in(nfp(b.part, b.rot, a.part, a.rot), {a.x - b.x, a.y - b.y}, exit);
    return d <= TOUCH ? 0.0 : d;
  }

  void refresh(size_t i) {
    for (size_t j = 0; j < n_; ++j)
      if (j != i) depth_[i * n_ + j] = depth_[j * n_ + i] = depth(items_[i], items_[j]);
  }
  void refresh_all() {
    std::fill(depth_.begin(), depth_.end(), 0.0);
    // Parts that stand still were apart before and stay so. A stop leaves it unfinished: the attempt ends.
    for (size_t i = 0; i < m_ && !(i % 16 == 15 && stopped()); ++i)
      for (size_t j = i + 1; j < n_; ++j) depth_[i * n_ + j] = depth_[j * n_ + i] = depth(items_[i], items_[j]);
  }
  // Whether the running attempt's stop holds: the steps of one part's move ask between their parts.
  bool stopped() const { return stop_ && (*stop_)(); }
  bool overlapping(size_t i) const {
    for (size_t j = 0; j < n_; ++j)
      if (depth_[i * n_ + j] > 0) return true;
    return false;
  }
  double total() const {
    double sum = 0.0;
    for (size_t i = 0; i < n_; ++i)
      for (size_t j = i + 1; j < n_; ++j) sum += depth_[i * n_ + j];
    return sum;
  }

  void reweigh() {
    double deepest = 0.0;
    for (double d : depth_) deepest = std::max(deepest, d);
    for (size_t k = 0; k < depth_.size(); ++k)
      weight_[k] = depth_[k] > 0 ? weight_[k] * (WEIGHT_LOW + (WEIGHT_HIGH - WEIGHT_LOW) * depth_[k] / deepest)
                                 : std::max(1.0, weight_[k] * WEIGHT_DECAY);
  }

  // The weighted overlap of part i if it stood at `at`, leaving out `skip` (a part swapping with it).
  // The sum stops growing once it reaches `bound`: the caller only wants to know that it is no better.
  double cost(size_t i, const ShrinkItem& at, size_t skip = SIZE_MAX,
              double bound = std::numeric_limits<double>::infinity()) {
    double sum = 0.0;
    for (size_t j = 0; j < n_ && sum < bound; ++j)
      if (j != i && j != skip) sum += depth(at, items_[j]) * weight_[i * n_ + j];
    return sum;
  }

  // A position of part i in rotation `rot` within the room where it overlaps nothing, the nearest to its
  // place.
  bool free_position(size_t i, int rot, bool whole_room, ShrinkItem& out) {
    const ShrinkItem& it = items_[i];
    Bounds r{};
    if (!room(it.part, rot, r)) return false;
    if (!whole_room) {
      // Near its place only: few other parts can cut that window.
      const Bounds& own = e_.geoms_[it.part].rots[rot].bounds;
      const cInt reach = 3 * std::max(own.max_x - own.min_x, own.max_y - own.min_y) / 2;
      r = {std::max(r.min_x, it.x - reach), std::max(r.min_y, it.y - reach), std::min(r.max_x, it.x + reach),
           std::min(r.max_y, it.y + reach)};
      if (r.min_x > r.max_x || r.min_y > r.max_y) return false;
    }
    ClipperLib::Clipper c;
    c.AddPath(Path{{r.min_x, r.min_y}, {r.max_x, r.min_y}, {r.max_x, r.max_y}, {r.min_x, r.max_y}},
              ClipperLib::ptSubject, true);
    const Bounds& g = e_.geoms_[it.part].rots[rot].bounds;
    // Only what lies near the room can cut it: in a window of a crowded sheet, where clipping whole detailed
    // no-fit polygons takes much of a pass, they are cut to its box first. On a whole sheet they go in whole,
    // the search the strip instances were measured with.
    const Bounds cut{r.min_x - CUT_MARGIN, r.min_y - CUT_MARGIN, r.max_x + CUT_MARGIN, r.max_y + CUT_MARGIN};
    Path piece;
    for (size_t j = 0; j < n_; ++j) {
      if (j == i) continue;
      const ShrinkItem& o = items_[j];
      const Bounds& ob = e_.geoms_[o.part].rots[o.rot].bounds;
      if (o.x + ob.max_x - g.min_x < r.min_x || o.x + ob.min_x - g.max_x > r.max_x ||
          o.y + ob.max_y - g.min_y < r.min_y || o.y + ob.min_y - g.max_y > r.max_y)
        continue;
      for (const Path& p : nfp(o.part, o.rot, it.part, rot)) {
        if (window_ && p.size() >= CUT_POINTS) {
          _cut_to_box(p, o.x, o.y, cut, piece);
          if (!piece.empty()) c.AddPath(piece, ClipperLib::ptClip, true);
          continue;
        }
        c.AddPath(translated(p, o.x, o.y), ClipperLib::ptClip, true);
      }
    }
    Paths free;
    c.Execute(ClipperLib::ctDifference, free, ClipperLib::pftPositive, ClipperLib::pftPositive);
    double best = std::numeric_limits<double>::infinity();
    for (const Path& p : free)
      for (const IntPoint& v : p) {
        const ShrinkItem cand{it.part, rot, v.X, v.Y};
        const double d = std::hypot(static_cast<double>(v.X - it.x), static_cast<double>(v.Y - it.y));
        if (d < best && cost(i, cand) <= 0) {
          best = d;
          out = cand;
        }
      }
    return std::isfinite(best);
  }

  void place(size_t i, const ShrinkItem& at) {
    items_[i] = at;
    refresh(i);
  }

  void move(size_t i) {
    ShrinkItem& it = items_[i];
    const Bounds& cb = e_.geoms_[it.part].rots[it.rot].bounds;
    const double size = static_cast<double>(std::max(cb.max_x - cb.min_x, cb.max_y - cb.min_y));
    ShrinkItem best = it;
    double best_cost = cost(i, it);
    auto consider = [&](int rot, cInt x, cInt y) {
      Bounds b{};
      if (!room(it.part, rot, b)) return;
      const ShrinkItem cand{it.part, rot, std::clamp(x, b.min_x, b.max_x), std::clamp(y, b.min_y, b.max_y)};
      const double c = cost(i, cand, SIZE_MAX, best_cost);
      if (c < best_cost) {
        best_cost = c;
        best = cand;
      }
    };
    // Out of each overlap by the shortest way.
    for (size_t j = 0; j < n_; ++j) {
      if (j == i || depth_[i * n_ + j] <= 0) continue;
      IntPoint exit;
      const ShrinkItem& o = items_[j];
      if (depth_in(nfp(o.part, o.rot, it.part, it.rot), {it.x - o.x, it.y - o.y}, &exit) > 0)
        consider(it.rot, o.x + exit.X, o.y + exit.Y);
    }
    if (stopped()) return;
    // Along both axes through its place, just outside each other part: where the overlap can end.
    std::vector<cInt> stops;
    for (int axis = 0; axis < 2 && best_cost > 0; ++axis) {
      const bool along_x = axis == 0;
      Bounds b{};
      if (!room(it.part, it.rot, b)) break;
      stops.clear();
      const Bounds& g = e_.geoms_[it.part].rots[it.rot].bounds;
      for (size_t j = 0; j < n_; ++j) {
        if (j == i) continue;
        const ShrinkItem& o = items_[j];
        const Bounds& ob = e_.geoms_[o.part].rots[o.rot].bounds;
        // Only parts the line's sweep meets within a few of its sizes.
        const cInt reach = 2 * static_cast<cInt>(size);
        if (along_x ? (it.y + g.max_y <= o.y + ob.min_y || o.y + ob.max_y <= it.y + g.min_y ||
                       o.x + ob.min_x > it.x + g.max_x + reach || o.x + ob.max_x < it.x + g.min_x - reach)
                    : (it.x + g.max_x <= o.x + ob.min_x || o.x + ob.max_x <= it.x + g.min_x ||
                       o.y + ob.min_y > it.y + g.max_y + reach || o.y + ob.max_y < it.y + g.min_y - reach))
          continue;
        const size_t first = stops.size();
        crossings(nfp(o.part, o.rot, it.part, it.rot), {it.x - o.x, it.y - o.y}, along_x, stops);
        for (size_t k = first; k < stops.size(); ++k) stops[k] += along_x ? o.x : o.y;
      }
      for (cInt v : stops)
        for (cInt side : {-2, 2}) consider(it.rot, along_x ? v + side : it.x, along_x ? it.y : v + side);
      consider(it.rot, along_x ? b.min_x : it.x, along_x ? it.y : b.min_y);
      consider(it.rot, along_x ? b.max_x : it.x, along_x ? it.y : b.max_y);
    }
    if (stopped()) return;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int s = 0; s < WIDE_SAMPLES + NEAR_SAMPLES && best_cost > 0; ++s) {
      const int rot = static_cast<int>(rng_() % static_cast<uint64_t>(e_.rotation_count_));
      Bounds b{};
      if (!room(it.part, rot, b)) continue;
      if (s < WIDE_SAMPLES) {
        consider(rot, b.min_x + static_cast<cInt>(unit(rng_) * static_cast<double>(b.max_x - b.min_x)),
                 b.min_y + static_cast<cInt>(unit(rng_) * static_cast<double>(b.max_y - b.min_y)));
      } else {
        const double spread = size * (s % 2 ? 0.5 : 0.1);
        consider(rot, it.x + static_cast<cInt>(normal(rng_) * spread), it.y + static_cast<cInt>(normal(rng_) * spread));
      }
    }
    if (best_cost > 0 && rng_() % 2 == 0) {
      // Every other time somewhere free (each try costs a Clipper difference): near its place, now and then
      // anywhere; in its own rotation, now and then in the others.
      const bool whole_room = rng_() % 8 == 0;
      for (int k = 0; k < e_.rotation_count_; ++k) {
        ShrinkItem spot{};
        if (k > 0 && rng_() % 4 != 0) continue;
        if (stopped()) return;
        if (free_position(i, (it.rot + k) % e_.rotation_count_, whole_room, spot)) {
          place(i, spot);
          return;
        }
      }
    }
    if (stopped()) return;
    descend(i, best, best_cost, size / 8);
    // Or into the place of a part it overlaps, that part taking its place (both by their boxes' corners).
    const double own = cost(i, it);
    for (size_t j = 0; j < m_ && best_cost > 0; ++j) {
      if (j == i || depth_[i * n_ + j] <= 0 || e_.geoms_[items_[j].part].type == e_.geoms_[it.part].type) continue;
      if (swap_gain(i, j, own + cost(j, items_[j], i)) > 0) return;
    }
    place(i, best);
  }

  // Coordinate descent from `best`, the step halving down to 5 micrometres. Only the parts near where it
  // goes are weighed, the list renewed when it has gone further.
  void descend(size_t i, ShrinkItem& best, double& best_cost, double step) {
    std::vector<size_t> near;
    ShrinkItem centre = best;
    const cInt margin = 2 * static_cast<cInt>(step) + 1;
    auto gather = [&] {
      near.clear();
      centre = best;
      const Bounds& g = e_.geoms_[best.part].rots[best.rot].bounds;
      const Bounds wide{g.min_x - margin, g.min_y - margin, g.max_x + margin, g.max_y + margin};
      for (size_t j = 0; j < n_; ++j)
        if (j != i && !boxes_apart(best, wide, items_[j], e_.geoms_[items_[j].part].rots[items_[j].rot].bounds))
          near.push_back(j);
    };
    gather();
    for (int round = 0; step >= 0.005 * SCALE && best_cost > 0; ++round) {
      if (round % 32 == 31 && stopped()) break;
      Bounds b{};
      if (!room(best.part, best.rot, b)) break;
      if (std::max(std::llabs(best.x - centre.x), std::llabs(best.y - centre.y)) + static_cast<cInt>(step) >= margin)
        gather();
      bool moved = false;
      for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}}) {
        const ShrinkItem cand{best.part, best.rot, std::clamp(best.x + static_cast<cInt>(dx * step), b.min_x, b.max_x),
                              std::clamp(best.y + static_cast<cInt>(dy * step), b.min_y, b.max_y)};
        double c = 0.0;
        for (size_t k = 0; k < near.size() && c < best_cost; ++k)
          c += depth(cand, items_[near[k]]) * weight_[i * n_ + near[k]];
        if (c < best_cost) {
          best_cost = c;
          best = cand;
          moved = true;
          break;
        }
      }
      if (!moved) step /= 2;
    }
  }

  // `who` in the place of `where`, their boxes' lower corners together, in the first rotation from its own
  // that has room.
  std::optional<ShrinkItem> at_corner_of(const ShrinkItem& who, const ShrinkItem& where) const {
    for (int k = 0; k < e_.rotation_count_; ++k) {
      const int rot = (who.rot + k) % e_.rotation_count_;
      Bounds r{};
      if (!room(who.part, rot, r)) continue;
      const Bounds& wb = e_.geoms_[where.part].rots[where.rot].bounds;
      const Bounds& gb = e_.geoms_[who.part].rots[rot].bounds;
      return ShrinkItem{who.part, rot, std::clamp(where.x + wb.min_x - gb.min_x, r.min_x, r.max_x),
                        std::clamp(where.y + wb.min_y - gb.min_y, r.min_y, r.max_y)};
    }
    return std::nullopt;
  }

  // Swaps parts i and j when that lowers their weighted overlap below `before`; the gain, else 0.
  double swap_gain(size_t i, size_t j, double before) {
    const ShrinkItem a = items_[i], b = items_[j];
    auto na = at_corner_of(a, b);
    auto nb = at_corner_of(b, a);
    if (!na || !nb) return 0.0;
    const Bounds& ab = e_.geoms_[na->part].rots[na->rot].bounds;
    const double step = static_cast<double>(std::max(ab.max_x - ab.min_x, ab.max_y - ab.min_y)) / 16;
    items_[j] = *nb;
    double ca = cost(i, *na);
    descend(i, *na, ca, step);
    items_[i] = *na;
    double cb = cost(j, *nb);
    descend(j, *nb, cb, step);
    items_[j] = *nb;
    const double after = cost(i, *na) + cost(j, *nb, i);
    items_[i] = a;
    items_[j] = b;
    if (after >= before) return 0.0;
    place(i, *na);
    place(j, *nb);
    return before - after;
  }

  Engine& e_;
  std::vector<ShrinkItem> items_;
  size_t n_;
  size_t m_;  // items_[0, m_) move
  std::optional<Bounds> window_;
  std::vector<double> weight_;
  std::vector<double> depth_;  // pair penetration, n by n
  std::mt19937_64 rng_;
  cInt limit_ = 0;
  const StopFn* stop_ = nullptr;                                        // the running attempt's
  size_t max_passes_ = 0, passes_ = 0;                                  // its pass budget (0: none), passes made
  std::vector<std::shared_ptr<const Paths>> nfps_;                      // by (type, rotation) pair, when there are few
  std::unordered_map<size_t, std::shared_ptr<const Paths>> more_nfps_;  // else
};

namespace {

// Whether the phase may move the parts of `sheet` one by one: none in a hole or sharing a cut line, and every
// rotation's room on the sheet a box.
bool movable(const std::vector<PartGeom>& geoms, const SheetState& sheet, bool held_allowed = false) {
  if (!sheet.lines.empty()) return false;
  for (const Placed& p : sheet.placed) {
    if (p.container >= 0 && !held_allowed) return false;
    for (const RotGeom& rg : geoms[p.part].rots)
      if (rg.fits_sheet && (rg.sheet_ifp.size() != 1 || rg.sheet_ifp[0].size() != 4)) return false;
  }
  return true;
}

std::vector<ShrinkItem> items_of(const SheetState& sheet) {
  std::vector<ShrinkItem> items;
  for (const Placed& p : sheet.placed) items.push_back({p.part, p.rot, p.x, p.y});
  return items;
}

// A sheet's open parts and, apart, those held in holes: a held part lies within its host's hole, so it meets no
// other part while its host stands, and it moves only with its host.
struct HeldSheet {
  std::vector<ShrinkItem> open;
  std::vector<HeldItem> held;  // hosts before the parts they hold
};

HeldSheet held_sheet_of(const SheetState& sheet) {
  HeldSheet out;
  for (const Placed& p : sheet.placed) {
    if (p.container < 0) {
      out.open.push_back({p.part, p.rot, p.x, p.y});
      continue;
    }
    const Container& ct = sheet.containers[static_cast<size_t>(p.container)];
    out.held.push_back({{p.part, p.rot, p.x, p.y}, sheet.placed[ct.host].part, ct.hole});
  }
  return out;
}

// The open part that holds `part`, through any hosts between, or `part` itself.
size_t root_of(const std::vector<HeldItem>& held, size_t part) {
  for (bool up = true; up;) {
    up = false;
    for (const HeldItem& h : held)
      if (h.item.part == part) {
        part = h.host;
        up = true;
        break;
      }
  }
  return part;
}

Bounds box_at(const std::vector<PartGeom>& geoms, const ShrinkItem& it) {
  const Bounds& b = geoms[it.part].rots[it.rot].bounds;
  return {it.x + b.min_x, it.y + b.min_y, it.x + b.max_x, it.y + b.max_y};
}

// A sheet's parts for a separation in `window`: those whose collision box lies within it move (the first
// `movable` of `items`), those reaching into it stand still after them, the others stay out of it (`rest`).
struct WindowSplit {
  std::vector<ShrinkItem> items;
  size_t movable = 0;
  std::vector<ShrinkItem> rest;
};

WindowSplit split_window(const std::vector<PartGeom>& geoms, const std::vector<ShrinkItem>& all, const Bounds& w) {
  WindowSplit out;
  std::vector<ShrinkItem> fixed;
  for (const ShrinkItem& it : all) {
    const Bounds b = box_at(geoms, it);
    if (b.min_x >= w.min_x && b.max_x <= w.max_x && b.min_y >= w.min_y && b.max_y <= w.max_y)
      out.items.push_back(it);
    else if (b.max_x < w.min_x || b.min_x > w.max_x || b.max_y < w.min_y || b.min_y > w.max_y)
      out.rest.push_back(it);
    else
      fixed.push_back(it);
  }
  out.movable = out.items.size();
  out.items.insert(out.items.end(), fixed.begin(), fixed.end());
  return out;
}

}  // namespace

std::optional<std::vector<ShrinkItem>> Engine::separate(const std::vector<ShrinkItem>& items, cInt limit, size_t chains,
                                                        size_t swaps, std::mt19937_64& rng, const StopFn& stop,
                                                        size_t movable, std::optional<Bounds> window,
                                                        size_t max_passes) {
  chains = std::max<size_t>(1, chains);
  // Several separations from the same start side by side; the first to succeed ends the others.
  std::vector<std::unique_ptr<Separator>> tries;
  for (size_t c = 0; c < chains; ++c)
    tries.push_back(std::make_unique<Separator>(*this, items, rng(), movable, window));
  std::vector<char> ok(chains, 0);
  std::atomic<bool> done{false};
  StopFn chain_stop = [&] { return done.load() || stop(); };
  auto run = [&](size_t c) {
    // The first chain starts from the arrangement itself, the others from 1 to `swaps` swaps of it; every
    // other chain squeezed.
    ok[c] = tries[c]->attempt(limit, chain_stop, c > 0 && swaps > 0 ? 1 + (c - 1) % swaps : 0, c % 2 == 1, max_passes)
                ? 1
                : 0;
    if (ok[c]) done = true;
  };
  if (chains == 1) {
    run(0);
  } else {
    std::vector<std::thread> threads;
    for (size_t c = 1; c < chains; ++c) threads.emplace_back(run, c);
    run(0);
    for (auto& t : threads) t.join();
  }
  std::optional<size_t> won;
  for (size_t c = 0; c < chains; ++c)
    if (ok[c] && (!won || tries[c]->used_length() < tries[*won]->used_length())) won = c;
  if (!won) return std::nullopt;
  return tries[*won]->items();
}

SheetState Engine::sheet_of(const std::vector<ShrinkItem>& items) {
  // Positions moved: what the sheet knew of its free region no longer holds.
  SheetState s;
  for (const ShrinkItem& it : items) add_placed(s, it.part, it.rot, {it.x, it.y}, -1);
  return s;
}

SheetState Engine::sheet_of(const std::vector<ShrinkItem>& items, const std::vector<HeldItem>& held) {
  SheetState s = sheet_of(items);
  std::unordered_map<size_t, size_t> index;  // part -> its place on the sheet
  for (size_t i = 0; i < s.placed.size(); ++i) index[s.placed[i].part] = i;
  for (const HeldItem& h : held) {
    long container = -1;
    if (const auto host = index.find(h.host); host != index.end())
      for (size_t c = 0; c < s.containers.size(); ++c)
        if (s.containers[c].host == host->second && s.containers[c].hole == h.hole) container = static_cast<long>(c);
    if (container < 0) throw NestError("A part held in a hole lost its host.");
    index[h.item.part] = s.placed.size();
    add_placed(s, h.item.part, h.item.rot, {h.item.x, h.item.y}, container);
  }
  return s;
}

std::optional<std::vector<ShrinkItem>> Engine::let_in(const std::vector<ShrinkItem>& sheet, const ShrinkItem& moving,
                                                      size_t chains, std::mt19937_64& rng, const StopFn& stop,
                                                      const std::vector<ShrinkItem>& fixed, LetIn tries) {
  const cInt full = vertical_ ? sheet_bounds_.max_x - sheet_bounds_.min_x : sheet_bounds_.max_y - sheet_bounds_.min_y;
  std::vector<ShrinkItem> all = sheet;
  all.insert(all.end(), fixed.begin(), fixed.end());
  const Bounds& sb = sheet_bounds_;
  const double sheet_w = static_cast<double>(sb.max_x - sb.min_x), sheet_h = static_cast<double>(sb.max_y - sb.min_y);
  const Bounds& mb = geoms_[moving.part].rots[moving.rot].bounds;
  const double own = static_cast<double>(std::max(mb.max_x - mb.min_x, mb.max_y - mb.min_y));
  const double need = geoms_[moving.part].area_mm2 * SCALE * SCALE;
  // The free area of `win` by the parts' boxes, each box's share counted at the part's own density.
  auto free_in = [&](const Bounds& win) {
    double used = 0.0;
    for (const ShrinkItem& it : all) {
      const Bounds b = box_at(geoms_, it);
      const double ox = static_cast<double>(std::min(b.max_x, win.max_x) - std::max(b.min_x, win.min_x));
      const double oy = static_cast<double>(std::min(b.max_y, win.max_y) - std::max(b.min_y, win.min_y));
      if (ox > 0 && oy > 0)
        used += geoms_[it.part].area_mm2 * SCALE * SCALE * ox * oy /
                std::max(1.0, static_cast<double>(b.max_x - b.min_x) * static_cast<double>(b.max_y - b.min_y));
    }
    return static_cast<double>(win.max_x - win.min_x) * static_cast<double>(win.max_y - win.min_y) - used;
  };
  // Up to `tries` windows large enough for about `parts` of the sheet's parts and the new one, those with the
  // most free area first; it comes in at the middle of the window's freest ninth, the window's parts moving
  // around it.
  auto in_windows = [&](size_t parts, size_t tries, size_t max_passes) -> std::optional<std::vector<ShrinkItem>> {
    const double side = std::max(3.0 * own, std::sqrt(sheet_w * sheet_h * static_cast<double>(parts) /
                                                          static_cast<double>(std::max<size_t>(1, all.size())) +
                                                      need));
    const cInt w = static_cast<cInt>(std::min(side, sheet_w)), h = static_cast<cInt>(std::min(side, sheet_h));
    struct Spot {
      Bounds window;
      double free;
    };
    std::vector<Spot> spots;
    for (cInt y = sb.min_y;; y += std::max<cInt>(1, h / 2)) {
      const cInt y0 = std::min(y, sb.max_y - h);
      for (cInt x = sb.min_x;; x += std::max<cInt>(1, w / 2)) {
        const cInt x0 = std::min(x, sb.max_x - w);
        const Bounds win{x0, y0, x0 + w, y0 + h};
        spots.push_back({win, free_in(win)});
        if (x0 + w >= sb.max_x) break;
      }
      if (y0 + h >= sb.max_y) break;
    }
    std::stable_sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.free > b.free; });
    for (size_t k = 0; k < std::min(tries, spots.size()) && spots[k].free > need; ++k) {
      if (stop()) return std::nullopt;
      const Bounds& win = spots[k].window;
      WindowSplit split = split_window(geoms_, sheet, win);
      if (split.movable + 1 > MAX_PARTS) continue;
      std::vector<Spot> cells;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          const Bounds c{win.min_x + w * i / 3, win.min_y + h * j / 3, win.min_x + w * (i + 1) / 3,
                         win.min_y + h * (j + 1) / 3};
          cells.push_back({c, free_in(c)});
        }
      std::stable_sort(cells.begin(), cells.end(), [](const Spot& a, const Spot& b) { return a.free > b.free; });
      const Bounds& c = cells.front().window;
      ShrinkItem in = moving;
      in.x = std::clamp((c.min_x + c.max_x) / 2 - (mb.min_x + mb.max_x) / 2, win.min_x - mb.min_x,
                        std::max(win.min_x - mb.min_x, win.max_x - mb.max_x));
      in.y = std::clamp((c.min_y + c.max_y) / 2 - (mb.min_y + mb.max_y) / 2, win.min_y - mb.min_y,
                        std::max(win.min_y - mb.min_y, win.max_y - mb.max_y));
      std::vector<ShrinkItem> items{in};
      const size_t moves = items.size() + split.movable;
      items.insert(items.end(), split.items.begin(), split.items.end());
      items.insert(items.end(), fixed.begin(), fixed.end());
      if (auto done = separate(items, full, chains, 0, rng, stop, moves, win, max_passes)) {
        done->insert(done->end(), split.rest.begin(), split.rest.end());
        return done;
      }
    }
    return std::nullopt;
  };
  // The small windows, each for a few passes (few parts move, so a try ends soon whether or not it makes room);
  // or the whole sheet or, on a crowded one, larger windows, for as long as they take.
  if (tries == LetIn::small_windows)
    return all.size() >= 2 * SMALL_WINDOW_PARTS ? in_windows(SMALL_WINDOW_PARTS, SMALL_WINDOWS, SMALL_WINDOW_PASSES)
                                                : std::nullopt;
  if (sheet.size() < 2 * WINDOW_PARTS) {
    // It comes in where it stood on its own sheet; the separation moves it and the others apart.
    std::vector<ShrinkItem> with = sheet;
    with.push_back(moving);
    const size_t moves = with.size();
    with.insert(with.end(), fixed.begin(), fixed.end());
    return separate(with, full, chains, 0, rng, stop, moves);
  }
  return in_windows(WINDOW_PARTS, 2, 0);
}

bool Engine::empty_last_sheet(Layout& layout, const StopFn& outer_stop, size_t chains, std::mt19937_64& rng,
                              const std::function<void(const Layout&)>& improved,
                              std::chrono::steady_clock::duration patience) {
  if (layout.sheets.size() < 2 || !layout.unplaced.empty()) return false;
  using SteadyClock = std::chrono::steady_clock;
  auto last_gain = SteadyClock::now();
  const StopFn stop = [&] {
    return outer_stop() || (patience.count() > 0 && SteadyClock::now() - last_gain >= patience);
  };
  // On a nearly empty last sheet the patience, from the last part that moved, decides only whether another part
  // is tried after the first; a part's try, once begun, runs to its end (or the caller's stop): a crowded sheet's
  // parts may take longer than the patience to make room, and a try cut short leaves the part alone on its
  // sheet. A fuller sheet's tries end with the patience, so the search gets its turn.
  const StopFn& try_stop = nearly_empty(layout.sheets.back()) ? outer_stop : stop;
  // Parts held in holes move with their hosts; a sheet whose parts cannot move one by one (a shared cut line, a
  // room that is not a box) only takes parts where it has room as it stands.
  if (!movable(geoms_, layout.sheets.back(), true)) return false;
  std::vector<HeldSheet> sheets;
  std::vector<char> can_move;
  for (const SheetState& s : layout.sheets) {
    sheets.push_back(held_sheet_of(s));
    can_move.push_back(movable(geoms_, s, true) ? 1 : 0);
  }
  const HeldSheet last_sheet = sheets.back();
  std::vector<ShrinkItem> last = last_sheet.open;
  sheets.pop_back();
  can_move.pop_back();
  // Each open part of the last sheet moves with the parts it holds.
  auto held_by = [&](size_t root) {
    std::vector<HeldItem> out;
    for (const HeldItem& h : last_sheet.held)
      if (root_of(last_sheet.held, h.item.part) == root) out.push_back(h);
    return out;
  };
  // Those at the sheet's far end first, so that each that goes can shorten it; the largest first where
  // they end alike.
  auto far_end = [&](const ShrinkItem& it) {
    const Bounds& b = geoms_[it.part].rots[it.rot].outer_bounds;
    return vertical_ ? it.x + b.max_x : it.y + b.max_y;
  };
  std::stable_sort(last.begin(), last.end(), [&](const ShrinkItem& a, const ShrinkItem& b) {
    if (far_end(a) != far_end(b)) return far_end(a) > far_end(b);
    return geoms_[a.part].area_mm2 > geoms_[b.part].area_mm2;
  });
  // Hosts holding parts stand still while the others move apart around a new part.
  auto split_fixed = [&](const HeldSheet& hs, std::vector<ShrinkItem>& moves, std::vector<ShrinkItem>& fixed) {
    std::unordered_set<size_t> hosts;
    for (const HeldItem& h : hs.held) hosts.insert(h.host);
    for (const ShrinkItem& it : hs.open) (hosts.count(it.part) ? fixed : moves).push_back(it);
  };
  bool any_better = false;
  // Parts that found no room stay on the last sheet; the others after them may still find some.
  std::vector<ShrinkItem> staying;
  // The other sheets as they stand, for the search of a free position; made anew when their parts moved.
  std::vector<std::optional<SheetState>> states(sheets.size());
  for (size_t k = 0; k < sheets.size(); ++k) states[k] = layout.sheets[k];
  for (size_t moved_count = 0; moved_count < last.size() && !(moved_count > 0 ? stop() : try_stop()); ++moved_count) {
    const ShrinkItem& moving = last[moved_count];
    const std::vector<HeldItem> inside = held_by(moving.part);
    // Sheets with the most free area first.
    std::vector<size_t> order(sheets.size());
    std::iota(order.begin(), order.end(), 0);
    auto used = [&](size_t k) {
      double a = 0.0;
      for (const ShrinkItem& it : sheets[k].open) a += geoms_[it.part].area_mm2;
      for (const HeldItem& h : sheets[k].held) a += geoms_[h.item.part].area_mm2;
      return a;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return used(a) < used(b); });
    std::optional<size_t> into;
    // Where the part went: its held parts follow it there, moved as far.
    auto take = [&](size_t k, const ShrinkItem& at) {
      for (HeldItem h : inside) {
        h.item.x += at.x - moving.x;
        h.item.y += at.y - moving.y;
        sheets[k].held.push_back(h);
      }
      states[k].reset();
      into = k;
    };
    // A free position on any sheet, no part moving: by area a sheet of densely packed large parts may look
    // emptier than one with room left. A part holding others keeps its rotation; one holding none may go into
    // a hole. A layout the greedy pass made seldom has such room; each sheet's search is bounded all the same.
    std::vector<int> rots;
    for (int r = 0; r < rotation_count_; ++r)
      if (geoms_[moving.part].rots[r].fits_sheet && (inside.empty() || r == moving.rot)) rots.push_back(r);
    for (size_t k : order) {
      if (try_stop()) break;
      if (!states[k]) states[k] = sheet_of(sheets[k].open, sheets[k].held);
      SheetState& state = *states[k];
      step_deadline_ = SteadyClock::now() + FREE_SEARCH;
      const auto room = room_for(state, moving.part, rots);
      for (int r : rots) {
        // A position on a shared cut line would need the line kept with the sheet: not taken here.
        const Candidate c =
            find_on_sheet(state, moving.part, r, settings_.enable_part_in_part && inside.empty(), room.get());
        if (!c.found || c.has_line) continue;
        const ShrinkItem at{moving.part, r, c.at.X, c.at.Y};
        if (c.container >= 0) {
          const Container& ct = state.containers[static_cast<size_t>(c.container)];
          sheets[k].held.push_back({at, state.placed[ct.host].part, ct.hole});
        } else {
          sheets[k].open.push_back(at);
        }
        take(k, at);
        break;
      }
      step_deadline_ = SteadyClock::time_point::max();
      if (into) break;
    }
    if (order.size() > FILL_SHEETS) order.resize(FILL_SHEETS);
    // First the small windows of every sheet, which end soon, then each sheet as a whole.
    for (int windows_only = 1; windows_only >= 0 && !into; --windows_only)
      for (size_t k : order) {
        if (into || try_stop()) break;
        if (!can_move[k]) continue;
        std::vector<ShrinkItem> moves, fixed;
        split_fixed(sheets[k], moves, fixed);
        auto done =
            let_in(moves, moving, chains, rng, try_stop, fixed, windows_only ? LetIn::small_windows : LetIn::rest);
        if (!done) continue;
        // A part that holds others keeps its rotation, or they would no longer lie in its holes.
        const auto went =
            std::find_if(done->begin(), done->end(), [&](const ShrinkItem& it) { return it.part == moving.part; });
        if (went == done->end() || (!inside.empty() && went->rot != moving.rot)) continue;
        const ShrinkItem at = *went;
        sheets[k].open = std::move(*done);
        take(k, at);
      }
    if (!into) {
      staying.push_back(moving);
      continue;
    }
    // A part that went counts as progress for the patience, whether or not the layout ranks better yet: the
    // sheet goes only when its last part does.
    last_gain = SteadyClock::now();
    // The sheets with what is left of the last one, or without it; kept when that ranks better. The moved
    // parts stay where they went either way: the next one may shorten the sheet.
    Layout next;
    next.unplaced = layout.unplaced;
    for (size_t k = 0; k < sheets.size(); ++k) {
      if (!states[k]) states[k] = sheet_of(sheets[k].open, sheets[k].held);
      next.sheets.push_back(*states[k]);
    }
    HeldSheet left;
    left.open = staying;
    left.open.insert(left.open.end(), last.begin() + static_cast<std::ptrdiff_t>(moved_count) + 1, last.end());
    for (const ShrinkItem& it : left.open) {
      const std::vector<HeldItem> its = held_by(it.part);
      left.held.insert(left.held.end(), its.begin(), its.end());
    }
    if (!left.open.empty()) next.sheets.push_back(sheet_of(left.open, left.held));
    score(next);
    if (better(next, layout)) {
      layout = std::move(next);
      any_better = true;
      if (improved) improved(layout);
    }
  }
  return any_better;
}

bool Engine::shrink_last_sheet(Layout& layout, const StopFn& stop, size_t chains, int max_tries, int max_failures,
                               std::mt19937_64& rng, const std::function<void(const Layout&)>& improved) {
  bool any_better = false;
  // With no bound on the tries (a time limit), the parts stop moving once a few seconds bring nothing better.
  if (empty_last_sheet(layout, stop, chains, rng, improved,
                       max_tries > 0 ? std::chrono::steady_clock::duration::zero() : std::chrono::seconds(5)))
    any_better = true;
  if (layout.sheets.empty() || !layout.unplaced.empty()) return any_better;
  if (layout.sheets.back().placed.size() < 2 || !movable(geoms_, layout.sheets.back())) return any_better;
  std::vector<ShrinkItem> items = items_of(layout.sheets.back());
  cInt length = Separator::length_of(*this, items);
  // A round goes on with the step the last one ended with.
  double& step = shrink_step_;
  if (step <= 0) step = FIRST_STEP;
  int failures = 0;
  for (int tries_made = 0; !stop() && !(max_tries > 0 && tries_made >= max_tries); ++tries_made) {
    const cInt target = length - std::max<cInt>(1, static_cast<cInt>(static_cast<double>(length) * step));
    // After two failures in a row (over rounds) every chain but the first starts from a disturbed
    // arrangement, the more disturbed the longer the phase has been stuck.
    const size_t swaps = shrink_stuck_ < 2 ? 0 : static_cast<size_t>(std::min(6, 1 + shrink_stuck_ / 4));
    // On a sheet of many parts only those at its end move: a window across the sheet from where the last
    // TAIL_PARTS of them (by where their boxes start) begin.
    WindowSplit split;
    std::optional<Bounds> window;
    if (items.size() > MAX_PARTS) {
      std::vector<cInt> starts;
      for (const ShrinkItem& it : items) {
        const Bounds b = box_at(geoms_, it);
        starts.push_back(vertical_ ? b.min_x : b.min_y);
      }
      std::nth_element(starts.begin(), starts.end() - TAIL_PARTS, starts.end());
      Bounds w{std::numeric_limits<cInt>::min() / 4, std::numeric_limits<cInt>::min() / 4,
               std::numeric_limits<cInt>::max() / 4, std::numeric_limits<cInt>::max() / 4};
      (vertical_ ? w.min_x : w.min_y) = *(starts.end() - TAIL_PARTS);
      window = w;
      split = split_window(geoms_, items, w);
    } else {
      split.items = items;
      split.movable = items.size();
    }
    auto done = separate(split.items, target, chains, swaps, rng, stop, split.movable, window);
    if (!done) {
      ++failures;
      ++shrink_stuck_;
      if (max_failures > 0 && failures >= max_failures) break;
      // Smaller steps after a failure, down to a two-thousandth of the length.
      step = std::max(MIN_STEP, step / 2);
      continue;
    }
    Separator packed(*this, std::move(*done), 0, split.movable, window);
    packed.compact(target);
    items = packed.items();
    items.insert(items.end(), split.rest.begin(), split.rest.end());
    length = Separator::length_of(*this, items);
    failures = 0;
    shrink_stuck_ = 0;
    // Larger steps again while they succeed.
    step = std::min(FIRST_STEP, step * 1.5);
    Layout shorter = layout;
    shorter.sheets.back() = sheet_of(items);
    score(shorter);
    if (better(shorter, layout)) {
      layout = std::move(shorter);
      any_better = true;
      improved(layout);
    }
  }
  return any_better;
}

}  // namespace movra::service::nesting
