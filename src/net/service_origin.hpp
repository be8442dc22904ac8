#pragma once
// Where the processing service lives.
#include <string>

namespace movra::net {

constexpr const char* DEFAULT_SERVICE_ORIGIN = "http://127.0.0.1:8765";

// MOVRA_SERVICE_ORIGIN when set and not empty (a trailing "/" dropped), else the local service.
std::string service_origin();
// service_origin() followed by "/api": the base of every service path.
std::string server_url();

}  // namespace movra::net
