#pragma once
// The Vector Matrix's arithmetic: the per-file quote line from the quote entries and a row's preview
// vectors, and the fit and mapping of the normalised polylines onto the canvas. Pure functions.
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace movra::client {

inline constexpr const char* QUOTE_LINE_ERROR = "CUT LENGTH: ERR  |  TIME: ERR  |  PRICE: ERR";

// The texts of the six quote entries as they stand.
struct QuoteEntries {
  std::string width, height, qty, speed, buffer, rate;
};

// What one quote gives. `fill_height` is set when the height entry was empty and is to show `quote_h`
// (also the row's new target_h); `qty` is set when the quantity entry held a whole number.
struct QuoteOutcome {
  std::string line;
  std::optional<double> fill_height;
  std::optional<long long> qty;
  bool ok = false;
};

// The width of the entry, or 200 when it is not a number.
double quote_target_width(const std::string& width_text);

// The quote of one row: `vectors` as stored (a list of polylines), `aspect` the preview's width over height.
// `cut_share`: the share of W x H the drawing is cut at (the row's size rule), {1, 1} where it is cut at W x H.
QuoteOutcome compute_quote(const nlohmann::json& vectors, double aspect, const QuoteEntries& entries,
                           std::pair<double, double> cut_share = {1.0, 1.0});

// The box of the item on the canvas (Tk reports under 10 pixels before the canvas is laid out).
struct VectorFit {
  double final_w = 0, final_h = 0, off_x = 0, off_y = 0;
};
std::optional<VectorFit> fit_vector_box(double target_w_mm, std::optional<double> stored_target_h, double aspect,
                                        int canvas_w, int canvas_h, double vec_zoom, double pan_x, double pan_y);

// The canvas coordinates of every polyline with at least two points, in order; none when a point is not a
// pair of numbers (nothing is drawn then).
std::optional<std::vector<std::vector<double>>> map_polylines(const nlohmann::json& vectors, const VectorFit& fit);

// A finite real as the whole number it truncates to ("0" for -0.0); none when it is not finite.
std::optional<std::string> truncated_whole_text(double x);

}  // namespace movra::client
