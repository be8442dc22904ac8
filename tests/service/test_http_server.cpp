// The HTTP layer on its own: answers that come later hold no thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"
#include "service/http/http_server.hpp"

namespace movra::service::http {
namespace {

std::string round_trip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};  // a minute: the answers some tests hold back come well within it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(HttpLayer, ManyAnswersThatComeLaterShareOneIoThread) {
  ServerLimits limits;
  limits.io_threads = 1;
  HttpServer server(limits);
  // A long poll in miniature: each request waits until the test answers it.
  std::mutex parked_mutex;
  std::vector<std::pair<std::shared_ptr<Request>, Reply>> parked;
  server.route("GET", "/wait/([0-9]+)", [&](const std::shared_ptr<Request>& req, Reply reply) {
    std::lock_guard<std::mutex> lock(parked_mutex);
    parked.emplace_back(req, reply);
  });
  server.route("GET", "/now", [](const std::shared_ptr<Request>&, Reply reply) {
    Response res;
    res.set_content("now", "text/plain");
    reply.send(std::move(res));
  });
  const int port = server.bind("127.0.0.1", 0);
  server.start();
  constexpr int N = 100;
  std::vector<std::string> replies(N);
  std::vector<std::thread> clients;
  for (int i = 0; i < N; ++i)
    clients.emplace_back([&, i] {
      replies[static_cast<size_t>(i)] =
          round_trip(port, "GET /wait/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
  const auto parked_count = [&] {
    std::lock_guard<std::mutex> lock(parked_mutex);
    return parked.size();
  };
  // All of them wait at once (together, not one after another) ...
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (parked_count() < N && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(parked_count(), static_cast<size_t>(N));
  // ... and while they do, the one I/O thread still answers another request.
  const std::string now = round_trip(port, "GET /now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(now.find("\r\n\r\nnow"), std::string::npos) << now;
  EXPECT_EQ(parked_count(), static_cast<size_t>(N));
  {
    std::lock_guard<std::mutex> lock(parked_mutex);
    for (auto& [req, reply] : parked) {
      Response res;
      res.set_content("answer " + req->matches.at(1), "text/plain");
      reply.send(std::move(res));
    }
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < N; ++i)
    EXPECT_NE(replies[static_cast<size_t>(i)].find("answer " + std::to_string(i)), std::string::npos) << i;
  server.stop();
}

// The layer tells a reply's sender whether it went out: yes to a client that reads it, no to one that reset.
TEST(HttpLayer, AReplyTellsWhetherItWasWrittenOut) {
  HttpServer server(ServerLimits{});
  std::atomic<int> told_yes{0}, told_no{0};
  std::mutex senders_mutex;
  std::vector<std::thread> senders;  // joined before the server stops
  server.route("GET", "/big", [&](const std::shared_ptr<Request>&, Reply reply) {
    // Answered a little later, when a client that resets has long gone.
    std::lock_guard<std::mutex> lock(senders_mutex);
    senders.emplace_back([&, reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Response res;
      res.set_content(std::string(32u << 20, 'x'), "application/octet-stream");
      res.on_sent = [&](bool written) { ++(written ? told_yes : told_no); };
      reply.send(std::move(res));
    });
  });
  const int port = server.bind("127.0.0.1", 0);
  server.start();
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string whole = round_trip(port, request);
  EXPECT_GT(whole.size(), 32u << 20);
  movra::test::wait_for([&] { return told_yes + told_no >= 1; }, 60000);
  EXPECT_EQ(told_yes.load(), 1);
  EXPECT_EQ(told_no.load(), 0);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  movra::test::wait_for([&] { return told_yes + told_no >= 2; }, 60000);
  EXPECT_EQ(told_yes.load(), 1);
  EXPECT_EQ(told_no.load(), 1);
  {
    std::lock_guard<std::mutex> lock(senders_mutex);
    for (auto& t : senders) t.join();
  }
  server.stop();
}

// A loopback connection whose replies are read as they come, each to its end (they carry a length).
class KeptConnection {
 public:
  explicit KeptConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};  // far above any answer here; a connection never read times out instead of hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~KeptConnection() { ::close(fd_); }
  bool send(const std::string& text) {
    return connected_ && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next reply's body, or "" when none came whole.
  std::string next_body() {
    for (;;) {
      const size_t head_end = got_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t at = got_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) {
          const size_t length = std::stoul(got_.substr(at + 16));
          if (got_.size() >= head_end + 4 + length) {
            std::string body = got_.substr(head_end + 4, length);
            got_.erase(0, head_end + 4 + length);
            return body;
          }
        }
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// A newcomer is read and answered on a thread of its own: a kept-alive connection that holds every I/O thread
// does not hold it up. The kept-alive one goes on, with the request it sent before its first reply was read.
TEST(HttpLayer, ANewcomerIsAnsweredWhileKeptAliveWorkHoldsTheIoThread) {
  ServerLimits limits;
  limits.io_threads = 1;
  HttpServer server(limits);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  server.route("GET", "/now/([0-9]+)", [](const std::shared_ptr<Request>& req, Reply reply) {
    Response res;
    res.set_content("now " + req->matches.at(1), "text/plain");
    reply.send(std::move(res));
  });
  // Work that keeps its I/O thread until the test lets it go.
  server.route("GET", "/hold", [&](const std::shared_ptr<Request>&, Reply reply) {
    holding = true;
    released.wait();
    Response res;
    res.set_content("held", "text/plain");
    reply.send(std::move(res));
  });
  const int port = server.bind("127.0.0.1", 0);
  server.start();
  KeptConnection kept(port);
  const std::string get = " HTTP/1.1\r\nHost: x\r\n\r\n";
  // Two requests at once: the second is already read when the first reply goes out.
  ASSERT_TRUE(kept.send("GET /now/1" + get + "GET /now/2" + get));
  EXPECT_EQ(kept.next_body(), "now 1");
  EXPECT_EQ(kept.next_body(), "now 2");
  ASSERT_TRUE(kept.send("GET /hold" + get));
  ASSERT_TRUE(movra::test::wait_for([&] { return holding.load(); }, 10'000));
  KeptConnection newcomer(port);
  ASSERT_TRUE(newcomer.send("GET /now/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(newcomer.next_body(), "now 3");
  release.set_value();
  EXPECT_EQ(kept.next_body(), "held");
  ASSERT_TRUE(kept.send("GET /now/4" + get));
  EXPECT_EQ(kept.next_body(), "now 4");
  server.stop();
}

}  // namespace
}  // namespace movra::service::http
