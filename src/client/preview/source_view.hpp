#pragma once
// Where the displayed row's raster lies on the Source Visualizer, and the arithmetic of its redraw, zoom and
// reduction. Pure functions over small inputs, so the window code and the brush share one placement.
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace movra::client {

inline constexpr double PREVIEW_ZOOM_MIN = 0.1;
inline constexpr double PREVIEW_ZOOM_MAX = 20.0;
inline constexpr double WHEEL_ZOOM_IN = 1.1;
inline constexpr double WHEEL_ZOOM_OUT = 0.9;
inline constexpr int SOURCE_REDRAW_DELAY_MS = 16;

// What the placement reads: the reduced raster's size (none while it does not exist), whether a valid row
// is selected, that row's stored view and the canvas size as Tk reports it.
struct SourceViewInput {
  std::optional<cv::Size> processed;
  bool row_selected = false;
  double src_zoom = 1.0, src_pan_x = 0.0, src_pan_y = 0.0;
  int canvas_w = 1, canvas_h = 1;
};

struct SourceViewTransform {
  double zoom = 1.0;
  int image_w = 0, image_h = 0;
  int can_w = 0, can_h = 0;
  double draw_scale = 1.0;
  double full_w = 0.0, full_h = 0.0;
  double left = 0.0, top = 0.0;
};

std::optional<SourceViewTransform> source_view_transform(const SourceViewInput& in);

// A canvas point to a (column, row) of the working raster of size `orig`; none off the picture.
std::optional<cv::Point> source_screen_to_cv(const std::optional<SourceViewTransform>& tr, cv::Size orig,
                                             double screen_x, double screen_y);

// The brush diameter in screen pixels (`brush_size` when there is no placement or no raster).
double source_brush_screen_diameter(const std::optional<SourceViewTransform>& tr, std::optional<cv::Size> orig,
                                    int brush_size);

// One redraw of the source canvas: the working-raster crop, its size on screen, its centre and the filter.
struct SourceCrop {
  cv::Rect src;        // in working-raster pixels
  int tw = 1, th = 1;  // target size on screen
  double cx = 0, cy = 0;
  int filter = 0;  // cv::INTER_*
};
// None when the raster lies wholly off the canvas or the crop is empty. Any reduction shows the reduced
// raster's pixels as blocks (nearest neighbour).
std::optional<SourceCrop> plan_source_crop(const SourceViewTransform& tr, cv::Size orig, int reduction);

// The crop resized to the target size with the plan's filter. A shrink by two or more under INTER_AREA first
// averages k x k blocks (`SourceBlocks`), then takes the remaining step; the result stays within the spread
// inside one block of a single INTER_AREA pass (a fraction of a level on average), at a third of its cost on
// large rasters.
void resample_source_crop(const cv::Mat& crop, cv::Size target, int filter, cv::Mat& out);

// The first stage of that resample, kept between redraws: each cell of `grid` is the rounded mean of one
// k x k block of the crop (the last row or column over the pixels it has), so a change to part of the crop
// redoes only the cells above it and gives the very bytes of a whole pass. k < 2: no block stage.
struct SourceBlocks {
  int k = 0;
  cv::Mat grid;
};
SourceBlocks source_blocks(const cv::Mat& crop, cv::Size target, int filter);
// Redoes the cells above `areas` (crop pixels) from the crop as it is now, each cell once.
void refresh_source_blocks(SourceBlocks& blocks, const cv::Mat& crop, const std::vector<cv::Rect>& areas);
// The last stage: the grid, or the crop itself when there is none, resized to the target.
void finish_source_resample(const SourceBlocks& blocks, const cv::Mat& crop, cv::Size target, int filter, cv::Mat& out);

// The whole reduction of a slider position or stored value (fraction dropped).
int whole_reduction_of(double value);
// The size of the reduced raster at `reduction` percent.
cv::Size reduced_raster_size(cv::Size orig, int reduction);

// One wheel event is one step: in for a positive delta or button 4, else out.
double wheel_zoom_factor(int delta, int button);

// A zoom step about the pointer: the stored zoom read within the limits, the new zoom and pan, and the step
// actually taken (1.0 at a limit).
struct ZoomAboutPointer {
  double zoom = 1.0, pan_x = 0.0, pan_y = 0.0;
  double actual_factor = 1.0;
};
ZoomAboutPointer zoom_about_pointer(double stored_zoom, double pan_x, double pan_y, double factor, double canvas_w,
                                    double canvas_h, double mouse_x, double mouse_y);

double clamp_preview_zoom(double zoom);

}  // namespace movra::client
