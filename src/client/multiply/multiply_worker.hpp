#pragma once
// The Multiply production-sheet run: uploads the row's image with the dialog's 24 values to "/convert_array",
// refuses a sheet made by another exporter than the one asked for, stores the DXF byte for byte, keeps a copy
// in the output folder and imports it into the chosen laser program under the laser progress window.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/window/laser_program.hpp"

namespace movra::client {

class ClientUI;

// The 24 values of a run, in the order the dialog hands them over.
struct ArrayRunValues {
  std::string file_path;
  long long qty = 0;
  double w = 0, h = 0, gap = 0, item_w = 0, item_h = 0;
  bool use_hex = false;
  LaserProgram target_software = LaserProgram::rdworks;
  bool make_pair = false;
  std::string pair_placement = "Left";
  std::string pair_type;
  double pair_rot = 0;
  std::string pair_shift_x, next_block_shift_x, row_shift_x, row_shift_y, next_block_drop_y;
  double row_rot = 0;
  bool repeat_pair_as_block = false;
  std::string main_type;
  double main_rot = 0;
  bool treat_pair_as_one = false;
  std::string full_pair_shift_x;
};

// The worker's body; runs on its own thread, reaches widgets only through the Tk thread.
void _worker_array_to_laser(ClientUI& ui, ArrayRunValues v);

// What the run needs of the laser hand-off and the popups; tests replace them.
struct MultiplyWorkerHooks {
  // The output-folder copy "<stem>_production_sheet.dxf" (numbered, never overwriting), or nullopt with the
  // reason in `why`.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& master, const std::string& file_path,
                                                     const std::string& kind, std::string* why)>
      save_copy;
  // Returns on a confirmed import; throws with the reason otherwise.
  std::function<void(const std::filesystem::path& master, LaserProgram target_software, const std::string& exe_path,
                     const std::function<void(double, double, const std::string&, const std::string&)>& progress)>
      verified_import;
  // A popup on the Tk thread (default: the main client's error window).
  std::function<void(ClientUI& ui, const std::string& title, const std::string& message)> show_error;
  // The dialog again with the run's values, after the service answered with a failure (Tk thread).
  std::function<void(ClientUI& ui, const ArrayRunValues& values)> reopen_dialog;
  double imported_pause_s = 1.5;
};
MultiplyWorkerHooks& multiply_worker_hooks();

// ---- internal steps, used by the worker and its tests ----------------------------------------------------

struct ArrayLayoutMode {
  std::string sent;      // "layout_mode"
  std::string expected;  // the echo the reply must carry
};
ArrayLayoutMode _array_layout_mode(bool repeat_pair_as_block, bool treat_pair_as_one);

// The 24 form fields, in order, as (name, text).
std::vector<std::pair<std::string, std::string>> _array_form_fields(const ArrayRunValues& v, int reduction);

// The refusal text of a reply other than 200.
std::string _array_refusal_message(long status, const std::string& body);

}  // namespace movra::client
