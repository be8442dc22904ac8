/*
 * Checks how other threads hand work to the Tk thread: post() queues a step, post_and_wait() also
 * brings back its result, and a direct call() is refused. The test body is itself the Tk thread,
 * so steps from a worker run only while the body turns the event loop.
 */
#include "tk_test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using movra::tk::testing::app;

TEST(Post, TenThousandStepsFromFourThreadsRunOnTheTkThreadInOrder) {
  auto& a = app();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the Tk thread only
  std::atomic<int> off_thread{0};
  std::atomic<int> refused{0};
  int ran = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        bool ok = a.post([&, t, i] {
          if (!a.on_tk_thread()) ++off_thread;
          seen[t].push_back(i);
          ++ran;
        });
        if (!ok) ++refused;
      }
    });
  }
  for (auto& w : workers) w.join();
  // The cap of 2000 rounds turns a lost step into a failed count instead of an endless loop.
  for (int spins = 0; ran < kThreads * kPerThread && spins < 2000; ++spins) a.process_events_for(5);
  EXPECT_EQ(ran, kThreads * kPerThread);
  EXPECT_EQ(off_thread.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    // Steps of different threads may interleave; only the order within one thread is checked.
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(Post, StepsRunInPostingOrderAcrossThreadsWhenSerialised) {
  auto& a = app();
  std::vector<int> order;
  std::thread w([&] {
    for (int i = 0; i < 50; ++i) a.post([&order, i] { order.push_back(i); });
  });
  // Joining first puts all 50 worker posts ahead of the 1000 posted next.
  w.join();
  a.post([&order] { order.push_back(1000); });
  while (order.size() < 51) a.process_events_for(2);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order.back(), 1000);
}

TEST(Post, PostAndWaitReturnsTheValueComputedOnTheTkThread) {
  auto& a = app();
  std::atomic<bool> done{false};
  std::string answer;
  bool was_tk = false;
  std::thread w([&] {
    answer = a.post_and_wait([&] {
      was_tk = a.on_tk_thread();
      return a.call({"string", "toupper", "dialog answer"});
    });
    // Set only after answer is stored. The body must keep handling events until then, since
    // joining earlier would block the thread the worker waits for.
    done = true;
  });
  while (!done) a.process_events_for(2);
  w.join();
  EXPECT_TRUE(was_tk);
  EXPECT_EQ(answer, "DIALOG ANSWER");
}

TEST(Post, PostAndWaitOnTheTkThreadRunsAtOnce) {
  auto& a = app();
  // Queueing and waiting here would never end: the waiting thread is the one that runs the steps.
  int v = a.post_and_wait([] { return 41 + 1; });
  EXPECT_EQ(v, 42);
}

TEST(Post, CallOffTheTkThreadIsRefused) {
  auto& a = app();
  std::string what;
  std::thread w([&] {
    try {
      a.call({"set", "x", "1"});
    } catch (const movra::tk::TkError& e) {
      // Caught inside the worker, because an exception that leaves a thread function ends the
      // process.
      what = e.what();
    }
  });
  w.join();
  EXPECT_NE(what.find("off the Tk thread"), std::string::npos);
}
