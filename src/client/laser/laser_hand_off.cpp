/*
 * Carries one queue row from a button press to an import in RDWorks or LightBurn; both buttons
 * share one path, steered by the twin passed along. On the Tk thread the press settles the
 * program's path, fixes the size, copies what the conversion needs into a job and starts a
 * detached worker. The worker converts, sizes, copies and imports in that order, each step working
 * on the same temporary DXF. It reaches the button and the popups by posting to the app, while a
 * guard object closes the progress window and restores the button on the ways out that have not
 * done so themselves.
 */
#include "client/laser/laser_hand_off.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "client/account/user_settings.hpp"
#include "client/convert/conversion_requests.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/laser/dxf_size_enforcement.hpp"
#include "client/laser/laser_export_copy.hpp"
#include "client/laser/laser_export_size.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_popups.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/laser_progress.hpp"
#include "common/numtext.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"
#include "platform/paths.hpp"
#include "tk/widget.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

const char* const kImportStoppedLead = "Automatic import stopped safely.";
const char* const kImportStoppedTail = "The generated DXF has been selected in File Explorer.";

tk::RoundedButton& button_of(ClientUI& ui, const LaserTwin& twin) {
  return twin.target_software == LaserProgram::rdworks ? ui.widgets().btn_rd : ui.widgets().btn_lb;
}

// Tk thread: one option of the twin's button, told to the observer.
void set_button(ClientUI& ui, const LaserTwin& twin, const std::string& key, const std::string& value) {
  button_of(ui, twin).configure(key, value);
  if (auto& o = laser_hand_off_env().observe_button) o(twin.button, key + "=" + value);
}

void reset_button(ClientUI& ui, const LaserTwin& twin) {
  set_button(ui, twin, "text", twin.idle_text);
  set_button(ui, twin, "state", "normal");
  set_button(ui, twin, "text_color", twin.idle_text_color);
  set_button(ui, twin, "border_color", twin.idle_border_color);
}

void modern_error(ClientUI& ui, const std::string& title, const std::string& message) {
  if (auto& f = laser_hand_off_env().modern_error) {
    f(title, message);
    return;
  }
  show_modern_error(ui.app(), title, message);
}

// Declared ahead because the guard's destructor calls it, while the definition stands with the
// other progress helpers below.
void progress_finish(bool ok, const std::string& message);

// Finishes an open progress window and resets the button on every way out of the worker, so a failure
// outside the hand-off's own paths never leaves the button disabled or the window open.
class WorkerGuard {
 public:
  WorkerGuard(ClientUI* ui, const LaserTwin& twin) : ui_(ui), twin_(twin) {}
  // The guard is built outside the worker's try block, so it is destroyed after the catch handlers
  // have run and can still report the error text they hand it. A window that never opened is not
  // finished.
  ~WorkerGuard() {
    if (progress_open_ && !progress_finished_) progress_finish(false, error_);
    if (!reset_posted_) post_reset();
  }
  void progress_opened() { progress_open_ = true; }
  void finish(bool ok, const std::string& message) {
    progress_finish(ok, message);
    progress_finished_ = true;
  }
  void failed(const std::string& error) { error_ = error; }
  void post_reset() {
    // Marked before posting, so the destructor does not queue a second reset.
    reset_posted_ = true;
    ClientUI* ui = ui_;
    // The lambda takes two plain pointers instead of the guard, which may be destroyed before the
    // Tk thread runs it. The twin is a function-local static, so its address stays valid after the
    // worker ends.
    const LaserTwin* twin = &twin_;
    ui->app().post([ui, twin] { reset_button(*ui, *twin); });
  }

 private:
  ClientUI* ui_;
  const LaserTwin& twin_;
  bool progress_open_ = false;
  bool progress_finished_ = false;
  bool reset_posted_ = false;
  std::string error_ = "Laser hand-off failed";
};

void progress_event(const std::string& event) {
  if (auto& o = laser_hand_off_env().observe_progress) o(event);
}

void progress_start(const std::string& title) {
  laser_progress_start(title);
  progress_event("start:" + title);
}

void progress(double step, double total, const std::string& message, const std::string& detail) {
  laser_progress_update(step, total, message, detail);
  // Whole steps print without decimals: step 1 of 8 for photo.png is told as "step:1/8 Preparing
  // the selected image... | photo.png".
  progress_event("step:" + common::format_g(step, 12) + "/" + common::format_g(total, 12) + " " + message + " | " +
                 detail);
}

