#include "service/request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

namespace movra::service {

namespace {

std::string percent_decoded(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

const char* const REDACTED = "<redacted>";

// A parameter whose name says it holds a key ("x-api-key", "api_key", "key", percent-encoded or not) keeps
// its name and loses its value; so does one whose value is a stored key, whatever its name ("token", "auth"),
// and a name that is a stored key (a bare "?KEY") is not kept either. The service never reads a key from the
// query, but the log must not keep it.
std::string redacted_query(const std::string& query, const RequestLog::KeyCheck& is_key) {
  std::string out;
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    const size_t eq = item.find('=');
    const std::string raw = item.substr(0, eq);
    const std::string name = percent_decoded(raw);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!out.empty() || at > 0) out += '&';
    if (is_key && is_key(name))
      out += std::string(REDACTED) + (eq != std::string::npos ? "=" + std::string(REDACTED) : "");
    else if (eq != std::string::npos &&
             (lower.find("key") != std::string::npos || (is_key && is_key(percent_decoded(item.substr(eq + 1))))))
      out += raw + "=" + REDACTED;
    else
      out += item;
    at = end + 1;
  }
  return out;
}

// A path segment that is a stored key ("/api/login/KEY") is not kept.
std::string redacted_path(const std::string& path, const RequestLog::KeyCheck& is_key) {
  if (!is_key) return path;
  std::string out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(at, end - at);
    if (at > 0) out += '/';
    out += !segment.empty() && is_key(percent_decoded(segment)) ? std::string(REDACTED) : segment;
    at = end + 1;
  }
  return out;
}

}  // namespace

RequestLog::RequestLog(std::filesystem::path path, uint64_t max_bytes, KeyCheck is_key)
    : path_(std::move(path)), max_bytes_(max_bytes), is_key_(std::move(is_key)) {}

void RequestLog::write_entry(const std::string& method, const std::string& path, const std::string& query, int status,
                             const http::HeaderList& headers_sent, const std::vector<http::LoggedPart>& parts) {
  using nlohmann::ordered_json;
  ordered_json entry;
  entry["time"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  entry["method"] = method;
  entry["path"] = redacted_path(path, is_key_);
  entry["query"] = redacted_query(query, is_key_);
  entry["status"] = status;
  ordered_json headers = ordered_json::array();
  for (const auto& [name, value] : headers_sent) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Remote-address pseudo headers that an HTTP library may add are not part of what the peer sent.
    if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port") continue;
    headers.push_back(ordered_json::array({name, lower == "x-api-key" ? std::string(REDACTED) : value}));
  }
  entry["headers"] = std::move(headers);
  ordered_json form = ordered_json::array();
  for (const auto& p : parts) {
    ordered_json part;
    part["name"] = p.name;
    if (!p.filename.empty()) part["filename"] = p.filename;
    if (!p.content_type.empty()) part["content_type"] = p.content_type;
    part["size"] = p.size;
    form.push_back(std::move(part));
  }
  entry["form"] = std::move(form);
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';

  std::lock_guard lock(mutex_);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (!ec && size + line.size() > max_bytes_) std::filesystem::rename(path_, path_.string() + ".1", ec);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;  // a log that cannot be written never fails a request
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace movra::service
