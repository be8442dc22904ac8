#pragma once
// Wrong service keys, slowed without an oracle. A right key is answered at once, always; a wrong key is
// answered too, but only after a delay that grows with the wrong keys sent from its address and is spaced
// with every other address's, so that guesses come back at a few a second at most however many local
// addresses send them. Nothing is ever refused for having failed before, so no sender can lock another out.
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace movra::service {

class KeyGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FIRST_DELAY{500};
  static constexpr std::chrono::seconds MAX_DELAY{60};               // per address, before the spacing below
  static constexpr std::chrono::milliseconds PER_ADDRESS_GAP{1000};  // between two answers to one address
  static constexpr std::chrono::milliseconds OVERALL_GAP{250};       // between two answers to any addresses
  // An address's count of wrong keys is forgotten once it has sent none for this long.
  static constexpr std::chrono::minutes FORGET_AFTER{10};
  static constexpr size_t MAX_ADDRESSES = 4096;  // past it the address seen longest ago is forgotten

  // Records a wrong key from `peer` and says how long its answer is held. Every call is matched by one
  // answered(peer) once that answer is out (or dropped).
  Clock::duration wrong_key(const std::string& peer, Clock::time_point now = Clock::now());
  void answered(const std::string& peer);

  size_t addresses();
  int held(const std::string& peer);

 private:
  struct Peer {
    std::string address;
    int failures = 0;
    int held = 0;
    Clock::time_point last_failure{};
    Clock::time_point next_answer{};
  };
  std::mutex mutex_;
  std::list<Peer> recent_;  // most recently seen first
  std::unordered_map<std::string, std::list<Peer>::iterator> by_address_;
  Clock::time_point next_answer_{};  // the earliest any wrong key may be answered next
};

}  // namespace movra::service
