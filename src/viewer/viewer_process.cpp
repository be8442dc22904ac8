#include "viewer/viewer_process.hpp"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/utf8.hpp"
#include "geometry/nesting_settings.hpp"
#include "platform/x11_windows.hpp"
#include "viewer/viewer_window.hpp"
#include "viewer/nest_job_controller.hpp"
#include "platform/paths.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kControlFile = "stage10_remote_ui_control.json";

fs::path resolved(const std::string& path) { return fs::weakly_canonical(fs::absolute(platform::expand_home(path))); }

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
  record["version"] = kViewerSessionVersion;
  record["status"] = status;
  record["job_id"] = job_id;
  record["pid"] = static_cast<long long>(::getpid());
  return record;
}

// A positive window handle from the session's `owner_hwnd`; none for a missing, null, false, zero, empty, negative
// or unreadable value.
std::optional<unsigned long> owner_handle(const nlohmann::json& owner_hwnd) {
  if (owner_hwnd.is_null() || owner_hwnd.empty()) return std::nullopt;
  const auto owner = common::json_whole_number(owner_hwnd);
  if (!owner || *owner <= 0) return std::nullopt;
  return static_cast<unsigned long>(*owner);
}

// The viewer's one connection for its own window lookups; made on first use on the Tk thread, none without a
// display.
platform::WindowSystem* viewer_windows() {
  static std::unique_ptr<platform::WindowSystem> windows = []() -> std::unique_ptr<platform::WindowSystem> {
    try {
      return platform::make_x11_window_system();
    } catch (const platform::WindowSystemError&) {
      return nullptr;
    }
  }();
  return windows.get();
}

// A path member as text: "~" expanded, absolute and canonical.
fs::path resolved_member(const nlohmann::json& member) {
  return resolved(member.is_string() ? member.get<std::string>() : common::json_text(member, true));
}

}  // namespace

void _atomic_json(const fs::path& path, const nlohmann::ordered_json& payload) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  common::AtomicWriteOptions options;
  options.sync = false;
  options.temp_name = path.filename().string() + ".tmp";
  common::write_file_atomic(path, common::dump_json(payload, common::settings_style()), options);
}

