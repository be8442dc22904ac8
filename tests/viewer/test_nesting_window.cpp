// The viewer's window on the real Tk under Xvfb, with a recording controller: construction, layout, the hole
// step, the switches, start, cancel, the clock, the output folder and the close.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <mutex>

#include "geometry/nesting_settings.hpp"
#include "platform/process.hpp"
#include "review_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/viewer_window.hpp"

using namespace movra::viewer;
using movra::viewer::testing::answer_box;
using movra::viewer::testing::find_button;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A sheet (500 x 400) beside a plate with a usable hole, a candidate, engraving and a pocket, and a plain part.
const char* kJob =
    "<svg xmlns='http://www.w3.org/2000/svg' width='900mm' height='400mm' viewBox='0 0 900 400'>"
    "<path id='plate' d='M 0 0 H 100 V 60 H 0 Z M 5 5 H 25 V 25 H 5 Z'/>"
    "<rect id='window' x='30' y='5' width='10' height='10'/>"
    "<rect id='engrave-1' x='45' y='5' width='30' height='8'/>"
    "<rect id='pocket' x='5' y='30' width='40' height='25'/>"
    "<rect id='other' x='120' y='0' width='40' height='40'/>"
    "<rect id='sheet' x='300' y='0' width='500' height='400'/>"
    "</svg>";

// Stands in for the remote job controller: calls are counted and nothing else happens, except that
// `confirm_close` hands back `allow_close`, so a test can refuse or permit a close. The counters
// are plain ints, so they are meant to be read on the thread that makes the calls.
class Recorder : public RemoteJobController {
 public:
  void start() override {
    ++starts;
    started_at = std::chrono::steady_clock::now();
  }
  void stop() override { ++stops; }
  void request_rerun() override { ++reruns; }
  void request_cancel() override { ++cancels; }
  bool confirm_close() override {
    // Counted before the answer is given, so a refused close shows up here as well.
    ++confirms;
    return allow_close;
  }
  int starts = 0, stops = 0, reruns = 0, cancels = 0, confirms = 0;
  bool allow_close = true;
  std::chrono::steady_clock::time_point started_at;
};

// Reads the option back from Tk itself, so the checks see what the widget holds and not a value
// kept on the C++ side.
std::string text(const movra::tk::Widget& w) { return w.cget("-text"); }
std::string state(const movra::tk::Widget& w) { return w.cget("-state"); }

// Watches for the hole review and presses one of its buttons (or none): tells whether it opened.
struct ReviewWatch {
  // Shared with the polling callback, which may set it long after `press_in_review` has returned;
  // a plain bool in a returned copy would never change.
  std::shared_ptr<bool> seen = std::make_shared<bool>(false);
};
// Depth-first search of the widget tree under `under`, since the dialog may be a child of any
// window. Returns the widget path, or an empty string when no review exists yet.
std::string find_review(movra::tk::App& a, const std::string& under) {
  for (const std::string& child : a.call_list({"winfo", "children", under})) {
    // The class is tested first because `wm title` is an error in Tk for a widget that is not a
    // toplevel; the short circuit keeps it from being asked.
    if (a.call({"winfo", "class", child}) == "Toplevel" && a.call({"wm", "title", child}) == "Confirm usable holes")
      return child;
    const std::string below = find_review(a, child);
    if (!below.empty()) return below;
  }
  return "";
}
// Schedules the watch and returns at once. It must be called before the step that opens the
// review, because that step does not return until the dialog has been answered; the timer then
// fires inside the dialog's own event loop. `before` receives the review's path just ahead of the
// button press.
ReviewWatch press_in_review(movra::tk::App& a, const std::string& button,
                            std::function<void(const std::string&)> before = {}, int max_tries = 200) {
  ReviewWatch w;
  auto seen = w.seen;
  auto poll = std::make_shared<std::function<void(int)>>();
  *poll = [&a, seen, poll, button, before, max_tries](int tries) {
    const std::string review = find_review(a, ".");
    // A review that exists but is not yet mapped counts as not open, and the next poll looks
    // again.
    if (!review.empty() && a.call_bool({"winfo", "viewable", review})) {
      *seen = true;
      // Runs while the dialog is still untouched, so a selection made here is in place when the
      // button acts on it.
      if (before) before(review);
      a.call({find_button(a, review, button), "invoke"});
      *poll = nullptr;
      // The assignment above destroyed the closure that is running, captures included, so nothing
      // captured may be used from here on.
      return;
    }
    // Polls run 20 ms apart and `tries` starts at 0, so `max_tries` of 5 gives six looks, the last
    // about 120 ms after the call; the default of 200 keeps looking for about 4 seconds.
    if (tries < max_tries)
      a.after(20, [poll, tries] {
        if (*poll) (*poll)(tries + 1);
      });
  };
  a.after(20, [poll] {
    if (*poll) (*poll)(0);
  });
  return w;
}

