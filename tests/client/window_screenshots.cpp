// Screenshots of the main window and the Multiply dialog on a private desktop with a window manager, for a
// person to look at; no test. Run by scripts/screenshots:
//   client_window_screenshots WIDTH HEIGHT OUT_FOLDER
// writes OUT_FOLDER/main_WIDTHxHEIGHT.png and OUT_FOLDER/multiply_WIDTHxHEIGHT.png (ImageMagick's `import`).
#include <cstdio>
#include <filesystem>
#include <string>

#include "client/filestate/file_view_state.hpp"
#include "client/filestate/raster_physical_size.hpp"
#include "client/multiply/multiply_dialog.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "convert/convert_test_support.hpp"
#include "support/screen_shot.hpp"
#include "window_test_env.hpp"

// Last: Xlib's macros (None, Success) would break the headers above.
#include "../platform/private_desktop.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

// The desktop, its window manager and the client's windows live for this call only.
int take_screenshots(int width, int height, const fs::path& out) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  movra::test::PrivateDesktop desktop(/*with_wm=*/true, width, height);
  movra_test::WindowWorld w("movra-window-screenshots");
  movra_test::open_offline_main_window(w);
  movra::tk::App& app = *w.app;
  // Suppress the service's preview requests: the row shows as the intake leaves it.
  w.ui->hooks().previews.update_vector_trace_preview = [](ClientUI&) {};

  const fs::path png = w.dir.path() / "badge.png";
  convert_test::spit(png, convert_test::png_with_dpi(convert_test::ink_image(600, 300, 500, 200), 254.0));
  initialise_imported_file_dimensions(png.string());
  movra_test::set_queue_rows(*w.ui, {png.string()});
  movra_test::select_queue_rows({0});
  client_ui_hooks().set_entry_text("w", "60");
  client_ui_hooks().set_entry_text("h", "30");
  app.process_events_for(1500);
  bool ok = movra::test::shoot_screen(desktop.display(), out / ("main_" + size + ".png"));

  auto dialog = open_production_array_ui(*w.ui);
  if (!dialog) {
    std::fprintf(stderr, "the Multiply dialog did not open\n");
    return 1;
  }
  app.process_events_for(1500);
  ok = movra::test::shoot_screen(desktop.display(), out / ("multiply_" + size + ".png")) && ok;
  const movra::tk::Toplevel win = dialog->popup.window();
  std::printf("%s: main window %s, Multiply %s, NEST AND SEND at y %d..%d\n", size.c_str(),
              movra::tk::Toplevel::main(app).geometry().c_str(), win.geometry().c_str(), dialog->btn_exec.winfo_rooty(),
              dialog->btn_exec.winfo_rooty() + dialog->btn_exec.winfo_height());
  std::fflush(stdout);
  dialog->on_close();
  app.update();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { movra::test::screenshot_main(argc, argv, take_screenshots); }
