#include "service/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace movra::service {
namespace fs = std::filesystem;

namespace {

std::string holder_pid(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "unknown";
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.empty() ? "unknown" : pid;
}

}  // namespace

DataFolderLock::DataFolderLock(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // The lock is on the folder itself, so that removing or replacing the pid file does not release it.
  dir_fd_ = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) throw ConfigError("cannot open " + data_dir.string() + ": " + std::strerror(errno));
  const fs::path file = data_dir / "service.lock";
  if (::flock(dir_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(dir_fd_);
    dir_fd_ = -1;
    if (err != EWOULDBLOCK) throw ConfigError("cannot lock " + data_dir.string() + ": " + std::strerror(err));
    throw DataFolderBusy("the data folder " + data_dir.string() + " is in use by another movra-service (pid " +
                         holder_pid(file) + "; the lock is held on the folder itself)");
  }
  // The file only names the holder, for a second process's message.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the pid in a second process's message is missing.
  }
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

}  // namespace movra::service
