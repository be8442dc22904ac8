#include "common/local_time.hpp"

#include <time.h>

#include <cstdio>

namespace movra::common {

std::string local_iso_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  if (micros < 0) {  // before the epoch: borrow one second
    micros += 1000000;
    secs -= seconds(1);
  }
  const time_t t = static_cast<time_t>(secs.count());
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string out = buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  return out;
}

}  // namespace movra::common
