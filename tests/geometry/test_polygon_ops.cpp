#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "geometry/polygon_ops.hpp"

using namespace movra::geometry;

namespace {

Polygon square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// The plain rule: every other contour that contains the child; the smallest wins, first in input order.
std::vector<long long> pairwise_parents(const std::vector<const Contour*>& cs) {
  std::vector<long long> out(cs.size(), -1);
  for (size_t c = 0; c < cs.size(); ++c) {
    long long best = -1;
    for (size_t p = 0; p < cs.size(); ++p) {
      if (p == c || !_contains(*cs[p], *cs[c])) continue;
      if (best < 0 || cs[p]->area < cs[static_cast<size_t>(best)]->area) best = static_cast<long long>(p);
    }
    out[c] = best;
  }
  return out;
}

}  // namespace

TEST(Clipper, ConversionHalfEven) {
  struct {
    double mm;
    long long units;
  } cases[] = {{1.5, 15000000}, {2.5e-07, 2}, {3.5e-07, 4}, {-2.5e-07, -2}, {1.00000005, 10000000}};
  for (const auto& c : cases) EXPECT_EQ(_to_clipper({{c.mm, 0}})[0].X, c.units) << c.mm;
  Polygon back = _from_clipper({ClipperLib::IntPoint(15000000, -2500000)});
  EXPECT_EQ(back[0].x, 1.5);
  EXPECT_EQ(back[0].y, -0.25);
  EXPECT_THROW(_to_clipper({{std::nan(""), 0}}), std::range_error);
  EXPECT_THROW(_to_clipper({{INFINITY, 0}}), std::range_error);
}

TEST(Clipper, DuplicatePointRemoval) {
  struct {
    Polygon in, out;
  } cases[] = {
      {{{0, 0}, {0, 0}, {10, 0}, {10, 10}, {0, 0}}, {{0, 0}, {10, 0}, {10, 10}}},
      {{{0, 0}, {6e-08, 0}, {1.2e-07, 0}}, {{0, 0}, {1.2e-07, 0}}},
      {{{0, 0}, {1e-07, 0}}, {{0, 0}}},
      {{{0, 0}, {10, 0}, {0, 9e-08}, {0, -9e-08}}, {{0, 0}, {10, 0}, {0, 9e-08}}},
      {{}, {}},
      {{{3, 4}}, {{3, 4}}},
      {{{3, 4}, {3, 4}}, {{3, 4}}},
      {{{3, 4}, {9, 4}}, {{3, 4}, {9, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_remove_duplicate_points(c.in), c.out);
}

TEST(Clipper, Cleaning) {
  auto sq = _clean_polygon({{0, 0}, {5, 0}, {10, 0}, {10, 10}, {10, 10}, {0, 10}}, 0.03);
  ASSERT_TRUE(sq.has_value());
  ASSERT_EQ(sq->size(), 4u);
  // the four corners, running around the square from wherever Clipper starts
  Polygon corners = square(0, 0, 10, 10);
  size_t start = 0;
  while (start < 4 && !((*sq)[0] == corners[start])) ++start;
  ASSERT_LT(start, 4u);
  const bool forward = (*sq)[1] == corners[(start + 1) % 4];
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*sq)[i], corners[forward ? (start + i) % 4 : (start + 4 - i) % 4]);

  EXPECT_FALSE(_clean_polygon({{0, 0}, {5, 0}, {10, 0}, {7, 0}}, 0.03).has_value());
  EXPECT_FALSE(_clean_polygon({{0, 0}, {0.0001, 0}, {0.00005, 5}}, 0.03).has_value());

  // figure eight crossing at (10, 4): a left loop of 30 mm2 and a right loop of 120 mm2
  auto out = _clean_polygon({{0, 0}, {30, 12}, {30, 0}, {0, 6}}, 0.03);
  ASSERT_TRUE(out.has_value());
  EXPECT_NEAR(std::fabs(_signed_area(*out)), 120.0, 1e-6);
  for (const Point& pt : *out) EXPECT_GE(pt.x, 10.0 - 1e-6);
}

namespace {

// The largest piece of Clipper's strictly simple cleaning: what the cleaning gives, by its area.
double strictly_simple_largest_area(const Polygon& pts) {
  ClipperLib::Paths out;
  ClipperLib::SimplifyPolygon(_to_clipper(pts), out, ClipperLib::pftNonZero);
  double best = 0;
  for (const auto& p : out) best = std::max(best, std::fabs(ClipperLib::Area(p)));
  return best / (static_cast<double>(CLIPPER_SCALE) * static_cast<double>(CLIPPER_SCALE));
}

// True when no two edges of the closed outline cross or touch, other than neighbours at their shared vertex.
bool strictly_simple(const Polygon& pts) {
  const auto path = _to_clipper(pts);
  const size_t n = path.size();
  __extension__ typedef __int128 W;
  auto cross = [](const ClipperLib::IntPoint& o, const ClipperLib::IntPoint& a, const ClipperLib::IntPoint& b) {
    const W v = static_cast<W>(a.X - o.X) * (b.Y - o.Y) - static_cast<W>(a.Y - o.Y) * (b.X - o.X);
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
  };
  auto on = [](const ClipperLib::IntPoint& a, const ClipperLib::IntPoint& b, const ClipperLib::IntPoint& p) {
    return std::min(a.X, b.X) <= p.X && p.X <= std::max(a.X, b.X) && std::min(a.Y, b.Y) <= p.Y &&
           p.Y <= std::max(a.Y, b.Y);
  };
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      if (j == i + 1 || (i == 0 && j == n - 1)) continue;
      const auto &a = path[i], &b = path[(i + 1) % n], &c = path[j], &d = path[(j + 1) % n];
      const int d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
      if (d1 * d2 < 0 && d3 * d4 < 0) return false;
      if ((d1 == 0 && on(c, d, a)) || (d2 == 0 && on(c, d, b)) || (d3 == 0 && on(a, b, c)) || (d4 == 0 && on(a, b, d)))
        return false;
    }
  return true;
}

}  // namespace

