// A stand-in laser program for the verified-import tests: a Tk main window that opens an "Import" file dialog
// on Ctrl+I and logs the path it is given. It takes no arguments; the environment sets it up:
//   FAKE_LASER_TITLE  main window title (default "LightBurn (fake)")
//   FAKE_LASER_LOG    file that gets one line per accepted path
//   FAKE_LASER_MODE   "normal" (default), "no_dialog", "ignore_first" (the first Open is refused and the dialog
//                     stays), "popup:SECONDS" (a "Please wait" popup after the import), "error_box" (an error box
//                     after the import), "exit_during_import", "slow_start:SECONDS"
// The main window carries _NET_WM_PID; its dialogs do not, so their process is found through X-Resource.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tk/app.hpp"

namespace {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double mode_seconds(const std::string& mode) {
  auto colon = mode.find(':');
  return colon == std::string::npos ? 0.0 : std::atof(mode.c_str() + colon + 1);
}

}  // namespace

int main() {
  using movra::tk::App;
  using movra::tk::Event;
  using movra::tk::Flow;
  const std::string title = env("FAKE_LASER_TITLE", "LightBurn (fake)");
  const std::string log_path = env("FAKE_LASER_LOG", "");
  const std::string mode_text = env("FAKE_LASER_MODE", "normal");
  const std::string mode = mode_text.substr(0, mode_text.find(':'));
  if (mode == "slow_start") std::this_thread::sleep_for(std::chrono::duration<double>(mode_seconds(mode_text)));

  App::Options opt;
  opt.class_name = "FakeLaser";
  opt.app_name = "fake_laser";
  opt.net_wm_pid = false;
  App app(opt);
  app.call({"wm", "title", ".", title});
  app.call({"wm", "geometry", ".", "640x480+40+40"});
  app.call({"label", ".l", "-text", "Fake laser program"});
  app.call({"pack", ".l"});
  app.update();
  app.set_net_wm_pid(".");

  auto log = [&](const std::string& line) {
    if (log_path.empty()) return;
    std::ofstream out(log_path, std::ios::app);
    out << line << "\n";
  };
  log("started " + std::to_string(::getpid()));

  int opens = 0;
  auto dialog_with = [&](const std::string& path, const std::string& dialog_title) {
    app.call({"toplevel", path});
    app.call({"wm", "title", path, dialog_title});
    app.call({"wm", "transient", path, "."});
    app.call({"wm", "geometry", path, "420x120+100+100"});
  };

  auto accept = [&]() {
    std::string path = app.call({".imp.e", "get"});
    ++opens;
    if (mode == "ignore_first" && opens == 1) return;
    log("import " + path);
    app.call({"destroy", ".imp"});
    if (mode == "exit_during_import") std::_Exit(0);
    if (mode == "popup") {
      dialog_with(".wait", "Importing file - Please wait");
      app.after(static_cast<int>(mode_seconds(mode_text) * 1000), [&] { app.call({"destroy", ".wait"}); });
    } else if (mode == "error_box") {
      dialog_with(".err", "Import error");
      app.call({"label", ".err.l", "-text", "Could not read the file."});
      app.call({"pack", ".err.l"});
    }
  };

  auto open_import = [&]() {
    if (mode == "no_dialog") return;
    if (app.call_bool({"winfo", "exists", ".imp"})) return;
    dialog_with(".imp", "Import");
    app.call({"label", ".imp.l", "-text", "File name:", "-underline", "5"});
    app.call({"entry", ".imp.e", "-width", "50"});
    std::string open_cmd = app.create_command(accept, ".imp");
    app.call({"button", ".imp.b", "-text", "Open", "-command", open_cmd});
    app.call({"pack", ".imp.l", ".imp.e", ".imp.b", "-side", "top"});
    app.bind(".imp", "<Alt-n>", [&](const Event&) { app.call({"focus", ".imp.e"}); });
    app.bind(".imp", "<Return>", [&](const Event&) { accept(); });
    app.bind(".imp.e", "<Control-a>", [&](const Event&) {
      app.call({".imp.e", "selection", "range", "0", "end"});
      app.call({".imp.e", "icursor", "end"});
      return Flow::Break;
    });
    // Paste replaces the selection, as a file dialog's box does.
    app.bind(".imp.e", "<Control-v>", [&](const Event&) {
      if (app.call_bool({".imp.e", "selection", "present"})) app.call({".imp.e", "delete", "sel.first", "sel.last"});
      app.call({".imp.e", "insert", "insert", app.call({"clipboard", "get"})});
      return Flow::Break;
    });
    app.call({"focus", "-force", ".imp"});
  };
  app.bind(".", "<Control-i>", [&](const Event&) { open_import(); });
  app.run();
  return 0;
}
