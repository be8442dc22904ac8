/*
 * Pins down the exact results of the shared helpers for JSON coercion and dumping, ids, content
 * types, atomic writes and zip checks. The table-driven tests run one body over many rows and
 * print the input or path when a row fails. Refusals arrive as exceptions: a zip row names the
 * reason it expects, and a row without one must succeed. The atomic write test compares the whole
 * folder listing after its writes, which also catches leftover temps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <set>

#include "common/atomic_file.hpp"
#include "common/content_type.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/uuid.hpp"
#include "common/zip_members.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_maker.hpp"

namespace fs = std::filesystem;
using namespace movra::common;

namespace {

// The set makes the result independent of directory order, and a stray temp shows up as one more
// name.
std::set<std::string> names_in(const fs::path& d) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
  return out;
}

using Member = movra::test::ZipMember;
using movra::test::make_zip;

}  // namespace

TEST(JsonCoerce, WholeNumberRealTruthAndText) {
  struct Case {
    const char* json;
    std::optional<long long> whole;
    std::optional<double> real;
    bool truthy;
    const char* text;
  };
  // One value can convert in one column and not in another. The number 2.9 drops its fraction to
  // give 2, and -2.9 gives -2, while the text "12.0" has a real value but no whole one. 1e300 has
  // no whole value because long long cannot hold it. Text is true when it is not empty, so "0" and
  // "false" are true although the number 0 is not.
  const Case cases[] = {
      {"null", std::nullopt, std::nullopt, false, "None"},
      {"true", 1, 1.0, true, "True"},
      {"false", 0, 0.0, false, "False"},
      {"0", 0, 0.0, false, "0"},
      {"-7", -7, -7.0, true, "-7"},
      {"0.0", 0, 0.0, false, "0.0"},
      {"2.9", 2, 2.9, true, "2.9"},
      {"-2.9", -2, -2.9, true, "-2.9"},
      {"1e300", std::nullopt, 1e300, true, "1e+300"},
      {R"("")", std::nullopt, std::nullopt, false, ""},
      {R"(" 12 ")", 12, 12.0, true, " 12 "},
      {R"("+3")", 3, 3.0, true, "+3"},
      {R"("-3")", -3, -3.0, true, "-3"},
      {R"("12.0")", std::nullopt, 12.0, true, "12.0"},
      {R"(" 1.5e3 ")", std::nullopt, 1500.0, true, " 1.5e3 "},
      {R"("1 2")", std::nullopt, std::nullopt, true, "1 2"},
      {R"("false")", std::nullopt, std::nullopt, true, "false"},
      {R"("0")", 0, 0.0, true, "0"},
      {"[]", std::nullopt, std::nullopt, false, "[]"},
      {"[0]", std::nullopt, std::nullopt, true, "[0]"},
      {"{}", std::nullopt, std::nullopt, false, "{}"},
      {R"({"a": 1})", std::nullopt, std::nullopt, true, R"({"a": 1})"},
  };
  for (const Case& c : cases) {
    const auto v = nlohmann::ordered_json::parse(c.json);
    EXPECT_EQ(json_whole_number(v), c.whole) << c.json;
    EXPECT_EQ(json_real(v), c.real) << c.json;
    EXPECT_EQ(json_truthy(v), c.truthy) << c.json;
    EXPECT_EQ(json_text(v), c.text) << c.json;
    // The same input parsed into the key-sorting json type must give the same truth value.
    EXPECT_EQ(json_truthy(nlohmann::json::parse(c.json)), c.truthy) << c.json;
  }
  EXPECT_EQ(json_text(nlohmann::json(nullptr), /*null_as_empty=*/true), "");
  EXPECT_TRUE(std::isinf(json_real(nlohmann::json("inf")).value()));
  // NaN is not equal to itself, so a row in the table above could not check it with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(json_real(nlohmann::json(" nan ")).value()));
  EXPECT_EQ(json_whole_number(nlohmann::json("inf")), std::nullopt);
  // This is 2^64 - 1, above the largest long long (9223372036854775807); a plain cast would give
  // -1 instead of no value.
  EXPECT_EQ(json_whole_number(nlohmann::json(18446744073709551615ull)), std::nullopt);
}

// An explicit null, a missing key, an array and a text all look the same to the caller: null, with
// no exception. Code that must tell a null member from an absent one needs another check.
TEST(JsonMember, NullForAMissingMemberOrANonObject) {
  const auto o = nlohmann::ordered_json::parse(R"({"a": 1, "b": null})");
  EXPECT_EQ(movra::common::json_member(o, "a"), 1);
  EXPECT_TRUE(movra::common::json_member(o, "b").is_null());
  EXPECT_TRUE(movra::common::json_member(o, "z").is_null());
  EXPECT_TRUE(movra::common::json_member(nlohmann::ordered_json::parse("[1, 2]"), "a").is_null());
  EXPECT_TRUE(movra::common::json_member(nlohmann::json("text"), "a").is_null());
}

