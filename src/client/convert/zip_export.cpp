/*
 * Converts the queued rows one after another through the conversion service and packs the drawings
 * into one uncompressed ZIP. run_batch_and_zip asks the user, fixes the archive path and a
 * snapshot of the rows, and hands both to a detached worker. The worker writes each drawing into a
 * folder of its own run, archives them at the end and gives the window back. When the archive
 * fails, the drawings are copied beside its intended place or stay in the run folder.
 */
#include "client/convert/zip_export.hpp"

#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/convert/conversion_requests.hpp"
#include "client/account/output_folder.hpp"
#include "client/convert/output_names.hpp"
#include "client/window/service_http.hpp"
#include "common/atomic_file.hpp"
#include "net/http_client.hpp"
#include "platform/paths.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string counts(int done, int total) { return std::to_string(done) + "/" + std::to_string(total); }

// Uses the error_code form because it runs just before the worker gives the window back, and a
// folder that cannot be deleted must not prevent that.
void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// A folder of this run's own inside the shared temp folder: drawings an earlier run had to leave there are
// neither overwritten nor removed by this one.
fs::path new_run_folder() {
  const fs::path base = platform::working_folder("temp_batch_zip");
  std::string templ = (base / "run_XXXXXX").string();
  // mkdtemp creates the folder and replaces the six X in place, so it needs a writable string,
  // which afterwards holds the real name.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("Cannot create a temporary folder in " + base.string());
  return fs::path(templ);
}

// When the archive cannot be made, the drawings move to a folder of their own beside where the archive
// was meant to go; the answer is where they are now.
fs::path keep_drawings(const fs::path& zip_save_path, const std::vector<std::pair<fs::path, std::string>>& members,
                       const fs::path& temp_dir) {
  try {
    // The folder is named after the archive without its extension, "part3" for "part3.zip", or the
    // next free name if that is taken.
    const fs::path folder = next_available_output_path(zip_save_path.parent_path().string(),
                                                       file_stem_of(zip_save_path.filename().string()));
    fs::create_directory(folder);
    // Copied rather than moved, so if one copy fails the run folder still has the complete set and
    // can be given as the answer.
    for (const auto& [file, name] : members) fs::copy_file(file, folder / name);
    return folder;
  } catch (const std::exception&) {
    return temp_dir;  // left in place, not removed
  }
}

}  // namespace

// The archive is named after one row plus the number of rows: three rows with "flower.png" as the
// active one give "flower3.zip" if that name is free. The active row is the last one picked
// singly, else the current one of the selection, else a fixed name.
std::string _batch_zip_export_path(const std::vector<std::string>& paths, std::optional<int> queue_last_single_index,
                                   const std::vector<int>& selection) {
  const std::string output_folder = get_output_folder();
  // Throws when the folder cannot be made; run_batch_and_zip reports that before a single row is
  // sent.
  fs::create_directories(output_folder);
  std::optional<std::string> active;
  const int n = static_cast<int>(paths.size());
  if (queue_last_single_index && *queue_last_single_index >= 0 && *queue_last_single_index < n)
    active = paths[static_cast<size_t>(*queue_last_single_index)];
  if (!active || active->empty()) active = current_queue_path(QueueView{paths, selection});
  if (!active || active->empty()) active = "Movra";
  const std::string stem = safe_output_filename_part(file_stem_of(*active));
  return next_available_output_path(output_folder, stem + std::to_string(paths.size()) + ".zip");
}

