/*
 * Derives the machine id as the SHA-256 hex of the machine's GUID followed by a decoded salt. The
 * GUID comes from the platform unless a test has installed its own source.
 */
#include "client/account/machine_id.hpp"

#include <mutex>

#include "common/sha256.hpp"
#include "platform/paths.hpp"

namespace movra::client {

namespace {

constexpr const char* SALT_BASE64 = "NDViNGYxOTUzY2JhOWRkNGNkMjZkMjZjMjc3MzBiYTg5YTIyMGJjNDFkOWE1ZGRjZTcwMmViMmZl";

std::mutex g_source_mutex;
std::function<std::optional<std::string>()>& guid_source() {
  static auto* f = new std::function<std::optional<std::string>()>;
  return *f;
}

}  // namespace

// Decoded once, on the first call. A failed decode leaves the text empty, and each call then
// throws.
const std::string& API_KEY_SALT() {
  static const std::string salt = [] {
    std::string s;
    try {
      s = common::base64_decode(SALT_BASE64);
    } catch (const std::exception&) {
      s.clear();
    }
    return s;
  }();
  if (salt.empty()) throw MachineIdError("HWID_SALT is missing");
  return salt;
}

std::string get_machine_guid() {
  std::function<std::optional<std::string>()> source;
  {
    std::lock_guard<std::mutex> lock(g_source_mutex);
    // Copied under the lock and called outside it, so a source may itself set another without a
    // deadlock.
    source = guid_source();
  }
  std::optional<std::string> guid = source ? source() : platform::machine_guid();
  if (!guid) throw MachineIdError("Cannot read MachineGuid");
  return *guid;
}

// Changing the order or either part changes the id.
std::string get_machine_id() { return common::sha256_hex(get_machine_guid() + API_KEY_SALT()); }

// An empty function brings back the platform's GUID.
void set_machine_guid_source_for_testing(std::function<std::optional<std::string>()> source) {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  guid_source() = std::move(source);
}

}  // namespace movra::client
