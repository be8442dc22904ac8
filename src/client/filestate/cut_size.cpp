#include "client/filestate/cut_size.hpp"

#include <cmath>

namespace movra::client {

namespace {

bool usable(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

bool size_describes_whole_image(const FileViewFields& state, double w, double h) {
  if (state.direct_vector || state._import_physical_size_source != "embedded_file_metadata") return false;
  if (!state.source_physical_w_mm || !state.source_physical_h_mm || !usable(w) || !usable(h)) return false;
  const double pw = *state.source_physical_w_mm, ph = *state.source_physical_h_mm;
  if (!usable(pw) || !usable(ph)) return false;
  return std::fabs((w / h) / (pw / ph) - 1.0) <= 0.005;
}

std::optional<std::pair<double, double>> ink_share_of(const FileViewFields& state) {
  if (!state.vec_data || !state.vec_data->is_object()) return std::nullopt;
  const auto it = state.vec_data->find("ink_share");
  if (it == state.vec_data->end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() ||
      !(*it)[1].is_number())
    return std::nullopt;
  const double sw = (*it)[0].get<double>(), sh = (*it)[1].get<double>();
  if (!(sw > 0 && sw <= 1 && sh > 0 && sh <= 1)) return std::nullopt;
  return std::make_pair(sw, sh);
}

std::pair<double, double> cut_size_of(const FileViewFields& state, double w, double h) {
  if (!size_describes_whole_image(state, w, h)) return {w, h};
  const auto share = ink_share_of(state);
  if (!share) return {w, h};
  return {w * share->first, h * share->second};
}

}  // namespace movra::client
