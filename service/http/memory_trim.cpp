/*
 * One background thread, started by the first request, calls malloc_trim for the whole process.
 * Requests only set a flag and a time under the mutex and wake that thread, which waits for a
 * pause between them before it trims.
 */
#include "service/http/memory_trim.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace movra::service::http {
namespace {

class Trimmer {
 public:
  Trimmer() : thread_([this] { run(); }) {}
  ~Trimmer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void request() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
      last_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) return;
      // Let a burst settle: trim once nothing large has ended for a moment (at most a second later).
      const auto first = std::chrono::steady_clock::now();
      // Each request moves last_ on and so restarts the quiet time: requests at 0, 100 and 200 ms
      // give one trim at about 350 ms.
      while (!stop_ && std::chrono::steady_clock::now() - last_ < QUIET &&
             std::chrono::steady_clock::now() - first < std::chrono::seconds(1))
        cv_.wait_for(lock, QUIET);
      if (stop_) return;
      // Cleared before the lock is dropped, so a request made during the trim sets it again and
      // gets another round.
      pending_ = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  static constexpr std::chrono::milliseconds QUIET{150};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point last_;
  // Declared last, because run() starts in its initialiser and uses the members above at once.
  std::thread thread_;
};

}  // namespace

void release_memory_soon() {
  static Trimmer trimmer;
  trimmer.request();
}

}  // namespace movra::service::http
