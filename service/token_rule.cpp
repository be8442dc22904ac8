/*
 * Prices conversions in whole tokens; a sheet adds up item prices its caller supplies.
 */
#include "service/token_rule.hpp"

#include <algorithm>

namespace movra::service {

long long raster_conversion_cost(int width, int height) {
  // Negative sides count as zero; widening before multiplying avoids int overflow.
  const uint64_t px = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
  // Rounds up: 4,000,001 pixels cost 2, zero pixels 1.
  return std::max<long long>(1, static_cast<long long>((px + PIXELS_PER_TOKEN - 1) / PIXELS_PER_TOKEN));
}

long long vector_conversion_cost() { return 1; }

long long true_shape_sheet_cost(const std::vector<long long>& item_costs) {
  long long sum = 0;
  for (long long c : item_costs) sum += c;
  return sum;
}

}  // namespace movra::service
