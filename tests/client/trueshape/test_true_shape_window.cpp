// The TRUE-SHAPE popups and input dialog in the real main window under the virtual display, driven by real
// clicks on their buttons; the boxes and the workers are recorded instead of shown or started.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/filestate/file_view_state.hpp"
#include "client/shell/main_window.hpp"
#include "client/trueshape/true_shape.hpp"
#include "tk/app.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

// Shared state behind the replaced hooks: the first group of fields records what the code under
// test tried to show or start, the rest are the inputs it reads. SetUp puts these fields back
// before a test, so a new field needs a reset there too or its value leaks into the next test.
struct World : movra_test::WindowWorld {
  using WindowWorld::WindowWorld;
  std::vector<std::string> boxes;  // "kind|title|message"
  std::vector<SimpleNestStart> simple;
  std::vector<ZudiDodaStart> zudi;
  std::vector<std::string> queue;
  // An empty optional stands for no selected row or no program path. The tests also use an empty
  // string and a path to a missing file for a program, and both must count as not configured.
  std::optional<std::string> current, rd, lb;
  // Kept as text because the main window's W and H are free entries; tests put "nan", "-3" or
  // "150000" here to reach the parsing and range checks.
  std::string w_text = "150", h_text = "80", project = "/tmp/project";
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
};
// Handed to the environment registration below and read by the hooks and helpers, so none of them
// may run before the window world exists.
World* g = nullptr;

// Runs during static initialisation, which registers the environment before the tests start. The
// hooks look through g at call time rather than capturing values, so a test can change a World
// field between two steps and the next hook call sees the change.
testing::Environment* const env_registration = movra_test::add_offline_window_env(g, "movra true shape window", [] {
  TrueShapeEnv& e = true_shape_env();
  e.selected_files = [] { return g->queue; };
  e.current_queue_path = [] { return g->current; };
  e.rdworks_path = [] { return g->rd; };
  e.lightburn_path = [] { return g->lb; };
  // Any axis other than "w" yields the height text.
  e.entry_text = [](const std::string& axis) { return axis == "w" ? g->w_text : g->h_text; };
  // Settings pass through the real normaliser, so a test stores raw values and the dialog sees
  // them with defaults filled in; an empty object gives a safety gap shown as 0.0.
  e.saved_nesting_settings = [] { return normalise_vizadazu_settings(g->settings); };
  e.ensure_project_path = [] { return g->project; };
  e.show_modern_error = [](const std::string& t, const std::string& m) { g->boxes.push_back("modern|" + t + "|" + m); };
  e.showinfo = [](const std::string& t, const std::string& m) { g->boxes.push_back("info|" + t + "|" + m); };
  // The parent window arrives first but is recorded last, so an expected string reads
  // "error|title|message|parent" and proves which dialog the box belongs to.
  e.showerror = [](const std::string& parent, const std::string& t, const std::string& m) {
    g->boxes.push_back("error|" + t + "|" + m + "|" + parent);
  };
  // Only the start values are recorded. As no worker runs, nothing later restores the button,
  // which stays disabled with its busy text until SetUp resets it.
  e.start_simple_nest = [](ClientUI&, SimpleNestStart s) { g->simple.push_back(s); };
  e.start_zudi_doda = [](ClientUI&, ZudiDodaStart s) { g->zudi.push_back(std::move(s)); };
});

std::string call(const movra::tk::Args& a) { return g->app->call(a); }
std::vector<std::string> list(const movra::tk::Args& a) { return g->app->call_list(a); }

// Toplevels other than the main window, newest last.
std::vector<std::string> popups() {
  // Looks only at direct children of the main window; a Toplevel created beneath another popup
  // would not be found.
  std::vector<std::string> out;
  for (const auto& c : list({"winfo", "children", "."}))
    if (call({"winfo", "class", c}) == "Toplevel") out.push_back(c);
  return out;
}

