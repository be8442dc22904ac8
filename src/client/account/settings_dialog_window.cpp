#include "client/account/settings_dialog_window.hpp"

#include <algorithm>

#include "tk/widget.hpp"

namespace movra::client {

void center_over_main_window(tk::App& app, tk::Toplevel win, int width, int height) {
  tk::Toplevel root = tk::Toplevel::main(app);
  root.update_idletasks();
  int x = root.winfo_x() + std::max(0, (root.winfo_width() - width) / 2);
  int y = root.winfo_y() + std::max(0, (root.winfo_height() - height) / 2);
  win.geometry("+" + std::to_string(x) + "+" + std::to_string(y));
}

std::function<void(const std::string& title, const std::string& message)> error_box_over(tk::App& app,
                                                                                         const std::string& parent) {
  tk::App* a = &app;
  return [a, parent](const std::string& title, const std::string& message) {
    tk::MessageBoxOptions o;
    o.title = title;
    o.message = message;
    o.icon = "error";
    o.parent = parent;
    tk::message_box(*a, o);
  };
}

}  // namespace movra::client
