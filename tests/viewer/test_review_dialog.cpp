// The hole review as the user meets it: its rows, counts, edits, saves and history, on the real Tk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "geometry/hole_override_store.hpp"
#include "review_fixture.hpp"

using namespace movra::viewer;
using namespace movra::viewer::testing;
using movra::geometry::Contour;
using Key = ContourKey;

namespace {

class Review : public ::testing::Test {
 protected:
  void SetUp() override {
    // The design override folder lives in the per-user state folder; give it one of the test's own.
    setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    design = classified_design(tmp.path());
  }
  std::unique_ptr<HoleReviewDialog> open(DecisionSink sink = {}) {
    auto d = std::make_unique<HoleReviewDialog>(HoleReviewDialog::BuildOnly{}, app(), ".", options_for(design, sink));
    settle(app());
    return d;
  }
  std::filesystem::path override_folder() const { return tmp.path() / "Movra" / "ClientState" / "hole_overrides"; }
  TempDir tmp;
  Design design;
};

std::string text_of(const movra::tk::Widget& w) { return w.cget("-text"); }

void double_click_row(HoleReviewDialog& d, const std::string& id) {
  auto bbox = d.tree.bbox(id);
  ASSERT_TRUE(bbox.has_value()) << id;
  const int x = (*bbox)[0] + 5, y = (*bbox)[1] + (*bbox)[3] / 2;
  for (int i = 0; i < 2; ++i) {
    d.tree.event_generate("<ButtonPress-1>", {{"-x", x}, {"-y", y}, {"-button", 1}});
    d.tree.event_generate("<ButtonRelease-1>", {{"-x", x}, {"-y", y}, {"-button", 1}});
    settle(*d.app);  // a person's double click leaves the loop time to report the first click's selection
  }
}

void click_row(HoleReviewDialog& d, const std::string& id) {
  auto bbox = d.tree.bbox(id);
  ASSERT_TRUE(bbox.has_value()) << id;
  const int x = (*bbox)[0] + 5, y = (*bbox)[1] + (*bbox)[3] / 2;
  d.tree.event_generate("<ButtonPress-1>", {{"-x", x}, {"-y", y}, {"-button", 1}});
  d.tree.event_generate("<ButtonRelease-1>", {{"-x", x}, {"-y", y}, {"-button", 1}});
  settle(*d.app);
}

// Keys go to the application's focus window; nothing runs between taking the focus and the key, so another
// program on the same display cannot take the focus in between.
void key_in(const movra::tk::Widget& w, const std::string& sequence, int state = -1) {
  w.focus_force();
  if (state < 0) {
    w.event_generate(sequence);
  } else {
    w.event_generate(sequence, {{"-state", state}});
  }
  w.app().update();
}

std::string tag_colour(HoleReviewDialog& d, const std::string& tag) {
  return d.app->call({d.tree.path(), "tag", "configure", tag, "-foreground"});
}

}  // namespace

