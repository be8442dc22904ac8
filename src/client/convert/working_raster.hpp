#pragma once
// The working rasters of the queue rows (img_cache, current_cv_image) and the choice between a row's edited
// raster and its file for an upload. The rasters belong to the Tk thread (queue selection, brush, undo);
// workers get deep copies taken under the same lock the Tk thread writes under, or frozen rasters.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "common/content_type.hpp"

namespace movra::client {

// Rasters are 8-bit, RGB order (RGBA and grey are accepted by the encoder). An empty Mat stands for none.
struct WorkingRasterState {
  std::map<std::string, cv::Mat> img_cache;  // by cache key (active_raster_cache_key)
  cv::Mat current_cv_image;                  // the shown row's raster: shares pixels with its cache entry
};

// Runs `fn` with the module's own rasters under their lock. Any thread; `fn` must not call into Tk or block.
// These serve until the main window installs its own rasters (install_working_raster_source).
void with_working_rasters(const std::function<void(WorkingRasterState&)>& fn);

// Where the working rasters are read: private copies of the img_cache entry under a key and of
// current_cv_image. Any thread.
struct WorkingRasterSource {
  std::function<std::optional<cv::Mat>(const std::string& key)> cache_copy;
  std::function<std::optional<cv::Mat>()> current_copy;
  // The same rasters shared, not copied, for a freeze; unset, a private copy stands in.
  std::function<std::shared_ptr<const cv::Mat>(const std::string& key)> cache_share;
  std::function<std::shared_ptr<const cv::Mat>()> current_share;
  // Lets go of a share under the lock the brush decides under whether to paint in place; unset, a plain reset.
  std::function<void(std::shared_ptr<const cv::Mat>&)> release_share;
};
void set_working_raster_source(WorkingRasterSource source);  // empty members: the module's own rasters

class ClientUI;
// The main window's img_cache and current_cv_image (ClientState) become the source; copies are taken on the
// Tk thread, where the brush paints, so a copy never holds half a stroke. Tk thread.
void install_working_raster_source(ClientUI& ui);

// A private copy of the img_cache entry for the row's cache key, or nullopt. Any thread.
std::optional<cv::Mat> working_raster_copy(const std::string& file_path);
// A private copy of current_cv_image, or nullopt. Any thread.
std::optional<cv::Mat> current_working_raster_copy();

// Frozen map: queue path -> that row's edited raster as a run saw it at its start. Shared with the queue and
// never written: the brush paints on a copy of a raster anyone else still holds, so a freeze copies nothing.
using FrozenRaster = std::shared_ptr<const cv::Mat>;
using FrozenRasters = std::map<std::string, FrozenRaster>;

// current_cv_image shared, not copied, or null; the rules of current_working_raster_copy. Any thread.
FrozenRaster current_working_raster_share();
// A worker done reading a share lets go of it here (it becomes null): a stroke that then finds the raster
// unshared and paints in place comes after every read made through it. Any thread but the Tk thread's own
// brush; never while a lock of the rasters is held.
void release_working_raster_share(FrozenRaster& raster);

// The queue as one read of it: paths in row order and the selected row indices (ascending).
struct QueueView {
  std::vector<std::string> paths;
  std::vector<int> selection;
};
// Reads the live queue: directly on the Tk thread, from a worker through the Tk thread (empty when the Tk
// thread does not answer within two seconds).
QueueView live_queue_view();
// The thread that owns the widgets; recorded when the conversion hooks are installed.
void set_conversion_tk_thread(std::thread::id id);

// Both also called by convert/zip_export.
std::optional<std::string> current_queue_path(const QueueView& view);
std::optional<std::string> current_queue_path();

// A deep copy of the row's edited raster, or nullopt (never for a direct vector, nor for a row that is not
// dirty). `raster_dirty`, when given, stands for the row's flag as a run saw it when it started.
// Also called by convert/upload_sources and convert/conversion_requests.
std::optional<cv::Mat> working_raster_snapshot(const std::string& file_path, const FrozenRasters* frozen = nullptr,
                                               std::optional<bool> raster_dirty = std::nullopt);

// PNG bytes of a raster in its true colours (RGB / RGBA reordered for the encoder, grey as it is); nullopt
// when the encoder fails. A channel count other than 1, 3 or 4 throws the image library's error.
// Also called by convert/upload_sources and convert/conversion_requests.
std::optional<std::string> encode_rgb_png(const cv::Mat* image);

// One file part of an upload, its content held in memory (the "handle" closes with the part).
struct UploadPart {
  std::string filename;
  std::optional<std::string> content_type;  // nullopt: none declared
  std::string bytes;
};

// The content type of a file name's extension, or nullopt when the table does not know it.
using common::guess_content_type;

// The edited raster as "<name>.png" (image/png), else the file itself with the type of its extension
// ("application/octet-stream" when unknown). Throws std::runtime_error("Could not encode edited image: " +
// base name) or the file error.
// Also called by convert/zip_export.
UploadPart request_upload_for_path(const std::string& file_path, const std::optional<std::string>& upload_name = {},
                                   const FrozenRasters* frozen = nullptr,
                                   std::optional<bool> raster_dirty = std::nullopt);

// The img_cache key of a row. Also called by brush/brush_tool.
std::optional<std::string> active_raster_cache_key(const std::string& file_path);
// Live edited rasters of `paths`, shared (later duplicates win). Call on the Tk thread so no stroke is half
// done. Also called by the laser hand-off, Multiply, TRUE-SHAPE and the Zudi Doda submission.
FrozenRasters freeze_dirty_working_rasters(const std::vector<std::string>& paths);

}  // namespace movra::client
