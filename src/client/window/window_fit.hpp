#pragma once
// Client windows and dialogs that fit the screen they open on: a size no larger than the screen's room and a
// place over the main window that keeps the whole frame (title bar included) on the screen. Tk thread only.
#include <string>

#include "tk/widget.hpp"

namespace movra::client {

// What a window manager's frame adds around a window's own area, kept free at the screen's edges.
inline constexpr int WINDOW_FRAME_ALLOWANCE_X = 12;
inline constexpr int WINDOW_FRAME_ALLOWANCE_Y = 48;

struct WindowRoom {
  int width = 0;
  int height = 0;
};

// The largest window area that fits the main window's screen with its frame.
WindowRoom screen_room(tk::App& app);

// Sizes `win` to `width` x `height`, shrunk to the screen's room, and centres it over the main window
// (shifted by `dx`, `dy` from the centre), moved back inside the screen where that would leave it. Returns
// the size given.
WindowRoom fit_over_main_window(tk::App& app, tk::Toplevel win, int width, int height, int dx = 0, int dy = 0);

// ---- internal steps: only this module and its tests call these ----
// The top-left corner, on a `screen` of that size, for a window of `size` wanted at (x, y): moved inside.
std::pair<int, int> _clamp_onto_screen(int x, int y, WindowRoom size, WindowRoom screen);

}  // namespace movra::client
