#pragma once
// The viewer's window: follows one nesting job on the service. It reads the prepared SVG into a sheet and
// parts, lays out its bands and panels, settles the parts' holes and hands the job to the remote controller,
// started 150 ms after the event loop runs. Tk thread only, except the fields marked for the controller's
// status thread and the local run's queue and cancel flag. Local nesting is refused: its run
// (local_nesting_run.cpp) is reached by no control, and the product's engine refuses.
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/nesting_settings.hpp"
#include "geometry/hole_classifier.hpp"
#include "geometry/shape.hpp"
#include "instrumentation/performance_monitor.hpp"
#include "tk/app.hpp"
#include "tk/widget.hpp"
#include "viewer/job_route.hpp"
#include "viewer/live_view.hpp"
#include "viewer/local_nesting_run.hpp"
#include "viewer/multi_sheet_ui_model.hpp"
#include "viewer/viewer_palette.hpp"

namespace movra::viewer {

// ---- sizes, timing and preview constants (colours in viewer_palette.hpp) ----
inline constexpr int WINDOW_WIDTH = 1680;
inline constexpr int WINDOW_HEIGHT = 930;
// Room the window leaves on a smaller screen for the window manager's frame, title bar and panels.
inline constexpr int SCREEN_MARGIN_X = 16;
inline constexpr int SCREEN_MARGIN_Y = 64;
inline constexpr int MIN_WINDOW_WIDTH = 1180;
inline constexpr int MIN_WINDOW_HEIGHT = 720;
// How far each viewer opened beside another steps from it; the others are found by their title.
inline constexpr int VIEWER_CASCADE_STEP = 32;
inline constexpr const char* kViewerTitle = "Movra \u2014 Zudi Doda";
inline constexpr int LEFT_PANEL_WIDTH = 340;
inline constexpr int HISTORY_PANEL_WIDTH = 390;
// A Best Nests card's title wraps here, leaving the rest of its row to the usage.
inline constexpr int HISTORY_CARD_TITLE_WRAP = 170;
inline constexpr int MAIN_PADDING = 34;

inline constexpr int POLL_INTERVAL_MS = 35;
inline constexpr int MAX_EVENTS_PER_TICK = 50;
inline constexpr int LOCAL_RUN_FORCE_CANCEL_GRACE_MS = 3000;

inline constexpr double PREVIEW_ZOOM_MIN = 1.0;
inline constexpr double PREVIEW_ZOOM_MAX = 24.0;
inline constexpr double PREVIEW_ZOOM_STEP = 1.2;
inline constexpr double PREVIEW_FINE_ZOOM_STEP = 1.05;
inline constexpr int PREVIEW_CTRL_MASK = 4;

// Display labels of the SETTINGS and summary cards.
// The fill direction as the settings panel shows it.
std::string fill_direction_label(geometry::FillDirection direction);
std::string common_line_mode_label(bool part_in_part_enabled, bool common_line_enabled);

class ViewerWindow;
struct RunState;  // local_nesting_events.hpp
struct Effect;

// Sheet millimetres to canvas pixels: (offset_x + x * scale, offset_y + y * scale), y not mirrored.
struct ViewTransform {
  double scale = 1.0;
  double offset_x = 0.0;
  double offset_y = 0.0;
};

// The widgets of one Best Nests card that the in-place refresh rewrites.
struct HistoryCardRefs {
  tk::Widget outer, title, usage, stats;
  std::vector<tk::Canvas> canvases;  // one per shown sheet, at most four
  std::optional<tk::Widget> plus;    // "+N" for the sheets not shown
};

// The remote job controller as the window reaches it; the full controller implements it.
class RemoteJobController {
 public:
  virtual ~RemoteJobController() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void request_rerun() = 0;
  virtual void request_cancel() = 0;
  virtual bool confirm_close() = 0;
  // What the viewer's close asks: the job reached its end, and its result is shown.
  virtual bool job_is_terminal() const { return false; }
  virtual bool job_result_hydrated() const { return false; }
};
using RemoteControllerFactory =
    std::function<std::unique_ptr<RemoteJobController>(ViewerWindow& window, const nlohmann::json& session)>;

// Stands in for the remote controller until it is built: records what the window asks, drives nothing.
class PendingRemoteController : public RemoteJobController {
 public:
  void start() override { ++start_calls; }
  void stop() override { ++stop_calls; }
  void request_rerun() override { ++rerun_calls; }
  void request_cancel() override { ++cancel_calls; }
  bool confirm_close() override {
    ++confirm_close_calls;
    return true;
  }
  int start_calls = 0, stop_calls = 0, rerun_calls = 0, cancel_calls = 0, confirm_close_calls = 0;
};

struct ViewerWindowOptions {
  std::string svg_file;          // required
  std::string output_directory;  // required
  std::string output_basename = "output";
  std::optional<nlohmann::json> remote_session;  // none: no server job attached

