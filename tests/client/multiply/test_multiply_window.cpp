// The Multiply dialog on the real main window under the virtual display: refusals, seeding, the aspect lock,
// the switch table, the live record and sheet, the run's readings and laser branches, the worker against a
// scripted loopback server and against the local service, end to end.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "client/account/output_folder.hpp"
#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/queue/queue_price.hpp"
#include "convert/convert_test_support.hpp"
#include "client/filestate/file_quote.hpp"
#include "client/filestate/raster_physical_size.hpp"
#include "client/multiply/multiply_dialog.hpp"
#include "client/multiply/multiply_worker.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/laser_progress.hpp"
#include "client/window/service_http.hpp"
#include "client/window/window_fit.hpp"
#include "platform/paths.hpp"
#include "geometry/multiply_sheet_layout.hpp"
#include "service/service_server.hpp"
#include "tk/app.hpp"
#include "client/client_test_env.hpp"
#include "client/loopback_service.hpp"
#include "support/capture_server.hpp"
#include "client/window_test_env.hpp"
#include "common/utf8.hpp"
#include "support/multiply_shapes.hpp"
#include "support/outline_overlap.hpp"
#include "support/shape_png.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using nlohmann::json;

namespace {

// The main window and the local service of this program, made once.
movra_test::ServiceWindowWorld* g = nullptr;

// What the dialog and the worker showed, in order; safe from any thread.
struct Record : movra_test::EventLog {
  // Values handed to the recording worker, in order. The mutex inherited from the event log guards
  // this list too, so one lock covers both.
  std::vector<ArrayRunValues> runs;
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    events.clear();
    runs.clear();
  }
  // Returns a copy made under the lock, so a test can look at it while another thread may still
  // append.
  std::vector<ArrayRunValues> all_runs() {
    std::lock_guard<std::mutex> lock(m);
    return runs;
  }
};
// Null until the environment below is set up. The hooks dereference it without a check, so it is
// made before they are installed.
Record* rec = nullptr;

// Registered during static initialisation, before the tests run. The setup step uses the window in
// g and replaces process-wide hooks once, so these replacements stay in force from test to test.
testing::Environment* const env_registration = movra_test::add_service_window_env(g, "movra-multiply-window", [] {
  rec = new Record;
  // Rows carry the traced vectors each test gives them; no fetch of the preview replaces them meanwhile.
  g->ui->hooks().previews.update_vector_trace_preview = [](ClientUI&) {};

  // Each message is flattened to a kind, a title and a text in one string. Tests can then compare
  // the whole list and catch a missing, extra or misordered box with one check.
  client_ui_hooks().show_modern_error = [](const std::string& t, const std::string& m) {
    rec->add("modern:" + t + "|" + m);
  };
  // The error box also records its parent's path, which lets the tests tell that a refusal was
  // shown over the open dialog and not over the main window.
  MultiplyDialogHooks& d = multiply_dialog_hooks();
  d.error_box = [](movra::tk::App&, const std::string& parent, const std::string& t, const std::string& m) {
    rec->add("error:" + parent + "|" + t + "|" + m);
  };
  d.info_box = [](const std::string& t, const std::string& m) { rec->add("info:" + t + "|" + m); };
  MultiplyWorkerHooks& w = multiply_worker_hooks();
  w.show_error = [](ClientUI&, const std::string& t, const std::string& m) { rec->add("popup:" + t + "|" + m); };
  w.imported_pause_s = 0.05;
});

// Runs the Tk event loop while waiting. A plain sleep would keep callbacks posted to the Tk thread
// from arriving, and the condition would not come true.
bool pump_until(const std::function<bool()>& cond, int ms) { return movra_test::pump_until(*g->app, cond, ms); }

json box_vectors() { return json::parse("[[[0,0],[1,0],[1,1],[0,1],[0,0]]]"); }

// A plain black rectangle on white, 400 x 200 px.
std::string plate_png() {
  // The 400 x 200 ink has a 20 px white margin on each side, so the shape's aspect is 2.0 while
  // the image's own is 440 / 240, about 1.83.
  cv::Mat img(240, 440, CV_8UC1, cv::Scalar(255));
  img(cv::Rect(20, 20, 400, 200)).setTo(0);
  std::vector<uchar> buf;
  cv::imencode(".png", img, buf);
  return std::string(buf.begin(), buf.end());
}

// Stands in for the real worker: it stores the values and returns. Nothing sets the MULTIPLY
// button back afterwards, so a test that gets this far restores the button itself.
ArrayWorker recorder() {
  return [](ClientUI&, ArrayRunValues v) {
    std::lock_guard<std::mutex> lock(rec->m);
    rec->runs.push_back(std::move(v));
  };
}

// The window, the settings and the hooks outlive a test, so this fixture brings them to a known
// state before each one and cleans up after it. A usual test queues rows, opens the dialog, edits
// its fields and reads the live record, the canvas or the recorded events.
class MultiplyWindow : public testing::Test {
 protected:
  void SetUp() override {
    rec->clear();
    // The test's name becomes its folder, so numbered output files and leftovers of one test do
    // not change the names another expects.
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    work = g->dir / ("t_" + name);
    fs::create_directories(work / "out");
    set_custom_output_folder((work / "out").string());
    // With neither laser program set up, a run ends in the setup message unless the test
    // configures a path first.
    set_rdworks_path(std::nullopt);
    set_lightburn_path(std::nullopt);
    // Typed sizes win over the row's stored ones when the dialog opens, so text left by an earlier
    // test would change the seeds.
    client_ui_hooks().set_entry_text("w", "");
    client_ui_hooks().set_entry_text("h", "");
    g->ui->state().current_cv_image.reset();
    g->ui->state().tessellation_state.reset();
  }
  void TearDown() override {
    // A test that stopped at a failed assertion can leave its dialog or the laser choice open.
    // Destroying the leftover windows here keeps them, and any grab they hold, away from the next
    // test.
    for (const auto& w : movra::tk::Widget(*g->app, ".").winfo_children())
      if (movra::tk::Widget(*g->app, w).winfo_class() == "Toplevel") movra::tk::Widget(*g->app, w).destroy();
    g->app->update();
    g->ui->state().selected_files.clear();
    g->ui->hooks().queue.update_file_list(*g->ui);
    // The worker tests point the client at a server that lives no longer than their fixture, so
    // the origin goes back to the shared service.
    set_service_origin(g->service->origin());
  }

  // A queue of `rows` PNG files, the last selected, each with the given record fields.
  std::string queue_rows(int rows, const std::function<void(FileViewFields&)>& fields) {
    // Files and records are both in place before the list is refreshed and a row selected, because
    // selecting a row loads its image and shows its stored size.
    std::vector<std::string> paths;
    for (int i = 0; i < rows; ++i) {
      const fs::path p = work / ("row" + std::to_string(i) + ".png");
      std::ofstream(p, std::ios::binary) << plate_png();
      paths.push_back(p.string());
      get_file_state(p.string())->update(fields);
    }
    g->ui->state().selected_files = paths;
    g->ui->hooks().queue.update_file_list(*g->ui);
    client_ui_hooks().list_selection_clear();
    client_ui_hooks().list_selection_set(rows - 1);
    // This update lets the selection fill the entries. Blanking them before it would be undone,
    // and the dialog would then be seeded from typed text instead of the row's record.
    g->app->update();
    // The row's own size shows in the main window's entries once selected; start from typed sizes of none.
    client_ui_hooks().set_entry_text("w", "");
    client_ui_hooks().set_entry_text("h", "");
    return paths.back();
  }
  // Size and trace agree here: 100 mm over an aspect of 2.0 is 50 mm, so it makes no difference to
  // the height which of the two sources supplies it.
  static void traced_box(FileViewFields& f) {
    f.target_w = 100;
    f.target_h = 50;
    f.vec_data = std::make_shared<const json>(json{{"vectors", box_vectors()}, {"aspect_ratio", 2.0}});
  }
  // The result is null when the dialog refuses to open. The update runs the events that opening
  // has queued, so the first live sheet is drawn before the test looks.
  std::shared_ptr<MultiplyDialog> open(ArrayWorker w = recorder()) {
    auto d = open_production_array_ui(*g->ui, std::move(w));
    g->app->update();
    return d;
  }
  // Setting an entry's text does not run its key binding. This helper does both, so the aspect
  // lock and the live record follow as they do for a user; a test that wants the record left alone
  // calls set directly.
  static void type(movra::tk::ThemedEntry& e, const std::string& text) {
    e.set(text);
    // Runs the entry's own <KeyRelease> binding with the event's fields, as Tk does for a released key. A
    // generated key event would need the display's input focus, which other test programs on it rely on.
    const std::string w = e.inner().path();
    // Called without a script, Tk's bind returns the one already bound, with its percent codes
    // still in place.
    const std::string script = g->app->call({"bind", w, "<KeyRelease>"});
    ASSERT_FALSE(script.empty()) << w;
    // The percent codes are replaced by hand, as Tk would do before running a binding: %W becomes
    // the entry's path and the rest harmless fixed values. The script then runs at global level,
    // where bindings normally run.
    g->app->call({"uplevel", "#0",
                  g->app->call({"string", "map",
                                std::vector<std::string>{"%W", w,   "%x", "0",  "%y", "0", "%X", "0",  "%Y", "0",
                                                         "%D", "0", "%s", "0",  "%w", "0", "%h", "0",  "%K", "a",
                                                         "%A", "a", "%k", "38", "%b", "0", "%d", "??", "%T", "3"},
                                script})});
    g->app->update();
  }
  // The record exists only while a dialog is open, so this must not be called after closing. It
  // returns a reference to the current record; a comparison across an edit needs a copy taken
  // first.
  const json& live() { return *g->ui->state().tessellation_state; }
  // The sheet preview and the row's own traced outline use the same tag, so the count tells which
  // is shown: 1 for the single traced box, 3 and more for a sheet.
  size_t vector_items() { return g->ui->widgets().canvas_vector.find_withtag("vector").size(); }

