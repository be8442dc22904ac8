// A job's status: every word to its status and back, and which statuses end a job and which hold its key's
// turn.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/job_status.hpp"

using movra::common::JobStatus;

namespace {

TEST(JobStatus, EveryWordToItsStatusAndBackWithItsRules) {
  struct Row {
    JobStatus status;
    const char* key;
    bool terminal, active;
  };
  const Row rows[] = {
      {JobStatus::created, "CREATED", false, false},
      {JobStatus::uploading, "UPLOADING", false, false},
      {JobStatus::queued, "QUEUED", false, false},
      {JobStatus::claimed, "CLAIMED", false, true},
      {JobStatus::ready, "READY", false, true},
      {JobStatus::preparing, "PREPARING", false, true},
      {JobStatus::running, "RUNNING", false, true},
      {JobStatus::exporting, "EXPORTING", false, true},
      {JobStatus::retry_wait, "RETRY_WAIT", false, false},               // back in the queue: the key's next job may go
      {JobStatus::cancel_requested, "CANCEL_REQUESTED", false, true},    // its worker still has it
      {JobStatus::needs_hole_review, "NEEDS_HOLE_REVIEW", false, true},  // waiting for its review keeps the turn
      {JobStatus::completed, "COMPLETED", true, false},
      {JobStatus::failed, "FAILED", true, false},
      {JobStatus::cancelled, "CANCELLED", true, false},
      {JobStatus::deferred, "DEFERRED", false, false},
      {JobStatus::unknown, "UNKNOWN", false, false},
  };
  ASSERT_EQ(std::size(rows), std::size(movra::common::kJobStatuses));
  std::set<std::string> keys;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.key);
    EXPECT_EQ(movra::common::kJobStatuses[i], r.status);  // course order
    EXPECT_STREQ(movra::common::job_status_key(r.status), r.key);
    EXPECT_EQ(movra::common::parse_job_status(r.key), r.status);
    EXPECT_EQ(movra::common::job_status_of(r.key), r.status);
    EXPECT_EQ(movra::common::is_terminal(r.status), r.terminal);
    EXPECT_EQ(movra::common::is_active(r.status), r.active);
    EXPECT_FALSE(r.terminal && r.active);
    keys.insert(r.key);
  }
  EXPECT_EQ(keys.size(), std::size(rows));
  EXPECT_EQ(movra::common::kJobCourseStatuses, 14u);
  EXPECT_EQ(movra::common::kJobStatuses[movra::common::kJobCourseStatuses - 1], JobStatus::cancelled);
}

TEST(JobStatus, OnlyTheExactWordNamesAStatus) {
  for (const char* text : {"queued", " QUEUED", "QUEUED ", "Queued", "", "RETRY WAIT", "DONE", "QUEUED\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(movra::common::parse_job_status(text));
    EXPECT_EQ(movra::common::job_status_of(text), JobStatus::unknown);
  }
}

}  // namespace
