// The viewer's window under openbox on a screen of the program's own (MOVRA_TEST_SCREEN, WIDTHxHEIGHT; CTest
// runs it at 1920 x 1080 and at 1200 x 750): the whole 600 x 400 sheet shows inside the preview after Fit and
// after every resize, on the screen as well as in the canvas's items, with the waiting line off its outline; a
// second viewer opens offset from the first.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <fstream>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>

#include "geometry/nesting_settings.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/viewer_window.hpp"
// Xlib's macros last: they clash with names in the headers above.
#include "../platform/private_desktop.hpp"

using namespace movra::viewer;
using nlohmann::json;

namespace {

std::pair<int, int> screen_size() {
  const char* text = std::getenv("MOVRA_TEST_SCREEN");
  std::string s = text ? text : "1920x1080";
  const auto x = s.find('x');
  return {std::stoi(s.substr(0, x)), std::stoi(s.substr(x + 1))};
}

movra::test::PrivateDesktop* desktop = nullptr;

// Runs Tk's events until cond holds or ms have passed; the last answer of cond.
bool pump_until(movra::tk::App& app, const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    app.process_events_for(20);
  }
  return cond();
}

// Started before the Tk app, so the window lives under the window manager.
class OwnDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("MOVRA_TEST_VIEWER_PLACE")) return;  // the other process of a test: on its parent's desktop
    const auto [width, height] = screen_size();
    desktop = new movra::test::PrivateDesktop(/*with_wm=*/true, width, height);
  }
  void TearDown() override {
    delete desktop;
    desktop = nullptr;
  }
};
const auto* const own_desktop = ::testing::AddGlobalTestEnvironment(new OwnDesktop);

// A 600 x 400 sheet and three parts.
const char* const kJob =
    "<svg xmlns='http://www.w3.org/2000/svg' width='700mm' height='500mm' viewBox='0 0 700 500'>"
    "<rect id='a' x='0' y='0' width='40' height='20'/>"
    "<rect id='b' x='50' y='0' width='30' height='30'/>"
    "<rect id='c' x='90' y='0' width='10' height='50'/>"
    "<rect id='sheet' x='50' y='60' width='600' height='400'/>"
    "</svg>";

struct Rect {
  double left, top, right, bottom;
};

class ViewerDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new movra::test::TempDir();
    env = new movra::test::ScopedEnv("XDG_DATA_HOME", tmp->path().string());
    std::ofstream(tmp->path() / "job.svg", std::ios::binary) << kJob;
    ViewerWindowOptions o;
    o.svg_file = (tmp->path() / "job.svg").string();
    o.output_directory = (tmp->path() / "out").string();
    o.remote_session = json::object();
    o.controller_factory = [](ViewerWindow&, const json&) { return std::make_unique<PendingRemoteController>(); };
    w = new ViewerWindow(movra::geometry::build_settings(json{{"enable_part_in_part", false}}), o);
    pump_until(
        app(), [] { return w->root.winfo_ismapped(); }, 60000);
    settle();
    opened_at = {w->root.winfo_rootx(), w->root.winfo_rooty()};
  }
  static void TearDownTestSuite() {
    delete w;
    delete env;
    delete tmp;
  }
  static movra::tk::App& app() { return *w->app; }
  static void settle() {
    for (int i = 0; i < 5; ++i) app().process_events_for(40);
  }
  // The sheet's outline, the first item the preview draws, in canvas pixels.
  static Rect sheet_outline() {
    const std::string canvas = w->preview_canvas.path();
    const std::string first = app().call({canvas, "find", "all"});
    const std::string id = first.substr(0, first.find(' '));
    std::istringstream coords(app().call({canvas, "coords", id}));
    Rect r{1e9, 1e9, -1e9, -1e9};
    double x = 0, y = 0;
    while (coords >> x >> y) {
      r.left = std::min(r.left, x);
      r.right = std::max(r.right, x);
      r.top = std::min(r.top, y);
      r.bottom = std::max(r.bottom, y);
    }
    return r;
  }
  // The outline lies inside the canvas as it is on the screen, with the sheet's proportions.
  static void expect_sheet_inside(const char* when) {
    SCOPED_TRACE(when);
    const int width = w->preview_canvas.winfo_width(), height = w->preview_canvas.winfo_height();
    const Rect r = sheet_outline();
    EXPECT_GE(r.left, 0.0);
    EXPECT_GE(r.top, 0.0);
    EXPECT_LE(r.right, width);
    EXPECT_LE(r.bottom, height);
    EXPECT_NEAR((r.right - r.left) / (r.bottom - r.top), 1.5, 0.02);
    // Fitted: the sheet fills the canvas on one axis up to a margin, however small the preview is left.
    EXPECT_TRUE(r.right - r.left >= 0.85 * width || r.bottom - r.top >= 0.85 * height)
        << "canvas " << width << " x " << height << ", sheet " << r.right - r.left << " x " << r.bottom - r.top;
    // With no result yet, the waiting line lies inside the canvas and off the sheet's outline.
    const std::string canvas = w->preview_canvas.path();
    std::istringstream texts(app().call({canvas, "find", "withtag", "all"}));
    int found = 0;
    for (std::string id; texts >> id;) {
      if (app().call({canvas, "type", id}) != "text") continue;
      ++found;
      std::istringstream box(app().call({canvas, "bbox", id}));
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      box >> x0 >> y0 >> x1 >> y1;
      EXPECT_GE(y0, 0.0);
      EXPECT_LE(y1, height);
      const bool crosses_outline = x0 < r.right + 1 && x1 > r.left - 1 && y0 < r.bottom + 1 && y1 > r.top - 1 &&
                                   !(x0 > r.left + 1 && x1 < r.right - 1 && y0 > r.top + 1 && y1 < r.bottom - 1);
      EXPECT_FALSE(crosses_outline) << "text " << x0 << "," << y0 << "-" << x1 << "," << y1 << ", sheet " << r.left
                                    << "," << r.top << "-" << r.right << "," << r.bottom;
    }
    EXPECT_EQ(found, 1);
  }
  // A picture of the screen: the outline's colour shows on each of its four sides inside the canvas.
  static void expect_outline_on_screen(const char* when) {
    SCOPED_TRACE(when);
    const auto shot = tmp->path() / "screen.png";
    const auto r =
        movra::test::run_program({"import", "-display", desktop->display(), "-window", "root", shot.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const cv::Mat image = cv::imread(shot.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    const int cx = w->preview_canvas.winfo_rootx(), cy = w->preview_canvas.winfo_rooty();
    const int cw = w->preview_canvas.winfo_width(), ch = w->preview_canvas.winfo_height();
    const Rect o = sheet_outline();
    auto green_near = [&](double x, double y) {
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int px = static_cast<int>(x) + dx, py = static_cast<int>(y) + dy;
          if (px < 0 || py < 0 || px >= cw || py >= ch) continue;
          const cv::Vec3b bgr = image.at<cv::Vec3b>(cy + py, cx + px);
          if (bgr[1] > 200 && bgr[2] < 60) return true;
        }
      return false;
    };
    const double mid_x = (o.left + o.right) / 2, mid_y = (o.top + o.bottom) / 2;
    EXPECT_TRUE(green_near(mid_x, o.top)) << "top side";
    EXPECT_TRUE(green_near(mid_x, o.bottom)) << "bottom side";
    EXPECT_TRUE(green_near(o.left, mid_y)) << "left side";
    EXPECT_TRUE(green_near(o.right, mid_y)) << "right side";
  }
  // The first widget under `path` whose -text is `text`, or "".
  static std::string find_by_text(const std::string& path, const std::string& text) {
    try {
      if (app().call({path, "cget", "-text"}) == text) return path;
    } catch (const movra::tk::TkError&) {
      // no -text
    }
    std::istringstream kids(app().call({"winfo", "children", path}));
    for (std::string kid; kids >> kid;)
      if (std::string found = find_by_text(kid, text); !found.empty()) return found;
    return {};
  }
  static void resize_to(int width, int height) {
    app().call({"wm", "geometry", w->root.path(), std::to_string(width) + "x" + std::to_string(height)});
    ASSERT_TRUE(pump_until(
        app(), [&] { return w->root.winfo_width() == width && w->root.winfo_height() == height; }, 60000));
    settle();
  }

  static inline movra::test::TempDir* tmp = nullptr;
  static inline movra::test::ScopedEnv* env = nullptr;
  static inline ViewerWindow* w = nullptr;
  static inline std::pair<int, int> opened_at;  // where the window manager showed the first viewer
};

TEST_F(ViewerDesktop, WholeSheetInsideThePreviewAfterFitAndEveryResize) {
  ASSERT_TRUE(pump_until(
      app(), [] { return w->preview_canvas.winfo_ismapped(); }, 60000));
  settle();
  expect_sheet_inside("as opened");
  const std::string fit = find_by_text(w->root.path(), "Fit");
  ASSERT_FALSE(fit.empty());
  app().call({fit, "invoke"});
  settle();
  expect_sheet_inside("after Fit");
  expect_outline_on_screen("after Fit");
  const auto [screen_width, screen_height] = screen_size();
  const int start_width = w->root.winfo_width(), start_height = w->root.winfo_height();
  // Shorter, then wider and shorter still, then back: the sheet is fitted again each time. On the small
  // screen the window opens at its smallest; the user's own smaller size is let through here.
  app().call({"wm", "minsize", w->root.path(), 300, 300});
  resize_to(start_width, std::max(400, start_height - 150));
  expect_sheet_inside("shorter");
  resize_to(std::min(screen_width - 20, start_width + 100), std::max(380, start_height - 200));
  expect_sheet_inside("wider and shorter");
  resize_to(start_width, start_height);
  expect_sheet_inside("back");
  expect_outline_on_screen("back");
}

}  // namespace

