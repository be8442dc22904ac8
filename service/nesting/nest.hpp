#pragma once
// The nesting engine: parts (Shapes with holes, in mm, y down) onto copies of one sheet. Collision is exact
// (no-fit polygons through Clipper); the search is genetic over part order and rotation slots, ranked by
// the default fitness among plans that place every part that fits.
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/nesting_settings.hpp"
#include "geometry/shape.hpp"

namespace movra::service::nesting {

// One part on a sheet: the part turned by `rotation` degrees about the centre of its unturned bounding box,
// then moved by (dx, dy).
struct Placement {
  size_t part_index = 0;  // into the parts given to nest()
  long long shape_id = 0;
  double rotation = 0.0;
  double dx = 0.0;
  double dy = 0.0;
  std::optional<long long> container_shape_id;     // the part whose hole holds this one
  std::optional<long long> container_hole_source;  // that hole's contour `source`
  bool common_line = false;
  long long shared_edge_count = 0;
  double shared_edge_length_mm = 0.0;
};

// A straight edge that two neighbours share without gap (common line).
struct SharedEdge {
  size_t placement_a = 0;  // indexes into the sheet's placements
  size_t placement_b = 0;
  geometry::Point from;
  geometry::Point to;
};

struct SheetPlan {
  long long sheet_number = 1;
  std::vector<Placement> placements;
  std::vector<SharedEdge> shared_edges;
  double used_width = 0.0;  // extent of the placed parts
  double used_height = 0.0;
  double used_length = 0.0;  // from the sheet's start to the furthest part along the fill direction
  long long error_count = 0;
};

struct Plan {
  std::vector<SheetPlan> sheets;
  std::vector<size_t> unplaced;  // part indexes
  long long generation = 0;
  bool provisional = false;
  // The first layout so far: the parts it has not reached yet are listed unplaced.
  bool partial = false;
  std::string stop_reason;
  double fitness = 0.0;
};

struct NestResult {
  Plan best;
  long long evaluated_plans = 0;
  long long executed_generations = 0;
  std::string stop_reason;  // "completed", "stagnation", "time_limit", "cancelled"
  long long worker_count = 1;
  double elapsed_seconds = 0.0;
  double search_seconds = 0.0;  // spent evaluating the genetic search's plans
  double check_seconds = 0.0;   // spent checking the plans handed on
  // Steps of those plans' decodes, and how many of them were taken over from an earlier plan.
  long long search_steps = 0, reused_steps = 0;
  // False when the run ended before the first layout had tried every part: its unplaced parts were not
  // tried, not refused by the sheet.
  bool first_layout_complete = true;
  // False when the run ended while the parts' outlines were still being prepared: nothing was placed.
  bool prepared = true;
};

// Receives the provisional baseline first, then each better plan, on the engine's calling thread. Plans rank
// by parts placed, then sheets used, then the last sheet's used length, then the fitness.
class PlanSink {
 public:
  virtual ~PlanSink() = default;
  virtual void plan(const Plan& plan) = 0;
  // Share of the search done, 0 to 1.
  virtual void progress(double /*ratio*/) {}
};

class NullSink : public PlanSink {
 public:
  void plan(const Plan&) override {}
};

class CancelToken {
 public:
  void cancel() { flag_.store(true); }
  bool cancelled() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

// A job that places nothing ("No part fits on the sheet."), or parts/sheet that cannot be nested.
struct NestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The sheet is `sheet`'s outer outline (its holes are not used). Usable holes are contours whose role is
// "usable_hole" and that hold no island. The time limit counts from `started`. Throws NestError.
NestResult nest(std::span<const geometry::Shape> parts, const geometry::Shape& sheet,
                const geometry::Settings& settings, PlanSink& sink, const CancelToken& cancel,
                std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());

// The outline of placement `p` of part `part` as drawn: turned, then moved (every contour, pre-order).
std::vector<geometry::Polygon> placed_contours(const geometry::Shape& part, const Placement& p);

}  // namespace movra::service::nesting
