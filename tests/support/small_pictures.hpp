#pragma once
// `count` small pictures of one black box on white, "<stem><i>.png" in `dir`: the size of the queue's real
// work without the cost of large files.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace movra::test {

inline void write_small_pictures(const std::filesystem::path& dir, int count, const std::string& stem) {
  std::filesystem::create_directories(dir);
  cv::Mat m(48, 64, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(m, cv::Rect(8, 8, 48, 32), cv::Scalar(0, 0, 0), cv::FILLED);
  std::vector<uchar> png;
  cv::imencode(".png", m, png);
  for (int i = 0; i < count; ++i)
    std::ofstream(dir / (stem + std::to_string(i) + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

}  // namespace movra::test
