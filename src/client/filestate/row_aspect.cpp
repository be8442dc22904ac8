/*
 * Finds the width / height of the drawing inside a raster and picks the aspect a row works with.
 * The estimate splits the picture into dark and light, decides which of the two is the drawing,
 * and measures the box around its larger connected parts. The repair has two steps: the raster is
 * first reduced to two optional numbers, then a reply's aspect_ratio is weighed against them. No
 * state is kept between calls, and the inputs are only read.
 */
#include "client/filestate/row_aspect.hpp"

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/numtext.hpp"

namespace movra::client {

// Zero and negative numbers come back as they are, so callers must test the range themselves.
// Null, arrays and objects give nullopt.
std::optional<double> json_number(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    double d = 0;
    std::string t = v.get<std::string>();
    if (common::parse_double(t, d)) return d;
  }
  return std::nullopt;
}

std::optional<double> estimate_traced_geometry_aspect(const cv::Mat& source_image) {
  try {
    if (source_image.empty() || source_image.dims != 2) return std::nullopt;
    cv::Mat grey;
    const int channels = source_image.channels();
    if (channels == 1) {
      // The assignment shares the source's pixels instead of copying them, so grey must stay
      // read-only from here on. The conversion saturates and does not rescale: a 16-bit 1000
      // becomes 255.
      if (source_image.depth() == CV_8U)
        grey = source_image;
      else
        source_image.convertTo(grey, CV_8U);
    } else if (channels >= 3) {
      cv::Mat eight;
      if (source_image.depth() == CV_8U)
        eight = source_image;
      else
        source_image.convertTo(eight, CV_MAKETYPE(CV_8U, channels));
      cv::Mat rgb;
      if (channels == 3)
        rgb = eight;
      else {
        std::vector<cv::Mat> planes;
        cv::split(eight, planes);
        // Drops the alpha plane, so a transparent pixel counts by its stored colour.
        planes.resize(3);
        cv::merge(planes, rgb);
      }
      cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    } else {
      return std::nullopt;
    }
    const int height = grey.rows;
    const int width = grey.cols;
    if (width < 3 || height < 3) return std::nullopt;
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(3, 3), 0);
    cv::Mat discarded;
    // Only the cutoff Otsu picks is wanted. Pixels equal to it count as dark in every comparison
    // below, which matches THRESH_BINARY.
    const double threshold_value = cv::threshold(blurred, discarded, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);

    // Corners are counted twice here and in the loops, so the share stays within 0 to 1.
    long long border_total = 2LL * width + 2LL * height;
    long long border_dark = 0;
    for (int x = 0; x < width; ++x) {
      border_dark += blurred.at<uchar>(0, x) <= threshold_value;
      border_dark += blurred.at<uchar>(height - 1, x) <= threshold_value;
    }
    for (int y = 0; y < height; ++y) {
      border_dark += blurred.at<uchar>(y, 0) <= threshold_value;
      border_dark += blurred.at<uchar>(y, width - 1) <= threshold_value;
    }
    const double border_dark_fraction = static_cast<double>(border_dark) / static_cast<double>(border_total);
    bool foreground_dark;
    // The border is taken as background. In a 100 x 50 picture the total is 300, so 60 dark border
    // pixels give 0.2: a light background with a dark drawing.
    if (border_dark_fraction <= 0.35) {
      foreground_dark = true;
    } else if (border_dark_fraction >= 0.65) {
      foreground_dark = false;
    } else {
      // The border is mixed, so the rarer tone of the whole picture is taken as the drawing.
      // Between 0.4 and 0.6 neither is clearly rarer and there is no estimate.
      cv::Mat dark_pixels = blurred <= threshold_value;
      const double dark_fraction =
          static_cast<double>(cv::countNonZero(dark_pixels)) / (static_cast<double>(width) * height);
      if (dark_fraction <= 0.4)
        foreground_dark = true;
      else if (dark_fraction >= 0.6)
        foreground_dark = false;
      else
        return std::nullopt;
    }
    cv::Mat mask = foreground_dark ? (blurred <= threshold_value) : (blurred > threshold_value);
    cv::Mat labels, stats, centroids;
    const int component_count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8);
    // Label 0 is the background, so a count of 1 means no foreground.
    if (component_count <= 1) return std::nullopt;
    // Specks below this area must not stretch the box. 1000 x 1000 pixels give 20; small pictures
    // use the floor of 3.
    const long long min_component_area =
        std::max(3LL, static_cast<long long>(common::round_half_even(static_cast<double>(height) * width * 0.00002)));
    bool any = false;
    int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    for (int label = 1; label < component_count; ++label) {
      if (stats.at<int>(label, cv::CC_STAT_AREA) < min_component_area) continue;
      int left = stats.at<int>(label, cv::CC_STAT_LEFT);
      int top = stats.at<int>(label, cv::CC_STAT_TOP);
      // Right and bottom lie one past the last pixel, so the differences below are full widths and
      // heights.
      int right = left + stats.at<int>(label, cv::CC_STAT_WIDTH);
      int bottom = top + stats.at<int>(label, cv::CC_STAT_HEIGHT);
      if (!any) {
        min_x = left, min_y = top, max_x = right, max_y = bottom;
        any = true;
      } else {
        min_x = std::min(min_x, left), min_y = std::min(min_y, top);
        max_x = std::max(max_x, right), max_y = std::max(max_y, bottom);
      }
    }
    if (!any) return std::nullopt;
    const int traced_width = max_x - min_x;
    const int traced_height = max_y - min_y;
    if (traced_width <= 1 || traced_height <= 1) return std::nullopt;
    const double aspect = static_cast<double>(traced_width) / static_cast<double>(traced_height);
    if (!std::isfinite(aspect) || aspect <= 0.02 || aspect >= 50.0) return std::nullopt;
    return aspect;
  } catch (const std::exception&) {
    // OpenCV's own exceptions derive from std::exception, so they end here as well.
    return std::nullopt;
  }
}

