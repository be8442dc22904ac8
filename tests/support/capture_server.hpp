#pragma once
// A loopback HTTP server that keeps every POST byte for byte (multipart parts in the order sent, which the
// parsed request would sort by name) and answers what the test sets; and the form reader it uses, for
// stand-ins that route their own answers. Needs movra_common.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace movra::test {

struct SentPart {
  std::string name;
  std::optional<std::string> filename;  // none when the part declares none (or an empty one)
  std::optional<std::string> content_type;
  std::string data;
};

// What a request carried: its multipart parts in sent order, or else its body.
struct SentForm {
  std::vector<SentPart> parts;
  std::string body;
};

inline SentForm read_sent_form(const httplib::Request& req, const httplib::ContentReader& reader) {
  SentForm form;
  if (req.is_multipart_form_data()) {
    reader(
        [&](const httplib::MultipartFormData& head) {
          SentPart p;
          p.name = head.name;
          if (!head.filename.empty()) p.filename = head.filename;
          if (!head.content_type.empty()) p.content_type = head.content_type;
          form.parts.push_back(std::move(p));
          return true;
        },
        [&](const char* data, size_t len) {
          form.parts.back().data.append(data, len);
          return true;
        });
  } else {
    reader([&](const char* data, size_t len) {
      form.body.append(data, len);
      return true;
    });
  }
  return form;
}

struct Captured {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, as sent
  httplib::Headers sent_headers;                             // as httplib read them
  std::vector<SentPart> parts;                               // in the order sent
  std::string body;                                          // of a request that is no form
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  std::vector<std::string> part_names() const {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.name);
    return out;
  }
  const SentPart* part(const std::string& name) const {
    for (const auto& p : parts)
      if (p.name == name) return &p;
    return nullptr;
  }
};

// Records every POST to a path matching `path_pattern` and answers it with the reply set (500 until one is).
// The reply runs on the server's thread before the answer goes out.
class CaptureServer {
 public:
  using Reply = std::function<void(const Captured&, httplib::Response&)>;
  explicit CaptureServer(const std::string& path_pattern = ".*") {
    server_.Post(path_pattern,
                 [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                   Captured c;
                   c.path = req.path;
                   c.sent_headers = req.headers;
                   for (const auto& [n, v] : req.headers) {
                     std::string ln = movra::common::lower_ascii(n);
                     // httplib's own notes of the connection, not sent headers
                     if (ln == "remote_addr" || ln == "remote_port" || ln == "local_addr" || ln == "local_port")
                       continue;
                     c.headers.emplace_back(ln, v);
                   }
                   SentForm form = read_sent_form(req, reader);
                   c.parts = std::move(form.parts);
                   c.body = std::move(form.body);
                   Reply r;
                   {
                     std::lock_guard<std::mutex> lock(mutex_);
                     captured_.push_back(c);
                     r = reply_;
                   }
                   if (r)
                     r(c, res);
                   else
                     res.status = 500;
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~CaptureServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(Reply r) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(r);
  }
  void reply_with(int status, std::string body, std::string type = "application/json",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    reply([status, body, type, headers](const Captured&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, type);
    });
  }
  std::vector<Captured> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    captured_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Captured> captured_;
  Reply reply_;
};

}  // namespace movra::test
