/*
 * Runs one sheet job from the frozen start data to the laser program: it builds a row and an
 * upload per path, posts them as one form, stores the returned DXF and hands it to the import
 * hook. A failure before the DXF is accepted ends in one shared fail step, while a failed import
 * leaves the stored file for the user to open by hand. The worker runs off the Tk thread, so
 * button and popup changes are posted there, and the ClientUI must outlive those callbacks.
 */
#include "client/trueshape/simple_nest_worker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "client/account/user_settings.hpp"
#include "client/convert/conversion_requests.hpp"
#include "client/convert/output_names.hpp"
#include "client/convert/working_raster.hpp"
#include "client/laser/laser_export_size.hpp"
#include "client/laser/verified_import.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_popups.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/laser_progress.hpp"
#include "client/window/service_http.hpp"
#include "client/zudidoda/item_specs.hpp"
#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"
#include "net/http_client.hpp"
#include "platform/paths.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* TRUE_SHAPE_CAPTION = "\U0001F9E0 TRUE-SHAPE";

// Posts one change of btn_true_shape; the state and the colour only where given.
void post_button(ClientUI& ui, std::string text, bool enable, std::optional<std::string> color) {
  // The callback runs later, when the button may be gone, hence the checks inside it. With enable
  // false the state is left as it was, so a button disabled at the start of the job stays disabled
  // while its caption changes.
  ui.app().post([&ui, text = std::move(text), enable, color = std::move(color)] {
    tk::RoundedButton& b = ui.widgets().btn_true_shape;
    if (!b.valid() || !b.exists()) return;
    b.configure("text", text);
    if (enable) b.configure("state", "normal");
    if (color) b.configure("text_color", *color);
  });
}

void post_error(ClientUI& ui, const std::string& title, const std::string& message) {
  ui.app().post([&ui, title, message] { simple_nest_worker_hooks().show_error(ui, title, message); });
}

