// The nesting window's sheet preview on the real Tk under Xvfb: fit, anchored zoom, saved views, the
// painted items of the preview and of a thumbnail, and the wheel, drag and space-key handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/numtext.hpp"
#include "geometry/nesting_settings.hpp"
#include "review_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/viewer_window.hpp"
#include "window_fixture.hpp"

using namespace movra::viewer;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// SetUp writes this text to job.svg. The assertions read the sheet bounds back from the loaded
// window, so a sheet that does not start at (0, 0) still gives the right expected values.
const char* const kJob = movra::viewer::testing::kOffsetSheetJob;

// Each test gets its own temporary directory, environment override and window, while the Tk
// application is shared through app(). Widgets, Tcl variables or procs that a test leaves behind
// outside the window would still be there for the next test.
class NestPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override has to be in place before the window is built, so that a lookup of
    // XDG_DATA_HOME during construction lands in the temporary directory and not in the user's
    // data.
    env = std::make_unique<movra::test::ScopedEnv>("XDG_DATA_HOME", tmp.path().string());
    svg = tmp.path() / "job.svg";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the window is given its path.
    std::ofstream(svg, std::ios::binary) << kJob;
    ViewerWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = (tmp.path() / "out").string();
    o.remote_session = json::object();
    o.app = &app();
    // The factory ignores both arguments and hands out a PendingRemoteController, so the window
    // gets its controller from the test.
    o.controller_factory = [](ViewerWindow&, const json&) { return std::make_unique<PendingRemoteController>(); };
    // Part-in-part is switched off explicitly because the settings text checked in
    // HeaderCardsAndButtonStates expects the row "Part-in-part     OFF".
    w = std::make_unique<ViewerWindow>(movra::geometry::build_settings(json{{"enable_part_in_part", false}}), o);
    // Running the event loop once lets Tk lay the window out. Until then winfo_width does not
    // report the real size that the fit and zoom tests compare against.
    app().update();
  }
  void TearDown() override {
    // The window goes first, while the environment override and the temporary directory still
    // exist. The update that follows then handles what its destruction left in the event queue, so
    // nothing spills into the next test.
    w.reset();
    app().update();
  }
  static movra::tk::App& app() { return movra::viewer::testing::app(); }

  // An evaluation of `sheets` sheets, each with `per_sheet` placements cycling through the parts.
  std::shared_ptr<LiveGenomeEvaluation> evaluation(int revision, int sheets, int per_sheet) {
    // Builds the snapshot through the window's own factory. With zero sheets the list stays empty,
    // which HistoryCardsStructureAndColours uses for a card without thumbnails.
    json list = json::array();
    for (int s = 0; s < sheets; ++s) {
      json placements = json::array();
      // The index i % 3 needs at least three parts in the job. Eight placements use parts 0, 1, 2,
      // 0, 1, 2, 0, 1, and each one lies 55 further right and 10 further along y than the one
      // before, starting at (310, 30).
      for (int i = 0; i < per_sheet; ++i)
        placements.push_back({{"shape_id", w->parts()[static_cast<size_t>(i % 3)].id},
                              {"dx", 310.0 + 55.0 * i},
                              {"dy", 30.0 + 10.0 * i},
                              {"rotation", 0}});
      list.push_back({{"sheet_number", s + 1}, {"used_width", 100}, {"used_height", 50}, {"placements", placements}});
    }
    // The revision is passed a second time as a double. The tests count on the lower number
    // ranking first: revision 1 becomes #1 ahead of revision 2 whatever their sheet counts are.
    return w->live_snapshot_factory->build_evaluation(json{{"revision", revision}, {"sheets", list}},
                                                      static_cast<double>(revision));
  }
  // Feeds the model only, so the widgets stay as they were until the test calls redraw or one of
  // the refresh methods. Each record gets generation 1, which is where "Gen 1" in the card titles
  // comes from, and best may be null.
  void show(std::vector<std::shared_ptr<LiveGenomeEvaluation>> history, std::shared_ptr<LiveGenomeEvaluation> best) {
    std::vector<LiveHistoryItem> items;
    for (auto& e : history) items.push_back({1, e});
    w->model->update_live_records(items, best);
  }
  // Tk lists canvas items in stacking order, lowest first. That is why index 0 is the sheet
  // outline in these tests and the parts follow in drawing order.
  std::vector<std::string> items(const movra::tk::Canvas& c) { return c.find_all(); }

  // Members are destroyed in reverse order, so the directory is declared first in order to outlive
  // the environment override and the window that use it.
  movra::test::TempDir tmp;
  std::unique_ptr<movra::test::ScopedEnv> env;
  fs::path svg;
  std::unique_ptr<ViewerWindow> w;
};

}  // namespace