// Outlines that cross or touch themselves keep the largest strictly simple piece, as Clipper's strictly simple
// cleaning does: the same area, no crossing and no touch left.
TEST(Clipper, CleaningPartsCrossingsAndTouches) {
  struct Case {
    const char* name;
    Polygon in;
  };
  std::vector<Case> cases = {
      {"bow tie", {{0, 0}, {30, 12}, {30, 0}, {0, 6}}},
      // the vertex (10, 0) rests on the bottom edge: a triangle pinched off the square, and two halves
      {"vertex on an edge", {{0, 0}, {20, 0}, {20, 10}, {10, 0}, {10, 20}, {0, 20}}},
      {"notch to an edge", {{0, 0}, {20, 0}, {20, 20}, {12, 20}, {10, 0}, {8, 20}, {0, 20}}},
      {"diamond notch", {{0, 0}, {20, 0}, {20, 20}, {10, 20}, {14, 10}, {10, 0}, {6, 10}, {10, 20}, {0, 20}}},
      {"pinched hole", {{0, 0}, {40, 0}, {40, 40}, {20, 40}, {25, 30}, {15, 30}, {20, 40}, {0, 40}}},
  };
  // A star whose spikes cross: many crossings in one outline.
  Polygon star;
  for (int k = 0; k < 45; ++k) {
    const double a = 2 * M_PI * (k * 22 % 45) / 45.0;
    star.push_back({50 + 40 * std::cos(a), 50 + 40 * std::sin(a)});
  }
  cases.push_back({"crossing star", star});
  // Detailed outlines (thousands of points) of every kind are cleaned as the union cleans them: a simple star
  // keeps every point, one run the other way is turned, and one that crosses itself, has a point twice or a
  // spike along an edge is parted into its largest simple piece.
  const int n = 6000;
  Polygon spiky;
  for (int k = 0; k < n; ++k) {
    const double t = 2 * M_PI * k / n, r = k % 2 ? 45.0 : 50.0;
    spiky.push_back(
        {std::round((55 + r * std::cos(t)) * 1000) / 1000, std::round((55 + r * std::sin(t)) * 1000) / 1000});
  }
  cases.push_back({"detailed star", spiky});
  cases.push_back({"detailed star run the other way", Polygon(spiky.rbegin(), spiky.rend())});
  cases.push_back({"detailed star crossing itself", spiky});
  cases.back().in[1000] = {55 + 52 * std::cos(2 * M_PI * 1003 / n), 55 + 52 * std::sin(2 * M_PI * 1003 / n)};
  cases.push_back({"detailed star with a point twice", spiky});
  cases.back().in[2001] = spiky[2005];
  cases.push_back({"detailed star with a spike", spiky});  // a point straight back along the edge before it
  cases.back().in.insert(cases.back().in.begin() + 3001,
                         {(spiky[3000].x + spiky[2999].x) / 2, (spiky[3000].y + spiky[2999].y) / 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = _clean_polygon(c.in, 0.03);
    ASSERT_TRUE(out.has_value());
    EXPECT_NEAR(std::fabs(_signed_area(*out)), strictly_simple_largest_area(c.in), 1e-6);
    EXPECT_GT(_signed_area(*out), 0.0);
    EXPECT_TRUE(strictly_simple(*out));
  }
  EXPECT_EQ(_clean_polygon(spiky, 0.03)->size(), static_cast<size_t>(n));
  EXPECT_EQ(_clean_polygon(Polygon(spiky.rbegin(), spiky.rend()), 0.03)->size(), static_cast<size_t>(n));
}

namespace {

// A star of n points alternating between radius r and r - 5 mm around (cx, cy), rounded to 0.001 mm; every
// n/4-th tip (`folds` of them) laid 5.5 points on at radius r + 1, across the spikes after it.
Polygon folded_star(int n, int folds, double cx = 55, double cy = 55, double r = 50, double reach = 5.5) {
  Polygon out;
  for (int k = 0; k < n; ++k) {
    const bool folded = k % 2 == 0 && k / (n / 4) < folds && k % (n / 4) == (n / 8 & ~1);
    const double t = 2 * M_PI * (k + (folded ? reach : 0.0)) / n, rk = folded ? r + 1 : k % 2 ? r - 5 : r;
    out.push_back(
        {std::round((cx + rk * std::cos(t)) * 1000) / 1000, std::round((cy + rk * std::sin(t)) * 1000) / 1000});
  }
  return out;
}

// Two stars side by side drawn as one figure eight: the larger (radius 50 mm) counterclockwise, then across to
// the smaller (radius 40 mm) clockwise and back across the first crossing line.
Polygon figure_eight_of_stars(int n) {
  Polygon out;
  auto at = [](double cx, double r, double deg) {
    const double t = deg * M_PI / 180;
    return Point{std::round((cx + r * std::cos(t)) * 1000) / 1000, std::round((60 + r * std::sin(t)) * 1000) / 1000};
  };
  for (int k = 0; k < n / 2; ++k) out.push_back(at(55, k % 2 ? 46.0 : 50.0, 10 + 340.0 * k / (n / 2 - 1)));
  for (int k = 0; k < n / 2; ++k) out.push_back(at(150, k % 2 ? 37.0 : 40.0, 170 - 340.0 * k / (n / 2 - 1)));
  return out;
}

// The point at step k of n around (55, 55) at radius r, rounded to 0.001 mm as folded_star's are.
Point star_point(int n, double k, double r) {
  const double t = 2 * M_PI * k / n;
  return {std::round((55 + r * std::cos(t)) * 1000) / 1000, std::round((55 + r * std::sin(t)) * 1000) / 1000};
}

// folded_star's plain star where every `every`-th pair of tips four points apart is drawn to one point 5 mm above
// the tip between them: the outline touches itself there and pinches in a hole under that point.
Polygon touching_star(int n, int every) {
  Polygon out = folded_star(n, 0);
  for (int k = every / 2 & ~1; k + 4 < n; k += every) out[k] = out[k + 4] = star_point(n, k + 2, 55);
  return out;
}

// `p` with `extra` put in before its point `at`.
Polygon inserted(Polygon p, size_t at, const Polygon& extra) {
  p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  return p;
}

// A loop of `m` points from the star's point `k` through a circle of radius 10 mm inside it that touches the
// outline there, counterclockwise or not, back to that point.
Polygon loop_in_at(const Polygon& star, int n, int k, int m, bool counterclockwise) {
  const double t = 2 * M_PI * k / n;
  const double cx = star[static_cast<size_t>(k)].x - 10 * std::cos(t),
               cy = star[static_cast<size_t>(k)].y - 10 * std::sin(t);
  Polygon loop;
  for (int j = 1; j < m; ++j) {
    const double a = t + (counterclockwise ? 1 : -1) * 2 * M_PI * j / m;
    loop.push_back(
        {std::round((cx + 10 * std::cos(a)) * 1000) / 1000, std::round((cy + 10 * std::sin(a)) * 1000) / 1000});
  }
  loop.push_back(star[static_cast<size_t>(k)]);
  return inserted(star, static_cast<size_t>(k) + 1, loop);
}

// The star drawn as two lobes that touch at its points 1 and 3001 around a lens between them: from point 1 round
// to 3001, straight back to 1, bowed out towards the middle to 3001 again, and on round the rest of the star.
Polygon star_parted_by_a_lens(int n) {
  const Polygon star = folded_star(n, 0);
  const Point a = star[1], b = star[3001];
  const double nx = (55 - (a.x + b.x) / 2), ny = (55 - (a.y + b.y) / 2), nl = std::hypot(nx, ny);
  auto rounded = [](double x, double y) { return Point{std::round(x * 1000) / 1000, std::round(y * 1000) / 1000}; };
  Polygon out(star.begin() + 1, star.begin() + 3002);
  for (int j = 1; j < 100; ++j) out.push_back(rounded(b.x + (a.x - b.x) * j / 100, b.y + (a.y - b.y) * j / 100));
  out.push_back(a);
  for (int j = 1; j < 100; ++j) {
    const double s = j / 100.0, bow = 8 * 4 * s * (1 - s) / nl;
    out.push_back(rounded(a.x + (b.x - a.x) * s + bow * nx, a.y + (b.y - a.y) * s + bow * ny));
  }
  out.insert(out.end(), star.begin() + 3001, star.end());
  out.push_back(star[0]);
  return out;
}

// folded_star's plain star with up to a dozen features at random tips: loops out of a tip and back, loops in at a
// valley either way round, tips four apart meeting above the one between, spikes out and back, tips folded over
// the next spikes.
Polygon star_with_random_features(int n, unsigned seed) {
  std::mt19937 random(seed);
  Polygon out = folded_star(n, 0);
  std::vector<std::pair<size_t, Polygon>> loops;  // put in after a point
  std::vector<char> taken(static_cast<size_t>(n), 0);
  const int features = std::uniform_int_distribution<int>(4, 12)(random);
  for (int f = 0; f < features; ++f) {
    const int k = std::uniform_int_distribution<int>(20, n - 40)(random) & ~1;
    if (std::find(taken.begin() + k - 12, taken.begin() + k + 12, 1) != taken.begin() + k + 12) continue;
    std::fill(taken.begin() + k - 12, taken.begin() + k + 12, 1);
    const double w = std::uniform_int_distribution<int>(1, 6)(random);
    const size_t at = static_cast<size_t>(k);
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
      case 0:
        loops.push_back({at, {star_point(n, k - w, 50 + w), star_point(n, k + w, 50 + w), out[at]}});
        break;
      case 1:
        loops.push_back({at + 1, {star_point(n, k + 1 + w, 30), star_point(n, k + 1 - w, 30), out[at + 1]}});
        break;
      case 2:
        loops.push_back({at + 1, {star_point(n, k + 1 - w, 30), star_point(n, k + 1 + w, 30), out[at + 1]}});
        break;
      case 3:
        out[at] = out[at + 4] = star_point(n, k + 2, 55);
        break;
      case 4:
        loops.push_back({at, {star_point(n, k, 60), star_point(n, k, 55), out[at]}});
        break;
      default:
        out[at] = star_point(n, k + 5.5, 51);
    }
  }
  std::sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, loop] : loops) out = inserted(out, at + 1, loop);
  return out;
}

