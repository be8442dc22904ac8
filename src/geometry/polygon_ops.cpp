#include "geometry/polygon_ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace movra::geometry {

namespace {

ClipperLib::cInt to_units(double mm) {
  const double v = std::nearbyint(mm * static_cast<double>(CLIPPER_SCALE));  // ties to even
  if (!std::isfinite(v)) throw std::range_error("A coordinate that is not a finite number cannot be converted.");
  // Clipper's own range (its hiRange, 2^62 - 1), not the 64-bit one: beyond it Clipper throws.
  if (std::fabs(v) >= 4.611686018427387904e18)
    throw std::range_error("A coordinate is too large to convert to Clipper units.");
  return static_cast<ClipperLib::cInt>(v);
}

// _contains with the parent's Clipper path supplied by the caller (converted once per parent).
bool contains_with_path(const Contour& child, const ClipperLib::Path& parent_path) {
  const size_t sample_count = std::min<size_t>(10, child.points.size());
  size_t inside_count = 0;
  for (size_t i = 0; i < sample_count; ++i) {
    const ClipperLib::IntPoint test_point = _to_clipper_point(child.points[i]);
    if (ClipperLib::PointInPolygon(test_point, parent_path) > 0) ++inside_count;
  }
  return static_cast<double>(inside_count) > 0.5 * static_cast<double>(sample_count);
}

}  // namespace

ClipperLib::IntPoint _to_clipper_point(const Point& p) { return ClipperLib::IntPoint(to_units(p.x), to_units(p.y)); }

ClipperLib::Path _to_clipper(const Polygon& points) {
  ClipperLib::Path path;
  path.reserve(points.size());
  for (const Point& p : points) path.push_back(_to_clipper_point(p));
  return path;
}

Polygon _from_clipper(const ClipperLib::Path& path) {
  Polygon out;
  out.reserve(path.size());
  const double scale = static_cast<double>(CLIPPER_SCALE);
  for (const auto& ip : path)
    out.push_back(Point{static_cast<double>(ip.X) / scale, static_cast<double>(ip.Y) / scale});
  return out;
}

Polygon _remove_duplicate_points(const Polygon& points, double epsilon) {
  Polygon cleaned;
  cleaned.reserve(points.size());
  for (const Point& p : points) {
    if (cleaned.empty()) {
      cleaned.push_back(p);
      continue;
    }
    const Point& previous = cleaned.back();
    if (std::hypot(p.x - previous.x, p.y - previous.y) > epsilon) cleaned.push_back(p);
  }
  if (cleaned.size() > 1) {
    const Point& first = cleaned.front();
    const Point& last = cleaned.back();
    if (std::hypot(first.x - last.x, first.y - last.y) <= epsilon) cleaned.pop_back();
  }
  return cleaned;
}

namespace {

using ClipperLib::cInt;
using ClipperLib::IntPoint;
__extension__ typedef __int128 Wide;

constexpr size_t CHECK_EVERY = 4096;
constexpr size_t DETAILED_POINTS = 4096;

struct PointHash {
  size_t operator()(const IntPoint& p) const {
    const std::uint64_t h = static_cast<std::uint64_t>(p.X) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(p.Y);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

std::uint64_t cell_key(long long cx, long long cy) {
  return static_cast<std::uint64_t>(cx) * 0x9E3779B97F4A7C15ULL ^
         static_cast<std::uint64_t>(cy) * 0xC2B2AE3D27D4EB4FULL;
}

// A vertex lying inside another edge of the same outline becomes a vertex of that edge too, so that every
// touch is a repeated vertex (what Clipper's strictly simple mode also does). The vertices sit in a grid of
// cells of the mean edge length and each edge looks only at the cells it crosses: about linear.
ClipperLib::Path with_touches_as_vertices(const ClipperLib::Path& path, const std::function<void()>& checkpoint) {
  const size_t n = path.size();
  if (n < 4) return path;
  double perimeter = 0;
  for (size_t i = 0; i < n; ++i) {
    const IntPoint& a = path[i];
    const IntPoint& b = path[(i + 1) % n];
    perimeter += std::hypot(static_cast<double>(b.X - a.X), static_cast<double>(b.Y - a.Y));
  }
  const double s = std::max(1.0, perimeter / static_cast<double>(n));
  auto cell_of = [s](double v) { return static_cast<long long>(std::floor(v / s)); };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
  for (size_t i = 0; i < n; ++i)
    keyed[i] = {cell_key(cell_of(static_cast<double>(path[i].X)), cell_of(static_cast<double>(path[i].Y))),
                static_cast<std::uint32_t>(i)};
  std::sort(keyed.begin(), keyed.end());
  std::unordered_map<std::uint64_t, std::pair<size_t, size_t>> cells;
  cells.reserve(n);
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && keyed[j].first == keyed[i].first) ++j;
    cells.emplace(keyed[i].first, std::make_pair(i, j));
    i = j;
  }

  std::vector<std::vector<std::pair<Wide, size_t>>> inserted;  // per edge: (position along it, vertex)
  std::vector<size_t> touched_edges;
  inserted.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (checkpoint && i % CHECK_EVERY == CHECK_EVERY - 1) checkpoint();
    const IntPoint& a = path[i];
    const IntPoint& b = path[(i + 1) % n];
    const double ax = static_cast<double>(a.X), ay = static_cast<double>(a.Y);
    const double bx = static_cast<double>(b.X), by = static_cast<double>(b.Y);
    const double min_x = std::min(ax, bx), max_x = std::max(ax, bx);
    const Wide ex = static_cast<Wide>(b.X) - a.X, ey = static_cast<Wide>(b.Y) - a.Y;
    const Wide length2 = ex * ex + ey * ey;
    bool any = false;
    for (long long cx = cell_of(min_x); cx <= cell_of(max_x); ++cx) {
      double y0 = std::min(ay, by), y1 = std::max(ay, by);
      if (ax != bx) {
        const double xl = std::max(min_x, static_cast<double>(cx) * s);
        const double xr = std::min(max_x, static_cast<double>(cx + 1) * s);
        const double yl = ay + (xl - ax) * (by - ay) / (bx - ax), yr = ay + (xr - ax) * (by - ay) / (bx - ax);
        y0 = std::max(y0, std::min(yl, yr));
        y1 = std::min(y1, std::max(yl, yr));
      }
      // A few units of slack for the rounding of the column's ends.
      for (long long cy = cell_of(y0 - 4.0); cy <= cell_of(y1 + 4.0); ++cy) {
        auto it = cells.find(cell_key(cx, cy));
        if (it == cells.end()) continue;
        for (size_t k = it->second.first; k < it->second.second; ++k) {
          const IntPoint& v = path[keyed[k].second];
          const Wide vx = static_cast<Wide>(v.X) - a.X, vy = static_cast<Wide>(v.Y) - a.Y;
          if (ex * vy - ey * vx != 0) continue;
          const Wide along = ex * vx + ey * vy;
          if (along <= 0 || along >= length2) continue;
          inserted[i].emplace_back(along, keyed[k].second);
          any = true;
        }
      }
    }
    if (any) touched_edges.push_back(i);
  }
  if (touched_edges.empty()) return path;
  ClipperLib::Path out;
  out.reserve(n + touched_edges.size());
  for (size_t i = 0; i < n; ++i) {
    out.push_back(path[i]);
    auto& list = inserted[i];
    if (list.empty()) continue;
    std::sort(list.begin(), list.end());
    for (const auto& [along, k] : list)
      if (out.back() != path[k]) out.push_back(path[k]);
  }
  return out;
}

