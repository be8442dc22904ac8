#pragma once
// The one shared, non-modal progress window of laser hand-offs, sheet jobs and nesting submissions.
// Any thread may call the operations; widget work is posted to the Tk thread in call order.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace movra::tk {
class App;
}

namespace movra::client {

// Texts and fractions, computed on the caller's thread.
double progress_step_fraction(double step, double total);
double progress_ratio_fraction(std::optional<double> ratio);
std::string format_number_as_passed(double v);  // 2 -> "2", 2.5 -> "2.5"
std::string progress_step_text(double step, double total, const std::string& message);
std::string progress_ratio_text(double fraction, const std::string& message);
std::string progress_elapsed_text(double elapsed_seconds);

inline constexpr int LASER_PROGRESS_SUCCESS_CLOSE_MS = 1800;
inline constexpr int LASER_PROGRESS_FAILURE_CLOSE_MS = 4500;
inline constexpr int LASER_PROGRESS_TICK_MS = 250;

// Start-up: binds the window's state to the main window's Tk thread. Before it, the operations do nothing.
// Also called by shell/main_window.
void laser_progress_setup(tk::App& app);

// The one progress window of the long hand-offs (laser, Multiply, Simple Nest, Zudi Doda): opens, steps or
// ratios, and the last word, from any thread.
void laser_progress_start(const std::string& title, std::function<void()> cancel_callback = nullptr);
void laser_progress_update(double step, double total, const std::string& message, const std::string& detail = "");
void laser_progress_update_ratio(std::optional<double> ratio, const std::string& message,
                                 const std::string& detail = "");
void laser_progress_finish(bool success, const std::string& message);

// Shows the file selected in the file manager; every failure is ignored.
void laser_select_file_in_explorer(const std::filesystem::path& file_path);

// ---- internal steps: only this module and its tests call these ----
// Read-back for tests (Tk thread): the current window's path ("" when none) and its texts.
struct LaserProgressSnapshot {
  std::string window;
  bool window_exists = false;
  std::string title, heading, status, status_color, detail, elapsed, cancel_text;
  bool cancel_enabled = false;
  bool has_cancel = false;
  double bar = 0.0;
  int width = 0, height = 0, x = 0, y = 0;
  std::string wm_state;
};
LaserProgressSnapshot _laser_progress_snapshot();

}  // namespace movra::client
