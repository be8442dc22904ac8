#pragma once
// The 17 nesting parameters, one row each: the key saved and posted, its kind, its default and its minimum.
// The job reader (build_settings) and the client's saved defaults both read this table, in this order.
#include <array>
#include <optional>
#include <string_view>

namespace movra::geometry {

// The order in which the engine fills a sheet: rows from the right, rows from the left, or columns.
enum class FillDirection { horizontal_right_to_left, horizontal_left_to_right, vertical };
inline constexpr std::array<FillDirection, 3> FILL_DIRECTIONS = {
    FillDirection::horizontal_right_to_left, FillDirection::horizontal_left_to_right, FillDirection::vertical};

// The text a fill direction is saved and posted as ("fill_direction").
constexpr const char* fill_direction_key(FillDirection direction) {
  switch (direction) {
    case FillDirection::horizontal_left_to_right:
      return "horizontal_left_to_right";
    case FillDirection::vertical:
      return "vertical";
    case FillDirection::horizontal_right_to_left:
      break;
  }
  return "horizontal_right_to_left";
}

// The fill direction a saved or posted text names exactly; nullopt for any other text.
constexpr std::optional<FillDirection> fill_direction_of(std::string_view key) {
  for (FillDirection d : FILL_DIRECTIONS)
    if (key == fill_direction_key(d)) return d;
  return std::nullopt;
}

enum class ParameterKind {
  real,            // a number
  whole,           // a whole number
  truth,           // a switch
  text,            // one of a few words
  optional_whole,  // a whole number or nothing (null)
};

struct NestingParameter {
  const char* key;
  ParameterKind kind;
  double default_number = 0.0;         // real and whole kinds; a switch's default is 0 or 1
  const char* default_text = nullptr;  // text kind
  double minimum = 0.0;                // real and whole kinds
  bool quick_nest_off = false;         // a switch that Quick Nest turns off: it packs bounding boxes alone
};

// One name per row, so readers say which parameter they read.
namespace nesting_parameter {
using K = ParameterKind;
inline constexpr NestingParameter safety_gap_mm{.key = "safety_gap_mm", .kind = K::real};
inline constexpr NestingParameter rotation_count{
    .key = "rotation_count", .kind = K::whole, .default_number = 4, .minimum = 1};
inline constexpr NestingParameter fill_direction{
    .key = "fill_direction",
    .kind = K::text,
    .default_text = fill_direction_key(FillDirection::horizontal_right_to_left)};
inline constexpr NestingParameter quick_nest{.key = "quick_nest", .kind = K::truth};
inline constexpr NestingParameter enable_part_in_part{
    .key = "enable_part_in_part", .kind = K::truth, .default_number = 1, .quick_nest_off = true};
inline constexpr NestingParameter enable_common_line{
    .key = "enable_common_line", .kind = K::truth, .quick_nest_off = true};
inline constexpr NestingParameter population_size{
    .key = "population_size", .kind = K::whole, .default_number = 8, .minimum = 3};
inline constexpr NestingParameter industrial_seed_count{.key = "industrial_seed_count", .kind = K::whole};
inline constexpr NestingParameter worker_count{.key = "worker_count", .kind = K::whole};
inline constexpr NestingParameter baseline_generations_per_sheet{
    .key = "baseline_generations_per_sheet", .kind = K::whole, .default_number = 3, .minimum = 1};
inline constexpr NestingParameter global_generations{
    .key = "global_generations", .kind = K::whole, .default_number = 10, .minimum = 1};
inline constexpr NestingParameter order_mutation_percent{
    .key = "order_mutation_percent", .kind = K::real, .default_number = 35.0};
inline constexpr NestingParameter rotation_mutation_percent{
    .key = "rotation_mutation_percent", .kind = K::real, .default_number = 35.0};
inline constexpr NestingParameter time_limit_minutes{.key = "time_limit_minutes", .kind = K::real};
inline constexpr NestingParameter stagnation_generations{
    .key = "stagnation_generations", .kind = K::whole, .default_number = 20};
inline constexpr NestingParameter max_sheets{.key = "max_sheets", .kind = K::whole};
inline constexpr NestingParameter seed{.key = "seed", .kind = K::optional_whole};
}  // namespace nesting_parameter

// Every parameter in the order the client saves them.
inline constexpr std::array<NestingParameter, 17> NESTING_PARAMETERS = {
    nesting_parameter::safety_gap_mm,
    nesting_parameter::rotation_count,
    nesting_parameter::fill_direction,
    nesting_parameter::quick_nest,
    nesting_parameter::enable_part_in_part,
    nesting_parameter::enable_common_line,
    nesting_parameter::population_size,
    nesting_parameter::industrial_seed_count,
    nesting_parameter::worker_count,
    nesting_parameter::baseline_generations_per_sheet,
    nesting_parameter::global_generations,
    nesting_parameter::order_mutation_percent,
    nesting_parameter::rotation_mutation_percent,
    nesting_parameter::time_limit_minutes,
    nesting_parameter::stagnation_generations,
    nesting_parameter::max_sheets,
    nesting_parameter::seed,
};

// Simple Nest: the TRUE-SHAPE dialog's gap default, and the profile the service runs the engine with for its one
// sheet, one row per parameter it sets. The gap itself is the dialog's value (posted as "margin_mm") and the time
// limit the service's search budget; every other parameter keeps its default.
namespace simple_nest {
inline constexpr double DEFAULT_GAP_MM = 2.0;  // the dialog's "Safety Gap (mm)" entry
inline constexpr long long ROTATION_COUNT = 4;
inline constexpr FillDirection FILL_DIRECTION = FillDirection::horizontal_left_to_right;
inline constexpr bool PART_IN_PART = false;
inline constexpr long long POPULATION_SIZE = 8;
inline constexpr long long GLOBAL_GENERATIONS = 12;
inline constexpr long long STAGNATION_GENERATIONS = 4;
inline constexpr long long MAX_SHEETS = 1;
inline constexpr long long SEED = 1;  // the same request lays out the same sheet
}  // namespace simple_nest

}  // namespace movra::geometry
