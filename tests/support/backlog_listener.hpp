#pragma once
// A loopback listener with a backlog of 0 that accepts only when the test does: once its accept queue is
// full, the kernel drops further SYNs, so a connection attempt hangs as one to an unreachable host does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace movra::test {

class BacklogListener {
 public:
  BacklogListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr_.sin_addr);
    socklen_t len = sizeof addr_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0)
      throw std::runtime_error("no loopback listener");
  }
  BacklogListener(const BacklogListener&) = delete;
  BacklogListener& operator=(const BacklogListener&) = delete;
  ~BacklogListener() { ::close(fd_); }

  int fd() const { return fd_; }
  const sockaddr_in& address() const { return addr_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)) + "/"; }
  // A socket that connects to the listener (blocking, or only started when `flags` has SOCK_NONBLOCK): a place
  // in its accept queue.
  int connect_client(int flags = 0) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    if (rc != 0 && !(flags & SOCK_NONBLOCK)) throw std::runtime_error("connect to the loopback listener failed");
    return fd;
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

}  // namespace movra::test
