#pragma once
// Guarded extraction of a job package ZIP: every member is checked before anything is written.
#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace movra::client {

inline constexpr std::uint64_t SAFE_EXTRACT_MAX_TOTAL = 2ull << 30;  // 2 GiB unpacked

// ---- internal steps: only this module and its tests call these ----
// Creates `destination` (with parents) and unpacks the archive into it. Refuses, before writing anything,
// an absolute name, a ".." step or an empty name ("Unsafe path found inside the nesting job ZIP."), a drive
// name ("Invalid nesting job ZIP path."), a symbolic link, device or other special member, and a total size
// over `max_total`: all as std::runtime_error. An unreadable archive or a write error throws too.
void _safe_extract_zip(const std::filesystem::path& zip_path, const std::filesystem::path& destination,
                       std::uint64_t max_total = SAFE_EXTRACT_MAX_TOTAL);

}  // namespace movra::client