// A closed walk on a lattice of half millimetres, then round a star of 4,100 points of radius 0.5 mm hanging below
// the walk's first point: an outline detailed enough for the fast roads, whose largest piece is the walk's.
Polygon walk_beside_a_star(const std::vector<std::pair<int, int>>& walk) {
  Polygon out;
  for (const auto& [x, y] : walk) out.push_back({x * 0.5, y * 0.5});
  const int n = 4100;
  for (int j = 0; j < n; ++j) {
    const int k = (n / 4 + j) % n;
    const double t = 2 * M_PI * k / n, r = k % 2 ? 0.45 : 0.5;
    out.push_back({std::round(r * std::cos(t) * 1e5) / 1e5, std::round((r * std::sin(t) - 0.5) * 1e5) / 1e5});
  }
  return out;
}

// A comb 100 mm wide whose top is n teeth and whose one notch at x = 67.5 reaches down to rest on the straight
// bottom edge, parting the comb into two halves that touch there.
Polygon comb_with_a_notch_to_its_edge(int n) {
  Polygon out = {{5, 5}, {105, 5}};
  for (int k = 0; k <= n; ++k) out.push_back({105 - 100.0 * k / n, k % 2 ? 52.0 : 55.0});
  out[2 + static_cast<size_t>(3 * n / 8)] = {67.5, 5};
  return out;
}

