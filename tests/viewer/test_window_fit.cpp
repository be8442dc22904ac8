// The viewer's window as the product makes it (its own Tk, its own theme) on the screen it is given: it fits
// that screen with its history column and five action buttons whole, the Best Nests column keeps its width
// with a result shown and its cards' title and usage never overlap, and the export chooser opens dark in the
// session's output folder. Every control of the left column, the zoom bar, the sheets' caption and thumbnails
// show whole where a user can reach them. CTest runs this program at 1920 x 1080 and again at 1200 x 750.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "geometry/nesting_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/viewer_window.hpp"
#include "window_fixture.hpp"

using namespace movra::viewer;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const kJob = movra::viewer::testing::kOffsetSheetJob;

struct Box {
  int x, y, width, height;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool contains(const Box& o) const { return o.x >= x && o.y >= y && o.right() <= right() && o.bottom() <= bottom(); }
  bool overlaps(const Box& o) const { return o.x < right() && x < o.right() && o.y < bottom() && y < o.bottom(); }
};

// One window for the whole program: like the viewer process, it makes the process's one Tk app.
class WindowFit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new movra::test::TempDir();
    env = new movra::test::ScopedEnv("XDG_DATA_HOME", tmp->path().string());
    std::ofstream(tmp->path() / "job.svg", std::ios::binary) << kJob;
    ViewerWindowOptions o;
    o.svg_file = (tmp->path() / "job.svg").string();
    o.output_directory = (tmp->path() / "session-out").string();
    o.remote_session = json::object();
    o.controller_factory = [](ViewerWindow&, const json&) { return std::make_unique<PendingRemoteController>(); };
    w = new ViewerWindow(movra::geometry::build_settings(json{{"enable_part_in_part", false}}), o);
    settle();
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
  static int screen_width() { return std::stoi(app().call({"winfo", "screenwidth", w->root.path()})); }
  static int screen_height() { return std::stoi(app().call({"winfo", "screenheight", w->root.path()})); }
  static Box on_screen(const movra::tk::Widget& widget) {
    return {widget.winfo_rootx(), widget.winfo_rooty(), widget.winfo_width(), widget.winfo_height()};
  }
  static Box in_parent(const movra::tk::Widget& widget) {
    return {widget.winfo_x(), widget.winfo_y(), widget.winfo_width(), widget.winfo_height()};
  }
  // A result of three nests of six sheets each, the first the current best.
  static void show_result() {
    std::vector<LiveHistoryItem> items;
    std::shared_ptr<LiveGenomeEvaluation> best;
    for (int revision = 1; revision <= 3; ++revision) {
      json sheets = json::array();
      for (int s = 0; s < 6; ++s) {
        json placements = json::array();
        for (int i = 0; i < 3; ++i)
          placements.push_back({{"shape_id", w->parts()[static_cast<size_t>(i)].id},
                                {"dx", 310.0 + 55.0 * i},
                                {"dy", 30.0 + 10.0 * i},
                                {"rotation", 0}});
        sheets.push_back(
            {{"sheet_number", s + 1}, {"used_width", 100}, {"used_height", 50}, {"placements", placements}});
      }
      auto e = w->live_snapshot_factory->build_evaluation(json{{"revision", revision}, {"sheets", sheets}},
                                                          static_cast<double>(revision));
      if (!best) best = e;
      items.push_back({1, e});
    }
    w->model->update_live_records(items, best);
    w->refresh_all_views();
    settle();
  }
  // The window and the parts a user needs on this screen: inside it and at least the size they ask for.
  static void expect_whole_on_screen(const char* state) {
    SCOPED_TRACE(state);
    const int sw = screen_width(), sh = screen_height();
    const Box window = on_screen(w->root);
    EXPECT_LE(window.width, sw);
    EXPECT_LE(window.height, sh);
    EXPECT_GE(window.x, 0);
    EXPECT_GE(window.y, 0);
    EXPECT_LE(window.right(), sw);
    EXPECT_LE(window.bottom(), sh);
    const movra::tk::Widget* buttons[] = {&w->export_sheet_button, &w->export_all_button, &w->open_output_button,
                                          &w->restart_button, &w->review_holes_button};
    int last_right = 0;
    for (const movra::tk::Widget* b : buttons) {
      SCOPED_TRACE(b->cget("-text"));
      const Box box = on_screen(*b);
      EXPECT_TRUE(b->winfo_ismapped());
      EXPECT_GE(box.x, last_right);
      EXPECT_LE(box.right(), std::min(window.right(), sw));
      EXPECT_LE(box.bottom(), std::min(window.bottom(), sh));
      EXPECT_GE(box.width, b->winfo_reqwidth());
      EXPECT_GE(box.height, b->winfo_reqheight());
      last_right = box.right();
    }
    const Box history = on_screen(w->history_panel);
    EXPECT_EQ(history.width, HISTORY_PANEL_WIDTH);
    EXPECT_LE(history.right(), std::min(window.right(), sw));
    EXPECT_GT(history.height, 200);
    EXPECT_LE(history.bottom(), sh);
  }

  static Box on_screen(const std::string& path) {
    const auto number = [&](const char* what) { return std::stoi(app().call({"winfo", what, path})); };
    return {number("rootx"), number("rooty"), number("width"), number("height")};
  }
  static std::string parent_of(const std::string& path) { return app().call({"winfo", "parent", path}); }
  // The first widget under `path` whose text begins with `text`.
  static std::string find_by_text(const std::string& path, const std::string& text) {
    for (const std::string& child : app().call_list({"winfo", "children", path})) {
      const std::string shown = find_text(child);
      if (shown.rfind(text, 0) == 0) return child;
      if (std::string found = find_by_text(child, text); !found.empty()) return found;
    }
    return {};
  }
  // A control is whole and reachable: after scrolling every scrolling canvas it sits in to its end (as the
  // scroll bar would), it is mapped, as large as it asks, inside the window and inside every widget it sits
  // in (what its canvases show), and none of its shown siblings covers any of it.
  static void expect_reachable(const std::string& path) {
    SCOPED_TRACE(path + " \"" + find_text(path) + "\"");
    ASSERT_FALSE(path.empty());
    for (std::string up = parent_of(path); !up.empty(); up = parent_of(up))
      if (app().call({"winfo", "class", up}) == "Canvas" && !app().call({up, "cget", "-yscrollcommand"}).empty())
        app().call({up, "yview", "moveto", "1"});
    settle();
    ASSERT_TRUE(app().call_bool({"winfo", "ismapped", path}));
    const Box box = on_screen(path);
    EXPECT_GE(box.width, std::stoi(app().call({"winfo", "reqwidth", path})));
    EXPECT_GE(box.height, std::stoi(app().call({"winfo", "reqheight", path})));
    EXPECT_TRUE(on_screen(w->root).contains(box));
    for (std::string up = parent_of(path); !up.empty() && up != w->root.path(); up = parent_of(up)) {
      EXPECT_TRUE(on_screen(up).contains(box)) << "outside " << up;
    }
    for (const std::string& sibling : app().call_list({"winfo", "children", parent_of(path)})) {
      if (sibling != path && app().call_bool({"winfo", "ismapped", sibling})) {
        EXPECT_FALSE(on_screen(sibling).overlaps(box)) << "under " << sibling;
      }
    }
  }
  static std::string find_text(const std::string& path) {
    if (path.empty() || app().call({"catch", path + " cget -text", "::fit_text"}) != "0") return {};
    return app().call({"set", "::fit_text"});
  }

  static movra::test::TempDir* tmp;
  static movra::test::ScopedEnv* env;
  static ViewerWindow* w;
};

