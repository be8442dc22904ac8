#pragma once
// Route groups of the service. Each group registers its paths on the server; new groups (true-shape
// sheets, arrays, nesting jobs) add a file and a function here.
#include <httplib.h>

#include <semaphore>
#include <string>

#include "service/service_config.hpp"
#include "service/service_store.hpp"

namespace movra::service {

// Shared by every handler; lives as long as the server.
struct RouteContext {
  const ServiceConfig& config;
  ServiceStore& store;
  std::string origin;  // "http://127.0.0.1:PORT", the address the service is reached at
  std::counting_semaphore<64>& trace_slots;
};

inline constexpr const char* API_PREFIX = "/api";

void register_account_routes(httplib::Server& server, RouteContext& ctx);     // /login
void register_conversion_routes(httplib::Server& server, RouteContext& ctx);  // /convert, /preview
void register_sync_routes(httplib::Server& server, RouteContext& ctx);        // /sync_bridge
void register_update_routes(httplib::Server& server, RouteContext& ctx);      // /check_update, packages
void register_array_routes(httplib::Server& server, RouteContext& ctx);       // /convert_array

}  // namespace movra::service