void progress_finish(bool ok, const std::string& message) {
  laser_progress_finish(ok, message);
  progress_event(std::string("finish:") + (ok ? "ok " : "failed ") + message);
}

void post_error(ClientUI* ui, const std::string& title, const std::string& message) {
  // Both texts are captured by value, since the worker's own strings may be gone when the Tk
  // thread runs this.
  ui->app().post([ui, title, message] { modern_error(*ui, title, message); });
}

}  // namespace

const LaserTwin& rdworks_twin() {
  // Built at the first call and kept for the life of the process, which the references held by the
  // worker and its posted lambdas depend on.
  static const LaserTwin t{LaserProgram::rdworks,
                           "btn_rd",
                           "\U0001F680 TO RD WORKS",
                           STYLE_RDWORKS.text,
                           STYLE_RDWORKS.border,
                           "Image Conversion \u2192 RDWorks",
                           "Imported into RDWorks",
                           "Please select an image from the queue to send to RDWorks.",
                           "To enable the 1-Click Laser Bridge, please locate your RDWorks software.\n\n"
                           "On Linux it runs under Wine, usually from "
                           "~/.wine/drive_c/RDWorksV8/RDWorksV8.exe",
                           "Select RDWorksV8.exe"};
  return t;
}

const LaserTwin& lightburn_twin() {
  static const LaserTwin t{LaserProgram::lightburn,
                           "btn_lb",
                           "\U0001F525 TO LIGHTBURN",
                           STYLE_LIGHTBURN.text,
                           STYLE_LIGHTBURN.border,
                           "Image Conversion \u2192 LightBurn",
                           "Imported into LightBurn",
                           "Please select an image from the queue to send to LightBurn.",
                           "To enable the 1-Click Laser Bridge, please locate your LightBurn software.\n\n"
                           "Usually found in /opt/LightBurn/LightBurn, or where you saved the LightBurn AppImage",
                           "Select the LightBurn program"};
  return t;
}

LaserHandOffEnv& laser_hand_off_env() {
  // One instance shared by the Tk thread and the worker with no lock, so its members are to be set
  // before a press, not during a hand-off.
  static LaserHandOffEnv env;
  return env;
}

void send_to_rdworks(ClientUI& ui) { _send_to_laser(ui, rdworks_twin()); }
void send_to_lightburn(ClientUI& ui) { _send_to_laser(ui, lightburn_twin()); }

void install_laser_hooks(LaserHooks& hooks) {
  hooks.send_to_rdworks = [](ClientUI& ui) { send_to_rdworks(ui); };
  hooks.send_to_lightburn = [](ClientUI& ui) { send_to_lightburn(ui); };
}

std::pair<double, double> _capture_direct_export_dimensions(ClientUI& ui, int selected_index) {
  // at() throws on an index outside the list; the press checks the upper bound before it calls
  // this.
  const std::string& path = ui.state().selected_files.at(static_cast<size_t>(selected_index));
  FileViewStatePtr state = get_file_state(path);
  std::string w_text, h_text;
  if (auto& entry = client_ui_hooks().entry_text) {
    w_text = entry("w");
    h_text = entry("h");
  }
  auto size = direct_export_dimensions_from(w_text, h_text, state->snapshot());
  // Writing the settled pair back makes it the row's stored size, so a later press with unusable
  // entries falls back to this one.
  state->update([&](FileViewFields& f) {
    f.target_w = size.first;
    f.target_h = size.second;
  });
  return size;
}

