#pragma once
// What a conversion costs (documented in service/README.md).
#include <cstdint>

namespace movra::service {

inline constexpr uint64_t PIXELS_PER_TOKEN = 4'000'000;

// A raster costs one token per started 4 megapixels of the uploaded image, at least one.
long long raster_conversion_cost(int width, int height);
// A vector upload costs one token.
long long vector_conversion_cost();
// A production sheet costs what converting its uploaded image costs, whatever the number of copies.
long long array_sheet_cost(int width, int height);

}  // namespace movra::service
