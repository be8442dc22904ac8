/*
 * Checks how C++ callbacks handed to Tk are run, replaced and released. The tests work on one
 * shared App from app(), so widgets are destroyed before a test ends, and leak checks compare
 * live_command_count() with a value taken at the start, not with zero. Invoked buttons and
 * generated events run their callbacks inside the call; timers and posted steps wait until
 * update() or process_events_for() turns the event loop.
 */
#include "tk_test_app.hpp"
#include "tk/widget.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace movra::tk;
using movra::tk::testing::app;

namespace {
// The handler keeps a pointer to this object, so the destructor takes it out again before messages
// is gone.
struct ErrorLog {
  std::vector<std::string> messages;
  ErrorLog() {
    app().set_background_error_handler([this](const std::string& m) { messages.push_back(m); });
  }
  ~ErrorLog() { app().set_background_error_handler(nullptr); }
};
}  // namespace

TEST(Callbacks, ExceptionsEndAsBackgroundErrorsAndTheProcessGoesOn) {
  auto& a = app();
  ErrorLog log;
  Widget button = Widget::create(a, "ttk::button", ".", {{"-text", "boom"}});
  button.set_command([] { throw std::runtime_error("from a button"); });
  Widget frame = Widget::create(a, "ttk::frame", ".");
  a.bind(frame.path(), "<<Boom>>", [](const Event&) -> Flow { throw std::runtime_error("from a binding"); });
  a.after(0, [] { throw std::runtime_error("from a timer"); });
  // An int has no what(), so the expected report is the fixed text "unknown exception".
  a.post([] { throw 42; });

  // invoke and event_generate run the callback before they return, so an exception that got past
  // the callback layer would surface here.
  EXPECT_NO_THROW(button.call({"invoke"}));
  EXPECT_NO_THROW(frame.event_generate("<<Boom>>"));
  // The timer and the posted step are only queued so far; this runs them.
  a.process_events_for(30);

  std::vector<std::string> want{"from a button", "from a binding", "from a timer", "unknown exception"};
  for (const auto& w : want) EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), w), log.messages.end()) << w;
  // and Tk still answers
  EXPECT_EQ(a.call({"expr", "1 + 1"}), "2");
  button.destroy();
  frame.destroy();
}

TEST(Callbacks, CommandsAreReleasedWithTheirWidget) {
  auto& a = app();
  const std::size_t before = a.live_command_count();
  Widget top = Widget::create(a, "toplevel", ".");
  Widget b = Widget::create(a, "ttk::button", top.path());
  b.set_command([] {});
  a.bind(b.path(), "<Enter>", [](const Event&) {});
  a.bind(b.path(), "<Enter>", [](const Event&) {});  // replaces: the first is released at once
  Menu m = Menu::create(a, top.path());
  m.add_command("One", [] {});
  m.add_command("Two", [] {});
  b.set_command([] {});  // replaces the first command, which is released
  Toplevel(a, top.path()).protocol("WM_DELETE_WINDOW", [] {});
  Toplevel(a, top.path()).protocol("WM_DELETE_WINDOW", [] {});
  Canvas c = Canvas::create(a, top.path());
  c.tag_bind("item", "<Enter>", [](const Event&) { return Flow::Continue; });
  c.tag_bind("item", "<Enter>", [](const Event&) { return Flow::Continue; });
  // Ten registrations leave six: one button command, one <Enter> binding, two menu entries, one
  // close protocol and one canvas tag binding. The other four were replaced.
  EXPECT_EQ(a.live_command_count(), before + 6);
  top.destroy();
  a.update();
  EXPECT_EQ(a.live_command_count(), before);
}

TEST(Callbacks, AWidgetCommandMayDestroyItsOwnWidget) {
  auto& a = app();
  const std::size_t before = a.live_command_count();
  Widget b = Widget::create(a, "ttk::button", ".");
  int calls = 0;
  std::string big(100000, 'x');  // captured state must survive its own release
  // b is captured by value, so the callback holds its own handle. Destroying the widget gives up
  // the running command, and big is read only after that.
  b.set_command([&calls, b, big] {
    b.destroy();
    ++calls;
    EXPECT_EQ(big.size(), 100000u);
  });
  b.call({"invoke"});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(b.exists());
  EXPECT_EQ(a.live_command_count(), before);
}

TEST(Callbacks, TimersFireOnceAndCancelReleases) {
  auto& a = app();
  const std::size_t before = a.live_command_count();
  int fired = 0, cancelled = 0, idle = 0;
  a.after(5, [&] { ++fired; });
  std::string id = a.after(5, [&] { ++cancelled; });
  a.after_idle([&] { ++idle; });
  a.after_cancel(id);
  a.process_events_for(40);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(idle, 1);
  // The fired timer, the idle step and the cancelled timer must each have given up their command.
  EXPECT_EQ(a.live_command_count(), before);
}

TEST(Callbacks, BreakStopsTheLaterBindingsAndFieldsArriveSeparately) {
  auto& a = app();
  Widget f = Widget::create(a, "ttk::frame", ".", {{"-width", 100}, {"-height", 80}});
  f.pack();
  a.update();
  int class_calls = 0, widget_calls = 0;
  Event seen;
  // Tk runs the "all" bindings after the widget's own, so a Break from the frame's binding keeps
  // this one from running.
  a.bind(
      "all", "<ButtonPress-3>", [&](const Event&) { ++class_calls; }, true);
  a.bind(f.path(), "<ButtonPress-3>", [&](const Event& e) {
    ++widget_calls;
    seen = e;
    return widget_calls == 1 ? Flow::Break : Flow::Continue;
  });
  // Four different numbers, so two swapped fields would show.
  f.event_generate("<ButtonPress-3>", {{"-x", 12}, {"-y", 34}, {"-rootx", 56}, {"-rooty", 78}});
  EXPECT_EQ(widget_calls, 1);
  EXPECT_EQ(class_calls, 0);
  EXPECT_EQ(seen.x, 12);
  EXPECT_EQ(seen.y, 34);
  EXPECT_EQ(seen.x_root, 56);
  EXPECT_EQ(seen.y_root, 78);
  EXPECT_EQ(seen.button, 3);
  EXPECT_EQ(seen.widget, f.path());
  f.event_generate("<ButtonPress-3>", {{"-x", 1}, {"-y", 2}});
  EXPECT_EQ(widget_calls, 2);
  EXPECT_EQ(class_calls, 1);
  // This binding refers to the local class_calls and would outlive the frame, so it has to go
  // before the test returns.
  a.unbind("all", "<ButtonPress-3>");
  f.event_generate("<KeyPress>", {{"-keysym", "bracketleft"}});
  a.bind(f.path(), "<KeyPress>", [&](const Event& e) { seen = e; });
  // Tk delivers key events to the window with the focus.
  f.focus_force();
  a.update();
  f.event_generate("<KeyPress>", {{"-keysym", "bracketleft"}});
  EXPECT_EQ(seen.keysym, "bracketleft");
  EXPECT_EQ(seen.char_, "[");
  f.destroy();
}

TEST(Callbacks, VariablesTraceAndReadBack) {
  auto& a = app();
  Variable v(a, 1, "flag");
  int writes = 0;
  v.trace_write([&] { ++writes; });
  v.set(0);
  EXPECT_FALSE(v.get_bool());
  v.set(2.5);
  EXPECT_DOUBLE_EQ(v.get_double(), 2.5);
  // The initial 1 came before the trace, so only the two set() calls count.
  EXPECT_EQ(writes, 2);
}
