/*
 * Turns an upload form into a checked plan, and the plan into one DXF. Planning reads the form's
 * fields and maps and each upload's kind and size, and throws at the first thing it refuses, so
 * tracing starts only from a plan that passed. Building traces each item once, gives the nesting
 * engine one bare outline per copy, then applies the placements it returns to a second list of
 * shapes that carry the real outlines. The engine's list, the drawn shapes and the item numbers
 * share one index per copy, so the three must grow in step.
 */
#include "service/true_shape_sheet.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/numtext.hpp"
#include "common/reduction.hpp"
#include "geometry/nesting_settings.hpp"
#include "geometry/true_shape_bounds.hpp"
#include "service/dxf_writer.hpp"
#include "service/nesting/nest.hpp"
#include "service/svg_conversion.hpp"
#include "service/token_rule.hpp"

namespace movra::service {
namespace {

using nlohmann::json;

[[noreturn]] void refuse(const std::string& detail, int status = 422) { throw TrueShapeRefusal(status, detail); }

std::optional<std::string> field(const TrueShapeRequest& r, const std::string& name) {
  auto it = r.fields.find(name);
  if (it == r.fields.end()) return std::nullopt;
  return it->second;
}

// An absent field gives the default as it stands, without the range check, or a refusal when there
// is no default. A field that is present must parse and pass the bound's own rule, which decides
// whether 0 is allowed.
double read_mm(const TrueShapeRequest& r, const geometry::true_shape::SizeField& f, std::optional<double> default_value,
               const TrueShapeLimits& limits) {
  const std::string name = f.key;
  const auto text = field(r, name);
  if (!text) {
    if (!default_value) refuse("The form has no field \"" + name + "\".");
    return *default_value;
  }
  double v = 0.0;
  if (!common::parse_double(*text, v) || !geometry::true_shape::accepts(f, v, limits.max_size_mm))
    refuse(name + " must be a number of millimetres " + (f.zero_ok ? "from 0" : "greater than 0") + " up to " +
           common::format_g(limits.max_size_mm) + ".");
  return v;
}

long long read_whole(const TrueShapeRequest& r, const std::string& name, long long default_value, long long lo,
                     long long hi) {
  const auto text = field(r, name);
  if (!text) return default_value;
  long long v = 0;
  if (!common::parse_int(*text, v) || v < lo || v > hi)
    refuse(name + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ".");
  return v;
}

json read_map(const TrueShapeRequest& r, const std::string& name) {
  const auto text = field(r, name);
  if (!text) return json::object();
  // With exceptions turned off, malformed text comes back as a discarded value, so it gets the
  // same refusal as valid JSON that is no object.
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) refuse(name + " must be a JSON object.");
  return v;
}

// The upload names whose "item_specs_json" record says its sizes are the whole image's. A text that is no
// list of records names none here (the job route refuses it on its own).
std::set<std::string> whole_image_names(const TrueShapeRequest& r) {
  std::set<std::string> names;
  const auto text = field(r, "item_specs_json");
  if (!text) return names;
  const json records = json::parse(*text, nullptr, false);
  // Malformed text parses to a discarded value, which is no array either, so it also ends here
  // with no names.
  if (!records.is_array()) return names;
  for (const json& record : records) {
    if (!record.is_object()) continue;
    const auto name = record.find("upload_name");
    const auto size_of = record.find("size_of");
    if (name != record.end() && name->is_string() && size_of != record.end() && *size_of == "image")
      names.insert(name->get<std::string>());
  }
  return names;
}

// A missing key and a JSON null both mean "no size given", and the caller decides whether that is
// acceptable. Numbers and numeric strings are both read.
std::optional<double> map_mm(const json& map, const std::string& key, const std::string& map_name,
                             const TrueShapeLimits& limits) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  double v = 0.0;
  if (it->is_number())
    v = it->get<double>();
  else if (!it->is_string() || !common::parse_double(it->get<std::string>(), v))
    refuse(map_name + " holds a value for " + key + " that is no number.");
  // The finite test has to stand beside the two comparisons, because NaN is neither <= 0 nor above
  // the limit and would pass them.
  if (!std::isfinite(v) || v <= 0 || v > limits.max_size_mm)
    refuse(map_name + " holds a size for " + key + " that is not a number of millimetres greater than 0.");
  return v;
}

