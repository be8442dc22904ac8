#include "client/account/vizadazu_settings.hpp"

namespace movra::client {

ordered_json get_default_vizadazu_settings() {
  ordered_json d = ordered_json::object();
  d["safety_gap_mm"] = 0.0;
  d["rotation_count"] = 4;
  d["fill_direction"] = "horizontal_right_to_left";
  d["quick_nest"] = false;
  d["enable_part_in_part"] = true;
  d["enable_common_line"] = false;
  d["population_size"] = 8;
  d["industrial_seed_count"] = 0;
  d["worker_count"] = 0;
  d["baseline_generations_per_sheet"] = 3;
  d["global_generations"] = 10;
  d["order_mutation_percent"] = 35.0;
  d["rotation_mutation_percent"] = 35.0;
  d["time_limit_minutes"] = 0.0;
  d["stagnation_generations"] = 20;
  d["max_sheets"] = 0;
  d["seed"] = nullptr;
  return d;
}

ordered_json normalise_vizadazu_settings(const ordered_json& saved) {
  ordered_json out = get_default_vizadazu_settings();
  if (saved.is_object()) {
    for (auto it = out.begin(); it != out.end(); ++it) {
      auto found = saved.find(it.key());
      if (found != saved.end()) it.value() = *found;
    }
  }
  if (json_truthy(out["quick_nest"])) {
    out["enable_part_in_part"] = false;
    out["enable_common_line"] = false;
  }
  return out;
}

}  // namespace movra::client
