/*
 * Turns one progress event of a nesting run into an Effect, which is an ordered list of display
 * steps plus an exception if the event could not be read to the end. The caller's RunState is
 * copied into a Builder, so a handler can read back what it has just changed while the caller
 * learns of the change through the steps. An event goes either to the table for in-process events
 * or to the one for worker messages, and the worker table passes nested engine events on to three
 * further tables. The conversion helpers at the end throw on malformed values, and the wrapper
 * around the tables catches this and keeps the steps collected so far.
 */
#include "viewer/local_nesting_events.hpp"

#include <algorithm>
#include <string_view>

#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "viewer/viewer_palette.hpp"

namespace movra::viewer {

using nlohmann::json;

namespace {

constexpr const char* kDash = "\u2014";

// Adds no spaces of its own, so callers put them in the two halves: dash("Quick Nest ", "
// packing") has one space on either side of the dash.
std::string dash(std::string_view before, std::string_view after) {
  return std::string(before) + kDash + std::string(after);
}

// The value of `key`, or `fallback` when it is absent.
json get(const json& m, const char* key, const json& fallback = nullptr) {
  // Anything that is not an object counts as having no keys, so lookups in null data give the
  // fallback. A key that is present with a null value returns that null, not the fallback. The
  // result is a copy, which is why a temporary may be passed as the fallback.
  if (!m.is_object()) return fallback;
  auto it = m.find(key);
  return it == m.end() ? fallback : *it;
}
// The strict counterpart of get: a missing key throws and so ends the event. It returns a
// reference into `m`, so `m` must outlive the result. A null stored under the key is still
// returned.
const json& required(const json& m, const char* key) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end()) return *it;
  }
  throw ProgressKeyError(key);
}

std::string num(long long v) { return std::to_string(v); }
std::string fixed(double v, int decimals) { return common::format_fixed(v, decimals); }

// Collects the steps of one event; the first refused value ends it.
struct Builder {
  Effect effect;
  // A private copy. Handlers update it together with the matching step, so later lines of the same
  // event see the new value. The caller's state stays as it was.
  RunState state;

  explicit Builder(const RunState& s) : state(s) {}
  void status(std::string text, const char* colour) { effect.steps.push_back(step::Status{std::move(text), colour}); }
  void label(std::string text) { effect.steps.push_back(step::Label{std::move(text)}); }
  // The maximum is left empty when a handler reports just a new value, as raise_plans does.
  void bar(std::optional<long long> maximum, long long value) { effect.steps.push_back(step::Bar{maximum, value}); }
  // Sets the counter to exactly this value, even a lower one. The copy and the step must change
  // together, because the bar and label texts that follow read the copy.
  void plans(long long value) {
    state.completed_plans = value;
    effect.steps.push_back(step::CompletedPlans{value});
  }
  // Algorithms of the global search: the counter only rises, the bar follows it up to the maximum.
  void raise_plans(long long floor) {
    // With 50 plans counted, a floor of 40 adds no counter step, so a late event cannot move the
    // count back. A floor of 60 raises it to 60.
    if (floor > state.completed_plans) plans(floor);
    // The bar step is added even when the counter did not rise. With 50 counted and a maximum of
    // 45 it shows 45, while the counter keeps 50.
    bar(std::nullopt, std::min(state.completed_plans, state.maximum_plan_count));
  }
  void live_best(std::shared_ptr<LiveGenomeEvaluation> best) {
    // The pointer is copied into the state before it is moved into the step. The other way round,
    // the state would be left with a null best.
    state.live_best = best;
    effect.steps.push_back(step::LiveBest{std::move(best)});
  }
  template <class S>
  void add(S s) {
    effect.steps.push_back(std::move(s));
  }
};

template <class F>
Effect run(const RunState& state, F body) {
  // Runs a handler on a fresh Builder. An exception does not leave this function: it is stored
  // next to the steps queued before the throw, so whatever a handler pushes ahead of a failing
  // conversion still reaches the caller.
  Builder b(state);
  try {
    body(b);
  } catch (...) {
    b.effect.error = std::current_exception();
  }
  // A member of a local object is not moved implicitly on return, so without the std::move the
  // whole step list would be copied.
  return std::move(b.effect);
}

// Turns a null pointer into the same kind of error as a missing key; `what` is used just for the
// message. The returned reference does not own the evaluation, so the caller's pointer must stay
// alive while it is used.
const LiveGenomeEvaluation& present(const std::shared_ptr<LiveGenomeEvaluation>& e, const char* what) {
  if (!e) throw ProgressKeyError(std::string(what) + " is none");
  return *e;
}
const DisplayMultiSheetSearchResult& result_of(const LiveGenomeEvaluation& e) {
  // An evaluation may exist without a multi-sheet result. The count helpers below all come through
  // here, so they throw in that case instead of reporting zero.
  if (!e.multi_sheet_result) throw ProgressKeyError("multi_sheet_result is none");
  return *e.multi_sheet_result;
}
long long sheets_of(const std::shared_ptr<LiveGenomeEvaluation>& e, const char* what) {
  return result_of(present(e, what)).sheet_count();
}
long long placed_of(const std::shared_ptr<LiveGenomeEvaluation>& e, const char* what) {
  return result_of(present(e, what)).total_placed_count();
}
long long unplaced_of(const std::shared_ptr<LiveGenomeEvaluation>& e, const char* what) {
  return result_of(present(e, what)).total_unplaced_count();
}