TEST_F(NestPreview, FitKeepsTheMarginOnTheLimitingAxisAndWaits) {
  w->redraw();
  const auto [width, height] = w->_canvas_size(w->preview_canvas);
  EXPECT_EQ(width, w->preview_canvas.winfo_width());
  const ViewTransform t = w->_preview_transform();
  // Screen position is offset + world * scale on both axes. The same formula gives the four edges
  // of the drawn sheet, including for a sheet whose minimum is not zero.
  const double left = t.offset_x + w->sheet->min_x * t.scale, right = t.offset_x + w->sheet->max_x * t.scale;
  const double top = t.offset_y + w->sheet->min_y * t.scale, bottom = t.offset_y + w->sheet->max_y * t.scale;
  // The canvas starts at 0, so the left and top edges are themselves the margins. Equal margins on
  // the opposite sides prove centring, and the smaller of the two belongs to the axis that limits
  // the scale. For a shorter side of 50 pixels, 6% is 3, so the floor of 4 applies before the
  // MAIN_PADDING cap.
  const double margin_x = left, margin_y = top;
  EXPECT_NEAR(width - right, margin_x, 1e-9);
  EXPECT_NEAR(height - bottom, margin_y, 1e-9);
  // The margin shrinks with a preview too short for the full one.
  EXPECT_NEAR(std::min(margin_x, margin_y),
              std::min<double>(MAIN_PADDING, std::max(4.0, 0.06 * std::min(width, height))), 1e-9);
  EXPECT_EQ(w->preview_zoom_var.get(), "100%");

  const auto all = items(w->preview_canvas);
  // One item for the sheet outline and one for the waiting text. This is an ASSERT because the
  // lines below index both entries.
  ASSERT_EQ(all.size(), 2u);
  auto& c = w->preview_canvas;
  EXPECT_EQ(c.type(all[0]), "polygon");
  EXPECT_EQ(c.itemcget(all[0], "-outline"), "#00ff66");
  EXPECT_EQ(c.itemcget(all[0], "-fill"), "");
  // Tk returns option values as strings, so the width is compared as a number and does not depend
  // on whether it is written "2" or "2.0".
  EXPECT_EQ(std::stod(c.itemcget(all[0], "-width")), 2.0);
  const auto xy = c.coords(all[0]);
  // Four corners as alternating x and y: even indices are x, odd ones y. Taking the minimum over
  // all four keeps the check independent of the corner the outline starts from.
  ASSERT_EQ(xy.size(), 8u);
  EXPECT_NEAR(std::min({xy[0], xy[2], xy[4], xy[6]}), left, 1e-9);
  EXPECT_NEAR(std::min({xy[1], xy[3], xy[5], xy[7]}), top, 1e-9);
  EXPECT_EQ(c.type(all[1]), "text");
  EXPECT_EQ(c.itemcget(all[1], "-text"), "Waiting for the first multi-sheet result...");
  EXPECT_EQ(c.itemcget(all[1], "-fill"), MUTED);
  // In the margin above the sheet, clear of its outline.
  EXPECT_EQ(c.itemcget(all[1], "-anchor"), "w");
  // With anchor "w" the point is the middle of the text's left edge, so the text starts at x = 25
  // and is centred vertically in the top margin.
  EXPECT_EQ(c.coords(all[1]), (std::vector<double>{25, top / 2}));
  const auto text_box = c.bbox(all[1]);
  ASSERT_TRUE(text_box && text_box->size() == 4u);
  EXPECT_GE((*text_box)[1], 0);
  // The outline is 2 pixels wide and centred on the sheet edge, so it reaches 1 pixel above top.
  // The text has to end before that.
  EXPECT_LT((*text_box)[3], top - 1);

  // Before it is laid out, a canvas answers its configured size; an unconfigured one Tk's default.
  movra::tk::Canvas small = movra::tk::Canvas::create(app(), w->root.path(), {{"-width", 300}, {"-height", 200}});
  // The canvas was never packed, so its actual width and height are not meaningful yet and the
  // configured options have to be used.
  EXPECT_EQ(w->_canvas_size(small), (std::pair<double, double>{300, 200}));
  small.destroy();
}

TEST_F(NestPreview, ZoomKeepsTheAnchorAndClamps) {
  w->redraw();
  const auto [width, height] = w->_canvas_size(w->preview_canvas);
  // The inverse of the fit formula: which sheet point lies under a screen point. It fetches the
  // transform on each call, so the same screen point can be compared before and after a zoom.
  auto world = [&](double sx, double sy) {
    const ViewTransform t = w->_preview_transform();
    return std::pair<double, double>{(sx - t.offset_x) / t.scale, (sy - t.offset_y) / t.scale};
  };
  const auto middle = world(width / 2, height / 2);
  // The toolbar-style zoom takes no anchor, so the point that must stay put is the middle of the
  // canvas.
  w->_zoom_preview_in();
  EXPECT_DOUBLE_EQ(w->_preview_zoom, 1.2);
  EXPECT_EQ(w->preview_zoom_var.get(), "120%");
  const auto middle_after = world(width / 2, height / 2);
  EXPECT_NEAR(middle_after.first, middle.first, 1e-9);
  EXPECT_NEAR(middle_after.second, middle.second, 1e-9);
  // Two more steps make 1.2 * 1.2 * 1.2 = 1.728, shown as 173%.
  w->_zoom_preview_in();
  w->_zoom_preview_in();
  EXPECT_EQ(w->preview_zoom_var.get(), "173%");

  const auto anchored = world(123, 77);
  // The same rule with an anchor away from the centre: going from 1.728 to 5.5, the sheet point
  // under (123, 77) must stay there, which forces the view centre to move.
  EXPECT_TRUE(w->_set_preview_zoom(5.5, 123.0, 77.0));
  const auto anchored_after = world(123, 77);
  EXPECT_NEAR(anchored_after.first, anchored.first, 1e-9);
  EXPECT_NEAR(anchored_after.second, anchored.second, 1e-9);

  // A request of 100 is cut to the maximum, 24. The call still returns true because the zoom
  // changed from 5.5.
  EXPECT_TRUE(w->_set_preview_zoom(100.0));
  EXPECT_EQ(w->_preview_zoom, PREVIEW_ZOOM_MAX);
  EXPECT_EQ(w->preview_zoom_var.get(), "2400%");
  // 30 is cut to 24 as well, which is already the current zoom, so the result is false. The return
  // value reports a change, not whether the request was in range.
  EXPECT_FALSE(w->_set_preview_zoom(30.0));
  // A value within rounding noise of 1 is snapped to exactly 1.0, and the centre goes back to the
  // middle of the sheet. The exact comparisons below would fail if the noise or the anchored
  // offset survived.
  EXPECT_TRUE(w->_set_preview_zoom(1.0 + 1e-13));
  EXPECT_EQ(w->_preview_zoom, 1.0);
  EXPECT_EQ(w->_preview_center_x, (w->sheet->min_x + w->sheet->max_x) / 2);
  // The lower limit is the fitted view: 0.5 is raised to 1.0, which is already set, so nothing
  // changes.
  EXPECT_FALSE(w->_set_preview_zoom(0.5));
  EXPECT_EQ(ViewerWindow::_zoom_text(1.725), "172%");  // 172.5 goes to the even neighbour
  EXPECT_EQ(ViewerWindow::_zoom_text(1.2 * 1.2 * 1.2), "173%");
}

