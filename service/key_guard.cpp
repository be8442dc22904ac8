#include "service/key_guard.hpp"

#include <algorithm>

namespace movra::service {
namespace {

constexpr size_t MAX_PEERS = 4096;
constexpr size_t MAX_PROVEN_PER_PEER = 64;

}  // namespace

int KeyGuard::wait_seconds(const std::string& peer, const std::string& key_hash, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || now >= it->second.locked_until) return 0;
  if (it->second.proven.count(key_hash)) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.locked_until - now).count();
  return static_cast<int>((left + 999) / 1000);
}

void KeyGuard::failed(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (peers_.size() >= MAX_PEERS) forget_stale(now);
  Peer& p = peers_[peer];
  if (p.failures > 0 && now - p.last_failure > FORGET_AFTER) p.failures = 0;
  ++p.failures;
  p.last_failure = now;
  if (p.failures >= FREE_FAILURES) {
    const int doublings = std::min(p.failures - FREE_FAILURES, 6);
    p.locked_until = now + std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), MAX_LOCKOUT);
  }
}

void KeyGuard::succeeded(const std::string& peer, const std::string& key_hash) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= MAX_PEERS) forget_stale(Clock::now());
    it = peers_.emplace(peer, Peer{}).first;
  }
  auto& proven = it->second.proven;
  if (proven.size() >= MAX_PROVEN_PER_PEER && !proven.count(key_hash)) proven.clear();
  proven.insert(key_hash);
}

void KeyGuard::forget_stale(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (now >= it->second.locked_until && now - it->second.last_failure > FORGET_AFTER)
      it = peers_.erase(it);
    else
      ++it;
  }
  if (peers_.size() >= MAX_PEERS) peers_.clear();  // a flood of addresses: start over rather than grow
}

}  // namespace movra::service
