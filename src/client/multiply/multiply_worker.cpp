/*
 * Carries one run through preparing, uploading, checking the reply, storing, copying and
 * importing, and stops at the first stage that fails. Button changes and popups are posted to the
 * Tk thread, while progress is reported straight from the worker. The save, import, popup and
 * dialog steps go through a table of replaceable functions. The pair flags select the layout mode
 * twice, once for the form and once for the check of the reply, so both must come from the same
 * values.
 */
#include "client/multiply/multiply_worker.hpp"

#include "client/multiply/multiply_dialog.hpp"

#include <chrono>
#include <future>
#include <fstream>
#include <thread>

#include "client/account/user_settings.hpp"
#include "client/laser/laser_export_copy.hpp"
#include "client/laser/verified_import.hpp"
#include "client/convert/conversion_requests.hpp"
#include "client/convert/output_names.hpp"
#include "client/convert/working_raster.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/multiply/multiply_upload.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_popups.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/laser_progress.hpp"
#include "client/window/service_http.hpp"
#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"
#include "net/http_client.hpp"
#include "platform/paths.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* MULTIPLY_CAPTION = "\U0001F3ED MULTIPLY";

// Posts one change of btn_array to the Tk thread.
void post_button(ClientUI& ui, std::string text, bool enable, std::optional<std::string> color) {
  // The closure owns its strings because the worker may have moved on or ended before the Tk
  // thread runs it. Only `ui` is held by reference.
  ui.app().post([&ui, text = std::move(text), enable, color = std::move(color)] {
    tk::RoundedButton& b = ui.widgets().btn_array;
    // The button may have been destroyed between the post and this moment.
    if (!b.valid() || !b.exists()) return;
    b.configure("text", text);
    // False leaves the state as it is; it does not disable the button.
    if (enable) b.configure("state", "normal");
    if (color) b.configure("text_color", *color);
  });
}

void post_error(ClientUI& ui, const std::string& title, const std::string& message) {
  // The hook is looked up when the posted job runs, not when the error occurs.
  ui.app().post([&ui, title, message] { multiply_worker_hooks().show_error(ui, title, message); });
}

}  // namespace

MultiplyWorkerHooks& multiply_worker_hooks() {
  // Built once, on first use, and not freed, so a worker still running at exit finds it intact.
  // Nothing locks the members, so replace them before a run starts.
  static MultiplyWorkerHooks* h = [] {
    auto* made = new MultiplyWorkerHooks;
    made->save_copy = [](const fs::path& master, const std::string& file_path, const std::string& kind,
                         std::string* why) -> std::optional<fs::path> {
      if (auto saved = silently_save_laser_export(master.string(), file_path, kind, why)) return fs::path(*saved);
      return std::nullopt;
    };
    made->verified_import = [](const fs::path& master, LaserProgram target, const std::string& exe,
                               const std::function<void(double, double, const std::string&, const std::string&)>& p) {
      verified_import_dxf(master.string(), target, exe, p);
    };
    made->show_error = [](ClientUI& ui, const std::string& t, const std::string& m) {
      show_modern_error(ui.app(), t, m);
    };
    made->reopen_dialog = [](ClientUI& ui, const ArrayRunValues& v) { reopen_production_array_ui(ui, v); };
    return made;
  }();
  return *h;
}

// Treating the pair as one is tested first and wins when both flags are set. The request uses the
// underscore spelling and the reply is compared with the hyphen spelling, so a change to a mode
// must touch both texts.
ArrayLayoutMode _array_layout_mode(bool repeat_pair_as_block, bool treat_pair_as_one) {
  if (treat_pair_as_one) return {"pair_group_manual_v7", "pair-group-manual-v7"};
  if (repeat_pair_as_block) return {"pair_block_manual_v5", "pair-block-manual-v5"};
  return {"legacy_rows_v1", "legacy-rows-v1"};
}