TEST_F(NestPreview, ContextSwitchFitsOrRestores) {
  // Three sheets, so that one of them is still unvisited when the reset option is switched off.
  // There is no current best, as this test needs only a selected sheet.
  show({evaluation(1, 3, 2)}, nullptr);
  w->redraw();
  EXPECT_TRUE(w->_set_preview_zoom(2.0));
  // The centre is changed directly and not through a handler, so the view has to be stored by hand
  // for a later switch to find it.
  w->_preview_center_x += 10;
  w->_store_preview_view_state();
  const double saved_x = w->_preview_center_x;

  // Reset on sheet (default on): sheet 2 fitted; back on sheet 1 fitted again.
  ASSERT_TRUE(w->model->select_sheet(1));
  w->redraw();
  EXPECT_EQ(w->_preview_zoom, 1.0);
  ASSERT_TRUE(w->model->select_sheet(0));
  w->redraw();
  // The stored zoom of 2 must not come back while the reset option is on.
  EXPECT_EQ(w->_preview_zoom, 1.0);

  // Off: the saved view of sheet 1 comes back; a first visit still fits.
  EXPECT_TRUE(w->_set_preview_zoom(2.0));
  w->_preview_center_x += 10;
  w->_store_preview_view_state();
  w->preview_reset_on_sheet_change_var.set(false);
  // Index 2 has not been shown before, so there is no view to restore.
  ASSERT_TRUE(w->model->select_sheet(2));
  w->redraw();
  EXPECT_EQ(w->_preview_zoom, 1.0);
  ASSERT_TRUE(w->model->select_sheet(0));
  w->redraw();
  EXPECT_EQ(w->_preview_zoom, 2.0);
  EXPECT_EQ(w->_preview_center_x, saved_x);
  EXPECT_EQ(w->preview_zoom_var.get(), "200%");

  // A switch ends a running drag.
  w->_preview_drag_active = true;
  w->_preview_drag_button = 1;
  ASSERT_TRUE(w->model->select_sheet(1));
  w->redraw();
  EXPECT_FALSE(w->_preview_drag_active);
  EXPECT_FALSE(w->_preview_drag_button);
}

TEST_F(NestPreview, PlacementsAndThumbnailItems) {
  show({evaluation(1, 1, 8)}, nullptr);
  w->redraw();
  auto& c = w->preview_canvas;
  const auto all = items(c);
  // The sheet outline plus eight parts, and no waiting text now that there is a result.
  ASSERT_EQ(all.size(), 9u);
  const ViewTransform t = w->_preview_transform();
  const auto& placements = w->model->selected_sheet()->evaluation->placements;
  // Item i + 1 belongs to placement i. The palette has six colours, so parts 6 and 7 take colours
  // 0 and 1 again; eight placements are enough to cover the wrap.
  for (size_t i = 0; i < 8; ++i) {
    const auto& id = all[i + 1];
    EXPECT_EQ(c.type(id), "polygon");
    EXPECT_EQ(c.itemcget(id, "-outline"), THUMBNAIL_COLORS[i % 6]) << i;
    EXPECT_EQ(c.itemcget(id, "-fill"), "");
    EXPECT_EQ(std::stod(c.itemcget(id, "-width")), 1.0);
    const auto& p = placements[i];
    const auto& first = p.shape->outer->points[0];
    const auto xy = c.coords(id);
    EXPECT_EQ(xy.size(), 2 * p.shape->outer->points.size());
    // A placement is a shift in sheet units, so dx and dy are added before scaling. The rotation
    // is 0, so the shape's own first point can be used unchanged.
    EXPECT_NEAR(xy[0], (first.x + p.dx) * t.scale + t.offset_x, 1e-9);
    EXPECT_NEAR(xy[1], (first.y + p.dy) * t.scale + t.offset_y, 1e-9);
  }

  // Without the highlight border the drawing area is the full 76 x 48, which the 4-pixel margin
  // below relies on.
  movra::tk::Canvas thumb =
      movra::tk::Canvas::create(app(), w->root.path(), {{"-width", 76}, {"-height", 48}, {"-highlightthickness", 0}});
  thumb.pack();
  const auto result = w->model->selected_result();
  w->_draw_sheet_thumbnail(thumb, *result, result->sheets[0]);
  const auto thumb_items = items(thumb);
  ASSERT_EQ(thumb_items.size(), 9u);
  // The thumbnail reverses the preview's style: here the sheet and the parts are filled, and the
  // outlines are neutral.
  EXPECT_EQ(thumb.itemcget(thumb_items[0], "-fill"), "#2d2f34");
  EXPECT_EQ(thumb.itemcget(thumb_items[0], "-outline"), "#d8d8d8");
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(thumb.itemcget(thumb_items[i + 1], "-fill"), THUMBNAIL_COLORS[i % 6]);
    EXPECT_EQ(thumb.itemcget(thumb_items[i + 1], "-outline"), "#eeeeee");
  }
  // Taken before the preview is zoomed and compared afterwards: a thumbnail has its own transform
  // and must not follow the preview's zoom or centre.
  const auto before = thumb.coords(thumb_items[3]);
  const auto sheet_box = thumb.coords(thumb_items[0]);
  EXPECT_NEAR(std::min({sheet_box[1], sheet_box[3], sheet_box[5], sheet_box[7]}), 4.0,
              1e-9);  // 4-pixel margin on the limiting axis
  w->_set_preview_zoom(3.0, 50.0, 60.0);
  EXPECT_EQ(thumb.coords(thumb_items[3]), before);
  thumb.destroy();

  // The arguments are the points, the scale, the two screen offsets and then the placement shift.
  // For (0, 0) this gives (0 + 100) * 2 + 10 = 210 and (0 + 50) * 2 + 20 = 120; for (5, 5) it
  // gives 220 and 130.
  EXPECT_EQ(ViewerWindow::_contour_screen_points({{0, 0}, {5, 5}}, 2, 10, 20, 100, 50),
            (std::vector<double>{210, 120, 220, 130}));
}