  fs::path work;
};

}  // namespace

TEST_F(MultiplyWindow, RefusalsOpenNoWindow) {
  // The queue is still empty here, which gives the first of the two "Queue Empty" messages; the
  // second comes with rows queued but none selected.
  EXPECT_FALSE(open());
  const std::string path = queue_rows(2, [](FileViewFields&) {});
  // The selected row's raster is decoded off the Tk thread: let it land before its height sources go, or it
  // brings one back later.
  ASSERT_TRUE(pump_until([] { return g->ui->state().current_cv_image != nullptr; }, 60000));
  // The stored height, the trace and the decoded image could each supply a height, so the test
  // takes them away before it goes on to a row that has none of them.
  get_file_state(path)->update([](FileViewFields& f) {
    f.target_h.reset();
    f.vec_data.reset();
  });
  g->ui->state().current_cv_image.reset();
  client_ui_hooks().list_selection_clear();
  EXPECT_FALSE(open());
  // A row whose file is no image loads as the blank raster, which has no shape to measure.
  std::ofstream(work / "row0.png", std::ios::binary) << "not an image";
  client_ui_hooks().list_selection_set(0);
  // The image was reset above, so this wait can end only when the newly selected row has been
  // loaded, not on the earlier row's picture.
  ASSERT_TRUE(pump_until([] { return g->ui->state().current_cv_image != nullptr; }, 60000));
  ASSERT_EQ(g->ui->state().current_cv_image->size(), cv::Size(800, 600));
  EXPECT_FALSE(open());  // no height from any source
  // The whole list is compared in order, so an additional message from any of the three attempts
  // fails the test as well.
  EXPECT_EQ(rec->all(), (std::vector<std::string>{
                            "modern:Queue Empty|Please select a file from the queue to multiply.",
                            "modern:Queue Empty|Please select a file from the queue to multiply.",
                            "modern:Dimensions Still Calculating|Please wait for H(mm) to appear, then open Multiply "
                            "again."}));
  EXPECT_FALSE(g->ui->state().tessellation_state);
}

TEST_F(MultiplyWindow, SeedingPlacementAndFirstLiveSheet) {
  // No typed size, no stored height: the width over the vector aspect.
  const std::string path = queue_rows(3, [](FileViewFields& f) {
    // With no stored height, the dialog has to derive it: 200 mm over the aspect 2.0 gives 100 mm.
    f.target_w = 200;
    f.target_h.reset();
    f.vec_data = std::make_shared<const json>(json{{"vectors", box_vectors()}, {"aspect_ratio", 2.0}});
  });
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->file_path, path);
  EXPECT_EQ(d->target_line.cget("text"), "Target: row2.png");
  EXPECT_EQ(d->ent_item_w.get(), "200.00");
  EXPECT_EQ(d->ent_item_h.get(), "100.00");
  EXPECT_DOUBLE_EQ(d->aspect_ratio, 2.0);
  EXPECT_EQ(d->ent_qty.get(), "115");
  EXPECT_EQ(d->ent_w.get(), "1200");
  EXPECT_EQ(d->ent_h.get(), "900");
  EXPECT_EQ(d->ent_gap.get(), "2.0");
  movra::tk::Toplevel win = d->popup.window();
  EXPECT_EQ(win.title(), "\U0001F3ED Advanced Auto-Array");
  // Centred over the main window across, and whole on the screen with its title bar.
  movra::tk::Toplevel root = movra::tk::Toplevel::main(*g->app);
  // 240 is half of the dialog's 480 px width, so x is where its left edge must lie to share the
  // main window's centre line.
  const int x = root.winfo_x() + root.winfo_width() / 2 - 240;
  int gw = 0, gh = 0, gx = 0, gy = 0;
  // The four numbers are read from Tk's WxH+X+Y text. Stopping when fewer are found keeps the
  // checks below from using zeros as a position.
  ASSERT_EQ(std::sscanf(win.geometry().c_str(), "%dx%d+%d+%d", &gw, &gh, &gx, &gy), 4) << win.geometry();
  EXPECT_EQ(gw, 480);
  EXPECT_EQ(gh, 920);
  EXPECT_EQ(gx, x);
  EXPECT_GE(gy, 0);
  // Tk's height leaves out the window manager's frame, so an allowance for the title bar is added
  // before comparing with the screen.
  EXPECT_LE(gy + gh + WINDOW_FRAME_ALLOWANCE_Y, movra::tk::winfo_screenheight(*g->app));
  // In Tk a plain -40 would mean 40 px from the right edge of the screen. The form +-40 means 40
  // px to the left of the left edge, as on a monitor placed there.
  EXPECT_EQ(_position_geometry(-40, 12), "+-40+12");
  // Exactly the eight pair-block and full-pair widgets start disabled.
  for (const movra::tk::ThemedWidget* w : std::initializer_list<const movra::tk::ThemedWidget*>{
           &d->repeat_pair_as_block_checkbox, &d->treat_pair_as_one_checkbox, &d->ent_full_pair_shift_x,
           &d->cmb_full_pair_unit_x, &d->ent_block_shift_y, &d->cmb_block_unit_y, &d->ent_block_shift_x,
           &d->cmb_block_unit_x})
    EXPECT_FALSE(w->enabled()) << w->path();
  for (const movra::tk::ThemedWidget* w : std::initializer_list<const movra::tk::ThemedWidget*>{
           &d->chk_hex, &d->chk_pair, &d->ent_pair_shift_x, &d->ent_row_shift_y, &d->cmb_main_type, &d->ent_row_rot})
    EXPECT_TRUE(w->enabled()) << w->path();
  EXPECT_TRUE(d->chk_hex.get());
  // The canvas shows 115 copies of 200 x 100 on 1200 x 900 in honeycomb rows: the sheet has room for 50.
  ASSERT_TRUE(g->ui->state().tessellation_state);
  EXPECT_EQ(live()["target_qty"], 115);
  // The expected count comes from the layout function run on the same record, so the canvas is
  // checked against the geometry and not against a copied number: 50 placed copies make 53 items
  // with the sheet, the status box and the status line.
  const auto sheet = movra::geometry::multiply::_build_multiply_live_sheet_geometry(box_vectors(), live());
  EXPECT_EQ(vector_items(), 3u + static_cast<size_t>(sheet.placed));
  // The grab is taken once the dialog is viewable.
  ASSERT_TRUE(pump_until([&] { return g->app->call({"grab", "current"}) == d->popup.path(); }, 60000));
  // Closing clears the record and gives the canvas back to the row.
  d->on_close();
  g->app->update();
  EXPECT_FALSE(g->ui->state().tessellation_state);
  EXPECT_EQ(vector_items(), 1u);  // the row's own traced outline again, no sheet
}

TEST_F(MultiplyWindow, PresetSeedsAndTypedSizesWin) {
  queue_rows(1, [](FileViewFields& f) {
    traced_box(f);
    f.sheet_width = 1000.0;
    f.sheet_height = 500.0;
    f.gap = 0.0;
  });
  // Set after the row is queued, as queueing blanks these entries. The unusable width falls back
  // to the stored 100, while the typed 80 beats the stored 50, although the two no longer match
  // the trace's aspect.
  client_ui_hooks().set_entry_text("w", "abc");  // unusable: the row's width
  client_ui_hooks().set_entry_text("h", "80");
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ent_item_w.get(), "100.00");
  EXPECT_EQ(d->ent_item_h.get(), "80.00");
  // Stored sheet values are shown as decimals, unlike the plain 1200 and 900 of a row without any.
  // A stored gap of 0 counts as a value and is not replaced by the usual 2.0.
  EXPECT_EQ(d->ent_w.get(), "1000.0");
  EXPECT_EQ(d->ent_h.get(), "500.0");
  EXPECT_EQ(d->ent_gap.get(), "0.0");
}

TEST_F(MultiplyWindow, AspectLockMirrorsThroughKeyReleases) {
  queue_rows(1, [](FileViewFields& f) {
    f.target_w = 200;
    f.target_h = 100;
  });
  auto d = open();
  ASSERT_TRUE(d);
  // The row opens at 200 x 100, a ratio of 2. A width of 150 gives a height of 75.00, and a height
  // of 33.333 gives 66.666, shown as 66.67.
  type(d->ent_item_w, "150");
  EXPECT_EQ(d->ent_item_h.get(), "75.00");
  EXPECT_EQ(live()["item_h"], 75.0);
  type(d->ent_item_h, "33.333");
  EXPECT_EQ(d->ent_item_w.get(), "66.67");
  type(d->ent_item_w, "abc");  // the other side keeps its text; the record takes the fallback
  EXPECT_EQ(d->ent_item_h.get(), "33.333");
  // The record's fallback is a fixed 100, not the 200 the dialog was opened with.
  EXPECT_EQ(live()["item_w"], 100.0);
  // Infinity parses as a number, so it is mirrored into the other field as text, but the record
  // takes the fallback for both sides and the drawing gets finite sizes.
  type(d->ent_item_w, "inf");
  EXPECT_EQ(d->ent_item_h.get(), "inf");
  EXPECT_EQ(live()["item_w"], 100.0);
  EXPECT_EQ(live()["item_h"], 100.0);
  d->btn_popup_lock.invoke();
  EXPECT_EQ(d->btn_popup_lock.cget("text"), "\U0001F513");
  EXPECT_EQ(d->btn_popup_lock.cget("fg_color"), "#ff4757");
  // With the lock open an edit stays on its own side, so the height keeps the text it had.
  type(d->ent_item_w, "10");
  EXPECT_EQ(d->ent_item_h.get(), "inf");
  d->btn_popup_lock.invoke();
  EXPECT_EQ(d->btn_popup_lock.cget("text"), "\U0001F517");
  type(d->ent_item_h, "10");  // the proportion of the opening, not of the last edit
  EXPECT_EQ(d->ent_item_w.get(), "20.00");
  // Re-entry is refused without a refresh.
  g->ui->state().tessellation_state.reset();
  // The flag marks that one field is being written on behalf of the other. With it set the handler
  // must return before it refreshes, which shows as the cleared record staying empty; without it
  // the two fields could keep triggering each other.
  d->is_updating_popup_dims = true;
  d->on_popup_dim_change("w");
  EXPECT_FALSE(g->ui->state().tessellation_state);
}

