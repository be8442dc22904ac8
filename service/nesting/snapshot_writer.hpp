#pragma once
// The placement snapshot document of a plan: live revisions while a job searches, and "best_placement.json"
// when it ends. The one writer of that document.
#include <string>

#include <nlohmann/json.hpp>

#include "service/nesting/nest.hpp"

namespace movra::service::nesting {

nlohmann::ordered_json placement_snapshot(const Plan& plan, long long revision);
// Indent 2, writer's key order, final line end.
std::string placement_snapshot_text(const Plan& plan, long long revision);

}  // namespace movra::service::nesting