// Numbers and flags are turned into text here, while the shift and drop values are already text
// and go out as they were handed over. The reduction belongs to the row and not to the dialog, so
// it comes as a separate argument.
std::vector<std::pair<std::string, std::string>> _array_form_fields(const ArrayRunValues& v, int reduction) {
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  using common::repr_float;
  return {{"reduction", std::to_string(reduction)},
          {"target_qty", std::to_string(v.qty)},
          {"sheet_w_mm", repr_float(v.w)},
          {"sheet_h_mm", repr_float(v.h)},
          {"margin_mm", repr_float(v.gap)},
          {"item_w_mm", repr_float(v.item_w)},
          {"item_h_mm", repr_float(v.item_h)},
          {"is_hex", flag(v.use_hex)},
          {"make_pair", flag(v.make_pair)},
          {"pair_placement", "Left"},
          {"main_type", v.main_type},
          {"main_rot", repr_float(v.main_rot)},
          {"pair_type", v.pair_type},
          {"pair_rot", repr_float(v.pair_rot)},
          {"pair_shift_x", v.pair_shift_x},
          {"full_pair_shift_x", v.full_pair_shift_x},
          {"next_block_shift_x", v.next_block_shift_x},
          {"row_shift_x", v.row_shift_x},
          {"row_shift_y", v.row_shift_y},
          {"next_block_drop_y", v.next_block_drop_y},
          {"row_rot", repr_float(v.row_rot)},
          {"repeat_pair_as_block", flag(v.repeat_pair_as_block)},
          {"treat_pair_as_one", flag(v.treat_pair_as_one)},
          {"layout_mode", _array_layout_mode(v.repeat_pair_as_block, v.treat_pair_as_one).sent}};
}

std::string _array_refusal_message(long status, const std::string& body) {
  // With exceptions off, a body that is not JSON comes back as discarded, and a 502 with an HTML
  // page reads "Server Error 502". In an object "detail" is tried before "error"; with neither
  // usable the general sentence with the status is given.
  const json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return "Server Error " + std::to_string(status);
  if (auto it = reply.find("detail"); it != reply.end() && common::json_truthy(*it)) return common::json_text(*it);
  if (auto it = reply.find("error"); it != reply.end() && common::json_truthy(*it)) return common::json_text(*it);
  return "Production-sheet server error (" + std::to_string(status) + ")";
}

