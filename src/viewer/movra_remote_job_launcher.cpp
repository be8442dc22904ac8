#include "viewer/movra_remote_job_launcher.hpp"

#include <X11/Xlib.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/utf8.hpp"
#include "geometry/client_settings.hpp"
#include "viewer/multi_sheet_window.hpp"
#include "viewer/stage10_remote_ui_controller.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;

namespace {

fs::path expand_home(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / path.substr(path.size() > 1 ? 2 : 1);
  }
  return path;
}

fs::path resolved(const std::string& path) { return fs::weakly_canonical(fs::absolute(expand_home(path))); }

nlohmann::json parse_utf8_json(const std::string& text, const std::string& what) {
  common::check_utf8(text, what);
  return nlohmann::json::parse(text);
}

std::string required_text(const nlohmann::json& session, const char* key) {
  const auto it = session.find(key);
  if (it == session.end() || !it->is_string())
    throw RemoteSessionError(std::string("Remote UI session has no ") + key + ".");
  return it->get<std::string>();
}

nlohmann::ordered_json status_record(const char* status, const nlohmann::json& job_id) {
  nlohmann::ordered_json record;
  record["version"] = kRemoteUiVersion;
  record["status"] = status;
  record["job_id"] = job_id;
  record["pid"] = static_cast<long long>(::getpid());
  return record;
}

int owner_probe_error = 0;
int note_x_error(Display*, XErrorEvent* e) {
  owner_probe_error = e->error_code;
  return 0;
}

// Only a positive handle that the X server no longer knows as a window counts as gone; every doubt is alive.
bool owner_window_alive(Display* dpy, const nlohmann::json& owner_hwnd) {
  if (!dpy || owner_hwnd.is_null()) return true;
  const auto owner = common::json_whole_number(owner_hwnd);
  if (!owner || *owner <= 0) return true;
  XSync(dpy, False);
  owner_probe_error = 0;
  auto* old = XSetErrorHandler(note_x_error);
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, static_cast<Window>(*owner), &attrs);
  XSync(dpy, False);
  XSetErrorHandler(old);
  return owner_probe_error != BadWindow;
}

// The control poll and the owner watch of one viewer window.
struct WarmViewer {
  MultiSheetNestingWindow* window = nullptr;
  fs::path status_path, control_path;
  nlohmann::json owner_hwnd;
  nlohmann::json job_id;
  bool hidden = false;
  Display* owner_display = nullptr;

  void write_status(const char* status) {
    try {
      _atomic_json(status_path, status_record(status, job_id));
    } catch (const std::exception&) {}
  }
  void show_cached_result() {
    hidden = false;
    try {
      window->root.deiconify();
    } catch (const std::exception&) {}
    try {
      window->root.attributes("-topmost", 1);
      window->root.app().call({"raise", window->root.path()});
      window->root.app().call({"focus", "-force", window->root.path()});
      MultiSheetNestingWindow* w = window;
      window->root.app().after(180, [w] { w->root.attributes("-topmost", 0); });
    } catch (const std::exception&) {}
    write_status("ui_open");
  }
  void poll_control() {
    bool destroyed = false;
    try {
      if (!owner_window_alive(owner_display, owner_hwnd)) {
        if (auto* controller = window->remote_controller.get()) {
          try {
            controller->stop();
          } catch (...) {}
        }
        destroyed = true;
        window->root.app().call({"destroy", window->root.path()});
      } else {
        std::error_code ec;
        if (fs::is_regular_file(control_path, ec)) {
          nlohmann::json request = nlohmann::json::object();
          try {
            request = parse_utf8_json(common::read_file(control_path), control_path.string());
          } catch (const std::exception&) {}
          if (!fs::remove(control_path, ec) && ec && ec != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("Cannot remove the control file", control_path, ec);
          if (request.is_object() && request.contains("action") && request["action"] == "show") show_cached_result();
        }
      }
    } catch (const std::exception& e) {
      std::cerr << "Zudi Doda control poll: " << e.what() << "\n";
    }
    if (destroyed) return;
    try {
      window->root.app().after(hidden ? 60 : 180, [this] { poll_control(); });
    } catch (const std::exception&) {}
  }
};

}  // namespace

void _atomic_json(const fs::path& path, const nlohmann::ordered_json& payload) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  common::AtomicWriteOptions options;
  options.sync = false;
  options.temp_name = path.filename().string() + ".tmp";
  common::write_file_atomic(path, common::dump_json(payload, common::settings_style()), options);
}

