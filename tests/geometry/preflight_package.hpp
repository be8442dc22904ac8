// Small prepared job packages written by the preflight tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace movra::geometry::testing {

// A staged copy of one design: its outlines as rect elements inside the copy group.
struct StagedCopy {
  // Kept as text so that a test can write an index that is not a number, such as "x".
  std::string design_index;  // attribute text as written
  std::string copy_index;    // "" leaves the attribute out
  std::string body;          // the group's content
};

// A closed 10 by 10 square, which counts as one part.
inline std::string one_plate(double x) { return "<rect x='" + std::to_string(x) + "' y='0' width='10' height='10'/>"; }
// Both outlines sit in one path: a 20 by 20 square and, 5 units in, a 5 by 5 hole. The hole does
// not add a part.
inline std::string plate_with_hole(double x) {
  return "<path d='M " + std::to_string(x) + " 0 h 20 v 20 h -20 Z M " + std::to_string(x + 5) + " 5 h 5 v 5 h -5 Z'/>";
}
// The second square starts 30 units on, which leaves a gap of 20: for x = 200 they cover 200 to
// 210 and 230 to 240.
inline std::string two_plates(double x) { return one_plate(x) + one_plate(x + 30); }

// Groups are written in the order given, which matters when a design has no copy 0. Texts go in
// unescaped, so an attribute value must not contain a single quote.
inline std::string staged_svg(const std::vector<StagedCopy>& copies) {
  std::string s =
      "<svg xmlns='http://www.w3.org/2000/svg' width='1000mm' height='1000mm' viewBox='0 0 1000 1000'>"
      "<defs><linearGradient id='g1'/></defs>"
      "<rect id='sheet' x='-500' y='-500' width='2000' height='2000' fill='none'/>";
  for (const StagedCopy& c : copies) {
    s += "<g data-movra-design-index='" + c.design_index + "'";
    if (!c.copy_index.empty()) s += " data-movra-copy-index='" + c.copy_index + "'";
    s += ">" + c.body + "</g>";
  }
  return s + "</svg>";
}

// Tests change the fields of a built package and then call write(); a change has no effect on disk
// before that.
struct Package {
  std::filesystem::path folder;
  nlohmann::ordered_json job;
  nlohmann::ordered_json manifest;
  std::string svg;

  std::filesystem::path job_path() const { return folder / "job.json"; }
  std::filesystem::path result_path() const { return folder / "disconnected_geometry_preflight.json"; }
  // Replaces the three input files and leaves everything else in the folder, such as an earlier
  // result or a link, as it was.
  void write() const {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "job.json", std::ios::binary) << job.dump();
    std::ofstream(folder / "source_manifest.json", std::ios::binary) << manifest.dump();
    std::ofstream(folder / "input.svg", std::ios::binary) << svg;
  }
};

// Two designs: "Bracket" (2 copies, one connected plate with a hole) and "Gear" (3 copies, one plate).
inline Package connected_package(const std::filesystem::path& folder) {
  Package p;
  p.folder = folder;
  // The count of 5 must equal the sum of the manifest quantities, 2 + 3, so a test that changes
  // one has to change the other.
  p.job = {{"contract_version", "movra-vizadazu-handoff-v1"},
           {"source_svg", "input.svg"},
           {"source_manifest", "source_manifest.json"},
           {"expected_part_count", 5}};
  p.manifest = {{"contract_version", "movra-vizadazu-handoff-v1"},
                {"items",
                 {{{"design_index", 0}, {"quantity", 2}, {"display_name", "Bracket"}},
                  {{"design_index", 1}, {"quantity", 3}, {"display_name", "Gear"}}}}};
  p.svg = staged_svg({{"0", "0", plate_with_hole(0)},
                      {"0", "1", plate_with_hole(100)},
                      {"1", "0", one_plate(200)},
                      {"1", "1", one_plate(300)},
                      {"1", "2", one_plate(400)}});
  return p;
}

}  // namespace movra::geometry::testing