// libzip reads the member files only in zip_close, so they must all stay in place until this
// function returns. Failures are thrown, and the archive is then discarded unwritten.
void write_stored_zip(const fs::path& zip_path, const std::vector<std::pair<fs::path, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("Cannot create " + zip_path.string() + ": " + msg);
  }
  // The error text belongs to the archive handle, so it is copied before zip_discard frees that
  // handle. The throw means that code after a call to `fail` is not reached.
  auto fail = [&](const std::string& what) {
    std::string msg = what + ": " + zip_strerror(z);
    zip_discard(z);
    throw std::runtime_error(msg);
  };
  for (const auto& [file, name] : members) {
    zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
    if (!src) fail("Cannot read " + file.string());
    zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes over the source only when it succeeds; after a failure it is still ours
      // to free.
      zip_source_free(src);
      fail("Cannot add " + name);
    }
    if (zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
      fail("Cannot store " + name);
  }
  // A failed zip_close leaves the handle open, so `fail` can still read its error and discard it.
  if (zip_close(z) != 0) fail("Cannot write " + zip_path.string());
}

void run_batch_and_zip(ClientUI& ui) {
  const std::vector<std::string>& files = ui.state().selected_files;
  if (files.empty()) {
    conversion_ui::warning(ui, "Queue Empty", "Please add files to the queue first.");
    return;
  }
  const std::string question =
      "You are about to process and zip " + std::to_string(files.size()) +
      " files.\n\n\u26A0\uFE0F IMPORTANT NOTICE:\nIf this batch exceeds your Daily Limit, the system will "
      "AUTOMATICALLY deduct the required amount from your Emergency Token balance.\n\nDo you wish to proceed?";
  if (!conversion_ui::confirm(ui, "Confirm Batch Transaction", question)) return;
  // The queue as it is after the question: the name's count and the rows come from the same moment.
  const std::vector<std::string> paths = ui.state().selected_files;
  std::string zip_save_path;
  try {
    std::vector<int> selection;
    if (auto& f = client_ui_hooks().list_curselection) selection = f();
    // Settled before the worker starts, so an unusable output folder costs no conversions.
    zip_save_path = _batch_zip_export_path(paths, ui.state().queue_last_single_index, selection);
  } catch (const std::exception& e) {
    conversion_ui::modern_error(ui, "Zip Error", std::string("Could not prepare the Output Folder.\n\n") + e.what());
    return;
  }
  // The rows carry the reduction and the dirty flag as they are now; the worker takes both from
  // here and not from the live queue.
  std::vector<BatchRow> rows = snapshot_batch_rows(paths);
  // Marks the window busy. The worker undoes this at its end, or the handler below does when no
  // thread could be started.
  ui.toggle_ui_state(true);
  conversion_ui::set_text(ui, "btn_zip", "Starting...");
  try {
    // Nobody joins the thread, and it holds a plain pointer to `ui`, which must therefore outlive
    // the run.
    std::thread(_worker_zip_process, &ui, zip_save_path, std::move(rows)).detach();
  } catch (const std::exception&) {
    ui.toggle_ui_state(false);
    conversion_ui::set_text(ui, "btn_zip", "\U0001F4E6 ZIP EXPORT");
  }
}

