#pragma once
// One JSON line per request in DATA/requests.jsonl: method, path, status, headers (the service key's value
// redacted) and the multipart parts in the order they were sent. Safe to call from any handler thread.
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "service/http_util.hpp"

namespace movra::service {

class RequestLog {
 public:
  // Past `max_bytes` the file moves to "<name>.1" (replacing an older one) and a new file starts.
  explicit RequestLog(std::filesystem::path path, uint64_t max_bytes = 64ull << 20);
  void write(const httplib::Request& req, const httplib::Response& res, const std::vector<LoggedPart>& parts);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  uint64_t max_bytes_;
  std::mutex mutex_;
};

}  // namespace movra::service
