/*
 * Settles a width and a height in millimetres in two layers: the row's stored values with defaults
 * beneath them, then the entry texts laid over that pair. A stored or typed number is taken only
 * when it is finite and above zero.
 */
#include "client/laser/laser_export_size.hpp"

#include <cmath>
#include <optional>

#include "common/json_coerce.hpp"
#include "common/numtext.hpp"

namespace movra::client {

namespace {

bool usable(double v) { return std::isfinite(v) && v > 0; }

// A positive finite number from a JSON value (a number, a numeric text or a truth value), else nullopt.
std::optional<double> json_positive(const nlohmann::json& v) {
  if (!common::json_truthy(v)) return std::nullopt;
  std::optional<double> d = common::json_real(v);
  return d && usable(*d) ? d : std::nullopt;
}

double entry_or(const std::string& text, double fallback) {
  double v = 0;
  if (!common::parse_double(text, v) || !usable(v)) return fallback;
  return v;
}

}  // namespace

std::pair<double, double> _get_direct_export_dimensions(const FileViewFields& state) {
  double aspect = 1.0;
  if (state.vec_data && state.vec_data->is_object()) {
    auto it = state.vec_data->find("aspect_ratio");
    if (it != state.vec_data->end()) aspect = json_positive(*it).value_or(1.0);
  }
  const double target_w = usable(state.target_w) ? state.target_w : 200.0;
  // The ratio is width over height, so width 200 with ratio 2 gives height 100.
  const double target_h = state.target_h && usable(*state.target_h) ? *state.target_h : target_w / aspect;
  return {target_w, target_h};
}

std::pair<double, double> direct_export_dimensions_from(const std::string& entry_width_text,
                                                        const std::string& entry_height_text,
                                                        const FileViewFields& state) {
  auto [fallback_w, fallback_h] = _get_direct_export_dimensions(state);
  // A typed width does not change the fallback height: 300 typed over a stored 200 x 100, with H
  // unusable, gives 300 x 100, not 300 x 150.
  return {entry_or(entry_width_text, fallback_w), entry_or(entry_height_text, fallback_h)};
}

}  // namespace movra::client
