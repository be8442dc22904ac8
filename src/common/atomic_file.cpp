#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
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

// The name's FNV-1a hash, which ties a short temp name to its target without spelling the target out.
unsigned name_hash(const std::string& name) {
  unsigned h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
}

// ".movra-<pid>.<name hash>.<16 hex>.tmp": short whatever the target's name, so a name near the file system's
// limit still gets its temp sibling; the pid lets a later writer tell a dead process's leftover from a live one.
std::string default_temp_name(const std::string& name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[80];
  std::snprintf(buf, sizeof buf, ".movra-%d.%08x.%016llx.tmp", static_cast<int>(getpid()), name_hash(name),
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

// The writer's pid when `entry` is a default temp: ".movra-<pid>.<8 hex>.<16 hex>.tmp" (of any target when
// `name` is null, else of that name), or the longer "<name>.<pid>.<n>.<16 hex>.tmp" earlier versions left; 0
// for another name.
long default_temp_pid(const std::string& entry, const std::string* name) {
  unsigned long long pid = 0, n = 0;
  char hash[9] = {}, hex[17] = {};
  int used = 0;
  if (entry.rfind(".movra-", 0) == 0) {
    if (std::sscanf(entry.c_str() + 7, "%llu.%8[0-9a-f].%16[0-9a-f].tmp%n", &pid, hash, hex, &used) != 3) return 0;
    if (static_cast<size_t>(used) + 7 != entry.size() || std::strlen(hash) != 8 || std::strlen(hex) != 16) return 0;
    if (name && std::strtoul(hash, nullptr, 16) != name_hash(*name)) return 0;
  } else {
    if (!name) return 0;
    if (entry.size() <= name->size() + 1 || entry.compare(0, name->size(), *name) != 0 || entry[name->size()] != '.')
      return 0;
    const std::string rest = entry.substr(name->size() + 1);
    if (std::sscanf(rest.c_str(), "%llu.%llu.%16[0-9a-f].tmp%n", &pid, &n, hex, &used) != 3) return 0;
    if (static_cast<size_t>(used) != rest.size() || std::strlen(hex) != 16) return 0;
  }
  if (pid == 0 || pid > 0x7fffffff) return 0;
  return static_cast<long>(pid);
}

// A crash or kill between create and rename leaves the temp sibling for good (a key file's holds the key in
// clear, an export's sits in the user's folder): the folder's own temps of processes no longer alive are removed
// before the next write there, whatever target they were for. A live writer's are left alone.
void remove_stale_temp_siblings(const fs::path& target) {
  const std::string name = target.filename().string();
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    long pid = default_temp_pid(entry, nullptr);
    if (pid == 0) pid = default_temp_pid(entry, &name);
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
    if (default_temp_pid(it->path().filename().string(), &name) != 0) ::unlink(it->path().c_str());
}

void write_file_atomic(const fs::path& target, const std::string& bytes, bool sync) {
  AtomicWriteOptions o;
  o.sync = sync;
  write_file_atomic(target, bytes, o);
}

AtomicFile::AtomicFile(const fs::path& target, const AtomicWriteOptions& options)
    : target_(target), sync_(options.sync) {
  const bool fixed = !options.temp_name.empty() && options.temp_name.find("{random}") == std::string::npos;
  if (options.temp_name.empty()) remove_stale_temp_siblings(target);
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    if (options.temp_name.empty()) {
      tmp_ = target.parent_path() / default_temp_name(target.filename().string());
    } else {
      tmp_ = target.parent_path() / expand_random(options.temp_name);
    }
    // A leftover of a fixed name is unlinked, which removes a planted link itself, never its target.
    if (fixed && ::unlink(tmp_.c_str()) != 0 && errno != ENOENT) throw FileError(errno_text("Cannot remove", tmp_));
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd_ < 0 && (errno != EEXIST || fixed)) throw FileError(errno_text("Cannot create", tmp_));
  }
  if (fd_ < 0) throw FileError("Cannot create a temporary file beside " + target.string());
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tmp_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno_text("Cannot write", tmp_));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void AtomicFile::finish_writing() {
  if (closed_) return;
  if (sync_ && ::fsync(fd_) != 0) throw FileError(errno_text("Cannot sync", tmp_));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw FileError(errno_text("Cannot close", tmp_));
  closed_ = true;
}

void AtomicFile::commit() {
  finish_writing();
  if (::rename(tmp_.c_str(), target_.c_str()) != 0)
    throw FileError(errno_text("Cannot replace " + target_.string() + " with", tmp_));
  committed_ = true;
  if (sync_) sync_folder(target_);
}

bool AtomicFile::commit_as_new(const fs::path& final_name) {
  finish_writing();
  // RENAME_NOREPLACE where the file system has it; else a hard link, which fails on a taken name too.
  if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, final_name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS)
      throw FileError(errno_text("Cannot create " + final_name.string() + " from", tmp_));
    if (::link(tmp_.c_str(), final_name.c_str()) != 0) {
      if (errno == EEXIST) return false;
      throw FileError(errno_text("Cannot create " + final_name.string() + " from", tmp_));
    }
    ::unlink(tmp_.c_str());
  }
  committed_ = true;
  if (sync_) sync_folder(final_name);
  return true;
}

void write_file_atomic(const fs::path& target, const std::string& bytes, const AtomicWriteOptions& options) {
  AtomicFile file(target, options);
  file.write(bytes);
  file.commit();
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