// The outline of a traced bitmap, as a tracer that joins pixels meeting at a corner draws it: a disk of radius
// `r` pixels with `arms` staircases of 25 diagonal pixels running out of it, pixels of 0.1 mm. Every corner where
// two pixels of a staircase meet is a point the outline passes twice.
Polygon traced_disk_with_staircases(int r, int arms) {
  const int size = 2 * r + 70, c = size / 2;
  std::vector<char> on(static_cast<size_t>(size) * size, 0);
  auto at = [&](int x, int y) -> char& { return on[static_cast<size_t>(y) * size + static_cast<size_t>(x)]; };
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) at(x, y) = std::hypot(x - c + 0.5, y - c + 0.5) < r;
  for (int a = 0; a < arms; ++a) {
    const double t = 2 * M_PI * (a + 0.5) / arms;
    const int sx = std::cos(t) > 0 ? 1 : -1, sy = std::sin(t) > 0 ? 1 : -1;
    const int x0 = c + static_cast<int>(std::floor((r - 3) * std::cos(t)));
    const int y0 = c + static_cast<int>(std::floor((r - 3) * std::sin(t)));
    for (int j = 0; j < 25; ++j) at(x0 + sx * j, y0 + sy * j) = 1;
  }
  auto set = [&](int x, int y) { return x >= 0 && y >= 0 && x < size && y < size && at(x, y); };
  // Unit steps with the set pixels on the left from the lowest row's first pixel, turning right first where two
  // ways go on (a corner joins the pixels that meet there).
  const size_t first = static_cast<size_t>(std::find(on.begin(), on.end(), 1) - on.begin());
  const int sx = static_cast<int>(first % static_cast<size_t>(size)),
            sy = static_cast<int>(first / static_cast<size_t>(size));
  int x = sx, y = sy, dx = 1, dy = 0;
  Polygon out;
  do {
    out.push_back({x * 0.1, y * 0.1});
    x += dx, y += dy;
    for (const auto& [tx, ty] : {std::pair{dy, -dx}, std::pair{dx, dy}, std::pair{-dy, dx}}) {
      const int lx = x + (tx - ty - 1) / 2, ly = y + (tx + ty - 1) / 2;  // the pixel left of the step
      if (set(lx, ly) && !set(lx + ty, ly - tx)) {
        dx = tx, dy = ty;
        break;
      }
    }
  } while (!(x == sx && y == sy && dx == 1 && dy == 0));
  return out;
}

