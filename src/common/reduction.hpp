#pragma once
// The reduction: the "downscale & smoothing" slider's whole percent, from MIN_REDUCTION to MAX_REDUCTION. The
// slider's position is cut to a whole number once (truncated_reduction); from there the client carries an int,
// and the service's routes read the posted text by read_reduction alone.
//
// The two scales it sets: the source preview shows the raster at (100 - r) % of its size (preview_scale), the
// tracer works at (100 - 0.9 r) % (trace_scale). Both are whole at 0 and shrink in a straight line, the preview
// faster, so at 95 the preview shows 5 % where the tracer reads 14.5 %: the preview pictures the coarsening,
// and the traced outline always comes from the tracer's own, larger raster.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "common/numtext.hpp"

namespace movra::common {

inline constexpr int MIN_REDUCTION = 0;
inline constexpr int MAX_REDUCTION = 95;

constexpr int clamp_reduction(int r) { return std::clamp(r, MIN_REDUCTION, MAX_REDUCTION); }

// A slider position as a reduction: the fraction dropped, towards zero. Not finite: none.
inline std::optional<double> truncated_reduction(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return std::trunc(value);
}

// The one rule for a reduction sent as text, which every route of the service reads it by: an optional sign and
// decimal digits with blanks around them, from 0 to 95. "12.0", "1e1" and "12.7" are no whole numbers: every
// sender writes the slider's whole percent in digits, and a fraction is never cut on the way in.
inline constexpr const char* REDUCTION_REFUSAL = "reduction must be a whole number from 0 to 95.";
inline std::optional<int> read_reduction(const std::string& text) {
  long long v = 0;
  if (!parse_int(text, v) || v < MIN_REDUCTION || v > MAX_REDUCTION) return std::nullopt;
  return static_cast<int>(v);
}

// The source preview's size factor at reduction `r` (never below 1 %).
inline double preview_scale(int r) { return std::max(0.01, (100 - r) / 100.0); }
// The tracer's working size factor at reduction `r`, clamped into the range first.
inline double trace_scale(int r) { return 1.0 - 0.009 * clamp_reduction(r); }

}  // namespace movra::common
