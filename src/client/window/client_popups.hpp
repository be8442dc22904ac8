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
// The same box while a window of another program is in front (`owner`, its X id, e.g. a new viewer): still
// transient for the main window it blocks, and kept above every window until answered, so neither that program
// nor the main window coming forward ever hides it. A plain box when `owner` is 0 or gone.
void show_success_popup_over(tk::App& app, const std::string& title, const std::string& message, unsigned long owner);

// The default boxes of a module's test seam (`*Env`), over the main window the module last saw: before it has
// seen one, no box shows and every question answers no. One per module. Tk thread.
class MainWindowBoxes {
 public:
  void bind(tk::App& app) { app_ = &app; }
  tk::App* app() const { return app_; }
  void info(const std::string& title, const std::string& message) const;
  bool yes_no(const std::string& title, const std::string& message) const;
  // The main window's own error window when its hook is set, else show_modern_error over this app.
  void modern_error(const std::string& title, const std::string& message) const;

 private:
  tk::App* app_ = nullptr;
};

// Upper-case of the title as shown in the heading (ASCII letters and the common Latin-1 range).
std::string to_upper_text(const std::string& text);

}  // namespace movra::client
