#include <gtest/gtest.h>

#include "client/account/material_presets_form.hpp"
#include "client/account/nesting_settings_form.hpp"
#include "client/account/vizadazu_settings.hpp"

using namespace movra::client;
using ordered_json = nlohmann::ordered_json;

namespace {

NestingFormInput defaults_form() { return nesting_form_from_values(ZudiDodaSettings()); }

std::string collect_error(const NestingFormInput& in) {
  try {
    collect_nesting_values(in);
  } catch (const NestingValidationError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(NestingForm, PopulateTexts) {
  NestingFormInput in = defaults_form();
  EXPECT_EQ(in.entries["safety_gap_mm"], "0.0");
  EXPECT_EQ(in.entries["order_mutation_percent"], "35.0");
  EXPECT_EQ(in.entries["rotation_count"], "4");
  EXPECT_EQ(in.entries["seed"], "");
  EXPECT_EQ(in.fill_text, "R — Top-right → Left → Down");
  EXPECT_FALSE(in.quick_nest);
  EXPECT_TRUE(in.part_in_part);
  EXPECT_EQ(in.entries.size(), 13u);
  ordered_json odd = {
      {"fill_direction", "diagonal"}, {"safety_gap_mm", 2.5}, {"time_limit_minutes", 0.00001}, {"seed", 42}};
  NestingFormInput o = nesting_form_from_values(normalise_vizadazu_settings(odd));
  EXPECT_EQ(o.fill_text, fill_values()[0]);
  EXPECT_EQ(o.entries["safety_gap_mm"], "2.5");
  EXPECT_EQ(o.entries["time_limit_minutes"], "1e-05");
  EXPECT_EQ(o.entries["seed"], "42");
  EXPECT_EQ(nesting_form_from_values(normalise_vizadazu_settings({{"fill_direction", "vertical"}})).fill_text,
            "V — Top-left → Down → Right");
}

TEST(NestingForm, ValidationTable) {
  struct Case {
    std::string key, text, message;
  } cases[] = {
      {"safety_gap_mm", "", "Safety gap must be a valid number."},
      {"rotation_count", "", "Rotation count must be a whole number."},
      {"rotation_count", "4.0", "Rotation count must be a whole number."},
      {"rotation_count", "0", "Rotation count must be at least 1."},
      {"population_size", "2", "Population size must be at least 3."},
      {"worker_count", "-1", "CPU worker processes must be at least 0."},
      {"order_mutation_percent", "100.5", "Part-order mutation must not exceed 100."},
      {"order_mutation_percent", "-1", "Part-order mutation must be at least 0."},
      {"rotation_mutation_percent", "abc", "Rotation mutation must be a valid number."},
      {"safety_gap_mm", "inf", "Safety gap must be a valid number."},
      {"safety_gap_mm", "1,5", "Safety gap must be a valid number."},
      {"safety_gap_mm", "1e", "Safety gap must be a valid number."},
      {"safety_gap_mm", ".", "Safety gap must be a valid number."},
      {"safety_gap_mm", "+-1", "Safety gap must be a valid number."},
      {"safety_gap_mm", "1.2.3", "Safety gap must be a valid number."},
      {"rotation_count", "+", "Rotation count must be a whole number."},
      {"rotation_count", "1e2", "Rotation count must be a whole number."},
      {"baseline_generations_per_sheet", "0", "Baseline generations per sheet must be at least 1."},
      {"global_generations", "0", "Global generation count must be at least 1."},
      {"stagnation_generations", "-2", "No-improvement generations must be at least 0."},
      {"max_sheets", "99999999999999999999", "Maximum sheet count must be a whole number."},
      {"time_limit_minutes", "-0.5", "Global time limit must be at least 0."},
      {"seed", "4.2", "Random seed must be a whole number or left blank."},
  };
  for (const Case& c : cases) {
    NestingFormInput in = defaults_form();
    in.entries[c.key] = c.text;
    EXPECT_EQ(collect_error(in), c.message) << c.key << " '" << c.text << "'";
  }
}

TEST(NestingForm, AcceptedValuesAndFirstErrorOnly) {
  NestingFormInput in = defaults_form();
  in.entries["rotation_count"] = "007";
  in.entries["order_mutation_percent"] = "100";
  in.entries["industrial_seed_count"] = "20";
  in.entries["safety_gap_mm"] = " 2 ";
  in.entries["seed"] = " 42 ";
  for (const char* t : {".5", "5.", "1e3", "+2.5E-1", "-0"}) {
    in.entries["time_limit_minutes"] = t;
    EXPECT_EQ(collect_error(in), "") << t;
  }
  ordered_json v = collect_nesting_values(in);
  EXPECT_EQ(v["rotation_count"], 7);
  EXPECT_TRUE(v["order_mutation_percent"].is_number_float());
  EXPECT_EQ(v["order_mutation_percent"], 100.0);
  EXPECT_EQ(v["industrial_seed_count"], 20);
  EXPECT_TRUE(v["safety_gap_mm"].is_number_float());
  EXPECT_EQ(nesting_entry_text(v["safety_gap_mm"]), "2.0");
  EXPECT_EQ(v["seed"], 42);
  in.entries["seed"] = "-7";
  EXPECT_EQ(collect_nesting_values(in)["seed"], -7);
  in.entries["seed"] = "   ";
  EXPECT_TRUE(collect_nesting_values(in)["seed"].is_null());
  EXPECT_EQ(v.size(), 17u);

  NestingFormInput both = defaults_form();
  both.entries["seed"] = "x";
  both.entries["safety_gap_mm"] = "x";
  EXPECT_EQ(collect_error(both), "Random seed must be a whole number or left blank.");
  NestingFormInput order = defaults_form();
  order.entries["industrial_seed_count"] = "-1";
  order.entries["baseline_generations_per_sheet"] = "0";
  EXPECT_EQ(collect_error(order), "Industrial exact seed plans must be at least 0.");

  NestingFormInput fill = defaults_form();
  fill.fill_text = "something else";
  EXPECT_EQ(collect_nesting_values(fill)["fill_direction"], "horizontal_right_to_left");
  fill.fill_text = "L — Top-left → Right → Down";
  EXPECT_EQ(collect_nesting_values(fill)["fill_direction"], "horizontal_left_to_right");
  // Switches are read as they stand; the save's normalisation applies the Quick Nest rule.
  fill.quick_nest = true;
  ordered_json raw = collect_nesting_values(fill);
  EXPECT_TRUE(raw["enable_part_in_part"].get<bool>());
  EXPECT_FALSE(normalise_vizadazu_settings(raw).value("enable_part_in_part").get<bool>());
}

TEST(PresetForm, OrderAndTexts) {
  ordered_json presets = ordered_json::object();
  for (const char* n : {"b", "A", "a", "B"}) presets[n] = ordered_json::object();
  EXPECT_EQ(sorted_preset_names(presets), (std::vector<std::string>{"A", "a", "b", "B"}));
  EXPECT_TRUE(sorted_preset_names(ordered_json()).empty());
  ordered_json uni = ordered_json::object();
  for (const char* n : {"Éclair", "zebra", "écru", "apple"}) uni[n] = ordered_json::object();
  std::vector<std::string> sorted = sorted_preset_names(uni);
  EXPECT_EQ(sorted.front(), "apple");
  EXPECT_EQ(sorted[1], "zebra");  // "é" sorts after the ASCII letters, by code point of the lower-case form
  EXPECT_EQ(preset_entry_text(3), "3.0");
  EXPECT_EQ(preset_entry_text(2.5), "2.5");
  EXPECT_EQ(preset_entry_text(1e16), "1e+16");
  EXPECT_EQ(preset_entry_text(0.00001), "1e-05");
  EXPECT_EQ(preset_entry_text("oak"), "oak");
  EXPECT_EQ(preset_entry_text(ordered_json()), "");
}

TEST(PresetForm, ReadFormTable) {
  std::map<std::string, std::string> ok = {{"name", "  Birch 3 "}, {"material", " birch "},   {"thickness", "3"},
                                           {"sheet_width", "600"}, {"sheet_height", " 400 "}, {"gap", "0"},
                                           {"speed", "1e1"},       {"buffer", "0"},           {"rate", "0"}};
  auto [name, record] = read_preset_form(ok);
  EXPECT_EQ(name, "Birch 3");
  EXPECT_EQ(record["material"], "birch");
  EXPECT_EQ(record["speed"], 10.0);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, preset_record_keys());
  struct Case {
    std::map<std::string, std::string> change;
    std::string message;
  } cases[] = {
      {{{"name", " "}}, "Enter a preset name."},
      {{{"name", ""}, {"material", ""}}, "Enter a preset name."},
      {{{"material", ""}}, "Enter the material name."},
      {{{"thickness", "0"}}, "Thickness must be greater than zero."},
      {{{"thickness", "0"}, {"speed", "fast"}}, "Could not read 'fast' as a number."},
      {{{"sheet_height", "-1"}}, "Sheet width and height must be greater than zero."},
      {{{"gap", "-0.1"}}, "Safety gap cannot be negative."},
      {{{"speed", "0"}}, "Speed must be greater than zero."},
      {{{"rate", "-1"}}, "Buffer and rate cannot be negative."},
      {{{"gap", "2,5"}}, "Could not read '2,5' as a number."},
      {{{"buffer", ""}}, "Could not read '' as a number."},
  };
  for (const Case& c : cases) {
    auto texts = ok;
    for (auto& [k, v] : c.change) texts[k] = v;
    try {
      read_preset_form(texts);
      ADD_FAILURE() << c.message;
    } catch (const PresetFormError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
