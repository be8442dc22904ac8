#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

std::string random16() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

std::string expand_random(const std::string& pattern) {
  static const std::string key = "{random}";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = pattern.find(key, from)) != std::string::npos; from = at + key.size())
    out += pattern.substr(from, at - from) + random16();
  return out + pattern.substr(from);
}

// "<name>.<pid>.<n>.<16 hex>.tmp": the default temp sibling of `name`; gives its pid, or 0 for another name.
long default_temp_pid(const std::string& entry, const std::string& name) {
  if (entry.size() <= name.size() + 1 || entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.')
    return 0;
  const std::string rest = entry.substr(name.size() + 1);
  unsigned long long pid = 0, n = 0;
  char hex[17] = {};
  int used = 0;
  if (std::sscanf(rest.c_str(), "%llu.%llu.%16[0-9a-f].tmp%n", &pid, &n, hex, &used) != 3) return 0;
  if (static_cast<size_t>(used) != rest.size() || std::strlen(hex) != 16 || pid == 0 || pid > 0x7fffffff) return 0;
  return static_cast<long>(pid);
}

// A crash between create and rename leaves the temp sibling for good (a key file's holds the key in clear):
// those of processes no longer alive are removed before the next write. A live writer's are left alone.
void remove_stale_temp_siblings(const fs::path& target) {
  const std::string name = target.filename().string();
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const long pid = default_temp_pid(it->path().filename().string(), name);
    if (pid == 0 || pid == static_cast<long>(getpid())) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

// After the rename the directory entry must reach the disk too, else a power cut can bring the old file back.
void sync_folder(const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

void remove_temp_siblings(const fs::path& target) {
  const std::string name = target.filename().string();
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (default_temp_pid(it->path().filename().string(), name) != 0) ::unlink(it->path().c_str());
}

void write_file_atomic(const fs::path& target, const std::string& bytes, bool sync) {
  AtomicWriteOptions o;
  o.sync = sync;
  write_file_atomic(target, bytes, o);
}

void write_file_atomic(const fs::path& target, const std::string& bytes, const AtomicWriteOptions& options) {
  const bool sync = options.sync;
  const bool fixed = !options.temp_name.empty() && options.temp_name.find("{random}") == std::string::npos;
  if (options.temp_name.empty()) remove_stale_temp_siblings(target);
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    if (options.temp_name.empty()) {
      tmp = target;
      tmp += unique_suffix();
    } else {
      tmp = target.parent_path() / expand_random(options.temp_name);
    }
    // A leftover of a fixed name is unlinked, which removes a planted link itself, never its target.
    if (fixed && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw FileError(errno_text("Cannot remove", tmp));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0 && (errno != EEXIST || fixed)) throw FileError(errno_text("Cannot create", tmp));
  }
  if (fd < 0) throw FileError("Cannot create a temporary file beside " + target.string());
  auto fail = [&](const std::string& what) {
    std::string msg = errno_text(what, tmp);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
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
  if (sync) sync_folder(target);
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