// The values are taken by copy, so the run does not depend on the dialog staying open. The two try
// blocks split the work: the first covers local preparation, the second everything up to the
// stored DXF.
void _worker_array_to_laser(ClientUI& ui, ArrayRunValues v) {
  MultiplyWorkerHooks& hooks = multiply_worker_hooks();
  bool res = false;
  std::string msg;
  std::string exe_path, target_name;
  fs::path master_dxf;
  bool refused = false;  // the service answered with a failure, its own (5xx) or of the values (4xx)
  // Reads `msg` when called, so the text must be set first. The colour is left alone because
  // nothing has changed it this early in the run.
  auto fail_request = [&] {
    laser_progress_finish(false, "Production-sheet creation failed");
    post_error(ui, "Array Failed", strip_stop_critical(msg));
    post_button(ui, MULTIPLY_CAPTION, true, std::nullopt);
  };

  // Declared outside the try blocks because the upload in the second one still needs it.
  FileViewFields state;
  try {
    exe_path = laser_program_path(v.target_software).value_or("");
    target_name = laser_program_name(v.target_software);
    laser_progress_start("Production Sheet \u2192 " + target_name);
    laser_progress_update(1, 8, "Preparing image and array settings...", file_name_of(v.file_path));
    const fs::path temp_dir = fs::absolute(platform::working_folder("temp_" + laser_program_key(v.target_software)));
    fs::create_directories(temp_dir);
    // The name is fixed for each laser program's folder, so a later run for the same program
    // writes to the same path. The lasting copy is made further down.
    master_dxf = temp_dir / "master_production_sheet.dxf";
    // One snapshot serves the whole run, so the vectors drawn and the reduction sent belong to the
    // same moment even if the user edits the row meanwhile.
    state = get_file_state(v.file_path)->snapshot();
    post_button(ui, "Preparing...", false, std::nullopt);
  } catch (const std::exception& e) {
    // Ends like a failed request, so the progress window closes and the button comes back.
    msg = e.what();
    fail_request();
    return;
  }

  try {
    // The snapshot is taken on the Tk thread, so no brush stroke is half applied in it.
    const FrozenRasters frozen =
        ui.app().post_and_wait([path = v.file_path] { return freeze_dirty_working_rasters({path}); });
    // A refused vector throws here and ends in the handler below with its own text. `refused`
    // stays false, so the dialog is not reopened for it.
    UploadPart upload = request_multiply_upload_for_path(v.file_path, state, &frozen);
    net::MultipartForm form;
    for (auto& [name, value] : _array_form_fields(v, state.reduction)) form.add_text(name, value);
    form.add_bytes("file", std::move(upload.bytes), upload.filename, upload.content_type);
    net::RequestOptions opts;
    opts.headers = conversion_headers();
    opts.timeouts = net::Timeouts::seconds(120);

    laser_progress_update(2, 8, "Uploading the source image...",
                          "Sending dimensions, quantity, sheet and pair settings");
    post_button(ui, "Creating Sheet...", false, std::nullopt);
    laser_progress_update(3, 8, "Creating the production sheet...", "Tracing, arranging and generating the DXF");

    net::HttpSession session;
    const net::Response reply = session.post_form(SERVER_URL() + "/convert_array", form, opts);
    if (reply.status != 200) {
      msg = _array_refusal_message(reply.status, reply.body);
      // Set only when the service answered with another status than 200. Connection errors and a
      // wrong layout echo leave it false.
      refused = true;
    } else {
      const std::string expected = _array_layout_mode(v.repeat_pair_as_block, v.treat_pair_as_one).expected;
      // Trimmed and lowercased, so case and outer spaces do not matter. An absent header becomes
      // the empty text, which equals none of the expected modes and so stops the run.
      const std::string server_layout =
          common::lower_ascii(common::strip_ascii(reply.header("X-Movra-Array-Layout").value_or("")));
      // Tested before anything is written, so a sheet from the wrong exporter does not replace the
      // stored DXF.
      if (server_layout != expected) {
        msg =
            "The server did not confirm the requested pair-block exporter. DXF import was stopped to prevent an "
            "overlapping sheet. Expected: " +
            expected + "; server response: " + (server_layout.empty() ? std::string("missing") : server_layout);
      } else {
        common::write_file_atomic(master_dxf, reply.body, /*sync=*/false);
        // An empty body can arrive with status 200. The throw goes to the handler below and ends
        // the run like any other failure.
        if (fs::file_size(master_dxf) == 0) throw std::runtime_error("The server returned an empty DXF file.");
        laser_progress_update(4, 8, "DXF downloaded and validated", master_dxf.string());
        res = true;
      }
    }
  } catch (const std::future_error&) {
    // Future_error also derives from std::exception, so this handler has to stand before the
    // general one to give its own message.
    msg = "The main window closed before the run could start.";
  } catch (const std::exception& e) {
    msg = e.what();
  }
  if (!res) {
    fail_request();
    // The values typed are not lost to a failed reply: the dialog comes back with them, to be mended or sent
    // again.
    if (refused) ui.app().post([&ui, v] { multiply_worker_hooks().reopen_dialog(ui, v); });
    return;
  }

  std::string copy_failure;
  // The copy is made before the import, so a failed import still leaves a file to show the user.
  const std::optional<fs::path> saved_path = hooks.save_copy(master_dxf, v.file_path, "multiply", &copy_failure);
  if (!saved_path) {
    laser_progress_finish(false, "Could not save the production sheet");
    post_error(ui, "Output Save Error",
               "The production sheet was created, but Movra could not save it to the selected Output Folder:\n\n" +
                   (copy_failure.empty() ? std::string("no reason was given.") : copy_failure));
    post_button(ui, MULTIPLY_CAPTION, true, MULTIPLY_BUTTON_TEXT);
    return;
  }
  laser_progress_update(5, 8, "Production sheet saved", saved_path->string());
  try {
    // The working DXF is imported, not the copy. Returning normally is the confirmation; anything
    // not confirmed arrives as an exception.
    hooks.verified_import(master_dxf, v.target_software, exe_path, laser_progress_update);
    laser_progress_finish(true, "Imported into " + target_name);
    post_button(ui, "\u2705 IMPORTED", false, std::string(MULTIPLY_IMPORTED_TEXT));
    // Holds the imported caption on the button for a moment before the last line restores it. The
    // sleep blocks this worker and not the window.
    std::this_thread::sleep_for(std::chrono::duration<double>(hooks.imported_pause_s));
  } catch (const std::exception& e) {
    // Done before the popup is posted, because its text says the file has already been selected.
    laser_select_file_in_explorer(*saved_path);
    laser_progress_finish(false, "Automatic import was not confirmed");
    post_error(ui, "Laser Bridge Error",
               std::string("Automatic import stopped safely.\n\n") + e.what() +
                   "\n\nThe saved production-sheet DXF has been selected in File Explorer:\n" + saved_path->string());
  }
  // Reached after a confirmed import and after a failed one. The colour is given as well, since
  // the imported caption changed it.
  post_button(ui, MULTIPLY_CAPTION, true, MULTIPLY_BUTTON_TEXT);
}

}  // namespace movra::client
