#pragma once
// ASCII DXF (AC1015 header, millimetres) that laser programs import: $INSUNITS 4, the true $EXTMIN and
// $EXTMAX, one layer "0" and one closed LWPOLYLINE per outline, holes included as outlines of their own.
#include <string>

#include "service/tracer.hpp"

namespace movra::service {

std::string write_dxf(const Drawing& drawing);

// The number text used in the file: fixed, at most 6 decimals, no trailing zeros.
std::string dxf_number(double v);

}  // namespace movra::service
