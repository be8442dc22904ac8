/*
 * Adds a plan up into one number in which a sheet weighs 1000 unplaced parts and an unplaced part
 * 1e9 of area.
 */
#include "geometry/nest_fitness.hpp"

namespace movra::geometry {

double default_fitness(size_t sheet_count, size_t unplaced_count, const std::vector<SheetExtent>& sheets) {
  double area = 0.0;
  for (const SheetExtent& s : sheets) area += s.used_width * s.used_height;
  return static_cast<double>(sheet_count) * 1'000'000'000'000.0 +
         static_cast<double>(unplaced_count) * 1'000'000'000.0 + area;
}

}  // namespace movra::geometry