// A missing key or null means one copy. A JSON number must be of integer type: 2 and "2" are read,
// while 2.0 is refused.
long long map_qty(const json& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return 1;
  long long v = 0;
  if (it->is_number_integer())
    v = it->get<long long>();
  else if (!it->is_string() || !common::parse_int(it->get<std::string>(), v))
    refuse("qty_map_json holds a quantity for " + key + " that is no whole number.");
  if (v < 1) refuse("qty_map_json holds a quantity for " + key + " below 1.");
  return v;
}

// Positive when the path o, a, b turns left, negative when it turns right, 0 when the three lie on
// one line. For (0,0), (1,0), (1,1) it is 1 * 1 - 0 * 1 = 1.
double cross(const Point2& o, const Point2& a, const Point2& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

geometry::Polygon to_polygon(const std::vector<Point2>& pts) {
  geometry::Polygon p;
  p.reserve(pts.size());
  for (const auto& q : pts) p.push_back({q.x, q.y});
  return p;
}

}  // namespace

// A single outer outline is returned as it is, without its holes. With several outers, or none,
// the hull is taken over the points of every outline.
std::vector<Point2> _nesting_outline(const Drawing& drawing) {
  std::vector<const Outline*> outers;
  for (const auto& o : drawing.outlines)
    if (!o.hole) outers.push_back(&o);
  if (outers.size() == 1) return outers.front()->points;
  // Several pieces move as one: their convex hull (Andrew's monotone chain).
  std::vector<Point2> pts;
  for (const auto& o : drawing.outlines) pts.insert(pts.end(), o.points.begin(), o.points.end());
  // The chain needs the points from left to right, with ties in x broken by y; both passes below
  // rely on this order.
  std::sort(pts.begin(), pts.end(),
            [](const Point2& a, const Point2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  if (pts.size() < 3) return pts;
  // The first pass pushes each point at most once and the second all but one of them, so twice the
  // count is room enough.
  std::vector<Point2> hull(2 * pts.size());
  size_t k = 0;
  // Builds the lower edge from left to right. Popping at 0 as well as at right turns drops
  // duplicates and points along a straight edge: of (0,0), (1,0), (2,0) the middle one goes.
  for (size_t i = 0; i < pts.size(); ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
    hull[k++] = pts[i];
  }
  // Builds the upper edge from right to left. The bound t keeps this pass from popping the lower
  // edge, whose last point is the start of the upper one.
  for (size_t i = pts.size() - 1, t = k + 1; i > 0; --i) {
    while (k >= t && cross(hull[k - 2], hull[k - 1], pts[i - 1]) <= 0) --k;
    hull[k++] = pts[i - 1];
  }
  // The second pass ends on the point the first began with, and an outline does not repeat its
  // first point. The corners of a 2 x 2 square leave k = 5 and a hull of 4 points,
  // counter-clockwise.
  hull.resize(k - 1);
  return hull;
}

TrueShapePlan plan_true_shape(const TrueShapeRequest& request, const TrueShapeLimits& limits) {
  TrueShapePlan plan;
  // The lower bound of 1 also keeps the division by per_item below from dividing by zero.
  const long long per_item = read_whole(request, "target_qty_per_item", 1, 1, limits.max_copies);
  namespace bounds = geometry::true_shape;
  plan.sheet_w = read_mm(request, bounds::SHEET_W, std::nullopt, limits);
  plan.sheet_h = read_mm(request, bounds::SHEET_H, std::nullopt, limits);
  plan.safety_gap_mm = read_mm(request, bounds::GAP, 0.0, limits);
  // The width for items that width_map_json leaves out; 0 means there is none, and such an item is
  // then refused.
  const double item_w = read_mm(request, bounds::ITEM_W, 0.0, limits);
  if (const auto text = field(request, "reduction")) {
    const std::optional<int> reduction = common::read_reduction(*text);
    if (!reduction) refuse(common::REDUCTION_REFUSAL);
    plan.reduction = *reduction;
  }
  const json widths = read_map(request, "width_map_json");
  const json heights = read_map(request, "height_map_json");
  const json quantities = read_map(request, "qty_map_json");
  const std::set<std::string> whole_images = whole_image_names(request);
  if (request.files.empty()) refuse("The form has no file part named \"files\".", 400);
  if (request.files.size() > limits.max_items)
    refuse("At most " + std::to_string(limits.max_items) + " items fit in one request.");
  std::set<std::string> names;
  std::vector<long long> costs;
  long long copies = 0;
  for (const TrueShapeUpload& f : request.files) {
    if (f.filename.empty()) refuse("Every file part needs a file name.", 400);
    // The file name is the key into the width, height and quantity maps, so two uploads under one
    // name could not be told apart.
    if (!names.insert(f.filename).second) refuse("The file name " + f.filename + " is sent twice.");
    if (f.content.empty()) refuse("The uploaded file " + f.filename + " is empty.");
    TrueShapeItem item;
    item.name = f.filename;
    item.content = f.content;
    // The kind is judged from the content, not from the file name's ending.
    item.svg = sniff_upload(f.content) == UploadKind::svg;
    if (item.svg) {
      costs.push_back(vector_conversion_cost());
    } else {
      // The header's pixel size is enough for the limits and the cost; the pixels are decoded
      // later, in item_drawing.
      item.header = read_raster_header(f.content);
      check_raster_limits(item.header, limits.image);
      costs.push_back(raster_conversion_cost(item.header.width, item.header.height));
    }
    const auto w = map_mm(widths, f.filename, "width_map_json", limits);
    if (!w && item_w <= 0) refuse("width_map_json has no width for " + f.filename + ".");
    item.width_mm = w ? *w : item_w;
    item.height_mm = map_mm(heights, f.filename, "height_map_json", limits);
    // An SVG never takes this flag, even when its record asks for it.
    item.of_whole_image = !item.svg && whole_images.count(f.filename) > 0;
    const long long qty = map_qty(quantities, f.filename);
    // Dividing the limit instead of multiplying the quantity keeps a huge quantity from
    // overflowing. With a limit of 2000 and 3 per item, 2000 / 3 = 666: a quantity of 666 gives
    // 1998 copies, and 667 is refused.
    if (qty > limits.max_copies / per_item)
      refuse("At most " + std::to_string(limits.max_copies) + " copies fit in one request.");
    item.copies = qty * per_item;
    copies += item.copies;
    if (copies > limits.max_copies)
      refuse("At most " + std::to_string(limits.max_copies) + " copies fit in one request.");
    plan.items.push_back(std::move(item));
  }
  // The costs hold one entry per item, so the number of copies does not enter them.
  plan.cost = true_shape_sheet_cost(costs);
  return plan;
}

namespace {

// Trace and OpenCV failures become refusals that name the item; other exceptions pass through
// unchanged. Since refuse never returns, no path runs off the end.
Drawing item_drawing(const TrueShapeItem& item, int reduction, const ImageLimits& limits) {
  SizeRequest size;
  size.width_mm = item.width_mm;
  size.height_mm = item.height_mm;
  size.of_whole_image = item.of_whole_image;
  try {
    if (item.svg) return svg_to_mm(item.content, size);
    check_decode_bytes(item.header, limits);
    // Declared before the raster so that it outlives it, and the gate passed to the trace keeps a
    // reference to it. The first figure is an estimate from the header, which the gate replaces
    // with the trace's own counts.
    MemoryHold hold(first_hold_bytes(item.header, 0, reduction, 0), limits);
    cv::Mat grey = decode_grey(item.content, item.header, limits, &hold);
    return trace_to_mm(std::move(grey), reduction, size, DXF_TOLERANCE_MM, {},
                       [&hold](uint64_t now, uint64_t needs) { hold.resize(now, needs); });
  } catch (const TraceError& e) {
    refuse(item.name + ": " + e.what());
  } catch (const cv::Exception&) {
    refuse("The uploaded image " + item.name + " could not be processed.");
  }
}

}  // namespace

std::vector<Drawing> item_drawings(const TrueShapePlan& plan, const TrueShapeLimits& limits,
                                   const DrawingCheck& check) {
  std::vector<Drawing> drawings;
  size_t points = 0;
  for (const TrueShapeItem& item : plan.items) {
    Drawing d = item_drawing(item, plan.reduction, limits.image);
    // The sum runs over the items, not their copies, and is tested after each one, so the items
    // after the limit is passed are not traced.
    for (const auto& o : d.outlines) points += o.points.size();
    if (points > limits.max_points)
      refuse("The items have more than " + std::to_string(limits.max_points) + " outline points together.");
    if (check) check(item, d);
    drawings.push_back(std::move(d));
  }
  return drawings;
}

std::string build_true_shape_sheet(const TrueShapePlan& plan, const TrueShapeLimits& limits) {
  // Trace each item once; copies share its outlines.
  const std::vector<Drawing> drawings = item_drawings(plan, limits);

  // Engine parts carry the nesting outline alone; the drawn copies carry every outline below it, so both
  // turn about the same box centre.
  std::vector<geometry::Shape> parts, drawn;
  // The plan's item index for each copy, at the same position as in parts and drawn.
  std::vector<size_t> item_of;
  long long total = 0;
  for (size_t i = 0; i < plan.items.size(); ++i) {
    const geometry::Polygon outline = to_polygon(_nesting_outline(drawings[i]));
    for (long long c = 0; c < plan.items[i].copies; ++c) {
      const long long id = ++total;
      // Copy ids count from 1 across all items; the sheet below takes 0.
      parts.emplace_back(geometry::Contour::make(outline, id), id);
      std::vector<std::unique_ptr<geometry::Contour>> kids;
      // The numbering of the inner outlines starts again at 1 for each copy and follows the
      // drawing's order, which the output loop relies on.
      long long source = 0;
      for (const auto& o : drawings[i].outlines)
        kids.push_back(geometry::Contour::make(to_polygon(o.points), ++source));
      drawn.emplace_back(geometry::Contour::make(outline, 0, std::move(kids)), id);
      item_of.push_back(i);
    }
  }
  const geometry::Shape sheet(
      geometry::Contour::make({{0, 0}, {plan.sheet_w, 0}, {plan.sheet_w, plan.sheet_h}, {0, plan.sheet_h}}, 0), 0);
  namespace profile = geometry::simple_nest;
  geometry::Settings settings = geometry::default_settings();
  settings.safety_gap_mm = plan.safety_gap_mm;
  settings.rotation_count = profile::ROTATION_COUNT;
  settings.fill_direction = profile::FILL_DIRECTION;
  settings.enable_part_in_part = profile::PART_IN_PART;
  settings.population_size = profile::POPULATION_SIZE;
  settings.global_generations = profile::GLOBAL_GENERATIONS;
  settings.stagnation_generations = profile::STAGNATION_GENERATIONS;
  // The limit is in seconds and the engine's setting in minutes: 20 s becomes a third of a minute.
  settings.time_limit_minutes = limits.search_seconds / 60.0;
  settings.max_sheets = profile::MAX_SHEETS;
  settings.seed = profile::SEED;
  nesting::NullSink sink;
  nesting::CancelToken cancel;
  nesting::NestResult result;
  const std::string none_fit = "Only 0 of " + std::to_string(total) + " copies fit on the sheet.";
  try {
    result = nesting::nest(parts, sheet, settings, sink, cancel);
  } catch (const nesting::NestError&) {
    // The engine's own error is reported to the client as no copy fitting.
    refuse(none_fit);
  }
  size_t placed = 0;
  for (const auto& s : result.best.sheets) placed += s.placements.size();
  // This test must come before the next one: when not even a first layout was finished, the
  // shortfall says nothing about the sheet's room, so no count is given.
  if (placed < parts.size() && !result.first_layout_complete)
    refuse("The copies could not all be laid out within " + common::repr_float(limits.search_seconds) +
           " s; nothing was laid out. Send fewer copies or simpler outlines.");
  if (placed < parts.size())
    refuse("Only " + std::to_string(placed) + " of " + std::to_string(total) +
           " copies fit on the sheet; nothing was laid out. Use a larger sheet, a smaller margin or fewer copies.");

  Drawing out;
  for (const auto& s : result.best.sheets)
    for (const auto& p : s.placements) {
      // The engine was given parts, but its index is valid in drawn too, because both lists were
      // filled in the same order.
      const auto contours = nesting::placed_contours(drawn[p.part_index], p);
      const Drawing& d = drawings[item_of[p.part_index]];
      // contours[0] is the nesting outline; the rest are the drawing's outlines in order.
      for (size_t k = 1; k < contours.size() && k - 1 < d.outlines.size(); ++k) {
        Outline o;
        // The hole flag was not passed to the contours, so it is taken from the source outline at
        // the same position, one lower because of the nesting outline in front.
        o.hole = d.outlines[k - 1].hole;
        for (const auto& q : contours[k]) {
          o.points.push_back({q.x, q.y});
          // The extents are the largest coordinates reached by the placed outlines, not the
          // sheet's sides.
          out.width = std::max(out.width, q.x);
          out.height = std::max(out.height, q.y);
        }
        out.outlines.push_back(std::move(o));
      }
    }
  return write_dxf(out);
}

}  // namespace movra::service
