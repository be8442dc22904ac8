/*
 * Receives files dropped from other X11 programs through the XDND protocol and hands them to a
 * callback registered per widget. Registration marks the widget's toplevel as a drop site. A
 * generic Tk handler then sees the sender's enter, position, leave and drop messages and answers
 * each position with a status. A drop starts a selection transfer into a private window, and the
 * collected bytes are decoded to paths and given to the callback from a timer. One state object
 * per App holds the drag in progress, and its generation number lets late timers notice that their
 * drag is over.
 */
#include "tk/dnd.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tk.h>

#include <cstring>
#include <map>
#include <memory>

namespace movra::tk {

namespace {

constexpr long kXdndVersion = 5;
// A drop whose data has not come by then is answered as refused, so the sender is never left waiting.
constexpr int kDropDataTimeoutMs = 10000;

// The callback's returned text decides the answer to the sender: "refuse_drop" reports the drop as
// refused, and other text reports it as accepted.
struct DropTarget {
  std::string path;
  DropFn fn;
};

// One toplevel's drop targets, and the X window that the window manager and senders see for it.
struct DropToplevel {
  Tk_Window top = nullptr;
  // Stays 0 until mark_aware() finds the wrapper, and no message is matched to this toplevel
  // before then.
  Window wrapper = 0;
  std::vector<DropTarget> targets;
};

// The XDND state of one App: the registered toplevels and the drag in progress (one at a time, as XDND has).
struct DndState {
  App* app = nullptr;
  Display* dpy = nullptr;
  Window requestor = 0;  // an unmapped window of our own that receives the dropped data
  Atom aware, enter, position, status, leave, drop, finished, selection, type_list, action_copy, uri_list, incr_type,
      property;
  std::map<Tk_Window, std::unique_ptr<DropToplevel>> toplevels;

  Window source = 0;
  long version = 0;
  // Points into an entry of toplevels, so it must be cleared before that entry is erased.
  DropToplevel* over = nullptr;  // the toplevel the drag is over
  std::string accepted_path;     // the target the last position was accepted for; empty: refused
  bool offers_uri_list = false;
  bool fetching = false;  // the drop's data was asked for
  bool incr = false;      // and comes in INCR chunks
  std::string data;
  // Goes up at every reset_drag(). Timers capture it and compare later: one that captured 7 does
  // nothing to the drag once the value is 8.
  unsigned long generation = 0;
};

// The map is allocated once and never freed, so no destructor runs on it at program exit. Callers
// hold plain pointers to the states in it.
std::map<App*, std::unique_ptr<DndState>>& states() {
  static auto* m = new std::map<App*, std::unique_ptr<DndState>>;
  return *m;
}

// Returns the parent of Tk's own window for the toplevel, or 0 when the query fails or the parent
// is the root window, that is, when there is no wrapper yet.
Window wrapper_of(Display* dpy, Window inner) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, inner, &root, &parent, &kids, &n)) return 0;
  if (kids) XFree(kids);
  return (parent != 0 && parent != root) ? parent : 0;
}

// Does nothing without an X window or a wrapper, or when the wrapper is already marked, so it can
// be called at every map event.
void mark_aware(DndState& s, DropToplevel& t) {
  if (!Tk_WindowId(t.top)) return;
  const Window w = wrapper_of(s.dpy, Tk_WindowId(t.top));
  if (!w || w == t.wrapper) return;
  t.wrapper = w;
  // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so the
  // value must not be a narrower type.
  const long version = kXdndVersion;
  XChangeProperty(s.dpy, w, s.aware, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&version), 1);
  XFlush(s.dpy);
}

void reset_drag(DndState& s);

void toplevel_event(ClientData cd, XEvent* ev) {
  auto* s = static_cast<DndState*>(cd);
  if (ev->type == DestroyNotify) {
    for (auto it = s->toplevels.begin(); it != s->toplevels.end(); ++it) {
      if (Tk_WindowId(it->first) != ev->xdestroywindow.window) continue;
      // The drag must let go of this toplevel before the erase frees it. The erase also
      // invalidates the iterator, hence the return straight after.
      if (s->over == it->second.get()) reset_drag(*s);
      s->toplevels.erase(it);
      return;
    }
    return;
  }
  if (ev->type != MapNotify) return;
  for (auto& [top, t] : s->toplevels)
    if (Tk_WindowId(top) == ev->xmap.window) mark_aware(*s, *t);
}

// The first data word names our window and is taken from s.over, so a reply has to be sent before
// reset_drag() clears that pointer.
void send_message(DndState& s, Window to, Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = s.dpy;
  ev.xclient.window = to;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(s.over ? s.over->wrapper : 0);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(s.dpy, to, False, NoEventMask, &ev);
  XFlush(s.dpy);
}

