// A race the race check must report: two threads of ours share one cv::Mat, one writing its pixels itself and
// the other copying it through OpenCV, with nothing ordering the two. scripts/test runs it under the race
// check's own options and fails unless the report names both sides: a suppression that hid it would hide a race
// of ours in every program.
#include <opencv2/core.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

std::atomic<bool> written{false};  // relaxed only: it orders the two in time, never for the sanitizer

void paint(cv::Mat& image) {
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) image.at<unsigned char>(y, x) = static_cast<unsigned char>(x + y);
  written.store(true, std::memory_order_relaxed);
}

void copy_through_opencv(const cv::Mat& image, cv::Mat& copy) {
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  image.copyTo(copy);
}

}  // namespace

int main() {
  cv::Mat image(256, 256, CV_8UC1, cv::Scalar(0));
  cv::Mat copy;
  std::thread painter(paint, std::ref(image));
  std::thread copier(copy_through_opencv, std::cref(image), std::ref(copy));
  painter.join();
  copier.join();
  std::printf("copied %d x %d\n", copy.cols, copy.rows);
  return 0;
}
