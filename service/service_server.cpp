#include "service/service_server.hpp"

#include <algorithm>
#include <stdexcept>

#include "service/http_util.hpp"

namespace movra::service {
namespace {

std::string default_detail(int status) {
  switch (status) {
    case 400:
      return "The request could not be read.";
    case 404:
      return "Not found.";
    case 405:
      return "Method not allowed.";
    case 413:
      return "The request body is larger than this service accepts.";
    case 414:
      return "The request address is too long.";
    case 415:
      return "Unsupported media type.";
    default:
      return status >= 500 ? "Internal service error." : "The request was refused.";
  }
}

}  // namespace

ServiceServer::ServiceServer(ServiceConfig config)
    : config_(std::move(config)),
      store_(config_.data_dir),
      log_(config_.data_dir / "requests.jsonl"),
      trace_slots_(std::clamp(config_.trace_slots, 1, 64)) {
  const size_t threads = static_cast<size_t>(std::max(2, config_.worker_threads));
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_.set_payload_max_length(config_.max_upload_bytes);
  server_.set_read_timeout(30, 0);
  server_.set_write_timeout(60, 0);
  server_.set_keep_alive_timeout(5);

  server_.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    clear_noted_parts();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every refusal carries a JSON detail, also those httplib makes itself (unknown path, oversized body).
  server_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    reply_detail(res, res.status, default_detail(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "Internal service error.";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const StoreError&) {
      what = "The service's database is not available.";
    } catch (...) {}
    reply_detail(res, 500, what);
  });
  server_.set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) { log_.write(req, res, take_noted_parts()); });
}

ServiceServer::~ServiceServer() { stop(); }

int ServiceServer::bind(const std::string& host, int port) {
  if (!is_loopback_host(host)) throw ConfigError("refusing to listen on \"" + host + "\": loopback only");
  const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  if (numeric.find(':') != std::string::npos) server_.set_address_family(AF_INET6);
  int bound = port;
  if (port == 0) {
    bound = server_.bind_to_any_port(numeric);
    if (bound <= 0) throw std::runtime_error("cannot bind a free port on " + numeric);
  } else if (!server_.bind_to_port(numeric, port)) {
    throw std::runtime_error("cannot listen on " + numeric + ":" + std::to_string(port) +
                             " (is another service already running there?)");
  }
  port_ = bound;
  const std::string url_host = numeric.find(':') != std::string::npos ? "[" + numeric + "]" : numeric;
  origin_ = "http://" + url_host + ":" + std::to_string(bound);
  ctx_ = std::make_unique<RouteContext>(RouteContext{config_, store_, origin_, trace_slots_});
  register_account_routes(server_, *ctx_);
  register_conversion_routes(server_, *ctx_);
  register_sync_routes(server_, *ctx_);
  register_update_routes(server_, *ctx_);
  register_array_routes(server_, *ctx_);
  return bound;
}

int ServiceServer::start(const std::string& host, int port) {
  const int bound = bind(host, port);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  return bound;
}

void ServiceServer::run(const std::string& host, int port) {
  bind(host, port);
  server_.listen_after_bind();
}

void ServiceServer::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace movra::service
