#include "client/convert/upload_sources.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "client/account/output_folder.hpp"
#include "client/convert/output_names.hpp"
#include "common/atomic_file.hpp"

namespace movra::client {

namespace fs = std::filesystem;

std::string item_png_name(size_t index) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04zu", index);
  return std::string("item_") + digits + ".png";
}

MaterializedSources materialize_job_sources(const std::vector<std::string>& target_paths,
                                            const std::vector<nlohmann::ordered_json>& item_specs,
                                            const FrozenRasters* frozen_rasters, const std::string& work_root) {
  MaterializedSources out;
  const size_t n = std::min(target_paths.size(), item_specs.size());
  for (size_t index = 0; index < n; ++index) {
    const std::string& source = target_paths[index];
    nlohmann::ordered_json spec = item_specs[index];
    std::optional<cv::Mat> edited = working_raster_snapshot(source, frozen_rasters);
    if (!edited) {
      out.effective_paths.push_back(source);
      out.effective_specs.push_back(std::move(spec));
      continue;
    }
    if (!out.temp_root) {
      fs::path root = fs::weakly_canonical(fs::path(expand_and_absolute(work_root)));
      fs::path folder = root / ("working_rasters_" + new_uuid4_hex());
      fs::create_directories(root);
      if (!fs::create_directory(folder))
        throw fs::filesystem_error("Cannot create a new folder", folder, std::make_error_code(std::errc::file_exists));
      out.temp_root = folder.string();
    }
    const std::string name = item_png_name(index);
    const fs::path temp_path = fs::path(*out.temp_root) / name;
    std::optional<std::string> payload = encode_rgb_png(&*edited);
    if (!payload) throw std::runtime_error("Could not encode edited image: " + file_name_of(source));
    common::write_file_atomic(temp_path, *payload, /*sync=*/false);
    if (!spec.is_object()) spec = nlohmann::ordered_json::object();
    spec["upload_name"] = name;
    spec["display_name"] = file_name_of(source);
    out.effective_paths.push_back(temp_path.string());
    out.effective_specs.push_back(std::move(spec));
  }
  return out;
}

void sort_contours_for_multiply(std::vector<std::vector<cv::Point>>& contours) {
  std::vector<std::pair<double, std::vector<cv::Point>>> keyed;
  keyed.reserve(contours.size());
  for (auto& c : contours) keyed.emplace_back(c.size() >= 3 ? std::fabs(cv::contourArea(c)) : 0.0, std::move(c));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  contours.clear();
  for (auto& k : keyed) contours.push_back(std::move(k.second));
}

cv::Point2f multiply_probe_point(const std::vector<cv::Point>& contour) {
  if (contour.empty()) return {0.0f, 0.0f};
  return {static_cast<float>(contour.front().x), static_cast<float>(contour.front().y)};
}

int multiply_nesting_depth(const std::vector<std::vector<cv::Point>>& sorted, size_t index) {
  if (index >= sorted.size()) return 0;
  const cv::Point2f probe = multiply_probe_point(sorted[index]);
  int depth = 0;
  for (size_t j = 0; j < index; ++j) {
    if (sorted[j].size() < 3) continue;
    if (cv::pointPolygonTest(sorted[j], probe, false) > 0) ++depth;  // on the edge does not count
  }
  return depth;
}

}  // namespace movra::client
