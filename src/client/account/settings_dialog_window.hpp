#pragma once
// The window chores the Nesting Settings and Material Presets dialogs share: the error box over the dialog, and keeping
// the dialog alive while its window stands. Tk thread.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tk/themed.hpp"

namespace movra::client {

// An error message box whose parent is the window `parent`.
std::function<void(const std::string& title, const std::string& message)> error_box_over(tk::App& app,
                                                                                         const std::string& parent);

// Holds `dialog` until its window `popup` is destroyed (one dialog per window) and makes the window modal
// where it can.
template <class Dialog>
std::shared_ptr<Dialog> keep_while_open(tk::App& app, tk::ThemedToplevel& popup, std::shared_ptr<Dialog> dialog) {
  static auto* open = new std::map<std::string, std::shared_ptr<Dialog>>;
  const std::string path = popup.path();
  (*open)[path] = dialog;
  app.bind(
      path, "<Destroy>",
      [path](const tk::Event& e) {
        if (e.widget == path) open->erase(path);
      },
      true);
  try {
    popup.grab_set();
  } catch (const tk::TkError&) {
    // not viewable yet (no window manager answer): modality is a comfort, not a must
  }
  return dialog;
}

}  // namespace movra::client
