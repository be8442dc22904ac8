#pragma once
// One serving process per data folder: an exclusive lock on the folder's own descriptor, held while the process
// lives (the kernel drops it when the process dies, however it dies). DIR/service.lock names the holder's pid.
#include <filesystem>

#include "service/service_config.hpp"

namespace movra::service {

// Another process serves the folder; its text names the folder and that process's pid.
struct DataFolderBusy : ConfigError {
  using ConfigError::ConfigError;
};

class DataFolderLock {
 public:
  // Creates the folder when missing; throws DataFolderBusy when another process holds it.
  explicit DataFolderLock(const std::filesystem::path& data_dir);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  int dir_fd_ = -1;
  int fd_ = -1;
};

}  // namespace movra::service
