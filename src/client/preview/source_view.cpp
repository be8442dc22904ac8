/*
 * Works out where the source picture lies on its canvas and produces the pixels to draw there.
 * source_view_transform fixes placement and scale; pointer mapping, brush size and
 * plan_source_crop all take its result, so they share one geometry. The plan names a crop of the
 * original raster, a target size and a filter; source_blocks averages that crop into a coarse grid
 * and finish_source_resample scales the grid to the target. After an edit, refresh_source_blocks
 * redoes the touched cells of a kept grid before finishing again. Nothing is remembered here
 * between calls: the caller holds the grid.
 */
#include "client/preview/source_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "common/reduction.hpp"

namespace movra::client {

namespace {

// Ties go to the even neighbour (the default rounding mode).
long long round_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

}  // namespace

double clamp_preview_zoom(double zoom) {
  double z = zoom < PREVIEW_ZOOM_MAX ? zoom : PREVIEW_ZOOM_MAX;  // a NaN reads as the upper limit
  return z > PREVIEW_ZOOM_MIN ? z : PREVIEW_ZOOM_MIN;
}

// Zoom 1 fits the picture into 90% of the canvas, centred and then shifted by the pan. A 1000x500
// picture on a 380x300 canvas gets min(0.342, 0.54) = 0.342, so it is drawn 342x171 with its
// corner at (19, 64.5) when the pan is zero.
std::optional<SourceViewTransform> source_view_transform(const SourceViewInput& in) {
  if (!in.processed || !in.row_selected) return std::nullopt;
  SourceViewTransform t;
  t.zoom = clamp_preview_zoom(in.src_zoom);
  t.image_w = in.processed->width;
  t.image_h = in.processed->height;
  if (t.image_w <= 0 || t.image_h <= 0) return std::nullopt;
  t.can_w = std::max(1, in.canvas_w);
  t.can_h = std::max(1, in.canvas_h);
  if (t.can_w <= 2 || t.can_h <= 2) {  // not laid out yet
    t.can_w = 380;
    t.can_h = 300;
  }
  const double fit = std::min(t.can_w * 0.9 / t.image_w, t.can_h * 0.9 / t.image_h);
  // The floor keeps the scale above zero, because the functions that take this transform divide by
  // it.
  t.draw_scale = std::max(1e-09, fit * t.zoom);
  t.full_w = t.image_w * t.draw_scale;
  t.full_h = t.image_h * t.draw_scale;
  t.left = t.can_w / 2.0 + in.src_pan_x - t.full_w / 2.0;
  t.top = t.can_h / 2.0 + in.src_pan_y - t.full_h / 2.0;
  return t;
}

// Goes from canvas to reduced picture pixels, then to original pixels. A point outside the picture
// gives no result rather than the nearest edge.
std::optional<cv::Point> source_screen_to_cv(const std::optional<SourceViewTransform>& tr, cv::Size orig,
                                             double screen_x, double screen_y) {
  if (!tr || orig.width <= 0 || orig.height <= 0) return std::nullopt;
  const double px = (screen_x - tr->left) / tr->draw_scale;
  const double py = (screen_y - tr->top) / tr->draw_scale;
  // Written as a negated test so that a NaN coordinate is rejected too.
  if (!(px >= 0.0 && px < tr->image_w && py >= 0.0 && py < tr->image_h)) return std::nullopt;
  long long x = round_even(px * orig.width / std::max(1.0, static_cast<double>(tr->image_w)));
  long long y = round_even(py * orig.height / std::max(1.0, static_cast<double>(tr->image_h)));
  // With 100 reduced columns for 400 original ones, px = 99.9 gives 399.6, which rounds to 400 and
  // must come back to 399.
  x = std::clamp<long long>(x, 0, orig.width - 1);  // the last half pixel rounds to the edge
  y = std::clamp<long long>(y, 0, orig.height - 1);
  return cv::Point(static_cast<int>(x), static_cast<int>(y));
}

// The brush size counts original pixels. At draw scale 2 with 100 reduced pixels for 400 original
// ones, each original pixel covers 0.5 screen pixels, so a brush of 30 shows as 15. Differing axis
// ratios are averaged, and without a placement the size is returned unscaled.
double source_brush_screen_diameter(const std::optional<SourceViewTransform>& tr, std::optional<cv::Size> orig,
                                    int brush_size) {
  if (!tr || !orig || orig->width <= 0 || orig->height <= 0) return static_cast<double>(brush_size);
  const double per_x = tr->draw_scale * (static_cast<double>(tr->image_w) / orig->width);
  const double per_y = tr->draw_scale * (static_cast<double>(tr->image_h) / orig->height);
  const double per = std::max(1e-09, (per_x + per_y) * 0.5);
  return std::max(1.0, brush_size * per);
}

// Cuts the picture down to its visible part, so the work depends on what is on show. Coordinates
// go from canvas to reduced pixels, then outward to whole original pixels; no result means nothing
// is visible.
std::optional<SourceCrop> plan_source_crop(const SourceViewTransform& tr, cv::Size orig, int reduction) {
  const double scale = tr.draw_scale;
  const double right = tr.left + tr.full_w, bottom = tr.top + tr.full_h;
  const double vl = std::max(0.0, tr.left), vt = std::max(0.0, tr.top);
  const double vr = std::min(static_cast<double>(tr.can_w), right);
  const double vb = std::min(static_cast<double>(tr.can_h), bottom);
  if (!(vr > vl) || !(vb > vt)) return std::nullopt;
  const double slf = (vl - tr.left) / scale, stf = (vt - tr.top) / scale;
  const double srf = (vr - tr.left) / scale, sbf = (vb - tr.top) / scale;
  // Whole view pixels plus a margin of two, within the reduced raster.
  const double sl = std::max(0.0, std::floor(slf) - 2), st = std::max(0.0, std::floor(stf) - 2);
  const double sr = std::min(static_cast<double>(tr.image_w), std::ceil(srf) + 2);
  const double sb = std::min(static_cast<double>(tr.image_h), std::ceil(sbf) + 2);
  if (sr <= sl || sb <= st) return std::nullopt;
  const double x_ratio = orig.width / std::max(1.0, static_cast<double>(tr.image_w));
  const double y_ratio = orig.height / std::max(1.0, static_cast<double>(tr.image_h));
  const double sx0 = std::max(0.0, std::floor(sl * x_ratio)), sy0 = std::max(0.0, std::floor(st * y_ratio));
  const double sx1 = std::min(static_cast<double>(orig.width), std::ceil(sr * x_ratio));
  const double sy1 = std::min(static_cast<double>(orig.height), std::ceil(sb * y_ratio));
  if (sx1 <= sx0 || sy1 <= sy0) return std::nullopt;
  // The snapped crop edges go back to reduced pixels, since the size and centre must describe the
  // crop really taken. At 2.5 original pixels per reduced one, a left edge of 3 becomes 7.5, snaps
  // to 7 and returns as 2.8; using 3 would shift the picture.
  const double psl = sx0 / x_ratio, pst = sy0 / y_ratio, psr = sx1 / x_ratio, psb = sy1 / y_ratio;
  SourceCrop c;
  c.src =
      cv::Rect(static_cast<int>(sx0), static_cast<int>(sy0), static_cast<int>(sx1 - sx0), static_cast<int>(sy1 - sy0));
  c.tw = static_cast<int>(std::max<long long>(1, round_even((psr - psl) * scale)));
  c.th = static_cast<int>(std::max<long long>(1, round_even((psb - pst) * scale)));
  // Without reduction the pixels are blended smoothly, by area as soon as either side shrinks.
  // With a reduction, nearest keeps the enlarged pixels hard-edged.
  if (reduction == 0) {
    const bool shrinking = c.tw < c.src.width || c.th < c.src.height;
    c.filter = shrinking ? cv::INTER_AREA : cv::INTER_LINEAR;
  } else {
    c.filter = cv::INTER_NEAREST;
  }
  c.cx = tr.left + ((psl + psr) / 2.0) * scale;
  c.cy = tr.top + ((pst + psb) / 2.0) * scale;
  return c;
}

namespace {

// Cells of whole blocks, plus the last part block when it holds at least half a block.
int block_cells(int pixels, int k) { return pixels / k + (2 * (pixels % k) >= k ? 1 : 0); }

// Cells [cx0, cx1) of cell row `cy` from the crop; `acc` is scratch.
void average_cell_run(const cv::Mat& crop, int k, int cy, int cx0, int cx1, cv::Mat& grid, std::vector<uint32_t>& acc) {
  const int cn = crop.channels();
  const int x0 = cx0 * k, x1 = std::min(crop.cols, cx1 * k);
  const int y0 = cy * k, y1 = std::min(crop.rows, y0 + k);
  if (x1 <= x0 || y1 <= y0) return;
  // Rows are first summed per column and channel, indexed from x0; the cells then add up their
  // columns from these sums.
  acc.assign(static_cast<size_t>(x1 - x0) * cn, 0u);
  for (int y = y0; y < y1; ++y) {
    const uchar* src = crop.ptr<uchar>(y) + static_cast<size_t>(x0) * cn;
    for (size_t i = 0; i < acc.size(); ++i) acc[i] += src[i];
  }
  uchar* out = grid.ptr<uchar>(cy);
  for (int cx = cx0; cx < cx1; ++cx) {
    const int bx0 = cx * k, bx1 = std::min(x1, bx0 + k);
    // A part block at the right or bottom edge is divided by the pixels it really has. Adding half
    // the count rounds the mean to nearest.
    const uint32_t count = static_cast<uint32_t>((bx1 - bx0) * (y1 - y0));
    for (int c = 0; c < cn; ++c) {
      uint32_t sum = 0;
      for (int x = bx0; x < bx1; ++x) sum += acc[static_cast<size_t>(x - x0) * cn + c];
      out[cx * cn + c] = static_cast<uchar>((sum + count / 2) / count);
    }
  }
}

// One cell row's runs of cells to redo.
struct CellRow {
  int cy = 0;
  std::vector<std::pair<int, int>> runs;
};

// Each entry must name a different cell row: the stripes run in parallel and write to the grid
// without locking. The scratch sums are local to a stripe for the same reason.
void average_cell_rows(const cv::Mat& crop, int k, const std::vector<CellRow>& rows, cv::Mat& grid) {
  double cells = 0;
  for (const auto& r : rows)
    for (const auto& [a, b] : r.runs) cells += b - a;
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(rows.size())),
      [&](const cv::Range& range) {
        std::vector<uint32_t> acc;
        for (int i = range.start; i < range.end; ++i)
          for (const auto& [a, b] : rows[static_cast<size_t>(i)].runs)
            average_cell_run(crop, k, rows[static_cast<size_t>(i)].cy, a, b, grid, acc);
      },
      std::max(1.0, cells * k * k / (1 << 20)));  // a stripe per million pixels or so
}

}  // namespace

