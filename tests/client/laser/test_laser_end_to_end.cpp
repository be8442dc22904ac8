// TO LIGHTBURN end to end: the real main window, the local service and the fake laser program, all on a
// private display with a window manager; nothing of the hand-off is replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/filestate/raster_physical_size.hpp"
#include "client/laser/laser_hand_off.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "convert/convert_test_support.hpp"
#include "laser_end_to_end.hpp"
#include "platform/paths.hpp"
#include "window_test_env.hpp"

// Last: Xlib's macros (None, Success) would break the headers above.
#include "../../platform/private_desktop.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using namespace convert_test;

using movra_test::pump_until;

namespace {

// The hand-off's button changes and error popups, seen from its worker and read on the Tk thread.
struct HandOffWatch {
  std::mutex m;
  std::vector<std::string> buttons, popups;
  HandOffWatch() {
    laser_hand_off_env().observe_button = [this](const std::string& b, const std::string& c) {
      std::lock_guard<std::mutex> lock(m);
      buttons.push_back(b + " " + c);
    };
    laser_hand_off_env().modern_error = [this](const std::string& t, const std::string& msg) {
      std::lock_guard<std::mutex> lock(m);
      popups.push_back(t + "|" + msg);
    };
  }
  // The LightBurn button is back to its own look after the steps of one hand-off.
  bool ended() {
    std::lock_guard<std::mutex> lock(m);
    return buttons.size() >= 4 && buttons.back() == "btn_lb border_color=#d35400";
  }
};

}  // namespace

TEST(LaserEndToEnd, ToLightBurnImportsTheExactSizeDxfIntoTheRunningProgram) {
  movra::test::PrivateDesktop desktop(/*with_wm=*/true);
  movra_test::LaserEndToEnd w("movra-laser-e2e");
  movra_test::open_laser_end_to_end(w);
  fs::path out = w.dir / "out";
  fs::create_directories(out);
  set_custom_output_folder(out.string());

  HandOffWatch watch;

  fs::path png = w.dir / "badge.png";
  spit(png, png_with_dpi(ink_image(240, 140, 200, 100), 254.0));
  w.ui->state().selected_files = {png.string()};
  w.ui->hooks().queue.update_file_list(*w.ui);
  client_ui_hooks().list_selection_clear();
  client_ui_hooks().list_selection_set(0);
  client_ui_hooks().set_entry_text("w", "150");
  client_ui_hooks().set_entry_text("h", "75");

  auto& btn = w.ui->widgets().btn_lb;
  ASSERT_TRUE(btn.invoke());
  ASSERT_TRUE(pump_until(
      *w.app, [&] { return watch.ended(); }, 120000));
  {
    std::lock_guard<std::mutex> lock(watch.m);
    EXPECT_TRUE(watch.popups.empty()) << (watch.popups.empty() ? "" : watch.popups[0]);
    EXPECT_NE(std::find(watch.buttons.begin(), watch.buttons.end(), "btn_lb text=\u2705 IMPORTED"),
              watch.buttons.end());
  }
  EXPECT_EQ(btn.cget("text"), "\U0001F525 TO LIGHTBURN");
  EXPECT_EQ(btn.cget("state"), "normal");

  fs::path dxf = movra::platform::working_folder("temp_lightburn") / "laser_export.dxf";
  Extents e = dxf_extents(slurp(dxf));
  EXPECT_NEAR(e.width(), 150.0, 1e-9);
  EXPECT_NEAR(e.height(), 75.0, 1e-9);
  EXPECT_TRUE(fs::exists(out / "badge.dxf"));
  std::string fake_log = slurp(w.log);
  EXPECT_NE(fake_log.find("import " + dxf.string() + "\n"), std::string::npos) << fake_log;

  // The program the hand-off started keeps running; end it here.
  movra_test::end_started_programs(fake_log);
  w.service->stop();
}

TEST(LaserEndToEnd, AnImageWithMarginsKeepsTheTracedShapeAtTheImagesScale) {
  movra::test::PrivateDesktop desktop(/*with_wm=*/true);
  movra_test::LaserEndToEnd w("movra-laser-margins");
  movra_test::open_laser_end_to_end(w);
  fs::path out = w.dir / "out";
  fs::create_directories(out);
  set_custom_output_folder(out.string());
  HandOffWatch watch;
  // 300 x 200 px at 0.1 mm a pixel: a 30 x 20 mm image around 24 x 6 mm of ink.
  fs::path png = w.dir / "letters.png";
  spit(png, png_with_dpi(ink_image(300, 200, 240, 60), 254.0));
  initialise_imported_file_dimensions(png.string());  // as the queue's intake does
  w.ui->state().selected_files = {png.string()};
  w.ui->hooks().queue.update_file_list(*w.ui);
  struct Case {
    const char* w_entry;  // nullptr: the entries as the intake left them, the image's own size
    const char* h_entry;
    double want_w, want_h;
  } cases[] = {{nullptr, nullptr, 24.0, 6.0}, {"60", "40", 48.0, 12.0}};
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(watch.m);
      watch.buttons.clear();
    }
    client_ui_hooks().list_selection_clear();
    client_ui_hooks().list_selection_set(0);
    if (c.w_entry) {
      client_ui_hooks().set_entry_text("w", c.w_entry);
      client_ui_hooks().set_entry_text("h", c.h_entry);
    }
    // The size at the image's scale is checked against the ink's share, which the row's preview measures.
    ASSERT_TRUE(pump_until(
        *w.app,
        [&] {
          auto v = get_file_state(png.string())->snapshot().vec_data;
          return v && v->is_object() && v->contains("ink_share");
        },
        60000));
    ASSERT_TRUE(w.ui->widgets().btn_lb.invoke());
    ASSERT_TRUE(pump_until(
        *w.app, [&] { return watch.ended(); }, 120000));
    {
      std::lock_guard<std::mutex> lock(watch.m);
      EXPECT_TRUE(watch.popups.empty()) << (watch.popups.empty() ? "" : watch.popups[0]);
    }
    const Extents e = dxf_extents(slurp(movra::platform::working_folder("temp_lightburn") / "laser_export.dxf"));
    EXPECT_NEAR(e.width(), c.want_w, 0.15) << (c.w_entry ? c.w_entry : "default");
    EXPECT_NEAR(e.height(), c.want_h, 0.15) << (c.w_entry ? c.w_entry : "default");
  }
  movra_test::end_started_programs(slurp(w.log));
  w.service->stop();
}