// The whole run sits in one try block because an exception leaving a detached thread would end the
// process, and because the window must be given back after a failure too.
void _worker_zip_process(ClientUI* ui, std::string zip_save_path, std::vector<BatchRow> rows) {
  const int total = static_cast<int>(rows.size());
  const double start_time = wall_seconds();
  int success_count = 0;
  std::vector<std::pair<fs::path, std::string>> dxf_files_list;  // temp file, member name
  fs::path batch_temp_dir;
  // Becomes true only when the run folder is the last place that holds the drawings.
  bool keep_temp = false;
  try {
    batch_temp_dir = new_run_folder();
    {
      // One session serves all rows; the inner block closes it before the archive is written.
      net::HttpSession session;
      RunFileNames names;
      for (const BatchRow& row : rows) {
        const std::string stem = file_stem_of(row.path);
        conversion_ui::post_text(ui, "lbl_status", "Zipped: " + counts(success_count, total));
        bool stop = false;
        // Caught per row: a failing row is printed and the next one follows. With five rows and
        // one failure the count ends at 4/5.
        try {
          // No frozen map is passed, so an edited raster is read when its row's turn comes, while
          // the choice between raster and file follows the flag from the start of the run.
          UploadPart up = request_upload_for_path(row.path, file_name_of(row.path), nullptr, row.raster_dirty);
          net::MultipartForm form;
          form.add_text("reduction", std::to_string(row.reduction));
          form.add_bytes("file", std::move(up.bytes), up.filename, up.content_type);
          net::RequestOptions opts;
          opts.headers = conversion_headers();
          opts.timeouts = net::Timeouts::seconds(CONVERT_TIMEOUT_S);
          net::Response reply = session.post_form(SERVER_URL() + "/convert", form, opts);
          if (reply.status == 200) {
            // Status 200 alone is not enough: an empty body or one that does not look like DXF is
            // printed as a failure and neither counted nor archived.
            if (reply.body.empty() || !looks_like_dxf(reply.body)) {
              conversion_ui::print_line(std::string("Zip fail: ") +
                                        (reply.body.empty() ? EMPTY_REPLY_MESSAGE : NOT_DXF_REPLY_MESSAGE));
            } else {
              // Rows that share a stem get members of their own: "a.dxf", "a (2).dxf", ...
              const std::string member = names.take(stem + ".dxf", "");
              const fs::path temp_dxf_path = batch_temp_dir / member;
              common::write_file_atomic(temp_dxf_path, reply.body, /*sync=*/false);
              dxf_files_list.emplace_back(temp_dxf_path, member);
              ++success_count;
            }
          } else if (reply.status == 403 || reply.status == 429) {
            std::optional<std::string> msg = try_token_limit_message(reply.body);
            conversion_ui::post_modern_error(ui, "Action Required", msg.value_or("Limit Reached"));
            // Ends the loop but not the run: drawings converted before the limit was reached are
            // still archived below.
            stop = true;
          } else {
            conversion_ui::print_line("Zip fail: Server Error " + std::to_string(reply.status));
          }
        } catch (const std::exception& e) {
          conversion_ui::print_line(std::string("Zip fail: ") + e.what());
        }
        if (stop) break;
        conversion_ui::post_text(ui, "btn_zip", "Zipping: " + counts(success_count, total));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }

    if (dxf_files_list.empty()) {
      conversion_ui::post_modern_error(ui, "Error", "No files converted.");
    } else {
      // Tells a failed archive from a failure in the report after it. In the second case the ZIP
      // already exists and the drawings need not be kept elsewhere.
      bool archived = false;
      try {
        write_stored_zip(zip_save_path, dxf_files_list);
        archived = true;
        const std::string time_text = batch_time_text(wall_seconds() - start_time);
        conversion_ui::success_popup(ui, "Speed Report",
                                     "Zipped: " + std::to_string(success_count) + " files\nSaved: " + zip_save_path +
                                         "\nTime Taken: " + time_text);
      } catch (const std::exception& e) {
        std::string message = e.what();
        if (!archived) {
          // The drawings were paid for: they outlive a failed archive.
          const fs::path kept = keep_drawings(zip_save_path, dxf_files_list, batch_temp_dir);
          // keep_drawings answers with the run folder only when it could not copy the drawings
          // out; the cleanup below must then leave that folder alone.
          keep_temp = kept == batch_temp_dir;
          message += "\n\nThe converted drawings were kept in: " + kept.string();
        }
        conversion_ui::post_modern_error(ui, "Zip Error", message);
      }
    }
  } catch (const std::exception& e) {
    conversion_ui::post_modern_error(ui, "Zip Error", e.what());
  }
  // The path is still empty when the run folder could not be created, and then there is nothing to
  // remove.
  if (!keep_temp && !batch_temp_dir.empty()) remove_quietly(batch_temp_dir);
  // Posted to the application because this is the worker's thread and the widgets belong to
  // another.
  ui->app().post([ui] { ui->toggle_ui_state(false); });
  conversion_ui::post_text(ui, "lbl_status", "Ready");
  conversion_ui::post_text(ui, "btn_zip", "\U0001F4E6 ZIP EXPORT");
}

}  // namespace movra::client
