#pragma once
// Makes a converted ASCII DXF exactly the requested size in millimetres before it goes to a laser program:
// measures the LWPOLYLINE vertices of the drawing's ENTITIES section and, when size or position is off by more
// than 0.001 mm, rescales each axis to span 0 .. width and 0 .. height; then sets millimetre units (writing
// $INSUNITS where the file has none) and the header extents, and replaces the file in one step. A drawing it cannot
// size exactly (other entity types, or arcs under two different axis scales, or a header that sets one variable twice)
// is refused and left as it was. Two passes over one buffer, so the peak stays near the file's size. Pure file work:
// any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace movra::client {

// (ok, message): (true, "Exact DXF size verified.") or false with the reason. Never throws for ordinary errors.
using DxfSizeResult = std::pair<bool, std::string>;

DxfSizeResult enforce_direct_dxf_dimensions(const std::string& dxf_path, double target_w_mm, double target_h_mm);
// The same at the drawing's own size, where the row keeps the image's scale: placed at 0, 0 with millimetre
// units and its extents, never stretched. A drawing in inches, feet, centimetres... is converted to millimetres;
// one in units the pass does not know is refused. The drawing must then be the size the row says is cut, the
// whole image's `image_w_mm` x `image_h_mm` times the ink's share of it (within a small tolerance for the
// preview's coarser trace); otherwise, or when the share is not known, it is refused.
DxfSizeResult place_dxf_at_its_drawn_size(const std::string& dxf_path, double image_w_mm, double image_h_mm,
                                          std::optional<std::pair<double, double>> ink_share);
// Targets given as text (a number in it, or the conversion's error).
DxfSizeResult enforce_direct_dxf_dimensions(const std::string& dxf_path, const std::string& target_w_mm,
                                            const std::string& target_h_mm);

// ---- internal steps: only this module and its tests call these ----

// The file's text with undecodable UTF-8 bytes dropped, split at every line break a text line can end in
// (LF, CR LF, CR, VT, FF, 1C..1E, U+0085, U+2028, U+2029); a final break makes no empty last line.
std::vector<std::string> _dxf_split_lines(const std::string& bytes);

// The file's text in place with every line break turned into one LF and undecodable bytes dropped; the number
// of lines.
size_t _dxf_normalise_lines(std::string& bytes);

// The largest DXF the pass reads.
inline constexpr size_t kMaxDxfBytes = size_t{512} << 20;

}  // namespace movra::client
