/*
 * Lays out every requested copy of the items beside a sheet outline in one SVG, describes the
 * result in two JSON documents and packs the three into a ZIP in memory. prepare_package checks
 * the settings, the fit and the point count before it writes any SVG, and package_zip then
 * serialises what it returned. Input problems found here leave through refuse as a 422.
 */
#include "service/prepared_package.hpp"

#include <zip.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "geometry/nesting_settings.hpp"
#include "service/image_input.hpp"
#include "service/svg_conversion.hpp"
#include "service/tracer.hpp"

namespace movra::service {
using nlohmann::ordered_json;

namespace {

constexpr const char* CONTRACT = "movra-vizadazu-handoff-v1";
constexpr double CELL_GAP_MM = 10.0;

[[noreturn]] void refuse(const std::string& detail) { throw TrueShapeRefusal(422, detail); }

// Coordinates on a grid of 1/1000 mm: with whole-mm offsets every copy is an exact translation of copy 0.
long long grid(double v) { return std::llround(v * 1000.0); }
// Prints integer thousandths with three decimals and no floating point: -1500 gives "-1.500" and 7
// gives "0.007". The sign is written apart because -500 / 1000 is 0 and would lose it.
std::string mm(long long thousandths) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%lld.%03lld", thousandths < 0 ? "-" : "", std::llabs(thousandths) / 1000,
                std::llabs(thousandths) % 1000);
  return buf;
}

// Tries each multiple of a full turn divided by `rotations` (4 gives 0, 90, 180 and 270 degrees)
// and compares the bounding box of the turned points with the sheet. A count below 1 is treated as
// 1, the unrotated pose.
bool fits_in_some_rotation(const Drawing& d, double sheet_w, double sheet_h, long long rotations) {
  for (long long k = 0; k < std::max(1LL, rotations); ++k) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(std::max(1LL, rotations));
    double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
    for (const Outline& o : d.outlines)
      for (const Point2& p : o.points) {
        const double x = p.x * std::cos(a) - p.y * std::sin(a), y = p.x * std::sin(a) + p.y * std::cos(a);
        min_x = std::min(min_x, x), max_x = std::max(max_x, x), min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      }
    // The small tolerance absorbs rounding from sin and cos, so an item exactly as wide as the
    // sheet still fits after a quarter turn.
    if (max_x - min_x <= sheet_w + 1e-9 && max_y - min_y <= sheet_h + 1e-9) return true;
  }
  return false;
}

// An absent or empty field gives nullopt, leaving the default to the caller. The text "null"
// parses to a JSON null instead, so callers still have to check the type.
std::optional<ordered_json> json_field(const TrueShapeRequest& r, const char* name) {
  auto it = r.fields.find(name);
  if (it == r.fields.end() || it->second.empty()) return std::nullopt;
  try {
    return ordered_json::parse(it->second);
  } catch (const nlohmann::json::exception&) {
    refuse(std::string(name) + " is not valid JSON.");
  }
}

}  // namespace

