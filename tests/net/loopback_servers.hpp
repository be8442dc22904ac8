#pragma once
// Loopback-only servers for the HTTP client tests: a cpp-httplib server, and a raw socket server that records
// each request byte for byte and lets a test script the reply (stall, trickle, hold the answer back).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace movra::net::testing {

// A latch that handlers wait on, so that no server thread outlives its test by more than a moment.
class Gate {
 public:
  bool wait_for(std::chrono::milliseconds ms) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, ms, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HttplibServer {
 public:
  explicit HttplibServer(const std::function<void(httplib::Server&)>& routes, const std::string& host = "127.0.0.1") {
    routes(server);
    server.set_keep_alive_timeout(1);  // a kept-alive client connection must not hold up the stop
    port_ = server.bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error("cannot bind " + host);
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  ~HttplibServer() {
    gate.open();
    server.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  httplib::Server server;
  Gate gate;

 private:
  int port_ = 0;
  std::thread thread_;
};

inline void send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

class RawServer {
 public:
  // Called with the connection and the whole request; the connection is closed afterwards.
  using Handler = std::function<void(int fd, const std::string& request, Gate& gate)>;

  static void reply_ok(int fd, const std::string&, Gate&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }

  explicit RawServer(Handler handler = reply_ok, const char* host = "127.0.0.1") : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stop_ = true;
    gate.open();
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

  Gate gate;

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string request = read_request(fd);
      {
        std::lock_guard lock(m_);
        requests_.push_back(request);
      }
      handler_(fd, request, gate);
      ::close(fd);
    }
  }

  static std::string read_request(int fd) {
    std::string data;
    char buf[65536];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return data;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return data;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::string head = data.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t cl = head.find("\r\ncontent-length:");
        if (cl != std::string::npos) want = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
      }
      if (data.size() >= head_end + 4 + want) return data;
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

// A fresh folder under the system temp folder, removed with its contents at the end of the test.
using movra::test::TempDir;

}  // namespace movra::net::testing
