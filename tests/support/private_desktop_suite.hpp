#pragma once
// A test suite on one private desktop of its own, for the X11 programs that run twice: with openbox when
// MOVRA_TEST_WM=openbox, else with no window manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/private_desktop.hpp"

namespace movra::test {

inline bool wants_window_manager() {
  const char* v = std::getenv("MOVRA_TEST_WM");
  return v && std::string(v) == "openbox";
}

class PrivateDesktopSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = std::make_unique<PrivateDesktop>(wants_window_manager()); }
  static void TearDownTestSuite() { desktop_.reset(); }

  inline static std::unique_ptr<PrivateDesktop> desktop_;
};

}  // namespace movra::test
