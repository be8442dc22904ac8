#pragma once
// Puts the work queue's operations into the shell's hooks (and the list-by-index hooks of the other
// client modules onto the ThumbnailQueue once it exists).
#include "client/window/client_hooks.hpp"

namespace movra::client {

void install_queue_hooks(ClientHooks& hooks);

}  // namespace movra::client
