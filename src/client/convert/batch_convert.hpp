#pragma once
// CONVERT SELECTED and CONVERT ALL: the selected rows or the whole queue become DXF drawings in the output
// folder, one row after another on one daemon worker over one HTTP session. The start runs on the Tk thread
// and takes a snapshot of the rows; the worker reaches widgets only through tk::App::post.
#include <functional>
#include <string>
#include <vector>

#include "client/window/client_hooks.hpp"

namespace movra::client {

class ClientUI;

// The boxes and lines of the conversion runs. An empty member uses the real one; tests fill them to answer
// and record without a human.
struct ConversionDialogs {
  std::function<void(const std::string& title, const std::string& message)> warning;        // Tk
  std::function<bool(const std::string& title, const std::string& message)> confirm;        // Tk; yes/no
  std::function<void(const std::string& title, const std::string& message)> modern_error;   // Tk
  std::function<void(const std::string& title, const std::string& message)> success_popup;  // Tk (posted)
  std::function<void(const std::string& line)> print_line;                                  // any thread
  // Sees every text a run gives a widget ("lbl_status", "btn_conv_sel", "btn_conv_all", "btn_zip"). Tk.
  std::function<void(const std::string& widget, const std::string& text)> observe_text;
};
ConversionDialogs& conversion_dialogs();

// One queue row as a run saw it when it started.
struct BatchRow {
  std::string path;
  int reduction = 0;
  bool raster_dirty = false;
  bool use_paint = false;  // dirty and not a direct vector: the edited raster is uploaded
};

// Rows of `paths` with their records' reduction and raster flag (records are made when missing). Tk.
std::vector<BatchRow> snapshot_batch_rows(const std::vector<std::string>& paths);

// dxf_name of a row: the file's stem + ".dxf".
std::string batch_dxf_name(const std::string& path);

// Names for the drawings of one run: a name already given in this run becomes "stem (n).dxf" for the first
// n that is neither given nor present in `folder`, so rows that share a stem never overwrite each other.
class RunFileNames {
 public:
  // The name a row would get now; commit() makes it given.
  std::string peek(const std::string& name, const std::string& folder) const;
  void commit(const std::string& chosen) { given_.push_back(chosen); }
  bool given(const std::string& name) const;
  std::string take(const std::string& name, const std::string& folder) {
    std::string chosen = peek(name, folder);
    commit(chosen);
    return chosen;
  }

 private:
  std::vector<std::string> given_;
};

void run_selected_process(ClientUI& ui);
void run_batch_process(ClientUI& ui);

// Shared by the runs: text of a widget, a modal error, the summary box, a line on standard output.
namespace conversion_ui {
void post_text(ClientUI* ui, const std::string& widget, const std::string& text);
void post_modern_error(ClientUI* ui, const std::string& title, const std::string& message);
void success_popup(ClientUI* ui, const std::string& title, const std::string& message);
void print_line(const std::string& line);
void warning(ClientUI& ui, const std::string& title, const std::string& message);
bool confirm(ClientUI& ui, const std::string& title, const std::string& message);
void modern_error(ClientUI& ui, const std::string& title, const std::string& message);
// Sets the text now (Tk thread) and tells the observer.
void set_text(ClientUI& ui, const std::string& widget, const std::string& text);
}  // namespace conversion_ui

// Fills the shell's conversion hooks and gives the preview loader the working rasters. Tk thread.
void install_conversion_hooks(ConversionHooks& hooks);

// ---- internal steps: only this module and its tests call these ----
void _worker_selected_process(ClientUI* ui, std::vector<BatchRow> rows);
void _worker_batch_process(ClientUI* ui, std::vector<BatchRow> rows);

}  // namespace movra::client
