/*
 * Turns a fixed table of defaults into the ordered name and value pairs of one form post, so a
 * test states just what differs. Each call builds its own list, and no state is kept between
 * calls.
 */
#pragma once
// The Multiply worker's "/convert_array" form as the tests post it.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace movra::service::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The worker's 24 fields with pairs off, in its order; `changes` replaces values, `drop` leaves one out.
inline Fields array_fields(const std::map<std::string, std::string>& changes = {}, const std::string& drop = "") {
  Fields f = {{"reduction", "0"},
              {"target_qty", "40"},
              {"sheet_w_mm", "600.0"},
              {"sheet_h_mm", "400.0"},
              {"margin_mm", "2.0"},
              {"item_w_mm", "50.0"},
              {"item_h_mm", "30.0"},
              {"is_hex", "true"},
              {"make_pair", "false"},
              {"pair_placement", "Left"},
              {"main_type", "Normal"},
              {"main_rot", "0.0"},
              {"pair_type", "Normal"},
              {"pair_rot", "0.0"},
              {"pair_shift_x", "100%"},
              {"full_pair_shift_x", "100%"},
              {"next_block_shift_x", "100%"},
              {"row_shift_x", "0%"},
              {"row_shift_y", "100%"},
              {"next_block_drop_y", "100%"},
              {"row_rot", "0.0"},
              {"repeat_pair_as_block", "false"},
              {"treat_pair_as_one", "false"},
              {"layout_mode", "legacy_rows_v1"}};
  Fields out;
  for (auto& [k, v] : f) {
    // The drop is tested first, so a name given in both arguments is left out. A name in changes
    // that the table lacks adds nothing. Changing target_qty to "5" and dropping is_hex gives 23
    // fields, target_qty still second.
    if (k == drop) continue;
    auto it = changes.find(k);
    out.emplace_back(k, it == changes.end() ? v : it->second);
  }
  return out;
}

}  // namespace movra::service::testing
