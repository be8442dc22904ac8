/*
 * Turns step counts, ratios and elapsed seconds into bar fractions and status text; the functions
 * are independent and keep no state.
 */
#include "client/laser_progress.hpp"

#include <algorithm>
#include <cmath>

#include "common/numtext.hpp"

namespace movra::client {

double progress_step_fraction(double step, double total) {
  // Written as a negation so that a NaN total also gives 0 instead of reaching the division.
  if (!(total > 0)) return 0.0;
  return std::clamp(step / total, 0.0, 1.0);
}

double progress_ratio_fraction(std::optional<double> ratio) {
  if (!ratio || std::isnan(*ratio) || *ratio == 0.0) return 0.0;
  return std::clamp(*ratio, 0.0, 1.0);
}

std::string format_number_as_passed(double v) {
  // Whole values lose their decimal point, so 7.0 prints as 7; the 1e15 bound keeps the cast
  // within range.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return common::repr_float(v);
}

std::string progress_step_text(double step, double total, const std::string& message) {
  return "[" + format_number_as_passed(step) + "/" + format_number_as_passed(total) + "] " + message;
}

std::string progress_ratio_text(double fraction, const std::string& message) {
  std::string pct = common::format_fixed(fraction * 100.0, 1);
  // Padding to five characters lines "5.0" up with "100.0".
  if (pct.size() < 5) pct.insert(0, 5 - pct.size(), ' ');
  return "[" + pct + "%] " + message;
}

std::string progress_elapsed_text(double elapsed_seconds) {
  long long s = std::max(0LL, static_cast<long long>(elapsed_seconds));
  std::string mm = std::to_string(s / 60);
  if (mm.size() < 2) mm.insert(0, 1, '0');
  std::string ss = std::to_string(s % 60);
  if (ss.size() < 2) ss.insert(0, 1, '0');
  return "Elapsed: " + mm + ":" + ss;
}

}  // namespace movra::client
