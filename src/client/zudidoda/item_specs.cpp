#include "client/zudidoda/item_specs.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "client/filestate/row_aspect.hpp"
#include "client/laser/laser_export_size.hpp"
#include "common/reduction.hpp"

namespace movra::client {

namespace {

bool usable(double v) { return std::isfinite(v) && v > 0; }

std::optional<double> number_of(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.find_first_of("xXpP") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    while (end && *end == ' ') ++end;
    if (end == s.c_str() || (end && *end)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

}  // namespace

std::string _item_upload_name(std::size_t index, const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext.empty()) ext = ".png";
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04zu", index);
  return std::string("item_") + digits + ext;
}

double item_preview_aspect(const VecDataPtr& vec_data) {
  if (!vec_data || !vec_data->is_object() || !vec_data->contains("aspect_ratio")) return 1.0;
  std::optional<double> a = number_of((*vec_data)["aspect_ratio"]);
  return a && usable(*a) ? *a : 1.0;
}

std::tuple<double, double, bool, std::string> _resolve_item_dimensions(const FileViewFields& state, double aspect,
                                                                       std::optional<double> single_width_override) {
  if (!usable(aspect)) aspect = 1.0;
  const double row_w = usable(state.target_w) ? state.target_w : 200.0;
  const double row_h = state.target_h && usable(*state.target_h) ? *state.target_h : row_w / aspect;
  const bool preserve = state.lock_aspect;
  std::string axis = state.last_dim_axis == "h" ? "h" : "w";
  if (!single_width_override || !usable(*single_width_override)) return {row_w, row_h, preserve, axis};
  const double w = *single_width_override;
  if (std::fabs(w - row_w) <= 1e-9) return {w, row_h, preserve, axis};
  if (!preserve) return {w, row_h, preserve, "w"};
  double ratio = row_h > 0 ? row_w / row_h : aspect;
  if (!usable(ratio)) ratio = aspect;
  return {w, w / ratio, preserve, "w"};
}

std::vector<nlohmann::ordered_json> build_item_specs(const std::vector<std::string>& target_paths,
                                                     std::optional<double> item_width_override) {
  std::vector<nlohmann::ordered_json> out;
  const std::optional<double> single = target_paths.size() == 1 ? item_width_override : std::nullopt;
  for (std::size_t i = 0; i < target_paths.size(); ++i) {
    const std::string& path = target_paths[i];
    const FileViewFields f = get_file_state(path)->snapshot();  // each value read once
    // An SVG row has no traced preview: its drawing's own aspect then, never a square.
    const bool traced = f.vec_data && f.vec_data->is_object() && f.vec_data->contains("aspect_ratio");
    const double aspect = traced ? item_preview_aspect(f.vec_data) : state_dimension_aspect(f, 1.0);
    auto [w, h, preserve, axis] = _resolve_item_dimensions(f, aspect, single);
    const long long qty = std::max<long long>(1, f.target_qty == 0 ? 1 : f.target_qty);
    const int reduction = common::clamp_reduction(f.reduction);
    nlohmann::ordered_json rec;
    rec["upload_name"] = _item_upload_name(i, path);
    rec["display_name"] = std::filesystem::path(path).filename().string();
    rec["target_w_mm"] = w;
    rec["target_h_mm"] = h;
    rec["target_qty"] = qty;
    rec["preserve_aspect"] = preserve;
    rec["last_dim_axis"] = axis;
    rec["preview_aspect_ratio"] = aspect;
    rec["direct_vector"] = f.direct_vector;
    rec["reduction"] = reduction;
    // As the laser hand-off asks: sizes of the whole image keep the traced content at the image's scale.
    rec["size_of"] = size_describes_whole_image(f, w, h) ? "image" : "drawing";
    out.push_back(std::move(rec));
  }
  return out;
}

long long item_specs_total_parts(const std::vector<nlohmann::ordered_json>& item_specs) {
  long long total = 0;
  for (const auto& s : item_specs)
    if (s.contains("target_qty") && s["target_qty"].is_number()) total += s["target_qty"].get<long long>();
  return total;
}

}  // namespace movra::client
