#pragma once
// The thin SQLite handles every table of the data folder's database goes through: a connection keeps its
// prepared statements, and a store keeps one connection per thread that calls it.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/service_store.hpp"

namespace movra::service::sql {

[[noreturn]] inline void fail(sqlite3* db, const std::string& what) {
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL) throw DiskFull(what);
  throw StoreError(what);
}

class Db {
 public:
  explicit Db(const std::filesystem::path& path) {
    // SQLite's allocation statistics take one mutex of the whole process around every allocation, which all
    // the threads' connections then wait on; nothing reads them. Set before the first connection opens.
    static const bool quiet_allocations = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)quiet_allocations;
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StoreError("cannot open database " + path.string() + ": " + msg);
    }
    sqlite3_busy_timeout(db_, 10000);
    // The -wal and -shm files stay when the last connection closes, so a later one can open (and read)
    // without creating them: on a full disk that creation fails and nothing could be read at all.
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  ~Db() { close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Only when no thread uses the connection any more.
  void close() {
    for (auto& [text, list] : cache_)
      for (sqlite3_stmt* st : list) sqlite3_finalize(st);
    cache_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  bool closed() const { return db_ == nullptr; }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      fail(db_, std::string("database error: ") + msg);
    }
  }
  sqlite3* get() const { return db_; }

  // A prepared statement of this text: a kept one when free, else a new one.
  sqlite3_stmt* take(const std::string& sql) const {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.empty()) {
      sqlite3_stmt* st = it->second.back();
      it->second.pop_back();
      return st;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      throw StoreError(std::string("database error: ") + sqlite3_errmsg(db_));
    return st;
  }
  void give(const std::string& sql, sqlite3_stmt* st) const {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    cache_[sql].push_back(st);
  }

 private:
  sqlite3* db_ = nullptr;
  mutable std::unordered_map<std::string, std::vector<sqlite3_stmt*>> cache_;
};

class Stmt {
 public:
  Stmt(const Db& db, std::string sql) : owner_(db), db_(db.get()), sql_(std::move(sql)), st_(db.take(sql_)) {}
  ~Stmt() { owner_.give(sql_, st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, const std::string& s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_blob(int i, const std::string& s) {
    sqlite3_bind_blob(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, double v) {
    sqlite3_bind_double(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, const char* s) { return bind(i, std::string(s)); }
  Stmt& bind(int i, int v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, long long v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, std::string("database error: ") + sqlite3_errmsg(db_));
  }
  void run() { step(); }
  long long i64(int col) const { return sqlite3_column_int64(st_, col); }
  double dbl(int col) const { return sqlite3_column_double(st_, col); }
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }
  std::string blob(int col) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }

 private:
  const Db& owner_;
  sqlite3* db_;
  std::string sql_;
  sqlite3_stmt* st_ = nullptr;
};

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  Db& db_;
  bool done_ = false;
};

// One kept connection per thread for one store: opening one costs milliseconds, a kept one's statements are
// prepared once. A thread's connection closes when the thread ends or the store goes.
class Connections {
 public:
  explicit Connections(std::filesystem::path path) : id_(next_id()), path_(std::move(path)) {}
  ~Connections() {
    std::lock_guard lock(mutex_);
    for (auto& weak : all_)
      if (auto db = weak.lock()) db->close();
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  Db& get() {
    thread_local std::unordered_map<unsigned long long, std::shared_ptr<Db>> mine;
    auto it = mine.find(id_);
    if (it != mine.end()) return *it->second;
    for (auto i = mine.begin(); i != mine.end();) i = i->second->closed() ? mine.erase(i) : std::next(i);
    auto db = std::make_shared<Db>(path_);
    {
      std::lock_guard lock(mutex_);
      std::erase_if(all_, [](const std::weak_ptr<Db>& w) { return w.expired(); });
      all_.push_back(db);
    }
    return *mine.emplace(id_, std::move(db)).first->second;
  }

 private:
  static unsigned long long next_id() {
    static std::atomic<unsigned long long> n{0};
    return ++n;
  }
  unsigned long long id_;
  std::filesystem::path path_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Db>> all_;
};

}  // namespace movra::service::sql
