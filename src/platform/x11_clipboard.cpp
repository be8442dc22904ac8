#include "platform/x11_clipboard.hpp"

#include "platform/x11_error_trap.hpp"

#include <algorithm>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace movra::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  Display* dpy = nullptr;
  Window win = 0;

  Connection() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) throw ClipboardLocked("Cannot open the X display");
    // Errors on our own connection (a requestor window that vanished) are counted and ignored.
    x11::register_display(dpy);
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, win, PropertyChangeMask);
  }
  ~Connection() {
    if (!dpy) return;
    XDestroyWindow(dpy, win);
    XSync(dpy, False);
    // Before the close: a later connection may get the same address.
    x11::unregister_display(dpy);
    XCloseDisplay(dpy);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Atom atom(const char* name) const { return XInternAtom(dpy, name, False); }

  // Waits until an event matching `pred` arrives, or the deadline passes.
  template <class Pred>
  bool wait_event(XEvent& ev, Clock::time_point deadline, Pred pred) {
    for (;;) {
      while (XPending(dpy)) {
        XNextEvent(dpy, &ev);
        if (pred(ev)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }
};

// Reads and deletes a whole property; returns its type.
Atom take_property(Connection& c, Atom prop, std::string& out, int& format, size_t max_bytes) {
  Atom type = None;
  long offset = 0;
  for (;;) {
    Atom actual = None;
    int fmt = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.dpy, c.win, prop, offset, 1 << 20, False, AnyPropertyType, &actual, &fmt, &n, &after,
                           &data) != Success) {
      break;
    }
    type = actual;
    format = fmt;
    size_t unit = fmt == 32 ? sizeof(long) : static_cast<size_t>(fmt / 8);
    if (data && n) out.append(reinterpret_cast<char*>(data), n * unit);
    if (data) XFree(data);
    if (out.size() > max_bytes) {
      XDeleteProperty(c.dpy, c.win, prop);
      throw ClipboardLocked("Clipboard data is too large");
    }
    if (after == 0 || fmt == 0) break;
    // The offset counts 32-bit units of the server's data, whatever size the client stores an item in.
    offset += static_cast<long>(n * static_cast<unsigned long>(fmt / 8) / 4);
  }
  XDeleteProperty(c.dpy, c.win, prop);
  XFlush(c.dpy);
  return type;
}

// Converts CLIPBOARD to `target`; nullopt when the owner refuses or there is no owner.
std::optional<std::string> convert(Connection& c, const std::string& target, const ClipboardReadOptions& opts,
                                   Atom* type_out = nullptr, int* format_out = nullptr) {
  Atom clipboard = c.atom("CLIPBOARD");
  if (XGetSelectionOwner(c.dpy, clipboard) == None) return std::nullopt;
  Atom tgt = c.atom(target.c_str());
  Atom prop = c.atom("MOVRA_CLIP");
  Atom incr = c.atom("INCR");
  XDeleteProperty(c.dpy, c.win, prop);
  XConvertSelection(c.dpy, clipboard, tgt, prop, c.win, CurrentTime);
  XFlush(c.dpy);
  auto deadline = Clock::now() + opts.timeout;
  XEvent ev;
  if (!c.wait_event(ev, deadline, [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.selection == clipboard && e.xselection.target == tgt;
      })) {
    throw ClipboardLocked("The clipboard owner did not answer");
  }
  if (ev.xselection.property == None) return std::nullopt;
  std::string out;
  int format = 8;
  Atom type = take_property(c, prop, out, format, opts.max_bytes);
  if (type == incr) {
    out.clear();
    for (;;) {
      if (!c.wait_event(ev, Clock::now() + opts.timeout, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
          })) {
        throw ClipboardLocked("The clipboard owner stopped sending");
      }
      std::string chunk;
      type = take_property(c, prop, chunk, format, opts.max_bytes);
      if (chunk.empty()) break;
      out += chunk;
      if (out.size() > opts.max_bytes) throw ClipboardLocked("Clipboard data is too large");
    }
  }
  if (type_out) *type_out = type;
  if (format_out) *format_out = format;
  return out;
}

