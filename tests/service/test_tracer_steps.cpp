// The tracer's own steps agree with the OpenCV calls they stand in for, bit for bit.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "service/tracer.hpp"

namespace movra::service {
namespace {

TEST(TraceSteps, InPlaceBlurEqualsOpenCvsThreeByThreeGaussian) {
  cv::RNG rng(7);
  const cv::Size sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {64, 64}, {257, 129}, {1000, 3}};
  for (const auto& size : sizes) {
    cv::Mat img(size, CV_8UC1);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::Mat expected;
    cv::GaussianBlur(img, expected, cv::Size(3, 3), 0);
    cv::Mat mine = img.clone();
    _gaussian3_in_place(mine);
    EXPECT_EQ(cv::countNonZero(mine != expected), 0) << size.width << " x " << size.height;
  }
}

TEST(TraceSteps, HistogramOtsuEqualsOpenCvsThreshold) {
  cv::RNG rng(11);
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
  EXPECT_EQ(_otsu_threshold(flat, 100), cv::threshold(one, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));
}

}  // namespace
}  // namespace movra::service
