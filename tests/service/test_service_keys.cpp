// Wrong service keys against the real service over loopback: guessing is slowed, the right key never is.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "service/key_guard.hpp"
#include "service_fixture.hpp"
#include "support/wait.hpp"

namespace movra::service::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A connection from a chosen loopback address that has sent one login with `key`.
class Login {
 public:
  Login(int port, const std::string& from, const std::string& key) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
      throw std::runtime_error("connect from " + from);
    const std::string text =
        "GET /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-api-key: " + key + "\r\n\r\n";
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("send");
  }
  ~Login() { ::close(fd_); }
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;
  // Whether an answer has started to arrive, waiting at most `wait_ms`.
  bool answered(int wait_ms = 0) {
    if (seen_) return true;
    pollfd p{fd_, POLLIN, 0};
    seen_ = ::poll(&p, 1, wait_ms) > 0;
    return seen_;
  }
  std::string status_line() {
    std::string out;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\r') out.push_back(c);
    return out;
  }

 private:
  int fd_ = -1;
  bool seen_ = false;
};

int right_key_status(const RunningService& svc) {
  auto res = svc.client()->Get("/api/login", key_headers());
  return res ? res->status : -1;
}

TEST(ServiceKeys, TheRightKeyIsAnsweredWhileFiftyWrongKeysFromItsAddressAreHeld) {
  RunningService svc;  // a fresh start: no key has been used yet
  std::vector<std::unique_ptr<Login>> wrong;
  for (int i = 0; i < 50; ++i)
    wrong.push_back(std::make_unique<Login>(svc.port, "127.0.0.1", "guess-" + std::to_string(i)));
  // Some of them have been answered, so the service has looked at them all before the right key comes.
  auto answered = [&] {
    int n = 0;
    for (auto& w : wrong) n += w->answered();
    return n;
  };
  ASSERT_TRUE(movra::test::wait_for([&] { return answered() >= 5; }, 60'000));
  // The right key, from the same address and never used since the start, is answered while the rest wait.
  EXPECT_EQ(right_key_status(svc), 200);
  EXPECT_GE(50 - answered(), 10);
  // A wrong key's answer, when it comes, is a plain refusal.
  for (auto& w : wrong)
    if (w->answered()) {
      EXPECT_NE(w->status_line().find(" 403"), std::string::npos);
      break;
    }
  EXPECT_EQ(right_key_status(svc), 200);
}

TEST(ServiceKeys, GuessesFromManyLocalAddressesComeBackAFewASecond) {
  RunningService svc;
  constexpr int ADDRESSES = 64;
  const auto window = std::chrono::seconds(10);
  const auto start = Clock::now();
  std::atomic<int> answers{0};
  std::atomic<int> right_ok{0};
  std::vector<std::thread> senders;
  for (int a = 0; a < ADDRESSES; ++a)
    senders.emplace_back([&, a] {
      const std::string from =
          a == 0 ? "127.0.0.1" : "127.0." + std::to_string(1 + a / 200) + "." + std::to_string(1 + a % 200);
      int n = 0;
      while (Clock::now() - start < window) {
        Login guess(svc.port, from, "guess-" + std::to_string(a) + "-" + std::to_string(n++));
        while (Clock::now() - start < window && !guess.answered(100)) {}
        if (guess.answered() && Clock::now() - start < window) ++answers;
      }
    });
  // Meanwhile the right key, from 127.0.0.1 which is guessing too, is answered each time.
  std::thread user([&] {
    for (int i = 0; i < 5; ++i) {
      auto cli = std::make_unique<httplib::Client>("127.0.0.1", svc.port);
      cli->set_read_timeout(60, 0);
      auto res = cli->Get("/api/login", key_headers());
      right_ok += res && res->status == 200;
    }
  });
  user.join();
  EXPECT_EQ(right_ok.load(), 5);
  for (auto& t : senders) t.join();
  // At most a few answers a second over the window, whatever the number of addresses.
  EXPECT_LE(answers.load(), 50);
  EXPECT_GT(answers.load(), 0);
}

TEST(ServiceKeys, AKeySentInTheQueryIsRefusedAndNotLogged) {
  RunningService svc;
  auto cli = svc.client();
  for (const std::string& query :
       {"x-api-key=" + std::string(KEY) + "&wait_seconds=0", "api%5Fkey=" + std::string(KEY)}) {
    auto res = cli->Get("/api/login?" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << query;
  }
  svc.server->stop();
  const auto lines = read_log(svc.server->request_log_path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["query"], "x-api-key=<redacted>&wait_seconds=0");
  EXPECT_EQ(lines[1]["query"], "api%5Fkey=<redacted>");
  std::ifstream in(svc.server->request_log_path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(KEY), std::string::npos);
}

TEST(ServiceKeys, AFullTableForgetsItsOldestAddressesNotItsActiveOnes) {
  KeyGuard guard;
  auto now = KeyGuard::Clock::now();
  const auto first = guard.wrong_key("10.0.0.1", now);
  const auto second = guard.wrong_key("10.0.0.1", now);
  EXPECT_GT(second, first);
  for (size_t i = 0; i < KeyGuard::MAX_ADDRESSES + 500; ++i) {
    now += std::chrono::milliseconds(1);
    guard.wrong_key("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), now);
    if (i % 1000 == 0) guard.wrong_key("10.0.0.1", now);  // still guessing: stays in the table
  }
  EXPECT_EQ(guard.addresses(), KeyGuard::MAX_ADDRESSES);
  EXPECT_GE(guard.held("10.0.0.1"), 3);
  EXPECT_EQ(guard.held("10.1.0.0"), 0);  // the oldest went
  // The overall spacing was never reset by a full table: a new address waits behind every earlier guess.
  EXPECT_GT(guard.wrong_key("10.9.9.9", now), std::chrono::seconds(1000));
}

}  // namespace
}  // namespace movra::service::testing