namespace {

// A second viewer of the same process opens down and right of the first, both on the screen, so both show.
TEST_F(ViewerDesktop, ASecondViewerOpensOffsetFromTheFirst) {
  const auto [first_x, first_y] = opened_at;
  ViewerWindowOptions o;
  o.app = w->app;
  o.svg_file = (tmp->path() / "job.svg").string();
  o.output_directory = (tmp->path() / "out2").string();
  o.remote_session = json::object();
  o.controller_factory = [](ViewerWindow&, const json&) { return std::make_unique<PendingRemoteController>(); };
  auto second =
      std::make_unique<ViewerWindow>(movra::geometry::build_settings(json{{"enable_part_in_part", false}}), o);
  ASSERT_TRUE(pump_until(
      app(), [&] { return second->root.winfo_ismapped(); }, 60000));
  settle();
  EXPECT_GE(second->root.winfo_rootx(), first_x + 20);
  EXPECT_GE(second->root.winfo_rooty(), first_y + 20);
  const auto [screen_width, screen_height] = screen_size();
  EXPECT_LE(second->root.winfo_rootx() + second->root.winfo_width(), screen_width);
  EXPECT_LE(second->root.winfo_rooty() + second->root.winfo_height(), screen_height);
  second->destroy_root();
  second.reset();
  settle();
}

}  // namespace

namespace {

// Run only as the other process of the next test: writes where its viewer opened.
TEST_F(ViewerDesktop, WritesWhereItOpened) {
  const char* file = std::getenv("MOVRA_TEST_VIEWER_PLACE");
  if (!file) GTEST_SKIP() << "the other process of a test";
  std::ofstream(file) << opened_at.first << " " << opened_at.second << "\n";
}

// Each job's viewer is a process of its own: one opened while another process's shows steps off it too.
TEST_F(ViewerDesktop, AViewerOfAnotherProcessOpensOffsetFromOneShown) {
  if (std::getenv("MOVRA_TEST_VIEWER_PLACE")) GTEST_SKIP() << "the other process";
  const auto [first_x, first_y] = opened_at;
  const std::string place = (tmp->path() / "place.txt").string();
  movra::test::ProgramOptions o;
  o.set_env["MOVRA_TEST_VIEWER_PLACE"] = place;
  const auto r = movra::test::run_program(
      {"/proc/self/exe", "--gtest_filter=ViewerDesktop.WritesWhereItOpened", "--gtest_brief=1"}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::ifstream in(place);
  int x = -1, y = -1;
  ASSERT_TRUE(in >> x >> y) << r.out;
  EXPECT_GE(x, first_x + 20);
  EXPECT_GE(y, first_y + 20);
}

}  // namespace
