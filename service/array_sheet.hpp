#pragma once
// The Multiply production sheet of "/convert_array": the strict reading of its form, and the DXF of every copy
// that the shared layout places. The client's live sheet runs the same layout, so an accepted form gives
// exactly the sheet its dialog showed.
#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "geometry/multiply_sheet_layout.hpp"
#include "service/http_util.hpp"
#include "service/tracer.hpp"

namespace movra::service {

// A refusal of the form or of the layout; the route answers 422 with the text as `detail`.
struct ArrayRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The dialog refuses past the same bounds before it sends.
struct ArrayLimits {
  long long max_copies = geometry::multiply::MAX_LAYOUT_COPIES;  // target_qty
  size_t max_points = 20'000'000;                                // outline points over all copies asked for
  double max_size_mm = geometry::multiply::MAX_SIZE_MM;          // sheet and item sides, and the gap
};

struct ArrayRequest {
  int reduction = 0;
  nlohmann::json options;   // the layout's option record, as the dialog's live record names it
  std::string layout_mode;  // "legacy_rows_v1", "pair_block_manual_v5" or "pair_group_manual_v7"
  long long target_qty = 1;
  // "size_of" "image": item_w_mm x item_h_mm are the whole image's size, so the drawing keeps the image's scale
  // and each copy is the drawing's share of it; otherwise ("drawing", or no field) the drawing is that size.
  bool size_of_image = false;
};

// The option record with the item sized as the request says, given the drawing's shares of the image.
nlohmann::json array_layout_options(const ArrayRequest& request, double ink_w_share, double ink_h_share);

// Every one of the 24 fields, checked strictly; throws ArrayRefusal naming the first bad field.
ArrayRequest read_array_form(const FormData& form, const ArrayLimits& limits);

// The header echo of a mode: "-" for "_".
std::string array_layout_echo(const std::string& layout_mode);

// The "/preview" vectors of a traced preview: closed polylines, coordinates rounded to 5 decimals.
nlohmann::json preview_vectors_json(const Preview& preview);

struct ArraySheet {
  std::string dxf;
  long long placed = 0, unplaced = 0;  // copies on the sheet, and those asked for that the layout left out
};

// Lays the traced outline out on the sheet and writes the DXF (sheet millimetres, origin lower left, y up).
// Throws ArrayRefusal for a layout error or a sheet over the point cap.
ArraySheet array_sheet_dxf(const nlohmann::json& vectors, const ArrayRequest& request, const ArrayLimits& limits);

}  // namespace movra::service