TEST_F(NestPreview, WheelDragAndSpaceEvents) {
  w->redraw();
  auto& c = w->preview_canvas;
  // The options are taken by value, so adding the pointer position does not change the row in the
  // table. The update makes sure the handler has run before the zoom is read.
  auto wheel = [&](const char* sequence, movra::tk::OptionList extra) {
    extra.push_back({"-x", 200});
    extra.push_back({"-y", 150});
    c.event_generate(sequence, extra);
    app().update();
  };
  struct Row {
    const char* sequence;
    movra::tk::OptionList options;
    double factor;
  };
  // One event is one step whatever its delta, so 240 zooms no further than 120, and a delta of 0
  // does nothing. State 4 is the Control modifier and selects the finer 1.05 step. Buttons 4 and 5
  // are how X11 reports the wheel turning up and down.
  const std::vector<Row> rows = {
      {"<MouseWheel>", {{"-delta", 120}}, 1.2},
      {"<MouseWheel>", {{"-delta", 240}}, 1.2},
      {"<MouseWheel>", {{"-delta", -120}}, 1 / 1.2},
      {"<MouseWheel>", {{"-delta", 120}, {"-state", 4}}, 1.05},
      {"<MouseWheel>", {{"-delta", 0}}, 1.0},
      {"<Button-4>", {{"-state", 4}}, 1.05},
      {"<Button-5>", {}, 1 / 1.2},
      {"<Button-4>", {}, 1.2},
  };
  // The rows build on each other, and their order matters. The zoom runs 1.2, 1.44, 1.2, 1.26,
  // 1.26, 1.323, 1.1025, 1.323, so it stays above 1. A zoom-out row placed first would hit the
  // lower limit and miss its factor.
  for (const auto& row : rows) {
    const double before = w->_preview_zoom;
    wheel(row.sequence, row.options);
    EXPECT_NEAR(w->_preview_zoom, before * row.factor, 1e-12) << row.sequence;
  }

  // A left drag: the centre moves by -delta / scale.
  const double scale = w->_preview_transform().scale;
  const double cx = w->_preview_center_x, cy = w->_preview_center_y;
  c.event_generate("<ButtonPress-1>", {{"-x", 100}, {"-y", 100}, {"-button", 1}});
  // State 256 marks button 1 as held, which the B1-Motion pattern needs in order to match. The
  // pointer moves by (100, 30), and the centre goes the opposite way so that the sheet follows the
  // pointer.
  c.event_generate("<B1-Motion>", {{"-x", 200}, {"-y", 130}, {"-state", 256}});
  app().update();
  EXPECT_NEAR(w->_preview_center_x, cx - 100 / scale, 1e-9);
  EXPECT_NEAR(w->_preview_center_y, cy - 30 / scale, 1e-9);
  EXPECT_EQ(c.cget("-cursor"), "fleur");
  // The middle button takes the drag over; releasing the left one leaves it running.
  c.event_generate("<ButtonPress-2>", {{"-x", 200}, {"-y", 130}, {"-button", 2}});
  // The drag now belongs to button 2, so this release must be ignored. Ending the drag on any
  // release would stop the pan under the user's hand.
  c.event_generate("<ButtonRelease-1>", {{"-x", 200}, {"-y", 130}, {"-button", 1}});
  app().update();
  EXPECT_TRUE(w->_preview_drag_active);
  EXPECT_EQ(w->_preview_drag_button, 2);
  // State 512 marks button 2 as held. The pointer goes back 10 pixels from where the middle button
  // was pressed, so the total is 100 - 10 = 90 pixels. A wrong start point after the takeover
  // would show up here.
  c.event_generate("<B2-Motion>", {{"-x", 190}, {"-y", 130}, {"-state", 512}});
  app().update();
  EXPECT_NEAR(w->_preview_center_x, cx - 90 / scale, 1e-9);
  c.event_generate("<ButtonRelease-2>", {{"-x", 190}, {"-y", 130}, {"-button", 2}});
  app().update();
  EXPECT_FALSE(w->_preview_drag_active);
  EXPECT_EQ(c.cget("-cursor"), "");

  // Space anywhere shows the pan cursor until it is released.
  c.focus_force();
  app().update();
  c.event_generate("<KeyPress>", {{"-keysym", "space"}});
  app().update();
  EXPECT_TRUE(w->_preview_space_pressed);
  EXPECT_EQ(c.cget("-cursor"), "fleur");
  c.event_generate("<KeyRelease>", {{"-keysym", "space"}});
  app().update();
  EXPECT_EQ(c.cget("-cursor"), "");
}

TEST_F(NestPreview, BindRecursiveBindsThePresentTree) {
  auto card = movra::tk::Widget::create(app(), "frame", w->root.path());
  auto label = movra::tk::Widget::create(app(), "label", card.path());
  auto inner = movra::tk::Widget::create(app(), "frame", card.path());
  auto canvas = movra::tk::Widget::create(app(), "canvas", inner.path());
  // The counter is shared between the test and the handler copies bound to the widgets, so all
  // hits add up in one place.
  auto hits = std::make_shared<int>(0);
  ViewerWindow::_bind_recursive(card, "<<Poke>>", [hits](const movra::tk::Event&) {
    ++*hits;
    return movra::tk::Flow::Continue;
  });
  // Created after the binding call, so it must stay unbound: the walk covers the tree as it is at
  // that moment, and widgets added later need a call of their own.
  auto later = movra::tk::Widget::create(app(), "label", card.path());
  for (const auto* x : {&card, &label, &inner, &canvas, &later}) x->pack();
  app().update();
  for (const auto* x : {&card, &label, &inner, &canvas, &later}) x->event_generate("<<Poke>>");
  app().update();
  // One hit each for card, label, inner and canvas, none for later. The canvas shows that the walk
  // goes deeper than the direct children. A higher count would mean that a widget was bound twice.
  EXPECT_EQ(*hits, 4);
  card.destroy();
}

