// The movra-service executable: administration commands and serving as a child process on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/atomic_file.hpp"
#include "platform/process.hpp"
#include "service_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"

namespace movra::service::testing {
namespace {

// MOVRA_BINARY_DIR is a compile-time string, so the tests start the executable of this build tree
// and not one found through PATH.
const std::string EXE = std::string(MOVRA_BINARY_DIR) + "/service/movra-service";

// Puts EXE in front as argv[0] and hands back the child's exit code, which the tests read as 0 for
// done and 2 for refused input. It returns only once the child has ended, so a command that keeps
// serving must be spawned instead, as the last test does.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::run_process(argv, out);
}

TEST(ServiceCli, AddKeyStoresOnlyItsHashAndUpdatesInPlace) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string key = "cli-secret-key-93c1d";
  ASSERT_EQ(run({"--data", data.string(), "--add-key", key, "--tier", "pro", "--tokens", "7"}), 0);
  // Only the daily limit is given here. The tier "pro" and the 7 tokens found below must therefore
  // survive from the first call: an option left out keeps its stored value.
  ASSERT_EQ(run({"--data", data.string(), "--add-key", key, "--daily-limit", "3"}), 0);
  // The key can come on standard input, out of the process list.
  movra::test::ProgramOptions key_on_stdin;
  // The line ends in a newline, while the lookup below uses the key without one, so the command
  // has to strip it before hashing.
  key_on_stdin.stdin_text = "stdin-key-55-e0b7a\n";
  ASSERT_EQ(
      movra::test::run_program({EXE, "--data", data.string(), "--add-key", "-", "--tier", "team"}, key_on_stdin).status,
      0);

  // Opened after the child processes have ended, so everything read here went through the files
  // they left on disk.
  ServiceStore store(data);
  auto info = store.find_key(key);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->tier, "pro");
  EXPECT_EQ(info->tokens, 7);
  EXPECT_EQ(info->daily_limit, 3);
  ASSERT_TRUE(store.find_key("stdin-key-55-e0b7a"));
  EXPECT_EQ(store.find_key("stdin-key-55-e0b7a")->tier, "team");
  for (const auto& entry : fs::directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = common::read_file(entry.path());
    EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
  }
  // A count that is not a number is a usage error.
  EXPECT_EQ(run({"--data", data.string(), "--add-key", key, "--tokens", "many"}), 2);
}

TEST(ServiceCli, PushImageAndPublishUpdate) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  ASSERT_EQ(run({"--data", data.string(), "--add-key", "cli-image-key-4d2e", "--tier", "pro"}), 0);
  const fs::path img = dir.path() / "photo.jpg";
  const std::string jpg = encode(rectangle_with_hole(), ".jpg");
  common::write_file_atomic(img, jpg);
  ASSERT_EQ(run({"--data", data.string(), "--push-image", "cli-image-key-4d2e", img.string()}), 0);
  const fs::path text = dir.path() / "notes.txt";
  common::write_file_atomic(text, "not an image");
  EXPECT_EQ(run({"--data", data.string(), "--push-image", "cli-image-key-4d2e", text.string()}), 2);
  EXPECT_EQ(run({"--data", data.string(), "--push-image", "unknown", img.string()}), 2);

  const fs::path zip = dir.path() / "pkg.zip";
  // A zip end record is 22 bytes: the 4-byte signature and 18 zero bytes. On its own it is a valid
  // archive with no entries, the smallest package to publish.
  common::write_file_atomic(zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ASSERT_EQ(run({"--data", data.string(), "--publish-update", "51.0", zip.string(), "--min-version", "50.0"}), 0);
  EXPECT_NE(run({"--data", data.string(), "--publish-update", "1.2.3", zip.string()}), 0);

  ServiceStore store(data);
  auto images = store.take_images("cli-image-key-4d2e", 10, 1u << 30);
  // A single image shows that the refused text file was not queued, and equal bytes show that the
  // JPEG was stored without being encoded again.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], jpg);
  auto latest = store.latest_update();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version, "51.0");
  EXPECT_EQ(latest->min_required_version, "50.0");
}

