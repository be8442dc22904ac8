// Wrong service keys against the real service over loopback: guessing is slowed, the right key never is.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support/file_text.hpp"
#include "support/looping_clients.hpp"
#include "raw_connection.hpp"
#include "service/key_guard.hpp"
#include "service_fixture.hpp"
#include "support/wait.hpp"

namespace movra::service::testing {
namespace {

using Clock = std::chrono::steady_clock;
using movra::test::LoopingClients;
using movra::test::raise_descriptor_limit;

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
  // The reply's status line and headers.
  std::string head() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out.push_back(c);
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

TEST(ServiceKeys, TheRightKeyIsAnsweredWhileFiftyWrongKeysFromItsAddressAreSent) {
  RunningService svc;  // a fresh start: no key has been used yet
  std::vector<std::unique_ptr<Login>> wrong;
  for (int i = 0; i < 50; ++i)
    wrong.push_back(std::make_unique<Login>(svc.port, "127.0.0.1", "guess-" + std::to_string(i)));
  auto answered = [&] {
    int n = 0;
    for (auto& w : wrong) n += w->answered();
    return n;
  };
  // Past the eight an address may have held, wrong keys are refused at once.
  ASSERT_TRUE(movra::test::wait_for([&] { return answered() >= 50 - KeyGuard::MAX_HELD_PER_ADDRESS; }, 60'000));
  // The right key, from the same address and never used since the start, is answered while the rest wait.
  EXPECT_EQ(right_key_status(svc), 200);
  EXPECT_LE(50 - answered(), KeyGuard::MAX_HELD_PER_ADDRESS);
  EXPECT_GE(50 - answered(), 2);  // the held ones' answers take seconds
  // A wrong key's answer is a plain refusal, or a 429 that says when to come back.
  int refused_at_once = 0;
  for (auto& w : wrong) {
    if (!w->answered()) continue;
    const std::string head = w->head();
    if (head.find(" 429 ") != std::string::npos) {
      ++refused_at_once;
      EXPECT_NE(head.find("Retry-After: "), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find(" 403 "), std::string::npos) << head;
    }
  }
  EXPECT_GE(refused_at_once, 40);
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

TEST(ServiceKeys, AKeySentInTheQueryOrThePathIsRefusedAndNotLogged) {
  RunningService svc;
  auto cli = svc.client();
  const std::string key = KEY;
  const std::string encoded = "test%2Dkey%2D7f3a%2Dc41d";  // the key, percent-encoded
  struct Case {
    std::string target;
    int status;
    const char* path;   // as logged
    const char* query;  // as logged
  };
  const std::vector<Case> cases = {
      {"/api/login?x-api-key=" + key + "&wait_seconds=0", 403, "/api/login", "x-api-key=<redacted>&wait_seconds=0"},
      {"/api/login?api%5Fkey=" + key, 403, "/api/login", "api%5Fkey=<redacted>"},
      {"/api/login?token=" + key, 403, "/api/login", "token=<redacted>"},
      {"/api/login?auth=" + encoded + "&tier=pro", 403, "/api/login", "auth=<redacted>&tier=pro"},
      {"/api/login?" + key, 403, "/api/login", "<redacted>"},
      {"/api/login?" + encoded + "=1", 403, "/api/login", "<redacted>=<redacted>"},
      {"/api/login/" + encoded, 404, "/api/login/<redacted>", ""},
      {"/api/vizadazu/jobs/" + key + "/status?wait_seconds=0", 404, "/api/vizadazu/jobs/<redacted>/status",
       "wait_seconds=0"},
  };
  for (const Case& c : cases) {
    auto res = cli->Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
  }
  svc.server->stop();
  const auto lines = read_log(svc.server->request_log_path());
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i]["path"], cases[i].path) << cases[i].target;
    EXPECT_EQ(lines[i]["query"], cases[i].query) << cases[i].target;
  }
  const std::string text = movra::test::slurp(svc.server->request_log_path());
  EXPECT_EQ(text.find(KEY), std::string::npos);
  EXPECT_EQ(text.find(encoded), std::string::npos);
}

TEST(ServiceKeys, AFullTableForgetsItsOldestAddressesNotItsActiveOnes) {
  KeyGuard guard;
  auto now = KeyGuard::Clock::now();
  const auto first = guard.wrong_key("10.0.0.1", now);
  const auto second = guard.wrong_key("10.0.0.1", now);
  EXPECT_GT(second.wait, first.wait);
  for (size_t i = 0; i < KeyGuard::MAX_ADDRESSES + 500; ++i) {
    now += std::chrono::milliseconds(1);
    guard.wrong_key("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), now);
    if (i % 1000 == 0) guard.wrong_key("10.0.0.1", now);  // still guessing: stays in the table
  }
  EXPECT_EQ(guard.addresses(), KeyGuard::MAX_ADDRESSES);
  EXPECT_EQ(guard.failures("10.0.0.1"), 7);
  EXPECT_EQ(guard.failures("10.1.0.0"), 0);  // the oldest went
  // However many guesses came before, once their answers are out a new address's first answer waits its own
  // delay and at most one gap.
  now += KeyGuard::MAX_DELAY * 2;
  const auto fresh = guard.wrong_key("10.9.9.9", now);
  EXPECT_FALSE(fresh.refused);
  EXPECT_LE(fresh.wait, KeyGuard::FIRST_DELAY + KeyGuard::PER_ADDRESS_GAP);
}

TEST(ServiceKeys, HeldAnswersAreCappedPerAddressAndInAll) {
  KeyGuard guard;
  auto now = KeyGuard::Clock::now();
  std::vector<KeyGuard::Verdict> a;
  for (int i = 0; i <= KeyGuard::MAX_HELD_PER_ADDRESS; ++i) a.push_back(guard.wrong_key("10.0.0.1", now));
  for (int i = 0; i < KeyGuard::MAX_HELD_PER_ADDRESS; ++i) EXPECT_FALSE(a[static_cast<size_t>(i)].refused) << i;
  // The ninth is refused, and told to come back once the address's first held answer is out.
  EXPECT_TRUE(a.back().refused);
  EXPECT_EQ(a.back().wait, a.front().wait);
  EXPECT_EQ(guard.held("10.0.0.1", now), KeyGuard::MAX_HELD_PER_ADDRESS);
  // Once that one is out, the address may have one more held.
  now += a.front().wait;
  EXPECT_EQ(guard.held("10.0.0.1", now), KeyGuard::MAX_HELD_PER_ADDRESS - 1);
  EXPECT_FALSE(guard.wrong_key("10.0.0.1", now).refused);
  // Other addresses fill the rest of the 64; then a new address is refused too, until the next answer is out.
  for (int p = 2; guard.held(now) < KeyGuard::MAX_HELD; ++p)
    for (int i = 0; i < KeyGuard::MAX_HELD_PER_ADDRESS && guard.held(now) < KeyGuard::MAX_HELD; ++i)
      EXPECT_FALSE(guard.wrong_key("10.0.0." + std::to_string(p), now).refused);
  const auto full = guard.wrong_key("10.0.1.1", now);
  EXPECT_TRUE(full.refused);
  EXPECT_GT(full.wait, KeyGuard::Clock::duration::zero());
  now += full.wait;
  EXPECT_EQ(guard.held(now), KeyGuard::MAX_HELD - 1);
  EXPECT_FALSE(guard.wrong_key("10.0.1.1", now).refused);
}

TEST(ServiceKeys, OneAddressGuessingNeverHoldsAnotherAddressFirstAnswerPastTheGap) {
  KeyGuard guard;
  auto now = KeyGuard::Clock::now();
  // 127.0.0.9 sends 200 wrong keys, each as soon as the last was answered.
  for (int i = 0; i < 200; ++i) {
    const auto v = guard.wrong_key("127.0.0.9", now);
    ASSERT_FALSE(v.refused);
    now += v.wait;
  }
  // Then it keeps its eight held while 127.0.0.1 mistypes once.
  for (int i = 0; i < KeyGuard::MAX_HELD_PER_ADDRESS; ++i) guard.wrong_key("127.0.0.9", now);
  const auto typo = guard.wrong_key("127.0.0.1", now);
  EXPECT_FALSE(typo.refused);
  EXPECT_LE(typo.wait, KeyGuard::FIRST_DELAY + KeyGuard::PER_ADDRESS_GAP);
  // Held answers to different addresses still keep their spacing.
  const auto other = guard.wrong_key("127.0.0.2", now);
  EXPECT_GE(other.wait - typo.wait, KeyGuard::OVERALL_GAP);
}

TEST(ServiceKeys, ALoginThatFindsTheTableFullWaitsForRoomInsteadOfBeingTurnedAway) {
  ServiceConfig config;
  config.max_connections = KeyGuard::MAX_HELD_PER_ADDRESS;
  RunningService svc(config);
  // Every place is taken by a held answer: none is idle, none is sending.
  std::vector<std::unique_ptr<Login>> held;
  for (int i = 0; i < KeyGuard::MAX_HELD_PER_ADDRESS; ++i)
    held.push_back(std::make_unique<Login>(svc.port, "127.0.0.1", "guess-" + std::to_string(i)));
  ASSERT_TRUE(
      movra::test::wait_for([&] { return svc.server->keys().held() == KeyGuard::MAX_HELD_PER_ADDRESS; }, 10'000));
  // The first held answer goes out after half a second and its connection closes: the login takes its place.
  EXPECT_EQ(right_key_status(svc), 200);
}

// Connections from `addresses` (127.0.0.1 and on) × `per_address`, each sending a wrong key and another as soon
// as it is answered; meanwhile the right key logs in every 100 ms on a connection of its own.
struct GuessingCase {
  int addresses;
  int per_address;
};

TEST(ServiceKeys, TheRightKeyLogsInWhileGuessesTryToFillTheConnectionTable) {
  for (const GuessingCase c : {GuessingCase{1, 1100}, GuessingCase{64, 20}}) {
    SCOPED_TRACE(std::to_string(c.addresses) + " addresses x " + std::to_string(c.per_address));
    // Both ends run in this process: the guessing connections, the service's side of them and a few more.
    ASSERT_TRUE(raise_descriptor_limit(4 * static_cast<rlim_t>(c.addresses * c.per_address) + 256));
    RunningService svc;
    std::vector<std::string> from;
    for (int a = 0; a < c.addresses; ++a)
      for (int k = 0; k < c.per_address; ++k) from.push_back("127.0.0." + std::to_string(1 + a));
    LoopingClients guesses(svc.port, from, [](size_t i, long n) {
      return login_request("guess-" + std::to_string(i) + "-" + std::to_string(n));
    });
    // The caps are reached: guesses past them come back at once.
    ASSERT_TRUE(movra::test::wait_for([&] { return guesses.replies_with(429) >= 1000; }, 30'000));
    std::vector<double> took_ms;
    int ok = 0;
    for (int i = 0; i < 30; ++i) {
      const auto start = Clock::now();
      httplib::Client cli("127.0.0.1", svc.port);
      cli.set_connection_timeout(5, 0);
      cli.set_read_timeout(5, 0);
      auto res = cli.Get("/api/login", key_headers());
      took_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ok += res && res->status == 200;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ok, 30);
    std::sort(took_ms.begin(), took_ms.end());
    EXPECT_LT(took_ms.back(), 1000.0);  // far above what a loaded machine takes, far below being shut out
    // Counted once the guesses have stopped: read while they go on, one count runs ahead of the other.
    guesses.stop();
    EXPECT_EQ(guesses.replies_with(429), guesses.replies_carrying("retry-after"));
  }
}

TEST(ServiceKeys, AMistypedKeyFromAQuietAddressIsAnsweredWhileAnotherAddressGuesses) {
  RunningService svc;
  LoopingClients guesses(svc.port, std::vector<std::string>(20, "127.0.0.9"), [](size_t i, long n) {
    return login_request("guess-" + std::to_string(i) + "-" + std::to_string(n));
  });
  // Its answers pile up (held, and past eight refused at once) before the typo comes.
  movra::test::wait_for([&] { return guesses.replies() >= 200; }, 3'000);
  Login typo(svc.port, "127.0.0.1", "test-key-7f3b");
  EXPECT_TRUE(typo.answered(5'000));
  EXPECT_NE(typo.head().find(" 403 "), std::string::npos);
  EXPECT_EQ(right_key_status(svc), 200);
}

// Wrong keys are told from stored ones without the database; a change to the keys counts at the very next
// login, while another address keeps guessing.
TEST(ServiceKeys, AKeyStoredDisabledOrEnabledAfterItWasTriedCountsAtItsNextLogin) {
  RunningService svc;
  LoopingClients guesses(svc.port, std::vector<std::string>(20, "127.0.0.9"), [](size_t i, long n) {
    return login_request("guess-" + std::to_string(i) + "-" + std::to_string(n));
  });
  ASSERT_TRUE(movra::test::wait_for([&] { return guesses.replies() >= 100; }, 5'000));
  struct Case {
    const char* what;
    std::optional<bool> stored_enabled;  // nothing: not stored at first
    bool enabled_after;
    int before, after;
    const char* detail_before;
  };
  const Case cases[] = {
      {"stored after a wrong try", std::nullopt, true, 403, 200, "Invalid service key."},
      {"disabled after a login", true, false, 200, 403, nullptr},
      {"enabled after a refusal", false, true, 403, 200, "This service key has been disabled."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "later-key-Qm7vXr2pLw9sKd4t-" + std::to_string(n++);
    if (c.stored_enabled) {
      KeyUpdate u;
      u.enabled = *c.stored_enabled;
      svc.store().upsert_key(key, u);
    }
    auto first = svc.client()->Get("/api/login", key_headers(key));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, c.before);
    if (c.detail_before) {
      EXPECT_NE(first->body.find(c.detail_before), std::string::npos) << first->body;
    }
    KeyUpdate change;
    change.enabled = c.enabled_after;
    svc.store().upsert_key(key, change);
    auto next = svc.client()->Get("/api/login", key_headers(key));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, c.after) << next->body;
  }
  EXPECT_EQ(right_key_status(svc), 200);
}

}  // namespace
}  // namespace movra::service::testing
