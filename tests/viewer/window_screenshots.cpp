// Screenshots of the viewer window with a result shown and of the hole review open over it, on a private
// desktop with a window manager, for a person to look at; no test. Run by scripts/screenshots:
//   viewer_window_screenshots WIDTH HEIGHT OUT_FOLDER
// writes OUT_FOLDER/viewer_WIDTHxHEIGHT.png and OUT_FOLDER/hole_review_WIDTHxHEIGHT.png.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "geometry/nesting_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/screen_shot.hpp"
#include "support/temp_dir.hpp"
#include "review_fixture.hpp"
#include "viewer/viewer_window.hpp"

// Last: Xlib's macros (None, Success) would break the headers above.
#include "../platform/private_desktop.hpp"

namespace fs = std::filesystem;
using namespace movra::viewer;
using nlohmann::json;

namespace {

// The hole review tests' design, another plain outline and a 500 x 400 sheet.
const std::string kJob = "<svg xmlns='http://www.w3.org/2000/svg' width='900mm' height='450mm' viewBox='0 0 900 450'>" +
                         movra::viewer::testing::kDesignShapes +
                         "<rect id='small' x='170' y='0' width='10' height='50'/>"
                         "<rect id='sheet' x='300' y='20' width='500' height='400'/>"
                         "</svg>";

void settle(movra::tk::App& app, int ms) {
  for (int spent = 0; spent < ms; spent += 50) app.process_events_for(50);
}

// Three nests of four sheets each, the first the current best, as the live results show them.
void show_result(ViewerWindow& w) {
  std::vector<LiveHistoryItem> items;
  std::shared_ptr<LiveGenomeEvaluation> best;
  const size_t parts = std::min<size_t>(w.parts().size(), 3);
  for (int revision = 1; revision <= 3; ++revision) {
    json sheets = json::array();
    for (int s = 0; s < 4; ++s) {
      json placements = json::array();
      for (size_t i = 0; i < parts; ++i)
        placements.push_back({{"shape_id", w.parts()[i].id},
                              {"dx", 310.0 + 120.0 * static_cast<double>(i)},
                              {"dy", 30.0 + 20.0 * s},
                              {"rotation", 0}});
      sheets.push_back(
          {{"sheet_number", s + 1}, {"used_width", 300}, {"used_height", 120}, {"placements", placements}});
    }
    auto e = w.live_snapshot_factory->build_evaluation(json{{"revision", revision}, {"sheets", sheets}},
                                                       static_cast<double>(revision));
    if (!best) best = e;
    items.push_back({1, e});
  }
  w.model->update_live_records(items, best);
  w.refresh_all_views();
}

// Where the window manager put it: wm geometry can still hold the asked-for position.
std::string geometry_of(movra::tk::App& app, const std::string& window) {
  auto n = [&](const char* what) { return app.call({"winfo", what, window}); };
  return n("width") + "x" + n("height") + "+" + n("rootx") + "+" + n("rooty");
}

int take_screenshots(int width, int height, const fs::path& out) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  movra::test::PrivateDesktop desktop(/*with_wm=*/true, width, height);
  movra::test::TempDir tmp;
  movra::test::ScopedEnv data_home("XDG_DATA_HOME", tmp.path().string());
  std::ofstream(tmp.path() / "job.svg", std::ios::binary) << kJob;
  ViewerWindowOptions o;
  o.svg_file = (tmp.path() / "job.svg").string();
  o.output_directory = (tmp.path() / "session-out").string();
  o.remote_session = json::object();
  o.controller_factory = [](ViewerWindow&, const json&) { return std::make_unique<PendingRemoteController>(); };
  auto* w = new ViewerWindow(movra::geometry::build_settings(json{{"enable_part_in_part", false}}), o);
  movra::tk::App& app = *w->app;
  settle(app, 500);
  show_result(*w);
  settle(app, 1500);
  bool ok = movra::test::shoot_screen(desktop.display(), out / ("viewer_" + size + ".png"));
  std::printf("%s: viewer %s, %zu parts\n", size.c_str(), geometry_of(app, w->root.path()).c_str(), w->parts().size());

  // The review runs modally: a timer shoots it once it is up and closes it as Cancel does.
  bool review_seen = false;
  app.after(1500, [&] {
    for (const std::string& child : app.call_list({"winfo", "children", "."})) {
      if (child == w->root.path() || app.call({"winfo", "class", child}) != "Toplevel") continue;
      if (!app.call_bool({"winfo", "viewable", child})) continue;
      review_seen = true;
      ok = movra::test::shoot_screen(desktop.display(), out / ("hole_review_" + size + ".png")) && ok;
      std::printf("%s: hole review %s \"%s\", stacking bottom to top: %s\n", size.c_str(),
                  geometry_of(app, child).c_str(), app.call({"wm", "title", child}).c_str(),
                  app.call({"wm", "stackorder", "."}).c_str());
      app.call({"destroy", child});
      return;
    }
  });
  (void)w->review_holes(true);
  if (!review_seen) std::fprintf(stderr, "the hole review did not open\n");
  std::fflush(stdout);
  return ok && review_seen ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { movra::test::screenshot_main(argc, argv, take_screenshots); }
