#pragma once
// The product's hook table: every slot of ClientHooks filled by the subsystem that owns it.
#include "client/window/client_hooks.hpp"

namespace movra::client {

// Every member set: settings and file state directly, the rest through each subsystem's install_*_hooks over
// the stand-ins of unfilled_client_hooks().
ClientHooks default_client_hooks();

// Every slot at its stand-in: no-ops, "break" where the binding needs it, a plain tree view for the queue list
// and a queue refresh that mirrors `selected_files` and the file counter; the conversion and laser commands and
// three preview slots stay empty. The product fills every one.
ClientHooks unfilled_client_hooks();

}  // namespace movra::client
