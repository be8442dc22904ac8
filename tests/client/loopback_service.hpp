#pragma once
// A movra-service inside the test process on a free loopback port, its data below `data_dir`, with the
// client pointed at it (MOVRA_SERVICE_ORIGIN); the main window of a window test against it; keys it knows.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "client/account/service_key.hpp"
#include "client/window_test_env.hpp"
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

// A window-test world whose main window talks to its own loopback service.
struct ServiceWindowWorld : WindowWorld {
  using WindowWorld::WindowWorld;
  std::unique_ptr<movra::service::ServiceServer> service;
};

// User folders below the world's folder, the service with its data in `service/` there, then the main window.
inline void open_main_window_with_service(ServiceWindowWorld& w, movra::client::ProcessEnv env = quiet_process_env(),
                                          const std::function<void()>& before_startup = {}) {
  use_user_folders_below(w.dir.path());
  w.service = start_loopback_service(w.dir / "service");
  open_main_window(w, std::move(env), before_startup);
}

// The Environment of a program whose main window talks to its own loopback service
// (open_main_window_with_service); the service stops after the last test.
template <class World>
testing::Environment* add_service_window_env(World*& world, std::string tag, std::function<void()> after_open = {}) {
  return add_window_env<World>(
      world, std::move(tag), [](World& w) { open_main_window_with_service(w); }, std::move(after_open),
      [](World& w) { w.service->stop(); });
}

// A key the service knows with `daily_limit` tokens a day, and the client logged in with it.
inline void use_key_with_daily_limit(movra::service::ServiceServer& service, const std::string& key,
                                     long long daily_limit) {
  movra::service::KeyUpdate u;
  u.daily_limit = daily_limit;
  service.store().upsert_key(key, u);
  movra::client::set_user_api_key(key);
}

}  // namespace movra_test