  tk::App* app = nullptr;                      // the process's Tk app; null: the window makes it
  RemoteControllerFactory controller_factory;  // empty: PendingRemoteController
  std::function<double()> monotonic_clock;     // seconds; empty: steady_clock
  // Opens a folder in the file manager; returns the exit status, throws when it cannot start.
  // Empty: platform::run_process({"xdg-open", folder}).
  std::function<int(const std::vector<std::string>& argv)> open_folder_runner;

  // The local run's seams. Empty: the refusing engine, the bridge switch of this build (off) and the
  // snapshot reader's own sleep.
  std::shared_ptr<LocalNestingEngine> local_engine;
  std::function<bool()> worker_bridge_enabled;
  std::function<void(double seconds)> snapshot_sleep;
};

// A value of the monotonic clock or none, replaced whole from any thread.
class AtomicSeconds {
 public:
  void store(std::optional<double> v) { value_.store(v ? *v : std::nan("")); }
  std::optional<double> load() const {
    const double v = value_.load();
    return std::isnan(v) ? std::nullopt : std::optional<double>(v);
  }

 private:
  std::atomic<double> value_{std::nan("")};
};

class ViewerWindow {
 public:
  // Fails with std::runtime_error before any Tk root exists when the SVG has fewer than two shapes.
  ViewerWindow(geometry::Settings settings, ViewerWindowOptions options);
  ~ViewerWindow();
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;

  // Runs the event loop until the root is destroyed.
  void run();

  // Buttons and the close request.
  void start_search();
  void cancel_search();
  void update_elapsed_label();
  // Packs the cancel button back in its place, or takes it out of the header.
  void show_cancel_button(bool shown);
  void close_window();
  // Destroys the root (and, for a window that made the process's app, its main window).
  void destroy_root();
  double now() const;

  // What the remote controller refreshes: the switches, the route, the holes and the views.
  void sync_common_line_control();
  void refresh_job_route_view();
  geometry::Settings active_settings() const;
  bool review_holes(bool force);
  void refresh_all_views();
  void refresh_header_and_stats();
  void refresh_sheet_tabs();
  void refresh_sheet_strip();
  // Live snapshots: rewrites the cards and the strip in place while their structure still fits the model.
  void refresh_live_card_contents();
  void reset_preview_view_state(bool persist = true);
  void redraw();
  // Held shared while the snapshot factory copies a part; whoever changes contour roles holds it exclusively.
  std::shared_mutex& parts_guard() const { return *parts_guard_; }

  // ---- fields, in the order the constructor sets them ----
  geometry::Settings settings;
  std::optional<nlohmann::json> remote_session;
  bool remote_mode = false;
  // Stopped and dropped first when the window goes: its workers write into the members below.
  std::unique_ptr<RemoteJobController> remote_controller;
  // Told on the Tk thread once a rerun has switched the window to its new job (the viewer's files follow it).
  std::function<void(const std::string& job_id)> on_job_switched;
  std::string svg_file;
  std::string output_directory;
  std::string output_basename;
  std::shared_ptr<instrumentation::PerformanceReport> performance_report;
  std::unique_ptr<JobRouteContext> job_route;
  std::shared_ptr<geometry::Shape> sheet;
  std::vector<geometry::Shape>& parts() { return *parts_store_; }
  tk::App* app = nullptr;
  tk::Toplevel root;
  bool quick_nest_enabled = false;
  tk::Variable part_in_part_var;
  tk::Variable common_line_var;
  bool active_part_in_part = false;
  bool active_common_line = false;
  std::atomic<bool> running{false};
  std::unique_ptr<LiveSnapshotViewFactory> live_snapshot_factory;
  LocalRun local_run;  // the local run's state (local_nesting_run.hpp); the controller's snapshots use it too
  AtomicSeconds search_started_at;
  long long completed_plans = 0;
  std::shared_ptr<LiveGenomeEvaluation> live_best;
  std::vector<LiveHistoryItem> live_history_items;
  std::shared_ptr<LiveSearchResult> final_result;
  std::shared_ptr<const WorkerExportBundle> last_export_bundle;
  std::vector<geometry::HoleClassificationReport> hole_reports;
  std::optional<std::filesystem::path> hole_override_path;
  std::unique_ptr<MultiSheetUIModel> model;
  std::vector<tk::Widget> sheet_tab_buttons;
  std::vector<tk::Widget> sheet_thumbnail_widgets;
  tk::Variable preview_zoom_var;
  tk::Variable preview_reset_on_sheet_change_var;

