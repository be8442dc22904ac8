/*
 * Keeps a JSON file that maps job ids to the local package folder, settings and output directory
 * of each job, and finds or clears such folders under a work root. Saving a record reads the whole
 * file, changes it, sorts and trims it, and writes it back under one lock. A lookup by discovery
 * tries the index first, then scans folders and saves what it finds through the same path. The
 * sweep goes the other way: it reads the index to learn which folders must stay and deletes old
 * entries that nothing claims.
 */
#include "jobs/job_index.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/utf8.hpp"
#include "jobs/job_text.hpp"
#include "platform/paths.hpp"

namespace movra::jobs {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using detail::resolve;
using detail::strip;
using detail::text_of;

namespace {

// A folder counts as a job package when all of these are present as regular files; the session
// file below is optional.
constexpr const char* PACKAGE_FILES[] = {"input.svg", "source_manifest.json", "job.json"};
constexpr const char* SESSION_FILE = "stage10_remote_ui_session.json";

// The error_code overload does not throw, so a path that cannot be examined counts as no file.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_package_files(const fs::path& folder) {
  for (const char* name : PACKAGE_FILES)
    if (!is_regular(folder / name)) return false;
  return true;
}

// An object parsed from a file, or none for a missing, unreadable, non-UTF-8, unparsable or non-object one.
std::optional<ordered_json> read_object(const fs::path& file) {
  const std::optional<std::string> text = common::try_read_file(file);
  if (!text || common::first_invalid_utf8(*text) != std::string::npos) return std::nullopt;
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into none.
  ordered_json value = ordered_json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Local time without an offset, in fixed-width fields from year down to second, so that comparing
// two texts as strings also compares their times.
std::string local_now_text() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// A record without the field gives an empty text, which sorts after every dated record and is
// therefore among the first to be trimmed.
std::string updated_at_of(const ordered_json& record) {
  if (!record.is_object()) return "";
  auto it = record.find("updated_at");
  return it == record.end() ? std::string() : common::json_text(*it, true);
}

// The unreadable file stays beside the new index: "<name>.bad", then ".bad.1", ... (none is replaced). A hard
// link keeps the old file in place until the atomic write replaces it.
void keep_aside(const fs::path& file) {
  if (!is_regular(file)) return;
  for (int n = 0; n < 10000; ++n) {
    fs::path bad = file;
    bad += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (::link(file.c_str(), bad.c_str()) == 0) return;
    // Only a taken name is worth another try. With ".bad" and ".bad.1" present, n = 2 succeeds as
    // ".bad.2".
    if (errno != EEXIST) break;
  }
}

bool receipt_names(const std::optional<ordered_json>& receipt, const std::string& job_id) {
  return receipt && receipt->is_object() && receipt->contains("job_id") && text_of((*receipt)["job_id"]) == job_id;
}

std::string member_text(const ordered_json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? std::string() : text_of(*it);
}

}  // namespace

fs::path job_index_file() { return platform::state_folder() / "stage11_job_inbox_local.json"; }

JobIndex::JobIndex(const fs::path& path) : path(resolve(path)) {}

// Sets bad only when a file exists but holds no readable JSON object; a missing file is simply an
// empty index. The result has an object under "jobs" in each case, so callers can index it without
// checking. The version is the constant of this code, not the one read from the file.
ordered_json JobIndex::load_all_(bool& bad) {
  bad = false;
  ordered_json jobs = ordered_json::object();
  if (is_regular(path)) {
    const std::optional<ordered_json> data = read_object(path);
    if (!data) {
      bad = true;
    } else {
      auto it = data->find("jobs");
      if (it != data->end() && it->is_object()) jobs = *it;
    }
  }
  return ordered_json{{"version", _LOCAL_STORE_VERSION}, {"jobs", std::move(jobs)}};
}

ordered_json JobIndex::_load_all() {
  bool bad = false;
  return load_all_(bad);
}

// Replaces the whole file, so the payload must hold every record that is to survive.
void JobIndex::_write_all(const ordered_json& payload) {
  fs::create_directories(path.parent_path());
  common::AtomicWriteOptions options;
  options.sync = true;
  // Default temp names, so that the next save sweeps a killed writer's sibling.
  common::write_file_atomic(path, common::dump_json(payload, common::state_style()) + "\n", options);
}

// Tells whether the folder a record points to still holds a full package; the record can outlive
// its folder.
bool JobIndex::_record_has_package(const ordered_json& record) {
  fs::path folder;
  try {
    folder = resolve(member_text(record, "local_directory"));
  } catch (const fs::filesystem_error&) {
    return false;
  }
  return has_package_files(folder);
}

ordered_json JobIndex::register_job(const LocalJobRegistration& r) {
  // Checked before the lock and before any file access, so a refused call leaves the index as it
  // was. Null is accepted and stored as an empty object.
  if (!r.settings.is_null() && !r.settings.is_object())
    throw std::invalid_argument("Job settings must be a JSON object.");
  ordered_json record = ordered_json::object();
  record["job_id"] = r.job_id;
  record["client_request_id"] = r.client_request_id;
  record["local_directory"] = resolve(r.local_directory).string();
  record["settings"] = r.settings.is_null() ? ordered_json::object() : r.settings;
  record["target_software"] = r.target_software;
  record["output_directory"] = resolve(r.output_directory).string();
  record["parent_job_id"] =
      r.parent_job_id && !r.parent_job_id->empty() ? ordered_json(*r.parent_job_id) : ordered_json(nullptr);
  record["updated_at"] = local_now_text();

  {
    // Held from the read to the write; otherwise two registrations could read the same state and
    // the later write would drop the earlier record.
    std::lock_guard lock(_lock);
    bool bad = false;
    ordered_json payload = load_all_(bad);
    ordered_json jobs = payload["jobs"];
    jobs[r.job_id] = record;  // an existing key keeps its place

    // Greatest updated_at first; equal texts keep the file's order, a new key last.
    std::vector<std::pair<std::string, ordered_json>> entries;
    for (auto it = jobs.begin(); it != jobs.end(); ++it) entries.emplace_back(it.key(), it.value());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return updated_at_of(a.second) > updated_at_of(b.second); });
    // The list is sorted newest first, so cutting the tail drops the oldest records. With a limit
    // of 3 and 4 entries, the one with the smallest updated_at goes.
    if (entries.size() > LOCAL_STORE_MAX_RECORDS) entries.resize(LOCAL_STORE_MAX_RECORDS);