// Each test gets its own temporary directory, SVG file and settings, and builds windows from them
// through `open` or `options`. `env` is declared after `tmp` and so is destroyed before it: the
// environment override goes away before the directory it points to.
class NestingWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Per-user data is looked up through this variable, so it must point into the temporary
    // directory before a window is built; otherwise a test could read or leave files in the real
    // home directory.
    env = std::make_unique<movra::test::ScopedEnv>("XDG_DATA_HOME", tmp.path().string());
    svg = tmp.path() / "job.svg";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a window reads it.
    std::ofstream(svg, std::ios::binary) << kJob;
    // Part-in-part is off by default here because, with it on and no session, building a window
    // stops at the hole review and needs somebody to answer it.
    settings = movra::geometry::build_settings(json{{"enable_part_in_part", false}});
  }
  // An empty JSON object still counts as a session and gives a remote window; only `std::nullopt`
  // means there is none.
  ViewerWindowOptions options(std::optional<json> session = json::object()) {
    ViewerWindowOptions o;
    o.svg_file = svg.string();
    // Neither `out` nor `deeper` exists at this point, which lets the output folder test see both
    // being created.
    o.output_directory = (tmp.path() / "out" / "deeper").string();
    o.remote_session = std::move(session);
    o.app = &app();
    // The window owns the controller through the returned pointer, and `recorder` only borrows it:
    // it is valid while that window keeps its controller, and a second window built from these
    // options makes it point to the newer one. Without a session the factory is not called and
    // `recorder` stays null.
    o.controller_factory = [this](ViewerWindow&, const json& session_given) {
      auto r = std::make_unique<Recorder>();
      recorder = r.get();
      session_seen = session_given;
      return r;
    };
    // The window reads the `clock` field on every call, so its time stands still at 1000.0 unless
    // a test changes the field.
    o.monotonic_clock = [this] { return clock; };
    return o;
  }
  std::unique_ptr<ViewerWindow> open(std::optional<json> session = json::object()) {
    auto w = std::make_unique<ViewerWindow>(settings, options(std::move(session)));
    // Handles the pending Tk events, so the widgets are laid out before a test measures them.
    // Timers that are already due run here too.
    app().update();
    return w;
  }
  static movra::tk::App& app() { return movra::viewer::testing::app(); }

  movra::test::TempDir tmp;
  std::unique_ptr<movra::test::ScopedEnv> env;
  fs::path svg;
  movra::geometry::Settings settings{};
  Recorder* recorder = nullptr;
  json session_seen;
  double clock = 1000.0;
};

}  // namespace

TEST(NestingWindowLabels, FillDirectionsAndModes) {
  using movra::geometry::FillDirection;
  EXPECT_EQ(fill_direction_label(FillDirection::horizontal_right_to_left), "Right -> Left -> Down");
  EXPECT_EQ(fill_direction_label(FillDirection::horizontal_left_to_right), "Left -> Right -> Down");
  EXPECT_EQ(fill_direction_label(FillDirection::vertical), "Top -> Down -> Right");
  // The first argument stands for part-in-part holes and the second for common-line edges, which
  // is why (true, false) names the holes alone and (false, true) the edges alone.
  EXPECT_EQ(common_line_mode_label(true, true), "Holes + edges");
  EXPECT_EQ(common_line_mode_label(false, true), "Shared edges");
  EXPECT_EQ(common_line_mode_label(true, false), "Clearance holes");
  EXPECT_EQ(common_line_mode_label(false, false), "Off");
  EXPECT_STREQ(THUMBNAIL_COLORS[6 % THUMBNAIL_COLORS.size()], "#ff595e");
}

