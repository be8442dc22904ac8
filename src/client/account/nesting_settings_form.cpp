/*
 * Turns the dialog's texts into checked settings values and stored values back into texts, with no
 * widget involved. Two static tables drive both directions: the form rows name the entry fields,
 * and the check list pairs the numeric ones with their parameter and message label. Collecting
 * trims and parses each numeric text and throws NestingValidationError at the first bad one, so a
 * caller gets a complete record or none. Filling the form is lenient: an unknown fill direction
 * falls back to the first choice.
 */
#include "client/account/nesting_settings_form.hpp"

#include <cctype>
#include <charconv>

#include "client/account/vizadazu_settings.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"
#include "geometry/nesting_parameters.hpp"

namespace movra::client {

namespace {

// Writes a bound for a message without a needless fraction: 100.0 becomes "100", so the user reads
// "must not exceed 100.", while 0.5 keeps its decimals through repr_float.
std::string bound_text(double v) {
  if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v));
  return common::repr_float(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, then digits.
bool whole_number_text(const std::string& raw) {
  size_t i = (!raw.empty() && (raw[0] == '+' || raw[0] == '-')) ? 1 : 0;
  // Catches both the empty text and a lone sign, since in each case no characters are left for
  // digits.
  if (i == raw.size()) return false;
  for (; i < raw.size(); ++i)
    if (!is_digit(raw[i])) return false;
  return true;
}

// An optional sign; digits with an optional point and fraction, or a point and fraction; an optional exponent.
bool decimal_text(const std::string& raw) {
  // i walks the text once, part by part, and each part moves it past what it accepts. "-1.5e3"
  // passes the sign, one integer digit, one fraction digit and one exponent digit, and ends at the
  // size.
  size_t i = 0;
  if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < raw.size() && is_digit(raw[i])) ++i, ++int_digits;
  if (i < raw.size() && raw[i] == '.') {
    ++i;
    while (i < raw.size() && is_digit(raw[i])) ++i, ++frac_digits;
  }
  // "5." and ".5" both pass because one side of the point is enough; "." alone fails here.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < raw.size() && is_digit(raw[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as the unit in "5mm" or a second point, makes the whole text invalid.
  // Words like "nan" and "inf" already failed for want of digits.
  return i == raw.size();
}

// Expects text that is already trimmed, as a space fails the digit check. out is meaningful only
// when the result is true.
bool whole_number(const std::string& raw, long long& out) {
  if (!whole_number_text(raw)) return false;
  const char* first = raw.data();
  // from_chars takes a leading minus but not a plus, so "+5" is read from its "5". The check above
  // has already refused "+-5".
  if (*first == '+') ++first;
  auto res = std::from_chars(first, raw.data() + raw.size(), out);
  return res.ec == std::errc() && res.ptr == raw.data() + raw.size();  // out of 64-bit range: refused
}

// The entries checked as numbers, with the texts their refusals name; kinds and minimums are the parameters'.
struct Check {
  // A reference, so the parameter must outlive the static list that checks() builds.
  const geometry::NestingParameter& parameter;
  // Begins the refusal shown to the user, as in "Safety gap must be a valid number."
  std::string label;
  // Inclusive upper bound; nullopt means none. It is applied only to parameters of kind real,
  // because parse_int_text takes no maximum.
  std::optional<double> maximum;
};

// The order decides which error the user sees when several fields are bad. The seed is absent
// because it alone may be blank; collect_nesting_values handles it separately.
const std::vector<Check>& checks() {
  namespace P = geometry::nesting_parameter;
  static const std::vector<Check> c = {
      {P::safety_gap_mm, "Safety gap", std::nullopt},
      {P::rotation_count, "Rotation count", std::nullopt},
      {P::population_size, "Population size", std::nullopt},
      {P::worker_count, "CPU worker processes", std::nullopt},
      {P::industrial_seed_count, "Industrial exact seed plans", std::nullopt},
      {P::baseline_generations_per_sheet, "Baseline generations per sheet", std::nullopt},
      {P::global_generations, "Global generation count", std::nullopt},
      {P::order_mutation_percent, "Part-order mutation", 100.0},
      {P::rotation_mutation_percent, "Rotation mutation", 100.0},
      {P::time_limit_minutes, "Global time limit", std::nullopt},
      {P::stagnation_generations, "No-improvement generations", std::nullopt},
      {P::max_sheets, "Maximum sheet count", std::nullopt},
  };
  return c;
}

}  // namespace

