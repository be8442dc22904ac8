#include "client/window/client_ui_hooks.hpp"

namespace movra::client {

ClientUiHooks& client_ui_hooks() {
  static ClientUiHooks* hooks = new ClientUiHooks;  // never destroyed: late worker callbacks stay safe
  return *hooks;
}

}  // namespace movra::client