int run_session(const fs::path& session_path_in) {
  // The launcher waits on our output lines as they come.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  nlohmann::json credentials;
  try {
    credentials = parse_utf8_json(input, "the viewer credentials");
  } catch (const std::exception&) {
    credentials = nullptr;
  }
  if (!credentials.is_object() || !credentials.contains("api_key") || !credentials["api_key"].is_string() ||
      !credentials.contains("hwid") || !credentials["hwid"].is_string())
    throw RemoteSessionError("Viewer credentials on standard input are missing or invalid.");

  const fs::path session_path = resolved(session_path_in.string());
  nlohmann::json session = parse_utf8_json(common::read_file(session_path), session_path.string());
  if (!session.is_object() || !session.contains("version") || session["version"] != kRemoteUiVersion)
    throw RemoteSessionError("Unsupported Movra remote UI session.");
  session["api_key"] = credentials["api_key"];
  session["hwid"] = credentials["hwid"];

  const fs::path status_path = resolved(required_text(session, "status_path"));
  const fs::path svg = resolved(required_text(session, "source_svg"));
  std::error_code ec;
  if (!fs::is_regular_file(svg, ec)) throw RemoteSessionError("Prepared SVG is missing: " + svg.string());
  if (!session.contains("settings") || !session["settings"].is_object())
    throw RemoteSessionError("Remote UI session has no nesting settings.");
  geometry::Settings settings = geometry::build_settings(session["settings"]);
  const nlohmann::json job_id = session.contains("job_id") ? session["job_id"] : nlohmann::json(nullptr);

  _atomic_json(status_path, status_record("accepted", job_id));

  NestingWindowOptions options;
  options.svg_file = svg.string();
  options.output_directory = required_text(session, "output_directory");
  options.output_basename = session.contains("output_basename") && session["output_basename"].is_string()
                                ? session["output_basename"].get<std::string>()
                                : "movra_zudi_doda";
  options.remote_session = session;
  options.controller_factory = Stage10RemoteUIController::factory();
  MultiSheetNestingWindow window(std::move(settings), std::move(options));
  window.root.title("Movra \xE2\x80\x94 Zudi Doda");

  try {
    window.root.attributes("-topmost", 1);
    MultiSheetNestingWindow* w = &window;
    window.root.app().after(1200, [w] { w->root.attributes("-topmost", 0); });
    window.root.app().call({"raise", window.root.path()});
    window.root.app().call({"focus", "-force", window.root.path()});
  } catch (const std::exception&) {
    // Bringing the window forward is a courtesy; the session goes on without it.
  }
  // Control polling and the owner watch live as long as the window.
  WarmViewer warm;
  warm.window = &window;
  warm.status_path = status_path;
  const std::string control_text = session.contains("control_path") && session["control_path"].is_string()
                                       ? session["control_path"].get<std::string>()
                                       : "";
  warm.control_path =
      control_text.empty() ? status_path.parent_path() / "stage10_remote_ui_control.json" : resolved(control_text);
  warm.owner_hwnd = session.contains("owner_hwnd") ? session["owner_hwnd"] : nlohmann::json(nullptr);
  warm.job_id = job_id;
  warm.owner_display = XOpenDisplay(nullptr);
  window.root.app().after(60, [&warm] { warm.poll_control(); });

  _atomic_json(status_path, status_record("ui_open", job_id));
  window.run();
  if (warm.owner_display) XCloseDisplay(warm.owner_display);
  return 0;
}

int remote_job_launcher_main(int argc, char** argv) {
  static const option long_options[] = {
      {"session", required_argument, nullptr, 's'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  const char* usage = "usage: movra-remote-job-launcher [-h] --session SESSION\n";
  std::string session;
  opterr = 0;
  optind = 1;
  for (int c; (c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
    if (c == 's') {
      session = optarg;
    } else if (c == 'h') {
      std::cout << usage << "\nOpen the Zudi Doda UI attached to a server job.\n\noptions:\n"
                << "  -h, --help         show this help message and exit\n  --session SESSION\n";
      return 0;
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  if (session.empty() || optind != argc) {
    std::cerr << usage << "movra-remote-job-launcher: error: the following arguments are required: --session\n";
    return 2;
  }
  try {
    return run_session(session);
  } catch (const std::exception& e) {
    try {
      const nlohmann::json doc = parse_utf8_json(common::read_file(session), session);
      if (doc.is_object()) {
        const std::string status = doc.contains("status_path") && doc["status_path"].is_string()
                                       ? doc["status_path"].get<std::string>()
                                       : "stage10_remote_ui_status.json";
        nlohmann::ordered_json record;
        record["version"] = kRemoteUiVersion;
        record["status"] = "failed";
        record["message"] = e.what();
        record["error_type"] = dynamic_cast<const RemoteSessionError*>(&e) ? "RemoteSessionError" : "Error";
        _atomic_json(fs::weakly_canonical(fs::absolute(status)), record);
      }
    } catch (...) {
      // Nothing more can be recorded.
    }
    std::cerr << "Zudi Doda session failed: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace movra::viewer