// Keys must match those used by the checks and by collect_nesting_values, or a field's text is
// never found. The hints are display text only: the enforced minimums come from the parameters and
// the maximums from checks(), so a changed limit needs its hint changed too.
const std::vector<NestingFormRow>& nesting_form_rows() {
  static const std::vector<NestingFormRow> rows = {
      {0, "section", "GEOMETRY AND PLACEMENT", "", ""},
      {1, "entry", "Safety gap (mm):", "safety_gap_mm", "0 = no extra gap"},
      {2, "entry", "Rotation count:", "rotation_count", "Default 4"},
      {3, "combo", "Fill direction:", "fill_direction", "Matches R / L / V in nest"},
      {4, "check", "Use confirmed holes for part-in-part nesting", "enable_part_in_part", ""},
      {5, "check", "Allow common-line shared-edge and exact-hole matches", "enable_common_line", ""},
      {6, "check", "Quick Nest — instant LightBurn-style bounding-box nesting", "quick_nest", ""},
      {7, "section", "GENETIC SEARCH AND WORKERS", "", ""},
      {8, "entry", "Global population size:", "population_size", "Minimum 3"},
      {9, "entry", "CPU worker processes:", "worker_count", "0 = automatic, 1 = sequential"},
      {10, "entry", "Baseline generations / sheet:", "baseline_generations_per_sheet", "Minimum 1"},
      {11, "entry", "Global generation count:", "global_generations", "Minimum 1"},
      {12, "entry", "Part-order mutation (%):", "order_mutation_percent", "0–100"},
      {13, "entry", "Rotation mutation (%):", "rotation_mutation_percent", "0–100"},
      {14, "entry", "Industrial exact seed plans:", "industrial_seed_count", "0 = skip, 3 = fast, 14 = full"},
      {15, "section", "STOPPING, SHEETS AND REPEATABILITY", "", ""},
      {16, "entry", "Global time limit (minutes):", "time_limit_minutes", "0 = unlimited"},
      {17, "entry", "No-improvement generations:", "stagnation_generations", "0 = disabled"},
      {18, "entry", "Maximum sheet count:", "max_sheets", "0 = unlimited"},
      {19, "entry", "Random seed:", "seed", "Blank = random"},
  };
  return rows;
}

const std::vector<std::string>& nesting_entry_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    // Derived from the rows, so a new entry row is filled by nesting_form_from_values without a
    // second list. Saving it still needs a check and an output line in collect_nesting_values.
    for (const auto& r : nesting_form_rows())
      if (r.kind == "entry") k.push_back(r.key);
    return k;
  }();
  return keys;
}

// The order matters beyond display: fill_to_ui picks these texts by index, and the first one is
// the fallback for an unknown stored direction.
const std::vector<std::string>& fill_values() {
  static const std::vector<std::string> v = {"R — Top-right → Left → Down", "L — Top-left → Right → Down",
                                             "V — Top-left → Down → Right"};
  return v;
}

const std::map<std::string, std::string>& fill_to_ui() {
  using geometry::FillDirection, geometry::fill_direction_key;
  static const std::map<std::string, std::string> m = {
      {fill_direction_key(FillDirection::horizontal_right_to_left), fill_values()[0]},
      {fill_direction_key(FillDirection::horizontal_left_to_right), fill_values()[1]},
      {fill_direction_key(FillDirection::vertical), fill_values()[2]}};
  return m;
}

// Built by inverting fill_to_ui, so the two cannot drift apart. The shown texts must stay
// distinct, as a repeated one would overwrite the earlier direction.
const std::map<std::string, std::string>& ui_to_fill() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> r;
    for (const auto& [k, v] : fill_to_ui()) r[v] = k;
    return r;
  }();
  return m;
}

double parse_float_text(const std::string& text, const std::string& label, double minimum,
                        std::optional<double> maximum) {
  std::string raw = common::strip_ascii(text);
  double value = 0;
  // The notation check runs first, so parse_double sees only plain decimal text; isfinite then
  // refuses a value that became infinite.
  if (!decimal_text(raw) || !common::parse_double(raw, value) || !std::isfinite(value))
    throw NestingValidationError(label + " must be a valid number.");
  // Both bounds are inclusive: with minimum 0 and maximum 100, "0" and "100" pass and "100.5" is
  // refused.
  if (value < minimum) throw NestingValidationError(label + " must be at least " + bound_text(minimum) + ".");
  if (maximum && value > *maximum)
    throw NestingValidationError(label + " must not exceed " + bound_text(*maximum) + ".");
  return value;
}

