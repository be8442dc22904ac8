/*
 * Converts queue rows to DXF drawings on a detached worker thread. Each start function checks the
 * queue, copies what the run needs from the rows, locks the toolbar and hands the copy to its
 * worker. Both workers go through the same row loop, which picks a name, converts, counts and
 * stops early on a critical refusal. Text and dialogs travel back to the Tk thread as posted
 * callbacks, and the toolbar is released by the same route at the end.
 */
#include "client/convert/batch_convert.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "client/window/client_popups.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/convert/conversion_requests.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/account/output_folder.hpp"
#include "client/convert/output_names.hpp"
#include "client/queue/queue_price.hpp"
#include "client/convert/working_raster.hpp"
#include "client/convert/zip_export.hpp"
#include "client/window/client_palette.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"
#include "net/http_client.hpp"
#include "tk/widget.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An unknown name gives null; set_text then changes no widget but still tells the observer.
tk::ThemedWidget* widget_named(ClientUI& ui, const std::string& name) {
  auto& w = ui.widgets();
  if (name == "lbl_status") return &w.lbl_status;
  if (name == "btn_conv_sel") return &w.btn_conv_sel;
  if (name == "btn_conv_all") return &w.btn_conv_all;
  if (name == "btn_zip") return &w.btn_zip;
  return nullptr;
}

