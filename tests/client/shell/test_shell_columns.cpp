// The main window's columns under openbox on a screen of the program's own (MOVRA_TEST_SCREEN, WIDTHxHEIGHT;
// CTest runs it at 1920 x 1080 and at 1200 x 750): choosing an SVG, a PNG or a JPEG row leaves the column edges
// and the Qty field where they were, framed and maximised, and the row's quote line and the queue's price show
// whole in the panel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "client/filestate/file_view_state.hpp"
#include "client/queue/queue_price.hpp"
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

// What the window manager has made of the toplevel: its state, its frame's extents and the size the X server
// gives the window it manages (Tk's wrapper, the parent of the toplevel's own window).
struct Managed {
  bool maximised = false;
  long left = 0, right = 0, top = 0, bottom = 0;
  int width = 0, height = 0;
};

Managed managed(movra::tk::App& app, const std::string& toplevel) {
  Managed m;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return m;
  Window own = std::stoul(app.call({"winfo", "id", toplevel}), nullptr, 0), root = 0, wrapper = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, own, &root, &wrapper, &children, &n)) {
    if (children) XFree(children);
    auto property = [&](const char* name, Atom type, auto&& each) {
      Atom t = 0;
      int fmt = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, wrapper, XInternAtom(d, name, False), 0, 64, False, type, &t, &fmt, &count, &after,
                             &data) == Success &&
          data && fmt == 32)
        each(reinterpret_cast<long*>(data), count);
      if (data) XFree(data);
    };
    property("_NET_WM_STATE", XA_ATOM, [&](long* atoms, unsigned long count) {
      int both = 0;
      for (unsigned long i = 0; i < count; ++i)
        both += static_cast<Atom>(atoms[i]) == XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False) ||
                static_cast<Atom>(atoms[i]) == XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
      m.maximised = both == 2;
    });
    property("_NET_FRAME_EXTENTS", XA_CARDINAL, [&](long* e, unsigned long count) {
      if (count == 4) m.left = e[0], m.right = e[1], m.top = e[2], m.bottom = e[3];
    });
    Window r = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (XGetGeometry(d, wrapper, &r, &x, &y, &w, &h, &border, &depth))
      m.width = static_cast<int>(w), m.height = static_cast<int>(h);
  }
  XCloseDisplay(d);
  return m;
}

// Framed as it opens (1198 x 725 at 1200 x 750, 1200 x 750 at 1920 x 1080), then maximised, as a user works with
// it. An SVG row that cannot be priced says why on its quote line, a raster row with vectors shows its price:
// the longer line wraps where the shorter does not.
TEST(MainWindowColumns, StayPutWhicheverRowIsChosen) {
  const int screen_w = screen_size().first, screen_h = screen_size().second;
  movra::test::PrivateDesktop desktop(/*with_wm=*/true, screen_w, screen_h);
  movra_test::WindowWorld world("movra-shell-columns");
  movra_test::open_offline_main_window(world);
  movra::tk::App& app = *world.app;
  ClientUI& ui = *world.ui;
  auto& w = ui.widgets();

  const auto dir = world.dir.path();
  const std::string svg = (dir / "plate.svg").string(), png = (dir / "photo.png").string(),
                    jpeg = (dir / "photo.jpg").string();
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg' width='100mm' height='70mm' viewBox='0 0 100 70'>"
                        "<rect x='0' y='0' width='100' height='70'/></svg>";
  cv::Mat picture(600, 800, CV_8UC3, cv::Scalar(200, 120, 40));
  ASSERT_TRUE(cv::imwrite(png, picture));
  ASSERT_TRUE(cv::imwrite(jpeg, picture));
  // The raster rows' traced outlines, as the service would have sent them: their quote line is a price.
  for (const std::string& raster : {png, jpeg})
    get_file_state(raster)->update([](FileViewFields& f) {
      f.vec_data = std::make_shared<const nlohmann::json>(nlohmann::json{
          {"vectors", nlohmann::json::parse("[[[0,0],[1,0],[1,1],[0,1],[0,0]]]")}, {"aspect_ratio", 4.0 / 3.0}});
    });
  auto edges = [&] {
    return Edges{w.frame_mid.winfo_rootx() + w.frame_mid.winfo_width(), w.frame_right.winfo_rootx(),
                 w.frame_right.winfo_rootx() + w.frame_right.winfo_width(), w.entry_qty.winfo_rootx()};
  };
  movra_test::set_queue_rows(ui, {svg, png, jpeg});

  for (const bool maximised : {false, true}) {
    SCOPED_TRACE(maximised ? "maximised" : "framed");
    // The columns are measured once the window manager has framed or maximised the window and Tk has taken
    // its last size.
    if (maximised) app.call({"wm", "attributes", w.root.path(), "-zoomed", 1});
    ASSERT_TRUE(movra_test::pump_until(
        app,
        [&] {
          const Managed m = managed(app, w.root.path());
          const bool sized = maximised
                                 ? m.width + m.left + m.right == screen_w && m.height + m.top + m.bottom == screen_h
                                 : m.top > 0 && m.width > 1;
          return m.maximised == maximised && sized && w.root.winfo_width() == m.width &&
                 w.root.winfo_height() == m.height;
        },
        60000));
    // The edges with no row chosen, once the columns fill the main area.
    movra_test::select_queue_rows({});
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
            const std::string line = w.lbl_quote_result.cget("text");
            const bool reason = line.find(NO_VECTOR_PREVIEW_REASON) != std::string::npos;
            return shown && shown->path == path &&
                   (row == 0 ? reason : !reason && line.find("PRICE: \u20B9") != std::string::npos);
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
    // The fields keep their height whichever row's line is shown under them.
    for (int y : qty_y) EXPECT_EQ(y, qty_y.front()) << "the SVG row's Qty field at y " << qty_y.front();
  }
}

}  // namespace
