/*
 * Pulls the active Photoshop document into the queue as a JPEG file with a new row, and carries
 * its physical size over when that can be read. The pull goes through a link object that yields an
 * application object; the one built here always throws on connect, so the pull ends in an error
 * popup unless the queue environment supplies another link. The size comes from script replies,
 * text fields parted by bars, which are split, parsed and range-checked before use. Failures
 * inside the pull become popups, while a failed size query only leaves the row without that size.
 */
#include "client/queue/photoshop_link.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "client/window/client_popups.hpp"
#include "client/window/client_ui.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/filestate/raster_physical_size.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/queue/queue_state.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace movra::client {

namespace {

class LinuxPhotoshopLink : public PhotoshopLink {
 public:
  std::shared_ptr<PhotoshopApplication> connect() override {
    throw PhotoshopComError(HRESULT_CO_E_CLASSSTRING, "Invalid class string");
  }
};

// Gives one field more than there are bars, keeping empty ones: "210|297" gives two fields, "210|"
// gives "210" and "", and an empty text gives one empty field. Callers can therefore check the
// shape of a reply by its count alone.
std::vector<std::string> split_bar(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

std::optional<double> to_float(const std::string& s) {
  double v = 0.0;
  if (!common::parse_double(common::strip_ascii(s), v)) return std::nullopt;
  return v;
}

void show_error(ClientUI& ui, const std::string& title, const std::string& message) {
  auto& env = queue_env();
  if (env.show_error)
    env.show_error(ui, title, message);
  else
    show_modern_error(ui.app(), title, message);
}

}  // namespace

std::shared_ptr<PhotoshopLink> linux_photoshop_link() { return std::make_shared<LinuxPhotoshopLink>(); }

std::optional<SizeMmPair> _valid_mm_pair(double w, double h) {
  // The finite tests are needed beside the ranges, since every comparison with NaN is false and
  // NaN would otherwise pass.
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0.0 || h <= 0.0 || w > 100000.0 || h > 100000.0)
    return std::nullopt;
  return SizeMmPair{w, h};
}

std::optional<SizeMmPair> _photoshop_active_document_size_mm(PhotoshopApplication& app) {
  try {
    // A throw, a wrong field count, an unparsable number or a pair out of range all fall through
    // to the pixel script.
    auto fields = split_bar(common::strip_ascii(app.do_javascript(PS_SIZE_MM_SCRIPT)));
    if (fields.size() == 2) {
      auto w = to_float(fields[0]), h = to_float(fields[1]);
      if (w && h)
        if (auto pair = _valid_mm_pair(*w, *h)) return pair;
    }
  } catch (const std::exception&) {}
  try {
    auto fields = split_bar(common::strip_ascii(app.do_javascript(PS_SIZE_PX_SCRIPT)));
    if (fields.size() != 3) return std::nullopt;
    auto pw = to_float(fields[0]), ph = to_float(fields[1]), ppi = to_float(fields[2]);
    if (!pw || !ph || !ppi) return std::nullopt;
    // Checked before the division: a zero resolution would divide by zero, and a negative width,
    // height and resolution together would cancel into a plausible size.
    for (double v : {*pw, *ph, *ppi})
      if (!std::isfinite(v) || v <= 0.0) return std::nullopt;
    // Pixels over pixels per inch gives inches, times 25.4 gives millimetres: 3000 px at 300 ppi
    // is 254 mm.
    return _valid_mm_pair(*pw * 25.4 / *ppi, *ph * 25.4 / *ppi);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void grab_from_photoshop(ClientUI& ui) {
  auto& env = queue_env();
  try {
    std::shared_ptr<PhotoshopLink> link = env.photoshop ? env.photoshop : linux_photoshop_link();
    std::shared_ptr<PhotoshopApplication> app = link->connect();
    if (app->documents_count() < 1) {
      show_error(ui, "Photoshop Error", "No document is currently open in Photoshop!");
      return;
    }
    std::optional<SizeMmPair> size = _photoshop_active_document_size_mm(*app);
    fs::path dir = fs::absolute(ui.state().SCREENSHOT_DIR);
    fs::create_directories(dir);
    const long long secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Two pulls within one second get their own files.
    fs::path file = dir / ("PS_Export_" + std::to_string(secs) + ".jpg");
    for (int n = 2; fs::exists(file); ++n)
      file = dir / ("PS_Export_" + std::to_string(secs) + "_" + std::to_string(n) + ".jpg");
    const std::string path = file.string();
    // Runs before the queue is touched, so a failed export throws past the history step and leaves
    // no row behind.
    app->save_active_document_as_jpeg(path, 12, true);
    auto& files = ui.state().selected_files;
    // The name was free on disk, yet a row may still hold it if its file has since been deleted;
    // the queue then stays as it is.
    if (std::find(files.begin(), files.end(), path) != files.end()) return;
    // Must come before the push so that the recorded state is the queue without the new row.
    save_history(ui);
    files.push_back(path);
    FileViewStatePtr state = get_file_state(path);
    if (size) {
      state->update([&](FileViewFields& f) {
        apply_physical_size(f, *size, "photoshop_active_document");
        f._photoshop_pull_exact_mm = true;
      });
    }
    update_file_list(ui);
  } catch (const PhotoshopComError& e) {
    // This handler has to stand ahead of the general one, as PhotoshopComError is itself a
    // std::exception and would lose its specific messages there.
    if (e.hresult == HRESULT_CO_E_CLASSSTRING)
      show_error(ui, "Photoshop Link Unavailable",
                 "Unregistered or Portable version of Photoshop detected.\n\nTo use the 1-Click Pull feature, you "
                 "must use a standard installation of Adobe Photoshop, or run your Photoshop once as Administrator "
                 "to register its connection.");
    else if (e.hresult == HRESULT_CO_E_SERVER_EXEC_FAILURE)
      show_error(ui, "Photoshop is Busy",
                 "Photoshop is currently busy or running on a different security level.\n\nPlease close any open "
                 "dialog boxes (like 'Save As') in Photoshop. Ensure both Movra and Photoshop are running normally "
                 "(Not as Administrator).");
    else
      show_error(ui, "Photoshop Connection Failed", "System Error Code: " + std::to_string(e.hresult));
  } catch (const std::exception& e) {
    show_error(ui, "Photoshop Connection Failed", std::string("Error: ") + e.what());
  }
}

}  // namespace movra::client
