#include "client/filestate/file_quote.hpp"

#include <cmath>
#include <stdexcept>

#include "client/filestate/cut_size.hpp"
#include "client/filestate/row_aspect.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"

namespace movra::client {

namespace {

struct NotQuotable : std::runtime_error {
  NotQuotable() : std::runtime_error("not quotable") {}
};

double coordinate(const nlohmann::json& v) {
  if (!v.is_number()) throw NotQuotable();
  return v.get<double>();
}

}  // namespace

QuotePtr quote_from_file_state(FileViewState& state) {
  const FileViewFields f = state.snapshot();
  const VecDataPtr data = f.vec_data;  // read once; a new preview replaces the pointer, never the record
  if (!data || !data->is_object()) return nullptr;
  auto vit = data->find("vectors");
  if (vit == data->end() || vit->is_null() || !common::json_truthy(*vit)) return nullptr;
  try {
    const nlohmann::json& vectors = *vit;
    if (!vectors.is_array()) throw NotQuotable();
    double aspect = 1.0;
    if (auto a = data->find("aspect_ratio"); a != data->end() && !a->is_null()) {
      if (!a->is_boolean()) {  // true reads as 1.0 and false counts as missing: 1.0 either way
        std::optional<double> n = json_number(*a);
        if (!n) throw NotQuotable();
        aspect = *n == 0.0 ? 1.0 : *n;
      }
    }
    if (!std::isfinite(aspect) || aspect <= 0.0) aspect = 1.0;
    const double asked_w_mm = f.target_w == 0.0 ? 200.0 : f.target_w;
    const double asked_h_mm = f.target_h ? *f.target_h : asked_w_mm / aspect;
    // Priced as cut: a whole image's size is cut at the drawing's share of it, never stretched to it.
    const auto [target_w_mm, target_h_mm] = cut_size_of(f, asked_w_mm, asked_h_mm);
    long long qty = f.target_qty < 0 ? 0 : f.target_qty;
    const double speed = f.speed == 0.0 ? 6.0 : f.speed;
    const double buffer_fraction = f.buffer / 100.0;
    const double rate = f.rate;
    if (target_w_mm <= 0 || target_h_mm <= 0 || speed <= 0) return nullptr;
    if (std::isnan(target_w_mm) || std::isnan(target_h_mm) || std::isnan(speed)) return nullptr;

    QuoteSignature signature;
    signature.vec_data = data;
    signature.polyline_count = vectors.size();
    signature.aspect = common::round_half_even(aspect, 12);
    signature.target_w_mm = common::round_half_even(target_w_mm, 9);
    signature.target_h_mm = common::round_half_even(target_h_mm, 9);
    signature.qty = qty;
    signature.speed = common::round_half_even(speed, 9);
    signature.buffer_fraction = common::round_half_even(buffer_fraction, 9);
    signature.rate = common::round_half_even(rate, 9);
    if (f._queue_quote_cache_signature && *f._queue_quote_cache_signature == signature && f._queue_quote_cache_value)
      return f._queue_quote_cache_value;

    double unit_length_mm = 0.0;
    for (const auto& polyline : vectors) {
      if (!polyline.is_array()) throw NotQuotable();
      bool have_prev = false;
      double px = 0, py = 0;
      for (const auto& point : polyline) {
        if (!point.is_array() || point.size() != 2) throw NotQuotable();
        double x = coordinate(point[0]);
        double y = coordinate(point[1]);
        if (have_prev) unit_length_mm += std::hypot((x - px) * target_w_mm, (y - py) * target_h_mm);
        px = x, py = y, have_prev = true;
      }
    }
    const double total_length_mm = unit_length_mm * static_cast<double>(qty);
    const double actual_time_m = total_length_mm / speed * (1.0 + buffer_fraction) / 60.0;
    if (!std::isfinite(total_length_mm) || !std::isfinite(actual_time_m)) return nullptr;
    const double billed = std::ceil(actual_time_m);
    if (std::fabs(billed) > 9.0e18) return nullptr;
    auto result = std::make_shared<Quote>();
    result->length_mm = total_length_mm;
    result->time_min = static_cast<long long>(billed);
    result->price = static_cast<double>(result->time_min) * rate;
    QuotePtr shared = result;
    state.update([&](FileViewFields& w) {
      w._queue_quote_cache_signature = signature;
      w._queue_quote_cache_value = shared;
    });
    return shared;
  } catch (const NotQuotable&) {
    return nullptr;
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

}  // namespace movra::client
