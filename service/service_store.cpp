#include "service/service_store.hpp"

#include "service/sqlite_db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/numtext.hpp"
#include "common/sha256.hpp"

namespace movra::service {
namespace {

namespace fs = std::filesystem;

using sql::Db;
using sql::Stmt;
using sql::Transaction;

constexpr size_t MAX_KNOWN_KEYS = 4096;

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string utc_day() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS service_keys (
  key_hash TEXT PRIMARY KEY,
  tier TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  tokens INTEGER NOT NULL DEFAULT 0,
  daily_limit INTEGER NOT NULL DEFAULT 0,
  used_day TEXT NOT NULL DEFAULT '',
  used_today INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS key_hwids (
  key_hash TEXT NOT NULL,
  hwid TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (key_hash, hwid)
);
CREATE TABLE IF NOT EXISTS sync_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key_hash TEXT NOT NULL,
  data BLOB NOT NULL,
  queued_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sync_images_by_key ON sync_images (key_hash, id);
CREATE TABLE IF NOT EXISTS update_packages (
  version TEXT PRIMARY KEY,
  sha256 TEXT NOT NULL,
  file_name TEXT NOT NULL,
  size INTEGER NOT NULL,
  published_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS update_channel (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  min_required_version TEXT NOT NULL
);
INSERT OR IGNORE INTO update_channel (id, min_required_version) VALUES (1, '0.0');
CREATE TABLE IF NOT EXISTS pending_charges (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key_hash TEXT NOT NULL,
  used_day TEXT NOT NULL,
  from_daily INTEGER NOT NULL,
  from_tokens INTEGER NOT NULL,
  charged_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS key_marks_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL
);
INSERT OR IGNORE INTO key_marks_version (id, version) VALUES (1, 0);
)SQL";

// Columns added to service_keys since its first version: a key's strength and what the request log finds it by.
// NULL in a row stored before them.
const char* const KEY_MEASURE_COLUMNS[][2] = {
    {"key_length", "INTEGER"}, {"key_bits", "REAL"}, {"key_print", "INTEGER"}, {"key_folded_hash", "TEXT"}};

void add_missing_columns(Db& db) {
  std::set<std::string> have;
  {
    Stmt st(db, "PRAGMA table_info(service_keys)");
    while (st.step()) have.insert(st.text(1));
  }
  for (const auto& [name, type] : KEY_MEASURE_COLUMNS)
    if (!have.count(name)) db.exec(("ALTER TABLE service_keys ADD COLUMN " + std::string(name) + " " + type).c_str());
}

// The modification times and sizes of the database and its log: any commit, from any process, changes one.
std::vector<long long> file_stamp(const fs::path& db_path) {
  std::vector<long long> out;
  for (const fs::path& p : {db_path, fs::path(db_path.string() + "-wal")}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0)
      out.insert(out.end(), {static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
                             static_cast<long long>(st.st_size)});
    else
      out.insert(out.end(), {-1, -1, -1});
  }
  return out;
}

double version_number(const std::string& text) {
  double v = 0.0;
  return common::parse_double(text, v) ? v : 0.0;
}

}  // namespace

bool is_update_version(const std::string& text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (text.size() > 32 || !digits()) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  ++i;
  return digits() && i == text.size();
}

std::string ServiceStore::key_hash(const std::string& key) { return common::sha256_hex(key); }

ServiceStore::ServiceStore(fs::path data_dir) : data_dir_(std::move(data_dir)) {
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  if (ec) throw StoreError("cannot create data folder " + data_dir_.string() + ": " + ec.message());
  fs::permissions(data_dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  conns_ = std::make_unique<sql::Connections>(db_path());
  Db& db = conns_->get();
  // SQLite gives its -wal and -shm files the database file's mode.
  fs::permissions(db_path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  db.exec("PRAGMA journal_mode=WAL");
  try {
    db.exec(SCHEMA);
    Transaction tx(db);
    add_missing_columns(db);
    tx.commit();
  } catch (const DiskFull&) {
    // Started on a full disk: what an earlier start made is read; writes answer that the disk is full.
  }
}

ServiceStore::~ServiceStore() {
  {
    std::lock_guard lock(seen_mutex_);
    seen_stop_ = true;
  }
  seen_cv_.notify_all();
  if (seen_flusher_.joinable()) seen_flusher_.join();
  try {
    flush_seen();
  } catch (const std::exception&) {
    // Bookkeeping only: the counts of the last few seconds are lost.
  }
}

void ServiceStore::upsert_key(const std::string& key, const KeyUpdate& u) {
  if (key.empty()) throw StoreError("a service key must not be empty");
  Db& db = conns_->get();
  Transaction tx(db);
  const std::string h = key_hash(key);
  const long long now = now_seconds();
  Stmt ins(db,
           "INSERT OR IGNORE INTO service_keys (key_hash, tier, tokens, daily_limit, created_at, updated_at) "
           "VALUES (?, ?, 0, ?, ?, ?)");
  ins.bind(1, h).bind(2, std::string(DEFAULT_TIER)).bind(3, DEFAULT_DAILY_LIMIT).bind(4, now).bind(5, now).run();
  if (u.tier) Stmt(db, "UPDATE service_keys SET tier = ? WHERE key_hash = ?").bind(1, *u.tier).bind(2, h).run();
  if (u.tokens) Stmt(db, "UPDATE service_keys SET tokens = ? WHERE key_hash = ?").bind(1, *u.tokens).bind(2, h).run();
  if (u.daily_limit)
    Stmt(db, "UPDATE service_keys SET daily_limit = ? WHERE key_hash = ?").bind(1, *u.daily_limit).bind(2, h).run();
  if (u.enabled)
    Stmt(db, "UPDATE service_keys SET enabled = ? WHERE key_hash = ?")
        .bind(1, static_cast<long long>(*u.enabled ? 1 : 0))
        .bind(2, h)
        .run();
  Stmt(db, "UPDATE service_keys SET updated_at = ? WHERE key_hash = ?").bind(1, now).bind(2, h).run();
  write_marks(db, key);
  tx.commit();
  ++key_changes_;
}

// Inside the caller's transaction; a row that has its marks keeps them.
void ServiceStore::write_marks(Db& db, const std::string& key) const {
  const std::string f = folded(key);
  Stmt(db,
       "UPDATE service_keys SET key_length = ?, key_bits = ?, key_print = ?, key_folded_hash = ? "
       "WHERE key_hash = ? AND key_length IS NULL")
      .bind(1, static_cast<long long>(key.size()))
      .bind(2, key_strength(key).bits)
      .bind(3, static_cast<long long>(key_print(f)))
      .bind(4, common::sha256_hex(f))
      .bind(5, key_hash(key))
      .run();
  if (sqlite3_changes(db.get()) > 0) Stmt(db, "UPDATE key_marks_version SET version = version + 1 WHERE id = 1").run();
}

void ServiceStore::measure_key(const std::string& key) {
  Db& db = conns_->get();
  Transaction tx(db);
  write_marks(db, key);
  tx.commit();
  ++key_changes_;
}

KeyCensus ServiceStore::key_census() const {
  Stmt st(conns_->get(),
          "SELECT count(*), coalesce(sum(key_length IS NOT NULL AND key_bits < ?), 0), "
          "coalesce(sum(key_length IS NULL), 0) FROM service_keys");
  st.bind(1, MIN_KEY_BITS);
  KeyCensus c;
  if (st.step()) {
    c.keys = st.i64(0);
    c.below_rule = st.i64(1);
    c.unmeasured = st.i64(2);
  }
  return c;
}

std::shared_ptr<const KeyMarks> ServiceStore::key_marks() const {
  // Stamped before reading: a commit that lands while the marks are read shows at the next call. The files may
  // change before a commit can be read, so marks read then are trusted for KEY_COPY_AGE only.
  std::vector<long long> stamp = file_stamp(db_path());
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(marks_mutex_);
  if (marks_ && stamp == marks_stamp_ && now - marks_checked_at_ < KEY_COPY_AGE) return marks_;
  marks_checked_at_ = now;
  Db& db = conns_->get();
  long long version = 0;
  {
    Stmt st(db, "SELECT version FROM key_marks_version WHERE id = 1");
    if (st.step()) version = st.i64(0);
  }
  if (!marks_ || version != marks_version_) {
    auto marks = std::make_shared<KeyMarks>();
    std::map<size_t, KeyMarks::Length> by_length;
    Stmt st(db, "SELECT key_hash, key_length, key_print, key_folded_hash FROM service_keys");
    while (st.step()) {
      const long long length = st.i64(1);
      if (length <= 0) {
        marks->unmeasured.insert(st.text(0));
        continue;
      }
      auto& group = by_length[static_cast<size_t>(length)];
      group.length = static_cast<size_t>(length);
      group.folded_hash_by_print.emplace(static_cast<uint32_t>(st.i64(2)), st.text(3));
    }
    for (auto& [length, group] : by_length) {
      group.factor = roll_factor(length);
      marks->lengths.push_back(std::move(group));
    }
    marks_ = std::move(marks);
    marks_version_ = version;
  }
  marks_stamp_ = std::move(stamp);
  return marks_;
}

void ServiceStore::open_connection() const {
  // A read opens the journal's files too.
  Stmt(conns_->get(), "SELECT count(*) FROM sqlite_master").step();
}

std::optional<KeyInfo> ServiceStore::find_key(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  Db& db = conns_->get();
  Stmt st(db,
          "SELECT tier, enabled, tokens, daily_limit, used_day, used_today, key_length IS NOT NULL FROM service_keys "
          "WHERE key_hash = ?");
  st.bind(1, key_hash(key));
  if (!st.step()) return std::nullopt;
  KeyInfo info;
  info.tier = st.text(0);
  info.enabled = st.i64(1) != 0;
  info.tokens = st.i64(2);
  info.daily_limit = st.i64(3);
  info.used_today = st.text(4) == utc_day() ? st.i64(5) : 0;
  info.measured = st.i64(6) != 0;
  return info;
}

std::optional<KeyInfo> ServiceStore::known_key(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  // Stamped before reading, as for the marks: a commit that lands meanwhile shows at the next call. The
  // files may change before a commit can be read, so a copy read then is trusted for KEY_COPY_AGE only; a
  // change made here is counted once committed, and shows at once.
  const long long changes = key_changes_.load();
  std::vector<long long> stamp = file_stamp(db_path());
  stamp.push_back(changes);
  const std::string hash = key_hash(key);
  const auto now = std::chrono::steady_clock::now();
  bool listed = false;  // the list of stored hashes is whole and fresh
  {
    std::lock_guard lock(known_mutex_);
    if (stamp != known_stamp_) {
      known_.clear();
      stored_listed_ = false;
      known_stamp_ = stamp;
    }
    if (auto it = known_.find(hash); it != known_.end() && now - it->second.read_at < KEY_COPY_AGE)
      return it->second.info;
    listed = stored_listed_ && now - stored_read_at_ < KEY_COPY_AGE;
    if (listed && !stored_hashes_.count(hash)) return std::nullopt;
  }
  if (!listed && list_stored_hashes(stamp, now)) {
    std::lock_guard lock(known_mutex_);
    if (stored_listed_ && !stored_hashes_.count(hash)) return std::nullopt;
  }
  auto info = find_key(key);
  if (!info) return std::nullopt;
  std::lock_guard lock(known_mutex_);
  // Only stored keys are kept, so guesses never grow the copy; a copy read before a change is not kept.
  if (stamp == known_stamp_ && known_.size() < MAX_KNOWN_KEYS) known_[hash] = KnownKey{*info, now};
  return info;
}

bool ServiceStore::list_stored_hashes(const std::vector<long long>& stamp,
                                      std::chrono::steady_clock::time_point now) const {
  // One reader at a time; the others look their key up meanwhile rather than wait for the list.
  std::unique_lock reading(listing_mutex_, std::try_to_lock);
  if (!reading.owns_lock()) return false;
  std::unordered_set<std::string> hashes;
  {
    Stmt st(conns_->get(), "SELECT key_hash FROM service_keys LIMIT ?");
    st.bind(1, static_cast<long long>(MAX_KNOWN_KEYS + 1));
    while (st.step()) hashes.insert(st.text(0));
  }
  std::lock_guard lock(known_mutex_);
  // Too many keys to keep: each is looked up, as before the list.
  if (hashes.size() > MAX_KNOWN_KEYS || stamp != known_stamp_) return false;
  stored_hashes_ = std::move(hashes);
  stored_read_at_ = now;
  stored_listed_ = true;
  return true;
}

namespace {
constexpr size_t MAX_PENDING_SEEN = 4096;  // past it a sighting is written at once
constexpr auto SEEN_FLUSH_GAP = std::chrono::seconds(5);
}  // namespace

void ServiceStore::record_hwid(const std::string& key, const std::string& hwid) {
  const long long now = now_seconds();
  SeenMap one;
  {
    std::lock_guard lock(seen_mutex_);
    auto k = std::make_pair(key_hash(key), hwid);
    if (!seen_stop_ && (seen_.count(k) || seen_.size() < MAX_PENDING_SEEN)) {
      Seen& s = seen_[k];
      if (s.requests == 0) s.first = now;
      s.last = now;
      s.requests += 1;
      if (!seen_flusher_.joinable())
        seen_flusher_ = std::thread([this] {
          std::unique_lock lock(seen_mutex_);
          while (!seen_stop_) {
            seen_cv_.wait_for(lock, SEEN_FLUSH_GAP, [this] { return seen_stop_; });
            lock.unlock();
            try {
              flush_seen();
            } catch (const std::exception&) {
              // Kept for the next round (a full disk, a long write of another process).
            }
            lock.lock();
          }
        });
      return;
    }
    one[k] = Seen{now, now, 1};
  }
  write_seen(one);
}

void ServiceStore::flush_seen() const {
  std::lock_guard flushing(flush_mutex_);
  SeenMap batch;
  {
    std::lock_guard lock(seen_mutex_);
    batch.swap(seen_);
  }
  if (batch.empty()) return;
  try {
    write_seen(batch);
  } catch (...) {
    std::lock_guard lock(seen_mutex_);
    for (auto& [k, s] : batch) {
      if (seen_.size() >= MAX_PENDING_SEEN && !seen_.count(k)) continue;
      Seen& now = seen_[k];
      now.first = now.requests ? std::min(now.first, s.first) : s.first;
      now.last = std::max(now.last, s.last);
      now.requests += s.requests;
    }
    throw;
  }
}

void ServiceStore::write_seen(const SeenMap& seen) const {
  Db& db = conns_->get();
  // Bookkeeping, no money: its commit waits for no disk sync (it survives a killed process; a power cut may
  // lose the last few). The next synced commit on the file syncs it too.
  db.exec("PRAGMA synchronous = NORMAL");
  struct Synced {
    Db& db;
    ~Synced() { sqlite3_exec(db.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr); }
  } synced{db};
  Transaction tx(db);
  for (const auto& [k, s] : seen)
    Stmt(db,
         "INSERT INTO key_hwids (key_hash, hwid, first_seen, last_seen, requests) VALUES (?, ?, ?, ?, ?) "
         "ON CONFLICT (key_hash, hwid) DO UPDATE SET last_seen = MAX(last_seen, excluded.last_seen), requests = "
         "requests + excluded.requests")
        .bind(1, k.first)
        .bind(2, k.second)
        .bind(3, s.first)
        .bind(4, s.last)
        .bind(5, s.requests)
        .run();
  tx.commit();
}

std::vector<std::string> ServiceStore::hwids_of(const std::string& key) const {
  try {
    flush_seen();
  } catch (const std::exception&) {
    // What was written is read.
  }
  Db& db = conns_->get();
  Stmt st(db, "SELECT hwid FROM key_hwids WHERE key_hash = ? ORDER BY first_seen, hwid");
  st.bind(1, key_hash(key));
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

namespace {

struct Account {
  long long tokens = 0;
  long long daily_left = 0;
  long long used_today = 0;
  bool found = false;
};

Account read_account(Db& db, const std::string& h, const std::string& day) {
  Stmt st(db, "SELECT tokens, daily_limit, used_day, used_today FROM service_keys WHERE key_hash = ?");
  st.bind(1, h);
  Account a;
  if (!st.step()) return a;
  a.found = true;
  a.tokens = st.i64(0);
  const long long limit = st.i64(1);
  a.used_today = st.text(2) == day ? st.i64(3) : 0;
  a.daily_left = std::max(0LL, limit - a.used_today);
  return a;
}

// Compared by difference: allowance and balance are set by the operator and may both be near the
// largest count, where their sum would overflow.
bool affordable(const Account& a, long long cost) {
  return cost <= a.daily_left || cost - a.daily_left <= std::max(0LL, a.tokens);
}

}  // namespace

ChargeResult ServiceStore::can_pay(const std::string& key, long long cost) const {
  return can_pay_hashed(key_hash(key), cost);
}

ChargeResult ServiceStore::can_pay_hashed(const std::string& hash, long long cost) const {
  Db& db = conns_->get();
  Account a = read_account(db, hash, utc_day());
  ChargeResult r;
  r.cost = cost;
  r.balance = a.tokens;
  r.daily_left = a.daily_left;
  r.ok = a.found && affordable(a, cost);
  return r;
}

ChargeResult ServiceStore::charge_tokens(const std::string& key, long long cost) {
  return charge_tokens_hashed(key_hash(key), cost);
}

namespace {

// Spends `cost` (today's allowance first, then the balance) when the key can pay; `r` tells the outcome.
std::optional<Payment> spend(Db& db, const std::string& h, long long cost, ChargeResult& r) {
  const std::string day = utc_day();
  Account a = read_account(db, h, day);
  r.cost = cost;
  r.balance = a.tokens;
  r.daily_left = a.daily_left;
  if (!a.found || !affordable(a, cost)) return std::nullopt;
  Payment paid;
  paid.from_allowance = std::min(cost, a.daily_left);
  paid.from_balance = cost - paid.from_allowance;
  paid.day = day;
  Stmt(db, "UPDATE service_keys SET used_day = ?, used_today = ?, tokens = tokens - ? WHERE key_hash = ?")
      .bind(1, day)
      .bind(2, a.used_today + paid.from_allowance)
      .bind(3, paid.from_balance)
      .bind(4, h)
      .run();
  r.ok = true;
  r.balance = a.tokens - paid.from_balance;
  r.daily_left = a.daily_left - paid.from_allowance;
  return paid;
}

}  // namespace

std::optional<Payment> charge_in(Db& db, const std::string& key_hash, long long cost) {
  ChargeResult r;
  return spend(db, key_hash, cost, r);
}

void refund_in(Db& db, const std::string& hash, const Payment& paid) {
  const std::string day = utc_day();
  Account a = read_account(db, hash, day);
  if (!a.found) return;
  long long to_allowance = 0, to_balance = 0;
  if (paid.from_balance < 0) {
    // Recorded without its split: the allowance paid first, so it is given back first.
    const long long cost = paid.from_allowance;
    to_allowance = std::min(cost, a.used_today);
    to_balance = cost - to_allowance;
  } else {
    // An allowance token of an earlier day returns to today's allowance while it has been used.
    to_allowance = std::min(paid.from_allowance, a.used_today);
    to_balance = paid.from_balance;
  }
  if (to_allowance == 0 && to_balance == 0) return;
  Stmt(db, "UPDATE service_keys SET used_day = ?, used_today = ?, tokens = tokens + ? WHERE key_hash = ?")
      .bind(1, day)
      .bind(2, a.used_today - to_allowance)
      .bind(3, to_balance)
      .bind(4, hash)
      .run();
}

ChargeResult ServiceStore::charge_tokens_hashed(const std::string& h, long long cost) {
  Db& db = conns_->get();
  Transaction tx(db);
  ChargeResult r;
  if (spend(db, h, cost, r)) tx.commit();  // else rolled back, nothing spent
  return r;
}

ChargeResult ServiceStore::charge_until_delivered(const std::string& key, long long cost, long long& pending_id) {
  const std::string h = key_hash(key);
  Db& db = conns_->get();
  Transaction tx(db);
  ChargeResult r;
  const std::optional<Payment> paid = spend(db, h, cost, r);
  if (!paid) return r;  // rolled back, nothing spent
  Stmt(db,
       "INSERT INTO pending_charges (key_hash, used_day, from_daily, from_tokens, charged_at) VALUES (?, ?, ?, ?, ?)")
      .bind(1, h)
      .bind(2, paid->day)
      .bind(3, paid->from_allowance)
      .bind(4, paid->from_balance)
      .bind(5, now_seconds())
      .run();
  pending_id = sqlite3_last_insert_rowid(db.get());
  tx.commit();
  return r;
}

void ServiceStore::delivered(long long pending_id) {
  Db& db = conns_->get();
  Stmt(db, "DELETE FROM pending_charges WHERE id = ?").bind(1, pending_id).run();
}

void ServiceStore::not_delivered(long long pending_id) {
  Db& db = conns_->get();
  Transaction tx(db);
  refund_pending(db, pending_id);
  tx.commit();
}

int ServiceStore::refund_undelivered() {
  Db& db = conns_->get();
  Transaction tx(db);
  std::vector<long long> ids;
  {
    Stmt st(db, "SELECT id FROM pending_charges ORDER BY id");
    while (st.step()) ids.push_back(st.i64(0));
  }
  for (long long id : ids) refund_pending(db, id);
  tx.commit();
  return static_cast<int>(ids.size());
}

void ServiceStore::refund_pending(Db& db, long long pending_id) {
  std::string h;
  Payment paid;
  {
    Stmt st(db, "SELECT key_hash, used_day, from_daily, from_tokens FROM pending_charges WHERE id = ?");
    st.bind(1, pending_id);
    if (!st.step()) return;
    h = st.text(0);
    paid.day = st.text(1);
    paid.from_allowance = st.i64(2);
    paid.from_balance = st.i64(3);
  }
  refund_in(db, h, paid);
  Stmt(db, "DELETE FROM pending_charges WHERE id = ?").bind(1, pending_id).run();
}

void ServiceStore::push_image(const std::string& key, const std::string& bytes) {
  Db& db = conns_->get();
  Stmt(db, "INSERT INTO sync_images (key_hash, data, queued_at) VALUES (?, ?, ?)")
      .bind(1, key_hash(key))
      .bind_blob(2, bytes)
      .bind(3, now_seconds())
      .run();
}

std::vector<std::string> ServiceStore::take_images(const std::string& key, int max_count, uint64_t max_bytes) {
  Db& db = conns_->get();
  Transaction tx(db);
  const std::string h = key_hash(key);
  Stmt st(db, "SELECT id, data FROM sync_images WHERE key_hash = ? ORDER BY id LIMIT ?");
  st.bind(1, h).bind(2, static_cast<long long>(max_count));
  std::vector<std::string> out;
  std::vector<long long> ids;
  uint64_t total = 0;
  while (st.step()) {
    std::string data = st.blob(1);
    // One image is always delivered, however large, so an oversized one cannot block the inbox.
    if (!out.empty() && total + data.size() > max_bytes) break;
    total += data.size();
    ids.push_back(st.i64(0));
    out.push_back(std::move(data));
  }
  for (long long id : ids) Stmt(db, "DELETE FROM sync_images WHERE id = ?").bind(1, id).run();
  tx.commit();
  return out;
}

UpdatePackage ServiceStore::publish_update(const std::string& version, const fs::path& zip,
                                           const std::optional<std::string>& min_required_version) {
  // Only what the download route can serve, else the channel would name a package nobody can fetch.
  if (!is_update_version(version))
    throw StoreError("the version must be a decimal number such as 51.0, got \"" + version + "\"");
  if (min_required_version) {
    if (!is_update_version(*min_required_version))
      throw StoreError("the minimum version must be a decimal number, got \"" + *min_required_version + "\"");
  }
  const std::string bytes = common::read_file(zip);
  if (bytes.size() < 4 || bytes.compare(0, 2, "PK") != 0 ||
      !(bytes.compare(2, 2, "\x03\x04") == 0 || bytes.compare(2, 2, "\x05\x06") == 0))
    throw StoreError(zip.string() + " is not a ZIP archive");
  const std::string digest = common::sha256_hex(bytes);
  const fs::path folder = data_dir_ / "updates";
  fs::create_directories(folder);
  const std::string file_name = digest + ".zip";
  common::write_file_atomic(folder / file_name, bytes);

  Db& db = conns_->get();
  Transaction tx(db);
  Stmt(db,
       "INSERT INTO update_packages (version, sha256, file_name, size, published_at) VALUES (?, ?, ?, ?, ?) "
       "ON CONFLICT (version) DO UPDATE SET sha256 = excluded.sha256, file_name = excluded.file_name, "
       "size = excluded.size, published_at = excluded.published_at")
      .bind(1, version)
      .bind(2, digest)
      .bind(3, file_name)
      .bind(4, static_cast<long long>(bytes.size()))
      .bind(5, now_seconds())
      .run();
  if (min_required_version)
    Stmt(db, "UPDATE update_channel SET min_required_version = ? WHERE id = 1").bind(1, *min_required_version).run();
  tx.commit();
  return *find_update(version);
}

std::string ServiceStore::min_required_version() const {
  Db& db = conns_->get();
  Stmt st(db, "SELECT min_required_version FROM update_channel WHERE id = 1");
  return st.step() ? st.text(0) : std::string("0.0");
}

std::optional<UpdatePackage> ServiceStore::find_update(const std::string& version) const {
  Db& db = conns_->get();
  Stmt st(db, "SELECT version, sha256, file_name, size FROM update_packages WHERE version = ?");
  st.bind(1, version);
  if (!st.step()) return std::nullopt;
  UpdatePackage p;
  p.version = st.text(0);
  p.sha256 = st.text(1);
  p.file = data_dir_ / "updates" / st.text(2);
  p.size = static_cast<uint64_t>(st.i64(3));
  p.min_required_version = min_required_version();
  return p;
}

std::optional<UpdatePackage> ServiceStore::latest_update() const {
  std::optional<std::string> best;
  double best_v = -1.0;
  {
    Db& db = conns_->get();
    Stmt st(db, "SELECT version FROM update_packages ORDER BY published_at, version");
    while (st.step()) {
      std::string v = st.text(0);
      double n = version_number(v);
      if (n >= best_v) {  // on a numeric tie the later publication wins
        best_v = n;
        best = v;
      }
    }
  }
  if (!best) return std::nullopt;
  return find_update(*best);
}

void ServiceStore::sweep_unnamed_updates() {
  const fs::path folder = data_dir_ / "updates";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  std::set<std::string> named;
  {
    Db& db = conns_->get();
    Stmt st(db, "SELECT file_name FROM update_packages");
    while (st.step()) named.insert(st.text(0));
  }
  const auto recent = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  std::vector<fs::path> orphans;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec) || named.count(entry.path().filename().string())) continue;
    const auto written = fs::last_write_time(entry.path(), ec);
    if (!ec && written < recent) orphans.push_back(entry.path());
  }
  for (const fs::path& p : orphans) fs::remove(p, ec);
}

}  // namespace movra::service
