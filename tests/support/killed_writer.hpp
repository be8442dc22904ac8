#pragma once
// Kills a writer at random moments: `write_forever` runs in a forked child until SIGKILL comes after a random
// pause, `rounds` times; `check` runs after each kill. For the crash-safety tests of the files the user keeps.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace movra::test {

inline void kill_writer_rounds(int rounds, int max_pause_us, const std::function<void()>& write_forever,
                               const std::function<void(int round)>& check) {
  std::mt19937 rng(11);
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      write_forever();
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(rng() % static_cast<unsigned>(max_pause_us)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    check(round);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The names in `dir` that end in ".tmp": what a writer leaves when it dies between its create and its rename.
inline std::vector<std::string> temp_names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
  }
  return out;
}

}  // namespace movra::test
