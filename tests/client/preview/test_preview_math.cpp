// The preview canvases' arithmetic: placement, pointer mapping, crop and filter, reduction, wheel zoom,
// and the Vector Matrix quote, fit and mapping.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "client/preview/source_view.hpp"
#include "client/preview/vector_view.hpp"

using namespace movra::client;
using nlohmann::json;

namespace {

SourceViewInput placed(cv::Size processed, int cw, int ch, double zoom = 1.0, double px = 0, double py = 0) {
  SourceViewInput in;
  in.processed = processed;
  in.row_selected = true;
  in.src_zoom = zoom;
  in.src_pan_x = px;
  in.src_pan_y = py;
  in.canvas_w = cw;
  in.canvas_h = ch;
  return in;
}

}  // namespace

TEST(SourceViewTransform, FitsAGridToNinetyPercentOfTheLimitingSide) {
  auto tr = source_view_transform(placed({1000, 800}, 800, 600));
  ASSERT_TRUE(tr);
  EXPECT_DOUBLE_EQ(tr->draw_scale, 0.675);
  EXPECT_DOUBLE_EQ(tr->full_w, 675.0);
  EXPECT_DOUBLE_EQ(tr->full_h, 540.0);
  EXPECT_DOUBLE_EQ(tr->left, 62.5);
  EXPECT_DOUBLE_EQ(tr->top, 30.0);
}

TEST(SourceViewTransform, CasesWithoutPlacementAndUnlaidCanvas) {
  SourceViewInput none = placed({10, 10}, 800, 600);
  none.processed.reset();
  EXPECT_FALSE(source_view_transform(none));
  SourceViewInput nosel = placed({10, 10}, 800, 600);
  nosel.row_selected = false;
  EXPECT_FALSE(source_view_transform(nosel));
  EXPECT_FALSE(source_view_transform(placed({0, 10}, 800, 600)));
  struct Case {
    int w, h;
  } cases[] = {{1, 1}, {381, 2}, {0, 0}};
  for (auto c : cases) {
    auto tr = source_view_transform(placed({100, 100}, c.w, c.h));
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->can_w, 380) << c.w << "x" << c.h;
    EXPECT_EQ(tr->can_h, 300);
  }
  // Stored zooms outside the limits are used at the limit.
  EXPECT_DOUBLE_EQ(source_view_transform(placed({100, 100}, 800, 600, 50))->zoom, 20.0);
  EXPECT_DOUBLE_EQ(source_view_transform(placed({100, 100}, 800, 600, 0))->zoom, 0.1);
}

TEST(SourceViewTransform, ScreenToRasterMapping) {
  auto tr = source_view_transform(placed({1000, 800}, 800, 600));
  const cv::Size orig(2000, 1600);
  struct Case {
    double x, y;
    std::optional<cv::Point> want;
  } cases[] = {
      {62.5, 30, cv::Point(0, 0)},
      {62.4, 30, std::nullopt},
      {738.5, 30, std::nullopt},
      {400, 300, cv::Point(1000, 800)},
      {737.4, 569.9, cv::Point(1999, 1599)},  // rounds to 2000 x 1600, then the edge
  };
  for (const auto& c : cases) {
    auto got = source_screen_to_cv(tr, orig, c.x, c.y);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.x << "," << c.y;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.x << "," << c.y;
    }
  }
  EXPECT_FALSE(source_screen_to_cv(std::nullopt, orig, 400, 300));
  // Scaled columns of exactly 2.5 and 3.5 round to the even neighbour.
  SourceViewTransform unit;
  unit.image_w = unit.image_h = 10;
  unit.draw_scale = 1.0;
  EXPECT_EQ(source_screen_to_cv(unit, cv::Size(20, 20), 1.25, 0), cv::Point(2, 0));
  EXPECT_EQ(source_screen_to_cv(unit, cv::Size(20, 20), 1.75, 0), cv::Point(4, 0));
}

