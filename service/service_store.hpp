#pragma once
// The service's persistent state in one SQLite database (WAL): service keys (stored as SHA-256 hashes) with
// their tier, token balance and daily allowance, the machine identifiers seen per key, the sync inboxes and
// the update channel. Any thread may call it; each calling thread keeps its own connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "service/key_rule.hpp"

namespace movra::service {

namespace sql {
class Db;
class Connections;
}  // namespace sql

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A write refused because the disk holding the data folder is full; reads still work.
struct DiskFull : StoreError {
  using StoreError::StoreError;
};

struct KeyInfo {
  std::string tier;
  bool enabled = true;
  long long tokens = 0;       // emergency balance, spent once the daily allowance is used up
  long long daily_limit = 0;  // tokens granted per UTC day
  long long used_today = 0;
  bool measured = true;  // false for a key stored before keys were measured against the key rule
};

// The stored keys against the key rule: how many fall below it, and how many were stored before keys were
// measured (each is measured when it is next used).
struct KeyCensus {
  long long keys = 0;
  long long below_rule = 0;
  long long unmeasured = 0;
};

struct KeyUpdate {
  std::optional<std::string> tier;
  std::optional<long long> tokens;
  std::optional<long long> daily_limit;
  std::optional<bool> enabled;
};

struct ChargeResult {
  bool ok = false;
  long long cost = 0;
  long long balance = 0;     // emergency balance after (or, when refused, at) the charge
  long long daily_left = 0;  // allowance left today
};

struct UpdatePackage {
  std::string version;
  std::string min_required_version;
  std::string sha256;
  std::filesystem::path file;
  uint64_t size = 0;
};

// How a charge was paid, so that a refund goes back where the tokens came from. `from_balance` below 0:
// a charge recorded before the split was kept (refunded to the allowance first, as it was paid).
struct Payment {
  long long from_allowance = 0;
  long long from_balance = 0;
  std::string day;  // the UTC day whose allowance paid
};

// The charge and the refund inside the caller's transaction on `db` (a nesting job's claim or end).
// No payment when the key cannot pay; nothing is spent then.
std::optional<Payment> charge_in(sql::Db& db, const std::string& key_hash, long long cost);
void refund_in(sql::Db& db, const std::string& key_hash, const Payment& paid);

inline constexpr const char* DEFAULT_TIER = "basic";
// The versions the package route serves: digits, optionally one dot and more digits ("51", "51.0").
inline constexpr const char* UPDATE_VERSION_PATTERN = "([0-9]+(?:\\.[0-9]+)?)";
bool is_update_version(const std::string& text);
inline constexpr long long DEFAULT_DAILY_LIMIT = 20;

class ServiceStore {
 public:
  // Creates the folder and the schema when missing.
  explicit ServiceStore(std::filesystem::path data_dir);
  ~ServiceStore();
  ServiceStore(const ServiceStore&) = delete;
  ServiceStore& operator=(const ServiceStore&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path db_path() const { return data_dir_ / "service.sqlite3"; }
  // Opens the calling thread's connection now; throws StoreError when it cannot.
  void open_connection() const;

  // A new key starts as DEFAULT_TIER, 0 tokens, DEFAULT_DAILY_LIMIT; given fields replace stored ones. The key
  // rule is the caller's to apply (the administration command refuses new keys below it); every key stored
  // here is measured, so the census and the request log know it.
  void upsert_key(const std::string& key, const KeyUpdate& update);
  std::optional<KeyInfo> find_key(const std::string& key) const;
  // The same for a key check (its tier, whether it is enabled and measured; balances come from find_key),
  // answered from a copy kept in memory: a stored key is read again once the database has changed, and at
  // least every KEY_COPY_AGE. A key not stored is told by a list of every stored key's hash, read again on
  // the same terms, so wrong keys never reach the database (with more keys than the list keeps, each is
  // looked up).
  std::optional<KeyInfo> known_key(const std::string& key) const;
  static constexpr std::chrono::milliseconds KEY_COPY_AGE{250};
  // Records the strength and the log's marks of a stored key that has none yet (stored before keys were
  // measured), from the key itself as a request sends it.
  void measure_key(const std::string& key);
  KeyCensus key_census() const;
  // What the request log needs to find stored keys; a kept copy, read again once the database has changed.
  std::shared_ptr<const KeyMarks> key_marks() const;
  // Counted in memory and written by a background flush every few seconds (and at the end), so a request
  // waits for no write; a killed process loses the last few seconds' counts. hwids_of() flushes first.
  void record_hwid(const std::string& key, const std::string& hwid);
  std::vector<std::string> hwids_of(const std::string& key) const;

  // Atomically spends `cost`: first from today's allowance, the rest from the emergency balance.
  // Refused (nothing spent) when both together cannot pay.
  ChargeResult charge_tokens(const std::string& key, long long cost);
  // Same test without spending.
  ChargeResult can_pay(const std::string& key, long long cost) const;
  // The same by the key's stored hash (nesting jobs keep only that); a refund goes back to today's
  // allowance first, the rest to the emergency balance.
  ChargeResult charge_tokens_hashed(const std::string& key_hash, long long cost);
  ChargeResult can_pay_hashed(const std::string& key_hash, long long cost) const;

  // A charge for a reply not yet written: kept as pending (in the same transaction) until delivered() or
  // not_delivered() (which gives it back); what a stop leaves pending is given back by refund_undelivered()
  // at the next start, which returns how many.
  ChargeResult charge_until_delivered(const std::string& key, long long cost, long long& pending_id);
  void delivered(long long pending_id);
  void not_delivered(long long pending_id);
  int refund_undelivered();

  void push_image(const std::string& key, const std::string& bytes);
  // Takes (and removes) the oldest waiting images of the key, so each is delivered once.
  std::vector<std::string> take_images(const std::string& key, int max_count, uint64_t max_bytes);

  // Copies the package into the data folder and makes `version` part of the channel.
  UpdatePackage publish_update(const std::string& version, const std::filesystem::path& zip,
                               const std::optional<std::string>& min_required_version);
  std::optional<UpdatePackage> latest_update() const;
  // Removes files of the updates folder that no package row names (a publication killed before its row
  // committed), except those written in the last minute: an administration command may be publishing now.
  void sweep_unnamed_updates();
  std::optional<UpdatePackage> find_update(const std::string& version) const;
  std::string min_required_version() const;

  static std::string key_hash(const std::string& key);

 private:
  void refund_pending(sql::Db& db, long long pending_id);
  struct Seen {
    long long first = 0, last = 0, requests = 0;
  };
  using SeenMap = std::map<std::pair<std::string, std::string>, Seen>;  // (key hash, hwid)
  void write_seen(const SeenMap& seen) const;
  void flush_seen() const;
  void write_marks(sql::Db& db, const std::string& key) const;

  std::filesystem::path data_dir_;
  std::unique_ptr<sql::Connections> conns_;
  mutable std::mutex seen_mutex_;
  mutable SeenMap seen_;
  mutable std::mutex flush_mutex_;  // one flush at a time: a flush that returns has written all before it
  std::condition_variable seen_cv_;
  bool seen_stop_ = false;
  std::thread seen_flusher_;
  // The log's marks, the database files' change times they were read at, the marks' version in the table and
  // when that was last read.
  mutable std::mutex marks_mutex_;
  mutable std::shared_ptr<const KeyMarks> marks_;
  mutable std::vector<long long> marks_stamp_;
  mutable long long marks_version_ = -1;
  mutable std::chrono::steady_clock::time_point marks_checked_at_{};
  // known_key's copy: stored keys by hash, when each was read, and the database files' change times.
  struct KnownKey {
    KeyInfo info;
    std::chrono::steady_clock::time_point read_at;
  };
  mutable std::mutex known_mutex_;
  mutable std::unordered_map<std::string, KnownKey> known_;
  mutable std::vector<long long> known_stamp_;
  std::atomic<long long> key_changes_{0};  // keys changed by this process, counted after each commit
  // Every stored key's hash, read at known_stamp_; whole only with `stored_listed_`.
  mutable std::unordered_set<std::string> stored_hashes_;
  mutable std::chrono::steady_clock::time_point stored_read_at_{};
  mutable bool stored_listed_ = false;
  mutable std::mutex listing_mutex_;
  // Reads the list at `stamp`; false when it was not kept (another thread reads it, the keys are too many,
  // or the database changed meanwhile).
  bool list_stored_hashes(const std::vector<long long>& stamp, std::chrono::steady_clock::time_point now) const;
};

}  // namespace movra::service
