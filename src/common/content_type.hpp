#pragma once
// The one table of media types by file extension, for uploads.
#include <optional>
#include <string>

namespace movra::common {

// Media type of a file name by its last extension, case-insensitive; none for a name without a known one.
// Callers that need a type for every file use "application/octet-stream" for none.
std::optional<std::string> guess_content_type(const std::string& path);

}  // namespace movra::common
