#include "client/account/material_presets_form.hpp"

#include <algorithm>
#include <cmath>

#include "client/account/text_case.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"

namespace movra::client {

namespace {

std::string lower(const std::string& s) { return utf8_lower(s); }

// A decimal floating-point text (blanks around allowed, point as separator, exponent forms); finite only.
bool read_number(const std::string& text, double& out) {
  std::string t = common::strip_ascii(text);
  if (t.empty() || t.find(',') != std::string::npos) return false;
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return false;  // no "inf" or "nan": a preset value must be a real measure
  return common::parse_double(t, out) && std::isfinite(out);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& preset_form_rows() {
  static const std::vector<std::pair<std::string, std::string>> rows = {{"name", "Preset Name:"},
                                                                        {"material", "Material:"},
                                                                        {"thickness", "Thickness (mm):"},
                                                                        {"sheet_width", "Sheet Width (mm):"},
                                                                        {"sheet_height", "Sheet Height (mm):"},
                                                                        {"gap", "Safety Gap (mm):"},
                                                                        {"speed", "Speed:"},
                                                                        {"buffer", "Buffer (%):"},
                                                                        {"rate", "Rate (₹):"}};
  return rows;
}

const std::vector<std::string>& preset_record_keys() {
  static const std::vector<std::string> keys = {"material", "thickness", "sheet_width", "sheet_height",
                                                "gap",      "speed",     "buffer",      "rate"};
  return keys;
}

std::vector<std::string> sorted_preset_names(const nlohmann::ordered_json& presets) {
  std::vector<std::string> names;
  if (presets.is_object())
    for (auto it = presets.begin(); it != presets.end(); ++it) names.push_back(it.key());
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return names;
}

std::string preset_entry_text(const nlohmann::ordered_json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return common::repr_float(v.get<double>());
  if (v.is_number()) return common::repr_float(v.get<double>());  // whole numbers show as 3.0
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::pair<std::string, nlohmann::ordered_json> read_preset_form(const std::map<std::string, std::string>& texts) {
  auto text = [&](const std::string& key) {
    auto it = texts.find(key);
    return it == texts.end() ? std::string() : it->second;
  };
  std::string name = common::strip_ascii(text("name"));
  std::string material = common::strip_ascii(text("material"));
  if (name.empty()) throw PresetFormError("Enter a preset name.");
  if (material.empty()) throw PresetFormError("Enter the material name.");
  std::map<std::string, double> v;
  for (const std::string& key : preset_record_keys()) {
    if (key == "material") continue;
    double d = 0;
    if (!read_number(text(key), d)) throw PresetFormError("Could not read '" + text(key) + "' as a number.");
    v[key] = d;
  }
  if (v["thickness"] <= 0) throw PresetFormError("Thickness must be greater than zero.");
  if (v["sheet_width"] <= 0 || v["sheet_height"] <= 0)
    throw PresetFormError("Sheet width and height must be greater than zero.");
  if (v["gap"] < 0) throw PresetFormError("Safety gap cannot be negative.");
  if (v["speed"] <= 0) throw PresetFormError("Speed must be greater than zero.");
  if (v["buffer"] < 0 || v["rate"] < 0) throw PresetFormError("Buffer and rate cannot be negative.");
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["material"] = material;
  for (const std::string& key : preset_record_keys())
    if (key != "material") record[key] = v[key];
  return {name, record};
}

PresetValues preset_values_from_record(const nlohmann::ordered_json& r) {
  if (!r.is_object()) throw PresetFormError("The stored preset is not a record.");
  auto number = [&](const char* key) {
    auto it = r.find(key);
    if (it == r.end() || !it->is_number())
      throw PresetFormError(std::string("The stored preset has no number for ") + key + ".");
    return it->get<double>();
  };
  auto m = r.find("material");
  if (m == r.end() || !m->is_string()) throw PresetFormError("The stored preset has no material.");
  return PresetValues{m->get<std::string>(), number("thickness"), number("sheet_width"), number("sheet_height"),
                      number("gap"),         number("speed"),     number("buffer"),      number("rate")};
}

}  // namespace movra::client