TEST_F(NestingWindow, OneShapeIsRefusedBeforeAnyWindow) {
  std::ofstream(svg, std::ios::binary) << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 10 10'>"
                                          "<rect x='0' y='0' width='5' height='5'/></svg>";
  // Taken before the attempt and compared afterwards, so a toplevel left behind by the failed
  // construction would be noticed even if other windows already exist.
  const auto before = app().call_list({"winfo", "children", "."});
  try {
    ViewerWindow w(settings, options());
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The SVG must contain one physical sheet and at least one part.");
  }
  EXPECT_EQ(app().call_list({"winfo", "children", "."}), before);

  // Two shapes of one largest bounding area: the first in reading order is the sheet.
  std::ofstream(svg, std::ios::binary) << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100'>"
                                          "<rect x='0' y='0' width='20' height='10'/>"
                                          "<rect x='50' y='50' width='10' height='20'/></svg>";
  // Both rectangles have an area of 200 (20 x 10 and 10 x 20). The one at x = 0 must win, so the
  // sheet starts at 0 and the rectangle at x = 50 becomes the only part.
  ViewerWindow w(settings, options());
  EXPECT_EQ(w.sheet->min_x, 0.0);
  ASSERT_EQ(w.parts().size(), 1u);
  EXPECT_GT(w.parts()[0].min_x, w.sheet->max_x);
  EXPECT_FALSE(w.parts()[0].is_bin);
}

TEST_F(NestingWindow, SheetFieldsAndTheInitialLayout) {
  auto w = open(json{{"initial_job_status", {{"status", "RUNNING"}, {"workload_family", "flat_parts"}}}});
  EXPECT_TRUE(w->sheet->is_bin);
  // The drawing maps 900 mm to 900 view box units, so one unit is one millimetre and the 500 x 400
  // sheet gives 200000.
  EXPECT_NEAR(w->sheet->bounding_area, 200000.0, 1e-6);
  // Only `plate` and `other` are parts: `window`, `engrave-1` and `pocket` all lie inside the
  // plate's 100 x 60 outline and belong to it.
  ASSERT_EQ(w->parts().size(), 2u);
  EXPECT_EQ(w->live_snapshot_factory->parts.size(), 2u);
  // Addresses are compared because a copied list would have the same size and contents, yet would
  // not follow later changes to the window's parts.
  EXPECT_EQ(w->live_snapshot_factory->parts[0].get(), &w->parts()[0]);  // the same parts, by identity
  EXPECT_EQ(w->root.title(), "Movra — Zudi Doda");
  EXPECT_TRUE(w->remote_mode);
  EXPECT_EQ(session_seen["initial_job_status"]["status"], "RUNNING");
  // Even with a session that already reports RUNNING, building the window does not start the
  // elapsed clock.
  EXPECT_FALSE(w->search_started_at.load().has_value());

  const std::pair<const movra::tk::Widget*, const char*> texts[] = {
      {&w->status_label, "Loading global multi-sheet nesting engine..."},
      {&w->elapsed_label, "Elapsed: 00:00:00"},
      {&w->cancel_button, "Cancel Run"},
      {&w->progress_label, "0 plans evaluated — waiting"},
      {&w->export_sheet_button, "Export Current Sheet\nExport only the sheet currently displayed"},
      {&w->export_all_button, "Export All Sheets\nExport every sheet in the selected nest"},
      {&w->open_output_button, "Open Output Folder\nOpen the folder containing generated SVG files"},
      {&w->restart_button, "Run with Applied Settings\nStart a new global optimization"},
      {&w->review_holes_button, "Settings / Review Holes\nChange live feature switches or review confirmed holes"},
      {&w->total_stats_label, "Waiting..."},
      {&w->current_sheet_stats_label, "Waiting..."},
      {&w->common_line_stats_label, "Waiting..."},
      {&w->settings_stats_label, "Waiting..."},
      {&w->job_route_stats_label, "Job: flat parts | server | server worker (server)"},
      {&w->part_in_part_checkbox, "Enable part-in-part"},
      {&w->common_line_checkbox, "Allow common-line"},
      {&w->selected_nest_label, "Selected nest: waiting"},
      {&w->show_current_best_button, "☆ Show Current Best"},
      {&w->previous_button, "◀ Previous Sheet"},
      {&w->next_button, "Next Sheet ▶"},
      {&w->sheet_title_label, "Sheet 0 of 0"},
  };
  for (auto [widget, want] : texts) EXPECT_EQ(text(*widget), want) << widget->path();
  for (const movra::tk::Widget* b :
       {&w->cancel_button, &w->export_sheet_button, &w->export_all_button, &w->open_output_button, &w->restart_button,
        &w->review_holes_button, &w->show_current_best_button, &w->previous_button, &w->next_button})
    EXPECT_EQ(state(*b), "disabled") << b->path();
  EXPECT_EQ(state(w->part_in_part_checkbox), "normal");
  EXPECT_EQ(w->progress_bar.cget("-maximum"), "80");
  EXPECT_EQ(w->preview_zoom_label.cget("-text"), "100%");
  EXPECT_TRUE(w->preview_reset_on_sheet_change_var.get_bool());
  EXPECT_EQ(app().call({"ttk::style", "theme", "use"}), "clam");
  EXPECT_EQ(w->job_route_stats_label.cget("-wraplength"), "278");
  app().update();  // at the window's own 1680x930
  EXPECT_EQ(w->toolbar.winfo_height(), 82);
  EXPECT_EQ(w->action_bar.winfo_height(), 86);
  EXPECT_EQ(w->left_panel.winfo_width(), LEFT_PANEL_WIDTH + 0);
  EXPECT_EQ(w->history_panel.winfo_width(), HISTORY_PANEL_WIDTH);

  // A status from the controller's thread, then the refresh on the Tk thread.
  std::thread([&] { w->job_route->update_from_job(json{{"route", {{"size_tier", "xl"}}}}); }).join();
  // The thread has been joined, so the new route is completely stored before this call reads it.
  w->refresh_job_route_view();
  // The new status carries no workload family, and the label falls back to "server controlled"
  // instead of keeping "flat parts": an update replaces the earlier job data and is not merged
  // into it.
  EXPECT_EQ(text(w->job_route_stats_label), "Job: server controlled | xl | server worker (server)");

  // The plan count never goes below 1.
  settings.population_size = 0;
  auto zero = std::make_unique<ViewerWindow>(settings, options());
  EXPECT_EQ(zero->progress_bar.cget("-maximum"), "1");
  EXPECT_EQ(zero->_maximum_plan_count(), 1);
}

