#pragma once
// The size a laser hand-off asks for: the W and H entries where they hold a usable number, else the row's
// stored size, each entry on its own. Pure; any thread.
#include <string>
#include <utility>

#include "client/filestate/cut_size.hpp"  // size_describes_whole_image, cut_size_of
#include "client/filestate/file_view_state.hpp"

namespace movra::client {

// The entries' texts over the row's stored size.
std::pair<double, double> direct_export_dimensions_from(const std::string& entry_width_text,
                                                        const std::string& entry_height_text,
                                                        const FileViewFields& state);

// ---- internal steps: only this module and its tests call these ----
// (target_w, target_h) stored in a row: width 200 when unusable, height from the width and the traced aspect
// ratio (1 when unusable) when missing or unusable.
std::pair<double, double> _get_direct_export_dimensions(const FileViewFields& state);

}  // namespace movra::client