TEST(SourceViewTransform, BrushRingDiameterFollowsZoomAndReduction) {
  auto tr = source_view_transform(placed({1000, 800}, 800, 600));
  EXPECT_DOUBLE_EQ(source_brush_screen_diameter(tr, cv::Size(2000, 1600), 10), 3.375);
  auto zoomed = source_view_transform(placed({1000, 800}, 800, 600, 4.0));
  EXPECT_DOUBLE_EQ(source_brush_screen_diameter(zoomed, cv::Size(2000, 1600), 10), 13.5);
  // At reduction 0 the grid is the raster itself.
  auto full = source_view_transform(placed({2000, 1600}, 800, 600));
  EXPECT_DOUBLE_EQ(source_brush_screen_diameter(full, cv::Size(2000, 1600), 10), 3.375);
  auto far = source_view_transform(placed({1000, 800}, 800, 600, 0.1));
  EXPECT_DOUBLE_EQ(source_brush_screen_diameter(far, cv::Size(2000, 1600), 1), 1.0);
  EXPECT_DOUBLE_EQ(source_brush_screen_diameter(std::nullopt, cv::Size(2000, 1600), 7), 7.0);
}

TEST(SourceCrop, RatiosMarginsAndCentre) {
  // Working raster 1000 x 600 at reduction 50: view columns map to twice as many source columns.
  auto tr = source_view_transform(placed({500, 300}, 500, 300, 4.0));
  ASSERT_TRUE(tr);
  auto crop = plan_source_crop(*tr, cv::Size(1000, 600), 50);
  ASSERT_TRUE(crop);
  // Scale 0.9 * 4 = 3.6; the visible box spans view columns 180.5 .. 319.4, rows 108.3 .. 191.6 (plus 2).
  EXPECT_EQ(crop->src.x, 2 * 178);
  EXPECT_EQ(crop->src.x + crop->src.width, 2 * 322);
  EXPECT_EQ(crop->filter, cv::INTER_NEAREST);
  const double scale = tr->draw_scale;
  EXPECT_NEAR(crop->cx, tr->left + (178 + 322) / 2.0 * scale, 1e-9);
  EXPECT_EQ(crop->tw, static_cast<int>(std::nearbyint((322 - 178) * scale)));

  // 1001 columns at reduction 50 (grid 500 wide): the right edge clamps to 1001.
  auto tr2 = source_view_transform(placed({500, 300}, 800, 600));
  auto c2 = plan_source_crop(*tr2, cv::Size(1001, 600), 50);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->src.x + c2->src.width, 1001);
  EXPECT_EQ(c2->src.x, 0);

  // Panned wholly off the canvas: nothing to draw.
  auto off = source_view_transform(placed({500, 300}, 800, 600, 1.0, 5000, 0));
  EXPECT_FALSE(plan_source_crop(*off, cv::Size(1000, 600), 0));
}

TEST(SourceCrop, FilterChoice) {
  struct Case {
    cv::Size grid, orig;
    double zoom, slider;
    int want;
  } cases[] = {
      {{6000, 4000}, {6000, 4000}, 1.0, 0, cv::INTER_AREA},     // fit of a large raster
      {{100, 80}, {100, 80}, 20.0, 0, cv::INTER_LINEAR},        // a pixel covers several screen pixels
      {{100, 80}, {100, 80}, 20.0, 0.6, cv::INTER_LINEAR},      // 0.6 reads as 0
      {{6000, 4000}, {6000, 4000}, 1.0, 1, cv::INTER_NEAREST},  // any reduction
      {{60, 40}, {6000, 4000}, 20.0, 95, cv::INTER_NEAREST},
  };
  for (const auto& c : cases) {
    auto tr = source_view_transform(placed(c.grid, 800, 600, c.zoom));
    auto crop = plan_source_crop(*tr, c.orig, whole_reduction_of(c.slider));
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->filter, c.want) << c.grid << " zoom " << c.zoom << " slider " << c.slider;
  }
  // Equal size: canvas 100 x 100 showing a 90 x 90 raster at exactly one screen pixel per pixel.
  auto tr = source_view_transform(placed({90, 90}, 100, 100));
  auto crop = plan_source_crop(*tr, cv::Size(90, 90), 0);
  EXPECT_EQ(crop->tw, 90);
  EXPECT_EQ(crop->filter, cv::INTER_LINEAR);
}

