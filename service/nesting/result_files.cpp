/*
 * Turns a nesting result into JSON and SVG text and writes each file atomically.
 * write_result_files sets the order: the plan, the summary, one drawing per sheet, then all sheets
 * side by side. Both kinds of drawing build one string through append_sheet_elements, and
 * svg_document wraps it with its size. Coordinates are shifted by the sheet's minimum corner, so a
 * drawing starts at (0, 0). A checkpoint that throws ends the export there, and the files already
 * written stay.
 */
#include "service/nesting/result_files.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/numtext.hpp"
#include "service/nesting/snapshot_writer.hpp"

namespace movra::service::nesting {
namespace {

// Six decimals, trailing zeros dropped, appended to `out`: the drawings at the job caps hold millions.
void append_num(std::string& out, double v) {
  char buf[64];
  // to_chars ignores the locale, so the decimal mark is a point. The buffer has room for 56 digits
  // before it; a longer value returns an error and takes the slow path.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  std::string_view s;
  std::string slow;
  // to_chars also succeeds on infinities and NaN, hence the separate test for finite values.
  if (res.ec == std::errc() && std::isfinite(v)) {
    s = std::string_view(buf, static_cast<size_t>(res.ptr - buf));
  } else {
    slow = common::format_fixed(v, 6);
    s = slow;
  }
  // Without a point, the zeros of a whole number would be at risk. "12.500000" becomes "12.5" and
  // "100.000000" becomes "100"; the loop stops at the point at the latest, so `s` never runs
  // empty.
  if (s.find('.') != std::string_view::npos) {
    while (s.back() == '0') s.remove_suffix(1);
    if (s.back() == '.') s.remove_suffix(1);
  }
  // A tiny negative such as -0.0000001 rounds to "-0.000000", which the trimming leaves as "-0".
  if (s == "-0") s = "0";
  out += s;
}

std::string num(double v) {
  std::string s;
  append_num(s, v);
  return s;
}

void append_path_data(std::string& d, const std::vector<geometry::Polygon>& contours, double ox, double oy) {
  bool first = true;
  for (const auto& poly : contours) {
    // Fewer than three points enclose no area. Skipping them before the separator is added keeps
    // stray spaces out.
    if (poly.size() < 3) continue;
    if (!first) d += ' ';
    first = false;
    for (size_t i = 0; i < poly.size(); ++i) {
      d += i == 0 ? "M " : " L ";
      append_num(d, poly[i].x + ox);
      d += ',';
      append_num(d, poly[i].y + oy);
    }
    d += " Z";
  }
}

// The sheet and its parts, moved by (ox, oy) from plan coordinates; `sheet_id` names the sheet path.
// `checkpoint` is called every few parts.
void append_sheet_elements(std::string& out, std::span<const geometry::Shape> parts, const geometry::Shape& sheet,
                           const SheetPlan& plan, double ox, double oy, const std::string& sheet_id,
                           const std::function<void()>& checkpoint) {
  out += "<path id=\"" + sheet_id + "\" data-vizadazu-role=\"sheet\" d=\"";
  append_path_data(out, {sheet.original_outer().points}, ox, oy);
  out += "\" fill=\"none\" stroke=\"#1f2937\" stroke-width=\"0.5\"/>\n";
  for (size_t k = 0; k < plan.placements.size(); ++k) {
    // The first call comes before the 64th part, so a sheet of 63 parts or fewer makes none here.
    if (checkpoint && k % 64 == 63) checkpoint();
    const Placement& p = plan.placements[k];
    out += "<path data-shape-id=\"" + std::to_string(p.shape_id) + "\" d=\"";
    // `part_index` must be valid for `parts`: the span does not check it. The even-odd fill leaves
    // a contour inside another one open, whichever way it runs.
    append_path_data(out, placed_contours(parts[p.part_index], p), ox, oy);
    out += "\" fill=\"#9ad0f5\" fill-rule=\"evenodd\" stroke=\"#0b4f8a\" stroke-width=\"0.3\"/>\n";
  }
}

// The viewBox repeats the size in millimetres, so one drawing unit is one millimetre. `body` goes
// in unescaped.
std::string svg_document(double width, double height, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) +
         "mm\" height=\"" + num(height) + "mm\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\">\n" + body +
         "</svg>\n";
}

// A sheet 1000 wide gives a spacing of 50; below 200 wide the minimum of 10 holds.
double sheet_spacing(const geometry::Shape& sheet) { return std::max(10.0, sheet.original_outer().width * 0.05); }

}  // namespace

