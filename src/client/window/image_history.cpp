/*
 * Keeps brush strokes undoable by saving only the tiles they touch. push_image_edit opens an empty
 * entry at the back of the undo stack, paint_brush_segment fills it through
 * save_tiles_before_write ahead of each write, and step_image_edit swaps an entry's tiles with the
 * raster and hands it to the other stack. Saving must come before painting, or the old pixels are
 * lost. Both stacks run from oldest to newest.
 */
#include "client/window/image_history.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace movra::client {

namespace {

// Counting starts at 1, which leaves 0 for push_image_edit to return when a limit of 0 has trimmed
// the new entry away.
unsigned long long next_serial() {
  static unsigned long long n = 0;
  return ++n;
}

// cv::line refuses thicker lines.
constexpr int MAX_LINE_THICKNESS = 32767;

}  // namespace

void _trim_oldest(ImageEditStack& stack, int limit) {
  // A negative limit counts as 0 and empties the stack; with 5 entries and a limit of 3 the first
  // two go.
  const size_t keep = static_cast<size_t>(std::max(0, limit));
  if (stack.size() > keep) stack.erase(stack.begin(), stack.end() - static_cast<long>(keep));
}

unsigned long long push_image_edit(ImageEditStack& undo, ImageEditStack& redo, const cv::Mat& raster, int limit) {
  ImageEdit e;
  e.serial = next_serial();
  e.size = raster.size();
  e.type = raster.type();
  undo.push_back(std::move(e));
  redo.clear();
  _trim_oldest(undo, limit);
  return undo.empty() ? 0 : undo.back().serial;
}

void save_tiles_before_write(ImageEdit& edit, const cv::Mat& raster, cv::Rect area) {
  area &= cv::Rect(0, 0, raster.cols, raster.rows);
  if (area.empty()) return;
  const int T = IMAGE_EDIT_TILE;
  // Rounded up so a partial last column gets its own number: a raster 130 wide has (130 + 63) / 64
  // = 3 columns, and tile (1, 2) is 2 * 3 + 1 = 7.
  const int tiles_x = (raster.cols + T - 1) / T;
  for (int ty = area.y / T; ty <= (area.y + area.height - 1) / T; ++ty)
    for (int tx = area.x / T; tx <= (area.x + area.width - 1) / T; ++tx) {
      const int id = ty * tiles_x + tx;
      // A tile already held is skipped, since by now the stroke may have painted over it.
      if (!edit.saved.insert(id).second) continue;
      cv::Rect r = cv::Rect(tx * T, ty * T, T, T) & cv::Rect(0, 0, raster.cols, raster.rows);
      // The clone is needed because raster(r) shares its pixels with the raster.
      edit.tiles.push_back({r, raster(r).clone()});
    }
}

bool step_image_edit(ImageEditStack& from, ImageEditStack& to, cv::Mat& raster, int limit) {
  if (from.empty()) return false;
  if (from.back().size != raster.size() || from.back().type != raster.type()) return false;
  // The entry's tiles trade places with the raster's pixels under them and go on as the other stack's entry.
  ImageEdit back = std::move(from.back());
  from.pop_back();
  // The moved entry gets a fresh serial, so the one handed out for the stroke no longer matches
  // it.
  back.serial = next_serial();
  const size_t px = raster.elemSize();
  std::vector<uchar> row;
  for (auto& t : back.tiles) {
    const size_t row_bytes = static_cast<size_t>(t.rect.width) * px;
    row.resize(row_bytes);
    for (int y = 0; y < t.rect.height; ++y) {
      uchar* shown = raster.ptr<uchar>(t.rect.y + y) + static_cast<size_t>(t.rect.x) * px;
      uchar* saved = t.pixels.ptr<uchar>(y);
      std::memcpy(row.data(), shown, row_bytes);
      std::memcpy(shown, saved, row_bytes);
      std::memcpy(saved, row.data(), row_bytes);
    }
  }
  to.push_back(std::move(back));
  _trim_oldest(to, limit);
  return true;
}

size_t image_edit_bytes(const ImageEditStack& stack) {
  size_t n = 0;
  for (const auto& e : stack)
    for (const auto& t : e.tiles) n += t.pixels.total() * t.pixels.elemSize();
  return n;
}

cv::Rect _brush_segment_bounds(cv::Point from, cv::Point to, int diameter, cv::Size raster) {
  // For a diameter of 10 the margin is 7.
  const int m = std::max(1, diameter) / 2 + 2;  // half the thickness plus the anti-aliased rim
  const int x0 = std::min(from.x, to.x) - m, y0 = std::min(from.y, to.y) - m;
  const int x1 = std::max(from.x, to.x) + m + 1, y1 = std::max(from.y, to.y) + m + 1;
  return cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, raster.width, raster.height);
}

void paint_brush_segment(cv::Mat& raster, ImageEdit& edit, cv::Point from, cv::Point to, int diameter,
                         const cv::Scalar& color) {
  if (raster.empty()) return;
  const int d = std::clamp(diameter, 1, MAX_LINE_THICKNESS);
  if (d <= 1 && from == to) {
    if (to.x < 0 || to.y < 0 || to.x >= raster.cols || to.y >= raster.rows) return;
    save_tiles_before_write(edit, raster, cv::Rect(to.x, to.y, 1, 1));
    // Writes three 8-bit channels, so the raster must be of that type.
    raster.at<cv::Vec3b>(to.y, to.x) =
        cv::Vec3b(static_cast<uchar>(color[0]), static_cast<uchar>(color[1]), static_cast<uchar>(color[2]));
    return;
  }
  save_tiles_before_write(edit, raster, _brush_segment_bounds(from, to, d, raster.size()));
  cv::line(raster, from, to, color, d, cv::LINE_AA);
}

}  // namespace movra::client
