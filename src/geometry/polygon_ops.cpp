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

// Whether the closed path (no point twice in a row) is strictly simple: no point twice, and no two edges
// meet but neighbours, at their shared point only. A sweep over the points in (x, y) order that keeps the
// edges it crosses ordered by height and tests only edges that become next to each other (Shamos and Hoey):
// n log n on any shape, where a union's sweep costs the square of the points on a star. Coordinates past 2^40
// units (whose products the test cannot hold) answer false, as does anything it cannot tell.
bool strictly_simple(const ClipperLib::Path& p, const std::function<void()>& checkpoint) {
  const size_t n = p.size();
  if (n < 3 || n >= (size_t{1} << 31)) return false;
  constexpr cInt LIMIT = cInt{1} << 40;
  for (const IntPoint& q : p)
    if (q.X <= -LIMIT || q.X >= LIMIT || q.Y <= -LIMIT || q.Y >= LIMIT) return false;
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return lex_less(p[a], p[b]); });
  for (size_t k = 1; k < n; ++k)
    if (p[order[k]] == p[order[k - 1]]) return false;
  // Edge e runs from p[e] to p[e + 1]; lo and hi are its ends in sweep order.
  auto lo = [&](size_t e) -> const IntPoint& {
    const IntPoint &a = p[e], &b = p[(e + 1) % n];
    return lex_less(a, b) ? a : b;
  };
  auto hi = [&](size_t e) -> const IntPoint& {
    const IntPoint &a = p[e], &b = p[(e + 1) % n];
    return lex_less(a, b) ? b : a;
  };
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
  auto meet = [&](std::uint32_t s, std::uint32_t t) {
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
    const int o1 = orientation(a, b, c), o2 = orientation(a, b, d), o3 = orientation(c, d, a),
              o4 = orientation(c, d, b);
    if (o1 * o2 < 0 && o3 * o4 < 0) return true;
    return (o1 == 0 && within_box(a, b, c)) || (o2 == 0 && within_box(a, b, d)) || (o3 == 0 && within_box(c, d, a)) ||
           (o4 == 0 && within_box(c, d, b));
  };
  std::set<std::uint32_t, decltype(below)> status(below);
  std::vector<std::set<std::uint32_t, decltype(below)>::iterator> where(n, status.end());
  for (size_t k = 0; k < n; ++k) {
    if (checkpoint && k % CHECK_EVERY == CHECK_EVERY - 1) checkpoint();
    const std::uint32_t v = order[k];
    const std::uint32_t edges[2] = {static_cast<std::uint32_t>((v + n - 1) % n), v};
    // Edges ending here leave first: edges that only share this point never meet in the order.
    for (std::uint32_t e : edges) {
      if (!(hi(e) == p[v])) continue;
      auto it = where[e];
      if (it == status.end()) return false;
      auto next = std::next(it);
      const bool has_prev = it != status.begin();
      auto prev = has_prev ? std::prev(it) : status.end();
      status.erase(it);
      where[e] = status.end();
      if (has_prev && next != status.end() && meet(*prev, *next)) return false;
    }
    for (std::uint32_t e : edges) {
      if (hi(e) == p[v]) continue;
      auto [it, fresh] = status.insert(e);
      if (!fresh) return false;  // along another edge
      where[e] = it;
      if (auto next = std::next(it); next != status.end() && meet(e, *next)) return false;
      if (it != status.begin() && meet(*std::prev(it), e)) return false;
    }
  }
  return true;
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

std::optional<Polygon> _clean_polygon(const Polygon& points, double curve_tolerance_mm, const CleanOptions& options) {
  const auto& checkpoint = options.checkpoint;
  if (checkpoint) checkpoint();
  const ClipperLib::Path clipper_path = _to_clipper(points);
  const double clean_distance = (0.01 * curve_tolerance_mm) * static_cast<double>(CLIPPER_SCALE);
  // A detailed outline that neither crosses nor touches itself is its own largest simple piece: the union is
  // for those that do (its sweep holds every edge a scan line crosses, the square of the points on a star).
  // Smaller ones take the union as they always did, which costs them little.
  if (clipper_path.size() > DETAILED_POINTS) {
    ClipperLib::Path path;
    path.reserve(clipper_path.size());
    for (const IntPoint& q : clipper_path)
      if (path.empty() || !(q == path.back())) path.push_back(q);
    while (path.size() > 1 && path.front() == path.back()) path.pop_back();
    if (strictly_simple(path, checkpoint)) {
      ClipperLib::Path simple = without_collinear_points(path);
      if (simple.size() >= 3 && !ClipperLib::Orientation(simple)) ClipperLib::ReversePath(simple);
      ClipperLib::Path cleaned;
      ClipperLib::CleanPolygon(simple, cleaned, clean_distance);
      if (checkpoint) checkpoint();
      if (cleaned.size() < 3) return std::nullopt;
      return _remove_duplicate_points(_from_clipper(cleaned));
    }
  }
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
  ClipperLib::Path cleaned;
  ClipperLib::CleanPolygon(biggest, cleaned, clean_distance);
  if (checkpoint) checkpoint();
  if (cleaned.size() < 3) return std::nullopt;
  return _remove_duplicate_points(_from_clipper(cleaned));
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
