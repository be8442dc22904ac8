#pragma once
// The default rank of a nesting plan, lower is better: sheets first, then unplaced parts, then the used area
// of each sheet. The viewer window's views and the service's engine both rank by it.
#include <cstddef>
#include <vector>

namespace movra::geometry {

struct SheetExtent {
  double used_width = 0.0;
  double used_height = 0.0;
};

double default_fitness(size_t sheet_count, size_t unplaced_count, const std::vector<SheetExtent>& sheets);

}  // namespace movra::geometry
