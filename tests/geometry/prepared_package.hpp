#pragma once
// Generated prepared packages: a sheet path first, then copy groups of a few designs (holes, two-part designs),
// interleaved, each copy placed by its path coordinates outside the sheet.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace movra::geometry::testing {

struct DesignSpec {
  // Paths of the design at the origin: each a closed polygon given by its vertices.
  std::vector<std::vector<std::pair<int, int>>> paths;
  int quantity = 1;
  // Paths written as an absolute first move to (x, y) from the design's origin, then relative commands (curves).
  std::vector<std::pair<std::pair<int, int>, std::string>> curved_paths = {};
};

inline std::vector<DesignSpec> sample_designs() {
  return {
      // A square with a square hole.
      {{{{0, 0}, {40, 0}, {40, 40}, {0, 40}}, {{10, 10}, {30, 10}, {30, 30}, {10, 30}}}, 3},
      // A triangle.
      {{{{0, 0}, {30, 0}, {15, 25}}}, 2},
      // A round part with a curved hole: arcs and a cubic, flattened the same wherever the copy stands.
      {{},
       2,
       {{{0, 20}, "a 20 20 0 1 0 40 0 a 20 20 0 1 0 -40 0 Z"}, {{12, 20}, "c 0 -10 16 -10 16 0 s -16 10 -16 0 Z"}}},
      // Two separate parts in one design, the second with a hole.
      {{{{0, 0}, {20, 0}, {20, 20}, {0, 20}},
        {{30, 0}, {60, 0}, {60, 30}, {30, 30}},
        {{40, 10}, {50, 10}, {50, 20}, {40, 20}}},
       2},
  };
}

struct PackageText {
  std::string svg;
  std::string manifest;
};

// Copies are interleaved round-robin over the designs; copy k of all designs sits in row k.
inline PackageText make_package(const std::vector<DesignSpec>& designs, const std::string& extra_root_attrs = "",
                                int cell = 100) {
  std::string svg =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="100000mm" height="100000mm" viewBox="0 0 100000 100000")" +
      extra_root_attrs + ">";
  svg += R"(<defs><style>.x{fill:none}</style></defs>)";
  svg += R"(<path id="vizadazu-sheet" d="M0,0 L600,0 L600,400 L0,400 Z"/>)";
  int total = 0;
  int max_q = 0;
  for (const DesignSpec& d : designs) max_q = std::max(max_q, d.quantity);
  int slot = 0;
  for (int copy = 0; copy < max_q; ++copy) {
    for (size_t di = 0; di < designs.size(); ++di) {
      if (copy >= designs[di].quantity) continue;
      const int ox = 1000 + (slot % 40) * cell;
      const int oy = 1000 + (slot / 40) * cell;
      ++slot;
      svg += "<g data-movra-design-index=\"" + std::to_string(di) + "\" data-movra-copy-index=\"" +
             std::to_string(copy) + "\">";
      for (const auto& path : designs[di].paths) {
        std::string d;
        for (size_t k = 0; k < path.size(); ++k)
          d += (k == 0 ? "M" : " L") + std::to_string(path[k].first + ox) + "," + std::to_string(path[k].second + oy);
        svg += "<path d=\"" + d + " Z\"/>";
      }
      for (const auto& [start, rest] : designs[di].curved_paths)
        svg += "<path d=\"M" + std::to_string(start.first + ox) + "," + std::to_string(start.second + oy) + " " + rest +
               "\"/>";
      svg += "</g>";
      ++total;
    }
  }
  svg += "</svg>";
  std::string items;
  for (size_t di = 0; di < designs.size(); ++di) {
    if (!items.empty()) items += ",";
    items += "{\"design_index\":" + std::to_string(di) + ",\"quantity\":" + std::to_string(designs[di].quantity) +
             ",\"display_name\":\"D" + std::to_string(di) + "\"}";
  }
  const std::string manifest = R"({"contract_version":"movra-vizadazu-handoff-v1","expected_part_count":)" +
                               std::to_string(total) + R"(,"design_count":)" + std::to_string(designs.size()) +
                               R"(,"items":[)" + items + "]}";
  return {svg, manifest};
}

}  // namespace movra::geometry::testing
