#pragma once
// What a conversion costs (documented in service/README.md).
#include <cstdint>
#include <vector>

namespace movra::service {

inline constexpr uint64_t PIXELS_PER_TOKEN = 4'000'000;

// A raster costs one token per started 4 megapixels of the uploaded image, at least one.
long long raster_conversion_cost(int width, int height);
// A vector upload costs one token.
long long vector_conversion_cost();
// A Simple Nest sheet costs what converting each uploaded item costs, once per item whatever its copies.
long long true_shape_sheet_cost(const std::vector<long long>& item_costs);

}  // namespace movra::service
