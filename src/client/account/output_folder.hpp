#pragma once
// The single output-folder rule: the chosen folder while it is usable, else the user's Downloads folder,
// which then becomes the choice. Callable from any thread.
#include <string>

namespace movra::client {

// Trimmed, "~"-expanded, absolute effective folder; may switch the choice to Downloads and save it.
// Throws only when Downloads is needed and cannot be created.
std::string get_output_folder();

// As get_output_folder, but a changed choice is saved on a thread of its own: the start-up's settling, so the
// window never waits for the disk.
std::string settle_output_folder_saving_aside();

// Makes Downloads the chosen folder (created when missing); saves when `persist` and the choice changed.
// Also called by convert/conversion_requests.
std::string switch_output_to_downloads(bool persist = true);

// "📂 OUT: " and the choice, shortened to "..." and its last 15 characters when longer than 15.
std::string output_folder_button_text(const std::string& folder);

// Updates btn_output_path when it exists and a folder is chosen.
// Also called by account/service_key and shell/default_hooks.
void refresh_output_folder_button();

// The OUTPUT FOLDER button's command: folder chooser "Select Output Folder", save, refresh. Tk.
void set_output_folder();

// "~" at the start becomes the home folder; then absolute and normalised, without a trailing slash.
std::string expand_and_absolute(const std::string& path);

// ---- internal steps: only this module and its tests call these ----
// The user's Downloads folder (XDG_DOWNLOAD_DIR, else ~/Downloads), absolute; not created here.
std::string _windows_downloads_folder();

}  // namespace movra::client