SourceBlocks source_blocks(const cv::Mat& crop, cv::Size target, int filter) {
  SourceBlocks b;
  if (filter != cv::INTER_AREA || target.width <= 0 || target.height <= 0 || crop.depth() != CV_8U) return b;
  // The smaller ratio is rounded down so the grid never has fewer cells than the target, and the
  // second step never enlarges. A 1000x900 crop for 300x200 gives min(3, 4) = 3 and a 333x300
  // grid; the one leftover column is less than half a block and is dropped.
  const int k = std::min(crop.cols / target.width, crop.rows / target.height);
  if (k < 2) return b;
  b.k = k;
  b.grid.create(block_cells(crop.rows, k), block_cells(crop.cols, k), crop.type());
  std::vector<CellRow> rows(static_cast<size_t>(b.grid.rows));
  for (int cy = 0; cy < b.grid.rows; ++cy) rows[static_cast<size_t>(cy)] = {cy, {{0, b.grid.cols}}};
  average_cell_rows(crop, k, rows, b.grid);
  return b;
}

// The crop must have the size and position the grid was built from, and the areas are in crop
// pixels. Touched cells are averaged again from their whole blocks, so the grid ends up equal to a
// full rebuild.
void refresh_source_blocks(SourceBlocks& blocks, const cv::Mat& crop, const std::vector<cv::Rect>& areas) {
  if (blocks.k < 2 || blocks.grid.empty()) return;
  const int k = blocks.k, gw = blocks.grid.cols, gh = blocks.grid.rows;
  // Marking cells first merges overlapping areas, so a cell is averaged once however many areas
  // touch it.
  std::vector<uchar> dirty(static_cast<size_t>(gw) * gh, 0);
  bool any = false;
  for (cv::Rect a : areas) {
    a &= cv::Rect(0, 0, crop.cols, crop.rows);
    if (a.empty()) continue;
    const int cx0 = a.x / k, cy0 = a.y / k;
    // The end cell comes from the last pixel inside the area: with k = 4, x = 6 and width 5 the
    // pixels 6 to 10 touch cells 1 and 2, so cx1 is 3. The limit to the grid skips pixels in a
    // dropped part block, which have no cell.
    const int cx1 = std::min(gw, (a.x + a.width - 1) / k + 1), cy1 = std::min(gh, (a.y + a.height - 1) / k + 1);
    for (int cy = cy0; cy < cy1; ++cy)
      for (int cx = cx0; cx < cx1; ++cx) dirty[static_cast<size_t>(cy) * gw + cx] = 1;
    any = any || (cx1 > cx0 && cy1 > cy0);
  }
  if (!any) return;
  std::vector<CellRow> rows;
  for (int cy = 0; cy < gh; ++cy) {
    const uchar* d = dirty.data() + static_cast<size_t>(cy) * gw;
    CellRow row{cy, {}};
    for (int cx = 0; cx < gw;) {
      if (!d[cx]) {
        ++cx;
        continue;
      }
      const int start = cx;
      while (cx < gw && d[cx]) ++cx;
      row.runs.emplace_back(start, cx);
    }
    if (!row.runs.empty()) rows.push_back(std::move(row));
  }
  average_cell_rows(crop, k, rows, blocks.grid);
}