double loop_area(ClipperLib::Path::const_iterator begin, ClipperLib::Path::const_iterator end);

// The simple loops of an outer path whose only touches are repeated vertices, each cut off where its vertex
// comes again; `keep` sees each loop once. A loop that runs the other way (a hole pinched in) is not cut off
// while one of its vertices is still to come: the hole then touches the rest twice, which parts the outline
// into two lobes there instead. About linear in the path.
template <class Keep>
void simple_loops(const ClipperLib::Path& path, const std::function<void()>& checkpoint, Keep keep) {
  std::unordered_map<IntPoint, size_t, PointHash> to_come;
  to_come.reserve(path.size());
  for (const IntPoint& p : path) ++to_come[p];
  ClipperLib::Path stack;
  stack.reserve(path.size());
  std::unordered_map<IntPoint, size_t, PointHash> at;
  at.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (checkpoint && i % CHECK_EVERY == CHECK_EVERY - 1) checkpoint();
    const IntPoint& p = path[i];
    --to_come[p];
    auto it = at.find(p);
    if (it == at.end()) {
      at.emplace(p, stack.size());
      stack.push_back(p);
      continue;
    }
    const size_t first = it->second;
    const auto begin = stack.begin() + static_cast<std::ptrdiff_t>(first);
    bool defer = false;
    if (loop_area(begin, stack.end()) < 0)
      for (auto q = begin + 1; q != stack.end() && !defer; ++q) defer = to_come[*q] > 0;
    if (defer) {
      stack.push_back(p);
      continue;
    }
    keep(begin, stack.end());
    for (size_t k = first + 1; k < stack.size(); ++k) {
      auto found = at.find(stack[k]);
      if (found != at.end() && found->second == k) at.erase(found);
    }
    stack.resize(first + 1);
  }
  keep(stack.begin(), stack.end());
}

double loop_area(ClipperLib::Path::const_iterator begin, ClipperLib::Path::const_iterator end) {
  const size_t n = static_cast<size_t>(end - begin);
  if (n < 3) return 0.0;
  double a = 0.0;
  for (size_t i = 0, j = n - 1; i < n; j = i++)
    a += (static_cast<double>(begin[j].X) + static_cast<double>(begin[i].X)) *
         (static_cast<double>(begin[j].Y) - static_cast<double>(begin[i].Y));
  return -a * 0.5;
}

int orientation(const IntPoint& a, const IntPoint& b, const IntPoint& c) {
  const Wide v = (static_cast<Wide>(b.X) - a.X) * (static_cast<Wide>(c.Y) - a.Y) -
                 (static_cast<Wide>(b.Y) - a.Y) * (static_cast<Wide>(c.X) - a.X);
  return (v > 0) - (v < 0);
}

bool lex_less(const IntPoint& a, const IntPoint& b) { return a.X < b.X || (a.X == b.X && a.Y < b.Y); }

// Whether c, on the line of a and b, lies within their box.
bool within_box(const IntPoint& a, const IntPoint& b, const IntPoint& c) {
  return std::min(a.X, b.X) <= c.X && c.X <= std::max(a.X, b.X) && std::min(a.Y, b.Y) <= c.Y &&
         c.Y <= std::max(a.Y, b.Y);
}

// Segments between distinct points kept in (x, y) order, each segment's ends as indices into them, lower first.
struct Segments {
  std::vector<IntPoint> point;
  std::vector<std::array<std::uint32_t, 2>> end;
};

// Whether segments s and t share a point other than an end that both have.
bool segments_meet(const Segments& g, std::uint32_t s, std::uint32_t t) {
  const auto [s0, s1] = g.end[s];
  const auto [t0, t1] = g.end[t];
  const IntPoint &a = g.point[s0], &b = g.point[s1], &c = g.point[t0], &d = g.point[t1];
  const bool at_s0 = s0 == t0 || s0 == t1, at_s1 = s1 == t0 || s1 == t1;
  if (at_s0 && at_s1) return true;
  if (at_s0 || at_s1) {
    // From their shared end they part unless they run the same way along one line.
    const IntPoint& p = at_s0 ? a : b;
    const IntPoint& u = at_s0 ? b : a;
    const IntPoint& v = p == c ? d : c;
    return orientation(p, u, v) == 0 && (static_cast<Wide>(u.X) - p.X) * (static_cast<Wide>(v.X) - p.X) +
                                                (static_cast<Wide>(u.Y) - p.Y) * (static_cast<Wide>(v.Y) - p.Y) >
                                            0;
  }
  const int o1 = orientation(a, b, c), o2 = orientation(a, b, d), o3 = orientation(c, d, a), o4 = orientation(c, d, b);
  if (o1 * o2 < 0 && o3 * o4 < 0) return true;
  return (o1 == 0 && within_box(a, b, c)) || (o2 == 0 && within_box(a, b, d)) || (o3 == 0 && within_box(c, d, a)) ||
         (o4 == 0 && within_box(c, d, b));
}

constexpr cInt SWEEP_LIMIT = cInt{1} << 40;

