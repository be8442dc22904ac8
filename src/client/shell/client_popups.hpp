#pragma once
// The main client's error window and information box.
#include <string>

#include "tk/app.hpp"

namespace movra::client {

// Modal error window over the main window; returns once the user has closed it (a nested event loop keeps
// timers and posted work running meanwhile). Tk thread only.
void show_modern_error(tk::App& app, const std::string& title, const std::string& message);

// From a worker: posts the error window to the Tk thread and returns at once.
void post_modern_error(tk::App& app, const std::string& title, const std::string& message);

// Posts Tk's information box; any thread; never waits.
void show_success_popup(tk::App& app, const std::string& title, const std::string& message);

// Upper-case of the title as shown in the heading (ASCII letters and the common Latin-1 range).
std::string to_upper_text(const std::string& text);

}  // namespace movra::client