void _send_to_laser(ClientUI& ui, const LaserTwin& twin) {
  std::vector<int> selection;
  if (auto& f = client_ui_hooks().list_curselection) selection = f();
  std::sort(selection.begin(), selection.end());
  if (selection.empty()) {
    modern_error(ui, "Queue Empty", twin.no_selection_message);
    return;
  }
  std::optional<std::string> exe = laser_program_path(twin.target_software);
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be checked counts as missing and leads
  // to the set-up box.
  if (!exe || exe->empty() || !fs::exists(*exe, ec)) {
    auto& env = laser_hand_off_env();
    if (env.showinfo)
      env.showinfo("God-Tier Setup", twin.setup_message);
    else
      tk::show_info(ui.app(), "God-Tier Setup", twin.setup_message);
    std::string chosen;
    if (env.ask_executable) {
      chosen = env.ask_executable(twin.dialog_title);
    } else {
      tk::FileDialogOptions o;
      o.title = twin.dialog_title;
      // Linux programs carry no extension: the one entry matches every name.
      o.filetypes = {tk::FileType{"Executable Files", {"*"}}};
      chosen = tk::get_open_file(ui.app(), o).value_or("");
    }
    // A cancelled chooser ends the press before the row's size or the button has been touched.
    if (chosen.empty()) return;
    set_laser_program_path(twin.target_software, chosen);
    save_settings();
    exe = chosen;
  }
  // One row is sent per press, the highest index selected: with 1 and 4 selected, sorting puts 4
  // last and it is the one converted.
  const int selected_index = selection.back();
  // The index was read before any dialog was shown. One past the end of the file list ends the
  // press quietly here, ahead of the at() that would throw on it.
  if (static_cast<size_t>(selected_index) >= ui.state().selected_files.size()) return;
  auto [w, h] = _capture_direct_export_dimensions(ui, selected_index);

  LaserJob job;
  job.file_path = ui.state().selected_files[static_cast<size_t>(selected_index)];
  job.target_w_mm = w;
  job.target_h_mm = h;
  // Taken after the size was stored, so these fields already hold the w and h that the whole-image
  // test compares them with.
  FileViewFields fields = get_file_state(job.file_path)->snapshot();
  job.reduction = fields.reduction;
  job.raster_dirty = fields.raster_dirty;
  job.size_of_image = size_describes_whole_image(fields, w, h);
  job.ink_share = ink_share_of(fields);
  // A row without edits leaves the frozen set empty; the worker then converts from the file, as
  // its use_paint is false too.
  if (job.raster_dirty) job.frozen = freeze_dirty_working_rasters({job.file_path});
  job.exe_path = *exe;

  // The button is disabled before the thread starts, because two workers for one program would
  // write the same temporary DXF.
  set_button(ui, twin, "text", "Converting...");
  set_button(ui, twin, "state", "disabled");
  try {
    // std::thread copies its arguments, so cref keeps the twin a reference to the static, and the
    // moved job belongs to the worker alone.
    std::thread(_worker_laser, &ui, std::cref(twin), std::move(job)).detach();
  } catch (const std::exception&) {
    // Thread creation can throw, and then no worker exists whose guard would restore the button.
    reset_button(ui, twin);
  }
}

