/*
 * Tests how the client reads its viewer flag, at two levels. The first tests pass argument vectors
 * straight to the parser and compare the path it returns. The last two run the built movra program
 * with DISPLAY unset and judge its exit status and error output.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "client/shell/client_app.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using movra::client::_viewer_session_from_argv;
using movra::client::SessionFlagError;

namespace {

struct Row {
  // Arguments as the parser gets them, without a program name in front.
  std::vector<std::string> argv;
  std::optional<std::string> expected;  // relative paths are against the working directory
};

// weakly_canonical accepts a path whose last parts do not exist, so the table can name files that
// are not on disk. With /work as the working directory, "a.json" becomes /work/a.json.
fs::path absolute_of(const std::string& p) { return fs::weakly_canonical(fs::absolute(p)); }

// The client with no display at all: a window attempt would fail loudly.
movra::test::ProgramOptions without_display() {
  movra::test::ProgramOptions o;
  o.unset_env = {"DISPLAY"};
  return o;
}

}  // namespace

TEST(ShellEntry, ArgumentTable) {
  const std::string home = movra::platform::home_dir().string();
  // The rows fix the parser's rules: the first of two flags wins, the name must match in case, the
  // "=" form is not taken, and the next argument is the value even if it looks like a flag.
  const std::vector<Row> rows = {
      {{}, std::nullopt},
      {{"--x", "file.json"}, std::nullopt},
      {{"--vizadazu-session", "a.json", "--vizadazu-session", "b.json"}, "a.json"},
      {{"other", "--vizadazu-session", "~/s.json", "more"}, home + "/s.json"},
      {{"--VIZADAZU-SESSION", "a.json"}, std::nullopt},
      {{"--Vizadazu-Session", "a.json"}, std::nullopt},
      {{"--vizadazu-session=a.json"}, std::nullopt},
      {{"--vizadazu-session", "--x"}, "--x"},
      {{"--vizadazu-session", "/tmp/../tmp/sess.json"}, "/tmp/sess.json"},
      {{"--vizadazu-session", "~"}, home},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.argv));
    auto got = _viewer_session_from_argv(row.argv);
    if (!row.expected) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // An assertion, because the lines below dereference the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->is_absolute());
    EXPECT_EQ(*got, absolute_of(*row.expected));
  }
}

TEST(ShellEntry, FlagWithoutPathThrows) {
  EXPECT_THROW(_viewer_session_from_argv({"--vizadazu-session"}), SessionFlagError);
  EXPECT_THROW(_viewer_session_from_argv({"x", "y", "--vizadazu-session"}), SessionFlagError);
}

TEST(ShellEntry, SymbolicLinksAreResolved) {
  movra::test::TempDir d("movra-entry-link");
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  auto got = _viewer_session_from_argv({"--vizadazu-session", (d / "link" / "s.json").string()});
  ASSERT_TRUE(got);
  // canonical needs an existing path and s.json is not created, so only the folder is resolved and
  // the name is added after.
  EXPECT_EQ(*got, fs::canonical(d / "real") / "s.json");
}

TEST(ShellEntry, ProcessFlagWithoutPathExitsOneWithMessageAndNoWindow) {
  fs::path exe = fs::path(MOVRA_BINARY_DIR) / "src" / "client" / "movra";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  // No display at all: a window attempt would fail loudly, so exit 1 with only the message proves none.
  const auto run = movra::test::run_program({exe.string(), "--vizadazu-session"}, without_display());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "--vizadazu-session requires a session JSON path\n");
}

TEST(ShellEntry, ProcessSessionRunsTheViewerWhichRefusesAnUnreadableSession) {
  fs::path exe = fs::path(MOVRA_BINARY_DIR) / "src" / "client" / "movra";
  auto opts = without_display();
  opts.stdin_text = R"({"api_key": "k", "hwid": "h"})";
  const auto run = movra::test::run_program({exe.string(), "--vizadazu-session", "/nonexistent/s.json"}, opts);
  EXPECT_EQ(run.status, 1);
  // Exit status 1 alone could come from another failure; the path in the message ties it to this
  // session file.
  EXPECT_NE(run.err.find("/nonexistent/s.json"), std::string::npos) << run.err;
}
