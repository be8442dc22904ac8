// The viewer window's local run: the start, the engine thread, the poll of the queue, the cancel and the
// forced stop, the worker process's poll, its snapshots and its end. No control of the window reaches it,
// and the product's engine refuses; tests drive it through their own engines and sessions.
#include "viewer/local_nesting_run.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <typeinfo>

#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "instrumentation/performance_monitor.hpp"
#include "viewer/local_nesting_events.hpp"
#include "viewer/viewer_window.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kDash = "\u2014";

// A key that is present with a null value returns that null, not the fallback; the fallback covers
// only a missing key or an m that is no object. Callers that must treat null as absent test the
// returned value themselves.
json get(const json& m, const char* key, const json& fallback = nullptr) {
  if (!m.is_object()) return fallback;
  auto it = m.find(key);
  return it == m.end() ? fallback : *it;
}

// __cxa_demangle allocates its result with malloc, so it is freed here once copied. When it fails,
// the raw name is returned, and freeing the null pointer does nothing.
std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = (status == 0 && out) ? out : name;
  std::free(out);
  return text;
}

// The one shape for the end of a worker run, whether it comes from the worker's own result, a
// failed poll or a forced stop. An absent return code is stored as null, so the key is always
// there to read.
ProgressEvent terminal_event(json worker_result, std::optional<int> return_code) {
  ProgressEvent e;
  e.data = json::object();
  e.data["type"] = "stage8c_worker_terminal";
  e.data["worker_result"] = std::move(worker_result);
  e.data["return_code"] = return_code ? json(*return_code) : json(nullptr);
  return e;
}

// The report's end on a failure path: the error's text goes with it.
instrumentation::PerformanceReport::Paths finish_report(instrumentation::PerformanceReport& report,
                                                        const std::string& status, const std::exception_ptr& error) {
  // Rethrowing recovers the exception object, so a standard exception reaches the report as itself
  // and anything else only as text. The pointer must not be null, because rethrowing a null one is
  // undefined; the caller passes the exception it is handling.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return report.finish(status, e);
  } catch (...) {
    return report.finish(status, error_text(error));
  }
}

}  // namespace

// ---------------------------------------------------------------- seams

void _local_nesting_disabled() { throw ClientOnlyLocalNestingDisabled(LOCAL_NESTING_REFUSAL); }

// The answer used when the window's options carry no worker_bridge_enabled of their own; with it,
// a run stays on the engine thread.
bool local_run_bridge_enabled() { return false; }

// The baseline differs from the run's settings in three fields only: its generation count comes
// from baseline_generations_per_sheet, and both limits are switched off, so that count alone among
// the three bounds it. The caller's settings are left as they were.
geometry::Settings baseline_settings(const geometry::Settings& settings) {
  geometry::Settings baseline = settings;
  baseline.global_generations = settings.baseline_generations_per_sheet;
  baseline.time_limit_minutes = 0;      // no time limit
  baseline.stagnation_generations = 0;  // no stagnation limit
  return baseline;
}

std::shared_ptr<LiveSearchResult> RefusingLocalNestingEngine::run_quick_global_search(const QuickSearchArgs&) {
  _local_nesting_disabled();
}
std::shared_ptr<LiveSearchResult> RefusingLocalNestingEngine::run_global_multi_sheet_search(const GlobalSearchArgs&) {
  _local_nesting_disabled();
}
std::shared_ptr<const WorkerExportBundle> RefusingLocalNestingEngine::export_multi_sheet_bundle(
    const DisplayMultiSheetSearchResult&, const std::string&, const ExportArgs&) {
  _local_nesting_disabled();
}
std::shared_ptr<const WorkerExportBundle> RefusingLocalNestingEngine::publish_worker_exports(const json&,
                                                                                             const std::string&) {
  _local_nesting_disabled();
}
json RefusingLocalNestingEngine::build_live_worker_request(const WorkerRequestArgs&) { _local_nesting_disabled(); }
std::shared_ptr<LiveWorkerSession> RefusingLocalNestingEngine::start_live_worker(const json&) {
  _local_nesting_disabled();
}

// Gives an empty string for data that is no object, for a missing type and for a type that is not
// text, so an odd event can be compared by type without a throw.
std::string ProgressEvent::type() const {
  if (!data.is_object()) return "";
  auto it = data.find("type");
  return (it != data.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Called from the engine thread through the progress callback and from the Tk thread by the worker
// poll. The lock covers only the push, so neither side holds up the other for long.
void ProgressQueue::put(ProgressEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}
// Takes from the front, so events are handled in the order they were put. An empty queue gives
// nullopt at once instead of waiting, which keeps a poll tick from blocking the window.
std::optional<ProgressEvent> ProgressQueue::get_nowait() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (events_.empty()) return std::nullopt;
  ProgressEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}
// The answer holds only for the moment of the lock: the engine thread may put an event right after
// it.
bool ProgressQueue::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.empty();
}
size_t ProgressQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

