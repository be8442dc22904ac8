#include "service/request_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"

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

using Ranges = std::vector<std::pair<size_t, size_t>>;  // [from, to) byte ranges

// Where a token of a key stored before keys were measured could end: its length is not known, so only a
// whole field or a part between these is compared.
bool separator(char c) { return c <= ' ' || c >= 0x7f || std::strchr("/?&=;,:#[](){}<>\"'@|\\^`", c) != nullptr; }

// The ranges of `text` that hold a stored key, letters of either case.
void find_keys(std::string_view text, const KeyMarks& marks, Ranges& out) {
  const std::string f = folded(text);
  const std::string_view fv(f);
  for (const auto& group : marks.lengths) {
    const size_t n = group.length;
    if (n == 0 || n > fv.size()) continue;
    uint32_t h = key_print(fv.substr(0, n));
    for (size_t i = 0;; ++i) {
      const auto [first, last] = group.folded_hash_by_print.equal_range(h);
      if (first != last) {
        const std::string digest = common::sha256_hex(fv.substr(i, n));
        if (std::any_of(first, last, [&](const auto& e) { return e.second == digest; })) out.emplace_back(i, i + n);
      }
      if (i + n >= fv.size()) break;
      h = (h - static_cast<uint32_t>(static_cast<unsigned char>(fv[i])) * group.factor) * PRINT_BASE +
          static_cast<unsigned char>(fv[i + n]);
    }
  }
  if (marks.unmeasured.empty() || text.empty()) return;
  auto check = [&](size_t from, size_t to) {
    if (to > from && marks.unmeasured.count(common::sha256_hex(text.substr(from, to - from))))
      out.emplace_back(from, to);
  };
  check(0, text.size());
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!separator(text[i])) continue;
    check(start, i);
    start = i + 1;
  }
  if (start > 0) check(start, text.size());
}

// `raw` with every stored key in it, as sent or percent-decoded, written as REDACTED; all of it when the keys
// are not known.
std::string redacted(std::string_view raw, const KeyMarks* marks) {
  if (!marks) return raw.empty() ? std::string() : std::string(REDACTED);
  Ranges found;
  find_keys(raw, *marks, found);
  if (raw.find('%') != std::string_view::npos) {
    std::string decoded;
    std::vector<size_t> at;  // where each decoded byte starts in `raw`, then raw's end
    for (size_t i = 0; i < raw.size(); ++i) {
      at.push_back(i);
      if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        decoded.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(raw[i]);
      }
    }
    at.push_back(raw.size());
    Ranges in_decoded;
    find_keys(decoded, *marks, in_decoded);
    for (const auto& [from, to] : in_decoded) found.emplace_back(at[from], at[to]);
  }
  if (found.empty()) return std::string(raw);
  std::sort(found.begin(), found.end());
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < found.size();) {
    size_t from = found[i].first, to = found[i].second;
    for (++i; i < found.size() && found[i].first < to; ++i) to = std::max(to, found[i].second);
    from = std::max(from, done);
    out.append(raw.substr(done, from - done));
    out += REDACTED;
    done = to;
  }
  out.append(raw.substr(done));
  return out;
}

// A parameter whose name says it holds a key ("x-api-key", "api_key", "key", percent-encoded or not) keeps
// its name and loses its value, whatever the value is. The service never reads a key from the query, but the
// log must not keep it.
std::string redacted_query(const std::string& query, const KeyMarks* marks) {
  const std::string text = redacted(query, marks);
  if (!marks) return text;
  std::string out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const size_t eq = item.find('=');
    const std::string raw = item.substr(0, eq);
    std::string lower = percent_decoded(raw);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (at > 0) out += '&';
    // A name that is a key (a bare "?KEY=...") takes its value with it.
    if (eq != std::string::npos && (lower.find("key") != std::string::npos || raw == REDACTED))
      out += raw + "=" + REDACTED;
    else
      out += item;
    at = end + 1;
  }
  return out;
}

}  // namespace

