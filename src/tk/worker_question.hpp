// A message box that a worker thread puts to the user through the Tk thread, and the box kept on top.
#pragma once

#include "tk/app.hpp"
#include "tk/widget.hpp"

#include <functional>
#include <string>

namespace movra::tk {

// Tk thread: tk_messageBox, with `prepare` given the box's path once the box is built and before it is first
// mapped. A throwing `prepare` leaves the box as Tk made it.
std::string message_box_prepared(App& app, const MessageBoxOptions& options,
                                 std::function<void(const std::string& box)> prepare);

// Tk thread: tk_messageBox, with the box set to stay on top of every other window while it is shown.
std::string message_box_on_top(App& app, const MessageBoxOptions& options);

// Any thread but the Tk thread (TkError there: it would wait for itself). Posts message_box_on_top to the Tk
// thread and blocks until it is answered. "" when the step could not be queued or was dropped (the main window
// went away), which callers take as No.
std::string message_box_from_worker(App& app, const MessageBoxOptions& options);

// Yes/No from a worker; false for No and for a step that never ran.
bool ask_yes_no_from_worker(App& app, const std::string& title, const std::string& message,
                            const std::string& icon = "warning");

}  // namespace movra::tk