PreparedPackage prepare_package(const TrueShapeRequest& request, const TrueShapeLimits& limits) {
  const TrueShapePlan plan = plan_true_shape(request, limits);
  ordered_json settings = json_field(request, "vizadazu_settings_json").value_or(ordered_json::object());
  if (!settings.is_object()) refuse("vizadazu_settings_json must be a JSON object.");
  // Built to validate the posted settings and to get rotation_count; the package carries the
  // posted JSON itself, not these values.
  geometry::Settings s;
  try {
    s = geometry::build_settings(settings);
  } catch (const geometry::SettingsError& e) {
    refuse(e.what());
  }
  const ordered_json specs = json_field(request, "item_specs_json").value_or(ordered_json::array());

  // Each item once at its exact size; y turned downwards for the drawing.
  const std::vector<Drawing> drawings = item_drawings(plan, limits, [&](const TrueShapeItem& item, const Drawing& d) {
    if (!fits_in_some_rotation(d, plan.sheet_w, plan.sheet_h, s.rotation_count))
      refuse("The item " + item.name + " fits on the sheet in none of the job's rotations.");
  });

  // Copies in rows right of the sheet, each in a cell of whole millimetres.
  long long total = 0;
  double cell_w = 0, cell_h = 0;
  for (size_t i = 0; i < drawings.size(); ++i) {
    total += plan.items[i].copies;
    // The largest item sets the cell for all of them. A width of 42.3 gives 43 + 10 = 53 mm, so
    // neighbours stay at least the gap apart and offsets stay whole millimetres.
    cell_w = std::max(cell_w, std::ceil(drawings[i].width) + CELL_GAP_MM);
    cell_h = std::max(cell_h, std::ceil(drawings[i].height) + CELL_GAP_MM);
  }
  // What the job's upload counts is every copy's outlines: a package it would refuse is refused here.
  size_t package_points = 0;
  // Outlines under three points are left out here just as they are when the paths are written, so
  // the count matches the SVG. An outline of 200 points with 50 copies counts as 10000.
  for (size_t i = 0; i < drawings.size(); ++i)
    for (const Outline& o : drawings[i].outlines)
      if (o.points.size() >= 3) package_points += o.points.size() * static_cast<size_t>(plan.items[i].copies);
  if (package_points > limits.max_points) refuse(too_many_points_text(package_points, limits.max_points));
  // A nearly square grid: 10 copies give ceil(3.16) = 4 columns and (10 + 3) / 4 = 3 rows. The
  // minimum of 1 keeps the divisor from being zero when there are no copies.
  const long long columns = std::max(1LL, static_cast<long long>(std::ceil(std::sqrt(static_cast<double>(total)))));
  const long long rows = (total + columns - 1) / columns;
  const double left = std::ceil(plan.sheet_w) + CELL_GAP_MM;
  const double width = left + static_cast<double>(columns) * cell_w;
  const double height = std::max(std::ceil(plan.sheet_h), static_cast<double>(rows) * cell_h);

  std::string body;
  const long long sw = grid(plan.sheet_w), sh = grid(plan.sheet_h);
  body +=
      "<path id=\"vizadazu-sheet\" data-vizadazu-role=\"sheet\" fill=\"none\" stroke=\"#000000\" d=\"M 0.000,0.000 L " +
      mm(sw) + ",0.000 L " + mm(sw) + "," + mm(sh) + " L 0.000," + mm(sh) + " Z\"/>";
  ordered_json items = ordered_json::array();
  // Runs on across items without a reset, so the next item's copies continue in the same row and
  // no two copies share a cell.
  long long slot = 0;
  for (size_t i = 0; i < drawings.size(); ++i) {
    const Drawing& d = drawings[i];
    for (long long c = 0; c < plan.items[i].copies; ++c, ++slot) {
      // With 4 columns, slot 5 lands in column 1 of row 1.
      const long long ox = grid(left + static_cast<double>(slot % columns) * cell_w);
      const long long oy = grid(static_cast<double>(slot / columns) * cell_h);
      // The data-movra markers are what the client's geometry audit and display cache find the copies by.
      body += "<g id=\"vizadazu-design-" + std::to_string(i) + "-copy-" + std::to_string(c) +
              "\" data-vizadazu-design=\"" + std::to_string(i) + "\" data-vizadazu-copy=\"" + std::to_string(c) +
              "\" data-movra-design-index=\"" + std::to_string(i) + "\" data-movra-copy-index=\"" + std::to_string(c) +
              "\">";
      for (const Outline& o : d.outlines) {
        if (o.points.size() < 3) continue;
        std::string path;
        for (size_t k = 0; k < o.points.size(); ++k) {
          // The point is rounded before the offset is added; rounding the sum instead could make
          // copies differ in the last digit.
          const long long x = grid(o.points[k].x) + ox, y = grid(d.height - o.points[k].y) + oy;
          path += (k == 0 ? "M " : " L ") + mm(x) + "," + mm(y);
        }
        body += "<path fill=\"none\" stroke=\"#000000\" d=\"" + path + " Z\"/>";
      }
      body += "</g>";
    }
    ordered_json item = {{"design_index", i},
                         {"upload_name", plan.items[i].name},
                         {"quantity", plan.items[i].copies},
                         {"width_mm", d.width},
                         {"height_mm", d.height}};
    // Specs are matched to items by position. A missing or differently shaped entry only leaves
    // display_name out; it does not refuse the request.
    if (specs.is_array() && i < specs.size() && specs[i].is_object() && specs[i].contains("display_name"))
      item["display_name"] = specs[i]["display_name"];
    items.push_back(std::move(item));
  }
  // The same numbers serve as the size in mm and as the viewBox, so one SVG unit is one
  // millimetre.
  const std::string w = mm(grid(width)), h = mm(grid(height));
  PreparedPackage p;
  p.input_svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w +
                "mm\" height=\"" + h + "mm\" viewBox=\"0 0 " + w + " " + h + "\">" + body + "</svg>\n";
  p.manifest = {{"contract_version", CONTRACT},
                {"expected_part_count", total},
                {"design_count", drawings.size()},
                {"sheet", {{"width_mm", plan.sheet_w}, {"height_mm", plan.sheet_h}}},
                {"items", std::move(items)}};
  auto sw_it = request.fields.find("target_software");
  p.client_job = {{"contract_version", CONTRACT},
                  {"source_svg", "input.svg"},
                  {"source_manifest", "source_manifest.json"},
                  {"expected_part_count", total},
                  {"design_count", drawings.size()},
                  {"settings", settings},
                  {"target_software", sw_it == request.fields.end() ? "" : sw_it->second}};
  return p;
}

std::string too_many_points_text(size_t points, size_t max_points) {
  return "The uploaded input has " + std::to_string(points) + " outline points; at most " + std::to_string(max_points) +
         " fit in one nesting job.";
}

std::string package_zip(const PreparedPackage& package) {
  const std::string manifest = package.manifest.dump(2) + "\n", job = package.client_job.dump(2) + "\n";
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // Closing the archive releases libzip's own reference to the source; this extra one keeps the
  // buffer alive so the bytes can be read back afterwards.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  const std::pair<const char*, const std::string*> entries[] = {
      {"input.svg", &package.input_svg}, {"source_manifest.json", &manifest}, {"job.json", &job}};
  for (const auto& [name, data] : entries) {
    // The final 0 means libzip does not free the data, and it does not copy it either. The strings
    // must outlive zip_close, which is when they are read.
    zip_source_t* s = zip_source_buffer(z, data->data(), data->size(), 0);
    zip_file_add(z, name, s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  zip_source_open(out);
  // The length is found by seeking to the end, then the position is rewound for the read.
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  // Drops the reference taken by zip_source_keep.
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

}  // namespace movra::service