TEST(SourceCrop, TargetSizeRoundsHalvesToEvenAndNeverBelowOne) {
  // One 1 x 1 raster shown 2.5 and 3.5 screen pixels wide.
  for (auto [scale_w, want] : {std::pair{2.5, 2}, std::pair{3.5, 4}}) {
    SourceViewTransform tr;
    tr.image_w = tr.image_h = 1;
    tr.can_w = tr.can_h = 100;
    tr.draw_scale = scale_w;
    tr.full_w = tr.full_h = scale_w;
    tr.left = tr.top = 10;
    auto crop = plan_source_crop(tr, cv::Size(1, 1), 0);
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->tw, want);
  }
  SourceViewTransform sliver;
  sliver.image_w = sliver.image_h = 1;
  sliver.can_w = sliver.can_h = 100;
  sliver.draw_scale = sliver.full_w = sliver.full_h = 0.01;
  sliver.left = sliver.top = 10;
  EXPECT_EQ(plan_source_crop(sliver, cv::Size(1, 1), 0)->tw, 1);
}

TEST(Reduction, SizesOfTheReducedRaster) {
  struct Case {
    double value;
    cv::Size orig, want;
  } cases[] = {
      {37.8, {1000, 600}, {630, 378}}, {95, {100, 60}, {5, 3}},     {95, {10, 10}, {1, 1}},
      {0, {1000, 600}, {1000, 600}},   {100, {1000, 600}, {10, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(reduced_raster_size(c.orig, whole_reduction_of(c.value)), c.want) << c.value;
  EXPECT_EQ(whole_reduction_of(37.9), 37);
}

TEST(WheelZoom, StepAndPointerAnchoring) {
  EXPECT_EQ(wheel_zoom_factor(1, 0), 1.1);
  EXPECT_EQ(wheel_zoom_factor(240, 0), 1.1);
  EXPECT_EQ(wheel_zoom_factor(0, 0), 0.9);
  EXPECT_EQ(wheel_zoom_factor(0, 4), 1.1);
  EXPECT_EQ(wheel_zoom_factor(0, 5), 0.9);
  EXPECT_EQ(wheel_zoom_factor(-120, 0), 0.9);

  struct Case {
    double zoom, px, py, factor, cw, ch, mx, my;
    double want_zoom, want_px, want_py, want_factor;
  } cases[] = {
      {1.0, 0, 0, 1.1, 800, 600, 600, 300, 1.1, -20.0, 0.0, 1.1},      // source, in
      {1.0, 0, 0, 0.9, 800, 600, 600, 300, 0.9, 20.0, 0.0, 0.9},       // source, out
      {1.0, 10, 5, 1.1, 800, 600, 400, 300, 1.1, 11.0, 5.5, 1.1},      // at the centre: pan scales
      {19.0, 0, 0, 1.1, 800, 600, 400, 300, 20.0, 0, 0, 20.0 / 19.0},  // reaches the limit
      {20.0, 7, 7, 1.1, 800, 600, 100, 100, 20.0, 7, 7, 1.0},          // at the limit
      {0.1, 7, 7, 0.9, 800, 600, 100, 100, 0.1, 7, 7, 1.0},
      {50.0, 0, 0, 0.9, 800, 600, 400, 300, 18.0, 0, 0, 0.9},           // stored 50 reads as 20
      {2.0, 10.0, -5.0, 1.1, 600, 400, 450, 100, 2.2, -4.0, 4.5, 1.1},  // the vector canvas example
  };
  for (const auto& c : cases) {
    auto z = zoom_about_pointer(c.zoom, c.px, c.py, c.factor, c.cw, c.ch, c.mx, c.my);
    EXPECT_NEAR(z.zoom, c.want_zoom, 1e-9) << c.zoom;
    EXPECT_NEAR(z.pan_x, c.want_px, 1e-9) << c.zoom;
    EXPECT_NEAR(z.pan_y, c.want_py, 1e-9) << c.zoom;
    EXPECT_NEAR(z.actual_factor, c.want_factor, 1e-12) << c.zoom;
  }
}

TEST(WheelZoom, KeepsTheRasterPointUnderThePointer) {
  // The raster point under the pointer before and after a step, through the placement itself.
  double zoom = 1.0, px = 13, py = -7;
  const double mx = 611, my = 97;
  for (int i = 0; i < 40; ++i) {
    auto before = source_view_transform(placed({1000, 800}, 800, 600, zoom, px, py));
    const double ux = (mx - before->left) / before->draw_scale, uy = (my - before->top) / before->draw_scale;
    auto z = zoom_about_pointer(zoom, px, py, 1.1, 800, 600, mx, my);
    zoom = z.zoom;
    px = z.pan_x;
    py = z.pan_y;
    auto after = source_view_transform(placed({1000, 800}, 800, 600, zoom, px, py));
    EXPECT_NEAR((mx - after->left) / after->draw_scale, ux, 1e-6) << i;
    EXPECT_NEAR((my - after->top) / after->draw_scale, uy, 1e-6) << i;
  }
  EXPECT_DOUBLE_EQ(zoom, 20.0);
}

TEST(VectorQuote, TheWorkedExampleAndItsVariants) {
  const json square = json::parse("[[[0,0],[1,0],[1,1]]]");
  QuoteEntries e{"200", "100", "2", "6", "15", "5"};
  auto q = compute_quote(square, 2.0, e);
  EXPECT_EQ(q.line, "CUT LENGTH: 600 mm  |  TIME: 2 min  |  PRICE: \u20b910");
  EXPECT_EQ(q.qty, std::optional<long long>(2));
  EXPECT_FALSE(q.fill_height);

  e.rate = "4.99";
  EXPECT_EQ(compute_quote(square, 2.0, e).line, "CUT LENGTH: 600 mm  |  TIME: 2 min  |  PRICE: \u20b99");
  // A whole image's 200 x 100 around a drawing of half its width and height: the drawing cut is what is priced.
  EXPECT_EQ(compute_quote(square, 2.0, e, {0.5, 0.5}).line, "CUT LENGTH: 300 mm  |  TIME: 1 min  |  PRICE: \u20b94");

  struct Case {
    QuoteEntries entries;
    const char* vectors;
    double aspect;
    std::string want;
  } cases[] = {
      {{"200", "100", "1", "6", "15", "5"}, "[]", 2.0, "CUT LENGTH: 0 mm  |  TIME: 0 min  |  PRICE: \u20b90"},
      {{"abc", "100", "2", "6", "15", "5"},
       "[[[0,0],[1,0],[1,1]]]",
       2.0,
       "CUT LENGTH: 600 mm  |  TIME: 2 min  |  PRICE: \u20b910"},  // width falls back to 200
      {{"200", "100", "2", "", "", ""},
       "[[[0,0],[1,0],[1,1]]]",
       2.0,
       "CUT LENGTH: 600 mm  |  TIME: 2 min  |  PRICE: \u20b910"},  // empty entries: 6, 15, 5
      {{"200", "100", "2.5", "6", "15", "5"},
       "[[[0,0],[1,0],[1,1]]]",
       2.0,
       "CUT LENGTH: 300 mm  |  TIME: 1 min  |  PRICE: \u20b95"},  // one copy
      {{"200", "100", "1", "6", "15", "5"},
       "[[[0.5,0.5]]]",
       2.0,
       "CUT LENGTH: 0 mm  |  TIME: 0 min  |  PRICE: \u20b90"},                            // a lone point adds nothing
      {{"200", "100", "1", "0", "15", "5"}, "[[[0,0],[1,0]]]", 2.0, QUOTE_LINE_ERROR},    // speed 0
      {{"200", "", "1", "6", "15", "5"}, "[[[0,0],[1,0]]]", 0.0, QUOTE_LINE_ERROR},       // aspect 0
      {{"200", "x", "1", "6", "15", "5"}, "[[[0,0],[1,0]]]", 2.0, QUOTE_LINE_ERROR},      // height text
      {{"200", "100", "1", "6", "15", "x"}, "[[[0,0],[1,0]]]", 2.0, QUOTE_LINE_ERROR},    // rate text
      {{"200", "100", "1", "6", "15", "5"}, "[[[0,0],[1,0,2]]]", 2.0, QUOTE_LINE_ERROR},  // not a pair
      {{"200", "100", "1", "6", "15", "5"}, "[[[0,0],[\"a\",0]]]", 2.0, QUOTE_LINE_ERROR},
      {{"200", "inf", "1", "6", "15", "5"}, "[[[0,0],[0,1]]]", 2.0, QUOTE_LINE_ERROR},    // infinite length
      {{"200", "100", "1", "6", "15", "inf"}, "[[[0,0],[1,0]]]", 2.0, QUOTE_LINE_ERROR},  // infinite price
      {{"200", "100", "1", "6", "15", "nan"}, "[[[0,0],[1,0]]]", 2.0, QUOTE_LINE_ERROR},
      {{"200", "100", "-3", "6", "15", "5"}, "[[[0,0],[1,0]]]", 2.0, QUOTE_LINE_ERROR},  // a negative quantity
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_quote(json::parse(c.vectors), c.aspect, c.entries).line, c.want) << c.vectors;
}

TEST(VectorQuote, EmptyHeightIsFilledFromTheAspectAndQuantityKeptWhenNotWhole) {
  auto q = compute_quote(json::parse("[]"), 2.0, {"200", "  ", "2.5", "6", "15", "5"});
  ASSERT_TRUE(q.fill_height);
  EXPECT_DOUBLE_EQ(*q.fill_height, 100.0);
  EXPECT_FALSE(q.qty);
  // A failure after the height was filled keeps the fill.
  auto err = compute_quote(json::parse("[]"), 2.0, {"200", "", "3", "0", "15", "5"});
  EXPECT_EQ(err.line, QUOTE_LINE_ERROR);
  EXPECT_TRUE(err.fill_height);
  EXPECT_EQ(err.qty, std::optional<long long>(3));
}

TEST(VectorFitAndMap, BoxAndPoints) {
  auto fit = fit_vector_box(200, 100.0, 2.0, 800, 400, 1.0, 0, 0);
  ASSERT_TRUE(fit);
  EXPECT_DOUBLE_EQ(fit->final_w, 720);
  EXPECT_DOUBLE_EQ(fit->final_h, 360);
  EXPECT_DOUBLE_EQ(fit->off_x, 40);
  EXPECT_DOUBLE_EQ(fit->off_y, 20);
  auto lines = map_polylines(json::parse("[[[0,0],[1,1]],[[0.5,0.5]]]"), *fit);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);  // the one-point polyline gives no item
  EXPECT_EQ((*lines)[0], (std::vector<double>{40, 380, 760, 20}));

  // A canvas not laid out yet is taken as 400 x 400.
  auto tiny = fit_vector_box(100, 100.0, 1.0, 1, 1, 1.0, 0, 0);
  EXPECT_DOUBLE_EQ(tiny->final_w, 360);
  EXPECT_DOUBLE_EQ(tiny->off_x, 20);
  // Zoom within the limits; pan in canvas pixels.
  auto z50 = fit_vector_box(100, 100.0, 1.0, 400, 400, 50, 5, -5);
  EXPECT_DOUBLE_EQ(z50->final_w, 360 * 20.0);
  EXPECT_DOUBLE_EQ(z50->off_x, (400 - 7200) / 2.0 + 5);
  EXPECT_DOUBLE_EQ(fit_vector_box(100, 100.0, 1.0, 400, 400, 0.01, 0, 0)->final_w, 36);
  // Width 200 with stored height 50 and aspect 1.0: four times as wide as high.
  auto wide = fit_vector_box(200, 50.0, 1.0, 800, 800, 1.0, 0, 0);
  EXPECT_DOUBLE_EQ(wide->final_w / wide->final_h, 4.0);
  // No stored height: the aspect gives it; with aspect 0 nothing can be mapped.
  auto derived = fit_vector_box(200, std::nullopt, 2.0, 800, 800, 1.0, 0, 0);
  EXPECT_DOUBLE_EQ(derived->final_w / derived->final_h, 2.0);
  EXPECT_FALSE(fit_vector_box(200, std::nullopt, 0.0, 800, 800, 1.0, 0, 0));
  EXPECT_FALSE(map_polylines(json::parse("[[[0,0],[1]]]"), *fit));
}

TEST(VectorQuote, WholeNumberTexts) {
  EXPECT_EQ(truncated_whole_text(9.98), std::optional<std::string>("9"));
  EXPECT_EQ(truncated_whole_text(-0.5), std::optional<std::string>("0"));
  EXPECT_EQ(truncated_whole_text(-2.7), std::optional<std::string>("-2"));
  EXPECT_EQ(truncated_whole_text(1e20), std::optional<std::string>("100000000000000000000"));
  EXPECT_FALSE(truncated_whole_text(INFINITY));
  EXPECT_FALSE(truncated_whole_text(NAN));
}

TEST(SourceCrop, ResamplingStaysCloseToOneAreaPass) {
  // A smooth picture with detail at every scale: a gradient under rings.
  cv::Mat crop(4000, 6000, CV_8UC3);
  for (int y = 0; y < crop.rows; ++y)
    for (int x = 0; x < crop.cols; ++x)
      crop.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 255 / crop.cols), static_cast<uchar>(y * 255 / crop.rows),
                    static_cast<uchar>(128 + 120 * std::sin(std::hypot(x - 3000, y - 2000) / 40.0)));
  for (cv::Size target : {cv::Size(571, 381), cv::Size(2900, 1950), cv::Size(1000, 667)}) {
    cv::Mat one, ours;
    cv::resize(crop, one, target, 0, 0, cv::INTER_AREA);
    resample_source_crop(crop, target, cv::INTER_AREA, ours);
    ASSERT_EQ(ours.size(), target);
    cv::Mat diff;
    cv::absdiff(one, ours, diff);
    double worst = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 12) << target;  // at most the spread inside one k x k block
    EXPECT_LT(cv::mean(diff)[0], 0.6) << target;
  }
  // Other filters are one pass as they stand.
  cv::Mat a, b;
  cv::resize(crop, a, cv::Size(300, 200), 0, 0, cv::INTER_NEAREST);
  resample_source_crop(crop, cv::Size(300, 200), cv::INTER_NEAREST, b);
  EXPECT_EQ(cv::countNonZero(cv::Mat(a != b).reshape(1)), 0);
}