    ordered_json kept = ordered_json::object();
    for (auto& [key, value] : entries) {
      // An entry that is no object or has no job id stays under its own key rather than blocking the index.
      const bool has_id = value.is_object() && value.contains("job_id");
      const std::string kept_key = has_id ? common::json_text(value["job_id"]) : key;
      kept[kept_key] = std::move(value);
    }
    // Must come before the write, which replaces the file that is to be set aside.
    if (bad) keep_aside(path);
    _write_all(ordered_json{{"version", _LOCAL_STORE_VERSION}, {"jobs", std::move(kept)}});
  }
  return record;
}

std::optional<ordered_json> JobIndex::get(const std::string& job_id) {
  ordered_json entry;
  {
    std::lock_guard lock(_lock);
    ordered_json payload = _load_all();
    auto it = payload["jobs"].find(job_id);
    if (it == payload["jobs"].end()) return std::nullopt;
    entry = std::move(*it);
  }
  // An entry that is not an object is reported as no record, so callers can read fields from
  // whatever they get.
  if (!entry.is_object()) return std::nullopt;
  return entry;
}

// Returns the indexed record if its package is still on disk. Otherwise it looks for a folder that
// can be tied to the job, registers the first match and returns the new record. It holds no lock
// of its own, since get and register_job each take it.
std::optional<ordered_json> JobIndex::discover(const LocalJobDiscovery& d) {
  if (std::optional<ordered_json> own = get(d.job_id); own && _record_has_package(*own)) return own;

  const bool receipt_is_ours = receipt_names(d.active_receipt, d.job_id);
  const ordered_json receipt =
      d.active_receipt && d.active_receipt->is_object() ? *d.active_receipt : ordered_json::object();

  // Order matters because the first match wins: the folder named by the job's own receipt comes
  // before those found under the work root.
  std::vector<fs::path> candidates;
  if (receipt_is_ours) {
    const std::string dir = strip(member_text(receipt, "local_directory"));
    if (!dir.empty()) {
      fs::path p = dir;
      // The slash is skipped along with the tilde: "~/work" gives "work". Appending "/work", an
      // absolute path, would replace the home directory instead of extending it.
      if (dir == "~" || dir.rfind("~/", 0) == 0) p = platform::home_dir() / dir.substr(dir.size() > 1 ? 2 : 1);
      candidates.push_back(p);
    }
  }
  try {
    const fs::path root = resolve(d.work_root);
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
      fs::directory_iterator it(root, ec);
      // increment(ec) reports a failure through ec instead of throwing, and the scan then ends
      // with the candidates gathered so far.
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) candidates.push_back(it->path());
      }
    }
  } catch (const fs::filesystem_error&) {}

  std::unordered_set<std::string> seen;
  for (const fs::path& candidate : candidates) {
    fs::path folder;
    try {
      folder = resolve(candidate);
    } catch (const fs::filesystem_error&) {
      continue;
    }
    // The receipt's folder may also turn up in the scan; comparing resolved paths means it is
    // examined once.
    if (!seen.insert(folder.string()).second) continue;
    if (!has_package_files(folder)) continue;

    ordered_json session = ordered_json::object();
    if (is_regular(folder / SESSION_FILE))
      if (std::optional<ordered_json> s = read_object(folder / SESSION_FILE)) session = std::move(*s);

    const std::string session_job = member_text(session, "job_id");
    // A session that names another job rules the folder out, even if the receipt points to it.
    if (!session_job.empty() && session_job != d.job_id) continue;
    // Without a job id in the session, the folder is accepted only if the receipt names this job
    // and its directory resolves to this very folder. A complete package alone does not show whose
    // it is.
    if (session_job.empty()) {
      if (!receipt_is_ours) continue;
      fs::path receipt_dir;
      try {
        receipt_dir = resolve(member_text(receipt, "local_directory"));
      } catch (const fs::filesystem_error&) {
        continue;
      }
      if (receipt_dir != folder) continue;
    }

    ordered_json settings = ordered_json::object();
    if (session.contains("settings") && session["settings"].is_object())
      settings = session["settings"];
    else if (d.fallback_settings && d.fallback_settings->is_object())
      settings = *d.fallback_settings;

    std::string target = member_text(session, "target_software");
    if (target.empty()) target = member_text(receipt, "target_software");

    std::string output = member_text(session, "output_directory");
    if (output.empty()) output = member_text(receipt, "output_directory");
    if (output.empty()) output = d.fallback_output_directory;
    if (output.empty()) output = (platform::home_dir() / "Downloads").string();

    LocalJobRegistration r;
    r.job_id = d.job_id;
    // The folder's own name serves as the request id: a package in "work/ab12" is registered with
    // "ab12".
    r.client_request_id = folder.filename().string();
    r.local_directory = folder;
    r.settings = std::move(settings);
    r.target_software = target;
    r.output_directory = output;
    return register_job(r);
  }
  return std::nullopt;
}

