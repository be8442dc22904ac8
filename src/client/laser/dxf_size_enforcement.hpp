#pragma once
// Makes a converted ASCII DXF exactly the requested size in millimetres before it goes to a laser program:
// measures the LWPOLYLINE vertices of the first ENTITIES section and, when size or position is off by more
// than 0.001 mm, rescales each axis to span 0 .. width and 0 .. height; then sets millimetre units and the
// header extents, and replaces the file in one step. Pure file work: any thread.
#include <string>
#include <utility>
#include <vector>

namespace movra::client {

// (ok, message): (true, "Exact DXF size verified.") or false with the reason. Never throws for ordinary errors.
using DxfSizeResult = std::pair<bool, std::string>;

DxfSizeResult enforce_direct_dxf_dimensions(const std::string& dxf_path, double target_w_mm, double target_h_mm);
// Targets given as text (a number in it, or the conversion's error).
DxfSizeResult enforce_direct_dxf_dimensions(const std::string& dxf_path, const std::string& target_w_mm,
                                            const std::string& target_h_mm);

// ---- internal steps: only this module and its tests call these ----

// The file's text with undecodable UTF-8 bytes dropped, split at every line break a text line can end in
// (LF, CR LF, CR, VT, FF, 1C..1E, U+0085, U+2028, U+2029); a final break makes no empty last line.
std::vector<std::string> _dxf_split_lines(const std::string& bytes);

struct DxfPair {
  std::string code;   // trimmed group code line
  std::string value;  // trimmed value line
};

// Sets the X ("10") and Y ("20") of one point header variable, within the nine pairs after its name and
// before the next variable ("9") or the end of the header ("0"). A missing variable is not added. Only value
// lines change.
void update_header_point(const std::vector<DxfPair>& pairs, std::vector<std::string>& raw_lines,
                         const std::string& variable_name, double x_value, double y_value);

}  // namespace movra::client
