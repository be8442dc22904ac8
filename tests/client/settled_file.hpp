#pragma once
// The service writes its request-log line just after it has sent the reply, so a test reads the log once
// the file has stayed the same for a quarter of a second (five seconds at the most).
#include <chrono>
#include <filesystem>
#include <thread>

inline void wait_until_file_settles(const std::filesystem::path& file) {
  std::error_code ec;
  auto size_now = [&] {
    return std::filesystem::exists(file, ec) ? std::filesystem::file_size(file, ec) : std::uintmax_t{0};
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (std::uintmax_t last = size_now(); std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::uintmax_t now = size_now();
    if (now == last) break;
    last = now;
  }
}
