// One Tk application per test process, made on the main thread on first use.
#pragma once

#include "tk/app.hpp"
#include "tk/theme.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace movra::tk::testing {

inline App& app() {
  static App* a = [] {
    auto* made = new App();  // lives to the end of the process, like the client's root
    made->call({"wm", "geometry", ".", "900x700+0+0"});
    apply_dark_theme(*made);
    made->update();
    return made;
  }();
  return *a;
}

// Pictures are taken on a display of their own: test processes running in parallel share the usual one and
// their windows could cover ours. Returns true in the child (which then does the work); in the parent it runs
// the child under its own Xvfb, checks that it passed, and returns false.
inline bool on_own_display(const std::string& test_name) {
  if (std::getenv("MOVRA_OWN_DISPLAY")) return true;
  movra::test::ProgramOptions probe;
  probe.stderr_to_stdout = true;
  if (movra::test::run_program({"sh", "-c", "command -v xvfb-run && command -v import"}, probe).status != 0) {
    ADD_FAILURE() << "xvfb-run or ImageMagick import is missing";
    return false;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  movra::test::ProgramOptions o;
  o.set_env = {{"MOVRA_OWN_DISPLAY", "1"}};
  o.stderr_to_stdout = true;
  const auto run = movra::test::run_program(
      {"xvfb-run", "-a", "-s", "-screen 0 640x480x24", self, "--gtest_filter=" + test_name}, o);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  return false;
}

}  // namespace movra::tk::testing
