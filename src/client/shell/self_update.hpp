#pragma once
// Self-update: the version check against the service, the verified package, its guarded unpacking and
// the updater script that installs the files after the client has ended.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace movra::client {

struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Package limits: the download and the unpacked total are capped.
inline constexpr std::uint64_t UPDATE_MAX_PACKAGE_BYTES = 1ULL << 30;
inline constexpr std::uint64_t UPDATE_MAX_UNPACKED_BYTES = 2ULL << 30;
inline constexpr int UPDATE_CHECK_TIMEOUT_S = 3;

// A version member: JSON number or text holding a decimal; absent members count as "0.0".
// Throws UpdateError for null, other types and texts that are no decimal number.
double parse_version_value(const nlohmann::json& reply, const char* key);

struct UpdateOffer {
  enum class Kind { none, critical, optional } kind = Kind::none;
  double latest_ver = 0.0;
  double min_ver = 0.0;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::string box_title;
  std::string box_text;
};

// Decides from a status-200 reply; throws UpdateError (printed as "Update Check Failed: ...").
UpdateOffer decide_update(const nlohmann::json& reply, const std::string& current_version);

struct UpdatePaths {
  std::filesystem::path current_dir;
  std::string exe_name;
  std::filesystem::path zip_name;
  std::filesystem::path extract_folder;
};
UpdatePaths update_paths_for(const std::filesystem::path& executable);

// Unpacks every entry under `dest` (made fresh). Refuses the whole archive, before writing anything, when
// an entry is absolute, has a ".." part or a drive letter, is a symlink or device, or the total exceeds
// `max_total`. Throws UpdateError.
void extract_update_package(const std::filesystem::path& zip_path, const std::filesystem::path& dest,
                            std::uint64_t max_total = UPDATE_MAX_UNPACKED_BYTES);

// Lower-case hex comparison of the package file with the digest from the reply. Throws UpdateError.
void verify_update_package(const std::filesystem::path& zip_path, const std::optional<std::string>& sha256);

// The updater's text. Every path reaches it as an argument:
//   $1 client pid, $2 unpack folder, $3 client folder, $4 package, $5 client executable, $6 notifier.
const std::string& updater_script_text();

// Writes the script to a fresh private file in $TMPDIR (else /tmp) and returns its path.
std::filesystem::path write_updater_script();

struct UpdaterLaunch {
  pid_t client_pid;
  UpdatePaths paths;
  std::filesystem::path script;
  std::string notifier;  // program shown the final message ("-center -title T -buttons OK:0 MSG"); may be empty
};
// Starts the script detached; returns its pid. Throws UpdateError.
pid_t start_updater(const UpdaterLaunch& launch);

// GET server_url + "/check_update" without any header of the client's (3 s time-outs). nullopt for a
// status other than 200; throws (UpdateError, net::HttpError) for every other failure.
std::optional<UpdateOffer> fetch_update_offer(const std::string& server_url, const std::string& current_version);

// (bytes so far, total when known)
using UpdateProgress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// Streams the package to paths.zip_name (https or loopback only, time-outs, size cap), checks its SHA-256
// before it is kept (a mismatch leaves no package behind), empties paths.extract_folder and unpacks into it.
// Throws UpdateError or net::HttpError.
void download_and_unpack_update(const std::string& download_url, const std::string& sha256, const UpdatePaths& paths,
                                const UpdateProgress& progress = nullptr);

// "xmessage" from PATH, or empty.
std::string default_update_notifier();

}  // namespace movra::client