TEST_F(MultiplyWindow, SwitchTableAndLiveRecord) {
  queue_rows(1, traced_box);
  auto d = open();
  ASSERT_TRUE(d);
  // Each row gives three switch positions and the controls they must enable. Honeycomb needs pairs
  // off, both pair options need pairs on, the block fields need the repeat option and the
  // full-pair fields need the one-piece option.
  struct Row {
    bool pair, repeat, treat;
    bool hex_enabled, repeat_enabled, treat_enabled, block_enabled, full_enabled;
  } table[] = {
      {true, false, false, false, true, true, false, false},   {true, true, false, false, true, true, true, false},
      {true, false, true, false, true, true, false, true},     {true, true, true, false, true, true, true, true},
      {false, false, false, true, false, false, false, false},
  };
  for (const auto& r : table) {
    // Toggling only where the state differs lets each row start from the one before. The last row
    // therefore switches pairs off with both options still on, which is the change that has to
    // clear them.
    if (d->chk_pair.get() != r.pair) d->chk_pair.toggle();
    // The pair options are left alone when the row has pairs off: they are disabled then, and
    // clearing them is the pair switch's own work.
    if (r.pair && d->repeat_pair_as_block_checkbox.get() != r.repeat) d->repeat_pair_as_block_checkbox.toggle();
    if (r.pair && d->treat_pair_as_one_checkbox.get() != r.treat) d->treat_pair_as_one_checkbox.toggle();
    g->app->update();
    const std::string row = std::to_string(r.pair) + std::to_string(r.repeat) + std::to_string(r.treat);
    EXPECT_EQ(d->chk_hex.enabled(), r.hex_enabled) << row;
    EXPECT_EQ(d->repeat_pair_as_block_checkbox.enabled(), r.repeat_enabled) << row;
    EXPECT_EQ(d->treat_pair_as_one_checkbox.enabled(), r.treat_enabled) << row;
    EXPECT_EQ(d->ent_block_shift_x.enabled(), r.block_enabled) << row;
    EXPECT_EQ(d->cmb_block_unit_y.enabled(), r.block_enabled) << row;
    EXPECT_EQ(d->ent_full_pair_shift_x.enabled(), r.full_enabled) << row;
    EXPECT_EQ(live()["is_hex"], false) << row;
    EXPECT_EQ(live()["repeat_pair_as_block"], r.repeat) << row;
    EXPECT_EQ(live()["treat_pair_as_one"], r.treat) << row;
    // Without pairs the placement is null in the record, not an empty text or the last choice.
    EXPECT_EQ(live()["pair_placement"], r.pair ? json("Left") : json(nullptr)) << row;
  }
  // Pair off again: the honeycomb box is enabled but stays off, and both block boxes are cleared.
  EXPECT_FALSE(d->chk_hex.get());
  EXPECT_FALSE(d->repeat_pair_as_block_checkbox.get());
  EXPECT_FALSE(d->treat_pair_as_one_checkbox.get());

  // The live record is read leniently so a half-typed number still gives a drawing: unreadable
  // text takes the field's default, values below the lower bound are raised to it and a quantity
  // loses its fraction, as 2.9 becomes 2. Blank shifts have defaults of their own, 0% for the pair
  // and 100% for the full pair.
  struct Edit {
    movra::tk::ThemedEntry* entry;
    std::string text;
    const char* key;
    json want;
  } edits[] = {
      {&d->ent_item_w, "", "item_w", 100.0},
      {&d->ent_item_w, "-5", "item_w", 0.001},
      {&d->ent_qty, "2.9", "target_qty", 2},
      {&d->ent_qty, "-4", "target_qty", 1},
      {&d->ent_qty, "nan", "target_qty", 1},
      {&d->ent_qty, "1_000", "target_qty", 1000},
      {&d->ent_w, "abc", "sheet_w", 1200.0},
      {&d->ent_gap, "-1", "gap_mm", 0.0},
      {&d->ent_gap, "inf", "gap_mm", 0.0},
      {&d->ent_main_rot, "-90", "main_rot", -90.0},
      {&d->ent_pair_rot, "inf", "pair_rot", 0.0},
      {&d->ent_pair_shift_x, "   ", "pair_shift_x", "0%"},
      {&d->ent_row_shift_y, " 12.5 ", "row_shift_y", "12.5%"},
      {&d->ent_row_shift_x, "abc", "row_shift_x", "abc%"},
      {&d->ent_full_pair_shift_x, "", "full_pair_shift_x", "100%"},
      {&d->ent_row_rot, "1e3", "row_rot", 1000.0},
  };
  // Edits are not undone between cases, so each case checks the one key its entry feeds.
  for (auto& e : edits) {
    const json before = live();
    type(*e.entry, e.text);
    EXPECT_EQ(live()[e.key], e.want) << e.key << " <- '" << e.text << "'";
    // The refusal key comes and goes with the typed values. Leaving it out of the count makes 23
    // the fixed number of layout keys, so a lost or additional key is noticed after any edit.
    EXPECT_EQ(live().size() - live().count("refusal"), 23u);
    EXPECT_NE(&before, nullptr);
  }
  // The shift entry still holds blanks from the edits above, so its number stays at the default 0
  // while the unit alone changes, and 0% becomes 0mm.
  d->cmb_pair_unit_x.choose("mm");
  g->app->update();
  EXPECT_EQ(live()["pair_shift_x"], "0mm");
}

TEST_F(MultiplyWindow, RefusedRunChangesNothing) {
  queue_rows(1, traced_box);
  auto d = open();
  ASSERT_TRUE(d);
  const std::string popup = d->popup.path();
  // A run reads its fields strictly, unlike the live record: "115.0" is no whole number here, and
  // a comma is not taken as a decimal point.
  struct Case {
    movra::tk::ThemedEntry* entry;
    std::string text, refusal;
  };
  for (const auto& [entry, text, refusal] :
       std::vector<Case>{{&d->ent_item_w, "12,5", "Item Width (mm) must be a number."},
                         {&d->ent_qty, "115.0", "Total Quantity must be a whole number."},
                         {&d->ent_qty, "", "Total Quantity must be a whole number."},
                         {&d->ent_gap, "two", "Safety Gap (mm) must be a number."},
                         {&d->ent_main_rot, "  ", "Main Image Rotation (\u00b0) must be a number."},
                         {&d->ent_row_rot, "x", "Next Row Rotation (\u00b0) must be a number."}}) {
    rec->clear();
    const std::string old = entry->get();
    // Set without a key release, so the live record still holds the opening values and any change
    // seen below comes from pressing the button.
    entry->set(text);
    // A copy, not a reference: the later comparison would otherwise hold the record against
    // itself.
    const json record = live();
    const size_t items = vector_items();
    d->btn_exec.invoke();
    g->app->update();
    EXPECT_EQ(rec->all(), std::vector<std::string>{"error:" + popup + "|Invalid Input|" + refusal}) << text;
    EXPECT_TRUE(movra::tk::winfo_exists(*g->app, popup));
    EXPECT_EQ(live(), record);
    EXPECT_EQ(vector_items(), items);
    EXPECT_TRUE(rec->all_runs().empty());
    // The old text goes back before the next case, or this entry's refusal could come up again in
    // place of the one expected there.
    entry->set(old);
  }
}

TEST_F(MultiplyWindow, ThePreviewShowsWhatTheRunWouldRefuseAndTheRefusedRunKeepsTheDialog) {
  queue_rows(1, traced_box);
  auto d = open();
  ASSERT_TRUE(d);
  const std::string popup = d->popup.path();
  // Joins the text items on the canvas, so a test can search them for a refusal without knowing
  // where it is drawn or in what order.
  auto texts = [] {
    std::string out;
    auto& c = g->ui->widgets().canvas_vector;
    for (const auto& id : c.find_withtag("vector"))
      if (c.call({"type", id}) == "text") out += c.call({"itemcget", id, "-text"}) + "|";
    return out;
  };
  // The out-of-range values lie close to the bounds where it matters: 10001 copies, 100001 mm and
  // 0.0009 mm are refused for being just outside, which a far larger value alone would not show.
  struct Case {
    movra::tk::ThemedEntry* entry;
    const char* text;
    std::string refusal;
  } cases[] = {
      {&d->ent_qty, "0", MULTIPLY_INVALID_QUANTITY_TEXT},
      {&d->ent_qty, "-4", MULTIPLY_INVALID_QUANTITY_TEXT},
      {&d->ent_w, "nan", "Sheet Width (mm) must be a number."},
      {&d->ent_h, "0", MULTIPLY_INVALID_SIZE_TEXT},
      {&d->ent_gap, "-1", MULTIPLY_INVALID_GAP_TEXT},
      {&d->ent_row_shift_x, "abc", "Next Row Shift (X) must be a number."},
      // The bounds the service holds to, refused before the dialog closes.
      {&d->ent_qty, "20000", MULTIPLY_INVALID_QUANTITY_TEXT},
      {&d->ent_qty, "10001", MULTIPLY_INVALID_QUANTITY_TEXT},
      {&d->ent_w, "100001", MULTIPLY_INVALID_SIZE_TEXT},
      {&d->ent_h, "0.0009", MULTIPLY_INVALID_SIZE_TEXT},
      {&d->ent_gap, "100000.5", MULTIPLY_INVALID_GAP_TEXT},
  };
  auto all_entries = [&] {
    std::string out;
    for (auto* e : {&d->ent_item_w, &d->ent_item_h, &d->ent_qty, &d->ent_w, &d->ent_h, &d->ent_gap, &d->ent_main_rot,
                    &d->ent_pair_rot, &d->ent_pair_shift_x, &d->ent_full_pair_shift_x, &d->ent_row_shift_x,
                    &d->ent_row_shift_y, &d->ent_block_shift_y, &d->ent_block_shift_x, &d->ent_row_rot})
      out += e->get() + "|";
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rec->clear();
    const std::string old = c.entry->get();
    // Typed through the key binding, as the refusal has to appear on the canvas while the user
    // types and before the button is pressed.
    type(*c.entry, c.text);
    // Taken after typing, since that edit is meant to stay; the comparison after the refused run
    // then covers the other fields as well.
    const std::string typed = all_entries();
    EXPECT_NE(texts().find(c.refusal), std::string::npos) << texts();
    // The record raises a quantity of 0 or -4 to 1. Drawing that as a finished sheet would hide
    // the refusal, so this line must not appear.
    EXPECT_EQ(texts().find("PLACED: 1 / 1"), std::string::npos);
    d->btn_exec.invoke();
    g->app->update();
    EXPECT_EQ(rec->all(), std::vector<std::string>{"error:" + popup + "|Invalid Input|" + c.refusal});
    EXPECT_TRUE(movra::tk::winfo_exists(*g->app, popup));
    EXPECT_EQ(c.entry->get(), c.text);
    EXPECT_EQ(all_entries(), typed);  // every value kept
    EXPECT_TRUE(rec->all_runs().empty());
    type(*c.entry, old);
  }
}