TEST(Uuid, VersionFourHexAndFresh) {
  // The groups add up to 12 + 1 + 3 + 1 + 15 = 32 digits, without dashes. The fixed 4 is the
  // version, and [89ab] is the variant digit, whose top two bits are 10.
  const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid4_hex();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A repeated id would collapse in the set and leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
  // The argument counts bytes, at two digits each: 8 gives 16.
  EXPECT_TRUE(std::regex_match(random_hex(8), std::regex("[0-9a-f]{16}")));
}

TEST(ContentType, OneTableByLastExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> type;
  };
  // Case is ignored, the last dot decides ("x.final.JPG" is a JPEG), a leading dot alone starts no
  // extension (".png"), and a dot in a folder name does not count ("dir.png/noext").
  const Case cases[] = {
      {"a.png", "image/png"},         {"DIR/A.PNG", "image/png"}, {"x.final.JPG", "image/jpeg"},
      {"x.svg", "image/svg+xml"},     {"x.dxf", "image/vnd.dxf"}, {"x.zip", "application/zip"},
      {"x.json", "application/json"}, {"x.tiff", "image/tiff"},   {"noext", std::nullopt},
      {".png", std::nullopt},         {"x.weird", std::nullopt},  {"dir.png/noext", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(guess_content_type(c.path), c.type) << c.path;
}

TEST(RequestStyle, OneLineAsciiEscapesInInsertionOrder) {
  ordered_json j = ordered_json::parse(R"({"z": 1, "a": [1.0, 2.5, "Stra\u00dfe \ud83d\ude00"], "n": null, "o": {}})");
  EXPECT_EQ(dump_json(j, request_style()),
            R"({"z": 1, "a": [1.0, 2.5, "Stra\u00dfe \ud83d\ude00"], "n": null, "o": {}})");
  // DEL (0x7f) is escaped although it is ASCII, and the two bytes C3 89 become the one code point
  // U+00C9.
  EXPECT_EQ(dump_json(ordered_json("\x7f\xc3\x89"), request_style()), R"("\u007f\u00c9")");
}

TEST(AtomicFile, TempNameOptionModeAndNoFollow) {
  movra::test::TempDir d_tmp("movra-helpers-opts");
  const fs::path d = d_tmp.path();
  AtomicWriteOptions o;
  o.temp_name = ".r.json.{random}.tmp";
  o.mode = 0600;
  write_file_atomic(d / "r.json", "one", o);
  EXPECT_EQ(read_file(d / "r.json"), "one");
  struct stat st {};
  ASSERT_EQ(::stat((d / "r.json").c_str(), &st), 0);
  // The mask drops the file type bits that stat keeps in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(d), std::set<std::string>{"r.json"});

  // A fixed temp name that an attacker made a link: the link is removed, its target never written.
  write_file_atomic(d / "victim", "keep");
  fs::create_symlink(d / "victim", d / "out.json.tmp");
  AtomicWriteOptions fixed;
  fixed.temp_name = "out.json.tmp";
  // Writing through the link would put "new" into victim, and renaming the link itself would leave
  // out.json pointing at victim. The two reads below rule out both.
  write_file_atomic(d / "out.json", "new", fixed);
  EXPECT_EQ(read_file(d / "victim"), "keep");
  EXPECT_EQ(read_file(d / "out.json"), "new");
  EXPECT_EQ(names_in(d), (std::set<std::string>{"out.json", "r.json", "victim"}));

  // A failing rename removes the temp of a chosen name too and keeps the old target.
  fs::create_directories(d / "busy" / "inner");
  o.temp_name = ".busy.{random}.tmp";
  EXPECT_THROW(write_file_atomic(d / "busy", "x", o), FileError);
  EXPECT_EQ(names_in(d), (std::set<std::string>{"busy", "out.json", "r.json", "victim"}));
}

TEST(ZipMembers, NameRules) {
  struct Case {
    std::string name;
    std::optional<ZipRefusal> refusal;
    const char* relative;
  };
  // The NUL row passes its length of 3, or the name would end after "a". A ".." step is refused
  // even in "a/..", which stays inside, but "..a" and "b.." are ordinary names. "." is refused as
  // empty while "./" passes with an empty relative path, so callers must expect one.
  const Case cases[] = {
      {"a/b.txt", std::nullopt, "a/b.txt"},
      {"./a/./b.txt", std::nullopt, "a/b.txt"},
      {"a\\b.txt", std::nullopt, "a/b.txt"},
      {"dir/", std::nullopt, "dir"},
      {"./", std::nullopt, ""},
      {"", ZipRefusal::EmptyName, ""},
      {".", ZipRefusal::EmptyName, ""},
      {"/etc/x", ZipRefusal::Absolute, ""},
      {"\\x", ZipRefusal::Absolute, ""},
      {"C:x", ZipRefusal::Drive, ""},
      {"d:/x", ZipRefusal::Drive, ""},
      {std::string("a\0b", 3), ZipRefusal::Nul, ""},
      {"../x", ZipRefusal::ParentStep, ""},
      {"a/../../x", ZipRefusal::ParentStep, ""},
      {"a\\..\\x", ZipRefusal::ParentStep, ""},
      {"a/..", ZipRefusal::ParentStep, ""},
      {"..a/b..", std::nullopt, "..a/b.."},
  };
  for (const Case& c : cases) {
    try {
      const fs::path rel = _checked_member_name(c.name);
      EXPECT_FALSE(c.refusal.has_value()) << c.name;
      EXPECT_EQ(rel.generic_string(), c.relative) << c.name;
    } catch (const ZipMemberError& e) {
      // This must stop the test, because the next line dereferences refusal, which is empty for
      // rows that should pass.
      ASSERT_TRUE(c.refusal.has_value()) << c.name << ": " << e.what();
      EXPECT_EQ(e.reason, *c.refusal) << c.name;
    }
  }
}

TEST(ZipMembers, ArchiveTypesCountsAndSizes) {
  movra::test::TempDir d_tmp("movra-helpers-zip");
  const fs::path d = d_tmp.path();
  struct Case {
    std::vector<Member> members;
    ZipLimits limits;
    std::optional<ZipRefusal> refusal;
  };
  // The upper octal digits of a mode are the file type: 0120000 link, 0010000 fifo, 0020000
  // character device, 0040000 folder. "notdir" is refused because its mode says folder but its
  // name has no trailing slash. The limits are a member count and a byte total, both inclusive:
  // two members of 500 bytes pass under {2, 1000}, while 600 + 600 bytes or a third member is
  // refused.
  const Case cases[] = {
      {{{"a.txt", "1"}, {"sub/", "", 040755}, {"sub/b.txt", "22", 0100755}}, {}, std::nullopt},
      {{{"a.txt", "1"}, {"link", "/etc/passwd", 0120777}}, {}, ZipRefusal::Link},
      {{{"a.txt", "1"}, {"fifo", "", 0010644}}, {}, ZipRefusal::Special},
      {{{"a.txt", "1"}, {"dev", "", 0020644}}, {}, ZipRefusal::Special},
      {{{"a.txt", "1"}, {"notdir", "", 040755}}, {}, ZipRefusal::Special},
      {{{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}}, {2, UINT64_MAX}, ZipRefusal::TooMany},
      {{{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(600, 'b')}}, {10, 1000}, ZipRefusal::TooLarge},
      {{{"a.bin", std::string(500, 'a')}, {"b.bin", std::string(500, 'b')}}, {2, 1000}, std::nullopt},
      {{{"a.txt", "1"}, {"x/../../y", "2"}}, {}, ZipRefusal::ParentStep},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path path = d / ("case" + std::to_string(n++) + ".zip");
    make_zip(path, c.members);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    try {
      const std::vector<ZipMember> got = check_zip_members(z, c.limits);
      EXPECT_FALSE(c.refusal.has_value()) << path;
      // A wrong count has to stop here, since the loop indexes both lists with the same i. That
      // also checks that members come back in archive order.
      ASSERT_EQ(got.size(), c.members.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, c.members[i].name);
        EXPECT_EQ(got[i].size, c.members[i].data.size());
        // unix_mode carries the permission bits without the file type: 0100755 becomes 0755.
        EXPECT_EQ(got[i].unix_mode, c.members[i].mode & 07777);
        EXPECT_EQ(got[i].is_dir, c.members[i].name.back() == '/');
      }
    } catch (const ZipMemberError& e) {
      EXPECT_TRUE(c.refusal.has_value()) << path << ": " << e.what();
      if (c.refusal) {
        EXPECT_EQ(e.reason, *c.refusal) << path;
      }
    }
    // A caught refusal arrives here too, so the handle is released after either outcome.
    // zip_discard closes the archive without writing to it.
    zip_discard(z);
  }
}
