#pragma once
// The checks, texts and collection rules of the Material Presets dialog, apart from its widgets.
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace movra::client {

struct PresetFormError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* NO_PRESETS_PLACEHOLDER = "No presets saved";

// Form keys in row order ("name" and the eight record keys) with their labels.
const std::vector<std::pair<std::string, std::string>>& preset_form_rows();
// The eight record keys in record order.
const std::vector<std::string>& preset_record_keys();

// Names sorted by their lower-case form; equal forms keep the collection's order.
std::vector<std::string> sorted_preset_names(const nlohmann::ordered_json& presets);

// set_entry's text for a stored value: texts as they are, numbers in shortest form with ".0", missing or
// empty: "".
std::string preset_entry_text(const nlohmann::ordered_json& value);

// read_form: (name, record) from the entries' texts, or the first failure's message.
std::pair<std::string, nlohmann::ordered_json> read_preset_form(const std::map<std::string, std::string>& texts);

// APPLY's values from a stored record; throws PresetFormError when the record cannot be applied.
struct PresetValues {
  std::string material;
  double thickness, sheet_width, sheet_height, gap, speed, buffer, rate;
};
PresetValues preset_values_from_record(const nlohmann::ordered_json& record);

}  // namespace movra::client