// Ends the drag without telling the sender; finish_drop() is the variant that answers. The
// registered toplevels are kept.
void reset_drag(DndState& s) {
  s.source = 0;
  s.version = 0;
  s.over = nullptr;
  s.accepted_path.clear();
  s.offers_uri_list = false;
  s.fetching = false;
  s.incr = false;
  s.data.clear();
  ++s.generation;
}

// The finished message exists only from protocol version 2 on, so older senders get none. The
// reset comes last because the message needs source, version and over.
void finish_drop(DndState& s, bool accepted) {
  if (s.source) {
    if (s.version >= 2)
      send_message(s, s.source, s.finished, accepted ? 1 : 0, accepted ? static_cast<long>(s.action_copy) : 0, 0, 0);
  }
  reset_drag(s);
}

// Whether the pointer at root (x, y) is over the target at `path` or a widget inside it.
bool over_target(const DropToplevel& t, const std::string& path, int x, int y) {
  Tk_Window w = Tk_CoordsToWindow(x, y, t.top);
  if (!w || !Tk_PathName(w)) return false;
  const std::string under = Tk_PathName(w);
  // The added dot keeps siblings apart: for path ".a", the widget ".a.b" matches but ".ab" does
  // not. "." already ends in a dot and matches every path.
  return under == path || under.rfind(path == "." ? "." : path + ".", 0) == 0;
}

// Bit 0 of the second word says that the sender offers more than three types, and the list is then
// read from a property on its window. Otherwise up to three atoms sit in the message itself, with
// 0 for an empty place.
std::vector<Atom> offered_types(DndState& s, const XClientMessageEvent& m) {
  std::vector<Atom> types;
  if (m.data.l[1] & 1) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(s.dpy, static_cast<Window>(m.data.l[0]), s.type_list, 0, 1024, False, XA_ATOM, &type,
                           &format, &n, &after, &data) == Success &&
        data) {
      if (format == 32)
        for (unsigned long i = 0; i < n; ++i) types.push_back(reinterpret_cast<Atom*>(data)[i]);
      XFree(data);
    }
  } else {
    for (int i = 2; i < 5; ++i)
      if (m.data.l[i]) types.push_back(static_cast<Atom>(m.data.l[i]));
  }
  return types;
}

// Copies the callback and path into the timer, so they remain usable if the toplevel goes away
// before it runs. If a path was registered twice, the later callback is used.
void data_complete(DndState& s) {
  std::vector<std::string> files = decode_uri_list(s.data);
  const std::string path = s.accepted_path;
  DropToplevel* over = s.over;
  DropFn fn;
  if (over)
    for (const DropTarget& t : over->targets)
      if (t.path == path) fn = t.fn;
  // Turns off the drop timeout, which acts only while fetching is set. The source is kept, since
  // the timer still has to answer it.
  s.fetching = false;
  const unsigned long generation = s.generation;
  DndState* sp = &s;
  // Through a timer, so the drop's handler runs as any callback does and its errors reach Tk's error handling.
  s.app->after(0, [sp, generation, fn, files, path] {
    std::string action = "refuse_drop";
    try {
      Tk_Window main = Tk_MainWindow(sp->app->interp());
      // The widget may have been destroyed since the drop. The lookup then fails, the action stays
      // "refuse_drop", and the reset below removes the error text that Tk left behind.
      if (fn && main && Tk_NameToWindow(sp->app->interp(), path.c_str(), main)) action = fn(files);
      Tcl_ResetResult(sp->app->interp());
    } catch (...) {
      // The sender is answered before the error travels on. A changed generation means that
      // another drag has started or this one has ended, so nothing is sent.
      if (sp->generation == generation) finish_drop(*sp, false);
      throw;
    }
    if (sp->generation == generation) finish_drop(*sp, action != "refuse_drop");
  });
}

// Reads and deletes the property in one request. For an incremental transfer the first read finds
// only the INCR marker, and each later call appends one chunk until an empty one ends it: chunks
// of 4096, 100 and 0 bytes give 4196 bytes of data.
void read_data(DndState& s, bool first) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(s.dpy, s.requestor, s.property, 0, 0x1fffffff, True, AnyPropertyType, &type, &format, &n,
                         &after, &data) != Success) {
    finish_drop(s, false);
    return;
  }
  // Xlib hands out format 32 items as longs, so their size in memory is sizeof(long) and not 4.
  // Format 8 with n = 20 gives 20 bytes.
  const std::size_t bytes = data ? n * static_cast<std::size_t>(format == 32 ? sizeof(long) : format / 8) : 0;
  if (first && type == s.incr_type) {
    // The deletion above asks the owner for the first chunk.
    if (data) XFree(data);
    s.incr = true;
    XFlush(s.dpy);
    return;
  }
  if (data) {
    s.data.append(reinterpret_cast<const char*>(data), bytes);
    XFree(data);
  }
  if (!s.incr || bytes == 0) data_complete(s);
}