TEST(SourceBlocks, RedoingTheCellsUnderChangedAreasGivesTheBytesOfAWholePass) {
  // Sizes whose last part block is kept (at least half a block) or dropped, for several block sides.
  struct Case {
    cv::Size crop, target;
    int k;
  } cases[] = {
      {{600, 400}, {300, 200}, 2}, {{601, 403}, {200, 130}, 3}, {{1003, 702}, {200, 140}, 5},
      {{1000, 700}, {62, 43}, 16}, {{1010, 697}, {62, 43}, 16}, {{97, 61}, {9, 6}, 10},
  };
  cv::RNG rng(7);
  for (const auto& c : cases) {
    cv::Mat crop(c.crop, CV_8UC3);
    rng.fill(crop, cv::RNG::UNIFORM, 0, 256);
    SourceBlocks kept = source_blocks(crop, c.target, cv::INTER_AREA);
    ASSERT_EQ(kept.k, c.k) << c.crop;
    // Areas inside, across cell edges, at the far corner and partly outside the crop; one empty.
    const std::vector<cv::Rect> areas = {{3, 5, 40, 9},
                                         {c.crop.width / 2 - 1, c.crop.height / 3, 2 * c.k + 1, c.k},
                                         {c.crop.width - 7, c.crop.height - 5, 20, 20},
                                         {-10, c.crop.height - 2, 30, 10},
                                         {50, 50, 0, 0}};
    for (const cv::Rect& a : areas) {
      const cv::Rect in = a & cv::Rect(0, 0, crop.cols, crop.rows);
      if (!in.empty()) crop(in).setTo(cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)));
    }
    const cv::Mat before = kept.grid.clone();
    refresh_source_blocks(kept, crop, areas);
    const SourceBlocks whole = source_blocks(crop, c.target, cv::INTER_AREA);
    ASSERT_EQ(kept.grid.size(), whole.grid.size()) << c.crop;
    EXPECT_EQ(cv::countNonZero(cv::Mat(kept.grid != whole.grid).reshape(1)), 0) << c.crop;
    EXPECT_GT(cv::countNonZero(cv::Mat(before != whole.grid).reshape(1)), 0) << c.crop;  // the areas showed
    // And the whole resample is the kept grid finished.
    cv::Mat from_kept, direct;
    finish_source_resample(kept, crop, c.target, cv::INTER_AREA, from_kept);
    resample_source_crop(crop, c.target, cv::INTER_AREA, direct);
    EXPECT_EQ(cv::countNonZero(cv::Mat(from_kept != direct).reshape(1)), 0) << c.crop;
  }
  // No block stage for a shrink under two or another filter.
  cv::Mat small(100, 100, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(source_blocks(small, {60, 60}, cv::INTER_AREA).k, 0);
  EXPECT_EQ(source_blocks(small, {10, 10}, cv::INTER_NEAREST).k, 0);
}