TEST_F(MultiplyWindow, AnExtremeShiftIsRefusedInTheOpenDialogNamingItsField) {
  queue_rows(1, traced_box);
  auto d = open();
  ASSERT_TRUE(d);
  // The shift fields of a pair have an effect with pairs switched on, so the switch comes before
  // the extreme values.
  d->chk_pair.toggle();
  const std::string popup = d->popup.path();
  auto texts = [] {
    std::string out;
    auto& c = g->ui->widgets().canvas_vector;
    for (const auto& id : c.find_withtag("vector"))
      if (c.call({"type", id}) == "text") out += c.call({"itemcget", id, "-text"}) + "|";
    return out;
  };
  // Units are part of the snapshot here, because 100% and 100mm are different shifts with the same
  // number in the entry.
  auto all_values = [&] {
    std::string out;
    for (auto* e : {&d->ent_item_w, &d->ent_item_h, &d->ent_qty, &d->ent_w, &d->ent_h, &d->ent_gap, &d->ent_main_rot,
                    &d->ent_pair_rot, &d->ent_pair_shift_x, &d->ent_full_pair_shift_x, &d->ent_row_shift_x,
                    &d->ent_row_shift_y, &d->ent_block_shift_y, &d->ent_block_shift_x, &d->ent_row_rot})
      out += e->get() + "|";
    for (auto* c : {&d->cmb_pair_unit_x, &d->cmb_full_pair_unit_x, &d->cmb_row_unit_x, &d->cmb_row_unit_y,
                    &d->cmb_block_unit_y, &d->cmb_block_unit_x})
      out += c->get() + "|";
    return out;
  };
  // Member pointers let the table be written without a dialog; they are applied to the open one
  // inside the loop.
  struct Case {
    movra::tk::ThemedEntry MultiplyDialog::*entry;
    movra::tk::ComboBox MultiplyDialog::*unit;
    const char* unit_text;
    const char* text;
    const char* caption;
  } cases[] = {
      {&MultiplyDialog::ent_pair_shift_x, &MultiplyDialog::cmb_pair_unit_x, "mm", "1e15", "Pair Shift Adjacent (X)"},
      {&MultiplyDialog::ent_pair_shift_x, &MultiplyDialog::cmb_pair_unit_x, "%", "5e14", "Pair Shift Adjacent (X)"},
      {&MultiplyDialog::ent_row_shift_y, &MultiplyDialog::cmb_row_unit_y, "mm", "-100000.5",
       "Next Row Drop A\u2192B (Y)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rec->clear();
    movra::tk::ThemedEntry& entry = (*d).*c.entry;
    movra::tk::ComboBox& unit = (*d).*c.unit;
    const std::string old = entry.get(), old_unit = unit.get();
    // The unit is set first and the number typed after it, so the refresh run by the key release
    // sees both. Restoring keeps the same order.
    unit.set(c.unit_text);
    type(entry, c.text);
    // A percentage is judged by the length it stands for: 5e14 % of a 100 mm part is 5e14 mm. The
    // sign does not matter either, as -100000.5 mm is beyond the same limit of 100000 mm.
    const std::string refusal = _multiply_shift_too_long_text(c.caption);
    EXPECT_NE(refusal.find(c.caption), std::string::npos);
    EXPECT_NE(texts().find(refusal), std::string::npos) << texts();  // the live sheet shows why, not a sheet
    const std::string typed = all_values();
    d->btn_exec.invoke();
    g->app->update();
    EXPECT_EQ(rec->all(), std::vector<std::string>{"error:" + popup + "|Invalid Input|" + refusal});
    EXPECT_TRUE(movra::tk::winfo_exists(*g->app, popup));
    EXPECT_EQ(all_values(), typed);  // every value kept
    EXPECT_TRUE(rec->all_runs().empty());
    unit.set(old_unit);
    type(entry, old);
  }
  // The longest shift the service takes still runs.
  rec->clear();
  d->cmb_pair_unit_x.set("mm");
  type(d->ent_pair_shift_x, "100000");
  std::string refusal;
  // Reading the values is enough to show that exactly 100000 mm is accepted. The run is not
  // started, so no laser program has to be set up.
  EXPECT_TRUE(d->read_run_values(&refusal)) << refusal;
}

TEST_F(MultiplyWindow, LaserProgramBranchesAndTheTwentyFourValues) {
  // RDWorks is represented by a file and LightBurn by a folder. Existing paths are needed, as a
  // path that leads nowhere counts as not set up.
  const fs::path rd = work / "rdworks.exe", lb = work / "lightburn";
  std::ofstream(rd) << "x";
  fs::create_directories(lb);
  // Neither set up: the dialog closes, then "Setup Required"; nothing starts.
  queue_rows(1, traced_box);
  auto d = open();
  d->btn_exec.invoke();
  g->app->update();
  EXPECT_EQ(rec->all(), std::vector<std::string>{"info:Setup Required|Please configure RDWorks or LightBurn first."});
  EXPECT_FALSE(g->ui->state().tessellation_state);
  EXPECT_EQ(vector_items(), 1u);  // the row's own traced outline again, no sheet
  // No worker was started, so nobody would set the button back; it must not have been disabled on
  // this branch.
  EXPECT_EQ(g->ui->widgets().btn_array.cget("state"), "normal");

  // A stale RDWorks path with LightBurn set up: LightBurn without asking, with the run values as typed.
  set_rdworks_path((work / "gone.exe").string());
  set_lightburn_path(lb.string());
  d = open();
  // The fields are set without key releases, so the aspect lock does not rewrite the width and the
  // run must take the numbers from the entries themselves, not from the live record.
  d->ent_qty.set(" 3 ");
  d->ent_w.set("1000");
  d->ent_gap.set("2");
  d->ent_item_h.set("50");
  // An empty rotation counts as 0, whereas one made of blanks is refused as not a number. A blank
  // shift is passed on as its unit alone, here "mm".
  d->ent_main_rot.set("");
  d->ent_pair_shift_x.set("  ");
  d->cmb_pair_unit_x.choose("mm");
  d->ent_row_shift_y.set(" 12.5 ");
  d->ent_row_shift_x.set("-5");
  d->cmb_pair_type.choose("Mirror Vertical");
  d->btn_exec.invoke();
  // The start may be posted rather than made inside the button's call, so the test keeps the event
  // loop turning until the worker has been reached.
  ASSERT_TRUE(pump_until([] { return !rec->all_runs().empty(); }, 60000));
  EXPECT_EQ(g->ui->widgets().btn_array.cget("text"), "Processing...");
  EXPECT_EQ(g->ui->widgets().btn_array.cget("state"), "disabled");
  {
    const ArrayRunValues v = rec->all_runs().back();
    EXPECT_EQ(v.target_software, LaserProgram::lightburn);
    EXPECT_EQ(v.qty, 3);
    EXPECT_EQ(v.w, 1000.0);
    EXPECT_EQ(v.h, 900.0);
    EXPECT_EQ(v.gap, 2.0);
    EXPECT_EQ(v.item_h, 50.0);
    EXPECT_EQ(v.item_w, 100.0);
    EXPECT_TRUE(v.use_hex);
    // The pair type chosen above is handed over even though pairs are off, so the switch and not
    // the type decides whether pairs are made.
    EXPECT_FALSE(v.make_pair);
    EXPECT_EQ(v.pair_placement, "Left");
    EXPECT_EQ(v.pair_type, "Mirror Vertical");
    EXPECT_EQ(v.main_type, "Normal");
    EXPECT_EQ(v.main_rot, 0.0);
    EXPECT_EQ(v.pair_shift_x, "mm");
    EXPECT_EQ(v.row_shift_y, "12.5%");
    EXPECT_EQ(v.row_shift_x, "-5%");
    EXPECT_EQ(v.full_pair_shift_x, "100%");
    EXPECT_FALSE(v.repeat_pair_as_block);
    EXPECT_FALSE(v.treat_pair_as_one);
  }
  // The recording worker leaves the button disabled, so it is restored here before the dialog is
  // used again.
  g->ui->widgets().btn_array.configure("state", "normal");

  // Both set up: the choice window; its title bar close starts nothing, its LightBurn button the worker.
  set_rdworks_path(rd.string());
  rec->clear();
  d = open();
  d->btn_exec.invoke();
  g->app->update();
  // The choice window is found by class and title because its path is not known to the test. An
  // empty result means that it is not open.
  auto choice = [] {
    for (const auto& w : movra::tk::Widget(*g->app, ".").winfo_children())
      if (movra::tk::Toplevel(*g->app, w).winfo_class() == "Toplevel" &&
          movra::tk::Toplevel(*g->app, w).title() == "Select Laser Software")
        return w;
    return std::string();
  };
  std::string win = choice();
  ASSERT_FALSE(win.empty());
  EXPECT_NE(movra::tk::Toplevel(*g->app, win).geometry().find("330x155"), std::string::npos);
  // Destroying the window stands for closing it without a choice. The short run of the event loop
  // after it gives a wrongly started worker time to show up in the record.
  movra::tk::Widget(*g->app, win).destroy();
  g->app->process_events_for(100);
  EXPECT_TRUE(rec->all_runs().empty());
  EXPECT_EQ(g->ui->widgets().btn_array.cget("state"), "normal");
  d = open();
  d->btn_exec.invoke();
  g->app->update();
  win = choice();
  ASSERT_FALSE(win.empty());
  // A real click on the second button of the row, LightBurn.
  std::string lightburn_button;
  for (const auto& child : movra::tk::Widget(*g->app, win).winfo_children()) {
    // The row of buttons is the child that has at least two children itself. Its last one is
    // LightBurn, so adding or reordering buttons there needs a change here.
    const auto buttons = movra::tk::Widget(*g->app, child).winfo_children();
    if (buttons.size() >= 2) lightburn_button = buttons.back();  // after the frame's own canvas and RDWorks
  }
  ASSERT_FALSE(lightburn_button.empty());
  // The release is what fires the button, and (5, 5) lies inside it; a release outside a button
  // commonly counts as a cancelled click.
  movra::tk::Widget(*g->app, lightburn_button).event_generate("<ButtonRelease-1>", {{"-x", 5}, {"-y", 5}});
  ASSERT_TRUE(pump_until([] { return !rec->all_runs().empty(); }, 60000));
  EXPECT_EQ(rec->all_runs().back().target_software, LaserProgram::lightburn);
  EXPECT_FALSE(movra::tk::winfo_exists(*g->app, win));
  g->ui->widgets().btn_array.configure("state", "normal");
}

namespace {

// A loopback stand-in for "/convert_array": records each request and answers what the test scripted.
struct ScriptedService : movra::test::CaptureServer {
  ScriptedService() : CaptureServer("/api/convert_array") { answer(200, {}, ""); }
  // The answer stays in place until the next call, so one scripted reply serves several runs in a
  // row. The default is an empty 200.
  void answer(int s, const httplib::Headers& h, std::string b) {
    reply_with(s, std::move(b), "application/octet-stream", {h.begin(), h.end()});
  }
};

// Values a valid run could carry, filled in directly so the worker can be tested without a dialog.
// The shift "%" without a number is what a blank entry produces, and the worker has to pass it on
// unchanged.
ArrayRunValues sheet_values(const std::string& path) {
  ArrayRunValues v;
  v.file_path = path;
  v.qty = 115;
  v.w = 1200;
  v.h = 900;
  v.gap = 2;
  v.item_w = 100;
  v.item_h = 73.5;
  v.use_hex = true;
  v.target_software = LaserProgram::lightburn;
  v.pair_type = "Mirror Horizontal";
  v.pair_rot = 0;
  v.pair_shift_x = "100%";
  v.next_block_shift_x = "100%";
  v.row_shift_x = "%";
  v.row_shift_y = "12.5mm";
  v.next_block_drop_y = "100%";
  v.row_rot = 0;
  v.main_type = "Normal";
  v.main_rot = 0;
  v.full_pair_shift_x = "100%";
  return v;
}

}  // namespace

// Adds a scripted server and a recorded import to the window fixture, so a test controls both ends
// of the worker. Tests of the whole path switch the origin to the real local service but keep the
// recorded import.
class MultiplyWorker : public MultiplyWindow {
 protected:
  void SetUp() override {
    // The base setup comes first, as it clears the laser paths and the records; run later it would
    // undo the LightBurn path set here.
    MultiplyWindow::SetUp();
    set_service_origin(scripted.origin());
    set_user_api_key("worker-key");
    set_lightburn_path((work / "lightburn").string());
    imports.clear();
    // The hook holds this fixture's address, so it is set anew for each test. It notes the import
    // before it throws, so a failing import can still be told from one that was not attempted.
    multiply_worker_hooks().verified_import = [this](const fs::path& master, LaserProgram target,
                                                     const std::string& exe, const auto& progress) {
      std::lock_guard<std::mutex> lock(rec->m);
      imports.push_back(master.string() + "|" + laser_program_key(target) + "|" + exe);
      progress(6, 8, "Importing", "");
      if (!import_failure.empty()) throw std::runtime_error(import_failure);
    };
    import_failure.clear();
    reopened.reset();
    // Opens the real dialog and keeps it, so a test can read back the values the worker returned
    // to the user.
    multiply_worker_hooks().reopen_dialog = [this](ClientUI& ui, const ArrayRunValues& v) {
      reopened = reopen_production_array_ui(ui, v);
    };
  }
  // Runs the worker as the dialog would and waits for its last button callback.
  void run(ArrayRunValues v) {
    auto& b = g->ui->widgets().btn_array;
    // The button is put into its busy state first, as the dialog does. Otherwise the wait below
    // would find it idle and end before the worker had done anything.
    b.configure("text", "Processing...");
    b.configure("state", "disabled");
    // The worker needs its own thread: it blocks on the request while this one runs the event loop
    // its window updates depend on. It is detached, so the wait for the idle button is what tells
    // that it has reached its end.
    std::thread([v]() mutable { _worker_array_to_laser(*g->ui, std::move(v)); }).detach();
    ASSERT_TRUE(
        pump_until([&] { return b.cget("text") == "\U0001F3ED MULTIPLY" && b.cget("state") == "normal"; }, 60000));
    g->app->process_events_for(50);
  }
  // Keeps the worker's own failure popups and drops the other recorded boxes; 6 is the length of
  // the "popup:" prefix.
  std::vector<std::string> popups() {
    std::vector<std::string> out;
    for (const auto& e : rec->all())
      if (e.rfind("popup:", 0) == 0) out.push_back(e.substr(6));
    return out;
  }
  // The file name is fixed, so each LightBurn run writes to the same place. A test can therefore
  // plant an older sheet there and see whether a run touched it.
  fs::path master() const { return movra::platform::working_folder("temp_lightburn") / "master_production_sheet.dxf"; }

  ScriptedService scripted;
  std::vector<std::string> imports;
  std::string import_failure;
  std::shared_ptr<MultiplyDialog> reopened;
};

TEST_F(MultiplyWorker, GoldenFormAndASuccessfulImport) {
  const std::string path = queue_rows(1, [](FileViewFields& f) { f.reduction = 30; });
  // The layout echo differs from the expected name in case and has blanks around it, and must
  // still be accepted. The body has CRLF line ends, which a write in text mode or a conversion
  // could change.
  scripted.answer(200, {{"X-Movra-Array-Layout", " Legacy-Rows-V1 "}}, "0\r\nSECTION\r\n0\r\nEOF\r\n");
  run(sheet_values(path));
  ASSERT_EQ(scripted.requests().size(), 1u);
  const auto parts = scripted.requests()[0].parts;
  // The order and the exact text of the fields are both part of the check. Whole numbers sent as
  // lengths keep a decimal, as 1200.0, while counts do not, and the layout is requested with
  // underscores although the reply spells it with hyphens.
  const std::vector<std::pair<std::string, std::string>> golden = {{"reduction", "30"},
                                                                   {"target_qty", "115"},
                                                                   {"sheet_w_mm", "1200.0"},
                                                                   {"sheet_h_mm", "900.0"},
                                                                   {"margin_mm", "2.0"},
                                                                   {"item_w_mm", "100.0"},
                                                                   {"item_h_mm", "73.5"},
                                                                   {"is_hex", "true"},
                                                                   {"make_pair", "false"},
                                                                   {"pair_placement", "Left"},
                                                                   {"main_type", "Normal"},
                                                                   {"main_rot", "0.0"},
                                                                   {"pair_type", "Mirror Horizontal"},
                                                                   {"pair_rot", "0.0"},
                                                                   {"pair_shift_x", "100%"},
                                                                   {"full_pair_shift_x", "100%"},
                                                                   {"next_block_shift_x", "100%"},
                                                                   {"row_shift_x", "%"},
                                                                   {"row_shift_y", "12.5mm"},
                                                                   {"next_block_drop_y", "100%"},
                                                                   {"row_rot", "0.0"},
                                                                   {"repeat_pair_as_block", "false"},
                                                                   {"treat_pair_as_one", "false"},
                                                                   {"layout_mode", "legacy_rows_v1"}};
  // One part more than the fields: the file comes last, after the settings that apply to it.
  ASSERT_EQ(parts.size(), golden.size() + 1);
  for (size_t i = 0; i < golden.size(); ++i) {
    EXPECT_EQ(parts[i].name, golden[i].first) << i;
    EXPECT_EQ(parts[i].data, golden[i].second) << golden[i].first;
    EXPECT_FALSE(parts[i].filename.has_value());
  }
  EXPECT_EQ(parts.back().name, "file");
  EXPECT_EQ(parts.back().filename.value_or(""), "row0.png");
  EXPECT_EQ(parts.back().data, plate_png());
  bool key = false, hwid = false;
  const auto sent_headers = scripted.requests()[0].sent_headers;
  for (const auto& [k, v] : sent_headers) {
    // Header names are compared in lower case, the form in which the capturing server keeps them.
    if (k == "x-api-key") key = v == "worker-key";
    if (k == "x-hwid") hwid = !v.empty();
  }
  EXPECT_TRUE(key && hwid);
  // Stored byte for byte, copied next to the other drawings, imported into LightBurn.
  EXPECT_EQ(movra_test::slurp(master()), "0\r\nSECTION\r\n0\r\nEOF\r\n");
  EXPECT_EQ(movra_test::slurp(work / "out" / "row0_production_sheet.dxf"), "0\r\nSECTION\r\n0\r\nEOF\r\n");
  // The import receives the master in the work folder, not the copy in the user's output folder.
  EXPECT_EQ(imports, std::vector<std::string>{master().string() + "|lightburn|" + (work / "lightburn").string()});
  EXPECT_TRUE(popups().empty());
  EXPECT_EQ(g->ui->widgets().btn_array.cget("text_color"), "#f1c40f");
  EXPECT_EQ(_laser_progress_snapshot().status, "Imported into LightBurn");
  // A second run numbers its copy instead of overwriting.
  run(sheet_values(path));
  // The first copy is still in the output folder, so the second gets " (2)" before its extension.
  // The master, in contrast, is replaced by each run.
  EXPECT_TRUE(fs::exists(work / "out" / "row0_production_sheet (2).dxf"));
}

TEST_F(MultiplyWorker, ReplyTableAndTheLayoutEcho) {
  const std::string path = queue_rows(1, [](FileViewFields&) {});
  // An older sheet is planted so that a refused reply can be shown to leave it as it was.
  std::ofstream(master(), std::ios::binary) << "older sheet";
  ArrayRunValues pairs = sheet_values(path);
  // Pairs treated as one piece require the pair-group layout, so a reply that does not confirm
  // that layout has to be refused even with status 200.
  pairs.make_pair = true;
  pairs.treat_pair_as_one = true;
  // The message is taken from "detail" if that has text, then from "error", then from a general
  // line with the status code. A body that is no JSON gives "Server Error 500", and a
  // STOP_CRITICAL prefix is cut off together with its colon, which leaves the blank after it.
  struct Case {
    ArrayRunValues values;
    int status;
    httplib::Headers headers;
    std::string body;
    std::string popup;
  } cases[] = {
      {sheet_values(path),
       422,
       {},
       R"({"detail": "sheet_w_mm must be a finite number."})",
       "Array Failed|sheet_w_mm must be a finite number."},
      {sheet_values(path),
       422,
       {},
       R"({"detail": "", "error": ""})",
       "Array Failed|Production-sheet server error (422)"},
      {sheet_values(path), 409, {}, R"({"error": "busy"})", "Array Failed|busy"},
      {sheet_values(path), 500, {}, "<html>oops</html>", "Array Failed|Server Error 500"},
      {sheet_values(path), 403, {}, R"({"detail": "STOP_CRITICAL: no tokens"})", "Array Failed| no tokens"},
      {pairs,
       200,
       {{"X-Movra-Array-Layout", "pair_group_manual_v7"}},
       "DXF",
       "Array Failed|The server did not confirm the requested pair-block exporter. DXF import was stopped to prevent "
       "an overlapping sheet. Expected: pair-group-manual-v7; server response: pair_group_manual_v7"},
      {pairs,
       200,
       {},
       "DXF",
       "Array Failed|The server did not confirm the requested pair-block exporter. DXF import was stopped to prevent "
       "an overlapping sheet. Expected: pair-group-manual-v7; server response: missing"},
  };
  for (const auto& c : cases) {
    rec->clear();
    scripted.answer(c.status, c.headers, c.body);
    run(c.values);
    EXPECT_EQ(popups(), std::vector<std::string>{c.popup}) << c.body;
    EXPECT_EQ(movra_test::slurp(master()), "older sheet");  // nothing written, saved or imported
    EXPECT_TRUE(imports.empty());
    EXPECT_EQ(_laser_progress_snapshot().status, "Production-sheet creation failed");
  }
  // The echo in capitals with blanks around it is accepted; an empty sheet is refused after it is written.
  rec->clear();
  // Case and surrounding blanks are forgiven, but underscores in place of hyphens were refused
  // above, so the name itself has to match.
  scripted.answer(200, {{"X-Movra-Array-Layout", "  Pair-Group-Manual-V7\t"}}, "");
  run(pairs);
  EXPECT_EQ(popups(), std::vector<std::string>{"Array Failed|The server returned an empty DXF file."});
  // A failed import names the reason and the output-folder copy.
  rec->clear();
  scripted.answer(200, {{"X-Movra-Array-Layout", "pair-group-manual-v7"}}, "DXF");
  // The drawing has been made and saved by the time the import fails, so the popup has to tell the
  // user where it is. The path has no number, which shows that none of the refused replies before
  // it left a copy behind.
  import_failure = "LightBurn did not become ready.";
  run(pairs);
  ASSERT_EQ(popups().size(), 1u);
  EXPECT_EQ(popups()[0],
            "Laser Bridge Error|Automatic import stopped safely.\n\nLightBurn did not become ready.\n\n"
            "The saved production-sheet DXF has been selected in File Explorer:\n" +
                (work / "out" / "row0_production_sheet.dxf").string());
  EXPECT_EQ(_laser_progress_snapshot().status, "Automatic import was not confirmed");
}

TEST_F(MultiplyWorker, RefusalsBeforeAnythingIsSent) {
  // An open path of a direct vector.
  const fs::path svg = work / "shape.svg";
  // The file needs no drawing inside: for a direct vector the upload is built from the contours in
  // the row's record, here two points that do not close.
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg'/>";
  get_file_state(svg.string())->update([](FileViewFields& f) {
    f.direct_vector = true;
    f.vec_data = std::make_shared<const json>(json{{"vectors", json::parse("[[[0,0],[1,1]]]")}, {"aspect_ratio", 1.0}});
  });
  run(sheet_values(svg.string()));
  EXPECT_EQ(popups(),
            std::vector<std::string>{"Array Failed|This LightBurn clipboard item contains an open/unsupported "
                                     "path. Multiply currently requires closed LightBurn shapes."});
  // A work folder that cannot be made ends like a failed request (progress closed, popup, button back).
  rec->clear();
  // A plain file under the folder's name makes creating the folder fail. The run targets RDWorks
  // because its work folder is a different one from LightBurn's, so the master used by the other
  // tests stays out of it.
  const fs::path blocker = movra::platform::working_folder("temp_rdworks");
  fs::remove_all(blocker);
  std::ofstream(blocker) << "a file where the folder goes";
  ArrayRunValues v = sheet_values(svg.string());
  v.target_software = LaserProgram::rdworks;
  run(v);
  // Removed before the checks, so a failed assertion cannot leave the work folder blocked for
  // later runs.
  fs::remove(blocker);
  ASSERT_EQ(popups().size(), 1u);
  EXPECT_EQ(popups()[0].rfind("Array Failed|", 0), 0u);
  EXPECT_EQ(_laser_progress_snapshot().status, "Production-sheet creation failed");
  // Both refusals came before the request, so neither run reached the server.
  EXPECT_EQ(scripted.requests().size(), 0u);
}

TEST_F(MultiplyWorker, EndToEndFromTheDialogThroughTheService) {
  // The real service, a key with tokens, and a row whose live sheet the dialog shows.
  set_service_origin(g->service->origin());
  // The service must know the key the client sends, with a limit that leaves room for this
  // request; otherwise the reply would be a refusal and no sheet.
  movra::service::KeyUpdate u;
  u.daily_limit = 100;
  g->service->store().upsert_key("worker-key", u);
  // The dialog checks that the LightBurn path exists before it starts a run. Tests that call the
  // worker directly do not need the folder.
  fs::create_directories(work / "lightburn");
  queue_rows(1, traced_box);
  auto d = open(_worker_array_to_laser);
  ASSERT_TRUE(d);
  type(d->ent_qty, "30");
  // Worked out before the button is pressed, because closing the dialog clears the live record.
  const auto shown = movra::geometry::multiply::_build_multiply_live_sheet_geometry(box_vectors(), live());
  ASSERT_FALSE(shown.error);
  d->btn_exec.invoke();
  auto& b = g->ui->widgets().btn_array;
  // Both conditions are needed: the import shows that the run got that far, and the idle button
  // that the worker has finished with its files.
  ASSERT_TRUE(pump_until([&] { return !imports.empty() && b.cget("state") == "normal"; }, 60000)) << b.cget("text");
  EXPECT_TRUE(popups().empty()) << (popups().empty() ? "" : popups()[0]);
  const std::string dxf = movra_test::slurp(work / "out" / "row0_production_sheet.dxf");
  size_t polylines = 0;
  // Each traced box is written as one polyline, so counting the word counts the copies. Searching
  // on from at + 1 moves past the match just found.
  for (size_t at = dxf.find("LWPOLYLINE"); at != std::string::npos; at = dxf.find("LWPOLYLINE", at + 1)) ++polylines;
  EXPECT_EQ(polylines, static_cast<size_t>(shown.placed));  // one outline per copy, as many as the dialog showed
  EXPECT_EQ(dxf, movra_test::slurp(master()));
}

TEST_F(MultiplyWorker, NoCopySentLiesOnAnotherAndTheStatusCountsTheOnesLeftOut) {
  set_service_origin(g->service->origin());
  movra::service::KeyUpdate u;
  u.daily_limit = 1000;
  g->service->store().upsert_key("worker-key", u);
  fs::create_directories(work / "lightburn");
  // Each setting names only the entries that differ from the common sheet typed in the loop; the
  // two switches are the pair options.
  struct Setting {
    const char* name;
    std::vector<std::pair<movra::tk::ThemedEntry MultiplyDialog::*, const char*>> entries;
    bool repeat, treat;
  };
  const Setting settings[] = {
      {"row drop 0, row shift X 100 %",
       {{&MultiplyDialog::ent_row_shift_y, "0"},
        {&MultiplyDialog::ent_row_shift_x, "100"},
        {&MultiplyDialog::ent_qty, "28"}},
       false,
       false},
      {"pairs as one, full-pair shift 50 %",
       {{&MultiplyDialog::ent_full_pair_shift_x, "50"}, {&MultiplyDialog::ent_qty, "80"}},
       false,
       true},
      {"pair blocks as one, full-pair shift 50 %",
       {{&MultiplyDialog::ent_full_pair_shift_x, "50"}, {&MultiplyDialog::ent_qty, "80"}},
       true,
       true},
      {"row drop 50 %, row shift X 100 %",
       {{&MultiplyDialog::ent_row_shift_y, "50"},
        {&MultiplyDialog::ent_row_shift_x, "100"},
        {&MultiplyDialog::ent_qty, "83"}},
       false,
       false},
      {"pair shift 10 %", {{&MultiplyDialog::ent_pair_shift_x, "10"}, {&MultiplyDialog::ent_qty, "80"}}, false, false},
  };
  // The first text item on the canvas is the status line, as it is drawn before any other text of
  // the sheet.
  auto status_text = [] {
    auto& c = g->ui->widgets().canvas_vector;
    for (const auto& id : c.find_withtag("vector"))
      if (c.call({"type", id}) == "text") return c.call({"itemcget", id, "-text"});
    return std::string();
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    imports.clear();
    queue_rows(1, traced_box);
    auto d = open(_worker_array_to_laser);
    ASSERT_TRUE(d);
    // A new dialog opens with pairs off, so one toggle switches them on. It has to come first, as
    // the two pair options are disabled until then.
    d->chk_pair.toggle();
    if (s.repeat) d->repeat_pair_as_block_checkbox.toggle();
    if (s.treat) d->treat_pair_as_one_checkbox.toggle();
    type(d->ent_w, "600");
    type(d->ent_h, "400");
    type(d->ent_gap, "0");
    type(d->ent_pair_shift_x, "100");
    // The setting's own entries are typed last so that they win over the common ones, as the pair
    // shift of 10 % does over the 100 typed just before.
    for (const auto& [entry, text] : s.entries) type((*d).*entry, text);
    const std::string status = status_text();
    const long long requested = std::stoll(d->ent_qty.get());
    // The match holds positions inside the status text, so that text is kept in a variable that
    // outlives it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex("PLACED: (\\d+) / (\\d+)"))) << status;
    const long long placed = std::stoll(m[1]);
    EXPECT_EQ(std::stoll(m[2]), requested);
    // A full sheet and a short one are both valid outcomes here. What counts is that the line
    // accounts for each requested copy, whichever case the layout gives.
    if (placed < requested)
      EXPECT_NE(status.find("UNPLACED: " + std::to_string(requested - placed)), std::string::npos) << status;
    else
      EXPECT_NE(status.find("ALL PARTS PLACED"), std::string::npos) << status;
    d->btn_exec.invoke();
    auto& b = g->ui->widgets().btn_array;
    ASSERT_TRUE(pump_until([&] { return !imports.empty() && b.cget("state") == "normal"; }, 60000)) << b.cget("text");
    EXPECT_TRUE(popups().empty()) << (popups().empty() ? "" : popups()[0]);
    const auto copies = movra::test::group_copies(movra::test::dxf_outlines(movra_test::slurp(master())));
    // The dialog's count and the drawing sent must agree: the preview and the service each work
    // out a layout, and the user decides by the first.
    EXPECT_EQ(static_cast<long long>(copies.size()), placed);
    const auto worst = movra::test::worst_overlap(copies);
    // Up to one percent of shared area is allowed, so edges that touch at gap 0 or differ by
    // rounding do not fail the test.
    EXPECT_LE(worst.share, 0.01) << "copies " << worst.a << " and " << worst.b << " share " << worst.share * 100
                                 << " %, " << worst.overlapping_pairs << " pairs overlap";
  }
}

TEST_F(MultiplyWorker, AServiceRefusalReopensTheDialogWithEveryValue) {
  const std::string path = queue_rows(1, traced_box);
  // A refusal of the values, and a failure of the service's own: the values come back either way.
  const std::pair<int, std::string> replies[] = {
      {422, "The sheet would hold more than 20000000 outline points; ask for fewer copies."},
      {500, "Internal service error."}};
  // The record and the kept dialog are cleared for each reply, so the second round cannot pass on
  // what the first one left.
  for (const auto& [status, detail] : replies) {
    SCOPED_TRACE(status);
    rec->clear();
    reopened.reset();
    scripted.answer(status, {}, json{{"detail", detail}}.dump());
    ArrayRunValues v = sheet_values(path);
    // The values are chosen to differ from those a fresh dialog shows, such as 9000 against 115
    // copies, so a field that was not carried back is noticed.
    v.qty = 9000;
    v.use_hex = false;
    v.make_pair = true;
    v.repeat_pair_as_block = true;
    v.treat_pair_as_one = true;
    v.pair_rot = 180;
    v.row_rot = 90;
    v.gap = 0.5;
    v.full_pair_shift_x = "50%";
    // A shift travels as one text but fills two controls. This one has to be split into -3.5 and
    // mm and joined again without loss.
    v.next_block_shift_x = "-3.5mm";
    run(v);
    EXPECT_EQ(popups(), std::vector<std::string>{"Array Failed|" + detail});
    // Reopening can follow the button's return to idle, so it gets a wait of its own.
    ASSERT_TRUE(pump_until([&] { return reopened != nullptr; }, 60000));
    std::string refusal;
    const auto back = reopened->read_run_values(&refusal);
    ASSERT_TRUE(back) << refusal;
    // Comparing the form fields compares the values in the form the service would receive. The
    // reduction is 0 on both sides because it comes from the row and not from the dialog; the path
    // is no form field and is checked separately.
    EXPECT_EQ(_array_form_fields(*back, 0), _array_form_fields(v, 0));
    EXPECT_EQ(back->file_path, path);
    EXPECT_TRUE(movra::tk::winfo_exists(*g->app, reopened->popup.path()));
    // Closed before the next reply, so that the next reopening does not meet a dialog that is
    // still open.
    reopened->on_close();
    g->app->update();
  }
}

TEST_F(MultiplyWorker, AnImageWithMarginsIsSentAtTheSizeDrawn) {
  set_service_origin(g->service->origin());
  movra::service::KeyUpdate u;
  u.daily_limit = 1000;
  g->service->store().upsert_key("worker-key", u);
  fs::create_directories(work / "lightburn");
  // 80 x 60 mm at 300 dpi around a 39.4 x 30.0 mm plate with four round holes of 9.2 mm.
  const double px = 300 / 25.4;
  // At 300 dpi one millimetre is about 11.81 px: 945 x 709 px is 80 x 60 mm and the 465 x 354 px
  // plate 39.4 x 30.0 mm. Dialog and drawing must use the plate's size, not the image's.
  cv::Mat img(709, 945, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Rect plate((945 - 465) / 2, (709 - 354) / 2, 465, 354);
  img(plate).setTo(cv::Scalar(0, 0, 0));
  // k % 2 picks the column and k / 2 the row, which gives four holes, two by two. Their radius is
  // 4.6 mm, or 54 px after rounding.
  for (int k = 0; k < 4; ++k)
    cv::circle(img, cv::Point(plate.x + (k % 2 ? 345 : 120), plate.y + (k / 2 ? 260 : 94)),
               static_cast<int>(std::lround(4.6 * px)), cv::Scalar(255, 255, 255), cv::FILLED, cv::LINE_AA);
  const fs::path path = work / "margins.png";
  std::ofstream(path, std::ios::binary) << convert_test::png_with_dpi(img, 300.0);
  // Sets the row up as an import does, with the size taken from the image's dpi. That size covers
  // the margins, hence the 80 mm expected below.
  initialise_imported_file_dimensions(path.string());
  const auto fields = get_file_state(path.string())->snapshot();
  ASSERT_TRUE(fields.target_h);
  EXPECT_NEAR(fields.target_w, 80.0, 0.1);
  const VecDataPtr preview = _fetch_preview_vectors_for_queue_file(path.string(), 0);
  // The preview's ink_share entry must be there before the dialog opens, as it relates the drawn
  // shape to the whole image with its margins.
  ASSERT_TRUE(preview && preview->contains("ink_share")) << (preview ? preview->dump() : "none");
  get_file_state(path.string())->update([&](FileViewFields& f) { f.vec_data = preview; });
  // The queue is filled by hand here because the helper used elsewhere would blank the size
  // entries, and this test needs them as the selection left them.
  g->ui->state().selected_files = {path.string()};
  g->ui->hooks().queue.update_file_list(*g->ui);
  client_ui_hooks().list_selection_clear();
  client_ui_hooks().list_selection_set(0);
  g->app->update();  // the entries show the row's own size, as the intake left it

  auto d = open(_worker_array_to_laser);
  ASSERT_TRUE(d);
  // The entries of the main window show the full image, yet the dialog must open with the plate
  // alone: 39.4 mm and not 80.
  EXPECT_NEAR(std::stod(d->ent_item_w.get()), 39.4, 0.3);
  EXPECT_NEAR(std::stod(d->ent_item_h.get()), 30.0, 0.3);
  type(d->ent_qty, "6");
  d->btn_exec.invoke();
  auto& b = g->ui->widgets().btn_array;
  ASSERT_TRUE(pump_until([&] { return !imports.empty() && b.cget("state") == "normal"; }, 60000)) << b.cget("text");
  const auto copies = movra::test::group_copies(movra::test::dxf_outlines(movra_test::slurp(master())));
  ASSERT_EQ(copies.size(), 6u);
  // Width and height of an outline's bounding box. The start values lie far outside any sheet, so
  // the first point replaces all four.
  auto box = [](const movra::test::Outline& o) {
    double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
    for (const auto& p : o)
      x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]), y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
    return std::array<double, 2>{x1 - x0, y1 - y0};
  };
  // The row's quote is of what is cut: one copy's outlines, holes included, within 2 %.
  get_file_state(path.string())->update([](FileViewFields& f) { f.target_qty = 1; });
  // The quantity was set to 1 so that the quote covers one copy, as the length measured below
  // does.
  const QuotePtr quote = quote_from_file_state(*get_file_state(path.string()));
  ASSERT_TRUE(quote);
  double cut_length = 0;
  // The modulo adds the closing stretch from the last point back to the first. A plate of 39.4 x
  // 30.0 mm has about 138.8 mm of edge and the four holes about 115.6 mm, some 254 mm in total.
  for (const auto& o : copies[0])
    for (size_t i = 0; i < o.size(); ++i)
      cut_length += std::hypot(o[(i + 1) % o.size()][0] - o[i][0], o[(i + 1) % o.size()][1] - o[i][1]);
  EXPECT_NEAR(quote->length_mm, cut_length, 0.02 * cut_length);
  for (const auto& c : copies) {
    ASSERT_EQ(c.size(), 5u);  // the plate and its four holes
    // The plate's own outline comes first in each copy and the holes follow, so index 0 is checked
    // against the plate and the rest against 9.2 mm.
    EXPECT_NEAR(box(c[0])[0], 39.4, 0.3);
    EXPECT_NEAR(box(c[0])[1], 30.0, 0.3);
    for (size_t i = 1; i < c.size(); ++i) {
      EXPECT_NEAR(box(c[i])[0], 9.2, 0.3) << "hole " << i;
      EXPECT_NEAR(box(c[i])[1], 9.2, 0.3) << "hole " << i;
    }
  }
}

