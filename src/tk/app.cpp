/*
 * Runs a Tcl/Tk interpreter for C++ callers, turning C++ values into Tcl objects and Tcl failures
 * into TkError. Calls go in through call_obj or eval_script, both of which refuse to run off the
 * thread that made the App. Callbacks come back as Tcl commands, each backed by a heap record that
 * Tcl's delete callback frees; a command made for a widget dies with that widget. Other threads
 * hand work over through post, which pairs a mutex-guarded queue with Tcl events, and that queue
 * closes for good once the main window is destroyed. Exceptions from callbacks are caught before
 * they reach Tcl's C frames and go through report_exception to the background error command.
 */
#include "tk/app.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace movra::tk {

// ------------------------------------------------------------------ Obj / Arg / text

Obj::Obj(Tcl_Obj* o) : obj_(o) {
  // A null pointer is a valid empty Obj; otherwise this takes a reference of its own, which the
  // destructor gives back.
  if (obj_) Tcl_IncrRefCount(obj_);
}
Obj::Obj(const Obj& o) : obj_(o.obj_) {
  if (obj_) Tcl_IncrRefCount(obj_);
}
// The reference moves with the pointer, so no count changes; the source is left null and its
// destructor does nothing.
Obj::Obj(Obj&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
// Taking the argument by value covers copy, move and self-assignment in one: after the swap the
// old object sits in the parameter and is released when that goes out of scope.
Obj& Obj::operator=(Obj o) noexcept {
  std::swap(obj_, o.obj_);
  return *this;
}
Obj::~Obj() {
  if (obj_) Tcl_DecrRefCount(obj_);
}
std::string Obj::str() const { return obj_ ? obj_string(obj_) : std::string(); }

namespace {

// Looked up once and kept for the life of the process, so the reference is not freed after each
// conversion.
Tcl_Encoding utf8_encoding() {
  static Tcl_Encoding enc = Tcl_GetEncoding(nullptr, "utf-8");
  return enc;
}

// Tcl 8.6 keeps characters beyond U+FFFF as surrogate pairs and NUL as C0 80; plain UTF-8 without those
// passes through unchanged.
bool needs_input_conversion(std::string_view s) {
  // 0xF0 and above lead four-byte sequences, the characters beyond U+FFFF: "é" (C3 A9) passes as
  // it is, while an emoji starting with F0 needs converting.
  for (unsigned char c : s)
    if (c == 0 || c >= 0xF0) return true;
  return false;
}
bool needs_output_conversion(const char* s, int len) {
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Surrogate halves are encoded with the lead byte 0xED, and Tcl's NUL starts with 0xC0.
    // Ordinary Hangul such as U+D55C (ED 95 9C) also matches and just takes the longer route.
    if (c == 0xED || c == 0xC0) return true;
  }
  return false;
}

}  // namespace

// Returns a fresh object with no reference held yet: the caller must take one, or pass it to
// something that does, such as a list or Obj.
Tcl_Obj* new_string_obj(std::string_view utf8) {
  if (!needs_input_conversion(utf8)) return Tcl_NewStringObj(utf8.data(), static_cast<int>(utf8.size()));
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(utf8_encoding(), utf8.data(), static_cast<int>(utf8.size()), &ds);
  // The text is copied into the object, so the DString can be freed straight after.
  Tcl_Obj* o = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return o;
}

std::string obj_string(Tcl_Obj* o) {
  int len = 0;
  // The pointer belongs to the Tcl object and lasts only while that object is alive and unchanged,
  // so the text is copied out before returning.
  const char* s = Tcl_GetStringFromObj(o, &len);
  if (!needs_output_conversion(s, len)) return std::string(s, static_cast<std::size_t>(len));
  Tcl_DString ds;
  Tcl_UtfToExternalDString(utf8_encoding(), s, len, &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<std::size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

Tcl_Obj* new_list_obj(const std::vector<std::string>& items) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  // The list takes a reference to each element as it is appended. Building it element by element
  // means that spaces or braces inside an item need no quoting.
  for (const auto& s : items) Tcl_ListObjAppendElement(nullptr, list, new_string_obj(s));
  return list;
}

// A null C string becomes an empty Tcl value, since a string_view must not be built from a null
// pointer.
Arg::Arg(const char* s) : obj_(new_string_obj(s ? std::string_view(s) : std::string_view())) {}
Arg::Arg(const std::string& s) : obj_(new_string_obj(s)) {}
Arg::Arg(std::string_view s) : obj_(new_string_obj(s)) {}
Arg::Arg(int v) : obj_(Tcl_NewIntObj(v)) {}
Arg::Arg(long v) : obj_(Tcl_NewWideIntObj(v)) {}
Arg::Arg(long long v) : obj_(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v))) {}
// Goes through the wide type because a 32-bit int would turn 4294967295 into -1.
Arg::Arg(unsigned v) : obj_(Tcl_NewWideIntObj(v)) {}
Arg::Arg(unsigned long v) : obj_(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v))) {}
Arg::Arg(unsigned long long v) : obj_(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v))) {}
Arg::Arg(double v) : obj_(Tcl_NewDoubleObj(v)) {}
// Null is replaced by a new empty object, so that call_obj does not hand Tcl a null word.
Arg::Arg(Tcl_Obj* o) : obj_(o ? o : Tcl_NewObj()) {}
Arg::Arg(const Obj& o) : obj_(o.get() ? o.get() : Tcl_NewObj()) {}
Arg::Arg(const std::vector<std::string>& list) : obj_(new_list_obj(list)) {}

// ------------------------------------------------------------------ internal records

using RawFn = std::function<int(Tcl_Interp*, int, Tcl_Obj* const*)>;

