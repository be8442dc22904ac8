// The nesting window's local run on the real Tk under Xvfb: the product's refusing engine, scripted engines
// on the engine thread, the poll of the queue, the cancel texts, and scripted worker sessions with their
// snapshots, forced stop and ends. Report files and snapshot files are real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <thread>

#include "geometry/nesting_settings.hpp"
#include "review_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/local_nesting_events.hpp"
#include "viewer/viewer_window.hpp"

// The fixture's name is also the run's state type: the tests' own namespace finds the fixture first.
namespace local_run_test {

using namespace movra::viewer;
using movra::viewer::testing::answer_box;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A 500 x 400 sheet and three plain parts.
const char* kJob =
    "<svg xmlns='http://www.w3.org/2000/svg' width='800mm' height='400mm' viewBox='0 0 800 400'>"
    "<rect id='a' x='0' y='0' width='40' height='30'/>"
    "<rect id='b' x='50' y='0' width='40' height='30'/>"
    "<rect id='c' x='100' y='0' width='20' height='20'/>"
    "<rect id='sheet' x='300' y='0' width='500' height='400'/>"
    "</svg>";

std::string text(const movra::tk::Widget& w) { return w.cget("-text"); }
std::string fg(const movra::tk::Widget& w) { return w.cget("-fg"); }
std::string state(const movra::tk::Widget& w) { return w.cget("-state"); }
// Tk hands option values back as text, so they are parsed before comparing and "60" and "60.0"
// count as equal. Text that is not a number makes std::stod throw, which fails the test.
double number(const movra::tk::Widget& w, const char* option) { return std::stod(w.cget(option)); }

// Child processes of this process, over all its threads.
size_t child_processes() {
  size_t n = 0;
  DIR* tasks = opendir("/proc/self/task");
  // A count of zero is returned when the task folder cannot be opened, so a comparison of two
  // counts then compares zero with zero.
  if (!tasks) return 0;
  while (dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    // The kernel lists children under the thread that created them. Reading only the main thread's
    // file would miss a process started from the engine thread, hence the walk over all tasks.
    std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
    std::string pid;
    while (in >> pid) ++n;
  }
  closedir(tasks);
  return n;
}

// Builds a snapshot document with one sheet, laying the parts in a row 60 units apart: three ids
// get dx 0, 60 and 120. An empty id list still gives the sheet, with no placements on it.
json snapshot_doc(const std::vector<long long>& ids, long long revision, bool provisional = false) {
  json placements = json::array();
  for (size_t i = 0; i < ids.size(); ++i)
    placements.push_back({{"shape_id", ids[i]}, {"dx", 60.0 * static_cast<double>(i)}, {"dy", 0}, {"rotation", 0}});
  // The generation repeats the revision, so a snapshot made with revision 3 also leaves
  // last_generation at 3 in the window that applies it.
  return {{"revision", revision},
          {"generation", revision},
          {"provisional", provisional},
          {"sheets", json::array({{{"sheet_number", 1}, {"placements", placements}}})}};
}

// An engine whose entries run what the test gives them; the rest refuse.
class ScriptedEngine : public LocalNestingEngine {
 public:
  // An empty hook means that the entry refuses. Hooks for the searches run away from the Tk
  // thread, so they work from the arguments they are given and do not touch the window's widgets.
  std::function<std::shared_ptr<LiveSearchResult>(const GlobalSearchArgs&)> global;
  std::function<std::shared_ptr<LiveSearchResult>(const QuickSearchArgs&)> quick;
  std::function<std::shared_ptr<const WorkerExportBundle>(const DisplayMultiSheetSearchResult&, const std::string&)>
      exporter;
  std::function<std::shared_ptr<const WorkerExportBundle>(const json&, const std::string&)> publisher;
  std::function<std::shared_ptr<LiveWorkerSession>(const json&)> starter;
  // Copies of the last arguments passed in. They stay empty until the entry is called, which lets
  // a test prove that an export was not even attempted.
  std::optional<GlobalSearchArgs> global_args;
  std::optional<ExportArgs> export_args;
  // Raised before the refusal check, so zero means the window never asked to publish, and not
  // merely that publishing failed.
  int publish_calls = 0;

  std::shared_ptr<LiveSearchResult> run_quick_global_search(const QuickSearchArgs& a) override {
    // Control must not come back from the refusal: the next line would call an empty
    // std::function, and the test would see std::bad_function_call in place of the refusal text.
    if (!quick) _local_nesting_disabled();
    return quick(a);
  }
  std::shared_ptr<LiveSearchResult> run_global_multi_sheet_search(const GlobalSearchArgs& a) override {
    // Stored before the hook is checked, so the arguments can be examined whatever the search does
    // afterwards.
    global_args = a;
    if (!global) _local_nesting_disabled();
    return global(a);
  }
  std::shared_ptr<const WorkerExportBundle> export_multi_sheet_bundle(const DisplayMultiSheetSearchResult& r,
                                                                      const std::string& folder,
                                                                      const ExportArgs& a) override {
    export_args = a;
    if (!exporter) _local_nesting_disabled();
    return exporter(r, folder);
  }
  std::shared_ptr<const WorkerExportBundle> publish_worker_exports(const json& payload,
                                                                   const std::string& folder) override {
    ++publish_calls;
    if (!publisher) _local_nesting_disabled();
    return publisher(payload, folder);
  }
  // Never refuses, so a start with this engine gets as far as the starter hook. The request
  // carries just the two paths, since the scripted sessions do not read it.
  json build_live_worker_request(const WorkerRequestArgs& a) override {
    return {{"svg_file", a.svg_file}, {"output_directory", a.output_directory}};
  }
  std::shared_ptr<LiveWorkerSession> start_live_worker(const json& request) override {
    if (!starter) _local_nesting_disabled();
    return starter(request);
  }
};

// A worker session that answers each poll from a script.
class ScriptedSession : public LiveWorkerSession {
 public:
  struct Process : WorkerProcess {
    // Stays empty while the process counts as running. A forced stop fills it, and tests may set
    // it directly.
    std::optional<int> code;
    std::optional<int> poll() override { return code; }
  };
  // Each entry answers one poll. When the script has run out, poll() returns an empty result,
  // which looks like a worker that is still busy and silent.
  std::deque<std::function<WorkerPollResult()>> polls;
  Process proc;
  bool alive = true;
  // Makes child_pid() throw, which stands for a start that fails after the session already exists.
  bool pid_fails = false;
  int poll_calls = 0, cancel_requests = 0, terminations = 0;

