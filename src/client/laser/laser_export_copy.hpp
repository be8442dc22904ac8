#pragma once
// The permanent copy of every laser export in the output folder, named after the source file and never
// overwriting an earlier one. Any thread; two threads copying at once get two names.
#include <functional>
#include <optional>
#include <string>

namespace movra::client {

// Copies the DXF (content, times, mode) to the output folder as "<stem>.dxf", or "<stem>_production_sheet.dxf"
// for kind "multiply", numbered " (2)", " (3)", ... when taken. A production sheet's name past the folder's 255
// bytes keeps the stem's start, whole characters only, and "~" with a short hash of the stem. Returns the
// copy's path, or nothing after printing why (and giving it in `why`); never throws.
std::optional<std::string> silently_save_laser_export(const std::string& dxf_path, const std::string& source_image_path,
                                                      const std::string& export_kind, std::string* why = nullptr);

// ---- internal steps: only this module and its tests call these ----

// The same with the output folder rule given.
std::optional<std::string> _save_laser_export_in(const std::function<std::string()>& output_folder,
                                                 const std::string& dxf_path, const std::string& source_image_path,
                                                 const std::string& export_kind, std::string* why = nullptr);

}  // namespace movra::client
