#pragma once
// One running service: the HTTP server on a loopback address, its store and its request log.
// start() serves on a background thread (tests run the service in-process this way); run() blocks.
#include <httplib.h>

#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "service/request_log.hpp"
#include "service/routes.hpp"
#include "service/service_config.hpp"
#include "service/service_store.hpp"

namespace movra::service {

class ServiceServer {
 public:
  explicit ServiceServer(ServiceConfig config);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Binds (port 0 picks a free port) and serves on a background thread; returns the port.
  // A non-loopback host throws ConfigError; a failed bind throws std::runtime_error.
  int start(const std::string& host, int port);
  // Binds and serves on the calling thread until stop().
  void run(const std::string& host, int port);
  void stop();

  int port() const { return port_; }
  const std::string& origin() const { return origin_; }
  ServiceStore& store() { return store_; }
  const std::filesystem::path& request_log_path() const { return log_.path(); }

 private:
  int bind(const std::string& host, int port);

  ServiceConfig config_;
  ServiceStore store_;
  RequestLog log_;
  // 64 is the most tracing slots the setting may ask for (the constructor clamps to it): each tracing holds
  // a decoded raster, so past a machine's cores more slots only add memory, not speed.
  std::counting_semaphore<64> trace_slots_;
  std::string origin_;
  int port_ = 0;
  std::unique_ptr<RouteContext> ctx_;
  httplib::Server server_;
  std::thread thread_;
};

}  // namespace movra::service