  long long child_pid() const override {
    if (pid_fails) throw std::runtime_error("The worker left no process id.");
    return 4242;
  }
  WorkerPollResult poll() override {
    ++poll_calls;
    if (polls.empty()) return {};
    // The entry is copied and removed before it runs. An entry that throws is therefore spent as
    // well, and the next poll moves on to the next one instead of raising the same error again.
    auto next = polls.front();
    polls.pop_front();
    return next();
  }
  WorkerProcess& process() override { return proc; }
  bool running() override { return alive; }
  void request_cancel() override { ++cancel_requests; }
  void terminate_if_running() override {
    // Counts each call, including those on a session that has already ended, so a test can tell
    // one stop from two. The exit code and the alive flag change on the first call alone.
    ++terminations;
    // A session that ended by itself keeps its own code. One that is stopped while alive reports
    // -15, the value that the forced-stop test expects to find in the terminal event.
    if (alive) proc.code = -15;
    alive = false;
  }
};

// Gives each test a job file, settings, a scripted engine and a private folder. Settings and hooks
// read at construction must be set before open(), because the window is built from them there. The
// engine hooks can be filled in later, up to the start of the run.
class LocalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any window exists, so that whatever is looked up through this variable lands in
    // the test's folder and not in the user's own data.
    env = std::make_unique<movra::test::ScopedEnv>("XDG_DATA_HOME", tmp.path().string());
    svg = tmp.path() / "job.input.svg";
    // The stream is a temporary and closes at the end of the statement, so the file is complete on
    // disk before a window reads it.
    std::ofstream(svg, std::ios::binary) << kJob;
    // A population of 6 over 10 generations gives 6 x 10 = 60, which equals the progress bar
    // maximum that the tests expect.
    settings = movra::geometry::build_settings(
        json{{"enable_part_in_part", false}, {"population_size", 6}, {"global_generations", 10}});
    engine = std::make_shared<ScriptedEngine>();
  }
  // Makes a window whose timers are under the test's control. Without the scripted engine the
  // option stays unset and the window uses the product's own one. The bridge flag or a bridge
  // switch replaces the default answer to whether the worker route is on.
  std::unique_ptr<ViewerWindow> open(bool with_engine = true, bool bridge = false,
                                     std::function<bool()> bridge_switch = {}) {
    ViewerWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = (tmp.path() / "out").string();
    o.app = &app();
    if (with_engine) o.local_engine = engine;
    if (bridge) o.worker_bridge_enabled = [] { return true; };
    // Assigned last, so a switch passed in wins over the plain flag. A test uses this to count how
    // often the window asks.
    if (bridge_switch) o.worker_bridge_enabled = bridge_switch;
    // Records each wait instead of sleeping, so the retry tests finish at once and can check the
    // number of waits. It captures the fixture, so the window must not outlive the test.
    o.snapshot_sleep = [this](double seconds) { sleeps.push_back(seconds); };
    auto w = std::make_unique<ViewerWindow>(settings, o);
    // Without a server job the window's own start refuses 250 ms later; these tests start the local run.
    for (const std::string& id : w->_pending_timers) app().after_cancel(id);
    // Cancelling at Tk takes the id by reference to const and leaves the list as it was. Clearing
    // it means later comparisons of its size see timers of the run alone.
    w->_pending_timers.clear();
    app().update();
    return w;
  }
  static movra::tk::App& app() { return movra::viewer::testing::app(); }
  // Runs the event loop in steps of 20 ms until the condition holds. The limit counts steps, not
  // the clock: 5000 ms means 250 steps, and a slow handler can stretch the real time. The
  // condition is tested before the first step, so one that already holds costs no events.
  static bool pump_until(const std::function<bool()>& done, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (done()) return true;
      app().process_events_for(20);
    }
    // The last step may have made the condition true after the loop's final test, so it is asked
    // once more.
    return done();
  }
  // The ids come from the window as it loaded the job, so the tests read them instead of writing
  // them in. The sheet rectangle is not among the parts, which leaves three ids for four
  // rectangles.
  std::vector<long long> part_ids(ViewerWindow& w) {
    std::vector<long long> ids;
    for (const auto& p : w.parts()) ids.push_back(p.id);
    return ids;
  }
  fs::path write_snapshot(const std::string& name, const json& doc) {
    const fs::path p = tmp.path() / name;
    std::ofstream(p, std::ios::binary) << doc.dump();
    return p;
  }
  std::vector<fs::path> report_files() const {
    std::vector<fs::path> files;
    const fs::path folder = tmp.path() / "out" / "performance_reports";
    // A directory iterator throws on a folder that does not exist. Before the first report is
    // written the answer is simply an empty list.
    if (!fs::is_directory(folder)) return files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    // Directory order is unspecified. Sorted by path, the .json file of a report comes before the
    // .txt file of the same name.
    std::sort(files.begin(), files.end());
    return files;
  }

  // Declared first and so destroyed last: the environment variable is restored and the engine
  // released before the folder is removed.
  movra::test::TempDir tmp;
  std::unique_ptr<movra::test::ScopedEnv> env;
  fs::path svg;
  movra::geometry::Settings settings{};
  std::shared_ptr<ScriptedEngine> engine;
  std::vector<double> sleeps;
};

}  // namespace

TEST_F(LocalRun, TheProductEngineRefusesAndTheRunEndsFailed) {
  // With the bridge off by default, the start below takes the in-process route, where a thread and
  // not a process runs the engine.
  EXPECT_FALSE(local_run_bridge_enabled());
  // Counted before the window is made and compared after the run, so children that earlier tests
  // may have left do not matter.
  const size_t children = child_processes();
  auto w = open(/*with_engine=*/false);
  const std::string route = w->job_route->route_text();
  // The checks that follow see the texts written by the start itself. The refusal cannot show yet,
  // because no Tk events are processed until pump_until runs further down.
  w->_legacy_local_start_search_disabled();
  EXPECT_TRUE(w->running);
  EXPECT_FALSE(w->local_run.worker_mode);
  EXPECT_EQ(text(w->status_label), "Building the protected Stage 11A baseline...  " + route);
  EXPECT_EQ(text(w->progress_label), "0 plans evaluated — starting");
  EXPECT_EQ(number(w->progress_bar, "-maximum"), 60);
  EXPECT_EQ(state(w->cancel_button), "normal");
  for (const auto* b : {&w->restart_button, &w->review_holes_button, &w->part_in_part_checkbox,
                        &w->common_line_checkbox, &w->open_output_button})
    EXPECT_EQ(state(*b), "disabled");
  ASSERT_TRUE(w->performance_report);
  EXPECT_EQ(w->performance_report->job_name(), "job.input");
  EXPECT_EQ(w->performance_report->input_file(), svg.string());

  // The answer must be prepared before the events are pumped. The message box is modal and would
  // otherwise hold the event loop with nobody to press its button.
  auto box = answer_box(app(), w->root.path() + ".__tk__messagebox", "ok");
  ASSERT_TRUE(pump_until([&] { return box->shown; }));
  EXPECT_EQ(box->title, "Multi-sheet search failed");
  EXPECT_EQ(box->message, LOCAL_NESTING_REFUSAL);
  EXPECT_EQ(text(w->status_label), std::string("Search failed: ") + LOCAL_NESTING_REFUSAL);
  EXPECT_EQ(fg(w->status_label), "#ff6666");
  EXPECT_FALSE(w->running);
  EXPECT_EQ(state(w->cancel_button), "disabled");
  EXPECT_EQ(state(w->restart_button), "normal");
  EXPECT_EQ(state(w->review_holes_button), "normal");
  EXPECT_EQ(state(w->part_in_part_checkbox), "normal");
  EXPECT_EQ(w->performance_report->status(), "failed");
  EXPECT_EQ(w->performance_report->error(), std::optional<std::string>(LOCAL_NESTING_REFUSAL));
  const std::vector<fs::path> files = report_files();
  // One run writes two files, a .json and a .txt.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].extension(), ".json");
  EXPECT_EQ(files[1].extension(), ".txt");
  EXPECT_GT(fs::file_size(files[0]), 0u);
  EXPECT_EQ(child_processes(), children);
  // The box can be answered while a tick is still pending, so the loop runs on until the poll has
  // let its timer go.
  ASSERT_TRUE(pump_until([&] { return w->_poll_timer.empty(); }));
  EXPECT_TRUE(w->local_run.progress_queue.empty());
}