// The isfinite test is needed because infinity would pass the comparison with zero.
bool usable(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

SimpleNestWorkerHooks& simple_nest_worker_hooks() {
  // Built once on first use and never deleted, so a detached worker can still call the hooks while
  // the process is ending.
  static SimpleNestWorkerHooks* h = [] {
    auto* made = new SimpleNestWorkerHooks;
    made->verified_import = [](const fs::path& master, LaserProgram target, const std::string& exe,
                               const std::function<void(double, double, const std::string&, const std::string&)>& p) {
      verified_import_dxf(master.string(), target, exe, p);
    };
    made->select_in_explorer = [](const fs::path& master) { laser_select_file_in_explorer(master); };
    made->show_error = [](ClientUI& ui, const std::string& t, const std::string& m) {
      show_modern_error(ui.app(), t, m);
    };
    return made;
  }();
  return *h;
}

fs::path _true_shape_work_folder() { return fs::absolute(platform::working_folder("temp_true_shape")); }

SimpleNestRow _simple_nest_row(const std::string& path, std::size_t index, const FileViewFields& state, bool edited) {
  SimpleNestRow row;
  const double aspect = item_preview_aspect(state.vec_data);
  // Unusable sizes fall back step by step: with no usable width or height and an aspect of 2.0 the
  // row becomes 200 x 100. A usable stored height is taken as it is, even if it does not match the
  // aspect. A quantity of zero or less counts as 1.
  row.target_w = usable(state.target_w) ? state.target_w : 200.0;
  row.target_h = state.target_h && usable(*state.target_h) ? *state.target_h : row.target_w / aspect;
  row.target_qty = std::max<long long>(1, state.target_qty);
  // An edited raster is named as PNG whatever the file was, so index 7 of an edited "a.jpg"
  // becomes "item_0007.png".
  std::string extension = edited ? ".png" : common::lower_extension(path);
  if (extension.empty()) extension = ".png";
  char digits[32];
  // The index makes the upload name unique even when two folders hold files of the same name; the
  // readable name travels separately as display_name.
  std::snprintf(digits, sizeof digits, "%04zu", index);
  row.upload_name = std::string("item_") + digits + extension;
  row.spec["upload_name"] = row.upload_name;
  row.spec["display_name"] = file_name_of(path);
  row.spec["target_w_mm"] = row.target_w;
  row.spec["target_h_mm"] = row.target_h;
  row.spec["target_qty"] = row.target_qty;
  row.spec["preserve_aspect"] = state.lock_aspect;
  row.spec["last_dim_axis"] = state.last_dim_axis == "h" ? "h" : "w";
  row.spec["preview_aspect_ratio"] = aspect;
  // Sizes of the whole image keep the traced content at the image's scale, as in the laser hand-off.
  row.spec["size_of"] = size_describes_whole_image(state, row.target_w, row.target_h) ? "image" : "drawing";
  return row;
}

std::vector<std::pair<std::string, std::string>> _simple_nest_form_fields(const SimpleNestStart& start,
                                                                          const std::vector<SimpleNestRow>& rows) {
  // The three maps are keyed by upload name, so a repeated name would overwrite the earlier row's
  // size and quantity. The specs array repeats the same values per row and keeps the queue's
  // order.
  ordered_json widths = ordered_json::object(), heights = ordered_json::object(), quantities = ordered_json::object();
  ordered_json specs = ordered_json::array();
  for (const SimpleNestRow& r : rows) {
    widths[r.upload_name] = r.target_w;
    heights[r.upload_name] = r.target_h;
    quantities[r.upload_name] = r.target_qty;
    specs.push_back(r.spec);
  }
  const common::JsonStyle style = common::request_style();
  using common::repr_float;
  return {{"target_qty_per_item", std::to_string(start.qty)},
          {"sheet_w_mm", repr_float(start.sheet_w)},
          {"sheet_h_mm", repr_float(start.sheet_h)},
          {"margin_mm", repr_float(start.safety_gap_mm)},
          {"item_w_mm", repr_float(start.item_w)},
          {"reduction", "0"},
          {"width_map_json", common::dump_json(widths, style)},
          {"height_map_json", common::dump_json(heights, style)},
          {"qty_map_json", common::dump_json(quantities, style)},
          {"item_specs_json", common::dump_json(specs, style)}};
}

std::string _true_shape_refusal_message(long status, const std::string& body) {
  // With exceptions switched off, a body that is not JSON comes back as discarded. An HTML error
  // page with status 502 therefore yields "Server Error 502".
  const json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return "Server Error " + std::to_string(status);
  // "detail" wins over "error"; a member that is present but not truthy is passed over, and an
  // object with neither gets the fixed text.
  if (auto it = reply.find("detail"); it != reply.end() && common::json_truthy(*it)) return common::json_text(*it);
  if (auto it = reply.find("error"); it != reply.end() && common::json_truthy(*it)) return common::json_text(*it);
  return "True-Shape Server Error";
}

void worker_true_shape_to_laser(ClientUI& ui, SimpleNestStart start) {
  SimpleNestWorkerHooks& hooks = simple_nest_worker_hooks();
  bool res = false;
  std::string msg;
  std::string exe_path, target_name;
  fs::path master_dxf;
  bool progress_open = false;
  // Reads msg by reference, so msg must be set before the call. The progress window is finished
  // only if it was opened, and the button gets its caption and normal state back.
  auto fail = [&] {
    if (progress_open) laser_progress_finish(false, "True-shape job failed");
    post_error(ui, "True-Shape Failed", strip_stop_critical(msg));
    post_button(ui, TRUE_SHAPE_CAPTION, true, std::nullopt);
  };

  try {
    exe_path = laser_program_path(start.target_software).value_or("");
    target_name = laser_program_name(start.target_software);
    laser_progress_start("True-Shape \u2192 " + target_name);
    progress_open = true;
    laser_progress_update(1, 8, "Preparing queue and dimensions...", "Freezing the exact files, sizes and quantities");
    const fs::path temp_dir = _true_shape_work_folder();
    fs::create_directories(temp_dir);
    // The name is fixed, so each successful run replaces the sheet of the run before.
    master_dxf = temp_dir / "master_true_shape_sheet.dxf";
    post_button(ui, "Preparing...", false, std::nullopt);
    // The rows and their edited rasters were fixed on the Tk thread when the job started.
    if (start.target_paths.empty()) throw std::runtime_error("Please select an image from the queue.");
  } catch (const std::exception& e) {
    // Ends like a failed request, so the progress window closes and the button comes back.
    msg = e.what();
    fail();
    return;
  }

  try {
    std::vector<SimpleNestRow> rows;
    std::vector<UploadPart> uploads;
    for (std::size_t i = 0; i < start.target_paths.size(); ++i) {
      const std::string& path = start.target_paths[i];
      const bool edited = start.frozen_rasters.count(path) > 0;
      SimpleNestRow row = _simple_nest_row(path, i, get_file_state(path)->snapshot(), edited);
      // Only a raster frozen at the start is sent in place of the file, so the name and the bytes agree.
      uploads.push_back(request_upload_for_path(path, row.upload_name, &start.frozen_rasters, edited));
      rows.push_back(std::move(row));
    }
    net::MultipartForm form;
    for (auto& [name, value] : _simple_nest_form_fields(start, rows)) form.add_text(name, value);
    // The bytes are moved into the form, which leaves the upload entries hollow; they must not be
    // read after this loop.
    for (UploadPart& u : uploads) form.add_bytes("files", std::move(u.bytes), u.filename, u.content_type);
    uploads.clear();
    net::RequestOptions opts;
    opts.headers = conversion_headers();
    opts.timeouts = net::Timeouts::seconds(300);

    laser_progress_update(2, 8, "Uploading designs...",
                          std::to_string(rows.size()) + " file(s) sent with per-file size and quantity");
    post_button(ui, "Creating Layout...", false, std::nullopt);
    laser_progress_update(3, 8, "Server is creating the layout...",
                          "Tracing, scaling and generating the true-shape DXF");

    net::HttpSession session;
    const net::Response reply = session.post_form(SERVER_URL() + "/convert_true_shape", form, opts);
    if (reply.status != 200) {
      msg = _true_shape_refusal_message(reply.status, reply.body);
    } else {
      common::write_file_atomic(master_dxf, reply.body, /*sync=*/false);
      // An empty body with status 200 becomes a failure here: the throw lands in the catch below
      // while res is still false.
      if (fs::file_size(master_dxf) == 0) throw std::runtime_error("The server returned an empty DXF file.");
      laser_progress_update(4, 8, "DXF received and validated", master_dxf.string());
      res = true;
    }
  } catch (const std::exception& e) {
    msg = e.what();
  }
  if (!res) {
    fail();
    return;
  }

  try {
    // Returning without an exception is what counts as a confirmed import; the hook has no other
    // result.
    hooks.verified_import(master_dxf, start.target_software, exe_path, laser_progress_update);
    laser_progress_finish(true, "Imported into " + target_name);
    post_button(ui, "\u2705 IMPORTED", false, std::string(COLOR_LASER_IMPORTED));
    // Keeps the IMPORTED caption readable for a moment. The wait blocks this worker thread, not
    // the Tk thread.
    std::this_thread::sleep_for(std::chrono::duration<double>(hooks.imported_pause_s));
  } catch (const std::exception& e) {
    try {
      hooks.select_in_explorer(master_dxf);
      laser_progress_finish(false, "Automatic import was not confirmed");
      post_error(ui, "Laser Bridge Error",
                 std::string("Automatic import stopped safely.\n\n") + e.what() +
                     "\n\nThe generated DXF has been selected in File Explorer.");
    } catch (...) {}  // the button still comes back below
  }
  // Reached after a good and a failed import alike. It also resets the text colour, which the
  // IMPORTED caption changed; the fail step needs no colour because none was set by then.
  post_button(ui, TRUE_SHAPE_CAPTION, true, std::string(COLOR_NESTING_TEXT));
}

}  // namespace movra::client