TEST_F(MultiplyWorker, NoCopySentEntersAnotherDeeperThanTheDepthRule) {
  // Traced discs and rectangles on rows dropped a little less than their height, and interlocking traced combs
  // whose tips reach the partner's spine: the dialog's status and the DXF sent agree, and no copy bites another.
  set_service_origin(g->service->origin());
  movra::service::KeyUpdate u;
  u.daily_limit = 1000;
  g->service->store().upsert_key("worker-key", u);
  fs::create_directories(work / "lightburn");
  // The drops and shifts are percentages of the part. At 96 % the rows of 50 mm discs are 48 mm
  // apart, at 99 % the 100 mm rectangles 99 mm, so rows laid out as typed would reach into each
  // other slightly. The combs are shifted by 19.5 mm instead.
  struct Case {
    const char* name;
    std::string png;
    const char *item_w, *item_h, *qty, *row_drop, *pair_shift;
    bool turn_main;
  } cases[] = {
      {"discs of 50 mm, row drop 96 %", movra::test::shape_png(movra::test::disc_outline(), 500, 500), "50", "50",
       "432", "96", "100", false},
      {"200 x 100 mm rectangles, row drop 99 %", movra::test::shape_png(movra::test::box_outline(), 400, 200), "200",
       "100", "54", "99", "100", false},
      {"interlocking combs, tips 0.5 mm into the partner's spine",
       movra::test::shape_png(movra::test::comb_outline(), 1000, 1000), "100", "100", "40", "100", "19.5", true},
  };
  auto status_text = [] {
    auto& c = g->ui->widgets().canvas_vector;
    for (const auto& id : c.find_withtag("vector"))
      if (c.call({"type", id}) == "text") return c.call({"itemcget", id, "-text"});
    return std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imports.clear();
    const fs::path path = work / "shape.png";
    // The same path is written for each case, so the old image is cut off first, and the trace is
    // fetched again right after to match the new one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.png;
    const VecDataPtr traced = _fetch_preview_vectors_for_queue_file(path.string(), 0);
    ASSERT_TRUE(traced);
    get_file_state(path.string())->update([&](FileViewFields& f) {
      f.target_w = std::stod(c.item_w);
      f.target_h = std::stod(c.item_h);
      f.vec_data = traced;
    });
    g->ui->state().selected_files = {path.string()};
    g->ui->hooks().queue.update_file_list(*g->ui);
    client_ui_hooks().list_selection_clear();
    client_ui_hooks().list_selection_set(0);
    g->app->update();
    // Blanked after the selection has filled them, so the dialog is seeded from the row's record.
    client_ui_hooks().set_entry_text("w", "");
    client_ui_hooks().set_entry_text("h", "");
    auto d = open(_worker_array_to_laser);
    ASSERT_TRUE(d);
    // The lock is opened so that typing the height does not recalculate the width typed just
    // before it.
    d->toggle_popup_lock();
    type(d->ent_item_w, c.item_w);
    type(d->ent_item_h, c.item_h);
    d->chk_pair.toggle();
    // Turning the main part by half a turn makes the two combs of a pair face each other, so their
    // teeth can interlock.
    if (c.turn_main) type(d->ent_main_rot, "180");
    type(d->ent_w, "1200");
    type(d->ent_h, "900");
    type(d->ent_gap, "0");
    type(d->ent_pair_shift_x, c.pair_shift);
    type(d->ent_row_shift_y, c.row_drop);
    type(d->ent_qty, c.qty);
    const std::string status = status_text();
    const long long requested = std::stoll(c.qty);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex("PLACED: (\\d+) / (\\d+)"))) << status;
    const long long placed = std::stoll(m[1]);
    EXPECT_EQ(std::stoll(m[2]), requested);
    if (placed < requested)
      EXPECT_NE(status.find("UNPLACED: " + std::to_string(requested - placed)), std::string::npos) << status;
    else
      EXPECT_NE(status.find("ALL PARTS PLACED"), std::string::npos) << status;
    d->btn_exec.invoke();
    auto& b = g->ui->widgets().btn_array;
    ASSERT_TRUE(pump_until([&] { return !imports.empty() && b.cget("state") == "normal"; }, 60000)) << b.cget("text");
    EXPECT_TRUE(popups().empty()) << (popups().empty() ? "" : popups()[0]);
    const auto copies = movra::test::group_copies(movra::test::dxf_outlines(movra_test::slurp(master())));
    EXPECT_EQ(static_cast<long long>(copies.size()), placed);
    // This measures how far one copy enters another and not the shared area: a thin bite along a
    // long edge is a small share of the part but still a cut into it.
    const auto entering = movra::test::copies_entering(copies);
    EXPECT_EQ(entering.pairs, 0u) << "copies " << entering.a << " and " << entering.b << " enter each other";
  }
}

