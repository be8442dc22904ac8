// Simple Nest end to end: the real main window and TRUE-SHAPE dialog, the worker, the local service and the fake
// laser program on a private display with a window manager. Only the failure popups are recorded instead of
// shown, and the file manager is a stand-in `gdbus` on PATH that logs what it is asked to show.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/laser_progress.hpp"
#include "client/trueshape/simple_nest_worker.hpp"
#include "client/trueshape/true_shape.hpp"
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

// Presses the rounded button of the dialog that shows `text`.
bool press(movra::tk::App& app, const std::string& root, const std::string& text) {
  for (const auto& c : app.call_list({"winfo", "children", root})) {
    if (app.call({"winfo", "class", c}) == "Canvas")
      for (const auto& id : app.call_list({c, "find", "all"}))
        if (app.call({c, "type", id}) == "text" && app.call({c, "itemcget", id, "-text"}) == text) {
          app.call({"event", "generate", c, "<ButtonRelease-1>", "-x", "3", "-y", "3"});
          return true;
        }
    if (press(app, c, text)) return true;
  }
  return false;
}

std::string newest_toplevel(movra::tk::App& app) {
  std::string out;
  for (const auto& c : app.call_list({"winfo", "children", "."}))
    if (app.call({"winfo", "class", c}) == "Toplevel") out = c;
  return out;
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(SimpleNestEndToEnd, TheQueueIsNestedImportedAndOnAFailedImportTheSheetIsShown) {
  movra::test::PrivateDesktop desktop(/*with_wm=*/true);
  movra_test::LaserEndToEnd w("movra-simple-nest-e2e");
  // The file manager: a stand-in that logs its arguments.
  const fs::path bin = w.dir / "bin";
  fs::create_directories(bin);
  const fs::path shown_log = w.dir / "shown.log";
  spit(bin / "gdbus", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + shown_log.string() + "'\n");
  fs::permissions(bin / "gdbus", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  movra_test::open_laser_end_to_end(w);
  set_rdworks_path(std::nullopt);

  std::mutex m;
  std::vector<std::string> popups;
  simple_nest_worker_hooks().show_error = [&](ClientUI&, const std::string& t, const std::string& msg) {
    std::lock_guard<std::mutex> lock(m);
    popups.push_back(t + "|" + msg);
  };
  simple_nest_worker_hooks().imported_pause_s = 0.05;

  // Two rows, three and two copies of 60 x 35 and 40 mm wide badges.
  std::vector<std::string> rows;
  for (int i = 0; i < 2; ++i) {
    const fs::path png = w.dir / ("badge" + std::to_string(i) + ".png");
    spit(png, png_with_dpi(ink_image(240, 140, 200, 100), 254.0));
    rows.push_back(png.string());
  }
  // The sizes first: the selected row's entries show them, and the entries write back what they show.
  get_file_state(rows[0])->update([](FileViewFields& f) {
    f.target_w = 60;
    f.target_h = 35;
    f.target_qty = 3;
  });
  get_file_state(rows[1])->update([](FileViewFields& f) {
    f.target_w = 40;
    f.target_h = 20;
    f.target_qty = 2;
  });
  w.ui->state().selected_files = rows;
  w.ui->hooks().queue.update_file_list(*w.ui);
  client_ui_hooks().list_selection_clear();
  client_ui_hooks().list_selection_set(0);
  w.app->update();

  auto& btn = w.ui->widgets().btn_true_shape;
  const fs::path master = movra::platform::working_folder("temp_true_shape") / "master_true_shape_sheet.dxf";
  auto run_from_dialog = [&] {
    open_true_shape_inputs(*w.ui, JobScope::queue, LaserProgram::lightburn, NestingEngine::simple_nest);
    const std::string dialog = newest_toplevel(*w.app);
    ASSERT_TRUE(movra_test::pump_until(
        *w.app,
        [&] {
          return w.app->call({"winfo", "viewable", dialog}) == "1";
        },
        3000));
    ASSERT_TRUE(press(*w.app, dialog, "\U0001F680 NEST AND SEND TO LIGHTBURN"));
    EXPECT_FALSE(movra::tk::winfo_exists(*w.app, dialog));
    EXPECT_EQ(btn.cget("text"), "Processing...");
    EXPECT_EQ(btn.cget("state"), "disabled");
    ASSERT_TRUE(movra_test::pump_until(
        *w.app, [&] { return btn.cget("text") == "\U0001F9E0 TRUE-SHAPE" && btn.cget("state") == "normal"; }, 120000));
    w.app->process_events_for(100);
  };

  run_from_dialog();
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(popups.empty()) << (popups.empty() ? "" : popups[0]);
  }
  const std::string dxf = slurp(master);
  EXPECT_EQ(count_of(dxf, "LWPOLYLINE"), 5u) << dxf.substr(0, 400);  // every copy of both rows on the sheet
  EXPECT_NE(slurp(w.log).find("import " + master.string() + "\n"), std::string::npos) << slurp(w.log);
  EXPECT_EQ(_laser_progress_snapshot().status, "Imported into LightBurn");
  EXPECT_EQ(btn.cget("text_color"), "#d291ff");
  EXPECT_FALSE(fs::exists(shown_log));

  // The program answers the import with an error box: the sheet is shown in the file manager, nothing else.
  movra_test::end_started_programs(slurp(w.log));
  setenv("FAKE_LASER_MODE", "error_box", 1);
  fs::remove(w.log);
  run_from_dialog();
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].rfind("Laser Bridge Error|Automatic import stopped safely.\n\n", 0), 0u) << popups[0];
    EXPECT_NE(popups[0].find("\n\nThe generated DXF has been selected in File Explorer."), std::string::npos);
  }
  const std::string shown = slurp(shown_log);
  EXPECT_NE(shown.find("org.freedesktop.FileManager1.ShowItems"), std::string::npos) << shown;
  EXPECT_NE(shown.find("['file://" + master.string() + "']"), std::string::npos) << shown;
  EXPECT_EQ(_laser_progress_snapshot().status, "Automatic import was not confirmed");
  EXPECT_EQ(btn.cget("text_color"), "#d291ff");

  movra_test::end_started_programs(slurp(w.log));
  w.service->stop();
}
