#pragma once
// An outline of item-box fractions (y up) filled black on a white PNG, `px` pixels to the item side, with a
// white margin around it, for the service to trace.
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/outline_overlap.hpp"

namespace movra::test {

inline std::string shape_png(const Outline& outline, int px_w, int px_h, int margin = 20) {
  cv::Mat img(px_h + 2 * margin, px_w + 2 * margin, CV_8UC1, cv::Scalar(255));
  std::vector<cv::Point> pts;
  for (const auto& p : outline)
    pts.emplace_back(margin + static_cast<int>(std::lround(p[0] * px_w)),
                     margin + static_cast<int>(std::lround((1.0 - p[1]) * px_h)));
  cv::fillPoly(img, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(0), cv::LINE_8);
  std::vector<uchar> buf;
  cv::imencode(".png", img, buf);
  return std::string(buf.begin(), buf.end());
}

}  // namespace movra::test
