#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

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
                          "a\xEF\xBF", "a\xC3(", "a\xFF",
                          // overlong "/" and NUL, a UTF-16 surrogate, a code point above U+10FFFF
                          "a\xC0\xAF", "a\xE0\x80\x80", "a\xED\xA0\x80", "a\xF4\x90\x80\x80", "a\xF0\x80\x80\xAF"}) {
    std::string text = dump_json(ordered_json(std::string(bad)), settings_style());
    ordered_json back = ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << text;
    EXPECT_NE(back.get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << text;
  }
  // The largest code point and a real replacement character pass through unchanged.
  for (const char* good : {"\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD", "\xE2\x82\xAC"}) {
    std::string text = dump_json(ordered_json(std::string(good)), settings_style());
    EXPECT_EQ(text, "\"" + std::string(good) + "\"");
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

TEST(Digest, Base64DecodeIsStrict) {
  // Missing padding, "=" inside, over-long padding and stray bytes all refuse rather than give shorter bytes.
  for (const char* bad :
       {"abc", "YQ", "Zm9", "Zm9=v===", "=Zm9", "Zm8===", "Z===", "Zm9v====", "Zm9v\n", " Zm9v", "Zm 9v"})
    EXPECT_THROW(base64_decode(bad), std::invalid_argument) << bad;
  EXPECT_EQ(base64_decode("YQ=="), "a");
  EXPECT_EQ(base64_decode("YWI="), "ab");
  EXPECT_EQ(base64_decode(""), "");
}

TEST(AtomicFile, KilledWritersNeverDamageTheFileAndLeaveNoTempBehind) {
  // Writers killed at random moments over about a thousand saves: the target is always one whole version,
  // and the next save removes every temp sibling the dead writers left.
  movra::test::TempDir d_tmp("movra-common-kill");
  fs::path d = d_tmp.path();
  const fs::path target = d / "user_settings.json";
  auto version = [](int n) {
    return "{\"n\": " + std::to_string(n) + ", \"pad\": \"" + std::string(20000, 'x') + "\"}";
  };
  write_file_atomic(target, version(0));
  std::mt19937 rng(7);
  int saves = 0;
  for (int round = 0; round < 60 && saves < 1000; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 1;; ++i) write_file_atomic(target, version(i));
    }
    usleep(static_cast<useconds_t>(rng() % 20000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::string text = read_file(target);
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "round " << round;
    ASSERT_EQ(text, version(j["n"].get<int>()));
    saves += j["n"].get<int>();
  }
  write_file_atomic(target, version(-1));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"user_settings.json"});
}

TEST(AtomicFile, ANameNearTheLimitIsWrittenAndADeadWritersTempOfAnyNameIsSwept) {
  movra::test::TempDir d_tmp("movra-common-long");
  const fs::path d = d_tmp.path();
  // 255 bytes is the longest name the file system takes: the temp beside it must still fit.
  const fs::path target = d / (std::string(251, 'n') + ".dxf");
  write_file_atomic(target, "whole");
  EXPECT_EQ(read_file(target), "whole");
  AtomicFile streamed(target);
  streamed.write("streamed");
  streamed.commit();
  EXPECT_EQ(read_file(target), "streamed");

  // A writer killed mid-write leaves its temp; the next write into the folder, of another name, removes it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AtomicFile left(d / "killed_export.dxf");
    left.write("half");
    ::kill(::getpid(), SIGKILL);
  }
  waitpid(child, nullptr, 0);
  std::vector<std::string> temps;
  for (const auto& e : fs::directory_iterator(d))
    if (e.path().extension() == ".tmp") temps.push_back(e.path().filename().string());
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(temps[0].rfind(".movra-" + std::to_string(child) + ".", 0), 0u) << temps[0];
  EXPECT_LT(temps[0].size(), 48u);
  // A live writer's temp in the same folder stays.
  AtomicFile live(d / "live.json");
  write_file_atomic(d / "other.json", "{}");
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(d)) left += e.path().extension() == ".tmp";
  EXPECT_EQ(left, 1u);  // the live one only
  EXPECT_FALSE(fs::exists(d / temps[0]));
}
