/*
 * Checks how the client takes a session path from its arguments: in-process calls compare the
 * parser's result or exception, then the built program is run through a shell for its exit status
 * and error text. Both process tests remove DISPLAY from the environment and throw standard output
 * away, so what they read is standard error alone.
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

namespace fs = std::filesystem;
using movra::client::_vizadazu_session_from_argv;
using movra::client::SessionFlagError;

namespace {

// An empty expected means that the parser must report no session, which is different from
// throwing.
struct Row {
  std::vector<std::string> argv;
  std::optional<std::string> expected;  // relative paths are against the working directory
};

// The session files need not exist: weakly_canonical resolves the part of the path that does and
// tidies the rest as text. So "a.json" becomes the working directory plus "/a.json".
fs::path absolute_of(const std::string& p) { return fs::weakly_canonical(fs::absolute(p)); }

}  // namespace

// The rows fix these rules: the first flag wins, its case must match exactly, the "=" form does
// not count, and the next argument is taken as the path even if it looks like a flag ("--x").
TEST(ShellEntry, ArgumentTable) {
  const std::string home = movra::platform::home_dir().string();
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
    auto got = _vizadazu_session_from_argv(row.argv);
    if (!row.expected) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->is_absolute());
    EXPECT_EQ(*got, absolute_of(*row.expected));
  }
}

TEST(ShellEntry, FlagWithoutPathThrows) {
  EXPECT_THROW(_vizadazu_session_from_argv({"--vizadazu-session"}), SessionFlagError);
  EXPECT_THROW(_vizadazu_session_from_argv({"x", "y", "--vizadazu-session"}), SessionFlagError);
}

TEST(ShellEntry, SymbolicLinksAreResolved) {
  fs::path d = fs::temp_directory_path() / ("movra_entry_link_" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  auto got = _vizadazu_session_from_argv({"--vizadazu-session", (d / "link" / "s.json").string()});
  ASSERT_TRUE(got);
  // The expected side is canonical too, because the temporary directory may itself lie behind a
  // link. s.json is never created, so a missing last part must not stop the link from being
  // resolved.
  EXPECT_EQ(*got, fs::canonical(d / "real") / "s.json");
  fs::remove_all(d);
}

TEST(ShellEntry, ProcessFlagWithoutPathExitsOneWithMessageAndNoWindow) {
  fs::path exe = fs::path(MOVRA_BINARY_DIR) / "src" / "client" / "movra";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  // No display at all: a window attempt would fail loudly, so exit 1 with only the message proves none.
  std::string cmd = "env -u DISPLAY " + exe.string() + " --vizadazu-session 2>&1 1>/dev/null";
  // The order of the redirections matters: standard error is first pointed at the pipe, and then
  // standard output alone goes to /dev/null.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  int st = pclose(p);
  // pclose gives a wait status, not an exit code, so a death by signal has to be ruled out before
  // the code is read.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(out, "--vizadazu-session requires a session JSON path\n");
}

TEST(ShellEntry, ProcessSessionIsRefusedUntilTheViewerExists) {
  fs::path exe = fs::path(MOVRA_BINARY_DIR) / "src" / "client" / "movra";
  std::string cmd = "env -u DISPLAY " + exe.string() + " --vizadazu-session /nonexistent/s.json 2>&1 1>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  int st = pclose(p);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(out.find("/nonexistent/s.json"), std::string::npos) << out;
}