TEST_F(NestingWindow, TheControllerStartsOnce150msAfterTheRequest) {
  // Taken before the window is built, so it is earlier than the moment the timer is set; the time
  // measured from it can be longer than the delay but not shorter.
  const auto asked = std::chrono::steady_clock::now();
  auto w = open();
  ASSERT_NE(recorder, nullptr);
  // Only a window built within the delay can show that the start has not run yet.
  if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(140)) {
    EXPECT_EQ(recorder->starts, 0);
  }
  // Waits up to about a minute (6000 x 10 ms) for a slow machine, but stops at the first start.
  for (int i = 0; i < 6000 && recorder->starts == 0; ++i) app().process_events_for(10);
  // Longer than the 150 ms delay, so a second start scheduled the same way would still be counted
  // by the next check.
  app().process_events_for(200);
  EXPECT_EQ(recorder->starts, 1);
  EXPECT_GE(recorder->started_at - asked, std::chrono::milliseconds(150));
}

TEST_F(NestingWindow, TheHoleStepByQuickNestSwitchAndStatus) {
  // The status values cover an empty object, a finished job, a running job and a plain string,
  // which the window must accept without failing.
  struct Case {
    bool quick, part_in_part;
    json status;
  };
  // No case opens a review while the window is built: the job's own review comes when the service asks.
  const Case cases[] = {
      {true, true, json::object()},           {false, false, json::object()}, {false, true, {{"status", "completed"}}},
      {false, true, {{"status", "RUNNING"}}}, {false, true, "not a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.dump() + (c.quick ? " quick" : "") + (c.part_in_part ? " pip" : ""));
    settings = movra::geometry::build_settings(
        json{{"quick_nest", c.quick}, {"enable_part_in_part", c.part_in_part}, {"enable_common_line", true}});
    // Set before the window is built, so a review opened during construction would be caught and
    // cancelled instead of blocking the test.
    const ReviewWatch watch = press_in_review(app(), "Cancel", {}, 5);
    auto w = open(json{{"initial_job_status", c.status}});
    app().process_events_for(150);
    EXPECT_FALSE(*watch.seen);
    EXPECT_EQ(w->hole_reports.size(), c.quick ? 0u : 2u);
    // Quick nest overrides the setting: with both `quick` and `part_in_part` true the switch still
    // ends up off.
    EXPECT_EQ(w->part_in_part_var.get_bool(), !c.quick && c.part_in_part);
    EXPECT_EQ(w->active_common_line, !c.quick);
    EXPECT_EQ(state(w->part_in_part_checkbox), c.quick ? "disabled" : "normal");
    EXPECT_EQ(text(w->status_label), "Loading global multi-sheet nesting engine...");
    EXPECT_EQ(state(w->restart_button), "disabled");
    EXPECT_EQ(state(w->review_holes_button), "disabled");
    // A watch that is still polling would press Cancel in a window of the next case. Its last look
    // comes after about 120 ms, so this wait outlasts it.
    app().process_events_for(150);  // let a watch that found nothing run out
  }
}

TEST_F(NestingWindow, SwitchTextsAndTheRevertWhileRunning) {
  auto w = open();
  // `pip` and `cl` are the positions wanted after the click, not before it.
  struct Case {
    bool pip, cl;
    bool flip_pip;  // else the common-line switch is the one clicked
    const char* status;
    const char* colour;
  };
  const Case cases[] = {
      {true, true, false, "Common-line ON: shared part edges and exact parent-hole matches are allowed.", "#8cff66"},
      {false, true, false, "Common-line ON: verified shared part edges are allowed; hole nesting remains OFF.",
       "#8cff66"},
      {true, false, false, "Common-line OFF: only real-clearance part-in-part hole nesting is allowed.", "#00d9ff"},
      {false, false, false, "Part-in-part and common-line are both OFF.", "#00d9ff"},
      {false, true, true, "Part-in-part OFF; shared-edge common-line remains available.", "#00d9ff"},
      {false, false, true, "Part-in-part OFF: normal sheet nesting only.", "#00d9ff"},
      {true, false, true, "Part-in-part enabled; 2 unresolved hole candidate(s).", "#ffcc66"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Invoking the check button flips its variable first, as a click does.
    (c.flip_pip ? w->part_in_part_var : w->common_line_var).set((c.flip_pip ? c.pip : c.cl) ? 0 : 1);
    (c.flip_pip ? w->common_line_var : w->part_in_part_var).set((c.flip_pip ? c.cl : c.pip) ? 1 : 0);
    // For {true, false, true} both variables were set to 0 above; the invoke turns part-in-part to
    // 1 and runs the handler, which then sees part-in-part on and common-line off.
    app().call({(c.flip_pip ? w->part_in_part_checkbox : w->common_line_checkbox).path(), "invoke"});
    EXPECT_EQ(text(w->status_label), c.status);
    EXPECT_EQ(w->status_label.cget("-fg"), c.colour);
  }
  // While running, a flip is undone and nothing else happens.
  w->running = true;
  // A marker text: if the handler went past the revert, it would write its own status over it.
  w->status_label.configure("-text", "kept");
  // The `active_` fields hold the values a running search uses, and the revert goes back to them.
  // Here the click turns the variable to 1 and the handler must set it to 0 again.
  w->active_part_in_part = false;
  w->part_in_part_var.set(0);
  // Tk ignores `invoke` on a disabled button, so the button is enabled first to make sure that the
  // handler really runs.
  app().call({w->part_in_part_checkbox.path(), "configure", "-state", "normal"});
  app().call({w->part_in_part_checkbox.path(), "invoke"});
  EXPECT_FALSE(w->part_in_part_var.get_bool());
  // The same check in the other direction: the click turns the switch off and the handler must
  // turn it back on.
  w->active_common_line = true;
  w->common_line_var.set(1);
  app().call({w->common_line_checkbox.path(), "configure", "-state", "normal"});
  app().call({w->common_line_checkbox.path(), "invoke"});
  EXPECT_TRUE(w->common_line_var.get_bool());
  EXPECT_EQ(text(w->status_label), "kept");
  w->sync_common_line_control();
  EXPECT_EQ(state(w->common_line_checkbox), "disabled");
  w->running = false;

  // Applied settings: the two switches put in, everything else and the window's own record unchanged.
  w->part_in_part_var.set(1);
  w->common_line_var.set(1);
  movra::geometry::Settings applied = w->active_settings();
  EXPECT_TRUE(applied.enable_part_in_part && applied.enable_common_line);
  // With the two switches set back to the window's own values, the whole structs can be compared,
  // so a change to any other compared field would fail the test.
  applied.enable_part_in_part = w->settings.enable_part_in_part;
  applied.enable_common_line = w->settings.enable_common_line;
  EXPECT_EQ(applied, w->settings);
  // Both variables are still 1, so the two false results come from quick nest alone.
  w->settings.quick_nest = true;
  EXPECT_FALSE(w->active_settings().enable_part_in_part || w->active_settings().enable_common_line);
  w->settings.population_size = 3;
  w->settings.global_generations = 1;
  // The plan count follows population and generations: 3 x 1 = 3.
  EXPECT_EQ(w->_maximum_plan_count(), 3);
}

TEST_F(NestingWindow, ReviewStepOutcomes) {
  auto w = open();
  // A running search: the information box, false, and the reports still refreshed.
  w->running = true;
  // Emptied so that the two reports found afterwards must have been rebuilt by the refused call
  // itself.
  w->hole_reports.clear();
  // The message box waits for an answer, so the answer has to be arranged before the call that
  // shows it. The path is the name Tk gives its own message box under the parent window.
  auto box = answer_box(app(), w->root.path() + ".__tk__messagebox", "ok");
  EXPECT_FALSE(w->review_holes(true));
  EXPECT_TRUE(box->shown);
  EXPECT_EQ(box->title, "Stop search first");
  EXPECT_EQ(box->message, "Cancel the current search before changing hole decisions.");
  EXPECT_EQ(w->hole_reports.size(), 2u);
  w->running = false;

  // Closed without saving: the value of force.
  for (bool force : {true, false}) {
    const ReviewWatch watch = press_in_review(app(), "Cancel");
    // `force` is what the caller gets when the user cancels: true lets the caller carry on without
    // new decisions, false tells it to stop.
    EXPECT_EQ(w->review_holes(force), force);
    EXPECT_TRUE(*watch.seen);
  }
  EXPECT_FALSE(w->hole_override_path.has_value());

  // Saved with every candidate decided: the green text, the saved file found, no candidate left.
  const ReviewWatch save = press_in_review(app(), "Save decisions and continue", [](const std::string& review) {
    auto& a = app();
    const std::string tree = [&] {
      // A `std::function` is used because the lambda must call itself by name. The table is found
      // by its widget class, so the test does not depend on the dialog's layout.
      std::function<std::string(const std::string&)> find = [&](const std::string& under) -> std::string {
        for (const std::string& c : a.call_list({"winfo", "children", under})) {
          if (a.call({"winfo", "class", c}) == "Treeview") return c;
          const std::string below = find(c);
          if (!below.empty()) return below;
        }
        return "";
      };
      return find(review);
    }();
    // Selects every top-level row, so the decision covers all candidates.
    a.call({tree, "selection", "set", a.call_list({tree, "children", ""})});
    // Tk reports a changed selection through an event; it is handled here, before the watch
    // presses the save button.
    a.update();
  });
  EXPECT_TRUE(w->review_holes(true));
  EXPECT_TRUE(*save.seen);
  EXPECT_EQ(text(w->status_label), "Hole decisions saved. Run the search again to use them.");
  EXPECT_EQ(w->status_label.cget("-fg"), "#8cff66");
  ASSERT_TRUE(w->hole_override_path.has_value());
  EXPECT_TRUE(fs::exists(*w->hole_override_path));
  // The return value is the number of candidates still undecided, so 0 shows that the saved
  // decisions are read back and applied.
  EXPECT_EQ(w->_classify_holes(), 0);
  // Nothing left to review: no dialog without force.
  const ReviewWatch none = press_in_review(app(), "Cancel", {}, 5);
  // True can only mean that no dialog came up: the watch would have pressed Cancel, and a
  // cancelled review without force returns false.
  EXPECT_TRUE(w->review_holes(false));
  app().process_events_for(150);
  EXPECT_FALSE(*none.seen);
}

TEST_F(NestingWindow, ElapsedTexts) {
  auto w = open();
  // The clock stands at 1000. Fractions are cut off, not rounded (59.99 gives 59 seconds, 3661.9
  // gives 01:01:01), hours run past 99 instead of wrapping at a day, and a start in the future,
  // here 5 seconds ahead, shows zero instead of a negative time.
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "Elapsed: 00:00:00"},     {1000.0 - 59.99, "Elapsed: 00:00:59"},
      {1000.0 - 3600, "Elapsed: 01:00:00"},    {1000.0 - 3661.9, "Elapsed: 01:01:01"},
      {1000.0 - 360000, "Elapsed: 100:00:00"}, {1005.0, "Elapsed: 00:00:00"},
  };
  for (auto [started, want] : cases) {
    w->search_started_at.store(started);
    w->update_elapsed_label();
    EXPECT_EQ(text(w->elapsed_label), want);
  }
}