// Returns 1 for events handled here, which keeps Tk from processing them further, and 0 for the
// rest.
int xdnd_event(ClientData cd, XEvent* ev) {
  auto* s = static_cast<DndState*>(cd);
  if (ev->xany.display != s->dpy) return 0;
  if (ev->type == SelectionNotify && ev->xselection.requestor == s->requestor) {
    if (!s->fetching || ev->xselection.selection != s->selection) return 1;
    if (ev->xselection.property == None)
      finish_drop(*s, false);
    else
      read_data(*s, true);
    return 1;
  }
  if (ev->type == PropertyNotify && ev->xproperty.window == s->requestor) {
    // Our own deletion of the property also raises a PropertyNotify, so only a new value counts as
    // a chunk.
    if (s->fetching && s->incr && ev->xproperty.atom == s->property && ev->xproperty.state == PropertyNewValue)
      read_data(*s, false);
    return 1;
  }
  if (ev->type != ClientMessage) return 0;
  const XClientMessageEvent& m = ev->xclient;
  DropToplevel* t = nullptr;
  for (auto& [top, dt] : s->toplevels)
    if (dt->wrapper && dt->wrapper == m.window) t = dt.get();
  if (!t) return 0;
  const Window source = static_cast<Window>(m.data.l[0]);
  if (m.message_type == s->enter) {
    if (s->fetching) return 1;  // the last drop's data is still coming
    reset_drag(*s);
    s->source = source;
    // The version is in the top byte: 0x05000000 gives 5.
    s->version = (m.data.l[1] >> 24) & 0xff;
    s->over = t;
    for (Atom a : offered_types(*s, m)) s->offers_uri_list = s->offers_uri_list || a == s->uri_list;
    return 1;
  }
  // Messages from a source or for a toplevel other than those of the last enter are swallowed
  // without a reply.
  if (source != s->source || s->over != t)
    return m.message_type == s->position || m.message_type == s->leave || m.message_type == s->drop;
  if (m.message_type == s->position) {
    if (s->fetching) return 1;
    // Root coordinates share one word, x in the high 16 bits: 0x012C00C8 is x = 300, y = 200.
    const int x = static_cast<int>((m.data.l[2] >> 16) & 0xffff);
    const int y = static_cast<int>(m.data.l[2] & 0xffff);
    // Each position is judged afresh, so a drop goes by the last one. When several targets match,
    // the one registered last wins.
    s->accepted_path.clear();
    // A modal window elsewhere holds the grab: nothing under it takes a drop meanwhile.
    std::string grab;
    try {
      grab = s->app->call({"grab", "current"});
    } catch (const TkError&) {}
    if (s->offers_uri_list)
      for (const DropTarget& target : t->targets)
        if (grab.empty() || target.path == grab || target.path.rfind(grab == "." ? "." : grab + ".", 0) == 0)
          if (over_target(*t, target.path, x, y)) s->accepted_path = target.path;
    const bool accept = !s->accepted_path.empty();
    // Bit 1: every move is asked about, the targets being smaller than the window.
    send_message(*s, source, s->status, (accept ? 1 : 0) | 2, 0, 0, accept ? static_cast<long>(s->action_copy) : 0);
    return 1;
  }
  if (m.message_type == s->leave) {
    if (!s->fetching) reset_drag(*s);
    return 1;
  }
  if (m.message_type == s->drop) {
    if (s->fetching) return 1;
    if (s->accepted_path.empty()) {
      finish_drop(*s, false);
      return 1;
    }
    // From here until the data is complete or the drop ends, further enter, position, leave and
    // drop messages cannot disturb the state.
    s->fetching = true;
    s->data.clear();
    const Time when = s->version >= 1 ? static_cast<Time>(m.data.l[2]) : CurrentTime;
    // Clears anything left from an earlier transfer, so that what is read later belongs to this
    // request.
    XDeleteProperty(s->dpy, s->requestor, s->property);
    XConvertSelection(s->dpy, s->selection, s->uri_list, s->property, s->requestor, when);
    XFlush(s->dpy);
    const unsigned long generation = s->generation;
    // Counts from the drop, not from the last chunk, so it limits an incremental transfer as a
    // whole.
    s->app->after(kDropDataTimeoutMs, [s, generation] {
      if (s->generation == generation && s->fetching) finish_drop(*s, false);
    });
    return 1;
  }
  return 0;
}

