/*
 * Splits the time point into whole seconds, which localtime_r turns into local calendar fields,
 * and microseconds, which are appended only when non-zero.
 */
#include "common/local_time.hpp"

#include <cstdio>
#include <ctime>

namespace movra::common {

std::string local_isoformat(std::chrono::system_clock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  long long seconds = micros / 1000000;
  long long fraction = micros % 1000000;
  // Division cuts toward zero, so times before 1970 leave a negative remainder. One microsecond
  // before the epoch gives 0 and -1, corrected to second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", fraction);
    out += buf;
  }
  return out;
}

}  // namespace movra::common
