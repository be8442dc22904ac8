/*
 * Draws dark shapes over noisy light paper and then blurs the whole, with the shapes' places and
 * sizes scaled from a 4000-pixel design so that another side gives the same layout.
 */
#pragma once
// The benchmarks' scan-like page: paper grain, a frame, rings, a grid of holes and lettering.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

inline cv::Mat make_scan(int side = 4000) {
  const double k = side / 4000.0;
  // Truncates: with side 1000, k is 0.25 and at(30) is 7; line widths below are held to at least
  // 1.
  auto at = [k](int v) { return static_cast<int>(v * k); };
  cv::Mat img(side, side, CV_8UC1);
  cv::randn(img, 232, 10);
  cv::rectangle(img, {at(200), at(200)}, {at(3800), at(3800)}, cv::Scalar(20), std::max(1, at(40)));
  for (int i = 0; i < 12; ++i)
    cv::circle(img, {at(600 + (i % 4) * 900), at(700 + (i / 4) * 1100)}, at(300), cv::Scalar(25), std::max(1, at(60)),
               cv::LINE_AA);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      cv::circle(img, {at(420 + x * 160), at(3300 + (y % 3) * 150)}, at(30 + (x + y) % 20), cv::Scalar(30), cv::FILLED);
  for (int i = 0; i < 6; ++i)
    cv::putText(img, "MOVRA LASER 0123", {at(300), at(500 + i * 450)}, cv::FONT_HERSHEY_SIMPLEX, 5 * k, cv::Scalar(15),
                std::max(1, at(14)), cv::LINE_AA);
  cv::GaussianBlur(img, img, {5, 5}, 1.5);
  return img;
}
