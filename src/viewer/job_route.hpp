#pragma once
// The route the nesting service chose for the followed job (workload family, size tier, worker kind), found
// in the job status mappings the service sends, and its one-line caption for the "JOB ROUTING" card. The
// controller's status thread updates it while the Tk thread reads the caption: the route is replaced whole.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace movra::viewer {

struct JobRoute {
  std::string workload_family;
  std::string size_tier;
  std::string worker_kind;
  bool operator==(const JobRoute&) const = default;
};

class JobRouteContext {
 public:
  // A context with the route found in `initial_job` (null or anything else: none).
  static std::unique_ptr<JobRouteContext> create(const nlohmann::json& initial_job = nullptr);

  // Any thread. A status without a route keeps the route already known.
  void update_from_job(const nlohmann::json& job);
  std::optional<JobRoute> route() const;
  std::string route_text() const;

  // Inert members of the local nesting run.
  JobRouteContext& active() { return *this; }
  void refresh_preflight(const nlohmann::json& /*settings*/) {}
  void refine(const nlohmann::json& /*values*/ = nullptr) {}
  nlohmann::json performance_metadata() const { return nlohmann::json::object(); }

  // ===================== Internal: the route search =====================
  static std::optional<JobRoute> _find_route(const nlohmann::json& payload);

 private:
  mutable std::mutex mutex_;
  std::optional<JobRoute> route_;
};

}  // namespace movra::viewer
