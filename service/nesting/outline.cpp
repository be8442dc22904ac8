// The outline and fit-polygon helpers of the nesting engine: outlines from the parts' polygons, covers of
// fewer points, convex pieces, and the no-fit and inner-fit polygons (their sweep united run by run), the
// region windows and the common line's gap test. Below the engine: they know no Engine.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "service/nesting/nest_internal.hpp"

namespace movra::service::nesting {

namespace {

// Coordinates beyond 10 km would overflow the Minkowski sums' range at this scale.
constexpr double MAX_COORDINATE_MM = 1e7;

}  // namespace

Path to_path(const geometry::Polygon& poly) {
  Path out;
  out.reserve(poly.size());
  for (const auto& p : poly) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > MAX_COORDINATE_MM ||
        std::fabs(p.y) > MAX_COORDINATE_MM)
      throw NestError("A part or the sheet has coordinates out of range.");
    out.push_back({static_cast<cInt>(std::llround(p.x * SCALE)), static_cast<cInt>(std::llround(p.y * SCALE))});
  }
  return out;
}

Path positive(Path p) {
  if (!ClipperLib::Orientation(p)) ClipperLib::ReversePath(p);
  return p;
}

// The outline grown by `delta` units (negative shrinks); the largest piece, positive orientation.
Path offset_outline(const Path& in, double delta) {
  if (delta == 0.0) return positive(in);
  ClipperLib::ClipperOffset off(2.0);
  off.AddPath(in, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
  Paths out;
  off.Execute(out, delta);
  Path best;
  double best_area = 0.0;
  for (auto& p : out) {
    const double a = std::fabs(ClipperLib::Area(p));
    if (a > best_area) {
      best_area = a;
      best = std::move(p);
    }
  }
  return positive(best);
}

Bounds bounds_of(const Path& p) {
  Bounds b{std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::min(),
           std::numeric_limits<cInt>::min()};
  for (const auto& q : p) {
    b.min_x = std::min(b.min_x, q.X);
    b.min_y = std::min(b.min_y, q.Y);
    b.max_x = std::max(b.max_x, q.X);
    b.max_y = std::max(b.max_y, q.Y);
  }
  return b;
}

Path translated(const Path& p, cInt dx, cInt dy) {
  Path out(p);
  for (auto& q : out) {
    q.X += dx;
    q.Y += dy;
  }
  return out;
}

Bounds bounds_of_all(const Paths& ps) {
  Bounds b{std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::max(), std::numeric_limits<cInt>::min(),
           std::numeric_limits<cInt>::min()};
  for (const Path& p : ps) {
    const Bounds q = bounds_of(p);
    b.min_x = std::min(b.min_x, q.min_x);
    b.min_y = std::min(b.min_y, q.min_y);
    b.max_x = std::max(b.max_x, q.max_x);
    b.max_y = std::max(b.max_y, q.max_y);
  }
  return b;
}

// How far `b` is `a` moved, when it is `a` moved (within a nanometre per point).
std::optional<geometry::Point> moved_copy(const geometry::Polygon& a, const geometry::Polygon& b) {
  constexpr double TOL = 1e-6;
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  const double dx = b[0].x - a[0].x, dy = b[0].y - a[0].y;
  for (size_t k = 1; k < a.size(); ++k)
    if (std::fabs(b[k].x - a[k].x - dx) > TOL || std::fabs(b[k].y - a[k].y - dy) > TOL) return std::nullopt;
  return geometry::Point{dx, dy};
}

// Whether the tree `b` is the tree `a` moved by `shift`: the same contours, roles and nesting.
bool moved_tree(const geometry::Contour& a, const geometry::Contour& b, const geometry::Point& shift) {
  constexpr double TOL = 1e-6;
  if (a.role != b.role || a.children.size() != b.children.size() || a.points.size() != b.points.size()) return false;
  for (size_t k = 0; k < a.points.size(); ++k)
    if (std::fabs(b.points[k].x - a.points[k].x - shift.x) > TOL ||
        std::fabs(b.points[k].y - a.points[k].y - shift.y) > TOL)
      return false;
  for (size_t k = 0; k < a.children.size(); ++k)
    if (!moved_tree(*a.children[k], *b.children[k], shift)) return false;
  return true;
}

bool is_axis_rectangle(const Path& p) {
  if (p.size() != 4) return false;
  const Bounds b = bounds_of(p);
  for (const auto& q : p)
    if ((q.X != b.min_x && q.X != b.max_x) || (q.Y != b.min_y && q.Y != b.max_y)) return false;
  return std::fabs(ClipperLib::Area(p)) ==
         static_cast<double>(b.max_x - b.min_x) * static_cast<double>(b.max_y - b.min_y);
}

// Simplifies an outline that has many points: drops points within `tol` units of their neighbours' line
// after growing by `tol`, so the result still covers the input.
Path simplified_cover(const Path& in, double grow, double tol) {
  if (in.size() <= 48) return offset_outline(in, grow);
  Path g = offset_outline(in, grow + tol);
  Path out;
  ClipperLib::CleanPolygon(g, out, tol);
  if (out.size() < 3) return g;
  return positive(out);
}

namespace {

// Douglas-Peucker on a closed path: every dropped point lies within `tol` of the kept chord that spans it.
Path douglas_peucker(const Path& in, double tol) {
  const size_t n = in.size();
  if (n <= 4) return in;
  size_t far = 0;
  double far_d = -1.0;
  for (size_t k = 1; k < n; ++k) {
    const double d = std::hypot(static_cast<double>(in[k].X - in[0].X), static_cast<double>(in[k].Y - in[0].Y));
    if (d > far_d) far_d = d, far = k;
  }
  std::vector<char> keep(n, 0);
  keep[0] = keep[far] = 1;
  std::vector<std::pair<size_t, size_t>> todo{{0, far}, {far, n}};
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    if (b - a < 2) continue;
    const IntPoint& p = in[a];
    const IntPoint& q = in[b % n];
    const double dx = static_cast<double>(q.X - p.X), dy = static_cast<double>(q.Y - p.Y);
    const double len = std::hypot(dx, dy);
    size_t worst = a;
    double worst_d = -1.0;
    for (size_t k = a + 1; k < b; ++k) {
      const double ex = static_cast<double>(in[k].X - p.X), ey = static_cast<double>(in[k].Y - p.Y);
      double d;
      if (len == 0.0) {
        d = std::hypot(ex, ey);
      } else {
        const double t = std::clamp((ex * dx + ey * dy) / (len * len), 0.0, 1.0);
        d = std::hypot(ex - t * dx, ey - t * dy);
      }
      if (d > worst_d) worst_d = d, worst = k;
    }
    if (worst_d > tol) {
      keep[worst] = 1;
      todo.push_back({a, worst});
      todo.push_back({worst, b});
    }
  }
  Path out;
  for (size_t k = 0; k < n; ++k)
    if (keep[k]) out.push_back(in[k]);
  return out;
}

// The largest piece of the nonzero region of `p`, positive, without holes.
Path largest_piece(const Path& p) {
  Paths pieces;
  ClipperLib::SimplifyPolygon(p, pieces, ClipperLib::pftNonZero);
  Path best;
  double best_area = 0.0;
  for (Path& q : pieces) {
    const double a = ClipperLib::Area(q);
    if (a > best_area) best_area = a, best = std::move(q);
  }
  return best;
}

// Area of `a` outside `b`.
double area_outside(const Path& a, const Path& b) {
  ClipperLib::Clipper c;
  c.AddPath(a, ClipperLib::ptSubject, true);
  c.AddPath(b, ClipperLib::ptClip, true);
  Paths rest;
  c.Execute(ClipperLib::ctDifference, rest, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  double area = 0.0;
  for (const Path& p : rest) area += ClipperLib::Area(p);
  return std::fabs(area);
}
}  // namespace

// Grown by `tol` and then simplified within `tol`, the nonzero region still covers the outline (every point
// of it is at least `tol` from the grown boundary, which the simplification moves by at most `tol`). The
// tolerance doubles until the outline has at most `max_points`; the cut outline is not touched.
Path _bounded_cover(const Path& in, double tol, size_t max_points, double max_tol, const std::function<bool()>& stop) {
  if (in.size() <= max_points) return in;
  const double area = std::fabs(ClipperLib::Area(in));
  // Rounds whose tolerance leaves the outline itself too many points are skipped but one: each costs an
  // offset and two unions, and thousands of outlines are prepared at once.
  for (double probe = tol; probe < 1e12 && probe <= max_tol && douglas_peucker(in, probe).size() > max_points;
       probe *= 2.0) {
    if (stop && stop()) return {};
    if (probe > tol * 1.5) tol *= 2.0;
  }
  for (int round = 0; round < 40; ++round, tol *= 2.0) {
    if (tol > max_tol || (stop && stop())) return {};
    Path s = largest_piece(douglas_peucker(offset_outline(in, tol), tol));
    if (s.size() < 3 || s.size() > max_points) continue;
    if (area_outside(in, s) <= 1e-9 * area + 1.0) return positive(s);
  }
  // A box always covers.
  const Bounds b = bounds_of(in);
  return Path{{b.min_x, b.min_y}, {b.max_x, b.min_y}, {b.max_x, b.max_y}, {b.min_x, b.max_y}};
}

// The same inwards: the result lies within the outline; empty when nothing of that size is left.
Path _bounded_inside(const Path& in, double tol, size_t max_points) {
  if (in.size() <= max_points) return in;
  for (double probe = tol; probe < 1e12 && douglas_peucker(in, probe).size() > max_points; probe *= 2.0)
    if (probe > tol * 1.5) tol *= 2.0;
  for (int round = 0; round < 40; ++round, tol *= 2.0) {
    const Path shrunk = offset_outline(in, -tol);
    if (shrunk.size() < 3) return {};
    Path s = largest_piece(douglas_peucker(shrunk, tol));
    if (s.size() < 3 || s.size() > max_points) continue;
    if (area_outside(s, in) <= 1.0) return positive(s);
  }
  return {};
}

namespace {

// Squared distance from p to the segment a b.
double squared_distance(const IntPoint& p, const IntPoint& a, const IntPoint& b) {
  const double dx = static_cast<double>(b.X - a.X), dy = static_cast<double>(b.Y - a.Y);
  const double ex = static_cast<double>(p.X - a.X), ey = static_cast<double>(p.Y - a.Y);
  const double len2 = dx * dx + dy * dy;
  const double t = len2 > 0 ? std::clamp((ex * dx + ey * dy) / len2, 0.0, 1.0) : 0.0;
  return (ex - t * dx) * (ex - t * dx) + (ey - t * dy) * (ey - t * dy);
}

bool segments_cross(const IntPoint& a, const IntPoint& b, const IntPoint& c, const IntPoint& d) {
  auto side = [](const IntPoint& o, const IntPoint& p, const IntPoint& q) {
    const double v = static_cast<double>(p.X - o.X) * static_cast<double>(q.Y - o.Y) -
                     static_cast<double>(p.Y - o.Y) * static_cast<double>(q.X - o.X);
    return (v > 0) - (v < 0);
  };
  return side(a, b, c) * side(a, b, d) <= 0 && side(c, d, a) * side(c, d, b) <= 0;
}

}  // namespace

bool _holds_grown(const Path& cover, const Path& in, double radius) {
  if (cover.size() < 3 || in.empty() || ClipperLib::PointInPolygon(in[0], cover) != 1) return false;
  // A shrink (no gap) asks only that `in` stay inside.
  const double r2 = radius > 0 ? radius * radius : 0.0;
  const cInt reach = static_cast<cInt>(std::ceil(std::max(0.0, radius))) + 1;
  for (size_t i = 0; i < cover.size(); ++i) {
    const IntPoint& a = cover[i];
    const IntPoint& b = cover[(i + 1) % cover.size()];
    const cInt x0 = std::min(a.X, b.X) - reach, x1 = std::max(a.X, b.X) + reach;
    const cInt y0 = std::min(a.Y, b.Y) - reach, y1 = std::max(a.Y, b.Y) + reach;
    for (size_t k = 0; k < in.size(); ++k) {
      const IntPoint& c = in[k];
      const IntPoint& d = in[(k + 1) % in.size()];
      if (std::max(c.X, d.X) < x0 || std::min(c.X, d.X) > x1 || std::max(c.Y, d.Y) < y0 || std::min(c.Y, d.Y) > y1)
        continue;
      if (segments_cross(a, b, c, d) || squared_distance(c, a, b) < r2 || squared_distance(d, a, b) < r2 ||
          squared_distance(a, c, d) < r2 || squared_distance(b, c, d) < r2)
        return false;
    }
  }
  return true;
}

namespace {

Paths united(const Paths& a, const Paths& b) {
  ClipperLib::Clipper c;
  c.AddPaths(a, ClipperLib::ptSubject, true);
  c.AddPaths(b, ClipperLib::ptClip, true);
  Paths out;
  c.Execute(ClipperLib::ctUnion, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  return out;
}

// The union of `pattern` swept along the closed path `path`. One union of every edge pair costs far more
// than the pieces: the sweep's quads overlap everywhere inside. So runs of the path are united on their own,
// then the results pairwise, each step seeing little more than the outlines.
Paths sweep_union(const Path& pattern, const Path& path) {
  constexpr size_t QUADS_PER_RUN = 400;
  const size_t n = path.size();
  const size_t run = std::max<size_t>(1, QUADS_PER_RUN / std::max<size_t>(1, pattern.size()));
  std::vector<Paths> pieces;
  for (size_t from = 0; from < n; from += run) {
    Path chain;
    for (size_t i = from; i <= std::min(n, from + run); ++i) chain.push_back(path[i % n]);
    // Clipper unites the run's quads itself.
    Paths run_union;
    ClipperLib::MinkowskiSum(pattern, chain, run_union, false);
    pieces.push_back(std::move(run_union));
  }
  while (pieces.size() > 1) {
    std::vector<Paths> next;
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) next.push_back(united(pieces[i], pieces[i + 1]));
    if (pieces.size() % 2) next.push_back(std::move(pieces.back()));
    pieces = std::move(next);
  }
  return pieces.empty() ? Paths{} : std::move(pieces.front());
}

}  // namespace

Paths _no_fit_polygon(const Path& a, const Path& b) {
  Path neg_b(b.size());
  for (size_t i = 0; i < b.size(); ++i) neg_b[i] = {-b[i].X, -b[i].Y};
  const Paths sweep = sweep_union(neg_b, a);
  ClipperLib::Clipper c;
  c.AddPaths(sweep, ClipperLib::ptSubject, true);
  // The sweep covers positions where the outlines cross; add those where one lies wholly inside the other.
  // They are grown a little: the sweep's rounded edges would otherwise leave slivers of "inside" positions
  // along the line where a vertex touches the other outline.
  c.AddPath(offset_outline(translated(a, neg_b[0].X, neg_b[0].Y), NFP_SEAL), ClipperLib::ptSubject, true);
  c.AddPath(offset_outline(translated(neg_b, a[0].X, a[0].Y), NFP_SEAL), ClipperLib::ptSubject, true);
  Paths out;
  c.Execute(ClipperLib::ctUnion, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  // A hole smaller than a sliver is rounding, not a pocket the part fits in.
  out.erase(std::remove_if(
                out.begin(), out.end(),
                [](const Path& p) { return !ClipperLib::Orientation(p) && -ClipperLib::Area(p) < MIN_POCKET_AREA; }),
            out.end());
  return out;
}

namespace {

__extension__ typedef __int128 Wide;

Wide cross_of(const IntPoint& o, const IntPoint& a, const IntPoint& b) {
  return static_cast<Wide>(a.X - o.X) * (b.Y - o.Y) - static_cast<Wide>(a.Y - o.Y) * (b.X - o.X);
}

Wide cross_dir(const IntPoint& d, const IntPoint& e) {
  return static_cast<Wide>(d.X) * e.Y - static_cast<Wide>(d.Y) * e.X;
}

Wide dot_dir(const IntPoint& d, const IntPoint& e) {
  return static_cast<Wide>(d.X) * e.X + static_cast<Wide>(d.Y) * e.Y;
}

}  // namespace

IntPoint minus(const IntPoint& a, const IntPoint& b) { return {a.X - b.X, a.Y - b.Y}; }

// p turned by k quarter turns about the origin.
IntPoint quarter_turned(const IntPoint& p, int k, bool ccw) {
  IntPoint q = p;
  for (int i = 0; i < ((k % 4) + 4) % 4; ++i) q = ccw ? IntPoint{-q.Y, q.X} : IntPoint{q.Y, -q.X};
  return q;
}

namespace {

// `p` without repeated points and without points on the line of their neighbours (an edge going on straight);
// empty when an edge turns straight back (a spike) or fewer than three points are left.
Path without_straight_points(const Path& p) {
  Path out;
  for (const IntPoint& q : p)
    if (out.empty() || !(q == out.back())) out.push_back(q);
  while (out.size() > 1 && out.front() == out.back()) out.pop_back();
  for (bool again = true; again && out.size() >= 3;) {
    again = false;
    for (size_t k = 0; k < out.size() && out.size() >= 3; ++k) {
      const IntPoint& a = out[(k + out.size() - 1) % out.size()];
      const IntPoint& b = out[k];
      const IntPoint& c = out[(k + 1) % out.size()];
      if (cross_of(a, b, c) != 0) continue;
      if (dot_dir(minus(b, a), minus(c, b)) <= 0) return {};
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(k));
      again = true;
      --k;
    }
  }
  if (out.size() < 3) return {};
  return out;
}

// Whether q lies in the closed triangle a b c (positive).
bool in_triangle(const IntPoint& a, const IntPoint& b, const IntPoint& c, const IntPoint& q) {
  return cross_of(a, b, q) >= 0 && cross_of(b, c, q) >= 0 && cross_of(c, a, q) >= 0;
}

// The sum of the positive outline `p` with the positive convex outline `q` as one closed walk: along each
// edge of p at q's vertex furthest out, and round q's edges (backwards at p's inward corners) between them.
// Its positive winding region is the sum's region.
Path convex_sum(const Path& p, const Path& q) {
  const size_t n = p.size(), m = q.size();
  std::vector<IntPoint> e(m);
  for (size_t k = 0; k < m; ++k) e[k] = minus(q[(k + 1) % m], q[k]);
  // q's vertex k is furthest out for the directions after e[k - 1] up to e[k].
  auto holds = [&](size_t k, const IntPoint& d) {
    return cross_dir(e[(k + m - 1) % m], d) > 0 && cross_dir(d, e[k]) >= 0;
  };
  IntPoint d_in = minus(p[0], p[n - 1]);
  size_t j = 0;
  while (j < m && !holds(j, d_in)) ++j;
  if (j == m) return {};
  Path out;
  out.reserve(n * 2 + m);
  for (size_t i = 0; i < n; ++i) {
    const IntPoint d_out = minus(p[(i + 1) % n], p[i]);
    out.push_back({p[i].X + q[j].X, p[i].Y + q[j].Y});
    const Wide turn = cross_dir(d_in, d_out);
    for (size_t steps = 0; !holds(j, d_out); ++steps) {
      if (steps > m) return {};
      j = turn >= 0 ? (j + 1) % m : (j + m - 1) % m;
      out.push_back({p[i].X + q[j].X, p[i].Y + q[j].Y});
    }
    d_in = d_out;
  }
  return out;
}

Paths positive_union(const Paths& a, const Paths& b) {
  ClipperLib::Clipper c;
  c.AddPaths(a, ClipperLib::ptSubject, true);
  c.AddPaths(b, ClipperLib::ptClip, true);
  Paths out;
  c.Execute(ClipperLib::ctUnion, out, ClipperLib::pftPositive, ClipperLib::pftPositive);
  return out;
}

}  // namespace

Paths _convex_pieces(const Path& in) {
  const Path p = without_straight_points(in);
  const size_t n = p.size();
  if (n < 3 || !ClipperLib::Orientation(p)) return {};
  if (n == 3) return {p};
  // Ears cut off one by one (a corner is an ear when it turns left and no inward corner lies in its
  // triangle); only the ear's neighbours change, so each corner is judged again only when a neighbour goes.
  std::vector<size_t> prev(n), next(n);
  for (size_t k = 0; k < n; ++k) prev[k] = (k + n - 1) % n, next[k] = (k + 1) % n;
  std::vector<char> alive(n, 1), reflex(n, 0), ear(n, 0);
  std::vector<size_t> reflexes;
  auto judge_reflex = [&](size_t k) { reflex[k] = cross_of(p[prev[k]], p[k], p[next[k]]) <= 0; };
  auto judge_ear = [&](size_t k) {
    if (reflex[k]) return ear[k] = 0, void();
    const IntPoint &a = p[prev[k]], &b = p[k], &c = p[next[k]];
    for (size_t r : reflexes)
      if (alive[r] && reflex[r] && r != prev[k] && r != next[k] && r != k && in_triangle(a, b, c, p[r]))
        return ear[k] = 0, void();
    ear[k] = 1;
  };
  for (size_t k = 0; k < n; ++k) {
    judge_reflex(k);
    if (reflex[k]) reflexes.push_back(k);
  }
  for (size_t k = 0; k < n; ++k) judge_ear(k);
  struct Tri {
    size_t a, b, c;
  };
  std::vector<Tri> tris;
  tris.reserve(n - 2);
  size_t left = n, at = 0;
  while (left > 3) {
    size_t k = at, seen = 0;
    while (!ear[k] && seen < left) k = next[k], ++seen;
    if (!ear[k]) return {};  // no ear: the outline touches itself
    const size_t a = prev[k], c = next[k];
    tris.push_back({a, k, c});
    alive[k] = 0;
    next[a] = c, prev[c] = a;
    --left;
    for (size_t v : {a, c}) {
      if (reflex[v]) judge_reflex(v);
      judge_ear(v);
    }
    at = c;
  }
  tris.push_back({prev[at], at, next[at]});
  // Triangles merged across a diagonal while both its ends stay convex (at most four times the fewest pieces).
  std::vector<std::vector<size_t>> piece(tris.size());
  std::vector<size_t> owner(tris.size());
  for (size_t t = 0; t < tris.size(); ++t) piece[t] = {tris[t].a, tris[t].b, tris[t].c}, owner[t] = t;
  auto root = [&](size_t t) {
    while (owner[t] != t) t = owner[t] = owner[owner[t]];
    return t;
  };
  std::unordered_map<uint64_t, size_t> edge_of;  // directed edge u -> v of a triangle
  auto key = [n](size_t u, size_t v) { return static_cast<uint64_t>(u) * n + v; };
  for (size_t t = 0; t < tris.size(); ++t) {
    const size_t v[3] = {tris[t].a, tris[t].b, tris[t].c};
    for (int s = 0; s < 3; ++s) edge_of[key(v[s], v[(s + 1) % 3])] = t;
  }
  for (size_t t = 0; t < tris.size(); ++t) {
    const size_t v[3] = {tris[t].a, tris[t].b, tris[t].c};
    for (int s = 0; s < 3; ++s) {
      const size_t u = v[s], w = v[(s + 1) % 3];
      const auto other = edge_of.find(key(w, u));
      if (other == edge_of.end() || other->second < t) continue;  // an outline edge, or met already
      const size_t p1 = root(t), p2 = root(other->second);
      if (p1 == p2) continue;
      std::vector<size_t>&A = piece[p1], &B = piece[p2];
      // A runs u -> w, B runs w -> u.
      const size_t ia = static_cast<size_t>(std::find(A.begin(), A.end(), u) - A.begin());
      const size_t ib = static_cast<size_t>(std::find(B.begin(), B.end(), w) - B.begin());
      if (ia == A.size() || ib == B.size() || A[(ia + 1) % A.size()] != w || B[(ib + 1) % B.size()] != u) continue;
      const size_t before_u = A[(ia + A.size() - 1) % A.size()], after_u = B[(ib + 2) % B.size()];
      const size_t before_w = B[(ib + B.size() - 1) % B.size()], after_w = A[(ia + 2) % A.size()];
      if (cross_of(p[before_u], p[u], p[after_u]) < 0 || cross_of(p[before_w], p[w], p[after_w]) < 0) continue;
      std::vector<size_t> merged;
      merged.reserve(A.size() + B.size() - 2);
      for (size_t k = 0; k < A.size(); ++k) merged.push_back(A[(ia + 1 + k) % A.size()]);  // w ... u
      for (size_t k = 2; k < B.size(); ++k) merged.push_back(B[(ib + k) % B.size()]);      // after u ... before w
      A = std::move(merged);
      B.clear();
      owner[p2] = p1;
    }
  }
  Paths out;
  for (size_t t = 0; t < tris.size(); ++t) {
    if (root(t) != t) continue;
    Path q;
    for (size_t k : piece[t]) q.push_back(p[k]);
    q = without_straight_points(q);
    if (q.size() >= 3) out.push_back(std::move(q));
  }
  return out;
}

Paths _no_fit_polygon_pieces(const Path& a, const Paths& a_pieces, const Path& b, const Paths& b_pieces) {
  auto reflected = [](const Path& p) {
    Path out(p.size());
    for (size_t i = 0; i < p.size(); ++i) out[i] = {-p[i].X, -p[i].Y};
    return out;
  };
  // a + (-b): the walk follows one outline round the other's pieces.
  const bool round_a = !a_pieces.empty() && (b_pieces.empty() || a_pieces.size() <= b_pieces.size());
  const Path walk = without_straight_points(round_a ? reflected(b) : a);
  if (walk.empty() || (a_pieces.empty() && b_pieces.empty())) return _no_fit_polygon(a, b);
  std::vector<Paths> sums;
  for (const Path& piece : round_a ? a_pieces : b_pieces) {
    Path s = convex_sum(walk, round_a ? piece : reflected(piece));
    if (s.empty()) return _no_fit_polygon(a, b);
    sums.push_back({std::move(s)});
  }
  // United pairwise: each step sees little more than two outlines. The first round also turns each walk
  // into its region.
  for (bool first = true; first || sums.size() > 1; first = false) {
    std::vector<Paths> next;
    for (size_t i = 0; i + 1 < sums.size(); i += 2) next.push_back(positive_union(sums[i], sums[i + 1]));
    if (sums.size() % 2) next.push_back(first ? positive_union(sums.back(), {}) : std::move(sums.back()));
    sums = std::move(next);
  }
  Paths out = std::move(sums.front());
  out.erase(std::remove_if(
                out.begin(), out.end(),
                [](const Path& p) { return !ClipperLib::Orientation(p) && -ClipperLib::Area(p) < MIN_POCKET_AREA; }),
            out.end());
  return out;
}

namespace {

// Distance from (x, y) to the nearest edge of the closed path.
double edge_distance(const Path& p, double x, double y) {
  double best = std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < p.size(); ++k) {
    const IntPoint& a = p[k];
    const IntPoint& b = p[(k + 1) % p.size()];
    const double dx = static_cast<double>(b.X - a.X), dy = static_cast<double>(b.Y - a.Y);
    const double ex = x - static_cast<double>(a.X), ey = y - static_cast<double>(a.Y);
    const double len2 = dx * dx + dy * dy;
    const double t = len2 > 0 ? std::clamp((ex * dx + ey * dy) / len2, 0.0, 1.0) : 0.0;
    best = std::min(best, (ex - t * dx) * (ex - t * dx) + (ey - t * dy) * (ey - t * dy));
  }
  return std::sqrt(best);
}

}  // namespace

