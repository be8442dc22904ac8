// A race the race check must report: a handler that cpp-httplib's server thread runs writes what the test's own
// thread then reads, with nothing ordering the two (no lock, no event, not even the answer's bytes: the reader
// goes before the reply is sent). scripts/test runs it under the race check's own options and fails unless the
// report names this file and the server's dispatch on the handler's side: a suppression that matched the
// library would hide every race of a test's handler.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::atomic<bool> written{false};  // relaxed only: it orders the two in time, never for the sanitizer
std::atomic<bool> read_done{false};
std::string seen_path;  // the handler's write, read unordered by main

}  // namespace

int main() {
  httplib::Server server;
  server.Get("/planted", [](const httplib::Request& req, httplib::Response& res) {
    seen_path = req.path;
    written.store(true, std::memory_order_relaxed);
    // The answer waits until main has read: a reply read first would order the two through the socket.
    while (!read_done.load(std::memory_order_relaxed)) std::this_thread::yield();
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread asking([port] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(60));
    (void)client.Get("/planted");
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  const std::size_t length = seen_path.size();
  read_done.store(true, std::memory_order_relaxed);
  asking.join();
  server.stop();
  serving.join();
  std::printf("handler saw a path of %zu bytes\n", length);
  return 0;
}