TEST_F(NestingWindow, StartCancelAndCloseGoToTheController) {
  auto w = open();
  // In a remote window a search request becomes `request_rerun` on the controller and nothing runs
  // locally.
  w->start_search();
  // The button is disabled in a fresh window, and Tk would ignore the invoke below.
  app().call({w->cancel_button.path(), "configure", "-state", "normal"});
  app().call({w->cancel_button.path(), "invoke"});
  EXPECT_EQ(recorder->reruns, 1);
  EXPECT_EQ(recorder->cancels, 1);
  recorder->allow_close = false;
  // The controller is asked first; its refusal must leave the window open and the controller
  // running.
  w->close_window();
  EXPECT_TRUE(w->root.exists());
  EXPECT_EQ(recorder->stops, 0);
  recorder->allow_close = true;
  w->close_window();
  // Both closes asked, but only the permitted one stopped the controller. The counters are read
  // after the root is gone, which works because the window object still holds the controller.
  EXPECT_EQ(recorder->confirms, 2);
  EXPECT_EQ(recorder->stops, 1);
  EXPECT_FALSE(w->root.exists());
  w->run();  // returns at once: the root is gone
}

TEST_F(NestingWindow, WithoutASessionLocalNestingIsRefused) {
  RefusingLocalNestingEngine engine;
  EXPECT_THROW(engine.run_quick_global_search({}), ClientOnlyLocalNestingDisabled);
  try {
    engine.build_live_worker_request({});
  } catch (const ClientOnlyLocalNestingDisabled& e) {
    EXPECT_STREQ(e.what(), "This customer build contains UI/network code only. Nesting runs on the server.");
  }
  try {
    // Shows that a handler for the wider type also receives a cancelled placement; were the types
    // unrelated, the exception would escape and fail the test.
    throw PlacementCancelled("x");
  } catch (const ClientOnlyLocalNestingDisabled&) {
    SUCCEED();
  }
  EXPECT_FALSE(local_run_bridge_enabled());

  // The counter belongs to the application object and may already hold earlier errors, so only the
  // difference is checked.
  const size_t errors = app().background_error_count();
  auto w = open(std::nullopt);
  EXPECT_FALSE(w->remote_mode);
  EXPECT_EQ(recorder, nullptr);
  // A direct call throws to its caller, while the same refusal from a timer has no caller and is
  // counted as a background error below.
  try {
    w->start_search();
    ADD_FAILURE();
  } catch (const ClientOnlyLocalNestingDisabled& e) {
    EXPECT_STREQ(e.what(), "Local nesting execution is not available in this customer build.");
  }
  // The start 250 ms after opening refuses through the background error handler; on a slow machine it may
  // already have while the window opened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (app().background_error_count() < errors + 1 && std::chrono::steady_clock::now() < deadline)
    app().process_events_for(20);
  EXPECT_EQ(app().background_error_count(), errors + 1);
  w->close_window();
  EXPECT_FALSE(w->root.exists());

  // Without a session a review that is not accepted closes the window at once.
  settings.enable_part_in_part = true;
  // The review appears while the constructor is still running, so the watch must be in place
  // before `open`.
  const ReviewWatch watch = press_in_review(app(), "Cancel");
  auto refused = open(std::nullopt);
  EXPECT_TRUE(*watch.seen);
  EXPECT_FALSE(refused->root.exists());
  // Must return although the root no longer exists, as it does after an ordinary close.
  refused->run();
}

