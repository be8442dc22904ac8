/*
 * Checks the reduction percentage from input to use: cutting a number to whole percent, reading
 * posted text, clamping to 0 to 95, and turning the percentage into the scales for preview and
 * tracer. Reading refuses what clamping would pull into range.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/reduction.hpp"

namespace movra::common {
namespace {

// Infinities and NaN have no whole part and give no value. The -0.5 row compares equal to 0.0 too,
// so the sign of zero is not checked.
TEST(Reduction, TruncationDropsTheFractionTowardsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    std::optional<double> out;
  } cases[] = {{0.0, 0.0},   {12.7, 12.0},        {95.99, 95.0},        {-0.5, -0.0},
               {-3.2, -3.0}, {inf, std::nullopt}, {-inf, std::nullopt}, {std::nan(""), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(truncated_reduction(c.in), c.out) << c.in;
}

// The posted text: sign and digits only, within the range; no fraction, exponent or word is cut or read.
TEST(Reduction, APostedReductionIsSignAndDigitsInTheRange) {
  const struct {
    const char* text;
    std::optional<int> out;
  } cases[] = {{"12", 12},
               {" 95 ", 95},
               {"+7", 7},
               {"-0", 0},
               {"0", 0},
               {"12.0", std::nullopt},
               {"12.7", std::nullopt},
               {"1e1", std::nullopt},
               {"95.9", std::nullopt},
               {"96", std::nullopt},
               {"-1", std::nullopt},
               {"abc", std::nullopt},
               {"", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(read_reduction(c.text), c.out) << c.text;
}

// Out-of-range numbers move to the nearest bound, while read_reduction gives nothing for "96" or
// "-1".
TEST(Reduction, Clamp) {
  EXPECT_EQ(clamp_reduction(-4), 0);
  EXPECT_EQ(clamp_reduction(40), 40);
  EXPECT_EQ(clamp_reduction(200), 95);
}

// Each percent takes 0.01 off the preview scale but 0.009 off the tracer's: 50 gives 0.5 against
// 0.55, and 95 gives 0.05 against 0.145.
TEST(Reduction, ThePreviewShrinksFasterThanTheTracer) {
  EXPECT_DOUBLE_EQ(preview_scale(0), 1.0);
  EXPECT_DOUBLE_EQ(trace_scale(0), 1.0);
  EXPECT_DOUBLE_EQ(preview_scale(50), 0.5);
  EXPECT_DOUBLE_EQ(trace_scale(50), 0.55);
  EXPECT_DOUBLE_EQ(preview_scale(95), 0.05);
  EXPECT_DOUBLE_EQ(trace_scale(95), 1.0 - 0.009 * 95);
  EXPECT_DOUBLE_EQ(trace_scale(200), trace_scale(95));  // the tracer clamps
  EXPECT_DOUBLE_EQ(preview_scale(100), 0.01);           // the preview never vanishes
}

}  // namespace
}  // namespace movra::common
