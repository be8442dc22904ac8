#pragma once
// One running service: the HTTP layer on a loopback address, its store, its CPU pool and its request log.
// start() serves on background threads (tests run the service in-process this way); run() blocks.
#include <memory>
#include <string>

#include "service/data_folder_lock.hpp"
#include "service/http/http_server.hpp"
#include "service/job_service.hpp"
#include "service/job_store.hpp"
#include "service/request_log.hpp"
#include "service/routes.hpp"
#include "service/service_config.hpp"
#include "service/service_store.hpp"

namespace movra::service {

class ServiceServer {
 public:
  // Throws DataFolderBusy when another process serves the data folder.
  explicit ServiceServer(ServiceConfig config);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Binds (port 0 picks a free port) and serves on background threads; returns the port.
  // A non-loopback host throws ConfigError; a failed bind throws std::runtime_error.
  int start(const std::string& host, int port);
  // Binds and serves on the calling thread until stop().
  void run(const std::string& host, int port);
  // Safe from any thread; running work is cancelled between its steps.
  void stop();

  int port() const { return port_; }
  const std::string& origin() const { return origin_; }
  ServiceStore& store() { return store_; }
  JobStore& jobs() { return jobs_; }
  const std::filesystem::path& request_log_path() const { return log_.path(); }
  // The conversions' pool (`config.trace_slots` threads), for tests that wait on what it holds.
  http::WorkPool& cpu_pool() { return cpu_; }
  // The pool that reads and checks uploaded nesting inputs.
  http::WorkPool& job_input_pool() { return job_inputs_; }

 private:
  int bind(const std::string& host, int port);

  ServiceConfig config_;
  DataFolderLock lock_;  // first: a second service on the folder stops before it touches any job
  ServiceStore store_;
  JobStore jobs_;
  RequestLog log_;
  KeyGuard keys_;
  std::string origin_;
  int port_ = 0;
  // Work on the pool holds replies into the HTTP layer, so the pool stops (and goes) first.
  http::HttpServer http_;
  http::WorkPool cpu_;
  http::WorkPool job_writes_;
  http::WorkPool job_reads_;
  http::WorkPool job_inputs_;
  StatusPolls polls_;
  JobWorkers workers_;
  std::unique_ptr<RouteContext> ctx_;
};

}  // namespace movra::service