void _worker_laser(ClientUI* ui, const LaserTwin& twin, LaserJob job) {
  WorkerGuard guard(ui, twin);
  const LaserHandOffEnv& env = laser_hand_off_env();
  try {
    const fs::path temp_dir = platform::working_folder("temp_" + laser_program_key(twin.target_software));
    std::error_code ec;
    // Thrown before the progress window opens, so the outer handler shows the popup and the guard
    // has just the button to reset.
    if (!fs::is_directory(temp_dir, ec)) throw std::runtime_error("Cannot create the folder " + temp_dir.string());
    // The name is fixed within the program's own folder: a new run writes over that program's last
    // DXF, not the other program's.
    const std::string temp_dxf = (temp_dir / "laser_export.dxf").string();

    progress_start(twin.progress_title);
    guard.progress_opened();
    progress(1, 8, "Preparing the selected image...", fs::path(job.file_path).filename().string());

    // Edits count for raster rows only. A vector file is converted from the file itself even when
    // its row is marked dirty, though the mark is still passed on in the options.
    const bool use_paint = job.raster_dirty && !lightburn::is_direct_vector_file(job.file_path);
    progress(2, 8, "Uploading and tracing the image...", "Creating a laser-ready DXF");
    ui->app().post([ui, &twin] { set_button(*ui, twin, "text", "Creating DXF..."); });
    SingleFileOptions options;
    options.use_memory_image = use_paint;
    options.target_software = twin.target_software;
    options.target_w_mm = job.target_w_mm;
    options.target_h_mm = job.target_h_mm;
    options.size_of_image = job.size_of_image;
    // A pointer into this function's own job, which outlives the call that reads it.
    options.frozen = &job.frozen;
    options.raster_dirty = job.raster_dirty;
    ConversionResult res = process_single_file(job.file_path, temp_dxf, job.reduction, options);
    if (!res.ok) {
      std::string title = "Conversion Failed";
      std::string msg = res.message;
      // rfind at position 0 can match only at the very start, so the marker works as a prefix; it
      // picks the other title and is stripped from the text shown.
      if (msg.rfind(STOP_CRITICAL, 0) == 0) {
        msg = strip_stop_critical(msg);
        title = "Action Required";
      }
      guard.finish(false, "DXF conversion failed");
      // Posts run in order, so the popup's call is queued ahead of the button's reset.
      post_error(ui, title, msg);
      guard.post_reset();
      return;
    }

    // A whole-image size describes the picture, not the ink: for a 200 x 100 mm image with an ink
    // share of 0.5 and 0.8, the drawing must measure about 100 x 80 mm and is not stretched. Any
    // other size is what the drawing itself must span, each axis scaled to it.
    auto [size_ok, size_message] =
        job.size_of_image ? place_dxf_at_its_drawn_size(temp_dxf, job.target_w_mm, job.target_h_mm, job.ink_share)
                          : enforce_direct_dxf_dimensions(temp_dxf, job.target_w_mm, job.target_h_mm);
    if (!size_ok) {
      guard.finish(false, "DXF sizing verification failed");
      post_error(ui, "DXF Size Error", size_message);
      guard.post_reset();
      return;
    }

    if (job.size_of_image)
      progress(4, 8, "DXF created at the image's scale",
               "The image is " + common::format_fixed(job.target_w_mm, 2) + " \u00d7 " +
                   common::format_fixed(job.target_h_mm, 2) + " mm; its drawing keeps its own shape");
    else
      progress(
          4, 8, "DXF created at exact requested size",
          common::format_fixed(job.target_w_mm, 2) + " \u00d7 " + common::format_fixed(job.target_h_mm, 2) + " mm");
    // The import goes on without the copy, but the user is told it is missing once the import has ended.
    std::string copy_failure;
    // The call fills in the reason on failure, which is then wrapped in the user's message.
    // Clearing it on success lets a non-empty text alone mean "copy failed" after the import.
    if (!silently_save_laser_export(temp_dxf, job.file_path, "direct", &copy_failure))
      copy_failure = "The DXF was sent to " + laser_program_name(twin.target_software) +
                     ", but Movra could not save its copy to the Output Folder:\n\n" + copy_failure;
    else
      copy_failure.clear();

    // Import failures are caught here rather than by the outer handler, so the DXF is still shown
    // in the file manager and a missing copy is still reported.
    try {
      const LaserProgressCallback report = progress;
      if (env.import) {
        env.import(temp_dxf, twin.target_software, job.exe_path, report);
      } else {
        verified_import_dxf(temp_dxf, twin.target_software, job.exe_path, report,
                            env.desktop ? env.desktop() : LaserDesktop{});
      }
      guard.finish(true, twin.success_text);
      ui->app().post([ui, &twin] {
        set_button(*ui, twin, "text", "\u2705 IMPORTED");
        set_button(*ui, twin, "text_color", COLOR_LASER_IMPORTED);
        set_button(*ui, twin, "border_color", COLOR_LASER_IMPORTED);
      });
      // Sleeps on the worker, not the Tk thread, so the window keeps responding while the button
      // shows the result; the reset is posted after the pause.
      std::this_thread::sleep_for(std::chrono::duration<double>(env.imported_pause_s));
    } catch (const std::exception& e) {
      if (env.select_in_file_manager)
        env.select_in_file_manager(temp_dxf);
      else
        laser_select_file_in_explorer(temp_dxf);
      guard.finish(false, "Automatic import was not confirmed");
      post_error(ui, "Laser Bridge Error",
                 std::string(kImportStoppedLead) + "\n\n" + e.what() + "\n\n" + kImportStoppedTail);
    }
    if (!copy_failure.empty()) post_error(ui, "Output Save Error", copy_failure);
    guard.post_reset();
  } catch (const std::exception& e) {
    // Outside the hand-off's own paths (no temporary folder, say): the same popup as a failed import.
    guard.failed(e.what());
    // Queued before the guard's destructor posts the reset, so the order matches the handled
    // failures above.
    post_error(ui, "Laser Bridge Error", e.what());
  } catch (...) {
    // An exception leaving a thread's function would end the whole process, so everything else is
    // caught as well.
    guard.failed("Unknown error");
    post_error(ui, "Laser Bridge Error", "Unknown error");
  }
}

}  // namespace movra::client
