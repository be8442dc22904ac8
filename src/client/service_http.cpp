/*
 * Holds the process-wide transport and origin of the processing service, and decides which URLs
 * may carry the service key. One mutex guards both slots, so they can be replaced while other
 * threads read them. The key check uses neither slot: it judges only the URL it is given and
 * reports refusal by throwing.
 */
#include "client/service_http.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace movra::client {

namespace {

std::mutex g_mutex;
std::shared_ptr<ServiceTransport>& transport_slot() {
  static auto* t = new std::shared_ptr<ServiceTransport>;
  return *t;
}
// The environment is read once, on first use; later changes to the variable have no effect.
// Callers hold g_mutex.
std::string& origin_slot() {
  static auto* o = new std::string([] {
    const char* env = std::getenv("MOVRA_SERVICE_ORIGIN");
    std::string v = env && *env ? env : "http://127.0.0.1:8765";
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
  }());
  return *o;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::shared_ptr<ServiceTransport> service_transport() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!transport_slot()) throw ServiceRequestError("No connection to the processing service is configured");
  // The caller shares ownership, so a transport replaced meanwhile lives until its last user lets
  // go.
  return transport_slot();
}

void set_service_transport(std::shared_ptr<ServiceTransport> transport) {
  std::lock_guard<std::mutex> lock(g_mutex);
  transport_slot() = std::move(transport);
}

std::string SERVER_URL() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return origin_slot() + "/api";
}

void set_service_origin(const std::string& origin) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string v = origin;
  while (!v.empty() && v.back() == '/') v.pop_back();
  origin_slot() = v;
}

void ensure_key_may_be_sent(const std::string& url) {
  std::string u = lower(url);
  if (u.rfind("https://", 0) == 0) return;
  if (u.rfind("http://", 0) == 0) {
    std::string rest = u.substr(7);
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    // The host follows the last '@': "user@localhost:80" becomes "localhost:80".
    if (authority.find('@') != std::string::npos) authority = authority.substr(authority.rfind('@') + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
      // Brackets protect the colons of an IPv6 host: "[::1]:8765" gives "::1", where cutting at
      // the first colon would leave "[".
      host = authority.substr(1, authority.find(']') == std::string::npos ? std::string::npos : authority.find(']') - 1);
    } else {
      host = authority.substr(0, authority.find(':'));
    }
    // The prefix alone is not enough: "127.example.org" also starts with "127." but fails the
    // digits-and-dots test.
    bool numeric_127 = host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos &&
                       std::count(host.begin(), host.end(), '.') == 3;
    bool loopback = host == "localhost" || host == "::1" || numeric_127;
    if (loopback) return;
  }
  throw ServiceRequestError("Refusing to send the service key to " + url +
                            ": only https or a loopback address may carry it");
}

}  // namespace movra::client