TEST_F(MultiplyWorker, ASourceStemOf240BytesIsSentUnderAShortenedName) {
  // ASCII, and two-byte and three-byte characters whose cut would fall inside one.
  const std::string stems[] = {std::string(240, 's'),
                               "a" +
                                   [] {
                                     std::string t;
                                     for (int i = 0; i < 120; ++i) t += "\u00e4";  // 2 bytes each
                                     return t;
                                   }(),
                               [] {
                                 std::string t;
                                 for (int i = 0; i < 80; ++i) t += "\u20ac";  // 3 bytes each
                                 return t;
                               }()};
  // The suffix "_production_sheet.dxf" adds 21 bytes, so a 240-byte stem would make a name of 261
  // bytes, over the 255 many file systems allow. The leading "a" in the second stem puts its
  // two-byte characters at odd offsets, so cuts at different places are tried.
  for (const std::string& stem : stems) {
    SCOPED_TRACE(stem.size());
    rec->clear();
    // The output folder is emptied for each stem, so the two files found afterwards are the two
    // runs of this stem.
    fs::remove_all(work / "out");
    fs::create_directories(work / "out");
    const fs::path source = work / (stem + ".png");
    std::ofstream(source, std::ios::binary) << plate_png();
    get_file_state(source.string())->update(traced_box);
    scripted.answer(200, {{"X-Movra-Array-Layout", "legacy-rows-v1"}}, "0\r\nSECTION\r\n0\r\nEOF\r\n");
    for (int copy = 0; copy < 2; ++copy) run(sheet_values(source.string()));  // the second one numbered
    EXPECT_TRUE(popups().empty()) << (popups().empty() ? "" : popups()[0]);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
      // The length is counted in bytes, not characters, and has to hold for the numbered name too,
      // so the room for " (2)" must come out of the stem.
      EXPECT_LE(name.size(), 255u) << name;
      // npos means that no invalid sequence was found, so the cut did not split a character.
      EXPECT_EQ(movra::common::first_invalid_utf8(name), std::string::npos) << name;
      EXPECT_EQ(name.rfind(stem.substr(0, 150), 0), 0u) << name;  // the stem's start
      EXPECT_NE(name.find("~"), std::string::npos) << name;
      EXPECT_EQ(movra_test::slurp(work / "out" / name), "0\r\nSECTION\r\n0\r\nEOF\r\n");
    }
    // One name carries the number and the other does not, so the second run kept the first one's
    // file.
    EXPECT_NE(names[0].find(" (2)"), names[1].find(" (2)"));
    EXPECT_EQ(_laser_progress_snapshot().status, "Imported into LightBurn");
  }
}