TEST_F(NestPreview, HeaderCardsAndButtonStates) {
  auto state = [](const movra::tk::Widget& b) { return b.cget("-state"); };
  auto text = [](const movra::tk::Widget& b) { return b.cget("-text"); };
  const std::string settings_text = w->_base_settings_text();
  EXPECT_EQ(settings_text.substr(0, settings_text.find('\n')),
            "Gap              " + movra::common::format_fixed(w->settings.safety_gap_mm, 2) + " mm");
  // The line breaks on both sides pin the complete row, so a worker count of 1 cannot pass by
  // matching the start of 12.
  EXPECT_NE(settings_text.find("\nCPU workers      " + std::to_string(w->settings.resolved_worker_count()) + "\n"),
            std::string::npos);
  EXPECT_NE(settings_text.find("\nPart-in-part     OFF\nCommon-line      "), std::string::npos);

  // The empty model.
  w->refresh_all_views();
  for (const auto* b : {&w->export_sheet_button, &w->export_all_button, &w->open_output_button,
                        &w->show_current_best_button, &w->previous_button, &w->next_button})
    EXPECT_EQ(state(*b), "disabled");
  EXPECT_EQ(text(w->selected_nest_label), "Selected Nest: waiting");
  EXPECT_EQ(text(w->sheet_title_label), "Sheet 0 of 0");
  EXPECT_EQ(text(w->total_stats_label), "Waiting for an evaluated nest...");
  EXPECT_EQ(text(w->current_sheet_stats_label), "No sheet selected");
  EXPECT_EQ(text(w->common_line_stats_label), "No result yet");
  EXPECT_EQ(text(w->settings_stats_label), settings_text);
  EXPECT_TRUE(w->sheet_tab_buttons.empty());
  EXPECT_TRUE(w->_live_sheet_thumbnail_refs.empty());

  // A selected nest that is not the current best: #2, sheet 2 of 3.
  auto best = evaluation(1, 1, 2);
  auto other = evaluation(2, 3, 3);
  show({best, other}, best);
  // Ranks count from 1 and sheet indices from 0, so this pair selects nest #2 and the sheet shown
  // as "Sheet 2 of 3".
  ASSERT_TRUE(w->model->select_rank(2));
  ASSERT_TRUE(w->model->select_sheet(1));
  w->active_part_in_part = true;
  w->active_common_line = false;
  w->refresh_all_views();
  EXPECT_EQ(text(w->selected_nest_label), "Selected Nest: #2  (3 Sheets)");
  EXPECT_EQ(text(w->sheet_title_label), "Sheet 2 of 3");
  const auto& r = *w->model->selected_result();
  const double overall = MultiSheetUIModel::overall_usage_percent(r);
  const double usage = MultiSheetUIModel::sheet_usage_percent(r, r.sheets[1]);
  // Pads the percentage on the left to six characters: 7.50 becomes "  7.50" and 100.00 stays as
  // it is. The size is compared before subtracting because the difference is unsigned and would
  // wrap for longer text.
  auto w6 = [](double v) {
    std::string s = movra::common::format_fixed(v, 2);
    return std::string(s.size() < 6 ? 6 - s.size() : 0, ' ') + s;
  };
  // Three sheets with three placements make 9 placed parts. Each sheet uses all three parts of the
  // job, so none is left unplaced.
  EXPECT_EQ(text(w->total_stats_label),
            "Sheets           3\nPlaced parts     9\nUnplaced parts   0\n"
            "Geometry errors  0\nOverall usage    " +
                w6(overall) + "%");
  // The used size comes from the 100 and 50 given in evaluation(). The remaining area is the
  // sheet's area less one of each part: 800 + 900 + 500 = 2200 mm².
  EXPECT_EQ(text(w->current_sheet_stats_label),
            "Sheet            2 / 3\nPlaced parts     3\nUsage            " + w6(usage) +
                "%\nUsed size        100.00 x 50.00 mm\nRemaining area   " +
                movra::common::format_fixed(w->sheet->bounding_area - 40 * 20 - 30 * 30 - 10 * 50, 2) + " mm²");
  EXPECT_EQ(text(w->common_line_stats_label),
            "Hole common-lines  0\nShared part edges 0\nShared cut length 0.00 mm\nMode              Clearance holes");
  EXPECT_EQ(state(w->export_sheet_button), "normal");
  EXPECT_EQ(state(w->export_all_button), "normal");
  EXPECT_EQ(state(w->open_output_button), "normal");
  EXPECT_EQ(state(w->show_current_best_button), "normal");
  EXPECT_EQ(state(w->previous_button), "normal");
  EXPECT_EQ(state(w->next_button), "normal");

  // Tabs and strip: numbers, the selected one marked, captions.
  ASSERT_EQ(w->sheet_tab_buttons.size(), 3u);
  // The index counts from 0 and the visible number from 1. The tab and the strip card of the
  // selected sheet have to change colour together.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(w->sheet_tab_buttons[static_cast<size_t>(i)]), "Sheet " + std::to_string(i + 1));
    EXPECT_EQ(w->sheet_tab_buttons[static_cast<size_t>(i)].cget("-bg"), i == 1 ? BLUE : "#202b35");
    EXPECT_EQ(w->sheet_thumbnail_widgets[static_cast<size_t>(i)].cget("-bg"), i == 1 ? BLUE : BORDER);
  }
  // The map is keyed by sheet index and holds a canvas and its caption, so at(1) is the card of
  // "Sheet 2".
  ASSERT_EQ(w->_live_sheet_thumbnail_refs.size(), 3u);
  EXPECT_EQ(text(w->_live_sheet_thumbnail_refs.at(1).second),
            "Sheet 2\nUsage: " + movra::common::format_fixed(usage, 2) + "%   |   Placed: 3");
  EXPECT_FALSE(w->_live_sheet_thumbnail_refs.at(0).first.find_all().empty());

  // The current best: the suffix, one sheet, previous and next disabled.
  w->_show_current_best();
  EXPECT_EQ(text(w->selected_nest_label), "Selected Nest: #1  (1 Sheets)  —  CURRENT BEST");
  EXPECT_EQ(text(w->sheet_title_label), "Sheet 1 of 1");
  // The button stays enabled although the current best is already selected. It depends on there
  // being a best, not on the selection.
  EXPECT_EQ(state(w->show_current_best_button), "normal");
  EXPECT_EQ(state(w->previous_button), "disabled");
  EXPECT_EQ(state(w->next_button), "disabled");
  EXPECT_EQ(w->sheet_tab_buttons.size(), 1u);
}

TEST_F(NestPreview, NavigationRefreshesOnlyWhenTheModelAccepts) {
  show({evaluation(1, 3, 1)}, nullptr);
  w->refresh_all_views();
  // A rebuilt tab is a new widget with a new Tk path, so comparing paths shows whether a refresh
  // rebuilt the tabs.
  const std::string first_tab = w->sheet_tab_buttons[0].path();
  w->_previous_sheet();  // refused: nothing rebuilt
  EXPECT_EQ(w->sheet_tab_buttons[0].path(), first_tab);
  w->_next_sheet();
  EXPECT_NE(w->sheet_tab_buttons[0].path(), first_tab);
  EXPECT_EQ(w->model->selected_sheet_index(), 1);
  EXPECT_EQ(w->sheet_title_label.cget("-text"), "Sheet 2 of 3");

  // A click on the third card's caption selects its sheet; a tab's command does the same.
  auto caption = w->_live_sheet_thumbnail_refs.at(2).second;
  app().update();
  caption.event_generate("<Button-1>", {{"-x", 2}, {"-y", 2}});
  app().update();
  EXPECT_EQ(w->model->selected_sheet_index(), 2);
  // Runs the button's command through Tk, as a real press would, and so tests the wiring as well
  // as the method behind it.
  w->app->call({w->sheet_tab_buttons[0].path(), "invoke"});
  EXPECT_EQ(w->model->selected_sheet_index(), 0);
  // Two steps from index 0 reach index 2, the last of the three sheets. The path is read after
  // them, so that only the refused third step is under test.
  w->_next_sheet();
  w->_next_sheet();
  const std::string last_tab = w->sheet_tab_buttons[0].path();
  w->_next_sheet();  // refused at the last sheet
  EXPECT_EQ(w->sheet_tab_buttons[0].path(), last_tab);
}

