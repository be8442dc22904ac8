#include "tk/worker_question.hpp"

#include <future>

namespace movra::tk {

std::string message_box_prepared(App& app, const MessageBoxOptions& options,
                                 std::function<void(const std::string& box)> prepare) {
  // tk_messageBox builds its window withdrawn and runs idle work once before it maps it: what is set then is
  // part of the window from its first mapping, with or without a window manager to ask.
  const std::string box =
      (options.parent.empty() || options.parent == ".") ? ".__tk__messagebox" : options.parent + ".__tk__messagebox";
  App* a = &app;
  app.after_idle([a, box, prepare = std::move(prepare)] {
    try {
      if (winfo_exists(*a, box) && prepare) prepare(box);
    } catch (const std::exception&) {
      // The box is shown as Tk made it; the message reaches the user either way.
    }
  });
  return message_box(app, options);
}

std::string message_box_on_top(App& app, const MessageBoxOptions& options) {
  App* a = &app;
  return message_box_prepared(app, options, [a](const std::string& box) {
    a->call({"wm", "attributes", box, "-topmost", 1});
    a->call({"raise", box});
  });
}

std::string message_box_from_worker(App& app, const MessageBoxOptions& options) {
  if (app.on_tk_thread()) throw TkError("message_box_from_worker called on the Tk thread");
  try {
    return app.post_future([&app, options] { return message_box_on_top(app, options); }).get();
  } catch (const std::future_error&) {
    return "";
  }
}

bool ask_yes_no_from_worker(App& app, const std::string& title, const std::string& message, const std::string& icon) {
  MessageBoxOptions o;
  o.title = title;
  o.message = message;
  o.icon = icon;
  o.type = "yesno";
  return message_box_from_worker(app, o) == "yes";
}

}  // namespace movra::tk
