#pragma once
// The checks and texts of the Nesting Settings dialog, apart from its widgets.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/account/vizadazu_settings.hpp"

namespace movra::client {

struct NestingValidationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct NestingFormRow {
  int row;
  std::string kind;  // "section", "entry", "combo", "check"
  std::string text;  // heading, label or check box text
  std::string key;   // settings key; empty for headings
  std::string hint;
};

// The form, by grid row.
const std::vector<NestingFormRow>& nesting_form_rows();
// The 13 entry keys in row order.
const std::vector<std::string>& nesting_entry_keys();

// Shown fill-direction texts in list order, and the two maps between stored and shown values.
const std::vector<std::string>& fill_values();
const std::map<std::string, std::string>& fill_to_ui();
const std::map<std::string, std::string>& ui_to_fill();

// A real field: plain decimal notation, bounds inclusive; messages "<label> must be a valid number." etc.
double parse_float_text(const std::string& text, const std::string& label, double minimum = 0.0,
                        std::optional<double> maximum = std::nullopt);
// A whole-number field: optional sign and digits only; "<label> must be a whole number." etc.
long long parse_int_text(const std::string& text, const std::string& label, long long minimum = 0);

// The text an entry shows for a stored value (none: empty; reals keep ".0"; texts as they are).
std::string nesting_entry_text(const nlohmann::ordered_json& value);

struct NestingFormInput {
  std::map<std::string, std::string> entries;  // key -> entry text
  std::string fill_text;                       // combo box text
  bool quick_nest = false;
  bool part_in_part = true;
  bool common_line = false;
};

// collect_values: the 17 keys in the dialog's order, or the first failure (seed first, then the check order).
nlohmann::ordered_json collect_nesting_values(const NestingFormInput& input);

// populate: what the widgets show for a record.
NestingFormInput nesting_form_from_values(const ZudiDodaSettings& values);

}  // namespace movra::client
