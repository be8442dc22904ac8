#pragma once
// Pieces that the tracing routes share: a held tracing slot and the token refusal.
#include <httplib.h>

#include <semaphore>

#include "service/service_store.hpp"

namespace movra::service {

// Holds one of the tracing slots for a scope.
class SlotGuard {
 public:
  explicit SlotGuard(std::counting_semaphore<64>& s) : s_(s) { s_.acquire(); }
  ~SlotGuard() { s_.release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::counting_semaphore<64>& s_;
};

// 429 with the fields the client reads: required_tokens / cost and emergency_balance / balance.
void reply_token_limit(httplib::Response& res, const ChargeResult& c);

}  // namespace movra::service