TEST_F(MultiplyWorker, AFailedCopyNamesItsReason) {
  // Neither the output folder nor the Downloads folder it falls back to can hold the copy: files stand there.
  const std::string path = queue_rows(1, traced_box);
  // The real folder is moved aside under another name and not deleted, as it may hold files.
  const fs::path downloads = _windows_downloads_folder(), kept = downloads.string() + ".kept";
  if (fs::exists(downloads)) fs::rename(downloads, kept);
  std::ofstream(downloads) << "a file where the Downloads folder goes";
  fs::remove_all(work / "out");
  std::ofstream(work / "out") << "a file where the output folder goes";
  scripted.answer(200, {{"X-Movra-Array-Layout", "legacy-rows-v1"}}, "0\r\nSECTION\r\n0\r\nEOF\r\n");
  run(sheet_values(path));
  // The folders are restored before the first fatal check, which would leave the test at once and
  // keep the blocking file in place.
  fs::remove(work / "out");
  fs::remove(downloads);
  if (fs::exists(kept)) fs::rename(kept, downloads);
  ASSERT_EQ(popups().size(), 1u);
  const std::string lead =
      "Output Save Error|The production sheet was created, but Movra could not save it to the selected Output "
      "Folder:\n\n";
  EXPECT_EQ(popups()[0].rfind(lead, 0), 0u) << popups()[0];
  // Some text has to follow the fixed lead, so the user learns the reason and not just that saving
  // failed. It names the Downloads folder, the last place tried.
  EXPECT_GT(popups()[0].size(), lead.size() + 5) << popups()[0];
  EXPECT_NE(popups()[0].find(downloads.string()), std::string::npos) << popups()[0];
}
