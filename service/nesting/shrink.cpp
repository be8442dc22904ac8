// The length-shrinking phase: the last sheet's usable length is cut a little, the parts that then overlap
// move by local moves that lower a weighted overlap (over the cached no-fit polygons), and the shorter
// length is kept once nothing overlaps.
#include <algorithm>
#include <cmath>
#include <limits>
#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>

#include "service/nesting/nest_internal.hpp"

namespace movra::service::nesting {

using ClipperLib::cInt;
using ClipperLib::IntPoint;
using ClipperLib::Path;
using ClipperLib::Paths;

namespace {

// How deep `pt` lies inside the region: 0 outside or on its outline, else the distance to its outline, and
// in `exit` (when given) the nearest point of the outline.
double depth_in(const Paths& region, const IntPoint& pt, IntPoint* exit = nullptr) {
  int winding = 0;
  for (const Path& p : region) {
    const int r = ClipperLib::PointInPolygon(pt, p);
    if (r == -1) return 0.0;
    if (r == 1) winding += ClipperLib::Orientation(p) ? 1 : -1;
  }
  if (winding <= 0) return 0.0;
  double best = std::numeric_limits<double>::infinity();
  const double px = static_cast<double>(pt.X), py = static_cast<double>(pt.Y);
  for (const Path& p : region)
    for (size_t k = 0; k < p.size(); ++k) {
      const IntPoint& a = p[k];
      const IntPoint& b = p[(k + 1) % p.size()];
      const double ax = static_cast<double>(a.X), ay = static_cast<double>(a.Y);
      const double dx = static_cast<double>(b.X) - ax, dy = static_cast<double>(b.Y) - ay;
      const double len2 = dx * dx + dy * dy;
      double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0;
      t = std::clamp(t, 0.0, 1.0);
      const double d = std::hypot(px - ax - t * dx, py - ay - t * dy);
      if (d < best) {
        best = d;
        if (exit) {
          // A little past the outline, so the point lies outside.
          const double ox = ax + t * dx - px, oy = ay + t * dy - py, len = std::max(std::hypot(ox, oy), 1e-9);
          *exit = {static_cast<cInt>(std::llround(px + ox * (1.0 + 2.0 / len))),
                   static_cast<cInt>(std::llround(py + oy * (1.0 + 2.0 / len)))};
        }
      }
    }
  // At least a unit: a point inside is never free.
  return std::max(best, 1.0);
}

// An attempt at a length ends when this many passes over the overlapping parts did not lower the overlap.
constexpr int PASSES_WITHOUT_GAIN = 40;
// Sheets of more parts are left as they are: every move weighs each part against all others.
constexpr size_t MAX_PARTS = 400;

}  // namespace

// Moves the parts of one sheet apart within a shortened length, minimising a weighted overlap: each pass
// moves every overlapping part to the best of sampled positions (across the sheet, near it, out of each
// overlap the shortest way) refined by coordinate descent, then weighs the pairs still overlapping more.
class Separator {
 public:
  Separator(Engine& engine, std::vector<ShrinkItem> items, uint64_t seed)
      : e_(engine), items_(std::move(items)), n_(items_.size()), weight_(n_ * n_, 1.0), rng_(seed) {}

  const std::vector<ShrinkItem>& items() const { return items_; }