// The largest piece of Clipper's strictly simple cleaning, as a Clipper path.
ClipperLib::Path strictly_simple_largest(const Polygon& pts) {
  ClipperLib::Paths out;
  ClipperLib::SimplifyPolygon(_to_clipper(pts), out, ClipperLib::pftNonZero);
  ClipperLib::Path best;
  for (const auto& p : out)
    if (std::fabs(ClipperLib::Area(p)) > std::fabs(ClipperLib::Area(best))) best = p;
  return best;
}

// The cleaning of a detailed outline covers the same ground as `want`, a largest piece that Clipper made: the
// same area, the same answer at points spread over the outline's box, and it is strictly simple.
void expect_the_same_piece(const Polygon& in, const ClipperLib::Path& want, std::mt19937& random) {
  const auto out = _clean_polygon(in, 0.03);
  ASSERT_TRUE(out.has_value());
  const double mm2 = static_cast<double>(CLIPPER_SCALE) * static_cast<double>(CLIPPER_SCALE);
  // Each crossing is rounded to the grid, here or in Clipper, which moves the area by up to about 1e-7 mm2.
  EXPECT_NEAR(std::fabs(_signed_area(*out)), std::fabs(ClipperLib::Area(want)) / mm2, 1e-5);
  EXPECT_GT(_signed_area(*out), 0.0);
  EXPECT_TRUE(strictly_simple(*out));
  const ClipperLib::Path got = _to_clipper(*out);
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const Point& q : in)
    x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
  int compared = 0, inside = 0;
  for (int i = 0; i < 3000; ++i) {
    const Point q{std::uniform_real_distribution<double>(x0, x1)(random),
                  std::uniform_real_distribution<double>(y0, y1)(random)};
    const ClipperLib::IntPoint iq = _to_clipper_point(q);
    const int a = ClipperLib::PointInPolygon(iq, want), b = ClipperLib::PointInPolygon(iq, got);
    if (a < 0 || b < 0) continue;
    ++compared;
    inside += a;
    EXPECT_EQ(a, b) << q.x << ", " << q.y;
  }
  EXPECT_GT(compared, 2900);
  EXPECT_GT(inside, 300);
}

}  // namespace