// Takes the same crop, target and filter that source_blocks was given. The filter matters just for
// the direct path, as blocks exist for area shrinking alone.
void finish_source_resample(const SourceBlocks& blocks, const cv::Mat& crop, cv::Size target, int filter,
                            cv::Mat& out) {
  if (blocks.k >= 2)
    cv::resize(blocks.grid, out, target, 0, 0, cv::INTER_AREA);
  else
    cv::resize(crop, out, target, 0, 0, filter);
}

void resample_source_crop(const cv::Mat& crop, cv::Size target, int filter, cv::Mat& out) {
  finish_source_resample(source_blocks(crop, target, filter), crop, target, filter, out);
}

int whole_reduction_of(double value) {
  const std::optional<double> whole = common::truncated_reduction(value);
  if (!whole) return 0;
  // Limited before the cast, because converting a double beyond the range of int is undefined.
  return static_cast<int>(std::clamp(*whole, -1e9, 1e9));
}

// Sizes are cut to whole pixels, not rounded, and a side never falls below one pixel.
cv::Size reduced_raster_size(cv::Size orig, int reduction) {
  if (reduction == 0) return orig;
  const double scale = common::preview_scale(reduction);
  const int w = std::max(1, static_cast<int>(orig.width * scale));
  const int h = std::max(1, static_cast<int>(orig.height * scale));
  return cv::Size(w, h);
}

