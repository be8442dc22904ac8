#include "net/service_origin.hpp"

#include <cstdlib>

namespace movra::net {

std::string service_origin() {
  const char* env = std::getenv("MOVRA_SERVICE_ORIGIN");
  std::string origin = env && *env ? env : DEFAULT_SERVICE_ORIGIN;
  while (origin.size() > 1 && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string server_url() { return service_origin() + "/api"; }

}  // namespace movra::net
