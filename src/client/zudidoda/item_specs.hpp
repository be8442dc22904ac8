#pragma once
// The Zudi Doda item specifications: one record per queue row, fixed from the rows' file states when a job
// is submitted and never rebuilt, so later edits do not reach the job.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/filestate/file_view_state.hpp"

namespace movra::client {

// The eleven keys in their order: upload_name, display_name, target_w_mm, target_h_mm, target_qty,
// preserve_aspect, last_dim_axis, preview_aspect_ratio, direct_vector, reduction, size_of ("image" where the
// size is the whole image's at some scale, margins included, so the service keeps the traced content at the
// image's scale; "drawing" where the drawing is fitted to it). The item width applies only to a job of
// exactly one row. Any thread; writes nothing to the rows.
std::vector<nlohmann::ordered_json> build_item_specs(const std::vector<std::string>& target_paths,
                                                     std::optional<double> item_width_override = {});

// One row's size: (width mm, height mm, preserve_aspect, last_dim_axis). Unusable values fall back, never throw.
std::tuple<double, double, bool, std::string> _resolve_item_dimensions(
    const FileViewFields& state, double aspect, std::optional<double> single_width_override = {});

// The copies a job holds: the sum of the records' target_qty.
long long item_specs_total_parts(const std::vector<nlohmann::ordered_json>& item_specs);

// The preview aspect of a row's vec_data; 1.0 when missing or unusable.
double item_preview_aspect(const VecDataPtr& vec_data);

// ---- internal steps: only this module and its tests call these ----
// "item_0003.jpg": the position in four digits and the lower-case extension (".png" without one).
std::string _item_upload_name(std::size_t index, const std::string& path);

}  // namespace movra::client
