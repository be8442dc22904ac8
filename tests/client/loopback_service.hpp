#pragma once
// A movra-service inside the test process on a free loopback port, its data below `data_dir`, with the
// client pointed at it (MOVRA_SERVICE_ORIGIN).
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "service/service_server.hpp"

namespace movra_test {

inline std::unique_ptr<movra::service::ServiceServer> start_loopback_service(const std::filesystem::path& data_dir) {
  movra::service::ServiceConfig cfg;
  cfg.data_dir = data_dir;
  auto service = std::make_unique<movra::service::ServiceServer>(cfg);
  service->start("127.0.0.1", 0);
  ::setenv("MOVRA_SERVICE_ORIGIN", service->origin().c_str(), 1);
  return service;
}

}  // namespace movra_test
