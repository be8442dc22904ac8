/*
 * Installs the default service transport unless service_transport() already yields one; a
 * ServiceRequestError from it counts as none.
 */
#include "client/shell/shell_service_transport.hpp"

#include "client/window/service_http.hpp"

namespace movra::client {

void install_shell_service_transport() {
  try {
    if (service_transport()) return;
  } catch (const ServiceRequestError&) {}
  set_service_transport(make_default_service_transport());
}

}  // namespace movra::client
