#pragma once
// One JSON line per request in DATA/requests.jsonl: method, path, query, status, headers (the service key's value
// redacted) and the multipart parts in the order they were sent. A stored key wherever it stands in what is
// written (a header's name or value, the path, the query, a form's field or file name), as sent or
// percent-decoded and matched without regard to case, is written as "<redacted>". Safe to call from any thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/http/http_message.hpp"
#include "service/key_rule.hpp"

namespace movra::service {

class RequestLog {
 public:
  // The stored keys' marks; null when they cannot be read (then every value is kept out of the log).
  using KeySource = std::function<std::shared_ptr<const KeyMarks>()>;
  // Past `max_bytes` the file moves to "<name>.1" (replacing an older one) and a new file starts.
  explicit RequestLog(std::filesystem::path path, uint64_t max_bytes = 64ull << 20, KeySource keys = {});
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Any request with `method`, `path` and `headers` (name/value pairs) and any reply with `status`.
  // `query` is the target's part after "?", kept as sent.
  template <class Request, class Response>
  void write(const Request& req, const Response& res, const std::vector<http::LoggedPart>& parts,
             const std::string& query = {}) {
    write_entry(entry_of(req, res, parts, query));
  }
  // The same, written by a thread of the log's own, in the order posted: a reply need not wait for its line.
  // Past MAX_QUEUED lines waiting, posting waits for room; none is dropped.
  template <class Request, class Response>
  void post(const Request& req, const Response& res, const std::vector<http::LoggedPart>& parts,
            const std::string& query = {}) {
    queue(entry_of(req, res, parts, query));
  }
  static constexpr size_t MAX_QUEUED = 8192;
  // Returns once every line posted before has been written.
  void flush();
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Entry {
    std::string method, path, query;
    int status = 0;
    http::HeaderList headers;
    std::vector<http::LoggedPart> parts;
  };
  template <class Request, class Response>
  static Entry entry_of(const Request& req, const Response& res, const std::vector<http::LoggedPart>& parts,
                        const std::string& query) {
    Entry e{req.method, req.path, query, res.status, {}, parts};
    for (const auto& [name, value] : req.headers) e.headers.emplace_back(name, value);
    return e;
  }
  void write_entry(const Entry& e);
  void queue(Entry e);
  void write_queued();

  std::mutex queue_mutex_;
  std::condition_variable queued_cv_, room_cv_, written_cv_;
  std::deque<Entry> queued_;
  bool writing_ = false;  // the writer holds lines taken from the queue
  bool stopping_ = false;
  std::thread writer_;

  std::filesystem::path path_;
  uint64_t max_bytes_;
  KeySource keys_;
  std::mutex mutex_;
  bool open_file();  // under the lock
  int fd_ = -1;      // kept open while the file at `path_` is the one it writes
  uint64_t ino_ = 0, dev_ = 0;
  uint64_t size_ = 0;
};

}  // namespace movra::service
