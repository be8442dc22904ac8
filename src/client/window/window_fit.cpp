#include "client/window/window_fit.hpp"

#include <algorithm>

namespace movra::client {

WindowRoom screen_room(tk::App& app) {
  return {std::max(1, tk::winfo_screenwidth(app) - WINDOW_FRAME_ALLOWANCE_X),
          std::max(1, tk::winfo_screenheight(app) - WINDOW_FRAME_ALLOWANCE_Y)};
}

std::pair<int, int> _clamp_onto_screen(int x, int y, WindowRoom size, WindowRoom screen) {
  // The frame's top-left is placed; its right and bottom edges carry the allowance.
  const int max_x = std::max(0, screen.width - size.width - WINDOW_FRAME_ALLOWANCE_X);
  const int max_y = std::max(0, screen.height - size.height - WINDOW_FRAME_ALLOWANCE_Y);
  return {std::clamp(x, 0, max_x), std::clamp(y, 0, max_y)};
}

WindowRoom fit_over_main_window(tk::App& app, tk::Toplevel win, int width, int height, int dx, int dy) {
  const WindowRoom room = screen_room(app);
  const WindowRoom size{std::min(width, room.width), std::min(height, room.height)};
  tk::Toplevel root = tk::Toplevel::main(app);
  root.update_idletasks();
  auto half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  const int x = root.winfo_x() + half(root.winfo_width() - size.width) + dx;
  const int y = root.winfo_y() + half(root.winfo_height() - size.height) + dy;
  const auto [cx, cy] = _clamp_onto_screen(x, y, size, {tk::winfo_screenwidth(app), tk::winfo_screenheight(app)});
  win.geometry(std::to_string(size.width) + "x" + std::to_string(size.height) + "+" + std::to_string(cx) + "+" +
               std::to_string(cy));
  return size;
}

}  // namespace movra::client