// Tk on X11 reports the wheel as buttons 4 and 5 instead of a delta. Anything that is neither a
// positive delta nor button 4 zooms out, a zero delta included.
double wheel_zoom_factor(int delta, int button) {
  const bool zoom_in = delta > 0 || button == 4;
  return zoom_in ? WHEEL_ZOOM_IN : WHEEL_ZOOM_OUT;
}

// Keeps the picture point under the pointer in place. On a 400 wide canvas with no pan, doubling
// the zoom at x = 300 gives a pan of -100: the centre moves to 100, and the point once 100 to its
// right is now 200 away, still at 300.
ZoomAboutPointer zoom_about_pointer(double stored_zoom, double pan_x, double pan_y, double factor, double canvas_w,
                                    double canvas_h, double mouse_x, double mouse_y) {
  ZoomAboutPointer z;
  const double old_zoom = clamp_preview_zoom(stored_zoom);
  const double new_zoom = clamp_preview_zoom(old_zoom * factor);
  // The pan uses the factor left after clamping; at a zoom limit it is 1 and the picture stays put
  // instead of drifting.
  const double f = new_zoom / old_zoom;
  const double cw = std::max(1.0, canvas_w), ch = std::max(1.0, canvas_h);
  z.actual_factor = f;
  z.pan_x = pan_x * f + (mouse_x - cw / 2.0) * (1.0 - f);
  z.pan_y = pan_y * f + (mouse_y - ch / 2.0) * (1.0 - f);
  z.zoom = new_zoom;
  return z;
}

}  // namespace movra::client
