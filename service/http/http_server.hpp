#pragma once
// The service's HTTP/1.1 layer on Boost.Beast over Asio. A few I/O threads accept, read and write every
// connection asynchronously; no thread is held while a connection idles, trickles its headers or waits for
// its answer.
//
// A route handler runs on an I/O thread and gets the request and a Reply. It either answers at once
// (reply.send(...)) or hands the request to a pool (WorkPool, or any thread of its own) and answers from
// there when it is done; an answer may come from any thread, once. Until then the connection costs no
// thread, so a long poll only keeps its Reply. reply.cancelled() tells work that its client has gone or the
// server is stopping, so long work can stop between steps.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/http/http_message.hpp"

namespace movra::service::http {

struct ServerLimits {
  size_t max_header_bytes = 16 * 1024;                // request line and header block together: 431 beyond
  size_t max_target_bytes = 8 * 1024;                 // request line's target: 414 beyond
  size_t max_header_count = 100;                      // 431 beyond
  size_t max_body_bytes = 256u << 20;                 // one request body: 413 beyond
  size_t max_bodies_in_flight = 1u << 30;             // bytes of all bodies held at once: 503 with Retry-After beyond
  std::chrono::milliseconds header_deadline{10'000};  // from the first byte to the end of the header block
  std::chrono::milliseconds body_deadline{120'000};   // from the end of the headers to the end of the body
  std::chrono::milliseconds write_deadline{60'000};
  std::chrono::milliseconds idle_timeout{5'000};  // a keep-alive connection with no request started
  // Past it the oldest idle connection, else the slowest sender, is closed; with neither, a newcomer waits up
  // to 2 s for room before it is turned away.
  size_t max_connections = 1024;
  int io_threads = 2;
};

class Connection;

// A handler's one answer. Cheap to copy; send() may be called from any thread, the first call counts.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  void send(Response res) const;
  // The client closed its connection, or the server is stopping: nobody will read the answer.
  bool cancelled() const;

 private:
  std::shared_ptr<Connection> conn_;
};

using Handler = std::function<void(const std::shared_ptr<Request>& req, Reply reply)>;
// Runs after the header block, before the body is read. A reply from here refuses the request and closes the
// connection, so that an unread body is never parsed as a next request.
using HeaderCheck = std::function<std::optional<Response>(Request& req)>;

// Called after each reply has been written (also for refusals the layer makes itself).
using RequestLogger = std::function<void(const Request& req, const Response& res)>;

// A fixed set of threads running queued work in order; post() refuses once `max_queued` wait.
class WorkPool {
 public:
  WorkPool(int threads, size_t max_queued);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  bool post(std::function<void()> work);
  // How long work posted now would wait before it starts: what waits, at the recent time one piece of work
  // takes, spread over the threads.
  std::chrono::milliseconds expected_wait();
  // Work that waits for a thread, and work that runs now (tests wait on these).
  size_t waiting();
  int running() const { return running_.load(); }
  // Drops what has not started and waits for what runs.
  void stop();

 private:
  void run();
  std::atomic<long long> recent_work_ms_{0};
  std::atomic<int> running_{0};  // a moving average of how long one piece of work took
  std::mutex mutex_;
  std::mutex join_mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;  // threads waiting for work (under the mutex)
  size_t max_queued_;
  bool stopping_ = false;
};

class HttpServer {
 public:
  explicit HttpServer(ServerLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `pattern` is a regular expression for the whole path; its groups reach the handler as req.matches.
  void route(const std::string& method, const std::string& pattern, Handler handler, HeaderCheck check = {});
  void set_logger(RequestLogger logger);
  // The reply for an exception that leaves a handler or a header check (default: 500 with a detail).
  void set_exception_handler(std::function<Response(std::exception_ptr)> handler);
  // Runs on each I/O thread before it serves (set before start() or run()): what a handler needs of the
  // thread's own is had then, not first asked for when descriptors may be spent.
  void set_thread_start(std::function<void()> fn);
  // A JSON body for the layer's own refusals.
  static Response refusal(int status, const std::string& detail);
  // Runs `fn` on an I/O thread once `delay` has passed (it must not block): the end of a long poll's wait,
  // with no thread held meanwhile. Dropped, not run, when the server stops first.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // Binds a numeric loopback address (port 0 picks a free port) and returns the port; throws on failure.
  int bind(const std::string& numeric_host, int port);
  // Serves on the I/O threads until stop(); run() also serves on the calling thread and returns after stop().
  void start();
  void run();
  // Closes the listener and every connection; safe from any thread, more than once.
  void stop();
  bool stopping() const { return stopping_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopping_{false};
};

}  // namespace movra::service::http
