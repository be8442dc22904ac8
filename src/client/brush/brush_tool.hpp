#pragma once
// Brush and undo in the main window: the two undo contexts and their dispatch, the per-image brush history,
// the source canvas's right-click menu and black and white painting on the Source Visualizer. Tk thread only.
#include <optional>
#include <string>

#include "client/window/image_history.hpp"
#include "tk/app.hpp"

namespace movra::client {

class ClientUI;
struct ClientHooks;

inline constexpr const char* BRUSH_CURSOR_TAG = "brush_cursor";

// Fills ClientHooks::brush.
void install_brush_hooks(ClientHooks& hooks);
// Tk on X11 pastes on Ctrl+Y in entries; here Ctrl+Y is redo alone. Once, after Tk has started.
void drop_ctrl_y_paste(tk::App& app);

// Undo dispatch: the active history (queue or image) steps back or forward.
ImageEditStack& img_history(ClientUI& ui);
ImageEditStack& img_redo_stack(ClientUI& ui);
tk::Flow undo(ClientUI& ui);
tk::Flow redo(ClientUI& ui);

// The brush menu over the source canvas in a paint mode.
void show_brush_menu(ClientUI& ui, const tk::Event& event);

// Painting.
void toggle_paint_mode(ClientUI& ui, const std::string& value);
void set_brush_size(ClientUI& ui, double size);
void paint_stroke(ClientUI& ui, const tk::Event& event, std::optional<std::pair<double, double>> previous);
void source_mouse_down(ClientUI& ui, const tk::Event& event);
void source_mouse_drag(ClientUI& ui, const tk::Event& event);
void source_mouse_up(ClientUI& ui, const tk::Event& event);

// Also called by queue/queue_refresh: binds the history of the row it loads.
void bind_active_image_history(ClientUI& ui, const std::optional<std::string>& file_path = std::nullopt);
// The two circles at the brush's screen diameter about the pointer (a given x or y becomes the pointer).
// Also called by preview/preview_canvases after every source redraw.
void redraw_source_brush_cursor(ClientUI& ui, std::optional<double> x = std::nullopt,
                                std::optional<double> y = std::nullopt);

// ---------------------------------------------------------------------------------------------------------
// Internal steps (the module and its tests)

void _store_current_image_after_history_change(ClientUI& ui, const std::string& file_path);
void _refresh_active_queue_thumbnail(ClientUI& ui);

}  // namespace movra::client