// Detailed outlines that cross themselves a few times are parted at their crossings without the union.
TEST(Clipper, DetailedOutlinesCrossingThemselvesKeepTheUnionsLargestPiece) {
  struct Case {
    const char* name;
    Polygon in;
  };
  std::vector<Case> cases = {
      {"star with a tip folded over the next spikes", folded_star(8000, 1)},
      {"star with four tips folded", folded_star(8000, 4)},
      {"folded star run the other way", folded_star(8000, 4)},
      {"star with a tip folded over forty spikes", folded_star(8000, 1, 55, 55, 50, 80.5)},
      {"figure eight of two stars", figure_eight_of_stars(9000)},
      {"figure eight run the other way", figure_eight_of_stars(9000)},
  };
  std::reverse(cases[2].in.begin(), cases[2].in.end());
  std::reverse(cases[5].in.begin(), cases[5].in.end());
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_the_same_piece(c.in, strictly_simple_largest(c.in), random);
  }
}

// Detailed outlines that touch themselves (a point twice, a point on another edge, edges back along each other,
// a hole pinched in) are parted at their touches without the union, with crossings or without, into the piece
// the union's road keeps; touches that close a ring (a hole pinched in at two points) are left to that road.
// It, not Clipper's strictly simple cleaning, is the reference: a hole pinched in at two points is a hole of the
// whole outline to the latter, but parts the outline into two lobes here.
TEST(Clipper, DetailedOutlinesTouchingThemselvesKeepTheUnionsLargestPiece) {
  const int n = 8000;
  const Polygon star = folded_star(n, 0);
  struct Case {
    const char* name;
    Polygon in;
  };
  const std::vector<Case> cases = {
      {"star with a loop out of a tip and back",
       inserted(star, 1001, {star_point(n, 997, 55), star_point(n, 1003, 55), star[1000]})},
      {"star with a loop in at a valley the same way round", loop_in_at(star, n, 3001, 200, true)},
      {"star with a hole pinched in at a valley", loop_in_at(star, n, 5001, 200, false)},
      {"star whose tips meet over a hole", touching_star(n, 1000)},
      {"star parted in two by a lens pinched at both ends", star_parted_by_a_lens(n)},
      {"comb whose notch rests on its straight edge", comb_with_a_notch_to_its_edge(n)},
      {"star with a slit in along a radius and back",
       inserted(star, 1, {{100, 55}, {90, 55}, {80, 55}, {85, 55}, {95, 55}, {104, 55}})},
      {"star with a spike out of a tip and back", inserted(star, 2001, {{55, 115}, {55, 110}, star[2000]})},
      {"folded star with a loop out of a tip and back",
       inserted(folded_star(n, 1), 5001, {star_point(n, 4997, 55), star_point(n, 5003, 55), star[5000]})},
      {"star with random touches and crossings, 1", star_with_random_features(n, 1)},
      {"star with random touches and crossings, 2", star_with_random_features(n, 2)},
      {"star with random touches and crossings, 3", star_with_random_features(n, 3)},
      {"star with random touches and crossings, 4", star_with_random_features(n, 4)},
      // Walks whose meetings Clipper's union decides in its own way, which only that road gives: touches that
      // close a ring, pieces meeting along a segment run both ways.
      {"lattice walk whose touches close a ring",
       walk_beside_a_star({{0, 0}, {-1, 1}, {0, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {2, 0}, {1, 0}, {0, 1},
                           {0, 1}, {1, 2},  {2, 1}, {2, 1}, {1, 2}, {0, 3}, {1, 4}, {0, 4}, {0, 5}, {1, 4}})},
      {"lattice walk whose pieces meet along a segment run both ways",
       walk_beside_a_star({{0, 0}, {1, 1}, {2, 1}, {1, 0}, {2, 1}, {1, 0}, {0, 0}, {-1, 1}, {0, 2}, {0, 2},
                           {0, 2}, {0, 3}, {1, 4}, {2, 4}, {1, 3}, {0, 2}, {0, 3}, {1, 4},  {1, 4}, {0, 3}})},
      {"traced disk with staircases of pixels meeting at corners", traced_disk_with_staircases(450, 64)},
  };
  std::set<std::pair<double, double>> seen;
  size_t twice = 0;
  for (const Point& q : cases.back().in) twice += !seen.insert({q.x, q.y}).second;
  EXPECT_GT(twice, 1000u);  // the traced outline passes every corner where its pixels meet twice
  std::mt19937 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.in.size(), 4096u);
    const auto want = _clean_polygon_by_union(c.in, 0.03);
    ASSERT_TRUE(want.has_value());
    expect_the_same_piece(c.in, _to_clipper(*want), random);
  }
}

