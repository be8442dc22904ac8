#include <gtest/gtest.h>

#include <random>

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
