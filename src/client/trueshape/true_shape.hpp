#pragma once
// The TRUE-SHAPE flow of the main window: up to three chained choices (laser program, nesting engine, job
// scope), then one modal input dialog whose start hands fixed values to the Simple Nest or the Zudi Doda
// worker on a daemon thread. Everything here runs on the Tk thread.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/account/vizadazu_settings.hpp"
#include "client/convert/working_raster.hpp"
#include "client/window/laser_program.hpp"

namespace movra::client {

class ClientUI;
struct NestingHooks;

// The engine the flow starts: Simple Nest asks the service for finished sheets, Zudi Doda runs a job there.
enum class NestingEngine { simple_nest, zudi_doda };
// What one job nests: the active row, or every row of the queue.
enum class JobScope { single, queue };

// Their texts: "simple" / "true" (as the engine popup has always named them), "single" / "queue" (the input
// dialog's title shows the scope's in capitals).
inline std::string nesting_engine_key(NestingEngine engine) {
  return engine == NestingEngine::zudi_doda ? "true" : "simple";
}
inline std::string job_scope_key(JobScope scope) { return scope == JobScope::queue ? "queue" : "single"; }

// What the Simple Nest worker receives (all fixed on the Tk thread).
struct SimpleNestStart {
  JobScope scope = JobScope::single;
  int qty = 1;
  double sheet_w = 0, sheet_h = 0;
  double safety_gap_mm = 0;  // the dialog's gap: posted as "margin_mm", the engine's safety_gap_mm
  double item_w = 0;
  LaserProgram target_software = LaserProgram::rdworks;
  // The rows the dialog named (the active row, or the queue in order) and their edited rasters, so the
  // worker reads no widget and copies no raster the brush may be painting.
  std::vector<std::string> target_paths;
  FrozenRasters frozen_rasters;
};

// What the Zudi Doda submission worker receives; nothing of it is shared with the widgets afterwards.
struct ZudiDodaStart {
  std::vector<std::string> target_paths;
  double sheet_w = 0, sheet_h = 0, item_w = 0;
  LaserProgram target_software = LaserProgram::rdworks;
  ZudiDodaSettings settings_for_job;
  std::string project_path;
  FrozenRasters frozen_rasters;
};

// The neighbours the flow reaches; the defaults are the client's own, tests replace single members.
struct TrueShapeEnv {
  std::function<std::vector<std::string>()> selected_files;
  std::function<std::optional<std::string>()> current_queue_path;
  std::function<std::optional<std::string>()> rdworks_path;
  std::function<std::optional<std::string>()> lightburn_path;
  // The W(mm) / H(mm) quote entry text by axis "w" / "h"; throws when the entry cannot be read.
  std::function<std::string(const std::string& axis)> entry_text;
  std::function<ZudiDodaSettings()> saved_nesting_settings;
  std::function<std::string()> ensure_project_path;  // "" when the user gave none
  std::function<FrozenRasters(const std::vector<std::string>&)> freeze_dirty_working_rasters;
  std::function<void(const std::string& path, double target_w)> store_target_w;
  std::function<void(const std::string& path, double target_h)> store_target_h;
  // Boxes; each returns when closed.
  std::function<void(const std::string& title, const std::string& message)> show_modern_error;
  std::function<void(const std::string& title, const std::string& message)> showinfo;
  std::function<void(const std::string& parent, const std::string& title, const std::string& message)> showerror;
  // Each starts one daemon thread running the worker and returns at once.
  std::function<void(ClientUI&, SimpleNestStart)> start_simple_nest;
  std::function<void(ClientUI&, ZudiDodaStart)> start_zudi_doda;
};

// The process-wide seams; set on the Tk thread before the first click.
TrueShapeEnv& true_shape_env();

// The TRUE-SHAPE button: text, state, and the text colour when given. Tk thread.
void set_true_shape_button(ClientUI& ui, const std::string& text, bool enabled,
                           const std::optional<std::string>& text_color = std::nullopt);

// The command of the TRUE-SHAPE toolbar button.
void open_true_shape_router(ClientUI& ui);

// The input dialog for one job.
void open_true_shape_inputs(ClientUI& ui, JobScope scope, LaserProgram target_software, NestingEngine engine);

// Nesting never runs on the user's machine: every call fails, whatever it is given.
[[noreturn]] void _refuse_local_nesting();
template <class... Args>
[[noreturn]] void _worker_prepare_and_launch_local_zudi_doda(Args&&...) {
  _refuse_local_nesting();
}

// Fills the TRUE-SHAPE and JOBS hooks of the shell.
void install_true_shape_hooks(NestingHooks& h);

// ---- internal steps: only this module and its tests call these ----
void ask_nesting_engine(ClientUI& ui, LaserProgram target_software);
void ask_scope(ClientUI& ui, LaserProgram target_software, NestingEngine engine);
// "+left+top" that centres a popup (half sizes dx, dy) over a window at (x, y) of w by h.
std::string _centred_position(int x, int y, int w, int h, int dx, int dy);
// A decimal floating-point number with blanks around it allowed; nullopt for any other text.
std::optional<double> _parse_decimal(const std::string& text);
// A laser path counts when set, not empty and naming something on disk.
bool _laser_configured(const std::optional<std::string>& path);
// The three summary lines of the frozen nesting settings.
std::string _settings_summary(const ZudiDodaSettings& settings);
// A setting as Python would print it (4, 0.0, text as it is).
std::string _setting_text(const nlohmann::ordered_json& value);

}  // namespace movra::client
