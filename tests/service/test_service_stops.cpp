// The real movra-service as a child process: an orderly stop spends no attempt of the job it cuts short, and
// the data folder stays locked however its lock file is treated.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "service_child.hpp"
#include "raw_connection.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"
#include "support/wait.hpp"

namespace movra::service::testing {
namespace {

TEST(ServiceStops, TwoOrderlyStopsDuringAJobSpendNoAttempt) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  add_key(data);
  std::string id;
  for (int stop = 0; stop < 2; ++stop) {
    ServiceChild svc(data);
    // Each attempt holds in RUNNING for 15 s: the stop comes during one.
    if (id.empty()) id = svc.submit(2, "request-stops", {{"hold_ms", 15000}});
    const ordered_json running = svc.wait_for(id, "RUNNING");
    ASSERT_EQ(running["status"], "RUNNING") << running.dump();
    EXPECT_EQ(running["attempt"]["number"], 1) << running.dump();
    EXPECT_EQ(svc.stop(), 0);
  }
  // Left to run, the third start completes the job at its first attempt.
  ServiceChild svc(data);
  const ordered_json done = svc.wait_for(id, "COMPLETED");
  EXPECT_EQ(done["status"], "COMPLETED") << done.dump();
  EXPECT_EQ(done["attempt"]["number"], 1) << done.dump();
}

TEST(ServiceStops, ADeletedLockFileDoesNotLetASecondServiceStart) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  add_key(data);
  ServiceChild first(data);
  ASSERT_TRUE(movra::test::wait_for([&] { return fs::exists(data / "service.lock"); }, 60'000));
  fs::remove(data / "service.lock");
  // A second service that starts anyway is stopped after a minute, so that the check ends.
  const movra::test::ProgramResult second = movra::test::run_program(
      {"timeout", "60", SERVICE_EXE, "--listen", "127.0.0.1:" + std::to_string(movra::test::free_loopback_port()),
       "--data", data.string()});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find(data.string()), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("in use by another movra-service"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("folder itself"), std::string::npos) << second.err;
  // The first still serves its folder.
  auto res = first.client().Get("/api/login", key_headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// How one conversion's reply reached a raw client: whole, cut exactly at its last byte, or otherwise.
enum class Got { whole, last_byte_short, other };

// `all_but_last` is called the moment all of the reply but its last byte is in.
Got convert_once(int port, const std::string& png, const std::function<void()>& all_but_last) {
  const std::string boundary = "movra-test-boundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" +
                           png + "\r\n--" + boundary + "--\r\n";
  std::string text =
      "POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-api-key: " + std::string(KEY) +
      "\r\nx-hwid: H\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  try {
    RawConnection c(port);
    if (!c.send(text)) return Got::other;
    std::string reply;
    size_t end = std::string::npos, length = 0;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
      if (end == std::string::npos && (end = reply.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = reply.find("Content-Length: ");
        if (reply.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos || at > end) return Got::other;
        length = std::stoul(reply.substr(at + 16));
      }
      if (end != std::string::npos && reply.size() - end - 4 + 1 == length) all_but_last();
    }
    if (end == std::string::npos || length == 0) return Got::other;
    const size_t got = reply.size() - end - 4;
    if (got == length) return Got::whole;
    if (got + 1 == length) return Got::last_byte_short;
  } catch (const std::exception&) {}
  return Got::other;
}

TEST(ServiceStops, KillsDuringConversionsNeverChargeMoreThanTheWholeRepliesReceived) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  constexpr long long TOKENS = 100'000;
  {
    ServiceStore store(data);
    KeyUpdate u;
    u.tokens = TOKENS;
    u.daily_limit = 0;
    store.upsert_key(KEY, u);
  }
  const std::string png = encode(rectangle_with_hole(), ".png");  // one token each
  std::atomic<long long> whole{0}, short_by_one{0};
  std::mt19937 rng(47);
  constexpr int KILLS = 15, CLIENTS = 4;
  for (int round = 0; round < KILLS; ++round) {
    ServiceChild svc(data);
    const long long kill_after = whole.load() + 3 + static_cast<long long>(rng() % 10);
    std::atomic<bool> stop{false}, killed{false};
    // Every other round is also killed the moment a reply lacks only its last byte: were the charge settled
    // before that byte, this kill would find it paid.
    const bool at_last_byte = round % 2 == 1;
    const pid_t pid = svc.pid;
    const auto all_but_last = [&] {
      if (at_last_byte && !killed.exchange(true)) ::kill(pid, SIGKILL);
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < CLIENTS; ++t)
      clients.emplace_back([&] {
        while (!stop) {
          const Got got = convert_once(svc.port, png, all_but_last);
          if (got == Got::whole) ++whole;
          if (got == Got::last_byte_short) ++short_by_one;
        }
      });
    // Killed the moment the clients have a few more whole replies: conversions are in every stage.
    movra::test::wait_for([&] { return killed.load() || whole.load() >= kill_after; }, 60'000);
    killed = true;
    svc.kill9();
    stop = true;
    for (auto& c : clients) c.join();
  }
  {
    ServiceChild last(data);  // its start gives back what was left pending
    EXPECT_EQ(last.stop(), 0);
  }
  const long long spent = TOKENS - ServiceStore(data).find_key(KEY)->tokens;
  // No reply is paid for unless it reached its client whole. A kill may give back replies that had been
  // written out whole but not yet recorded as delivered: at most one per client and kill.
  const std::string counts = "spent " + std::to_string(spent) + ", whole " + std::to_string(whole.load()) +
                             ", short by one byte " + std::to_string(short_by_one.load());
  EXPECT_LE(spent, whole.load()) << counts;
  EXPECT_GE(spent, whole.load() - KILLS * CLIENTS) << counts;
  EXPECT_GT(whole.load(), KILLS * 3);
}

}  // namespace
}  // namespace movra::service::testing
