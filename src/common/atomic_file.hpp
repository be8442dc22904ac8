#pragma once
// Whole-file reads and crash-safe writes.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace movra::common {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes through a unique temp sibling (O_EXCL), flush, optional fsync, rename over the target.
// The temp is removed on any failure; the old target stays intact. Throws FileError.
void write_file_atomic(const std::filesystem::path& target, const std::string& bytes, bool sync = true);

// Reads a whole file; throws FileError. `max_bytes` guards against huge outside files.
std::string read_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);
std::optional<std::string> try_read_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);

}  // namespace movra::common
