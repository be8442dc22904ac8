#pragma once
// SVG uploads to a millimetre drawing: the shared SVG reader's closed contours, flipped to y-up and scaled
// to the requested size like a traced raster.
#include <string_view>

#include "service/tracer.hpp"

namespace movra::service {

// Throws ImageError (422 for an SVG that cannot be read or has no closed outline).
Drawing svg_to_mm(std::string_view bytes, const SizeRequest& size, double tolerance_mm = DXF_TOLERANCE_MM);

}  // namespace movra::service
