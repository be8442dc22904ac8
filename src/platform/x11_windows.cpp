#include "platform/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <thread>

#include "common/text.hpp"
#include "platform/x11_error_trap.hpp"

namespace movra::platform {

namespace {

class SystemClock final : public Clock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

// Decodes one UTF-8 character at s[i]; advances i. Invalid bytes count as one character each.
std::string next_utf8_char(const std::string& s, size_t& i) {
  size_t len = 1;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= 0xF0)
    len = 4;
  else if (c >= 0xE0)
    len = 3;
  else if (c >= 0xC0)
    len = 2;
  len = std::min(len, s.size() - i);
  std::string out = s.substr(i, len);
  i += len;
  return out;
}

unsigned long utf8_codepoint(const std::string& ch) {
  const auto* b = reinterpret_cast<const unsigned char*>(ch.data());
  switch (ch.size()) {
    case 1:
      return b[0];
    case 2:
      return ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu);
    case 3:
      return ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
    default:
      return ((b[0] & 0x07u) << 18) | ((b[1] & 0x3Fu) << 12) | ((b[2] & 0x3Fu) << 6) | (b[3] & 0x3Fu);
  }
}

class X11WindowSystem final : public WindowSystem {
 public:
  explicit X11WindowSystem(Clock& clock) : clock_(clock) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw WindowSystemError("Cannot open the X display");
    x11::register_display(dpy_);
    root_ = DefaultRootWindow(dpy_);
    const char* names[] = {"_NET_SUPPORTING_WM_CHECK",
                           "_NET_CLIENT_LIST",
                           "_NET_ACTIVE_WINDOW",
                           "_NET_WM_NAME",
                           "UTF8_STRING",
                           "WM_STATE",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_DIALOG",
                           "_NET_WM_PID",
                           "WM_PROTOCOLS",
                           "_NET_WM_PING"};
    static_assert(sizeof names / sizeof names[0] == kAtomCount);
    XInternAtoms(dpy_, const_cast<char**>(names), kAtomCount, False, atoms_.data());
    int ev = 0, err = 0;
    has_xres_ = XResQueryExtension(dpy_, &ev, &err);
    int major = 0, minor = 0;
    has_xtest_ = XTestQueryExtension(dpy_, &ev, &err, &major, &minor);
    // A second connection to the same server for pipelined lookups (window ids and atoms are server-wide).
    xc_ = xcb_connect(DisplayString(dpy_), nullptr);
    if (xcb_connection_has_error(xc_)) {
      xcb_disconnect(xc_);
      xc_ = nullptr;
    }
  }
  ~X11WindowSystem() override {
    if (xc_) xcb_disconnect(xc_);
    XSync(dpy_, False);
    x11::unregister_display(dpy_);
    XCloseDisplay(dpy_);
  }

  Clock& clock() override { return clock_; }

  std::vector<WindowId> top_level_windows() override {
    std::vector<WindowId> out;
    if (wm_running()) {
      for (unsigned long w : cardinals(root_, atom(NET_CLIENT_LIST), XA_WINDOW)) out.push_back(w);
      return out;
    }
    // No manager: the root's children that a manager would take (WM_STATE), and, since nobody sets
    // WM_STATE then, the ones that carry a WM_CLASS and are not override-redirect.
    std::vector<Window> children = query_children(root_);
    if (xc_) return unmanaged_top_levels(children);
    for (Window w : children) {
      if (has_property(w, atom(WM_STATE))) {
        out.push_back(w);
        continue;
      }
      XWindowAttributes a;
      if (!get_attributes(w, a) || a.override_redirect || a.c_class != InputOutput) continue;
      if (has_property(w, XA_WM_CLASS)) out.push_back(w);
    }
    return out;
  }

  std::vector<WindowFacts> describe(const std::vector<WindowId>& windows) override {
    if (!xc_) {
      std::vector<WindowFacts> out = WindowSystem::describe(windows);
      for (WindowFacts& f : out) {
        XWindowAttributes a;
        f.mapped = f.ok && get_attributes(f.id, a) && a.map_state != IsUnmapped;
      }
      return out;
    }
    struct Cookies {
      xcb_get_property_cookie_t state, type, transient, cls, net_name, name, pid;
      xcb_get_window_attributes_cookie_t attr;
      xcb_get_geometry_cookie_t geom;
      xcb_translate_coordinates_cookie_t pos;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(windows.size());
    for (WindowId id : windows) {
      auto w = static_cast<xcb_window_t>(id);
      cookies.push_back({xcb_get_property(xc_, 0, w, atom(WM_STATE), atom(WM_STATE), 0, 2),
                         xcb_get_property(xc_, 0, w, atom(NET_WM_WINDOW_TYPE), XCB_ATOM_ATOM, 0, 64),
                         xcb_get_property(xc_, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
                         xcb_get_property(xc_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                         xcb_get_property(xc_, 0, w, atom(NET_WM_NAME), atom(UTF8_STRING), 0, 4096),
                         xcb_get_property(xc_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                         xcb_get_property(xc_, 0, w, atom(NET_WM_PID), XCB_ATOM_CARDINAL, 0, 1),
                         xcb_get_window_attributes(xc_, w), xcb_get_geometry(xc_, w),
                         xcb_translate_coordinates(xc_, w, static_cast<xcb_window_t>(root_), 0, 0)});
    }
    std::vector<WindowFacts> out(windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
      const Cookies& c = cookies[i];
      WindowFacts& f = out[i];
      f.id = windows[i];
      auto state = reply_property(c.state);
      auto type = reply_property(c.type);
      auto transient = reply_property(c.transient);
      auto cls = reply_property(c.cls);
      auto net_name = reply_property(c.net_name);
      auto name = reply_property(c.name);
      auto pid = reply_property(c.pid);
      xcb_get_window_attributes_reply_t* attr = xcb_get_window_attributes_reply(xc_, c.attr, nullptr);
      xcb_get_geometry_reply_t* geom = xcb_get_geometry_reply(xc_, c.geom, nullptr);
      xcb_translate_coordinates_reply_t* pos = xcb_translate_coordinates_reply(xc_, c.pos, nullptr);
      f.ok = attr != nullptr;
      if (f.ok) {
        f.mapped = attr->map_state != XCB_MAP_STATE_UNMAPPED;
        if (state.type == atom(WM_STATE) && state.format == 32 && state.data.size() >= 4) {
          uint32_t st = *reinterpret_cast<const uint32_t*>(state.data.data());
          f.visible = st == NormalState || st == IconicState;
        } else {
          f.visible = attr->map_state == XCB_MAP_STATE_VIEWABLE;
        }
        bool dialog = false;
        if (type.format == 32) {
          for (size_t k = 0; k + 4 <= type.data.size(); k += 4) {
            dialog =
                dialog || *reinterpret_cast<const uint32_t*>(type.data.data() + k) == atom(NET_WM_WINDOW_TYPE_DIALOG);
          }
        }
        if (!dialog && transient.format == 32 && transient.data.size() >= 4) {
          dialog = *reinterpret_cast<const uint32_t*>(transient.data.data()) != 0;
        }
        if (dialog) {
          f.kind = WindowKind::Dialog;
        } else if (cls.format == 8 && !cls.data.empty()) {
          std::string res_name(cls.data.c_str());
          std::string res_class =
              res_name.size() + 1 < cls.data.size() ? std::string(cls.data.c_str() + res_name.size() + 1) : "";
          if (is_file_manager_class(res_name, res_class)) f.kind = WindowKind::FileManager;
        }
        if (net_name.type == atom(UTF8_STRING) && net_name.format == 8) {
          f.title = net_name.data;
        } else if (name.type == XA_STRING && name.format == 8) {
          f.title = latin1_to_utf8(name.data);
        } else if (name.type == atom(UTF8_STRING) && name.format == 8) {
          f.title = name.data;
        } else if (name.type != XCB_NONE) {
          f.title = title(f.id);  // compound text: Xlib converts it
        }
        if (geom) {
          long x = pos ? pos->dst_x : geom->x;
          long y = pos ? pos->dst_y : geom->y;
          f.rect = {x, y, x + geom->width, y + geom->height};
        }
        if (pid.format == 32 && pid.data.size() >= 4) {
          uint32_t p = *reinterpret_cast<const uint32_t*>(pid.data.data());
          if (p > 0 && p <= static_cast<uint32_t>(INT_MAX)) {
            f.pid = static_cast<pid_t>(p);
            f.pid_known = true;
          }
        }
      }
      free(attr);
      free(geom);
      free(pos);
    }
    return out;
  }

  bool is_window(WindowId w) override {
    XWindowAttributes a;
    return w != 0 && get_attributes(w, a);
  }

  bool is_visible(WindowId w) override {
    if (w == 0) return false;
    auto state = cardinals(w, atom(WM_STATE), atom(WM_STATE));
    if (!state.empty()) return state[0] == NormalState || state[0] == IconicState;
    XWindowAttributes a;
    if (!get_attributes(w, a)) return false;
    return a.map_state == IsViewable;
  }

  WindowKind kind(WindowId w) override {
    for (unsigned long t : cardinals(w, atom(NET_WM_WINDOW_TYPE), XA_ATOM)) {
      if (t == atom(NET_WM_WINDOW_TYPE_DIALOG)) return WindowKind::Dialog;
    }
    Window owner = 0;
    if (XGetTransientForHint(dpy_, w, &owner) && owner != 0) return WindowKind::Dialog;
    x11::take_errors(dpy_);
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(dpy_, w, &hint)) {
      std::string name = hint.res_name ? hint.res_name : "";
      std::string cls = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (is_file_manager_class(name, cls)) return WindowKind::FileManager;
    }
    x11::take_errors(dpy_);
    return WindowKind::Other;
  }

  std::string title(WindowId w) override {
    if (w == 0) return "";
    std::string utf8;
    if (string_property(w, atom(NET_WM_NAME), atom(UTF8_STRING), utf8)) return utf8;
    XTextProperty prop{};
    std::string out;
    if (XGetWMName(dpy_, w, &prop) && prop.value) {
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(dpy_, &prop, &list, &count) >= Success && list && count > 0) {
        out = list[0];
      }
      if (list) XFreeStringList(list);
      XFree(prop.value);
    }
    x11::take_errors(dpy_);
    return out;
  }

  WindowRect rect(WindowId w) override {
    Window root_ret = 0, child = 0;
    int x = 0, y = 0, rx = 0, ry = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy_, w, &root_ret, &x, &y, &width, &height, &border, &depth)) {
      x11::take_errors(dpy_);
      return {};
    }
    if (!XTranslateCoordinates(dpy_, w, root_, 0, 0, &rx, &ry, &child)) {
      rx = x;
      ry = y;
    }
    x11::take_errors(dpy_);
    return {rx, ry, rx + static_cast<long>(width), ry + static_cast<long>(height)};
  }

  pid_t window_pid(WindowId w) override {
    if (!is_window(w)) return 0;
    auto pid = cardinals(w, atom(NET_WM_PID), XA_CARDINAL);
    if (!pid.empty() && pid[0] > 0 && pid[0] <= static_cast<unsigned long>(INT_MAX)) {
      return static_cast<pid_t>(pid[0]);
    }
    if (!has_xres_) return 0;
    // The client that created the window, as the server knows it.
    XResClientIdSpec spec{static_cast<XID>(w), XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    pid_t result = 0;
    if (XResQueryClientIds(dpy_, 1, &spec, &count, &ids) == Success) {
      for (long i = 0; i < count && result == 0; ++i) {
        if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) {
          pid_t p = XResGetClientPid(&ids[i]);
          if (p > 0) result = p;
        }
      }
      XResClientIdsDestroy(count, ids);
    }
    x11::take_errors(dpy_);
    return result;
  }

  std::string process_image(pid_t pid) override {
    if (pid <= 0) return "";
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::string process_name(pid_t pid) override {
    if (pid <= 0) return "";
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    const size_t slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
  }

  std::vector<WindowId> descendants(WindowId w) override {
    std::vector<WindowId> out;
    collect(w, out, 0);
    return out;
  }

  bool probe(WindowId w) override {
    bool pings = false;
    Atom* protocols = nullptr;
    int n = 0;
    if (XGetWMProtocols(dpy_, w, &protocols, &n)) {
      for (int i = 0; i < n; ++i) pings = pings || protocols[i] == atom(NET_WM_PING);
      XFree(protocols);
    }
    if (x11::take_errors(dpy_) || !pings) return true;
    // The client echoes the ping to the root window; ask for the root's substructure events while waiting.
    XSelectInput(dpy_, root_, SubstructureNotifyMask);
    const long stamp = static_cast<long>(++ping_serial_ & 0x7FFFFFFF);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom(WM_PROTOCOLS);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(atom(NET_WM_PING));
    ev.xclient.data.l[1] = stamp;
    ev.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XSync(dpy_, False);
    bool answered = false;
    if (x11::take_errors(dpy_)) {
      answered = true;  // an error of the probe counts as an answer
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!answered) {
        while (XPending(dpy_) && !answered) {
          XEvent in;
          XNextEvent(dpy_, &in);
          answered = in.type == ClientMessage && in.xclient.message_type == atom(WM_PROTOCOLS) &&
                     static_cast<Atom>(in.xclient.data.l[0]) == atom(NET_WM_PING) && in.xclient.data.l[1] == stamp &&
                     static_cast<WindowId>(in.xclient.data.l[2]) == w;
        }
        if (answered) break;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 50)));
      }
    }
    XSelectInput(dpy_, root_, NoEventMask);
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent drop;
      XNextEvent(dpy_, &drop);
    }
    x11::take_errors(dpy_);
    return answered;
  }

  void activate(WindowId w) override {
    if (wm_running()) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = atom(NET_ACTIVE_WINDOW);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // source: a pager, which managers treat as the user's own request
      ev.xclient.data.l[1] = CurrentTime;
      ev.xclient.data.l[2] = static_cast<long>(active_window());
      XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      XMapRaised(dpy_, w);
    } else {
      XMapRaised(dpy_, w);
      XSync(dpy_, False);
      XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    }
    XSync(dpy_, False);
    x11::take_errors(dpy_);
  }

  WindowId active_window() override {
    if (wm_running()) {
      auto a = cardinals(root_, atom(NET_ACTIVE_WINDOW), XA_WINDOW);
      return a.empty() ? 0 : a[0];
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    // Up to the top-level: the child of the root.
    Window w = focus;
    for (int depth = 0; depth < 64; ++depth) {
      Window root_ret = 0, parent = 0, *kids = nullptr;
      unsigned nkids = 0;
      if (!XQueryTree(dpy_, w, &root_ret, &parent, &kids, &nkids)) {
        x11::take_errors(dpy_);
        return 0;
      }
      if (kids) XFree(kids);
      if (parent == root_ret || parent == 0) return w;
      w = parent;
    }
    return 0;
  }

  void send_keys(const std::string& keys) override {
    auto chords = parse_key_text(keys);
    if (!has_xtest_) throw WindowSystemError("The X server has no XTest extension");
    for (const auto& chord : chords) {
      std::vector<KeyCode> held;
      for (const auto& m : chord.modifiers) held.push_back(keycode_for(XStringToKeysym(m.c_str()), m));
      KeySym sym = key_sym(chord.key);
      KeyCode kc = keycode_for(sym, chord.key);
      // A character on the shifted level of its key needs Shift too ("A", ":").
      if (XkbKeycodeToKeysym(dpy_, kc, 0, 0) != sym && XkbKeycodeToKeysym(dpy_, kc, 0, 1) == sym) {
        KeyCode shift = keycode_for(XK_Shift_L, "Shift_L");
        if (std::find(held.begin(), held.end(), shift) == held.end()) held.push_back(shift);
      }
      for (KeyCode m : held) XTestFakeKeyEvent(dpy_, m, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
      for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
      XSync(dpy_, False);
    }
    x11::take_errors(dpy_);
  }

  std::vector<WindowFacts> process_windows(pid_t pid) override {
    std::vector<WindowFacts> out;
    if (pid <= 0) return out;
    auto ours = [pid](const WindowFacts& f) { return f.ok && f.pid_known && f.pid == pid; };
    const std::vector<Window> children = query_children(root_);
    for (WindowFacts& f : describe(std::vector<WindowId>(children.begin(), children.end()))) {
      if (ours(f)) {
        out.push_back(std::move(f));
        continue;
      }
      if (!f.ok) continue;
      // A window manager's frame holds the client window as its child.
      const std::vector<Window> inner = query_children(f.id);
      for (WindowFacts& g : describe(std::vector<WindowId>(inner.begin(), inner.end())))
        if (ours(g)) out.push_back(std::move(g));
    }
    return out;
  }

  void set_window_group(WindowId w, WindowId leader) override {
    XWMHints* old = XGetWMHints(dpy_, static_cast<Window>(w));
    XWMHints hints{};
    if (old) {
      hints = *old;
      XFree(old);
    }
    hints.flags |= WindowGroupHint;
    hints.window_group = static_cast<Window>(leader);
    XSetWMHints(dpy_, static_cast<Window>(w), &hints);
    XSync(dpy_, False);
    if (x11::take_errors(dpy_)) throw WindowSystemError("The window could not join its group");
  }

  void set_transient_for(WindowId w, WindowId owner) override {
    XSetTransientForHint(dpy_, static_cast<Window>(w), static_cast<Window>(owner));
    XSync(dpy_, False);
    if (x11::take_errors(dpy_)) throw WindowSystemError("The window could not be given its owner");
  }

  WindowId parent(WindowId w) override {
    Window root_ret = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    const Status ok = XQueryTree(dpy_, static_cast<Window>(w), &root_ret, &parent, &kids, &n);
    if (kids) XFree(kids);
    if (x11::take_errors(dpy_) || !ok || parent == root_ret) return 0;
    return parent;
  }

  bool window_known(WindowId w) override {
    if (!xc_) return is_window(w);
    xcb_generic_error_t* error = nullptr;
    free(xcb_get_window_attributes_reply(xc_, xcb_get_window_attributes(xc_, static_cast<xcb_window_t>(w)), &error));
    const bool gone = error && error->error_code == XCB_WINDOW;
    free(error);
    return !gone;
  }

 private:
  enum AtomIndex {
    NET_SUPPORTING_WM_CHECK,
    NET_CLIENT_LIST,
    NET_ACTIVE_WINDOW,
    NET_WM_NAME,
    UTF8_STRING,
    WM_STATE,
    NET_WM_WINDOW_TYPE,
    NET_WM_WINDOW_TYPE_DIALOG,
    NET_WM_PID,
    WM_PROTOCOLS,
    NET_WM_PING,
    kAtomCount
  };
  Atom atom(AtomIndex i) const { return atoms_[i]; }

  struct Property {
    xcb_atom_t type = XCB_NONE;
    uint8_t format = 0;
    std::string data;
  };
  Property reply_property(xcb_get_property_cookie_t cookie) {
    Property p;
    xcb_get_property_reply_t* r = xcb_get_property_reply(xc_, cookie, nullptr);
    if (!r) return p;
    p.type = r->type;
    p.format = r->format;
    int len = xcb_get_property_value_length(r);
    if (len > 0) p.data.assign(static_cast<const char*>(xcb_get_property_value(r)), static_cast<size_t>(len));
    free(r);
    return p;
  }

  static std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }

  std::vector<WindowId> unmanaged_top_levels(const std::vector<Window>& children) {
    struct Cookies {
      xcb_get_property_cookie_t state, cls;
      xcb_get_window_attributes_cookie_t attr;
    };
    std::vector<Cookies> cookies;
    for (Window w : children) {
      auto id = static_cast<xcb_window_t>(w);
      cookies.push_back({xcb_get_property(xc_, 0, id, atom(WM_STATE), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                         xcb_get_property(xc_, 0, id, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                         xcb_get_window_attributes(xc_, id)});
    }
    std::vector<WindowId> out;
    for (size_t i = 0; i < children.size(); ++i) {
      Property state = reply_property(cookies[i].state);
      Property cls = reply_property(cookies[i].cls);
      xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(xc_, cookies[i].attr, nullptr);
      bool take = state.type != XCB_NONE ||
                  (a && !a->override_redirect && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && cls.type != XCB_NONE);
      if (take) out.push_back(children[i]);
      free(a);
    }
    return out;
  }

  // A manager runs when the root's check window points at itself.
  bool wm_running() {
    auto check = cardinals(root_, atom(NET_SUPPORTING_WM_CHECK), XA_WINDOW);
    if (check.empty() || check[0] == 0) return false;
    auto self = cardinals(check[0], atom(NET_SUPPORTING_WM_CHECK), XA_WINDOW);
    return !self.empty() && self[0] == check[0];
  }

  bool get_attributes(Window w, XWindowAttributes& a) {
    Status ok = XGetWindowAttributes(dpy_, w, &a);
    return x11::take_errors(dpy_) == 0 && ok != 0;
  }

  // Format-32 items of a property (Xlib hands them as longs); empty when absent or on an error.
  std::vector<unsigned long> cardinals(Window w, Atom prop, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = None;
    int fmt = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy_, w, prop, 0, 1 << 16, False, type, &actual, &fmt, &n, &after, &data);
    bool err = x11::take_errors(dpy_) != 0;
    if (rc == Success && !err && data && fmt == 32 && actual == type) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
  }

  bool string_property(Window w, Atom prop, Atom type, std::string& out) {
    Atom actual = None;
    int fmt = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy_, w, prop, 0, 1 << 16, False, type, &actual, &fmt, &n, &after, &data);
    bool err = x11::take_errors(dpy_) != 0;
    bool ok = rc == Success && !err && data && fmt == 8 && actual == type;
    if (ok) out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return ok;
  }

  bool has_property(Window w, Atom prop) {
    Atom actual = None;
    int fmt = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy_, w, prop, 0, 0, False, AnyPropertyType, &actual, &fmt, &n, &after, &data);
    bool err = x11::take_errors(dpy_) != 0;
    if (data) XFree(data);
    return rc == Success && !err && actual != None;
  }

  std::vector<Window> query_children(Window w) {
    Window root_ret = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy_, w, &root_ret, &parent, &kids, &n) && kids) out.assign(kids, kids + n);
    if (kids) XFree(kids);
    x11::take_errors(dpy_);
    return out;
  }

  void collect(Window w, std::vector<WindowId>& out, int depth) {
    if (depth > 64) return;
    for (Window c : query_children(w)) {
      out.push_back(c);
      collect(c, out, depth + 1);
    }
  }

  KeySym key_sym(const std::string& key) {
    KeySym sym = XStringToKeysym(key.c_str());
    if (sym != NoSymbol && key.size() > 1) return sym;
    unsigned long cp = utf8_codepoint(key);
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;  // Latin-1 keysyms are the code
    return static_cast<KeySym>(0x01000000 + cp);
  }

  KeyCode keycode_for(KeySym sym, const std::string& what) {
    KeyCode kc = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
    if (kc == 0) throw WindowSystemError("No key types \"" + what + "\" on this keyboard");
    return kc;
  }

  Clock& clock_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  std::array<Atom, kAtomCount> atoms_{};
  bool has_xres_ = false;
  bool has_xtest_ = false;
  unsigned long ping_serial_ = 0;
  xcb_connection_t* xc_ = nullptr;
};

}  // namespace

