#include "service/service_server.hpp"

#include <algorithm>
#include <stdexcept>

#include "service/http_util.hpp"

namespace movra::service {
namespace {

http::ServerLimits limits_of(const ServiceConfig& c) {
  http::ServerLimits l;
  l.max_body_bytes = c.max_upload_bytes;
  l.max_bodies_in_flight = std::max(c.max_bodies_in_flight, c.max_upload_bytes);
  l.io_threads = std::max(1, c.io_threads);
  l.max_connections = c.max_connections;
  l.idle_timeout = c.idle_timeout;
  l.header_deadline = c.header_deadline;
  l.body_deadline = c.body_deadline;
  return l;
}

}  // namespace

ServiceServer::ServiceServer(ServiceConfig config)
    : config_(std::move(config)),
      lock_(config_.data_dir),
      store_(config_.data_dir),
      jobs_(config_.data_dir, refund_to_keys()),
      log_(config_.data_dir / "requests.jsonl", 64ull << 20,
           [this]() -> std::shared_ptr<const KeyMarks> {
             try {
               return store_.key_marks();
             } catch (const StoreError&) {
               return nullptr;  // unknown: every value is kept out of the log
             }
           }),
      http_(limits_of(config_)),
      cpu_(trace_threads_of(config_), config_.max_queued_work),
      job_writes_(2, config_.max_queued_work),
      job_reads_(4, config_.max_queued_work),
      job_inputs_(2, config_.max_queued_work),
      polls_(jobs_, config_.max_waiting_polls),
      workers_(config_, jobs_, store_) {
  // This process owns the folder now: what a killed publication left goes.
  store_.sweep_unnamed_updates();
  // Charges whose replies a stop or a crash kept from being written are given back (once there is room).
  try {
    store_.refund_undelivered();
  } catch (const StoreError&) {
    // A full disk (or a table a full disk kept from being made): tried again at the next start.
  }
  // Every committed job change wakes the polls that wait for it.
  jobs_.set_listener([this](const JobRow& row) { polls_.changed(row); });
  http_.set_exception_handler([this](std::exception_ptr ep) {
    std::string what = "Internal service error.";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const DiskFull&) {
      return disk_full_reply(config_.data_dir);
    } catch (const StoreError&) {
      what = "The service's database is not available.";
    } catch (...) {}
    return http::HttpServer::refusal(500, what);
  });
  // A handler's database connection is opened with its thread: with every descriptor taken by waiting
  // connections, opening it at the first request would fail that request.
  http_.set_thread_start([this] {
    try {
      store_.open_connection();
      jobs_.open_connection();
    } catch (const StoreError&) {
      // Opened at the first request instead, which then answers the store's error.
    }
  });
  http_.set_logger([this](const http::Request& req, const http::Response& res) {
    const size_t mark = req.target.find('?');
    log_.post(req, res, req.logged_parts, mark == std::string::npos ? std::string() : req.target.substr(mark + 1));
  });
}

ServiceServer::~ServiceServer() { stop(); }

int ServiceServer::bind(const std::string& host, int port) {
  if (!is_loopback_host(host)) throw ConfigError("refusing to listen on \"" + host + "\": loopback only");
  const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  int bound = 0;
  try {
    bound = http_.bind(numeric, port);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("cannot listen on " + numeric + ":" + std::to_string(port) +
                             " (is another service already running there?)");
  }
  port_ = bound;
  const std::string url_host = numeric.find(':') != std::string::npos ? "[" + numeric + "]" : numeric;
  origin_ = "http://" + url_host + ":" + std::to_string(bound);
  ctx_ = std::make_unique<RouteContext>(RouteContext{config_, store_, origin_, cpu_, &jobs_, &polls_, &workers_,
                                                     &job_writes_, &job_reads_, keys_, &job_inputs_});
  register_account_routes(http_, *ctx_);
  register_conversion_routes(http_, *ctx_);
  register_sync_routes(http_, *ctx_);
  register_update_routes(http_, *ctx_);
  register_true_shape_routes(http_, *ctx_);
  register_array_routes(http_, *ctx_);
  register_job_routes(http_, *ctx_);
  return bound;
}

int ServiceServer::start(const std::string& host, int port) {
  const int bound = bind(host, port);
  http_.start();
  workers_.start();
  return bound;
}

void ServiceServer::run(const std::string& host, int port) {
  bind(host, port);
  workers_.start();
  http_.run();
  stop();
}

void ServiceServer::stop() {
  jobs_.set_listener({});
  http_.stop();
  log_.flush();  // every reply written so far has its line
  polls_.stop();
  workers_.stop();
  job_writes_.stop();
  job_reads_.stop();
  job_inputs_.stop();
  cpu_.stop();
}

}  // namespace movra::service
