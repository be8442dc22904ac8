#pragma once
// The one door to the processing service used by the login and the queue's preview loader. The HTTP work
// itself is the net layer's; this interface lets these modules run against it (or a test double) without
// knowing how. Implementations throw std::runtime_error (with a readable message) for connection failures,
// time-outs and name look-ups; any HTTP status is a reply, not an error.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace movra::client {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct ServiceReply {
  long status = 0;
  std::string body;
};

struct MultipartFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
};

struct ServiceRequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;
  virtual ServiceReply get(const std::string& url, const HttpHeaders& headers, double connect_timeout_s,
                           double read_timeout_s) = 0;
  virtual ServiceReply post_multipart(const std::string& url, const HttpHeaders& headers,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      const std::vector<MultipartFile>& files, double timeout_s) = 0;
};

// The transport every request of these modules uses; any thread. Throws ServiceRequestError when none is set.
std::shared_ptr<ServiceTransport> service_transport();
void set_service_transport(std::shared_ptr<ServiceTransport> transport);
// The net layer's transport (the default of service_transport()); null when the net layer is not built in.
std::shared_ptr<ServiceTransport> make_default_service_transport();

// MOVRA_SERVICE_ORIGIN when set, else http://127.0.0.1:8765; SERVER_URL is the origin followed by "/api".
std::string SERVER_URL();
void set_service_origin(const std::string& origin);

// The key travels only over https or to a loopback host; throws ServiceRequestError otherwise.
void ensure_key_may_be_sent(const std::string& url);

}  // namespace movra::client