TEST(ReviewItems, OddDepthStableOrderAndReportRules) {
  TempDir tmp;
  Design design = classified_design(tmp.path());
  HoleReviewOptions o = options_for(design);
  // Even depth is skipped even when a report lists it; a contour named twice makes one item.
  o.reports[0].candidate_holes.push_back(design.shapes[0].contour_by_source(5));
  o.reports[0].ignored_internal.push_back(design.shapes[0].contour_by_source(2));
  HoleReviewDialog d(HoleReviewDialog::BuildOnly{}, app(), ".", o);
  std::vector<Key> keys;
  std::vector<std::string> roles;
  for (const ReviewItem& it : d.items) {
    keys.push_back(it.key());
    roles.push_back(it.automatic_role);
  }
  // Shape id, then area descending (pocket 1000, hole 400, engraving 240, window 100, inner 80), then source.
  EXPECT_EQ(keys, (std::vector<Key>{{0, 4}, {0, 1}, {0, 3}, {0, 2}, {0, 6}}));
  EXPECT_EQ(roles, (std::vector<std::string>{"candidate_hole", "usable_hole", "ignored_internal", "candidate_hole",
                                             "candidate_hole"}));
  EXPECT_EQ(d.decisions.at({0, 1}), "usable_hole");

  // Two reports for one part: only the later one is read. Parts 7 then 2: the items of 2 come first.
  auto a = Contour::make({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 0);
  auto h1 = Contour::make({{1, 1}, {3, 1}, {3, 3}, {1, 3}}, 1);
  auto h2 = Contour::make({{5, 5}, {9, 5}, {9, 9}, {5, 9}}, 2);
  h1->depth = h2->depth = 1;
  h1->role = h2->role = "candidate_hole";
  a->children.push_back(std::move(h1));
  a->children.push_back(std::move(h2));
  movra::geometry::Shape s7(std::move(a), 7);
  movra::geometry::Shape s2(s7.outer->clone(), 2);
  movra::geometry::HoleClassificationReport early, late, two;
  early.shape_id = late.shape_id = 7;
  early.candidate_holes = {s7.outer->children[0].get(), s7.outer->children[1].get()};
  late.candidate_holes = {s7.outer->children[0].get()};
  two.shape_id = 2;
  two.candidate_holes = {s2.outer->children[0].get(), s2.outer->children[1].get()};
  HoleReviewOptions o2;
  o2.parts = {&s7, &s2};
  o2.reports = {early, two, late};
  HoleReviewDialog d2(HoleReviewDialog::BuildOnly{}, app(), ".", o2);
  keys.clear();
  for (const ReviewItem& it : d2.items) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<Key>{{2, 2}, {2, 1}, {7, 1}}));
}

TEST_F(Review, RowsCountsAndColoursAsBuilt) {
  auto d = open();
  EXPECT_EQ(d->window.title(), "Confirm usable holes");
  EXPECT_EQ(app().call({"wm", "minsize", d->window.path()}), "920 600");
  EXPECT_EQ(app().call({"wm", "transient", d->window.path()}), ".");
  EXPECT_EQ(app().call({"grab", "current"}), d->window.path());
  EXPECT_EQ(app().call({"grab", "status", d->window.path()}), "local");

  // Usable holes first, then the rest by bounding box, largest first.
  EXPECT_EQ(d->tree.children(""), (std::vector<std::string>{"0:1", "0:4", "0:3", "0:2", "0:6"}));
  EXPECT_EQ(row_values(d->tree, "0:1"), (std::vector<std::string>{"0", "1", "20.00 \u00d7 20.00", "Usable hole"}));
  EXPECT_EQ(row_values(d->tree, "0:4"),
            (std::vector<std::string>{"0", "4", "40.00 \u00d7 25.00", "Needs confirmation"}));
  EXPECT_EQ(row_values(d->tree, "0:3"),
            (std::vector<std::string>{"0", "3", "30.00 \u00d7 8.00", "Ignore / engraving"}));
  EXPECT_EQ(d->tree.item("0:4", "-tags"), "candidate_hole");
  EXPECT_EQ(tag_colour(*d, "candidate_hole"), "#b87800");
  EXPECT_EQ(tag_colour(*d, "usable_hole"), "#0086a1");
  EXPECT_EQ(tag_colour(*d, "ignored_internal"), "#777777");

  EXPECT_EQ(text_of(d->summary), "Selected: 0    Usable: 1    Ignored: 1    Unresolved: 3");
  EXPECT_EQ(d->summary.cget("-fg"), "#ffcc66");
  EXPECT_EQ(text_of(d->header_counts), "Selected: 0    Approved holes: 1");
  EXPECT_EQ(text_of(d->zoom_label), "100%");

  click_row(*d, "0:2");
  EXPECT_EQ(text_of(d->header_counts), "Selected: 1    Approved holes: 1");
  d->_set_all_candidates("ignored_internal");
  EXPECT_EQ(text_of(d->summary), "Selected: 1    Usable: 1    Ignored: 4    Unresolved: 0");
  EXPECT_EQ(d->summary.cget("-fg"), "#8cff66");
}

