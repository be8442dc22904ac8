// MULTIPLY end to end: the real main window, the dialog, the worker, the local service and the fake laser
// program on a private display with a window manager; only the failure popup is recorded instead of shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <mutex>

#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "client/multiply/multiply_dialog.hpp"
#include "client/multiply/multiply_worker.hpp"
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

namespace {

// The main window on `desktop` against the local service and the fake laser program, with a 240 x 140 px
// badge row at 100 x 50 mm selected and the failure popups recorded.
struct MultiplyRun {
  movra_test::LaserEndToEnd w{"movra-multiply-e2e"};
  fs::path out;
  std::mutex m;
  std::vector<std::string> popups;

  MultiplyRun() {
    movra_test::open_laser_end_to_end(w);
    out = w.dir / "out";
    fs::create_directories(out);
    set_custom_output_folder(out.string());
    multiply_worker_hooks().show_error = [this](ClientUI&, const std::string& t, const std::string& msg) {
      std::lock_guard<std::mutex> lock(m);
      popups.push_back(t + "|" + msg);
    };
    multiply_worker_hooks().imported_pause_s = 0.05;
    const fs::path png = w.dir / "badge.png";
    spit(png, png_with_dpi(ink_image(240, 140, 200, 100), 254.0));
    w.ui->state().selected_files = {png.string()};
    w.ui->hooks().queue.update_file_list(*w.ui);
    client_ui_hooks().list_selection_clear();
    client_ui_hooks().list_selection_set(0);
    client_ui_hooks().set_entry_text("w", "100");
    client_ui_hooks().set_entry_text("h", "50");
  }

  // Waits for the run the dialog started and checks its twelve copies reached the fake laser program.
  void expect_sheet_imported() {
    auto& btn = w.ui->widgets().btn_array;
    const fs::path master = movra::platform::working_folder("temp_lightburn") / "master_production_sheet.dxf";
    ASSERT_TRUE(movra_test::pump_until(
        *w.app,
        [&] {
          std::lock_guard<std::mutex> lock(m);
          return !popups.empty() || (fs::exists(out / "badge_production_sheet.dxf") &&
                                     btn.cget("text") == "\U0001F3ED MULTIPLY" && btn.cget("state") == "normal");
        },
        120000));
    {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_TRUE(popups.empty()) << (popups.empty() ? "" : popups[0]);
    }
    const std::string dxf = slurp(master);
    size_t polylines = 0;
    for (size_t at = dxf.find("LWPOLYLINE"); at != std::string::npos; at = dxf.find("LWPOLYLINE", at + 1)) ++polylines;
    EXPECT_EQ(polylines, 12u);  // twelve 100 x 50 mm copies fit the default sheet
    EXPECT_EQ(slurp(out / "badge_production_sheet.dxf"), dxf);
    const std::string fake_log = slurp(w.log);
    EXPECT_NE(fake_log.find("import " + master.string() + "\n"), std::string::npos) << fake_log;
  }

  ~MultiplyRun() {
    movra_test::end_started_programs(slurp(w.log));
    w.service->stop();
  }
};

}  // namespace

TEST(MultiplyEndToEnd, TheDialogsSheetIsImportedIntoTheRunningProgram) {
  movra::test::PrivateDesktop desktop(/*with_wm=*/true);
  MultiplyRun run;
  auto dialog = open_production_array_ui(*run.w.ui);
  ASSERT_TRUE(dialog);
  dialog->ent_qty.set("12");
  ASSERT_TRUE(dialog->btn_exec.invoke());
  run.expect_sheet_imported();
}

// On a 1200 x 750 screen the 920 px dialog cannot show whole: NEST AND SEND stays on the screen, and Return
// in a field runs it.
TEST(MultiplyEndToEnd, OnAShortScreenNestAndSendIsInViewAndReturnRunsIt) {
  movra::test::PrivateDesktop desktop(/*with_wm=*/true, 1200, 750);
  MultiplyRun run;
  movra::tk::App& app = *run.w.app;
  auto dialog = open_production_array_ui(*run.w.ui);
  ASSERT_TRUE(dialog);
  const std::string top = dialog->popup.path();
  movra::tk::RoundedButton exec = dialog->btn_exec;
  ASSERT_TRUE(movra_test::pump_until(
      app, [&] { return exec.winfo_viewable() && exec.winfo_height() > 1; }, 10000));
  app.process_events_for(300);  // the window manager's placement settles
  EXPECT_EQ(movra::tk::winfo_screenheight(app), 750);
  EXPECT_GE(exec.winfo_rootx(), 0);
  EXPECT_GE(exec.winfo_rooty(), 0);
  EXPECT_LE(exec.winfo_rootx() + exec.winfo_width(), 1200);
  EXPECT_LE(exec.winfo_rooty() + exec.winfo_height(), 750) << movra::tk::Toplevel(app, top).geometry();
  // The dialog's frame, title bar included, is on the screen too.
  const movra::tk::Toplevel win = dialog->popup.window();
  EXPECT_GE(win.winfo_y(), 0);
  EXPECT_LE(win.winfo_rooty() + win.winfo_height(), 750);

  dialog->ent_qty.set("12");
  const std::string entry = dialog->ent_qty.inner().path();
  for (int i = 0; i < 100 && movra::tk::focus_get(app) != entry; ++i) {
    app.call({"focus", "-force", entry});
    app.process_events_for(20);
  }
  dialog.reset();  // the dialog's own record keeps it alive until it closes
  app.call({"event", "generate", entry, "<KeyPress>", "-keysym", "Return"});
  run.expect_sheet_imported();
  EXPECT_FALSE(movra::tk::winfo_exists(app, top));
}