TEST_F(NestPreview, HistoryCardsStructureAndColours) {
  w->_refresh_history_panel();
  auto children = w->history_list.winfo_children();
  // The empty panel holds one placeholder label and no card references, so code that walks the
  // references has nothing to update.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(app().call({children[0], "cget", "-text"}), "Waiting for evaluated multi-sheet nests...");
  EXPECT_TRUE(w->_live_history_card_refs.empty());

  // Five, four and zero sheets cover the three cases of the thumbnail strip: more than fit,
  // exactly as many as fit, and none.
  auto best = evaluation(1, 5, 2);
  auto other = evaluation(2, 4, 1);
  auto third = evaluation(3, 0, 0);
  show({best, other, third}, best);
  // Rank 2 is selected while rank 1 is the best, so that the three outer colours differ: green for
  // the best, blue for the selection and the plain border for the rest.
  ASSERT_TRUE(w->model->select_rank(2));
  w->refresh_all_views();
  EXPECT_EQ(w->history_list.winfo_children().size(), 3u);
  ASSERT_EQ(w->_live_history_card_refs.size(), 3u);
  const auto records = w->model->records();
  // Cards are looked up by record key and not by rank, because a rank can change while the record
  // stays the same.
  const auto& b = w->_live_history_card_refs.at(records[0].key());
  const auto& o = w->_live_history_card_refs.at(records[1].key());
  const auto& t = w->_live_history_card_refs.at(records[2].key());
  EXPECT_EQ(b.outer.cget("-bg"), GREEN);
  EXPECT_EQ(o.outer.cget("-bg"), BLUE);
  EXPECT_EQ(t.outer.cget("-bg"), BORDER);
  EXPECT_EQ(b.title.cget("-text"), "#1   Gen 1   5 Sheets");
  const double usage = MultiSheetUIModel::overall_usage_percent(*records[0].result());
  EXPECT_EQ(b.usage.cget("-text"), "CURRENT BEST   " + movra::common::format_fixed(usage, 2) + "%");
  EXPECT_EQ(b.usage.cget("-fg"), GREEN);
  EXPECT_EQ(o.usage.cget("-fg"), "#8fd36b");
  EXPECT_EQ(b.canvases.size(), 4u);
  EXPECT_EQ(o.canvases.size(), 4u);
  EXPECT_TRUE(t.canvases.empty());
  // Five sheets with two placements make 10 placed. Two per sheet use only the first two parts, so
  // the third is on no sheet and counts as the one unplaced.
  EXPECT_EQ(b.stats.cget("-text"), "Placed: 10  |  Unplaced: 1  |  Errors: 0\nEdges: 0  |  Length: 0.00 mm");
  // "+1" beside the four thumbnails of the five-sheet nest, none for four sheets.
  auto strip_of = [&](const HistoryCardRefs& r) {
    const auto inner = app().call_list({"winfo", "children", r.outer.path()})[0];
    return app().call_list({"winfo", "children", inner})[1];
  };
  // The strip holds the thumbnail canvases too, so only children of class Label are collected.
  auto labels_in = [&](const std::string& strip) {
    std::vector<std::string> out;
    for (const auto& c : app().call_list({"winfo", "children", strip}))
      if (app().call({"winfo", "class", c}) == "Label") out.push_back(app().call({c, "cget", "-text"}));
    return out;
  };
  EXPECT_EQ(labels_in(strip_of(b)), (std::vector<std::string>{"+1"}));
  EXPECT_TRUE(labels_in(strip_of(o)).empty());
  // A thumbnail is bound: clicking it selects that card's nest.
  app().update();
  // Rank 2 was selected until now, so the key can only match records[0] if the click really
  // changed the selection.
  b.canvases[2].event_generate("<Button-1>", {{"-x", 3}, {"-y", 3}});
  app().update();
  EXPECT_EQ(w->model->selected_key(), records[0].key());
}