std::vector<WindowFacts> WindowSystem::describe(const std::vector<WindowId>& windows) {
  std::vector<WindowFacts> out;
  out.reserve(windows.size());
  for (WindowId w : windows) {
    WindowFacts f;
    f.id = w;
    try {
      f.ok = is_window(w);
      if (f.ok) {
        f.visible = is_visible(w);
        f.mapped = f.visible;
        f.kind = kind(w);
        f.title = title(w);
        f.rect = rect(w);
        f.pid = window_pid(w);
        f.pid_known = true;
      }
    } catch (const std::exception&) {
      f.ok = false;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<WindowFacts> WindowSystem::process_windows(pid_t pid) {
  std::vector<WindowFacts> out;
  if (pid <= 0) return out;
  for (WindowFacts& f : describe(top_level_windows()))
    if (f.ok && f.pid == pid) out.push_back(std::move(f));
  return out;
}

void WindowSystem::set_window_group(WindowId, WindowId) {
  throw WindowSystemError("This window system cannot group windows");
}

void WindowSystem::set_transient_for(WindowId, WindowId) {
  throw WindowSystemError("This window system cannot give windows an owner");
}

WindowId WindowSystem::parent(WindowId) { return 0; }

bool WindowSystem::window_known(WindowId w) { return is_window(w); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::unique_ptr<WindowSystem> make_x11_window_system(Clock* clock) {
  return std::make_unique<X11WindowSystem>(clock ? *clock : system_clock());
}

std::vector<KeyChord> parse_key_text(const std::string& keys) {
  static const std::map<std::string, std::string> named = {
      {"ESC", "Escape"},          {"ESCAPE", "Escape"}, {"ENTER", "Return"},  {"TAB", "Tab"},   {"BS", "BackSpace"},
      {"BACKSPACE", "BackSpace"}, {"DEL", "Delete"},    {"DELETE", "Delete"}, {"HOME", "Home"}, {"END", "End"},
      {"LEFT", "Left"},           {"RIGHT", "Right"},   {"UP", "Up"},         {"DOWN", "Down"}};
  std::vector<KeyChord> out;
  std::vector<std::string> mods;
  size_t i = 0;
  while (i < keys.size()) {
    char c = keys[i];
    if (c == '^' || c == '%' || c == '+') {
      std::string m = c == '^' ? "Control_L" : c == '%' ? "Alt_L" : "Shift_L";
      if (std::find(mods.begin(), mods.end(), m) == mods.end()) mods.push_back(m);
      ++i;
      continue;
    }
    KeyChord chord;
    if (c == '{') {
      size_t close = keys.find('}', i + 2);  // "{}}" names the brace itself
      if (close == std::string::npos) throw WindowSystemError("Unclosed key name in \"" + keys + "\"");
      std::string name = keys.substr(i + 1, close - i - 1);
      i = close + 1;
      auto it = named.find(common::upper_ascii(name));
      if (it != named.end()) {
        chord.key = it->second;
      } else if (name.size() == 1) {
        chord.key = name;
      } else {
        throw WindowSystemError("Unknown key name {" + name + "}");
      }
    } else if (c == '~') {
      chord.key = "Return";
      ++i;
    } else {
      chord.key = next_utf8_char(keys, i);
    }
    chord.modifiers = std::move(mods);
    mods.clear();
    out.push_back(std::move(chord));
  }
  if (!mods.empty()) throw WindowSystemError("A modifier with no key after it in \"" + keys + "\"");
  return out;
}

bool is_file_manager_class(const std::string& res_name, const std::string& res_class) {
  static const char* const known[] = {"nautilus",
                                      "org.gnome.nautilus",
                                      "dolphin",
                                      "org.kde.dolphin",
                                      "thunar",
                                      "nemo",
                                      "caja",
                                      "pcmanfm",
                                      "pcmanfm-qt",
                                      "konqueror",
                                      "spacefm",
                                      "xfe",
                                      "doublecmd",
                                      "krusader",
                                      "io.elementary.files",
                                      "peony"};
  std::string n = common::lower_ascii(res_name), c = common::lower_ascii(res_class);
  for (const char* k : known) {
    if (n == k || c == k) return true;
  }
  return false;
}

}  // namespace movra::platform
