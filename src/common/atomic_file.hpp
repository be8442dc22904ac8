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

struct AtomicWriteOptions {
  // A fixed temp name beside the target (created or emptied, never followed when it is a link) in place of a
  // unique one. Left behind when the write fails, so the next run writes over it.
  std::optional<std::string> temp_name;
  bool sync = true;
  unsigned mode = 0644;  // before the umask
};
void write_file_atomic(const std::filesystem::path& target, const std::string& bytes,
                       const AtomicWriteOptions& options);

// Reads a whole file; throws FileError. `max_bytes` guards against huge outside files.
std::string read_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);
std::optional<std::string> try_read_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);

}  // namespace movra::common
