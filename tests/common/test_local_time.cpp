// Receipt times: local wall time, ISO 8601 without a zone, fraction digits only when there are microseconds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "common/local_time.hpp"

using namespace std::chrono;

TEST(LocalTime, IsoWithoutZoneAndOptionalMicroseconds) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const system_clock::time_point t{seconds(1798340645)};  // 2026-12-27 03:04:05 UTC
  EXPECT_EQ(movra::common::local_iso_timestamp(t), "2026-12-27T04:04:05");
  EXPECT_EQ(movra::common::local_iso_timestamp(t + microseconds(120)), "2026-12-27T04:04:05.000120");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