movra::test::TempDir* WindowFit::tmp = nullptr;
movra::test::ScopedEnv* WindowFit::env = nullptr;
ViewerWindow* WindowFit::w = nullptr;

}  // namespace

TEST_F(WindowFit, TheWindowFitsItsScreenWithItsHistoryColumnAndButtonsWhole) {
  const int sw = screen_width(), sh = screen_height();
  // Its own size where that fits, else the screen's less the window manager's room.
  EXPECT_EQ(w->root.winfo_width(), std::min(WINDOW_WIDTH, sw - SCREEN_MARGIN_X));
  EXPECT_EQ(w->root.winfo_height(), std::min(WINDOW_HEIGHT, sh - SCREEN_MARGIN_Y));
  expect_whole_on_screen("waiting");
  show_result();
  expect_whole_on_screen("with a result");
}

TEST_F(WindowFit, BestNestsKeepsItsWidthAndCardTitlesNeverOverlapTheirUsage) {
  w->model->clear();
  w->refresh_all_views();
  settle();
  const int waiting = w->history_panel.winfo_width();
  EXPECT_EQ(waiting, HISTORY_PANEL_WIDTH);
  show_result();
  EXPECT_EQ(w->history_panel.winfo_width(), waiting);
  ASSERT_EQ(w->_live_history_card_refs.size(), 3u);
  bool best_seen = false;
  for (const auto& [key, card] : w->_live_history_card_refs) {
    const std::string usage = card.usage.cget("-text");
    SCOPED_TRACE(usage);
    best_seen |= usage.rfind("CURRENT BEST", 0) == 0;
    const Box title = in_parent(card.title), value = in_parent(card.usage);
    // Side by side in one row: the title ends before the usage begins, and each shows its whole text.
    EXPECT_LE(title.right(), value.x);
    EXPECT_GE(value.width, card.usage.winfo_reqwidth());
    EXPECT_GE(title.width, card.title.winfo_reqwidth());
    EXPECT_GE(title.height, card.title.winfo_reqheight());
    EXPECT_LE(value.right(),
              std::stoi(app().call({"winfo", "width", app().call({"winfo", "parent", card.title.path()})})));
  }
  EXPECT_TRUE(best_seen);
  // The panel's subtitle shows whole (wrapped, never cut at both sides).
  for (const std::string& child : app().call_list({"winfo", "children", w->history_panel.path()})) {
    if (app().call({"winfo", "class", child}) != "Label") continue;
    EXPECT_GE(std::stoi(app().call({"winfo", "width", child})), std::stoi(app().call({"winfo", "reqwidth", child})))
        << app().call({child, "cget", "-text"});
  }
}

