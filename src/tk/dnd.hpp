// File drops from other X clients (XDND, version 5), handled here over Xlib. Tk thread only.
#pragma once

#include "tk/app.hpp"

#include <functional>
#include <string>
#include <vector>

namespace movra::tk {

// Returns the action to report back ("copy", or "refuse_drop").
using DropFn = std::function<std::string(const std::vector<std::string>& files)>;

// Makes the widget at `path` take file drops: its toplevel is marked XDND-aware when it maps, a drag is accepted
// while the pointer is over the widget or a widget inside it and it offers text/uri-list, and fn gets the
// dropped list decoded by decode_uri_list. Several widgets of one toplevel may each register.
void register_file_drop(App& app, const std::string& path, DropFn fn);

// The paths of a text/uri-list: one URI a line (CR LF or LF), '#' lines skipped. A file URI of this host
// ("file:///p", "file://localhost/p", "file:/p") gives its path with each %XX taken as one byte, so UTF-8
// names arrive as UTF-8; a bare absolute path is taken as it is. Any other URI comes back whole, so the
// caller can name what it could not take.
std::vector<std::string> decode_uri_list(const std::string& bytes);

// Splits a Tcl list text into items (Tcl_SplitList rules).
std::vector<std::string> split_list(App& app, const std::string& list_text);

}  // namespace movra::tk
