#pragma once
// The cloud-sync inbox's network side: one pass asks the service for the images waiting for the key and
// stores each under a fresh name in the sync folder. Runs on the listener thread; touches no widget.
#include <filesystem>
#include <functional>
#include <random>
#include <string>

namespace movra::net {
class HttpSession;
}

namespace movra::client {

// "Sync_" + seconds + "_" + 4 hex digits (+ "_" + attempt when the name is taken) + ".jpg".
std::string sync_file_name(long long unix_seconds, unsigned tag16, int attempt = 0);

// Writes `bytes` into a new file of `folder`; an existing file is never replaced. Throws on failure.
std::filesystem::path store_sync_image(const std::filesystem::path& folder, const std::string& bytes,
                                       std::mt19937& rng);

// One pass. Without a key nothing is sent. Each stored file is handed to `deliver` at once (false: the
// window is gone, the pass ends). Returns the number of files delivered; throws on any failure, which
// the listener drops (files stored before the failure stay delivered).
int cloud_sync_pass(net::HttpSession& session, const std::string& server_url, const std::string& key,
                    const std::filesystem::path& sync_temp_dir, std::mt19937& rng,
                    const std::function<bool(const std::string& path)>& deliver);

}  // namespace movra::client