long long parse_int_text(const std::string& text, const std::string& label, long long minimum) {
  long long value = 0;
  // Gives the same message for text that is no integer, such as "4.0", and for one beyond 64 bits.
  if (!whole_number(common::strip_ascii(text), value)) throw NestingValidationError(label + " must be a whole number.");
  if (value < minimum) throw NestingValidationError(label + " must be at least " + std::to_string(minimum) + ".");
  return value;
}

std::string nesting_entry_text(const nlohmann::ordered_json& v) {
  // A null seed shows as a blank entry, and collect_nesting_values reads a blank one back as null,
  // so "random" survives a round trip.
  if (v.is_null()) return "";
  if (v.is_number_float()) return common::repr_float(v.get<double>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  // Such a text in a numeric entry is refused on saving, so a stored boolean there must be
  // corrected by the user.
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

nlohmann::ordered_json collect_nesting_values(const NestingFormInput& in) {
  // A missing entry counts as empty text: harmless for the seed, refused by the numeric checks.
  auto text = [&](const std::string& key) {
    auto it = in.entries.find(key);
    return it == in.entries.end() ? std::string() : it->second;
  };
  // Starts as JSON null and stays so when the entry is blank or only spaces, which is how a random
  // seed is stored.
  nlohmann::ordered_json seed;
  std::string seed_raw = common::strip_ascii(text("seed"));
  if (!seed_raw.empty()) {
    long long s = 0;
    if (!whole_number(seed_raw, s)) throw NestingValidationError("Random seed must be a whole number or left blank.");
    seed = s;
  }
  // Results wait here until every check has passed; the output can then place the fill direction
  // and check boxes between the numbers in its own key order.
  std::map<std::string, nlohmann::ordered_json> values;
  for (const Check& c : checks()) {
    const std::string key = c.parameter.key;
    // The parameter's kind also fixes the stored JSON type: "5" becomes 5.0 for a real parameter
    // and 5 for a whole one.
    if (c.parameter.kind == geometry::ParameterKind::real)
      values[key] = parse_float_text(text(key), c.label, c.parameter.minimum, c.maximum);
    else
      values[key] = parse_int_text(text(key), c.label, static_cast<long long>(c.parameter.minimum));
  }
  // Matches the full shown text. Text that is not in the list is not an error; it yields the
  // parameter's default direction.
  auto fill = ui_to_fill().find(in.fill_text);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["safety_gap_mm"] = values["safety_gap_mm"];
  out["rotation_count"] = values["rotation_count"];
  out["fill_direction"] =
      fill == ui_to_fill().end() ? std::string(geometry::nesting_parameter::fill_direction.default_text) : fill->second;
  out["quick_nest"] = in.quick_nest;
  out["enable_part_in_part"] = in.part_in_part;
  out["enable_common_line"] = in.common_line;
  // These names must equal keys from checks(): operator[] would silently insert null for a
  // misspelt one.
  for (const char* k : {"population_size", "worker_count", "industrial_seed_count", "baseline_generations_per_sheet",
                        "global_generations", "order_mutation_percent", "rotation_mutation_percent",
                        "time_limit_minutes", "stagnation_generations", "max_sheets"})
    out[k] = values[k];
  out["seed"] = seed;
  return out;
}

NestingFormInput nesting_form_from_values(const ZudiDodaSettings& values) {
  NestingFormInput in;
  for (const std::string& key : nesting_entry_keys()) in.entries[key] = nesting_entry_text(values.value(key));
  const nlohmann::ordered_json& fill = values.value("fill_direction");
  // A stored value that is not a string is treated like an unknown direction, as
  // get<std::string>() would throw on it. Both branches use the same static map, so comparing the
  // iterator with end() is valid.
  auto it = fill.is_string() ? fill_to_ui().find(fill.get<std::string>()) : fill_to_ui().end();
  in.fill_text = it == fill_to_ui().end() ? fill_values()[0] : it->second;
  in.quick_nest = json_truthy(values.value("quick_nest"));
  in.part_in_part = json_truthy(values.value("enable_part_in_part"));
  in.common_line = json_truthy(values.value("enable_common_line"));
  return in;
}

}  // namespace movra::client