// Creates the state on first use. Its address is given to Tk as handler data, so it has to stay
// where it is; the map holds it by pointer.
DndState& state_of(App& app) {
  auto& slot = states()[&app];
  if (slot) return *slot;
  slot = std::make_unique<DndState>();
  DndState& s = *slot;
  s.app = &app;
  Tk_Window main = Tk_MainWindow(app.interp());
  if (!main) throw TkError("no main window");
  s.dpy = Tk_Display(main);
  auto atom = [&](const char* name) { return XInternAtom(s.dpy, name, False); };
  s.aware = atom("XdndAware");
  s.enter = atom("XdndEnter");
  s.position = atom("XdndPosition");
  s.status = atom("XdndStatus");
  s.leave = atom("XdndLeave");
  s.drop = atom("XdndDrop");
  s.finished = atom("XdndFinished");
  s.selection = atom("XdndSelection");
  s.type_list = atom("XdndTypeList");
  s.action_copy = atom("XdndActionCopy");
  s.uri_list = atom("text/uri-list");
  s.incr_type = atom("INCR");
  s.property = atom("MOVRA_XDND_DATA");
  s.requestor = XCreateSimpleWindow(s.dpy, DefaultRootWindow(s.dpy), -10, -10, 1, 1, 0, 0, 0);
  // Incremental chunks are announced by property changes on this window, which arrive only if
  // selected.
  XSelectInput(s.dpy, s.requestor, PropertyChangeMask);
  Tk_CreateGenericHandler(&xdnd_event, &s);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "a%20b" becomes "a b" and "%2541" becomes "%41", not "A". A percent sign
// without two hex digits after it is kept as it is.
std::string percent_decoded(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Only s is folded to lower case, and only its ASCII letters, so the prefix must be given in lower
// case.
bool starts_with_ci(const std::string& s, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> decode_uri_list(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (starts_with_ci(line, "file:")) {
      std::string rest = line.substr(5);
      if (rest.rfind("//", 0) == 0) {
        // The search starts after the two slashes, so it finds the end of the host name. In
        // "///tmp" that is index 2, and the host is empty.
        const std::size_t slash = rest.find('/', 2);
        const std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (slash == std::string::npos || !(host.empty() || host == "localhost")) {
          out.push_back(line);  // another host's file
          continue;
        }
        rest = rest.substr(slash);
      }
      if (!rest.empty() && rest[0] == '/') {
        out.push_back(percent_decoded(rest));
        continue;
      }
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> split_list(App& app, const std::string& list_text) {
  // The elements belong to this list object, so it must stay referenced until their text has been
  // copied out.
  Obj o(new_string_obj(list_text));
  int n = 0;
  Tcl_Obj** elems = nullptr;
  if (Tcl_ListObjGetElements(app.interp(), o.get(), &n, &elems) != TCL_OK) {
    // The message is copied before the reset, which would otherwise wipe it.
    std::string msg = obj_string(Tcl_GetObjResult(app.interp()));
    Tcl_ResetResult(app.interp());
    throw TkError(msg);
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(obj_string(elems[i]));
  return out;
}

// Throws TkError when the path names no widget. Registering a path again adds a second entry, and
// the newer one takes the drops.
void register_file_drop(App& app, const std::string& path, DropFn fn) {
  DndState& s = state_of(app);
  Tk_Window main = Tk_MainWindow(app.interp());
  Tk_Window w = Tk_NameToWindow(app.interp(), path.c_str(), main);
  if (!w) {
    std::string msg = Tcl_GetStringResult(app.interp());
    Tcl_ResetResult(app.interp());
    throw TkError(msg);
  }
  Tk_Window top = w;
  while (top && !Tk_IsTopLevel(top)) top = Tk_Parent(top);
  if (!top) throw TkError("no toplevel for " + path);
  auto& slot = s.toplevels[top];
  if (!slot) {
    slot = std::make_unique<DropToplevel>();
    slot->top = top;
    // Installed once per toplevel, however many targets it has.
    Tk_CreateEventHandler(top, StructureNotifyMask, &toplevel_event, &s);
  }
  slot->targets.push_back({path, std::move(fn)});
  // A toplevel that is up already is marked now; one not yet mapped when it maps (its wrapper is made then).
  mark_aware(s, *slot);
}

}  // namespace movra::tk