// Client data of one Tcl command. Tcl's command owns it: command_deleted_ frees it, and the table
// in Impl keeps just a plain pointer. The function is shared so that a running call can outlast
// the record.
struct App::CommandRecord {
  App* app = nullptr;
  std::shared_ptr<RawFn> fn;
  std::string name;
};

// Shared by the App and by each event still waiting in Tcl's queue, so it can outlive the App. The
// mutex guards queue and closed; closed goes from false to true and never back.
struct App::PostState {
  std::mutex m;
  std::deque<Callback> queue;
  bool closed = false;
  Tcl_ThreadId thread{};
  App* app = nullptr;  // touched on the Tk thread only
};

// Bookkeeping for the commands, used on the Tk thread without a lock. command_deleted_ keeps
// commands and the two timer maps in step with Tcl; the name lists in owned and bindings may still
// hold names that are already deleted, which does no harm because names are not reused.
struct App::Impl {
  std::unordered_map<std::string, CommandRecord*> commands;            // name -> record
  std::unordered_map<std::string, std::vector<std::string>> owned;     // owner path -> command names
  std::unordered_map<std::string, std::vector<std::string>> bindings;  // target \x1f sequence -> commands
  std::unordered_map<std::string, std::string> after_ids;              // after id -> command name
  std::unordered_map<std::string, std::string> after_of_command;       // command name -> after id
  std::unordered_set<unsigned long> pid_marked;                        // toplevel windows given _NET_WM_PID
  bool mark_pids = false;
  bool generic_handler = false;
};

namespace {

// The header must stay the first member, because Tcl handles the event through a Tcl_Event
// pointer. Tcl frees the block as raw memory without running destructors, so the shared_ptr is
// kept on the heap and deleted by post_event_proc.
struct PostEvent {
  Tcl_Event header;
  std::shared_ptr<App::PostState>* state;
};

// Client data of an owner's destroy handler, one for each owner path; owner_destroyed_ deletes it.
struct OwnerData {
  App* app;
  std::string path;
};

// Returning 0 leaves the event in Tcl's queue for a later pass; returning 1 tells Tcl that it is
// done and can be freed. Each event runs one callback from the front of the queue.
int post_event_proc(Tcl_Event* ev, int flags) {
  // Run posted steps where timers run, like "after 0"; a nested "update idletasks" leaves them queued.
  if (!(flags & TCL_TIMER_EVENTS)) return 0;
  auto* pe = reinterpret_cast<PostEvent*>(ev);
  // The local copy keeps the state alive through the callback, even if the callback destroys the
  // App.
  std::shared_ptr<App::PostState> st = std::move(*pe->state);
  delete pe->state;
  pe->state = nullptr;
  Callback fn;
  {
    std::lock_guard<std::mutex> lk(st->m);
    // A closed queue was emptied when the main window went, so events that were still waiting end
    // here without running anything.
    if (st->closed || st->queue.empty()) return 1;
    // The callback is taken out under the lock but run without it: a callback that posts again
    // would otherwise lock the same mutex twice.
    fn = std::move(st->queue.front());
    st->queue.pop_front();
  }
  App* app = st->app;
  // An exception must not unwind through Tcl's C code, so it is reported here. The event still
  // counts as handled and is not tried again.
  try {
    fn();
  } catch (const std::exception& e) {
    if (app) app->report_exception(e.what());
  } catch (...) {
    if (app) app->report_exception("unknown exception");
  }
  return 1;
}

int to_int(Tcl_Obj* o) {
  int len = 0;
  const char* s = Tcl_GetStringFromObj(o, &len);
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s) return 0;
  return static_cast<int>(v);
}

// The order is a contract with bind, which reads these fields by position: %W is argument 1, %x is
// 2, and so on to %T at 15. The leading space separates them from the command name.
const char* const kBindFields = " %W %x %y %X %Y %D %s %w %h %K %A %k %b %d %T";

}  // namespace

// ------------------------------------------------------------------ construction

App::App() : App(Options{}) {}

// Both shared structures exist before setup_ runs, because the handlers and commands it installs
// reach into them.
App::App(const Options& opt) : post_(std::make_shared<PostState>()), impl_(std::make_unique<Impl>()) { setup_(opt); }