TEST_F(NestingWindow, TheOutputFolderIsMadeAndOpenedOffTheTkThread) {
  ViewerWindowOptions o = options();
  // The runner is called on the opener's thread.
  struct Runs {
    std::mutex m;
    std::vector<std::string> seen;
    int status = 0;
  };
  // The runner keeps its own reference, so the opener's thread can still use the record if it
  // outlives this function's variables.
  auto runs = std::make_shared<Runs>();
  o.open_folder_runner = [runs](const std::vector<std::string>& argv) {
    std::lock_guard<std::mutex> lock(runs->m);
    runs->seen = argv;
    if (runs->status < 0) throw movra::platform::ProcessError("cannot start xdg-open");
    return runs->status;
  };
  const auto seen = [runs] {
    // Returns a copy made under the lock, so the test never reads the vector while the runner is
    // writing it.
    std::lock_guard<std::mutex> lock(runs->m);
    return runs->seen;
  };
  auto w = std::make_unique<ViewerWindow>(settings, o);
  app().update();
  w->_open_output_folder();
  const fs::path folder = tmp.path() / "out" / "deeper";
  // Checked straight after the call: the folder and its missing parent are created before the call
  // returns, not later on the opener's thread.
  EXPECT_TRUE(fs::is_directory(folder));
  // The events are processed while waiting, for up to about a minute, so the Tk thread stays
  // responsive while the runner works.
  for (int i = 0; i < 3000 && seen().empty(); ++i) app().process_events_for(20);
  // The path is made canonical on both sides because the temporary directory may itself be reached
  // through a symbolic link.
  EXPECT_EQ(seen(), (std::vector<std::string>{"xdg-open", fs::weakly_canonical(folder).string()}));

  // Each failure names the folder; one that could not start xdg-open says where it comes from.
  const std::string named = "Could not open " + fs::weakly_canonical(folder).string() + ": ";
  const std::string hint = " Install xdg-utils (it provides xdg-open) to open folders from here.";
  // Status 3 means that xdg-open ran and failed, so no install hint follows. Status 127 is the
  // shell's code for a command not found, and -1 makes the runner throw; both add the hint.
  for (auto [code, message] : {std::pair<int, std::string>{3, named + "xdg-open exited with status 3."},
                               std::pair<int, std::string>{127, named + "xdg-open exited with status 127." + hint},
                               std::pair<int, std::string>{-1, named + "cannot start xdg-open." + hint}}) {
    {
      std::lock_guard<std::mutex> lock(runs->m);
      runs->status = code;
    }
    auto box = answer_box(app(), w->root.path() + ".__tk__messagebox", "ok");
    w->_open_output_folder();
    // The message box can only appear while Tk events are processed, so the loop pumps them until
    // the failure has come back from the opener's thread.
    for (int i = 0; i < 3000 && !box->shown; ++i) app().process_events_for(20);
    EXPECT_TRUE(box->shown);
    EXPECT_EQ(box->title, "Could not open output folder");
    EXPECT_EQ(box->message, message);
  }
}

TEST_F(NestingWindow, WithoutXdgOpenTheErrorNamesTheFolderAndTheFix) {
  // The product's own runner, on a PATH where xdg-open is not.
  const fs::path empty = tmp.path() / "empty-bin";
  fs::create_directories(empty);
  // Replaces the whole search path with one empty directory and stays in force until the test
  // ends, so it also covers the opener's thread.
  movra::test::ScopedEnv path("PATH", empty.string());
  auto w = std::make_unique<ViewerWindow>(settings, options());
  app().update();
  auto box = answer_box(app(), w->root.path() + ".__tk__messagebox", "ok");
  w->_open_output_folder();
  for (int i = 0; i < 3000 && !box->shown; ++i) app().process_events_for(20);
  ASSERT_TRUE(box->shown);
  const std::string folder = fs::weakly_canonical(tmp.path() / "out" / "deeper").string();
  // `rfind` from position 0 can only match at the very start, so this is a prefix test. The
  // system's own wording in the middle of the message is left unchecked.
  EXPECT_EQ(box->message.rfind("Could not open " + folder + ": ", 0), 0u) << box->message;
  EXPECT_NE(box->message.find("Install xdg-utils"), std::string::npos) << box->message;
}
