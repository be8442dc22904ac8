#pragma once
// The Simple Nest sheet run: every row of the job with its exact size and quantity goes to
// "/convert_true_shape" in one request, the finished sheet DXF is stored in the work folder and imported into
// the chosen laser program under the laser progress window. Runs on its own thread; widgets change only
// through callbacks posted to the Tk thread.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/filestate/file_view_state.hpp"
#include "client/trueshape/true_shape.hpp"

namespace movra::client {

class ClientUI;

// The worker's body; never throws. The rows and their edited rasters come fixed in `start`.
void worker_true_shape_to_laser(ClientUI& ui, SimpleNestStart start);

// What the run needs of the laser hand-off and the popups; tests replace single members.
struct SimpleNestWorkerHooks {
  // Returns on a confirmed import; throws with the reason otherwise.
  std::function<void(const std::filesystem::path& master, LaserProgram target_software, const std::string& exe_path,
                     const std::function<void(double, double, const std::string&, const std::string&)>& progress)>
      verified_import;
  // Shows the sheet selected in the file manager; failures are ignored.
  std::function<void(const std::filesystem::path& master)> select_in_explorer;
  // A popup on the Tk thread (default: the main client's error window).
  std::function<void(ClientUI& ui, const std::string& title, const std::string& message)> show_error;
  double imported_pause_s = 1.5;
};
SimpleNestWorkerHooks& simple_nest_worker_hooks();

// ---- internal steps: only this module and its tests call these ----

// One row as the request carries it.
struct SimpleNestRow {
  std::string upload_name;
  double target_w = 200.0, target_h = 200.0;
  long long target_qty = 1;
  nlohmann::ordered_json spec;  // the eight keys in their order
};
// The row's values from its file state; `edited` when its frozen raster is uploaded instead of the file.
SimpleNestRow _simple_nest_row(const std::string& path, std::size_t index, const FileViewFields& state, bool edited);

// The ten text fields in order, as (name, text).
std::vector<std::pair<std::string, std::string>> _simple_nest_form_fields(const SimpleNestStart& start,
                                                                          const std::vector<SimpleNestRow>& rows);

// The failure text of a reply other than 200.
std::string _true_shape_refusal_message(long status, const std::string& body);

// "temp_true_shape" in the state folder, absolute.
std::filesystem::path _true_shape_work_folder();

}  // namespace movra::client
