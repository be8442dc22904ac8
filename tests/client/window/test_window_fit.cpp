// Client windows and dialogs on a 1200 x 750 screen under a window manager: each opens whole on the screen,
// its title bar included, and the placement rule itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client/account/material_presets_dialog.hpp"
#include "client/account/nesting_settings_dialog.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/window/client_popups.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/laser_progress.hpp"
#include "client/window/window_fit.hpp"
#include "client/trueshape/true_shape.hpp"
#include "client/zudidoda/job_inbox_callbacks.hpp"
#include "client/zudidoda/job_submission.hpp"
#include "window_test_env.hpp"

// Last: Xlib's macros (None, Success) would break the headers above.
#include "../../platform/private_desktop.hpp"

using namespace movra::client;

namespace {

constexpr int SCREEN_W = 1200;
constexpr int SCREEN_H = 750;

std::vector<std::string> toplevels(movra::tk::App& app) {
  std::vector<std::string> out;
  for (const auto& c : app.call_list({"winfo", "children", "."}))
    if (app.call({"winfo", "class", c}) == "Toplevel") out.push_back(c);
  return out;
}

// The toplevel that is not in `before`, once the window manager has mapped it; "" when none came.
std::string new_window(movra::tk::App& app, const std::vector<std::string>& before) {
  std::string found;
  movra_test::pump_until(
      app,
      [&] {
        for (const auto& w : toplevels(app))
          if (std::find(before.begin(), before.end(), w) == before.end() && app.call({"winfo", "viewable", w}) == "1")
            found = w;
        return !found.empty();
      },
      10000);
  app.process_events_for(300);  // the window manager's placement settles
  return found;
}

// The window's own area and its frame's top-left (wm geometry) both lie inside the screen.
void expect_on_screen(movra::tk::App& app, const std::string& w) {
  movra::tk::Toplevel t(app, w);
  const int x = t.winfo_rootx(), y = t.winfo_rooty(), width = t.winfo_width(), height = t.winfo_height();
  EXPECT_GE(x, 0) << t.geometry();
  EXPECT_GE(y, 0) << t.geometry();
  EXPECT_LE(x + width, SCREEN_W) << t.geometry();
  EXPECT_LE(y + height, SCREEN_H) << t.geometry();
  EXPECT_GE(t.winfo_x(), 0) << t.geometry();
  EXPECT_GE(t.winfo_y(), 0) << t.geometry();
}

}  // namespace

TEST(WindowFit, ClampOntoScreenKeepsTheFrameInside) {
  const WindowRoom screen{SCREEN_W, SCREEN_H};
  struct Case {
    int x, y, w, h, want_x, want_y;
  } cases[] = {
      {100, 50, 400, 300, 100, 50},  // already inside
      {-40, -85, 480, 600, 0, 0},    // above and left of the screen
      {1000, 600, 400, 300, SCREEN_W - 400 - WINDOW_FRAME_ALLOWANCE_X, SCREEN_H - 300 - WINDOW_FRAME_ALLOWANCE_Y},
      {30, 30, 2000, 2000, 0, 0},  // larger than the screen: its corner
  };
  for (const Case& c : cases) {
    const auto [x, y] = _clamp_onto_screen(c.x, c.y, {c.w, c.h}, screen);
    EXPECT_EQ(x, c.want_x) << c.x << "," << c.y;
    EXPECT_EQ(y, c.want_y) << c.x << "," << c.y;
  }
}

TEST(WindowFit, EveryDialogOpensWholeOnAShortScreen) {
  movra::test::PrivateDesktop desktop(/*with_wm=*/true, SCREEN_W, SCREEN_H);
  movra_test::WindowWorld w("movra-window-fit");
  movra_test::open_offline_main_window(w);
  movra::tk::App& app = *w.app;
  ASSERT_EQ(movra::tk::winfo_screenheight(app), SCREEN_H);
  const std::string row = (w.dir.path() / "plate.png").string();
  TrueShapeEnv& env = true_shape_env();
  env.current_queue_path = [row] { return std::optional<std::string>(row); };
  env.selected_files = [row] { return std::vector<std::string>{row}; };
  job_submission_env().api_key = [] { return std::string("window-fit-key"); };
  movra_test::set_queue_rows(*w.ui, {row});
  movra_test::select_queue_rows({0});

  struct Case {
    const char* name;
    std::function<void()> open;
  };
  std::shared_ptr<NestingSettingsDialog> nesting;
  std::shared_ptr<MaterialPresetsDialog> presets;
  const Case cases[] = {
      {"Nesting Settings", [&] { nesting = open_vizadazu_settings_ui(app); }},
      {"Material Presets", [&] { presets = open_material_presets_ui(app); }},
      {"Simple Nest",
       [&] { open_true_shape_inputs(*w.ui, JobScope::single, LaserProgram::lightburn, NestingEngine::simple_nest); }},
      {"Zudi Doda",
       [&] { open_true_shape_inputs(*w.ui, JobScope::queue, LaserProgram::lightburn, NestingEngine::zudi_doda); }},
      {"Laser progress", [] { laser_progress_start("Sending to LightBurn", [] {}); }},
      {"Jobs", [&] { open_job_inbox(*w.ui); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = toplevels(app);
    c.open();
    const std::string win = new_window(app, before);
    ASSERT_FALSE(win.empty());
    expect_on_screen(app, win);
    if (nesting && nesting->popup.path() == win) {
      // Its buttons below the scrolling form are on the screen too.
      const movra::tk::RoundedButton save = nesting->save_button;
      EXPECT_LE(save.winfo_rooty() + save.winfo_height(), SCREEN_H);
      EXPECT_GT(save.winfo_height(), 1);
    }
    if (std::string(c.name) == "Jobs") {
      app.call({"wm", "withdraw", win});
    } else if (std::string(c.name) == "Laser progress") {
      laser_progress_finish(true, "done");
      app.call({"destroy", win});
    } else {
      app.call({"destroy", win});
    }
    app.update();
  }

  // A message longer than the screen is tall keeps the popup, and its button, on the screen.
  std::string message;
  for (int i = 0; i < 60; ++i) message += "A line of the message that wraps in the popup.\n";
  const std::vector<std::string> before = toplevels(app);
  std::string popup;
  app.after(300, [&] {
    popup = new_window(app, before);
    if (!popup.empty()) expect_on_screen(app, popup);
    if (!popup.empty()) app.call({"destroy", popup});
  });
  show_modern_error(app, "Action Required", message);
  EXPECT_FALSE(popup.empty());
}
