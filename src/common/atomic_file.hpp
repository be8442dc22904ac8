#pragma once
// Whole-file reads and crash-safe writes.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace movra::common {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes through a unique temp sibling (O_EXCL), flush, optional fsync, rename over the target, then (with sync)
// fsync of the folder. The temp is removed on any failure; the old target stays intact. The folder's temp
// siblings that a crashed or killed process left behind, of any target, are removed first. Throws FileError.
void write_file_atomic(const std::filesystem::path& target, const std::string& bytes, bool sync = true);

struct AtomicWriteOptions {
  bool sync = true;
  // Name of the temp sibling; empty gives ".movra-<pid>.<name hash>.<random>.tmp", short for any name. Each "{random}"
  // becomes 16 random hex digits and the file is made exclusively (retried on a clash); a name without it is a fixed
  // name, whose stale leftover is removed (never followed) before the exclusive create.
  std::string temp_name;
  mode_t mode = 0644;  // of the new file, before the umask
};

// As above, with the temp name and mode chosen. The temp is always opened with O_NOFOLLOW.
void write_file_atomic(const std::filesystem::path& target, const std::string& bytes,
                       const AtomicWriteOptions& options);

// A crash-safe write in steps, for content too large to hold twice or for a final name that must not be
// replaced: the same temp sibling, O_EXCL | O_NOFOLLOW create, fsync and folder fsync as write_file_atomic, which
// is built on it. Destroyed uncommitted, it removes its temp. One thread at a time.
class AtomicFile {
 public:
  AtomicFile(const std::filesystem::path& target, const AtomicWriteOptions& options = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  int fd() const { return fd_; }  // for fchmod, futimens and copies; still open until a commit
  // Syncs, closes and renames the temp over the target.
  void commit();
  // Syncs and closes (once), then gives the temp the name `final_name` in the same folder only when nothing
  // has it; false when the name is taken (the temp stays for another name).
  bool commit_as_new(const std::filesystem::path& final_name);

 private:
  void finish_writing();
  std::filesystem::path target_, tmp_;
  bool sync_;
  int fd_ = -1;
  bool closed_ = false, committed_ = false;
};

// Removes every default temp sibling of `target`, a live writer's included (for secrets that must leave).
void remove_temp_siblings(const std::filesystem::path& target);

// Reads a whole file; throws FileError. `max_bytes` guards against huge outside files.
std::string read_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);
std::optional<std::string> try_read_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);

}  // namespace movra::common
