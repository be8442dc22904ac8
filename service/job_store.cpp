/*
 * Moves nesting jobs through their statuses in one SQLite table, with a job's files in a folder of
 * its own and its hole review in a second table. The constructor brings the tables up to date and
 * settles what the last run left behind. After that, a change to an existing job that clients can
 * see takes one path: lock mutex_, read the row, alter the copy, write it back with save(), and
 * tell the listener once the lock is released. Plain reads such as get and list take no lock.
 * finish() ends a job for cancel, claim, complete and the start alike, so tokens are refunded by
 * one rule.
 */
#include "service/job_store.hpp"

#include <algorithm>
#include <ctime>
#include <regex>

#include "common/atomic_file.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "service/sqlite_db.hpp"

namespace movra::service {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using sql::Db;
using sql::Stmt;
using sql::Transaction;

namespace {

// Wall-clock time, because leases are stored in the database and compared after a restart or by
// another process, where a steady clock's values would mean nothing.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The order here is the order row_of reads by position, so a new column goes at the end of both.
// input_bytes and hole_review are left out: they never reach a JobRow, and save() does not write
// them.
const char* COLUMNS =
    "job_id, key_hash, request_id, body_sha256, body, status, revision, attempts, max_attempts, lease_until, "
    "worker, progress, stage, error, cancel_reason, inputs, results, review_revision, tokens, charged, queued_seq, "
    "snapshot_revision, created_at, updated_at, started_at, finished_at, paid_allowance, paid_balance, paid_day, "
    "refunded, placed_count, unplaced_count, snapshot_attempt, review_item_count";

// The numbers are positions in COLUMNS, so this fits only a SELECT that starts with that list. The
// body, inputs and results must hold valid JSON, since parse throws on anything else, an empty
// text included.
JobRow row_of(const Stmt& st) {
  JobRow r;
  r.job_id = st.text(0);
  r.key_hash = st.text(1);
  r.request_id = st.text(2);
  r.body_sha256 = st.text(3);
  r.body = ordered_json::parse(st.text(4));
  r.status = common::job_status_of(st.text(5));
  r.revision = st.i64(6);
  r.attempts = st.i64(7);
  r.max_attempts = st.i64(8);
  r.lease_until_ms = st.i64(9);
  r.worker = st.text(10);
  r.progress = st.dbl(11);
  r.stage = st.text(12);
  r.error = st.text(13);
  r.cancel_reason = st.text(14);
  r.inputs = ordered_json::parse(st.text(15));
  r.results = ordered_json::parse(st.text(16));
  r.review_revision = st.i64(17);
  r.tokens = st.i64(18);
  r.charged = st.i64(19) != 0;
  r.queued_seq = st.i64(20);
  r.snapshot_revision = st.i64(21);
  r.created_at = st.text(22);
  r.updated_at = st.text(23);
  r.started_at = st.text(24);
  r.finished_at = st.text(25);
  r.paid.from_allowance = st.i64(26);
  r.paid.from_balance = st.i64(27);
  r.paid.day = st.text(28);
  r.refunded = st.i64(29) != 0;
  r.placed_count = st.i64(30);
  r.unplaced_count = st.i64(31);
  r.snapshot_attempt = st.i64(32);
  r.review_item_count = st.i64(33);
  return r;
}

// Takes the connection from its caller, so inside an open transaction it sees that transaction's
// own changes and the row cannot change before the write.
std::optional<JobRow> select_one(Db& db, const std::string& job_id) {
  Stmt st(db, (std::string("SELECT ") + COLUMNS + " FROM nesting_jobs WHERE job_id = ?").c_str());
  st.bind(1, job_id);
  if (!st.step()) return std::nullopt;
  return row_of(st);
}

// Every change raises the revision by one and stamps the time.
void save(Db& db, JobRow& r) {
  // The caller's copy is changed too, so it equals the stored row afterwards and can go to the
  // listener without another read. The UPDATE matches on the job id alone and overwrites every
  // column it lists, so a row must be read and saved under the same lock, or a change made in
  // between is lost.
  r.revision += 1;
  r.updated_at = utc_now_text();
  Stmt(db,
       "UPDATE nesting_jobs SET status = ?, revision = ?, attempts = ?, lease_until = ?, worker = ?, progress = ?, "
       "stage = ?, error = ?, cancel_reason = ?, inputs = ?, results = ?, review_revision = ?, charged = ?, "
       "queued_seq = ?, snapshot_revision = ?, updated_at = ?, started_at = ?, finished_at = ?, paid_allowance = ?, "
       "paid_balance = ?, paid_day = ?, refunded = ?, placed_count = ?, unplaced_count = ?, snapshot_attempt = ?, "
       "review_item_count = ? WHERE job_id = ?")
      .bind(1, std::string(common::job_status_key(r.status)))
      .bind(2, r.revision)
      .bind(3, r.attempts)
      .bind(4, r.lease_until_ms)
      .bind(5, r.worker)
      .bind(6, r.progress)
      .bind(7, r.stage)
      .bind(8, r.error)
      .bind(9, r.cancel_reason)
      .bind(10, r.inputs.dump())
      .bind(11, r.results.dump())
      .bind(12, r.review_revision)
      .bind(13, r.charged ? 1LL : 0LL)
      .bind(14, r.queued_seq)
      .bind(15, r.snapshot_revision)
      .bind(16, r.updated_at)
      .bind(17, r.started_at)
      .bind(18, r.finished_at)
      .bind(19, r.paid.from_allowance)
      .bind(20, r.paid.from_balance)
      .bind(21, r.paid.day)
      .bind(22, r.refunded ? 1LL : 0LL)
      .bind(23, r.placed_count)
      .bind(24, r.unplaced_count)
      .bind(25, r.snapshot_attempt)
      .bind(26, r.review_item_count)
      .bind(27, r.job_id)
      .run();
}

// The highest number of the whole table counts, not just that of queued jobs, so a place once
// given to a held job is not given again while that job runs. With places 3 and 7 stored the next
// is 8; an empty table gives 1.
long long next_queue_seq(Db& db) {
  Stmt st(db, "SELECT COALESCE(MAX(queued_seq), 0) + 1 FROM nesting_jobs");
  st.step();
  return st.i64(0);
}

// The job joins at the end: one put back after a failed attempt waits behind the jobs already
// queued. This saves the row, so the caller must not save again, or the revision rises twice.
void to_queue(Db& db, JobRow& r) {
  r.status = JobStatus::queued;
  r.queued_seq = next_queue_seq(db);
  r.stage = "";
  save(db, r);
}

// The columns added after the first release of the table, each with the value its old rows take.
const char* const ADDED_COLUMNS[][2] = {
    {"paid_allowance", "INTEGER NOT NULL DEFAULT 0"},   {"paid_balance", "INTEGER NOT NULL DEFAULT -1"},
    {"paid_day", "TEXT NOT NULL DEFAULT ''"},           {"refunded", "INTEGER NOT NULL DEFAULT 0"},
    {"placed_count", "INTEGER NOT NULL DEFAULT -1"},    {"unplaced_count", "INTEGER NOT NULL DEFAULT -1"},
    {"snapshot_attempt", "INTEGER NOT NULL DEFAULT 0"}, {"input_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"review_revision", "INTEGER NOT NULL DEFAULT 0"},  {"review_item_count", "INTEGER NOT NULL DEFAULT 0"}};

// Runs on a new database as well: the CREATE TABLE in the constructor does not name these columns,
// so they come from here in both cases.
void add_missing_columns(Db& db) {
  std::set<std::string> have;
  {
    // The scope ends the reading of the table's description before ALTER TABLE changes that same
    // table.
    Stmt st(db, "PRAGMA table_info(nesting_jobs)");
    while (st.step()) have.insert(st.text(1));
  }
  // All the columns and the count of old input bytes commit together. The count runs only while
  // input_bytes is missing, so if the column were committed first and the process died, the old
  // jobs would stay at 0 bytes for good.
  Transaction tx(db);
  for (const auto& [name, type] : ADDED_COLUMNS)
    if (!have.count(name)) db.exec((std::string("ALTER TABLE nesting_jobs ADD COLUMN ") + name + " " + type).c_str());
  // The bytes of the inputs stored before they were counted in their own column.
  if (!have.count("input_bytes"))
    db.exec(
        "UPDATE nesting_jobs SET input_bytes = (SELECT COALESCE(SUM(json_extract(value, '$.size_bytes')), 0) FROM "
        "json_each(nesting_jobs.inputs)) WHERE inputs <> '{}'");
  tx.commit();
}

// A job's hole review (every outline's points, megabytes for a large job) has a table of its own: the job's
// row is read and written on every step, poll and heartbeat, the review only by its routes and the attempt
// that waits for it. The row keeps what its record shows of the review.
void make_review_table(Db& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS nesting_job_reviews (job_id TEXT PRIMARY KEY, request_revision INTEGER NOT NULL, "
      "items TEXT NOT NULL, counts TEXT NOT NULL, geometry TEXT NOT NULL, decision TEXT NOT NULL DEFAULT '')");
  // Reviews of a folder written before were the row's hole_review column: moved out once, the column emptied.
  Transaction tx(db);
  // Copies first, empties last: this statement and the next both read hole_review, which the third
  // one clears. On later starts the column is empty, so none of the three matches a row.
  db.exec(
      "INSERT OR REPLACE INTO nesting_job_reviews (job_id, request_revision, items, counts, geometry, decision) "
      "SELECT job_id, COALESCE(json_extract(hole_review, '$.request_revision'), 0), "
      "COALESCE(json_extract(hole_review, '$.items'), '[]'), COALESCE(json_extract(hole_review, '$.counts'), '{}'), "
      "COALESCE(json_extract(hole_review, '$.geometry'), '{}'), COALESCE(json_extract(hole_review, '$.decision'), "
      "'') FROM nesting_jobs WHERE hole_review <> '' AND json_valid(hole_review)");
  db.exec(
      "UPDATE nesting_jobs SET review_revision = COALESCE(json_extract(hole_review, '$.request_revision'), 0), "
      "review_item_count = COALESCE(json_array_length(hole_review, '$.items'), 0) WHERE hole_review <> '' AND "
      "json_valid(hole_review)");
  db.exec("UPDATE nesting_jobs SET hole_review = '' WHERE hole_review <> ''");
  tx.commit();
}

// "?, ?, ?" for n values.
std::string placeholders(size_t n) {
  // Zero values give an empty text, which SQLite accepts inside IN () as a list that matches
  // nothing.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The statuses that hold their key's turn, as the database stores them.
const std::vector<std::string>& held_statuses() {
  // Built once, on the first call, and kept for the life of the process, so callers may hold the
  // reference. Since it follows common::is_active, a status added there is covered here, but the
  // literal list in the constructor's SELECT is not and needs its own change.
  static const std::vector<std::string> held = [] {
    std::vector<std::string> out;
    for (JobStatus s : common::kJobStatuses)
      if (common::is_active(s)) out.push_back(common::job_status_key(s));
    return out;
  }();
  return held;
}

// A temp of an atomic write or of the result bundle: "<name>.tmp", "<name>.<pid>.<n>.<hex>.tmp", or the
// ZIP library's "<name>.tmp.XXXXXX".
bool is_temp_name(const std::string& name) {
  // The length test covers both forms, so a file called just ".tmp" does not count. "plan.svg.tmp"
  // matches by its end and "bundle.zip.tmp.a1B2c3" by the part in its middle.
  return name.size() > 4 && (name.compare(name.size() - 4, 4, ".tmp") == 0 || name.find(".tmp.") != std::string::npos);
}

// Ends with a full stop because put_back_or_fail may append a second sentence to it.
const char* const LOST_WORKER = "The job's worker stopped before it finished.";

}  // namespace

// The fixed width makes text order equal time order, which list() relies on for created_at, and
// the first ten characters are the UTC day, which balance_of cuts out. Times are whole seconds, so
// two jobs can share one.
std::string utc_now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Must stay in step with is_job_id, which asks for eight digits of the UTC day and then 16
// lower-case hex digits.
std::string new_job_id() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  return std::string("DN-") + day + "-" + common::random_hex(8);
}

// The whole text has to match, not a part of it. A text that passes holds no slash and no dot, so
// it is a single plain folder name under jobs.
bool is_job_id(const std::string& text) {
  static const std::regex re("DN-[0-9]{8}-[0-9a-f]{16}");
  return std::regex_match(text, re);
}

// claim() calls this inside its write transaction and passes that connection, so the charge and
// the claim commit together or not at all. An empty result means the key cannot pay, and the job
// stays queued.
PayFn pay_from_keys() {
  return [](Db& db, const JobRow& r) { return charge_in(db, r.key_hash, r.tokens); };
}

// finish() calls this in its caller's transaction. r.paid is what the first claim recorded of the
// charge, split into allowance, balance and day, so the refund works from that record and not from
// the key's present state.
RefundFn refund_to_keys() {
  return [](Db& db, const JobRow& r) { refund_in(db, r.key_hash, r.paid); };
}

JobStore::~JobStore() = default;

JobStore::JobStore(fs::path data_dir, RefundFn refund) : data_dir_(std::move(data_dir)), refund_(std::move(refund)) {
  fs::create_directories(data_dir_ / "jobs");
  conns_ = std::make_unique<sql::Connections>(data_dir_ / "service.sqlite3");
  Db& db = conns_->get();
  // With a write-ahead log, readers see the last committed state while a write is under way, which
  // suits the reads here that take no lock.
  db.exec("PRAGMA journal_mode=WAL");
  db.exec(
      "CREATE TABLE IF NOT EXISTS nesting_jobs (job_id TEXT PRIMARY KEY, key_hash TEXT NOT NULL, request_id TEXT "
      "NOT NULL, body_sha256 TEXT NOT NULL, body TEXT NOT NULL, status TEXT NOT NULL, revision INTEGER NOT NULL, "
      "attempts INTEGER NOT NULL DEFAULT 0, max_attempts INTEGER NOT NULL, lease_until INTEGER NOT NULL DEFAULT 0, "
      "worker TEXT NOT NULL DEFAULT '', progress REAL NOT NULL DEFAULT 0, stage TEXT NOT NULL DEFAULT '', error TEXT "
      "NOT NULL DEFAULT '', cancel_reason TEXT NOT NULL DEFAULT '', inputs TEXT NOT NULL DEFAULT '{}', results TEXT "
      "NOT NULL DEFAULT '[]', hole_review TEXT NOT NULL DEFAULT '', tokens INTEGER NOT NULL DEFAULT 0, charged "
      "INTEGER NOT NULL DEFAULT 0, queued_seq INTEGER NOT NULL DEFAULT 0, snapshot_revision INTEGER NOT NULL "
      "DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, started_at TEXT NOT NULL DEFAULT '', "
      "finished_at TEXT NOT NULL DEFAULT '', UNIQUE (key_hash, request_id))");
  // These two calls keep this order, and both come before the indexes: the move of old reviews
  // fills review_revision and review_item_count, and an index below covers input_bytes, all of
  // which add_missing_columns creates.
  add_missing_columns(db);
  make_review_table(db);
  db.exec("CREATE INDEX IF NOT EXISTS nesting_jobs_by_status ON nesting_jobs (status, queued_seq)");
  db.exec("CREATE INDEX IF NOT EXISTS nesting_jobs_by_key ON nesting_jobs (key_hash, created_at)");
  // A key's jobs by status, and what their inputs hold: the room an upload has is summed from the index alone.
  db.exec("DROP INDEX IF EXISTS nesting_jobs_by_key_status");
  // held_job and held_input_bytes name this index with INDEXED BY, and SQLite refuses such a query
  // when the index is gone. Renaming it means changing them too.
  db.exec("CREATE INDEX IF NOT EXISTS nesting_jobs_by_key_held ON nesting_jobs (key_hash, status, input_bytes)");
  db.exec("CREATE INDEX IF NOT EXISTS nesting_jobs_by_seq ON nesting_jobs (queued_seq)");  // the next place
  // Holds queued jobs only, so it stays as small as the queue however many ended jobs the table
  // keeps. claim() names it with INDEXED BY, which works only while its queries also say status =
  // 'QUEUED'.
  db.exec(
      "CREATE INDEX IF NOT EXISTS nesting_jobs_queue ON nesting_jobs (key_hash, charged, queued_seq) WHERE status = "
      "'QUEUED'");
  // The jobs of a stopped service: a held one lost its worker, a requested cancel is done.
  std::vector<JobRow> changed;
  {
    Transaction tx(db);
    std::vector<JobRow> rows;
    {
      // The rows are collected before any is changed, since the loop below rewrites the very
      // status this query selects by.
      Stmt st(db, (std::string("SELECT ") + COLUMNS +
                   " FROM nesting_jobs WHERE status IN ('CLAIMED', "
                   "'PREPARING', 'NEEDS_HOLE_REVIEW', 'READY', 'RUNNING', "
                   "'EXPORTING', 'CANCEL_REQUESTED', 'RETRY_WAIT')")
                      .c_str());
      while (st.step()) rows.push_back(row_of(st));
    }
    // No listener can be set during construction, so these changes are not announced; they only
    // raise the revisions.
    for (JobRow& r : rows) {
      if (r.status == JobStatus::cancel_requested) {
        finish(db, r, JobStatus::cancelled);
        save(db, r);
      } else if (r.status == JobStatus::retry_wait) {
        // A job in RETRY_WAIT has already passed the check of its attempts, so it goes straight to
        // the queue.
        to_queue(db, r);
      } else {
        r = put_back_or_fail(db, r, LOST_WORKER);
      }
      changed.push_back(r);
    }
    tx.commit();
  }
  // What an attempt cut short had written of its results (a kill while EXPORTING) is no row's: the next
  // attempt writes them anew.
  for (const JobRow& r : changed) remove_unnamed_results(r);
  // Files of a job whose row never committed, and temps no write finished: this process owns the folder, so
  // no other writes them now.
  std::error_code ec;
  // Runs after the commit above and looks each folder name up in the table. A name without a row
  // is removed with all it holds, whether it is a job's folder or a stray file; a folder with a
  // row loses only its temps.
  for (const auto& entry : fs::directory_iterator(data_dir_ / "jobs", ec)) {
    const std::string id = entry.path().filename().string();
    if (!select_one(db, id))
      fs::remove_all(entry.path(), ec);
    else
      remove_temps(id);
  }
}

// Compares the direct entries of the job's results folder with the "_file" values of its row,
// written as "results/<name>". A job put back in the queue has an empty list, so its whole results
// folder is emptied. A missing folder only sets ec, and the loop does not run.
void JobStore::remove_unnamed_results(const JobRow& r) const {
  std::set<std::string> named;
  if (r.results.is_array())
    for (const auto& a : r.results)
      if (a.is_object() && a.contains("_file") && a["_file"].is_string()) named.insert(a["_file"].get<std::string>());
  std::error_code ec;
  // Collected first and deleted afterwards, because it is unspecified whether a directory walk
  // still shows entries removed while it runs.
  std::vector<fs::path> unnamed;
  for (const auto& entry : fs::directory_iterator(job_dir(r.job_id) / "results", ec))
    if (!named.count("results/" + entry.path().filename().string())) unnamed.push_back(entry.path());
  for (const fs::path& p : unnamed) fs::remove_all(p, ec);
}

// Call it only when nobody writes to the job's folder any more, at the start or once the job has
// ended, since it cannot tell a dead temp from one in use. The error_code forms keep the walk from
// throwing: an error ends it, and the temps found so far are still removed.
void JobStore::remove_temps(const std::string& job_id) const {
  std::error_code ec;
  std::vector<fs::path> temps;
  for (auto it = fs::recursive_directory_iterator(job_dir(job_id), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && is_temp_name(it->path().filename().string())) temps.push_back(it->path());
  for (const fs::path& p : temps) fs::remove(p, ec);
}

// An end other than COMPLETED gives a charged job's tokens back, once, in the caller's transaction.
void JobStore::finish(Db& db, JobRow& r, JobStatus status) {
  // Changes the copy of the row but does not save it: the caller saves afterwards, in the same
  // transaction as the refund and the deletion of the review. The error is left alone, so callers
  // set it themselves.
  r.status = status;
  r.worker.clear();
  r.lease_until_ms = 0;
  r.finished_at = utc_now_text();
  // An ended job is asked nothing more: its review's outlines leave the database.
  Stmt(db, "DELETE FROM nesting_job_reviews WHERE job_id = ?").bind(1, r.job_id).run();
  // refunded is stored with the row, so a second end cannot pay back twice. A job that was never
  // claimed has charged unset and nothing to return. The flag is set even when the store was built
  // without a refund function.
  if (status != JobStatus::completed && r.charged && !r.refunded) {
    if (refund_) refund_(db, r);
    r.refunded = true;
  }
}

void JobStore::set_listener(std::function<void(const JobRow&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// Call it without holding mutex_, which is not recursive. The listener is copied under the lock
// and called outside it, so it may call back into the store. Calls from two threads can arrive out
// of order; the row's revision tells which is newer.
void JobStore::notify(const std::vector<JobRow>& rows) const {
  std::function<void(const JobRow&)> l;
  {
    std::lock_guard lock(mutex_);
    l = listener_;
  }
  if (l)
    for (const JobRow& r : rows) l(r);
}

// RETRY_WAIT, then QUEUED while attempts are left; FAILED once they are spent.
JobRow JobStore::put_back_or_fail(Db& db, JobRow r, const std::string& why) {
  // Works on a copy and returns the row as saved, so callers must take the result. It needs the
  // caller's transaction, since the way back to the queue is two saves: a row at revision 5
  // becomes RETRY_WAIT at 6 and QUEUED at 7, and only the last is handed to the listener.
  r.worker.clear();
  r.lease_until_ms = 0;
  // claim() has already counted the attempt that just ended. With max_attempts 3, a loss during
  // the second attempt queues the job again (2 < 3), while one during the third fails it and
  // finish() returns the tokens.
  if (r.attempts >= r.max_attempts) {
    finish(db, r, JobStatus::failed);
    r.error =
        why + " No attempts are left (" + std::to_string(r.attempts) + " of " + std::to_string(r.max_attempts) + ").";
    save(db, r);
    return r;
  }
  r.status = JobStatus::retry_wait;
  // The reason stays readable while the job is queued; the next claim clears it.
  r.error = why;
  save(db, r);
  to_queue(db, r);
  return r;
}

// Repeating a request is harmless: the same key and request id give back the first job as
// replayed, or as conflict when the body differs. Neither case writes anything or tells the
// listener.
std::pair<JobStore::Created, JobRow> JobStore::create(const std::string& key_hash, const std::string& request_id,
                                                      const ordered_json& body, long long max_attempts,
                                                      long long tokens) {
  const std::string text = body.dump();
  // Key order does not make another body.
  const std::string digest = common::sha256_hex(nlohmann::json(body).dump());
  JobRow r;
  {
    std::lock_guard lock(mutex_);
    Db& db = conns_->get();
    // The search and the insert share one transaction, so two equal requests cannot both find
    // nothing. The table's UNIQUE (key_hash, request_id) holds the same rule in the database.
    Transaction tx(db);
    {
      Stmt st(db,
              (std::string("SELECT ") + COLUMNS + " FROM nesting_jobs WHERE key_hash = ? AND request_id = ?").c_str());
      st.bind(1, key_hash).bind(2, request_id);
      if (st.step()) {
        JobRow found = row_of(st);
        return {found.body_sha256 == digest ? Created::replayed : Created::conflict, found};
      }
    }
    r.job_id = new_job_id();
    r.key_hash = key_hash;
    r.request_id = request_id;
    r.body_sha256 = digest;
    r.body = body;
    r.status = JobStatus::created;
    r.revision = 1;
    r.max_attempts = max_attempts;
    r.tokens = tokens;
    r.created_at = r.updated_at = utc_now_text();
    // Columns not named here take the table's defaults, while the returned row keeps JobRow's
    // initial values. It is not read back, so the two have to agree.
    Stmt(db,
         "INSERT INTO nesting_jobs (job_id, key_hash, request_id, body_sha256, body, status, revision, max_attempts, "
         "tokens, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, r.job_id)
        .bind(2, key_hash)
        .bind(3, request_id)
        .bind(4, digest)
        .bind(5, text)
        .bind(6, std::string(common::job_status_key(r.status)))
        .bind(7, r.revision)
        .bind(8, max_attempts)
        .bind(9, tokens)
        .bind(10, r.created_at)
        .bind(11, r.updated_at)
        .run();
    tx.commit();
  }
  notify({r});
  return {Created::created, r};
}

void JobStore::open_connection() const {
  // A read opens the journal's files too.
  Stmt(conns_->get(), "SELECT count(*) FROM sqlite_master").step();
}

// Another key's job is answered just like one that does not exist, so a caller learns nothing
// about it.
std::optional<JobRow> JobStore::get(const std::string& key_hash, const std::string& job_id) const {
  auto r = get_any(job_id);
  if (!r || r->key_hash != key_hash) return std::nullopt;
  return r;
}

std::optional<JobRow> JobStore::get_any(const std::string& job_id) const {
  Db& db = conns_->get();
  return select_one(db, job_id);
}

std::vector<JobRow> JobStore::list(const std::string& key_hash, const std::optional<JobStatus>& status,
                                   long long limit) const {
  Db& db = conns_->get();
  std::string q = std::string("SELECT ") + COLUMNS + " FROM nesting_jobs WHERE key_hash = ?";
  if (status) q += " AND status = ?";
  // created_at has whole seconds only, so rowid puts jobs made within one second in order, newest
  // first. SQLite takes a negative limit as no limit.
  q += " ORDER BY created_at DESC, rowid DESC LIMIT ?";
  Stmt st(db, q.c_str());
  int i = 1;
  st.bind(i++, key_hash);
  if (status) st.bind(i++, std::string(common::job_status_key(*status)));
  st.bind(i, limit);
  std::vector<JobRow> out;
  while (st.step()) out.push_back(row_of(st));
  return out;
}

std::vector<JobRow> JobStore::in_status(const std::vector<JobStatus>& statuses) const {
  Db& db = conns_->get();
  std::vector<JobRow> out;
  Stmt st(db, std::string("SELECT ") + COLUMNS + " FROM nesting_jobs WHERE status IN (" +
                  placeholders(statuses.size()) + ") ORDER BY queued_seq, rowid");
  for (size_t i = 0; i < statuses.size(); ++i)
    st.bind(static_cast<int>(i + 1), std::string(common::job_status_key(statuses[i])));
  while (st.step()) out.push_back(row_of(st));
  return out;
}

// Holds only statuses that some job has now; a caller must read a missing one as zero.
std::map<std::string, long long> JobStore::status_counts() const {
  Db& db = conns_->get();
  std::map<std::string, long long> out;
  Stmt st(db, "SELECT status, COUNT(*) FROM nesting_jobs GROUP BY status");
  while (st.step()) out[st.text(0)] = st.i64(1);
  return out;
}

// Finds the job that keeps the key's other jobs waiting. The comparison with NEEDS_HOLE_REVIEW is
// 1 or 0 in SQLite, so sorting it downwards puts a job that waits for the client's own decision
// before any other, and the earliest queue place decides the rest.
std::optional<std::pair<std::string, std::string>> JobStore::held_job(const std::string& key_hash) const {
  Db& db = conns_->get();
  const auto& held = held_statuses();
  Stmt st(db,
          "SELECT job_id, status FROM nesting_jobs INDEXED BY nesting_jobs_by_key_held WHERE key_hash = ? AND "
          "status IN (" +
              placeholders(held.size()) + ") ORDER BY status = 'NEEDS_HOLE_REVIEW' DESC, queued_seq LIMIT 1");
  st.bind(1, key_hash);
  for (size_t i = 0; i < held.size(); ++i) st.bind(static_cast<int>(i + 2), held[i]);
  if (!st.step()) return std::nullopt;
  return std::make_pair(st.text(0), st.text(1));
}

// Takes the excepted job's bytes off the key's total. With open jobs of 500 and 300 bytes, leaving
// out the second gives 800 - 300 = 500. The second sum repeats the key and status tests, so an id
// that is unknown, ended or another key's subtracts 0.
long long JobStore::held_input_bytes(const std::string& key_hash, const std::string& except_job_id) const {
  Db& db = conns_->get();
  // The key's sum is read from its index entries alone; the one job left out is one lookup.
  Stmt st(db,
          "SELECT (SELECT COALESCE(SUM(input_bytes), 0) FROM nesting_jobs INDEXED BY nesting_jobs_by_key_held WHERE "
          "key_hash = ?1 AND status NOT IN ('COMPLETED', 'CANCELLED', 'FAILED')) - (SELECT COALESCE(SUM(input_bytes), "
          "0) FROM nesting_jobs WHERE job_id = ?2 AND key_hash = ?1 AND status NOT IN ('COMPLETED', 'CANCELLED', "
          "'FAILED'))");
  st.bind(1, key_hash).bind(2, except_job_id);
  st.step();
  return st.i64(0);
}

fs::path JobStore::job_dir(const std::string& job_id) const { return data_dir_ / "jobs" / job_id; }

void JobStore::write_job_file(const std::string& job_id, const std::string& relative, const std::string& bytes) const {
  const fs::path target = job_dir(job_id) / relative;
  fs::create_directories(target.parent_path());
  common::write_file_atomic(target, bytes, true);
}

namespace {

// Who asks for a change of a job: a client by its key, the worker that holds it, or anyone (the step decides).
struct JobOwner {
  // Holds pointers to the caller's strings, not copies, so an owner must not outlive the call it
  // is made for.
  const std::string* key_hash = nullptr;
  const std::string* worker = nullptr;
  // A key is checked first and alone. A worker's name stops matching once its job is put back or
  // ended, because the row's worker is cleared then; that is how late calls from a worker that
  // lost its job come to nothing.
  bool holds(const JobRow& r) const {
    if (key_hash) return r.key_hash == *key_hash;
    return !worker || r.worker == *worker;
  }
};
JobOwner by_key(const std::string& key_hash) { return {&key_hash, nullptr}; }
JobOwner by_worker(const std::string& worker) { return {nullptr, &worker}; }
constexpr JobOwner ANYONE{};

enum class InTransaction { no, yes };

// The job's row under the store's lock on this thread's connection (in one write transaction when asked, which
// commits once `step` has returned), handed to `step` when `owner` holds it; none when the row is missing or
// someone else's.
template <class Step>
auto with_owned_job(std::mutex& mutex, sql::Connections& conns, const std::string& job_id, const JobOwner& owner,
                    InTransaction transaction, Step&& step)
    -> std::optional<decltype(step(std::declval<Db&>(), std::declval<JobRow&>()))> {
  // The lock is taken before the transaction and, being declared first, released after it. The
  // listener must therefore be told by the caller once this has returned.
  std::lock_guard lock(mutex);
  Db& db = conns.get();
  std::optional<Transaction> tx;
  // Begun before the row is read, so what `step` decides from the row still holds when it writes.
  if (transaction == InTransaction::yes) tx.emplace(db);
  std::optional<JobRow> found = select_one(db, job_id);
  if (!found || !owner.holds(*found)) return std::nullopt;
  // A step that refuses, for instance by returning false, still reaches the commit, so it must do
  // so before writing anything.
  auto out = step(db, *found);
  if (tx) tx->commit();
  return out;
}

}  // namespace

// Inputs are stored once. The same files sent again get `same`, even after the job has ended, so a
// repeated upload does no harm; other files get `conflict`, or `terminal` on an ended job.
std::pair<JobStore::Stored, JobRow> JobStore::store_inputs(const std::string& key_hash, const std::string& job_id,
                                                           const std::vector<InputFile>& files, bool enqueue) {
  ordered_json wanted = ordered_json::object();
  for (const InputFile& f : files)
    wanted[f.kind] = {
        {"filename", f.filename}, {"size_bytes", f.bytes.size()}, {"sha256", common::sha256_hex(f.bytes)}};
  JobRow r;
  // The row is read in the write transaction: another process on the folder cannot store between.
  const std::optional<Stored> stored =
      with_owned_job(mutex_, *conns_, job_id, by_key(key_hash), InTransaction::yes, [&](Db& db, JobRow& found) {
        r = found;
        if (!r.inputs.empty()) {
          // Equal means the same number of kinds, each with the same hash and size. The filename
          // is not compared, so a renamed copy counts as the same upload.
          bool same = wanted.size() == r.inputs.size();
          for (const auto& [kind, meta] : wanted.items())
            if (!r.inputs.contains(kind) || r.inputs[kind]["sha256"] != meta["sha256"] ||
                r.inputs[kind]["size_bytes"] != meta["size_bytes"])
              same = false;
          if (same) return Stored::same;
          return common::is_terminal(r.status) ? Stored::terminal : Stored::conflict;
        }
        if (common::is_terminal(r.status)) return Stored::terminal;
        // Files first, synced and renamed; the row that names them commits after (a start sweeps files no row
        // names).
        for (const InputFile& f : files) write_job_file(job_id, "inputs/" + f.kind, f.bytes);
        r.inputs = wanted;
        r.status = JobStatus::uploading;
        save(db, r);
        // input_bytes is not among the columns save() writes, so it gets its own UPDATE in the
        // same transaction; held_input_bytes sums it.
        long long bytes = 0;
        for (const InputFile& f : files) bytes += static_cast<long long>(f.bytes.size());
        Stmt(db, "UPDATE nesting_jobs SET input_bytes = ? WHERE job_id = ?").bind(1, bytes).bind(2, job_id).run();
        // A second save: a new job at revision 1 goes to 2 as UPLOADING and to 3 as QUEUED. Both
        // commit at once, so readers and the listener meet only the queued row.
        if (enqueue) to_queue(db, r);
        return Stored::stored;
      });
  if (!stored) return {Stored::missing, {}};
  if (*stored == Stored::stored) notify({r});
  return {*stored, r};
}

// May be called again without moving the job: once it has a place, or a worker, the answer is
// `already` and its queue number stays.
std::pair<JobStore::Enqueued, JobRow> JobStore::enqueue(const std::string& key_hash, const std::string& job_id) {
  JobRow r;
  const std::optional<Enqueued> enqueued =
      with_owned_job(mutex_, *conns_, job_id, by_key(key_hash), InTransaction::no, [&](Db& db, JobRow& found) {
        r = found;
        if (common::is_terminal(r.status)) return Enqueued::terminal;
        if (r.inputs.empty()) return Enqueued::no_inputs;
        if (r.status != JobStatus::uploading && r.status != JobStatus::created) return Enqueued::already;
        to_queue(db, r);
        return Enqueued::queued;
      });
  if (!enqueued) return {Enqueued::missing, {}};
  if (*enqueued == Enqueued::queued) notify({r});
  return {*enqueued, r};
}

// None means the job is missing or another key's. A job already ended or already asked to cancel
// comes back unchanged, with its first reason kept. `ended` is true only when this very call ended
// the job, not when it found it ended.
std::optional<JobRow> JobStore::cancel(const std::string& key_hash, const std::string& job_id,
                                       const std::string& reason, bool* ended) {
  JobRow r;
  if (ended) *ended = false;
  const std::optional<bool> changed =
      with_owned_job(mutex_, *conns_, job_id, by_key(key_hash), InTransaction::yes, [&](Db& db, JobRow& found) {
        r = found;
        if (common::is_terminal(r.status) || r.status == JobStatus::cancel_requested) return false;
        r.cancel_reason = reason;
        // A held job is only marked, since its worker is still at work on it and learns of the
        // request from heartbeat(). A job nobody holds ends here, with its refund, in the same
        // transaction.
        if (common::is_active(r.status)) {
          r.status = JobStatus::cancel_requested;
        } else {
          finish(db, r, JobStatus::cancelled);
          if (ended) *ended = true;
        }
        save(db, r);
        return true;
      });
  if (!changed) return std::nullopt;
  if (!*changed) return r;
  // Only for a job that ended here; under a mere request the worker may still be writing its
  // temps.
  if (ended && *ended) remove_temps(r.job_id);
  notify({r});
  return r;
}

namespace {

// Limits the memory that remembered keys take. Past it a key is just not remembered, and the next
// claim tries its payment again.
constexpr size_t MAX_UNPAID_KEYS = 256;

// What decides whether a key can pay: its row of the ledger and the day; "" when it cannot be read.
std::string balance_of(Db& db, const std::string& key_hash) {
  // The text is only compared for equality, never read back. It ends with today's UTC day, so it
  // changes at midnight even if the ledger row does not. An empty text differs from every
  // remembered one, so claim() forgets a key whose row cannot be read.
  try {
    Stmt st(db, "SELECT tokens, daily_limit, used_day, used_today FROM service_keys WHERE key_hash = ?");
    st.bind(1, key_hash);
    if (!st.step()) return "";
    return std::to_string(st.i64(0)) + "/" + std::to_string(st.i64(1)) + "/" + st.text(2) + "/" +
           std::to_string(st.i64(3)) + "/" + utc_now_text().substr(0, 10);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

// Works in three steps within one transaction: take back jobs whose lease ran out, find the oldest
// queued job whose key holds nothing and can pay, then mark it claimed. Returns none when no job
// fits, though leases taken back are still committed and announced.
std::optional<JobRow> JobStore::claim(const std::string& worker, std::chrono::milliseconds lease, const PayFn& pay) {
  std::vector<JobRow> changed;
  std::optional<JobRow> claimed;
  {
    std::lock_guard lock(mutex_);
    Db& db = conns_->get();
    // One write transaction from the reading to the claim and its charge: another process's worker waits
    // for it, so no two workers ever take one job, and a kill leaves either both or neither.
    Transaction tx(db);
    const long long now = now_ms();
    const auto& held = held_statuses();
    // Held jobs whose lease ran out: their worker is gone.
    std::vector<JobRow> expired;
    {
      Stmt st(db, std::string("SELECT ") + COLUMNS + " FROM nesting_jobs WHERE status IN (" +
                      placeholders(held.size()) + ") AND lease_until < ?");
      // A lease that ends exactly now is still good; only an earlier one counts as run out.
      for (size_t i = 0; i < held.size(); ++i) st.bind(static_cast<int>(i + 1), held[i]);
      st.bind(static_cast<int>(held.size() + 1), now);
      while (st.step()) expired.push_back(row_of(st));
    }
    // Done before the search, so a key freed here can have a job claimed in this same call,
    // perhaps the very one just put back.
    for (JobRow& r : expired) {
      if (r.status == JobStatus::cancel_requested) {
        finish(db, r, JobStatus::cancelled);
        save(db, r);
      } else {
        r = put_back_or_fail(db, r, LOST_WORKER);
      }
      changed.push_back(r);
    }
    // The first queued job of a key with no job held, one row at a time. A key that could not pay stays out
    // of the look until its balance (or the day, which renews its allowance) changes: an idle service does
    // not read a queue of jobs nobody can pay for again and again.
    for (auto it = unpaid_.begin(); it != unpaid_.end();)
      it = balance_of(db, it->first) == it->second ? std::next(it) : unpaid_.erase(it);
    std::vector<std::string> unpaid;
    for (const auto& [key, balance] : unpaid_) unpaid.push_back(key);
    // Each round ends in a claim, finds nothing, or bars one more key's uncharged jobs, so the
    // loop ends. Say key A has an uncharged job at place 4 and a charged one at 9, and key B an
    // uncharged one at 6. If A cannot pay, round one drops 4 and round two takes 6; if B cannot
    // pay either, round three takes 9.
    for (;;) {
      // The head of each queued key (its first charged job and, if it can pay, its first uncharged one) is one
      // seek in the queue's own index; the oldest head of a key with nothing held is the claim. The keys are
      // walked one seek each, so the look costs the number of queued keys, not of queued jobs.
      std::string sql =
          "WITH RECURSIVE queued_keys(key) AS (SELECT MIN(key_hash) FROM nesting_jobs INDEXED BY nesting_jobs_queue "
          "WHERE status = 'QUEUED' UNION ALL SELECT (SELECT MIN(key_hash) FROM nesting_jobs INDEXED BY "
          "nesting_jobs_queue WHERE status = 'QUEUED' AND key_hash > queued_keys.key) FROM queued_keys WHERE "
          "queued_keys.key IS NOT NULL), "
          "free_keys(key) AS (SELECT key FROM queued_keys WHERE key IS NOT NULL AND key NOT IN (SELECT key_hash FROM "
          "nesting_jobs INDEXED BY nesting_jobs_by_status WHERE status IN (" +
          placeholders(held.size()) +
          "))), "
          "heads(key, charged) AS (SELECT key, 1 FROM free_keys UNION ALL SELECT key, 0 FROM free_keys";
      // Only uncharged heads are barred. A job put back after an attempt is already paid for, so
      // it can run even when its key has nothing left.
      if (!unpaid.empty()) sql += " WHERE key NOT IN (" + placeholders(unpaid.size()) + ")";
      sql +=
          "), "
          "head_rows(id) AS (SELECT (SELECT rowid FROM nesting_jobs INDEXED BY nesting_jobs_queue WHERE status = "
          "'QUEUED' AND key_hash = heads.key AND charged = heads.charged ORDER BY queued_seq LIMIT 1) FROM heads) ";
      sql += std::string("SELECT ") + COLUMNS +
             " FROM head_rows JOIN nesting_jobs ON nesting_jobs.rowid = head_rows.id ORDER BY queued_seq, "
             "nesting_jobs.rowid LIMIT 1";
      std::optional<JobRow> found;
      {
        // The values are bound in the order their marks appear in the text: the held statuses
        // first, then the unpaid keys, and these only when the clause was added.
        Stmt st(db, sql);
        int at = 1;
        for (const auto& h : held) st.bind(at++, h);
        for (const auto& k : unpaid) st.bind(at++, k);
        if (st.step()) found = row_of(st);
      }
      if (!found) break;
      JobRow r = std::move(*found);
      // Paid once per job, at its first claim; a key that cannot pay keeps its job queued.
      if (!r.charged) {
        const std::optional<Payment> paid = pay(db, r);
        if (!paid) {
          unpaid.push_back(r.key_hash);
          // `unpaid` bars the key for this call, unpaid_ for later calls until its balance text
          // changes. An empty text is not kept, as there would be nothing to compare it with.
          if (unpaid_.size() < MAX_UNPAID_KEYS)
            if (std::string balance = balance_of(db, r.key_hash); !balance.empty()) unpaid_[r.key_hash] = balance;
          continue;
        }
        r.charged = true;
        r.paid = *paid;
      }
      r.status = JobStatus::claimed;
      // Counted at the claim, not at the end, so an attempt whose process dies still uses one up
      // and a job that kills its worker cannot run for ever.
      r.attempts += 1;
      r.worker = worker;
      r.lease_until_ms = now + lease.count();
      r.progress = 0.0;
      r.error.clear();
      // The parts placed are counted anew for every attempt.
      r.placed_count = -1;
      r.unplaced_count = -1;
      if (r.started_at.empty()) r.started_at = utc_now_text();
      save(db, r);
      claimed = r;
      break;
    }
    // Reached without a claim as well, so that the jobs taken back above are kept.
    tx.commit();
    if (claimed) changed.push_back(*claimed);
  }
  for (const JobRow& r : changed)
    if (common::is_terminal(r.status)) remove_temps(r.job_id);
  notify(changed);
  return claimed;
}

// Returns true when the worker should stop for a cancel. A job taken over by another worker
// returns false and shows only in `lost`, so a caller has to look at both.
bool JobStore::heartbeat(const std::string& job_id, const std::string& worker, std::chrono::milliseconds lease,
                         bool* lost) {
  std::lock_guard lock(mutex_);
  Db& db = conns_->get();
  auto r = select_one(db, job_id);
  // The name alone is not enough: the status must also be one in which a worker holds the job.
  const bool mine = r && r->worker == worker && common::is_active(r->status);
  if (lost) *lost = !mine;
  if (!mine) return r && (r->status == JobStatus::cancelled || r->status == JobStatus::cancel_requested);
  // The lease alone is no change a client sees: the revision stays.
  Stmt(db, "UPDATE nesting_jobs SET lease_until = ? WHERE job_id = ?")
      .bind(1, now_ms() + lease.count())
      .bind(2, job_id)
      .run();
  return r->status == JobStatus::cancel_requested;
}

void JobStore::advance(const std::string& job_id, const std::string& worker, JobStatus status, double progress,
                       const std::string& stage) {
  JobRow r;
  const bool held =
      with_owned_job(mutex_, *conns_, job_id, by_worker(worker), InTransaction::no, [&](Db& db, JobRow& found) {
        r = found;
        // A cancel request is never overwritten by the worker's next step; the progress and stage
        // are still recorded under it.
        if (r.status != JobStatus::cancel_requested) r.status = status;
        r.progress = std::clamp(progress, 0.0, 1.0);
        // An empty stage keeps the one before it, so a caller can report progress alone.
        if (!stage.empty()) r.stage = stage;
        save(db, r);
        return true;
      }).has_value();
  if (held) notify({r});
}

// Returns the new snapshot's number, or 0 when the worker no longer holds the job. The numbers run
// on across attempts, since claim() does not reset them; snapshot_attempt tells which attempt a
// snapshot belongs to.
long long JobStore::publish_snapshot(const std::string& job_id, const std::string& worker, long long placed,
                                     long long unplaced) {
  JobRow r;
  const bool held =
      with_owned_job(mutex_, *conns_, job_id, by_worker(worker), InTransaction::no, [&](Db& db, JobRow& found) {
        r = found;
        r.snapshot_revision += 1;
        r.snapshot_attempt = r.attempts;
        r.placed_count = placed;
        r.unplaced_count = unplaced;
        save(db, r);
        return true;
      }).has_value();
  if (!held) return 0;
  notify({r});
  return r.snapshot_revision;
}

void JobStore::open_hole_review(const std::string& job_id, const std::string& worker, ordered_json request) {
  JobRow r;
  // The record is written once here; the row that announces it commits with it.
  const std::optional<bool> opened =
      with_owned_job(mutex_, *conns_, job_id, by_worker(worker), InTransaction::yes, [&](Db& db, JobRow& found) {
        r = found;
        if (r.status == JobStatus::cancel_requested) return false;
        r.status = JobStatus::needs_hole_review;
        // The revision save() is about to give: a row at 7 gets review_revision 8 and is then
        // saved as 8. No other save may come between, or the two would part.
        r.review_revision = r.revision + 1;
        const ordered_json& items = request["items"];
        r.review_item_count = items.is_array() ? static_cast<long long>(items.size()) : 0;
        // Replaces a review left by an earlier attempt and clears its decision, so an old answer
        // cannot be taken for one to this request.
        Stmt(db,
             "INSERT OR REPLACE INTO nesting_job_reviews (job_id, request_revision, items, counts, geometry, decision) "
             "VALUES (?, ?, ?, ?, ?, '')")
            .bind(1, job_id)
            .bind(2, r.review_revision)
            .bind(3, items.is_array() ? items.dump() : std::string("[]"))
            .bind(4, request.value("counts", ordered_json::object()).dump())
            .bind(5, request.value("geometry", ordered_json::object()).dump())
            .run();
        save(db, r);
        return true;
      });
  if (opened.value_or(false)) notify({r});
}

// Reads and parses only the part asked for, because the geometry can be large; the other fields of
// the result keep their initial values.
std::optional<HoleReview> JobStore::hole_review(const std::string& job_id, ReviewPart part) const {
  Db& db = conns_->get();
  Stmt st(db, part == ReviewPart::items
                  ? "SELECT request_revision, items, counts FROM nesting_job_reviews WHERE job_id = ?"
                  : "SELECT request_revision, geometry FROM nesting_job_reviews WHERE job_id = ?");
  st.bind(1, job_id);
  review_reads_.fetch_add(1);
  if (!st.step()) return std::nullopt;
  HoleReview out;
  out.request_revision = st.i64(0);
  if (part == ReviewPart::items) {
    out.items = ordered_json::parse(st.text(1));
    out.counts = ordered_json::parse(st.text(2));
  } else {
    out.geometry = ordered_json::parse(st.text(1));
  }
  return out;
}

// None stands both for no review and for one not yet decided, so a worker that waits has to look
// at the job's status to tell a cancel from a delay.
std::optional<ordered_json> JobStore::hole_review_decision(const std::string& job_id) const {
  Db& db = conns_->get();
  Stmt st(db, "SELECT decision FROM nesting_job_reviews WHERE job_id = ?");
  st.bind(1, job_id);
  review_reads_.fetch_add(1);
  if (!st.step()) return std::nullopt;
  const std::string text = st.text(0);
  if (text.empty()) return std::nullopt;
  return ordered_json::parse(text);
}

std::pair<JobStore::Reviewed, JobRow> JobStore::decide_hole_review(const std::string& key_hash,
                                                                   const std::string& job_id,
                                                                   long long request_revision, ordered_json decision) {
  JobRow r;
  const std::optional<Reviewed> reviewed =
      with_owned_job(mutex_, *conns_, job_id, by_key(key_hash), InTransaction::yes, [&](Db& db, JobRow& found) {
        r = found;
        // The first accepted decision moves the job to READY, so a second one ends up here as
        // not_waiting.
        if (r.status != JobStatus::needs_hole_review || r.review_revision == 0) return Reviewed::not_waiting;
        // Keeps a client that answers an older request from deciding the one now open.
        if (r.review_revision != request_revision) return Reviewed::wrong_revision;
        Stmt(db, "UPDATE nesting_job_reviews SET decision = ? WHERE job_id = ? AND request_revision = ?")
            .bind(1, decision.dump())
            .bind(2, job_id)
            .bind(3, request_revision)
            .run();
        // The decision and READY commit together, so a worker that sees READY finds the decision.
        // The worker and its lease are left as they are: the same attempt goes on.
        r.status = JobStatus::ready;
        save(db, r);
        return Reviewed::accepted;
      });
  if (!reviewed) return {Reviewed::missing, {}};
  if (*reviewed == Reviewed::accepted) notify({r});
  return {*reviewed, r};
}

JobRow JobStore::complete(const std::string& job_id, const std::string& worker, const std::string& status,
                          const std::string& error, ordered_json results, long long placed, long long unplaced) {
  JobRow r;
  // Any row is answered: a worker that lost the job gets the row as it stands.
  const std::optional<bool> changed =
      with_owned_job(mutex_, *conns_, job_id, ANYONE, InTransaction::yes, [&](Db& db, JobRow& found) {
        r = found;
        // A worker whose lease ran out may report after the job went to someone else or ended. Its
        // report changes nothing, and its results are dropped.
        if (r.worker != worker || common::is_terminal(r.status)) return false;
        if (status == "RETRY_WAIT") {
          r = put_back_or_fail(db, r, error);
        } else if (status == "DISK_FULL" || status == "STOPPED") {
          r.worker.clear();
          r.lease_until_ms = 0;
          // The claim's count is taken back, as the attempt did not fail by the job's own doing: 2
          // becomes 1, and the next claim makes it 2 again. charged stays set, so the job is not
          // paid for twice.
          r.attempts = std::max<long long>(0, r.attempts - 1);
          if (status == "DISK_FULL") r.error = error;
          to_queue(db, r);
        } else if (status == "COMPLETED" && r.status == JobStatus::cancel_requested) {
          // The cancel was accepted before the results were recorded: it wins, and the charge goes back.
          finish(db, r, JobStatus::cancelled);
          save(db, r);
        } else {
          finish(db, r, common::job_status_of(status));
          r.error = error;
          if (status == "COMPLETED") {
            r.results = std::move(results);
            r.progress = 1.0;
            // A negative count means the caller has none, and the numbers of the last published
            // snapshot stay.
            if (placed >= 0) {
              r.placed_count = placed;
              r.unplaced_count = unplaced;
            }
          }
          save(db, r);
        }
        return true;
      });
  // An unknown job gives a default row, which a caller can tell by its empty job_id.
  if (!changed) return {};
  if (!*changed) return r;
  if (common::is_terminal(r.status)) remove_temps(r.job_id);
  notify({r});
  return r;
}

}  // namespace movra::service
