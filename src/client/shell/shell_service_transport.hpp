#pragma once
// The service transport of the client's request modules, over the net layer's HTTP sessions.
namespace movra::client {

// Installs it as service_transport() unless one is already set.
void install_shell_service_transport();

}  // namespace movra::client