TEST_F(LocalRun, AWorkerStartThatFailsShowsItsBoxAndStopsTheSession) {
  // The product's engine with the bridge on: the request is refused.
  {
    auto w = open(/*with_engine=*/false, /*bridge=*/true);
    // Prepared before the start, because this box opens inside the start call itself. The check
    // for it right after the call needs no pumping.
    auto box = answer_box(app(), w->root.path() + ".__tk__messagebox", "ok");
    w->_legacy_local_start_search_disabled();
    EXPECT_TRUE(box->shown);
    EXPECT_EQ(box->title, "Could not start nesting worker");
    EXPECT_EQ(box->message, LOCAL_NESTING_REFUSAL);
    EXPECT_FALSE(w->running);
    EXPECT_FALSE(w->local_run.worker_mode);
    EXPECT_FALSE(w->performance_report);
    EXPECT_TRUE(w->_poll_timer.empty());
    EXPECT_EQ(state(w->cancel_button), "disabled");
    // Searching backwards from position 0 can match at the very beginning only, so a result of 0
    // means that the text starts with this prefix.
    EXPECT_EQ(text(w->status_label).rfind("Starting separate Python nesting worker...  Job: ", 0), 0u);
  }
  // A session that started before a later step failed is stopped, and kept in its field.
  auto session = std::make_shared<ScriptedSession>();
  // The engine hands out a session, and asking it for its process id then throws. The window thus
  // holds a started worker at the moment the start fails.
  session->pid_fails = true;
  engine->starter = [session](const json&) { return session; };
  auto w = open(true, true);
  auto box = answer_box(app(), w->root.path() + ".__tk__messagebox", "ok");
  w->_legacy_local_start_search_disabled();
  EXPECT_TRUE(box->shown);
  EXPECT_EQ(box->message, "The worker left no process id.");
  EXPECT_EQ(session->terminations, 1);
  // The session is stopped but not dropped, so the field still refers to the same object.
  EXPECT_EQ(w->local_run.worker_session, session);
  // The failure comes before the first poll, and with no timer set none can follow.
  EXPECT_EQ(session->poll_calls, 0);
  EXPECT_TRUE(w->_poll_timer.empty());
}

TEST_F(LocalRun, AScriptedSearchCompletesWithItsReport) {
  // Has to be set before open(). Two minutes become the 120 seconds that the global search is
  // checked for below.
  settings.time_limit_minutes = 2;
  auto w = open();
  const std::vector<long long> ids = part_ids(*w);
  auto result = std::make_shared<LiveSearchResult>();
  // The hook captures the test's locals by reference. The engine is finished with them once the
  // run has ended, which the wait below establishes.
  engine->global = [&](const GlobalSearchArgs& a) {
    a.progress_callback(ProgressEvent(json{{"type", "stage11a_baseline_started"}}));
    for (int i = 0; i < 3; ++i)
      a.progress_callback(ProgressEvent(json{{"type", "global_genome_finished"}, {"generation", 1}}));
    // The layout is built from the sheet and parts in the arguments, the same way a real snapshot
    // becomes an evaluation, so the placed count of 3 follows from the three ids.
    LiveSnapshotViewFactory factory(a.sheet, a.parts, a.settings.rotation_count);
    result->best = factory.build_evaluation(snapshot_doc(ids, 1));
    result->evaluated_plan_count = 3;
    result->worker_count = 2;
    result->stop_reason = "completed";
    return result;
  };
  auto bundle = std::make_shared<const WorkerExportBundle>(
      WorkerExportBundle{tmp.path() / "out", {tmp.path() / "out" / "output_sheet_01.svg"}, std::nullopt});
  engine->exporter = [&](const DisplayMultiSheetSearchResult&, const std::string&) { return bundle; };

  w->_legacy_local_start_search_disabled();
  // The result travels through the queue, so the engine's return alone does not end the run. The
  // window must process a tick before running becomes false.
  ASSERT_TRUE(pump_until([&] { return !w->running; }));
  EXPECT_EQ(text(w->status_label),
            "Genetic nesting complete: 3 placed, 0 unplaced, 1 sheets, 0 hole common-line "
            "fit(s), 0 shared part edge(s) — saved " +
                (tmp.path() / "out").string() + " — performance report saved");
  EXPECT_EQ(fg(w->status_label), "#8cff66");
  EXPECT_EQ(text(w->progress_label), "3 plans evaluated — complete");
  // After completion the bar no longer counts plans: its value is 1 although three plans were
  // evaluated.
  EXPECT_EQ(number(w->progress_bar, "-value"), 1);
  EXPECT_EQ(w->completed_plans, 3);
  // Compared as a pointer: the window keeps the engine's own result object and does not make a
  // copy in its place.
  EXPECT_EQ(w->final_result, result);
  EXPECT_EQ(w->last_export_bundle, bundle);
  EXPECT_EQ(w->live_best, result->best);
  ASSERT_TRUE(w->model->current_best_key());

  // The engine's arguments: the baseline has no limits, the global search has its own.
  ASSERT_TRUE(engine->global_args);
  // A reference into the engine's stored copy, valid until another search overwrites it.
  const GlobalSearchArgs& g = *engine->global_args;
  EXPECT_EQ(g.settings.time_limit_seconds(), std::optional<double>(120.0));
  EXPECT_FALSE(g.baseline.time_limit_seconds());
  EXPECT_FALSE(g.baseline.stagnation_limit());
  // The baseline takes its generations from its own setting, while the global search keeps the
  // configured 10.
  EXPECT_EQ(g.baseline.global_generations, settings.baseline_generations_per_sheet);
  EXPECT_EQ(g.settings.global_generations, 10);
  EXPECT_EQ(g.settings.industrial_seed_count, settings.industrial_seed_count);
  EXPECT_TRUE(g.protect_baseline_placement);
  EXPECT_EQ(g.history_limit, 5);
  EXPECT_EQ(g.parts.size(), 3u);
  ASSERT_TRUE(engine->export_args);
  EXPECT_EQ(engine->export_args->base_name, "output");

  // The report: finished as completed, with the run's figures and an export stage.
  ASSERT_TRUE(w->performance_report);
  EXPECT_EQ(w->performance_report->status(), "completed");
  const auto metadata = w->performance_report->metadata();
  EXPECT_EQ(metadata["input_parts"], 3);
  EXPECT_EQ(metadata["evaluated_plans"], 3);
  EXPECT_EQ(metadata["actual_worker_count"], 2);
  EXPECT_EQ(metadata["placed_parts"], 3);
  EXPECT_EQ(metadata["industrial_seed_count"], settings.industrial_seed_count);
  EXPECT_TRUE(w->performance_report->stage_durations().contains("export"));
  EXPECT_TRUE(w->performance_report->stage_durations().contains("search_total"));
  EXPECT_EQ(report_files().size(), 2u);
}

