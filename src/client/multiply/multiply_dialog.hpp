#pragma once
// The Multiply dialog ("🏭 Advanced Auto-Array"): its fields publish a live production sheet on the Vector
// Matrix canvas on every edit, and its run button hands the 24 run values to the production-sheet worker on a
// thread of its own. Tk thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/multiply/multiply_worker.hpp"
#include "geometry/multiply_sheet_layout.hpp"
#include "tk/themed.hpp"

namespace movra::client {

class ClientUI;
struct ClientHooks;

// Why the entries cannot run, in the run's popup and on the live sheet alike. The bounds are the ones
// "/convert_array" enforces (the layout's), so the dialog refuses what the service would.
static_assert(geometry::multiply::MAX_LAYOUT_COPIES == 10'000 && geometry::multiply::MAX_SIZE_MM == 100'000.0,
              "the refusal texts below name the bounds");
inline constexpr const char* MULTIPLY_INVALID_QUANTITY_TEXT = "Please enter a quantity from 1 to 10000.";
inline constexpr const char* MULTIPLY_INVALID_SIZE_TEXT = "Item and sheet sizes must be from 0.001 to 100000 mm.";
inline constexpr const char* MULTIPLY_INVALID_GAP_TEXT = "The gap must be from 0 to 100000 mm.";
// An entry that reads as no number, named by its field's caption ("Sheet Width (mm)").
std::string _multiply_not_a_number_text(const std::string& caption);
// A shift past geometry::multiply::MAX_SHIFT_MM, named by its field's caption ("Full Pair Shift (X)").
std::string _multiply_shift_too_long_text(const std::string& caption);

// Runs on the worker's own thread.
using ArrayWorker = std::function<void(ClientUI&, ArrayRunValues)>;

// MULTIPLY: refuses with a popup when no row is selected or no item height is known yet, else opens the
// dialog for the last selected row and returns at once. Null when refused.
struct MultiplyDialog;
std::shared_ptr<MultiplyDialog> open_production_array_ui(ClientUI& ui, ArrayWorker worker = _worker_array_to_laser);
// The dialog again for the run's row, every entry as the run had it: after the service refused the run. Tk.
std::shared_ptr<MultiplyDialog> reopen_production_array_ui(ClientUI& ui, const ArrayRunValues& values,
                                                           ArrayWorker worker = _worker_array_to_laser);

// The MULTIPLY button and the live sheet of refresh_vector_canvas.
void install_multiply_hooks(ClientHooks& hooks);

// A positive finite number read as a number is read from text, else none.
std::optional<double> _positive_finite(const nlohmann::json& value);

// What the dialog shows besides its own window; tests replace them.
struct MultiplyDialogHooks {
  // Tk's error box owned by `parent` ("Invalid Input") and its information box over the main window.
  std::function<void(tk::App& app, const std::string& parent, const std::string& title, const std::string& text)>
      error_box;
  std::function<void(const std::string& title, const std::string& text)> info_box;
};
MultiplyDialogHooks& multiply_dialog_hooks();

// ---- internal steps, used by the dialog and its tests ----------------------------------------------------

struct MultiplyDialog {
  ClientUI& ui;
  ArrayWorker worker;
  std::string file_path, base_name;
  double aspect_ratio = 1.0;
  bool is_updating_popup_dims = false;
  bool popup_lock = true;

  tk::ThemedToplevel popup;
  tk::ThemedEntry ent_item_w, ent_item_h, ent_qty, ent_w, ent_h, ent_gap, ent_main_rot, ent_pair_rot, ent_pair_shift_x,
      ent_full_pair_shift_x, ent_row_shift_x, ent_row_shift_y, ent_block_shift_y, ent_block_shift_x, ent_row_rot;
  tk::ComboBox cmb_main_type, cmb_pair_type, cmb_pair_unit_x, cmb_full_pair_unit_x, cmb_row_unit_x, cmb_row_unit_y,
      cmb_block_unit_y, cmb_block_unit_x;
  tk::CheckBox chk_hex, chk_pair, repeat_pair_as_block_checkbox, treat_pair_as_one_checkbox;
  tk::RoundedButton btn_popup_lock, btn_exec;
  tk::ThemedLabel target_line;

  MultiplyDialog(ClientUI& u, ArrayWorker w) : ui(u), worker(std::move(w)) {}

  void update_live_preview();
  nlohmann::json live_record() const;
  void toggle_popup_lock();
  void on_popup_dim_change(const std::string& axis);
  void on_pair_toggle();
  void update_pair_option_controls();
  void on_repeat_pair_toggle();
  void on_treat_pair_toggle();
  void on_close();
  void execute_array();
  // The run values, or nullopt when a number cannot be read.
  // The run's values read by the run's rules; with `refusal` set to why when they cannot run. The live sheet
  // reads the entries the same way, so what it shows is what the run would send.
  std::optional<ArrayRunValues> read_run_values(std::string* refusal = nullptr) const;
};

// The "Select Laser Software" window; its buttons start the worker. Returns the window's Tk path.
std::string _open_laser_choice(ClientUI& ui, std::function<void(LaserProgram target_software)> start_worker);

// "+x+y" with a negative number after its plus ("+-40+12").
std::string _position_geometry(int x, int y);

}  // namespace movra::client
