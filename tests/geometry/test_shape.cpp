/*
 * Exercises the contour tree and the shape that owns one, using squares and triangles whose areas,
 * bounds and turned points can be worked out by hand. Contours come first: values derived from
 * points, construction rules, tree walks, and moves and turns in place. Shapes are then built by
 * handing over a tree, and the tests check which state a turn, move, reset or copy keeps and which
 * it drops. Coordinates are compared exactly, with no tolerance, so even rounding residues in the
 * geometry code are pinned.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/shape.hpp"

using namespace movra::geometry;

namespace {

// Corners run so that the signed area is positive when x0 < x1 and y0 < y1: square(0, 0, 10, 10)
// gives +100. The first corner is not repeated at the end.
Polygon square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Built from the inside out, since each contour takes ownership of its children when it is made.
// Sources 0 to 3 count from the root inwards.
std::unique_ptr<Contour> nested_tree() {
  // root > hole > island > inner hole, all depth 0 when built
  auto inner = Contour::make(square(4, 4, 6, 6), 3);
  std::vector<std::unique_ptr<Contour>> k3;
  // A unique_ptr cannot be copied out of an initializer list, so each one-child vector is filled
  // with push_back and then moved.
  k3.push_back(std::move(inner));
  auto island = Contour::make(square(3, 3, 7, 7), 2, std::move(k3));
  std::vector<std::unique_ptr<Contour>> k2;
  k2.push_back(std::move(island));
  auto hole = Contour::make(square(2, 2, 8, 8), 1, std::move(k2));
  std::vector<std::unique_ptr<Contour>> k1;
  k1.push_back(std::move(hole));
  return Contour::make(square(0, 0, 10, 10), 0, std::move(k1));
}

}  // namespace

TEST(Contour, AreasAndBounds) {
  struct Case {
    Polygon pts;
    double signed_area;
  } cases[] = {
      {square(0, 0, 10, 10), 100.0},
      {{{0, 10}, {10, 10}, {10, 0}, {0, 0}}, -100.0},
      {{{0, 0}, {4, 0}, {0, 3}}, 6.0},
      {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 100.0},
  };
  for (const auto& c : cases) {
    Contour k(c.pts, 0);
    EXPECT_EQ(k.signed_area, c.signed_area);
    EXPECT_EQ(k.area, std::fabs(c.signed_area));
  }
  Contour k(square(0, 0, 10, 10), 0);
  EXPECT_EQ(k.min_x, 0.0);
  EXPECT_EQ(k.max_x, 10.0);
  EXPECT_EQ(k.min_y, 0.0);
  EXPECT_EQ(k.max_y, 10.0);
  EXPECT_EQ(k.width, 10.0);
  EXPECT_EQ(k.height, 10.0);
  // The free function accepts point lists that the constructor refuses. For two points the terms
  // cancel: 1*7 - 5*1 = 2 and 5*1 - 1*7 = -2.
  EXPECT_EQ(signed_area({{1, 1}, {5, 7}}), 0.0);
  EXPECT_EQ(signed_area({{1, 1}}), 0.0);
  EXPECT_EQ(signed_area({}), 0.0);
}

TEST(Contour, ConstructionRules) {
  for (const Polygon& few : {Polygon{}, Polygon{{0, 0}, {1, 1}}}) {
    try {
      Contour k(few, 0);
      FAIL() << "accepted too few points";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "A contour needs at least three points.");
    }
  }
  // Only the number of points is checked, so three equal points pass with area 0. With no element
  // index given, it falls back to the source, here 3.
  Contour same({{1, 1}, {1, 1}, {1, 1}}, 3);
  EXPECT_EQ(same.area, 0.0);
  EXPECT_EQ(same.element_index, 3);
  EXPECT_EQ(same.subpath_index, 0);
  EXPECT_EQ(same.role, "unclassified");
  EXPECT_EQ(same.role_reason, "not classified yet");

  Metadata md;
  md.set_optional("id", std::optional<std::string>("a"));
  // An empty optional adds no key, which is why one entry is expected below.
  md.set_optional("label", std::optional<std::string>());
  Contour with(square(0, 0, 1, 1), 2, {}, 9, 4, md);
  // The contour holds its own copy of the metadata, so this later change must not reach it.
  md.set("id", "changed");
  ASSERT_EQ(with.metadata.size(), 1u);
  EXPECT_EQ(*with.metadata.get("id"), "a");
  EXPECT_EQ(with.element_index, 9);
  EXPECT_EQ(with.subpath_index, 4);
}

TEST(Contour, TreeDepthsAncestorsAndWalks) {
  auto root = nested_tree();
  Contour* hole = root->children[0].get();
  Contour* island = hole->children[0].get();
  Contour* inner = island->children[0].get();
  EXPECT_EQ(hole->parent, root.get());
  // before numbering all depths are 0, so the nearest even ancestor is the parent
  EXPECT_EQ(inner->nearest_even_depth_ancestor(), island);
  EXPECT_EQ(root->nearest_even_depth_ancestor(), nullptr);
  root->assign_depths(0);
  EXPECT_EQ(root->depth, 0);
  EXPECT_EQ(hole->depth, 1);
  EXPECT_EQ(island->depth, 2);
  EXPECT_EQ(inner->depth, 3);
  EXPECT_EQ(hole->nearest_even_depth_ancestor(), root.get());
  // The search starts above the node itself: the island has even depth 2, skips the hole at 1 and
  // ends at the root.
  EXPECT_EQ(island->nearest_even_depth_ancestor(), root.get());
  EXPECT_EQ(inner->nearest_even_depth_ancestor(), island);

  std::vector<std::pair<long long, long long>> seen;
  // The depth passed to the callback counts from the given 5, not from the stored depth 1, and
  // parents come before children.
  hole->iter_tree_with_depth([&](Contour& c, long long d) { seen.emplace_back(c.source, d); }, 5);
  EXPECT_EQ(seen, (std::vector<std::pair<long long, long long>>{{1, 5}, {2, 6}, {3, 7}}));
  int visits = 0;
  // Returning false ends the walk: the first call yields 1 < 2, the second 2 < 2, so two of four
  // contours are seen.
  root->iter_tree([&](Contour&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);  // stopped early
}

TEST(Contour, MoveAndRotateResidues) {
  Contour k({{10, 0}, {10, 5}, {0, 5}}, 0);
  k.rotate(90, 0, 0);
  // The cosine of 90 degrees in doubles is about 6.1e-17, and times 10 it leaves this residue.
  // Snapping it to zero would fail here.
  EXPECT_EQ(k.points[0].x, 6.123233995736766e-16);
  EXPECT_EQ(k.points[0].y, 10.0);
  Contour h({{10, 0}, {10, 5}, {0, 5}}, 0);
  const double before = h.signed_area;
  h.role = "usable_hole";
  h.rotate(180, 0, 0);
  EXPECT_EQ(h.points[0].x, -10.0);
  EXPECT_EQ(h.points[0].y, 1.2246467991473533e-15);
  // A positive product means the turn kept the sign of the area, and so the direction of the
  // points.
  EXPECT_GT(h.signed_area * before, 0.0);
  EXPECT_EQ(h.role, "usable_hole");

  auto root = nested_tree();
  Contour* hole = root->children[0].get();
  // A move carries the subtree but not the parent: the hole goes from x 2 to 3, the island from y
  // 3 to 5, the root stays.
  hole->move(1, 2);
  EXPECT_EQ(root->min_x, 0.0);
  EXPECT_EQ(hole->min_x, 3.0);
  EXPECT_EQ(hole->children[0]->min_y, 5.0);
  root->move(0, 0);
  EXPECT_EQ(root->max_x, 10.0);
}

TEST(Shape, ConstructionFields) {
  Shape s(Contour::make(square(0, 0, 10, 10), 0), 4);
  EXPECT_EQ(s.id, 4);
  EXPECT_EQ(s.rotation, 0.0);
  EXPECT_FALSE(s.selected);
  EXPECT_FALSE(s.is_bin);
  EXPECT_TRUE(s.canvas_ids.empty());
  EXPECT_EQ(s.area, 100.0);
  EXPECT_EQ(s.bounding_area, 100.0);
  Shape t(Contour::make({{0, 0}, {4, 0}, {0, 3}}, 0), 1);
  EXPECT_EQ(t.area, 6.0);
  EXPECT_EQ(t.bounding_area, 12.0);

  Shape n(nested_tree(), 0);
  std::vector<long long> depths;
  n.iter_contours([&](Contour& c) { depths.push_back(c.depth); });
  EXPECT_EQ(depths, (std::vector<long long>{0, 1, 2, 3}));
  std::vector<long long> pristine;
  // The kept tree is separate from the working one: numbering set depths 0 to 3 there and left
  // zeros here.
  n.original_outer().iter_tree([&](Contour& c) { pristine.push_back(c.depth); });
  EXPECT_EQ(pristine, (std::vector<long long>{0, 0, 0, 0}));
  EXPECT_EQ(n.outer->parent, nullptr);
  EXPECT_EQ(n.area, 100.0);
}

TEST(Shape, RotateMoveReset) {
  Shape s(Contour::make(square(0, 0, 10, 10), 0), 0);
  s.rotate(90);
  EXPECT_EQ(s.points(), (Polygon{{10.0, 0.0}, {10.0, 10.0}, {0.0, 10.0}, {0.0, 0.0}}));
  EXPECT_EQ(s.rotation, 90.0);
  Shape t(Contour::make({{0, 0}, {4, 0}, {0, 3}}, 0), 0);
  t.rotate(90);
  // The pivot is the centre of the bounding box, (2, 1.5), not the centroid: (0, 0) lies (-2,
  // -1.5) from it, turns to (1.5, -2) and lands on (3.5, -0.5).
  EXPECT_EQ(t.points(), (Polygon{{3.5, -0.5}, {3.5, 3.5}, {0.4999999999999998, -0.5}}));
  EXPECT_EQ(t.bounding_area, 12.0);

  struct {
    std::vector<double> turns;
    double rotation;
  } cases[] = {{{-90}, 270.0}, {{450}, 90.0}, {{90, 90, 180}, 0.0}};
  // The stored angle wraps into 0 up to but not including 360: -90 becomes 270, and 90 + 90 + 180
  // becomes 0.
  for (const auto& c : cases) {
    Shape r(Contour::make(square(0, 0, 10, 10), 0), 0);
    for (double a : c.turns) r.rotate(a);
    EXPECT_EQ(r.rotation, c.rotation);
    // -0.0 equals 0.0 in the comparison above, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(r.rotation));
  }
  Shape m(Contour::make(square(0, 0, 10, 10), 0), 0);
  m.move(3, -2);
  m.move(3, -2);
  EXPECT_EQ(m.x, 6.0);
  EXPECT_EQ(m.y, -4.0);
  EXPECT_EQ(m.min_x, 6.0);
  EXPECT_EQ(m.min_y, -4.0);
  m.canvas_ids.push_back(7);
  // Reset undoes position, rotation and points but leaves the canvas ids in place.
  m.reset();
  EXPECT_EQ(m.x, 0.0);
  EXPECT_EQ(m.rotation, 0.0);
  EXPECT_EQ(m.points(), square(0, 0, 10, 10));
  EXPECT_EQ(m.canvas_ids.size(), 1u);
}

TEST(Shape, CopiesCarryClassification) {
  auto root = Contour::make(square(0, 0, 10, 10), 0);
  root->children.push_back(Contour::make(square(2, 2, 4, 4), 1));
  // Pushing into children directly does not set the parent, so it is done by hand. Moving the
  // unique_ptr later keeps the address, so the pointer stays valid.
  root->children.back()->parent = root.get();
  Shape s(std::move(root), 3);
  Contour* hole = s.contour_by_source(1);
  ASSERT_NE(hole, nullptr);
  hole->role = "usable_hole";
  hole->role_reason = "because";
  s.move(5, 5);
  s.rotate(30);
  s.canvas_ids.push_back(1);

  Shape r = s.rotated_copy(90);
  EXPECT_EQ(r.id, 3);
  // The angle is absolute: the copy stands at 90, not 30 + 90, and drops the move as well.
  EXPECT_EQ(r.rotation, 90.0);
  EXPECT_EQ(r.x, 0.0);
  EXPECT_TRUE(r.canvas_ids.empty());
  EXPECT_EQ(r.contour_by_source(1)->role, "usable_hole");
  EXPECT_EQ(r.contour_by_source(1)->role_reason, "because");
  Contour expected(square(0, 0, 10, 10), 0);
  expected.rotate(90, 5, 5);
  EXPECT_EQ(r.points(), expected.points);
  EXPECT_EQ(s.rotation, 30.0);
  EXPECT_EQ(s.x, 5.0);
  EXPECT_FALSE(r.original_is_outer());

  Shape p = s.prepared_rotated_copy(90);
  EXPECT_TRUE(p.original_is_outer());
  // The prepared copy uses one tree for both roles, where the plain copy keeps a second one.
  EXPECT_EQ(&p.original_outer(), p.outer.get());
  EXPECT_EQ(p.points(), r.points());
  EXPECT_EQ(p.rotation, 90.0);
  EXPECT_EQ(p.contour_by_source(1)->role, "usable_hole");

  // Whole turns and tiny positive angles, up to and including 1e-10, count as no turn and return
  // the points unchanged. The tiny negative angle below wraps to just under 360 instead.
  for (double a : {0.0, 360.0, 720.0, -360.0, 1e-11, 1e-10}) {
    Shape z = s.rotated_copy(a);
    EXPECT_EQ(z.rotation, 0.0) << a;
    EXPECT_EQ(z.points(), square(0, 0, 10, 10)) << a;
  }
  EXPECT_EQ(s.rotated_copy(-1e-11).rotation, 359.99999999999);
  EXPECT_EQ(s.rotated_copy(-90).rotation, 270.0);

  s.reset();
  EXPECT_EQ(s.contour_by_source(1)->role, "usable_hole");
  EXPECT_EQ(s.original_outer().children[0]->role, "usable_hole");
  EXPECT_EQ(s.canvas_ids.size(), 1u);
  EXPECT_EQ(s.contour_by_source(99), nullptr);
  EXPECT_EQ(s.contours_by_role("unclassified").size(), 1u);
  EXPECT_TRUE(s.candidate_holes().empty());
}

TEST(Shape, DuplicateSourcesTakeTheLaterRole) {
  auto root = Contour::make(square(0, 0, 10, 10), 0);
  root->children.push_back(Contour::make(square(1, 1, 2, 2), 5));
  root->children.push_back(Contour::make(square(3, 3, 4, 4), 5));
  Shape s(std::move(root), 0);
  s.outer->children[0]->role = "usable_hole";
  s.outer->children[1]->role = "ignored_internal";
  // Lookup returns the first match, but roles are carried over by source number, so after the
  // reset both contours numbered 5 hold the role of the later one.
  EXPECT_EQ(s.contour_by_source(5), s.outer->children[0].get());
  s.reset();
  EXPECT_EQ(s.outer->children[0]->role, "ignored_internal");
  EXPECT_EQ(s.outer->children[1]->role, "ignored_internal");
}
