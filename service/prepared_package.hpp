#pragma once
// "/prepare_vizadazu_job": the posted items traced or read at their sizes and laid out beside the sheet as the
// package "input.svg", "source_manifest.json" and "job.json", answered as one ZIP.
#include <string>

#include <nlohmann/json.hpp>

#include "service/true_shape_sheet.hpp"

namespace movra::service {

struct PreparedPackage {
  std::string input_svg;
  nlohmann::ordered_json manifest;
  nlohmann::ordered_json client_job;
};

// Throws TrueShapeRefusal (422 naming an item that fits the sheet in none of the job's rotations, or with
// too_many_points_text when every copy's outlines together pass limits.max_points).
PreparedPackage prepare_package(const TrueShapeRequest& request, const TrueShapeLimits& limits);
// Why a job's input of `points` outline points is refused: the words the prepare step and the upload share.
std::string too_many_points_text(size_t points, size_t max_points);
// The ZIP's bytes.
std::string package_zip(const PreparedPackage& package);

}  // namespace movra::service