// Segments that meet another (segments_meet), by a sweep over the points in (x, y) order that keeps the
// segments it crosses ordered by height and tests only segments that become next to each other (Shamos and
// Hoey): n log n on any shape, where a union's sweep costs the square of the points on a star. Both segments
// of a meeting pair leave the sweep at once, so the segments left in it never meet behind the sweep line, and
// the sweep goes on: every two segments that meet have one of them among those returned, though not every
// segment returned is all its meetings. Empty when no two meet. Absent when it cannot tell (coordinates past
// 2^40 units, whose products the tests cannot hold) or past `most` segments found.
std::optional<std::vector<std::uint32_t>> meeting_segments(const Segments& g, size_t most,
                                                           const std::function<void()>& checkpoint) {
  const size_t n = g.end.size(), points = g.point.size();
  if (n < 3 || n >= (size_t{1} << 31)) return std::nullopt;
  for (const IntPoint& q : g.point)
    if (q.X <= -SWEEP_LIMIT || q.X >= SWEEP_LIMIT || q.Y <= -SWEEP_LIMIT || q.Y >= SWEEP_LIMIT) return std::nullopt;
  // The segments starting and ending at each point.
  std::vector<std::uint32_t> first_of(2 * points + 1, 0), of(2 * n);
  for (const auto& [lo, hi] : g.end) ++first_of[2 * hi + 1], ++first_of[2 * lo + 2];
  std::partial_sum(first_of.begin(), first_of.end(), first_of.begin());
  {
    std::vector<std::uint32_t> fill(first_of.begin(), first_of.end() - 1);
    for (std::uint32_t e = 0; e < n; ++e) of[fill[2 * g.end[e][1]]++] = e, of[fill[2 * g.end[e][0] + 1]++] = e;
  }
  if (checkpoint) checkpoint();
  auto lo = [&](std::uint32_t e) -> const IntPoint& { return g.point[g.end[e][0]]; };
  auto hi = [&](std::uint32_t e) -> const IntPoint& { return g.point[g.end[e][1]]; };
  // Below at the sweep, judged on the line of the segment that began first: a fixed answer for segments that do
  // not meet, and segments that cross are found before the sweep passes their crossing.
  auto below = [&](std::uint32_t s, std::uint32_t t) {
    if (s == t) return false;
    if (!lex_less(lo(t), lo(s))) {
      const int o = orientation(lo(s), hi(s), lo(t));
      return o != 0 ? o > 0 : orientation(lo(s), hi(s), hi(t)) > 0;
    }
    const int o = orientation(lo(t), hi(t), lo(s));
    return o != 0 ? o < 0 : orientation(lo(t), hi(t), hi(s)) < 0;
  };
  std::set<std::uint32_t, decltype(below)> status(below);
  std::vector<std::set<std::uint32_t, decltype(below)>::iterator> where(n, status.end());
  std::vector<char> gone(n, 0);
  std::vector<std::uint32_t> found, leaving;
  auto leave = [&](std::uint32_t e) {
    if (gone[e]) return;
    gone[e] = 1;
    found.push_back(e);
    leaving.push_back(e);
  };
  // s and t meet: both leave, and each pair that becomes neighbours is tested, and leaves if it meets.
  auto part = [&](std::uint32_t s, std::uint32_t t) {
    leave(s);
    leave(t);
    while (!leaving.empty()) {
      const std::uint32_t e = leaving.back();
      leaving.pop_back();
      const auto it = where[e];
      if (it == status.end()) continue;
      const auto next = std::next(it);
      const bool has_prev = it != status.begin();
      const auto prev = has_prev ? std::prev(it) : status.end();
      status.erase(it);
      where[e] = status.end();
      if (has_prev && next != status.end() && !gone[*prev] && !gone[*next] && segments_meet(g, *prev, *next)) {
        const std::uint32_t a = *prev, b = *next;
        leave(a);
        leave(b);
      }
    }
    return found.size() <= most;
  };
  for (std::uint32_t v = 0; v < points; ++v) {
    if (checkpoint && v % CHECK_EVERY == CHECK_EVERY - 1) checkpoint();
    // Segments ending here leave first: segments that only share this point never meet in the order.
    for (std::uint32_t k = first_of[2 * v]; k < first_of[2 * v + 1]; ++k) {
      const std::uint32_t e = of[k];
      if (gone[e]) continue;
      auto it = where[e];
      if (it == status.end()) return std::nullopt;
      auto next = std::next(it);
      const bool has_prev = it != status.begin();
      auto prev = has_prev ? std::prev(it) : status.end();
      status.erase(it);
      where[e] = status.end();
      if (has_prev && next != status.end() && segments_meet(g, *prev, *next) && !part(*prev, *next))
        return std::nullopt;
    }
    for (std::uint32_t k = first_of[2 * v + 1]; k < first_of[2 * v + 2]; ++k) {
      const std::uint32_t e = of[k];
      if (gone[e]) continue;
      auto [it, fresh] = status.insert(e);
      if (!fresh) {  // along another segment
        if (!part(e, *it)) return std::nullopt;
        continue;
      }
      where[e] = it;
      if (auto next = std::next(it); next != status.end() && segments_meet(g, e, *next)) {
        if (!part(e, *next)) return std::nullopt;
      } else if (it != status.begin() && segments_meet(g, *std::prev(it), e)) {
        if (!part(*std::prev(it), e)) return std::nullopt;
      }
    }
  }
  return found;
}

// The closed path's points in (x, y) order, each once, and for each of its vertices the index of its point.
std::vector<std::uint32_t> point_table(const ClipperLib::Path& p, std::vector<IntPoint>& point) {
  std::vector<std::uint32_t> order(p.size()), id(p.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return lex_less(p[a], p[b]); });
  point.clear();
  for (std::uint32_t k : order) {
    if (point.empty() || !(point.back() == p[k])) point.push_back(p[k]);
    id[k] = static_cast<std::uint32_t>(point.size() - 1);
  }
  return id;
}

// Whether the closed path (no point twice in a row) is strictly simple: no point twice, and no two edges
// meet but neighbours, at their shared point only. Anything the sweep cannot tell answers false.
bool strictly_simple(const ClipperLib::Path& p, const std::function<void()>& checkpoint) {
  Segments g;
  const std::vector<std::uint32_t> id = point_table(p, g.point);
  if (checkpoint) checkpoint();
  if (g.point.size() != p.size()) return false;
  g.end.resize(p.size());
  for (size_t e = 0; e < p.size(); ++e) {
    const std::uint32_t a = id[e], b = id[(e + 1) % p.size()];
    g.end[e] = {std::min(a, b), std::max(a, b)};
  }
  const auto found = meeting_segments(g, 0, checkpoint);
  return found && found->empty();
}

// Past these the crossings are no longer few: the union takes the outline.
constexpr size_t MOST_MEETING_EDGES = 1024;
constexpr size_t MOST_CROSSINGS = 2048;

// One segment of a path and the times the path runs it from its lower end up and back down.
struct Run {
  std::uint64_t ends;  // lower << 32 | upper
  int up, down;
  bool operator<(const Run& o) const { return ends < o.ends; }
};

