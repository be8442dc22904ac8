/*
 * Turns stored vectors into filled pixels and a named upload part, or hands the row to the
 * ordinary upload. The path test decides which: an empty result from the PNG builder means the
 * ordinary route, while a refusal is thrown through to the caller and does not fall back.
 * Rendering picks an aspect, sizes the canvas, maps and checks every contour, and paints only once
 * all of them have passed.
 */
#include "client/multiply/multiply_upload.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "client/convert/upload_sources.hpp"
#include "common/image_codec.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"

namespace movra::client {

namespace {

using nlohmann::json;

constexpr const char* NO_GEOMETRY = "The pasted LightBurn vector has no geometry to multiply.";
constexpr const char* NO_ASPECT = "The pasted LightBurn vector has no valid physical aspect ratio.";
constexpr const char* OPEN_UNSUPPORTED =
    "This LightBurn clipboard item contains an open/unsupported path. Multiply currently requires closed LightBurn "
    "shapes.";
constexpr const char* OPEN_PATH =
    "This LightBurn clipboard item contains an open path. Multiply will not rasterize it because that would create a "
    "false double outline.";
constexpr const char* INVALID_CLOSED = "The pasted LightBurn vector has an invalid closed contour.";
constexpr const char* ZERO_AREA = "The pasted LightBurn vector contains a zero-area contour.";
constexpr const char* ENCODE_FAILED = "Could not prepare the LightBurn vector for Multiply.";

// A value read as a floating-point number: numbers, true/false, and texts that spell one.
std::optional<double> as_float(const json& v) { return common::json_real(v, common::FLOAT_TEXT_EXTRAS); }

// The aspect stored with the vectors wins when it is finite and positive; otherwise the target
// width and height supply it. A result of 0.0 means neither did, and the renderer refuses on it.
double aspect_of(const FileViewFields& state) {
  double aspect = 0.0;
  if (state.vec_data && state.vec_data->is_object()) {
    const auto it = state.vec_data->find("aspect_ratio");
    if (it != state.vec_data->end()) aspect = as_float(*it).value_or(0.0);
  }
  if (std::isfinite(aspect) && aspect > 0) return aspect;
  const double w = state.target_w;
  const double h = state.target_h.value_or(0.0);
  return w > 0 && h > 0 ? w / h : 0.0;
}

// Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
int nearest_even(double v) { return static_cast<int>(common::round_half_even(v)); }

std::string stem_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // A leading dot is part of the name, so ".art" stays whole, while "a.b.dxf" becomes "a.b".
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

}  // namespace

// With a limit of 4096, aspect 2 gives 4096 by 2048. Aspect 0.01 would give a width of 41, so the
// floor of 256 applies instead. The aspect must be positive, which the renderer checks beforehand.
cv::Size _multiply_canvas_size(double aspect, int max_dimension) {
  const int side = std::max(1024, std::min(8192, max_dimension));
  if (aspect >= 1.0) return {side, std::max(256, nearest_even(side / aspect))};
  return {std::max(256, nearest_even(side * aspect)), side};
}

cv::Mat _render_multiply_silhouette(const FileViewFields& state, int max_dimension) {
  const json* vectors = nullptr;
  if (state.vec_data && state.vec_data->is_object()) {
    const auto it = state.vec_data->find("vectors");
    if (it != state.vec_data->end() && it->is_array() && !it->empty()) vectors = &*it;
  }
  if (!vectors) throw MultiplyUploadRefusal(NO_GEOMETRY);
  const double aspect = aspect_of(state);
  if (!std::isfinite(aspect) || aspect <= 0) throw MultiplyUploadRefusal(NO_ASPECT);
  const cv::Size size = _multiply_canvas_size(aspect, max_dimension);
  const double longer = std::max(size.width, size.height);

  std::vector<std::vector<cv::Point>> contours;
  for (const auto& vector : *vectors) {
    std::vector<cv::Point> points;
    if (vector.is_array())
      for (const auto& point : vector) {
        // Unreadable points are dropped one by one; a contour left with too few is refused by the
        // count below, as is an entry that is no array.
        if (!point.is_array() || point.size() < 2) continue;
        const auto nx = as_float(point[0]);
        const auto ny = as_float(point[1]);
        if (!nx || !ny || !std::isfinite(*nx) || !std::isfinite(*ny)) continue;
        // Unit coordinates map onto 0 to size - 1, so 1.0 still falls inside the canvas. With a
        // width of 4096, x = 0.5 gives 2047.5 and rounds to 2048. The y axis is flipped because
        // image rows run downwards.
        const cv::Point p(nearest_even(std::clamp(*nx, 0.0, 1.0) * (size.width - 1)),
                          nearest_even((1.0 - std::clamp(*ny, 0.0, 1.0)) * (size.height - 1)));
        // Neighbouring points that round to the same pixel are merged, so the counts below are of
        // real steps.
        if (points.empty() || points.back() != p) points.push_back(p);
      }
    if (points.size() < 3) throw MultiplyUploadRefusal(OPEN_UNSUPPORTED);
    const double close_distance = std::hypot(points.front().x - points.back().x, points.front().y - points.back().y);
    // The allowed gap grows with the canvas: 0.002 * 4096 is about 8.2 pixels, while at 1024 the
    // floor of 3 applies. A gap within it is closed by the fill, which joins the last point to the
    // first.
    if (close_distance > std::max(3.0, 0.002 * longer)) throw MultiplyUploadRefusal(OPEN_PATH);
    if (points.back() == points.front()) points.pop_back();
    // Counted again because dropping the closing point can leave too few: A, B, A passes the first
    // count and ends as two points.
    if (points.size() < 3) throw MultiplyUploadRefusal(INVALID_CLOSED);
    if (std::fabs(cv::contourArea(points)) < 1.0) throw MultiplyUploadRefusal(ZERO_AREA);
    contours.push_back(std::move(points));
  }
  // Each fill paints over the earlier ones, so a hole shows only when it is painted after the
  // outline around it. The order set here decides that.
  sort_contours_for_multiply(contours);

  cv::Mat canvas(size.height, size.width, CV_8UC1, cv::Scalar(255));
  for (size_t i = 0; i < contours.size(); ++i) {
    const int depth = multiply_nesting_depth(contours, i);
    const std::vector<std::vector<cv::Point>> one{contours[i]};
    // Even depths are black and odd ones white: an outer outline at depth 0 is filled, a hole at 1
    // is cleared, an island at 2 is filled again. LINE_8 does no smoothing, so the canvas holds
    // just 0 and 255.
    cv::fillPoly(canvas, one, cv::Scalar(depth % 2 == 0 ? 0 : 255), cv::LINE_8);
  }
  return canvas;
}

std::optional<std::string> _build_direct_vector_multiply_png(const std::string& file_path, const FileViewFields& state,
                                                             int max_dimension) {
  if (!lightburn::is_direct_vector_file(file_path)) return std::nullopt;
  // Kept outside the try: a refusal is itself a runtime_error, and the handler below would replace
  // its specific text with the general one.
  const cv::Mat canvas = _render_multiply_silhouette(state, max_dimension);
  try {
    return common::encode_png(canvas);
  } catch (const std::runtime_error&) {
    throw MultiplyUploadRefusal(ENCODE_FAILED);
  }
}

UploadPart request_multiply_upload_for_path(const std::string& file_path, const FileViewFields& state,
                                            const FrozenRasters* frozen) {
  if (auto png = _build_direct_vector_multiply_png(file_path, state))
    return UploadPart{stem_of(file_path) + "_multiply.png", std::string("image/png"), std::move(*png)};
  const size_t slash = file_path.find_last_of('/');
  return request_upload_for_path(file_path, slash == std::string::npos ? file_path : file_path.substr(slash + 1),
                                 frozen);
}

}  // namespace movra::client