TEST_F(NestPreview, ExportsThroughTheSaveDialog) {
  // The save dialog and the message boxes answered by the test.
  app().call({"eval",
              "proc tk_getSaveFile args {return $::test_answer}\n"
              "proc tk_messageBox args {lappend ::test_boxes [dict get $args -title] [dict get $args -message]; "
              "return ok}"});
  // Sets the path that the replaced save dialog returns. It stays in force for later exports until
  // it is set again.
  auto answer = [&](const std::string& path) { app().call({"set", "::test_answer", path}); };
  // Returns the titles and messages shown since the last call as one flat list, two entries a box,
  // and clears it. Each check therefore sees only its own boxes, and an empty list means that no
  // box was shown.
  auto boxes = [&] {
    auto got = app().call_list({"set", "::test_boxes"});
    app().call({"set", "::test_boxes", ""});
    return got;
  };
  // Reading a Tcl variable that does not exist is an error, so the list has to be created before
  // the first boxes() call.
  app().call({"set", "::test_boxes", ""});
  const fs::path src = tmp.path() / "server";
  fs::create_directories(src);
  // Writes n small sheet files and, on request, a combined one, then makes them the window's last
  // bundle. File s1.svg contains "<svg>1</svg>", so the content of a copy tells which sheet it
  // came from.
  auto make_bundle = [&](size_t n, bool combined) {
    std::vector<fs::path> files;
    for (size_t i = 0; i < n; ++i) {
      files.push_back(src / ("s" + std::to_string(i) + ".svg"));
      std::ofstream(files.back()) << "<svg>" << i << "</svg>";
    }
    std::optional<fs::path> all;
    if (combined) {
      all = src / "all.svg";
      std::ofstream(*all) << "<svg>all</svg>";
      // Unusual permissions and an age of 48 hours let the checks below tell a copy that keeps
      // both from a newly written file. The time is set after the content because writing would
      // renew it.
      fs::permissions(*all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      fs::last_write_time(*all, fs::file_time_type::clock::now() - std::chrono::hours(48));
    }
    w->last_export_bundle = std::make_shared<const WorkerExportBundle>(WorkerExportBundle{src, files, all});
  };
  auto best = evaluation(1, 2, 1);
  auto other = evaluation(2, 2, 1);
  show({best, other}, best);
  w->refresh_all_views();
  w->local_run.worker_mode = true;

  // Not the current best: refused before any dialog.
  ASSERT_TRUE(w->model->select_rank(2));
  answer("");
  w->_export_selected_nest();
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Live history preview",
                                               "Only the exact validated final current-best nest can be exported."}));
  // Running, no bundle: the history card's export selects, then explains.
  w->_export_record(w->model->records()[1]);
  EXPECT_EQ(boxes(),
            (std::vector<std::string>{"Worker is still running",
                                      "Certified SVG export becomes available after exact final validation."}));
  ASSERT_TRUE(w->model->show_current_best());
  answer((tmp.path() / "x.svg").string());
  // There is still no bundle. For the best nest's current sheet this ends in the failure box,
  // without a file being written.
  w->_export_current_sheet();
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Export failed",
                                               "Local SVG generation is not included in the customer "
                                               "client. Use the certified server result export."}));

  struct Row {
    std::string chosen;
    size_t sheets;
    std::string first_sheet;
  };
  // The suffix "_all_sheets" is removed in any letter case, but only with its underscore, so plain
  // "all_sheets" stays. A base with nothing usable left becomes "output". Each reserved character,
  // and the tab, turns into one underscore. Sheet numbers have at least two digits and grow with
  // the count: 120 sheets start at 001.
  const std::vector<Row> rows = {
      {"Nest_ALL_SHEETS.svg", 2, "Nest_sheet_01.svg"},
      {"all_sheets.svg", 2, "all_sheets_sheet_01.svg"},
      {"_all_sheets.svg", 2, "output_sheet_01.svg"},
      {"--.svg", 2, "output_sheet_01.svg"},
      // The name as the user sees it: spaces, punctuation, scripts and emoji kept.
      {"Plate 7 (final)_All_Sheets.svg", 3, "Plate 7 (final)_sheet_01.svg"},
      {"Grüße Дом 中.v2_all_sheets.svg", 1, "Grüße Дом 中.v2_sheet_01.svg"},
      {"\U0001F525 Fire job_all_sheets.svg", 2, "\U0001F525 Fire job_sheet_01.svg"},
      {"a:b*c?d<e>f|g\\h\"i\tj_all_sheets.svg", 1, "a_b_c_d_e_f_g_h_i_j_sheet_01.svg"},
      {"big.svg", 120, "big_sheet_001.svg"},
  };
  for (const auto& row : rows) {
    make_bundle(row.sheets, true);
    // The row's position in the table gives each case its own folder, so the file count is not
    // disturbed by other rows. The folder is not created here; the export has to do that.
    const fs::path folder = tmp.path() / ("out" + std::to_string(&row - rows.data()));
    answer((folder / row.chosen).string());
    w->_export_selected_nest();
    EXPECT_TRUE(boxes().empty()) << row.chosen;
    EXPECT_TRUE(fs::exists(folder / row.first_sheet)) << row.chosen;
    // The combined file keeps the chosen name exactly, including characters that are replaced in
    // the names of the sheet files.
    EXPECT_TRUE(fs::exists(folder / row.chosen)) << row.chosen;
    // Every file written counts: the sheets and the combined file.
    EXPECT_EQ(w->status_label.cget("-text"), "Selected nest exported successfully — " + std::to_string(row.sheets + 1) +
                                                 " file(s), " + std::to_string(row.sheets) +
                                                 " sheet(s) and the combined file, in " +
                                                 fs::weakly_canonical(folder).string());
    size_t written = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++written;
    // Counting the directory entries also catches leftovers, such as a temporary file that the
    // name checks would not notice.
    EXPECT_EQ(written, row.sheets + 1);
    EXPECT_EQ(w->status_label.cget("-fg"), "#8cff66");
    EXPECT_EQ(fs::status(folder / row.chosen).permissions(), fs::status(src / "all.svg").permissions());
    EXPECT_EQ(fs::last_write_time(folder / row.chosen), fs::last_write_time(src / "all.svg"));
  }
  // The table's last row has index 8, hence out8. The highest number proves that all 120 sheets
  // were numbered with three digits.
  EXPECT_TRUE(fs::exists(tmp.path() / "out8" / "big_sheet_120.svg"));
  EXPECT_EQ(_export_safe_base("+++"), "+++");
  EXPECT_EQ(_export_safe_base(" .. "), "output");
  // The byte 0xFF is not valid UTF-8 and becomes the replacement character, EF BF BD. The slash
  // becomes an underscore, so a base name can never add a folder level.
  EXPECT_EQ(_export_safe_base("a\xff/b"), "a\xEF\xBF\xBD_b");
  // Cut at whole characters: four bytes each.
  EXPECT_EQ(_export_safe_base("\U0001F525\U0001F525\U0001F525", 10), "\U0001F525\U0001F525");

  // No combined file: the sheet copies stay, the box says why, the status line is kept.
  make_bundle(2, false);
  // A marker text: if the failed export wrote to the status line, the comparison below would show
  // it.
  w->status_label.configure("-text", "before");
  answer((tmp.path() / "nocombined" / "n.svg").string());
  w->_export_selected_nest();
  EXPECT_EQ(boxes(),
            (std::vector<std::string>{"Export failed", "The certified combined all-sheets SVG is unavailable."}));
  // The sheets are copied before the combined file is looked at, so both are present although the
  // export as a whole reports failure.
  EXPECT_TRUE(fs::exists(tmp.path() / "nocombined" / "n_sheet_02.svg"));
  EXPECT_EQ(w->status_label.cget("-text"), "before");

  // The current sheet: proposed name, the copy, the index beyond the bundle.
  make_bundle(2, true);
  // Index 1 selects s1.svg, so the copy must contain "<svg>1</svg>" under the name chosen in the
  // dialog.
  ASSERT_TRUE(w->model->select_sheet(1));
  answer((tmp.path() / "one" / "mine.svg").string());
  w->_export_current_sheet();
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(w->status_label.cget("-text"),
            "Current sheet exported successfully — mine.svg in " + fs::weakly_canonical(tmp.path() / "one").string());
  std::ifstream copied(tmp.path() / "one" / "mine.svg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "<svg>1</svg>");
  // The new bundle has one sheet while index 1 is still selected, so the index lies past its end
  // and has to be refused, not used.
  make_bundle(1, true);
  w->_export_current_sheet();
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Export failed", "The selected worker sheet export is unavailable."}));

  // A path step that fails now reaches the box: the chosen folder is a file.
  std::ofstream(tmp.path() / "blocker") << "x";
  make_bundle(1, true);
  answer((tmp.path() / "blocker" / "deeper" / "n.svg").string());
  w->_export_selected_nest();
  // The message text comes from the system and may differ, so only the title is compared, along
  // with the fact that exactly one box was shown.
  const auto failed = boxes();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "Export failed");
  // Renaming a command to the empty string deletes it. The interpreter is shared, so the replaced
  // dialogs would otherwise go on answering in later tests.
  app().call({"rename", "tk_getSaveFile", ""});
  app().call({"rename", "tk_messageBox", ""});
}

