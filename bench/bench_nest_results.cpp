// Nest result views: redraw of the preview for a sheet of 300 parts of three 200-point contours each (aim:
// at most 1.3x the floor beside it: the same polygons given to Tk straight through Tcl, each made without
// coordinates and then given one list of plain doubles by `coords`), and refresh_all_views with five history
// cards and a 20-sheet strip. Needs a display (xvfb-run). Run the redraw and its floor alternately, with
// --benchmark_filter=Redraw --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include <tk.h>

#include "geometry/nesting_settings.hpp"
#include "tk/app.hpp"
#include "viewer/viewer_window.hpp"

using namespace movra;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Spaces n points evenly round a circle, starting at (cx + r, cy). The first point is not repeated
// at the end, so the closing edge is implied.
geometry::Polygon ring(double cx, double cy, double r, int n) {
  geometry::Polygon p;
  for (int i = 0; i < n; ++i) p.push_back({cx + r * std::cos(2 * M_PI * i / n), cy + r * std::sin(2 * M_PI * i / n)});
  return p;
}

// The outer circle spans 2 to 38 both ways, so a part fits a 40-unit cell. The two inner circles
// span 10 to 18 and 22 to 30 across and touch neither each other nor the rim. Contour ids come in
// threes, so part 1 takes 3, 4 and 5 and parts with different ids share none.
viewer::ShapeRef part(long long id) {
  auto o = geometry::Contour::make(ring(20, 20, 18, 200), id * 3);
  o->children.push_back(geometry::Contour::make(ring(14, 20, 4, 200), id * 3 + 1));
  o->children.push_back(geometry::Contour::make(ring(26, 20, 4, 200), id * 3 + 2));
  return std::make_shared<const geometry::Shape>(std::move(o), id);
}

// Lays the parts out in rows of 20 at a 40-unit pitch: part 25 stands at (200, 40), and 300 parts
// fill 15 rows, ending just under 800 by 600.
std::shared_ptr<viewer::LiveGenomeEvaluation> arrangement(const viewer::ShapeRef& sheet, int sheets, int per_sheet,
                                                          long long tag) {
  // Built on the first call and shared by every placement of every arrangement, so the contour
  // points exist once however many parts are shown.
  static const viewer::ShapeRef shape = part(1);
  std::vector<viewer::DisplaySheetNestResult> list;
  for (int s = 0; s < sheets; ++s) {
    auto evaluation = std::make_shared<viewer::LiveSheetEvaluation>();
    viewer::ShapeList placed;
    for (int i = 0; i < per_sheet; ++i) {
      evaluation->placements.push_back({shape, 40.0 * (i % 20), 40.0 * (i / 20)});
      placed.push_back(shape);
    }
    list.push_back({s + 1, {}, nullptr, evaluation, placed, {}});
  }
  auto e = std::make_shared<viewer::LiveGenomeEvaluation>();
  // The tag becomes both the genome's entry and the fitness, so arrangements made with different
  // tags can be told apart.
  e->genome = {{tag}, {0}};
  e->multi_sheet_result = std::make_shared<const viewer::DisplayMultiSheetSearchResult>(
      viewer::DisplayMultiSheetSearchResult{sheet, {}, std::move(list), {}, ""});
  e->fitness = static_cast<double>(tag);
  return e;
}

// Owns the Tk application, the viewer window and the scratch folder they work in. The window is
// given a pointer to the app, so the app is declared first and must outlive it.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("movra-bench-nest-" + std::to_string(getpid()));
  tk::App app;
  std::unique_ptr<viewer::ViewerWindow> window;
  Fixture() {
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the SVG is complete on disk
    // before the window is built from it. Its 800 by 640 rectangle is large enough for the 20 by
    // 15 grid of cells.
    std::ofstream(dir / "job.svg") << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 900 700'>"
                                      "<rect x='0' y='0' width='40' height='40'/>"
                                      "<rect x='100' y='0' width='800' height='640'/></svg>";
    viewer::ViewerWindowOptions o;
    o.svg_file = (dir / "job.svg").string();
    o.output_directory = (dir / "out").string();
    o.remote_session = json::object();
    o.app = &app;
    window = std::make_unique<viewer::ViewerWindow>(geometry::build_settings(json{{"enable_part_in_part", false}}), o);
    // Works off the events that building the window queued, so they do not fall into the first
    // timed loop.
    app.update();
  }
  ~Fixture() {
    // Members are destroyed only after this body, so without the reset the window would outlive
    // its folder.
    window.reset();
    fs::remove_all(dir);
  }
};

