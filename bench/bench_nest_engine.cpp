// Nesting engine figures, one JSON line each: collision tests per second; 300 parts with 4 rotations as a
// plain bottom-left fill, Quick Nest and the full search (sheets, utilisation, time); Simple Nest of 50 copies.
//   bench_nest_engine [--threads T]
#include <chrono>
#include <cmath>
#include <iostream>
#include <random>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/numtext.hpp"
#include "service/nesting/nest.hpp"
#include "service/nesting/nest_internal.hpp"
#include "service/true_shape_sheet.hpp"

namespace {

using namespace movra;
namespace nesting = movra::service::nesting;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The outer contour gets the id `id * 1000` and the holes the ids after it, so part 7 has 7000,
// 7001 and so on. Ids stay distinct between parts while a part has fewer than 1000 holes.
geometry::Shape part_of(geometry::Polygon pts, long long id, std::vector<geometry::Polygon> holes = {}) {
  std::vector<std::unique_ptr<geometry::Contour>> kids;
  long long source = id * 1000;
  for (auto& h : holes) kids.push_back(geometry::Contour::make(std::move(h), ++source));
  geometry::Shape s(geometry::Contour::make(std::move(pts), id * 1000, std::move(kids)), id);
  for (auto& k : s.outer->children) k->role = geometry::ROLE_TEXT_USABLE_HOLE;
  return s;
}

// A workshop mix: rectangles, L brackets, stars, framed plates with a hole; 20 to 120 mm.
std::vector<geometry::Shape> workshop_parts(size_t count, unsigned seed) {
  // A fixed seed repeats the same parts from run to run on one standard library; the distributions
  // may draw other values on another.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> size(20.0, 120.0), frac(0.3, 0.7);
  std::vector<geometry::Shape> parts;
  for (size_t i = 0; i < count; ++i) {
    const long long id = static_cast<long long>(i) + 1;
    // Both sizes are drawn for every part, even for the star, which uses only w. Drawing fewer or
    // more here would change every later part of the list.
    const double w = size(rng), h = size(rng);
    switch (i % 4) {
      case 0:
        parts.push_back(part_of({{0, 0}, {w, 0}, {w, h * 0.5}, {0, h * 0.5}}, id));
        break;
      case 1: {
        // The leg is 18% to 42% of the shorter side, so the inner corner stays inside the box. For
        // w = 100, h = 50 and a fraction of 0.5 it is 50 * 0.5 * 0.6 = 15 mm.
        const double t = std::min(w, h) * frac(rng) * 0.6;
        parts.push_back(part_of({{0, 0}, {w, 0}, {w, t}, {t, t}, {t, h}, {0, h}}, id));
        break;
      }
      case 2: {
        geometry::Polygon p;
        // A six-pointed star: twelve corners 30 degrees apart, the even ones at radius w / 2 and
        // the odd ones at w / 4, about (w / 2, w / 2).
        for (int k = 0; k < 12; ++k) {
          const double r = (k % 2 ? 0.5 : 1.0) * w / 2, a = M_PI * k / 6;
          p.push_back({w / 2 + r * std::cos(a), w / 2 + r * std::sin(a)});
        }
        parts.push_back(part_of(std::move(p), id));
        break;
      }
      default:
        // The hole takes the middle 60% of each side, 60 x 30 mm in a 100 x 50 mm plate, and its
        // corners run the opposite way round to the outline's.
        parts.push_back(part_of({{0, 0}, {w, 0}, {w, h}, {0, h}}, id,
                                {{{w * 0.2, h * 0.2}, {w * 0.2, h * 0.8}, {w * 0.8, h * 0.8}, {w * 0.8, h * 0.2}}}));
    }
  }
  return parts;
}

// The plan refers to parts by index, so `parts` must be the list it was made from, in the same
// order.
nlohmann::ordered_json plan_figures(const std::string& name, std::span<const geometry::Shape> parts,
                                    const geometry::Shape& sheet, const nesting::Plan& plan, double secs) {
  double area = 0.0;
  size_t placed = 0;
  for (const auto& s : plan.sheets)
    for (const auto& p : s.placements) {
      area += parts[p.part_index].area;
      ++placed;
    }
  nlohmann::ordered_json j;
  j["case"] = name;
  j["sheets"] = plan.sheets.size();
  j["placed"] = placed;
  j["unplaced"] = plan.unplaced.size();
  // Whole sheets count, the partly filled last one too: 1,440,000 mm^2 of parts on two 1200 x 800
  // sheets gives 0.75. A plan with no sheets gives 0 instead of a division by zero.
  j["utilisation"] = plan.sheets.empty() ? 0.0 : area / (sheet.area * static_cast<double>(plan.sheets.size()));
  j["fitness"] = plan.fitness;
  j["seconds"] = secs;
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  long long threads = 8;
  const char* usage = "usage: bench_nest_engine [--threads T]\n";
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      return 0;
    }
    // The tests run left to right, so the value is read only once it is known to exist; a trailing
    // --threads ends in the usage text and exit code 2.
    if (a != "--threads" || i + 1 >= argc || !common::parse_int(argv[i + 1], threads) || threads < 1) {
      std::cerr << usage;
      return 2;
    }
  }

  // Collision tests: no-fit polygons built, then exact position tests against them.
  {
    auto parts = workshop_parts(40, 3);
    std::vector<ClipperLib::Path> paths;
    for (const auto& p : parts) {
      ClipperLib::Path path;
      // Clipper works on integers, so the coordinates are scaled and then cut towards zero. Only
      // outer outlines are taken; the holes of the framed plates play no part in this case.
      for (const auto& q : p.outer->points)
        path.push_back(
            {static_cast<ClipperLib::cInt>(q.x * nesting::SCALE), static_cast<ClipperLib::cInt>(q.y * nesting::SCALE)});
      if (!ClipperLib::Orientation(path)) ClipperLib::ReversePath(path);
      paths.push_back(path);
    }
    const auto t0 = Clock::now();
    std::vector<ClipperLib::Paths> nfps;
    // Every ordered pair, a part with itself included: 40 parts make 1600 entries.
    for (size_t i = 0; i < paths.size(); ++i)
      for (size_t j = 0; j < paths.size(); ++j) nfps.push_back(nesting::_no_fit_polygon(paths[i], paths[j]));
    const double build = seconds_since(t0);
    std::mt19937 rng(1);
    // These bounds are in the scaled integer units but do not follow SCALE; changing SCALE alone
    // would shift the overlapping share.
    std::uniform_int_distribution<ClipperLib::cInt> pos(-150 * 100000, 150 * 100000);
    const auto t1 = Clock::now();
    long long tests = 0, hits = 0;
    // The clock is read once per 1000 tests to keep its cost out of the figure. The last batch may
    // run past two seconds, so the rate below divides by the time really elapsed.
    while (seconds_since(t1) < 2.0)
      for (int k = 0; k < 1000; ++k, ++tests) {
        const ClipperLib::IntPoint p{pos(rng), pos(rng)};
        int w = 0;
        // PointInPolygon gives 1 only strictly inside; a point on an edge leaves the count alone.
        // Outer paths add one and holes take one off, so a point inside an outer path and its hole
        // ends at 0, no overlap.
        for (const auto& path : nfps[static_cast<size_t>(tests) % nfps.size()])
          if (ClipperLib::PointInPolygon(p, path) == 1) w += ClipperLib::Orientation(path) ? 1 : -1;
        hits += w > 0;
      }
    nlohmann::ordered_json j;
    j["case"] = "collision";
    j["no_fit_polygons_per_second"] = static_cast<double>(nfps.size()) / build;
    j["position_tests_per_second"] = static_cast<double>(tests) / seconds_since(t1);
    j["overlapping_share"] = static_cast<double>(hits) / static_cast<double>(tests);
    std::cout << j.dump() << std::endl;
  }

  // 300 parts, 4 rotations, 3 mm gap, on 1200 x 800 sheets.
  {
    auto parts = workshop_parts(300, 7);
    const geometry::Shape sheet = part_of({{0, 0}, {1200, 0}, {1200, 800}, {0, 800}}, 0);
    nlohmann::json base = {{"safety_gap_mm", 3.0}, {"rotation_count", 4}, {"worker_count", threads}, {"seed", 11}};
    {
      // Plain bottom-left fill: input order, no turns, no search.
      nesting::Engine engine(parts, sheet, geometry::build_settings(base));
      // The order must hold each part index once, and the rotations need one entry per part.
      nesting::Genome g;
      for (size_t i = 0; i < parts.size(); ++i) g.order.push_back(i);
      g.rot.assign(parts.size(), 0);
      nesting::Layout layout;
      const auto t0 = Clock::now();
      engine.decode(g, false, nullptr, layout);
      std::cout << plan_figures("300 parts, plain bottom-left fill", parts, sheet, engine.to_plan(layout),
                                seconds_since(t0))
                       .dump()
                << std::endl;
    }
    // Each run copies the base settings, so the two differ only in `quick_nest`, and gets its own
    // token, which nothing here cancels.
    for (bool quick : {true, false}) {
      nlohmann::json v = base;
      v["quick_nest"] = quick;
      nesting::NullSink sink;
      nesting::CancelToken cancel;
      const auto t0 = Clock::now();
      const auto r = nesting::nest(parts, sheet, geometry::build_settings(v), sink, cancel);
      auto j = plan_figures(quick ? "300 parts, Quick Nest" : "300 parts, full search", parts, sheet, r.best,
                            seconds_since(t0));
      j["evaluated_plans"] = r.evaluated_plans;
      j["generations"] = r.executed_generations;
      j["workers"] = r.worker_count;
      std::cout << j.dump() << std::endl;
    }
  }

  // Simple Nest of 50 copies of one traced item.
  {
    // Mat takes rows first, so the picture is 600 wide and 400 high: a filled black ellipse 520 x
    // 320 pixels across on white, with a white square in its middle as a hole.
    cv::Mat img(400, 600, CV_8UC1, cv::Scalar(255));
    cv::ellipse(img, {300, 200}, {260, 160}, 0, 0, 360, cv::Scalar(0), -1);
    cv::rectangle(img, {250, 150}, {350, 250}, cv::Scalar(255), -1);
    std::vector<uchar> png;
    cv::imencode(".png", img, png);
    service::TrueShapeRequest r;
    // Both JSON maps name the item as the file pushed below does; change the three together.
    r.fields = {{"target_qty_per_item", "1"},
                {"sheet_w_mm", "600.0"},
                {"sheet_h_mm", "400.0"},
                {"margin_mm", "3.0"},
                {"width_map_json", R"({"item_0000.png": 60.0})"},
                {"qty_map_json", R"({"item_0000.png": 50})"}};
    r.files.push_back({"item_0000.png", std::string(png.begin(), png.end())});
    service::TrueShapeLimits limits;
    const auto t0 = Clock::now();
    std::string detail;
    size_t bytes = 0;
    // The time covers planning and building, not the drawing and PNG encoding above. A refusal
    // still yields a line, with 0 bytes and its reason in `detail`, and the exit code stays 0;
    // other exceptions are not caught here.
    try {
      bytes = service::build_true_shape_sheet(service::plan_true_shape(r, limits), limits).size();
    } catch (const service::TrueShapeRefusal& e) {
      detail = e.what();
    }
    nlohmann::ordered_json j;
    j["case"] = "Simple Nest, 50 copies";
    j["seconds"] = seconds_since(t0);
    j["dxf_bytes"] = bytes;
    if (!detail.empty()) j["detail"] = detail;
    std::cout << j.dump() << std::endl;
  }
  return 0;
}
