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

// Throws TrueShapeRefusal (422 naming an item that fits the sheet in none of the job's rotations).
PreparedPackage prepare_package(const TrueShapeRequest& request, const TrueShapeLimits& limits);
// The ZIP's bytes.
std::string package_zip(const PreparedPackage& package);

}  // namespace movra::service
