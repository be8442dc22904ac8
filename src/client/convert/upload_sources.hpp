#pragma once
// Upload sources of sheet and nesting jobs: the edited rasters of a job written out as lossless PNG files,
// and the two fixed steps of the Multiply image of a direct vector.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "client/convert/working_raster.hpp"
#include "common/uuid.hpp"

namespace movra::client {

struct MaterializedSources {
  std::vector<std::string> effective_paths;
  std::vector<nlohmann::ordered_json> effective_specs;
  std::optional<std::string> temp_root;  // the caller removes it when its submission ends
};

// "item_" + index with at least four digits + ".png".
std::string item_png_name(size_t index);

// 32 lower-case hex digits of a new random (version 4) UUID.
using common::new_uuid4_hex;

// Multiply image of a direct vector: contours sorted by absolute area, largest first, stable for ties.
void sort_contours_for_multiply(std::vector<std::vector<cv::Point>>& contours);
// The probe point of a contour: its first vertex.
cv::Point2f multiply_probe_point(const std::vector<cv::Point>& contour);
// How many of the earlier contours (in sorted order) hold the probe point of contour `index` strictly inside.
int multiply_nesting_depth(const std::vector<std::vector<cv::Point>>& sorted, size_t index);

// ---- internal steps: only this module and its tests call these ----
// Walks paths and specs side by side (to the shorter end). An edited item becomes
// <work_root>/working_rasters_<uuid hex>/item_NNNN.png; its spec copy gets that upload_name and the source's
// base name as display_name. The folder is made only for the first edited item and must not exist yet.
// Throws std::runtime_error("Could not encode edited image: " + base name) or the file-system error.
MaterializedSources materialize_job_sources(const std::vector<std::string>& target_paths,
                                            const std::vector<nlohmann::ordered_json>& item_specs,
                                            const FrozenRasters* frozen_rasters, const std::string& work_root);

}  // namespace movra::client
