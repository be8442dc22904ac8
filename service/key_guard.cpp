#include "service/key_guard.hpp"

#include <algorithm>

namespace movra::service {

namespace {

// An answer is held until its time; once that has come it is on its way out and holds nothing.
void drop_sent(std::deque<KeyGuard::Clock::time_point>& held, KeyGuard::Clock::time_point now) {
  while (!held.empty() && held.front() <= now) held.pop_front();
}

}  // namespace

KeyGuard::Clock::time_point KeyGuard::free_slot(Clock::time_point t) const {
  // Slots are sorted: each one too close pushes the answer past it, so one pass finds the first free time.
  for (auto it = slots_.lower_bound(t - OVERALL_GAP); it != slots_.end(); ++it) {
    if (*it - t >= OVERALL_GAP) break;
    t = std::max(t, *it + OVERALL_GAP);
  }
  return t;
}

int KeyGuard::held_at(Clock::time_point now) const {
  return static_cast<int>(std::distance(slots_.upper_bound(now), slots_.end()));
}

KeyGuard::Verdict KeyGuard::wrong_key(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  slots_.erase(slots_.begin(), slots_.lower_bound(now - OVERALL_GAP));
  auto found = by_address_.find(peer);
  if (found == by_address_.end()) {
    if (by_address_.size() >= MAX_ADDRESSES) {
      // The entry seen longest ago goes, never the whole table, and never one whose answers are still held:
      // at most MAX_HELD are, so the search is short.
      auto victim = std::prev(recent_.end());
      for (; victim != recent_.begin(); --victim) {
        drop_sent(victim->held, now);
        if (victim->held.empty()) break;
      }
      by_address_.erase(victim->address);
      recent_.erase(victim);
    }
    Peer fresh;
    fresh.address = peer;
    recent_.push_front(std::move(fresh));
    found = by_address_.emplace(peer, recent_.begin()).first;
  } else {
    recent_.splice(recent_.begin(), recent_, found->second);
  }
  Peer& p = *found->second;
  drop_sent(p.held, now);
  if (p.failures > 0 && now - p.last_failure > FORGET_AFTER) p.failures = 0;
  ++p.failures;
  p.last_failure = now;
  const bool address_full = static_cast<int>(p.held.size()) >= MAX_HELD_PER_ADDRESS;
  if (address_full || held_at(now) >= MAX_HELD) {
    // Refused at once: a place frees when the next held answer (this address's, or any when all are taken)
    // goes out.
    Clock::time_point free_at = address_full ? p.held.front() : now;
    if (!address_full) {
      if (auto next = slots_.upper_bound(now); next != slots_.end()) free_at = *next;
    }
    return Verdict{true, free_at - now};
  }
  const int doublings = std::min(p.failures - 1, 7);
  const auto own = std::min<Clock::duration>(FIRST_DELAY * (1 << doublings), MAX_DELAY);
  // Spaced from this address's previous answer and from the answers held for everyone, but not put behind
  // the last of them: another address's queue of guesses never holds this one back.
  const auto at = free_slot(std::max(now + own, p.next_answer));
  p.next_answer = at + PER_ADDRESS_GAP;
  p.held.push_back(at);
  slots_.insert(at);
  return Verdict{false, at - now};
}

size_t KeyGuard::addresses() {
  std::lock_guard lock(mutex_);
  return by_address_.size();
}

int KeyGuard::failures(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto found = by_address_.find(peer);
  return found == by_address_.end() ? 0 : found->second->failures;
}

int KeyGuard::held(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = by_address_.find(peer);
  if (found == by_address_.end()) return 0;
  const auto& h = found->second->held;
  return static_cast<int>(std::count_if(h.begin(), h.end(), [&](Clock::time_point t) { return t > now; }));
}

int KeyGuard::held(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return held_at(now);
}

}  // namespace movra::service
