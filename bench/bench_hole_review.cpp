// The hole review's full preview redraw at 3,000 review contours of 200 points each (aim: under 250 ms), with
// and without Tk's own painting of the result. Needs a display (xvfb-run).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "geometry/hole_classifier.hpp"
#include "geometry/shape.hpp"
#include "tk/app.hpp"
#include "viewer/hole_review_dialog.hpp"

using namespace movra;

namespace {

// The ring is left open: with 200 points the step is 1.8 degrees and the last point lies one step
// before the first. Depth and role are set by hand because no containment tree is built here.
std::unique_ptr<geometry::Contour> circle(double cx, double cy, double r, int points, long long source,
                                          long long depth) {
  geometry::Polygon p;
  for (int i = 0; i < points; ++i) {
    const double a = 2.0 * M_PI * i / points;
    p.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  auto c = geometry::Contour::make(std::move(p), source);
  c->depth = depth;
  c->role = depth == 0 ? "outer" : "candidate_hole";
  return c;
}

// The reports hold plain pointers to contours that the shapes own. Members are destroyed in
// reverse order, so the dialog goes first and the shapes last.
struct Review {
  std::vector<geometry::Shape> shapes;
  std::vector<geometry::HoleClassificationReport> reports;
  std::unique_ptr<viewer::HoleReviewDialog> dialog;
};

// 30 plates of 10 x 10 holes: 3,000 review contours, each of 200 points.
Review& review(tk::App& app) {
  // Built by the first benchmark that asks and shared by both, before their timed loops begin.
  static Review r = [&] {
    Review out;
    long long source = 0;
    for (int part = 0; part < 30; ++part) {
      const double ox = (part % 6) * 120.0, oy = (part / 6) * 120.0;
      // The corner holes are centred about 64 mm from the plate's centre and reach 68, inside its
      // radius of 80.
      auto outer = circle(ox + 55, oy + 55, 80, 200, source++, 0);
      geometry::HoleClassificationReport report;
      report.shape_id = part;
      for (int i = 0; i < 100; ++i)
        outer->children.push_back(circle(ox + 10 + (i % 10) * 10, oy + 10 + (i / 10) * 10, 4, 200, source++, 1));
      out.shapes.emplace_back(std::move(outer), part);
      // The pointers stay good when the vector of shapes grows, since each contour has its own
      // place on the heap.
      for (auto& child : out.shapes.back().outer->children) report.candidate_holes.push_back(child.get());
      out.reports.push_back(report);
    }
    viewer::HoleReviewOptions o;
    o.parts = viewer::parts_of(out.shapes);
    o.reports = out.reports;
    o.decision_sink = [](const viewer::DecisionMap&) {};
    out.dialog = std::make_unique<viewer::HoleReviewDialog>(viewer::HoleReviewDialog::BuildOnly{}, app, ".", o);
    app.update();
    return out;
  }();
  return r;
}

tk::App& app() {
  // Never deleted, so the application still exists when the static review and its dialog are
  // destroyed at exit.
  static tk::App* a = new tk::App();
  return *a;
}

void BM_ReviewRedraw(benchmark::State& state) {
  Review& r = review(app());
  for (auto _ : state) r.dialog->_redraw_preview();
  state.counters["contours"] = static_cast<double>(r.dialog->items.size());
}
BENCHMARK(BM_ReviewRedraw)->Unit(benchmark::kMillisecond);

void BM_ReviewRedrawAndPaint(benchmark::State& state) {
  Review& r = review(app());
  for (auto _ : state) {
    r.dialog->_redraw_preview();
    // Tk puts off painting until it is idle; this call runs that pending work inside the timed
    // loop.
    app().call({"update", "idletasks"});
  }
}
BENCHMARK(BM_ReviewRedrawAndPaint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
