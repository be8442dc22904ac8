#pragma once
// Wrong service keys per client address. After a few wrong keys a peer is locked out for a while that doubles
// with each further try, up to a minute; while locked, a key is looked at only when it has already worked
// from that address (so the client's own key is never slowed and guesses are not tried at all).
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace movra::service {

class KeyGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int FREE_FAILURES = 5;
  static constexpr std::chrono::seconds MAX_LOCKOUT{60};
  // A peer's failures are forgotten once it has sent no wrong key for this long.
  static constexpr std::chrono::minutes FORGET_AFTER{10};

  // Seconds before `peer` may have an unproven key looked at; 0 when it may now. `key_hash` proven from
  // this peer is never held back.
  int wait_seconds(const std::string& peer, const std::string& key_hash, Clock::time_point now = Clock::now());
  void failed(const std::string& peer, Clock::time_point now = Clock::now());
  void succeeded(const std::string& peer, const std::string& key_hash);

 private:
  struct Peer {
    int failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point locked_until{};
    std::unordered_set<std::string> proven;  // key hashes that worked from here
  };
  void forget_stale(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_;
};

}  // namespace movra::service
