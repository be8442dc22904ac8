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
#include "client/shell/client_ui.hpp"
#include "client/shell/client_ui_hooks.hpp"
#include "convert/convert_test_support.hpp"
#include "laser_end_to_end.hpp"
#include "platform/paths.hpp"
#include "window_test_env.hpp"

// Last: Xlib's macros (None, Success) would break the headers above.
#include "../../platform/private_desktop.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using namespace convert_test;

TEST(MultiplyEndToEnd, TheDialogsSheetIsImportedIntoTheRunningProgram) {
  movra::test::PrivateDesktop desktop(/*with_wm=*/true);
  movra_test::LaserEndToEnd w("movra-multiply-e2e");
  movra_test::open_laser_end_to_end(w);
  const fs::path out = w.dir / "out";
  fs::create_directories(out);
  set_custom_output_folder(out.string());

  std::mutex m;
  std::vector<std::string> popups;
  multiply_worker_hooks().show_error = [&](ClientUI&, const std::string& t, const std::string& msg) {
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

  auto dialog = open_production_array_ui(*w.ui);
  ASSERT_TRUE(dialog);
  dialog->ent_qty.set("12");
  ASSERT_TRUE(dialog->btn_exec.invoke());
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

  movra_test::end_started_programs(fake_log);
  w.service->stop();
}
