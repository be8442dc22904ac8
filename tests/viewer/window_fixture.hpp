// The small job the window tests open: a 500 x 400 sheet that does not start at the origin, and three plain parts.
#pragma once

namespace movra::viewer::testing {

inline constexpr const char* kOffsetSheetJob =
    "<svg xmlns='http://www.w3.org/2000/svg' width='900mm' height='400mm' viewBox='0 0 900 400'>"
    "<rect id='a' x='0' y='0' width='40' height='20'/>"
    "<rect id='b' x='50' y='0' width='30' height='30'/>"
    "<rect id='c' x='90' y='0' width='10' height='50'/>"
    "<rect id='sheet' x='300' y='20' width='500' height='400'/>"
    "</svg>";

}  // namespace movra::viewer::testing
