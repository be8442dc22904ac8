#include "platform/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <map>
#include <thread>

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

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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
  }
  ~X11WindowSystem() override {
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
    for (Window w : query_children(root_)) {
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
};

}  // namespace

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
      std::string upper = name;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto it = named.find(upper);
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
  std::string n = lower(res_name), c = lower(res_class);
  for (const char* k : known) {
    if (n == k || c == k) return true;
  }
  return false;
}

}  // namespace movra::platform
