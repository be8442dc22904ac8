#pragma once
// Wires the settings, key and quote modules to real Tk widgets: the shell calls these as it builds the main
// window, toolbar and quote panel. Each fills its part of client_ui_hooks(). Tk thread.
#include <functional>

#include "tk/themed.hpp"

namespace movra::client {

// after / showerror / showinfo / ask_secret (masked) / ask_directory over the main window ".".
void install_root_hooks(tk::App& app);

// btn_key and btn_conv_all: the login's key button states and CONVERT ALL.
void install_key_button_hooks(tk::App& app, const tk::RoundedButton& btn_key, const tk::RoundedButton& btn_conv_all);

// btn_output_path: callable from workers (the refresh runs on the Tk thread; the worker waits for it).
void install_output_button_hook(tk::App& app, const tk::RoundedButton& btn_output_path);

struct QuotePanelWidgets {
  tk::ThemedEntry entry_width, entry_height, entry_qty, entry_speed, entry_buffer, entry_rate;
  tk::RoundedButton btn_aspect_lock;
};
// Binds each entry's <KeyRelease> to on_dim_change with its axis, and the lock button to toggle_aspect_lock.
void install_quote_panel(tk::App& app, const QuotePanelWidgets& widgets);

// lbl_material_preset_info and lbl_queue_quote, once made; `after_change` runs after each new text (the
// columns make room for it).
void install_info_labels(tk::App& app, const tk::ThemedLabel& lbl_material_preset_info,
                         const tk::ThemedLabel& lbl_queue_quote, std::function<void()> after_change = {});

}  // namespace movra::client
