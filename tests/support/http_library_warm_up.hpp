#pragma once
// cpp-httplib builds some objects once, on first use, as function-local statics (its multipart parser's
// regexes, the client's address pattern, the range pattern): the guard's fast path is in the library, which
// the race check does not instrument, so a second server thread's use of an object the first one built looks
// unordered to ThreadSanitizer. Run once before any test, on threads that are joined before it returns, every
// one of them is built first: the threads the tests start afterwards come after it.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/capture_server.hpp"

namespace movra::test {

inline void warm_up_http_library() {
  httplib::Server server;
  server.Post("/read", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const SentForm form = read_sent_form(req, reader);
    res.set_content(std::to_string(form.parts.size()), "text/plain");
  });
  server.Post("/parsed", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.files.size()), "text/plain");
  });
  server.Get("/ranged", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("q") + "0123456789", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    httplib::Client client("http://127.0.0.1:" + std::to_string(port));
    const httplib::MultipartFormDataItems items = {{"field", "value", "", ""}, {"file", "bytes", "a.png", "image/png"}};
    (void)client.Post("/read", items);
    (void)client.Post("/parsed", items);
    (void)client.Get("/ranged?q=x", {{"Range", "bytes=0-3,5-"}});
    httplib::Client by_port("127.0.0.1", port);
    (void)by_port.Get("/ranged");
  }
  server.stop();
  serving.join();
}

}  // namespace movra::test