std::string counts(int done, int total) { return std::to_string(done) + "/" + std::to_string(total); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // The status of the link itself is read, so a link whose target is gone still counts as present
  // and its name is not reused.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The three end callbacks of a run, in this order; the toolbar comes back however the run ended.
void post_end_of_run(ClientUI* ui, const std::string& button, const std::string& caption) {
  ui->app().post([ui] { ui->toggle_ui_state(false); });
  conversion_ui::post_text(ui, "lbl_status", "Ready");
  conversion_ui::post_text(ui, button, caption);
}

// Owned by the worker and filled by reference, so the counts reached so far survive an exception
// that ends the row loop.
struct RunCounts {
  int success_count = 0;
  int fail_count = 0;
  bool stopped = false;
};

// The row loop shared by both runs; `button` gets the progress after each row that did not stop the run.
void convert_rows(ClientUI* ui, const std::vector<BatchRow>& rows, int total, const std::string& button,
                  std::chrono::milliseconds pause, bool print_rows, RunCounts& c) {
  net::HttpSession session;  // one for the run, closed when the loop ends
  RunFileNames names;
  for (const BatchRow& row : rows) {
    const std::string base_name = batch_dxf_name(row.path);
    std::string folder;
    if (names.given(base_name)) {  // only a second row of a stem needs to look at the folder
      try {
        folder = get_output_folder();
      } catch (const std::exception&) {
        folder.clear();  // the conversion itself reports the failure
      }
    }
    // The name is only looked up here and becomes given after a success. With a/logo.png and
    // b/logo.png, the second row gets "logo (2).dxf" if the first succeeded, but plain "logo.dxf"
    // if it failed.
    const std::string dxf_name = names.peek(base_name, folder);
    conversion_ui::post_text(ui, "lbl_status", "Converted: " + counts(c.success_count, total));
    SingleFileOptions opt;
    opt.use_memory_image = row.use_paint;
    // Lent to the call by address; the session outlives it because it is declared outside the
    // loop.
    opt.session = &session;
    opt.on_busy = [ui](const std::string& text) { conversion_ui::post_text(ui, "lbl_status", text); };
    ConversionResult r = process_single_file(row.path, dxf_name, row.reduction, opt);
    if (r.ok) {
      names.commit(dxf_name);
      ++c.success_count;
      if (print_rows) conversion_ui::print_line("\u2705 " + dxf_name);
    } else {
      ++c.fail_count;
      if (print_rows) conversion_ui::print_line("\u274C " + r.message);
      // A critical refusal counts as one failure and ends the run: the rows after it are not tried
      // and appear in neither count. For 5 rows with the refusal on the third, successes and
      // failures add up to 3.
      if (is_stop_critical(r.message)) {
        conversion_ui::post_modern_error(ui, "Action Required", strip_stop_critical(r.message));
        c.stopped = true;
        break;
      }
    }
    conversion_ui::post_text(ui, button, "Converted: " + counts(c.success_count, total));
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

ConversionDialogs& conversion_dialogs() {
  // Never destroyed, because a detached worker may still reach it while the program exits.
  static auto* d = new ConversionDialogs;
  return *d;
}

namespace conversion_ui {

void set_text(ClientUI& ui, const std::string& widget, const std::string& text) {
  if (tk::ThemedWidget* w = widget_named(ui, widget); w && w->valid()) w->configure("text", text);
  // The observer is told even if the widget does not exist, so a run's texts can be followed
  // without a window.
  if (auto& o = conversion_dialogs().observe_text) o(widget, text);
}

void post_text(ClientUI* ui, const std::string& widget, const std::string& text) {
  // The strings are captured by value, since the caller's may be gone by the time the Tk thread
  // runs this.
  ui->app().post([ui, widget, text] { set_text(*ui, widget, text); });
}

void modern_error(ClientUI& ui, const std::string& title, const std::string& message) {
  if (auto& f = conversion_dialogs().modern_error)
    f(title, message);
  else
    show_modern_error(ui.app(), title, message);
}

void post_modern_error(ClientUI* ui, const std::string& title, const std::string& message) {
  ui->app().post([ui, title, message] { modern_error(*ui, title, message); });
}

void success_popup(ClientUI* ui, const std::string& title, const std::string& message) {
  if (auto& f = conversion_dialogs().success_popup) {
    // The function is copied into the callback, so a later change of the dialogs does not affect a
    // box already posted.
    ui->app().post([f, title, message] { f(title, message); });
    return;
  }
  show_success_popup(ui->app(), title, message);  // schedules itself
}

void print_line(const std::string& line) {
  if (auto& f = conversion_dialogs().print_line) {
    f(line);
    return;
  }
  static std::mutex m;
  // The worker and the Tk thread may both print; the lock keeps the lines written here from
  // mixing.
  std::lock_guard<std::mutex> lock(m);
  std::cout << line << std::endl;
}

void warning(ClientUI& ui, const std::string& title, const std::string& message) {
  if (auto& f = conversion_dialogs().warning)
    f(title, message);
  else
    tk::show_warning(ui.app(), title, message);
}

bool confirm(ClientUI& ui, const std::string& title, const std::string& message) {
  if (auto& f = conversion_dialogs().confirm) return f(title, message);
  tk::MessageBoxOptions o;
  o.title = title;
  o.message = message;
  o.icon = "warning";
  o.type = "yesno";
  // Any answer other than "yes" counts as a refusal.
  return tk::message_box(ui.app(), o) == "yes";
}

}  // namespace conversion_ui

// Copies each row's settings, so changes to the slider or the file list during the run do not
// reach the worker. A painted PNG gets use_paint; a direct vector file does not, even if its
// raster is dirty.
std::vector<BatchRow> snapshot_batch_rows(const std::vector<std::string>& paths) {
  std::vector<BatchRow> rows;
  rows.reserve(paths.size());
  for (const std::string& p : paths) {
    FileViewFields f = get_file_state(p)->snapshot();
    BatchRow r;
    r.path = p;
    r.reduction = f.reduction;
    r.raster_dirty = f.raster_dirty;
    r.use_paint = f.raster_dirty && !lightburn::is_direct_vector_file(p);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string batch_dxf_name(const std::string& path) { return file_stem_of(path) + ".dxf"; }

bool RunFileNames::given(const std::string& name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

// A name not yet given in this run comes back unchanged, without a look at the folder. Otherwise
// numbering starts at 2: with "logo.dxf" given and "logo (2).dxf" on disk, the result is "logo
// (3).dxf". An empty folder skips the disk check, so only the names of this run count.
std::string RunFileNames::peek(const std::string& name, const std::string& folder) const {
  std::string chosen = name;
  if (std::find(given_.begin(), given_.end(), name) != given_.end()) {
    const std::string stem = file_stem_of(name), ext = file_extension_of(name);
    for (long long n = 2;; ++n) {
      chosen = stem + " (" + std::to_string(n) + ")" + ext;
      if (std::find(given_.begin(), given_.end(), chosen) != given_.end()) continue;
      if (!folder.empty() && path_exists(fs::path(folder) / chosen)) continue;
      break;
    }
  }
  return chosen;
}

// ---------------------------------------------------------------------------------------------------------
// CONVERT SELECTED

void run_selected_process(ClientUI& ui) {
  std::vector<int> selection;
  if (auto& f = client_ui_hooks().list_curselection) selection = f();
  // Sorted so that the rows are converted in queue order.
  std::sort(selection.begin(), selection.end());
  if (selection.empty()) {
    conversion_ui::warning(ui, "Warning", "No files selected!");
    return;
  }
  const std::vector<std::string>& files = ui.state().selected_files;
  std::vector<std::string> paths;
  for (int i : selection)
    if (i >= 0 && static_cast<size_t>(i) < files.size()) paths.push_back(files[static_cast<size_t>(i)]);
  std::vector<BatchRow> rows = snapshot_batch_rows(paths);
  ui.toggle_ui_state(true);
  conversion_ui::set_text(ui, "btn_conv_sel", "Starting...");
  try {
    // The rows are moved into the thread, but ui is passed as a bare pointer and must outlive the
    // detached worker.
    std::thread(_worker_selected_process, &ui, std::move(rows)).detach();
  } catch (const std::exception&) {
    // The thread could not be started, so no worker will release the toolbar; it is done here.
    ui.toggle_ui_state(false);
    conversion_ui::set_text(ui, "btn_conv_sel", "\u25B6 CONVERT SELECTED");
  }
}

void _worker_selected_process(ClientUI* ui, std::vector<BatchRow> rows) {
  const int total = static_cast<int>(rows.size());
  const double start_time = wall_seconds();
  RunCounts c;
  // An exception that left the thread function would terminate the program. Caught here, it ends
  // the loop and the closing steps below still run.
  try {
    convert_rows(ui, rows, total, "btn_conv_sel", std::chrono::milliseconds(10), /*print_rows=*/true, c);
  } catch (const std::exception& e) {
    conversion_ui::print_line("\u274C " + std::string(e.what()));
  }
  const std::string time_str = batch_time_text(wall_seconds() - start_time);
  post_end_of_run(ui, "btn_conv_sel", "\u25B6 CONVERT SELECTED");
  // After a refusal the summary follows only when something was converted before it.
  if (!c.stopped || c.success_count > 0) {
    conversion_ui::success_popup(ui, "Task Complete",
                                 "Success: " + std::to_string(c.success_count) +
                                     " files\nFailed: " + std::to_string(c.fail_count) + "\nTime Taken: " + time_str);
  }
}

// ---------------------------------------------------------------------------------------------------------
// CONVERT ALL

void run_batch_process(ClientUI& ui) {
  if (ui.state().queue_bulk_paste_active) {
    ui.set_status("\u23F3 FINISHING QUEUE PASTE...", COLOR_STATUS_WAIT);
    if (auto& o = conversion_dialogs().observe_text) o("lbl_status", "\u23F3 FINISHING QUEUE PASTE...");
    return;
  }
  if (ui.state().selected_files.empty()) {
    conversion_ui::warning(ui, "Queue Empty", "Please add files to the queue first.");
    return;
  }
  // The quote loader is stopped before the question, so each way out has to resume it: a refusal,
  // a thread that fails to start, and the end of the run.
  cancel_entire_queue_quote_loader(true);
  const std::string question =
      "You are about to process " + std::to_string(ui.state().selected_files.size()) +
      " files.\n\n\u26A0\uFE0F IMPORTANT NOTICE:\nIf this batch exceeds your Daily Limit, the system will "
      "AUTOMATICALLY deduct the required amount from your Emergency Token balance.\n\nDo you wish to proceed?";
  if (!conversion_ui::confirm(ui, "Confirm Batch Transaction", question)) {
    resume_entire_queue_quote_loader(150);
    return;
  }
  // Read after the answer, so the run works from the queue as it stands once the user has agreed.
  std::vector<BatchRow> rows = snapshot_batch_rows(ui.state().selected_files);
  ui.toggle_ui_state(true);
  conversion_ui::set_text(ui, "btn_conv_all", "Starting...");
  try {
    std::thread(_worker_batch_process, &ui, std::move(rows)).detach();
  } catch (const std::exception&) {
    ui.toggle_ui_state(false);
    conversion_ui::set_text(ui, "btn_conv_all", "\u25B6 CONVERT ALL");
    resume_entire_queue_quote_loader(300);
  }
}

// Differs from the selected run in its longer pause between rows, in printing no line per row, and
// in resuming the quote loader at the end. The summary box needs at least one success.
void _worker_batch_process(ClientUI* ui, std::vector<BatchRow> rows) {
  const int total = static_cast<int>(rows.size());
  const double start_time = wall_seconds();
  RunCounts c;
  try {
    convert_rows(ui, rows, total, "btn_conv_all", std::chrono::milliseconds(50), /*print_rows=*/false, c);
  } catch (const std::exception& e) {
    conversion_ui::print_line("\u274C " + std::string(e.what()));
  }
  const std::string time_str = batch_time_text(wall_seconds() - start_time);
  post_end_of_run(ui, "btn_conv_all", "\u25B6 CONVERT ALL");
  // Posted after the callbacks that release the toolbar, and run on the Tk thread like the other
  // calls that resume the loader.
  ui->app().post([] { resume_entire_queue_quote_loader(300); });
  if (c.success_count > 0) {
    conversion_ui::success_popup(ui, "Speed Report",
                                 "Success: " + std::to_string(c.success_count) +
                                     " files\nFailed: " + std::to_string(c.fail_count) + "\nTime Taken: " + time_str);
  }
}

// ---------------------------------------------------------------------------------------------------------

void install_conversion_hooks(ConversionHooks& hooks) {
  // Records the calling thread as the Tk thread, so this function has to be called from that
  // thread.
  set_conversion_tk_thread(std::this_thread::get_id());
  hooks.run_selected_process = [](ClientUI& ui) { run_selected_process(ui); };
  hooks.run_batch_process = [](ClientUI& ui) { run_batch_process(ui); };
  hooks.run_batch_and_zip = [](ClientUI& ui) { run_batch_and_zip(ui); };
  set_working_raster_copy([](const std::string& path) { return working_raster_copy(path); });
}

}  // namespace movra::client
