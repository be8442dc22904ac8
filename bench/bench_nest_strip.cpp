// Strip packing with the nesting engine: every copy of an instance on one sheet of the strip's height and
// ample length, zero gap, for a fixed time; checks the layout and prints one JSON line (density, the best
// length at 5, 15 and 60 s, plans per second). --copies K multiplies every demand; --layout FILE writes the
// placed outlines as JSON ({"sheet": [[x, y], ...], "parts": [{"item", "rotation_deg", "outline"}, ...]}, in
// the engine's millimetres: the strip is 1000 mm high).
//   bench_nest_strip INSTANCE.json [--seconds S] [--threads T] [--seed N] [--copies K] [--layout FILE]
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <polyclipping/clipper.hpp>

#include "common/numtext.hpp"
#include "geometry/nesting_settings.hpp"
#include "service/nesting/nest.hpp"

namespace {

using namespace movra;
namespace nesting = movra::service::nesting;

// Raised for bad arguments and for instances this program cannot run. main turns it into exit code
// 2, apart from the code 1 of other errors.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Drops a closing point that repeats the first, since contours here are closed implicitly. The
// size test keeps front() off an empty list and leaves a single point alone. The points come by
// value, so a caller can reuse its own for the next copy.
geometry::Shape polygon_shape(geometry::Polygon pts, long long id) {
  if (pts.size() > 1 && pts.front() == pts.back()) pts.pop_back();
  auto c = geometry::Contour::make(std::move(pts), id);
  return geometry::Shape(std::move(c), id);
}

// Brings each angle into one turn and rounds it to a whole degree, so -90 counts as 270 and 360 as
// 0; order and duplicates do not matter. Only the three exact sets below are accepted: {0, 90} or
// an empty list throws instead of being widened.
int rotation_count_for(std::vector<double> degrees) {
  std::set<long long> set;
  for (double d : degrees)
    set.insert(static_cast<long long>(std::llround(std::fmod(std::fmod(d, 360.0) + 360.0, 360.0))));
  if (set == std::set<long long>{0}) return 1;
  if (set == std::set<long long>{0, 180}) return 2;
  if (set == std::set<long long>{0, 90, 180, 270}) return 4;
  throw Usage("unsupported allowed_orientations");
}

// The best used length over the run.
class LengthTrace : public nesting::PlanSink {
 public:
  explicit LengthTrace(std::chrono::steady_clock::time_point t0) : t0_(t0) {}
  void plan(const nesting::Plan& p) override {
    // Only a complete layout on one sheet has a length that can be compared, so other plans leave
    // no entry.
    if (p.sheets.size() != 1 || !p.unplaced.empty()) return;
    trace.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(),
                       p.sheets[0].used_length);
  }
  // The length of the last plan published by `at` seconds, or nothing.
  std::optional<double> at(double seconds) const {
    // Entries stand in order of arrival, so the last one that is early enough wins: with plans at
    // 2, 4 and 9 seconds, at(5) gives the length from second 4.
    std::optional<double> best;
    for (const auto& [t, length] : trace)
      if (t <= seconds) best = length;
    return best;
  }
  // Pairs of seconds since t0 and used length in the engine's millimetres; callers convert the
  // length to the instance's units.
  std::vector<std::pair<double, double>> trace;

 private:
  std::chrono::steady_clock::time_point t0_;
};

nlohmann::json points_json(const geometry::Polygon& poly) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& q : poly) out.push_back({q.x, q.y});
  return out;
}

// Clipper works on whole numbers, so the check counts in millionths of a millimetre: the 1000 mm
// height becomes 1e9. Areas must be divided by the square of this.
constexpr double CHECK_SCALE = 1e6;

ClipperLib::Path to_check_path(const geometry::Polygon& poly) {
  ClipperLib::Path p;
  for (const auto& q : poly)
    p.push_back({static_cast<ClipperLib::cInt>(std::llround(q.x * CHECK_SCALE)),
                 static_cast<ClipperLib::cInt>(std::llround(q.y * CHECK_SCALE))});
  return p;
}

}  // namespace

constexpr const char* USAGE =
    "usage: bench_nest_strip INSTANCE.json [--seconds S] [--threads T] [--seed N] [--copies K] [--layout FILE]";

