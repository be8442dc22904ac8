#pragma once
// The main client's module-wide state and widgets, and the face of the main window every subsystem calls.
// Everything here runs on the Tk thread except where a member says otherwise. The ClientUI object lives
// until the process ends (workers may still hold it when the window is gone).
#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "client/window/client_hooks.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/image_history.hpp"
#include "client/window/queue_paths.hpp"
#include "tk/app.hpp"
#include "tk/themed.hpp"
#include "tk/widget.hpp"

namespace movra::client {

inline constexpr const char* MAIN_WINDOW_TITLE = "Movra V20";
inline constexpr const char* MAIN_WINDOW_GEOMETRY = "1200x750";
inline constexpr const char* SLIDER_HINT_TEXT = "0% = RAW QUALITY   |   90% = ABSTRACT/SMOOTH";
inline constexpr const char* PRESET_LINE_START =
    "PRESET: NONE  |  MATERIAL: \u2014  |  THICKNESS: \u2014  |  SHEET: \u2014  |  GAP: \u2014";
inline constexpr const char* QUOTE_LINE_START = "CUT LENGTH: 0 mm  |  TIME: 0 min  |  PRICE: \u20b90";
inline constexpr const char* VECTOR_HINT_TEXT =
    "[ CURSOR WHEEL: ZOOM HERE   |   DRAG: PAN   |   FIT BOTH: RESET CURRENT VIEW ]";
inline constexpr const char* VECTOR_STALE_HINT_TEXT =
    "[ PREVIEW NOT UPDATED: THE SERVICE DID NOT ANSWER   |   SHOWING THE LAST GOOD TRACE ]";
inline constexpr const char* NEGATIVE_VECTOR_HINT_TEXT =
    "[ READ AS A NEGATIVE: THE LIGHT SHAPES ARE CUT   |   WHEEL: ZOOM   |   DRAG: PAN ]";
inline constexpr const char* SYNC_RECEIVED_TEXT = "\U0001F4E5 CLOUD SYNC RECEIVED!";
inline constexpr int SYNC_STATUS_RESET_MS = 4000;
inline constexpr int SYNC_PASS_PAUSE_MS = 3000;

// One step of the queue's undo history: what the queue looked like.
struct QueueSnapshot {
  std::vector<std::string> files;
  std::vector<int> selection;
  std::optional<int> focus_index;
  std::optional<int> last_single_index;
  std::optional<std::vector<std::string>> internal_clipboard;
  std::optional<std::string> clipboard_marker;  // the queue marker on the clipboard then
};

// The module-wide state of the main client (not the widgets). Workers never hold references into it:
// what they need is copied when they start; `user_api_key` is read through api_key().
struct ClientState {
  // Version and service address.
  std::string CURRENT_VERSION = "50.0";
  std::string SERVER_URL;

  // State folder, files and job stores (the stores themselves belong to the job subsystems).
  std::filesystem::path CLIENT_STATE_DIR;
  std::string SCREENSHOT_DIR;
  std::string LICENSE_FILE;
  std::string SETTINGS_FILE;
  std::string ACTIVE_JOB_FILE;
  std::string JOB_INDEX_FILE;

  // One submission / resume / monitor at a time; one inbox reopen or rerun at a time (try_lock only).
  std::mutex job_monitor_lock;
  std::mutex job_open_lock;

  // The settings values (custom_output_folder, rdworks_path, lightburn_path, material_presets,
  // vizadazu_settings, vizadazu_project_path, vizadazu_local_fallback) and user_api_key are kept, with
  // their locks, by user_settings and service_key; the per-file records by file_view_state.

  // Queue and per-file state (the records themselves live with the file-state subsystem).
  std::vector<std::string> selected_files;
  std::optional<int> queue_last_single_index;
  std::optional<std::vector<std::string>> internal_clipboard;
  std::optional<nlohmann::json> tessellation_state;

  // Undo and redo. The selected image's brush stacks are the entries of the two maps under
  // `img_history_path` (img_history / img_redo_stack of the original layout).
  std::vector<QueueSnapshot> history;
  std::vector<QueueSnapshot> redo_stack;
  int QUEUE_HISTORY_LIMIT = 100;
  bool queue_history_restoring = false;
  bool queue_bulk_paste_active = false;
  // Brush entries hold only the tiles their stroke changed (client/window/image_history).
  std::map<std::string, ImageEditStack> image_edit_histories;
  std::map<std::string, ImageEditStack> image_edit_redo_stacks;
  std::optional<std::string> img_history_path;
  int IMAGE_HISTORY_LIMIT = 20;
  // The brush stacks follow the row chosen: `path`'s pair, made empty the first time.
  void bind_image_history(const std::string& path) {
    img_history_path = path;
    image_edit_histories[path];
    image_edit_redo_stacks[path];
  }
  std::string active_undo_context = "queue";