TEST_F(Review, DoubleClickFlipsAndResortsItsRow) {
  auto d = open();
  double_click_row(*d, "0:2");  // candidate -> usable, into the usable group (smaller box than 0:1)
  EXPECT_EQ(d->decisions.at({0, 2}), "usable_hole");
  EXPECT_EQ(d->tree.children(""), (std::vector<std::string>{"0:1", "0:2", "0:4", "0:3", "0:6"}));
  EXPECT_EQ(row_values(d->tree, "0:2")[3], "Usable hole");
  EXPECT_EQ(d->tree.item("0:2", "-tags"), "usable_hole");
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:2"}));  // kept its selection while it moved
  // The first click's selection is one step, the flip another.
  EXPECT_EQ(d->undo_stack.size(), 2u);

  double_click_row(*d, "0:2");  // usable -> ignored, back among the others by size
  EXPECT_EQ(d->decisions.at({0, 2}), "ignored_internal");
  EXPECT_EQ(d->tree.children(""), (std::vector<std::string>{"0:1", "0:4", "0:3", "0:2", "0:6"}));
  EXPECT_EQ(row_values(d->tree, "0:2")[3], "Ignore / engraving");

  // Below the last row: nothing.
  const size_t steps = d->undo_stack.size();
  movra::tk::Event below;
  below.y = 5000;
  d->_toggle_double_clicked_row(below);
  EXPECT_EQ(d->undo_stack.size(), steps);
}

TEST_F(Review, SaveWithNothingSelectedWarnsAndStaysOpen) {
  auto d = open();
  auto seen = answer_box(app(), d->window.path() + ".__tk__messagebox", "ok");
  d->save_button.call({"invoke"});
  ASSERT_TRUE(seen->shown);
  EXPECT_EQ(seen->title, "Select usable holes");
  EXPECT_EQ(seen->message,
            "3 candidate contour(s) are unresolved.\n\nSelect the contours that are real usable holes, then click "
            "Save decisions and continue. Selected unresolved contours will be saved as usable holes; every other "
            "unresolved contour will be saved as ignored artwork.");
  EXPECT_EQ(seen->icon, "::tk::icons::warning");
  EXPECT_TRUE(d->window.exists());
  EXPECT_FALSE(d->accepted);
  EXPECT_TRUE(d->undo_stack.empty());

  // The role buttons with no selection: an information box, nothing changes.
  auto info = answer_box(app(), d->window.path() + ".__tk__messagebox", "ok");
  d->_set_selected_role("usable_hole");
  EXPECT_EQ(info->title, "Select contours");
  EXPECT_EQ(info->message, "Select one or more contour rows first.");
  EXPECT_TRUE(d->undo_stack.empty());
}

TEST_F(Review, SaveResolvesTheRestAndWritesAFileThatReclassificationReads) {
  auto d = open();
  d->tree.selection_set({"0:6"});
  settle(app());
  d->save_button.call({"invoke"});
  EXPECT_TRUE(d->accepted);
  EXPECT_FALSE(movra::tk::winfo_exists(app(), d->window.path()));
  EXPECT_EQ(app().call({"grab", "current"}), "");
  ASSERT_TRUE(d->override_path.has_value());
  EXPECT_EQ(*d->override_path, movra::geometry::override_path_for_svg(design.svg));
  EXPECT_EQ(d->decisions, (DecisionMap{{{0, 1}, "usable_hole"},
                                       {{0, 2}, "ignored_internal"},
                                       {{0, 3}, "ignored_internal"},
                                       {{0, 4}, "ignored_internal"},
                                       {{0, 6}, "usable_hole"}}));
  // The whole resolution was one undo step.
  ASSERT_EQ(d->undo_stack.size(), 1u);
  EXPECT_EQ(d->undo_stack[0].decisions.at({0, 4}), "candidate_hole");

  auto again = movra::geometry::shapes_from_svg_bytes(kDesign);
  movra::geometry::classify_all_shapes(again, {}, *d->override_path);
  for (const auto& [key, role] : d->decisions)
    EXPECT_EQ(again[0].contour_by_source(key.second)->role, role) << key.second;
}

