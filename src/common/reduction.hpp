#pragma once
// The reduction: the "downscale & smoothing" slider's whole percent, from MIN_REDUCTION to MAX_REDUCTION. The
// slider, the source preview, the requests, the service's routes and its tracer take its range and its
// truncation from here.
//
// The two scales it sets: the source preview shows the raster at (100 - r) % of its size (preview_scale), the
// tracer works at (100 - 0.9 r) % (trace_scale). Both are whole at 0 and shrink in a straight line, the preview
// faster, so at 95 the preview shows 5 % where the tracer reads 14.5 %: the preview pictures the coarsening,
// and the traced outline always comes from the tracer's own, larger raster.
#include <algorithm>
#include <cmath>
#include <optional>

namespace movra::common {

inline constexpr int MIN_REDUCTION = 0;
inline constexpr int MAX_REDUCTION = 95;

constexpr bool reduction_in_range(double r) { return r >= MIN_REDUCTION && r <= MAX_REDUCTION; }
constexpr int clamp_reduction(int r) { return std::clamp(r, MIN_REDUCTION, MAX_REDUCTION); }

// A slider position or a posted number as a reduction: the fraction dropped, towards zero. Not finite: none.
inline std::optional<double> truncated_reduction(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return std::trunc(value);
}

// The source preview's size factor at reduction `r` (never below 1 %).
inline double preview_scale(int r) { return std::max(0.01, (100 - r) / 100.0); }
// The tracer's working size factor at reduction `r`, clamped into the range first.
inline double trace_scale(int r) { return 1.0 - 0.009 * clamp_reduction(r); }

}  // namespace movra::common