  // True when every part has a place within `limit` of the sheet's start and none overlaps another.
  bool attempt(cInt limit, const StopFn& stop) {
    limit_ = limit;
    std::fill(weight_.begin(), weight_.end(), 1.0);
    for (ShrinkItem& it : items_) {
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
    double least = std::numeric_limits<double>::infinity();
    for (int stalled = 0; stalled < PASSES_WITHOUT_GAIN; ++stalled) {
      std::vector<size_t> bad;
      double total = 0.0;
      for (size_t i = 0; i < n_; ++i) {
        const double o = overlap(i, items_[i].part, items_[i].rot, items_[i].x, items_[i].y, false);
        if (o > 0) bad.push_back(i);
        total += o;
      }
      if (bad.empty()) return true;
      if (total < least * 0.99) {
        least = total;
        stalled = 0;
      }
      std::shuffle(bad.begin(), bad.end(), rng_);
      for (size_t i : bad) {
        if (stop()) return false;
        move(i);
      }
      // Pairs that still overlap weigh more, so the next moves pull them apart first.
      for (size_t i : bad)
        for (size_t j = 0; j < n_; ++j)
          if (j != i && pair_depth(i, j) > 0) {
            weight_[i * n_ + j] *= 1.3;
            weight_[j * n_ + i] = weight_[i * n_ + j];
          }
    }
    return false;
  }

  cInt used_length() const {
    cInt len = 0;
    for (const ShrinkItem& it : items_) {
      const Bounds& ob = e_.geoms_[it.part].rots[it.rot].outer_bounds;
      len = std::max(len, (e_.vertical_ ? it.x + ob.max_x : it.y + ob.max_y) - lead0());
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
    return e_.vertical_ ? out.min_x <= out.max_x : out.min_y <= out.max_y;
  }

  double pair_depth(size_t i, size_t j) {
    const ShrinkItem& a = items_[i];
    const ShrinkItem& b = items_[j];
    return depth_in(*e_.nfp(b.part, b.rot, a.part, a.rot), {a.x - b.x, a.y - b.y});
  }

  double overlap(size_t i, size_t part, int rot, cInt x, cInt y, bool weighted) {
    const Bounds& b = e_.geoms_[part].rots[rot].bounds;
    double sum = 0.0;
    for (size_t j = 0; j < n_; ++j) {
      if (j == i) continue;
      const ShrinkItem& o = items_[j];
      const Bounds& ob = e_.geoms_[o.part].rots[o.rot].bounds;
      if (x + b.max_x <= o.x + ob.min_x || o.x + ob.max_x <= x + b.min_x || y + b.max_y <= o.y + ob.min_y ||
          o.y + ob.max_y <= y + b.min_y)
        continue;
      const double d = depth_in(*e_.nfp(o.part, o.rot, part, rot), {x - o.x, y - o.y});
      sum += weighted ? d * weight_[i * n_ + j] : d;
    }
    return sum;
  }

  void move(size_t i) {
    ShrinkItem& it = items_[i];
    const Bounds& cb = e_.geoms_[it.part].rots[it.rot].bounds;
    const double size = static_cast<double>(std::max(cb.max_x - cb.min_x, cb.max_y - cb.min_y));
    ShrinkItem best = it;
    Bounds r{};
    double best_cost = room(it.part, it.rot, r) ? overlap(i, it.part, it.rot, it.x, it.y, true)
                                                : std::numeric_limits<double>::infinity();
    auto consider = [&](int rot, cInt x, cInt y) {
      Bounds b{};
      if (!room(it.part, rot, b)) return;
      x = std::clamp(x, b.min_x, b.max_x);
      y = std::clamp(y, b.min_y, b.max_y);
      const double c = overlap(i, it.part, rot, x, y, true);
      if (c < best_cost) {
        best_cost = c;
        best = {it.part, rot, x, y};
      }
    };
    // Out of each overlap by the shortest way.
    for (size_t j = 0; j < n_ && best_cost > 0; ++j) {
      if (j == i) continue;
      const ShrinkItem& o = items_[j];
      IntPoint exit;
      if (depth_in(*e_.nfp(o.part, o.rot, it.part, it.rot), {it.x - o.x, it.y - o.y}, &exit) > 0)
        consider(it.rot, o.x + exit.X, o.y + exit.Y);
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int s = 0; s < 48 && best_cost > 0; ++s) {
      const int rot = static_cast<int>(rng_() % static_cast<uint64_t>(e_.rotation_count_));
      Bounds b{};
      if (!room(it.part, rot, b)) continue;
      if (s % 2 == 0)
        consider(rot, b.min_x + static_cast<cInt>(unit(rng_) * static_cast<double>(b.max_x - b.min_x)),
                 b.min_y + static_cast<cInt>(unit(rng_) * static_cast<double>(b.max_y - b.min_y)));
      else
        consider(rot, it.x + static_cast<cInt>(normal(rng_) * size * 0.5),
                 it.y + static_cast<cInt>(normal(rng_) * size * 0.5));
    }
    // Coordinate descent from the best sample, the step halving down to a micrometre.
    for (double step = size / 8; step >= 0.001 * SCALE && best_cost > 0;) {
      Bounds b{};
      if (!room(best.part, best.rot, b)) break;
      bool moved = false;
      for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}}) {
        const cInt x = std::clamp(best.x + static_cast<cInt>(dx * step), b.min_x, b.max_x);
        const cInt y = std::clamp(best.y + static_cast<cInt>(dy * step), b.min_y, b.max_y);
        const double c = overlap(i, best.part, best.rot, x, y, true);
        if (c < best_cost) {
          best_cost = c;
          best.x = x;
          best.y = y;
          moved = true;
          break;
        }
      }
      if (!moved) step /= 2;
    }
    it = best;
  }

