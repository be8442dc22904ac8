#pragma once
// The verified import: puts a finished DXF into LightBurn or RDWorks by driving the program's own Import
// dialog from outside, and returns only once the import is confirmed. Runs on a worker thread and blocks it
// for seconds to minutes; never call it on the Tk thread.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/window/laser_program.hpp"
#include "platform/x11_windows.hpp"

namespace movra::client {

// Every failure of the import; its text is shown to the user unchanged.
struct LaserImportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using LaserProgressCallback =
    std::function<void(double step, double total, const std::string& message, const std::string& detail)>;

// What the import needs of the desktop. Unset members take the real ones: the X11 window layer made on the
// calling thread, the process's clipboard owner, and a detached start of the program.
struct LaserDesktop {
  platform::WindowSystem* windows = nullptr;
  std::function<void(const std::string& text)> set_clipboard_text;
  std::function<std::optional<std::string>()> clipboard_text;
  std::function<void(const std::string& exe_path)> start_program;
  // Takes what the clipboard holds before the path replaces it and gives back the step that puts it back.
  // Unset: the text seams above when they were given, else every format the X11 clipboard lists.
  std::function<std::function<void()>()> save_clipboard;
};

// True once the import is verified; otherwise throws LaserImportError (or the error of starting the program,
// of the progress callback or of the window layer).
bool verified_import_dxf(const std::string& dxf_path, LaserProgram target_software, const std::string& exe_path,
                         const LaserProgressCallback& progress_callback = nullptr, LaserDesktop desktop = {});

// Starts the program with no arguments in its own folder, in a session of its own, never through a shell.
void start_laser_program(const std::string& exe_path);

// ---- internal steps: only this module and its tests call these ----

// The state of one import and its steps, each named as the operation it carries out.
class VerifiedImport {
 public:
  VerifiedImport(std::string dxf_path, LaserProgram target_software, const std::string& exe_path,
                 LaserProgressCallback progress, LaserDesktop desktop);

  bool run();

  void report(double step, double total, const std::string& message, const std::string& detail = "");
  pid_t window_pid(platform::WindowId hwnd);
  std::string process_image_path(pid_t pid);
  bool process_matches_configured_exe(pid_t pid);
  bool title_matches(const std::string& title) const;
  platform::WindowId get_target_hwnd();
  platform::WindowId wait_for_target_window(double timeout = 25.0);

  void set_clipboard_path();
  bool force_focus(platform::WindowId hwnd);
  platform::WindowId wait_until_application_ready(platform::WindowId hwnd, double timeout = 15.0);
  std::vector<platform::WindowId> _dialog_children(platform::WindowId parent);
  std::string _dialog_visible_text(platform::WindowId dialog);
  bool _is_real_file_dialog(platform::WindowId dialog);
  std::vector<platform::WindowFacts> _laser_dialogs(pid_t target_pid);
  platform::WindowId get_import_processing_dialog(pid_t target_pid);
  platform::WindowId get_import_dialog(pid_t target_pid);
  void set_filename_and_open(platform::WindowId dialog);
  platform::WindowId wait_for_import_dialog(pid_t target_pid, double timeout = 10.0);
  bool wait_for_dialog_to_close(platform::WindowId dialog, double timeout = 20.0);
  bool wait_for_import_processing_to_finish(pid_t target_pid, double timeout = 60.0);
  bool open_and_complete_import(platform::WindowId hwnd);

  const std::string& target_name() const { return target_name_; }
  const std::string& dxf_path() const { return dxf_path_; }

 private:
  // Sends keys only while the active window belongs to the laser program's process; otherwise nothing is
  // sent and the focus failure is thrown.
  void send_keys_to_laser(const std::string& keys);
  double now();
  void sleep(double seconds);

  std::string dxf_path_;
  std::string dxf_name_;
  bool rdworks_ = false;
  std::string target_name_;
  std::string exe_path_;
  std::string configured_exe_norm_;
  std::string configured_exe_name_;
  std::string configured_exe_real_;
  bool matched_by_name_only_ = false;
  LaserProgressCallback progress_;
  LaserDesktop desktop_;
  platform::WindowSystem& ws_;
  pid_t laser_pid_ = 0;
};

// Lower-cased, "." and ".." resolved, repeated separators collapsed.
std::string _normalise_exe_path(const std::string& path);

}  // namespace movra::client