TEST_F(Review, SaveWithASinkHandsOverEveryKeyAndWritesNoFile) {
  int calls = 0;
  DecisionMap got;
  auto d = open([&](const DecisionMap& m) {
    ++calls;
    got = m;
  });
  d->_set_all_candidates("usable_hole");
  d->_save();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(got.at({0, 4}), "usable_hole");
  EXPECT_TRUE(d->accepted);
  EXPECT_FALSE(d->override_path.has_value());
  EXPECT_FALSE(std::filesystem::exists(override_folder()) && !std::filesystem::is_empty(override_folder()));

  // Without requiring every candidate resolved, a sink receives the candidates as they are.
  HoleReviewOptions o = options_for(design, [&](const DecisionMap& m) { got = m; });
  o.require_all_candidates_resolved = false;
  HoleReviewDialog loose(HoleReviewDialog::BuildOnly{}, app(), ".", o);
  loose._save();
  EXPECT_EQ(got.at({0, 4}), "candidate_hole");
  EXPECT_TRUE(loose.accepted);
}

TEST_F(Review, FailingDeliveryKeepsTheDialogOpen) {
  auto d = open([](const DecisionMap&) { throw std::runtime_error("service said no"); });
  d->_set_all_candidates("ignored_internal");
  auto seen = answer_box(app(), d->window.path() + ".__tk__messagebox", "ok");
  d->_save();
  EXPECT_EQ(seen->title, "Could not submit hole decisions");
  EXPECT_EQ(seen->message, "service said no");
  EXPECT_TRUE(d->window.exists());
  EXPECT_FALSE(d->accepted);

  // A store that cannot read the SVG: the resolution stays applied, one Ctrl+Z takes it back.
  HoleReviewOptions o = options_for(design);
  o.svg_file = tmp.path() / "gone.svg";
  HoleReviewDialog e(HoleReviewDialog::BuildOnly{}, app(), ".", o);
  e.tree.selection_set({"0:4"});
  settle(app());
  auto failed = answer_box(app(), e.window.path() + ".__tk__messagebox", "ok");
  e._save();
  EXPECT_EQ(failed->title, "Could not save hole decisions");
  EXPECT_NE(failed->message.find("gone.svg"), std::string::npos) << failed->message;
  EXPECT_TRUE(e.window.exists());
  EXPECT_FALSE(e.accepted);
  EXPECT_FALSE(e.override_path.has_value());
  EXPECT_EQ(e.decisions.at({0, 2}), "ignored_internal");
  key_in(e.tree, "<KeyPress-z>", 4);
  EXPECT_EQ(e.decisions.at({0, 2}), "candidate_hole");
  EXPECT_EQ(e.decisions.at({0, 4}), "candidate_hole");
}

TEST_F(Review, ModalRunServesPostedWorkAndCancelAndCloseBoxLeaveUnaccepted) {
  for (const std::string way : {"cancel", "close box"}) {
    bool posted_ran_while_open = false;
    std::string seen_window;
    std::thread worker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      app().post([&] {
        for (const std::string& w : app().call_list({"winfo", "children", "."}))
          if (app().call({"winfo", "class", w}) == "Toplevel" &&
              app().call({"wm", "title", w}) == "Confirm usable holes")
            seen_window = w;
        posted_ran_while_open = !seen_window.empty();
        if (seen_window.empty()) return;
        // The window's own focus (the display's may belong to another program running beside the tests).
        EXPECT_EQ(app().call({"focus", "-lastfor", seen_window}).rfind(seen_window, 0), 0u);
        if (way == "cancel") {
          app().call({find_button(app(), seen_window, "Cancel"), "invoke"});
        } else {
          const std::string handler = app().call({"wm", "protocol", seen_window, "WM_DELETE_WINDOW"});
          app().call({"uplevel", "#0", handler});
        }
      });
    });
    HoleReviewDialog d(app(), ".", options_for(design));
    worker.join();
    EXPECT_TRUE(posted_ran_while_open) << way;
    EXPECT_FALSE(d.accepted) << way;
    EXPECT_FALSE(d.override_path.has_value()) << way;
    EXPECT_FALSE(movra::tk::winfo_exists(app(), seen_window)) << way;
    EXPECT_EQ(app().call({"grab", "current"}), "") << way;
  }
}

