#include "client/zudidoda/viewer_session.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <regex>
#include <system_error>

#include "common/atomic_file.hpp"
#include "client/zudidoda/viewer_processes.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/utf8.hpp"
#include "net/http_client.hpp"

namespace movra::client {

namespace fs = std::filesystem;

void atomic_json(const fs::path& path, const nlohmann::json& payload) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  common::AtomicWriteOptions options;
  options.sync = true;
  options.temp_name = path.filename().string() + ".tmp";
  common::write_file_atomic(path, common::dump_json(payload, common::state_style()) + "\n", options);
}

std::optional<nlohmann::json> read_json_object(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::optional<std::string> text = common::try_read_file(path);
  if (!text) return std::nullopt;
  common::check_utf8(*text, path.string());
  // The JSON parser would skip a byte-order mark; for these files it makes the text invalid.
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

fs::path control_path_for_session(const fs::path& session_path) {
  return session_path.parent_path() / kViewerControlFile;
}

std::map<std::string, LaunchedViewer>& viewer_by_job() {
  static std::map<std::string, LaunchedViewer> registry;
  return registry;
}

namespace {

constexpr double kStuckAcceptedSeconds = 6.0;

// A member as text, missing, null or empty giving "".
std::string member_text(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  return common::json_text(*it, true);
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The status file's `pid`: missing, null, false, 0 or "" give 0; none when it is no whole number.
std::optional<long long> status_pid(const nlohmann::json& record) {
  const auto it = record.find("pid");
  if (it == record.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) return 0;
  return common::json_whole_number(*it);
}

bool live_status(const std::string& status) {
  return status == "accepted" || status == "ui_hidden" || status == "ui_open";
}

}  // namespace

double _status_file_age_seconds(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0.0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double age =
      static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) + static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
  return age > 0.0 ? age : 0.0;
}

bool _restartable_accepted_viewer(const std::optional<nlohmann::json>& status, const fs::path& status_path, pid_t pid) {
  if (!status || !status->is_object()) return false;
  if (lowered(member_text(*status, "status")) != "accepted") return false;
  if (_status_file_age_seconds(status_path) < kStuckAcceptedSeconds) return false;
  return !show_windows_process(pid);
}

void _request_existing_ui_show(const fs::path& session_path) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  nlohmann::json record = {{"version", kViewerControlVersion},
                           {"action", "show"},
                           {"requested_at", static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9}};
  try {
    atomic_json(control_path_for_session(session_path), record);
  } catch (const std::exception&) {
    // The windows are still brought forward by the caller.
  }
}

std::optional<LaunchedViewer> existing_viewer(const std::string& job_id, const fs::path& session_path,
                                              const fs::path& status_path) {
  std::lock_guard<std::recursive_mutex> hold(viewer_launch_lock());
  auto& registry = viewer_by_job();
  if (auto it = registry.find(job_id); it != registry.end() && is_process_running(it->second.process_id)) {
    const LaunchedViewer entry = it->second;
    const auto status = read_json_object(entry.status_path);
    if (status && member_text(*status, "job_id") == job_id &&
        _restartable_accepted_viewer(status, entry.status_path, entry.process_id)) {
      terminate_pre_ui_viewer(entry.process_id);
      registry.erase(job_id);
      return std::nullopt;
    }
    _request_existing_ui_show(entry.session_path);
    show_windows_process(entry.process_id);
    return entry;
  }
  registry.erase(job_id);

  const auto status = read_json_object(status_path);
  if (!status || status->empty()) return std::nullopt;
  if (member_text(*status, "job_id") != job_id) return std::nullopt;
  if (!live_status(lowered(member_text(*status, "status")))) return std::nullopt;
  const auto pid_number = status_pid(*status);
  if (!pid_number || *pid_number <= 0 || *pid_number > 0x7fffffff) return std::nullopt;
  const pid_t pid = static_cast<pid_t>(*pid_number);
  if (!is_process_running(pid)) return std::nullopt;
  if (_restartable_accepted_viewer(status, status_path, pid)) {
    terminate_pre_ui_viewer(pid);
    return std::nullopt;
  }
  LaunchedViewer record{job_id, pid, session_path, status_path};
  registry[job_id] = record;
  _request_existing_ui_show(record.session_path);
  show_windows_process(pid);
  return record;
}

std::optional<nlohmann::json> fetch_initial_job_status(const std::string& server_url, const std::string& job_id,
                                                       const std::string& api_key, const std::string& hwid) {
  static const std::regex job_id_form("^DN-[0-9]{8}-[a-f0-9]{16}$");
  if (!std::regex_match(job_id, job_id_form)) return std::nullopt;
  std::string base = server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  try {
    net::HttpSession session;
    net::RequestOptions options;
    options.headers = {{"x-api-key", api_key}, {"x-hwid", hwid}};
    options.timeouts = net::Timeouts::seconds(12);
    const net::Response reply =
        session.get(net::with_query(base + "/vizadazu/jobs/" + job_id + "/status", {{"wait_seconds", "0"}}), options);
    if (reply.status < 200 || reply.status > 299) return std::nullopt;
    common::check_utf8(reply.body, "the job status");
    const nlohmann::json doc = nlohmann::json::parse(reply.body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto job = doc.find("job");
    if (job == doc.end() || !job->is_object()) return std::nullopt;
    return *job;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::recursive_mutex& viewer_launch_lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace movra::client