TEST_F(LocalRun, CancellingAnInProcessRun) {
  auto w = open();
  // No run: nothing changes, not even the button.
  w->cancel_button.configure("-state", "normal");
  // Without a run the request returns early. The button was enabled by hand so that a disabled
  // state would reveal any work done here.
  w->cancel_search();
  EXPECT_EQ(state(w->cancel_button), "normal");
  EXPECT_FALSE(w->local_run.cancel_event);

  // The search ends only when the cancel flag reaches it through should_cancel, so the end of the
  // run proves that the request crossed over to the engine thread.
  engine->global = [](const GlobalSearchArgs& a) -> std::shared_ptr<LiveSearchResult> {
    while (!a.should_cancel()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This exception type makes the difference between a cancelled and a failed run. Its message
    // goes into the report, while the status line uses a fixed text.
    throw MultiSheetCancelled("Search cancelled by the user.");
  };
  w->_legacy_local_start_search_disabled();
  // Lets the run get going and its events be handled, so that the cancel meets a search in
  // progress.
  app().process_events_for(60);
  EXPECT_TRUE(w->running);
  // The forced stop for a worker is a timer. An unchanged count after the cancel shows that none
  // was added for the thread.
  const size_t timers = w->_pending_timers.size();
  w->cancel_search();
  EXPECT_TRUE(w->local_run.cancel_event);
  EXPECT_EQ(w->_pending_timers.size(), timers);  // no forced stop for a thread
  EXPECT_EQ(state(w->cancel_button), "disabled");
  EXPECT_EQ(text(w->status_label), "Cancelling search...");
  EXPECT_EQ(fg(w->status_label), "#ffcc66");
  EXPECT_EQ(text(w->progress_label),
            "Graceful cancellation requested — isolated worker will be stopped in 3 seconds if needed");
  ASSERT_TRUE(pump_until([&] { return !w->running; }));
  EXPECT_EQ(text(w->status_label), "Global multi-sheet search cancelled.");
  EXPECT_EQ(fg(w->status_label), "#ffcc66");
  EXPECT_EQ(w->performance_report->status(), "cancelled");
  EXPECT_EQ(w->performance_report->error(), std::optional<std::string>("Search cancelled by the user."));
  EXPECT_EQ(state(w->restart_button), "normal");
}

TEST_F(LocalRun, ThePollDrainsFiftyEventsATick) {
  auto w = open();
  const auto genome = [] { return ProgressEvent(json{{"type", "global_genome_finished"}, {"generation", 2}}); };
  // The events are put in directly and no run is going, so what each tick leaves behind depends on
  // the queue alone.
  for (int i = 0; i < 120; ++i) w->local_run.progress_queue.put(genome());
  // 120 - 50 leaves 70, and 70 - 50 leaves 20. The third tick takes the last 20, and with nothing
  // queued and no run it sets no further timer.
  const std::pair<size_t, bool> ticks[] = {{70, true}, {20, true}, {0, false}};
  for (auto [left, again] : ticks) {
    w->_poll_progress();
    EXPECT_EQ(w->local_run.progress_queue.size(), left);
    EXPECT_EQ(!w->_poll_timer.empty(), again);
    // Cancelling does not change the stored id. That the field is empty after the third tick is
    // therefore the work of the poll itself, which lets the old id go.
    if (!w->_poll_timer.empty()) app().after_cancel(w->_poll_timer);
  }
  EXPECT_EQ(w->completed_plans, 120);
  EXPECT_EQ(text(w->progress_label), "120 plans evaluated — generation 2");
  // The 120 plans exceed the bar's maximum of 60, and the value stops there.
  EXPECT_EQ(number(w->progress_bar, "-value"), 60);

  // Exactly one full tick. Another is scheduled only if events remain, so reaching the limit of
  // fifty with an empty queue behind it must not set a timer.
  for (int i = 0; i < 50; ++i) w->local_run.progress_queue.put(genome());
  w->_poll_progress();
  EXPECT_TRUE(w->local_run.progress_queue.empty());
  EXPECT_TRUE(w->_poll_timer.empty());

  // While a run goes an empty queue still ticks.
  w->running = true;
  w->_poll_progress();
  EXPECT_FALSE(w->_poll_timer.empty());
  app().after_cancel(w->_poll_timer);
  // Set back by hand, since no run was started that the window could end when it is destroyed.
  w->running = false;
}

TEST_F(LocalRun, AValueThatCannotBeConvertedStopsThePoll) {
  auto w = open();
  w->status_label.configure({{"-text", "before"}, {"-fg", "#ffffff"}});
  // The duration is a word where a number is needed, so handling this event throws. The one behind
  // it is valid and shows whether the poll went on.
  w->local_run.progress_queue.put(ProgressEvent(json{{"type", "quick_nest_finished"}, {"elapsed_seconds", "soon"}}));
  w->local_run.progress_queue.put(ProgressEvent(json{{"type", "quick_nest_started"}}));
  w->running = true;
  // The application is shared between tests, so the count is compared with its earlier value and
  // not with zero.
  const size_t errors = app().background_error_count();
  // Run from a timer and not called directly, so that the exception goes to the event loop and is
  // counted there instead of leaving through the test.
  app().after(0, [&] { w->_poll_progress(); });
  app().process_events_for(150);
  EXPECT_EQ(app().background_error_count(), errors + 1);
  EXPECT_EQ(w->local_run.progress_queue.size(), 1u);  // the later event waits
  // The exception leaves the poll before it schedules its next tick, so no timer remains even
  // though the window still counts as running.
  EXPECT_TRUE(w->_poll_timer.empty());
  EXPECT_EQ(text(w->status_label), "before");
  EXPECT_EQ(number(w->progress_bar, "-maximum"), 60);  // the in-process row converts before it writes
  w->running = false;

  // The worker's engine rows write the bar before the duration is read.
  w->local_run.progress_queue.get_nowait();
  w->local_run.worker_mode = true;
  // Called directly this time, so the exception arrives here and its type can be checked.
  EXPECT_THROW(
      w->_handle_local_run_progress(json{{"engine_event_type", "quick_nest_finished"}, {"elapsed_seconds", "x"}}),
      ProgressValueError);
  EXPECT_EQ(number(w->progress_bar, "-maximum"), 1);
  EXPECT_EQ(number(w->progress_bar, "-value"), 1);
  EXPECT_EQ(text(w->status_label), "before");
}

TEST_F(LocalRun, TheWorkerPollForwardsEventsAndOneTerminalEvent) {
  auto w = open();
  auto session = std::make_shared<ScriptedSession>();
  // The session is put in by hand and no run is started, so each poll below happens exactly when
  // the test calls for it.
  w->local_run.worker_session = session;
  w->_poll_local_run();  // not in worker mode
  EXPECT_EQ(session->poll_calls, 0);
  w->local_run.worker_mode = true;

  const auto events = [](std::vector<std::string> types) {
    std::vector<json> out;
    for (const auto& t : types) out.push_back({{"type", t}, {"protocol_version", 1}});
    return out;
  };
  const auto drain = [&] {
    std::vector<json> out;
    while (auto e = w->local_run.progress_queue.get_nowait()) out.push_back(e->data);
    return out;
  };
  const json completed = {{"status", "completed"}, {"payload", json::object()}, {"error", nullptr}};
  // The script covers four cases in order: events without a result, events with the first result,
  // events with a repeated result, and an error that comes too late.
  session->polls.push_back([&] { return WorkerPollResult{events({"a", "b", "c"}), std::nullopt, std::nullopt}; });
  session->polls.push_back([&] { return WorkerPollResult{events({"d", "e"}), completed, 0}; });
  session->polls.push_back([&] { return WorkerPollResult{events({"f"}), completed, 0}; });
  session->polls.push_back([]() -> WorkerPollResult { throw WorkerProtocolError("late"); });

  w->_poll_local_run();
  EXPECT_EQ(drain(), events({"a", "b", "c"}));
  EXPECT_FALSE(w->local_run.terminal_queued);
  w->_poll_local_run();
  std::vector<json> second = events({"d", "e"});
  // The terminal event follows the events of the same poll, so the window has shown everything the
  // worker sent before the run ends.
  second.push_back({{"type", "stage8c_worker_terminal"}, {"worker_result", completed}, {"return_code", 0}});
  EXPECT_EQ(drain(), second);
  EXPECT_TRUE(w->local_run.terminal_queued);
  w->_poll_local_run();
  // A second result is dropped because the terminal event is already queued, but the event that
  // came with it is still passed on.
  EXPECT_EQ(drain(), events({"f"}));
  w->_poll_local_run();  // raises after the terminal event: nothing more
  EXPECT_TRUE(drain().empty());

  // A raising poll becomes the failed terminal event, named by the error's short type name.
  const std::pair<std::function<void()>, const char*> raisers[] = {
      {[] { throw WorkerProtocolError("pipe closed"); }, "WorkerProtocolError"},
      {[] { throw std::runtime_error("pipe closed"); }, "runtime_error"},
  };
  for (const auto& [raise, name] : raisers) {
    // Has to be cleared in each round. While it is set a raising poll is swallowed, as the step
    // above showed, and there would be no event to compare.
    w->local_run.terminal_queued = false;
    // A structured binding cannot be captured by a lambda before C++20, so the function is copied
    // into a plain variable first.
    auto raise_copy = raise;
    session->polls.push_back([raise_copy]() -> WorkerPollResult {
      raise_copy();
      // Not reached, as both raisers throw. It gives the lambda its return on the path that the
      // language still sees.
      return {};
    });
    w->_poll_local_run();
    const std::vector<json> got = drain();
    ASSERT_EQ(got.size(), 1u);
    // The type name stands without its namespace: std::runtime_error appears as "runtime_error".
    // There is no return code, because the poll failed before it could give one.
    EXPECT_EQ(got[0], (json{{"type", "stage8c_worker_terminal"},
                            {"worker_result",
                             {{"status", "failed"},
                              {"payload", json::object()},
                              {"error", {{"error_type", name}, {"message", "pipe closed"}, {"retryable", false}}}}},
                            {"return_code", nullptr}}));
    EXPECT_TRUE(w->local_run.terminal_queued);
  }
}

TEST_F(LocalRun, AWorkerRunShowsItsEventsAndCompletes) {
  auto session = std::make_shared<ScriptedSession>();
  engine->starter = [session](const json&) { return session; };
  auto bundle = std::make_shared<const WorkerExportBundle>(WorkerExportBundle{tmp.path() / "out", {}, std::nullopt});
  json published;
  // Keeps a copy of the payload, so that the test can compare the metrics handed to the publisher
  // with those the worker sent.
  engine->publisher = [&](const json& payload, const std::string&) {
    published = payload;
    return bundle;
  };
  auto w = open(true, true);
  const std::vector<long long> ids = part_ids(*w);
  // The live snapshot places two of the three parts at revision 1 and the final one all three at
  // revision 2. The different counts, 2 and 3, identify the entries in both histories below.
  const fs::path live = write_snapshot("live.json", snapshot_doc({ids[0], ids[1]}, 1));
  const fs::path last = write_snapshot("final.json", snapshot_doc(ids, 2));
  const auto protocol = [](const std::string& type, json payload) {
    return json{{"type", type}, {"protocol_version", 1}, {"worker_pid", 4242}, {"payload", std::move(payload)}};
  };
  session->polls.push_back([&] {
    return WorkerPollResult{{protocol("worker_started", nullptr),
                             protocol("nesting_progress", {{"engine_event_type", "global_search_started"}}),
                             protocol("placement_snapshot", {{"snapshot_file", live.string()}})},
                            std::nullopt,
                            std::nullopt};
  });
  const json metrics = {{"evaluated_plans", 240}, {"placed_parts", 3}, {"unplaced_parts", 0}, {"sheets", 1}};
  session->polls.push_back([&] {
    // The worker has already ended when its result is read, so no stop is needed for the run to
    // finish.
    session->alive = false;
    return WorkerPollResult{
        {protocol("export_started", nullptr)},
        json{{"status", "completed"}, {"payload", {{"placement_snapshot_file", last.string()}, {"metrics", metrics}}}},
        0};
  });

  w->_legacy_local_start_search_disabled();
  EXPECT_TRUE(w->local_run.worker_mode);
  // The in-process route creates a performance report at the start; the worker route does not.
  EXPECT_FALSE(w->performance_report);
  EXPECT_EQ(text(w->status_label), "Worker PID 4242 started — " + w->job_route->route_text());
  EXPECT_EQ(fg(w->status_label), "#35d7e8");
  ASSERT_TRUE(pump_until([&] { return !w->running; }));
  EXPECT_EQ(text(w->status_label),
            "Worker nesting complete: 3 placed, 0 unplaced, 1 sheets — exact validation passed and SVG files saved");
  EXPECT_EQ(text(w->progress_label), "240 plans evaluated — complete");
  // The final snapshot goes through the same revision check as the live ones and raises the number
  // from 1 to 2.
  EXPECT_EQ(w->local_run.last_snapshot_revision, 2);
  ASSERT_EQ(w->local_run.history.size(), 2u);
  EXPECT_EQ(w->local_run.history[0].evaluation->placed_count(), 3);  // newest first
  ASSERT_TRUE(w->final_result);
  ASSERT_EQ(w->final_result->best_nest_history.size(), 2u);
  // The window's own history has the newest entry in front, and the result holds the same two
  // snapshots the other way round.
  EXPECT_EQ(w->final_result->best_nest_history[0].evaluation->placed_count(), 2);  // oldest first
  // Taken from the worker's metrics. No genome event was sent, so counting events would have given
  // a different number.
  EXPECT_EQ(w->final_result->evaluated_plan_count, 240);
  EXPECT_EQ(w->final_result->worker_count, 1);
  EXPECT_EQ(w->last_export_bundle, bundle);
  EXPECT_EQ(published["metrics"], metrics);
  EXPECT_EQ(w->local_run.result->at("status"), "completed");
  EXPECT_EQ(state(w->cancel_button), "disabled");
  EXPECT_EQ(state(w->restart_button), "normal");
}

TEST_F(LocalRun, ACancelledWorkerIsStoppedAfterItsGracePeriod) {
  // The session has no script, so it stays alive and silent and does not react to the cancel
  // request. Only the forced stop can end this run.
  auto session = std::make_shared<ScriptedSession>();
  engine->starter = [session](const json&) { return session; };
  auto w = open(true, true);
  w->_legacy_local_start_search_disabled();
  ASSERT_TRUE(w->running);
  w->cancel_search();
  // Each request reaches the session, also the second one, and disabling the button does not
  // prevent a direct call.
  w->cancel_search();  // a second request within the grace period
  EXPECT_EQ(session->cancel_requests, 2);
  // The flag belongs to the engine thread. A worker is asked through its session instead.
  EXPECT_FALSE(w->local_run.cancel_event);
  EXPECT_EQ(state(w->cancel_button), "disabled");
  EXPECT_EQ(text(w->status_label), "Cancelling search...");
  EXPECT_EQ(text(w->progress_label),
            "Graceful cancellation requested — isolated worker will be stopped in 3 seconds if needed");
  // Two seconds lie within the grace period of three, so the worker must still be left alone here.
  app().process_events_for(2000);
  EXPECT_EQ(session->terminations, 0);
  EXPECT_TRUE(w->running);
  // The limit is far above the remaining second, so that a slow machine does not fail the test.
  // The wait ends as soon as the run does.
  ASSERT_TRUE(pump_until([&] { return !w->running; }, 60000));
  EXPECT_EQ(session->terminations, 1);  // the second forced stop found the terminal event queued
  EXPECT_TRUE(w->local_run.terminal_queued);
  EXPECT_EQ(text(w->status_label), "Separate worker nesting cancelled.");
  EXPECT_EQ(fg(w->status_label), "#ffcc66");
  ASSERT_TRUE(w->local_run.result);
  EXPECT_EQ((*w->local_run.result)["payload"]["forced_after_grace_seconds"], 3.0);
  // A stop after a cancel is not reported as an error. The payload records how long the worker was
  // given.
  EXPECT_TRUE((*w->local_run.result)["error"].is_null());
  EXPECT_EQ(state(w->restart_button), "normal");
}

TEST_F(LocalRun, TheForcedStopKeepsItsGuards) {
  auto w = open();
  auto session = std::make_shared<ScriptedSession>();
  auto other = std::make_shared<ScriptedSession>();
  w->local_run.worker_mode = true;
  w->local_run.worker_session = session;
  w->status_label.configure({{"-text", "Cancelling search..."}, {"-fg", "#ffcc66"}});
  // Calls the forced stop and returns the queue length: 0 means that a guard held it back, 1 that
  // it queued the terminal event.
  const auto fire = [&](const std::shared_ptr<LiveWorkerSession>& s) {
    w->_force_cancel_local_run(s);
    return w->local_run.progress_queue.size();
  };
  EXPECT_EQ(fire(session), 0u);  // no run going
  // From here on a single condition at a time is wrong, and it is put right before the next call.
  // A failing check thus points to one guard.
  w->running = true;
  EXPECT_EQ(fire(other), 0u);  // a later run's session
  w->local_run.terminal_queued = true;
  EXPECT_EQ(fire(session), 0u);
  w->local_run.terminal_queued = false;
  // A worker that ended by itself may have a result waiting for the next poll. Queuing a cancelled
  // event now would take that result's place.
  session->alive = false;  // ended, not yet polled
  EXPECT_EQ(fire(session), 0u);
  EXPECT_EQ(text(w->status_label), "Cancelling search...");
  EXPECT_EQ(session->terminations, 0);
  session->alive = true;
  EXPECT_EQ(fire(session), 1u);
  EXPECT_EQ(session->terminations, 1);
  const auto terminal = w->local_run.progress_queue.get_nowait();
  // The code comes from the session's process after the stop, which set it to -15.
  EXPECT_EQ(terminal->data["return_code"], -15);
  EXPECT_EQ(text(w->status_label), "Worker cancelled — isolated process stopped safely.");
  w->running = false;
}

TEST_F(LocalRun, TheEndsOfAWorkerRun) {
  auto w = open();
  w->local_run.worker_mode = true;
  // Sends one terminal event and returns the text of the failure box. The second argument works as
  // a switch: any text means that a box is expected, and an empty one that none is, in which case
  // the result is an empty string.
  const auto finish = [&](json worker_result, const std::string& button_expected) {
    // Set again for each case, since the previous one ended the run.
    w->running = true;
    std::shared_ptr<movra::viewer::testing::BoxSeen> box;
    if (!button_expected.empty()) box = answer_box(app(), w->root.path() + ".__tk__messagebox", "ok");
    ProgressEvent e(json{{"type", "stage8c_worker_terminal"}, {"return_code", 1}});
    // A null argument leaves the key out altogether, which is how an exit without a result reaches
    // the handler.
    if (!worker_result.is_null()) e.data["worker_result"] = std::move(worker_result);
    w->_handle_progress_event(e);
    EXPECT_FALSE(w->running);
    if (box) {
      EXPECT_TRUE(box->shown);
      EXPECT_EQ(box->title, "Separate nesting worker failed");
      return box->message;
    }
    return std::string();
  };
  const std::string none = "The worker exited without a result.";
  EXPECT_EQ(finish(nullptr, "ok"), none);
  EXPECT_EQ(text(w->status_label), "Worker search failed: " + none);
  EXPECT_EQ(fg(w->status_label), "#ff6666");
  const std::string suffix = " The job can be retried on the required worker route.";
  // The retry hint does not depend on a real boolean: the text "yes" counts as true as well.
  EXPECT_EQ(finish({{"status", "failed"}, {"error", {{"message", "M"}, {"retryable", "yes"}}}}, "ok"), "M" + suffix);
  EXPECT_EQ(text(w->status_label), "Worker search failed: M" + suffix);
  // The status is compared exactly. "Completed" with a capital letter is not a success and ends as
  // a failure, here without the hint because retryable is missing.
  EXPECT_EQ(finish({{"status", "Completed"}, {"error", {{"message", "M"}}}}, "ok"), "M");
  // The status decides before the error is looked at, so a cancelled run opens no box although it
  // carries a retryable error.
  EXPECT_EQ(finish({{"status", "cancelled"}, {"error", {{"message", "M"}, {"retryable", true}}}}, ""), "");
  EXPECT_EQ(text(w->status_label), "Separate worker nesting cancelled.");
  EXPECT_EQ(fg(w->status_label), "#ffcc66");

  // Completed without any snapshot: nothing is exported and the controls stay as they were.
  w->running = true;
  ProgressEvent done(json{{"type", "stage8c_worker_terminal"}, {"worker_result", {{"status", "completed"}}}});
  // Written out because the message has to be checked too, which EXPECT_THROW does not do.
  try {
    w->_handle_progress_event(done);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The worker completed but no placement snapshot was available.");
  }
  EXPECT_EQ(engine->publish_calls, 0);
  EXPECT_TRUE(w->running);

  // With a best from an earlier snapshot: empty metrics take the window's values; Quick Nest its own texts.
  engine->publisher = [](const json&, const std::string&) { return nullptr; };
  // Built by the window's own factory, this stands for a live snapshot that arrived earlier in the
  // run.
  w->live_best = w->live_snapshot_factory->build_evaluation(snapshot_doc(part_ids(*w), 1));
  w->completed_plans = 17;
  w->local_run.last_generation = 4;
  w->_handle_progress_event(done);
  // The terminal event has no metrics, so the count of 17 set above is used, and generation 4 in
  // the same way.
  EXPECT_EQ(w->final_result->evaluated_plan_count, 17);
  EXPECT_EQ(w->final_result->executed_generations, 4);
  EXPECT_EQ(w->final_result->stop_reason, "completed");
  // The figures in the text come from the metrics alone. They are missing, so it says 0 placed
  // although the best layout has three parts.
  EXPECT_EQ(text(w->status_label),
            "Worker nesting complete: 0 placed, 0 unplaced, 0 sheets — exact validation passed and SVG files saved");
  EXPECT_FALSE(w->running);
  done.data["worker_result"]["payload"] = {
      {"metrics", {{"quick_nest", true}, {"placed_parts", 12}, {"unplaced_parts", 0}, {"sheets", 2}}}};
  // Handled although the run has already ended; the handler does not ask whether one is going.
  w->_handle_progress_event(done);
  EXPECT_EQ(text(w->status_label),
            "Worker Quick Nest complete: 12 placed, 0 unplaced, 2 sheets — bounding-box gap "
            "proof passed and SVG files saved");
}

TEST_F(LocalRun, SnapshotReadsAreRetriedAndOrdered) {
  auto w = open();
  const std::vector<long long> ids = part_ids(*w);
  const fs::path late = tmp.path() / "late.json";
  // The file appears after the third wait.
  sleeps.clear();
  const json doc = snapshot_doc(ids, 3, /*provisional=*/true);
  // A second window is needed because the wait hook is fixed at construction, and this one has to
  // write the file as well as count.
  auto w2 = [&] {
    ViewerWindowOptions opts;
    opts.svg_file = svg.string();
    opts.output_directory = (tmp.path() / "out").string();
    opts.app = &app();
    opts.local_engine = engine;
    opts.snapshot_sleep = [&](double s) {
      sleeps.push_back(s);
      // The first two waits change nothing. The third creates the file, so the next read succeeds
      // and the count stays at three.
      if (sleeps.size() == 3) std::ofstream(late, std::ios::binary) << doc.dump();
    };
    return std::make_unique<ViewerWindow>(settings, opts);
  }();
  EXPECT_TRUE(w2->_apply_local_run_snapshot({{"snapshot_file", late.string()}}));
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(text(w2->status_label), "Live baseline preview — 3 placed, 0 remaining");
  EXPECT_EQ(fg(w2->status_label), "#35d7e8");
  EXPECT_TRUE(w2->local_run.history.empty());  // provisional snapshots stay out of the history
  EXPECT_EQ(w2->local_run.last_generation, 3);
  w2.reset();

  // A provisional snapshot over three sheets follows its last sheet.
  json spread = {{"revision", 4}, {"provisional", true}, {"sheets", json::array()}};
  // Each sheet holds one part. The placements give no rotation and the document no generation, so
  // both can be left out.
  for (int i = 0; i < 3; ++i)
    spread["sheets"].push_back(
        {{"sheet_number", i + 1}, {"placements", json::array({{{"shape_id", ids[i]}, {"dx", 0}, {"dy", 0}}})}});
  EXPECT_TRUE(w->_apply_local_run_snapshot({{"snapshot_file", write_snapshot("spread.json", spread).string()}}));
  // The index starts at zero, so 2 is the third sheet.
  EXPECT_EQ(w->model->selected_sheet_index(), 2);
  EXPECT_TRUE(w->local_run.history.empty());
  // A snapshot that names a part the window does not know is refused as it is, live or final.
  const fs::path stranger = write_snapshot("stranger.json", snapshot_doc({999}, 9));
  for (bool final_snapshot : {false, true})
    EXPECT_THROW(w->_apply_local_run_snapshot({{"snapshot_file", stranger.string()}}, final_snapshot),
                 WorkerProtocolError);
  // The refused snapshot had revision 9. The number stays at 4, so a bad document cannot block the
  // good ones that follow with lower revisions.
  EXPECT_EQ(w->local_run.last_snapshot_revision, 4);
  // Sent back to zero so that the series from revision 3 below counts as new; after revision 4 its
  // first two would be refused as old.
  w->local_run.last_snapshot_revision = 0;
  w->live_best.reset();

  // No file named; a live snapshot that stays missing; a final one that does.
  EXPECT_FALSE(w->_apply_local_run_snapshot({{"snapshot_file", ""}}));
  sleeps.clear();
  // A live snapshot may be missed, since a later one replaces it. After 11 waits the window gives
  // up with false and a notice.
  EXPECT_FALSE(w->_apply_local_run_snapshot({{"snapshot_file", (tmp.path() / "missing.json").string()}}));
  EXPECT_EQ(sleeps.size(), 11u);
  EXPECT_EQ(text(w->status_label), "Live snapshot temporarily locked — worker continues safely...");
  EXPECT_EQ(text(w->progress_label), "Waiting for the next readable live placement snapshot");
  sleeps.clear();
  // Nothing comes after the final snapshot, so it gets far more patience, 47 waits, and its
  // absence is an error.
  EXPECT_THROW(w->_apply_local_run_snapshot({{"snapshot_file", (tmp.path() / "missing.json").string()}}, true),
               WorkerProtocolError);
  EXPECT_EQ(sleeps.size(), 47u);

  // Revisions only rise; six snapshots keep the last five, newest first.
  const fs::path old = write_snapshot("r2.json", snapshot_doc(ids, 2));
  // Six revisions go in and five are kept: 8 stands in front, 4 at the end, and 3 has dropped out.
  for (long long r : {3, 4, 5, 6, 7, 8}) {
    const fs::path p = write_snapshot("r" + std::to_string(r) + ".json", snapshot_doc(ids, r));
    EXPECT_TRUE(w->_apply_local_run_snapshot({{"snapshot_file", p.string()}}));
  }
  // Revision 2 is lower than the 8 already shown. The file is readable, so it is the order and not
  // the read that refuses it.
  EXPECT_FALSE(w->_apply_local_run_snapshot({{"snapshot_file", old.string()}}));
  ASSERT_EQ(w->local_run.history.size(), 5u);
  EXPECT_EQ(w->local_run.history[0].evaluation->revision, 8);
  EXPECT_EQ(w->local_run.history[4].evaluation->revision, 4);
  EXPECT_EQ(w->live_history_items.size(), 5u);
  EXPECT_EQ(text(w->status_label), "Live worker best — revision 8: 3 placed, 0 unplaced, 1 sheet(s)");
  EXPECT_EQ(fg(w->status_label), "#8cff66");
}

TEST_F(LocalRun, AQuickNestRunShowsItsLayoutBeforeAFailingExport) {
  // Replaces the fixture's settings completely, so the population and generation numbers from
  // SetUp do not apply here.
  settings = movra::geometry::build_settings(json{{"quick_nest", true}});
  int bridge_calls = 0;
  // Would send the run to a worker if it were asked. The count of zero further down shows that
  // Quick Nest takes the in-process route without consulting it.
  auto w = open(true, false, [&] {
    ++bridge_calls;
    return true;
  });
  // A start while a run goes changes nothing.
  w->running = true;
  w->status_label.configure({{"-text", "busy"}, {"-fg", "#ffffff"}});
  w->_legacy_local_start_search_disabled();
  EXPECT_EQ(text(w->status_label), "busy");
  EXPECT_FALSE(w->performance_report);
  w->running = false;

  const std::vector<long long> ids = part_ids(*w);
  auto result = std::make_shared<LiveSearchResult>();
  std::optional<QuickSearchArgs> seen;
  engine->quick = [&](const QuickSearchArgs& a) {
    seen = a;
    a.progress_callback(ProgressEvent(json{{"type", "quick_nest_started"}}));
    LiveSnapshotViewFactory factory(a.sheet, a.parts, a.settings.rotation_count);
    result->best = factory.build_evaluation(snapshot_doc(ids, 1));
    return result;
  };
  engine->exporter = [](const DisplayMultiSheetSearchResult&,
                        const std::string&) -> std::shared_ptr<const WorkerExportBundle> {
    throw std::runtime_error("The output folder is full.");
  };
  // Two leftover entries stand for an earlier hole review. The start has to clear them, or they
  // would be carried into a Quick Nest run.
  w->hole_reports.resize(2);
  w->_legacy_local_start_search_disabled();
  EXPECT_TRUE(w->hole_reports.empty());
  EXPECT_EQ(bridge_calls, 0);
  EXPECT_FALSE(w->local_run.worker_mode);
  EXPECT_EQ(text(w->status_label), "Quick Nest: packing bounding boxes instantly...  " + w->job_route->route_text());
  auto box = answer_box(app(), w->root.path() + ".__tk__messagebox", "ok");
  ASSERT_TRUE(pump_until([&] { return box->shown; }));
  EXPECT_EQ(box->message, "The output folder is full.");
  EXPECT_EQ(text(w->status_label), "Search failed: The output folder is full.");
  // The layout came first: the model shows it although the export failed.
  EXPECT_EQ(w->live_best, result->best);
  ASSERT_TRUE(w->model->current_best_key());
  // The final result is set only after a good export, unlike the live best, which is already the
  // engine's own layout here.
  EXPECT_FALSE(w->final_result);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->parts.size(), 3u);
  EXPECT_EQ(w->performance_report->status(), "failed");
  // The time spent on an export is recorded even when the export throws.
  EXPECT_TRUE(w->performance_report->stage_durations().contains("export"));
  // A Quick Nest window keeps the hole review and the switches off after a run.
  EXPECT_EQ(state(w->review_holes_button), "disabled");
  EXPECT_EQ(state(w->part_in_part_checkbox), "disabled");
  EXPECT_EQ(state(w->common_line_checkbox), "disabled");
  EXPECT_EQ(state(w->restart_button), "normal");
}

