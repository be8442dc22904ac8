#pragma once
// A loopback HTTP server that holds each POST, read whole, until it is let through, then answers it with the
// answer set: for a client step made while its request is in flight at a slow service.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace movra::test {

class HoldingServer {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit HoldingServer(Answer answer) : answer_(std::move(answer)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const int number = ++received_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || released_ >= number; });
      }
      answer_(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // This httplib has no start-up callback: its running flag is the event.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~HoldingServer() {
    open();
    server_.stop();
    thread_.join();
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Lets through the requests held now; later ones are held again.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = received_;
    changed_.notify_all();
  }
  // Lets through every request from now on.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  Answer answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int received_ = 0, released_ = 0;
  bool open_ = false;
};

}  // namespace movra::test