// Every text shown below `root`: label texts and canvas text items (the rounded buttons), in widget order.
void collect_texts(const std::string& root, std::vector<std::pair<std::string, std::string>>& out) {
  // Walks depth first and pairs a text with the path of the widget that shows it. For a canvas
  // text item that is the canvas path, since the item itself has only an id and click needs a
  // widget to send the event to.
  for (const auto& c : list({"winfo", "children", root})) {
    const std::string cls = call({"winfo", "class", c});
    if (cls == "Label" || cls == "TLabel") out.emplace_back(call({c, "cget", "-text"}), c);
    if (cls == "Canvas")
      for (const auto& id : list({c, "find", "all"}))
        if (call({c, "type", id}) == "text") out.emplace_back(call({c, "itemcget", id, "-text"}), c);
    collect_texts(c, out);
  }
}
std::vector<std::string> texts(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> all;
  collect_texts(root, all);
  std::vector<std::string> out;
  for (auto& [t, p] : all) out.push_back(t);
  return out;
}
// Compares whole texts, not parts, so a label with several lines must be given complete with its
// line breaks.
bool shows(const std::string& root, const std::string& text) {
  for (auto& t : texts(root))
    if (t == text) return true;
  return false;
}

// A real click inside the rounded button that shows `text`.
void click(const std::string& root, const std::string& text) {
  // A popup may exist before it is mapped, and an event sent then could miss its button, so this
  // waits up to 2000 ms for the window to become viewable.
  movra_test::pump_until(
      *g->app,
      [&] {
        return call({"winfo", "viewable", root}) == "1";
      },
      2000);
  g->app->update();
  std::vector<std::pair<std::string, std::string>> all;
  collect_texts(root, all);
  // The Canvas check skips a plain label that happens to carry the same text as the button.
  for (auto& [t, p] : all)
    if (t == text && call({"winfo", "class", p}) == "Canvas") {
      // Sends only the release, at a point 3 pixels in from the top left corner of the canvas.
      call({"event", "generate", p, "<ButtonRelease-1>", "-x", "3", "-y", "3"});
      g->app->update();
      // The handler may have destroyed the popup, which makes the remaining collected paths stale,
      // so the loop must end here.
      return;
    }
  // FAIL leaves only this helper. The calling test goes on, so its next check on the popup or the
  // records may fail as well.
  FAIL() << "no button " << text;
}

// Lists the entry fields depth first. Tests address fields by position in this list, so adding or
// reordering fields in the dialog shifts their indexes.
std::vector<std::string> entries(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& c : list({"winfo", "children", root})) {
    if (call({"winfo", "class", c}) == "Entry" || call({"winfo", "class", c}) == "TEntry") out.push_back(c);
    for (auto& e : entries(c)) out.push_back(e);
  }
  return out;
}
// Clears the field before inserting, because the dialog opens with values filled in. A disabled
// entry ignores both commands, so this has no effect on one.
void type_into(const std::string& entry, const std::string& text) {
  call({entry, "delete", "0", "end"});
  call({entry, "insert", "0", text});
}

void place_main(const std::string& geo) {
  call({"wm", "geometry", ".", geo});
  g->app->update();
  // The window manager applies a move in its own time, and popups are centred on the geometry in
  // force when they open. A timeout is not reported here; it would surface as a wrong popup
  // position later.
  movra_test::pump_until(
      *g->app,
      [&] {
        return call({"wm", "geometry", "."}) == geo;
      },
      2000);
}

std::string popup_position(const std::string& p) {
  g->app->update();
  std::string geo = call({"wm", "geometry", p});
  // Drops the size and keeps the offset: "300x150+550+350" becomes "+550+350". The geometry must
  // contain a plus sign, otherwise substr throws.
  return geo.substr(geo.find('+'));
}

void close_all_popups() {
  // popups() returns a copied list of paths, so destroying windows does not disturb the loop.
  for (auto& p : popups()) call({"destroy", p});
  g->app->update();
}