TEST_F(LocalRun, EachReportMeasuresThePreparationSinceTheLastOne) {
  settings.enable_part_in_part = true;  // no candidate hole: no review opens
  auto w = open();
  auto result = std::make_shared<LiveSearchResult>();
  engine->global = [&](const GlobalSearchArgs& a) {
    LiveSnapshotViewFactory factory(a.sheet, a.parts, a.settings.rotation_count);
    // A document without sheets gives a valid evaluation with nothing placed, so the run completes
    // with all three parts unplaced.
    result->best = factory.build_evaluation(json{{"revision", 1}, {"sheets", json::array()}});
    return result;
  };
  w->_legacy_local_start_search_disabled();
  ASSERT_TRUE(pump_until([&] { return !w->running; }));
  // Holds the report past the second start, which puts a new one into the window's field. Both can
  // then be compared.
  const auto first = w->performance_report;
  ASSERT_TRUE(first);
  // Reading the SVG happened when the window was made, the hole classification at the start.
  const auto stages = first->stage_durations();
  EXPECT_TRUE(stages.contains("svg_loading"));
  EXPECT_TRUE(stages.contains("shape_detection"));
  EXPECT_TRUE(stages.contains("hole_classification"));
  EXPECT_FALSE(stages.contains("export"));  // a layout without sheets is not exported
  EXPECT_FALSE(engine->export_args);
  const auto meta = first->metadata();
  // Three parts and the sheet rectangle make four.
  EXPECT_EQ(meta["loaded_contours"], 4);
  EXPECT_EQ(meta["detected_shapes"], 4);
  EXPECT_EQ(meta["part_in_part"], true);
  EXPECT_EQ(meta["requested_worker_count"], settings.worker_count);
  EXPECT_EQ(meta["resolved_worker_count"], settings.resolved_worker_count());
  EXPECT_EQ(text(w->status_label),
            "Genetic nesting complete: 0 placed, 3 unplaced, 0 sheets, 0 hole common-line "
            "fit(s), 0 shared part edge(s) — performance report saved");

  // The same window runs again. The job is not read a second time, so the loading stages and the
  // contour count belong to the first report alone.
  w->_legacy_local_start_search_disabled();
  ASSERT_TRUE(pump_until([&] { return !w->running; }));
  ASSERT_NE(w->performance_report, first);
  const auto second = w->performance_report->stage_durations();
  EXPECT_FALSE(second.contains("svg_loading"));
  EXPECT_TRUE(second.contains("hole_classification"));
  EXPECT_EQ(w->performance_report->metadata()["loaded_contours"], 0);
  // Two files for each of the two runs; the second report does not overwrite the first.
  EXPECT_EQ(report_files().size(), 4u);
}

