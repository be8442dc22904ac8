// The nesting window's sheet preview on the real Tk under Xvfb: fit, anchored zoom, saved views, the
// painted items of the preview and of a thumbnail, and the wheel, drag and space-key handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/numtext.hpp"
#include "geometry/client_settings.hpp"
#include "review_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/multi_sheet_window.hpp"

using namespace movra::viewer;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A 500 x 400 sheet that does not start at the origin, and three plain parts.
const char* kJob =
    "<svg xmlns='http://www.w3.org/2000/svg' width='900mm' height='400mm' viewBox='0 0 900 400'>"
    "<rect id='a' x='0' y='0' width='40' height='20'/>"
    "<rect id='b' x='50' y='0' width='30' height='30'/>"
    "<rect id='c' x='90' y='0' width='10' height='50'/>"
    "<rect id='sheet' x='300' y='20' width='500' height='400'/>"
    "</svg>";

class NestPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<movra::test::ScopedEnv>("XDG_DATA_HOME", tmp.path().string());
    svg = tmp.path() / "job.svg";
    std::ofstream(svg, std::ios::binary) << kJob;
    NestingWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = (tmp.path() / "out").string();
    o.remote_session = json::object();
    o.app = &app();
    o.controller_factory = [](MultiSheetNestingWindow&, const json&) {
      return std::make_unique<PendingRemoteController>();
    };
    w = std::make_unique<MultiSheetNestingWindow>(movra::geometry::build_settings(json{{"enable_part_in_part", false}}),
                                                  o);
    app().update();
  }
  void TearDown() override {
    w.reset();
    app().update();
  }
  static movra::tk::App& app() { return movra::viewer::testing::app(); }

  // An evaluation of `sheets` sheets, each with `per_sheet` placements cycling through the parts.
  std::shared_ptr<LiveGenomeEvaluation> evaluation(int revision, int sheets, int per_sheet) {
    json list = json::array();
    for (int s = 0; s < sheets; ++s) {
      json placements = json::array();
      for (int i = 0; i < per_sheet; ++i)
        placements.push_back({{"shape_id", w->parts()[static_cast<size_t>(i % 3)].id},
                              {"dx", 310.0 + 55.0 * i},
                              {"dy", 30.0 + 10.0 * i},
                              {"rotation", 0}});
      list.push_back({{"sheet_number", s + 1}, {"used_width", 100}, {"used_height", 50}, {"placements", placements}});
    }
    return w->live_snapshot_factory->build_evaluation(json{{"revision", revision}, {"sheets", list}},
                                                      static_cast<double>(revision));
  }
  void show(std::vector<std::shared_ptr<LiveGenomeEvaluation>> history, std::shared_ptr<LiveGenomeEvaluation> best) {
    std::vector<LiveHistoryItem> items;
    for (auto& e : history) items.push_back({1, e});
    w->model->update_live_records(items, best);
  }
  std::vector<std::string> items(const movra::tk::Canvas& c) { return c.find_all(); }

  movra::test::TempDir tmp;
  std::unique_ptr<movra::test::ScopedEnv> env;
  fs::path svg;
  std::unique_ptr<MultiSheetNestingWindow> w;
};

}  // namespace

