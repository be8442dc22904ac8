#pragma once
// What the shell calls of the other subsystems of the main client. Each member is filled by the
// subsystem that owns the operation (shell/default_hooks); until then a stand-in gives the least the shell
// needs (commands that do nothing, handlers that return the result their binding relies on).
// Every hook runs on the Tk thread and receives the shell, through which it reaches the module-wide
// state and the widgets.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tk/app.hpp"

namespace movra::client {

class ClientUI;

using ShellCommand = std::function<void(ClientUI&)>;
using ShellHandler = std::function<tk::Flow(ClientUI&, const tk::Event&)>;

// Settings and service account; filled by default_client_hooks() itself, straight to account/.
struct SettingsHooks {
  ShellCommand load_or_ask_api_key;
  ShellCommand load_saved_settings;
  ShellCommand set_license_key;
  ShellCommand check_subscription;
  ShellCommand get_output_folder;
  ShellCommand refresh_output_folder_button;
  ShellCommand set_output_folder;
  ShellCommand open_material_presets_ui;
  ShellCommand open_vizadazu_settings_ui;
  ShellCommand update_selected_material_display;
};

// File state and quotes; filled by default_client_hooks() itself, straight to filestate/ and convert/.
struct FileStateHooks {
  // The quote entries and the aspect lock are wired by the file-state subsystem itself.
  std::function<void(ClientUI&, const std::string& path)> get_file_state;
  ShellCommand update_entire_queue_price;
};

// Work queue; filled by install_queue_hooks (queue/queue_hooks).
struct QueueHooks {
  // Builds the queue list widget inside `parent` and returns its Tk path (the ThumbnailQueue).
  std::function<std::string(ClientUI&, const std::string& parent)> make_queue_list;
  ShellCommand load_files;
  ShellCommand load_folder;
  ShellCommand grab_from_photoshop;
  ShellHandler paste_action;  // "break"
  std::function<void(ClientUI&, const std::vector<std::string>& files)> handle_drop;
  ShellHandler on_file_select;
  ShellCommand update_file_list;
  // One queue history entry for the operation about to change the queue.
  ShellCommand save_history;
  // The list's own keys and clicks: select all, keyboard focus and the selection it moves, copy, removal,
  // the right-click menu and its "Remove Preset".
  ShellHandler select_all_queue;  // "break"
  ShellHandler _focus_queue_for_keyboard;
  ShellHandler _track_queue_keyboard_selection;
  ShellHandler copy_file;             // "break"
  ShellHandler remove_selected_file;  // "break"
  ShellCommand remove_preset_from_selected;
  ShellHandler show_context_menu;
};

// Conversion requests; filled by install_conversion_hooks (convert/batch_convert).
struct ConversionHooks {
  ShellCommand run_selected_process;
  ShellCommand run_batch_process;
  ShellCommand run_batch_and_zip;
};

// Preview canvases; filled by install_preview_hooks (preview/preview_canvases), the live sheet by
// install_multiply_hooks (multiply/multiply_dialog).
struct PreviewHooks {
  ShellCommand fit_both_previews;
  ShellHandler do_zoom_source;  // "break"
  ShellHandler do_zoom;
  ShellHandler start_pan;
  ShellHandler do_pan;
  std::function<void(ClientUI&, double value)> on_slider_drag;
  ShellHandler on_slider_release;
  ShellCommand refresh_source_canvas;
  ShellCommand refresh_vector_canvas;
  // A new working raster or row: the reduced grid from `value`, then the source redraw.
  std::function<void(ClientUI&, double value)> update_source_preview_image;
  ShellCommand update_vector_trace_preview;
  // The Multiply sheet in place of the single item while its live preview is on (canvas already cleared).
  std::function<void(ClientUI&, const nlohmann::json& vectors, const std::string& path,
                     const nlohmann::json& tessellation_state)>
      draw_multiply_live_sheet_preview;
};

// Laser hand-off; filled by install_laser_hooks (laser/laser_hand_off).
struct LaserHooks {
  ShellCommand send_to_rdworks;
  ShellCommand send_to_lightburn;
};

// Brush and undo; filled by install_brush_hooks (brush/brush_tool).
struct BrushUndoHooks {
  ShellHandler undo;  // "break"
  ShellHandler redo;  // "break"
  std::function<void(ClientUI&, const std::string& value)> toggle_paint_mode;
  std::function<void(ClientUI&, int size)> set_brush_size;
  ShellHandler show_brush_menu;       // the source canvas's right-click menu, in a paint mode
  ShellHandler _queue_undo_shortcut;  // "break" when the undo gives nothing
  ShellHandler _queue_redo_shortcut;
  ShellHandler _source_undo_shortcut;
  ShellHandler _source_redo_shortcut;
  ShellHandler source_mouse_down;
  ShellHandler source_mouse_drag;
  ShellHandler source_mouse_up;
  ShellHandler source_mouse_motion;
  ShellHandler source_mouse_enter;
  ShellHandler source_mouse_leave;
  // The brush outline again over a source canvas the previews have just redrawn.
  ShellCommand redraw_source_brush_cursor;
};

// TRUE-SHAPE, Zudi Doda resume and the job inbox; filled by install_true_shape_hooks (trueshape/true_shape); the
// Multiply dialog by install_multiply_hooks (multiply/multiply_dialog).
struct NestingHooks {
  ShellCommand open_true_shape_router;
  ShellCommand open_production_array_ui;
  ShellCommand offer_resume_active_job;
  ShellCommand open_job_inbox;
};

struct ClientHooks {
  SettingsHooks settings;
  FileStateHooks file_state;
  QueueHooks queue;
  ConversionHooks conversion;
  PreviewHooks previews;
  LaserHooks laser;
  BrushUndoHooks brush;
  NestingHooks nesting;
};

}  // namespace movra::client
