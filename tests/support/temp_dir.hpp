#pragma once
// A fresh folder under the system temp folder with a random name (mkdtemp), removed with everything in it
// when the object goes. Tests running in parallel never share one. Test programs leave with _exit, so the
// entry point removes those still alive then (held by statics, say) through remove_live_temp_dirs().
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace movra::test {

class TempDir;

namespace detail {
// Never destroyed: a TempDir of a static may go after any other static.
struct LiveTempDirs {
  std::mutex mutex;
  std::set<TempDir*> dirs;
};
inline LiveTempDirs& live_temp_dirs() {
  static LiveTempDirs* live = new LiveTempDirs;
  return *live;
}
}  // namespace detail

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "movra-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
    std::lock_guard lock(detail::live_temp_dirs().mutex);
    detail::live_temp_dirs().dirs.insert(this);
  }
  ~TempDir() {
    remove();
    std::lock_guard lock(detail::live_temp_dirs().mutex);
    detail::live_temp_dirs().dirs.erase(this);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // passes where a path is wanted
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string string() const { return path_.string(); }

  // Writes `text` to a file of that name inside and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Names of the entries directly inside.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

  // Removes it now (tests that take permissions away get them back first); later calls do nothing.
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

// Removes every TempDir still alive; the test entry point calls it before the program leaves.
inline void remove_live_temp_dirs() {
  std::set<TempDir*> dirs;
  {
    std::lock_guard lock(detail::live_temp_dirs().mutex);
    dirs = detail::live_temp_dirs().dirs;
  }
  for (TempDir* d : dirs) d->remove();
}

}  // namespace movra::test