TEST_F(Review, TheInstructionLineWrapsToTheWindowsWidth) {
  auto d = open();
  std::function<std::string(const std::string&)> find_explanation = [&](const std::string& root) {
    for (const std::string& w : app().call_list({"winfo", "children", root})) {
      if (app().call({"winfo", "class", w}) == "Label" && text_of(movra::tk::Widget(app(), w)).rfind("Cyan", 0) == 0)
        return w;
      const std::string below = find_explanation(w);
      if (!below.empty()) return below;
    }
    return std::string();
  };
  const std::string line = find_explanation(d->window.path());
  ASSERT_FALSE(line.empty());
  for (const int width : {920, 1180, 1600}) {
    d->window.geometry(std::to_string(width) + "x700");
    for (int i = 0; i < 4; ++i) settle(app());
    const int shown = std::stoi(app().call({"winfo", "width", line}));
    EXPECT_GT(std::stoi(app().call({line, "cget", "-wraplength"})), 0) << width;
    EXPECT_LE(std::stoi(app().call({"winfo", "reqwidth", line})), shown) << width;
  }
}

TEST_F(Review, APausedJobsReviewTakesNoGrabAndItsCancelCancelsTheJob) {
  for (const std::string way : {"Cancel job", "close box"}) {
    HoleReviewOptions o = options_for(design);
    o.paused_job = true;
    HoleReviewDialog d(HoleReviewDialog::BuildOnly{}, app(), ".", std::move(o));
    settle(app());
    EXPECT_EQ(app().call({"grab", "current"}), "") << way;
    EXPECT_TRUE(find_button(app(), d.window.path(), "Cancel").empty()) << way;
    if (way == "close box")
      app().call({"uplevel", "#0", app().call({"wm", "protocol", d.window.path(), "WM_DELETE_WINDOW"})});
    else
      app().call({find_button(app(), d.window.path(), way), "invoke"});
    EXPECT_FALSE(d.accepted) << way;
    EXPECT_EQ(d.cancel_job, way == "Cancel job");
    EXPECT_FALSE(d.window.exists()) << way;
  }
}

TEST_F(Review, NoPartsOpensEmptyAndSavesAtOnce) {
  HoleReviewOptions o;
  o.svg_file = design.svg;
  int calls = 0;
  o.decision_sink = [&](const DecisionMap& m) {
    ++calls;
    EXPECT_TRUE(m.empty());
  };
  HoleReviewDialog d(HoleReviewDialog::BuildOnly{}, app(), ".", o);
  EXPECT_TRUE(d.tree.children("").empty());
  EXPECT_TRUE(d.preview.find_all().empty());
  d._save();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(d.accepted);
}

TEST_F(Review, WithdrawnParentGetsNoTransientAndStillShows) {
  movra::tk::Toplevel hidden = movra::tk::Toplevel::create(app(), ".");
  hidden.withdraw();
  settle(app());
  // Looked at from the dialog's own wait, once it is viewable (for up to a minute).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::function<void()> look = [&] {
    for (const std::string& w : app().call_list({"winfo", "children", hidden.path()}))
      if (app().call({"winfo", "class", w}) == "Toplevel") {
        if (!app().call_bool({"winfo", "viewable", w}) && std::chrono::steady_clock::now() < until) break;
        EXPECT_EQ(app().call({"wm", "transient", w}), "");
        EXPECT_TRUE(app().call_bool({"winfo", "viewable", w}));
        app().call({"destroy", w});
        return;
      }
    app().after(20, [&] { look(); });
  };
  app().after(20, [&] { look(); });
  HoleReviewDialog d(app(), hidden.path(), options_for(design));
  EXPECT_FALSE(d.accepted);
  hidden.destroy();
}

