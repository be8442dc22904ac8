/*
 * Maps job statuses to their texts and back through one table indexed by the enum value, and sorts
 * statuses into ended and active ones. Parsing compares against the same table, so the two
 * directions cannot drift apart.
 */
#include "common/job_status.hpp"

#include <iterator>

namespace movra::common {

namespace {

constexpr const char* kKeys[] = {
    "CREATED",   "UPLOADING",  "QUEUED",           "CLAIMED",           "READY",     "PREPARING", "RUNNING",
    "EXPORTING", "RETRY_WAIT", "CANCEL_REQUESTED", "NEEDS_HOLE_REVIEW", "COMPLETED", "FAILED",    "CANCELLED",
    "DEFERRED",  "UNKNOWN"};
// Checks the count only. The keys must also stand in enum order, because job_status_key uses the
// status value as the index.
static_assert(std::size(kKeys) == std::size(kJobStatuses));

}  // namespace

const char* job_status_key(JobStatus status) {
  const auto at = static_cast<size_t>(status);
  return at < std::size(kKeys) ? kKeys[at] : "UNKNOWN";
}

std::optional<JobStatus> parse_job_status(std::string_view text) {
  for (JobStatus s : kJobStatuses)
    if (text == job_status_key(s)) return s;
  return std::nullopt;
}

JobStatus job_status_of(std::string_view text) { return parse_job_status(text).value_or(JobStatus::unknown); }

bool is_terminal(JobStatus status) {
  return status == JobStatus::completed || status == JobStatus::failed || status == JobStatus::cancelled;
}

bool is_active(JobStatus status) {
  switch (status) {
    case JobStatus::claimed:
    case JobStatus::ready:
    case JobStatus::preparing:
    case JobStatus::running:
    case JobStatus::exporting:
    case JobStatus::cancel_requested:
    case JobStatus::needs_hole_review:
      return true;
    // Statuses still waiting for a worker, ended ones and the client's own two are all inactive.
    default:
      return false;
  }
}

}  // namespace movra::common