TEST_F(NestPreview, FitKeepsTheMarginOnTheLimitingAxisAndWaits) {
  w->redraw();
  const auto [width, height] = w->_canvas_size(w->preview_canvas);
  EXPECT_EQ(width, w->preview_canvas.winfo_width());
  const ViewTransform t = w->_preview_transform();
  const double left = t.offset_x + w->sheet->min_x * t.scale, right = t.offset_x + w->sheet->max_x * t.scale;
  const double top = t.offset_y + w->sheet->min_y * t.scale, bottom = t.offset_y + w->sheet->max_y * t.scale;
  const double margin_x = left, margin_y = top;
  EXPECT_NEAR(width - right, margin_x, 1e-9);
  EXPECT_NEAR(height - bottom, margin_y, 1e-9);
  EXPECT_NEAR(std::min(margin_x, margin_y), MAIN_PADDING, 1e-9);
  EXPECT_EQ(w->preview_zoom_var.get(), "100%");

  const auto all = items(w->preview_canvas);
  ASSERT_EQ(all.size(), 2u);
  auto& c = w->preview_canvas;
  EXPECT_EQ(c.type(all[0]), "polygon");
  EXPECT_EQ(c.itemcget(all[0], "-outline"), "#00ff66");
  EXPECT_EQ(c.itemcget(all[0], "-fill"), "");
  EXPECT_EQ(std::stod(c.itemcget(all[0], "-width")), 2.0);
  const auto xy = c.coords(all[0]);
  ASSERT_EQ(xy.size(), 8u);
  EXPECT_NEAR(std::min({xy[0], xy[2], xy[4], xy[6]}), left, 1e-9);
  EXPECT_NEAR(std::min({xy[1], xy[3], xy[5], xy[7]}), top, 1e-9);
  EXPECT_EQ(c.type(all[1]), "text");
  EXPECT_EQ(c.itemcget(all[1], "-text"), "Waiting for the first multi-sheet result...");
  EXPECT_EQ(c.itemcget(all[1], "-fill"), MUTED);
  EXPECT_EQ(c.itemcget(all[1], "-anchor"), "nw");
  EXPECT_EQ(c.coords(all[1]), (std::vector<double>{25, 25}));

  // The configured size is a floor while it is larger; an unconfigured canvas answers Tk's default.
  movra::tk::Canvas small = movra::tk::Canvas::create(app(), w->root.path(), {{"-width", 300}, {"-height", 200}});
  EXPECT_EQ(w->_canvas_size(small), (std::pair<double, double>{300, 200}));
  small.destroy();
}

TEST_F(NestPreview, ZoomKeepsTheAnchorAndClamps) {
  w->redraw();
  const auto [width, height] = w->_canvas_size(w->preview_canvas);
  auto world = [&](double sx, double sy) {
    const ViewTransform t = w->_preview_transform();
    return std::pair<double, double>{(sx - t.offset_x) / t.scale, (sy - t.offset_y) / t.scale};
  };
  const auto middle = world(width / 2, height / 2);
  w->_zoom_preview_in();
  EXPECT_DOUBLE_EQ(w->_preview_zoom, 1.2);
  EXPECT_EQ(w->preview_zoom_var.get(), "120%");
  const auto middle_after = world(width / 2, height / 2);
  EXPECT_NEAR(middle_after.first, middle.first, 1e-9);
  EXPECT_NEAR(middle_after.second, middle.second, 1e-9);
  w->_zoom_preview_in();
  w->_zoom_preview_in();
  EXPECT_EQ(w->preview_zoom_var.get(), "173%");

  const auto anchored = world(123, 77);
  EXPECT_TRUE(w->_set_preview_zoom(5.5, 123.0, 77.0));
  const auto anchored_after = world(123, 77);
  EXPECT_NEAR(anchored_after.first, anchored.first, 1e-9);
  EXPECT_NEAR(anchored_after.second, anchored.second, 1e-9);

  EXPECT_TRUE(w->_set_preview_zoom(100.0));
  EXPECT_EQ(w->_preview_zoom, PREVIEW_ZOOM_MAX);
  EXPECT_EQ(w->preview_zoom_var.get(), "2400%");
  EXPECT_FALSE(w->_set_preview_zoom(30.0));
  EXPECT_TRUE(w->_set_preview_zoom(1.0 + 1e-13));
  EXPECT_EQ(w->_preview_zoom, 1.0);
  EXPECT_EQ(w->_preview_center_x, (w->sheet->min_x + w->sheet->max_x) / 2);
  EXPECT_FALSE(w->_set_preview_zoom(0.5));
  EXPECT_EQ(MultiSheetNestingWindow::_zoom_text(1.725), "172%");  // 172.5 goes to the even neighbour
  EXPECT_EQ(MultiSheetNestingWindow::_zoom_text(1.2 * 1.2 * 1.2), "173%");
}

