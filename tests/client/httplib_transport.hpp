/*
 * Sends GET and multipart POST requests through cpp-httplib to a server that runs inside the test
 * process. The server's start() picks a port, origin() gives the base for request URLs, and the
 * transport splits such a URL into origin and path, opens a client for that one request and copies
 * status and body into the reply. An HTTP error status comes back as a normal reply, while a
 * request without a response throws ServiceRequestError.
 */
#pragma once
// A stand-in transport for tests (the real one is the net layer's): cpp-httplib's client over loopback.
#include <httplib.h>

#include <atomic>
#include <regex>

#include "client/window/service_http.hpp"

namespace movra_test {

class HttplibTransport : public movra::client::ServiceTransport {
 public:
  // Raised on entry, so a malformed URL or a refused connection counts too.
  std::atomic<int> calls{0};

  movra::client::ServiceReply get(const std::string& url, const movra::client::HttpHeaders& headers,
                                  double connect_timeout_s, double read_timeout_s) override {
    ++calls;
    auto [origin, path] = split(url);
    httplib::Client cli(origin);
    // Seconds become whole milliseconds by truncation: 0.25 gives 250.
    cli.set_connection_timeout(std::chrono::milliseconds(static_cast<int>(connect_timeout_s * 1000)));
    cli.set_read_timeout(std::chrono::milliseconds(static_cast<int>(read_timeout_s * 1000)));
    httplib::Headers h;
    for (auto& [k, v] : headers) h.emplace(k, v);
    auto res = cli.Get(path, h);
    if (!res) throw movra::client::ServiceRequestError("Connection failed: " + httplib::to_string(res.error()));
    return {res->status, res->body};
  }

  movra::client::ServiceReply post_multipart(const std::string& url, const movra::client::HttpHeaders& headers,
                                             const std::vector<std::pair<std::string, std::string>>& fields,
                                             const std::vector<movra::client::MultipartFile>& files,
                                             double timeout_s) override {
    ++calls;
    auto [origin, path] = split(url);
    httplib::Client cli(origin);
    cli.set_read_timeout(std::chrono::milliseconds(static_cast<int>(timeout_s * 1000)));
    httplib::Headers h;
    for (auto& [k, v] : headers) h.emplace(k, v);
    httplib::MultipartFormDataItems items;
    for (auto& [k, v] : fields) items.push_back({k, v, "", ""});
    for (auto& f : files) items.push_back({f.field, f.data, f.filename, f.content_type});
    auto res = cli.Post(path, h, items);
    if (!res) throw movra::client::ServiceRequestError("Connection failed: " + httplib::to_string(res.error()));
    return {res->status, res->body};
  }

 private:
  // An origin followed by /a?b=1 yields /a?b=1 as the path, query included; a bare origin yields
  // "/".
  static std::pair<std::string, std::string> split(const std::string& url) {
    std::smatch m;
    static const std::regex re(R"(^(https?://[^/]+)(/.*)?$)");
    if (!std::regex_match(url, m, re)) throw movra::client::ServiceRequestError("bad url " + url);
    return {m[1].str(), m[2].matched ? m[2].str() : "/"};
  }
};

// A loopback server on a free port, served from its own thread.
struct TestServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Handlers belong on server before this call, because its thread reads them from then on.
  void start() {
    // One request per connection: a client that keeps its connection open must not delay stop().
    server.set_keep_alive_max_count(1);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Destroying a joinable std::thread ends the program, so stop() makes the listening call return
  // and join() waits for it.
  ~TestServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace movra_test
