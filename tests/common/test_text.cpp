#include <gtest/gtest.h>

#include "common/text.hpp"

using namespace movra::common;

TEST(Text, StripDropsOnlyAsciiBlanksAtTheEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"  a b  ", "a b"},
      {"\va\tb\f", "a\tb"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a UTF-8 no-break space is not an ASCII blank
      {"\x1cx\x1f", "\x1cx\x1f"},                  // nor are the separator controls
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ascii(c.in), c.out) << c.in;
}

TEST(Text, CaseChangesTouchOnlyAsciiLetters) {
  EXPECT_EQ(lower_ascii("AbC.PNG"), "abc.png");
  EXPECT_EQ(upper_ascii("abc-12z"), "ABC-12Z");
  EXPECT_EQ(lower_ascii("\xc3\x84Z"), "\xc3\x84z");  // "ÄZ": the UTF-8 bytes stay
  EXPECT_EQ(upper_ascii("\xc3\xa4z"), "\xc3\xa4Z");
}
