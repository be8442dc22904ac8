#pragma once
// What the settings, key, file-state and quote modules need of the main window, the work queue and the
// preview canvases. The shell fills these in as it builds each widget; an empty hook means "that widget does
// not exist (yet)". Hooks marked "Tk" are called on the Tk thread only; "any" may come from a worker, and
// the shell's implementation marshals them to the Tk thread (tk::App::post) itself.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/window/queue_paths.hpp"

namespace movra::client {

struct ClientUiHooks {
  // --- main window (root) -------------------------------------------------------------------------------
  // Runs fn once on the Tk thread after at least delay_ms; any thread. Returns false when it could not be
  // scheduled (main window gone).
  std::function<bool(int delay_ms, std::function<void()> fn)> after;
  // The main client's own error popup (red cross, "ACKNOWLEDGE"); Tk; returns when closed.
  std::function<void(const std::string& title, const std::string& message)> show_modern_error;
  // Tk's standard boxes over the main window; Tk; return when closed.
  std::function<void(const std::string& title, const std::string& message)> showerror;
  std::function<void(const std::string& title, const std::string& message)> showinfo;
  // The themed layer's masked input dialog; nullopt when cancelled or closed. Tk.
  std::function<std::optional<std::string>(const std::string& title, const std::string& prompt)> ask_secret;
  // Tk's folder chooser; empty text when cancelled. Tk.
  std::function<std::string(const std::string& title)> ask_directory;

  // --- toolbar -------------------------------------------------------------------------------------------
  // btn_key: text, fill colour, hover colour (nullopt: keep the hover colour). Tk.
  std::function<void(const std::string& text, const std::string& fill, const std::optional<std::string>& hover)>
      configure_key_button;
  // btn_conv_all enabled / disabled. Tk.
  std::function<void(bool enabled)> set_convert_all_enabled;
  // btn_output_path text and fill colour. Any thread (a worker's fallback refreshes it; the worker waits).
  std::function<void(const std::string& text, const std::string& fill)> configure_output_button;

  // --- work queue (list_files, selected_files) -----------------------------------------------------------
  // A copy of selected_files; any thread.
  std::function<std::vector<std::string>()> selected_files;
  // The same copy in one buffer, cheap to make for a long queue; any thread.
  std::function<QueuePaths()> queue_paths;
  // Which of `paths` are still in the queue, in one look; any thread.
  std::function<std::vector<bool>(const std::vector<std::string>& paths)> queue_contains;
  // list_files operations; Tk. `list_curselection` empty when the list does not exist yet.
  std::function<std::vector<int>()> list_curselection;
  std::function<int()> list_size;
  std::function<int()> list_index_active;
  std::function<void(int index)> list_delete;
  std::function<void(int index, const std::string& text, const std::string& image_path)> list_insert;
  std::function<void()> list_selection_clear;
  std::function<void(int index)> list_selection_set;
  std::function<void(int index)> list_activate;
  std::function<void(int index)> list_see;

  // --- quote panel ----------------------------------------------------------------------------------------
  // The six entries by axis letter "w", "h", "q", "s", "b", "r": whole text, and replace whole text. Tk.
  std::function<std::string(const std::string& axis)> entry_text;
  std::function<void(const std::string& axis, const std::string& text)> set_entry_text;
  // btn_aspect_lock text and fill colour. Tk.
  std::function<void(const std::string& text, const std::string& fill)> configure_lock_button;
  // lbl_material_preset_info and lbl_queue_quote; empty until made. Tk.
  std::function<void(const std::string& text)> set_material_info_text;
  std::function<void(const std::string& text)> set_queue_price_text;
  // Recomputes ENTIRE QUEUE PRICE from every row's quote (queue/queue_price); Tk.
  std::function<void()> update_entire_queue_price;

  // --- preview canvases and conversion --------------------------------------------------------------------
  // refresh_vector_canvas; Tk.
  std::function<void()> refresh_vector_canvas;
};

// The process-wide hooks. The shell writes them on the Tk thread before the timers that use them start.
ClientUiHooks& client_ui_hooks();

}  // namespace movra::client
