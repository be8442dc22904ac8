// File drops through tkdnd. Tk thread only.
#pragma once

#include "tk/app.hpp"

#include <functional>
#include <string>
#include <vector>

namespace movra::tk {

// Loads tkdnd (package require tkdnd) once; false when it is not available.
bool load_tkdnd(App& app);

// Returns the action to report back ("copy", or "refuse_drop").
using DropFn = std::function<std::string(const std::vector<std::string>& files)>;

// Registers path as a drop target for DND_Files; fn gets the dropped list split into its items.
// Throws TkError when tkdnd is missing.
void register_file_drop(App& app, const std::string& path, DropFn fn);

// Splits a Tcl list text into items (Tcl_SplitList rules).
std::vector<std::string> split_list(App& app, const std::string& list_text);

}  // namespace movra::tk