Paths _grown_within(const Path& p, double radius, double tol) {
  // Round joins put their points on the true arc, so the growth by radius - tol lies within the true one; the
  // simplified outline lies within tol of that.
  ClipperLib::ClipperOffset grow(2.0, tol);
  grow.AddPath(p, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  Paths out;
  grow.Execute(out, radius - tol);
  for (Path& q : out) q = douglas_peucker(q, tol);
  std::erase_if(out, [](const Path& q) { return q.size() < 3; });
  return out;
}

Disc _inscribed_disc(const Path& p) {
  Disc best;
  if (p.size() < 3) return best;
  const Bounds b = bounds_of(p);
  // A grid over the box, then finer grids round the best centre so far.
  double cx = (static_cast<double>(b.min_x) + static_cast<double>(b.max_x)) / 2.0;
  double cy = (static_cast<double>(b.min_y) + static_cast<double>(b.max_y)) / 2.0;
  double hx = static_cast<double>(b.max_x - b.min_x) / 2.0, hy = static_cast<double>(b.max_y - b.min_y) / 2.0;
  for (int round = 0; round < 6; ++round) {
    const int n = round == 0 ? 16 : 6;
    double bx = cx, by = cy;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const IntPoint q{static_cast<cInt>(std::llround(cx - hx + hx * (2 * i + 1) / n)),
                         static_cast<cInt>(std::llround(cy - hy + hy * (2 * j + 1) / n))};
        if (ClipperLib::PointInPolygon(q, p) != 1) continue;
        const double d = edge_distance(p, static_cast<double>(q.X), static_cast<double>(q.Y));
        if (d > best.radius) {
          best = {q, d};
          bx = static_cast<double>(q.X), by = static_cast<double>(q.Y);
        }
      }
    cx = bx, cy = by;
    hx *= 2.0 / n, hy *= 2.0 / n;
  }
  return best;
}

