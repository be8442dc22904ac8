#include "client/shell/default_hooks.hpp"

#include "client/brush/brush_tool.hpp"
#include "client/multiply/multiply_dialog.hpp"

#include "client/convert/batch_convert.hpp"
#include "client/preview/preview_canvases.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/account/material_presets_dialog.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/account/material_preset_display.hpp"
#include "client/account/output_folder.hpp"
#include "client/queue/queue_hooks.hpp"
#include "client/queue/queue_price.hpp"
#include "client/laser/laser_hand_off.hpp"
#include "client/account/nesting_settings_dialog.hpp"
#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "client/trueshape/true_shape.hpp"
#include "client/zudidoda/viewer_launch_hook.hpp"

namespace movra::client {

namespace {

ShellCommand nothing() {
  return [](ClientUI&) {};
}
ShellHandler pass_on() {
  return [](ClientUI&, const tk::Event&) { return tk::Flow::Continue; };
}
ShellHandler handled() {
  return [](ClientUI&, const tk::Event&) { return tk::Flow::Break; };
}

// Until the work queue arrives: a plain tree view with the list's selection rules.
std::string plain_queue_list(ClientUI& ui, const std::string& parent) {
  tk::Treeview tv =
      tk::Treeview::create(ui.app(), parent, {{"-show", "tree"}, {"-selectmode", "extended"}, {"-takefocus", 1}});
  return tv.path();
}

// Until the work queue arrives: rows mirror the queue's paths, the counter shows their number.
void plain_update_file_list(ClientUI& ui) {
  auto& w = ui.widgets();
  auto& files = ui.state().selected_files;
  if (!w.list_files.empty() && tk::winfo_exists(ui.app(), w.list_files)) {
    tk::Treeview tv(ui.app(), w.list_files);
    tv.delete_items(tv.children());
    std::string last;
    for (const auto& p : files) {
      std::string name = std::filesystem::path(p).filename().string();
      last = tv.insert("", "end", {{"-text", name}});
    }
    if (!last.empty()) {
      tv.selection_set({last});
      tv.see(last);
    }
  }
  if (w.lbl_file_count.valid()) w.lbl_file_count.configure("text", std::to_string(files.size()) + " FILES");
}

}  // namespace

ClientHooks unfilled_client_hooks() {
  ClientHooks h;
  auto& s = h.settings;
  s.load_or_ask_api_key = nothing();
  s.load_saved_settings = nothing();
  s.set_license_key = nothing();
  s.check_subscription = nothing();
  s.get_output_folder = nothing();
  s.refresh_output_folder_button = nothing();
  s.set_output_folder = nothing();
  s.open_material_presets_ui = nothing();
  s.open_vizadazu_settings_ui = nothing();
  s.update_selected_material_display = nothing();
  h.file_state.get_file_state = [](ClientUI&, const std::string&) {};
  h.file_state.update_entire_queue_price = nothing();

  auto& q = h.queue;
  q.make_queue_list = plain_queue_list;
  q.load_files = nothing();
  q.load_folder = nothing();
  q.grab_from_photoshop = nothing();
  q.paste_action = handled();
  q.handle_drop = [](ClientUI&, const std::vector<std::string>&) {};
  q.on_file_select = pass_on();
  q.update_file_list = plain_update_file_list;
  q.save_history = nothing();
  q.select_all_queue = handled();
  q._focus_queue_for_keyboard = pass_on();
  q._track_queue_keyboard_selection = pass_on();
  q.copy_file = handled();
  q.remove_selected_file = handled();
  q.remove_preset_from_selected = nothing();
  q.show_context_menu = pass_on();

  auto& p = h.previews;
  p.fit_both_previews = nothing();
  p.do_zoom_source = handled();
  p.do_zoom = pass_on();
  p.start_pan = pass_on();
  p.do_pan = pass_on();
  p.on_slider_drag = [](ClientUI&, double) {};
  p.on_slider_release = pass_on();
  p.refresh_source_canvas = nothing();
  p.refresh_vector_canvas = nothing();

  auto& b = h.brush;
  b.undo = handled();
  b.redo = handled();
  b.toggle_paint_mode = [](ClientUI& ui, const std::string& value) {
    if (value.find("PAN") != std::string::npos)
      ui.state().paint_mode = "PAN";
    else if (value.find("BLACK") != std::string::npos)
      ui.state().paint_mode = "BLACK";
    else if (value.find("WHITE") != std::string::npos)
      ui.state().paint_mode = "WHITE";
  };
  b.set_brush_size = [](ClientUI& ui, int size) { ui.state().brush_size = std::max(1, size); };
  b.show_brush_menu = pass_on();
  b._queue_undo_shortcut = handled();
  b._queue_redo_shortcut = handled();
  b._source_undo_shortcut = handled();
  b._source_redo_shortcut = handled();
  b.source_mouse_down = pass_on();
  b.source_mouse_drag = pass_on();
  b.source_mouse_up = pass_on();
  b.source_mouse_motion = pass_on();
  b.source_mouse_enter = pass_on();
  b.source_mouse_leave = pass_on();
  b.redraw_source_brush_cursor = nothing();

  auto& n = h.nesting;
  n.open_true_shape_router = nothing();
  n.open_production_array_ui = nothing();
  n.offer_resume_active_job = nothing();
  n.open_job_inbox = nothing();
  return h;
}

ClientHooks default_client_hooks() {
  ClientHooks h = unfilled_client_hooks();
  auto& s = h.settings;
  s.load_or_ask_api_key = [](ClientUI&) { load_or_ask_api_key(); };
  s.load_saved_settings = [](ClientUI& ui) {
    load_saved_settings(true);
    // Told once the window is up, over it; the values meanwhile are the defaults.
    if (auto unreadable = unreadable_settings_file()) {
      std::string message = unreadable_settings_message(*unreadable);
      ui.app().after(0, [message] {
        if (client_ui_hooks().show_modern_error) client_ui_hooks().show_modern_error("Settings Not Read", message);
      });
    }
  };
  s.set_license_key = [](ClientUI&) { set_license_key(); };
  s.check_subscription = [](ClientUI&) { check_subscription(); };
  s.get_output_folder = [](ClientUI&) { get_output_folder(); };
  s.refresh_output_folder_button = [](ClientUI&) { refresh_output_folder_button(); };
  s.set_output_folder = [](ClientUI&) { set_output_folder(); };
  s.open_material_presets_ui = [](ClientUI& ui) { open_material_presets_ui(ui.app()); };
  s.open_vizadazu_settings_ui = [](ClientUI& ui) { open_vizadazu_settings_ui(ui.app()); };
  s.update_selected_material_display = [](ClientUI& ui) { update_selected_material_display(ui); };

  auto& f = h.file_state;
  f.get_file_state = [](ClientUI&, const std::string& path) { get_file_state(path); };
  f.update_entire_queue_price = [](ClientUI&) { update_entire_queue_price(); };

  install_queue_hooks(h);
  install_conversion_hooks(h.conversion);
  install_preview_hooks(h);
  install_laser_hooks(h.laser);
  install_brush_hooks(h);
  install_multiply_hooks(h);
  install_true_shape_hooks(h.nesting);
  install_viewer_launch();
  return h;
}

}  // namespace movra::client