bool _attach_viewer_to_client_taskbar(const tk::Toplevel& root, const nlohmann::json& owner_hwnd) {
  const auto owner = owner_handle(owner_hwnd);
  if (!owner) return false;
  try {
    root.app().call({"update", "idletasks"});
    platform::WindowSystem* windows = viewer_windows();
    if (!windows) return false;
    // The window manager sees Tk's wrapper, the X parent of the root's own window.
    const platform::WindowId tk_window = std::stoul(root.app().call({"winfo", "id", root.path()}), nullptr, 0);
    const platform::WindowId wrapper = windows->parent(tk_window);
    windows->set_window_group(wrapper != 0 ? wrapper : tk_window, *owner);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool _owner_window_alive(const nlohmann::json& owner_hwnd) {
  const auto owner = owner_handle(owner_hwnd);
  if (!owner) return true;
  try {
    platform::WindowSystem* windows = viewer_windows();
    return !windows || windows->window_known(*owner);
  } catch (...) {
    return true;
  }
}

WarmViewer::WarmViewer(ViewerWindow& window, const nlohmann::json& session) : window_(window) {
  const auto status = session.find("status_path");
  if (status == session.end() || status->is_null()) throw RemoteSessionError("Remote UI session has no status_path.");
  status_path_ = resolved_member(*status);
  const auto control = session.find("control_path");
  const bool named =
      control != session.end() && !control->is_null() && !(control->is_string() && control->get<std::string>().empty());
  control_path_ = named ? resolved_member(*control) : resolved((status_path_.parent_path() / kControlFile).string());
  owner_hwnd_ = session.contains("owner_hwnd") ? session["owner_hwnd"] : nlohmann::json(nullptr);
  // An owner that is not there when the viewer opens was never there for it: no owner, so the viewer stays
  // until it is closed instead of ending at its first look for the owner.
  if (owner_handle(owner_hwnd_) && !_owner_window_alive(owner_hwnd_)) owner_hwnd_ = nullptr;
  job_id_ = session.contains("job_id") ? session["job_id"] : nlohmann::json(nullptr);
}

WarmViewer::~WarmViewer() {
  tk::App& app = *window_.app;
  if (!app.alive()) return;
  for (const std::string* id : {&poll_timer_, &topmost_timer_})
    if (!id->empty()) app.after_cancel(*id);
}

void WarmViewer::close_or_cache() {
  RemoteJobController* controller = window_.remote_controller.get();
  if (!controller) {
    window_.close_window();
    return;
  }
  // Both read once, before anything is decided.
  const bool terminal = controller->job_is_terminal();
  const bool hydrated = controller->job_result_hydrated();
  if (terminal) {
    if (hydrated)
      hide();
    else
      window_.close_window();
    return;
  }
  bool close_only_window = false;
  try {
    close_only_window = controller->confirm_close();
  } catch (const std::exception&) {
    window_.close_window();
    return;
  }
  if (close_only_window) hide();
}

void WarmViewer::hide() {
  // Hidden without an owner window, nothing could ever show or close it again: it ends instead.
  if (!owner_handle(owner_hwnd_) || !_owner_window_alive(owner_hwnd_)) {
    end_viewer();
    return;
  }
  hidden_ = true;
  try {
    window_.root.withdraw();
  } catch (const std::exception&) {
    window_.root.iconify();
  }
  mark_hidden();
}

void WarmViewer::end_viewer() {
  if (RemoteJobController* controller = window_.remote_controller.get()) {
    try {
      controller->stop();
    } catch (...) {}
  }
  // The job on the service goes on; only this viewer ends.
  window_.destroy_root();
}

void WarmViewer::mark_hidden() {
  try {
    _atomic_json(status_path_, status_record("ui_hidden", job_id_));
  } catch (const std::exception&) {
    // The window stays hidden; the status file keeps what it held.
  }
}

void WarmViewer::show_cached_result() {
  hidden_ = false;
  tk::App& app = *window_.app;
  try {
    window_.root.deiconify();
  } catch (const std::exception&) {}
  try {
    window_.root.attributes("-topmost", 1);
    app.call({"raise", window_.root.path()});
    app.call({"focus", "-force", window_.root.path()});
    if (!topmost_timer_.empty()) app.after_cancel(topmost_timer_);
    std::weak_ptr<WarmViewer> weak = weak_from_this();
    topmost_timer_ = app.after(180, [weak] {
      if (auto self = weak.lock()) {
        self->topmost_timer_.clear();
        self->window_.root.attributes("-topmost", 0);
      }
    });
  } catch (const std::exception&) {
    // Being brought forward is a courtesy; the window is shown all the same.
  }
  try {
    _atomic_json(status_path_, status_record("ui_open", job_id_));
  } catch (const std::exception&) {}
}

void WarmViewer::job_switched(const std::string& job_id) {
  job_id_ = job_id;
  if (!session_path_.empty()) {
    try {
      // The file as the client wrote it, with the new job: the credentials this process holds are never in it.
      nlohmann::json document = parse_utf8_json(common::read_file(session_path_), session_path_.string());
      if (document.is_object()) {
        document["job_id"] = job_id;
        document["initial_job_status"] = nullptr;
        common::AtomicWriteOptions options;
        options.sync = true;
        options.temp_name = session_path_.filename().string() + ".tmp";
        common::write_file_atomic(session_path_, common::dump_json(document, common::state_style()) + "\n", options);
      }
    } catch (const std::exception&) {
      // The session file keeps the old job; the status file below still names the new one.
    }
  }
  try {
    _atomic_json(status_path_, status_record(hidden_ ? "ui_hidden" : "ui_open", job_id_));
  } catch (const std::exception&) {}
}

void WarmViewer::poll_control() {
  poll_timer_.clear();
  // A viewer whose window has gone has ended: whatever closed it stopped the controller once already.
  if (!window_.app->alive() || !window_.root.exists()) return;
  std::exception_ptr failure;
  try {
    if (!_owner_window_alive(owner_hwnd_)) {
      end_viewer();
    } else {
      std::error_code ec;
      if (fs::is_regular_file(control_path_, ec)) {
        nlohmann::json request = nlohmann::json::object();
        try {
          request = parse_utf8_json(common::read_file(control_path_), control_path_.string());
        } catch (const std::exception&) {}
        if (!fs::remove(control_path_, ec) && ec && ec != std::errc::no_such_file_or_directory)
          throw fs::filesystem_error("Cannot remove the control file", control_path_, ec);
        if (request.is_object() && request.contains("action") && request["action"] == "show") show_cached_result();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // After the root is gone nothing is polled any more.
  if (window_.app->alive() && window_.root.exists()) {
    try {
      schedule_poll(hidden_ ? 60 : 180);
    } catch (const std::exception&) {}
  }
  // The event loop reports it, and the polling goes on.
  if (failure) std::rethrow_exception(failure);
}

void WarmViewer::schedule_poll(int ms) {
  next_poll_ms_ = ms;
  std::weak_ptr<WarmViewer> weak = weak_from_this();
  poll_timer_ = window_.app->after(ms, [weak] {
    if (auto self = weak.lock()) self->poll_control();
  });
}

std::shared_ptr<WarmViewer> _install_warm_completed_result_cache(ViewerWindow& window, const nlohmann::json& session,
                                                                 const fs::path& session_path) {
  auto warm = std::make_shared<WarmViewer>(window, session);
  warm->session_path_ = session_path;
  std::weak_ptr<WarmViewer> weak = warm;
  window.root.protocol("WM_DELETE_WINDOW", [weak] {
    if (auto self = weak.lock()) self->close_or_cache();
  });
  window.on_job_switched = [weak](const std::string& job_id) {
    if (auto self = weak.lock()) self->job_switched(job_id);
  };
  warm->poll_timer_ = window.app->after(60, [weak] {
    if (auto self = weak.lock()) self->poll_control();
  });
  return warm;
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
  if (!session.is_object() || !session.contains("version") || session["version"] != kViewerSessionVersion)
    throw RemoteSessionError("Unsupported Movra remote UI session.");
  session["api_key"] = credentials["api_key"];
  session["hwid"] = credentials["hwid"];

  const fs::path status_path = resolved(required_text(session, "status_path"));
  // The status file sits beside the session in the package folder; the viewer writes nowhere else with it.
  if (status_path.parent_path() != session_path.parent_path())
    throw RemoteSessionError("Remote UI session status_path is outside the package folder.");
  const fs::path svg = resolved(required_text(session, "source_svg"));
  std::error_code ec;
  if (!fs::is_regular_file(svg, ec)) throw RemoteSessionError("Prepared SVG is missing: " + svg.string());
  if (!session.contains("settings") || !session["settings"].is_object())
    throw RemoteSessionError("Remote UI session has no nesting settings.");
  geometry::Settings settings = geometry::build_settings(session["settings"]);
  const nlohmann::json job_id = session.contains("job_id") ? session["job_id"] : nlohmann::json(nullptr);
  // Checked before anything is accepted or shown: the launch then reports the refusal.
  if (!job_id.is_string() || !is_valid_job_id(job_id.get<std::string>()))
    throw RemoteSessionError("Invalid Stage 10 job ID.");

  _atomic_json(status_path, status_record("accepted", job_id));

  ViewerWindowOptions options;
  options.svg_file = svg.string();
  options.output_directory = required_text(session, "output_directory");
  options.output_basename = session.contains("output_basename") && session["output_basename"].is_string()
                                ? session["output_basename"].get<std::string>()
                                : "movra_zudi_doda";
  options.remote_session = session;
  options.controller_factory = NestJobController::factory();
  ViewerWindow window(std::move(settings), std::move(options));
  window.root.title(kViewerTitle);
  _attach_viewer_to_client_taskbar(window.root,
                                   session.contains("owner_hwnd") ? session["owner_hwnd"] : nlohmann::json(nullptr));
  const std::shared_ptr<WarmViewer> warm = _install_warm_completed_result_cache(window, session, session_path);

  try {
    window.root.attributes("-topmost", 1);
    ViewerWindow* w = &window;
    window.root.app().after(1200, [w] { w->root.attributes("-topmost", 0); });
    window.root.app().call({"raise", window.root.path()});
    window.root.app().call({"focus", "-force", window.root.path()});
  } catch (const std::exception&) {
    // Bringing the window forward is a courtesy; the session goes on without it.
  }
  _atomic_json(status_path, status_record("ui_open", job_id));
  window.run();
  return 0;
}

int viewer_process_main(int argc, char** argv) {
  static const option long_options[] = {
      {"session", required_argument, nullptr, 's'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  const char* usage = "usage: movra-viewer [-h] --session SESSION\n";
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
    std::cerr << usage << "movra-viewer: error: the following arguments are required: --session\n";
    return 2;
  }
  try {
    return run_session(session);
  } catch (const std::exception& e) {
    try {
      const nlohmann::json doc = parse_utf8_json(common::read_file(session), session);
      if (doc.is_object()) {
        const std::string named = doc.contains("status_path") && doc["status_path"].is_string()
                                      ? doc["status_path"].get<std::string>()
                                      : "stage10_remote_ui_status.json";
        // A status path outside the session's folder is never written, not even with the failure.
        const fs::path status = fs::weakly_canonical(fs::absolute(named));
        if (status.parent_path() != fs::weakly_canonical(fs::absolute(session)).parent_path())
          throw RemoteSessionError("Remote UI session status_path is outside the package folder.");
        nlohmann::ordered_json record;
        record["version"] = kViewerSessionVersion;
        record["status"] = "failed";
        record["message"] = e.what();
        record["error_type"] = dynamic_cast<const RemoteSessionError*>(&e) ? "RemoteSessionError" : "Error";
        _atomic_json(status, record);
      }
    } catch (...) {
      // Nothing more can be recorded.
    }
    std::cerr << "Zudi Doda session failed: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace movra::viewer