// All the benchmarks share one window, and what one leaves in the model stays for the next. Each
// therefore sets its own live records before its loop.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_RedrawThreeHundredParts(benchmark::State& state) {
  auto& f = fixture();
  f.window->model->update_live_records({{1, arrangement(f.window->sheet, 1, 300, 1)}}, nullptr);
  for (auto _ : state) f.window->redraw();
}
BENCHMARK(BM_RedrawThreeHundredParts)->Unit(benchmark::kMillisecond);

// The floor: the same sheet and 900 part polygons with the same options, in the cheapest form Tk takes.
void BM_RedrawThreeHundredPartsFloor(benchmark::State& state) {
  auto& f = fixture();
  // The same record as in the redraw benchmark, so both draw identical geometry.
  f.window->model->update_live_records({{1, arrangement(f.window->sheet, 1, 300, 1)}}, nullptr);
  Tcl_Interp* interp = f.app.interp();
  // The command words are made once, outside the loop. Their creation is not timed, and Tcl can
  // keep its cached lookups in them between calls.
  auto word = [](const char* s) { return tk::Obj(Tcl_NewStringObj(s, -1)); };
  const tk::Obj path = word(f.window->preview_canvas.path().c_str()), del = word("delete"), all = word("all"),
                create = word("create"), polygon = word("polygon"), coords = word("coords"), fill = word("-fill"),
                outline = word("-outline"), width = word("-width"), none = word("");
  // Shifts by the placement first, then scales, then adds the view offset: x = 2 in a part placed
  // at 40, with scale 1.5 and offset 10, lands at 73.
  auto draw = [&](const geometry::Shape& shape, double scale, double ox, double oy, double dx, double dy,
                  const tk::Obj& colour, const tk::Obj& line_width) {
    shape.iter_contours([&](const geometry::Contour& contour) {
      // These fresh objects have no owner until the list below takes a reference to each, and they
      // are released with it.
      std::vector<Tcl_Obj*> xy;
      xy.reserve(contour.points.size() * 2);
      for (const auto& p : contour.points) {
        xy.push_back(Tcl_NewDoubleObj((p.x + dx) * scale + ox));
        xy.push_back(Tcl_NewDoubleObj((p.y + dy) * scale + oy));
      }
      Tcl_Obj* make[] = {path.get(),    create.get(), polygon.get(), fill.get(),      none.get(),
                         outline.get(), colour.get(), width.get(),   line_width.get()};
      if (Tcl_EvalObjv(interp, 9, make, 0) != TCL_OK) std::abort();
      // Taken before the next command, which replaces the interpreter's result.
      tk::Obj id(Tcl_GetObjResult(interp));
      tk::Obj list(Tcl_NewListObj(static_cast<int>(xy.size()), xy.data()));
      Tcl_Obj* set[] = {path.get(), coords.get(), id.get(), list.get()};
      if (Tcl_EvalObjv(interp, 4, set, 0) != TCL_OK) std::abort();
      return true;
    });
  };
  const tk::Obj sheet_colour = word("#00ff66"), two(Tcl_NewIntObj(2)), one(Tcl_NewIntObj(1));
  // The loop picks a colour by i % 6, so the seventh part is red again. That 6 must follow the
  // length of this array.
  const char* colours[] = {"#ff0000", "#00ff00", "#0000ff", "#ffff00", "#ff00ff", "#00ffff"};
  std::vector<tk::Obj> part_colours;
  for (const char* c : colours) part_colours.push_back(word(c));
  for (auto _ : state) {
    Tcl_Obj* clear[] = {path.get(), del.get(), all.get()};
    // Clearing is part of the timed work, and it keeps the canvas from growing with each pass.
    Tcl_EvalObjv(interp, 3, clear, 0);
    const viewer::ViewTransform t = f.window->_preview_transform();
    draw(*f.window->sheet, t.scale, t.offset_x, t.offset_y, 0, 0, sheet_colour, two);
    const auto& placements = f.window->model->selected_sheet()->evaluation->placements;
    for (std::size_t i = 0; i < placements.size(); ++i)
      draw(*placements[i].shape, t.scale, t.offset_x, t.offset_y, placements[i].dx, placements[i].dy,
           part_colours[i % 6], one);
  }
}
BENCHMARK(BM_RedrawThreeHundredPartsFloor)->Unit(benchmark::kMillisecond);

void BM_RefreshAllViewsFiveCardsTwentySheets(benchmark::State& state) {
  auto& f = fixture();
  std::vector<viewer::LiveHistoryItem> items;
  // Five arrangements of 20 sheets with 10 parts each give 1,000 placements, all of the one shared
  // shape. Tags 1 to 5 keep the cards distinct.
  for (long long k = 1; k <= 5; ++k) items.push_back({k, arrangement(f.window->sheet, 20, 10, k)});
  f.window->model->update_live_records(items, items[0].evaluation);
  for (auto _ : state) f.window->refresh_all_views();
}
BENCHMARK(BM_RefreshAllViewsFiveCardsTwentySheets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
