#pragma once
// Wrong service keys, slowed without an oracle. A right key is answered at once, always; a wrong key is
// answered too, but only after a delay that grows with the wrong keys sent from its address and is spaced
// with the answers held for other addresses, so that held guesses come back at a few a second at most.
// Nothing is ever refused for having failed before, so no sender can lock another out. Held answers are
// few: past 8 for one address or 64 in all a wrong key is refused at once (429), so guesses never take the
// connections a right key needs, and one address's guesses never delay another's first answer by more than
// the gap between two answers to one address.
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace movra::service {

class KeyGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FIRST_DELAY{500};
  static constexpr std::chrono::seconds MAX_DELAY{60};               // per address, before the spacing below
  static constexpr std::chrono::milliseconds PER_ADDRESS_GAP{1000};  // between two answers to one address
  static constexpr std::chrono::milliseconds OVERALL_GAP{250};       // between two held answers to any addresses
  static constexpr int MAX_HELD_PER_ADDRESS = 8;
  static constexpr int MAX_HELD = 64;
  // An address's count of wrong keys is forgotten once it has sent none for this long.
  static constexpr std::chrono::minutes FORGET_AFTER{10};
  static constexpr size_t MAX_ADDRESSES = 4096;  // past it the address seen longest ago is forgotten

  struct Verdict {
    bool refused = false;    // answer now with 429: too many answers are held already
    Clock::duration wait{};  // held: how long the answer waits; refused: when a place frees up
  };

  // Records a wrong key from `peer`. A held answer holds its place until its time has come, when it goes out.
  Verdict wrong_key(const std::string& peer, Clock::time_point now = Clock::now());

  size_t addresses();
  int failures(const std::string& peer);  // 0 for an address not in the table
  int held(const std::string& peer, Clock::time_point now = Clock::now());
  int held(Clock::time_point now = Clock::now());

 private:
  struct Peer {
    std::string address;
    int failures = 0;
    std::deque<Clock::time_point> held;  // when each of its held answers goes out, in order (past ones linger)
    Clock::time_point last_failure{};
    Clock::time_point next_answer{};
  };
  // The first time at or after `t` that is OVERALL_GAP clear of every held answer.
  Clock::time_point free_slot(Clock::time_point t) const;
  int held_at(Clock::time_point now) const;  // answers still held, over all addresses

  std::mutex mutex_;
  std::list<Peer> recent_;  // most recently seen first
  std::unordered_map<std::string, std::list<Peer>::iterator> by_address_;
  std::multiset<Clock::time_point> slots_;  // when held answers go out (older ones are dropped as time passes)
};

}  // namespace movra::service