void App::setup_(const Options& opt) {
  static std::once_flag once;
  // Tcl's process-wide start-up must come before the first interpreter is made, and it runs once
  // however many App objects there are.
  std::call_once(once, [] { Tcl_FindExecutable("movra"); });
  thread_ = Tcl_GetCurrentThread();
  interp_ = Tcl_CreateInterp();
  // Keeps the interpreter's memory valid after it is deleted, so the destructor can still ask
  // whether it is gone. Each path that gives up the interpreter must pair this with Tcl_Release.
  Tcl_Preserve(interp_);
  if (Tcl_Init(interp_) != TCL_OK) {
    std::string msg = Tcl_GetStringResult(interp_);
    // The destructor does not run for an object whose constructor throws, so the interpreter is
    // deleted and released here, after its message has been copied.
    Tcl_DeleteInterp(interp_);
    Tcl_Release(interp_);
    interp_ = nullptr;
    throw TkError("Tcl_Init failed: " + msg);
  }
  // Tk reads -class from argv: the class becomes WM_CLASS of the main window.
  Tcl_SetVar2Ex(interp_, "argv0", nullptr, new_string_obj(opt.app_name), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp_, "argv", nullptr, new_list_obj({"-class", opt.class_name}), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp_, "argc", nullptr, Tcl_NewIntObj(2), TCL_GLOBAL_ONLY);
  if (Tk_Init(interp_) != TCL_OK) {
    std::string msg = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    Tcl_Release(interp_);
    interp_ = nullptr;
    throw TkError("Tk_Init failed: " + msg);
  }
  // Tk has read its options by now; the arguments are emptied so that later scripts do not take
  // -class for one of their own.
  Tcl_SetVar2Ex(interp_, "argv", nullptr, Tcl_NewListObj(0, nullptr), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp_, "argc", nullptr, Tcl_NewIntObj(0), TCL_GLOBAL_ONLY);

  // The commands created below live in this namespace, so it has to exist before them.
  eval_script("namespace eval ::movra {}");
  // Tk's X11 bindings read Ctrl+A as the Emacs key for the line's start; desktop programs select all, and a
  // user who selects all and types expects to replace the text.
  eval_script(
      "foreach class {Entry TEntry Spinbox TSpinbox} {"
      " foreach key {<Control-Key-a> <Control-Key-A>} {"
      "  bind $class $key {%W selection range 0 end; %W icursor end; break}"
      " }"
      "}");
  // Replaces Tk's error dialog with bgerror_proc_, which receives errors from event handlers and
  // timers.
  Tcl_CreateObjCommand(interp_, "::movra::bgerror", &App::bgerror_proc_, this, nullptr);
  call({"interp", "bgerror", "", "::movra::bgerror"});

  // post needs the thread to queue its events to, and post_event_proc needs the App to report
  // exceptions.
  post_->thread = thread_;
  post_->app = this;
  Tk_Window main = Tk_MainWindow(interp_);
  // Closes the posting queue when the main window is destroyed, however that comes about.
  Tk_CreateEventHandler(main, StructureNotifyMask, &App::main_destroyed_, this);
  // Tk writes a title's characters beyond U+FFFF into _NET_WM_NAME as surrogate halves, which no window
  // manager reads as UTF-8: each title is written again after Tk, when it is set and when its window maps.
  Tcl_CreateObjCommand(interp_, "::movra::title_set", &App::title_set_, this, nullptr);
  eval_script("trace add execution wm leave ::movra::title_set");
  impl_->mark_pids = opt.net_wm_pid;
  // Tk shows this handler the X events of all its windows, which is how new toplevels are noticed
  // without each one registering itself.
  Tk_CreateGenericHandler(&App::toplevel_mapped_, this);
  impl_->generic_handler = true;
  if (opt.withdraw_main) call({"wm", "withdraw", "."});
}

namespace {

// The window a window manager sees for a Tk toplevel is its wrapper, the X parent of the toplevel's window.
void mark_pid(Display* dpy, Window inner) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  // The tree has to be asked of the X server, as the window may have been wrapped or reparented
  // since it was made. On failure nothing is written.
  if (!XQueryTree(dpy, inner, &root, &parent, &kids, &n)) return;
  if (kids) XFree(kids);
  // Before the toplevel is wrapped its parent is the root; the property then goes on the window
  // itself.
  Window target = (parent != 0 && parent != root) ? parent : inner;
  // Xlib reads format-32 property data as an array of longs, even where a long has 64 bits; a
  // pointer to a pid_t would be read past its end.
  unsigned long pid = static_cast<unsigned long>(::getpid());
  Atom prop = XInternAtom(dpy, "_NET_WM_PID", False);
  XChangeProperty(dpy, target, prop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
}

// The characters of a UTF-8 text that Latin-1 has, without the others and the spaces they leave behind.
std::string latin1_of(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The length comes from the lead byte, so a character that is dropped is skipped whole. A
    // stray continuation byte counts as one and is dropped.
    const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n == 1 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (n == 2 && i + 1 < utf8.size()) {
      // For "ü" (C3 BC) this gives (3 << 6) | 0x3C = 0xFC, its Latin-1 code. "ő" (C5 91) gives
      // 0x151, which is above 0xFF and left out.
      const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      if (cp <= 0xFF) out += static_cast<char>(cp);
    }
    i += n;
  }
  std::string kept;
  // Drops leading spaces and collapses runs: a title "Job 😀 2" is "Job  2" with two spaces once
  // the emoji is gone, and "Job 2" after this.
  for (char c : out)
    if (c != ' ' || (!kept.empty() && kept.back() != ' ')) kept += c;
  while (!kept.empty() && kept.back() == ' ') kept.pop_back();
  return kept;
}

// Writes a toplevel's title as UTF-8 to _NET_WM_NAME and as Latin-1 to WM_NAME on its window-manager window,
// for titles with characters beyond U+FFFF (Tk's own writes are right for the rest).
void write_title(Display* dpy, Window inner, const std::string& utf8) {
  bool beyond_bmp = false;
  for (unsigned char c : utf8) beyond_bmp = beyond_bmp || c >= 0xF0;
  // Checked first, so that ordinary titles cost no round trip to the server.
  if (!beyond_bmp) return;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, inner, &root, &parent, &kids, &n)) return;
  if (kids) XFree(kids);
  if (parent == 0 || parent == root) return;  // not wrapped yet: Tk titles it when it maps
  const std::string latin1 = latin1_of(utf8);
  XChangeProperty(dpy, parent, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
  XChangeProperty(dpy, parent, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
}

}  // namespace