  // Widgets of the header, action bar and left panel.
  tk::Widget toolbar, action_bar, content, left_panel;
  tk::Widget status_label, elapsed_label, cancel_button, progress_bar, progress_label;
  tk::Widget export_sheet_button, export_all_button, open_output_button, restart_button, review_holes_button;
  tk::Widget total_stats_label, current_sheet_stats_label, common_line_stats_label, job_route_stats_label;
  tk::Widget settings_stats_label, part_in_part_checkbox, common_line_checkbox;
  // The left column's cards scroll in left_canvas under its heading.
  tk::Canvas left_canvas;
  tk::Widget left_scrollbar, left_body;
  long long left_window = 0;
  // Widgets of the centre and history panels.
  tk::Widget selected_nest_label, show_current_best_button, preview_zoom_label, sheet_strip_caption;
  tk::Canvas preview_canvas;
  tk::Widget previous_button, sheet_title_label, next_button;
  tk::Widget history_panel, history_list;

  // ===================== Internal: the window's steps, for this module and its tests =====================

  void _open_output_folder();
  long long _maximum_plan_count() const;
  long long _classify_holes();
  // The result views' methods (filled in by the nest results).
  void _export_current_sheet();
  void _export_selected_nest();
  void _show_current_best();
  void _previous_sheet();
  void _next_sheet();
  void _refresh_history_panel();
  void _zoom_preview_in();
  void _fit_preview();
  // Preview view: the canvas's size, the transform, saved views per (nest, sheet), anchored zoom.
  std::pair<double, double> _canvas_size(const tk::Canvas& canvas) const;
  void _store_preview_view_state(const std::optional<std::string>& context_key = std::nullopt);
  ViewTransform _preview_transform();
  bool _set_preview_zoom(double requested_zoom, std::optional<double> anchor_x = std::nullopt,
                         std::optional<double> anchor_y = std::nullopt);
  static std::string _zoom_text(double zoom);
  std::string _base_settings_text() const;
  void _export_record(const NestViewRecord& record);
  void _draw_sheet_thumbnail(const tk::Canvas& canvas, const DisplayMultiSheetSearchResult& result,
                             const DisplaySheetNestResult& sheet_result);
  static std::vector<double> _contour_screen_points(const geometry::Polygon& points, double scale, double offset_x,
                                                    double offset_y, double dx = 0.0, double dy = 0.0);
  static void _bind_recursive(const tk::Widget& widget, const std::string& sequence, const tk::BindFn& callback);

  // The local run (local_nesting_run.cpp) as its tests drive it: start, poll, events, snapshots and the forced stop.
  void _legacy_local_start_search_disabled();
  void _poll_progress();
  void _poll_local_run();
  void _handle_progress_event(const ProgressEvent& event);
  void _handle_local_run_progress(const nlohmann::json& payload);
  bool _apply_local_run_snapshot(const nlohmann::json& payload, bool final_snapshot = false);
  void _force_cancel_local_run(const std::shared_ptr<LiveWorkerSession>& session);
  std::string _poll_timer;
  // Ids of the timers this window asked for, cancelled when it goes.
  std::vector<std::string> _pending_timers;

  // Sheet index -> the strip card's thumbnail canvas and caption label.
  std::map<int, std::pair<tk::Canvas, tk::Widget>> _live_sheet_thumbnail_refs;
  std::map<NestKey, HistoryCardRefs> _live_history_card_refs;
  std::optional<std::string> _live_card_content_signature;
  double _preview_zoom = PREVIEW_ZOOM_MIN;
  // Smaller sheet thumbnails in a window made shorter than its own height, so the preview keeps some room.
  bool _compact_thumbnails = false;
  double _preview_center_x = 0.0;
  double _preview_center_y = 0.0;
  bool _preview_space_pressed = false;
  bool _preview_drag_active = false;
  std::optional<int> _preview_drag_button;

