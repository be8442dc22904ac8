/*
 * Reads and writes JSON files, derives the control file's path from the session file's folder, and
 * hands out one process-wide map of launched viewers with a recursive mutex beside it. Neither
 * accessor takes the mutex itself.
 */
#include "client/zudidoda/stage10_remote_ui_session.hpp"

#include <system_error>

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/utf8.hpp"

namespace movra::client {

namespace fs = std::filesystem;

void _atomic_json(const fs::path& path, const nlohmann::json& payload) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  common::AtomicWriteOptions options;
  options.sync = true;
  // The temporary name is fixed by the target, a.json giving a.json.tmp, so writers of the same
  // path share it and should not overlap.
  options.temp_name = path.filename().string() + ".tmp";
  common::write_file_atomic(path, common::dump_json(payload, common::state_style()) + "\n", options);
}

std::optional<nlohmann::json> _read_json_object(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::optional<std::string> text = common::try_read_file(path);
  if (!text) return std::nullopt;
  common::check_utf8(*text, path.string());
  // The JSON parser would skip a byte-order mark; for these files it makes the text invalid.
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  // With exceptions off, broken text comes back as a discarded value. Arrays and scalars are
  // refused too, so a caller can look up members at once.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

fs::path _control_path_for_session(const fs::path& session_path) {
  return session_path.parent_path() / kRemoteUiControlFile;
}

std::map<std::string, LaunchedStage10RemoteUI>& _remote_ui_by_job() {
  static std::map<std::string, LaunchedStage10RemoteUI> registry;
  return registry;
}

std::recursive_mutex& _remote_ui_launch_lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace movra::client
