#pragma once
// One JSON line per request in DATA/requests.jsonl: method, path, status, headers (the service key's value
// redacted) and the multipart parts in the order they were sent. Safe to call from any handler thread.
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "service/http_util.hpp"

namespace movra::service {

class RequestLog {
 public:
  explicit RequestLog(std::filesystem::path path);
  void write(const httplib::Request& req, const httplib::Response& res, const std::vector<LoggedPart>& parts);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
};

}  // namespace movra::service
