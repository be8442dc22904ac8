/*
 * Runs an HTTP server on its own thread and answers from handler queues keyed by method and path.
 * Each GET or POST becomes a record, is logged, and goes to the handler at the front of its queue.
 * Tests fill the queues and read the log back as copies, so one mutex guards both against the
 * server's threads. Helpers write files into a temporary folder and build ZIP bytes in memory for
 * use as reply bodies.
 */
#pragma once
// A scripted stand-in for the job routes of the processing service, on loopback, for protocol tests: each route
// answers what the test scripts, and every request is recorded byte for byte (multipart parts in sent order).
#include <httplib.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_server.hpp"
#include "support/temp_dir.hpp"
#include "support/file_text.hpp"

namespace movra::jobs::testing {

namespace fs = std::filesystem;

// A fresh folder (support/temp_dir.hpp) whose writes make their parent folders.
class TempDir : public movra::test::TempDir {
 public:
  TempDir() : movra::test::TempDir("movra_jobs") {}
  fs::path write(const std::string& name, const std::string& bytes) const {
    const fs::path p = path() / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Every entry below the folder, relative, sorted.
  std::vector<std::string> tree() const {
    // Folders count as entries too: after write("a/b.txt", ...) the list is "a", "a/b.txt".
    // Sorting is needed because directory iteration has no fixed order.
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(path()); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(it->path().lexically_relative(path()).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

using movra::test::slurp;

struct Part {
  std::string name;
  std::string filename;  // "" when the part has none
  std::string content_type;
  std::string content;
  // Tells a part sent with an empty filename from one sent without any; both leave filename as "".
  bool has_filename = false;
};

struct Recorded {
  std::string method;
  std::string path;
  std::string target;  // path with its raw query
  httplib::Headers headers;
  std::string body;
  std::vector<Part> parts;
  // The lookup ignores case, and a missing header reads the same as an empty one.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Reply(int s = 200, std::string b = "", std::string type = "application/json",
        std::vector<std::pair<std::string, std::string>> h = {})
      : status(s), body(std::move(b)), content_type(std::move(type)), headers(std::move(h)) {}
};

class FakeJobService {
 public:
  using Handler = std::function<Reply(const Recorded&)>;

  FakeJobService() {
    auto record = [this](const httplib::Request& req, const std::string& body) {
      Recorded r;
      r.method = req.method;
      r.path = req.path;
      r.target = req.target;
      r.headers = req.headers;
      r.body = body;
      return r;
    };
    auto answer = [this](const Recorded& r, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mutex_);
        // Logged before the route is looked up, so requests that end in 404 are recorded too, and
        // a handler already finds its own request in log().
        log_.push_back(r);
        auto it = routes_.find(r.method + " " + r.path);
        if (it != routes_.end()) {
          if (!it->second.empty()) {
            h = it->second.front();
            // The last handler is kept: with A and B scripted, three requests get A, B, B.
            if (it->second.size() > 1) it->second.pop_front();
          }
        }
      }
      // The handler runs after the lock is released, so it may call log() or on() itself without
      // deadlocking on the mutex. An unknown route and an empty handler list both give this 404.
      const Reply reply = h ? h(r) : Reply{404, R"({"detail":"no such route"})"};
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      res.set_content(reply.body, reply.content_type);
    };
    // The lambdas are captured by copy, because the server calls them long after the constructor's
    // locals are gone.
    server_.Get(".*", [=](const httplib::Request& req, httplib::Response& res) { answer(record(req, ""), res); });
    server_.Post(".*", [=](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      movra::test::SentForm form = movra::test::read_sent_form(req, reader);
      Recorded r = record(req, form.body);
      for (auto& p : form.parts)
        r.parts.push_back(
            {p.name, p.filename.value_or(""), p.content_type.value_or(""), std::move(p.data), p.filename.has_value()});
      answer(r, res);
    });
    // Bounds how long an idle kept-alive connection can hold a server thread, and with it the join
    // in the destructor.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so api() is valid at once. The wait below
    // matters because stop() has no effect on a server that is not yet running, and the join would
    // then hang.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeJobService() {
    server_.stop();
    // Joined before the members go, since the handlers use the mutex, routes and log.
    thread_.join();
  }

  std::string api() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  // Replies of one route in turn; the last one stays for every later request.
  void on(const std::string& method_and_path, std::vector<Handler> handlers) {
    std::lock_guard lock(mutex_);
    // Replaces whatever is left of the route's earlier script.
    routes_[method_and_path] = std::deque<Handler>(handlers.begin(), handlers.end());
  }
  void reply(const std::string& method_and_path, std::vector<Reply> replies) {
    std::vector<Handler> hs;
    for (const Reply& r : replies) hs.push_back([r](const Recorded&) { return r; });
    on(method_and_path, hs);
  }
  std::vector<Recorded> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Recorded> requests(const std::string& method_and_path) const {
    std::vector<Recorded> out;
    for (const Recorded& r : log())
      if (r.method + " " + r.path == method_and_path) out.push_back(r);
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Handler>> routes_;
  std::vector<Recorded> log_;
};

struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
};

// The bytes of a ZIP archive holding the entries.
inline std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const fs::path path = dir.path() / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const ZipEntry& e : entries) {
    // The source only points at the entry's data (the final 0 leaves ownership with the caller),
    // so the entries must live until zip_close, which does the actual reading and writing.
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // Unix mode bits sit in the upper 16 bits of the external attributes.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  zip_close(z);
  return slurp(path);
}

inline std::string json_reply(const std::string& text) { return text; }

}  // namespace movra::jobs::testing
