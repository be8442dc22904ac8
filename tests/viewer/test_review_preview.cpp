// The review's preview: its geometry tables, drawing, zoom, pan, hit ranking and canvas gestures.
#include <gtest/gtest.h>

#include <cmath>

#include "common/numtext.hpp"
#include "review_fixture.hpp"

using namespace movra::viewer;
using namespace movra::viewer::testing;
using movra::geometry::Contour;
using movra::geometry::Shape;
using Key = ContourKey;
using XY = HoleReviewDialog::XY;

namespace {

// Builds a bare event for calling a handler directly, as the wheel and pan-motion checks do.
// Nothing passes through Tk here, so no binding runs and the other event fields keep their
// defaults.
movra::tk::Event at(int x, int y, int delta = 0) {
  movra::tk::Event e;
  e.x = x;
  e.y = y;
  e.delta = delta;
  return e;
}
movra::tk::Event with_state(int state) {
  movra::tk::Event e;
  e.state = state;
  return e;
}

// Corners run (x0,y0), (x1,y0), (x1,y1), (x0,y1). Later tests index the flat screen list by this
// order: poly[0..1] is the top left, poly[2..5] the right edge, poly[4..5] the bottom right.
// Reordering them would silently change which edge those tests measure.
std::unique_ptr<Contour> square(double x0, double y0, double x1, double y1, long long source, long long depth) {
  auto c = Contour::make({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, source);
  c->depth = depth;
  // Nesting alternates hole and material, so an odd depth is a hole: depths 1 and 3 become
  // candidates, depth 2 an island. Depth 0 would come out as an island too, which is why the outer
  // contour's role is overwritten after it is made.
  c->role = depth % 2 ? "candidate_hole" : "material_island";
  return c;
}

}  // namespace

// One part: outer (0..100 x 0..60), a hole B (10..50), an island inside it (15..45), a hole C inside that
// (20..30); holes D (70..80 x 10..20) and E (70..80 x 30..40); and two coincident holes G, F (85..95 x 45..55).
struct NestedDesign {
  // Owns the contours. The reports below hold raw pointers into them, so this object has to
  // outlive any dialog built from options(); the tests declare it before the dialog, which is
  // therefore destroyed first.
  std::vector<Shape> shapes;
  std::vector<movra::geometry::HoleClassificationReport> reports;
  NestedDesign() {
    auto outer = square(0, 0, 100, 60, 0, 0);
    outer->role = "outer";
    auto hole_b = square(10, 10, 50, 50, 1, 1);
    auto island = square(15, 15, 45, 45, 2, 2);
    // The tree is built from the inside out. Each std::move leaves the local pointer null, so a
    // child must be attached before its parent is moved.
    island->children.push_back(square(20, 20, 30, 30, 3, 3));
    hole_b->children.push_back(std::move(island));
    outer->children.push_back(std::move(hole_b));
    // Child positions and source numbers run in opposite directions from here: children[1] is D
    // with key 0:5, children[2] is E with 0:4, children[3] is G with 0:7, children[4] is F with
    // 0:6. Results ordered by key can thus be told from results ordered by position.
    outer->children.push_back(square(70, 10, 80, 20, 5, 1));
    outer->children.push_back(square(70, 30, 80, 40, 4, 1));
    outer->children.push_back(square(85, 45, 95, 55, 7, 1));
    outer->children.push_back(square(85, 45, 95, 55, 6, 1));
    shapes.emplace_back(std::move(outer), 0);
    movra::geometry::HoleClassificationReport r;
    r.shape_id = 0;
    // Pointers are taken after the outer contour has reached its final owner. The locals used to
    // build it are null by now, so the tree is walked again from shapes[0].
    Contour& o = *shapes[0].outer;
    r.candidate_holes = {o.children[0].get(), o.children[0]->children[0]->children[0].get(),
                         o.children[1].get(), o.children[2].get(),
                         o.children[3].get(), o.children[4].get()};
    r.material_islands = {o.children[0]->children[0].get()};
    reports.push_back(r);
  }
  // The reports are copied, but the copies still point at the contours in shapes. The sink
  // discards decisions, since these tests look at the dialog's own state.
  HoleReviewOptions options() {
    HoleReviewOptions o;
    o.parts = parts_of(shapes);
    o.reports = reports;
    o.decision_sink = [](const DecisionMap&) {};
    return o;
  }
};

namespace {

// Events are settled before returning because callers read the canvas size and the preview
// transform straight away.
std::unique_ptr<HoleReviewDialog> open(HoleReviewOptions o) {
  auto d = std::make_unique<HoleReviewDialog>(HoleReviewDialog::BuildOnly{}, app(), ".", std::move(o));
  settle(app());
  return d;
}

// Screen centre of a contour as the preview shows it now.
XY centre(HoleReviewDialog& d, const Contour& c) {
  // The list is flat, x then y, so size() / 2 is the vertex count. The mean of the vertices is the
  // true centre for the rectangles used here, but not for contours in general.
  auto pts = HoleReviewDialog::_screen_points(c, d._preview_transform());
  double x = 0, y = 0;
  for (size_t i = 0; i < pts.size(); i += 2) {
    x += pts[i];
    y += pts[i + 1];
  }
  return {x / (pts.size() / 2), y / (pts.size() / 2)};
}

void press(HoleReviewDialog& d, int x, int y, int state = 0) {
  d.preview.event_generate("<ButtonPress-1>", {{"-x", x}, {"-y", y}, {"-button", 1}, {"-state", state}});
}
// 256 is Tk's state bit for button 1 held down. The press leaves it out because an event's state
// describes the moment before it, while motion and release both happen with the button already
// down.
void drag_to(HoleReviewDialog& d, int x, int y, int state = 0) {
  d.preview.event_generate("<B1-Motion>", {{"-x", x}, {"-y", y}, {"-state", state | 256}});
}
// Pending events are settled here and not in press or drag_to, so assertions after a click or a
// finished drag see the resulting selection.
void release(HoleReviewDialog& d, int x, int y, int state = 0) {
  d.preview.event_generate("<ButtonRelease-1>", {{"-x", x}, {"-y", y}, {"-button", 1}, {"-state", state | 256}});
  settle(app());
}
// Pointer events carry whole pixels, so the point is rounded to the nearest one. Press and release
// share that pixel, leaving no movement that could count as a drag.
void click(HoleReviewDialog& d, XY p, int state = 0) {
  const int x = static_cast<int>(std::lround(p.first)), y = static_cast<int>(std::lround(p.second));
  press(d, x, y, state);
  release(d, x, y, state);
}

std::vector<double> coords_of(HoleReviewDialog& d, const std::string& item) { return d.preview.coords(item); }

}  // namespace

// Pins down which boundary points count as inside: the low-x and low-y edges do, the high-x and
// high-y edges do not. For the 0..10 square, (5,0) and (0,5) are inside while (5,10) and (10,5)
// are outside, so two squares sharing an edge would not both claim a point on it. Both winding
// directions must agree.
TEST(ReviewGeometry, PointInPolygonByTheEvenOddRule) {
  const std::vector<XY> triangle = {{0, 0}, {10, 0}, {0, 10}};
  const std::vector<XY> square_cw = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const std::vector<XY> square_ccw = {{0, 0}, {0, 10}, {10, 10}, {10, 0}};
  struct Case {
    const std::vector<XY>* polygon;
    double x, y;
    bool inside;
  };
  const Case cases[] = {
      {&triangle, 2, 2, true},    {&triangle, 6, 6, false},     {&square_cw, 5, 0, true},
      {&square_cw, 0, 5, true},   {&square_cw, 5, 10, false},   {&square_cw, 10, 5, false},
      {&square_cw, 10, 0, false}, {&square_cw, 0, 10, false},   {&square_ccw, 5, 0, true},
      {&square_ccw, 0, 5, true},  {&square_ccw, 5, 10, false},  {&square_ccw, 10, 5, false},
      {&square_cw, 5, 5, true},   {&square_cw, -0.1, 5, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HoleReviewDialog::_point_in_polygon(c.x, c.y, *c.polygon), c.inside) << c.x << "," << c.y;
  // Two points enclose no area, so the answer is false and not an error.
  EXPECT_FALSE(HoleReviewDialog::_point_in_polygon(1, 1, {{0, 0}, {5, 5}}));
}

TEST(ReviewGeometry, DistanceToASegment) {
  struct Case {
    double x, y;
    XY start, end;
    double distance;
  };
  // Beyond either end the distance is to the end point, not to the infinite line. From (-4,3) to
  // (0,0) it is sqrt(16 + 9) = 5, where the line itself is only 3 away.
  const Case cases[] = {
      {5, 3, {0, 0}, {10, 0}, 3.0},  {-4, 3, {0, 0}, {10, 0}, 5.0},
      {13, 4, {0, 0}, {10, 0}, 5.0}, {5, 6, {2, 2}, {2, 2}, 5.0},  // degenerate: measured to its start
      {5, 0, {0, 0}, {10, 0}, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(HoleReviewDialog::_distance_to_segment(c.x, c.y, c.start, c.end), c.distance) << c.x << "," << c.y;
}

TEST(ReviewGeometry, ControlByStateBitsAndRowIds) {
  // Control is bit 4, tested as a bit and not by equality: 5 adds Shift, 6 adds Caps Lock, and 260
  // is 256 + 4, Control with button 1 held, which is what a Ctrl-drag reports.
  for (int state : {4, 5, 6, 260}) EXPECT_TRUE(HoleReviewDialog::_control_pressed(with_state(state))) << state;
  for (int state : {0, 1, 2, 256}) EXPECT_FALSE(HoleReviewDialog::_control_pressed(with_state(state))) << state;
  EXPECT_EQ(HoleReviewDialog::_tree_id({3, 17}), "3:17");
  EXPECT_EQ(HoleReviewDialog::_key_from_tree_id("3:17"), (Key{3, 17}));
  // An id needs exactly one colon; none or two is rejected instead of being read as some other
  // key.
  EXPECT_THROW(HoleReviewDialog::_key_from_tree_id("317"), std::invalid_argument);
  EXPECT_THROW(HoleReviewDialog::_key_from_tree_id("3:1:7"), std::invalid_argument);
  EXPECT_EQ(role_label("candidate_hole"), "Needs confirmation");
  EXPECT_EQ(role_colour("usable_hole"), "#00d9ff");
  // An outer contour is not a review item, so asking for its label throws.
  EXPECT_THROW(role_label("outer"), std::out_of_range);
}

TEST(ReviewPreview, FitsCentredAndDrawsByDecisionAndSelection) {
  TempDir tmp;
  Design design = classified_design(tmp.path());
  auto d = open(options_for(design));
  const int w = d->preview.winfo_width(), h = d->preview.winfo_height();
  ASSERT_GT(w, 100);
  // The transform maps a design coordinate to the screen as value * scale + offset on each axis,
  // with no vertical flip, so y = 0 is the top edge.
  const PreviewTransform t = d->_preview_transform();
  // Bounds 0..160 x 0..60: centred, the limiting axis 24 px from its edges.
  const double left = 0 * t.scale + t.offset_x, right = 160 * t.scale + t.offset_x;
  const double top = 0 * t.scale + t.offset_y, bottom = 60 * t.scale + t.offset_y;
  EXPECT_NEAR((left + right) / 2, w / 2.0, 1e-9);
  EXPECT_NEAR((top + bottom) / 2, h / 2.0, 1e-9);
  // Which axis limits depends on the window's shape, so either may hold the margin. On an 848 x
  // 600 canvas the width would limit: (848 - 48) / 160 gives scale 5, left is 24, and top is (600
  // - 300) / 2 = 150.
  EXPECT_TRUE(std::abs(left - 24) < 1e-9 || std::abs(top - 24) < 1e-9);

  // Two outlines, then the five review contours in item order.
  std::vector<std::string> all = d->preview.find_all();
  // find_all lists items from the bottom of the stack upwards, so the indices below also state the
  // drawing order.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(d->preview.itemcget(all[0], "-outline"), OUTER_COLOUR);
  EXPECT_EQ(d->preview.itemcget(all[1], "-outline"), OUTER_COLOUR);  // the part without review items
  EXPECT_EQ(d->preview.itemcget(all[1], "-width"), "2.0");
  EXPECT_EQ(d->preview.itemcget(all[2], "-outline"), "#ffb000");  // pocket, candidate
  EXPECT_EQ(d->preview.itemcget(all[3], "-outline"), "#00d9ff");  // usable
  EXPECT_EQ(d->preview.itemcget(all[4], "-outline"), "#777777");  // ignored
  EXPECT_EQ(d->preview.itemcget(all[4], "-width"), "1.0");
  EXPECT_EQ(d->preview.itemcget(all[2], "-fill"), "");

  d->tree.selection_set({"0:3"});
  settle(app());
  // The ids are fetched again after each selection change because a redraw creates new items. Row
  // 0:3 is the ignored contour at index 4: selection overrides its grey and thin line, and
  // clearing it brings the grey back.
  all = d->preview.find_all();
  EXPECT_EQ(d->preview.itemcget(all[4], "-outline"), SELECTED_COLOUR);
  EXPECT_EQ(d->preview.itemcget(all[4], "-width"), "3.0");
  d->tree.selection_set({});
  settle(app());
  all = d->preview.find_all();
  EXPECT_EQ(d->preview.itemcget(all[4], "-outline"), "#777777");
}

TEST(ReviewPreview, ZoomLimitsLabelsAndFixedPoint) {
  NestedDesign nd;
  auto d = open(nd.options());
  const double cx = 130, cy = 90;
  const PreviewTransform t0 = d->_preview_transform();
  // Inverts the transform to get the design point under the pointer. After all the zooming, that
  // same point must still land on (130, 90).
  const double wx = (cx - t0.offset_x) / t0.scale, wy = (cy - t0.offset_y) / t0.scale;
  // Button-4 is wheel-up on X11, and each step multiplies by 1.2. Step 24 gives about 79.5, still
  // under the limit; step 25 would give about 95.4 and is held at 80.
  for (int step = 1; step <= 25; ++step) {
    d->preview.event_generate("<Button-4>", {{"-x", cx}, {"-y", cy}});
    if (step == 1) {
      EXPECT_EQ(d->zoom_label.cget("-text"), "120%");
    }
    if (step == 24) {
      EXPECT_NEAR(d->preview_zoom, std::pow(1.2, 24), 1e-9);
    }
  }
  EXPECT_DOUBLE_EQ(d->preview_zoom, 80.0);
  const PreviewTransform t1 = d->_preview_transform();
  EXPECT_NEAR(wx * t1.scale + t1.offset_x, cx, 1e-6);
  EXPECT_NEAR(wy * t1.scale + t1.offset_y, cy, 1e-6);
  // At the limit a further step changes nothing and does not redraw.
  const std::string first_item = d->preview.find_all().front();
  // The pan is checked as well as the zoom: a step that was clamped but still shifted the pan
  // would make the picture creep at the limit.
  const double pan_at_limit = d->preview_pan_x;
  d->preview.event_generate("<Button-4>", {{"-x", cx}, {"-y", cy}});
  EXPECT_EQ(d->preview.find_all().front(), first_item);
  EXPECT_EQ(d->preview_pan_x, pan_at_limit);

  d->_fit_preview();
  EXPECT_EQ(d->zoom_label.cget("-text"), "100%");
  // Seven steps down give about 0.279 and the eighth would give 0.233, so the last is held at the
  // lower limit of 0.25.
  for (int step = 1; step <= 8; ++step) d->preview.event_generate("<Button-5>", {{"-x", cx}, {"-y", cy}});
  EXPECT_DOUBLE_EQ(d->preview_zoom, 0.25);
  EXPECT_EQ(d->zoom_label.cget("-text"), "25%");

  struct Case {
    const char* button;
    double zoom;
    const char* label;
  };
  // The second label is the Unicode minus sign, not a hyphen, and has to match the button's text
  // for the lookup. The factors are reciprocal, 1.25 and 0.8, so one press of each cancels out.
  const Case cases[] = {{"+", 1.25, "125%"}, {"\u2212", 0.8, "80%"}};
  for (const Case& c : cases) {
    d->_fit_preview();
    app().call({find_button(app(), d->window.path(), c.button), "invoke"});
    EXPECT_DOUBLE_EQ(d->preview_zoom, c.zoom);
    EXPECT_EQ(d->zoom_label.cget("-text"), c.label);
  }
  d->_fit_preview();
  d->_zoom_preview(1.0 / 1.2);
  EXPECT_EQ(d->zoom_label.cget("-text"), "83%");
  // A wheel delta of 0 zooms out; zero or negative factors are ignored.
  d->_fit_preview();
  d->_on_preview_mousewheel(at(10, 10, 0));
  EXPECT_DOUBLE_EQ(d->preview_zoom, 1.0 / 1.2);
  // The zoom must stay at 1 / 1.2. Had these factors been clamped instead of ignored, it would now
  // read 0.25.
  d->_zoom_preview(0.0);
  d->_zoom_preview(-2.0);
  EXPECT_DOUBLE_EQ(d->preview_zoom, 1.0 / 1.2);
}

TEST(ReviewPreview, PanFollowsThePointerAtAnyZoomAndFitResets) {
  NestedDesign nd;
  auto d = open(nd.options());
  // Pan is counted in screen pixels, so the same pointer movement must shift the drawing equally
  // at both zooms.
  for (double zoom : {1.0, 3.7}) {
    d->_fit_preview();
    d->_zoom_preview(zoom);
    const std::vector<double> before = coords_of(*d, d->preview.find_all().back());
    // Both buttons pan by (17, -9) in turn and the second starts from where the first ended, hence
    // the totals of 34 and -18 checked below.
    for (const char* b : {"2", "3"}) {
      d->preview.event_generate(std::string("<ButtonPress-") + b + ">", {{"-x", 100}, {"-y", 100}});
      EXPECT_EQ(d->preview.cget("-cursor"), "fleur");
      d->preview.event_generate(std::string("<B") + b + "-Motion>",
                                {{"-x", 117}, {"-y", 91}, {"-state", b[0] == '2' ? 512 : 1024}});
      d->preview.event_generate(std::string("<ButtonRelease-") + b + ">", {{"-x", 117}, {"-y", 91}});
      EXPECT_EQ(d->preview.cget("-cursor"), "crosshair");
    }
    const std::vector<double> after = coords_of(*d, d->preview.find_all().back());
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); i += 2) {
      EXPECT_NEAR(after[i] - before[i], 34.0, 1e-6) << zoom;
      EXPECT_NEAR(after[i + 1] - before[i + 1], -18.0, 1e-6) << zoom;
    }
  }
  // Motion without a pan changes nothing.
  const double pan = d->preview_pan_x;
  // The last release ended the pan, so this motion has no starting point to measure from and must
  // be ignored.
  d->_on_preview_pan_motion(at(400, 400));
  EXPECT_EQ(d->preview_pan_x, pan);
  d->app->call({find_button(app(), d->window.path(), "Fit"), "invoke"});
  EXPECT_EQ(d->preview_zoom, 1.0);
  EXPECT_EQ(d->preview_pan_x, 0.0);
  EXPECT_EQ(d->preview_pan_y, 0.0);
}

TEST(ReviewPreview, HitRankingToleranceInnermostAndTies) {
  NestedDesign nd;
  auto d = open(nd.options());
  Contour& o = *nd.shapes[0].outer;
  const Contour& b = *o.children[0];
  const Contour& c = *b.children[0]->children[0];
  // Innermost contour around the pointer wins; inside B but outside C gives B.
  EXPECT_EQ(d->_hit_test_key(centre(*d, c).first, centre(*d, c).second), (Key{0, 3}));
  const PreviewTransform t = d->_preview_transform();
  // The point (12, 30) lies between B's edge at 10 and the island's edge at 15, so B is the one
  // hole around it.
  const double x_in_b = 12 * t.scale + t.offset_x, y_in_b = 30 * t.scale + t.offset_y;
  EXPECT_EQ(d->_hit_test_key(x_in_b, y_in_b), (Key{0, 1}));
  // Near C's edge (within 6 px) but inside only B: B, since containing beats passing near.
  const double near_c = 30 * t.scale + t.offset_x + 3.0, mid_c = 25 * t.scale + t.offset_y;
  EXPECT_EQ(d->_hit_test_key(near_c, mid_c), (Key{0, 1}));

  // The tolerance's edge, right of hole D (70..80 x 10..20): the farthest point still within 6.0 px hits,
  // the next representable one beyond does not.
  const auto poly = HoleReviewDialog::_screen_points(*o.children[1], t);
  const XY top_right{poly[2], poly[3]}, bottom_right{poly[4], poly[5]};
  // Halfway down the edge the nearest point is on the edge itself and not a corner, so the
  // distance is purely horizontal.
  const double y = (top_right.second + bottom_right.second) / 2;
  // Adding 6.0 can round to a distance just over 6, so the loop below steps down one representable
  // value at a time until the point is within the tolerance.
  double x = top_right.first + 6.0;
  while (HoleReviewDialog::_distance_to_segment(x, y, top_right, bottom_right) > 6.0) x = std::nextafter(x, 0.0);
  EXPECT_EQ(d->_hit_test_key(x, y), (Key{0, 5}));
  // The point is still inside the outer contour, so an empty result also shows that the outer is
  // not something a click can hit.
  EXPECT_EQ(d->_hit_test_key(std::nextafter(x, 1e9), y), std::nullopt);
  EXPECT_EQ(d->_hit_test_key(top_right.first + 6.01, y), std::nullopt);

  // Two contours holding the pointer with equal screen areas: the lower key.
  EXPECT_EQ(d->_hit_test_key(90 * t.scale + t.offset_x, 50 * t.scale + t.offset_y), (Key{0, 6}));
}

TEST(ReviewPreview, EnclosureIsInclusive) {
  NestedDesign nd;
  auto d = open(nd.options());
  const auto poly = HoleReviewDialog::_screen_points(*nd.shapes[0].outer->children[1], d->_preview_transform());
  // Vertices 0 and 2 are opposite corners, so the selection rectangle coincides exactly with D's
  // outline. Swapping them must give the same answer, as a drag may run in either direction, while
  // moving the left side in by 0.01 px leaves D out.
  const XY tl{poly[0], poly[1]}, br{poly[4], poly[5]};
  EXPECT_EQ(d->_fully_enclosed_keys(tl, br), (std::vector<Key>{{0, 5}}));
  EXPECT_EQ(d->_fully_enclosed_keys(br, tl), (std::vector<Key>{{0, 5}}));
  EXPECT_TRUE(d->_fully_enclosed_keys({tl.first + 0.01, tl.second}, br).empty());
}

TEST(ReviewPreview, ClickCtrlClickDragAndCtrlDrag) {
  NestedDesign nd;
  auto d = open(nd.options());
  Contour& o = *nd.shapes[0].outer;
  // These points are computed once and reused throughout, which holds because nothing in this test
  // zooms or pans.
  const XY d_centre = centre(*d, *o.children[1]), e_centre = centre(*d, *o.children[2]);

  click(*d, d_centre);
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:5"}));
  EXPECT_EQ(d->undo_stack.size(), 1u);
  click(*d, e_centre, 4);  // Ctrl adds
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:4", "0:5"}));
  click(*d, d_centre, 4);  // Ctrl toggles off, focus on the toggled row
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:4"}));
  EXPECT_EQ(d->tree.focus_item(), "0:5");
  // (2, 2) lies in the margin of at least 24 px around the drawing, beyond the 6 px hit tolerance
  // of every contour.
  click(*d, {2, 2}, 4);  // Ctrl on empty space: unchanged
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:4"}));
  click(*d, {2, 2});  // empty space: cleared
  EXPECT_TRUE(d->tree.selection().empty());
  // One entry per real change: select, add, toggle off, clear. The Ctrl-click on empty space
  // changed nothing and adds none.
  EXPECT_EQ(d->undo_stack.size(), 4u);

  // A drag around D and E selects exactly them; the rubber band shows while dragging, last.
  const PreviewTransform t = d->_preview_transform();
  // The start is rounded down and the end up, so whole pixels never shrink the box. It spans
  // 65..85 x 5..45, which holds D and E, while G and F begin at its far corner and stay outside.
  const int x0 = static_cast<int>(65 * t.scale + t.offset_x), y0 = static_cast<int>(5 * t.scale + t.offset_y);
  const int x1 = static_cast<int>(std::ceil(85 * t.scale + t.offset_x)),
            y1 = static_cast<int>(std::ceil(45 * t.scale + t.offset_y));
  press(*d, x0, y0);
  drag_to(*d, x0 + 3, y0 + 3);
  EXPECT_FALSE(d->selection_dragging);  // 4.2 px: not yet
  drag_to(*d, x1, y1);
  EXPECT_TRUE(d->selection_dragging);
  // The band has to be read before the release, which takes it away again.
  const std::string band = d->preview.find_all().back();
  EXPECT_EQ(d->preview.type(band), "rectangle");
  EXPECT_EQ(d->preview.itemcget(band, "-dash"), "5 3");
  release(*d, x1, y1);
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:4", "0:5"}));
  EXPECT_NE(d->preview.type(d->preview.find_all().back()), "rectangle");

  // Ctrl-drag around D alone, already selected: never removes.
  click(*d, e_centre);
  const int dx0 = static_cast<int>(68 * t.scale + t.offset_x), dy0 = static_cast<int>(8 * t.scale + t.offset_y);
  const int dx1 = static_cast<int>(std::ceil(82 * t.scale + t.offset_x)),
            dy1 = static_cast<int>(std::ceil(22 * t.scale + t.offset_y));
  // Sets up both rows as selected, so that the Ctrl-drag around D would visibly drop it if a drag
  // toggled the way a Ctrl-click does.
  click(*d, d_centre, 4);
  ASSERT_EQ(d->tree.selection(), (std::vector<std::string>{"0:4", "0:5"}));
  press(*d, dx0, dy0, 4);
  drag_to(*d, dx1, dy1, 4);
  release(*d, dx1, dy1, 4);
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:4", "0:5"}));

  // A drag that comes back to its start encloses nothing: without Ctrl it clears.
  press(*d, dx0, dy0);
  drag_to(*d, dx0 + 5, dy0);  // exactly 5.0 px: a drag
  EXPECT_TRUE(d->selection_dragging);
  // Once begun, a drag stays a drag even when the pointer returns to its start. The release
  // therefore applies an empty box and is not treated as a click at that spot.
  drag_to(*d, dx0, dy0);
  release(*d, dx0, dy0);
  EXPECT_TRUE(d->tree.selection().empty());
  EXPECT_FALSE(d->selection_start.has_value());
}