TEST_F(Review, HistoryKeepsTheNewestHundredSteps) {
  auto d = open();
  for (int i = 0; i < 101; ++i) {
    d->tree.selection_set({i % 2 ? "0:2" : "0:4"});
    d->_set_selected_role(i % 4 < 2 ? "usable_hole" : "ignored_internal");
  }
  EXPECT_EQ(d->undo_stack.size(), 100u);
  // Recording the state the newest step already holds adds nothing and keeps the redo stack.
  d->_undo();
  const size_t undo = d->undo_stack.size(), redo = d->redo_stack.size();
  d->_push_undo_snapshot(d->undo_stack.back());
  EXPECT_EQ(d->undo_stack.size(), undo);
  EXPECT_EQ(d->redo_stack.size(), redo);
  // Undo everything: the first change can no longer be undone.
  while (!d->undo_stack.empty()) d->_undo();
  EXPECT_EQ(d->redo_stack.size(), 100u);
  EXPECT_NE(d->decisions.at({0, 4}), "candidate_hole");
}

TEST_F(Review, ShortcutsMoveExactlyOneStepFromEveryWidget) {
  auto d = open();
  d->tree.selection_set({"0:4"});
  d->_set_selected_role("usable_hole");
  d->tree.selection_set({"0:2"});
  d->_set_selected_role("usable_hole");
  d->tree.selection_set({"0:6"});
  d->_set_selected_role("ignored_internal");
  settle(app());
  ASSERT_EQ(d->undo_stack.size(), 3u);
  const std::string fit_button = find_button(app(), d->window.path(), "Fit");
  ASSERT_FALSE(fit_button.empty());
  movra::tk::Widget button(app(), fit_button);
  // State bits: 4 Control, 1 Shift, 2 Caps Lock.
  struct Case {
    const movra::tk::Widget* widget;
    const char* key;
    int state;
    size_t undo_after, redo_after;
  };
  const Case cases[] = {
      {&d->tree, "z", 4, 2, 1}, {&d->preview, "Z", 6, 1, 2},  // Caps Lock on
      {&button, "z", 4, 0, 3},  {&button, "z", 4, 0, 3},      // nothing left: nothing happens
      {&d->tree, "y", 4, 1, 2}, {&d->preview, "Z", 5, 2, 1},  // Ctrl+Shift+Z redoes
      {&button, "Y", 6, 3, 0},  {&d->window, "y", 4, 3, 0},   // nothing left to redo
  };
  for (const Case& c : cases) {
    key_in(*c.widget, std::string("<KeyPress-") + c.key + ">", c.state);
    EXPECT_EQ(d->undo_stack.size(), c.undo_after) << c.widget->path() << " " << c.key << " " << c.state;
    EXPECT_EQ(d->redo_stack.size(), c.redo_after) << c.widget->path() << " " << c.key << " " << c.state;
  }
  EXPECT_EQ(d->decisions.at({0, 6}), "ignored_internal");
}

TEST_F(Review, RestoreRecordsNoStepAndRedoStillWorks) {
  auto d = open();
  click_row(*d, "0:3");
  click_row(*d, "0:6");
  ASSERT_EQ(d->undo_stack.size(), 2u);
  EXPECT_EQ(d->tree.focus_item(), "0:6");
  key_in(d->tree, "<KeyPress-z>", 4);
  settle(app());  // the selection event of the restore arrives now
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:3"}));
  EXPECT_EQ(d->tree.focus_item(), "0:3");
  EXPECT_EQ(d->undo_stack.size(), 1u);
  EXPECT_EQ(d->redo_stack.size(), 1u);
  key_in(d->tree, "<KeyPress-y>", 4);
  settle(app());
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:6"}));
  EXPECT_EQ(d->undo_stack.size(), 2u);
  EXPECT_TRUE(d->redo_stack.empty());
  // Clicking the only selected row again records nothing.
  click_row(*d, "0:6");
  EXPECT_EQ(d->undo_stack.size(), 2u);
}