std::string underscores_as_spaces(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// ---- the in-process table ----

void local_table(Builder& b, const ProgressEvent& event) {
  const json& d = event.data;
  const json type_value = get(d, "type");
  // An event without a type gives an empty effect and no error, and so does a type that no branch
  // below knows.
  if (type_value.is_null()) return;
  const std::string type = text_of(type_value);
  const json phase = get(d, "phase");
  // The sheet_search branches need this flag. The same event types from another phase, or with no
  // phase, produce no steps here.
  const bool baseline_phase = phase.is_string() && phase.get<std::string>() == "stage11a_baseline";

  if (type == "quick_nest_started") {
    // Quick Nest uses a bar of a single unit: 0 of 1 at the start and 1 of 1 at the end, with
    // nothing in between.
    b.bar(1, 0);
    b.label(dash("Quick Nest ", " packing bounding boxes"));
    b.status(dash("Quick Nest active ", " no genetic search, no NFP calculation"), CYAN);
  } else if (type == "quick_nest_sheet_finished") {
    // A missing count reads as 0, but a count that is present and not a whole number throws before
    // the status is queued.
    const long long sheet = whole_number(get(d, "sheet_number", 0), "sheet_number");
    const long long placed = whole_number(get(d, "placed_count", 0), "placed_count");
    const long long remaining = whole_number(get(d, "remaining_count", 0), "remaining_count");
    b.status("Quick Nest sheet " + num(sheet) + ": " + num(placed) + " placed, " + num(remaining) + " remaining", CYAN);
  } else if (type == "quick_nest_finished") {
    // The three values are converted before the first step, so a malformed one leaves the bar and
    // label untouched.
    const double elapsed = _real(get(d, "elapsed_seconds", 0.0), "elapsed_seconds");
    const long long placed = whole_number(get(d, "placed_count", 0), "placed_count");
    const long long sheets = whole_number(get(d, "sheet_count", 0), "sheet_count");
    b.bar(1, 1);
    b.label("Quick Nest complete in " + fixed(elapsed, 3) + "s");
    b.status("Quick Nest complete: " + num(placed) + " placed on " + num(sheets) + " sheet(s)", STATUS_DONE);
  } else if (type == "quick_nest_result_ready") {
    if (!event.result) throw ProgressKeyError("result");
    // Must come before the status below, which counts the placed parts through the state's
    // live_best and would otherwise describe the previous layout.
    b.live_best(event.result->best);
    b.add(step::SetSearchResult{event.result});
    b.status(dash("Quick Nest layout ready ",
                  " " + num(placed_of(b.state.live_best, "best")) + " placed. Writing SVG files..."),
             STATUS_DONE);
    b.add(step::RefreshViews{});
  } else if (type == "stage11a_baseline_started") {
    b.status("Building protected Stage 11A multi-sheet baseline...", STATUS_WHITE);
  } else if (type == "sheet_search_started" && baseline_phase) {
    // The baseline events insist on their counts and keep them as text. With one missing, the
    // event ends without a status rather than showing a made-up zero.
    const std::string sheet = text_of(required(d, "sheet_number"));
    const std::string remaining = text_of(required(d, "remaining_count"));
    b.status(dash("Baseline Sheet " + sheet + " started ", " " + remaining + " part(s) remaining"), STATUS_WHITE);
  } else if (type == "sheet_search_finished" && baseline_phase) {
    const std::string sheet = text_of(required(d, "sheet_number"));
    const std::string placed = text_of(required(d, "placed_count"));
    const std::string remaining = text_of(required(d, "remaining_count"));
    b.status(dash("Baseline Sheet " + sheet + " complete ", " " + placed + " placed, " + remaining + " remaining"),
             STATUS_DONE);
  } else if (type == "stage11a_baseline_finished") {
    const std::string sheets = text_of(required(d, "sheet_count"));
    b.status("Protected baseline complete: " + sheets + " sheet(s). Starting global search...", STATUS_DONE);
  } else if (type == "global_genome_finished") {
    const std::string generation = text_of(get(d, "generation", 0));
    // In this table the counter goes up by one per event, and the generation is used for the label
    // alone. The worker's version of this event computes the total from the generation and the
    // completed count instead.
    b.plans(b.state.completed_plans + 1);
    // Reads the counter after the increment. If it goes from 40 to 41 with a maximum of 40, the
    // bar stays at 40 while the label says 41 plans.
    b.bar(std::nullopt, std::min(b.state.completed_plans, b.state.maximum_plan_count));
    b.label(dash(num(b.state.completed_plans) + " plans evaluated ", " generation " + generation));
  } else if (type == "global_best_improved") {
    // The new best and the records update are queued before the required fields are read, so they
    // survive when sheet_count or fitness is missing. The status and the refresh do not.
    b.live_best(event.evaluation);
    b.add(step::UpdateLiveRecords{});
    const std::string sheets = text_of(required(d, "sheet_count"));
    const double fitness = _real(required(d, "fitness"), "fitness");
    b.status("New global best: " + sheets + " sheet(s), fitness " + fixed(fitness, 3), STATUS_DONE);
    b.add(step::RefreshViews{});
  } else if (type == "multi_sheet_history_updated") {
    // An event without records yields an empty history, not an error.
    b.add(step::LiveHistory{event.records.value_or(std::vector<LiveHistoryItem>{})});
    b.add(step::UpdateLiveRecords{});
    b.add(step::RefreshViews{});
  } else if (type == "global_generation_finished") {
    const json& summary = required(d, "summary");
    // An event that carries no global_best keeps the current one. If it carries a null one, that
    // replaces the current best, and the counts below then throw.
    b.live_best(event.global_best ? *event.global_best : b.state.live_best);
    b.add(step::UpdateLiveRecords{});
    const std::string generation = text_of(required(summary, "generation"));
    const std::string count = text_of(required(summary, "generation_count"));
    // Bound after live_best() has updated the state, so the counts in the status belong to the
    // best just set.
    const auto& best = b.state.live_best;
    const std::string counts = num(sheets_of(best, "live_best")) + " sheet(s), " + num(placed_of(best, "live_best")) +
                               " placed, " + num(unplaced_of(best, "live_best")) + " unplaced";
    b.status("Global generation " + generation + "/" + count + ": best " + counts, STATUS_WHITE);
    b.add(step::RefreshViews{});
  } else if (type == "ui_search_complete") {
    if (!event.result) throw ProgressKeyError("result");
    const std::shared_ptr<LiveSearchResult> final_result = event.result;
    b.add(step::FinalResult{final_result});
    // Queued whether or not the event has a bundle. The bundle is tested further down just to
    // choose the text.
    b.add(step::ExportBundle{event.bundle});
    b.live_best(final_result->best);
    b.add(step::SetSearchResult{final_result});
    b.bar(1, 1);
    // Needs both a best evaluation and its multi-sheet result. The steps queued above remain in
    // the effect if either is absent.
    const DisplayMultiSheetSearchResult& best = result_of(present(final_result->best, "best"));
    b.label(dash(num(final_result->evaluated_plan_count) + " plans evaluated ", " complete"));
    std::string saved;
    if (event.bundle) saved = dash(" ", " saved " + b.state.output_directory);
    // Appends, so both notes can appear one after the other. With neither a bundle nor report
    // paths, `saved` stays empty and the status ends after the shared edges.
    if (event.report_paths) saved += dash(" ", " performance report saved");
    // The wording follows the quick-nest setting in the state, not anything in the event.
    const char* completion = b.state.settings_quick_nest ? "Quick Nest complete: " : "Genetic nesting complete: ";
    b.status(completion + num(best.total_placed_count()) + " placed, " + num(best.total_unplaced_count()) +
                 " unplaced, " + num(best.sheet_count()) + " sheets, " + num(best.total_hole_common_line_count()) +
                 " hole common-line fit(s), " + num(best.total_shared_edge_count()) + " shared part edge(s)" + saved,
             STATUS_DONE);
    b.add(step::FinishControls{});
    b.add(step::RefreshViews{});
  } else if (type == "ui_search_cancelled") {
    b.status("Global multi-sheet search cancelled.", STATUS_AMBER);
    b.add(step::FinishControls{});
  } else if (type == "ui_search_failed") {
    if (!event.error) throw ProgressKeyError("error");
    // One text serves both the status line and the error box, so the two agree.
    const std::string text = error_text(event.error);
    b.status("Search failed: " + text, STATUS_RED);
    b.add(step::FinishControls{});
    b.add(step::ErrorBox{"Multi-sheet search failed", text});
  }
}

// ---- the worker protocol ----

void protocol_table(Builder& b, const json& event) {
  // Type, payload and PID are converted before any branch is chosen. A malformed payload or
  // worker_pid therefore ends every kind of event with no steps, including those that use neither.
  // A missing payload becomes an empty object, and a missing type matches no branch.
  const std::string type = text_of(get(event, "type", ""));
  const json payload = mapping_of(get(event, "payload"), "payload");
  const long long pid = whole_number(get(event, "worker_pid", 0), "worker_pid");
  // Shared by the two route messages: job_accepted has the route fields directly in its payload,
  // while job_route_refined nests them under final_route. A missing field leaves its place between
  // the bars empty.
  const auto route = [&](const json& values, const char* opening) {
    const std::string family = underscores_as_spaces(text_of(get(values, "workload_family", "")));
    const std::string tier = text_of(get(values, "size_tier", ""));
    const std::string kind = underscores_as_spaces(text_of(get(values, "recommended_worker_kind", "")));
    b.status(dash(opening, " " + family + " | " + tier + " | " + kind), CYAN);
  };

  if (type == "worker_started") {
    b.status("Separate nesting worker PID " + num(pid) + " is running...", CYAN);
  } else if (type == "job_accepted") {
    route(payload, "Worker accepted job ");
  } else if (type == "preprocessing_started") {
    b.status("Worker: loading SVG and preparing exact geometry...", STATUS_WHITE);
  } else if (type == "preprocessing_progress") {
    // The ratio is limited to 0..1 before it becomes a percentage: 0.25 is shown as 25%, and 1.3
    // as 100%.
    const double ratio = _clamp_ratio(_real(get(payload, "progress_ratio", 0.0), "progress_ratio"));
    b.label(dash("Preparing geometry ", " " + fixed(ratio * 100.0, 0) + "%"));
  } else if (type == "preprocessing_finished") {
    const long long parts = whole_number(get(payload, "input_parts", 0), "input_parts");
    b.status("Worker geometry ready: " + num(parts) + " parts. Starting exact baseline placement...", STATUS_DONE);
    b.label(dash("Geometry ready ", " waiting for the first exact placement"));
  } else if (type == "job_route_refined") {
    route(mapping_of(get(payload, "final_route"), "final_route"), "Worker route confirmed ");
  } else if (type == "nesting_started") {
    b.status("Real nesting is running in worker PID " + num(pid) + "...", STATUS_WHITE);
    b.label(dash("Starting protected baseline ", " live placements will appear here"));
  } else if (type == "nesting_progress") {
    // The nested engine event runs on its own copy of the state and catches its own exception.
    // Changes to that copy do not come back into this Builder, which does no harm because no later
    // line of this branch reads them.
    Effect inner = engine_progress_effect(b.state, payload);
    for (Step& s : inner.steps) b.add(std::move(s));
    // Rethrown after the steps have been moved over, so the outer run records the error and the
    // partial steps are kept as well. Without this line the inner failure would be lost.
    if (inner.error) std::rethrow_exception(inner.error);
  } else if (type == "placement_snapshot") {
    // The payload is handed on whole and unread, so its contents are not checked at this point.
    b.add(step::ApplySnapshot{payload});
  } else if (type == "correctness_audit_started") {
    b.status("Worker: running exact overlap and outside-sheet validation...", STATUS_WHITE);
  } else if (type == "correctness_audit_finished") {
    // A payload that does not say `passed` counts as a failed validation, so success is shown on
    // an explicit truthy value alone.
    if (common::json_truthy(get(payload, "passed", false)))
      b.status(dash("Exact final validation passed ", " zero overlaps and zero outside parts."), STATUS_DONE);
    else
      b.status("Exact final validation failed.", STATUS_RED);
  } else if (type == "export_started") {
    b.status("Worker: exporting certified SVG sheets...", STATUS_WHITE);
  } else if (type == "worker_route_escalation_required") {
    b.status("Worker route escalation is required for this job.", STATUS_AMBER);
  }
}

// ---- engine progress: Quick Nest and baseline preparation ----

bool quick_and_preparation(Builder& b, const std::string& type, const json& p) {
  // The three engine tables share one convention: true means the type was recognised, even if it
  // added few steps, and false means nothing was queued and the next table may try.
  if (type == "quick_nest_started") {
    b.bar(1, 0);
    b.label(dash("Quick Nest ", " packing bounding boxes"));
    b.status(dash("Worker Quick Nest active ", " no genetic search or NFP calculation"), CYAN);
  } else if (type == "quick_nest_sheet_finished") {
    const long long sheet = whole_number(get(p, "sheet_number", 0), "sheet_number");
    const long long placed = whole_number(get(p, "placed_count", 0), "placed_count");
    const long long remaining = whole_number(get(p, "remaining_count", 0), "remaining_count");
    b.status("Worker Quick Nest sheet " + num(sheet) + ": " + num(placed) + " placed, " + num(remaining) + " remaining",
             CYAN);
  } else if (type == "quick_nest_finished") {
    // The bar is filled before the elapsed time is read, so it completes even if that value is
    // malformed. The in-process branch reads its values first.
    b.bar(1, 1);
    const double elapsed = _real(get(p, "elapsed_seconds", 0.0), "elapsed_seconds");
    b.label("Quick Nest complete in " + fixed(elapsed, 3) + "s");
    const long long placed = whole_number(get(p, "placed_count", 0), "placed_count");
    b.status("Worker Quick Nest complete: " + num(placed) + " placed", STATUS_DONE);
  } else if (type == "stage11a_baseline_started") {
    b.status("Worker: building protected Stage 11A baseline...", STATUS_WHITE);
  } else if (type == "sheet_search_started") {
    // Unlike the in-process table, this one does not look at the phase, so each such engine event
    // is reported as a baseline sheet.
    const long long sheet = whole_number(get(p, "sheet_number", 0), "sheet_number");
    const long long remaining = whole_number(get(p, "remaining_count", 0), "remaining_count");
    b.status(dash("Worker baseline sheet " + num(sheet) + " started ", " " + num(remaining) + " part(s) remaining"),
             STATUS_WHITE);
  } else if (type == "rotation_classification_started") {
    // The first key wins whenever it is present, whatever its value; the second is read just when
    // the first is absent. An error message names the first key in both cases.
    const json unique = p.contains("unique_outer_geometries") ? p.at("unique_outer_geometries")
                                                              : get(p, "unique_outer_rotation_groups", 0);
    const long long unique_count = whole_number(unique, "unique_outer_geometries");
    const long long total = whole_number(get(p, "total_parts", 0), "total_parts");
    b.status(dash("Worker: preparing repeated-geometry rotation classes ",
                  " " + num(unique_count) + " unique exterior group(s) for " + num(total) + " parts"),
             STATUS_WHITE);
    b.label(dash("Preparing shared rotation classes ", " individual parts remain lazy"));
  } else if (type == "rotation_classification_finished") {
    const long long rotated = whole_number(get(p, "unique_rotated_geometries", 0), "unique_rotated_geometries");
    b.status(dash("Worker rotation classes ready ",
                  " " + num(rotated) + " unique rotated exterior(s). Starting the first exact part."),
             STATUS_DONE);
    b.label(dash("Rotation classes ready ", " waiting for first exact placement"));
  } else if (type == "feature_preparation_started") {
    const long long comparisons = whole_number(get(p, "estimated_comparisons", 0), "estimated_comparisons");
    const long long holes = whole_number(get(p, "total_holes", 0), "total_holes");
    b.status(dash("Worker: preparing exact-hole/common-line rules ", " " + num(holes) + " confirmed hole(s)"),
             STATUS_WHITE);
    b.label(dash("Feature preparation started ", " up to " + _grouped(comparisons) + " cheap indexed checks"));
  } else if (type == "feature_preparation_progress") {
    const long long completed = whole_number(get(p, "completed_comparisons", 0), "completed_comparisons");
    // At least 1, because it is the divisor two lines down and a reported estimate of 0 must not
    // divide by zero.
    const long long total =
        std::max<long long>(1, whole_number(get(p, "estimated_comparisons", 1), "estimated_comparisons"));
    const double fallback = static_cast<double>(completed) / static_cast<double>(total);
    // A ratio sent by the engine takes precedence over the computed one. Without it, 30 of 120
    // checks gives 0.25 and the status shows 25%. The clamp covers counts that run past the
    // estimate.
    const double ratio = _clamp_ratio(_real(get(p, "progress_ratio", fallback), "progress_ratio"));
    b.status(dash("Worker feature preparation ",
                  " " + _grouped(completed) + "/" + _grouped(total) + " checks (" + fixed(ratio * 100.0, 0) + "%)"),
             CYAN);
    b.label("Exact-hole profiles are cached by outer geometry; cancellation remains responsive");
  } else if (type == "feature_preparation_finished") {
    const long long rules = whole_number(get(p, "rule_count", 0), "rule_count");
    b.status(dash("Worker feature preparation complete ", " " + num(rules) + " exact-hole dependency rule(s)"),
             STATUS_DONE);
    b.label("Starting protected baseline placement");
  } else if (type == "plan_started" || type == "part_started") {
    // Turns a value that json_truthy rejects into 0, so an empty index or total means "unknown"
    // instead of an error. A truthy value that is not a whole number still throws.
    const auto falsy_zero = [](const json& v) { return common::json_truthy(v) ? v : json(0); };
    const json index_value = p.contains("index") ? p.at("index") : get(p, "sequence_index", 0);
    const json total_value = p.contains("total") ? p.at("total") : get(p, "part_count", 0);
    const long long index = whole_number(falsy_zero(index_value), "index");
    const long long total = whole_number(falsy_zero(total_value), "total");
    std::string text = "Worker exact baseline placement started";
    // The part position is added when both numbers are known: 3 and 40 give "part 3/40", while a 0
    // for either leaves the plain sentence.
    if (index != 0 && total != 0) text += dash(" ", " part " + num(index) + "/" + num(total));
    b.status(text, STATUS_WHITE);
  } else if (type == "specialized_circle_batch_started") {
    const long long total = whole_number(get(p, "total_parts", 0), "total_parts");
    b.status(dash("Worker: certified repeated-circle packing active ", " " + num(total) + " simple circles"), CYAN);
    b.label(
        "Part-in-part/common-line requested but not applicable: simple circles have no usable holes or straight "
        "shared edges");
  } else if (type == "specialized_circle_batch_finished") {
    const long long placed = whole_number(get(p, "placed_count", 0), "placed_count");
    b.status(dash("Worker repeated-circle packing complete ", " " + num(placed) + " placed on the current sheet"),
             STATUS_DONE);
    b.label(dash("Certified hexagonal circle packing ", " " + num(placed) + " parts"));
  } else if (type == "dense_tail_deferred") {
    const long long placed = whole_number(get(p, "placed_count", 0), "placed_count");
    const long long deferred = whole_number(get(p, "deferred_count", 0), "deferred_count");
    b.status(dash("Worker sheet is saturated after " + num(placed) + " placements ",
                  " deferring " + num(deferred) + " part(s) to the next sheet"),
             STATUS_AMBER);
    b.label(dash("Dense tail deferred safely ", " opening the next sheet for " + num(deferred) + " part(s)"));
  } else {
    return false;
  }
  return true;
}

// ---- engine progress: baseline placement and industrial seeds ----

bool baseline_and_seeds(Builder& b, const std::string& type, const json& p) {
  const auto at_least = [](long long v, long long floor) { return std::max(v, floor); };
  if (type == "sheet_no_progress_rollover") {
    const long long placed = whole_number(get(p, "placed_count", 0), "placed_count");
    const long long deferred = whole_number(get(p, "deferred_count", 0), "deferred_count");
    const long long failed = whole_number(get(p, "unique_failed_profiles", 0), "unique_failed_profiles");
    const double stalled = _real(get(p, "stalled_seconds", 0.0), "stalled_seconds");
    const bool exact = common::json_truthy(get(p, "exact_profile_proof", false));
    // Chooses the explanation for the label: either the engine proved that the remaining profiles
    // cannot be placed, or its probe merely ended without progress. Missing proof counts as the
    // second.
    const char* reason =
        exact ? "duplicate geometry profiles proved unavailable" : "bounded no-progress probe completed";
    b.status(dash("Worker current sheet stopped progressing after " + num(placed) + " placements ",
                  " opening the next sheet"),
             STATUS_AMBER);
    b.label(std::string(reason) + ": " + num(failed) + " failed profile(s), " + fixed(stalled, 2) + "s stalled, " +
            num(deferred) + " deferred");
  } else if (type == "baseline_partial_placement") {
    const long long placed = whole_number(get(p, "placed_count", 0), "placed_count");
    // A missing or zero total becomes 1, so the texts never read "n/0".
    const long long total = at_least(whole_number(get(p, "total_parts", 1), "total_parts"), 1);
    // The engine's own remainder is used as it stands. Otherwise it is derived: 50 parts with 12
    // placed leaves 38, and a total smaller than the placed count leaves 0 instead of a negative
    // number.
    const long long remaining = p.contains("remaining_count") ? whole_number(p.at("remaining_count"), "remaining_count")
                                                              : at_least(total - placed, 0);
    b.status(dash("Worker baseline sheet 1 ", " live exact placement: " + num(placed) + "/" + num(total) + " placed, " +
                                                  num(remaining) + " remaining"),
             CYAN);
    b.label(dash("Live baseline placement ", " " + num(placed) + "/" + num(total) + " parts"));
  } else if (type == "sheet_search_finished") {
    const long long sheet = whole_number(get(p, "sheet_number", 0), "sheet_number");
    const long long placed = whole_number(get(p, "placed_count", 0), "placed_count");
    const long long remaining = whole_number(get(p, "remaining_count", 0), "remaining_count");
    b.status(dash("Worker sheet " + num(sheet) + " complete ",
                  " " + num(placed) + " placed, " + num(remaining) + " remaining"),
             STATUS_DONE);
  } else if (type == "stage11a_baseline_finished") {
    const long long sheets = whole_number(get(p, "sheet_count", 0), "sheet_count");
    b.status("Worker protected baseline complete: " + num(sheets) +
                 " sheet(s). Preparing the worker pool and next search phase...",
             STATUS_DONE);
  } else if (type == "stage5g_worker_pool_priming_started") {
    const long long workers = at_least(whole_number(get(p, "worker_count", 1), "worker_count"), 1);
    b.status("Starting " + num(workers) + " persistent exact worker(s) while the lattice candidate is checked...",
             CYAN);
  } else if (type == "industrial_seed_search_skipped") {
    b.bar(1, 1);
    b.label(dash("Industrial seeds skipped ", " starting genetic search"));
    b.status("Fast Genetic mode: protected baseline retained; 14-seed pre-search skipped", STATUS_DONE);
  } else if (type == "industrial_seed_search_started") {
    // At least 1, so the bar gets a positive maximum even for an event that reports no plans.
    const long long plans = at_least(whole_number(get(p, "plan_count", 1), "plan_count"), 1);
    const long long workers = at_least(whole_number(get(p, "worker_count", 1), "worker_count"), 1);
    b.bar(plans, 0);
    b.label(
        dash("Industrial exact seeds ", " 0/" + num(plans) + " plans on " + num(workers) + " persistent worker(s)"));
    b.status(dash("Evaluating " + num(plans) + " exact seed layout(s) ", " each completion is reported immediately"),
             STATUS_AMBER);
  } else if (type == "industrial_seed_progress" || type == "industrial_seed_plan_finished") {
    const long long plans = at_least(whole_number(get(p, "plan_count", 1), "plan_count"), 1);
    // Kept within 0..plans: with 14 plans, a reported 20 becomes 14 and a reported -1 becomes 0,
    // so the bar value cannot exceed its maximum.
    const long long completed =
        std::max<long long>(std::min(whole_number(get(p, "completed_count", 0), "completed_count"), plans), 0);
    // A finished plan updates the bar and label and stops here. The pending and waiting fields
    // belong to the periodic progress event and are not read for this one.
    if (type == "industrial_seed_plan_finished") {
      b.bar(plans, completed);
      b.label(dash("Industrial exact seeds ", " " + num(completed) + "/" + num(plans) + " complete"));
      return true;
    }
    const long long pending = at_least(whole_number(get(p, "pending_group_count", 0), "pending_group_count"), 0);
    double waiting = _real(get(p, "seconds_without_completion", 0.0), "seconds_without_completion");
    // Written as a "greater than" test so that NaN becomes 0 as well as negative values.
    waiting = waiting > 0.0 ? waiting : 0.0;
    b.bar(plans, completed);
    b.label(dash("Industrial exact seeds ",
                 " " + num(completed) + "/" + num(plans) + " plans, " + num(pending) + " plan(s) remaining"));
    // Below four seconds no status step is added, so the previous status is not replaced during
    // normal gaps between completions.
    if (waiting >= 4.0)
      b.status(dash("Industrial workers are inside exact nesting ",
                    " " + fixed(waiting, 0) + "s since the last completed seed"),
               STATUS_AMBER);
  } else if (type == "industrial_seed_search_finished") {
    const long long evaluated = at_least(whole_number(get(p, "evaluated_plan_count", 0), "evaluated_plan_count"), 0);
    const long long workers = at_least(whole_number(get(p, "worker_count", 1), "worker_count"), 1);
    b.status(num(evaluated) + " industrial seeds complete. Reusing the same " + num(workers) +
                 " warm worker(s) for genetic search...",
             STATUS_DONE);
  } else {
    return false;
  }
  return true;
}

// ---- engine progress: the global genetic search ----

bool global_search(Builder& b, const std::string& type, const json& p) {
  // Fills all three outputs with values of at least 1, which keeps (generation - 1) * population
  // from going negative. The population size falls back to the one in the settings when the event
  // leaves it out.
  const auto generation_values = [&](long long& generation, long long& count, long long& population) {
    generation = std::max<long long>(1, whole_number(get(p, "generation", 1), "generation"));
    count = std::max<long long>(1, whole_number(get(p, "generation_count", 1), "generation_count"));
    population = std::max<long long>(
        1, whole_number(get(p, "population_size", b.state.settings_population_size), "population_size"));
  };
  const auto done_in_generation = [&](long long population) {
    // Limited to 0..population, so a count that is too high cannot run into the plans of the next
    // generation.
    const long long c = whole_number(get(p, "completed_count", 0), "completed_count");
    return std::max<long long>(std::min(c, population), 0);
  };
  const auto gen_text = [](long long g, long long c) { return num(g) + "/" + num(c); };

  if (type == "global_search_started") {
    // Sets the counter directly, because raise_plans could not bring it back down from an earlier
    // search. The maximum is given to the bar here; the later events in this table send a value
    // without one.
    b.plans(0);
    b.bar(b.state.maximum_plan_count, 0);
    const long long population =
        whole_number(get(p, "population_size", b.state.settings_population_size), "population_size");
    b.label(dash("Global genetic search ready ", " " + num(population) + " plans per generation"));
    b.status(dash("Global genetic search started with the persistent warm worker pool ",
                  " no second cache export or process startup"),
             STATUS_DONE);
  } else if (type == "global_generation_started") {
    long long g = 0, c = 0, pop = 0;
    generation_values(g, c, pop);
    // Generations count from 1, so those before this one are taken as complete: generation 3 with
    // 20 plans each starts at (3 - 1) * 20 = 40.
    b.raise_plans((g - 1) * pop);
    b.label(dash("Generation " + gen_text(g, c) + " ", " 0/" + num(pop) + " plans"));
    // Checked because the count helpers throw on a null best, and at the start of a search there
    // may be none yet. The label and bar are enough in that case.
    if (b.state.live_best)
      b.status(dash("Worker generation " + gen_text(g, c) + " started ",
                    " current best " + num(placed_of(b.state.live_best, "live_best")) + " placed, " +
                        num(unplaced_of(b.state.live_best, "live_best")) + " unplaced"),
               STATUS_WHITE);
  } else if (type == "global_genome_finished") {
    long long g = 0, c = 0, pop = 0;
    generation_values(g, c, pop);
    const long long done = done_in_generation(pop);
    // Whole earlier generations plus the finished part of this one: generation 3, population 20
    // and 5 done gives 45. The total is computed afresh from the event, so a repeated event does
    // not count twice.
    b.raise_plans((g - 1) * pop + done);
    const bool cached = common::json_truthy(get(p, "cached", false));
    b.label(dash("Generation " + gen_text(g, c) + " ", " " + num(done) + "/" + num(pop) + " plans") +
            (cached ? dash(" ", " cache hit") : std::string()));
  } else if (type == "global_population_progress") {
    long long g = 0, c = 0, pop = 0;
    generation_values(g, c, pop);
    const long long done = done_in_generation(pop);
    const long long pending =
        std::max<long long>(0, whole_number(get(p, "pending_group_count", 0), "pending_group_count"));
    double waiting = _real(get(p, "seconds_without_completion", 0.0), "seconds_without_completion");
    waiting = waiting > 0.0 ? waiting : 0.0;
    // The same sum as for a finished genome, so both event types can arrive in any order without
    // the counter falling.
    b.raise_plans((g - 1) * pop + done);
    b.label(dash("Generation " + gen_text(g, c) + " ",
                 " " + num(done) + "/" + num(pop) + " plans, " + num(pending) + " worker group(s) active"));
    if (waiting >= 4.0)
      b.status(
          dash("Worker is still evaluating a detailed candidate ", " last completion " + fixed(waiting, 0) + "s ago"),
          STATUS_AMBER);
  } else if (type == "global_population_stalled") {
    b.status("A genetic candidate exceeded the no-progress limit; preserving the certified current best...",
             STATUS_AMBER);
  } else if (type == "global_best_improved") {
    // An event without a fitness repeats the last known one, or 0 if there has been none.
    const double fallback = b.state.last_fitness && *b.state.last_fitness != 0.0 ? *b.state.last_fitness : 0.0;
    const double fitness = _real(get(p, "fitness", fallback), "fitness");
    // The state copy and the step are set as a pair, here and for the generation below. Just
    // numbers are read from the payload, so this branch adds no LiveBest step, unlike the
    // in-process one.
    b.state.last_fitness = fitness;
    b.add(step::LastFitness{fitness});
    const long long generation = whole_number(get(p, "generation", 0), "generation");
    b.state.last_generation = generation;
    b.add(step::LastGeneration{generation});
    const long long sheets = whole_number(get(p, "sheet_count", 0), "sheet_count");
    b.status("Worker found a new global best: " + num(sheets) + " sheet(s), fitness " + fixed(fitness, 3), STATUS_DONE);
  } else if (type == "global_generation_finished") {
    const json summary_value = get(p, "summary");
    // An absent or empty summary is treated as an empty object, which gives generation 0 of 1. Any
    // other value that is not an object throws before the first step is queued.
    json summary = json::object();
    if (common::json_truthy(summary_value)) {
      if (!summary_value.is_object()) throw ProgressValueError("summary: not a mapping");
      summary = summary_value;
    }
    const long long g = whole_number(get(summary, "generation", 0), "generation");
    const long long c = std::max<long long>(1, whole_number(get(summary, "generation_count", 1), "generation_count"));
    b.state.last_generation = g;
    b.add(step::LastGeneration{g});
    // Taken from the settings, since this branch does not look for a population size in the event.
    const long long pop = std::max<long long>(1, b.state.settings_population_size);
    // The whole generation is counted now: generation 3 with 20 plans gives 60, the same total the
    // genome events reach with 20 done. For generation 0 the floor is 0, which cannot lower the
    // counter.
    b.raise_plans(g * pop);
    b.label(dash("Generation " + gen_text(g, c) + " complete ", " " + num(pop) + "/" + num(pop) + " plans"));
    if (b.state.live_best)
      b.status("Worker generation " + gen_text(g, c) + ": best " + num(sheets_of(b.state.live_best, "live_best")) +
                   " sheet(s), " + num(placed_of(b.state.live_best, "live_best")) + " placed, " +
                   num(unplaced_of(b.state.live_best, "live_best")) + " unplaced",
               STATUS_WHITE);
  } else if (type == "search_stopped_early") {
    const std::string reason = text_of(get(p, "reason", "early stop"));
    std::string message;
    // Two known reasons get a sentence of their own. Any other is shown as received, and a missing
    // one reads "early stop".
    if (reason == "one_sheet_optimum_plateau_reached")
      message = dash("One-sheet optimum plateau reached ", " finalizing the best valid nest");
    else if (reason == "population_stall_best_preserved")
      message = dash("Slow genetic straggler stopped ", " finalizing the certified current best");
    else
      message = "Worker search stopped: " + reason;
    b.status(message, STATUS_AMBER);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool step::LiveHistory::operator==(const LiveHistory& o) const {
  // Must come first, because the loop uses one index for both lists. The comparison depends on
  // order and looks at the generation and evaluation of each item.
  if (items.size() != o.items.size()) return false;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].generation != o.items[i].generation || items[i].evaluation != o.items[i].evaluation) return false;
  return true;
}

Effect local_event_effect(const RunState& state, const ProgressEvent& event) {
  // Tested before the mode and returned directly, so the terminal event finishes the worker
  // whatever state the viewer is in and whatever data the event carries.
  if (event.type() == "stage8c_worker_terminal") return Effect{{step::FinishWorker{}}, nullptr};
  // Both conditions are needed. In worker mode, an event without protocol_version still goes to
  // the in-process table, which is how events such as ui_search_failed can be shown there.
  if (state.worker_mode && event.data.is_object() && event.data.contains("protocol_version"))
    return protocol_event_effect(state, event.data);
  return run(state, [&](Builder& b) { local_table(b, event); });
}

Effect protocol_event_effect(const RunState& state, const json& event) {
  // Shared by local_event_effect and direct callers. The lambda captures by reference, which is
  // fine because run calls it before returning.
  return run(state, [&](Builder& b) { protocol_table(b, event); });
}

Effect engine_progress_effect(const RunState& state, const json& payload) {
  return run(state, [&](Builder& b) {
    // The engine's type is read from its own key, engine_event_type, because `type` names the
    // surrounding worker message.
    const std::string type = text_of(get(payload, "engine_event_type", ""));
    if (quick_and_preparation(b, type, payload)) return;
    if (baseline_and_seeds(b, type, payload)) return;
    // The last table's answer is ignored: a type that none of the three knows gives an empty
    // effect, not an error. The tables have no type in common, so their order does not change the
    // result.
    global_search(b, type, payload);
  });
}

// ---------------------------------------------------------------- conversions and texts

long long whole_number(const json& value, const char* key) {
  // The key is used just for the message, so a refused value can be traced to its field. Callers
  // rely on the throw to end the event; no default is put in place of a malformed value.
  const std::optional<long long> v = common::json_whole_number(value);
  if (!v) throw ProgressValueError(std::string(key) + ": not a whole number: " + common::json_text(value));
  return *v;
}

double _real(const json& value, const char* key) {
  const std::optional<double> v = common::json_real(value);
  if (!v) throw ProgressValueError(std::string(key) + ": not a number: " + common::json_text(value));
  return *v;
}

std::string text_of(const json& value) {
  // A string is returned as it stands, while other kinds go through json_text. Nothing is refused
  // here, so a number is accepted where a name is expected.
  return value.is_string() ? value.get<std::string>() : common::json_text(value);
}

std::string _grouped(long long value) {
  const std::string digits = std::to_string(value);
  // The sign is set aside so that it does not count as a digit: -1234 becomes -1,234.
  const size_t sign = (!digits.empty() && digits[0] == '-') ? 1 : 0;
  std::string out = digits.substr(0, sign);
  const size_t n = digits.size() - sign;
  for (size_t i = 0; i < n; ++i) {
    // A comma goes in wherever the digits left are a multiple of three. For 1234567 that is before
    // the 2, with six left, and before the 5, with three left. The test on `i` prevents a leading
    // comma in 123456.
    if (i != 0 && (n - i) % 3 == 0) out += ',';
    out += digits[sign + i];
  }
  return out;
}

double _clamp_ratio(double x) {
  // The comparison is false for NaN, so NaN comes out as 1 and cannot reach the texts. Otherwise
  // 1.7 gives 1 and -0.2 gives 0.
  const double upper = x < 1.0 ? x : 1.0;
  return upper > 0.0 ? upper : 0.0;
}

json mapping_of(const json& value, const char* key) {
  // A falsy value stands for "nothing sent" and becomes an empty object, so later lookups give
  // their fallbacks. A truthy value that is not an object is refused by the next line.
  if (!common::json_truthy(value)) return json::object();
  if (!value.is_object()) throw ProgressValueError(std::string(key) + ": not a mapping");
  return value;
}

}  // namespace movra::viewer
