#include "client/account/vizadazu_project.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "client/account/output_folder.hpp"
#include "client/account/user_settings.hpp"
#include "platform/paths.hpp"

namespace movra::client {

namespace fs = std::filesystem;

std::string ensure_vizadazu_project_path(const void* /*parent*/) {
  set_vizadazu_local_fallback(false);
  std::string folder = platform::executable_dir().string();
  if (folder.empty()) folder = fs::current_path().string();  // /proc unreadable: never answer empty
  set_vizadazu_project_path(folder);
  return folder;
}

std::string _viewer_executable() { return platform::executable_path().string(); }

bool _is_vizadazu_project_directory(const std::optional<std::string>& candidate) {
  if (!candidate || candidate->empty()) return false;
  std::error_code ec;
  // The client always runs as its own executable, never from sources under an interpreter, so the
  // required-files test of a source checkout never applies.
  return fs::is_directory(expand_and_absolute(*candidate), ec);
}

std::optional<std::string> _auto_detect_vizadazu_project() {
  fs::path program = platform::executable_dir();
  std::vector<fs::path> roots = {program.parent_path(), program.parent_path().parent_path(), fs::current_path()};
  std::vector<std::string> visited;
  for (const fs::path& r : roots) {
    std::string root = expand_and_absolute(r.string());
    std::error_code ec;
    if (std::find(visited.begin(), visited.end(), root) != visited.end() || !fs::is_directory(root, ec)) continue;
    visited.push_back(root);
    if (_is_vizadazu_project_directory(root)) return root;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string entry = (fs::path(root) / it->path().filename()).string();
      if (_is_vizadazu_project_directory(entry)) return entry;
    }
  }
  return std::nullopt;
}

}  // namespace movra::client
