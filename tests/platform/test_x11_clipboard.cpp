/*
 * Sends data through the X clipboard and back: this process owns the selection through
 * ClipboardOwner or clipboard_set_text, and the read functions fetch it again. The fixture skips
 * its tests when DISPLAY is unset. They all take over the one CLIPBOARD of that display, so they
 * must not run side by side on it. The URI list test is pure parsing and needs no display.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>

#include "platform/x11_clipboard.hpp"

using namespace movra::platform;
using namespace std::chrono_literals;

namespace {

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  }
};

}  // namespace

TEST_F(Clipboard, TextAndRegisteredFormatRoundTrip) {
  const std::string text = "a[exit 3]$b{c} \"d\" \xE2\x9C\x85";
  const std::string xml = "<LightBurn><Shape Type=\"Rect\" W=\"10\" H=\"5\"/></LightBurn>";
  ClipboardOwner owner({{"UTF8_STRING", text}, {"LightBurn/shapeList", xml}});
  auto targets = clipboard_targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "LightBurn/shapeList"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());
  EXPECT_EQ(clipboard_text(), text);
  EXPECT_EQ(clipboard_read("LightBurn/shapeList"), xml);
  // A format that is not offered gives nullopt, not an exception.
  EXPECT_EQ(clipboard_read("image/png"), std::nullopt);
}

TEST_F(Clipboard, FormatsMissingFromTargetsAreAbsentEvenWhenTheOwnerAnswersThem) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
  ClipboardOwner owner({{"image/png", png}});
  // From here the owner also answers requests for formats it does not list, so only a reader that
  // goes by the target list returns nullopt below.
  owner.set_answer_any_target(true);
  EXPECT_EQ(clipboard_read("image/png"), png);
  EXPECT_EQ(clipboard_read("LightBurn/shapeList"), std::nullopt);
  EXPECT_EQ(clipboard_read("text/uri-list"), std::nullopt);
  EXPECT_EQ(clipboard_text(), std::nullopt);
  EXPECT_EQ(clipboard_file_list(), std::nullopt);
}

TEST_F(Clipboard, LargeTransfersUseIncr) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern contains zero bytes, so a reader that treats the data as a C string comes back
  // short.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) & 0xFF);
  ClipboardOwner owner({{"image/png", big}});
  auto got = clipboard_read("image/png", ClipboardReadOptions{5000ms});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
  // EXPECT_EQ would print both three-megabyte strings on failure.
  EXPECT_TRUE(*got == big);
  ClipboardReadOptions small;
  small.max_bytes = 1024;
  // Going over max_bytes raises the same exception as an owner that does not answer.
  EXPECT_THROW(clipboard_read("image/png", small), ClipboardLocked);
}

TEST_F(Clipboard, SilentOwnerIsLockedAndNewOwnerTakesOver) {
  auto first = std::make_unique<ClipboardOwner>(std::map<std::string, std::string>{{"UTF8_STRING", "one"}});
  // A paused owner keeps the selection but stays silent, so the read has to run into its own 300
  // ms limit.
  first->set_paused(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(clipboard_text(ClipboardReadOptions{300ms}), ClipboardLocked);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2000ms);

  clipboard_set_text("two");
  EXPECT_EQ(clipboard_text(), "two");
  // The first owner learns that it lost the selection.
  for (int i = 0; i < 50 && first->owns(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(first->owns());
}

TEST(UriList, LocalPathsOnly) {
  auto paths = parse_uri_list(
      "# comment\r\nfile:///tmp/a%20b.png\r\nfile://localhost/tmp/c.svg\nfile://otherhost/x.png\n"
      "http://example.com/y.png\n/plain/path.jpg\nfile:///bad%00name.png\n");
  // Percent escapes are decoded, and both line endings work. An empty host or localhost counts as
  // local. The entry with %00 is dropped, as a path cannot hold a NUL.
  EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a b.png", "/tmp/c.svg", "/plain/path.jpg"}));
}
