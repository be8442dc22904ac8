#include "geometry/polygon_ops.hpp"

#include <algorithm>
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

// Edge e of a closed path runs from p[e] to p[e + 1]; lo and hi are its ends in (x, y) order.
const IntPoint& lo_end(const ClipperLib::Path& p, size_t e) {
  const IntPoint &a = p[e], &b = p[(e + 1) % p.size()];
  return lex_less(a, b) ? a : b;
}
const IntPoint& hi_end(const ClipperLib::Path& p, size_t e) {
  const IntPoint &a = p[e], &b = p[(e + 1) % p.size()];
  return lex_less(a, b) ? b : a;
}

// Whether edges s and t of the closed path meet anywhere but at the one point neighbours share.
bool edges_meet(const ClipperLib::Path& p, size_t s, size_t t) {
  const size_t n = p.size();
  const IntPoint &a = p[s], &b = p[(s + 1) % n], &c = p[t], &d = p[(t + 1) % n];
  // Neighbours share a point: they meet elsewhere only when one turns straight back along the other.
  if ((s + 1) % n == t || (t + 1) % n == s) {
    const IntPoint& at = (s + 1) % n == t ? b : a;
    const IntPoint& u = at == a ? b : a;
    const IntPoint& v = at == c ? d : c;
    return orientation(u, at, v) == 0 && (static_cast<Wide>(at.X) - u.X) * (static_cast<Wide>(v.X) - at.X) +
                                                 (static_cast<Wide>(at.Y) - u.Y) * (static_cast<Wide>(v.Y) - at.Y) <
                                             0;
  }
  const int o1 = orientation(a, b, c), o2 = orientation(a, b, d), o3 = orientation(c, d, a), o4 = orientation(c, d, b);
  if (o1 * o2 < 0 && o3 * o4 < 0) return true;
  return (o1 == 0 && within_box(a, b, c)) || (o2 == 0 && within_box(a, b, d)) || (o3 == 0 && within_box(c, d, a)) ||
         (o4 == 0 && within_box(c, d, b));
}

constexpr cInt SWEEP_LIMIT = cInt{1} << 40;

// Edges of the closed path (no point twice in a row) that meet another edge, by a sweep over the points in
// (x, y) order that keeps the edges it crosses ordered by height and tests only edges that become next to each
// other (Shamos and Hoey): n log n on any shape, where a union's sweep costs the square of the points on a
// star. Both edges of a meeting pair leave the sweep at once, so the edges left in it never meet behind the
// sweep line, and the sweep goes on: every two edges that meet have one of them among those returned, though
// not every edge returned is all its meetings. Empty for a strictly simple path. Absent when it cannot tell (a
// point twice, coordinates past 2^40 units, whose products the tests cannot hold) or past `most` edges found.
std::optional<std::vector<std::uint32_t>> meeting_edges(const ClipperLib::Path& p, size_t most,
                                                        const std::function<void()>& checkpoint) {
  const size_t n = p.size();
  if (n < 3 || n >= (size_t{1} << 31)) return std::nullopt;
  for (const IntPoint& q : p)
    if (q.X <= -SWEEP_LIMIT || q.X >= SWEEP_LIMIT || q.Y <= -SWEEP_LIMIT || q.Y >= SWEEP_LIMIT) return std::nullopt;
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return lex_less(p[a], p[b]); });
  if (checkpoint) checkpoint();
  for (size_t k = 1; k < n; ++k)
    if (p[order[k]] == p[order[k - 1]]) return std::nullopt;
  auto lo = [&](size_t e) -> const IntPoint& { return lo_end(p, e); };
  auto hi = [&](size_t e) -> const IntPoint& { return hi_end(p, e); };
  // Below at the sweep, judged on the line of the edge that began first: a fixed answer for edges that do
  // not cross, and edges that cross are found before the sweep passes their crossing.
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
  // s and t meet: both leave, and each pair of edges that becomes neighbours is tested, and leaves if it meets.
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
      if (has_prev && next != status.end() && !gone[*prev] && !gone[*next] && edges_meet(p, *prev, *next)) {
        const std::uint32_t a = *prev, b = *next;
        leave(a);
        leave(b);
      }
    }
    return found.size() <= most;
  };
  for (size_t k = 0; k < n; ++k) {
    if (checkpoint && k % CHECK_EVERY == CHECK_EVERY - 1) checkpoint();
    const std::uint32_t v = order[k];
    const std::uint32_t edges[2] = {static_cast<std::uint32_t>((v + n - 1) % n), v};
    // Edges ending here leave first: edges that only share this point never meet in the order.
    for (std::uint32_t e : edges) {
      if (gone[e] || !(hi(e) == p[v])) continue;
      auto it = where[e];
      if (it == status.end()) return std::nullopt;
      auto next = std::next(it);
      const bool has_prev = it != status.begin();
      auto prev = has_prev ? std::prev(it) : status.end();
      status.erase(it);
      where[e] = status.end();
      if (has_prev && next != status.end() && edges_meet(p, *prev, *next) && !part(*prev, *next)) return std::nullopt;
    }
    for (std::uint32_t e : edges) {
      if (gone[e] || hi(e) == p[v]) continue;
      auto [it, fresh] = status.insert(e);
      if (!fresh) {  // along another edge
        if (!part(e, *it)) return std::nullopt;
        continue;
      }
      where[e] = it;
      if (auto next = std::next(it); next != status.end() && edges_meet(p, e, *next)) {
        if (!part(e, *next)) return std::nullopt;
      } else if (it != status.begin() && edges_meet(p, *std::prev(it), e)) {
        if (!part(*std::prev(it), e)) return std::nullopt;
      }
    }
  }
  return found;
}

