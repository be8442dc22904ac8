// The session, status and control files: the client's writer byte for byte and the reader's table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/zudidoda/viewer_session.hpp"
#include "common/utf8.hpp"
#include "support/temp_dir.hpp"
#include "support/file_text.hpp"

namespace fs = std::filesystem;
using movra::client::atomic_json;
using movra::client::control_path_for_session;
using movra::client::read_json_object;
using nlohmann::json;

namespace {

using movra::test::slurp;

using movra::test::spit;

}  // namespace

TEST(ViewerFiles, WriterSortsEveryLevelKeepsUtf8AndEndsWithALineEnd) {
  movra::test::TempDir dir;
  const fs::path target = dir.path() / "new" / "deeper" / "stage10_remote_ui_session.json";
  json payload = json::object();
  payload["version"] = "v";
  payload["source_svg"] = "/tmp/Caf\xC3\xA9/a.svg";
  payload["settings"] = json::parse(R"({"zeta": {"b": 1, "a": 2.0}, "alpha": [true, null]})");
  atomic_json(target, payload);
  EXPECT_EQ(slurp(target),
            "{\n"
            "  \"settings\": {\n"
            "    \"alpha\": [\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"zeta\": {\n"
            "      \"a\": 2.0,\n"
            "      \"b\": 1\n"
            "    }\n"
            "  },\n"
            "  \"source_svg\": \"/tmp/Caf\xC3\xA9/a.svg\",\n"
            "  \"version\": \"v\"\n"
            "}\n");
  // A finished write leaves no temporary sibling behind.
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(ViewerFiles, WriterReusesAStaleTempAndNeverFollowsALinkThere) {
  movra::test::TempDir dir;
  const fs::path target = dir.path() / "stage10_remote_ui_control.json";
  const fs::path victim = dir.path() / "victim.txt";
  spit(victim, "keep");
  // The link sits at the writer's temporary name. A writer that simply opened that name would put
  // the new text into victim.txt and lose "keep".
  fs::create_symlink(victim, target.string() + ".tmp");
  atomic_json(target, json{{"action", "show"}});
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(target), "{\n  \"action\": \"show\"\n}\n");
  // The new text is three bytes, "{}" and a line end, so overwriting the leftover without
  // truncating it would leave its tail after them.
  spit(target.string() + ".tmp", "stale leftover of a failed write, longer than the new text");
  atomic_json(target, json::object());
  EXPECT_EQ(slurp(target), "{}\n");
}

TEST(ViewerFiles, AFailedWriteLeavesTheFormerTarget) {
  movra::test::TempDir dir;
  const fs::path target = dir.path() / "stage10_remote_ui_session.json";
  atomic_json(target, json{{"job_id", "old"}});
  const std::string before = slurp(target);
  // Without write permission on the folder no entry can be created or renamed in it, so the write
  // has to fail even though the old target's own mode is unchanged.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  // A root user ignores the mode: the write would succeed and the expected throw would not come,
  // so the test is skipped there.
  if (::access(dir.path().c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore file modes";
  EXPECT_ANY_THROW(atomic_json(target, json{{"job_id", "new"}}));
  // Write permission comes back so that the folder's entries can be removed again.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(slurp(target), before);
}

TEST(ViewerFiles, ReaderTable) {
  movra::test::TempDir dir;
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file at all
    bool object;
  };
  // A value comes back for a top-level object alone; valid JSON of another kind counts the same as
  // a missing or broken file. The "bom" row needs a reader stricter than json::parse, which skips
  // a leading byte order mark.
  const Case cases[] = {
      {"missing", nullptr, false},    {"empty", "", false},
      {"not json", "{\"a\":", false}, {"list", "[]", false},
      {"null", "null", false},        {"string", "\"x\"", false},
      {"number", "7", false},         {"bom", "\xEF\xBB\xBF{\"a\": 1}", false},
      {"empty object", "{}", true},   {"object", "{\"status\": \"ACCEPTED\", \"pid\": \"12\"}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / (std::string(c.name) + ".json");
    if (c.bytes) spit(p, c.bytes);
    const auto got = read_json_object(p);
    EXPECT_EQ(got.has_value(), c.object);
    // Comparing the content as well shows that values keep their types: the pid "12" stays a
    // string.
    if (c.object && c.bytes) {
      EXPECT_EQ(*got, json::parse(c.bytes));
    }
  }
  // The path exists but is no regular file, and the answer is still an empty result, not an
  // exception.
  const fs::path folder = dir.path() / "a folder";
  fs::create_directory(folder);
  EXPECT_FALSE(read_json_object(folder).has_value());
}

TEST(ViewerFiles, ReaderHandsInvalidUtf8ToTheCallerAndGivesAFreshMapping) {
  movra::test::TempDir dir;
  const fs::path bad = dir.path() / "bad.json";
  spit(bad, "{\"message\": \"\xFF\"}");
  // Unlike the broken files of the table, bytes that are not UTF-8 throw, so a caller has to
  // handle both an empty result and this error. 0xFF cannot occur in UTF-8.
  EXPECT_THROW(read_json_object(bad), movra::common::Utf8Error);
  const fs::path good = dir.path() / "good.json";
  spit(good, "{\"status\": \"ui_open\"}");
  // The first result is changed in memory and the file read again: a reader that handed out a
  // shared object would return "changed".
  auto first = read_json_object(good);
  (*first)["status"] = "changed";
  EXPECT_EQ((*read_json_object(good))["status"], "ui_open");
}

// The folder is kept and the file name replaced. The path need not exist.
TEST(ViewerFiles, ControlFileSitsBesideTheSession) {
  EXPECT_EQ(control_path_for_session("/data/pkg/stage10_remote_ui_session.json"),
            fs::path("/data/pkg/stage10_remote_ui_control.json"));
}