// Deletes direct children of the work root, files as well as folders, and returns the paths
// removed. An entry stays if the index or the active receipt names it, if it is a symlink, if its
// session holds a job id, or if it changed too recently. Whatever cannot be examined stays too.
std::vector<fs::path> JobIndex::sweep_abandoned(const fs::path& work_root,
                                                const std::optional<ordered_json>& active_receipt,
                                                std::chrono::seconds older_than) {
  std::vector<fs::path> removed;
  fs::path root;
  try {
    root = resolve(work_root);
  } catch (const fs::filesystem_error&) {
    return removed;
  }
  std::unordered_set<std::string> kept;
  // Stores resolved paths, because the loop below compares them as text with children of the
  // resolved root.
  auto keep = [&](const std::string& dir) {
    if (strip(dir).empty()) return;
    try {
      kept.insert(resolve(dir).string());
    } catch (const fs::filesystem_error&) {}
  };
  {
    const ordered_json payload = _load_all();
    for (const auto& [id, record] : payload["jobs"].items())
      if (record.is_object()) keep(member_text(record, "local_directory"));
  }
  if (active_receipt && active_receipt->is_object()) keep(member_text(*active_receipt, "local_directory"));

  // With older_than at one hour and a call at 12:00, the cutoff is 11:00: an entry changed at
  // 11:30 stays, one changed at 10:30 can go.
  const auto cutoff = fs::file_time_type::clock::now() - older_than;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (kept.count(path.string())) continue;
    std::error_code stat_ec;
    // Looks at the entry itself and not at a link's target, so the symlink test below can work and
    // the folder flag means a real directory.
    const fs::file_status status = fs::symlink_status(path, stat_ec);
    if (stat_ec) continue;
    if (fs::is_symlink(status)) continue;  // not made here
    const bool folder = fs::is_directory(status);
    // A package a viewer ran holds the job's session: the inbox can still find it by the job.
    if (folder && is_regular(path / SESSION_FILE))
      if (std::optional<ordered_json> session = read_object(path / SESSION_FILE))
        if (!member_text(*session, "job_id").empty()) continue;
    std::error_code time_ec;
    const auto changed = fs::last_write_time(path, time_ec);
    if (time_ec || changed > cutoff) continue;
    std::error_code rm;
    if (folder)
      fs::remove_all(path, rm);
    else
      fs::remove(path, rm);
    // A path is reported only when its removal ended without error; a folder that was only partly
    // deleted is left out of the result.
    if (!rm) removed.push_back(path);
  }
  return removed;
}

}  // namespace movra::jobs
