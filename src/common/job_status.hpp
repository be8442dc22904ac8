#pragma once
// A nesting job's status as one type: the fourteen statuses of the job's course, which the service stores and
// sends, and the two words of the client's own beside them (a review put off, and a record without a status).
// The stored and wire texts are the keys below, exact and in upper case.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace movra::common {

enum class JobStatus {
  created,
  uploading,
  queued,
  claimed,
  ready,
  preparing,
  running,
  exporting,
  retry_wait,
  cancel_requested,
  needs_hole_review,
  completed,
  failed,
  cancelled,
  // The client's own words: the outcome of following a job whose review the user put off, and the status of a
  // record that carries none.
  deferred,
  unknown,
};

// Every status, in course order, the client's own two last.
inline constexpr JobStatus kJobStatuses[] = {JobStatus::created,
                                             JobStatus::uploading,
                                             JobStatus::queued,
                                             JobStatus::claimed,
                                             JobStatus::ready,
                                             JobStatus::preparing,
                                             JobStatus::running,
                                             JobStatus::exporting,
                                             JobStatus::retry_wait,
                                             JobStatus::cancel_requested,
                                             JobStatus::needs_hole_review,
                                             JobStatus::completed,
                                             JobStatus::failed,
                                             JobStatus::cancelled,
                                             JobStatus::deferred,
                                             JobStatus::unknown};
// How many of them the service's course has (the first ones).
inline constexpr size_t kJobCourseStatuses = 14;

// "QUEUED", "NEEDS_HOLE_REVIEW", ...: the text stored and sent.
const char* job_status_key(JobStatus status);
// The status a text names exactly; none for any other text (another case, blanks, an unknown word).
std::optional<JobStatus> parse_job_status(std::string_view text);
// The same, with any text that names none read as `unknown`.
JobStatus job_status_of(std::string_view text);

// COMPLETED, FAILED and CANCELLED: the job's course has ended.
bool is_terminal(JobStatus status);
// The job holds its key's turn: a worker has it (claimed to exporting, or asked to cancel), or it waits for
// its hole review. The key's other jobs wait meanwhile.
bool is_active(JobStatus status);

}  // namespace movra::common