class TrueShapeWindow : public testing::Test {
 protected:
  void SetUp() override {
    // Popups left by an earlier test go first, as they could hold the grab or be taken for the
    // newest popup.
    close_all_popups();
    g->boxes.clear();
    g->simple.clear();
    g->zudi.clear();
    g->queue = {"/q/a.png", "/q/b.png", "/q/c.png"};
    g->current = "/q/b.png";
    g->w_text = "150";
    g->h_text = "80";
    g->project = "/tmp/project";
    g->settings = nlohmann::ordered_json::object();
    // Two real files are created because a configured path counts only if it exists. With both
    // present the laser popup is shown; a test that wants it skipped blanks one of them.
    const fs::path tools = g->dir.path() / "tools";
    fs::create_directories(tools);
    std::ofstream(tools / "rd.exe") << "x";
    std::ofstream(tools / "lb.exe") << "x";
    g->rd = (tools / "rd.exe").string();
    g->lb = (tools / "lb.exe").string();
    // Undoes the busy text and disabled state left behind by a test whose recorded worker did not
    // finish.
    g->ui->widgets().btn_true_shape.configure("text", "\U0001F9E0 TRUE-SHAPE");
    g->ui->widgets().btn_true_shape.configure("state", "normal");
    // Fixed geometry that the expected popup positions rest on: the centre is 100 + 1200/2 = 700
    // across and 50 + 750/2 = 425 down.
    place_main("1200x750+100+50");
  }
};

TEST_F(TrueShapeWindow, RefusalsComeBeforeAnyPopup) {
  // Queue and programs are all missing at once, so the single box recorded shows that the queue is
  // checked first.
  g->queue.clear();
  g->rd.reset();
  g->lb.reset();
  open_true_shape_router(*g->ui);
  EXPECT_EQ(g->boxes, std::vector<std::string>{"modern|Queue Empty|Please add files to the queue to nest."});
  EXPECT_TRUE(popups().empty());

  g->boxes.clear();
  g->queue = {"/q/a.png"};
  g->rd = (g->dir.path() / "deleted.exe").string();  // set but gone
  // An empty path must be treated like an unset one.
  g->lb = "";
  open_true_shape_router(*g->ui);
  EXPECT_EQ(g->boxes, std::vector<std::string>{"info|Setup Required|Please configure RDWorks or LightBurn first by "
                                               "clicking their buttons on the top bar."});
  EXPECT_TRUE(popups().empty());
}

TEST_F(TrueShapeWindow, ChainPlacesEachPopupAndHandsTheChoicesOn) {
  struct Case {
    std::string main_geo, laser_pos, engine_pos, scope_pos;
  };
  // The first laser position follows from the centre 700,425 less half of a 300x150 popup:
  // 550,350. The second main window has odd sizes, where 1201/2 and 751/2 are cut to 600 and 375,
  // so the centre is 701,426 and the positions move by exactly one pixel. Rounding up instead
  // would break the second case.
  for (const Case& c : {Case{"1200x750+100+50", "+550+350", "+485+313", "+515+330"},
                        Case{"1201x751+101+51", "+551+351", "+486+314", "+516+331"}}) {
    SCOPED_TRACE(c.main_geo);
    close_all_popups();
    g->simple.clear();
    place_main(c.main_geo);
    open_true_shape_router(*g->ui);
    // One popup at a time: the same check after the next clicks proves that a choice closes its
    // popup before the following one opens.
    ASSERT_EQ(popups().size(), 1u);
    std::string p = popups().back();
    EXPECT_EQ(call({"wm", "title", p}), "Select Laser");
    EXPECT_EQ(popup_position(p), c.laser_pos);
    // The popup must hold the input grab, which keeps clicks away from the main window while a
    // choice is pending.
    EXPECT_EQ(call({"grab", "current"}), p);
    click(p, "RDWorks");
    ASSERT_EQ(popups().size(), 1u);
    p = popups().back();
    EXPECT_EQ(call({"wm", "title", p}), "Select Nesting Engine");
    EXPECT_EQ(popup_position(p), c.engine_pos);
    EXPECT_TRUE(shows(p, "Simple Nest stays unchanged. Zudi Doda uses the complete prepared job."));
    click(p, "\u25A6 SIMPLE NEST");
    ASSERT_EQ(popups().size(), 1u);
    p = popups().back();
    EXPECT_EQ(call({"wm", "title", p}), "Job Scope");
    EXPECT_EQ(popup_position(p), c.scope_pos);
    EXPECT_TRUE(shows(p, "Simple Nest \u2014 choose job scope"));
    click(p, "\U0001F4C4 Current Image");
    ASSERT_EQ(popups().size(), 1u);
    p = popups().back();
    EXPECT_EQ(call({"wm", "title", p}), "\U0001F9E0 Simple Nest (SINGLE)");
    click(p, "\U0001F680 NEST AND SEND TO RDWORKS");
    ASSERT_EQ(g->simple.size(), 1u);
    // The choices made in the earlier popups must arrive unchanged in the start record: RDWorks
    // from the first, SINGLE from the third.
    EXPECT_EQ(g->simple[0].scope, JobScope::single);
    EXPECT_EQ(g->simple[0].target_software, LaserProgram::rdworks);
  }
}

