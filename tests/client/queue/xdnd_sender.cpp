// A plain XDND drag source in a process of its own, as a file manager is: it finds the XDND-aware window under
// each given point, sends XdndEnter and XdndPosition, and prints whether the target accepts there; after the
// last point it drops (when accepted) and serves the XdndSelection as text/uri-list from the file given.
//   xdnd_sender URI_LIST_FILE X1 Y1 [X2 Y2 ...]
// Prints "position X Y accept=0|1" per point, then "finished accepted=0|1" (or "not dropped"). Exit 0 when the
// target answered every message, 1 on a bad start, 2 when an answer did not come in time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
Window self = 0;
std::string uri_list;
Atom a_aware, a_enter, a_position, a_status, a_leave, a_drop, a_finished, a_selection, a_copy, a_uri, a_targets;

void send(Window to, Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = dpy;
  ev.xclient.window = to;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(self);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(dpy, to, False, NoEventMask, &ev);
  XFlush(dpy);
}

void serve_selection(const XSelectionRequestEvent& r) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = dpy;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  reply.xselection.property = None;
  if (r.target == a_uri && r.property != None) {
    XChangeProperty(dpy, r.requestor, r.property, a_uri, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
    reply.xselection.property = r.property;
  } else if (r.target == a_targets && r.property != None) {
    Atom offered[] = {a_targets, a_uri};
    XChangeProperty(dpy, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(offered), 2);
    reply.xselection.property = r.property;
  }
  XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
  XFlush(dpy);
}

// Handles events until `done` says an event was the one awaited; false after 15 s.
bool wait_for(const std::function<bool(const XEvent&)>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == SelectionRequest) serve_selection(ev.xselectionrequest);
      if (done(ev)) return true;
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  return false;
}

// The window under (x, y) that carries XdndAware, found as senders do: down from the root.
Window aware_window_at(int x, int y) {
  const Window root = DefaultRootWindow(dpy);
  Window w = root;
  for (int depth = 0; depth < 64; ++depth) {
    if (w != root) {
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, w, a_aware, 0, 1, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
          data) {
        XFree(data);
        if (n > 0) return w;
      }
    }
    int cx = 0, cy = 0;
    Window child = 0;
    if (!XTranslateCoordinates(dpy, root, w, x, y, &cx, &cy, &child) || child == 0) return 0;
    w = child;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) return 1;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  uri_list = ss.str();
  dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  auto atom = [](const char* n) { return XInternAtom(dpy, n, False); };
  a_aware = atom("XdndAware");
  a_enter = atom("XdndEnter");
  a_position = atom("XdndPosition");
  a_status = atom("XdndStatus");
  a_leave = atom("XdndLeave");
  a_drop = atom("XdndDrop");
  a_finished = atom("XdndFinished");
  a_selection = atom("XdndSelection");
  a_copy = atom("XdndActionCopy");
  a_uri = atom("text/uri-list");
  a_targets = atom("TARGETS");
  self = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, self, PropertyChangeMask);
  // A server timestamp for the selection and the drop, as a real drag has from its button press.
  XChangeProperty(dpy, self, XA_WM_NAME, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("x"), 1);
  Time now = CurrentTime;
  if (!wait_for([&](const XEvent& ev) {
        if (ev.type != PropertyNotify) return false;
        now = ev.xproperty.time;
        return true;
      }))
    return 2;
  XSetSelectionOwner(dpy, a_selection, self, now);

  Window target = 0;
  bool accepted = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const int x = std::atoi(argv[i]), y = std::atoi(argv[i + 1]);
    const Window w = aware_window_at(x, y);
    if (w != target) {
      if (target) send(target, a_leave, 0, 0, 0, 0);
      target = w;
      if (target) send(target, a_enter, 5L << 24, static_cast<long>(a_uri), 0, 0);
    }
    accepted = false;
    if (target) {
      send(target, a_position, 0, (static_cast<long>(x) << 16) | y, static_cast<long>(now), static_cast<long>(a_copy));
      if (!wait_for([&](const XEvent& ev) {
            if (ev.type != ClientMessage || ev.xclient.message_type != a_status) return false;
            accepted = (ev.xclient.data.l[1] & 1) != 0;
            return true;
          }))
        return 2;
    }
    std::printf("position %d %d accept=%d\n", x, y, accepted ? 1 : 0);
    std::fflush(stdout);
  }
  if (!target || !accepted) {
    if (target) send(target, a_leave, 0, 0, 0, 0);
    std::printf("not dropped\n");
    return 0;
  }
  send(target, a_drop, 0, static_cast<long>(now), 0, 0);
  bool finished_ok = false;
  if (!wait_for([&](const XEvent& ev) {
        if (ev.type != ClientMessage || ev.xclient.message_type != a_finished) return false;
        finished_ok = (ev.xclient.data.l[1] & 1) != 0;
        return true;
      }))
    return 2;
  std::printf("finished accepted=%d\n", finished_ok ? 1 : 0);
  XCloseDisplay(dpy);
  return 0;
}
