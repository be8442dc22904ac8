#pragma once
// Other programs' top-level windows, seen and driven from outside: the layer that the laser hand-off uses to
// find a laser program's windows, focus them and type into them. One WindowSystem is made, used and dropped
// on one worker thread; it is not shared between threads.
#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace movra::platform {

// X window ids, ordered as numbers; 0 is no window.
using WindowId = unsigned long;

enum class WindowKind {
  Other,
  Dialog,       // _NET_WM_WINDOW_TYPE_DIALOG, or WM_TRANSIENT_FOR set
  FileManager,  // a desktop file manager's window, by WM_CLASS
};

struct WindowRect {
  long left = 0, top = 0, right = 0, bottom = 0;  // root coordinates
};

struct WindowSystemError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a lookup pass needs of one window, read in one go.
struct WindowFacts {
  WindowId id = 0;
  bool ok = false;  // false: gone, or unreadable
  bool visible = false;
  bool mapped = false;  // not withdrawn: its map state is not IsUnmapped
  WindowKind kind = WindowKind::Other;
  std::string title;
  WindowRect rect;
  pid_t pid = 0;
  bool pid_known = false;  // false: ask window_pid(), which has a slower way
};

// Monotonic seconds and a pause. Waits read this clock, so tests can run them on a fake one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
};
// The process's monotonic clock and a real sleep.
Clock& system_clock();

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual Clock& clock() = 0;

  // Top-level windows, in stacking or client-list order.
  virtual std::vector<WindowId> top_level_windows() = 0;
  // The same answers as the single calls below for many windows at once; a back end may send all the
  // requests before it reads the first reply.
  virtual std::vector<WindowFacts> describe(const std::vector<WindowId>& windows);
  // Still exists.
  virtual bool is_window(WindowId w) = 0;
  // Managed and not withdrawn; an iconified window counts.
  virtual bool is_visible(WindowId w) = 0;
  virtual WindowKind kind(WindowId w) = 0;
  // _NET_WM_NAME, else WM_NAME; "" when none.
  virtual std::string title(WindowId w) = 0;
  virtual WindowRect rect(WindowId w) = 0;
  // Owning process; 0 when unknown or not a window.
  virtual pid_t window_pid(WindowId w) = 0;
  // Full path of the process's executable; "" when it cannot be read.
  virtual std::string process_image(pid_t pid) = 0;
  // The file name the process was started as (its first argument's last part), for when its executable
  // cannot be read; "" when unknown.
  virtual std::string process_name(pid_t pid) = 0;
  // Every descendant window, depth first.
  virtual std::vector<WindowId> descendants(WindowId w) = 0;
  // True when the window answered (or cannot be asked); false when it did not answer within 500 ms.
  virtual bool probe(WindowId w) = 0;
  // Asks for the window to become the active one, raised and restored when iconified.
  virtual void activate(WindowId w) = 0;
  // The active top-level window; 0 when none.
  virtual WindowId active_window() = 0;
  // Key text: "{ESC}", "{ENTER}", "^x", "%x", "+x" and plain characters. Sent to the focused window;
  // every modifier is released after its chord. Throws WindowSystemError on text it cannot type.
  virtual void send_keys(const std::string& keys) = 0;

  // Top-level windows that carry `pid` in _NET_WM_PID, withdrawn ones included: the root's children and the
  // client windows inside window-manager frames, in stacking order.
  virtual std::vector<WindowFacts> process_windows(pid_t pid);
  // Puts `w` in the window group of `leader` (the WM_HINTS window group), keeping its other hints: the
  // taskbar groups them, and each is raised and minimised on its own. Throws WindowSystemError when the
  // server refuses.
  virtual void set_window_group(WindowId w, WindowId leader);
  // Sets WM_TRANSIENT_FOR of `w` to `owner`, which may be another program's window: the window manager keeps
  // `w` above it. Throws WindowSystemError when the server refuses.
  virtual void set_transient_for(WindowId w, WindowId owner);
  // The window that holds `w` (for a Tk window, its window-manager wrapper); 0 when that is the root or unknown.
  virtual WindowId parent(WindowId w);
  // False only when the server answers BadWindow for `w`; every other doubt counts as a window.
  virtual bool window_known(WindowId w);
};

// The X11 back end on $DISPLAY. Throws WindowSystemError when no display can be opened. The clock defaults to
// system_clock() and must outlive the object.
std::unique_ptr<WindowSystem> make_x11_window_system(Clock* clock = nullptr);

// ---- internal steps: only this module and its tests call these ----
// One chord of key text: keysym names of the modifiers held, then the key. (The scripted fake parses too.)
struct KeyChord {
  std::vector<std::string> modifiers;  // "Control_L", "Alt_L", "Shift_L"
  std::string key;                     // keysym name ("Escape", "Return", "i") or one UTF-8 character
};
// Throws WindowSystemError on an unknown {NAME} or a modifier with nothing after it.
std::vector<KeyChord> parse_key_text(const std::string& keys);

// WM_CLASS of the usual desktop file managers (Nautilus, Dolphin, Thunar, Nemo, Caja, PCManFM, ...).
bool is_file_manager_class(const std::string& res_name, const std::string& res_class);

}  // namespace movra::platform