 private:
  // Steps 6 to 18 of the construction, once the shapes are read and the root exists.
  void _construct_from_root();
  // Layout.
  void _build_ui();
  tk::Widget _make_action_button(const tk::Widget& parent, const std::string& title, const std::string& subtitle,
                                 std::function<void()> command);
  // A left-panel card in a border of `color`: its body and its value label. The title takes `title_color`
  // (empty: `color`).
  std::pair<tk::Widget, tk::Widget> _make_summary_card(const std::string& title, const std::string& color,
                                                       const std::string& title_color = "", int value_bottom_pad = 9);
  void _build_left_panel();
  void _build_center_panel();
  void _build_history_panel();
  // The Tcl font description of a family, a size in points and a weight.
  tk::Arg _font(const char* family, int points, bool bold = false) const;
  // Switches.
  void _part_in_part_changed();
  void _common_line_changed();
  // Preview view.
  ViewTransform _transform_for_canvas(const tk::Canvas& canvas, double padding) const;
  double _preview_padding() const;
  std::optional<std::pair<int, int>> _newest_viewer_position() const;
  std::string _current_preview_context_key() const;
  void _ensure_preview_sheet_context();
  void _zoom_preview_out();
  // Tabs, strip, navigation and the Best Nests cards' menu.
  void _select_record(const NestKey& key);
  void _select_sheet(int index);
  void _show_history_menu(const tk::Event& event, const NestViewRecord& record);
  std::string _live_card_signature() const;
  // The current-best rule of both exports: false (after its box) when the selected nest may not be exported.
  bool _export_allowed();
  // Asks once before sheet files that exist (or links of their names) are replaced; true when none exist or Yes.
  bool _confirm_sheet_replacement(const std::vector<std::filesystem::path>& targets);
  // Drawing.
  void _draw_shape(const tk::Canvas& canvas, const geometry::Shape& shape, double scale, double offset_x,
                   double offset_y, const std::string& color, double dx = 0.0, double dy = 0.0, int width = 1,
                   const std::string& fill = "");
  // Pointer and keys: the preview's bindings come from one table (viewer_window_preview.cpp).
  void _bind_preview();
  tk::Flow _preview_mouse_wheel(const tk::Event& event);
  tk::Flow _preview_linux_wheel_up(const tk::Event& event);
  tk::Flow _preview_linux_wheel_down(const tk::Event& event);
  tk::Flow _preview_double_click_fit(const tk::Event& event);
  tk::Flow _preview_drag_start_left(const tk::Event& event);
  tk::Flow _preview_drag_start_middle(const tk::Event& event);
  tk::Flow _preview_drag_motion(const tk::Event& event);
  tk::Flow _preview_drag_end_left(const tk::Event& event);
  tk::Flow _preview_drag_end_middle(const tk::Event& event);
  tk::Flow _preview_space_press(const tk::Event& event);
  tk::Flow _preview_space_release(const tk::Event& event);
  double _preview_zoom_step_for_event(const tk::Event& event) const;
  void _update_preview_cursor();
  tk::Flow _preview_drag_start(const tk::Event& event, int button);
  tk::Flow _preview_drag_end(int button);
  void _tab_frame_configured(const tk::Event& event);
  void _sheet_strip_configured(const tk::Event& event);
  void _left_column_configured();
  void _history_frame_configured(const tk::Event& event);
  void _history_canvas_configured(const tk::Event& event);

  // The local run's own steps (local_nesting_run.cpp).
  void _refine_job_route(const geometry::Settings& active);
  std::shared_ptr<instrumentation::PerformanceReport> _start_performance_report(const geometry::Settings& active);
  void _search_worker(geometry::Settings active);
  void _cancel_local_run();
  void _finish_search_controls();
  void _handle_local_run_event(const nlohmann::json& event);
  void _finish_local_run(const ProgressEvent& event);
  // What the event tables read of the window, and the carrying out of their steps.
  RunState _run_state() const;
  void _apply_effect(const Effect& effect, const ProgressEvent* event);
  LocalNestingEngine& _engine();
  // Stops the local run when the window goes: the flag, the pending poll and the engine thread.
  void _stop_local_run();

  // The preview's saved views and drag.
  std::optional<std::string> _preview_context_key;
  std::map<std::string, std::array<double, 3>> _preview_view_states;
  double _preview_drag_last_x = 0.0;
  double _preview_drag_last_y = 0.0;

  // Widgets only the layout and the views reach.
  tk::Widget center_panel;
  tk::Widget preview_zoom_out_button, preview_zoom_in_button, preview_zoom_fit_button;
  tk::Widget preview_reset_on_sheet_change_button;
  std::vector<tk::Widget> history_card_frames;
  tk::Canvas tab_canvas;
  tk::Widget tab_scrollbar, tab_inner;
  long long tab_window = 0;
  tk::Canvas sheet_strip_canvas;
  tk::Widget sheet_strip_scrollbar, sheet_strip_inner;
  long long sheet_strip_window = 0;
  tk::Widget history_scrollbar;
  tk::Canvas history_canvas;
  long long history_window = 0;

  ViewerWindowOptions options_;
  std::unique_ptr<tk::App> own_app_;
  std::shared_ptr<std::vector<geometry::Shape>> parts_store_;
  std::shared_ptr<std::shared_mutex> parts_guard_;
  std::vector<std::thread> opener_threads_;
};

// ===================== Internal: the exports' helpers, for this module and its tests =====================

// The base of exported sheet file names as the user typed it, with what a file system cannot take replaced by
// "_", at most `max_bytes` long; "output" when nothing is left.
std::string _export_safe_base(const std::string& base_name, size_t max_bytes = 240);

}  // namespace movra::viewer