// Returns 0 on each path, which lets Tk go on to process the event as usual.
int App::toplevel_mapped_(ClientData cd, XEvent* ev) {
  auto* self = static_cast<App*>(cd);
  if (ev->type == DestroyNotify) {
    // X can give a destroyed window's id to a new one, which must then be marked afresh.
    self->impl_->pid_marked.erase(ev->xdestroywindow.window);
    return 0;
  }
  // A map is also reported to the parent when that selects for it; only the report on the window
  // itself counts here.
  if (ev->type != MapNotify || ev->xmap.event != ev->xmap.window) return 0;
  Tk_Window win = Tk_IdToWindow(ev->xmap.display, ev->xmap.window);
  if (!win || !Tk_IsTopLevel(win) || Tk_IsEmbedded(win)) return 0;
  // Runs at each map, not just the first, because write_title does nothing while the window has no
  // wrapper yet.
  self->retitle_(win);
  if (!self->impl_->mark_pids || self->impl_->pid_marked.count(ev->xmap.window)) return 0;
  self->impl_->pid_marked.insert(ev->xmap.window);
  mark_pid(ev->xmap.display, ev->xmap.window);
  return 0;
}

void App::retitle_(Tk_Window win) {
  // A Tk window has no X id until it is really created, and then there is nothing to write to.
  if (!Tk_WindowId(win) || !Tk_PathName(win)) return;
  try {
    // Reads the title back from Tk, so the text written is the one Tk holds. This query has three
    // words, which title_set_ does not take for a title being set.
    write_title(Tk_Display(win), Tk_WindowId(win), call({"wm", "title", Tk_PathName(win)}));
  } catch (const TkError&) {
    // not a window the window manager sees
  }
}

// The leave trace of `wm`: its command text, code, result and "leave".
int App::title_set_(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* self = static_cast<App*>(cd);
  int words = 0;
  Tcl_Obj** word = nullptr;
  // Only a call that sets a title has four words, as in "wm title .w3 Name"; "wm title .w3" just
  // reads it. The trace returns TCL_OK even for input it does not understand, so the traced wm
  // command is not made to fail.
  if (objc < 3 || Tcl_ListObjGetElements(nullptr, objv[1], &words, &word) != TCL_OK || words != 4) return TCL_OK;
  int code = 0;
  if (Tcl_GetIntFromObj(nullptr, objv[2], &code) != TCL_OK || code != TCL_OK) return TCL_OK;
  if (std::strcmp(Tcl_GetString(word[1]), "title") != 0) return TCL_OK;
  Tk_Window main = Tk_MainWindow(interp);
  if (!main) return TCL_OK;
  Tk_Window win = Tk_NameToWindow(interp, Tcl_GetString(word[2]), main);
  // A failed name lookup leaves its message in the interpreter, and the trace must not pass that
  // on.
  Tcl_ResetResult(interp);
  if (win && Tk_IsTopLevel(win)) self->retitle_(win);
  return TCL_OK;
}

// Marks one toplevel on request, whether or not the automatic marking is on. Throws TkError when
// the path names no window.
void App::set_net_wm_pid(const std::string& toplevel_path) {
  Tk_Window main = Tk_MainWindow(interp_);
  Tk_Window win = Tk_NameToWindow(interp_, toplevel_path.c_str(), main);
  if (!win) throw TkError(Tcl_GetStringResult(interp_));
  // The property needs a real X window. Pending idle work then runs too, since Tk does much of a
  // toplevel's set-up there and mark_pid prefers the wrapper if one exists.
  Tk_MakeWindowExist(win);
  call({"update", "idletasks"});
  mark_pid(Tk_Display(win), Tk_WindowId(win));
}

App::~App() {
  if (!interp_) return;
  // Goes first, so that no event handled during the teardown calls back into this object.
  if (impl_->generic_handler) Tk_DeleteGenericHandler(&App::toplevel_mapped_, this);
  {
    std::lock_guard<std::mutex> lk(post_->m);
    post_->closed = true;
  }
  // Dropped callbacks are destroyed outside the lock: their captured objects may run code of their
  // own, including a call to post or alive, which would lock the mutex again.
  std::deque<Callback> dropped;
  {
    std::lock_guard<std::mutex> lk(post_->m);
    dropped.swap(post_->queue);
    post_->app = nullptr;
  }
  dropped.clear();
  if (!Tcl_InterpDeleted(interp_)) {
    if (Tk_MainWindow(interp_) != nullptr) {
      // Destroys the main window by calling Tcl directly, because call_obj throws on failure and a
      // destructor must not. The words need a reference of their own while Tcl evaluates them.
      Tcl_Obj* args[2] = {Tcl_NewStringObj("destroy", -1), Tcl_NewStringObj(".", -1)};
      for (auto* a : args) Tcl_IncrRefCount(a);
      Tcl_EvalObjv(interp_, 2, args, TCL_EVAL_GLOBAL);
      for (auto* a : args) Tcl_DecrRefCount(a);
    }
    // Deleting the interpreter deletes the remaining commands, and command_deleted_ then uses
    // impl_, which still exists because members are destroyed after this body.
    Tcl_DeleteInterp(interp_);
  }
  // Balances the Tcl_Preserve in setup_, also when the interpreter was already deleted.
  Tcl_Release(interp_);
  interp_ = nullptr;
}

bool App::on_tk_thread() const { return Tcl_GetCurrentThread() == thread_; }

// Takes the lock because other threads may ask. Turns false once the main window is destroyed, and
// post refuses work from then on.
bool App::alive() const {
  std::lock_guard<std::mutex> lk(post_->m);
  return !post_->closed;
}

// StructureNotifyMask also brings moves, resizes and maps, so everything but the destruction is
// ignored.
void App::main_destroyed_(ClientData cd, XEvent* ev) {
  if (ev->type != DestroyNotify) return;
  auto* self = static_cast<App*>(cd);
  std::deque<Callback> dropped;
  {
    std::lock_guard<std::mutex> lk(self->post_->m);
    self->post_->closed = true;
    dropped.swap(self->post_->queue);
  }
  dropped.clear();  // pending post_future tasks become broken promises here
}

