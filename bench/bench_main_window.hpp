// The product's main window as a bench opens it: every hook of the product, save the licence and subscription
// checks and cloud-sync, which would ask the network. The caller starts it (`startup()`) once its own set-up is done.
#pragma once

#include "client/shell/default_hooks.hpp"
#include "client/shell/main_window.hpp"
#include "tk/app.hpp"

namespace movra::bench {

inline client::MainWindow* open_main_window(tk::App& app) {
  client::ClientHooks hooks = client::default_client_hooks();
  hooks.settings.set_license_key = [](client::ClientUI&) {};
  hooks.settings.check_subscription = [](client::ClientUI&) {};
  client::ProcessEnv env;
  env.exit_process = [](int) {};
  env.start_cloud_sync = false;
  return new client::MainWindow(app, hooks, env);
}

}  // namespace movra::bench
