#pragma once
// One JSON line per request in DATA/requests.jsonl: method, path, query, status, headers (the service key's value
// redacted) and the multipart parts in the order they were sent. A path segment, query name or query value that
// is a stored key is written as "<redacted>". Safe to call from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/http/http_message.hpp"

namespace movra::service {

class RequestLog {
 public:
  // Whether a text is a stored key.
  using KeyCheck = std::function<bool(const std::string&)>;
  // Past `max_bytes` the file moves to "<name>.1" (replacing an older one) and a new file starts.
  explicit RequestLog(std::filesystem::path path, uint64_t max_bytes = 64ull << 20, KeyCheck is_key = {});

  // Any request with `method`, `path` and `headers` (name/value pairs) and any reply with `status`.
  // `query` is the target's part after "?", kept as sent.
  template <class Request, class Response>
  void write(const Request& req, const Response& res, const std::vector<http::LoggedPart>& parts,
             const std::string& query = {}) {
    http::HeaderList headers;
    for (const auto& [name, value] : req.headers) headers.emplace_back(name, value);
    write_entry(req.method, req.path, query, res.status, headers, parts);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  void write_entry(const std::string& method, const std::string& path, const std::string& query, int status,
                   const http::HeaderList& headers, const std::vector<http::LoggedPart>& parts);

  std::filesystem::path path_;
  uint64_t max_bytes_;
  KeyCheck is_key_;
  std::mutex mutex_;
};

}  // namespace movra::service
