#include "service/key_guard.hpp"

#include <algorithm>

namespace movra::service {

KeyGuard::Clock::duration KeyGuard::wrong_key(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = by_address_.find(peer);
  if (found == by_address_.end()) {
    if (by_address_.size() >= MAX_ADDRESSES) {
      // The oldest entry goes, never the whole table: the overall spacing still bounds what it sends.
      by_address_.erase(recent_.back().address);
      recent_.pop_back();
    }
    recent_.push_front(Peer{peer});
    found = by_address_.emplace(peer, recent_.begin()).first;
  } else {
    recent_.splice(recent_.begin(), recent_, found->second);
  }
  Peer& p = *found->second;
  if (p.failures > 0 && now - p.last_failure > FORGET_AFTER) p.failures = 0;
  ++p.failures;
  p.last_failure = now;
  ++p.held;
  const int doublings = std::min(p.failures - 1, 7);
  const auto own = std::min<Clock::duration>(FIRST_DELAY * (1 << doublings), MAX_DELAY);
  const auto at = std::max({now + own, p.next_answer, next_answer_});
  p.next_answer = at + PER_ADDRESS_GAP;
  next_answer_ = at + OVERALL_GAP;
  return at - now;
}

void KeyGuard::answered(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto found = by_address_.find(peer);
  if (found != by_address_.end() && found->second->held > 0) --found->second->held;
}

size_t KeyGuard::addresses() {
  std::lock_guard lock(mutex_);
  return by_address_.size();
}

int KeyGuard::held(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto found = by_address_.find(peer);
  return found == by_address_.end() ? 0 : found->second->held;
}

}  // namespace movra::service
