#pragma once
// Viewer processes and their windows as the client sees them: whether a viewer still runs, bringing its
// top-level windows forward (found by _NET_WM_PID) and ending one that is stuck before its window exists.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace movra::client {

// True while `pid` is a running, non-zombie viewer of this client: same user, the same executable as this
// process and "--vizadazu-session" among its arguments. A recycled pid of another program counts as not
// running. Our own exited children are reaped when asked about.
bool is_process_running(pid_t pid);

// Activates and raises the mapped top-level windows of `pid` (those titled for the viewer when there are such)
// and counts withdrawn ones as found. False only when the process has no top-level window at all, or when no
// display can be opened.
bool show_windows_process(pid_t pid);

// The viewer's top-level window that the user sees (titled for the viewer when there is such), once the window
// manager shows it; waits up to `wait` for it. 0 when none shows in time or no display can be opened. Not the
// Tk thread: it waits.
unsigned long viewer_shown_window(pid_t pid, std::chrono::milliseconds wait);

// The client's main window for the viewer's owner tie: among this process's visible, titled top-levels the
// first titled "Movra V...", else one naming Movra but not Zudi Doda, else the first; 0 when none.
long current_movra_owner_hwnd();

// Ends a viewer (identity checked first) with SIGKILL and waits up to 1500 ms for its end. True when the signal
// was taken, whether or not the process ended in time; false for anything that is not a running viewer of ours.
bool terminate_pre_ui_viewer(pid_t pid);

// ---- internal steps: only this module and its tests call these ----
bool _focus_windows_process(pid_t pid);

// The identity check on its own: same uid, /proc/<pid>/exe the same file as /proc/self/exe, the flag among the
// arguments, and a state that is not zombie.
bool _is_viewer_process(pid_t pid);

}  // namespace movra::client