// Returns 0 for a layout that passed or for help, 1 for a failed check or another error, and 2 for
// Usage. The JSON line is printed before a failed check is reported, so a reader of the output
// must look at the exit code too.
int main(int argc, char** argv) {
  try {
    std::string file;
    double seconds = 60.0;
    long long threads = 8;
    long long seed = 1, copies = 1;
    std::string layout_file;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Moves the outer loop's index on, so the value is not read again as an argument of its own.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw Usage(a + " needs a value");
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        std::cout << USAGE << "\n"
                  << "  --seconds S  time limit of the run (default 60)\n"
                  << "  --threads T  engine threads (default 8)\n"
                  << "  --seed N     search seed (default 1)\n"
                  << "  --copies K   each instance part K times (default 1)\n"
                  << "  --layout FILE  write the sheet and the placed parts as JSON\n";
        return 0;
      }
      if (a == "--seconds") {
        // Written as !(seconds > 0) so that a NaN is refused as well.
        if (!common::parse_double(next(), seconds) || !(seconds > 0)) throw Usage("--seconds expects a number > 0");
      } else if (a == "--threads") {
        if (!common::parse_int(next(), threads) || threads < 1) throw Usage("--threads expects a whole number >= 1");
      } else if (a == "--seed") {
        if (!common::parse_int(next(), seed)) throw Usage("--seed expects a whole number");
      } else if (a == "--copies") {
        if (!common::parse_int(next(), copies) || copies < 1) throw Usage("--copies expects a whole number >= 1");
      } else if (a == "--layout") {
        layout_file = next();
      } else if (file.empty()) {
        file = a;
      } else {
        throw Usage("unknown argument " + a);
      }
    }
    if (file.empty()) throw Usage(USAGE);
    std::ifstream in(file);
    if (!in) throw Usage("cannot read " + file);
    const auto inst = nlohmann::json::parse(in);
    const double raw_height = inst.at("strip_height").get<double>();
    if (!(raw_height > 0)) throw Usage("strip_height must be positive");
    // The engine works in millimetres: the strip becomes 1000 mm high, and lengths are reported back in
    // the instance's units.
    const double unit = 1000.0 / raw_height;
    const double height = 1000.0;
    std::vector<geometry::Shape> parts;
    // Runs parallel to parts: a placement's part_index is valid in both, so the two must grow
    // together.
    std::vector<size_t> item_of;
    // Zero means that no item has been read yet. The settings take one rotation count for the
    // whole run, so every item must agree with the first.
    int rotations = 0;
    double item_area = 0.0, length = 0.0;
    const auto& items = inst.at("items");
    for (size_t item_index = 0; item_index < items.size(); ++item_index) {
      const auto& item = items[item_index];
      if (item.at("shape").at("type") != "simple_polygon") throw Usage("unsupported shape type");
      const int r = rotation_count_for(item.at("allowed_orientations").get<std::vector<double>>());
      if (rotations != 0 && r != rotations) throw Usage("items with different orientation sets");
      rotations = r;
      geometry::Polygon pts;
      for (const auto& xy : item.at("shape").at("data"))
        pts.push_back({xy.at(0).get<double>() * unit, xy.at(1).get<double>() * unit});
      // A demand of 3 with --copies 2 gives six separate shapes.
      const long long demand = item.at("demand").get<long long>() * copies;
      for (long long k = 0; k < demand; ++k) {
        item_of.push_back(item_index);
        // Part ids start at 1; the sheet below takes 0.
        parts.push_back(polygon_shape(pts, static_cast<long long>(parts.size()) + 1));
        item_area += parts.back().area;
        // Adds the longer side of every part, so all of them would fit in one row even after
        // quarter turns: parts of 30 by 50 and 20 by 10 add 70.
        length += std::max(parts.back().width, parts.back().height);
      }
    }
    geometry::Shape sheet = polygon_shape({{0, 0}, {length, 0}, {length, height}, {0, height}}, 0);

    // The population is three per thread but at least 16: 8 threads give 24, 4 threads give 16.
    // GENS in the environment replaces the generation limit, whose default is so high that the
    // time limit comes first in practice. That limit is passed in minutes, so 60 seconds become 1.
    nlohmann::json values = {{"rotation_count", rotations},
                             {"fill_direction", "vertical"},
                             {"enable_part_in_part", false},
                             {"population_size", std::max(16LL, threads * 3)},
                             {"worker_count", threads},
                             {"industrial_seed_count", 4},
                             {"global_generations", getenv("GENS") ? atoi(getenv("GENS")) : 1000000000},
                             {"stagnation_generations", 0},
                             {"time_limit_minutes", seconds / 60.0},
                             {"seed", seed}};
    const geometry::Settings settings = geometry::build_settings(values);
    nesting::CancelToken cancel;
    // The sink and the elapsed time both count from here, so the plan times and the total are
    // comparable; reading the instance is left out.
    const auto t0 = std::chrono::steady_clock::now();
    LengthTrace sink(t0);
    nesting::NestResult result = nesting::nest(parts, sheet, settings, sink, cancel);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Check the layout itself.
    std::vector<ClipperLib::Path> placed;
    // Measured from the placed outlines themselves and not taken from the engine's used_length.
    double used = 0.0;
    size_t count = 0;
    nlohmann::json layout_parts = nlohmann::json::array();
    // Failures only clear this flag, so the figures and the layout file are still written for a
    // bad layout.
    bool ok = result.best.sheets.size() == 1 && result.best.unplaced.empty();
    for (const auto& s : result.best.sheets)
      for (const auto& p : s.placements) {
        // The parts were built without inner contours, so the first contour is the whole part.
        auto poly = nesting::placed_contours(parts[p.part_index], p).front();
        layout_parts.push_back(
            {{"item", item_of[p.part_index]}, {"rotation_deg", p.rotation}, {"outline", points_json(poly)}});
        for (const auto& q : poly) {
          used = std::max(used, q.x);
          // Allows a micrometre of rounding at the start and at both long edges. The far end has
          // no limit here because it is what is being measured.
          if (q.x < -1e-3 || q.y < -1e-3 || q.y > height + 1e-3) ok = false;
        }
        // Shrunk by a micrometre: the engine's rounding slack is well below that.
        ClipperLib::ClipperOffset off;
        off.AddPath(to_check_path(poly), ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
        ClipperLib::Paths shrunk;
        off.Execute(shrunk, -1e-3 * CHECK_SCALE);
        // A very thin part may shrink to nothing; the empty path then avoids calling front() on an
        // empty list.
        placed.push_back(shrunk.empty() ? ClipperLib::Path{} : shrunk.front());
        ++count;
      }
    if (count != parts.size()) ok = false;
    // Compares each pair once, so 200 parts take 19,900 intersections. This runs after the clock
    // was read and does not affect the reported times.
    double worst_overlap = 0.0;
    for (size_t i = 0; i < placed.size(); ++i)
      for (size_t j = i + 1; j < placed.size(); ++j) {
        ClipperLib::Clipper c;
        c.AddPath(placed[i], ClipperLib::ptSubject, true);
        c.AddPath(placed[j], ClipperLib::ptClip, true);
        ClipperLib::Paths out;
        c.Execute(ClipperLib::ctIntersection, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
        double a = 0;
        for (auto& p : out) a += std::fabs(ClipperLib::Area(p));
        // Back to square millimetres. The figure kept is the largest overlap of any single pair,
        // not the sum over the layout.
        worst_overlap = std::max(worst_overlap, a / (CHECK_SCALE * CHECK_SCALE));
      }
    if (worst_overlap > 0) ok = false;
    nlohmann::ordered_json line;
    line["instance"] = inst.value("name", file);
    // The share of the used strip that parts cover: an item area of 1,600,000 over 1000 by 2000
    // gives 0.8.
    line["density"] = used > 0 ? item_area / (height * used) : 0.0;
    // For a strip 50 units high, unit is 20, so 3000 mm used is reported as 150.
    line["length"] = used / unit;
    line["placed"] = count;
    line["total"] = parts.size();
    line["seconds"] = elapsed;
    for (double t : {5.0, 15.0, 60.0}) {
      const auto at = sink.at(t);
      // A 30-second run gets only the 5 and 15 second keys. -1 means that no complete plan had
      // arrived by then.
      if (t <= seconds) line["length_at_" + std::to_string(static_cast<int>(t)) + "s"] = at ? *at / unit : -1.0;
    }
    line["plans"] = result.evaluated_plans;
    line["plans_per_second"] = static_cast<double>(result.evaluated_plans) / elapsed;
    // Over the time the genetic search spent evaluating plans only (the shrinking phase takes the rest).
    line["search_seconds"] = result.search_seconds;
    line["search_plans_per_second"] =
        result.search_seconds > 0 ? static_cast<double>(result.evaluated_plans - 1) / result.search_seconds : 0.0;
    line["reused_share"] = result.search_steps > 0
                               ? static_cast<double>(result.reused_steps) / static_cast<double>(result.search_steps)
                               : 0.0;
    std::cout << line.dump() << std::endl;
    if (!layout_file.empty()) {
      std::ofstream out(layout_file);
      out << nlohmann::json{{"sheet", points_json(sheet.original_outer().points)}, {"parts", layout_parts}}.dump()
          << "\n";
      if (!out) throw std::runtime_error("cannot write " + layout_file);
    }
    if (!ok) {
      std::cerr << "layout check failed (overlap " << worst_overlap << ")\n";
      return 1;
    }
    return 0;
  } catch (const Usage& e) {
    // Usage derives from std::exception, so this handler has to stand before the general one.
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
