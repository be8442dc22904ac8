#include "client/account/settings_dialog_window.hpp"

#include "tk/widget.hpp"

namespace movra::client {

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
