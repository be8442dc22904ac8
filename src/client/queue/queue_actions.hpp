#pragma once
// The queue's own actions on its list: select all, the keyboard focus and the selection it moves, copy with its
// clipboard marker, removal, the removal of presets and the right-click menu. Each records one queue history
// entry when it changes the queue. Tk thread only.
#include <string>
#include <vector>

#include "tk/app.hpp"

namespace movra::client {

class ClientUI;

inline constexpr const char* PASTE_BUSY_TEXT = "\u23f3 FINISHING QUEUE PASTE...";

tk::Flow select_all_queue(ClientUI& ui);
tk::Flow copy_file(ClientUI& ui);
tk::Flow remove_selected_file(ClientUI& ui);
void remove_preset_from_selected(ClientUI& ui);
void show_context_menu(ClientUI& ui, const tk::Event& event);
// The marker text for the copied paths, in row order.
std::string queue_copy_marker(const std::vector<std::string>& paths);

// ---- internal steps: only this module and its tests call these ----
tk::Flow _focus_queue_for_keyboard(ClientUI& ui, const tk::Event* event);
tk::Flow _track_queue_keyboard_selection(ClientUI& ui, const tk::Event& event);

}  // namespace movra::client