// Resets what one run leaves behind for the next. With last_snapshot_revision at 0 a new run's
// first snapshot needs revision 1 or higher to be shown, and without this reset it would be
// measured against the last run's revisions. The cancel flag and the session are not touched; the
// start resets those itself.
void LocalRun::clear_progress() {
  terminal_queued = false;
  last_fitness.reset();
  last_generation = 0;
  history.clear();
  last_snapshot_revision = 0;
  result.reset();
}

// Puts the new item first and then older ones until HISTORY_LIMIT is reached, so the list stays
// newest first and the oldest falls off the end. The new list is complete before the swap, so an
// item that refers into history itself is still valid while it is copied.
void LocalRun::remember(const LiveHistoryItem& item) {
  std::vector<LiveHistoryItem> kept{item};
  for (size_t i = 0; i < history.size() && kept.size() < HISTORY_LIMIT; ++i) kept.push_back(history[i]);
  history.swap(kept);
}

// A null pointer gives an empty text, which lets callers pass an error that may not be set.
// Something thrown that is no std::exception has no message to read and gets a fixed one.
std::string error_text(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Gives the bare class name that goes into a failed result as error_type. Unlike error_text it has
// no test for null, so it needs a real exception.
std::string _error_type_name(const std::exception_ptr& error) {
  std::string name;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    name = demangled(typeid(e).name());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    name = t ? demangled(t->name()) : "Exception";
  }
  // Template arguments are cut before the namespace. For a::B<c::D> this leaves a::B and then B;
  // searching for the last colons first would find those inside the brackets and give D>.
  name = name.substr(0, name.find('<'));
  const size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

// ---------------------------------------------------------------- the window's side

LocalNestingEngine& ViewerWindow::_engine() {
  // Static, so the reference handed out stays valid after the call and every window without an
  // engine of its own shares the same refusing one.
  static RefusingLocalNestingEngine refusing;
  return options_.local_engine ? *options_.local_engine : refusing;
}

// Taken afresh for each event, so the table sees what the steps of the event before it changed.
// The values are copies, except that live_best shares its evaluation with the window.
RunState ViewerWindow::_run_state() const {
  RunState s;
  s.worker_mode = local_run.worker_mode;
  s.completed_plans = completed_plans;
  s.maximum_plan_count = _maximum_plan_count();
  s.settings_population_size = settings.population_size;
  s.settings_quick_nest = settings.quick_nest;
  s.last_fitness = local_run.last_fitness;
  s.last_generation = local_run.last_generation;
  s.live_best = live_best;
  s.output_directory = output_directory;
  return s;
}

// Carries out the steps strictly in list order, since later ones build on earlier ones:
// UpdateLiveRecords, for example, reads the history and best that LiveHistory and LiveBest have
// just set. The event is null when the call comes from a worker protocol event or an engine
// report.
void ViewerWindow::_apply_effect(const Effect& effect, const ProgressEvent* event) {
  for (const Step& s : effect.steps) {
    if (auto* v = std::get_if<step::Status>(&s)) {
      status_label.configure({{"-text", v->text}, {"-fg", v->colour}});
    } else if (auto* v = std::get_if<step::Label>(&s)) {
      progress_label.configure("-text", v->text);
    } else if (auto* v = std::get_if<step::Bar>(&s)) {
      // Without a maximum only the value moves, and the bar keeps the range it was last given.
      if (v->maximum)
        progress_bar.configure({{"-maximum", *v->maximum}, {"-value", v->value}});
      else
        progress_bar.configure("-value", v->value);
    } else if (auto* v = std::get_if<step::CompletedPlans>(&s)) {
      completed_plans = v->value;
    } else if (auto* v = std::get_if<step::LastFitness>(&s)) {
      local_run.last_fitness = v->value;
    } else if (auto* v = std::get_if<step::LastGeneration>(&s)) {
      local_run.last_generation = v->value;
    } else if (auto* v = std::get_if<step::LiveBest>(&s)) {
      live_best = v->value;
    } else if (auto* v = std::get_if<step::LiveHistory>(&s)) {
      std::vector<LiveHistoryItem> items(v->items);
      live_history_items.swap(items);
    } else if (std::holds_alternative<step::UpdateLiveRecords>(s)) {
      model->update_live_records(live_history_items, live_best, 5);
    } else if (auto* v = std::get_if<step::SetSearchResult>(&s)) {
      model->set_search_result(*v->result);
    } else if (auto* v = std::get_if<step::FinalResult>(&s)) {
      final_result = v->result;
    } else if (auto* v = std::get_if<step::ExportBundle>(&s)) {
      last_export_bundle = v->bundle;
    } else if (std::holds_alternative<step::RefreshViews>(s)) {
      refresh_all_views();
    } else if (std::holds_alternative<step::FinishControls>(s)) {
      _finish_search_controls();
    } else if (auto* v = std::get_if<step::ErrorBox>(&s)) {
      tk::message_box(*app, {.title = v->title,
                             .message = v->message,
                             .detail = {},
                             .icon = "error",
                             .type = "ok",
                             .default_button = {},
                             .parent = root.path()});
    } else if (std::holds_alternative<step::FinishWorker>(s)) {
      // Ending a worker run needs the terminal event's own data, so this step does nothing when no
      // event was passed.
      if (event) _finish_local_run(*event);
    } else if (auto* v = std::get_if<step::ApplySnapshot>(&s)) {
      (void)_apply_local_run_snapshot(v->payload);
    }
  }
  // Raised only after the loop, so the steps listed before the refused value have already taken
  // effect when the caller sees the error.
  if (effect.error) std::rethrow_exception(effect.error);
}

// ---------------------------------------------------------------- start

void ViewerWindow::_legacy_local_start_search_disabled() {
  // 1-3: a run already going changes nothing.
  if (running) return;
  // The last run's engine thread has put its last event; it is joined before anything of a new run is made.
  if (local_run.search_thread.joinable()) local_run.search_thread.join();
  // Read once and used for the whole start, so the hole check, the route, the report and the
  // search all work from the same values.
  const geometry::Settings active = active_settings();
  job_route->refresh_preflight(nullptr);
  // 4: holes.
  if (active.quick_nest) {
    // Quick nest packs without hole data, so classification is skipped and reports from an earlier
    // load are dropped.
    hole_reports.clear();
  } else if (active.enable_part_in_part) {
    // The review is asked for only when there are candidates. If it is declined the start ends
    // here, before any field of the run has changed and with running still false.
    const long long candidates = _classify_holes();
    if (candidates != 0 && !review_holes(true)) return;
  } else {
    (void)_classify_holes();
  }
  // 5-7: route, kind of run, report.
  _refine_job_route(active);
  // Quick nest always stays on the engine thread. Otherwise the options' own test decides, and the
  // built-in answer is used only when that test is not set.
  const bool use_worker =
      !active.quick_nest &&
      (options_.worker_bridge_enabled ? options_.worker_bridge_enabled() : local_run_bridge_enabled()) &&
      job_route != nullptr;
  // A worker run has no report on this side, so the pointer is cleared; otherwise it would still
  // hold the report of an earlier run.
  if (use_worker)
    performance_report.reset();
  else
    (void)_start_performance_report(active);

  // 8: the run's fields.
  if (active.quick_nest) hole_reports.clear();
  settings = active;
  active_part_in_part = active.enable_part_in_part;
  active_common_line = active.enable_common_line;
  // Must be lowered before the engine thread starts. A cancel or a stop leaves it raised, and the
  // new search would then end at its first should_cancel test.
  local_run.cancel_event = false;
  running = true;
  search_started_at.store(now());
  completed_plans = 0;
  live_best.reset();
  live_history_items.clear();
  final_result.reset();
  last_export_bundle.reset();
  model->clear();
  local_run.worker_mode = use_worker;
  local_run.worker_session.reset();
  local_run.clear_progress();
  // Each entry is made from the shared store and the address of one shape in it, so the shapes are
  // not copied and the store lives as long as the entries do.
  ShapeList part_refs;
  for (geometry::Shape& p : *parts_store_) part_refs.emplace_back(parts_store_, &p);
  live_snapshot_factory =
      std::make_unique<LiveSnapshotViewFactory>(sheet, std::move(part_refs), active.rotation_count, parts_guard_);

  // 9-12: bar, texts, controls, views.
  progress_bar.configure({{"-maximum", _maximum_plan_count()}, {"-value", 0}});
  progress_label.configure("-text", std::string("0 plans evaluated ") + kDash + " starting");
  const char* prefix = active.quick_nest ? "Quick Nest: packing bounding boxes instantly...  "
                       : use_worker      ? "Starting separate Python nesting worker...  "
                                         : "Building the protected Stage 11A baseline...  ";
  status_label.configure({{"-text", prefix + job_route->route_text()}, {"-fg", STATUS_WHITE}});
  cancel_button.configure("-state", "normal");
  for (tk::Widget* w :
       {&restart_button, &review_holes_button, &part_in_part_checkbox, &common_line_checkbox, &open_output_button})
    w->configure("-state", "disabled");
  refresh_all_views();

  // 13: the search.
  if (use_worker) {
    try {
      WorkerRequestArgs args{active, svg_file, output_directory, output_basename, job_route.get()};
      const json request = _engine().build_live_worker_request(args);
      // Stored in local_run at once, before anything else can throw, because the catch below finds
      // the process to stop through this field.
      local_run.worker_session = _engine().start_live_worker(request);
      if (!local_run.worker_session) throw std::runtime_error("The nesting worker did not start.");
      status_label.configure({{"-text", "Worker PID " + std::to_string(local_run.worker_session->child_pid()) +
                                            " started " + kDash + " " + job_route->route_text()},
                              {"-fg", CYAN}});
    } catch (...) {
      // Saved before the nested try: a failure while stopping the worker has its own current
      // exception, and the user should see the one that broke the start.
      const std::exception_ptr error = std::current_exception();
      running = false;
      local_run.worker_mode = false;
      // A worker that started before a later step failed is stopped, never left running unwatched.
      if (local_run.worker_session) {
        try {
          local_run.worker_session->terminate_if_running();
        } catch (...) {
          std::cerr << "Could not stop the nesting worker: " << error_text(std::current_exception()) << "\n";
        }
      }
      // The controls come back before the message box, which waits for the user. The return after
      // it skips the first tick, so no timer is left polling a run that never began.
      _finish_search_controls();
      tk::message_box(*app, {.title = "Could not start nesting worker",
                             .message = error_text(error),
                             .detail = {},
                             .icon = "error",
                             .type = "ok",
                             .default_button = {},
                             .parent = root.path()});
      return;
    }
  } else {
    // The settings are captured by value because the local copy is gone once this function
    // returns. The window is captured by pointer, so it must outlive the thread; _stop_local_run
    // and the next start both join it.
    local_run.search_thread = std::thread([this, active] {
      // An error of a handler ends the thread as the thread's own report; it never ends the process.
      try {
        _search_worker(active);
      } catch (...) {
        std::cerr << "Exception in the search worker thread: " << error_text(std::current_exception()) << "\n";
      }
    });
  }
  // 14: the first tick.
  _poll_timer = app->after(POLL_INTERVAL_MS, [this] { _poll_progress(); });
}

// Called after the hole step, so hole_report_count reflects the classification or the clearing
// just done. The route's view is redrawn at once to match.
void ViewerWindow::_refine_job_route(const geometry::Settings& active) {
  json values = json::object();
  values["part_in_part"] = active.enable_part_in_part;
  values["common_line"] = active.enable_common_line;
  values["part_count"] = parts().size();
  values["hole_report_count"] = hole_reports.size();
  job_route->refine(values);
  refresh_job_route_view();
}

// Opens the report for a run on the engine thread. Loading the drawing happened before the run, so
// its cost is taken as the difference between the metrics now and the snapshot kept from the last
// run, and merged in as preprocessing.
std::shared_ptr<instrumentation::PerformanceReport> ViewerWindow::_start_performance_report(
    const geometry::Settings& active) {
  instrumentation::MetricsDocument current = instrumentation::local_metrics_snapshot();
  const instrumentation::MetricsDocument preprocessing =
      instrumentation::local_metrics_delta(local_run.performance_snapshot, current);
  // Moving the snapshot forward keeps the same loading work from being counted again in the next
  // run's report.
  local_run.performance_snapshot = std::move(current);

  instrumentation::PerformanceReport::Fields fields;
  fields.job_name = fs::path(svg_file).stem().string();
  fields.input_file = svg_file;
  fields.output_directory = fs::path(output_directory) / "performance_reports";
  auto report = instrumentation::PerformanceReport::create(std::move(fields));
  report->merge_worker_metrics(preprocessing);

  // The total includes the parse, so shape detection is what remains: a total of 2.0 s with 0.5 s
  // of parsing gives 1.5 s. The maximum with 0.0 covers a parse measured longer than the total,
  // and a stage with no time is left out altogether.
  const double svg_parse = preprocessing.durations.value_or("svg_parse", 0.0);
  const double svg_total = preprocessing.durations.value_or("svg_extract_total", 0.0);
  const double hole_time = preprocessing.durations.value_or("hole_classification", 0.0);
  if (svg_parse > 0) report->add_stage_duration("svg_loading", svg_parse);
  if (svg_total > 0) report->add_stage_duration("shape_detection", std::max(0.0, svg_total - svg_parse));
  if (hole_time > 0) report->add_stage_duration("hole_classification", hole_time);

  using Entry = std::pair<std::string, nlohmann::ordered_json>;
  std::vector<Entry> metadata{
      {"input_parts", parts().size()},
      {"loaded_contours", preprocessing.counts.value_or("loaded_contours", 0)},
      {"detected_shapes", preprocessing.counts.value_or("detected_parts", 0)},
      {"source_contour_points", preprocessing.counts.value_or("source_contour_points", 0)},
      {"rotation_count", active.rotation_count},
      {"requested_gap_mm", active.safety_gap_mm},
      {"requested_worker_count", active.worker_count},
      {"resolved_worker_count", active.resolved_worker_count()},
      {"population_size", active.population_size},
      {"global_generations", active.global_generations},
      {"baseline_generations_per_sheet", active.baseline_generations_per_sheet},
      {"industrial_seed_count", active.industrial_seed_count},
      {"part_in_part", active.enable_part_in_part},
      {"common_line", active.enable_common_line},
  };
  const json route = job_route->performance_metadata();
  for (auto it = route.begin(); it != route.end(); ++it) {
    // The list grows as route keys are added, and a key already in it is refused rather than
    // silently replacing a run value such as part_count's neighbour input_parts. The throw comes
    // before running is set, so the window has not entered a run.
    for (const Entry& e : metadata)
      if (e.first == it.key()) throw std::invalid_argument("Route metadata repeats the report key " + it.key() + ".");
    metadata.emplace_back(it.key(), nlohmann::ordered_json::parse(it.value().dump()));
  }
  // Metadata goes in before the clock starts, and performance_report is set last, so a report that
  // failed on the way never becomes the current one.
  report->update_metadata(metadata);
  report->start();
  performance_report = report;
  return report;
}

// ---------------------------------------------------------------- the engine thread

void ViewerWindow::_search_worker(geometry::Settings active) {
  // Holds its own reference for the whole search, so the report stays alive whatever happens to
  // the window's pointer.
  const std::shared_ptr<instrumentation::PerformanceReport> report = performance_report;
  const double search_started = instrumentation::perf_counter();
  LocalNestingEngine& engine = _engine();
  ProgressQueue* queue = &local_run.progress_queue;
  std::atomic<bool>* cancel = &local_run.cancel_event;
  const ProgressCallback put = [queue](ProgressEvent e) { queue->put(std::move(e)); };
  const CancelTest should_cancel = [cancel] { return cancel->load(); };
  // The shared end for cancel and failure. The metrics snapshot is taken after the report is
  // finished, so the next report's difference starts behind this run. The event goes last: the
  // snapshot field has no lock, and the next start joins this thread before it reads the field.
  const auto ended = [&](const std::string& status, const char* type, const std::exception_ptr& error) {
    instrumentation::record_stage_duration("search_total", instrumentation::perf_counter() - search_started);
    if (report) {
      (void)finish_report(*report, status, error);
      local_run.performance_snapshot = instrumentation::local_metrics_snapshot();
    }
    ProgressEvent e(json{{"type", type}});
    e.error = error;
    put(std::move(e));
  };

  try {
    // The parts stay the window's: their roles change only on the Tk thread while no run goes.
    ShapeList part_copies;
    // Despite the variable's name these are pointers into the window's store, built as in the
    // start, not copies of the shapes.
    for (const geometry::Shape& p : *parts_store_) part_copies.emplace_back(parts_store_, &p);
    std::shared_ptr<LiveSearchResult> result;
    if (active.quick_nest) {
      QuickSearchArgs q;
      q.sheet = sheet;
      q.parts = std::move(part_copies);
      q.settings = active;
      q.progress_callback = put;
      q.should_cancel = should_cancel;
      result = engine.run_quick_global_search(q);
    } else {
      GlobalSearchArgs g;
      g.sheet = sheet;
      g.parts = std::move(part_copies);
      g.settings = active;
      // The optimised search gets two sets of settings: the run's own, and a baseline without time
      // or stagnation limits whose placement it is asked to protect.
      g.protect_baseline_placement = true;
      g.baseline = baseline_settings(active);
      g.history_limit = 5;
      g.progress_callback = put;
      g.should_cancel = should_cancel;
      result = engine.run_global_multi_sheet_search(g);
    }
    // An engine that returns without a usable layout is treated as a failure: the throw lands in
    // the last catch below and becomes ui_search_failed, so the dereferences after this line
    // always have something to read.
    if (!result || !result->best || !result->best->multi_sheet_result)
      throw std::runtime_error("The nesting engine returned no best layout.");
    // Queued before the export, so a quick layout can reach the window while its files are still
    // being written. The same result comes again in the completion event.
    if (active.quick_nest) {
      ProgressEvent ready(json{{"type", "quick_nest_result_ready"}});
      ready.result = result;
      put(std::move(ready));
    }
    const DisplayMultiSheetSearchResult& best_result = *result->best->multi_sheet_result;
    std::shared_ptr<const WorkerExportBundle> bundle;
    // With no sheets nothing is exported and bundle stays null, yet the run still counts as
    // completed.
    if (!best_result.sheets.empty()) {
      // The timer must have a name: it measures until the end of this block, while an unnamed one
      // would end at once and record next to nothing.
      const instrumentation::StageTimer stage = instrumentation::performance_stage("export");
      bundle = engine.export_multi_sheet_bundle(best_result, output_directory, ExportArgs{output_basename, true, true});
    }
    instrumentation::record_stage_duration("search_total", instrumentation::perf_counter() - search_started);
    std::optional<instrumentation::PerformanceReport::Paths> report_paths;
    if (report) {
      report->update_metadata({
          {"evaluated_plans", result->evaluated_plan_count},
          {"executed_generations", result->executed_generations},
          {"stop_reason", result->stop_reason},
          {"actual_worker_count", result->worker_count},
          {"sheets", best_result.sheet_count()},
          {"placed_parts", best_result.total_placed_count()},
          {"unplaced_parts", best_result.total_unplaced_count()},
          {"geometry_errors", best_result.total_error_count()},
          {"shared_edges", best_result.total_shared_edge_count()},
          {"shared_edge_length_mm", common::round_half_even(best_result.total_shared_edge_length(), 6)},
      });
      report_paths = report->finish("completed");
      local_run.performance_snapshot = instrumentation::local_metrics_snapshot();
    }
    // Put after the report is finished and the metrics snapshot is stored, because handling this
    // event can end the run in the window.
    ProgressEvent done(json{{"type", "ui_search_complete"}});
    done.result = result;
    done.bundle = bundle;
    done.report_paths = report_paths;
    put(std::move(done));
  } catch (const MultiSheetCancelled&) {
    ended("cancelled", "ui_search_cancelled", std::current_exception());
  } catch (const PlacementCancelled&) {
    ended("cancelled", "ui_search_cancelled", std::current_exception());
  } catch (...) {
    // The two cancel types are caught above, so what arrives here is a real failure, an export or
    // report error included. All three paths call ended inside the handler, where
    // current_exception still refers to the error.
    ended("failed", "ui_search_failed", std::current_exception());
  }
}

// ---------------------------------------------------------------- poll, controls, cancel

void ViewerWindow::_poll_progress() {
  // This timer has just fired, so its id is dropped; _stop_local_run would otherwise try to cancel
  // one that no longer exists.
  _poll_timer.clear();
  update_elapsed_label();
  // The worker is polled before the queue is drained, so what it reports can be shown in the same
  // tick.
  _poll_local_run();
  // The cap gives control back to Tk after a burst of events, so the window keeps redrawing. What
  // is left stays queued in order for the next tick.
  for (int processed = 0; processed < MAX_EVENTS_PER_TICK; ++processed) {
    std::optional<ProgressEvent> event = local_run.progress_queue.get_nowait();
    if (!event) break;
    _handle_progress_event(*event);
  }
  // Polling goes on after the run has ended until the queue is empty, so events beyond the cap are
  // still handled.
  if (running || !local_run.progress_queue.empty())
    _poll_timer = app->after(POLL_INTERVAL_MS, [this] { _poll_progress(); });
}

void ViewerWindow::_finish_search_controls() {
  running = false;
  cancel_button.configure("-state", "disabled");
  restart_button.configure("-state", "normal");
  review_holes_button.configure("-state", quick_nest_enabled ? "disabled" : "normal");
  sync_common_line_control();
  update_elapsed_label();
}

// Only asks for the end; running stays true until a terminal event is handled. A worker gets a
// request and a grace period, while the engine thread sees the flag through should_cancel whenever
// the engine tests it.
void ViewerWindow::_cancel_local_run() {
  if (!running) return;
  if (local_run.worker_mode && local_run.worker_session) {
    // The timer holds this session itself, not the field, so it stays alive through the grace
    // period and can be told apart from the session of a later run.
    const std::shared_ptr<LiveWorkerSession> session = local_run.worker_session;
    session->request_cancel();
    _pending_timers.push_back(
        app->after(LOCAL_RUN_FORCE_CANCEL_GRACE_MS, [this, session] { _force_cancel_local_run(session); }));
  } else {
    local_run.cancel_event = true;
  }
  cancel_button.configure("-state", "disabled");
  status_label.configure({{"-text", "Cancelling search..."}, {"-fg", STATUS_AMBER}});
  progress_label.configure("-text", std::string("Graceful cancellation requested ") + kDash +
                                        " isolated worker will be stopped in 3 seconds if needed");
}

// Fires after the grace period, when much may have changed. It does nothing if the run is over, if
// another session has taken its place, if an end is already queued, or if the process has exited
// by itself, in which case the normal poll collects the result.
void ViewerWindow::_force_cancel_local_run(const std::shared_ptr<LiveWorkerSession>& session) {
  if (!running) return;
  if (local_run.worker_session != session) return;
  if (local_run.terminal_queued) return;
  if (!session->running()) return;
  session->terminate_if_running();
  // Set together with the queued event, so a result the poll still finds later is dropped and the
  // run ends once.
  local_run.terminal_queued = true;
  json result = json::object();
  result["status"] = "cancelled";
  // Dividing by 1000.0 keeps fractions of a second: 2500 ms gives 2.5, where a whole divisor would
  // give 2.
  result["payload"] = json{{"forced_after_grace_seconds", LOCAL_RUN_FORCE_CANCEL_GRACE_MS / 1000.0}};
  result["error"] = nullptr;
  local_run.progress_queue.put(terminal_event(std::move(result), session->process().poll()));
  status_label.configure({{"-text", std::string("Worker cancelled ") + kDash + " isolated process stopped safely."},
                          {"-fg", STATUS_AMBER}});
}

// The order matters. The flag is raised first so the engine can leave its search, then the timer
// and the worker are stopped, and the join comes last. The join waits for as long as the engine
// takes to notice the flag, and it is needed because destroying a joinable std::thread ends the
// process.
void ViewerWindow::_stop_local_run() {
  local_run.cancel_event = true;
  // Cancelling needs a live Tk application; once that is gone, clearing the id below is enough.
  if (app && app->alive() && !_poll_timer.empty()) app->after_cancel(_poll_timer);
  _poll_timer.clear();
  if (local_run.worker_session) {
    try {
      local_run.worker_session->terminate_if_running();
    } catch (...) {
      std::cerr << "Could not stop the nesting worker: " << error_text(std::current_exception()) << "\n";
    }
  }
  if (local_run.search_thread.joinable()) local_run.search_thread.join();
}

// ---------------------------------------------------------------- events

void ViewerWindow::_handle_progress_event(const ProgressEvent& event) {
  _apply_effect(local_event_effect(_run_state(), event), &event);
}

// Passes no event on, so a FinishWorker step from this route would have no effect; the end of a
// worker run comes only through the queue.
void ViewerWindow::_handle_local_run_event(const json& event) {
  _apply_effect(protocol_event_effect(_run_state(), event), nullptr);
}

void ViewerWindow::_handle_local_run_progress(const json& payload) {
  _apply_effect(engine_progress_effect(_run_state(), payload), nullptr);
}

// ---------------------------------------------------------------- the worker process

void ViewerWindow::_poll_local_run() {
  const std::shared_ptr<LiveWorkerSession> session = local_run.worker_session;
  if (!local_run.worker_mode || !session) return;
  WorkerPollResult polled;
  try {
    polled = session->poll();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Without this guard a poll that keeps failing would queue another failed end on every tick
    // until the first one is handled.
    if (local_run.terminal_queued) return;
    local_run.terminal_queued = true;
    json result = json::object();
    result["status"] = "failed";
    result["payload"] = json::object();
    result["error"] =
        json{{"error_type", _error_type_name(error)}, {"message", error_text(error)}, {"retryable", false}};
    local_run.progress_queue.put(terminal_event(std::move(result), session->process().poll()));
    return;
  }
  // Queued ahead of the terminal event below, so the last progress the worker sent is applied
  // before the run is closed.
  for (json& e : polled.events) local_run.progress_queue.put(ProgressEvent(std::move(e)));
  if (!polled.result) return;
  // After a forced stop or a failed poll the end is already queued, so a result that arrives late
  // is ignored, although the events that came with it were kept.
  if (local_run.terminal_queued) return;
  local_run.terminal_queued = true;
  local_run.progress_queue.put(terminal_event(std::move(*polled.result), polled.return_code));
}

// Shows one snapshot file of the worker and returns true only if it was applied. A live snapshot
// that cannot be read is skipped, since another may follow; the final one gets more read attempts
// and its failure is passed on.
bool ViewerWindow::_apply_local_run_snapshot(const json& payload, bool final_snapshot) {
  const json file = get(payload, "snapshot_file");
  if (!common::json_truthy(file)) return false;
  SnapshotReadOptions read;
  read.attempts = final_snapshot ? 48 : 12;
  read.initial_delay_seconds = 0.01;
  read.max_delay_seconds = 0.25;
  read.sleep = options_.snapshot_sleep;
  json snapshot;
  try {
    snapshot = load_placement_snapshot(fs::path(text_of(file)), read);
  } catch (const WorkerProtocolError&) {
    // Only this error type counts as a passing read problem. Anything else, such as a bad file
    // value, leaves the function even for a live snapshot.
    if (final_snapshot) throw;
    status_label.configure(
        {{"-text", std::string("Live snapshot temporarily locked ") + kDash + " worker continues safely..."},
         {"-fg", STATUS_AMBER}});
    progress_label.configure("-text", "Waiting for the next readable live placement snapshot");
    return false;
  }
  const long long revision = whole_number(get(snapshot, "revision", 0), "revision");
  // Drops repeated and late snapshots: with revision 4 on show, 3 and 4 are ignored and 5 is
  // applied. A final snapshot already shown live also ends here with false, which is why
  // _finish_local_run tests live_best and not this result.
  if (revision <= local_run.last_snapshot_revision) return false;
  // Built before the revision is recorded, so if building throws, the snapshot does not count as
  // seen and the layout on show stays.
  const std::shared_ptr<LiveGenomeEvaluation> evaluation =
      live_snapshot_factory->build_evaluation(snapshot, local_run.last_fitness);
  const bool provisional = common::json_truthy(get(snapshot, "provisional", false));
  local_run.last_snapshot_revision = revision;
  const json generation = get(snapshot, "generation");
  // A missing, null or zero generation counts as 0, and the maximum below keeps the number from
  // going back: after 7, a snapshot without a generation leaves it at 7.
  const long long generation_value = common::json_truthy(generation) ? whole_number(generation, "generation") : 0;
  local_run.last_generation = std::max(local_run.last_generation, generation_value);
  live_best = evaluation;
  // Baseline previews are shown but not remembered, so the history holds only layouts the worker
  // did not mark as provisional.
  if (!provisional) local_run.remember(LiveHistoryItem{evaluation->generation, evaluation});
  std::vector<LiveHistoryItem> copy(local_run.history);
  live_history_items.swap(copy);
  model->update_live_records(live_history_items, live_best, 5);
  // A preview follows the sheet being filled, the last one: with 3 sheets, index 2 is selected.
  // The test for sheets keeps an empty layout from selecting index -1.
  if (provisional && evaluation->sheet_count() > 0) {
    model->show_current_best();
    model->select_sheet(evaluation->sheet_count() - 1);
  }
  if (provisional)
    status_label.configure(
        {{"-text", std::string("Live baseline preview ") + kDash + " " + std::to_string(evaluation->placed_count()) +
                       " placed, " + std::to_string(evaluation->unplaced_count()) + " remaining"},
         {"-fg", CYAN}});
  else
    status_label.configure({{"-text", std::string("Live worker best ") + kDash + " revision " +
                                          std::to_string(revision) + ": " + std::to_string(evaluation->placed_count()) +
                                          " placed, " + std::to_string(evaluation->unplaced_count()) + " unplaced, " +
                                          std::to_string(evaluation->sheet_count()) + " sheet(s)"},
                            {"-fg", STATUS_DONE}});
  refresh_all_views();
  return true;
}

// Ends a worker run from its terminal event. Completed and cancelled have their own branches; any
// other status, a missing one included, is reported as a failure.
void ViewerWindow::_finish_local_run(const ProgressEvent& event) {
  const json result = mapping_of(get(event.data, "worker_result"), "worker_result");
  local_run.result = result;
  const std::string status = text_of(get(result, "status", "failed"));
  const json payload = mapping_of(get(result, "payload"), "payload");
  if (status == "completed") {
    const json snapshot_file = get(payload, "placement_snapshot_file");
    if (common::json_truthy(snapshot_file))
      (void)_apply_local_run_snapshot(json{{"snapshot_file", snapshot_file}}, true);
    // The final file may be absent or no newer than the last live snapshot; a best layout shown
    // earlier in the run is then enough. Only a run that never showed one is refused, and that
    // happens before any exports are published.
    if (!live_best) throw std::runtime_error("The worker completed but no placement snapshot was available.");
    last_export_bundle = _engine().publish_worker_exports(payload, output_directory);
    const json metrics = mapping_of(get(payload, "metrics"), "metrics");
    auto done = std::make_shared<LiveSearchResult>();
    done->best = live_best;
    // The run's history is newest first and the result is filled oldest first, so c, b, a becomes
    // a, b, c.
    std::vector<LiveHistoryItem> oldest_first(local_run.history.rbegin(), local_run.history.rend());
    done->best_nest_history.swap(oldest_first);
    // Where the worker's metrics lack a count, the window's own figure from the progress events
    // stands in: the completed plans here and the last generation below.
    done->evaluated_plan_count = whole_number(get(metrics, "evaluated_plans", completed_plans), "evaluated_plans");
    done->executed_generations =
        whole_number(get(metrics, "executed_generations", local_run.last_generation), "executed_generations");
    done->stop_reason = text_of(get(metrics, "stop_reason", "completed"));
    done->worker_count = whole_number(get(metrics, "actual_worker_count", 1), "actual_worker_count");
    final_result = done;
    model->set_search_result(*final_result);
    // The plan range no longer matters at the end, so one of one shows a full bar whatever number
    // of plans was run.
    progress_bar.configure({{"-maximum", 1}, {"-value", 1}});
    progress_label.configure(
        "-text", std::to_string(final_result->evaluated_plan_count) + " plans evaluated " + kDash + " complete");
    const bool quick = common::json_truthy(get(metrics, "quick_nest", false));
    const char* mode = quick ? "Worker Quick Nest complete: " : "Worker nesting complete: ";
    const char* safety =
        quick ? "bounding-box gap proof passed and SVG files saved" : "exact validation passed and SVG files saved";
    const long long placed = whole_number(get(metrics, "placed_parts", 0), "placed_parts");
    const long long unplaced = whole_number(get(metrics, "unplaced_parts", 0), "unplaced_parts");
    const long long sheets = whole_number(get(metrics, "sheets", 0), "sheets");
    status_label.configure({{"-text", mode + std::to_string(placed) + " placed, " + std::to_string(unplaced) +
                                          " unplaced, " + std::to_string(sheets) + " sheets " + kDash + " " + safety},
                            {"-fg", STATUS_DONE}});
    _finish_search_controls();
    refresh_all_views();
    return;
  }
  // A missing or null error becomes an empty mapping, so the message falls back to the fixed text
  // and the job counts as not retryable.
  const json error = mapping_of(get(result, "error"), "error");
  const std::string message = text_of(get(error, "message", "The worker exited without a result."));
  if (status == "cancelled") {
    status_label.configure({{"-text", "Separate worker nesting cancelled."}, {"-fg", STATUS_AMBER}});
    _finish_search_controls();
    return;
  }
  // Only lengthens the text shown to the user; nothing is started again from here.
  const bool retryable = common::json_truthy(get(error, "retryable", false));
  const std::string suffix = retryable ? " The job can be retried on the required worker route." : "";
  status_label.configure({{"-text", "Worker search failed: " + message + suffix}, {"-fg", STATUS_RED}});
  // As in a failed start, the controls are released before the box waits for an answer.
  _finish_search_controls();
  tk::message_box(*app, {.title = "Separate nesting worker failed",
                         .message = message + suffix,
                         .detail = {},
                         .icon = "error",
                         .type = "ok",
                         .default_button = {},
                         .parent = root.path()});
}

}  // namespace movra::viewer
