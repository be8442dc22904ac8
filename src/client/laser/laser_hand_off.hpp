#pragma once
// TO RD WORKS and TO LIGHTBURN: the press (Tk thread) captures the row and its exact size and starts one
// daemon worker, which converts the row, makes the DXF's size exact, keeps the output copy and runs the
// verified import. The worker reaches widgets only through tk::App::post, in the order it posts.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "client/convert/working_raster.hpp"
#include "client/laser/verified_import.hpp"
#include "client/window/client_hooks.hpp"
#include "client/window/laser_program.hpp"

namespace movra::client {

class ClientUI;

// The values in which the RDWorks and LightBurn hand-offs differ, beside the program's name and its work
// folder "temp_<key>" below the state folder.
struct LaserTwin {
  LaserProgram target_software;
  std::string button;  // "btn_rd" / "btn_lb"
  std::string idle_text, idle_text_color, idle_border_color;
  std::string progress_title;
  std::string success_text;
  std::string no_selection_message;
  std::string setup_message;
  std::string dialog_title;
};
const LaserTwin& rdworks_twin();
const LaserTwin& lightburn_twin();

void send_to_rdworks(ClientUI& ui);
void send_to_lightburn(ClientUI& ui);

// Fills the shell's laser hooks. Tk thread.
void install_laser_hooks(LaserHooks& hooks);

// ---- internal steps: only this module and its tests call these ----

// The row as the press saw it: a Delete or an undo afterwards changes nothing of what is converted.
struct LaserJob {
  std::string file_path;
  double target_w_mm = 0;
  double target_h_mm = 0;
  int reduction = 0;
  bool raster_dirty = false;
  bool size_of_image = false;  // the size is the whole image's: the drawing keeps the image's scale
  std::optional<std::pair<double, double>> ink_share;  // the drawing's share of that image, when known
  FrozenRasters frozen;                                // the edited raster as the press saw it, when the row has one
  std::string exe_path;
};

// What tests replace; an empty member uses the real one.
struct LaserHandOffEnv {
  // The set-up box and the program chooser (Tk); the chooser answers "" when cancelled.
  std::function<void(const std::string& title, const std::string& message)> showinfo;
  std::function<std::string(const std::string& title)> ask_executable;
  // The error popups (Tk).
  std::function<void(const std::string& title, const std::string& message)> modern_error;
  // Sees every change a hand-off makes to its button: "text=...", "state=...", "text_color=...",
  // "border_color=..." (Tk).
  std::function<void(const std::string& button, const std::string& change)> observe_button;
  // Sees the worker's progress calls: "start:<title>", "step:<n>/<total> <message> | <detail>",
  // "finish:<ok|failed> <message>" (worker thread).
  std::function<void(const std::string& event)> observe_progress;
  // The desktop of the verified import (worker thread).
  std::function<LaserDesktop()> desktop;
  // Runs the whole import instead of verified_import_dxf (worker thread).
  std::function<void(const std::string& dxf, LaserProgram target, const std::string& exe,
                     const LaserProgressCallback& progress)>
      import;
  // The file manager showing the temporary DXF (worker thread).
  std::function<void(const std::string& path)> select_in_file_manager;
  double imported_pause_s = 1.5;
};
LaserHandOffEnv& laser_hand_off_env();

// The press of either button.
void _send_to_laser(ClientUI& ui, const LaserTwin& twin);
// The size for row `selected_index`, stored into the row's "target_w" and "target_h". Tk.
std::pair<double, double> _capture_direct_export_dimensions(ClientUI& ui, int selected_index);
// The worker of either button.
void _worker_laser(ClientUI* ui, const LaserTwin& twin, LaserJob job);

}  // namespace movra::client