TEST_F(WindowFit, EveryControlShowsWholeWhereAUserCanReachIt) {
  show_result();
  ASSERT_NE(find_text(w->selected_nest_label.path()).find("CURRENT BEST"), std::string::npos);
  const std::string root = w->root.path();
  const std::string fit = find_by_text(root, "Fit");
  std::vector<std::string> controls = {w->part_in_part_checkbox.path(),
                                       w->common_line_checkbox.path(),
                                       w->selected_nest_label.path(),
                                       find_by_text(root, "−"),
                                       find_by_text(root, "+"),
                                       fit,
                                       find_by_text(root, "Reset on sheet"),
                                       w->show_current_best_button.path(),
                                       find_by_text(root, "Sheets in Selected Nest"),
                                       w->previous_button.path(),
                                       w->next_button.path()};
  // The zoom bar's percentage (its text is a variable's).
  for (const std::string& child : app().call_list({"winfo", "children", parent_of(fit)}))
    if (app().call({"winfo", "class", child}) == "Label") controls.push_back(child);
  ASSERT_EQ(controls.size(), 12u);
  for (const std::string& control : controls) expect_reachable(control);
  // The first thumbnail and its label show whole in the strip.
  ASSERT_FALSE(w->sheet_thumbnail_widgets.empty());
  const std::string thumbnail = w->sheet_thumbnail_widgets.front().path();
  expect_reachable(thumbnail);
  const std::string label = find_by_text(thumbnail, "Sheet 1\nUsage");
  expect_reachable(label);
  // The sheet tabs' scroll bar shows only while the tabs do not fit.
  ASSERT_FALSE(w->sheet_tab_buttons.empty());
  const std::string tabs = parent_of(w->sheet_tab_buttons.front().path());
  const std::string tab_canvas = parent_of(tabs);
  const bool overflowing =
      std::stoi(app().call({"winfo", "reqwidth", tabs})) > std::stoi(app().call({"winfo", "width", tab_canvas}));
  int bars = 0;
  for (const std::string& child : app().call_list({"winfo", "children", parent_of(tab_canvas)}))
    if (app().call({"winfo", "class", child}) == "TScrollbar") {
      ++bars;
      EXPECT_EQ(app().call_bool({"winfo", "ismapped", child}), overflowing);
    }
  EXPECT_EQ(bars, 1);
}

TEST_F(WindowFit, TheExportChooserOpensDarkInTheSessionsOutputFolder) {
  show_result();
  ASSERT_TRUE(w->model->selected_result());
  struct Seen {
    bool shown = false;
    std::string folder, toplevel_bg, frame_bg, field_bg;
  };
  auto seen = std::make_shared<Seen>();
  auto poll = std::make_shared<std::function<void(int)>>();
  movra::tk::App& a = app();
  *poll = [&a, seen, poll](int tries) {
    const std::string dialog = ".__tk_filedialog";
    if (a.call_bool({"winfo", "exists", dialog}) && a.call_bool({"winfo", "viewable", dialog})) {
      seen->shown = true;
      seen->folder = a.call({"set", "::tk::dialog::file::__tk_filedialog(selectPath)"});
      seen->toplevel_bg = a.call({dialog, "cget", "-background"});
      seen->frame_bg = a.call({"ttk::style", "lookup", "TFrame", "-background"});
      seen->field_bg = a.call({"ttk::style", "lookup", "TEntry", "-fieldbackground"});
      a.call({a.call({"set", "::tk::dialog::file::__tk_filedialog(cancelBtn)"}), "invoke"});
      *poll = nullptr;
      return;
    }
    if (tries < 250)
      a.after(20, [poll, tries] {
        if (*poll) (*poll)(tries + 1);
      });
  };
  a.after(20, [poll] {
    if (*poll) (*poll)(0);
  });
  w->_export_selected_nest();
  ASSERT_TRUE(seen->shown);
  EXPECT_EQ(seen->folder, fs::weakly_canonical(tmp->path() / "session-out").string());
  // Dark: each colour's brightness (0..65535 per channel) well below the middle.
  for (const std::string& colour : {seen->toplevel_bg, seen->frame_bg, seen->field_bg}) {
    SCOPED_TRACE(colour);
    ASSERT_FALSE(colour.empty());
    const auto rgb = a.call_list({"winfo", "rgb", w->root.path(), colour});
    ASSERT_EQ(rgb.size(), 3u);
    const double brightness = (std::stod(rgb[0]) + std::stod(rgb[1]) + std::stod(rgb[2])) / 3.0;
    EXPECT_LT(brightness, 65535.0 * 0.3);
  }
}
