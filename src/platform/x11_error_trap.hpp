#pragma once
// Xlib's error handler is process-wide. The platform layer's own connections register here: their errors are
// counted instead of ending the process, and every other display's errors (Tk's) go to the handler that was
// installed before.
#include <X11/Xlib.h>

namespace movra::platform::x11 {

void register_display(Display* dpy);
void unregister_display(Display* dpy);
// Errors seen on `dpy` since the last call; resets the count.
int take_errors(Display* dpy);

}  // namespace movra::platform::x11