int hexval(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

std::vector<std::string> targets_of(Connection& c, const ClipboardReadOptions& opts) {
  Atom type = None;
  int format = 0;
  auto data = convert(c, "TARGETS", opts, &type, &format);
  std::vector<std::string> names;
  if (!data || format != 32) return names;
  size_t n = data->size() / sizeof(long);
  const long* atoms = reinterpret_cast<const long*>(data->data());
  for (size_t i = 0; i < n; ++i) {
    if (atoms[i] == 0) continue;
    char* name = XGetAtomName(c.dpy, static_cast<Atom>(atoms[i]));
    if (name) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

bool listed(const std::vector<std::string>& names, const std::string& target) {
  return std::find(names.begin(), names.end(), target) != names.end();
}

}  // namespace

std::vector<std::string> clipboard_targets(const ClipboardReadOptions& opts) {
  Connection c;
  return targets_of(c, opts);
}

// Some owners answer every target with their one content (a clipboard tool holding a PNG does): only what
// TARGETS lists is asked for, so such bytes never pass for another format.
std::optional<std::string> clipboard_read(const std::string& target, const ClipboardReadOptions& opts) {
  Connection c;
  if (!listed(targets_of(c, opts), target)) return std::nullopt;
  return convert(c, target, opts);
}

std::map<std::string, std::string> clipboard_snapshot(size_t max_bytes) {
  Connection c;
  std::map<std::string, std::string> out;
  size_t total = 0;
  for (const std::string& t : targets_of(c, {})) {
    if (t == "TARGETS" || t == "TIMESTAMP" || t == "MULTIPLE" || t == "SAVE_TARGETS" || t == "DELETE") continue;
    std::optional<std::string> bytes = convert(c, t, {});
    if (!bytes || total + bytes->size() > max_bytes) continue;
    total += bytes->size();
    out.emplace(t, std::move(*bytes));
  }
  return out;
}

std::optional<std::string> clipboard_text(const ClipboardReadOptions& opts) {
  Connection c;
  const std::vector<std::string> names = targets_of(c, opts);
  for (const char* t : {"UTF8_STRING", "STRING"})
    if (listed(names, t)) return convert(c, t, opts);
  return std::nullopt;
}

std::vector<std::string> parse_uri_list(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() + 1 : eol + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string rest;
    if (line.rfind("file://", 0) == 0) {
      rest = line.substr(7);
      // file://host/path: only the local host counts.
      size_t slash = rest.find('/');
      if (slash == std::string::npos) continue;
      std::string host = rest.substr(0, slash);
      if (!host.empty() && host != "localhost") continue;
      rest = rest.substr(slash);
    } else if (line[0] == '/') {
      rest = line;
    } else {
      continue;
    }
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size() && hexval(rest[i + 1]) >= 0 && hexval(rest[i + 2]) >= 0) {
        path += static_cast<char>(hexval(rest[i + 1]) * 16 + hexval(rest[i + 2]));
        i += 2;
      } else {
        path += rest[i];
      }
    }
    if (path.find('\0') != std::string::npos) continue;
    out.push_back(path);
  }
  return out;
}

std::optional<std::vector<std::string>> clipboard_file_list(const ClipboardReadOptions& opts) {
  auto data = clipboard_read("text/uri-list", opts);
  if (!data) return std::nullopt;
  return parse_uri_list(*data);
}

// ---- owner ----

