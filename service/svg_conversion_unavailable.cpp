/*
 * Reports SVG conversion as unavailable and answers every conversion call with a 415 ImageError,
 * ignoring its arguments.
 */
#include "service/image_input.hpp"
#include "service/svg_conversion.hpp"

namespace movra::service {

bool svg_conversion_available() { return false; }

Drawing svg_to_mm(std::string_view, const SizeRequest&, double) {
  throw ImageError(415, "SVG conversion is not available on this service yet.");
}

}  // namespace movra::service