void App::destroy_main_window() {
  if (Tk_MainWindow(interp_) == nullptr) return;
  // Tk deletes every image with the main window, and each deletion scans the idle queue, which by then holds
  // one disposal for each image the widgets let go: thousands of thumbnails took seconds. The widgets go first
  // and their images' disposals run, so the main window's own end finds the queue empty.
  try {
    eval_script("foreach w [winfo children .] {destroy $w}; update idletasks");
  } catch (const TkError&) {
    // the main window's own destroy below still ends it
  }
  // Asked again because the script above runs callbacks bound to the widgets' destruction, and one
  // of them may have ended the main window already.
  if (Tk_MainWindow(interp_) != nullptr) call({"destroy", "."});
}

// ------------------------------------------------------------------ event loop

void App::run() {
  while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(0);
}

// Handles what is ready and returns without waiting. Callbacks run inside this call, so the
// caller's widgets may have changed or gone when it returns.
void App::update() {
  while (Tcl_DoOneEvent(TCL_DONT_WAIT) != 0) {}
}

namespace {
void timer_flag_proc(ClientData cd) { *static_cast<bool*>(cd) = true; }
}  // namespace

// Keeps the interface running for at least ms milliseconds; a negative value counts as 0. The flag
// lives on this stack frame, which holds because the loop cannot end before the timer has fired
// and written it. The final update handles what became ready meanwhile.
void App::process_events_for(int ms) {
  bool done = false;
  Tcl_TimerToken t = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, &timer_flag_proc, &done);
  while (!done) Tcl_DoOneEvent(0);
  (void)t;
  update();
}

// ------------------------------------------------------------------ posting

bool App::post(Callback fn) {
  // May be called from other threads. False means that the callback was empty or the queue is
  // closed, and that it will not run; true means queued, though closing the window can still drop
  // it.
  if (!fn) return false;
  std::shared_ptr<PostState> st = post_;
  {
    std::lock_guard<std::mutex> lk(st->m);
    if (st->closed) return false;
    st->queue.push_back(std::move(fn));
    // Allocated with Tcl's own allocator, because Tcl frees the event itself once post_event_proc
    // returns 1.
    auto* ev = reinterpret_cast<PostEvent*>(ckalloc(sizeof(PostEvent)));
    ev->header.proc = &post_event_proc;
    ev->header.nextPtr = nullptr;
    ev->state = new std::shared_ptr<PostState>(st);
    // Queued under the lock so that the Tcl events keep the order of the queue.
    Tcl_ThreadQueueEvent(st->thread, &ev->header, TCL_QUEUE_TAIL);
  }
  // Queuing alone does not wake a thread that sleeps in Tcl_DoOneEvent; without the alert the
  // callback would wait for some other event.
  Tcl_ThreadAlert(st->thread);
  return true;
}

// ------------------------------------------------------------------ calls

namespace {
std::string error_text(Tcl_Interp* interp) { return obj_string(Tcl_GetObjResult(interp)); }
}  // namespace

// Runs one command whose words are passed as separate objects. Tcl does not parse them again, so a
// file name such as "a [b] $c" arrives unchanged. Throws TkError with Tcl's message on failure.
Obj App::call_obj(const Args& argv) {
  if (!on_tk_thread()) throw TkError("Tk called off the Tk thread");
  if (argv.empty()) throw TkError("empty Tcl command");
  std::vector<Tcl_Obj*> objv;
  objv.reserve(argv.size());
  for (const auto& a : argv) objv.push_back(a.get());
  int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  if (rc != TCL_OK && rc != TCL_RETURN) {
    // The message is copied before the reset, which would clear it.
    std::string msg = error_text(interp_);
    Tcl_ResetResult(interp_);
    throw TkError(msg);
  }
  // Obj takes its reference before the reset, so the result outlives the interpreter's hold on it.
  Obj out(Tcl_GetObjResult(interp_));
  Tcl_ResetResult(interp_);
  return out;
}

std::string App::call(const Args& argv) { return call_obj(argv).str(); }