TEST_F(TrueShapeWindow, OneLaserSkipsTheLaserPopupAndCloseBoxEndsSilently) {
  // With RDWorks blank only LightBurn is usable, so the router goes straight to the engine popup
  // and LightBurn has to appear as the target below.
  g->rd = "";
  open_true_shape_router(*g->ui);
  ASSERT_EQ(popups().size(), 1u);
  std::string p = popups().back();
  EXPECT_EQ(call({"wm", "title", p}), "Select Nesting Engine");
  click(p, "\U0001F9E0 ZUDI DODA");
  p = popups().back();
  EXPECT_TRUE(shows(p, "Zudi Doda \u2014 choose job scope"));
  click(p, "\U0001F4DA Entire Queue");
  p = popups().back();
  EXPECT_EQ(call({"wm", "title", p}), "\U0001F9E0 ZUDI DODA (QUEUE)");
  click(p, "\U0001F9E0 START ZUDI DODA");
  ASSERT_EQ(g->zudi.size(), 1u);
  EXPECT_EQ(g->zudi[0].target_software, LaserProgram::lightburn);
  EXPECT_EQ(g->zudi[0].target_paths, g->queue);

  // The close box of the engine popup: nothing opens, nothing starts.
  g->zudi.clear();
  open_true_shape_router(*g->ui);
  // Destroying the window runs no button handler, so the chain has to stop without a choice and
  // without a box.
  call({"destroy", popups().back()});
  g->app->update();
  EXPECT_TRUE(popups().empty());
  EXPECT_TRUE(g->zudi.empty() && g->simple.empty() && g->boxes.empty());
}

