#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/sha256.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace movra::common;

namespace {

size_t entries(const fs::path& d) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d)) ++n;
  return n;
}

}  // namespace

TEST(AtomicFile, ReplacesAndLeavesNoTemp) {
  movra::test::TempDir d_tmp("movra-common-ok");
  fs::path d = d_tmp.path();
  write_file_atomic(d / "a.json", "one");
  write_file_atomic(d / "a.json", "two");
  EXPECT_EQ(read_file(d / "a.json"), "two");
  EXPECT_EQ(entries(d), 1u);
}

TEST(AtomicFile, FailingRenameKeepsOldFileAndNoTemp) {
  movra::test::TempDir d_tmp("movra-common-fail");
  fs::path d = d_tmp.path();
  // A non-empty folder where the file should go: rename() must fail.
  fs::create_directories(d / "target" / "inner");
  EXPECT_THROW(write_file_atomic(d / "target", "new"), FileError);
  EXPECT_TRUE(fs::is_directory(d / "target" / "inner"));
  EXPECT_EQ(entries(d), 1u);

  // Unwritable folder: creation fails, the old file stays.
  if (geteuid() != 0) {
    write_file_atomic(d / "keep.txt", "old");
    chmod(d.c_str(), 0500);
    EXPECT_THROW(write_file_atomic(d / "keep.txt", "new"), FileError);
    chmod(d.c_str(), 0700);
    EXPECT_EQ(read_file(d / "keep.txt"), "old");
  }
}

TEST(JsonLayouts, SettingsKeepOrderAndRawUtf8) {
  ordered_json j = ordered_json::parse(R"({"zeta": 1, "alpha": {"b": [], "a": {}}, "name": "Stra\u00dfe", "f": 10.0})");
  EXPECT_EQ(dump_json(j, settings_style()),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": [],\n    \"a\": {}\n  },\n  \"name\": \"Stra\xC3\x9F"
            "e\",\n"
            "  \"f\": 10.0\n}");
}

TEST(JsonLayouts, InvalidUtf8BytesBecomeReplacementCharacters) {
  // Every stray byte, 0xEF included, must leave text that a JSON reader accepts again.
  for (const char* bad : {"a\xEF"
                          "b",
                          "a\xEF\xBF", "a\xC3(", "a\xFF"}) {
    std::string text = dump_json(ordered_json(std::string(bad)), settings_style());
    ordered_json back = ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << text;
    EXPECT_NE(back.get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << text;
  }
}

TEST(JsonLayouts, StateSortedAndCompact) {
  ordered_json j = ordered_json::parse(R"({"b": [1, 2.5, "x\"y\n"], "a": null, "10": true, "2": false})");
  EXPECT_EQ(
      dump_json(j, state_style()),
      "{\n  \"10\": true,\n  \"2\": false,\n  \"a\": null,\n  \"b\": [\n    1,\n    2.5,\n    \"x\\\"y\\n\"\n  ]\n}");
  EXPECT_EQ(dump_json(j, compact_style()), "{\"b\":[1,2.5,\"x\\\"y\\n\"],\"a\":null,\"10\":true,\"2\":false}");
  JsonStyle ascii = state_style();
  ascii.ensure_ascii = true;
  EXPECT_EQ(dump_json(ordered_json("\xC3\xA4\xF0\x9F\x98\x80\x01"), ascii), "\"\\u00e4\\ud83d\\ude00\\u0001\"");
}

TEST(Digest, Sha256AndBase64) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  movra::test::TempDir d_tmp("movra-common-sha");
  fs::path d = d_tmp.path();
  std::string big(3 << 20, 'x');
  write_file_atomic(d / "big", big, false);
  EXPECT_EQ(sha256_file_hex(d / "big"), sha256_hex(big));
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_THROW(base64_decode("Zm9v!"), std::invalid_argument);
}