TEST_F(NestPreview, ContextSwitchFitsOrRestores) {
  show({evaluation(1, 3, 2)}, nullptr);
  w->redraw();
  EXPECT_TRUE(w->_set_preview_zoom(2.0));
  w->_preview_center_x += 10;
  w->_store_preview_view_state();
  const double saved_x = w->_preview_center_x;

  // Reset on sheet (default on): sheet 2 fitted; back on sheet 1 fitted again.
  ASSERT_TRUE(w->model->select_sheet(1));
  w->redraw();
  EXPECT_EQ(w->_preview_zoom, 1.0);
  ASSERT_TRUE(w->model->select_sheet(0));
  w->redraw();
  EXPECT_EQ(w->_preview_zoom, 1.0);

  // Off: the saved view of sheet 1 comes back; a first visit still fits.
  EXPECT_TRUE(w->_set_preview_zoom(2.0));
  w->_preview_center_x += 10;
  w->_store_preview_view_state();
  w->preview_reset_on_sheet_change_var.set(false);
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
  ASSERT_EQ(all.size(), 9u);
  const ViewTransform t = w->_preview_transform();
  const auto& placements = w->model->selected_sheet()->evaluation->placements;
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
    EXPECT_NEAR(xy[0], (first.x + p.dx) * t.scale + t.offset_x, 1e-9);
    EXPECT_NEAR(xy[1], (first.y + p.dy) * t.scale + t.offset_y, 1e-9);
  }

  movra::tk::Canvas thumb =
      movra::tk::Canvas::create(app(), w->root.path(), {{"-width", 76}, {"-height", 48}, {"-highlightthickness", 0}});
  thumb.pack();
  const auto result = w->model->selected_result();
  w->_draw_sheet_thumbnail(thumb, *result, result->sheets[0]);
  const auto thumb_items = items(thumb);
  ASSERT_EQ(thumb_items.size(), 9u);
  EXPECT_EQ(thumb.itemcget(thumb_items[0], "-fill"), "#2d2f34");
  EXPECT_EQ(thumb.itemcget(thumb_items[0], "-outline"), "#d8d8d8");
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(thumb.itemcget(thumb_items[i + 1], "-fill"), THUMBNAIL_COLORS[i % 6]);
    EXPECT_EQ(thumb.itemcget(thumb_items[i + 1], "-outline"), "#eeeeee");
  }
  const auto before = thumb.coords(thumb_items[3]);
  const auto sheet_box = thumb.coords(thumb_items[0]);
  EXPECT_NEAR(std::min({sheet_box[1], sheet_box[3], sheet_box[5], sheet_box[7]}), 4.0,
              1e-9);  // 4-pixel margin on the limiting axis
  w->_set_preview_zoom(3.0, 50.0, 60.0);
  EXPECT_EQ(thumb.coords(thumb_items[3]), before);
  thumb.destroy();

  EXPECT_EQ(MultiSheetNestingWindow::_contour_screen_points({{0, 0}, {5, 5}}, 2, 10, 20, 100, 50),
            (std::vector<double>{210, 120, 220, 130}));
}

TEST_F(NestPreview, WheelDragAndSpaceEvents) {
  w->redraw();
  auto& c = w->preview_canvas;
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
  for (const auto& row : rows) {
    const double before = w->_preview_zoom;
    wheel(row.sequence, row.options);
    EXPECT_NEAR(w->_preview_zoom, before * row.factor, 1e-12) << row.sequence;
  }

  // A left drag: the centre moves by -delta / scale.
  const double scale = w->_preview_transform().scale;
  const double cx = w->_preview_center_x, cy = w->_preview_center_y;
  c.event_generate("<ButtonPress-1>", {{"-x", 100}, {"-y", 100}, {"-button", 1}});
  c.event_generate("<B1-Motion>", {{"-x", 200}, {"-y", 130}, {"-state", 256}});
  app().update();
  EXPECT_NEAR(w->_preview_center_x, cx - 100 / scale, 1e-9);
  EXPECT_NEAR(w->_preview_center_y, cy - 30 / scale, 1e-9);
  EXPECT_EQ(c.cget("-cursor"), "fleur");
  // The middle button takes the drag over; releasing the left one leaves it running.
  c.event_generate("<ButtonPress-2>", {{"-x", 200}, {"-y", 130}, {"-button", 2}});
  c.event_generate("<ButtonRelease-1>", {{"-x", 200}, {"-y", 130}, {"-button", 1}});
  app().update();
  EXPECT_TRUE(w->_preview_drag_active);
  EXPECT_EQ(w->_preview_drag_button, 2);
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
  auto hits = std::make_shared<int>(0);
  MultiSheetNestingWindow::_bind_recursive(card, "<<Poke>>", [hits](const movra::tk::Event&) {
    ++*hits;
    return movra::tk::Flow::Continue;
  });
  auto later = movra::tk::Widget::create(app(), "label", card.path());
  for (const auto* x : {&card, &label, &inner, &canvas, &later}) x->pack();
  app().update();
  for (const auto* x : {&card, &label, &inner, &canvas, &later}) x->event_generate("<<Poke>>");
  app().update();
  EXPECT_EQ(*hits, 4);
  card.destroy();
}