TEST_F(TrueShapeWindow, LocalNestingAlwaysFails) {
  const char* text =
      "Local nesting execution is not included in this customer build. Zudi Doda uses the authenticated processing "
      "service.";
  try {
    // Called once without arguments and once with mixed ones: the function must accept any call
    // shape and still throw the same text. FAIL after the call catches a version that returns.
    _worker_prepare_and_launch_local_zudi_doda();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), text);
  }
  try {
    _worker_prepare_and_launch_local_zudi_doda(1, "x", 2.5);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

TEST_F(TrueShapeWindow, DialogLinesForBothEnginesAndScopes) {
  struct Case {
    JobScope scope;
    NestingEngine engine;
    std::string title, geometry, target;
  };
  using E = NestingEngine;
  using S = JobScope;
  // Sizes differ by engine, and the offsets centre them on 700,425: 700 - 450/2 = 475 and 425 -
  // 400/2 = 225 for Simple Nest, 700 - 470/2 = 465 and 425 - 470/2 = 190 for Zudi Doda.
  for (const Case& c :
       {Case{S::single, E::simple_nest, "\U0001F9E0 Simple Nest (SINGLE)", "450x400+475+225", "Target: b.png"},
        Case{S::queue, E::simple_nest, "\U0001F9E0 Simple Nest (QUEUE)", "450x400+475+225",
             "Target: Entire Queue (3 Files)"},
        Case{S::single, E::zudi_doda, "\U0001F9E0 ZUDI DODA (SINGLE)", "470x470+465+190", "Target: b.png"},
        Case{S::queue, E::zudi_doda, "\U0001F9E0 ZUDI DODA (QUEUE)", "470x470+465+190",
             "Target: Entire Queue (3 Files)"}}) {
    SCOPED_TRACE(c.title);
    close_all_popups();
    open_true_shape_inputs(*g->ui, c.scope, LaserProgram::lightburn, c.engine);
    const std::string p = popups().back();
    g->app->update();
    EXPECT_EQ(call({"wm", "title", p}), c.title);
    EXPECT_EQ(call({"wm", "geometry", p}), c.geometry);
    EXPECT_TRUE(shows(p, c.target));
    EXPECT_EQ(shows(p, "Item Width (mm):"), c.scope == S::single);
    EXPECT_EQ(shows(p, "Scale & Qty: Using Quote Engine"), c.scope == S::queue);
    const auto e = entries(p);
    // Single scope has an extra item width field in front. Counting back from the end reaches
    // sheet width, sheet height and gap in both scopes.
    ASSERT_EQ(e.size(), c.scope == S::single ? 4u : 3u);
    EXPECT_EQ(call({e[e.size() - 3], "get"}), "1200");
    EXPECT_EQ(call({e[e.size() - 2], "get"}), "900");
    // For Zudi Doda the gap field only displays the saved setting and is locked, whereas Simple
    // Nest offers an editable gap that starts at 2.0.
    if (c.engine == E::zudi_doda) {
      EXPECT_EQ(call({e.back(), "get"}), "0.0");
      EXPECT_EQ(call({e.back(), "cget", "-state"}), "disabled");
      EXPECT_TRUE(shows(p,
                        "Rotations: 4   |   Population: 8   |   Workers: 0   |   Industrial seeds: 0\n"
                        "Quick Nest: OFF   |   Part-in-part: ON   |   Common-line: OFF\nTime: 0.0 min"));
    } else {
      EXPECT_EQ(call({e.back(), "get"}), "2.0");
    }
  }
}

TEST_F(TrueShapeWindow, OpeningWritesTheShownSizeIntoTheRow) {
  // This test uses row names of its own, because SetUp does not reset file states and the other
  // tests open the dialog on b.png.
  g->current = "/q/sized.png";
  open_true_shape_inputs(*g->ui, JobScope::single, LaserProgram::rdworks, NestingEngine::simple_nest);
  auto f = get_file_state("/q/sized.png")->snapshot();
  EXPECT_DOUBLE_EQ(f.target_w, 150.0);
  // Must be an ASSERT, as the next line dereferences the optional.
  ASSERT_TRUE(f.target_h);
  EXPECT_DOUBLE_EQ(*f.target_h, 80.0);

  g->current = "/q/unsized.png";
  // Texts that are no usable size must not reach the row: it is expected to read 200.0 wide with
  // no height.
  g->w_text = "nan";
  g->h_text = "-3";
  open_true_shape_inputs(*g->ui, JobScope::single, LaserProgram::rdworks, NestingEngine::simple_nest);
  auto u = get_file_state("/q/unsized.png")->snapshot();
  EXPECT_DOUBLE_EQ(u.target_w, 200.0);
  EXPECT_FALSE(u.target_h);
}

TEST_F(TrueShapeWindow, NoNumbersAndZeroSheetsAreRefusedNamingTheFieldWithTheDialogKept) {
  const std::string zudi = "\U0001F9E0 START ZUDI DODA", simple = "\U0001F680 NEST AND SEND TO RDWORKS";
  const std::string sheet_w = "Sheet Width (mm) must be a number greater than 0 and at most 100000.";
  const std::string sheet_h = "Sheet Height (mm) must be a number greater than 0 and at most 100000.";
  const std::string item = "Item Width (mm) must be a number from 0 to 100000.";
  const std::string gap = "Safety Gap (mm) must be a number from 0 to 100000.";
  struct Case {
    int entry;  // item width, sheet width, sheet height, gap
    const char* text;
    std::string message;
    bool zudi_too;  // Zudi Doda's gap is the saved settings', not this field's
  };
  // "nan", "inf" and "0x10" are texts that a plain strtod would accept, so these rows pin the
  // stricter parsing. An item width of "0" is absent because it is a valid value.
  const std::vector<Case> cases = {
      {1, "0", sheet_w, true},   {1, "-5", sheet_w, true},   {1, "nan", sheet_w, true}, {1, "inf", sheet_w, true},
      {1, "abc", sheet_w, true}, {1, "0x10", sheet_w, true}, {2, "0", sheet_h, true},   {2, "", sheet_h, true},
      {0, "abc", item, true},    {0, "nan", item, true},     {3, "abc", gap, false},    {3, "", gap, false},
  };
  for (const NestingEngine engine : {NestingEngine::simple_nest, NestingEngine::zudi_doda}) {
    for (const Case& c : cases) {
      if (engine == NestingEngine::zudi_doda && !c.zudi_too) continue;
      SCOPED_TRACE(nesting_engine_key(engine) + " " + std::to_string(c.entry) + " " + c.text);
      close_all_popups();
      g->boxes.clear();
      open_true_shape_inputs(*g->ui, JobScope::single, LaserProgram::rdworks, engine);
      const std::string p = popups().back();
      const std::string field = entries(p)[static_cast<size_t>(c.entry)];
      type_into(field, c.text);
      click(p, engine == NestingEngine::zudi_doda ? zudi : simple);
      EXPECT_EQ(g->boxes, std::vector<std::string>{"error|Invalid Input|" + c.message + "|" + p});
      // The same popup path must still be there, which shows the dialog was kept and not closed
      // and opened anew.
      EXPECT_EQ(popups().back(), p);
      EXPECT_EQ(call({field, "get"}), c.text);
      EXPECT_TRUE(g->simple.empty());
      EXPECT_TRUE(g->zudi.empty());
    }
  }
}

TEST_F(TrueShapeWindow, NumbersPastTheServicesBoundsAreRefusedInTheDialogNamingTheFieldWithTheValuesKept) {
  const std::string zudi = "\U0001F9E0 START ZUDI DODA", simple = "\U0001F680 NEST AND SEND TO RDWORKS";
  using E = NestingEngine;
  using S = JobScope;
  struct Case {
    NestingEngine engine;
    JobScope scope;
    int entry;         // the field typed into (-1: none, the main window's W is the value)
    const char* text;  // typed, or the main window's W
    std::string message;
  };
  // The row with -1 uses queue scope, whose dialog has no item width field. The value then comes
  // from the main window, and the message has to say so, or the user would search the dialog for
  // it.
  const std::vector<Case> cases = {
      {E::zudi_doda, S::single, 1, "6001200", "Sheet Width (mm) must be a number greater than 0 and at most 100000."},
      {E::zudi_doda, S::single, 2, "100000.5", "Sheet Height (mm) must be a number greater than 0 and at most 100000."},
      {E::zudi_doda, S::single, 0, "-1", "Item Width (mm) must be a number from 0 to 100000."},
      {E::zudi_doda, S::queue, -1, "150000", "Item Width (the main window's W, mm) must be a number from 0 to 100000."},
      {E::simple_nest, S::single, 1, "6001200", "Sheet Width (mm) must be a number greater than 0 and at most 100000."},
      {E::simple_nest, S::single, 3, "200000", "Safety Gap (mm) must be a number from 0 to 100000."},
      {E::simple_nest, S::single, 3, "-2", "Safety Gap (mm) must be a number from 0 to 100000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nesting_engine_key(c.engine) + " " + job_scope_key(c.scope) + " " + c.text);
    close_all_popups();
    g->boxes.clear();
    // Set before the dialog opens, and put back to "150" for the other rows so that a bad W cannot
    // cause their refusal.
    g->w_text = c.entry < 0 ? c.text : "150";
    open_true_shape_inputs(*g->ui, c.scope, LaserProgram::rdworks, c.engine);
    const std::string p = popups().back();
    const auto e = entries(p);
    if (c.entry >= 0) type_into(e[static_cast<size_t>(c.entry)], c.text);
    // Read after typing and before the click, so the later comparison covers the typed field and
    // the untouched ones alike.
    std::vector<std::string> shown;
    for (const auto& field : e) shown.push_back(call({field, "get"}));
    click(p, c.engine == E::zudi_doda ? zudi : simple);
    EXPECT_EQ(g->boxes, std::vector<std::string>{"error|Invalid Input|" + c.message + "|" + p});
    ASSERT_EQ(popups().back(), p);  // the dialog stays open with what was typed
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(call({e[i], "get"}), shown[i]);
    EXPECT_TRUE(g->zudi.empty());  // no worker, so nothing was sent
    EXPECT_TRUE(g->simple.empty());
    // A refusal must come before the button is switched to its busy state.
    EXPECT_EQ(g->ui->widgets().btn_true_shape.cget("text"), "\U0001F9E0 TRUE-SHAPE");
  }
  // The bound itself is taken.
  close_all_popups();
  g->boxes.clear();
  g->w_text = "150";
  open_true_shape_inputs(*g->ui, JobScope::single, LaserProgram::rdworks, NestingEngine::zudi_doda);
  // 100000 passes while 100000.5 was refused above, so the upper limit is inclusive.
  type_into(entries(popups().back())[1], "100000");
  click(popups().back(), zudi);
  EXPECT_TRUE(g->boxes.empty());
  ASSERT_EQ(g->zudi.size(), 1u);
  EXPECT_DOUBLE_EQ(g->zudi[0].sheet_w, 100000.0);
}

TEST_F(TrueShapeWindow, StartHandsFixedValuesToEachWorker) {
  open_true_shape_inputs(*g->ui, JobScope::single, LaserProgram::rdworks, NestingEngine::simple_nest);
  std::string p = popups().back();
  auto e = entries(p);
  type_into(e[0], "0");  // an item width of 0 is handed on
  // Surrounding blanks are trimmed before parsing. The sheet height is left alone and must arrive
  // as its preset 900.
  type_into(e[1], " 1000.5 ");
  type_into(e[3], "3");
  click(p, "\U0001F680 NEST AND SEND TO RDWORKS");
  ASSERT_EQ(g->simple.size(), 1u);
  // Refers into g->simple, so the reads through s come before the second start, whose push_back
  // may move the records.
  const SimpleNestStart& s = g->simple[0];
  EXPECT_EQ(s.scope, JobScope::single);
  EXPECT_EQ(s.qty, 1);
  EXPECT_DOUBLE_EQ(s.sheet_w, 1000.5);
  EXPECT_DOUBLE_EQ(s.sheet_h, 900.0);
  EXPECT_DOUBLE_EQ(s.safety_gap_mm, 3.0);
  EXPECT_DOUBLE_EQ(s.item_w, 0.0);
  EXPECT_EQ(s.target_paths, std::vector<std::string>{"/q/b.png"});  // the row the dialog named
  EXPECT_TRUE(s.frozen_rasters.empty());
  EXPECT_TRUE(popups().empty());
  EXPECT_EQ(g->ui->widgets().btn_true_shape.cget("text"), "Processing...");
  EXPECT_EQ(g->ui->widgets().btn_true_shape.cget("state"), "disabled");
  // The queue scope hands over a copy of the queue in its order.
  open_true_shape_inputs(*g->ui, JobScope::queue, LaserProgram::rdworks, NestingEngine::simple_nest);
  click(popups().back(), "\U0001F680 NEST AND SEND TO RDWORKS");
  ASSERT_EQ(g->simple.size(), 2u);
  EXPECT_EQ(g->simple[1].scope, JobScope::queue);
  EXPECT_EQ(g->simple[1].target_paths, g->queue);

  // Quick nest is set to show that the job receives settings with their dependent values worked
  // out, not the raw saved object.
  g->settings = {{"safety_gap_mm", 1.5}, {"quick_nest", true}};
  open_true_shape_inputs(*g->ui, JobScope::single, LaserProgram::lightburn, NestingEngine::zudi_doda);
  p = popups().back();
  // Saved again while the dialog is open: the job still gets the values the dialog shows.
  g->settings = {{"safety_gap_mm", 9.0}};
  click(p, "\U0001F9E0 START ZUDI DODA");
  ASSERT_EQ(g->zudi.size(), 1u);
  const ZudiDodaStart& z = g->zudi[0];
  EXPECT_EQ(z.target_paths, std::vector<std::string>{"/q/b.png"});
  EXPECT_DOUBLE_EQ(z.item_w, 150.0);
  EXPECT_EQ(z.project_path, "/tmp/project");
  EXPECT_EQ(z.settings_for_job.value("safety_gap_mm"), 1.5);
  EXPECT_EQ(z.settings_for_job.value("enable_part_in_part"), false);  // quick nest turns it off
  EXPECT_EQ(g->ui->widgets().btn_true_shape.cget("text"), "Submitting Server Job...");

  // No project folder given: the button comes back and nothing starts.
  g->zudi.clear();
  g->project = "";
  open_true_shape_inputs(*g->ui, JobScope::queue, LaserProgram::lightburn, NestingEngine::zudi_doda);
  click(popups().back(), "\U0001F9E0 START ZUDI DODA");
  EXPECT_TRUE(g->zudi.empty());
  EXPECT_EQ(g->ui->widgets().btn_true_shape.cget("text"), "\U0001F9E0 TRUE-SHAPE");
  EXPECT_EQ(g->ui->widgets().btn_true_shape.cget("state"), "normal");
}

// START takes the saved gap the settings read as a number: a decimal text starts the job with the value as
// stored, anything that is no finite number refuses.
TEST_F(TrueShapeWindow, ZudiDodaStartsOnlyWithAFiniteSavedGap) {
  struct Case {
    nlohmann::ordered_json gap;
    bool starts;
  };
  // A JSON true is refused although C++ would convert it to 1. An explicit null is refused too,
  // unlike a missing gap, which takes the default and starts.
  for (const Case& c : {Case{1.5, true}, Case{" 2.5 ", true}, Case{"abc", false}, Case{"inf", false}, Case{true, false},
                        Case{nullptr, false}}) {
    SCOPED_TRACE(c.gap.dump());
    close_all_popups();
    g->zudi.clear();
    g->boxes.clear();
    g->settings = {{"safety_gap_mm", c.gap}};
    open_true_shape_inputs(*g->ui, JobScope::queue, LaserProgram::lightburn, NestingEngine::zudi_doda);
    const std::string p = popups().back();
    click(p, "\U0001F9E0 START ZUDI DODA");
    if (c.starts) {
      ASSERT_EQ(g->zudi.size(), 1u);
      // Compares the JSON values, so the text " 2.5 " must arrive as that same text and not as the
      // number 2.5.
      EXPECT_EQ(g->zudi[0].settings_for_job.value("safety_gap_mm"), c.gap);
      EXPECT_TRUE(g->boxes.empty());
    } else {
      EXPECT_TRUE(g->zudi.empty());
      EXPECT_EQ(g->boxes, std::vector<std::string>{
                              "error|Invalid Input|The saved Safety Gap (mm) of the Zudi Doda settings must be a "
                              "number.|" +
                              p});
    }
  }
}

TEST_F(TrueShapeWindow, ReturnInAFieldStartsAsTheButtonDoes) {
  open_true_shape_inputs(*g->ui, JobScope::single, LaserProgram::rdworks, NestingEngine::simple_nest);
  const std::string p = popups().back();
  const std::string field = entries(p)[1];
  type_into(field, "640");
  // Tk delivers key events to the widget with the focus, and the focus can take time to arrive.
  // The loop asks again up to 100 times with 20 ms of event handling between, about two seconds in
  // all.
  for (int i = 0; i < 100 && movra::tk::focus_get(*g->app) != field; ++i) {
    call({"focus", "-force", field});
    g->app->process_events_for(20);
  }
  call({"event", "generate", field, "<KeyPress>", "-keysym", "Return"});
  g->app->update();
  ASSERT_EQ(g->simple.size(), 1u);
  EXPECT_DOUBLE_EQ(g->simple[0].sheet_w, 640.0);
  EXPECT_TRUE(popups().empty());
}

TEST_F(TrueShapeWindow, SingleScopeWithoutARowRefuses) {
  // The queue still holds three files; only the selected row is missing. Single scope must refuse
  // on that alone, before a dialog is built.
  g->current.reset();
  open_true_shape_inputs(*g->ui, JobScope::single, LaserProgram::rdworks, NestingEngine::zudi_doda);
  EXPECT_TRUE(popups().empty());
  EXPECT_EQ(g->boxes, std::vector<std::string>{"modern|Queue Empty|Please select an image from the queue."});
}

}  // namespace