// The segments of `runs`, each once with its runs summed.
void merge_runs(std::vector<Run>& runs, Segments& g, std::vector<Run>& merged) {
  std::sort(runs.begin(), runs.end());
  g.end.clear();
  merged.clear();
  for (size_t i = 0; i < runs.size();) {
    Run sum{runs[i].ends, 0, 0};
    size_t j = i;
    for (; j < runs.size() && runs[j].ends == runs[i].ends; ++j) sum.up += runs[j].up, sum.down += runs[j].down;
    g.end.push_back({static_cast<std::uint32_t>(sum.ends >> 32), static_cast<std::uint32_t>(sum.ends)});
    merged.push_back(sum);
    i = j;
  }
}

// Every segment that meets one of the found ones (meeting_segments' answer), among the segments whose x range
// may reach it: two that cross inside both go to `crossings`, and an end of one that lies inside the other goes
// to `inside` as (segment, point). False past MOST_CROSSINGS crossings.
template <class Tick>
bool meetings_of(const Segments& g, const std::vector<std::uint32_t>& found,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& crossings,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& inside, Tick& tick) {
  crossings.clear();
  inside.clear();
  if (found.empty()) return true;
  const size_t n = g.end.size();
  auto lo = [&](size_t e) -> const IntPoint& { return g.point[g.end[e][0]]; };
  auto hi = [&](size_t e) -> const IntPoint& { return g.point[g.end[e][1]]; };
  std::vector<std::pair<cInt, std::uint32_t>> by_x(n);  // (least x, segment)
  cInt widest = 0;
  for (size_t e = 0; e < n; ++e) {
    by_x[e] = {lo(e).X, static_cast<std::uint32_t>(e)};
    widest = std::max(widest, hi(e).X - lo(e).X);
  }
  std::sort(by_x.begin(), by_x.end());
  tick();
  std::vector<char> is_found(n, 0);
  for (std::uint32_t e : found) is_found[e] = 1;
  // The ends of t that lie inside s.
  auto ends_inside = [&](std::uint32_t s, std::uint32_t t) {
    bool any = false;
    for (std::uint32_t v : g.end[t]) {
      if (v == g.end[s][0] || v == g.end[s][1] || orientation(lo(s), hi(s), g.point[v]) != 0 ||
          !within_box(lo(s), hi(s), g.point[v]))
        continue;
      inside.emplace_back(s, v);
      any = true;
    }
    return any;
  };
  for (std::uint32_t d : found) {
    const cInt x0 = lo(d).X, x1 = hi(d).X;
    const cInt y0 = std::min(lo(d).Y, hi(d).Y), y1 = std::max(lo(d).Y, hi(d).Y);
    auto q = std::lower_bound(by_x.begin(), by_x.end(), std::make_pair(x0 - widest, std::uint32_t{0}));
    for (; q != by_x.end() && q->first <= x1; ++q) {
      tick();
      const std::uint32_t f = q->second;
      if (f == d || (is_found[f] && f < d) || hi(f).X < x0) continue;
      if (std::max(lo(f).Y, hi(f).Y) < y0 || std::min(lo(f).Y, hi(f).Y) > y1) continue;
      if (!segments_meet(g, d, f)) continue;
      const IntPoint &a = lo(d), &b = hi(d), &c = lo(f), &e = hi(f);
      if (orientation(a, b, c) * orientation(a, b, e) < 0 && orientation(c, e, a) * orientation(c, e, b) < 0) {
        crossings.emplace_back(std::min(d, f), std::max(d, f));
        if (crossings.size() > MOST_CROSSINGS) return false;
        continue;
      }
      const bool in_d = ends_inside(d, f), in_f = ends_inside(f, d);
      if (!in_d && !in_f) return false;
    }
  }
  return true;
}

