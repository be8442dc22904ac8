#pragma once
// The preset marker of queue rows and the preset info line of the quote panel.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/filestate/file_view_state.hpp"

namespace movra::client {

class ClientUI;

inline constexpr const char* PRESET_MARKER = "  ◆";
inline constexpr const char* NO_PRESET_INFO_LINE =
    "PRESET: NONE  |  MATERIAL: —  |  THICKNESS: —  |  SHEET: —  |  GAP: —";

// The info line for one row's record.
std::string material_info_line(const FileViewFields& state);

// Rewrites lbl_material_preset_info for the current queue selection. Tk.
void update_selected_material_display();
// The same, reading the window's queue in place: a queue of 20,000 rows is not copied to read one of them.
void update_selected_material_display(ClientUI& ui);

// The row text of a queue path: its file name, and the marker when the row carries a preset.
// Also called by queue/queue_refresh.
std::string queue_display_name(const std::string& file_path);

// Rewrites the row of `file_path` in place, keeping selection, focus and view. Tk.
void refresh_queue_preset_marker(const std::string& file_path);

// ---- internal steps: only this module and its tests call these ----
// One value of the info line: "—" for none or empty text; whole numbers without a point; else %g.
std::string _format_preset_number(const nlohmann::json& value, const std::string& suffix = "");
std::string _format_preset_number(const std::optional<double>& value, const std::string& suffix = "");

}  // namespace movra::client