  Engine& e_;
  std::vector<ShrinkItem> items_;
  size_t n_;
  std::vector<double> weight_;
  std::mt19937_64 rng_;
  cInt limit_ = 0;
};

bool Engine::shrink_last_sheet(Layout& layout, const StopFn& stop, size_t chains, int max_tries, int max_failures,
                               std::mt19937_64& rng, const std::function<void(const Layout&)>& improved) {
  chains = std::max<size_t>(1, chains);
  if (layout.sheets.empty() || !layout.unplaced.empty()) return false;
  const SheetState& sheet = layout.sheets.back();
  const size_t n = sheet.placed.size();
  // Parts in holes and shared cut lines tie parts together; this phase moves parts one by one.
  if (n < 2 || n > MAX_PARTS || !sheet.lines.empty()) return false;
  for (const Placed& p : sheet.placed)
    if (p.container >= 0) return false;
  for (const Placed& p : sheet.placed)
    for (const RotGeom& rg : geoms_[p.part].rots)
      if (rg.fits_sheet && (rg.sheet_ifp.size() != 1 || rg.sheet_ifp[0].size() != 4)) return false;

  std::vector<ShrinkItem> items(n);
  for (size_t i = 0; i < n; ++i)
    items[i] = {sheet.placed[i].part, sheet.placed[i].rot, sheet.placed[i].x, sheet.placed[i].y};
  bool any_better = false;
  cInt length = Separator(*this, items, 0).used_length();
  double step = 0.01;
  int failures = 0;
  for (int tries_made = 0; !stop() && !(max_tries > 0 && tries_made >= max_tries); ++tries_made) {
    const cInt target = length - std::max<cInt>(1, static_cast<cInt>(static_cast<double>(length) * step));
    // Several separations from the same start side by side; the first to succeed ends the others.
    std::vector<std::unique_ptr<Separator>> tries;
    for (size_t c = 0; c < chains; ++c) tries.push_back(std::make_unique<Separator>(*this, items, rng()));
    std::vector<char> ok(chains, 0);
    std::atomic<bool> done{false};
    StopFn chain_stop = [&] { return done.load() || stop(); };
    auto run = [&](size_t c) {
      ok[c] = tries[c]->attempt(target, chain_stop) ? 1 : 0;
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
    if (!won) {
      ++failures;
      if (max_failures > 0 && failures >= max_failures) break;
      // Smaller steps after a failure; back to the full step after three.
      step = failures % 3 == 0 ? 0.01 : step / 2;
      continue;
    }
    items = tries[*won]->items();
    length = tries[*won]->used_length();
    failures = 0;
    Layout shorter = layout;
    SheetState& s = shorter.sheets.back();
    const cInt lead0 = vertical_ ? sheet_bounds_.min_x : sheet_bounds_.min_y;
    // Positions moved: what the sheet knew of its free region no longer holds.
    s.failed.clear();
    s.frontier.clear();
    s.index = LeadIndex{};
    s.index.cell = index_cell_;
    s.index.origin = lead0 - index_cell_;
    for (size_t i = 0; i < n; ++i) {
      s.placed[i].rot = items[i].rot;
      s.placed[i].x = items[i].x;
      s.placed[i].y = items[i].y;
      const RotGeom& g = geoms_[items[i].part].rots[items[i].rot];
      const cInt lead = lead_of(items[i].x, items[i].y);
      s.index.add(static_cast<uint32_t>(i), lead + (vertical_ ? g.bounds.min_x : g.bounds.min_y),
                  lead + (vertical_ ? g.bounds.max_x : g.bounds.max_y));
    }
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
