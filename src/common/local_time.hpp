#pragma once
// Local wall time in ISO 8601 without a zone, as the active-job receipts write it.
#include <chrono>
#include <string>

namespace movra::common {

// "2025-03-01T14:07:09.123456", the fraction left out when the microseconds are zero; local time honours TZ.
std::string local_isoformat(std::chrono::system_clock::time_point when);

}  // namespace movra::common
