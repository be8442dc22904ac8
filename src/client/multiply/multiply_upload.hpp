#pragma once
// The image the Multiply run uploads: for a direct vector a black-and-white silhouette PNG rendered in memory
// from the row's vectors (holes stay holes, open paths are refused), else the row's ordinary upload.
// Runs on the Multiply worker's thread; nothing is written to disk.
#include <optional>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "client/convert/working_raster.hpp"
#include "client/filestate/file_view_state.hpp"

namespace movra::client {

// A direct vector that cannot be rendered faithfully; the text is the run's failure message.
struct MultiplyUploadRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file part for the row at `file_path` whose record is `state`: "<stem>_multiply.png" for a direct vector,
// else what the ordinary upload sends (the edited raster, from `frozen` when it holds the row, or the file).
UploadPart request_multiply_upload_for_path(const std::string& file_path, const FileViewFields& state,
                                            const FrozenRasters* frozen = nullptr);

// PNG bytes of the silhouette, or nullopt when `file_path` is no direct vector. Throws MultiplyUploadRefusal.
std::optional<std::string> _build_direct_vector_multiply_png(const std::string& file_path, const FileViewFields& state,
                                                             int max_dimension = 4096);

// ---- internal steps, used by the upload and its tests ----------------------------------------------------

// The silhouette itself: one 8-bit channel, 255 background, material 0, filled by nesting depth.
cv::Mat _render_multiply_silhouette(const FileViewFields& state, int max_dimension = 4096);
// Canvas size for an aspect (width / height): the longer side is max_dimension clamped to 1024..8192, the
// shorter at least 256.
cv::Size _multiply_canvas_size(double aspect, int max_dimension);

}  // namespace movra::client
