#pragma once
// Local wall time as the job receipts record it.
#include <chrono>
#include <string>

namespace movra::common {

// ISO 8601 without a zone ("2026-12-27T03:04:05", or "...05.000120" when the microseconds are not zero),
// in the local time zone (TZ honoured).
std::string local_iso_timestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace movra::common
