// The tracer's own steps agree with the OpenCV calls they stand in for, bit for bit.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

#include "service/tracer.hpp"

namespace movra::service {
namespace {

// The sizes include images one pixel wide or high and a 2 x 2 one, where every pixel touches the
// border, so the border rule is compared as well as the inner kernel. The fixed seed repeats the
// same pixels on each run.
TEST(TraceSteps, InPlaceBlurEqualsOpenCvsThreeByThreeGaussian) {
  cv::RNG rng(7);
  const cv::Size sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {64, 64}, {257, 129}, {1000, 3}};
  for (const auto& size : sizes) {
    cv::Mat img(size, CV_8UC1);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::Mat expected;
    // A sigma of 0 makes OpenCV derive it from the kernel size.
    cv::GaussianBlur(img, expected, cv::Size(3, 3), 0);
    // The step overwrites its argument, so it gets a copy.
    cv::Mat mine = img.clone();
    _gaussian3_in_place(mine);
    EXPECT_EQ(cv::countNonZero(mine != expected), 0) << size.width << " x " << size.height;
  }
}

// Each blurred row needs the original rows above and below it. Were one overwritten too early, the
// result would differ from OpenCV's, which is computed first because img itself is then blurred.
TEST(TraceSteps, InPlaceBlurReadsEveryRowBeforeItIsOverwritten) {
  cv::RNG rng(3);
  for (const int rows : {127, 128, 129, 256, 300}) {
    cv::Mat img(rows, 33, CV_8UC1);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::Mat expected;
    cv::GaussianBlur(img, expected, cv::Size(3, 3), 0);
    _gaussian3_in_place(img);
    EXPECT_EQ(cv::countNonZero(img != expected), 0) << rows;
  }
}

// The packed row against the rule spelled out a pixel at a time.
TEST(TraceSteps, PackedInkRowEqualsTheRuleBitForBit) {
  cv::RNG rng(5);
  // Widths on both sides of 64 test full and partly filled words. A cut of -1 is below every grey
  // level and 256 above every one, so those rows come out all ink or all blank, depending on dark.
  for (const int width : {1, 15, 63, 64, 65, 128, 200, 1000})
    for (const int cut : {-1, 0, 1, 127, 254, 255, 256})
      for (const bool dark : {true, false}) {
        std::vector<uchar> row(static_cast<size_t>(width));
        rng.fill(row, cv::RNG::UNIFORM, 0, 256);
        if (width > 3) row[1] = static_cast<uchar>(std::clamp(cut, 0, 255));  // the cut itself is ink
        // Rounds up to whole words: width 64 takes one, 65 takes two.
        const size_t n = static_cast<size_t>((width + 63) / 64);
        // The output starts as a non-zero pattern, so the packer must write every word whole;
        // merely setting ink bits, or leaving the bits past the width alone, would fail.
        std::vector<unsigned long> words(n, 0x5a5a5a5a5a5a5a5aUL), expected(n, 0);
        // The leftmost pixel goes into the highest bit: x = 65 lands in word 1, bit 62.
        for (int x = 0; x < width; ++x)
          if ((row[static_cast<size_t>(x)] <= cut) == dark)
            expected[static_cast<size_t>(x / 64)] |= 1UL << (63 - x % 64);
        _pack_ink_row(row.data(), width, cut, dark, words.data());
        EXPECT_EQ(words, expected) << width << " " << cut << " " << dark;
      }
}

TEST(TraceSteps, HistogramOtsuEqualsOpenCvsThreshold) {
  cv::RNG rng(11);
  // The noise's mean climbs from 60 to 193 while the flat patch falls from 200 to 181, so the two
  // grey groups run from well apart to overlapping.
  for (int i = 0; i < 20; ++i) {
    cv::Mat img(97 + i, 131, CV_8UC1);
    rng.fill(img, cv::RNG::NORMAL, 60 + 7 * i, 10 + i);
    img(cv::Rect(0, 0, 40, 40)).setTo(200 - i);
    cv::Mat ignored;
    const double expected = cv::threshold(img, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    size_t hist[256] = {};
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.cols; ++x) ++hist[img.at<uchar>(y, x)];
    EXPECT_EQ(_otsu_threshold(hist, img.total()), expected) << i;
  }
  size_t flat[256] = {};
  flat[42] = 100;  // one grey level: no split
  cv::Mat one(10, 10, CV_8UC1, cv::Scalar(42)), ignored;
  // OpenCV's own result is the expected value here too, so the convention for an image that cannot
  // be split is not spelled out.
  EXPECT_EQ(_otsu_threshold(flat, 100), cv::threshold(one, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));
}

}  // namespace
}  // namespace movra::service