TEST_F(LocalRun, AWindowThatGoesStopsItsRun) {
  // A worker process is stopped, not left running without a window.
  auto session = std::make_shared<ScriptedSession>();
  engine->starter = [session](const json&) { return session; };
  auto w = open(true, true);
  w->_legacy_local_start_search_disabled();
  ASSERT_TRUE(w->running);
  // The window is destroyed in the middle of a run. The stop has to happen inside the destructor,
  // as the check on the next line runs without any events in between.
  w.reset();
  EXPECT_EQ(session->terminations, 1);
  EXPECT_FALSE(session->alive);

  // The engine thread is told to stop and joined before the window's fields go.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared and atomic because the engine thread writes it and the test reads it. It is
  // set only after the cancel was seen.
  engine->global = [asked](const GlobalSearchArgs& a) -> std::shared_ptr<LiveSearchResult> {
    while (!a.should_cancel()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    asked->store(true);
    throw PlacementCancelled("stopped");
  };
  auto second = open();
  second->_legacy_local_start_search_disabled();
  // Gives the engine thread time to enter its loop, so that the window is destroyed with a search
  // really going.
  app().process_events_for(40);
  second.reset();
  // Can be read at once without waiting: the destructor has joined the thread, so the store has
  // already happened.
  EXPECT_TRUE(asked->load());
  app().process_events_for(80);  // no tick of the gone window runs
}

}  // namespace local_run_test