std::vector<Paths> pieces_of(const ClipperLib::PolyTree& tree, IntPoint shift) {
  std::vector<Paths> pieces;
  std::vector<const ClipperLib::PolyNode*> todo(tree.Childs.begin(), tree.Childs.end());
  while (!todo.empty()) {
    const ClipperLib::PolyNode* outer = todo.back();
    todo.pop_back();
    Paths piece{translated(outer->Contour, shift.X, shift.Y)};
    for (const ClipperLib::PolyNode* hole : outer->Childs) {
      piece.push_back(translated(hole->Contour, shift.X, shift.Y));
      todo.insert(todo.end(), hole->Childs.begin(), hole->Childs.end());
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

namespace {

// Whether `b` placed at every corner of the piece has each of its points within `room` (the container grown by
// a few units for rounding): a corner of a true inner fit region is a position at which b touches the container
// from inside.
bool corners_fit(const Path& piece, const Path& room, const Path& b) {
  const Bounds rb = bounds_of(room);
  for (const IntPoint& at : piece)
    for (const IntPoint& q : b) {
      const IntPoint p{q.X + at.X, q.Y + at.Y};
      if (p.X < rb.min_x || p.X > rb.max_x || p.Y < rb.min_y || p.Y > rb.max_y ||
          ClipperLib::PointInPolygon(p, room) == 0)
        return false;
    }
  return true;
}

}  // namespace

Paths _inner_fit_polygon(const Path& container, const Path& b) {
  if (std::fabs(ClipperLib::Area(b)) > std::fabs(ClipperLib::Area(container))) return {};
  const Bounds cb = bounds_of(container);
  const Bounds bb = bounds_of(b);
  if (bb.max_x - bb.min_x > cb.max_x - cb.min_x || bb.max_y - bb.min_y > cb.max_y - cb.min_y) return {};
  if (is_axis_rectangle(container)) {
    const cInt x0 = cb.min_x - bb.min_x, x1 = cb.max_x - bb.max_x, y0 = cb.min_y - bb.min_y, y1 = cb.max_y - bb.max_y;
    return {Path{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
  }
  Path neg_b(b.size());
  for (size_t i = 0; i < b.size(); ++i) neg_b[i] = {-b[i].X, -b[i].Y};
  ClipperLib::Clipper c;
  c.AddPath(positive(translated(container, neg_b[0].X, neg_b[0].Y)), ClipperLib::ptSubject, true);
  c.AddPaths(sweep_union(neg_b, container), ClipperLib::ptClip, true);
  ClipperLib::PolyTree tree;
  c.Execute(ClipperLib::ctDifference, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  // Clipper's union of the sweep's many overlapping quads may leave a thin gap uncovered, where b's first point
  // lies just inside the container and b crosses its edge or lies wholly outside. A piece with a corner where
  // b does not fit has the quads that reach it taken from it one by one, without their union first; what still
  // has such a corner is left out.
  constexpr double ROUNDING = 10.0;
  ClipperLib::ClipperOffset grow;
  grow.AddPath(container, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
  Paths room;
  grow.Execute(room, ROUNDING);
  Paths kept;
  for (Paths& piece : pieces_of(tree, {0, 0})) {
    if (room.size() != 1 || corners_fit(piece.front(), room[0], b)) {
      kept.insert(kept.end(), piece.begin(), piece.end());
      continue;
    }
    const Bounds w = bounds_of(piece.front());
    ClipperLib::Clipper d;
    d.AddPaths(piece, ClipperLib::ptSubject, true);
    for (size_t j = 0; j < container.size(); ++j) {
      const IntPoint& c0 = container[j];
      const IntPoint& c1 = container[(j + 1) % container.size()];
      for (size_t i = 0; i < neg_b.size(); ++i) {
        const IntPoint& p0 = neg_b[i];
        const IntPoint& p1 = neg_b[(i + 1) % neg_b.size()];
        Path q{{p0.X + c0.X, p0.Y + c0.Y},
               {p0.X + c1.X, p0.Y + c1.Y},
               {p1.X + c1.X, p1.Y + c1.Y},
               {p1.X + c0.X, p1.Y + c0.Y}};
        const Bounds qb = bounds_of(q);
        if (qb.max_x < w.min_x || qb.min_x > w.max_x || qb.max_y < w.min_y || qb.min_y > w.max_y) continue;
        if (!ClipperLib::Orientation(q)) ClipperLib::ReversePath(q);
        d.AddPath(q, ClipperLib::ptClip, true);
      }
    }
    ClipperLib::PolyTree rest;
    d.Execute(ClipperLib::ctDifference, rest, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    for (Paths& part : pieces_of(rest, {0, 0}))
      if (corners_fit(part.front(), room[0], b)) kept.insert(kept.end(), part.begin(), part.end());
  }
  return kept;
}

Paths _window(const Paths& region, cInt from, cInt to, bool vertical) {
  if (from > to) return {};
  constexpr cInt FAR = static_cast<cInt>(4e12);
  if (region.size() == 1 && is_axis_rectangle(region[0])) {
    Bounds b = bounds_of(region[0]);
    cInt& lo = vertical ? b.min_x : b.min_y;
    cInt& hi = vertical ? b.max_x : b.max_y;
    lo = std::max(lo, from);
    hi = std::min(hi, to);
    if (b.min_x > b.max_x || b.min_y > b.max_y) return {};
    return {Path{{b.min_x, b.min_y}, {b.max_x, b.min_y}, {b.max_x, b.max_y}, {b.min_x, b.max_y}}};
  }
  const Path keep = vertical ? Path{{from, -FAR}, {to, -FAR}, {to, FAR}, {from, FAR}}
                             : Path{{-FAR, from}, {FAR, from}, {FAR, to}, {-FAR, to}};
  ClipperLib::Clipper c;
  c.AddPaths(region, ClipperLib::ptSubject, true);
  c.AddPath(keep, ClipperLib::ptClip, true);
  Paths out;
  c.Execute(ClipperLib::ctIntersection, out, ClipperLib::pftPositive, ClipperLib::pftNonZero);
  return out;
}

bool _gap_kept_beside(const Path& a, const Path& b, IntPoint from, IntPoint to, double gap, double slack) {
  // Round offsets are drawn as chords at most ARC inside the true circle; both sides are widened so the
  // test errs by well under a micrometre: b near a by gap less TOL counts, the band reaches at most
  // 2 ARC + TOL past the gap.
  constexpr double ARC = 25.0, TOL = 10.0;
  ClipperLib::ClipperOffset grow(2.0, ARC);
  grow.AddPath(a, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  Paths near_a;
  grow.Execute(near_a, gap - TOL + ARC);
  ClipperLib::ClipperOffset widen(2.0, ARC);
  widen.AddPath(Path{from, to}, ClipperLib::jtRound, ClipperLib::etOpenRound);
  Paths band;
  widen.Execute(band, gap + 2 * ARC + TOL);
  ClipperLib::Clipper c;
  c.AddPaths(near_a, ClipperLib::ptSubject, true);
  c.AddPath(b, ClipperLib::ptClip, true);
  Paths close;
  c.Execute(ClipperLib::ctIntersection, close, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  if (close.empty()) return true;
  ClipperLib::Clipper d;
  d.AddPaths(close, ClipperLib::ptSubject, true);
  d.AddPaths(band, ClipperLib::ptClip, true);
  Paths rest;
  d.Execute(ClipperLib::ctDifference, rest, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  double area = 0.0;
  for (const Path& p : rest) area += ClipperLib::Area(p);
  return std::fabs(area) <= slack;
}

Against against_region(const Paths& region, const IntPoint& pt) {
  int winding = 0;
  for (const Path& p : region) {
    const int r = ClipperLib::PointInPolygon(pt, p);
    if (r == -1) return Against::outline;
    if (r == 1) winding += ClipperLib::Orientation(p) ? 1 : -1;
  }
  return winding > 0 ? Against::inside : Against::outside;
}

bool inside_or_on_region(const Paths& region, const IntPoint& pt) {
  return against_region(region, pt) != Against::outside;
}

}  // namespace movra::service::nesting
