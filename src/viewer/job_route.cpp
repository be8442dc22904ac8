/*
 * Searches job status JSON for the route the service reports and turns it into a one-line caption.
 * Creation and later status updates run the same search; in an update a hit replaces the stored
 * route whole and a miss leaves it alone. The mutex guards that stored route, and the caption is
 * built from a copy taken under it, so it never mixes two updates.
 */
#include "viewer/job_route.hpp"

#include <algorithm>

#include "common/json_coerce.hpp"
#include "common/text.hpp"

namespace movra::viewer {

using nlohmann::json;

namespace {

// The text of the first key whose value is not empty-like, trimmed afterwards: a first key of blanks alone
// gives "" without looking at the second.
std::string part_of(const json& candidate, const char* key, const char* fallback_key = nullptr) {
  static const json none;
  auto value_of = [&](const char* k) -> const json& {
    auto it = candidate.find(k);
    return it == candidate.end() ? none : *it;
  };
  const json* value = &value_of(key);
  if (!common::json_truthy(*value) && fallback_key) value = &value_of(fallback_key);
  if (!common::json_truthy(*value)) return "";
  return common::strip_ascii(common::json_text(*value));
}

std::string spaced(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

}  // namespace

std::unique_ptr<JobRouteContext> JobRouteContext::create(const json& initial_job) {
  auto context = std::make_unique<JobRouteContext>();
  context->route_ = _find_route(initial_job);
  return context;
}

void JobRouteContext::update_from_job(const json& job) {
  // The search touches only the argument, so the mutex is held just for the replacement.
  std::optional<JobRoute> found = _find_route(job);
  if (!found) return;
  std::lock_guard<std::mutex> lock(mutex_);
  route_ = std::move(found);
}

std::optional<JobRoute> JobRouteContext::route() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return route_;
}

std::string JobRouteContext::route_text() const {
  const std::optional<JobRoute> r = route();
  if (!r) return "Job: server controlled | classification pending";
  // Each empty field gets its own default: family "cut_parts" without tier or kind gives "Job: cut
  // parts | server | server worker (server)".
  return "Job: " + spaced(r->workload_family.empty() ? "server controlled" : r->workload_family) + " | " +
         (r->size_tier.empty() ? "server" : r->size_tier) + " | " +
         spaced(r->worker_kind.empty() ? "server worker" : r->worker_kind) + " (server)";
}

std::optional<JobRoute> JobRouteContext::_find_route(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  std::vector<const json*> candidates{&payload};
  for (const char* key :
       {"classification", "route", "stage12_classification", "scheduling", "scheduler", "preflight"}) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_object()) candidates.push_back(&*it);
  }
  // The root comes first, then the nested objects in the listed order. The first candidate with
  // one non-empty field wins whole; fields are not gathered across candidates.
  for (const json* c : candidates) {
    JobRoute r{part_of(*c, "workload_family"), part_of(*c, "size_tier", "public_class"),
               part_of(*c, "recommended_worker_kind", "worker_kind")};
    if (!r.workload_family.empty() || !r.size_tier.empty() || !r.worker_kind.empty()) return r;
  }
  return std::nullopt;
}

}  // namespace movra::viewer
