#pragma once
// Simple Nest: the "/convert_true_shape" request's items, traced or read at their sizes, every copy nested on
// one sheet with the margin as the gap, written as one DXF. All or nothing: a sheet that cannot hold every
// copy is refused with the count that fits. No HTTP here; the route only reads the form and charges.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/true_shape_bounds.hpp"
#include "service/image_input.hpp"
#include "service/tracer.hpp"

namespace movra::service {

// A refusal with its status (4xx) and the `detail` text.
struct TrueShapeRefusal : std::runtime_error {
  TrueShapeRefusal(int status_code, const std::string& detail) : std::runtime_error(detail), status(status_code) {}
  int status;
};

struct TrueShapeUpload {
  std::string filename;  // the upload name, the key of the maps; never a path
  std::string content;
};

struct TrueShapeRequest {
  std::map<std::string, std::string> fields;  // the form's text fields
  std::vector<TrueShapeUpload> files;         // the "files" parts in order
};

// Items one request may send; with the form's text fields they bound the parts a form may have.
inline constexpr size_t MAX_REQUEST_ITEMS = 200;
inline constexpr size_t MAX_FORM_FIELDS = 32;

struct TrueShapeLimits {
  size_t max_items = MAX_REQUEST_ITEMS;
  long long max_copies = 2000;
  size_t max_points = 400'000;                             // over every item's outlines
  double max_size_mm = geometry::true_shape::MAX_SIZE_MM;  // sheet sides, gap and item widths
  double search_seconds = 20.0;                            // well inside the client's 300 s wait
  ImageLimits image;
};

// One item read from the form, its upload not yet traced.
struct TrueShapeItem {
  std::string name;
  std::string content;
  bool svg = false;
  RasterHeader header;
  double width_mm = 0.0;
  std::optional<double> height_mm;
  // The sizes are the whole image's, margins included (its record in "item_specs_json" says "size_of":
  // "image"): the traced content takes the image's scale rather than being stretched to them.
  bool of_whole_image = false;
  long long copies = 1;
};

struct TrueShapePlan {
  double sheet_w = 0.0, sheet_h = 0.0;
  double safety_gap_mm = 0.0;  // "margin_mm": the gap between copies
  int reduction = 0;
  std::vector<TrueShapeItem> items;
  long long cost = 0;  // tokens, by service/token_rule.hpp
};

// Checks the fields, maps and uploads and works out the cost; traces nothing. Throws TrueShapeRefusal.
TrueShapePlan plan_true_shape(const TrueShapeRequest& request, const TrueShapeLimits& limits);

// Traces or reads each item, nests every copy and returns the DXF. Throws TrueShapeRefusal (422 with the
// count that fits when not every copy does).
std::string build_true_shape_sheet(const TrueShapePlan& plan, const TrueShapeLimits& limits);
// Each item traced or read once at its exact size, in order, refused once their outlines together pass
// limits.max_points; `check` sees each drawing as it is made, and may refuse it. A failure is a
// TrueShapeRefusal naming the item. Also used by the nesting job packages.
using DrawingCheck = std::function<void(const TrueShapeItem& item, const Drawing& drawing)>;
std::vector<Drawing> item_drawings(const TrueShapePlan& plan, const TrueShapeLimits& limits,
                                   const DrawingCheck& check = {});

// ---- internal steps, for this module and its tests ----

// The item's outlines as one nestable outline tree: the drawing's single outer outline with its holes, or
// the convex hull of a drawing of several pieces.
std::vector<Point2> _nesting_outline(const Drawing& drawing);

}  // namespace movra::service
