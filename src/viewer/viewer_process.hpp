#pragma once
// The viewer process: reads its credentials and session, reports to the waiting client through the status
// file, runs the viewer window for the job and keeps it warm (hidden, not ended) once it is closed.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace movra::tk {
class Toplevel;
}

namespace movra::viewer {

class ViewerWindow;

inline constexpr const char* kViewerSessionVersion = "movra-stage10j-r2-remote-ui-v1";

struct RemoteSessionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole life of a viewer; 0 once the window's event loop has ended. Failures go to the caller.
int run_session(const std::filesystem::path& session_path);

// `movra-viewer --session PATH`: run_session, and after a failure the failure record in the status
// file, the failure on standard error and exit 1; a usage error exits 2 before anything is read.
int viewer_process_main(int argc, char** argv);

// ---- internal steps (this module and its tests) ----

// The viewer's status writer: writer order, indent 2, no final line end, no sync, through "<name>.tmp".
void _atomic_json(const std::filesystem::path& path, const nlohmann::ordered_json& payload);

// Puts the viewer's window-manager window in the client main window's window group (WM_HINTS; both carry
// _NET_WM_PID), so the taskbar groups them while each is raised and minimised on its own, never owned by it. False, and
// nothing changed, for an owner that is missing, not a whole number or not positive; false too when a step fails.
bool _attach_viewer_to_client_taskbar(const tk::Toplevel& root, const nlohmann::json& owner_hwnd);

// False only for a positive handle that the X server answers BadWindow for: every doubt is a living owner.
bool _owner_window_alive(const nlohmann::json& owner_hwnd);

// The warm viewer of one window: its close button hides instead of ending when the job allows and an owner
// window lives, a "show" control request brings it back, and the end of the owner window ends it. Tk thread only.
class WarmViewer : public std::enable_shared_from_this<WarmViewer> {
 public:
  WarmViewer(ViewerWindow& window, const nlohmann::json& session);
  // Cancels the pending poll and the pending "-topmost" release.
  ~WarmViewer();
  WarmViewer(const WarmViewer&) = delete;
  WarmViewer& operator=(const WarmViewer&) = delete;

  // The close button: the window's own close, a hide, or (a running job) the controller's question first.
  void close_or_cache();
  // Writes "ui_hidden"; a failed write is ignored.
  void mark_hidden();
  // Deiconifies, holds the window above the others for 180 ms, focuses it and writes "ui_open".
  void show_cached_result();
  // The owner test, then the control request; schedules the next poll (60 ms hidden, 180 ms shown).
  void poll_control();
  // After a rerun: the session file (its job id, no initial status) and the status file name `job_id`, each
  // replaced whole through a temp beside it, so a launch for that job finds this viewer. A failed write is
  // ignored: the file keeps what it held.
  void job_switched(const std::string& job_id);

  bool hidden() const { return hidden_; }
  // The delay the last poll scheduled; 0 before the first poll.
  int next_poll_ms() const { return next_poll_ms_; }
  const std::filesystem::path& status_path() const { return status_path_; }
  const std::filesystem::path& control_path() const { return control_path_; }

 private:
  friend std::shared_ptr<WarmViewer> _install_warm_completed_result_cache(ViewerWindow&, const nlohmann::json&,
                                                                          const std::filesystem::path&);
  void hide();
  // Stops the controller and destroys the window: the event loop, and so the viewer, ends.
  void end_viewer();
  void schedule_poll(int ms);

  ViewerWindow& window_;
  std::filesystem::path status_path_, control_path_, session_path_;
  nlohmann::json owner_hwnd_;
  nlohmann::json job_id_;
  bool hidden_ = false;
  int next_poll_ms_ = 0;
  std::string poll_timer_, topmost_timer_;
};

// Sets up the warm viewer of the window: the close button calls close_or_cache, a rerun's switch calls
// job_switched (the session file at `session_path`; none: it is left alone) and the first poll comes 60 ms
// later. The caller keeps the result as long as the window lives and drops it before the window. Fails, with
// nothing set up, for a session without status_path.
std::shared_ptr<WarmViewer> _install_warm_completed_result_cache(ViewerWindow& window, const nlohmann::json& session,
                                                                 const std::filesystem::path& session_path = {});

}  // namespace movra::viewer