struct ClipboardOwner::Impl {
  std::map<std::string, std::string> targets;
  std::unique_ptr<Connection> conn;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> owns{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> answer_any{false};
  int wake_pipe[2] = {-1, -1};

  struct Incr {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    size_t offset = 0;
  };
  std::vector<Incr> incr;

  static constexpr size_t kChunk = 64 * 1024;

  void serve();
  void answer(const XSelectionRequestEvent& req);
};

void ClipboardOwner::Impl::answer(const XSelectionRequestEvent& req) {
  Connection& c = *conn;
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = req.display;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.time = req.time;
  reply.xselection.property = None;
  Atom property = req.property == None ? req.target : req.property;
  char* tname = XGetAtomName(c.dpy, req.target);
  std::string name = tname ? tname : "";
  if (tname) XFree(tname);

  if (name == "TARGETS") {
    std::vector<long> atoms{static_cast<long>(c.atom("TARGETS"))};
    for (const auto& [k, v] : targets) atoms.push_back(static_cast<long>(c.atom(k.c_str())));
    XChangeProperty(c.dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    reply.xselection.property = property;
  } else {
    auto it = targets.find(name);
    if (it == targets.end() && answer_any && !targets.empty()) it = targets.begin();
    if (it != targets.end()) {
      Atom type = req.target;
      if (name == "STRING" || name == "TEXT") type = XA_STRING;
      if (it->second.size() > kChunk) {
        long size = static_cast<long>(it->second.size());
        XSelectInput(c.dpy, req.requestor, PropertyChangeMask);
        XChangeProperty(c.dpy, req.requestor, property, c.atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        incr.push_back(Incr{req.requestor, property, type, it->second, 0});
      } else {
        XChangeProperty(c.dpy, req.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
      }
      reply.xselection.property = property;
    }
  }
  XSendEvent(c.dpy, req.requestor, False, 0, &reply);
  XFlush(c.dpy);
}

void ClipboardOwner::Impl::serve() {
  Connection& c = *conn;
  Atom clipboard = c.atom("CLIPBOARD");
  while (!stop) {
    while (XPending(c.dpy)) {
      XEvent ev;
      XNextEvent(c.dpy, &ev);
      if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
        owns = false;
      } else if (ev.type == SelectionRequest) {
        if (!paused) answer(ev.xselectionrequest);
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (size_t i = 0; i < incr.size(); ++i) {
          Incr& t = incr[i];
          if (t.requestor != ev.xproperty.window || t.property != ev.xproperty.atom) continue;
          size_t n = std::min(kChunk, t.data.size() - t.offset);
          XChangeProperty(c.dpy, t.requestor, t.property, t.type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(t.data.data() + t.offset), static_cast<int>(n));
          XFlush(c.dpy);
          t.offset += n;
          if (n == 0) {
            incr.erase(incr.begin() + static_cast<long>(i));
          }
          break;
        }
      }
    }
    if (!owns && incr.empty()) break;
    pollfd pfd[2] = {{ConnectionNumber(c.dpy), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    ::poll(pfd, 2, 200);
  }
}

ClipboardOwner::ClipboardOwner(std::map<std::string, std::string> targets) : impl_(std::make_unique<Impl>()) {
  if (auto it = targets.find("UTF8_STRING"); it != targets.end()) {
    for (const char* alias : {"STRING", "TEXT", "text/plain;charset=utf-8", "text/plain"})
      targets.emplace(alias, it->second);
  }
  impl_->targets = std::move(targets);
  impl_->conn = std::make_unique<Connection>();
  if (::pipe(impl_->wake_pipe) != 0) throw ClipboardLocked("Cannot create a pipe");
  Connection& c = *impl_->conn;
  Atom clipboard = c.atom("CLIPBOARD");
  XSetSelectionOwner(c.dpy, clipboard, c.win, CurrentTime);
  XFlush(c.dpy);
  if (XGetSelectionOwner(c.dpy, clipboard) != c.win) {
    // The destructor does not run for a constructor that throws: the pipe would stay open.
    for (int& fd : impl_->wake_pipe) ::close(std::exchange(fd, -1));
    throw ClipboardLocked("Cannot take the clipboard");
  }
  impl_->owns = true;
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

ClipboardOwner::~ClipboardOwner() {
  impl_->stop = true;
  if (impl_->wake_pipe[1] >= 0) {
    char b = 0;
    [[maybe_unused]] auto n = ::write(impl_->wake_pipe[1], &b, 1);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->conn.reset();
  for (int fd : impl_->wake_pipe)
    if (fd >= 0) ::close(fd);
}

bool ClipboardOwner::owns() const { return impl_->owns; }
void ClipboardOwner::set_paused(bool paused) { impl_->paused = paused; }
void ClipboardOwner::set_answer_any_target(bool any) { impl_->answer_any = any; }

namespace {
std::mutex g_owner_mutex;
std::unique_ptr<ClipboardOwner> g_owner;
}  // namespace

void clipboard_set_targets(std::map<std::string, std::string> targets) {
  std::lock_guard<std::mutex> lk(g_owner_mutex);
  g_owner.reset();
  g_owner = std::make_unique<ClipboardOwner>(std::move(targets));
}

void clipboard_set_text(const std::string& text) { clipboard_set_targets({{"UTF8_STRING", text}}); }

}  // namespace movra::platform
