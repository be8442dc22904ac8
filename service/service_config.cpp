#include "service/service_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include "common/numtext.hpp"

namespace movra::service {

int cpu_budget_of(const ServiceConfig& config) {
  if (config.cpu_budget > 0) return config.cpu_budget;
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
}

int trace_threads_of(const ServiceConfig& config) {
  return std::clamp(config.trace_slots > 0 ? config.trace_slots : cpu_budget_of(config), 1, 64);
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

ListenAddress parse_listen_address(const std::string& text) {
  std::string host;
  std::string port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw ConfigError("--listen expects HOST:PORT, got \"" + text + "\"");
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw ConfigError("--listen expects HOST:PORT, got \"" + text + "\"");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  long long port = -1;
  if (!common::parse_int(port_text, port) || port < 0 || port > 65535)
    throw ConfigError("--listen has no valid port: \"" + text + "\"");
  if (!is_loopback_host(host))
    throw ConfigError("refusing to listen on \"" + host +
                      "\": movra-service serves loopback only (127.0.0.0/8, ::1, localhost)");
  if (host == "localhost") host = "127.0.0.1";
  return ListenAddress{host, static_cast<int>(port)};
}

}  // namespace movra::service