TEST_F(NestPreview, HeaderCardsAndButtonStates) {
  auto state = [](const movra::tk::Widget& b) { return b.cget("-state"); };
  auto text = [](const movra::tk::Widget& b) { return b.cget("-text"); };
  const std::string settings_text = w->_base_settings_text();
  EXPECT_EQ(settings_text.substr(0, settings_text.find('\n')),
            "Gap              " + movra::common::format_fixed(w->settings.safety_gap_mm, 2) + " mm");
  EXPECT_NE(settings_text.find("\nCPU workers      " + std::to_string(w->settings.resolved_worker_count()) + "\n"),
            std::string::npos);
  EXPECT_NE(settings_text.find("\nPart-in-part     OFF\nCommon-line      "), std::string::npos);

  // The empty model.
  w->_refresh_all_views();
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
  ASSERT_TRUE(w->model->select_rank(2));
  ASSERT_TRUE(w->model->select_sheet(1));
  w->active_part_in_part = true;
  w->active_common_line = false;
  w->_refresh_all_views();
  EXPECT_EQ(text(w->selected_nest_label), "Selected Nest: #2  (3 Sheets)");
  EXPECT_EQ(text(w->sheet_title_label), "Sheet 2 of 3");
  const auto& r = *w->model->selected_result();
  const double overall = MultiSheetUIModel::overall_usage_percent(r);
  const double usage = MultiSheetUIModel::sheet_usage_percent(r, r.sheets[1]);
  auto w6 = [](double v) {
    std::string s = movra::common::format_fixed(v, 2);
    return std::string(s.size() < 6 ? 6 - s.size() : 0, ' ') + s;
  };
  EXPECT_EQ(text(w->total_stats_label),
            "Sheets           3\nPlaced parts     9\nUnplaced parts   0\n"
            "Geometry errors  0\nOverall usage    " +
                w6(overall) + "%");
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
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(w->sheet_tab_buttons[static_cast<size_t>(i)]), "Sheet " + std::to_string(i + 1));
    EXPECT_EQ(w->sheet_tab_buttons[static_cast<size_t>(i)].cget("-bg"), i == 1 ? BLUE : "#202b35");
    EXPECT_EQ(w->sheet_thumbnail_widgets[static_cast<size_t>(i)].cget("-bg"), i == 1 ? BLUE : BORDER);
  }
  ASSERT_EQ(w->_live_sheet_thumbnail_refs.size(), 3u);
  EXPECT_EQ(text(w->_live_sheet_thumbnail_refs.at(1).second),
            "Sheet 2\nUsage: " + movra::common::format_fixed(usage, 2) + "%   |   Placed: 3");
  EXPECT_FALSE(w->_live_sheet_thumbnail_refs.at(0).first.find_all().empty());

  // The current best: the suffix, one sheet, previous and next disabled.
  w->_show_current_best();
  EXPECT_EQ(text(w->selected_nest_label), "Selected Nest: #1  (1 Sheets)  —  CURRENT BEST");
  EXPECT_EQ(text(w->sheet_title_label), "Sheet 1 of 1");
  EXPECT_EQ(state(w->show_current_best_button), "normal");
  EXPECT_EQ(state(w->previous_button), "disabled");
  EXPECT_EQ(state(w->next_button), "disabled");
  EXPECT_EQ(w->sheet_tab_buttons.size(), 1u);
}

TEST_F(NestPreview, NavigationRefreshesOnlyWhenTheModelAccepts) {
  show({evaluation(1, 3, 1)}, nullptr);
  w->_refresh_all_views();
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
  w->app->call({w->sheet_tab_buttons[0].path(), "invoke"});
  EXPECT_EQ(w->model->selected_sheet_index(), 0);
  w->_next_sheet();
  w->_next_sheet();
  const std::string last_tab = w->sheet_tab_buttons[0].path();
  w->_next_sheet();  // refused at the last sheet
  EXPECT_EQ(w->sheet_tab_buttons[0].path(), last_tab);
}
