// The Tcl interpreter and Tk main window of one thread, and the only doors into it.
// Every member except post(), post_future(), post_and_wait(), alive() and on_tk_thread() must be called on the
// thread that made the App.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Xlib's event type, declared here so this header does not pull in the X11 headers.
typedef union _XEvent XEvent;
// Tk's window handle, as tk.h declares it.
typedef struct Tk_Window_* Tk_Window;

namespace movra::tk {

class TkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owning reference to a Tcl_Obj (reference counted).
class Obj {
 public:
  Obj() = default;
  explicit Obj(Tcl_Obj* o);  // takes a new reference
  Obj(const Obj& o);
  Obj(Obj&& o) noexcept;
  Obj& operator=(Obj o) noexcept;
  ~Obj();
  Tcl_Obj* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  std::string str() const;  // UTF-8
 private:
  Tcl_Obj* obj_ = nullptr;
};

// One word of a Tcl command. Text always stays one word: it is never parsed as script.
class Arg {
 public:
  Arg(const char* s);
  Arg(const std::string& s);
  Arg(std::string_view s);
  Arg(int v);
  Arg(long v);
  Arg(long long v);
  Arg(unsigned v);
  Arg(unsigned long v);
  Arg(unsigned long long v);
  Arg(double v);
  Arg(Tcl_Obj* o);
  Arg(const Obj& o);
  Arg(const std::vector<std::string>& list);  // one word holding a Tcl list
  Tcl_Obj* get() const { return obj_.get(); }

 private:
  Obj obj_;
};
using Args = std::vector<Arg>;

// Text <-> Tcl_Obj conversions (UTF-8 outside, Tcl's internal form inside).
Tcl_Obj* new_string_obj(std::string_view utf8);
std::string obj_string(Tcl_Obj* o);
Tcl_Obj* new_list_obj(const std::vector<std::string>& items);

// Result of a binding callback: Break stops Tk from running the further bindings of the event.
enum class Flow { Continue, Break };

// Event fields substituted by Tk, each passed to C++ as its own word.
struct Event {
  std::string widget;          // %W
  int x = 0, y = 0;            // %x %y
  int x_root = 0, y_root = 0;  // %X %Y
  int delta = 0;               // %D (MouseWheel)
  int state = 0;               // %s (modifier mask; 0 when not numeric)
  std::string state_text;      // %s as given (virtual events give text)
  int width = 0, height = 0;   // %w %h
  std::string keysym;          // %K
  std::string char_;           // %A
  int keycode = 0;             // %k
  int button = 0;              // %b
  std::string detail;          // %d
  std::string type;            // %T
};

using Callback = std::function<void()>;
using BindFn = std::function<Flow(const Event&)>;
// Raw command callback: receives its words after the command name; the returned text is the Tcl result.
using CommandFn = std::function<std::string(const std::vector<std::string>& args)>;

class App {
 public:
  struct Options {
    std::string class_name = "Movra";  // WM_CLASS / Tk class of the main window
    std::string app_name = "movra";    // argv0
    bool withdraw_main = false;        // start with "." withdrawn
    // Tk sets no _NET_WM_PID; other programs find our windows' process by it. On for every toplevel.
    bool net_wm_pid = true;
  };
  App();
  explicit App(const Options& opt);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Tcl_Interp* interp() const { return interp_; }
  bool on_tk_thread() const;
  // True until the main window "." is destroyed.
  bool alive() const;

  // --- event loop (Tk thread) ---
  void run();                       // until the main window is destroyed
  void update();                    // process every pending event, then return
  void process_events_for(int ms);  // run the loop for about ms milliseconds

  // --- posting (any thread) ---
  // Queue fn to run on the Tk thread, FIFO across all threads. False (and nothing happens) once the main
  // window is gone. Steps still queued when it goes are dropped.
  bool post(Callback fn);
  // Run fn on the Tk thread and wait for its result; runs at once when called on the Tk thread. The future
  // holds std::future_error(broken_promise) when the window went away first.
  template <class F>
  auto post_and_wait(F fn) -> decltype(fn());
  template <class F>
  auto post_future(F fn) -> std::future<decltype(fn())>;