TEST(ServiceCli, ListenAddressesAreLoopbackOnly) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  // Accepted rows also fix the normal form: "localhost" becomes a numeric address, IPv6 loses its
  // brackets, and port 0 is allowed. 65536 is one past the largest port, and an IPv4-mapped
  // address is refused even though the address inside it is loopback.
  const Case cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", 8765},
      {"127.4.5.6:1", "127.4.5.6", 1},
      {"[::1]:8080", "::1", 8080},
      {"localhost:0", "127.0.0.1", 0},
      {"0.0.0.0:8765", nullptr, 0},
      {"10.0.0.1:80", nullptr, 0},
      {"[::]:80", nullptr, 0},
      {"[::ffff:127.0.0.1]:80", nullptr, 0},
      {":8765", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"[::1]8080", nullptr, 0},
  };
  for (const auto& c : cases) {
    if (c.host) {
      const ListenAddress a = parse_listen_address(c.text);
      EXPECT_EQ(a.host, c.host) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
    } else {
      EXPECT_THROW(parse_listen_address(c.text), ConfigError) << c.text;
    }
  }
}

TEST(ServiceCli, RefusesToListenBeyondLoopback) {
  TempDir dir;
  for (const char* addr : {"0.0.0.0:8765", "192.168.1.5:8765", "[::]:8765", "example.com:80", "127.0.0.1"}) {
    EXPECT_EQ(run({"--listen", addr, "--data", (dir.path() / "data").string()}), 2) << addr;
  }
}

TEST(ServiceCli, UploadCapThatWouldWrapAroundIsRefused) {
  TempDir dir;
  // 2^44 MB is 2^64 bytes: it would become a cap of zero.
  EXPECT_EQ(run({"--data", (dir.path() / "data").string(), "--add-key", "k", "--max-upload-mb", "17592186044416"}), 2);
}

TEST(ServiceCli, CountsOutsideTheirRangeAreRefused) {
  TempDir dir;
  // 0 and 65 lie just outside the range. The forms with a space, a sign or a fraction hold a 4
  // that a lenient parser would accept, and the last value overflows 64 bits.
  for (const char* flag : {"--trace-threads", "--job-workers"})
    for (const char* n : {"0", "65", "x", " 4", "+4", "4 ", "", "4.0", "99999999999999999999"}) {
      const auto r =
          movra::test::run_program({EXE, "--listen", "127.0.0.1:0", "--data", (dir.path() / "data").string(), flag, n});
      EXPECT_EQ(r.status, 2) << flag << " '" << n << "'";
      // One message, and it names the range that is taken.
      EXPECT_NE(r.err.find(std::string(flag) + " expects a whole number from 1 to 64"), std::string::npos) << r.err;
    }
}

TEST(ServiceCli, ServesAsAChildAndStopsOnTerm) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  ASSERT_EQ(run({"--data", data.string(), "--add-key", "child-key-8b1f0e2", "--tier", "shop"}), 0);
  const int port = movra::test::free_loopback_port();
  platform::SpawnOptions quiet;
  quiet.quiet = true;
  const pid_t pid =
      platform::spawn_process({EXE, "--listen", "127.0.0.1:" + std::to_string(port), "--data", data.string()}, quiet);
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1, 0);
  int status = 0;
  std::string body;
  // The child needs time to bind, so failed connections are retried after 50 ms, up to 100 times.
  // The first HTTP answer ends the loop whatever its status, and the assertion below then judges
  // it.
  for (int i = 0; i < 100 && status == 0; ++i) {
    if (auto res = cli.Get("/api/login", {{"x-api-key", "child-key-8b1f0e2"}, {"x-hwid", "H"}})) {
      status = res->status;
      body = res->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(status, 200);
  EXPECT_EQ(nlohmann::json::parse(body)["tier"], "shop");
  ::kill(pid, SIGTERM);
  // Zero means the child handled SIGTERM and left by itself; waiting also reaps it.
  EXPECT_EQ(platform::wait_process(pid), 0);
}

}  // namespace
}  // namespace movra::service::testing