PreviewAspectCheck preview_aspect_check(const cv::Mat& source_image) {
  PreviewAspectCheck check;
  check.estimated = estimate_traced_geometry_aspect(source_image);
  if (source_image.dims >= 2 && source_image.rows > 0)
    check.frame_aspect = static_cast<double>(source_image.cols) / static_cast<double>(source_image.rows);
  return check;
}

VecDataPtr repair_server_preview_aspect(const VecDataPtr& data, const PreviewAspectCheck& check) {
  if (!data || !data->is_object()) return data;
  const std::optional<double>& estimated = check.estimated;
  if (!estimated) return data;
  double server_aspect = 0.0;
  // A missing or unreadable aspect becomes 0, which the next test treats as unusable.
  if (auto it = data->find("aspect_ratio"); it != data->end()) server_aspect = json_number(*it).value_or(0.0);
  bool should_replace = !std::isfinite(server_aspect) || server_aspect <= 0.0;
  if (!should_replace && check.frame_aspect) {
    const double raster_aspect = *check.frame_aspect;
    const bool server_matches_raster =
        raster_aspect > 0.0 && std::fabs(std::log(server_aspect / raster_aspect)) <= std::log(1.05);
    // Logarithms make the tolerance the same in both directions. With frame 2.0, reply 2.0 and
    // estimate 1.5, the reply matches the frame but is off by 1.33, so 1.5 replaces it. A reply of
    // 1.6 differs from the frame by 1.25 and is kept.
    const bool geometry_disagrees = std::fabs(std::log(server_aspect / *estimated)) > std::log(1.08);
    should_replace = server_matches_raster && geometry_disagrees;
  }
  if (!should_replace) return data;
  auto repaired = std::make_shared<nlohmann::json>(*data);
  (*repaired)["aspect_ratio"] = *estimated;
  return repaired;
}

VecDataPtr repair_server_preview_aspect(const VecDataPtr& data, const cv::Mat& source_image) {
  // Checked before measuring, so the raster is not analysed when there is nothing to repair.
  if (!data || !data->is_object()) return data;
  return repair_server_preview_aspect(data, preview_aspect_check(source_image));
}

double state_dimension_aspect(const FileViewFields& state, double fallback) {
  auto usable = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (state.source_physical_aspect && usable(*state.source_physical_aspect)) return *state.source_physical_aspect;
  if (state.vec_data && state.vec_data->is_object()) {
    auto it = state.vec_data->find("aspect_ratio");
    std::optional<double> a;
    if (it == state.vec_data->end() || it->is_null())
      a = fallback;
    else {
      a = json_number(*it);
      // Zero counts as not given, like a missing or null entry. Negative or unreadable values fail
      // the test below and reach the fallback too; if that is unusable, the result is 1.0.
      if (a && *a == 0.0) a = fallback;
    }
    if (a && usable(*a)) return *a;
  } else if (usable(fallback)) {
    return fallback;  // no preview: its aspect counts as the fallback
  }
  if (usable(fallback)) return fallback;
  return 1.0;
}

}  // namespace movra::client