  // --- calls into Tcl (Tk thread) ---
  std::string call(const Args& argv);  // throws TkError with Tcl's error text
  Obj call_obj(const Args& argv);
  std::vector<std::string> call_list(const Args& argv);  // result split as a Tcl list
  bool call_bool(const Args& argv);
  long long call_int(const Args& argv);
  double call_double(const Args& argv);
  // Fixed script text written in our own code only (theme setup); never pass outside text here.
  std::string eval_script(const char* fixed_script);

  // --- callbacks (Tk thread) ---
  // A new Tcl command that runs fn. With an owner widget path, the command is deleted when that widget is
  // destroyed; without, it lives until delete_command or the interpreter ends. Returns the command name.
  std::string create_command(CommandFn fn, const std::string& owner_path = {});
  std::string create_command(Callback fn, const std::string& owner_path = {});
  void delete_command(const std::string& name);
  bool command_exists(const std::string& name);
  std::size_t live_command_count() const;  // callbacks created by this App and not yet released

  // bind on a widget path, a class name or "all". add=true appends ("+"), else replaces.
  void bind(const std::string& target, const std::string& sequence, BindFn fn, bool add = false);
  template <class F>
  void bind(const std::string& target, const std::string& sequence, F fn, bool add = false);
  void unbind(const std::string& target, const std::string& sequence);

  // Timers. Each returns the Tcl "after" id; the command is released when it fired or was cancelled.
  std::string after(int ms, Callback fn);  // ms < 0 counts as 0
  std::string after_idle(Callback fn);
  void after_cancel(const std::string& id);

  // --- Tcl variables (global) ---
  void set_var(const std::string& name, const Arg& value);
  std::string get_var(const std::string& name);
  bool var_exists(const std::string& name);
  std::string unique_name(std::string_view prefix);   // e.g. "::movra::var12"
  std::string child_path(const std::string& parent);  // a fresh widget path under parent

  // --- misc ---
  void set_background_error_handler(std::function<void(const std::string& message)> fn);
  std::size_t background_error_count() const { return bgerror_count_; }
  void destroy_main_window();
  // Sets _NET_WM_PID on one toplevel's window-manager window (for apps made with net_wm_pid off).
  void set_net_wm_pid(const std::string& toplevel_path);

  // Internal: used by the callback trampolines.
  void report_exception(const std::string& what);

  struct PostState;
  struct CommandRecord;

 private:
  void setup_(const Options& opt);
  void untrack_owner_(const std::string& owner);
  static void owner_destroyed_(ClientData cd, XEvent* ev);
  static void main_destroyed_(ClientData cd, XEvent* ev);
  static int toplevel_mapped_(ClientData cd, XEvent* ev);
  static int title_set_(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  void retitle_(Tk_Window win);
  static int command_proc_(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  static void command_deleted_(ClientData cd);
  static int bgerror_proc_(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  std::string schedule_(bool idle, int ms, Callback fn);

  Tcl_Interp* interp_ = nullptr;
  Tcl_ThreadId thread_{};
  std::shared_ptr<PostState> post_;
  std::uint64_t counter_ = 0;
  std::size_t bgerror_count_ = 0;
  std::function<void(const std::string&)> bgerror_fn_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- templates ----
template <class F>
auto App::post_future(F fn) -> std::future<decltype(fn())> {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  if (on_tk_thread()) {
    (*task)();
    return fut;
  }
  post([task] { (*task)(); });  // when dropped, the task dies unrun and the future is broken
  return fut;
}

template <class F>
auto App::post_and_wait(F fn) -> decltype(fn()) {
  return post_future(std::move(fn)).get();
}

template <class F>
void App::bind(const std::string& target, const std::string& sequence, F fn, bool add) {
  if constexpr (std::is_invocable_r_v<Flow, F, const Event&> &&
                !std::is_void_v<std::invoke_result_t<F, const Event&>>) {
    bind(target, sequence, BindFn(std::move(fn)), add);
  } else if constexpr (std::is_invocable_v<F, const Event&>) {
    bind(target, sequence, BindFn([f = std::move(fn)](const Event& e) {
           f(e);
           return Flow::Continue;
         }),
         add);
  } else {
    bind(target, sequence, BindFn([f = std::move(fn)](const Event&) {
           f();
           return Flow::Continue;
         }),
         add);
  }
}

}  // namespace movra::tk
