#pragma once
// Many loopback clients that each send a request and the next one as soon as the reply is whole, the way a
// hostile or merely busy local process keeps a service's connections busy: one thread drives them all over
// epoll. A connection the service closes (or turns away) connects again at once. Each binds a chosen local
// address, so a test can send from 127.0.0.x.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace movra::test {

// Raises the soft descriptor limit to at least `needed` (within the hard limit); false when it cannot.
inline bool raise_descriptor_limit(rlim_t needed) {
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0) return false;
  if (fds.rlim_cur >= needed) return true;
  if (fds.rlim_max != RLIM_INFINITY && fds.rlim_max < needed) return false;
  fds.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &fds) == 0;
}

class LoopingClients {
 public:
  // The request text connection `index` sends as its `n`th (from 0, counted over all its connections).
  using RequestText = std::function<std::string(size_t index, long n)>;

  // `from[i]` is the local address of connection i.
  LoopingClients(int port, std::vector<std::string> from, RequestText request)
      : port_(port), request_(std::move(request)), conns_(from.size()) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("epoll_create1");
    for (size_t i = 0; i < conns_.size(); ++i) {
      conns_[i].from = from[i];
      open(i);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~LoopingClients() {
    stop();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(epoll_);
  }
  LoopingClients(const LoopingClients&) = delete;
  LoopingClients& operator=(const LoopingClients&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long replies() const { return replies_.load(); }
  long replies_with(int status) const {
    std::lock_guard lock(mutex_);
    const auto it = by_status_.find(status);
    return it == by_status_.end() ? 0 : it->second;
  }
  // Connections that ended without a whole reply (turned away, or closed by the service while waiting).
  long cut_off() const { return cut_off_.load(); }
  // Replies that carried this header (lower-case name), such as "retry-after".
  long replies_carrying(const std::string& header) const {
    std::lock_guard lock(mutex_);
    const auto it = headers_seen_.find(header);
    return it == headers_seen_.end() ? 0 : it->second;
  }

 private:
  struct Conn {
    std::string from;
    int fd = -1;
    bool connecting = false;
    std::string in;
    std::string out;
    size_t sent = 0;
  };

  void open(size_t i) {
    Conn& c = conns_[i];
    if (c.fd >= 0) ::close(c.fd);
    const std::string from = c.from;
    c = Conn();
    c.from = from;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, c.from.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port_));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
      throw std::runtime_error("bind " + c.from + ": " + std::strerror(errno));
    const int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    c.connecting = r != 0;
    if (r != 0 && errno != EINPROGRESS) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;  // edge-triggered: every read and write goes on until EAGAIN
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    if (!c.connecting) next(i);
  }

  void reconnect(size_t i, bool cut) {
    if (cut) ++cut_off_;
    open(i);
  }

  void next(size_t i) {
    Conn& c = conns_[i];
    c.out = request_(i, sent_++);
    c.sent = 0;
    flush(i);
  }

  void flush(size_t i) {
    Conn& c = conns_[i];
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        return reconnect(i, true);
      }
    }
  }

  static std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  // A whole reply at the front of the input: counted and removed; true when there was one.
  bool take_reply(size_t i, bool& close_after) {
    Conn& c = conns_[i];
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = lower(c.in.substr(0, end + 2));
    size_t length = 0;
    if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
    if (c.in.size() < end + 4 + length) return false;
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    close_after = head.find("\r\nconnection: close\r\n") != std::string::npos;
    {
      std::lock_guard lock(mutex_);
      ++by_status_[status];
      for (const char* h : {"retry-after"})
        if (head.find(std::string("\r\n") + h + ":") != std::string::npos) ++headers_seen_[h];
    }
    ++replies_;
    c.in.erase(0, end + 4 + length);
    return true;
  }

  void run() {
    std::vector<epoll_event> events(256);
    while (!done_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < n; ++k) {
        const size_t i = events[k].data.u64;
        Conn& c = conns_[i];
        if (c.connecting) {
          if (!(events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            reconnect(i, true);
            continue;
          }
          c.connecting = false;
          next(i);
          continue;
        }
        if (events[k].events & EPOLLOUT) flush(i);
        if (!(events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) continue;
        char buf[16384];
        bool gone = false;
        for (;;) {
          const ssize_t got = ::recv(conns_[i].fd, buf, sizeof buf, 0);
          if (got > 0) {
            conns_[i].in.append(buf, static_cast<size_t>(got));
            continue;
          }
          gone = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        bool close_after = false;
        bool answered = false;
        while (take_reply(i, close_after)) {
          answered = true;
          if (close_after) break;
        }
        if (answered && !close_after && !gone && conns_[i].sent == conns_[i].out.size()) {
          next(i);
        } else if (gone || close_after) {
          reconnect(i, !answered);
        }
      }
    }
  }

  int port_;
  RequestText request_;
  std::vector<Conn> conns_;
  int epoll_ = -1;
  long sent_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<long> replies_{0};
  std::atomic<long> cut_off_{0};
  mutable std::mutex mutex_;
  std::map<int, long> by_status_;
  std::map<std::string, long> headers_seen_;
  std::thread thread_;
};

}  // namespace movra::test
