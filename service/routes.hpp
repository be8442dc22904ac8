#pragma once
// Route groups of the service. Each group registers its paths on the HTTP layer; new groups (true-shape
// sheets, arrays, nesting jobs) add a file and a function here.
#include <string>

#include "service/http/http_server.hpp"
#include "service/job_service.hpp"
#include "service/job_store.hpp"
#include "service/key_guard.hpp"
#include "service/service_config.hpp"
#include "service/service_store.hpp"

namespace movra::service {

// Shared by every handler; lives as long as the server.
struct RouteContext {
  const ServiceConfig& config;
  ServiceStore& store;
  std::string origin;   // "http://127.0.0.1:PORT", the address the service is reached at
  http::WorkPool& cpu;  // tracing and other CPU work; `config.trace_slots` threads
  JobStore* jobs = nullptr;
  StatusPolls* polls = nullptr;
  JobWorkers* workers = nullptr;
  http::WorkPool* job_writes = nullptr;  // job changes that sync files; keeps them off the I/O threads
  http::WorkPool* job_reads = nullptr;   // job records and lists, read off the I/O threads
  KeyGuard& keys;                        // wrong keys per client address
  // Uploaded nesting inputs read and checked: CPU work of their own, so it never holds the conversions' pool.
  http::WorkPool* job_inputs = nullptr;
};

inline constexpr const char* API_PREFIX = "/api";

void register_account_routes(http::HttpServer& server, RouteContext& ctx);     // /login
void register_conversion_routes(http::HttpServer& server, RouteContext& ctx);  // /convert, /preview
void register_sync_routes(http::HttpServer& server, RouteContext& ctx);        // /sync_bridge
void register_update_routes(http::HttpServer& server, RouteContext& ctx);      // /check_update, packages
void register_true_shape_routes(http::HttpServer& server, RouteContext& ctx);  // /convert_true_shape
void register_array_routes(http::HttpServer& server, RouteContext& ctx);       // /convert_array
void register_job_routes(http::HttpServer& server, RouteContext& ctx);         // /vizadazu/...

// Runs `work` on the CPU pool and sends what it answers; a full pool answers 503 with Retry-After at once.
// Work whose client has gone before it starts is skipped.
void answer_on_pool(RouteContext& ctx, const std::shared_ptr<http::Request>& req, http::Reply reply,
                    std::function<http::Response(http::Request&, const http::Reply&)> work);

}  // namespace movra::service