nlohmann::ordered_json _summary_metrics(const NestResult& result, bool quick_nest) {
  size_t placed = 0;
  for (const SheetPlan& s : result.best.sheets) placed += s.placements.size();
  nlohmann::ordered_json m;
  m["evaluated_plans"] = result.evaluated_plans;
  m["executed_generations"] = result.executed_generations;
  m["stop_reason"] = result.stop_reason;
  m["actual_worker_count"] = result.worker_count;
  m["quick_nest"] = quick_nest;
  m["placed_parts"] = placed;
  m["unplaced_parts"] = result.best.unplaced.size();
  m["sheets"] = result.best.sheets.size();
  m["fitness"] = result.best.fitness;
  m["elapsed_seconds"] = result.elapsed_seconds;
  return m;
}

std::string _sheet_file_name(const std::string& job_id, size_t number, size_t sheet_count) {
  // With 5 sheets number 3 becomes "03", with 120 it becomes "003", so names sort in sheet order.
  const size_t width = std::max<size_t>(2, std::to_string(sheet_count).size());
  std::string n = std::to_string(number);
  if (n.size() < width) n.insert(0, width - n.size(), '0');
  return job_id + "_sheet_" + n + ".svg";
}

std::string _sheet_svg(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, const Plan& plan,
                       size_t sheet_index, const std::function<void()>& checkpoint) {
  const geometry::Contour& s = sheet.original_outer();
  std::string body;
  // at() throws when `sheet_index` is out of range.
  append_sheet_elements(body, parts, sheet, plan.sheets.at(sheet_index), -s.min_x, -s.min_y, "vizadazu-sheet",
                        checkpoint);
  return svg_document(s.width, s.height, body);
}

std::string _all_sheets_svg(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, const Plan& plan,
                            const std::function<void()>& checkpoint) {
  const geometry::Contour& s = sheet.original_outer();
  const double spacing = sheet_spacing(sheet);
  std::string body;
  double x = 0.0;
  for (size_t i = 0; i < plan.sheets.size(); ++i) {
    append_sheet_elements(body, parts, sheet, plan.sheets[i], x - s.min_x, -s.min_y,
                          i == 0 ? std::string("vizadazu-sheet") : "vizadazu-sheet-" + std::to_string(i + 1),
                          checkpoint);
    x += s.width + spacing;
  }
  // The loop leaves one spacing too many: three sheets 1000 wide end at x = 3150, so the width is
  // 3100. With no sheets the subtraction would give a negative width.
  const double width = plan.sheets.empty() ? s.width : x - spacing;
  return svg_document(width, s.height, body);
}

ResultFiles write_result_files(const std::filesystem::path& folder, const std::string& job_id,
                               std::span<const geometry::Shape> parts, const geometry::Shape& sheet,
                               const NestResult& result, bool quick_nest, long long revision,
                               const std::function<void()>& checkpoint) {
  ResultFiles files;
  std::filesystem::create_directories(folder);
  files.best_placement = folder / "best_placement.json";
  // A revision of 0 or less is written as 1.
  common::write_file_atomic(files.best_placement, placement_snapshot_text(result.best, std::max(1LL, revision)));
  nlohmann::ordered_json summary;
  summary["job_id"] = job_id;
  summary["metrics"] = _summary_metrics(result, quick_nest);
  files.summary = folder / "nesting_summary.json";
  common::write_file_atomic(files.summary, common::dump_json(summary, common::state_style()) + "\n");
  const size_t count = result.best.sheets.size();
  for (size_t i = 0; i < count; ++i) {
    if (checkpoint) checkpoint();
    files.sheets.push_back(folder / _sheet_file_name(job_id, i + 1, count));
    common::write_file_atomic(files.sheets.back(), _sheet_svg(parts, sheet, result.best, i, checkpoint));
  }
  if (checkpoint) checkpoint();
  files.all_sheets = folder / (job_id + "_all_sheets.svg");
  common::write_file_atomic(files.all_sheets, _all_sheets_svg(parts, sheet, result.best, checkpoint));
  return files;
}

}  // namespace movra::service::nesting
