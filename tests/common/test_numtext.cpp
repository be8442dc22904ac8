/*
 * Checks the conversions between numbers and text: shortest float text, %g-like and fixed
 * formatting, rounding, and strict parsing. Most tests walk a table and compare exactly, so one
 * changed digit fails. Formatting and parsing have to agree whatever the process locale is, and
 * the test for that changes process-wide state and puts it back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "common/numtext.hpp"

using namespace movra::common;

// Plain digits run from 0.0001 up to below 1e16: 1e15 is written out, while 1e16 and 1e-05 take an
// exponent of at least two digits. Whole values keep ".0", and negative zero keeps its sign.
TEST(NumText, ReprTable) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {10.0, "10.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e-07, "1.5e-07"},
      {123456789.125, "123456789.125"},
      {6.123233995736766e-16, "6.123233995736766e-16"},
      {1e100, "1e+100"},
      {-2.5, "-2.5"},
      {600.0, "600.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_float(c.v), c.text) << c.text;
}

TEST(NumText, GeneralAndFixed) {
  EXPECT_EQ(format_g(210.5, 10), "210.5");
  EXPECT_EQ(format_g(100.0, 10), "100");
  EXPECT_EQ(format_g(0.1 + 0.2, 10), "0.3");
  // With no digit count given, six significant digits remain, so 1234567 becomes 1.23457e+06.
  EXPECT_EQ(format_g(1e-05), "1e-05");
  EXPECT_EQ(format_g(1234567.0), "1.23457e+06");
  // The double nearest 2.675 lies slightly below it, so this is no tie and rounds down.
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(format_fixed(10.0, 2), "10.00");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");  // exact tie goes to even
  EXPECT_EQ(format_fixed(0.375, 2), "0.38");
}

TEST(NumText, RoundHalfEven) {
  EXPECT_EQ(round_half_even(0.5), 0.0);
  EXPECT_EQ(round_half_even(1.5), 2.0);
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(-2.5), -2.0);
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(round_half_even(1.0005, 3), 1.0);  // 1.0005 is below the tie in binary
}

TEST(NumText, IgnoresProcessLocale) {
  // The returned name may be overwritten by the next setlocale call, so it is copied before the
  // locale changes.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  // Both locales write a decimal comma. Where neither is installed the checks are skipped and the
  // test passes.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    EXPECT_EQ(format_fixed(2.5, 1), "2.5");
    EXPECT_EQ(format_g(210.5, 10), "210.5");
    double d = 0;
    EXPECT_TRUE(parse_double("3.25", d));
    EXPECT_EQ(d, 3.25);
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(NumText, Parsing) {
  double d = 0;
  EXPECT_TRUE(parse_double("  -12.5 ", d));
  EXPECT_EQ(d, -12.5);
  EXPECT_TRUE(parse_double("+4", d));
  EXPECT_EQ(d, 4.0);
  // The whole trimmed text must be one number with at most one sign; a unit such as "mm" is
  // refused, not cut off.
  for (const char* bad : {"", "  ", "abc", "1.2.3", "4mm", "+", "--1", "+-5"})
    EXPECT_FALSE(parse_double(bad, d)) << bad;
  long long i = 0;
  EXPECT_TRUE(parse_int(" 007 ", i));
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(parse_int("4.0", i));
  EXPECT_FALSE(parse_int("+-4", i));
  // Too large for a long long: refused, not wrapped or clamped.
  EXPECT_FALSE(parse_int("99999999999999999999999", i));
}

// The extras allow single underscores between digits and turn out-of-range values into infinity or
// zero. 0.0000001e-320 is 1e-327, below the smallest subnormal, so it reads as 0 with the extras
// and is refused without them.
TEST(NumText, FloatTextExtras) {
  struct Case {
    const char* text;
    bool plain_ok;
    bool extras_ok;
    double value;  // with the extras
  } cases[] = {
      {"1_000", false, true, 1000.0},
      {"1_000.2_5e1_0", false, true, 1000.25e10},
      {"1__000", false, false, 0},
      {"_1", false, false, 0},
      {"1_", false, false, 0},
      {"1_.5", false, false, 0},
      {"1e_5", false, false, 0},
      {"1e400", false, true, HUGE_VAL},
      {"-1e400", false, true, -HUGE_VAL},
      {"1e-400", false, true, 0.0},
      {"0.0000001e-320", false, true, 0.0},
      {"123456e-320", true, true, 123456e-320},  // still a subnormal, in range
      {"inf", true, true, HUGE_VAL},
      {"-Infinity", true, true, -HUGE_VAL},
      {"0x10", false, false, 0},
      {"1,5", false, false, 0},
      {"twelve", false, false, 0},
      {"  2.5 ", true, true, 2.5},
  };
  for (const auto& c : cases) {
    // No row expects -7, so an accepted text that left the output unwritten would fail the value
    // check.
    double plain = -7, extra = -7;
    EXPECT_EQ(parse_double(c.text, plain), c.plain_ok) << c.text;
    ASSERT_EQ(parse_double(c.text, extra, FLOAT_TEXT_EXTRAS), c.extras_ok) << c.text;
    if (c.extras_ok) {
      EXPECT_EQ(extra, c.value) << c.text;
    }
  }
  double d = 1;
  ASSERT_TRUE(parse_double("-1e-400", d, FLOAT_TEXT_EXTRAS));
  // -0.0 equals 0.0, so only signbit shows that the sign survived the underflow.
  EXPECT_TRUE(d == 0.0 && std::signbit(d));
  ASSERT_TRUE(parse_double("nan", d, FLOAT_TEXT_EXTRAS));
  EXPECT_TRUE(std::isnan(d));
}