  // Working rasters. Workers get immutable snapshots (shared pointers to const) taken on the Tk thread;
  // img_cache itself is guarded by img_cache_mutex.
  std::map<std::string, std::shared_ptr<const cv::Mat>> img_cache;
  // Keys whose entry is only the blank shown for a row without a decodable picture: never uploaded or copied.
  std::set<std::string> img_cache_placeholders;
  mutable std::mutex img_cache_mutex;
  std::shared_ptr<cv::Mat> current_cv_image;
  // The reduced raster by its size alone: only its presence and size are ever read.
  std::optional<cv::Size> current_processed_img;
  std::optional<long long> canvas_image_id;

  // Source Visualizer.
  std::string paint_mode = "PAN";
  int brush_size = 10;
  std::optional<double> last_paint_x, last_paint_y;
  std::optional<double> brush_cursor_x, brush_cursor_y;
  bool brush_cursor_inside = false;
  bool source_zoom_redraw_pending = false;

  // Quote panel.
  bool is_updating_dims = false;
  std::optional<std::string> _preview_resize_job;

  // The queue's paths for a worker: a copy made on the Tk thread.
  std::vector<std::string> selected_files_copy() const;
  QueuePaths selected_files_packed() const;
  // How many such copies the process has made (the pricing's cost is watched by it).
  static long long selected_files_copies_made();
};

// The widgets that other subsystems reach by name.
struct ClientWidgets {
  tk::Toplevel root;
  std::string icon;  // photo name, "" when the icon could not be loaded
  // Toolbar.
  tk::RoundedFrame frame_top;
  tk::RoundedButton btn_add, btn_fold, btn_ps, btn_rd, btn_lb, btn_output_path;
  tk::ThemedLabel lbl_file_count;
  tk::RoundedButton btn_presets, btn_true_shape, btn_array, btn_conv_sel, btn_zip, btn_conv_all, btn_key, btn_job_inbox,
      btn_nesting_settings;
  // Queue column.
  tk::RoundedFrame main_frame, frame_left, list_container;
  std::string list_files;  // Tk path of the queue list
  tk::Menu context_menu, brush_menu;
  // Source Visualizer column.
  tk::RoundedFrame frame_mid, header_mid, preview_container_mid, controls_container;
  tk::Variable reset_source_on_change_var, reset_vector_on_change_var;
  tk::RoundedButton btn_fit_both;
  tk::CheckBox chk_reset_source;
  tk::SegmentedButton btn_mode;
  tk::Canvas canvas_source;
  tk::Slider scale_reduction;
  tk::ThemedLabel lbl_slider_info, lbl_status;
  tk::ThemedLabel lbl_vector_hint;  // under the Vector Matrix: the controls, or that the vectors shown are stale
  // Vector Matrix column.
  tk::RoundedFrame frame_right, header_right, frame_pricing, frame_quote_results;
  tk::CheckBox chk_reset_vector;
  tk::Canvas canvas_vector;
  tk::ThemedLabel lbl_calc_title;
  tk::ThemedEntry entry_width, entry_height, entry_speed, entry_buffer, entry_rate, entry_qty;
  tk::RoundedButton btn_aspect_lock;
  tk::ThemedLabel lbl_material_preset_info, lbl_quote_result, lbl_queue_quote;
};

// The main window as its subsystems see it: the module-wide state, the widgets, the hook tables and the busy
// state. The shell's MainWindow builds it and is the one object of this type; the others take it by reference.
class ClientUI {
 public:
  ClientUI(const ClientUI&) = delete;
  ClientUI& operator=(const ClientUI&) = delete;
  virtual ~ClientUI() = default;

  tk::App& app() { return app_; }
  ClientState& state() { return state_; }
  ClientWidgets& widgets() { return w_; }
  ClientHooks& hooks() { return hooks_; }

  // Busy state: the six busy controls disabled, or back to what they were.
  virtual void toggle_ui_state(bool is_processing) = 0;
  // Sets the status line (text and colour).
  virtual void set_status(const std::string& text, const std::string& color) = 0;
  // Shares the main area's width between the two preview columns again once the loop is idle (after a size
  // change or a longer quote text); several calls make one fit.
  virtual void fit_preview_columns() = 0;

 protected:
  ClientUI(tk::App& app, ClientHooks hooks) : app_(app), hooks_(std::move(hooks)) {}

  tk::App& app_;
  ClientHooks hooks_;
  ClientState state_;
  ClientWidgets w_;
};

// Lets go of both right-click menus' grabs when a menu handler leaves, however it leaves.
struct MenuGrabRelease {
  ClientUI& ui;
  ~MenuGrabRelease() {
    for (tk::Menu* m : {&ui.widgets().context_menu, &ui.widgets().brush_menu}) try {
        if (m->valid()) m->grab_release();
      } catch (...) {}
  }
};

}  // namespace movra::client
