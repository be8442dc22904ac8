/*
 * Carries the client's service requests over net::HttpSession. Each call translates headers and
 * time-outs into net options, runs on the calling thread's own session and turns net::HttpError
 * into ServiceRequestError, so callers handle one error type and need not know the net layer.
 */
#include "client/shell_service_transport.hpp"

#include <chrono>
#include <memory>

#include "client/service_http.hpp"
#include "net/http_client.hpp"

namespace movra::client {

namespace {

// One session per calling thread: sessions serialise their requests, and workers must not queue behind
// each other.
net::HttpSession& thread_session() {
  // Built on a thread's first request and destroyed when that thread ends, so the returned
  // reference must not be passed to another thread.
  thread_local net::HttpSession session;
  return session;
}

net::Headers to_net(const HttpHeaders& h) {
  net::Headers out;
  for (const auto& [k, v] : h) out.push_back({k, v});
  return out;
}

// The cast drops fractions of a millisecond: 2.5 gives 2500, but 0.0004 gives 0.
std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

class NetServiceTransport : public ServiceTransport {
 public:
  ServiceReply get(const std::string& url, const HttpHeaders& headers, double connect_timeout_s,
                   double read_timeout_s) override {
    net::RequestOptions o;
    o.headers = to_net(headers);
    o.timeouts.connect = ms(connect_timeout_s);
    o.timeouts.read = ms(read_timeout_s);
    try {
      net::Response r = thread_session().get(url, o);
      // The status is handed back unjudged; the caller decides what counts as success.
      return {r.status, std::move(r.body)};
    } catch (const net::HttpError& e) {
      throw ServiceRequestError(e.what());
    }
  }

  ServiceReply post_multipart(const std::string& url, const HttpHeaders& headers,
                              const std::vector<std::pair<std::string, std::string>>& fields,
                              const std::vector<MultipartFile>& files, double timeout_s) override {
    net::RequestOptions o;
    o.headers = to_net(headers);
    o.timeouts = net::Timeouts::seconds(timeout_s);
    net::MultipartForm form;
    for (const auto& [k, v] : fields) form.add_text(k, v);
    for (const auto& f : files) form.add_bytes(f.field, f.data, f.filename, f.content_type);
    try {
      net::Response r = thread_session().post_form(url, form, o);
      return {r.status, std::move(r.body)};
    } catch (const net::HttpError& e) {
      throw ServiceRequestError(e.what());
    }
  }
};

}  // namespace

void install_shell_service_transport() {
  // service_transport() may report a missing transport by throwing, so that exception leads to the
  // installation below just as a null result does.
  try {
    if (service_transport()) return;
  } catch (const ServiceRequestError&) {
  }
  set_service_transport(std::make_shared<NetServiceTransport>());
}

}  // namespace movra::client
