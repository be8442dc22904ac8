#pragma once
// Physical size that PNG, JPEG and BMP files declare in their own metadata, and an SVG's drawn size. Our own
// small readers: only headers and metadata are read, and truncated or garbage files simply declare nothing.
#include <optional>
#include <string>
#include <utility>

#include "client/filestate/file_view_state.hpp"

namespace movra::client {

using SizeMm = std::pair<double, double>;

// Pixel width and height as a PNG, JPEG or BMP header states them (the content decides the format), or nullopt.
std::optional<std::pair<long long, long long>> raster_pixel_dimensions(const std::string& file_path);

// The queue intake's seeding of a new row from its file, once per record.
// Also called by queue/file_intake.
FileViewStatePtr initialise_imported_file_dimensions(const std::string& file_path);

// A row takes a known physical size: as its target and its source's size and aspect, locked, width edited
// last, with `source` saying where it came from. Also called by queue/photoshop_link.
void apply_physical_size(FileViewFields& f, const SizeMm& size, const std::string& source);

// ---- internal steps: only this module and its tests call these ----
// A resolution in dots per inch when finite and in (1, 100000].
std::optional<double> _valid_dpi(double value);
// Both axes within 1 of 72, or both within 1 of 96.
bool _generic_screen_dpi(double x_dpi, double y_dpi);
// Pixels at a resolution, in millimetres, when both are finite and in (0, 100000].
std::optional<SizeMm> _mm_from_dpi(double pixel_w, double pixel_h, double dpi_x, double dpi_y);

// (width_mm, height_mm) of the outlines an SVG draws, or nullopt. Never throws.
std::optional<SizeMm> _imported_svg_drawing_size_mm(const std::string& file_path);
// (width_mm, height_mm) declared by the file, or nullopt. Never throws.
std::optional<SizeMm> _imported_raster_physical_size_mm(const std::string& file_path);

}  // namespace movra::client