std::vector<std::string> App::call_list(const Args& argv) {
  // r must stay in scope to the end: elems points into the list that it keeps alive.
  Obj r = call_obj(argv);
  int n = 0;
  Tcl_Obj** elems = nullptr;
  if (Tcl_ListObjGetElements(interp_, r.get(), &n, &elems) != TCL_OK) {
    std::string msg = error_text(interp_);
    Tcl_ResetResult(interp_);
    throw TkError(msg);
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(obj_string(elems[i]));
  return out;
}

// Accepts Tcl's spellings of a boolean, such as 1, yes, on or true, and throws TkError on other
// text.
bool App::call_bool(const Args& argv) {
  Obj r = call_obj(argv);
  int b = 0;
  if (Tcl_GetBooleanFromObj(interp_, r.get(), &b) != TCL_OK) {
    std::string msg = error_text(interp_);
    Tcl_ResetResult(interp_);
    throw TkError(msg);
  }
  return b != 0;
}

long long App::call_int(const Args& argv) {
  Obj r = call_obj(argv);
  Tcl_WideInt v = 0;
  if (Tcl_GetWideIntFromObj(interp_, r.get(), &v) != TCL_OK) {
    // Tk reports some sizes as doubles ("12.0")
    double d = 0;
    // A double is cut towards zero: "12.0" gives 12 and "12.7" also gives 12. The reset clears the
    // message left by the failed integer read.
    if (Tcl_GetDoubleFromObj(nullptr, r.get(), &d) == TCL_OK) {
      Tcl_ResetResult(interp_);
      return static_cast<long long>(d);
    }
    std::string msg = error_text(interp_);
    Tcl_ResetResult(interp_);
    throw TkError(msg);
  }
  return static_cast<long long>(v);
}

double App::call_double(const Args& argv) {
  Obj r = call_obj(argv);
  double d = 0;
  if (Tcl_GetDoubleFromObj(interp_, r.get(), &d) != TCL_OK) {
    std::string msg = error_text(interp_);
    Tcl_ResetResult(interp_);
    throw TkError(msg);
  }
  return d;
}

// Here the text is parsed as Tcl, so $ and [ ] in it take effect; variable values belong in call,
// which passes them as words.
std::string App::eval_script(const char* fixed_script) {
  if (!on_tk_thread()) throw TkError("Tk called off the Tk thread");
  int rc = Tcl_EvalEx(interp_, fixed_script, -1, TCL_EVAL_GLOBAL);
  // Result and error message sit in the same place, so one read serves both outcomes.
  std::string res = error_text(interp_);
  Tcl_ResetResult(interp_);
  if (rc != TCL_OK) throw TkError(res);
  return res;
}

// ------------------------------------------------------------------ commands

std::string App::unique_name(std::string_view prefix) {
  return "::movra::" + std::string(prefix) + std::to_string(++counter_);
}

// The main window's path is ".", which must not be doubled: with the counter at 6, "." gives ".w7"
// and ".w3" gives ".w3.w7". The counter is shared with the command names, so a path made here does
// not come up again.
std::string App::child_path(const std::string& parent) {
  std::string base = (parent.empty() || parent == ".") ? std::string() : parent;
  return base + ".w" + std::to_string(++counter_);
}

int App::command_proc_(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* rec = static_cast<CommandRecord*>(cd);
  // A copy keeps the function alive even when it deletes its own command (a button destroying itself).
  std::shared_ptr<RawFn> fn = rec->fn;
  // Copied out with the function, because the record may be deleted while the function runs.
  App* app = rec->app;
  try {
    return (*fn)(interp, objc, objv);
  } catch (const std::exception& e) {
    app->report_exception(e.what());
  } catch (...) {
    app->report_exception("unknown exception");
  }
  // After an exception the command still reports success to Tcl, so the calling script goes on;
  // the error itself travels by the background error route.
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// Tcl calls this whenever a command goes, whether by delete_command, with its owner or with the
// interpreter. It is the one place that frees the record and clears it from the maps.
void App::command_deleted_(ClientData cd) {
  auto* rec = static_cast<CommandRecord*>(cd);
  if (rec->app && rec->app->impl_) {
    auto& impl = *rec->app->impl_;
    impl.commands.erase(rec->name);
    auto it = impl.after_of_command.find(rec->name);
    if (it != impl.after_of_command.end()) {
      impl.after_ids.erase(it->second);
      impl.after_of_command.erase(it);
    }
  }
  delete rec;
}

namespace {
std::string create_raw(App& app, std::uint64_t& counter, Tcl_Interp* interp, std::shared_ptr<RawFn> fn,
                       std::unordered_map<std::string, App::CommandRecord*>& table, Tcl_ObjCmdProc* proc,
                       Tcl_CmdDeleteProc* del) {
  auto* rec = new App::CommandRecord;
  rec->app = &app;
  rec->fn = std::move(fn);
  rec->name = "::movra::cb" + std::to_string(++counter);
  // Entered in the table before Tcl knows the command; from the next call on, Tcl's delete
  // callback removes it.
  table[rec->name] = rec;
  Tcl_CreateObjCommand(interp, rec->name.c_str(), proc, rec, del);
  return rec->name;
}
}  // namespace

void App::owner_destroyed_(ClientData cd, XEvent* ev) {
  if (ev->type != DestroyNotify) return;
  auto* od = static_cast<OwnerData*>(cd);
  App* app = od->app;
  // The path is copied before its holder is deleted. The window is going away, so this handler
  // will not be called with the same data again.
  std::string path = od->path;
  delete od;
  app->untrack_owner_(path);
}

void App::untrack_owner_(const std::string& owner) {
  auto it = impl_->owned.find(owner);
  if (it == impl_->owned.end()) return;
  // The names are moved out and the entry erased first, so the loop does not depend on the map
  // while deletions run other code. A name that was deleted earlier is simply not found.
  std::vector<std::string> names = std::move(it->second);
  impl_->owned.erase(it);
  for (const auto& n : names) Tcl_DeleteCommand(interp_, n.c_str());
  // forget the binding records of this target so a later widget of the same path starts clean
  const std::string prefix = owner + '\x1f';
  // The separator ends the path in the key, so destroying ".w1" leaves the bindings of ".w12"
  // alone.
  for (auto b = impl_->bindings.begin(); b != impl_->bindings.end();) {
    if (b->first.compare(0, prefix.size(), prefix) == 0)
      b = impl_->bindings.erase(b);
    else
      ++b;
  }
}

namespace {
// Creates a command and, with an owner path, ties its life to that widget. Without an owner it
// stays until it is deleted by name or the interpreter ends.
std::string make_owned(App& app, Tcl_Interp* interp, std::shared_ptr<RawFn> fn, const std::string& owner,
                       std::uint64_t& counter, std::unordered_map<std::string, App::CommandRecord*>& table,
                       std::unordered_map<std::string, std::vector<std::string>>& owned, Tcl_ObjCmdProc* proc,
                       Tcl_CmdDeleteProc* del, Tk_EventProc* on_destroy) {
  Tk_Window win = nullptr;
  if (!owner.empty()) {
    Tk_Window main = Tk_MainWindow(interp);
    if (!main) throw TkError("the main window is gone");
    // The owner is resolved before the command is created, so a bad path throws without leaving a
    // command behind.
    win = Tk_NameToWindow(interp, owner.c_str(), main);
    if (!win) {
      std::string msg = obj_string(Tcl_GetObjResult(interp));
      Tcl_ResetResult(interp);
      throw TkError(msg);
    }
  }
  std::string name = create_raw(app, counter, interp, std::move(fn), table, proc, del);
  if (win) {
    auto [it, fresh] = owned.try_emplace(owner);
    it->second.push_back(name);
    // Only the first command of an owner installs the destroy handler; later ones join the list
    // that this handler clears.
    if (fresh) Tk_CreateEventHandler(win, StructureNotifyMask, on_destroy, new OwnerData{&app, owner});
  }
  return name;
}
}  // namespace

// The function receives the words after the command name, as UTF-8, and the string it returns
// becomes the command's Tcl result.
std::string App::create_command(CommandFn fn, const std::string& owner_path) {
  auto raw = std::make_shared<RawFn>([f = std::move(fn)](Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
    for (int i = 1; i < objc; ++i) args.push_back(obj_string(objv[i]));
    std::string r = f(args);
    Tcl_SetObjResult(interp, new_string_obj(r));
    return TCL_OK;
  });
  return make_owned(*this, interp_, std::move(raw), owner_path, counter_, impl_->commands, impl_->owned,
                    &App::command_proc_, &App::command_deleted_, &App::owner_destroyed_);
}

// For callbacks without arguments: words that Tcl appends are ignored, and the result is cleared
// so that nothing left by calls inside f leaks out as this command's value.
std::string App::create_command(Callback fn, const std::string& owner_path) {
  auto raw = std::make_shared<RawFn>([f = std::move(fn)](Tcl_Interp* interp, int, Tcl_Obj* const*) {
    f();
    Tcl_ResetResult(interp);
    return TCL_OK;
  });
  return make_owned(*this, interp_, std::move(raw), owner_path, counter_, impl_->commands, impl_->owned,
                    &App::command_proc_, &App::command_deleted_, &App::owner_destroyed_);
}

void App::delete_command(const std::string& name) { Tcl_DeleteCommand(interp_, name.c_str()); }

bool App::command_exists(const std::string& name) {
  Tcl_CmdInfo info;
  return Tcl_GetCommandInfo(interp_, name.c_str(), &info) != 0;
}

// Counts the commands made through create_command, bind and the timers that are not yet deleted.
std::size_t App::live_command_count() const { return impl_->commands.size(); }

// ------------------------------------------------------------------ bindings

namespace {
bool is_widget_path(const std::string& t) { return !t.empty() && t[0] == '.'; }
}  // namespace

void App::bind(const std::string& target, const std::string& sequence, BindFn fn, bool add) {
  auto raw = std::make_shared<RawFn>([f = std::move(fn)](Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    Event e;
    // Fields that are absent read as an empty string or 0, so a short call does not index past the
    // arguments.
    auto s = [&](int i) { return i < objc ? obj_string(objv[i]) : std::string(); };
    auto n = [&](int i) { return i < objc ? to_int(objv[i]) : 0; };
    e.widget = s(1);
    e.x = n(2);
    e.y = n(3);
    e.x_root = n(4);
    e.y_root = n(5);
    e.delta = n(6);
    // %s is kept both ways because for some events, such as Visibility, it is a word and not a
    // number; state is then 0.
    e.state_text = s(7);
    e.state = n(7);
    e.width = n(8);
    e.height = n(9);
    e.keysym = s(10);
    e.char_ = s(11);
    e.keycode = n(12);
    e.button = n(13);
    e.detail = s(14);
    e.type = s(15);
    Flow fl = f(e);
    Tcl_ResetResult(interp);
    // TCL_BREAK ends the handling of this event, so the widget's class bindings and later tags do
    // not see it.
    return fl == Flow::Break ? TCL_BREAK : TCL_OK;
  });
  // Only widget paths have a window whose end can clean up. A class name such as "TEntry" gets no
  // owner, and its commands stay until they are replaced or unbound.
  const std::string owner = is_widget_path(target) ? target : std::string();
  const std::string key = target + '\x1f' + sequence;
  // Replacing a binding deletes the commands of all callbacks stacked on this target and sequence,
  // including those added with add.
  if (!add) {
    auto it = impl_->bindings.find(key);
    if (it != impl_->bindings.end()) {
      std::vector<std::string> old = std::move(it->second);
      impl_->bindings.erase(it);
      for (const auto& n : old) Tcl_DeleteCommand(interp_, n.c_str());
    }
  }
  std::string name = make_owned(*this, interp_, std::move(raw), owner, counter_, impl_->commands, impl_->owned,
                                &App::command_proc_, &App::command_deleted_, &App::owner_destroyed_);
  // A leading "+" makes Tk append to the existing script, as in "+::movra::cb12 %W %x ...".
  std::string script = (add ? "+" : "") + name + kBindFields;
  try {
    call({"bind", target, sequence, script});
  } catch (...) {
    // Tk rejects a malformed sequence; the new command is then deleted, because no binding would
    // ever call it.
    Tcl_DeleteCommand(interp_, name.c_str());
    throw;
  }
  impl_->bindings[key].push_back(name);
}

void App::unbind(const std::string& target, const std::string& sequence) {
  // Comes before the deletions: if Tk still held the script after its commands were gone, the next
  // event would fail on an unknown name.
  call({"bind", target, sequence, ""});
  auto it = impl_->bindings.find(target + '\x1f' + sequence);
  if (it != impl_->bindings.end()) {
    std::vector<std::string> old = std::move(it->second);
    impl_->bindings.erase(it);
    for (const auto& n : old) Tcl_DeleteCommand(interp_, n.c_str());
  }
}

// ------------------------------------------------------------------ timers

std::string App::after(int ms, Callback fn) { return schedule_(false, ms < 0 ? 0 : ms, std::move(fn)); }

// Runs once Tcl has no other events to handle, so it does not fire while timers or input are still
// ready.
std::string App::after_idle(Callback fn) { return schedule_(true, 0, std::move(fn)); }

std::string App::schedule_(bool idle, int ms, Callback fn) {
  // The callback has to delete its own command, but the name exists only after the command is
  // made. The shared string is filled in below, before Tcl can run the timer.
  auto name_holder = std::make_shared<std::string>();
  auto raw = std::make_shared<RawFn>([f = std::move(fn), name_holder](Tcl_Interp* interp, int, Tcl_Obj* const*) {
    // one shot: release the command first, the function stays alive through the caller's copy
    Tcl_DeleteCommand(interp, name_holder->c_str());
    f();
    Tcl_ResetResult(interp);
    return TCL_OK;
  });
  std::string name = make_owned(*this, interp_, std::move(raw), {}, counter_, impl_->commands, impl_->owned,
                                &App::command_proc_, &App::command_deleted_, &App::owner_destroyed_);
  *name_holder = name;
  std::string id;
  try {
    if (idle)
      id = call({"after", "idle", name});
    else
      id = call({"after", ms, name});
  } catch (...) {
    Tcl_DeleteCommand(interp_, name.c_str());
    throw;
  }
  // Recorded after scheduling, which is early enough: "after" only queues the call, and it runs
  // from the event loop later.
  impl_->after_ids[id] = name;
  impl_->after_of_command[name] = id;
  return id;
}

// An id that has fired or was cancelled before is no longer in the map, so a second cancel changes
// nothing.
void App::after_cancel(const std::string& id) {
  call({"after", "cancel", id});
  auto it = impl_->after_ids.find(id);
  if (it != impl_->after_ids.end()) {
    // Copied because deleting the command erases the map entry that the iterator points to.
    std::string name = it->second;
    Tcl_DeleteCommand(interp_, name.c_str());  // erases both maps through command_deleted_
  }
}

// ------------------------------------------------------------------ variables

void App::set_var(const std::string& name, const Arg& value) {
  if (!on_tk_thread()) throw TkError("Tk called off the Tk thread");
  // The temporary Arg holds the name object until the call has finished. Null comes back when the
  // variable cannot be written, for example because a write trace refused the value, and the flag
  // makes Tcl leave the reason.
  if (!Tcl_ObjSetVar2(interp_, Arg(name).get(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    std::string msg = error_text(interp_);
    Tcl_ResetResult(interp_);
    throw TkError(msg);
  }
}

// Throws TkError when the variable is not set; var_exists asks the same without an error.
std::string App::get_var(const std::string& name) {
  if (!on_tk_thread()) throw TkError("Tk called off the Tk thread");
  Tcl_Obj* v = Tcl_ObjGetVar2(interp_, Arg(name).get(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (!v) {
    std::string msg = error_text(interp_);
    Tcl_ResetResult(interp_);
    throw TkError(msg);
  }
  return obj_string(v);
}

bool App::var_exists(const std::string& name) {
  // Without TCL_LEAVE_ERR_MSG a missing variable leaves no message in the interpreter.
  return Tcl_ObjGetVar2(interp_, Arg(name).get(), nullptr, TCL_GLOBAL_ONLY) != nullptr;
}

// ------------------------------------------------------------------ errors

void App::set_background_error_handler(std::function<void(const std::string&)> fn) { bgerror_fn_ = std::move(fn); }

// Hands the error to Tcl's background mechanism, which calls bgerror_proc_ later from the event
// loop, not inside this call. When the interpreter is gone the text goes straight to stderr.
void App::report_exception(const std::string& what) {
  if (!interp_ || Tcl_InterpDeleted(interp_)) {
    std::fprintf(stderr, "Exception in Tk callback: %s\n", what.c_str());
    return;
  }
  Tcl_SetObjResult(interp_, new_string_obj(what));
  Tcl_AddErrorInfo(interp_, "\n    (C++ callback)");
  Tcl_BackgroundException(interp_, TCL_ERROR);
  // Tcl has saved the message by now; clearing it keeps the text out of the next command's result.
  Tcl_ResetResult(interp_);
}

// Tcl passes the message and the return options. The log line prefers -errorinfo, which holds the
// message with its call trace, while the handler gets the short message alone.
int App::bgerror_proc_(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* self = static_cast<App*>(cd);
  std::string msg = objc > 1 ? obj_string(objv[1]) : std::string("(no message)");
  ++self->bgerror_count_;
  std::string info;
  if (objc > 2) {
    Tcl_Obj* key = Tcl_NewStringObj("-errorinfo", -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj* val = nullptr;
    // The value is borrowed from the dictionary and copied at once; only the key made here has a
    // reference to give back.
    if (Tcl_DictObjGet(nullptr, objv[2], key, &val) == TCL_OK && val) info = obj_string(val);
    Tcl_DecrRefCount(key);
  }
  std::cerr << "Exception in Tk callback: " << (info.empty() ? msg : info) << "\n";
  std::cerr.flush();
  if (self->bgerror_fn_) {
    // A failure in the handler is swallowed: reporting it would lead back to this same handler,
    // and it must not unwind through Tcl.
    try {
      self->bgerror_fn_(msg);
    } catch (...) {}
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

}  // namespace movra::tk
