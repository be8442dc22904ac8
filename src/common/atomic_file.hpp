#pragma once
// Whole-file reads and crash-safe writes.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace movra::common {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes through a unique temp sibling (O_EXCL), flush, optional fsync, rename over the target, then (with sync)
// fsync of the folder. The temp is removed on any failure; the old target stays intact. Temp siblings that a
// crashed process left behind are removed first. Throws FileError.
void write_file_atomic(const std::filesystem::path& target, const std::string& bytes, bool sync = true);

struct AtomicWriteOptions {
  bool sync = true;
  // Name of the temp sibling; empty gives "<name>.<pid>.<n>.<random>.tmp". Each "{random}" becomes 16 random hex
  // digits and the file is made exclusively (retried on a clash); a name without it is a fixed name, whose stale
  // leftover is removed (never followed) before the exclusive create.
  std::string temp_name;
  mode_t mode = 0644;  // of the new file, before the umask
};

// As above, with the temp name and mode chosen. The temp is always opened with O_NOFOLLOW.
void write_file_atomic(const std::filesystem::path& target, const std::string& bytes,
                       const AtomicWriteOptions& options);

// Removes every default temp sibling of `target`, a live writer's included (for secrets that must leave).
void remove_temp_siblings(const std::filesystem::path& target);

// Reads a whole file; throws FileError. `max_bytes` guards against huge outside files.
std::string read_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);
std::optional<std::string> try_read_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);

}  // namespace movra::common
