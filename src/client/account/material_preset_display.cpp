#include "client/account/material_preset_display.hpp"

#include <cmath>

#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/filestate/row_aspect.hpp"
#include "client/account/text_case.hpp"
#include "common/numtext.hpp"

namespace movra::client {

namespace {

std::string format_number(double v) {
  if (std::isfinite(v) && v == std::floor(v)) {
    if (v == 0.0) return "0";
    return common::format_fixed(v, 0);  // every integer digit, no point
  }
  return common::format_g(v, 6);
}

std::string upper(const std::string& s) { return utf8_upper(s); }

}  // namespace

std::string _format_preset_number(const nlohmann::json& value, const std::string& suffix) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return "—";
  std::optional<double> n;
  if (value.is_number())
    n = value.get<double>();
  else if (value.is_boolean())
    n = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_string())
    n = json_number(value);
  if (!n) return (value.is_string() ? value.get<std::string>() : value.dump()) + suffix;
  return format_number(*n) + suffix;
}

std::string _format_preset_number(const std::optional<double>& value, const std::string& suffix) {
  if (!value) return "—";
  return format_number(*value) + suffix;
}

std::string material_info_line(const FileViewFields& s) {
  std::string p = s.preset_name.empty() ? "NONE" : upper(s.preset_name);
  std::string m = s.material.empty() ? "—" : upper(s.material);
  std::string t = _format_preset_number(s.thickness, " mm");
  std::string sw = _format_preset_number(s.sheet_width);
  std::string sh = _format_preset_number(s.sheet_height);
  std::string sheet = (sw == "—" || sh == "—") ? "—" : sw + " × " + sh + " mm";
  std::string g = _format_preset_number(s.gap, " mm");
  return "PRESET: " + p + "  |  MATERIAL: " + m + "  |  THICKNESS: " + t + "  |  SHEET: " + sheet + "  |  GAP: " + g;
}

namespace {

// The line of the last selected row; `files_of` gives the queue's paths, asked only when a row is selected.
template <class FilesOf>
void show_selected_material(FilesOf&& files_of) {
  ClientUiHooks& ui = client_ui_hooks();
  if (!ui.set_material_info_text) return;
  std::vector<int> sel = ui.list_curselection ? ui.list_curselection() : std::vector<int>{};
  if (sel.empty()) {
    ui.set_material_info_text(NO_PRESET_INFO_LINE);
    return;
  }
  const std::vector<std::string>& files = files_of();
  int last = sel.back();
  if (last < 0 || static_cast<size_t>(last) >= files.size()) return;
  ui.set_material_info_text(material_info_line(get_file_state(files[static_cast<size_t>(last)])->snapshot()));
}

}  // namespace

void update_selected_material_display() {
  show_selected_material([] {
    ClientUiHooks& ui = client_ui_hooks();
    return ui.selected_files ? ui.selected_files() : std::vector<std::string>{};
  });
}

void update_selected_material_display(ClientUI& window) {
  show_selected_material([&]() -> const std::vector<std::string>& { return window.state().selected_files; });
}

std::string queue_display_name(const std::string& file_path) {
  FileViewStatePtr state = get_file_state(file_path);
  size_t cut = file_path.find_last_of("/\\:");
  std::string name = cut == std::string::npos ? file_path : file_path.substr(cut + 1);
  bool has_preset = state->read([](const FileViewFields& f) { return !f.preset_name.empty(); });
  return has_preset ? name + PRESET_MARKER : name;
}

void refresh_queue_preset_marker(const std::string& file_path) {
  ClientUiHooks& ui = client_ui_hooks();
  if (!ui.selected_files || !ui.list_size || !ui.list_delete || !ui.list_insert) return;
  std::vector<std::string> files = ui.selected_files();
  int pos = -1;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i] == file_path) {
      pos = static_cast<int>(i);
      break;
    }
  if (pos < 0) return;
  std::vector<int> selected = ui.list_curselection ? ui.list_curselection() : std::vector<int>{};
  int focus = ui.list_size() > 0 ? (ui.list_index_active ? ui.list_index_active() : 0) : pos;
  ui.list_delete(pos);
  ui.list_insert(pos, queue_display_name(file_path), file_path);
  if (ui.list_selection_clear) ui.list_selection_clear();
  int count = ui.list_size();
  for (int idx : selected)
    if (idx < count && ui.list_selection_set) ui.list_selection_set(idx);
  if (count > 0) {
    if (ui.list_activate) ui.list_activate(std::min(focus, count - 1));
    if (ui.list_see) ui.list_see(pos);
  }
}

}  // namespace movra::client
