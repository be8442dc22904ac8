#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace movra::common {

namespace fs = std::filesystem;

namespace {

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%d.%u.%016llx.tmp", static_cast<int>(getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(rng()));
  return buf;
}

std::string errno_text(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

}  // namespace

void write_file_atomic(const fs::path& target, const std::string& bytes, bool sync) {
  AtomicWriteOptions options;
  options.sync = sync;
  write_file_atomic(target, bytes, options);
}

void write_file_atomic(const fs::path& target, const std::string& bytes, const AtomicWriteOptions& options) {
  const bool sync = options.sync;
  const auto mode = static_cast<mode_t>(options.mode);
  fs::path tmp;
  int fd = -1;
  if (options.temp_name) {
    tmp = target.parent_path() / *options.temp_name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw FileError(errno_text("Cannot create", tmp));
  }
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = target;
    tmp += unique_suffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) throw FileError(errno_text("Cannot create", tmp));
  }
  if (fd < 0) throw FileError("Cannot create a temporary file beside " + target.string());
  auto fail = [&](const std::string& what) {
    std::string msg = errno_text(what, tmp);
    if (fd >= 0) ::close(fd);
    if (!options.temp_name) ::unlink(tmp.c_str());
    throw FileError(msg);
  };
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write");
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) fail("Cannot sync");
  if (::close(fd) != 0) {
    fd = -1;
    fail("Cannot close");
  }
  fd = -1;
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail("Cannot replace " + target.string() + " with");
}

std::string read_file(const fs::path& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("Cannot open " + path.string() + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > max_bytes) throw FileError("File too large: " + path.string());
  }
  if (in.bad()) throw FileError("Cannot read " + path.string());
  return out;
}

std::optional<std::string> try_read_file(const fs::path& path, size_t max_bytes) {
  try {
    return read_file(path, max_bytes);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

}  // namespace movra::common
