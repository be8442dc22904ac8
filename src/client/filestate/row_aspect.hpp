#pragma once
// The aspect (width / height) of a row: measured in a raster, repaired in a preview reply, and the one
// authoritative value of a row. Pure functions; any thread.
#include <optional>

#include <opencv2/core.hpp>

#include "client/filestate/file_view_state.hpp"

namespace movra::client {

// `data` itself, or a new record with the estimate as "aspect_ratio" when the reply's aspect is unusable, or
// matches the raster's frame while the geometry inside clearly differs. `data` is never changed.
// Also called by queue/queue_price.
VecDataPtr repair_server_preview_aspect(const VecDataPtr& data, const cv::Mat& source_image);

// What that repair reads of the raster, taken before the request goes out, so the raster need not be kept
// until the reply. Also called by convert/conversion_requests.
struct PreviewAspectCheck {
  std::optional<double> estimated;     // estimate_traced_geometry_aspect
  std::optional<double> frame_aspect;  // columns / rows; none without rows
};
PreviewAspectCheck preview_aspect_check(const cv::Mat& source_image);
VecDataPtr repair_server_preview_aspect(const VecDataPtr& data, const PreviewAspectCheck& check);

// source_physical_aspect, else vec_data's aspect_ratio, else fallback, else 1.0: always finite and > 0.
// Also called by window/dimension_entries.
double state_dimension_aspect(const FileViewFields& state, double fallback);

// A JSON value read as a number as the readers here do (numbers, and texts holding a number); nullopt else.
std::optional<double> json_number(const nlohmann::json& value);

// Aspect of the significant foreground in a raster (grey, RGB or RGBA; 8-bit or converted with saturation),
// or nullopt. An empty Mat stands for "no raster". Never throws.
// Also called by multiply/multiply_dialog.
std::optional<double> estimate_traced_geometry_aspect(const cv::Mat& source_image);

}  // namespace movra::client
