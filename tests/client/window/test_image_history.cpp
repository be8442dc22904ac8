// Brush painting on a small raster and the tile-based image history: dabs, clipping, limits and
// byte-identical undo and redo over many strokes.
#include <gtest/gtest.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "client/window/image_history.hpp"

using namespace movra::client;

namespace {

cv::Mat white(int w = 40, int h = 30) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(255, 255, 255)); }

int changed_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::Mat grey;
  cv::cvtColor(diff, grey, cv::COLOR_RGB2GRAY);
  return cv::countNonZero(grey);
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && changed_pixels(a, b) == 0;
}

}  // namespace

TEST(BrushPaint, ASizeOneDabChangesOnePixel) {
  cv::Mat r = white(), before = r.clone();
  ImageEdit e;
  paint_brush_segment(r, e, {5, 7}, {5, 7}, 1, cv::Scalar(0, 0, 0));
  EXPECT_EQ(changed_pixels(r, before), 1);
  EXPECT_EQ(r.at<cv::Vec3b>(7, 5), cv::Vec3b(0, 0, 0));
}

TEST(BrushPaint, ASizeTenDabIsRoundAndClippedAtTheEdge) {
  cv::Mat r = white(60, 60), before = r.clone();
  ImageEdit e;
  paint_brush_segment(r, e, {30, 30}, {30, 30}, 10, cv::Scalar(0, 0, 0));
  // Solid at the centre, white beyond the radius, round: the corners of the 10 x 10 box stay lighter.
  EXPECT_EQ(r.at<cv::Vec3b>(30, 30), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(r.at<cv::Vec3b>(30, 37), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(r.at<cv::Vec3b>(30, 26)[0], 0);
  EXPECT_GT(r.at<cv::Vec3b>(26, 26)[0], r.at<cv::Vec3b>(30, 26)[0]);
  const int area = changed_pixels(r, before);
  EXPECT_GT(area, 60);   // about pi * 5^2 = 78 plus the soft rim
  EXPECT_LT(area, 150);  // far from the 10 x 10 box with its rim (144)
  // At the corner pixel (0, 0) only the quarter inside the raster is painted.
  cv::Mat c = white(60, 60), c0 = c.clone();
  ImageEdit e2;
  paint_brush_segment(c, e2, {0, 0}, {0, 0}, 10, cv::Scalar(0, 0, 0));
  const int quarter = changed_pixels(c, c0);
  EXPECT_GT(quarter, area / 6);
  EXPECT_LT(quarter, area / 2);
  EXPECT_EQ(c.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
}

TEST(ImageHistory, LimitAndRedoEmptiedByEveryPress) {
  cv::Mat r = white();
  ImageEditStack undo, redo;
  for (int i = 0; i < 25; ++i) {
    redo.push_back(ImageEdit{});
    push_image_edit(undo, redo, r, 20);
    EXPECT_TRUE(redo.empty());
  }
  EXPECT_EQ(undo.size(), 20u);
  int undone = 0;
  while (step_image_edit(undo, redo, r, 20)) ++undone;
  EXPECT_EQ(undone, 20);
  EXPECT_EQ(redo.size(), 20u);
}

TEST(ImageHistory, UndoThenRedoIsByteIdenticalOverManyStrokes) {
  std::mt19937 rng(7);
  cv::Mat r(333, 517, CV_8UC3);
  cv::randu(r, 0, 256);
  ImageEditStack undo, redo;
  std::vector<cv::Mat> states{r.clone()};  // the raster before each stroke and after the last
  const int strokes = 18;
  for (int s = 0; s < strokes; ++s) {
    push_image_edit(undo, redo, r, 20);
    std::uniform_int_distribution<int> x(-30, r.cols + 30), y(-30, r.rows + 30), d(1, 60);
    cv::Point prev(x(rng), y(rng));
    const int diam = d(rng);
    const cv::Scalar color = s % 2 ? cv::Scalar(0, 0, 0) : cv::Scalar(255, 255, 255);
    for (int k = 0; k < 12; ++k) {
      cv::Point cur(x(rng), y(rng));
      paint_brush_segment(r, undo.back(), prev, cur, diam, color);
      prev = cur;
    }
    states.push_back(r.clone());
  }
  for (int s = strokes - 1; s >= 0; --s) {
    ASSERT_TRUE(step_image_edit(undo, redo, r, 20));
    ASSERT_TRUE(same_bytes(r, states[s])) << "undo to " << s;
  }
  EXPECT_FALSE(step_image_edit(undo, redo, r, 20));
  for (int s = 1; s <= strokes; ++s) {
    ASSERT_TRUE(step_image_edit(redo, undo, r, 20));
    ASSERT_TRUE(same_bytes(r, states[s])) << "redo to " << s;
  }
  EXPECT_TRUE(redo.empty());
  EXPECT_EQ(undo.size(), static_cast<size_t>(strokes));
}

TEST(ImageHistory, AnEntryOfAnotherRasterSizeChangesNothing) {
  cv::Mat small = white(10, 10), big = white(20, 20);
  ImageEditStack undo, redo;
  push_image_edit(undo, redo, small, 20);
  EXPECT_FALSE(step_image_edit(undo, redo, big, 20));
  EXPECT_EQ(undo.size(), 1u);
  EXPECT_TRUE(redo.empty());
}

TEST(ImageHistory, AnEntryHoldsOnlyTheTilesItsStrokeTouched) {
  cv::Mat r = white(6000, 4000);
  ImageEditStack undo, redo;
  push_image_edit(undo, redo, r, 20);
  paint_brush_segment(r, undo.back(), {100, 100}, {400, 130}, 50, cv::Scalar(0, 0, 0));
  const size_t bytes = image_edit_bytes(undo);
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(bytes, r.total() * r.elemSize() / 100);
}
