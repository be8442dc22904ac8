#pragma once
// The brush history of one image, stored as the pixels each stroke changed. An entry keeps, for every
// 64 x 64 tile its stroke wrote into, the tile as it was before the first write; undo and redo swap those
// tiles with the raster's present ones, so a step gives back the very bytes a full copy would, at the cost
// of the touched tiles only. Tk thread only.
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <vector>

#include <opencv2/core.hpp>

namespace movra::client {

inline constexpr int IMAGE_EDIT_TILE = 64;

struct RasterTile {
  cv::Rect rect;
  cv::Mat pixels;  // own copy
};

struct ImageEdit {
  unsigned long long serial = 0;  // names the stroke that fills it
  cv::Size size;                  // the raster it belongs to
  int type = 0;
  std::vector<RasterTile> tiles;
  std::unordered_set<int> saved;  // tile numbers already in `tiles`
};
using ImageEditStack = std::vector<ImageEdit>;

// A new, empty entry for `raster`, pushed before a stroke; empties redo and keeps at most `limit` entries.
// Returns the entry's serial.
unsigned long long push_image_edit(ImageEditStack& undo, ImageEditStack& redo, const cv::Mat& raster, int limit);

// Saves the tiles under `area` that `edit` does not hold yet, as the raster shows them now.
void save_tiles_before_write(ImageEdit& edit, const cv::Mat& raster, cv::Rect area);

// Undo: the newest entry of `from` goes back into `raster`; the tiles it replaced go onto `to` (at most
// `limit` entries). Redo is the same with the stacks exchanged. False when `from` is empty or its entry
// belongs to a raster of another size or type (nothing changes then).
bool step_image_edit(ImageEditStack& from, ImageEditStack& to, cv::Mat& raster, int limit);

// The pixel bytes a stack holds.
size_t image_edit_bytes(const ImageEditStack& stack);

// One brush step into `raster` from `from` to `to`: a single pixel for a one-pixel dab, else an
// anti-aliased segment of the diameter with round ends. The tiles it touches are first saved into `edit`.
void paint_brush_segment(cv::Mat& raster, ImageEdit& edit, cv::Point from, cv::Point to, int diameter,
                         const cv::Scalar& color);

// ---------------------------------------------------------------------------------------------------------
// Internal steps (the module and its tests)

// The pixels a segment can reach, within the raster.
cv::Rect _brush_segment_bounds(cv::Point from, cv::Point to, int diameter, cv::Size raster);
void _trim_oldest(ImageEditStack& stack, int limit);

}  // namespace movra::client
