#pragma once
// Loopback ports for tests that start a server in another process: one the kernel just gave out (so tests
// running in parallel do not collide), and whether something accepts on a port yet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace movra::test {

// A port closed at once would be free for any outgoing connection of a test beside to take before the server
// binds it. Left in TIME_WAIT by one accepted connection, the kernel hands it to no outgoing connection and no
// plain bind for a minute, while a server that sets SO_REUSEADDR (the service does) still listens on it.
inline int free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 1);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const int accepted = ::accept(s, nullptr, nullptr);
    // The side that closes first keeps the TIME_WAIT: the accepted one, on the port.
    if (accepted >= 0) ::close(accepted);
  }
  ::close(c);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool loopback_port_accepting(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace movra::test
