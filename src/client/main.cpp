// The movra executable: the main client, or with "--vizadazu-session PATH" a viewer.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "client/shell/client_app.hpp"
#include "client/shell/main_window.hpp"
#include "viewer/viewer_process.hpp"

int main(int argc, char** argv) {
  movra::client::EntryHooks hooks;
  hooks.run_session = movra::viewer::run_session;
  hooks.run_main_client = movra::client::run_main_client;
  int status = movra::client::main(argc, argv, hooks);
  // Workers are detached; leave without running static destructors under them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
