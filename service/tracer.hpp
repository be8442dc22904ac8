#pragma once
// Raster tracing: grey image -> Otsu mask -> potrace outlines -> polylines within a tolerance, scaled to
// millimetres (conversion) or normalised to the drawing's box (preview). Coordinates grow to the right and
// upwards, with the origin at the lower-left corner, as in the DXF.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "service/grey_rows.hpp"

namespace movra::service {

struct TraceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown between tracing steps once the caller's check says the work is no longer wanted.
struct TraceCancelled : std::exception {
  const char* what() const noexcept override { return "the trace was cancelled"; }
};
using CancelCheck = std::function<bool()>;
// Told once the mask is packed, before potrace runs: the bytes the trace still holds and what it will hold
// with potrace's share (counted from the mask's boundary). It may wait for room, or throw to stop the trace.
using MemoryGate = std::function<void(uint64_t held_now, uint64_t needs)>;

struct Point2 {
  double x = 0.0;
  double y = 0.0;
};

// A closed outline; the first point is not repeated at the end.
struct Outline {
  std::vector<Point2> points;
  bool hole = false;
};

struct Drawing {
  std::vector<Outline> outlines;
  double width = 0.0;  // extents; the outlines span [min_x, width] x [min_y, height]
  double height = 0.0;
  double min_x = 0.0;  // 0 for a traced drawing; a sheet's copies start where the layout put them
  double min_y = 0.0;
};

struct SizeRequest {
  std::optional<double> width_mm;
  std::optional<double> height_mm;
  double mm_per_px_x = 0.0;  // the image's declared resolution, 0 when none
  double mm_per_px_y = 0.0;
  // The sizes are the whole image's (its margins included): the drawing takes the image's scale, never a
  // stretch of its own box to them.
  bool of_whole_image = false;
};

inline constexpr double DEFAULT_MM_PER_PX = 0.1;
inline constexpr double DXF_TOLERANCE_MM = 0.05;
// A drawing beyond these is noise, not artwork a laser can cut; it is refused rather than sent.
inline constexpr size_t MAX_OUTLINES = 300'000;
inline constexpr size_t MAX_POINTS = 6'000'000;

// Foreground mask (255 = ink) at the working resolution for `reduction` (0 to 95: a smaller working
// raster and more smoothing); `max_side` caps the working raster's longer side (0: no cap).
struct TraceMask {
  cv::Mat mask;
  double scale_x = 1.0;  // working px per source px
  double scale_y = 1.0;
};
TraceMask trace_mask(const cv::Mat& grey, int reduction, int max_side = 0);

// Conversion quality. Throws TraceError when nothing can be traced. `grey` is taken by value so that a
// caller handing over its only reference lets the trace free it as soon as it is blurred.
Drawing trace_to_mm(cv::Mat grey, int reduction, const SizeRequest& size, double tolerance_mm = DXF_TOLERANCE_MM,
                    const CancelCheck& cancelled = {}, const MemoryGate& gate = {});
// The same from rows as they are decoded, the same drawing as from the whole raster: at reduction 0 each
// row is blurred and counted as it comes, and the source is let go once the mask is packed.
Drawing trace_to_mm(std::unique_ptr<GreyRowSource> rows, int reduction, const SizeRequest& size,
                    double tolerance_mm = DXF_TOLERANCE_MM, const CancelCheck& cancelled = {},
                    const MemoryGate& gate = {});

struct Preview {
  std::vector<std::vector<Point2>> polylines;  // closed: the first point repeated at the end; 0..1 of the box
  double aspect_ratio = 1.0;                   // width / height of the drawing
  bool light_ink = false;                      // read as a negative: the light side is the ink
  // The drawing's width and height as shares of the image's: what of a whole image's size is drawn.
  double ink_w_share = 1.0, ink_h_share = 1.0;
};

// Preview quality (works on at most PREVIEW_MAX_SIDE pixels). Throws TraceError when nothing is found.
inline constexpr int PREVIEW_MAX_SIDE = 1200;
Preview trace_preview(cv::Mat grey, int reduction, const CancelCheck& cancelled = {}, const MemoryGate& gate = {});

// ---- internal steps, for the module and its tests ----

// Otsu's threshold of an 8-bit histogram, as cv::threshold computes it.
double _otsu_threshold(const size_t (&histogram)[256], size_t total);
// cv::GaussianBlur with a 3 x 3 kernel and sigma 0 (its bit-exact [1 2 1] / 4 kernel, border reflected
// without its edge), done in place on an 8-bit grey raster, a row at a time.
void _gaussian3_in_place(cv::Mat& grey);
// One row of the ink mask in potrace's words: bit 63 - i of word k is pixel 64k + i, set where
// `(value <= cut) == dark_ink`; bits past the row's end stay clear. `words` holds (width + 63) / 64 words.
void _pack_ink_row(const uchar* row, int width, int cut, bool dark_ink, unsigned long* words);

}  // namespace movra::service