// The largest piece of the nonzero union of a closed path (no point twice in a row), pieces that touch at a
// point apart, as its outer outline (holes in it filled); empty when the union is empty. Absent when the path
// meets itself in a way this cannot tell (more than about a thousand segments in meetings other than at their
// ends, more than a couple of thousand crossings, three segments through one crossing, coordinates past the
// sweep's range).
// The path's edges become segments between its points, each kept once with the times the path runs it each way:
// the winding steps by that count across it (a spike back along itself steps by none). A point lying inside a
// segment cuts it, so that every touch is a shared point and edges along each other are the same segments; the
// only other meetings are crossings, which become points of both segments. The segments then part the plane
// into faces, the winding 0 in the outer one. The union's outlines are the segments with a nonzero face on one
// side and a zero one on the other, each run with the union on its left and joined at a point to the next one
// clockwise round the union there, so that pieces meeting at a point are apart; where an outline comes to a point
// twice (a hole pinched in, a piece that touches itself from outside), it is cut there into simple loops, of
// which the piece's outer outline is the largest. About n log n when the meetings other than shared points are
// few.
std::optional<ClipperLib::Path> largest_piece_of_touches(const ClipperLib::Path& path, const CleanOptions& options) {
  const auto& checkpoint = options.checkpoint;
  size_t work = 0;
  auto tick = [&] {
    if (checkpoint && ++work % CHECK_EVERY == 0) checkpoint();
  };
  Segments g;
  const std::vector<std::uint32_t> id = point_table(path, g.point);
  if (checkpoint) checkpoint();
  std::vector<Run> runs, run;
  runs.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const std::uint32_t a = id[i], b = id[(i + 1) % path.size()];
    const int up = a < b;
    if (a != b) runs.push_back({static_cast<std::uint64_t>(std::min(a, b)) << 32 | std::max(a, b), up, 1 - up});
  }
  merge_runs(runs, g, run);
  if (checkpoint) checkpoint();
  // A point inside another segment, or segments along each other, meet the sweep's way: those segments are cut
  // at the points inside them once, after which only crossings may be left.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs, inside;
  std::vector<std::uint64_t> cut_keys;  // the segments a point inside cut
  for (int pass = 0;; ++pass) {
    const auto found = meeting_segments(g, MOST_MEETING_EDGES, checkpoint);
    if (!found || !meetings_of(g, *found, pairs, inside, tick)) return std::nullopt;
    if (inside.empty()) break;
    if (pass > 0) return std::nullopt;
    std::sort(inside.begin(), inside.end());  // along each segment, as the points are in (x, y) order
    runs.clear();
    for (size_t e = 0, i = 0; e < g.end.size(); ++e) {
      std::uint32_t from = g.end[e][0];
      const bool cut = i < inside.size() && inside[i].first == e;
      for (; i < inside.size() && inside[i].first == e; ++i) {
        if (inside[i].second == from) continue;
        runs.push_back({static_cast<std::uint64_t>(from) << 32 | inside[i].second, run[e].up, run[e].down});
        cut_keys.push_back(runs.back().ends);
        from = inside[i].second;
      }
      runs.push_back({static_cast<std::uint64_t>(from) << 32 | g.end[e][1], run[e].up, run[e].down});
      if (cut) cut_keys.push_back(runs.back().ends);
    }
    merge_runs(runs, g, run);
    std::sort(cut_keys.begin(), cut_keys.end());
    if (checkpoint) checkpoint();
  }
  const size_t n = g.end.size();
  auto lo = [&](size_t e) -> const IntPoint& { return g.point[g.end[e][0]]; };
  auto hi = [&](size_t e) -> const IntPoint& { return g.point[g.end[e][1]]; };
  // The union rounds each crossing to the grid, which tilts the rest of the edge through it: a point that rested
  // on that edge, or the edge's other runs, may then fall either side. Such crossings are the union's to tell.
  for (const auto& [s, u] : pairs)
    for (std::uint32_t e : {s, u})
      if (run[e].up + run[e].down != 1 ||
          std::binary_search(cut_keys.begin(), cut_keys.end(),
                             static_cast<std::uint64_t>(g.end[e][0]) << 32 | g.end[e][1]))
        return std::nullopt;

  // Each crossing's place along both its segments, and its point rounded to the grid as a union rounds it.
  const size_t k = pairs.size();
  struct OnSegment {
    std::uint32_t segment;
    long double t;
    std::uint32_t crossing;
    bool operator<(const OnSegment& o) const { return segment != o.segment ? segment < o.segment : t < o.t; }
  };
  std::vector<OnSegment> on_segment;
  on_segment.reserve(2 * k);
  std::vector<IntPoint> at(k);
  for (size_t c = 0; c < k; ++c) {
    const auto [s, u] = pairs[c];
    const IntPoint &a = lo(s), &b = hi(s), &q0 = lo(u), &q1 = hi(u);
    const Wide bax = static_cast<Wide>(b.X) - a.X, bay = static_cast<Wide>(b.Y) - a.Y;
    const Wide dcx = static_cast<Wide>(q1.X) - q0.X, dcy = static_cast<Wide>(q1.Y) - q0.Y;
    const Wide cax = static_cast<Wide>(q0.X) - a.X, cay = static_cast<Wide>(q0.Y) - a.Y;
    const long double den = static_cast<long double>(bax * dcy - bay * dcx);
    const long double ts = static_cast<long double>(cax * dcy - cay * dcx) / den;
    const long double tu = static_cast<long double>(cax * bay - cay * bax) / den;
    at[c] =
        IntPoint(static_cast<cInt>(std::llround(static_cast<long double>(a.X) + ts * static_cast<long double>(bax))),
                 static_cast<cInt>(std::llround(static_cast<long double>(a.Y) + ts * static_cast<long double>(bay))));
    on_segment.push_back({s, ts, static_cast<std::uint32_t>(c)});
    on_segment.push_back({u, tu, static_cast<std::uint32_t>(c)});
  }
  std::sort(on_segment.begin(), on_segment.end());
  // Crossings too close together along a segment for their order to be sure (or three segments through one).
  for (size_t i = 1; i < on_segment.size(); ++i)
    if (on_segment[i].segment == on_segment[i - 1].segment && !(on_segment[i].t - on_segment[i - 1].t > 1e-15L))
      return std::nullopt;

  // The plane graph: the points, then the crossings; half-edge 2j runs piece j from its lower end to its upper,
  // 2j + 1 back, each with its segment's direction and count.
  const size_t points = g.point.size(), nodes = points + k;
  auto node_point = [&](std::uint32_t v) -> const IntPoint& { return v < points ? g.point[v] : at[v - points]; };
  std::vector<std::uint32_t> tail;
  std::vector<std::uint32_t> piece_segment;
  tail.reserve(2 * (n + 2 * k));
  piece_segment.reserve(n + 2 * k);
  for (size_t e = 0, i = 0; e < n; ++e) {
    std::uint32_t from = g.end[e][0];
    for (;; ++i) {
      const bool more = i < on_segment.size() && on_segment[i].segment == e;
      const std::uint32_t to = more ? static_cast<std::uint32_t>(points + on_segment[i].crossing) : g.end[e][1];
      tail.push_back(from);
      tail.push_back(to);
      piece_segment.push_back(static_cast<std::uint32_t>(e));
      from = to;
      if (!more) break;
    }
  }
  const size_t halves = tail.size();
  auto direction = [&](std::uint32_t h) {
    const IntPoint &a = lo(piece_segment[h / 2]), &b = hi(piece_segment[h / 2]);
    return h % 2 ? IntPoint(a.X - b.X, a.Y - b.Y) : IntPoint(b.X - a.X, b.Y - a.Y);
  };
  auto runs_of = [&](std::uint32_t h) {
    const Run& r = run[piece_segment[h / 2]];
    return h % 2 ? r.down - r.up : r.up - r.down;
  };
  // The half-edges leaving each node, counterclockwise from the direction of +x.
  std::vector<std::uint32_t> first_out(nodes + 1, 0), out(halves), place(halves);
  for (std::uint32_t v : tail) ++first_out[v + 1];
  std::partial_sum(first_out.begin(), first_out.end(), first_out.begin());
  {
    std::vector<std::uint32_t> fill(first_out.begin(), first_out.end() - 1);
    for (std::uint32_t h = 0; h < halves; ++h) out[fill[tail[h]]++] = h;
  }
  if (checkpoint) checkpoint();
  auto upper = [](const IntPoint& d) { return d.Y > 0 || (d.Y == 0 && d.X > 0); };
  for (size_t v = 0; v < nodes; ++v) {
    tick();
    const auto b = out.begin() + first_out[v], e = out.begin() + first_out[v + 1];
    std::sort(b, e, [&](std::uint32_t x, std::uint32_t y) {
      const IntPoint dx = direction(x), dy = direction(y);
      if (upper(dx) != upper(dy)) return upper(dx);
      return orientation(IntPoint(0, 0), dx, dy) > 0;
    });
    for (auto it = b; it != e; ++it) {
      place[*it] = static_cast<std::uint32_t>(it - out.begin());
      if (it != b && upper(direction(*(it - 1))) == upper(direction(*it)) &&
          orientation(IntPoint(0, 0), direction(*(it - 1)), direction(*it)) == 0)
        return std::nullopt;  // two ways out along one line
    }
  }
  // The face left of a half-edge goes on along the half-edge next clockwise from its twin at its head.
  auto next = [&](std::uint32_t h) {
    const std::uint32_t twin = h ^ 1, v = tail[twin];
    const std::uint32_t p = place[twin];
    return out[p == first_out[v] ? first_out[v + 1] - 1 : p - 1];
  };
  std::vector<std::uint32_t> face(halves, UINT32_MAX), face_start;
  for (std::uint32_t h = 0; h < halves; ++h) {
    if (face[h] != UINT32_MAX) continue;
    const std::uint32_t f = static_cast<std::uint32_t>(face_start.size());
    face_start.push_back(h);
    for (std::uint32_t j = h; face[j] == UINT32_MAX; j = next(j)) {
      tick();
      face[j] = f;
    }
  }
  // The outer face lies counterclockwise after the last way out of the lowest point that turns up from -y.
  std::uint32_t outer_half = out[first_out[1] - 1];
  for (std::uint32_t p = first_out[0]; p < first_out[1]; ++p)
    if (upper(direction(out[p]))) outer_half = out[p];
  // The winding of each face, from 0 outside across the segments; every segment must agree.
  std::vector<int> winding(face_start.size(), 0);
  std::vector<char> known(face_start.size(), 0);
  std::vector<std::uint32_t> reached{face[outer_half]};
  known[face[outer_half]] = 1;
  while (!reached.empty()) {
    const std::uint32_t f = reached.back();
    reached.pop_back();
    for (std::uint32_t j = face_start[f];;) {
      tick();
      const std::uint32_t other = face[j ^ 1];
      const int want = winding[f] - runs_of(j);
      if (!known[other]) {
        known[other] = 1;
        winding[other] = want;
        reached.push_back(other);
      } else if (winding[other] != want) {
        return std::nullopt;
      }
      j = next(j);
      if (j == face_start[f]) break;
    }
  }
  if (std::find(known.begin(), known.end(), 0) != known.end()) return std::nullopt;

  // Inside the union, a segment run both ways, or across which the winding changes its sign, parts nothing, yet
  // the union (adding its runs one by one) may see the winding 0 between them and leave two outlines meeting
  // along it: where the faces either side join only across such segments, the union tells.
  {
    std::vector<std::uint32_t> root(face_start.size());
    std::iota(root.begin(), root.end(), std::uint32_t{0});
    auto find = [&](std::uint32_t x) {
      while (root[x] != x) x = root[x] = root[root[x]];
      return x;
    };
    auto inner = [&](std::uint32_t h) { return winding[face[h]] != 0 && winding[face[h ^ 1]] != 0; };
    auto wall = [&](std::uint32_t h) {
      const Run& r = run[piece_segment[h / 2]];
      return (r.up > 0 && r.down > 0) || (winding[face[h]] > 0) != (winding[face[h ^ 1]] > 0);
    };
    for (std::uint32_t h = 0; h < halves; h += 2)
      if (inner(h) && !wall(h)) root[find(face[h])] = find(face[h ^ 1]);
    for (std::uint32_t h = 0; h < halves; h += 2)
      if (inner(h) && wall(h) && find(face[h]) != find(face[h ^ 1])) return std::nullopt;
  }
  // The union's outlines, each half-edge with the union left of it and none right, joined at each point to the
  // next such one clockwise round the union.
  auto bounds = [&](std::uint32_t h) { return winding[face[h]] != 0 && winding[face[h ^ 1]] == 0; };
  size_t made = 0;
  for (std::uint32_t h = 0; h < halves; ++h) made += bounds(h);
  if (options.max_points > 0 && made > options.max_points)
    throw std::length_error("The outline's cleaning makes too many points.");
  std::vector<char> traced(halves, 0);
  std::vector<std::int32_t> in_stack(nodes, -1);
  std::vector<std::uint32_t> stack, biggest;
  Wide biggest_area = 0;
  // Loops that touch are joined; a touch between loops already joined closes a ring (a hole touching the rest
  // twice, pieces touching in a circle), which parts the union in ways the union's own outlines decide.
  std::vector<std::int32_t> first_loop(nodes, -1);
  std::vector<std::uint32_t> loop_root;
  auto find_loop = [&](std::uint32_t x) {
    while (loop_root[x] != x) x = loop_root[x] = loop_root[loop_root[x]];
    return x;
  };
  // Cuts the loop from stack[first] off the stack, keeping it when it is the largest counterclockwise one yet;
  // false when it closes a ring.
  auto cut = [&](size_t first) {
    const std::uint32_t loop = static_cast<std::uint32_t>(loop_root.size());
    loop_root.push_back(loop);
    for (size_t i = first; i < stack.size(); ++i) {
      std::int32_t& seen = first_loop[stack[i]];
      if (seen < 0) {
        seen = static_cast<std::int32_t>(loop);
        continue;
      }
      const std::uint32_t a = find_loop(static_cast<std::uint32_t>(seen)), b = find_loop(loop);
      if (a == b) return false;
      loop_root[a] = b;
    }
    Wide area = 0;
    for (size_t i = first, j = stack.size() - 1; i < stack.size(); j = i++) {
      const IntPoint &a = node_point(stack[j]), &b = node_point(stack[i]);
      area += static_cast<Wide>(a.X) * b.Y - static_cast<Wide>(a.Y) * b.X;
    }
    if (area > biggest_area) {
      biggest_area = area;
      biggest.assign(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
    for (size_t i = first + 1; i < stack.size(); ++i) in_stack[stack[i]] = -1;
    stack.resize(first + 1);
    return true;
  };
  for (std::uint32_t h = 0; h < halves; ++h) {
    if (traced[h] || !bounds(h)) continue;
    std::uint32_t j = h;
    while (!traced[j]) {
      tick();
      traced[j] = 1;
      const std::uint32_t v = tail[j];
      if (in_stack[v] >= 0) {
        if (!cut(static_cast<size_t>(in_stack[v]))) return std::nullopt;
      } else {
        in_stack[v] = static_cast<std::int32_t>(stack.size());
        stack.push_back(v);
      }
      j = next(j);
      for (size_t turns = 0; !bounds(j); ++turns) {
        if (turns > halves) return std::nullopt;
        j = next(j ^ 1);
      }
    }
    if (j != h) return std::nullopt;
    if (!cut(0)) return std::nullopt;
    in_stack[stack[0]] = -1;
    stack.clear();
  }
  ClipperLib::Path piece;
  piece.reserve(biggest.size());
  for (std::uint32_t v : biggest) piece.push_back(node_point(v));
  return piece;
}

// `p` without points on the line of their neighbours, as a union leaves it.
ClipperLib::Path without_collinear_points(const ClipperLib::Path& p) {
  ClipperLib::Path out;
  out.reserve(p.size());
  for (const IntPoint& q : p) {
    out.push_back(q);
    while (out.size() >= 3 && orientation(out[out.size() - 3], out[out.size() - 2], out.back()) == 0)
      out.erase(out.end() - 2);
  }
  size_t first = 0;
  for (bool again = true; again && out.size() - first >= 3;) {
    again = false;
    if (orientation(out[out.size() - 2], out.back(), out[first]) == 0) out.pop_back(), again = true;
    if (out.size() - first >= 3 && orientation(out.back(), out[first], out[first + 1]) == 0) ++first, again = true;
  }
  return ClipperLib::Path(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

}  // namespace

namespace {

// The union of the one outline and its largest piece, touches parted, before the vertex cleaning.
std::optional<ClipperLib::Path> largest_piece_by_union(const ClipperLib::Path& clipper_path,
                                                       const CleanOptions& options) {
  const auto& checkpoint = options.checkpoint;
  // Clipper's union of the one outline removes its crossings in a sweep; its strictly simple mode would also
  // part the pieces that touch, but by comparing every pair of output vertices, which grows with the square
  // of the points. The touches are parted here in about linear time instead.
  ClipperLib::Paths unioned;
  try {
    ClipperLib::Clipper c;
    c.AddPath(clipper_path, ClipperLib::ptSubject, true);
    c.Execute(ClipperLib::ctUnion, unioned, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  } catch (const ClipperLib::clipperException& e) {
    throw std::range_error(std::string("The outline cannot be cleaned: ") + e.what());
  }
  if (checkpoint) checkpoint();
  if (options.max_points > 0) {
    size_t made = 0;
    for (const auto& p : unioned) made += p.size();
    if (made > options.max_points) throw std::length_error("The outline's cleaning makes too many points.");
  }
  ClipperLib::Path biggest;
  double biggest_area = -1.0;
  for (const ClipperLib::Path& p : unioned) {
    // Holes of the union lie inside its outer outlines, so none is the largest piece.
    if (p.size() < 3 || !ClipperLib::Orientation(p)) continue;
    const ClipperLib::Path parted = with_touches_as_vertices(p, checkpoint);
    if (options.max_points > 0 && parted.size() > options.max_points)
      throw std::length_error("The outline's cleaning makes too many points.");
    simple_loops(parted, checkpoint, [&](ClipperLib::Path::const_iterator b, ClipperLib::Path::const_iterator e) {
      const double a = std::fabs(loop_area(b, e));
      if (e - b >= 3 && a > biggest_area) {
        biggest_area = a;
        biggest.assign(b, e);
      }
    });
  }
  if (biggest.empty()) return std::nullopt;
  return biggest;
}

// The piece vertex-cleaned at a hundredth of the tolerance, as every road leaves it.
std::optional<Polygon> finished(const ClipperLib::Path& piece, double curve_tolerance_mm,
                                const std::function<void()>& checkpoint) {
  ClipperLib::Path cleaned;
  ClipperLib::CleanPolygon(piece, cleaned, (0.01 * curve_tolerance_mm) * static_cast<double>(CLIPPER_SCALE));
  if (checkpoint) checkpoint();
  if (cleaned.size() < 3) return std::nullopt;
  return _remove_duplicate_points(_from_clipper(cleaned));
}

}  // namespace

std::optional<Polygon> _clean_polygon(const Polygon& points, double curve_tolerance_mm, const CleanOptions& options) {
  const auto& checkpoint = options.checkpoint;
  if (checkpoint) checkpoint();
  const ClipperLib::Path clipper_path = _to_clipper(points);
  auto finish = [&](const ClipperLib::Path& piece) { return finished(piece, curve_tolerance_mm, checkpoint); };
  // A detailed outline that neither crosses nor touches itself is its own largest simple piece, and one that
  // touches itself or crosses itself a few times is parted here: the union is for the rest (its sweep holds
  // every edge a scan line crosses, the square of the points on a star, and it cannot be stopped). Smaller ones
  // take the union as they always did, which costs them little.
  if (clipper_path.size() > DETAILED_POINTS) {
    ClipperLib::Path path;
    path.reserve(clipper_path.size());
    for (const IntPoint& q : clipper_path)
      if (path.empty() || !(q == path.back())) path.push_back(q);
    while (path.size() > 1 && path.front() == path.back()) path.pop_back();
    if (strictly_simple(path, checkpoint)) {
      ClipperLib::Path simple = without_collinear_points(path);
      if (simple.size() >= 3 && !ClipperLib::Orientation(simple)) ClipperLib::ReversePath(simple);
      return finish(simple);
    }
    if (const auto piece = largest_piece_of_touches(path, options)) {
      if (piece->empty()) return std::nullopt;
      ClipperLib::Path simple = without_collinear_points(*piece);
      if (simple.size() >= 3 && !ClipperLib::Orientation(simple)) ClipperLib::ReversePath(simple);
      // The crossings rounded to the grid may still meet an edge near them: then the union tells.
      if (strictly_simple(simple, checkpoint)) return finish(simple);
    }
  }
  const auto piece = largest_piece_by_union(clipper_path, options);
  if (!piece) return std::nullopt;
  return finish(*piece);
}

std::optional<Polygon> _clean_polygon_by_union(const Polygon& points, double curve_tolerance_mm,
                                               const CleanOptions& options) {
  if (options.checkpoint) options.checkpoint();
  const auto piece = largest_piece_by_union(_to_clipper(points), options);
  if (!piece) return std::nullopt;
  return finished(*piece, curve_tolerance_mm, options.checkpoint);
}

double _signed_area(const Polygon& points) { return signed_area(points); }

bool _bbox_contains(const Contour& parent, const Contour& child, double epsilon) {
  if (!(child.min_x >= parent.min_x - epsilon)) return false;
  if (!(child.min_y >= parent.min_y - epsilon)) return false;
  if (!(child.max_x <= parent.max_x + epsilon)) return false;
  if (!(child.max_y <= parent.max_y + epsilon)) return false;
  return true;
}

bool _contains(const Contour& parent, const Contour& child) {
  if (parent.area <= child.area) return false;
  if (!_bbox_contains(parent, child)) return false;
  return contains_with_path(child, _to_clipper(parent.points));
}

std::vector<long long> _containment_parents(const std::vector<const Contour*>& contours) {
  const size_t n = contours.size();
  std::vector<long long> parents(n, -1);
  if (n == 0) return parents;

  // Rank order = ascending area, ties in input order. The first candidate after a child's rank that contains
  // it is the smallest container, first in input order among equal areas: the pairwise rule's answer.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return contours[a]->area < contours[b]->area; });
  std::vector<size_t> rank(n);
  for (size_t r = 0; r < n; ++r) rank[order[r]] = r;

  std::vector<std::optional<ClipperLib::Path>> paths(n);
  auto contains = [&](size_t p, size_t c) {
    const Contour& parent = *contours[p];
    const Contour& child = *contours[c];
    if (parent.area <= child.area) return false;
    if (!_bbox_contains(parent, child)) return false;
    if (!paths[p]) paths[p] = _to_clipper(parent.points);
    return contains_with_path(child, *paths[p]);
  };

  constexpr double eps = 1e-07;
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  bool finite = true;
  for (const Contour* c : contours) {
    if (!std::isfinite(c->min_x) || !std::isfinite(c->max_x) || !std::isfinite(c->min_y) || !std::isfinite(c->max_y) ||
        std::isnan(c->area)) {
      finite = false;
      break;
    }
    x0 = std::min(x0, c->min_x - eps);
    y0 = std::min(y0, c->min_y - eps);
    x1 = std::max(x1, c->max_x + eps);
    y1 = std::max(y1, c->max_y + eps);
  }

  // Below 48 contours the pairwise scan (at most n^2/2 box tests) is cheaper than filling and sorting the grid
  // table; a non-finite box has no cell to fall in, so it always takes the scan.
  if (!finite || n < 48) {
    for (size_t r = 0; r < n; ++r) {
      const size_t c = order[r];
      for (size_t q = r + 1; q < n; ++q) {
        if (contains(order[q], c)) {
          parents[c] = static_cast<long long>(order[q]);
          break;
        }
      }
    }
    return parents;
  }

  // Grid levels: level l has 2^l x 2^l cells over the drawing; each contour sits at the deepest level where
  // its box spans at most 2 x 2 cells. A container's box holds the child's top-left corner, so one cell per
  // level is enough to find every candidate.
  double size = std::max(x1 - x0, y1 - y0);
  if (!(size > 0.0)) size = 1.0;
  // Refine until the finest level has about two cells per contour; 22 keeps ix and iy inside the 24 bits each
  // that key_of packs them in.
  int max_level = 1;
  while ((size_t{1} << (2 * max_level)) < n * 2 && max_level < 22) ++max_level;
  auto cell_of = [&](double v, double origin, int level) -> long long {
    const long long cells = 1LL << level;
    const double f = std::floor((v - origin) / size * static_cast<double>(cells));
    if (!(f >= 0.0)) return 0;
    if (f >= static_cast<double>(cells - 1)) return cells - 1;
    return static_cast<long long>(f);
  };
  // One sorted table of (level, cell, rank) entries instead of a map of lists: few allocations, and the
  // entries of one cell come out in rank order.
  struct Entry {
    uint64_t cell;  // level in the top bits, then ix, then iy
    size_t rank;
    bool operator<(const Entry& o) const { return cell != o.cell ? cell < o.cell : rank < o.rank; }
  };
  auto key_of = [](int level, long long ix, long long iy) {
    return static_cast<uint64_t>(level) << 48 | static_cast<uint64_t>(ix) << 24 | static_cast<uint64_t>(iy);
  };
  std::vector<Entry> table;
  table.reserve(n * 2);
  std::vector<bool> level_used(static_cast<size_t>(max_level) + 1, false);
  for (size_t r = 0; r < n; ++r) {
    const Contour& c = *contours[order[r]];
    for (int level = max_level; level >= 0; --level) {
      const long long ax = cell_of(c.min_x - eps, x0, level), bx = cell_of(c.max_x + eps, x0, level);
      const long long ay = cell_of(c.min_y - eps, y0, level), by = cell_of(c.max_y + eps, y0, level);
      if ((bx - ax + 1) * (by - ay + 1) > 4 && level > 0) continue;
      for (long long ix = ax; ix <= bx; ++ix)
        for (long long iy = ay; iy <= by; ++iy) table.push_back(Entry{key_of(level, ix, iy), r});
      level_used[static_cast<size_t>(level)] = true;
      break;
    }
  }
  std::sort(table.begin(), table.end());

  // Each child's answer stands alone, so children go in drawing order, which keeps neighbours together in
  // memory; candidates are still tried in rank order.
  std::vector<size_t> candidates;
  for (size_t c = 0; c < n; ++c) {
    const size_t r = rank[c];
    const Contour& child = *contours[c];
    candidates.clear();
    for (int level = 0; level <= max_level; ++level) {
      if (!level_used[static_cast<size_t>(level)]) continue;
      const uint64_t cell = key_of(level, cell_of(child.min_x, x0, level), cell_of(child.min_y, y0, level));
      auto q = std::upper_bound(table.begin(), table.end(), Entry{cell, r});
      for (; q != table.end() && q->cell == cell; ++q) {
        const Contour& parent = *contours[order[q->rank]];
        if (parent.area > child.area && _bbox_contains(parent, child)) candidates.push_back(q->rank);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    for (size_t q : candidates) {
      if (contains(order[q], c)) {
        parents[c] = static_cast<long long>(order[q]);
        break;
      }
    }
  }
  return parents;
}

std::vector<std::unique_ptr<Contour>> _build_containment_tree(std::vector<std::unique_ptr<Contour>> contours) {
  for (auto& c : contours) {
    c->parent = nullptr;
    c->children.clear();
  }
  std::vector<const Contour*> view;
  view.reserve(contours.size());
  for (auto& c : contours) view.push_back(c.get());
  const std::vector<long long> parents = _containment_parents(view);

  std::vector<size_t> order(contours.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return contours[a]->area < contours[b]->area; });
  std::vector<Contour*> raw(contours.size());
  for (size_t i = 0; i < contours.size(); ++i) raw[i] = contours[i].get();
  for (size_t i : order) {
    if (parents[i] < 0) continue;
    Contour* parent = raw[static_cast<size_t>(parents[i])];
    contours[i]->parent = parent;
    parent->children.push_back(std::move(contours[i]));
  }
  std::vector<std::unique_ptr<Contour>> roots;
  for (auto& c : contours)
    if (c) roots.push_back(std::move(c));
  for (auto& root : roots) root->assign_depths(0);
  return roots;
}

}  // namespace movra::geometry