RequestLog::RequestLog(std::filesystem::path path, uint64_t max_bytes, KeySource keys)
    : path_(std::move(path)), max_bytes_(max_bytes), keys_(std::move(keys)) {}

RequestLog::~RequestLog() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queued_cv_.notify_all();
  room_cv_.notify_all();
  if (writer_.joinable()) writer_.join();  // it writes what is queued first
  if (fd_ >= 0) ::close(fd_);
}

void RequestLog::queue(Entry e) {
  {
    std::unique_lock lock(queue_mutex_);
    room_cv_.wait(lock, [&] { return queued_.size() < MAX_QUEUED || stopping_; });
    if (!stopping_) {
      queued_.push_back(std::move(e));
      if (!writer_.joinable()) writer_ = std::thread([this] { write_queued(); });
      lock.unlock();
      queued_cv_.notify_one();
      return;
    }
  }
  write_entry(e);  // the writer has gone: written here rather than lost
}

void RequestLog::write_queued() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queued_cv_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and all is written
    std::deque<Entry> batch;
    batch.swap(queued_);
    writing_ = true;
    lock.unlock();
    room_cv_.notify_all();
    for (const Entry& e : batch) {
      try {
        write_entry(e);
      } catch (...) {
        // A line that cannot be made is left out; the next ones are still written.
      }
    }
    lock.lock();
    writing_ = false;
    written_cv_.notify_all();
  }
}

void RequestLog::flush() {
  std::unique_lock lock(queue_mutex_);
  written_cv_.wait(lock, [&] { return (queued_.empty() && !writing_) || !writer_.joinable(); });
}

bool RequestLog::open_file() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat own {};
  if (::fstat(fd_, &own) == 0) {
    ino_ = own.st_ino;
    dev_ = own.st_dev;
    size_ = static_cast<uint64_t>(own.st_size);
  }
  return true;
}

void RequestLog::write_entry(const Entry& e) {
  const std::string& method = e.method;
  const std::string& path = e.path;
  const std::string& query = e.query;
  const int status = e.status;
  const http::HeaderList& headers_sent = e.headers;
  const std::vector<http::LoggedPart>& parts = e.parts;
  using nlohmann::ordered_json;
  ordered_json entry;
  entry["time"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::shared_ptr<const KeyMarks> known = keys_ ? keys_() : std::make_shared<const KeyMarks>();
  const KeyMarks* marks = known.get();
  entry["method"] = redacted(method, marks);
  entry["path"] = redacted(path, marks);
  entry["query"] = redacted_query(query, marks);
  entry["status"] = status;
  ordered_json headers = ordered_json::array();
  for (const auto& [name, value] : headers_sent) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Remote-address pseudo headers that an HTTP library may add are not part of what the peer sent.
    if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port") continue;
    headers.push_back(ordered_json::array(
        {redacted(name, marks), lower == "x-api-key" ? std::string(REDACTED) : redacted(value, marks)}));
  }
  entry["headers"] = std::move(headers);
  ordered_json form = ordered_json::array();
  for (const auto& p : parts) {
    ordered_json part;
    part["name"] = redacted(p.name, marks);
    if (!p.filename.empty()) part["filename"] = redacted(p.filename, marks);
    if (!p.content_type.empty()) part["content_type"] = redacted(p.content_type, marks);
    part["size"] = p.size;
    form.push_back(std::move(part));
  }
  entry["form"] = std::move(form);
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';

  // The file is kept open while it is the one at the path: moved or removed from outside, a new one starts.
  struct stat at_path {};
  const bool at_path_exists = ::stat(path_.c_str(), &at_path) == 0;
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 && (!at_path_exists || at_path.st_ino != ino_ || at_path.st_dev != dev_)) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0 && !open_file()) return;  // a log that cannot be written never fails a request
  if (size_ > 0 && size_ + line.size() > max_bytes_) {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    std::filesystem::rename(path_, path_.string() + ".1", ec);
    if (!open_file()) return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
}

}  // namespace movra::service
