// The main window's columns under openbox on a screen of the program's own (MOVRA_TEST_SCREEN, WIDTHxHEIGHT;
// CTest runs it at 1920 x 1080 and at 1200 x 750): choosing an SVG, a PNG or a JPEG row leaves the column edges
// and the Qty field where they were, and the row's quote line and the queue's price show whole in the panel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "client/convert/queue_price.hpp"
#include "client/preview/preview_canvases.hpp"
#include "client/shell/main_window.hpp"
#include "window_test_env.hpp"

// Last: Xlib's macros (None, Success) would break the headers above.
#include "../../platform/private_desktop.hpp"

using namespace movra::client;
using movra::tk::Widget;

namespace {

std::pair<int, int> screen_size() {
  const char* text = std::getenv("MOVRA_TEST_SCREEN");
  const std::string s = text ? text : "1920x1080";
  const auto x = s.find('x');
  return {std::stoi(s.substr(0, x)), std::stoi(s.substr(x + 1))};
}

// Where the middle column ends, the right one starts and ends, and the Qty field starts, on the screen.
struct Edges {
  int mid_right, right_left, right_right, qty_x;
  bool operator==(const Edges&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Edges& e) {
  return o << "mid ends " << e.mid_right << ", right " << e.right_left << "-" << e.right_right << ", Qty at x "
           << e.qty_x;
}

// Inside `outer` on the screen, and given at least the size it asks for.
void expect_whole_inside(const Widget& x, const Widget& outer) {
  const std::string what = x.path() + " \"" + x.call({"cget", "-text"}) + "\"";
  EXPECT_GE(x.winfo_width(), x.winfo_reqwidth()) << what;
  EXPECT_GE(x.winfo_rootx(), outer.winfo_rootx()) << what;
  EXPECT_LE(x.winfo_rootx() + x.winfo_width(), outer.winfo_rootx() + outer.winfo_width()) << what;
}

TEST(MainWindowColumns, StayPutWhicheverRowIsChosen) {
  const int screen_w = screen_size().first, screen_h = screen_size().second;
  movra::test::PrivateDesktop desktop(/*with_wm=*/true, screen_w, screen_h);
  movra_test::WindowWorld world("movra-shell-columns");
  movra_test::open_offline_main_window(world);
  movra::tk::App& app = *world.app;
  ClientUI& ui = *world.ui;
  auto& w = ui.widgets();
  // Maximised, as a user works with it.
  app.call({"wm", "attributes", w.root.path(), "-zoomed", 1});
  ASSERT_TRUE(movra_test::pump_until(
      app, [&] { return w.root.winfo_width() > screen_w - 40; }, 60000));

  const auto dir = world.dir.path();
  const std::string svg = (dir / "plate.svg").string(), png = (dir / "photo.png").string(),
                    jpeg = (dir / "photo.jpg").string();
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg' width='100mm' height='70mm' viewBox='0 0 100 70'>"
                        "<rect x='0' y='0' width='100' height='70'/></svg>";
  cv::Mat picture(600, 800, CV_8UC3, cv::Scalar(200, 120, 40));
  ASSERT_TRUE(cv::imwrite(png, picture));
  ASSERT_TRUE(cv::imwrite(jpeg, picture));
  auto edges = [&] {
    return Edges{w.frame_mid.winfo_rootx() + w.frame_mid.winfo_width(), w.frame_right.winfo_rootx(),
                 w.frame_right.winfo_rootx() + w.frame_right.winfo_width(), w.entry_qty.winfo_rootx()};
  };
  movra_test::set_queue_rows(ui, {svg, png, jpeg});
  // The edges with the rows queued but none chosen yet, the queue's price at its start, once the columns fill the main
  // area.
  auto fitted = [&] {
    app.update();
    return w.frame_left.winfo_width() + 10 + w.frame_mid.winfo_width() + 10 + w.frame_right.winfo_width() ==
           w.main_frame.winfo_width();
  };
  ASSERT_TRUE(movra_test::pump_until(app, fitted, 60000));
  std::vector<Edges> seen{edges()};

  std::vector<int> qty_y;
  for (int row : {0, 1, 2, 0}) {
    SCOPED_TRACE("row " + std::to_string(row));
    movra_test::select_queue_rows({row});
    // The row's quote line is its own once the preview has taken the row.
    const std::string path = ui.state().selected_files[static_cast<std::size_t>(row)];
    ASSERT_TRUE(movra_test::pump_until(
        app,
        [&] {
          const auto shown = displayed_row(ui);
          return shown && shown->path == path &&
                 (row != 0 || w.lbl_quote_result.cget("text").find(NO_VECTOR_PREVIEW_REASON) != std::string::npos);
        },
        60000))
        << w.lbl_quote_result.cget("text");
    app.update();  // the columns are fitted when idle
    seen.push_back(edges());
    qty_y.push_back(w.entry_qty.winfo_rooty());
    expect_whole_inside(Widget(app, w.lbl_quote_result.path()), w.frame_pricing);
    expect_whole_inside(Widget(app, w.lbl_queue_quote.path()), w.frame_pricing);
    expect_whole_inside(Widget(app, w.lbl_vector_hint.path()), w.frame_right);
    EXPECT_LE(w.frame_pricing.winfo_rootx() + w.frame_pricing.winfo_width(),
              w.frame_right.winfo_rootx() + w.frame_right.winfo_width());
  }
  for (const Edges& e : seen) EXPECT_EQ(e, seen.front()) << "with no row chosen: " << seen.front();
  // The panel is as tall as its wrapped lines: rows whose lines are alike keep the Qty field's height too.
  for (int y : qty_y) EXPECT_EQ(y, qty_y.front());
}

}  // namespace
