// Our own toplevels carry _NET_WM_PID (Tk sets none), so other programs can tell which process owns them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tk_test_app.hpp"

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// _NET_WM_PID of the window-manager window of a Tk toplevel (the X parent of its own window); 0 when unset.
unsigned long wm_pid_of(movra::tk::App& app, const std::string& path) {
  Window inner = std::stoul(app.call({"winfo", "id", path}), nullptr, 0);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(d, inner, &root, &parent, &kids, &n);
  if (kids) XFree(kids);
  Atom type = None;
  int fmt = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(d, parent, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &fmt, &items,
                         &after, &data) == Success &&
      data && items == 1) {
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return pid;
}

}  // namespace

TEST(WmPid, EveryToplevelOfTheAppCarriesOurPid) {
  auto& app = movra::tk::testing::app();
  app.call({"toplevel", ".pidtest"});
  app.call({"wm", "title", ".pidtest", "pid test"});
  app.update();
  app.process_events_for(100);
  EXPECT_EQ(wm_pid_of(app, "."), static_cast<unsigned long>(::getpid()));
  EXPECT_EQ(wm_pid_of(app, ".pidtest"), static_cast<unsigned long>(::getpid()));
  app.call({"destroy", ".pidtest"});
}
