#include "tk/app.hpp"
#include "tk/widget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace movra::tk;

// The whole lifetime in one test: this process makes a single App and destroys its main window.
TEST(Lifetime, PostAfterTheMainWindowIsGoneIsIgnoredAndPendingWaitsBreak) {
  App a;
  int ran = 0;
  EXPECT_TRUE(a.alive());
  EXPECT_TRUE(a.post([&] { ++ran; }));
  a.update();
  EXPECT_EQ(ran, 1);

  // queued but not yet run when the window goes: dropped, and a waiting worker is released
  std::future<int> pending;
  std::thread w([&] { pending = a.post_future([] { return 7; }); });
  w.join();
  a.post([&] { ++ran; });

  a.destroy_main_window();
  EXPECT_FALSE(a.alive());
  EXPECT_THROW(pending.get(), std::future_error);

  std::atomic<bool> result{true};
  std::thread late([&] { result = a.post([&] { ++ran; }); });
  late.join();
  EXPECT_FALSE(result.load());
  EXPECT_FALSE(a.post([&] { ++ran; }));
  a.update();
  a.run();  // returns at once: no main window
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(winfo_exists(a, "."));
}
