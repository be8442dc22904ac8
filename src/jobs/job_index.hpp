#pragma once
// The local job index: for each job whose prepared package this client made or downloaded, where the package
// lies, with which settings, target program and output folder it runs, and which job it reruns. One JSON file
// in the per-user state folder, read afresh by every operation and written whole and atomically by a
// registration. It holds no service key, no machine id and no service address: the service stays the
// authority on every job.
//
// Threads: one store per client process; any thread may call it (one mutex around each read and each
// read-and-replace). No Tk here: `discover` runs on the Tk thread, the other registrations on workers.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace movra::jobs {

inline constexpr const char* _LOCAL_STORE_VERSION = "movra-job-inbox-local-v1";
inline constexpr std::size_t LOCAL_STORE_MAX_RECORDS = 200;

// "stage11_job_inbox_local.json" in the per-user state folder, beside the active-job receipt.
std::filesystem::path job_index_file();

struct LocalJobRegistration {
  std::string job_id;
  std::string client_request_id;
  std::filesystem::path local_directory;
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();  // an object (null counts as empty)
  std::string target_software;
  std::filesystem::path output_directory;
  std::optional<std::string> parent_job_id;  // none or empty: not a rerun
};

struct LocalJobDiscovery {
  std::string job_id;
  std::optional<nlohmann::ordered_json> active_receipt;  // as ActiveJobReceiptStore::load gives it
  std::filesystem::path work_root;
  std::optional<nlohmann::ordered_json> fallback_settings;
  std::string fallback_output_directory;
};

class JobIndex {
 public:
  // Resolves the path once; touches no file.
  explicit JobIndex(const std::filesystem::path& path);

  const std::filesystem::path path;

  // `register` of the index (a reserved word here). Replaces the job's record whole and returns a copy of the
  // new one, also when the 200-record cap did not keep it. File-system failures reach the caller.
  nlohmann::ordered_json register_job(const LocalJobRegistration& registration);
  // A copy of the job's record, or none when there is none or the entry is no object.
  std::optional<nlohmann::ordered_json> get(const std::string& job_id);
  // The job's record whose package is present: its own, else the first accepted candidate folder (the
  // receipt's, then the work root's folders), registered first. None when no folder qualifies.
  std::optional<nlohmann::ordered_json> discover(const LocalJobDiscovery& discovery);

  // Removes what lies directly in `work_root` and no job can be opened from: a package folder (or a stray
  // download or working folder) that no record and not `active_receipt` names, with no viewer session of a job
  // in it, unchanged for `older_than`. Links are left alone. Returns what was removed; failures to remove are
  // skipped.
  std::vector<std::filesystem::path> sweep_abandoned(const std::filesystem::path& work_root,
                                                     const std::optional<nlohmann::ordered_json>& active_receipt,
                                                     std::chrono::seconds older_than);

  // ---- Internal steps (this module and its tests) ----

  // {"version", "jobs"}; an unreadable, unparsable or non-object file counts as empty.
  nlohmann::ordered_json _load_all();
  void _write_all(const nlohmann::ordered_json& payload);
  static bool _record_has_package(const nlohmann::ordered_json& record);

 private:
  // As _load_all; `bad` tells whether a file was there but counted as empty.
  nlohmann::ordered_json load_all_(bool& bad);

  std::mutex _lock;
};

}  // namespace movra::jobs
