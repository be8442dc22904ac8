#pragma once
// Nesting jobs: their rows in the data folder's database and their files under DIR/jobs/<id>/. The face is
// kept to what a shared database could also offer (create, get, claim, heartbeat, complete, list), plus the
// few changes the routes make (inputs, enqueue, cancel, hole review, progress).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/job_status.hpp"
#include "service/service_store.hpp"

namespace movra::service {

using common::JobStatus;

struct JobRow {
  std::string job_id;
  std::string key_hash;
  std::string request_id;
  std::string body_sha256;
  nlohmann::ordered_json body;  // the creation body as stored
  JobStatus status = JobStatus::created;
  long long revision = 0;
  long long attempts = 0;
  long long max_attempts = 1;
  long long lease_until_ms = 0;
  std::string worker;
  double progress = 0.0;
  std::string stage;
  std::string error;
  std::string cancel_reason;
  nlohmann::ordered_json inputs = nlohmann::ordered_json::object();  // kind -> {filename, size_bytes, sha256}
  nlohmann::ordered_json results = nlohmann::ordered_json::array();  // artifact records
  // The latest hole review asked (0: none) and its items; the review itself is kept apart (JobStore::hole_review).
  long long review_revision = 0;
  long long review_item_count = 0;
  long long tokens = 0;
  bool charged = false;
  Payment paid;           // how the charge was paid
  bool refunded = false;  // a charged job that ended unfinished got its tokens back
  // The latest placement of the job (live while it runs, final once it completed); -1 while unknown.
  long long placed_count = -1;
  long long unplaced_count = -1;
  long long snapshot_attempt = 0;  // the attempt that published the latest live snapshot
  long long queued_seq = 0;
  long long snapshot_revision = 0;
  std::string created_at;
  std::string updated_at;
  std::string started_at;
  std::string finished_at;
};

// A job's hole review as its routes serve it: the items and counts, or the outlines.
struct HoleReview {
  long long request_revision = 0;
  nlohmann::ordered_json items;  // null unless the items were read
  nlohmann::ordered_json counts;
  nlohmann::ordered_json geometry;  // null unless the outlines were read
};

struct InputFile {
  std::string kind;  // "source_svg", "source_manifest", "client_job"
  std::string filename;
  std::string bytes;
};

// Spends a job's tokens inside the claim's transaction on `db`; none when the key cannot pay.
using PayFn = std::function<std::optional<Payment>(sql::Db& db, const JobRow& job)>;
// Gives a job's tokens back inside the transaction that ends it unfinished.
using RefundFn = std::function<void(sql::Db& db, const JobRow& job)>;

// The ledger of the service's keys, in the same database: what the workers and the start-up pass use.
PayFn pay_from_keys();
RefundFn refund_to_keys();

class JobStore {
 public:
  // Opens (or makes) the tables; jobs that lost their worker are put back or failed (a charged one that
  // fails is refunded through `refund`), a requested cancel ends, job folders without a row are removed and
  // the temp files of every job are swept.
  explicit JobStore(std::filesystem::path data_dir, RefundFn refund = {});
  ~JobStore();

  // Opens the calling thread's connection now; throws StoreError when it cannot.
  void open_connection() const;

  // Called after every committed change, outside the store's lock.
  void set_listener(std::function<void(const JobRow&)> listener);

  enum class Created { created, replayed, conflict };
  std::pair<Created, JobRow> create(const std::string& key_hash, const std::string& request_id,
                                    const nlohmann::ordered_json& body, long long max_attempts, long long tokens);
  // Another key's job is not found.
  std::optional<JobRow> get(const std::string& key_hash, const std::string& job_id) const;
  std::optional<JobRow> get_any(const std::string& job_id) const;
  // Newest first.
  std::vector<JobRow> list(const std::string& key_hash, const std::optional<JobStatus>& status, long long limit) const;
  // Rows of every key in one of the statuses, in queue order.
  std::vector<JobRow> in_status(const std::vector<JobStatus>& statuses) const;
  // Jobs per status, over every key.
  std::map<std::string, long long> status_counts() const;
  // The key's job held by a worker now (one waiting for its hole review first), by id and status.
  std::optional<std::pair<std::string, std::string>> held_job(const std::string& key_hash) const;
  // The bytes of stored inputs in the key's unfinished jobs, but for one job's.
  long long held_input_bytes(const std::string& key_hash, const std::string& except_job_id) const;