// Cleaning a detailed star that crosses or touches itself hears its checkpoint every few thousand points of each
// pass, and a stop thrown at any of them ends it.
TEST(Clipper, CleaningAStarMeetingItselfHearsItsCheckpoint) {
  struct Case {
    const char* name;
    Polygon in;
  };
  const std::vector<Case> cases = {
      {"crossing star", folded_star(100000, 4)},
      {"touching star", touching_star(200000, 2000)},  // a hundred holes pinched in
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    CleanOptions counting;
    counting.checkpoint = [&] { ++calls; };
    ASSERT_TRUE(_clean_polygon(c.in, 0.03, counting).has_value());
    // the sweep, the search for crossings, the parting and the windings
    ASSERT_GE(calls, static_cast<int>(3 * c.in.size() / 4096));
    struct Stop {};
    for (int at : {1, calls / 2, calls - 1}) {
      SCOPED_TRACE(at);
      CleanOptions stopping;
      stopping.checkpoint = [&, seen = 0]() mutable {
        if (++seen == at) throw Stop{};
      };
      EXPECT_THROW(_clean_polygon(c.in, 0.03, stopping), Stop);
    }
  }
}

// A detailed outline's cleaning hears its checkpoint between the steps of one outline, and a crossing-rich
// outline that would make more points than allowed is refused.
TEST(Clipper, CleaningHearsItsCheckpointAndPointCap) {
  Polygon wavy;
  const int n = 40000;
  for (int k = 0; k < n; ++k) {
    const double t = 2 * M_PI * k / n;
    const double r = 50 * (1 + 0.05 * std::sin(37 * t));
    wavy.push_back({55 + r * std::cos(t), 55 + r * std::sin(t)});
  }
  int calls = 0;
  CleanOptions counting;
  counting.checkpoint = [&] { ++calls; };
  const auto out = _clean_polygon(wavy, 0.03, counting);
  ASSERT_TRUE(out.has_value());
  // Between the steps and every few thousand points: more than once per step.
  EXPECT_GE(calls, 10);
  struct Stop {};
  CleanOptions stopping;
  stopping.checkpoint = [&, seen = 0]() mutable {
    if (++seen == 5) throw Stop{};
  };
  EXPECT_THROW(_clean_polygon(wavy, 0.03, stopping), Stop);

  Polygon star;
  for (int k = 0; k < 45; ++k) {
    const double a = 2 * M_PI * (k * 22 % 45) / 45.0;
    star.push_back({50 + 40 * std::cos(a), 50 + 40 * std::sin(a)});
  }
  CleanOptions capped;
  capped.max_points = 60;
  EXPECT_THROW(_clean_polygon(star, 0.03, capped), std::length_error);
}

TEST(Clipper, BoxAndContainsTests) {
  Contour p(square(0, 0, 10, 10), 0);
  Contour same(square(0, 0, 10, 10), 1);
  EXPECT_TRUE(_bbox_contains(p, same));
  Contour poke1(square(-5e-08, 1, 5, 5), 2);
  Contour poke2(square(-2e-07, 1, 5, 5), 3);
  EXPECT_TRUE(_bbox_contains(p, poke1));
  EXPECT_FALSE(_bbox_contains(p, poke2));

  Contour small(square(2, 2, 4, 4), 4);
  EXPECT_TRUE(_contains(p, small));
  EXPECT_FALSE(_contains(small, p));
  EXPECT_FALSE(_contains(p, same));
  Contour tri({{0, 0}, {10, 0}, {5, 10}}, 5);
  EXPECT_FALSE(_contains(p, tri));

  // only the first ten points count: 6 inside then many outside, against 5 inside
  auto sampled = [](int inside) {
    Polygon pts;
    for (int i = 0; i < inside; ++i) pts.push_back({1.0 + i * 0.1, 1.0});
    for (int i = inside; i < 10; ++i) pts.push_back({0.0, 1.0 + i * 0.1});  // on the boundary
    for (int i = 0; i < 20; ++i) pts.push_back({5.0, 2.0 + i * 0.1});       // inside, beyond the samples
    return pts;
  };
  EXPECT_TRUE(_contains(p, Contour(sampled(6), 6)));
  EXPECT_FALSE(_contains(p, Contour(sampled(5), 7)));
}

