/*
 * Holds the process-wide transport and origin for requests to the processing service, and decides
 * which URLs may carry the service key. Callers take the transport from service_transport and
 * build addresses on SERVER_URL; both slots are filled on first use, can be replaced at run time
 * and are guarded by one mutex. ensure_key_may_be_sent stands apart from that state: it judges
 * only the URL it is given, and has to be called before the key goes out.
 */
#include "client/window/service_http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#ifdef MOVRA_HAVE_NET
#include "net/http_client.hpp"
#include "common/text.hpp"
#endif

namespace movra::client {

namespace {

#ifdef MOVRA_HAVE_NET
// The net layer's libcurl session; one per thread, as a session serves one worker at a time.
class NetServiceTransport : public ServiceTransport {
 public:
  ServiceReply get(const std::string& url, const HttpHeaders& headers, double connect_timeout_s,
                   double read_timeout_s) override {
    net::RequestOptions opts = options(headers);
    // Seconds become whole milliseconds, so 2.5 gives 2500.
    opts.timeouts.connect = std::chrono::milliseconds(static_cast<long long>(connect_timeout_s * 1000));
    opts.timeouts.read = std::chrono::milliseconds(static_cast<long long>(read_timeout_s * 1000));
    net::Response r = session().get(url, opts);
    return {r.status, std::move(r.body)};
  }
  ServiceReply post_multipart(const std::string& url, const HttpHeaders& headers,
                              const std::vector<std::pair<std::string, std::string>>& fields,
                              const std::vector<MultipartFile>& files, double timeout_s) override {
    net::MultipartForm form;
    for (const auto& [name, value] : fields) form.add_text(name, value);
    for (const auto& f : files) form.add_bytes(f.field, f.data, f.filename, f.content_type);
    net::RequestOptions opts = options(headers);
    opts.timeouts = net::Timeouts::seconds(timeout_s);
    net::Response r = session().post_form(url, form, opts);
    return {r.status, std::move(r.body)};
  }

 private:
  static net::RequestOptions options(const HttpHeaders& headers) {
    net::RequestOptions o;
    for (const auto& [name, value] : headers) o.headers.push_back({name, value});
    return o;
  }
  static net::HttpSession& session() {
    // Created at a thread's first request and reused for its later ones, even across different
    // transport objects.
    thread_local net::HttpSession s;
    return s;
  }
};
#endif

std::mutex g_mutex;
std::shared_ptr<ServiceTransport>& transport_slot() {
#ifdef MOVRA_HAVE_NET
  // Allocated once and never freed, so the slot stays usable while other statics are destroyed at
  // exit.
  static auto* t = new std::shared_ptr<ServiceTransport>(std::make_shared<NetServiceTransport>());
#else
  static auto* t = new std::shared_ptr<ServiceTransport>;
#endif
  return *t;
}
std::string& origin_slot() {
  // The environment is read once, at first use; an empty variable counts as unset. Trailing
  // slashes go, so that SERVER_URL can append "/api" without doubling one.
  static auto* o = new std::string([] {
    const char* env = std::getenv("MOVRA_SERVICE_ORIGIN");
    std::string v = env && *env ? env : "http://127.0.0.1:8765";
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
  }());
  return *o;
}

}  // namespace

std::shared_ptr<ServiceTransport> make_default_service_transport() {
#ifdef MOVRA_HAVE_NET
  return std::make_shared<NetServiceTransport>();
#else
  return nullptr;
#endif
}

std::shared_ptr<ServiceTransport> service_transport() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!transport_slot()) throw ServiceRequestError("No connection to the processing service is configured");
  // Returns a shared copy, so a request under way keeps its transport alive if another is set
  // meanwhile.
  return transport_slot();
}

// Null is accepted and makes service_transport throw until another transport is set.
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
  std::string u = common::lower_ascii(url);
  if (u.rfind("https://", 0) == 0) return;
  if (u.rfind("http://", 0) == 0) {
    std::string rest = u.substr(7);
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    // What precedes the last '@' is user information, not the host: "localhost@other" is judged as
    // "other".
    if (authority.find('@') != std::string::npos) authority = authority.substr(authority.rfind('@') + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
      // Takes the text between the brackets: "[::1]:80" gives "::1", whose colons the port split
      // below would cut.
      host =
          authority.substr(1, authority.find(']') == std::string::npos ? std::string::npos : authority.find(']') - 1);
    } else {
      host = authority.substr(0, authority.find(':'));
    }
    // The prefix alone would also admit a name such as "127.example", so only digits and exactly
    // three dots pass.
    bool numeric_127 = host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos &&
                       std::count(host.begin(), host.end(), '.') == 3;
    bool loopback = host == "localhost" || host == "::1" || numeric_127;
    if (loopback) return;
  }
  // Plain http to another host ends here, and so does any other scheme.
  throw ServiceRequestError("Refusing to send the service key to " + url +
                            ": only https or a loopback address may carry it");
}

}  // namespace movra::client