TEST_F(NestPreview, InPlaceRefreshTouchesNothingWhenUnchangedAndFollowsTheModel) {
  auto a = evaluation(1, 2, 2);
  auto b = evaluation(2, 5, 1);
  show({a, b}, a);
  w->refresh_all_views();
  // This first call leaves a content signature behind. The refresh measured below can then see
  // that nothing changed.
  w->refresh_live_card_contents();
  ASSERT_TRUE(w->_live_card_content_signature);
  // The keys are copied because the records are replaced by later show() calls, while the same
  // keys are used to the end of the test.
  const auto key_a = w->model->records()[0].key();
  const auto key_b = w->model->records()[1].key();

  // Unchanged model: not one Tcl call on the card widgets.
  std::vector<std::string> watched;
  // Collects the card and strip widgets by path, since in Tcl each widget is a command of that
  // name and can be traced.
  for (const auto& [key, refs] : w->_live_history_card_refs)
    for (const auto* x : {&refs.outer, &refs.title, &refs.usage, &refs.stats}) watched.push_back(x->path());
  for (const auto& [i, pair] : w->_live_sheet_thumbnail_refs) {
    watched.push_back(pair.first.path());
    watched.push_back(pair.second.path());
  }
  // The traces count each call of a watched widget command, reads included. The refresh must
  // therefore decide from its signature alone, without asking the widgets for their present text.
  app().call({"set", "::card_calls", 0});
  for (const auto& path : watched)
    app().call({"trace", "add", "execution", path, "enter", "apply {args {incr ::card_calls}}"});
  w->refresh_live_card_contents();
  EXPECT_EQ(app().call({"set", "::card_calls"}), "0");
  // Tcl removes a trace only if the operation and the command match those it was added with, so
  // both are repeated exactly.
  for (const auto& path : watched)
    app().call({"trace", "remove", "execution", path, "enter", "apply {args {incr ::card_calls}}"});

  // The same keys in a new order: the same widgets, new ranks.
  const std::string title_a = w->_live_history_card_refs.at(key_a).title.path();
  // Changes a copy, so that a keeps its original fitness for the return to the first state further
  // down. The copy has the same key, which makes it the same record with new content.
  auto a_worse = std::make_shared<LiveGenomeEvaluation>(*a);
  a_worse->fitness = 9.0;
  // With fitness 9 the record falls behind b although it is still passed as the best, so the rank
  // comes from the ordering and not from that argument.
  show({a_worse, b}, a_worse);
  w->refresh_live_card_contents();
  EXPECT_EQ(w->_live_history_card_refs.at(key_a).title.path(), title_a);
  EXPECT_EQ(w->_live_history_card_refs.at(key_a).title.cget("-text"), "#2   Gen 1   2 Sheets");
  EXPECT_EQ(w->_live_history_card_refs.at(key_b).title.cget("-text"), "#1   Gen 1   5 Sheets");
  EXPECT_EQ(w->_live_history_card_refs.at(key_b).plus->cget("-text"), "+1");

  // A changed key set rebuilds.
  auto c = evaluation(3, 1, 1);
  // A third record adds a key for which no card exists, so updating in place is not enough. The
  // new path of a's title shows that the old cards were replaced as well.
  show({a_worse, b, c}, a_worse);
  w->refresh_live_card_contents();
  EXPECT_EQ(w->_live_history_card_refs.size(), 3u);
  EXPECT_NE(w->_live_history_card_refs.at(key_a).title.path(), title_a);

  // In place, full, then in place back to the first state: the cards show the model, not a stale signature.
  show({a, b}, a);
  w->refresh_live_card_contents();
  const std::string first_state_title = w->_live_history_card_refs.at(key_a).title.cget("-text");
  show({a_worse, b}, a_worse);
  // The full refresh changes the cards without going through the in-place path. If it left the
  // earlier signature standing, the next in-place refresh would find the first state unchanged and
  // skip it, and the card would go on showing "#2".
  w->refresh_all_views();
  EXPECT_EQ(w->_live_history_card_refs.at(key_a).title.cget("-text"), "#2   Gen 1   2 Sheets");
  show({a, b}, a);
  w->refresh_live_card_contents();
  EXPECT_EQ(w->_live_history_card_refs.at(key_a).title.cget("-text"), first_state_title);
  EXPECT_EQ(first_state_title, "#1   Gen 1   2 Sheets");
  EXPECT_EQ(w->_live_history_card_refs.at(key_a).outer.cget("-bg"), GREEN);

  // A provisional sheet change: the tab and the strip border follow in place.
  ASSERT_TRUE(w->model->select_sheet(1));
  // A new evaluation for the existing key: the better fitness keeps it at #1, and the new
  // generation has to reach the title.
  auto a_more = std::make_shared<LiveGenomeEvaluation>(*a);
  a_more->fitness = 0.5;
  a_more->generation = 4;
  const std::string strip_card = w->sheet_thumbnail_widgets[1].path();
  w->model->update_live_records({{4, a_more}, {1, b}}, a_more);
  // A wrong text put there on purpose, so the final title check passes only if the refresh really
  // writes the label.
  w->_live_history_card_refs.at(key_a).title.configure("-text", "stale");
  w->refresh_live_card_contents();
  EXPECT_EQ(w->sheet_thumbnail_widgets[1].path(), strip_card);  // in place, not rebuilt
  // The update replaced the record's evaluation, yet the chosen sheet stays selected and does not
  // jump back to the first.
  EXPECT_EQ(w->model->selected_sheet_index(), 1);
  EXPECT_EQ(w->sheet_tab_buttons[1].cget("-bg"), BLUE);
  EXPECT_EQ(w->sheet_tab_buttons[0].cget("-bg"), "#202b35");
  EXPECT_EQ(w->sheet_thumbnail_widgets[1].cget("-bg"), BLUE);
  EXPECT_EQ(w->sheet_thumbnail_widgets[0].cget("-bg"), BORDER);
  EXPECT_EQ(w->_live_history_card_refs.at(key_a).title.cget("-text"), "#1   Gen 4   2 Sheets");
}