// Whether the closed path (no point twice in a row) is strictly simple: no point twice, and no two edges
// meet but neighbours, at their shared point only. Anything the sweep cannot tell answers false.
bool strictly_simple(const ClipperLib::Path& p, const std::function<void()>& checkpoint) {
  const auto found = meeting_edges(p, 0, checkpoint);
  return found && found->empty();
}

// Past these the crossings are no longer few: the union takes the outline.
constexpr size_t MOST_MEETING_EDGES = 1024;
constexpr size_t MOST_CROSSINGS = 2048;

// The sign of the cross product of b - a and the point v moved up by a tiny e and right by a far tinier d:
// never 0, so the moved point lies on no edge.
int side_of_moved(const IntPoint& a, const IntPoint& b, const IntPoint& v) {
  if (const int o = orientation(a, b, v); o != 0) return o;
  // (b - a) x (d, e) = (b.X - a.X) e - (b.Y - a.Y) d
  if (b.X != a.X) return b.X > a.X ? 1 : -1;
  return b.Y > a.Y ? -1 : 1;
}

// The largest outer piece of the nonzero union of a closed path whose edges meet only where two cross at one
// point inside both, `found` holding an edge of every meeting pair (meeting_edges' answer); empty when the union
// is empty. Absent when the path has another kind of meeting, too many crossings, or a shape this cannot tell.
// At each crossing the two strands are joined the other way round (each coming in goes out along the other),
// which keeps the winding numbers and leaves loops that are simple and never cross, only touch at the
// crossings. A loop bounds the union where the winding just inside it is nonzero and just outside zero (an
// outer piece) or the other way round (a hole). One winding is read off the edges, the others follow across
// the crossings: about n log n for few crossings.
std::optional<ClipperLib::Path> largest_piece_of_crossings(const ClipperLib::Path& p,
                                                           const std::vector<std::uint32_t>& found,
                                                           const CleanOptions& options) {
  const auto& checkpoint = options.checkpoint;
  const size_t n = p.size();
  size_t work = 0;
  auto tick = [&] {
    if (checkpoint && ++work % CHECK_EVERY == 0) checkpoint();
  };
  // Every edge against each found one, among the edges whose x range may reach it.
  std::vector<std::pair<cInt, std::uint32_t>> by_x(n);  // (least x, edge)
  for (size_t e = 0; e < n; ++e) by_x[e] = {std::min(p[e].X, p[(e + 1) % n].X), static_cast<std::uint32_t>(e)};
  std::sort(by_x.begin(), by_x.end());
  if (checkpoint) checkpoint();
  cInt widest = 0;
  for (size_t e = 0; e < n; ++e) widest = std::max(widest, hi_end(p, e).X - lo_end(p, e).X);
  std::vector<char> is_found(n, 0);
  for (std::uint32_t e : found) is_found[e] = 1;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t d : found) {
    const cInt x0 = lo_end(p, d).X, x1 = hi_end(p, d).X;
    const cInt y0 = std::min(p[d].Y, p[(d + 1) % n].Y), y1 = std::max(p[d].Y, p[(d + 1) % n].Y);
    auto q = std::lower_bound(by_x.begin(), by_x.end(), std::make_pair(x0 - widest, std::uint32_t{0}));
    for (; q != by_x.end() && q->first <= x1; ++q) {
      tick();
      const std::uint32_t f = q->second;
      if (f == d || (is_found[f] && f < d) || hi_end(p, f).X < x0) continue;
      if (std::max(p[f].Y, p[(f + 1) % n].Y) < y0 || std::min(p[f].Y, p[(f + 1) % n].Y) > y1) continue;
      if (!edges_meet(p, d, f)) continue;
      // Neighbours meet only along each other: not a crossing.
      if ((d + 1) % n == f || (f + 1) % n == d) return std::nullopt;
      const IntPoint &a = p[d], &b = p[(d + 1) % n], &c = p[f], &e = p[(f + 1) % n];
      if (orientation(a, b, c) * orientation(a, b, e) >= 0 || orientation(c, e, a) * orientation(c, e, b) >= 0)
        return std::nullopt;
      pairs.emplace_back(std::min(d, f), std::max(d, f));
      if (pairs.size() > MOST_CROSSINGS) return std::nullopt;
    }
  }
  const size_t k = pairs.size();
  // Each crossing's place along both its edges, and its point rounded to the grid as a union rounds it.
  struct OnEdge {
    std::uint32_t edge;
    long double t;
    std::uint32_t crossing;
    bool operator<(const OnEdge& o) const { return edge != o.edge ? edge < o.edge : t < o.t; }
  };
  std::vector<OnEdge> on_edge;
  on_edge.reserve(2 * k);
  std::vector<IntPoint> at(k);
  for (size_t c = 0; c < k; ++c) {
    const auto [s, u] = pairs[c];
    const IntPoint &a = p[s], &b = p[(s + 1) % n], &q0 = p[u], &q1 = p[(u + 1) % n];
    const Wide bax = static_cast<Wide>(b.X) - a.X, bay = static_cast<Wide>(b.Y) - a.Y;
    const Wide dcx = static_cast<Wide>(q1.X) - q0.X, dcy = static_cast<Wide>(q1.Y) - q0.Y;
    const Wide cax = static_cast<Wide>(q0.X) - a.X, cay = static_cast<Wide>(q0.Y) - a.Y;
    const long double den = static_cast<long double>(bax * dcy - bay * dcx);
    const long double ts = static_cast<long double>(cax * dcy - cay * dcx) / den;
    const long double tu = static_cast<long double>(cax * bay - cay * bax) / den;
    at[c] =
        IntPoint(static_cast<cInt>(std::llround(static_cast<long double>(a.X) + ts * static_cast<long double>(bax))),
                 static_cast<cInt>(std::llround(static_cast<long double>(a.Y) + ts * static_cast<long double>(bay))));
    on_edge.push_back({s, ts, static_cast<std::uint32_t>(c)});
    on_edge.push_back({u, tu, static_cast<std::uint32_t>(c)});
  }
  std::sort(on_edge.begin(), on_edge.end());
  for (size_t i = 1; i < on_edge.size(); ++i)
    if (on_edge[i].edge == on_edge[i - 1].edge && !(on_edge[i - 1].t < on_edge[i].t)) return std::nullopt;

  // The path with each crossing put in on both its edges: node j goes on to next[j].
  const size_t m = n + 2 * k;
  std::vector<IntPoint> point(m);
  std::vector<std::int64_t> vertex(m, -1);  // the path's own vertex, or -1 for a crossing
  std::vector<std::uint32_t> first_node(k, UINT32_MAX), second_node(k, UINT32_MAX);
  for (size_t e = 0, j = 0, i = 0; e < n; ++e) {
    point[j] = p[e];
    vertex[j++] = static_cast<std::int64_t>(e);
    for (; i < on_edge.size() && on_edge[i].edge == e; ++i, ++j) {
      point[j] = at[on_edge[i].crossing];
      (first_node[on_edge[i].crossing] == UINT32_MAX ? first_node : second_node)[on_edge[i].crossing] =
          static_cast<std::uint32_t>(j);
    }
  }
  std::vector<std::uint32_t> next(m);
  for (size_t j = 0; j < m; ++j) next[j] = static_cast<std::uint32_t>((j + 1) % m);
  for (size_t c = 0; c < k; ++c) std::swap(next[first_node[c]], next[second_node[c]]);

  struct Loop {
    std::uint32_t start = 0;
    size_t size = 0;
    long double area = 0;
    bool known = false;
    int winding_left = 0;  // just left of the loop's edges
    int winding_in = 0, winding_out = 0;
  };
  std::vector<Loop> loops;
  std::vector<std::uint32_t> loop_of(m, UINT32_MAX);
  for (size_t s = 0; s < m; ++s) {
    if (loop_of[s] != UINT32_MAX) continue;
    Loop loop;
    loop.start = static_cast<std::uint32_t>(s);
    for (std::uint32_t j = loop.start;;) {
      tick();
      loop_of[j] = static_cast<std::uint32_t>(loops.size());
      ++loop.size;
      const IntPoint &a = point[j], &b = point[next[j]];
      loop.area += (static_cast<long double>(a.X) + static_cast<long double>(b.X)) *
                   (static_cast<long double>(b.Y) - static_cast<long double>(a.Y));
      j = next[j];
      if (j == loop.start) break;
      if (loop_of[j] != UINT32_MAX) return std::nullopt;
    }
    loop.area *= 0.5L;
    loops.push_back(loop);
  }

  // The path's winding number left of its first vertex, read at that vertex moved up a little and right far
  // less (side_of_moved, so that the point lies on no edge).
  int winding = 0;
  const IntPoint& v = p[0];
  for (size_t e = 0; e < n; ++e) {
    tick();
    const IntPoint &a = p[e], &b = p[(e + 1) % n];
    // A moved point at height y (plus the tiny e) is passed when min <= y < max.
    if (a.Y <= v.Y && v.Y < b.Y && side_of_moved(a, b, v) > 0) ++winding;
    if (b.Y <= v.Y && v.Y < a.Y && side_of_moved(a, b, v) < 0) --winding;
  }
  {
    // Whether the moved point lies left of the path at v: in the turn counterclockwise from v->w to v->u.
    const IntPoint &u = p[n - 1], &w = p[1];
    const IntPoint to_w(w.X - v.X, w.Y - v.Y), to_u(u.X - v.X, u.Y - v.Y), zero(0, 0);
    auto up_side = [](const IntPoint& r) {  // the sign of r x (d, e)
      return r.X != 0 ? (r.X > 0 ? 1 : -1) : (r.Y > 0 ? -1 : 1);
    };
    const int after_w = up_side(to_w), before_u = -up_side(to_u);
    const int turn = orientation(zero, to_w, to_u);
    bool left;
    if (turn > 0) {
      left = after_w > 0 && before_u > 0;
    } else if (turn < 0) {
      left = !(after_w < 0 && before_u < 0);
    } else {
      if (static_cast<Wide>(to_w.X) * to_u.X + static_cast<Wide>(to_w.Y) * to_u.Y >= 0) return std::nullopt;
      left = after_w > 0;
    }
    // Left of the path the winding is one more than right of it.
    Loop& first = loops[loop_of[0]];
    first.winding_left = left ? winding : winding + 1;
    first.known = true;
  }
  // Across a crossing the two loops through it face one region between them: with edge s turning left onto
  // edge u there (s x u > 0), it lies right of the loop that comes in along s and left of the other, so the
  // other's left winding is one less; the other way round when s x u < 0. The loops and crossings hang
  // together (the path is one), so this reaches every loop.
  std::vector<std::vector<std::uint32_t>> crossings_of(loops.size());
  for (size_t c = 0; c < k; ++c) {
    crossings_of[loop_of[first_node[c]]].push_back(static_cast<std::uint32_t>(c));
    crossings_of[loop_of[second_node[c]]].push_back(static_cast<std::uint32_t>(c));
  }
  std::vector<std::uint32_t> reached{loop_of[0]};
  while (!reached.empty()) {
    const std::uint32_t l = reached.back();
    reached.pop_back();
    for (std::uint32_t c : crossings_of[l]) {
      tick();
      const auto [s, u] = pairs[c];
      const IntPoint ds(p[(s + 1) % n].X - p[s].X, p[(s + 1) % n].Y - p[s].Y);
      const IntPoint du(p[(u + 1) % n].X - p[u].X, p[(u + 1) % n].Y - p[u].Y);
      const int turn = orientation(IntPoint(0, 0), ds, du);
      const std::uint32_t along_s = loop_of[first_node[c]], along_u = loop_of[second_node[c]];
      // along_u's left winding less along_s's
      const int step = turn > 0 ? -1 : 1;
      const std::uint32_t other = l == along_s ? along_u : along_s;
      const int want = loops[l].winding_left + (l == along_s ? step : -step);
      if (loops[other].known) {
        if (loops[other].winding_left != want) return std::nullopt;
        continue;
      }
      loops[other].winding_left = want;
      loops[other].known = true;
      reached.push_back(other);
    }
  }
  for (Loop& loop : loops) {
    if (!loop.known) return std::nullopt;
    if (loop.area == 0) continue;
    const int turning = loop.area > 0 ? 1 : -1;
    loop.winding_in = turning > 0 ? loop.winding_left : loop.winding_left - 1;
    loop.winding_out = loop.winding_in - turning;
  }
  auto bounds = [&](const Loop& loop) { return (loop.winding_in != 0) != (loop.winding_out != 0); };

  // Pieces that touch at one crossing are apart; touches that close a ring (a hole touching its outline twice,
  // two pieces touching twice) part the union otherwise, which is the union's to tell.
  std::vector<std::uint32_t> root(loops.size());
  std::iota(root.begin(), root.end(), std::uint32_t{0});
  auto find = [&](std::uint32_t x) {
    while (root[x] != x) x = root[x] = root[root[x]];
    return x;
  };
  for (size_t c = 0; c < k; ++c) {
    const std::uint32_t a = loop_of[first_node[c]], b = loop_of[second_node[c]];
    if (!bounds(loops[a]) || !bounds(loops[b])) continue;
    const std::uint32_t ra = find(a), rb = find(b);
    if (ra == rb) return std::nullopt;
    root[ra] = rb;
  }
  size_t made = 0;
  const Loop* biggest = nullptr;
  for (const Loop& loop : loops) {
    if (!bounds(loop)) continue;
    made += loop.size;
    if (loop.winding_in != 0 && (!biggest || std::fabs(loop.area) > std::fabs(biggest->area))) biggest = &loop;
  }
  if (options.max_points > 0 && made > options.max_points)
    throw std::length_error("The outline's cleaning makes too many points.");
  ClipperLib::Path out;
  if (!biggest) return out;
  out.reserve(biggest->size);
  for (std::uint32_t j = biggest->start;;) {
    if (out.empty() || !(point[j] == out.back())) out.push_back(point[j]);
    j = next[j];
    if (j == biggest->start) break;
  }
  while (out.size() > 1 && out.front() == out.back()) out.pop_back();
  return out;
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
  // A detailed outline that neither crosses nor touches itself is its own largest simple piece, and one whose
  // only meetings are a few crossings is parted at them here: the union is for the rest (its sweep holds every
  // edge a scan line crosses, the square of the points on a star, and it cannot be stopped). Smaller ones take
  // the union as they always did, which costs them little.
  if (clipper_path.size() > DETAILED_POINTS) {
    ClipperLib::Path path;
    path.reserve(clipper_path.size());
    for (const IntPoint& q : clipper_path)
      if (path.empty() || !(q == path.back())) path.push_back(q);
    while (path.size() > 1 && path.front() == path.back()) path.pop_back();
    const auto found = meeting_edges(path, MOST_MEETING_EDGES, checkpoint);
    if (found && found->empty()) {
      ClipperLib::Path simple = without_collinear_points(path);
      if (simple.size() >= 3 && !ClipperLib::Orientation(simple)) ClipperLib::ReversePath(simple);
      return finish(simple);
    }
    if (found) {
      if (const auto piece = largest_piece_of_crossings(path, *found, options)) {
        if (piece->empty()) return std::nullopt;
        ClipperLib::Path simple = without_collinear_points(*piece);
        if (simple.size() >= 3 && !ClipperLib::Orientation(simple)) ClipperLib::ReversePath(simple);
        // The crossings rounded to the grid may still meet an edge near them: then the union tells.
        if (strictly_simple(simple, checkpoint)) return finish(simple);
      }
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