TEST(ContainmentTree, SmallestContainerWins) {
  std::vector<std::unique_ptr<Contour>> in;
  in.push_back(Contour::make(square(20, 20, 30, 30), 0));  // C
  in.push_back(Contour::make(square(0, 0, 100, 100), 1));  // A
  in.push_back(Contour::make(square(70, 70, 80, 80), 2));  // D
  in.push_back(Contour::make(square(10, 10, 60, 60), 3));  // B
  Contour* c = in[0].get();
  Contour* a = in[1].get();
  Contour* d = in[2].get();
  Contour* b = in[3].get();
  auto roots = _build_containment_tree(std::move(in));
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].get(), a);
  EXPECT_EQ(c->parent, b);
  EXPECT_EQ(d->parent, a);
  EXPECT_EQ(b->parent, a);
  ASSERT_EQ(a->children.size(), 2u);
  EXPECT_EQ(a->children[0].get(), d);
  EXPECT_EQ(a->children[1].get(), b);
  EXPECT_EQ(b->children[0].get(), c);
  EXPECT_EQ(a->depth, 0);
  EXPECT_EQ(d->depth, 1);
  EXPECT_EQ(b->depth, 1);
  EXPECT_EQ(c->depth, 2);
}

TEST(ContainmentTree, EqualAreasGoToTheFirstInOrder) {
  for (bool q_first : {true, false}) {
    std::vector<std::unique_ptr<Contour>> in;
    auto p = Contour::make(square(0, 0, 10, 10), 0);
    auto q = Contour::make(square(2, 2, 12, 12), 1);
    Contour* pp = p.get();
    Contour* qq = q.get();
    if (q_first) {
      in.push_back(std::move(q));
      in.push_back(std::move(p));
    } else {
      in.push_back(std::move(p));
      in.push_back(std::move(q));
    }
    in.push_back(Contour::make(square(4, 4, 6, 6), 2));
    Contour* r = in[2].get();
    auto roots = _build_containment_tree(std::move(in));
    EXPECT_EQ(r->parent, q_first ? qq : pp);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].get(), q_first ? qq : pp);
  }
  std::vector<std::unique_ptr<Contour>> twins;
  twins.push_back(Contour::make(square(0, 0, 5, 5), 0));
  twins.push_back(Contour::make(square(0, 0, 5, 5), 1));
  twins.push_back(Contour::make(square(50, 0, 55, 5), 2));
  auto roots = _build_containment_tree(std::move(twins));
  ASSERT_EQ(roots.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(roots[i]->source, static_cast<long long>(i));
    EXPECT_EQ(roots[i]->depth, 0);
  }
  EXPECT_TRUE(_build_containment_tree({}).empty());
}

TEST(ContainmentTree, IndexedSearchMatchesPairwiseRule) {
  std::mt19937 rng(12345);
  size_t linked = 0;
  for (int round = 0; round < 12; ++round) {
    std::vector<std::unique_ptr<Contour>> owned;
    const int n = 60 + round * 25;
    std::uniform_real_distribution<double> pos(0.0, 200.0);
    std::uniform_real_distribution<double> size(0.5, round % 3 == 0 ? 120.0 : 30.0);
    std::uniform_int_distribution<int> kind(0, 5);
    for (int i = 0; i < n; ++i) {
      double x = pos(rng), y = pos(rng), w = size(rng), h = size(rng);
      if (kind(rng) == 0 && i > 0) {  // exact copies and equal-area shifted twins
        const Contour& prev = *owned[static_cast<size_t>(i - 1)];
        x = prev.min_x + (kind(rng) % 2) * 1.0;
        y = prev.min_y;
        w = prev.width;
        h = prev.height;
      }
      Polygon pts;
      if (kind(rng) < 2) {
        pts = {{x, y}, {x + w, y}, {x + w / 2, y + h}};
      } else {
        for (int k = 0; k < 14; ++k) {
          double t = k * 2 * M_PI / 14;
          pts.push_back({x + w / 2 + w / 2 * std::cos(t), y + h / 2 + h / 2 * std::sin(t)});
        }
      }
      owned.push_back(Contour::make(pts, i));
    }
    std::vector<const Contour*> view;
    for (auto& c : owned) view.push_back(c.get());
    const auto fast = _containment_parents(view);
    EXPECT_EQ(fast, pairwise_parents(view)) << "round " << round;
    for (long long p : fast) linked += p >= 0;
  }
  EXPECT_GT(linked, 200u);  // the inputs really nest
}