  // Stored inputs never change: the same bytes again answer `same`, also once the job has ended.
  enum class Stored { stored, same, conflict, terminal, missing };
  std::pair<Stored, JobRow> store_inputs(const std::string& key_hash, const std::string& job_id,
                                         const std::vector<InputFile>& files, bool enqueue);
  enum class Enqueued { queued, already, no_inputs, terminal, missing };
  std::pair<Enqueued, JobRow> enqueue(const std::string& key_hash, const std::string& job_id);
  // `ended` tells whether this call ended the job (a charged one is refunded in the same transaction).
  std::optional<JobRow> cancel(const std::string& key_hash, const std::string& job_id, const std::string& reason,
                               bool* ended = nullptr);

  // The oldest QUEUED job whose key has no active job and can pay: `pay` spends its tokens (once per job) in
  // the claim's transaction. A lapsed lease first puts its job back (or fails it, refunded).
  std::optional<JobRow> claim(const std::string& worker, std::chrono::milliseconds lease, const PayFn& pay);
  // Renews the lease; true when a cancel was requested. False with `lost` when the job is no longer this
  // worker's.
  bool heartbeat(const std::string& job_id, const std::string& worker, std::chrono::milliseconds lease,
                 bool* lost = nullptr);
  // A step of a held job: status (CLAIMED to EXPORTING), progress ratio, stage text. A held job whose cancel
  // was requested keeps CANCEL_REQUESTED.
  void advance(const std::string& job_id, const std::string& worker, JobStatus status, double progress,
               const std::string& stage = "");
  // A new live snapshot revision (the file is written before) with its placed and unplaced parts; returns it.
  long long publish_snapshot(const std::string& job_id, const std::string& worker, long long placed = -1,
                             long long unplaced = -1);
  // `request`: {items, counts, geometry}. The job's row keeps only the revision asked and the item count.
  void open_hole_review(const std::string& job_id, const std::string& worker, nlohmann::ordered_json request);
  enum class ReviewPart { items, geometry };
  // The latest review asked of the job, never read by the store's other calls; none when none was asked.
  std::optional<HoleReview> hole_review(const std::string& job_id, ReviewPart part) const;
  // The decision recorded for the latest review; none before it is decided.
  std::optional<nlohmann::ordered_json> hole_review_decision(const std::string& job_id) const;
  // Reads of a review's record (hole_review, hole_review_decision) since the store opened.
  long long review_reads() const { return review_reads_.load(); }
  // Records the decision; false when the job waits for no review of this revision.
  enum class Reviewed { accepted, wrong_revision, not_waiting, missing };
  std::pair<Reviewed, JobRow> decide_hole_review(const std::string& key_hash, const std::string& job_id,
                                                 long long request_revision, nlohmann::ordered_json decision);
  // COMPLETED (with results and the placed parts), FAILED (with error), CANCELLED, or RETRY_WAIT -> QUEUED for
  // a failed attempt with attempts left; an unfinished end of a charged job is refunded in the same
  // transaction. DISK_FULL, and STOPPED for an attempt cut short by the service's own orderly stop, put the
  // job back without spending the attempt: the job was not at fault.
  // Returns the row as stored.
  JobRow complete(const std::string& job_id, const std::string& worker, const std::string& status,
                  const std::string& error, nlohmann::ordered_json results = nlohmann::ordered_json::array(),
                  long long placed = -1, long long unplaced = -1);

  std::filesystem::path job_dir(const std::string& job_id) const;
  // Writes a file of the job's folder: temp, fsync, rename, folder fsync.
  void write_job_file(const std::string& job_id, const std::string& relative, const std::string& bytes) const;

 private:
  JobRow put_back_or_fail(sql::Db& db, JobRow row, const std::string& why);
  void finish(sql::Db& db, JobRow& row, JobStatus status);
  void notify(const std::vector<JobRow>& rows) const;
  void remove_temps(const std::string& job_id) const;
  // Files in the job's results folder its row does not name.
  void remove_unnamed_results(const JobRow& row) const;

  std::filesystem::path data_dir_;
  std::unique_ptr<sql::Connections> conns_;
  RefundFn refund_;
  mutable std::mutex mutex_;  // one writer at a time in this process; SQLite serialises other processes
  std::function<void(const JobRow&)> listener_;
  std::map<std::string, std::string> unpaid_;  // keys that could not pay, with the balance they had then
  mutable std::atomic<long long> review_reads_{0};
};

// "2026-12-27T02:33:36Z"
std::string utc_now_text();
// "DN-" + UTC day + "-" + 16 hex digits.
std::string new_job_id();
bool is_job_id(const std::string& text);

}  // namespace movra::service
