/*
 * Checks that the last component of a Windows-style path is found with either slash, after any
 * drive or share prefix is set aside.
 */
#include <gtest/gtest.h>

#include "common/windows_path.hpp"

using movra::common::windows_path_name;

// Trailing separators and "." parts are skipped, so "a/./b/." gives "b", but ".." counts as a
// name. A bare drive or share gives an empty name.
TEST(WindowsPath, LastComponentAfterThePrefix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plan_sheet_1.svg", "plan_sheet_1.svg"},
      {"sheets/plan_sheet_1.svg", "plan_sheet_1.svg"},
      {"C:\\dir\\sub/a.svg", "a.svg"},
      {"C:a.svg", "a.svg"},
      {"plan.svg/", "plan.svg"},
      {"plan.svg\\.\\", "plan.svg"},
      {"a/./b/.", "b"},
      {"a/..", ".."},
      {"..", ".."},
      {"", ""},
      {".", ""},
      {"C:", ""},
      {"C:\\", ""},
      {"\\\\server\\share", ""},
      {"//server/share/", ""},
      {"\\\\server\\share\\x.svg", "x.svg"},
      {"\\x.svg", "x.svg"},
      {"1:x.svg", "1:x.svg"},  // only a letter makes a drive
      {"d\xC3\xA9j\xC3\xA0.svg", "d\xC3\xA9j\xC3\xA0.svg"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_path_name(c.in), c.out) << c.in;
}
