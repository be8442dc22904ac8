/*
 * Turns a nesting plan into one JSON document, sheet by sheet and placement by placement, and can
 * render that document as text. The text form is built from the tree form, so both carry the same
 * fields, and the plan is only read. Because ordered_json keeps insertion order, moving an
 * assignment changes the written text.
 */
#include "service/nesting/snapshot_writer.hpp"

#include "common/json_io.hpp"

namespace movra::service::nesting {

nlohmann::ordered_json placement_snapshot(const Plan& plan, long long revision) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["revision"] = revision;
  doc["generation"] = plan.generation;
  doc["stop_reason"] = plan.stop_reason;
  doc["provisional"] = plan.provisional;
  doc["fitness"] = plan.fitness;
  // Started as an array so that a plan without sheets gives [] and not null.
  ordered_json sheets = ordered_json::array();
  for (const SheetPlan& s : plan.sheets) {
    ordered_json sheet;
    sheet["sheet_number"] = s.sheet_number;
    ordered_json placements = ordered_json::array();
    for (const Placement& p : s.placements) {
      ordered_json pl;
      pl["shape_id"] = p.shape_id;
      pl["dx"] = p.dx;
      pl["dy"] = p.dy;
      pl["rotation"] = p.rotation;
      // An unset optional becomes an explicit null, so the key is present in each placement. Both
      // branches are wrapped because the conditional operator needs one common type.
      pl["container_shape_id"] = p.container_shape_id ? ordered_json(*p.container_shape_id) : ordered_json(nullptr);
      pl["container_hole_source"] =
          p.container_hole_source ? ordered_json(*p.container_hole_source) : ordered_json(nullptr);
      pl["common_line"] = p.common_line;
      pl["shared_edge_count"] = p.shared_edge_count;
      pl["shared_edge_length_mm"] = p.shared_edge_length_mm;
      placements.push_back(std::move(pl));
    }
    sheet["placements"] = std::move(placements);
    sheet["error_count"] = s.error_count;
    sheet["used_width"] = s.used_width;
    sheet["used_height"] = s.used_height;
    sheets.push_back(std::move(sheet));
  }
  doc["sheets"] = std::move(sheets);
  return doc;
}

std::string placement_snapshot_text(const Plan& plan, long long revision) {
  return common::dump_json(placement_snapshot(plan, revision), common::settings_style()) + "\n";
}

}  // namespace movra::service::nesting
