// The upload of a nesting job's input through the real movra-service (a timed command; prints one JSON line):
// the service runs as a child process on a free loopback port, a job of one part is created and its package
// uploaded on the routes the client uses; the part is one wavy ring of N points (500 mm, 37 waves) or, with
// --shape star, a star of N points alternating between radius 150 and 140 mm, or with --shape folded-star the
// same star with four of its tips laid over the next three spikes (its outline crosses itself), or with
// --shape touching-star the same star where every thousandth pair of tips four points apart meets at one point
// above the tip between them (its outline touches itself there, pinching in a hole, as traced work does), read
// and cleaned by the upload's check. Reports the median and each of R uploads' times (a fresh job each).
//   bench_job_input_upload [--points N] [--runs R] [--shape ring|star|folded-star|touching-star]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_service_child.hpp"
#include "common/numtext.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace movra;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

const char* KEY = "bench-key-input-upload";

enum class Shape { ring, star, folded_star, touching_star };

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::star:
      return "star";
    case Shape::folded_star:
      return "folded-star";
    case Shape::touching_star:
      return "touching-star";
    case Shape::ring:
      break;
  }
  return "ring";
}

// "input.svg" of a prepared package: the 1200 x 600 sheet, then one wavy ring (or star) of `points` points
// beside it. A folded tip lies 5.5 points on at radius 151 mm, across the edges of the spikes after it; two
// touching tips lie 2 points on and 2 back at radius 160 mm, on the same point (far enough above the tip between
// them that the millimetre's thousandths do not make them cross its edges on 400,000 points).
std::string package_svg(long long points, Shape shape) {
  std::string d;
  for (long long k = 0; k < points; ++k) {
    const bool folded =
        shape == Shape::folded_star && points >= 64 && k % (points / 4) == (points / 8 & ~1LL) && k % 2 == 0;
    const long long touching = shape == Shape::touching_star && k - k % 1000 + 508 < points ? k % 1000 : -1;
    const double on = folded ? 5.5 : touching == 500 ? 2.0 : touching == 504 ? -2.0 : 0.0;
    const double t = 2.0 * std::numbers::pi * (static_cast<double>(k) + on) / static_cast<double>(points);
    const double r = folded                 ? 151.0
                     : on != 0.0            ? 160.0
                     : shape != Shape::ring ? (k % 2 ? 140.0 : 150.0)
                                            : 250.0 * (1.0 + 0.05 * std::sin(37.0 * t));
    d += (k ? " L " : "M ") + common::repr_float(std::round((1520 + r * std::cos(t)) * 1000) / 1000) + "," +
         common::repr_float(std::round((300 + r * std::sin(t)) * 1000) / 1000);
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1800mm\" height=\"600mm\" viewBox=\"0 0 1800 600\">"
         "<path id=\"vizadazu-sheet\" data-vizadazu-role=\"sheet\" d=\"M 0,0 L 1200,0 L 1200,600 L 0,600 Z\"/>"
         "<g id=\"copy-0\"><path d=\"" +
         d + " Z\"/></g></svg>";
}

}  // namespace

int main(int argc, char** argv) {
  long long points = 200000, runs = 3;
  Shape shape = Shape::ring;
  const char* usage =
      "usage: bench_job_input_upload [--points N] [--runs R] [--shape ring|star|folded-star|touching-star]\n";
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      return 0;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = false;
    if (v && a == "--points") ok = common::parse_int(v, points) && points >= 3;
    if (v && a == "--runs") ok = common::parse_int(v, runs) && runs >= 1;
    if (v && a == "--shape") {
      const std::string name = v;
      const Shape shapes[] = {Shape::ring, Shape::star, Shape::folded_star, Shape::touching_star};
      for (Shape s : shapes)
        if (name == shape_name(s)) ok = true, shape = s;
    }
    if (!ok) {
      std::cerr << usage;
      return 2;
    }
  }
  try {
    const test::TempDir dir("movra_bench_input_upload");
    bench::BenchService service(dir.path() / "data", KEY, 2);
    httplib::Client c = service.client();
    c.set_read_timeout(600, 0);
    const std::string svg = package_svg(points, shape);
    std::vector<double> seconds;
    for (long long run = 0; run < runs; ++run) {
      const ordered_json body = {{"client_request_id", "bench-input-upload-" + std::to_string(run) + "-0001"},
                                 {"sheet_width_mm", 1200},
                                 {"sheet_height_mm", 600},
                                 {"expected_part_count", 1},
                                 {"design_count", 1},
                                 {"settings", ordered_json::object()},
                                 {"submission", {{"source", "bench"}}},
                                 {"max_attempts", 1}};
      const std::string id = service.create(c, body.dump());
      const auto t0 = Clock::now();
      service.upload(c, id, svg, false);
      seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      c.Post("/api/vizadazu/jobs/" + id + "/cancel", service.headers(), "{}", "application/json");
    }
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    ordered_json line;
    line["points"] = points;
    line["shape"] = shape_name(shape);
    line["svg_bytes"] = svg.size();
    line["upload_seconds"] = seconds;
    line["median_upload_seconds"] = sorted[sorted.size() / 2];
    std::cout << line.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
