#pragma once
// File names that come from Windows-minded peers: "/" and "\" both separate, and a drive ("C:") or network
// share ("\\server\share") in front is no component. Parsed by hand, so the answer is the same on every platform.
#include <string>
#include <string_view>

namespace movra::common {

// The last component of `name` read as a Windows path: the prefix dropped, empty and "." parts passed over.
// "" when nothing remains ("C:", "\\server\share", "./"); ".." is returned as it is for the caller to judge.
std::string windows_path_name(std::string_view name);

}  // namespace movra::common
