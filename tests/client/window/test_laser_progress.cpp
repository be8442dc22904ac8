#include <gtest/gtest.h>

#include "client/window/laser_progress.hpp"

using namespace movra::client;

TEST(LaserProgressText, StepRatioAndElapsed) {
  EXPECT_EQ(progress_step_text(2, 8, "Uploading and tracing the image..."), "[2/8] Uploading and tracing the image...");
  EXPECT_EQ(progress_step_text(3, 0, "m"), "[3/0] m");
  EXPECT_DOUBLE_EQ(progress_step_fraction(9, 8), 1.0);
  EXPECT_DOUBLE_EQ(progress_step_fraction(-1, 8), 0.0);
  EXPECT_DOUBLE_EQ(progress_step_fraction(3, 0), 0.0);
  EXPECT_DOUBLE_EQ(progress_step_fraction(2, 8), 0.25);

  EXPECT_EQ(progress_ratio_text(progress_ratio_fraction(0.995), "m"), "[ 99.5%] m");
  EXPECT_EQ(progress_ratio_text(progress_ratio_fraction(0.055), "m"), "[  5.5%] m");
  EXPECT_EQ(progress_ratio_text(progress_ratio_fraction(std::nullopt), "m"), "[  0.0%] m");
  EXPECT_EQ(progress_ratio_text(progress_ratio_fraction(-0.2), "m"), "[  0.0%] m");
  EXPECT_EQ(progress_ratio_text(progress_ratio_fraction(1.5), "m"), "[100.0%] m");
  EXPECT_DOUBLE_EQ(progress_ratio_fraction(1.5), 1.0);

  EXPECT_EQ(progress_elapsed_text(0), "Elapsed: 00:00");
  EXPECT_EQ(progress_elapsed_text(59.9), "Elapsed: 00:59");
  EXPECT_EQ(progress_elapsed_text(3600), "Elapsed: 60:00");
  EXPECT_EQ(progress_elapsed_text(4503), "Elapsed: 75:03");
  EXPECT_EQ(progress_elapsed_text(7325), "Elapsed: 122:05");
  EXPECT_EQ(progress_elapsed_text(-5), "Elapsed: 00:00");
  EXPECT_EQ(LASER_PROGRESS_SUCCESS_CLOSE_MS, 1800);
  EXPECT_EQ(LASER_PROGRESS_FAILURE_CLOSE_MS, 4500);
}