TEST_F(Review, SelectionKeysTakeASnapshotOtherKeysDoNot) {
  auto d = open();
  click_row(*d, "0:1");
  ASSERT_EQ(d->undo_stack.size(), 1u);
  for (const char* key : {"<KeyPress-Left>", "<KeyPress-a>", "<KeyPress-Right>"}) {
    key_in(d->tree, key);
    settle(app());
    EXPECT_FALSE(d->_pending_tree_selection_snapshot.has_value()) << key;
  }
  EXPECT_EQ(d->undo_stack.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    key_in(d->tree, "<KeyPress-Down>");
    settle(app());
  }
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:3"}));
  EXPECT_EQ(d->undo_stack.size(), 3u);
  EXPECT_FALSE(d->_pending_tree_selection_snapshot.has_value());
  key_in(d->tree, "<KeyPress-Up>");
  settle(app());
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:4"}));
  EXPECT_EQ(d->undo_stack.size(), 4u);
  // End only scrolls the list: its snapshot is taken, but without a change it never becomes a step.
  key_in(d->tree, "<KeyPress-End>");
  settle(app());
  EXPECT_TRUE(d->_pending_tree_selection_snapshot.has_value());
  EXPECT_EQ(d->undo_stack.size(), 4u);
  key_in(d->tree, "<KeyPress-z>", 4);
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:3"}));
  EXPECT_FALSE(d->_pending_tree_selection_snapshot.has_value());
}

TEST_F(Review, RoleButtonsRecordOnlyRealChanges) {
  auto d = open();
  d->tree.selection_set({"0:1"});
  d->_set_selected_role("usable_hole");  // already usable: rows refreshed, no step
  EXPECT_TRUE(d->undo_stack.empty());
  d->tree.selection_set({"0:2", "0:4", "0:1"});
  d->_set_selected_role("ignored_internal");
  EXPECT_EQ(d->undo_stack.size(), 1u);
  d->_set_all_candidates("usable_hole");  // 0:6 still unresolved
  EXPECT_EQ(d->undo_stack.size(), 2u);
  d->_set_all_candidates("usable_hole");  // nothing unresolved: no step
  EXPECT_EQ(d->undo_stack.size(), 2u);
  d->_undo();
  d->_undo();
  EXPECT_EQ(d->decisions.at({0, 1}), "usable_hole");
  EXPECT_EQ(d->decisions.at({0, 2}), "candidate_hole");
  EXPECT_EQ(d->tree.selection(), (std::vector<std::string>{"0:1", "0:4", "0:2"}));  // in row order
  // Select all: every row, focus on the top row; again: nothing recorded.
  d->_select_all();
  EXPECT_EQ(d->tree.selection().size(), 5u);
  EXPECT_EQ(d->tree.focus_item(), "0:1");
  const size_t steps = d->undo_stack.size();
  d->_select_all();
  EXPECT_EQ(d->undo_stack.size(), steps);
  EXPECT_EQ(d->_decisions_for_storage().dump(), R"({"0":{"1":"usable_hole","3":"ignored_internal"}})");
}

TEST_F(Review, AnErrorAfterTheWindowExistsLeavesNoGrabbedWindow) {
  // A listed contour whose role the review has no label for fails while the list is filled.
  HoleReviewOptions o = options_for(design);
  Contour* odd = design.shapes[0].contour_by_source(2);
  odd->role = "unclassified";
  EXPECT_THROW(HoleReviewDialog(HoleReviewDialog::BuildOnly{}, app(), ".", o), std::out_of_range);
  EXPECT_EQ(app().call({"grab", "current"}), "");
  for (const std::string& w : app().call_list({"winfo", "children", "."})) {
    if (app().call({"winfo", "class", w}) == "Toplevel") {
      EXPECT_NE(app().call({"wm", "title", w}), "Confirm usable holes");
    }
  }
}
