#pragma once
// The live production sheet on the Vector Matrix canvas while the Multiply dialog is open: the sheet under the
// row's zoom and pan, a status line with the placed and unplaced counts, then the layout's error or every copy.
// Tk thread only; every item is tagged "vector".
#include <nlohmann/json.hpp>

#include "client/filestate/file_view_state.hpp"
#include "tk/widget.hpp"

namespace movra::client {

// Draws onto a canvas its caller has just cleared; nothing is kept between calls.
void draw_multiply_live_sheet_preview(const tk::Canvas& canvas, const nlohmann::json& vectors,
                                      const FileViewFields& file_state, const nlohmann::json& options);

// ---- internal steps, used by the drawing and its tests ---------------------------------------------------

// "PLACED: 3 / 5   •   UNPLACED: 2" and its colour.
struct MultiplyStatus {
  std::string text;
  std::string color;
};
MultiplyStatus _multiply_status_line(long long fitted_count, long long requested_count, bool has_error);

}  // namespace movra::client
