// The event tables of the local run, without a window: each event's steps (texts, colours, bar values, field
// changes, model and view calls) from the window's state and the payload, and where a refused value ends them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewer/local_nesting_events.hpp"

using namespace movra::viewer;
using nlohmann::json;

namespace movra::viewer::step {
// Readable steps in failure messages.
void PrintTo(const Step& s, std::ostream* os) {
  // The printer lives in the step namespace because googletest finds PrintTo by argument-dependent
  // lookup: Step is a variant over the step types, and the namespaces of a template's arguments
  // are searched too. Moved into the anonymous namespace below, it would no longer be found that
  // way, and a failed comparison would fall back to googletest's own printing.
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branches must stay "if constexpr": the lambda is instantiated once per alternative,
        // and a plain if would have to compile v.colour for a Label as well. An alternative
        // without a branch ends in the last one, which wraps the value in a Step again to print
        // its index. That gives its place in the variant but none of its values, so two steps of
        // such a type that differ in content print alike.
        if constexpr (std::is_same_v<T, step::Status>)
          *os << "Status(" << v.text << ", " << v.colour << ")";
        else if constexpr (std::is_same_v<T, step::Label>)
          *os << "Label(" << v.text << ")";
        else if constexpr (std::is_same_v<T, step::Bar>)
          *os << "Bar(" << (v.maximum ? std::to_string(*v.maximum) : "-") << ", " << v.value << ")";
        else if constexpr (std::is_same_v<T, step::CompletedPlans>)
          *os << "CompletedPlans(" << v.value << ")";
        else if constexpr (std::is_same_v<T, step::LastFitness>)
          *os << "LastFitness(" << v.value << ")";
        else if constexpr (std::is_same_v<T, step::LastGeneration>)
          *os << "LastGeneration(" << v.value << ")";
        else
          *os << "step #" << Step(v).index();
      },
      s);
}
}  // namespace movra::viewer::step

namespace {

// The one-letter helpers return Step rather than the concrete type, so a braced list of them
// initialises a std::vector<Step> directly and mixes with the step types written out in full.
Step S(const std::string& text, const std::string& colour) { return step::Status{text, colour}; }
Step L(const std::string& text) { return step::Label{text}; }
// Sets both ends of the bar, as the rows do that begin or close a phase: B(14, 0) opens a run of
// 14 seed plans, B(1, 1) shows a full bar.
Step B(long long maximum, long long value) { return step::Bar{maximum, value}; }
// Leaves the maximum unset, which is a different step from one that repeats the current maximum.
// V(20) and B(60, 20) do not compare equal, so a row expecting V also checks that the event leaves
// the bar's range alone.
Step V(long long value) { return step::Bar{std::nullopt, value}; }
// Stands for a change of the plan counter. Rows without it assert that the counter is not written,
// because the step lists are compared whole and in order.
Step P(long long value) { return step::CompletedPlans{value}; }

// Colours are compared as exact text inside the Status step, so a change of letter case in a hex
// value fails the tables as surely as another colour. In the rows below, cyan goes with running
// work, green with completed stages, amber with waits and early ends, and red with failures.
const char* const cyan = "#35d7e8";
const char* const green = "#8cff66";
const char* const amber = "#ffcc66";
const char* const white = "#ffffff";
const char* const red = "#ff6666";

// An evaluation whose counts are all the tables read of it.
std::shared_ptr<LiveGenomeEvaluation> evaluation(int sheets, int placed, int unplaced) {
  // The first sheet gets all the placed parts and the later ones get empty lists, so evaluation(2,
  // 9, 1) is 9 parts on sheet 1, none on sheet 2 and 1 unplaced. The placed count in a text must
  // therefore be a sum over the sheets; reading the last sheet would give 0. With sheets at 0 the
  // placed argument has no effect.
  std::vector<DisplaySheetNestResult> list;
  for (int i = 0; i < sheets; ++i)
    list.push_back(DisplaySheetNestResult{i + 1, {}, nullptr, nullptr, ShapeList(i == 0 ? placed : 0), {}, 0.0});
  // The list is moved in and the result is built as a shared pointer to const, so an evaluation
  // shared by several events in a test cannot have its counts altered through this pointer.
  auto result = std::make_shared<const DisplayMultiSheetSearchResult>(
      DisplayMultiSheetSearchResult{nullptr, {}, std::move(list), ShapeList(unplaced), "", 0.0});
  auto e = std::make_shared<LiveGenomeEvaluation>();
  e->multi_sheet_result = result;
  return e;
}

// One row of a table: a payload and the exact effect expected from it. For a refused payload,
// steps holds what was emitted before the refusal, which may be nothing.
struct Case {
  // Goes into the failure trace. The rows share one loop, so without it a failed comparison would
  // not tell which payload was run.
  const char* what;
  // The nested braces in the tables become a JSON object because nlohmann::json reads a list whose
  // elements are pairs led by a string as an object. A payload with no keys has to be written
  // json::object(), as an empty pair of braces would give null.
  json payload;
  std::vector<Step> steps;
  // Defaults to false, so a row that leaves it out also asserts that no error is reported.
  bool fails = false;
};

// The numbers are kept small so that limits are easy to cross: 60 plans cap the bar, and 6 plans
// per generation put the start of generation 5 at 4 * 6 = 24. Several expected values below follow
// from these two, so changing either means recomputing the tables.
RunState base_state() {
  RunState s;
  s.maximum_plan_count = 60;
  s.settings_population_size = 6;
  s.output_directory = "/tmp/out";
  return s;
}

// Runs the rows through one event table. Steps are compared for failing rows too, because a
// refused value ends the list where it stands and does not take back the steps before it. The
// checks are EXPECT, not ASSERT, so one bad row does not hide those after it.
void expect_cases(const std::vector<Case>& cases, const std::function<Effect(const json&)>& run) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The error comes back inside the Effect instead of being thrown, which is what lets the
    // partial steps and the failure be checked together.
    const Effect e = run(c.payload);
    EXPECT_EQ(e.steps, c.steps);
    EXPECT_EQ(static_cast<bool>(e.error), c.fails);
    // The second half of the condition is needed: std::rethrow_exception on a null pointer is
    // undefined behaviour. If an expected error is missing, the comparison above has already
    // recorded it, and this block is skipped.
    if (c.fails && e.error) {
      EXPECT_THROW(std::rethrow_exception(e.error), std::exception);
    }
  }
}

// The default argument is evaluated anew at each call, so a test that passes no state gets a fresh
// base_state() and cannot be affected by an earlier row.
Effect engine(const json& payload, const RunState& state = base_state()) {
  return engine_progress_effect(state, payload);
}

}  // namespace

TEST(LocalNestingTexts, NumbersAndMappings) {
  // The values sit on both sides of a separator: 999 has none and 1000 has one. 100000 and -1234
  // catch a grouping that counts wrongly, since six digits must not give ",100,000" and the minus
  // sign must not be counted as a digit and become "-,1234" or the like.
  const std::pair<long long, const char*> grouped[] = {
      {0, "0"},          {999, "999"},        {1000, "1,000"},       {12345, "12,345"},
      {-1234, "-1,234"}, {100000, "100,000"}, {1234567, "1,234,567"}};
  for (auto [v, want] : grouped) EXPECT_EQ(_grouped(v), want);
  // NaN compares false with everything, so the result depends on how the clamp is written. It must
  // come out as 1.0, which the feature progress row with a "nan" ratio later shows as 100%.
  EXPECT_EQ(_clamp_ratio(std::nan("")), 1.0);
  // The sign bit is tested because -0.0 == 0.0 holds, so EXPECT_EQ would accept a negative zero.
  // Left in, the sign could reach a formatted text as "-0".
  EXPECT_FALSE(std::signbit(_clamp_ratio(-0.0)));
  EXPECT_EQ(_clamp_ratio(1.7), 1.0);
  EXPECT_EQ(_clamp_ratio(-0.3), 0.0);
  // Numbers are cut toward zero, not floored or rounded: 7.9 gives 7, and -7.9 gives -7 where a
  // floor would give -8.
  EXPECT_EQ(whole_number(json(7.9), "k"), 7);
  EXPECT_EQ(whole_number(json(-7.9), "k"), -7);
  // Text is accepted as a whole number with blanks around it, but a decimal point is refused:
  // "12.5" throws, although the JSON number 7.9 is merely cut. The tables rely on this difference,
  // with placed_count 7.9 shown as 7 and "7.5" ending the row.
  EXPECT_EQ(whole_number(json(" 12 "), "k"), 12);
  EXPECT_EQ(whole_number(json(true), "k"), 1);
  EXPECT_THROW(whole_number(json("12.5"), "k"), ProgressValueError);
  EXPECT_THROW(whole_number(json(nullptr), "k"), ProgressValueError);
  // Infinity has no whole value, and converting it to an integer type in C++ would be undefined
  // behaviour, so it has to be refused before the cast. The pid row with 1.5e300 covers the finite
  // case that is equally out of range.
  EXPECT_THROW(whole_number(json(std::numeric_limits<double>::infinity()), "k"), ProgressValueError);
  EXPECT_EQ(_real(json("2.5"), "k"), 2.5);
  EXPECT_THROW(_real(json::array(), "k"), ProgressValueError);
  EXPECT_EQ(text_of(json(5)), "5");
  // A null payload counts as an empty mapping, so rows with defaults still run. A number such as 3
  // is refused instead of being treated as empty.
  EXPECT_EQ(mapping_of(json(nullptr), "p"), json::object());
  EXPECT_EQ(mapping_of(json(""), "p"), json::object());
  EXPECT_THROW(mapping_of(json(3), "p"), ProgressValueError);
}

TEST(LocalProgressEvents, DispatchComesBeforeTheTable) {
  RunState s = base_state();
  // The terminal event is tried in both modes and must give the same single step, so it is
  // recognised before the split by worker mode. It also carries a protocol_version, which alone
  // must not send it to the protocol table.
  ProgressEvent terminal(json{{"type", "stage8c_worker_terminal"}, {"protocol_version", 1}});
  EXPECT_EQ(local_event_effect(s, terminal).steps, std::vector<Step>{step::FinishWorker{}});
  s.worker_mode = true;
  EXPECT_EQ(local_event_effect(s, terminal).steps, std::vector<Step>{step::FinishWorker{}});

  // In worker mode a protocol event goes to the protocol table; out of it, down the local table (no row).
  ProgressEvent started(json{{"type", "worker_started"}, {"protocol_version", 1}, {"worker_pid", 42}});
  EXPECT_EQ(local_event_effect(s, started).steps,
            std::vector<Step>{S("Separate nesting worker PID 42 is running...", cyan)});
  s.worker_mode = false;
  // Same event as above with worker mode off. Empty steps show that the mode, and not the
  // protocol_version key, selects the protocol table.
  EXPECT_TRUE(local_event_effect(s, started).steps.empty());
  // The counterpart: a type that has a local row still reaches it although protocol_version is
  // present. The three steps are the bar, the label and the status of that row.
  ProgressEvent quick(json{{"type", "quick_nest_started"}, {"protocol_version", 1}});
  EXPECT_EQ(local_event_effect(s, quick).steps.size(), 3u);

  // No type, whatever the phase; a sheet event outside the baseline phase.
  for (const json& d : {json{{"phase", "stage11a_baseline"}},
                        json{{"type", "sheet_search_started"}, {"sheet_number", 1}, {"remaining_count", 2}},
                        json{{"type", "sheet_search_finished"}, {"phase", "global"}, {"sheet_number", 1}}}) {
    const Effect e = local_event_effect(s, ProgressEvent(d));
    EXPECT_TRUE(e.steps.empty()) << d.dump();
    // Steps alone would not settle it, since a row refused at its first value also has none. An
    // ignored event is told apart by having no error.
    EXPECT_FALSE(e.error) << d.dump();
  }
}

TEST(LocalProgressEvents, EngineRowsOfTheInProcessRun) {
  RunState s = base_state();
  // A start other than zero shows that the genome row adds one to the window's own counter: 7
  // becomes 8 in the counter, the bar and the label, though the payload carries no count.
  s.completed_plans = 7;
  // Where a row reads its values decides what survives a refusal. In quick_nest_finished the count
  // "x" is refused before the bar step, so nothing is emitted; in global_best_improved the best
  // and the record update are already out when the fitness is missing. Some values are shown as
  // text without conversion: the baseline row prints "two" as sent. Seconds are rounded to three
  // places, so 12.3456 becomes 12.346.
  const std::vector<Case> cases = {
      {"quick nest started",
       {{"type", "quick_nest_started"}},
       {B(1, 0), L("Quick Nest — packing bounding boxes"),
        S("Quick Nest active — no genetic search, no NFP calculation", cyan)}},
      {"quick nest sheet without counts",
       {{"type", "quick_nest_sheet_finished"}},
       {S("Quick Nest sheet 0: 0 placed, 0 remaining", cyan)}},
      {"quick nest sheet cut toward zero",
       {{"type", "quick_nest_sheet_finished"}, {"sheet_number", 2}, {"placed_count", 7.9}, {"remaining_count", "3"}},
       {S("Quick Nest sheet 2: 7 placed, 3 remaining", cyan)}},
      {"quick nest finished without keys",
       {{"type", "quick_nest_finished"}},
       {B(1, 1), L("Quick Nest complete in 0.000s"), S("Quick Nest complete: 0 placed on 0 sheet(s)", green)}},
      {"quick nest finished",
       {{"type", "quick_nest_finished"}, {"elapsed_seconds", 12.3456}, {"placed_count", 5}, {"sheet_count", 2}},
       {B(1, 1), L("Quick Nest complete in 12.346s"), S("Quick Nest complete: 5 placed on 2 sheet(s)", green)}},
      {"quick nest finished, refused count", {{"type", "quick_nest_finished"}, {"placed_count", "x"}}, {}, true},
      {"baseline started",
       {{"type", "stage11a_baseline_started"}},
       {S("Building protected Stage 11A multi-sheet baseline...", white)}},
      {"baseline sheet started",
       {{"type", "sheet_search_started"}, {"phase", "stage11a_baseline"}, {"sheet_number", 3}, {"remaining_count", 9}},
       {S("Baseline Sheet 3 started — 9 part(s) remaining", white)}},
      {"baseline sheet started without its keys",
       {{"type", "sheet_search_started"}, {"phase", "stage11a_baseline"}, {"sheet_number", 3}},
       {},
       true},
      {"baseline sheet finished",
       {{"type", "sheet_search_finished"},
        {"phase", "stage11a_baseline"},
        {"sheet_number", 1},
        {"placed_count", 4},
        {"remaining_count", "two"}},
       {S("Baseline Sheet 1 complete — 4 placed, two remaining", green)}},
      {"baseline finished",
       {{"type", "stage11a_baseline_finished"}, {"sheet_count", 2}},
       {S("Protected baseline complete: 2 sheet(s). Starting global search...", green)}},
      {"genome finished", {{"type", "global_genome_finished"}}, {P(8), V(8), L("8 plans evaluated — generation 0")}},
      {"cancelled",
       {{"type", "ui_search_cancelled"}},
       {S("Global multi-sheet search cancelled.", amber), step::FinishControls{}}},
      {"failed without its error", {{"type", "ui_search_failed"}}, {}, true},
      {"best improved without its fitness",
       {{"type", "global_best_improved"}, {"sheet_count", 1}},
       {step::LiveBest{nullptr}, step::UpdateLiveRecords{}},
       true},
  };
  // Wraps the bare payload in an event with no evaluation, result or error attached. That is why
  // the improved row expects LiveBest{nullptr} and the failed row has no error to report and
  // itself fails.
  expect_cases(cases, [&](const json& d) { return local_event_effect(s, ProgressEvent(d)); });

  // The 61st plan of 60 leaves the bar full.
  s.completed_plans = 60;
  // The cap applies to the bar and not to the counter: 60 + 1 = 61 goes to the counter and the
  // label, while the bar takes the smaller of 61 and the 60 plans of base_state().
  EXPECT_EQ(local_event_effect(s, ProgressEvent(json{{"type", "global_genome_finished"}, {"generation", 11}})).steps,
            (std::vector<Step>{P(61), V(60), L("61 plans evaluated — generation 11")}));
}

TEST(LocalProgressEvents, RecordRowsReachTheModelAndTheViews) {
  RunState s = base_state();
  // The two evaluations differ in sheets, placed and unplaced counts (1, 1, 5 against 2, 9, 1), so
  // a text built from the wrong one is caught whichever number it shows.
  const auto previous = evaluation(1, 1, 5);
  s.live_best = previous;
  const auto best = evaluation(2, 9, 1);

  ProgressEvent improved(json{{"type", "global_best_improved"}, {"sheet_count", 2}, {"fitness", 1.23456}});
  // Evaluations travel beside the JSON as a member of the event. The payload supplies the fitness,
  // while the pointer set here is the one expected in LiveBest.
  improved.evaluation = best;
  EXPECT_EQ(local_event_effect(s, improved).steps,
            (std::vector<Step>{step::LiveBest{best}, step::UpdateLiveRecords{},
                               S("New global best: 2 sheet(s), fitness 1.235", green), step::RefreshViews{}}));

  ProgressEvent history(json{{"type", "multi_sheet_history_updated"}});
  history.records = std::vector<LiveHistoryItem>{LiveHistoryItem{3, best}};
  // The order is part of the contract: the model gets its new data first, then the records are
  // updated, and the views are refreshed last, so a refresh does not show the previous records.
  // The other record rows end with RefreshViews as well.
  EXPECT_EQ(local_event_effect(s, history).steps, (std::vector<Step>{step::LiveHistory{{LiveHistoryItem{3, best}}},
                                                                     step::UpdateLiveRecords{}, step::RefreshViews{}}));

  // Without a global best the current one stays; its counts name the generation.
  ProgressEvent generation(
      json{{"type", "global_generation_finished"}, {"summary", {{"generation", 2}, {"generation_count", 5}}}});
  // The state's best is sent again as a LiveBest step although it has not changed, and its counts
  // fill the text. Generation 2 of 5 comes from the nested summary object, not from the top level
  // of the payload.
  EXPECT_EQ(local_event_effect(s, generation).steps,
            (std::vector<Step>{step::LiveBest{previous}, step::UpdateLiveRecords{},
                               S("Global generation 2/5: best 1 sheet(s), 1 placed, 5 unplaced", white),
                               step::RefreshViews{}}));
  generation.global_best = best;
  // Index 2 is the status, after the best and the record update. std::get throws if another kind
  // of step stands there, so a change in the order fails this test instead of comparing the wrong
  // text.
  EXPECT_EQ(std::get<step::Status>(local_event_effect(s, generation).steps[2]).text,
            "Global generation 2/5: best 2 sheet(s), 9 placed, 1 unplaced");
  // A global best of none: the model is updated, then the counts cannot be read.
  generation.global_best = std::shared_ptr<LiveGenomeEvaluation>();
  // A null pointer assigned to global_best is not the same as leaving the member unset. Unset
  // keeps the state's best, as in the first check; a null replaces it, so LiveBest{nullptr} is
  // emitted and the row then ends in an error, without its status and refresh.
  const Effect none = local_event_effect(s, generation);
  EXPECT_EQ(none.steps, (std::vector<Step>{step::LiveBest{nullptr}, step::UpdateLiveRecords{}}));
  EXPECT_TRUE(none.error);

  auto result = std::make_shared<LiveSearchResult>();
  result->best = best;
  ProgressEvent ready(json{{"type", "quick_nest_result_ready"}});
  ready.result = result;
  // Here the best is taken from the attached result rather than from the event's evaluation, which
  // is not set. The 9 in the text is counted from that best, since the payload has no counts.
  EXPECT_EQ(
      local_event_effect(s, ready).steps,
      (std::vector<Step>{step::LiveBest{best}, step::SetSearchResult{result},
                         S("Quick Nest layout ready — 9 placed. Writing SVG files...", green), step::RefreshViews{}}));
}

TEST(LocalProgressEvents, TheEndsOfAnInProcessRun) {
  RunState s = base_state();
  auto result = std::make_shared<LiveSearchResult>();
  result->best = evaluation(2, 9, 1);
  // 240 exceeds the 60 plans of the state, and the completion label must still show 240: the final
  // figure comes from the result, not from the window's counter or its cap.
  result->evaluated_plan_count = 240;
  auto bundle = std::make_shared<const WorkerExportBundle>(WorkerExportBundle{"/tmp/out", {}, std::nullopt});

  ProgressEvent complete(json{{"type", "ui_search_complete"}});
  complete.result = result;
  const std::string counts = "9 placed, 1 unplaced, 2 sheets, 0 hole common-line fit(s), 0 shared part edge(s)";
  // No bundle is attached yet, so ExportBundle{nullptr} is expected as a step of its own rather
  // than being left out; the window is told that there is none. The bar is closed with a maximum
  // of 1, which drops the plan scale used during the search.
  EXPECT_EQ(local_event_effect(s, complete).steps,
            (std::vector<Step>{step::FinalResult{result}, step::ExportBundle{nullptr}, step::LiveBest{result->best},
                               step::SetSearchResult{result}, B(1, 1), L("240 plans evaluated — complete"),
                               S("Genetic nesting complete: " + counts, green), step::FinishControls{},
                               step::RefreshViews{}}));
  // With a bundle and report paths attached, two suffixes join the text: the folder and a note
  // that the report was saved. The report's file names do not appear.
  complete.bundle = bundle;
  complete.report_paths = std::make_pair(std::filesystem::path("a.txt"), std::filesystem::path("a.json"));
  // Changes the title of the final text from "Genetic nesting complete" to "Quick Nest complete";
  // the counts that follow are built in the same way for both.
  s.settings_quick_nest = true;
  // The status is the seventh step, after the result, bundle, best, search result, bar and label.
  // Inserting a step before it means moving this index.
  EXPECT_EQ(std::get<step::Status>(local_event_effect(s, complete).steps[6]).text,
            "Quick Nest complete: " + counts + " — saved /tmp/out — performance report saved");

  ProgressEvent failed(json{{"type", "ui_search_failed"}});
  failed.error = std::make_exception_ptr(ClientOnlyLocalNestingDisabled(LOCAL_NESTING_REFUSAL));
  // The exception's message is used twice: behind "Search failed: " in the status, and unchanged
  // in the error box. The controls are finished before the box step.
  EXPECT_EQ(local_event_effect(s, failed).steps,
            (std::vector<Step>{S(std::string("Search failed: ") + LOCAL_NESTING_REFUSAL, red), step::FinishControls{},
                               step::ErrorBox{"Multi-sheet search failed", LOCAL_NESTING_REFUSAL}}));
}

TEST(WorkerProtocolEvents, EnvelopeAndRows) {
  RunState s = base_state();
  s.worker_mode = true;
  // The worker's pid and payload are checked before the type is looked at, so a bad pid fails even
  // with no type, while an unknown type with a good envelope is ignored. Underscores become blanks
  // in the family and worker kind but not in the tier, so "tier_2" stays. Percentages are clamped
  // and then rounded with ties to even: 0.456 gives 46, and 0.125 is exactly 12.5 and gives 12.
  // nesting_progress hands its payload on to the engine table.
  const std::vector<Case> cases = {
      {"started without a pid", {{"type", "worker_started"}}, {S("Separate nesting worker PID 0 is running...", cyan)}},
      {"accepted",
       {{"type", "job_accepted"},
        {"payload",
         {{"workload_family", "dense_small_parts"},
          {"size_tier", "tier_2"},
          {"recommended_worker_kind", "exact_cpu"}}}},
       {S("Worker accepted job — dense small parts | tier_2 | exact cpu", cyan)}},
      {"accepted without values", {{"type", "job_accepted"}}, {S("Worker accepted job —  |  | ", cyan)}},
      {"route refined",
       {{"type", "job_route_refined"}, {"payload", {{"final_route", {{"workload_family", "a_b"}}}}}},
       {S("Worker route confirmed — a b |  | ", cyan)}},
      {"preprocessing started",
       {{"type", "preprocessing_started"}},
       {S("Worker: loading SVG and preparing exact geometry...", white)}},
      {"ratio above one",
       {{"type", "preprocessing_progress"}, {"payload", {{"progress_ratio", 1.7}}}},
       {L("Preparing geometry — 100%")}},
      {"ratio below zero",
       {{"type", "preprocessing_progress"}, {"payload", {{"progress_ratio", -0.2}}}},
       {L("Preparing geometry — 0%")}},
      {"ratio rounds",
       {{"type", "preprocessing_progress"}, {"payload", {{"progress_ratio", 0.456}}}},
       {L("Preparing geometry — 46%")}},
      {"ratio tie to even",
       {{"type", "preprocessing_progress"}, {"payload", {{"progress_ratio", 0.125}}}},
       {L("Preparing geometry — 12%")}},
      {"no ratio", {{"type", "preprocessing_progress"}}, {L("Preparing geometry — 0%")}},
      {"ratio refused", {{"type", "preprocessing_progress"}, {"payload", {{"progress_ratio", "x"}}}}, {}, true},
      {"geometry ready",
       {{"type", "preprocessing_finished"}},
       {S("Worker geometry ready: 0 parts. Starting exact baseline placement...", green),
        L("Geometry ready — waiting for the first exact placement")}},
      {"nesting started",
       {{"type", "nesting_started"}, {"worker_pid", "77"}},
       {S("Real nesting is running in worker PID 77...", white),
        L("Starting protected baseline — live placements will appear here")}},
      {"audit started",
       {{"type", "correctness_audit_started"}},
       {S("Worker: running exact overlap and outside-sheet validation...", white)}},
      {"audit passed",
       {{"type", "correctness_audit_finished"}, {"payload", {{"passed", true}}}},
       {S("Exact final validation passed — zero overlaps and zero outside parts.", green)}},
      {"audit without passed", {{"type", "correctness_audit_finished"}}, {S("Exact final validation failed.", red)}},
      {"audit passed empty",
       {{"type", "correctness_audit_finished"}, {"payload", {{"passed", ""}}}},
       {S("Exact final validation failed.", red)}},
      {"export", {{"type", "export_started"}}, {S("Worker: exporting certified SVG sheets...", white)}},
      {"escalation",
       {{"type", "worker_route_escalation_required"}},
       {S("Worker route escalation is required for this job.", amber)}},
      {"snapshot",
       {{"type", "placement_snapshot"}, {"payload", {{"snapshot_file", "/tmp/s.json"}}}},
       {step::ApplySnapshot{{{"snapshot_file", "/tmp/s.json"}}}}},
      {"engine progress",
       {{"type", "nesting_progress"}, {"payload", {{"engine_event_type", "global_population_stalled"}}}},
       {S("A genetic candidate exceeded the no-progress limit; preserving the certified current best...", amber)}},
      {"unknown type", {{"type", "something_else"}}, {}},
      {"no type, pid still read", {{"worker_pid", "abc"}}, {}, true},
      {"pid refused before a row", {{"type", "export_started"}, {"worker_pid", 1.5e300}}, {}, true},
      {"payload not a mapping", {{"type", "export_started"}, {"payload", 3}}, {}, true},
  };
  // The whole JSON goes straight to the protocol table, without the dispatch by mode, so these
  // rows test the envelope and not the way an event gets there.
  expect_cases(cases, [&](const json& d) { return protocol_event_effect(s, d); });
}

TEST(EngineProgressEvents, DispatchAndQuickNest) {
  // Type names match exactly, including letter case, and a type without a row is ignored without
  // an error. In quick_nest_finished the bar is filled before elapsed_seconds is read, so "soon"
  // leaves B(1, 1) behind; the in-process row with a refused count has no such remainder.
  const std::vector<Case> cases = {
      {"no type", json::object(), {}},
      {"empty type", {{"engine_event_type", ""}}, {}},
      {"other letter case", {{"engine_event_type", "Quick_Nest_Started"}}, {}},
      {"a number", {{"engine_event_type", 5}}, {}},
      {"quick started",
       {{"engine_event_type", "quick_nest_started"}},
       {B(1, 0), L("Quick Nest — packing bounding boxes"),
        S("Worker Quick Nest active — no genetic search or NFP calculation", cyan)}},
      {"quick sheet without keys",
       {{"engine_event_type", "quick_nest_sheet_finished"}},
       {S("Worker Quick Nest sheet 0: 0 placed, 0 remaining", cyan)}},
      {"quick sheet counts",
       {{"engine_event_type", "quick_nest_sheet_finished"}, {"placed_count", 7.9}, {"remaining_count", "12"}},
       {S("Worker Quick Nest sheet 0: 7 placed, 12 remaining", cyan)}},
      {"quick sheet text with a point",
       {{"engine_event_type", "quick_nest_sheet_finished"}, {"placed_count", "7.5"}},
       {},
       true},
      {"quick finished",
       {{"engine_event_type", "quick_nest_finished"}, {"elapsed_seconds", 2}},
       {B(1, 1), L("Quick Nest complete in 2.000s"), S("Worker Quick Nest complete: 0 placed", green)}},
      {"quick finished not numeric",
       {{"engine_event_type", "quick_nest_finished"}, {"elapsed_seconds", "soon"}},
       {B(1, 1)},
       true},
  };
  expect_cases(cases, [](const json& p) { return engine(p); });
}

TEST(EngineProgressEvents, BaselinePreparation) {
  const std::string ready = "Worker rotation classes ready — ";
  // With two possible keys, presence decides and not usefulness: index null beats sequence_index
  // 4, and the text drops its part numbers. In the feature rows the total is raised to at least 1,
  // so -4 gives "5/1" and there is no division by zero. Without progress_ratio the percentage
  // comes from the counts, 12345 / 100000 giving 12 and 250 / 200 held at 100; a sent ratio wins,
  // so 0.125 shows 12 although 5/1 would show 100.
  const std::vector<Case> cases = {
      {"baseline",
       {{"engine_event_type", "stage11a_baseline_started"}},
       {S("Worker: building protected Stage 11A baseline...", white)}},
      {"sheet started",
       {{"engine_event_type", "sheet_search_started"}, {"sheet_number", 2}, {"remaining_count", 5}},
       {S("Worker baseline sheet 2 started — 5 part(s) remaining", white)}},
      {"rotation classes, first key wins",
       {{"engine_event_type", "rotation_classification_started"},
        {"unique_outer_geometries", 5},
        {"unique_outer_rotation_groups", 9},
        {"total_parts", 40}},
       {S("Worker: preparing repeated-geometry rotation classes — 5 unique exterior group(s) for 40 parts", white),
        L("Preparing shared rotation classes — individual parts remain lazy")}},
      {"rotation classes, second key",
       {{"engine_event_type", "rotation_classification_started"}, {"unique_outer_rotation_groups", 9}},
       {S("Worker: preparing repeated-geometry rotation classes — 9 unique exterior group(s) for 0 parts", white),
        L("Preparing shared rotation classes — individual parts remain lazy")}},
      {"rotation classes ready",
       {{"engine_event_type", "rotation_classification_finished"}, {"unique_rotated_geometries", 3}},
       {S(ready + "3 unique rotated exterior(s). Starting the first exact part.", green),
        L("Rotation classes ready — waiting for first exact placement")}},
      {"features started, grouped",
       {{"engine_event_type", "feature_preparation_started"}, {"estimated_comparisons", 1234567}, {"total_holes", 8}},
       {S("Worker: preparing exact-hole/common-line rules — 8 confirmed hole(s)", white),
        L("Feature preparation started — up to 1,234,567 cheap indexed checks")}},
      {"features started, empty",
       {{"engine_event_type", "feature_preparation_started"}},
       {S("Worker: preparing exact-hole/common-line rules — 0 confirmed hole(s)", white),
        L("Feature preparation started — up to 0 cheap indexed checks")}},
      {"features progress, empty",
       {{"engine_event_type", "feature_preparation_progress"}},
       {S("Worker feature preparation — 0/1 checks (0%)", cyan),
        L("Exact-hole profiles are cached by outer geometry; cancellation remains responsive")}},
      {"features progress from counts",
       {{"engine_event_type", "feature_preparation_progress"},
        {"completed_comparisons", 12345},
        {"estimated_comparisons", 100000}},
       {S("Worker feature preparation — 12,345/100,000 checks (12%)", cyan),
        L("Exact-hole profiles are cached by outer geometry; cancellation remains responsive")}},
      {"features progress past the total",
       {{"engine_event_type", "feature_preparation_progress"},
        {"completed_comparisons", 250},
        {"estimated_comparisons", 200}},
       {S("Worker feature preparation — 250/200 checks (100%)", cyan),
        L("Exact-hole profiles are cached by outer geometry; cancellation remains responsive")}},
      {"features progress, total below one, the ratio wins",
       {{"engine_event_type", "feature_preparation_progress"},
        {"completed_comparisons", 5},
        {"estimated_comparisons", -4},
        {"progress_ratio", 0.125}},
       {S("Worker feature preparation — 5/1 checks (12%)", cyan),
        L("Exact-hole profiles are cached by outer geometry; cancellation remains responsive")}},
      {"features progress, NaN ratio",
       {{"engine_event_type", "feature_preparation_progress"}, {"progress_ratio", "nan"}},
       {S("Worker feature preparation — 0/1 checks (100%)", cyan),
        L("Exact-hole profiles are cached by outer geometry; cancellation remains responsive")}},
      {"features finished",
       {{"engine_event_type", "feature_preparation_finished"}, {"rule_count", 4}},
       {S("Worker feature preparation complete — 4 exact-hole dependency rule(s)", green),
        L("Starting protected baseline placement")}},
      {"plan started",
       {{"engine_event_type", "plan_started"}, {"index", 3}, {"total", 10}},
       {S("Worker exact baseline placement started — part 3/10", white)}},
      {"part started, second keys",
       {{"engine_event_type", "part_started"}, {"sequence_index", 2}, {"part_count", 4}},
       {S("Worker exact baseline placement started — part 2/4", white)}},
      {"plan started, a present null wins",
       {{"engine_event_type", "plan_started"}, {"index", nullptr}, {"sequence_index", 4}, {"total", 10}},
       {S("Worker exact baseline placement started", white)}},
      {"plan started, no total",
       {{"engine_event_type", "plan_started"}, {"index", 3}},
       {S("Worker exact baseline placement started", white)}},
      {"circles started",
       {{"engine_event_type", "specialized_circle_batch_started"}, {"total_parts", 30}},
       {S("Worker: certified repeated-circle packing active — 30 simple circles", cyan),
        L("Part-in-part/common-line requested but not applicable: simple circles have no usable holes or straight "
          "shared edges")}},
      {"circles finished",
       {{"engine_event_type", "specialized_circle_batch_finished"}, {"placed_count", 28}},
       {S("Worker repeated-circle packing complete — 28 placed on the current sheet", green),
        L("Certified hexagonal circle packing — 28 parts")}},
      {"dense tail",
       {{"engine_event_type", "dense_tail_deferred"}, {"placed_count", 50}, {"deferred_count", 6}},
       {S("Worker sheet is saturated after 50 placements — deferring 6 part(s) to the next sheet", amber),
        L("Dense tail deferred safely — opening the next sheet for 6 part(s)")}},
      {"a count as text with a point",
       {{"engine_event_type", "dense_tail_deferred"}, {"placed_count", 1}, {"deferred_count", "12.5"}},
       {},
       true},
      {"a null count", {{"engine_event_type", "sheet_search_started"}, {"sheet_number", nullptr}}, {}, true},
  };
  expect_cases(cases, [](const json& p) { return engine(p); });
}

TEST(EngineProgressEvents, BaselinePlacementAndIndustrialSeeds) {
  const std::string seeds = "Industrial exact seeds — ";
  // Plan and worker counts are raised to at least 1, and completed seeds are held between 0 and
  // the plans: 20 of 14 becomes 14, -3 becomes 0. Remaining counts are shown as sent, even -3. The
  // waiting status starts at exactly 4 seconds, so 3.99 gives none. Its seconds round half to
  // even: 4.5 shows 4 and 5.5 shows 6.
  const std::vector<Case> cases = {
      {"rollover",
       {{"engine_event_type", "sheet_no_progress_rollover"},
        {"placed_count", 12},
        {"deferred_count", 3},
        {"unique_failed_profiles", 2},
        {"stalled_seconds", 2.5}},
       {S("Worker current sheet stopped progressing after 12 placements — opening the next sheet", amber),
        L("bounded no-progress probe completed: 2 failed profile(s), 2.50s stalled, 3 deferred")}},
      {"rollover with proof",
       {{"engine_event_type", "sheet_no_progress_rollover"}, {"exact_profile_proof", 1}},
       {S("Worker current sheet stopped progressing after 0 placements — opening the next sheet", amber),
        L("duplicate geometry profiles proved unavailable: 0 failed profile(s), 0.00s stalled, 0 deferred")}},
      {"partial placement, only placed",
       {{"engine_event_type", "baseline_partial_placement"}, {"placed_count", 5}},
       {S("Worker baseline sheet 1 — live exact placement: 5/1 placed, 0 remaining", cyan),
        L("Live baseline placement — 5/1 parts")}},
      {"partial placement, remaining as sent",
       {{"engine_event_type", "baseline_partial_placement"},
        {"placed_count", 2},
        {"total_parts", -4},
        {"remaining_count", -3}},
       {S("Worker baseline sheet 1 — live exact placement: 2/1 placed, -3 remaining", cyan),
        L("Live baseline placement — 2/1 parts")}},
      {"partial placement, null placed",
       {{"engine_event_type", "baseline_partial_placement"}, {"placed_count", nullptr}},
       {},
       true},
      {"sheet finished",
       {{"engine_event_type", "sheet_search_finished"},
        {"sheet_number", 2},
        {"placed_count", 8},
        {"remaining_count", -1}},
       {S("Worker sheet 2 complete — 8 placed, -1 remaining", green)}},
      {"baseline finished",
       {{"engine_event_type", "stage11a_baseline_finished"}, {"sheet_count", 3}},
       {S("Worker protected baseline complete: 3 sheet(s). Preparing the worker pool and next search phase...",
          green)}},
      {"pool priming, workers at least one",
       {{"engine_event_type", "stage5g_worker_pool_priming_started"}, {"worker_count", 0}},
       {S("Starting 1 persistent exact worker(s) while the lattice candidate is checked...", cyan)}},
      {"seeds skipped",
       {{"engine_event_type", "industrial_seed_search_skipped"}, {"plan_count", 99}},
       {B(1, 1), L("Industrial seeds skipped — starting genetic search"),
        S("Fast Genetic mode: protected baseline retained; 14-seed pre-search skipped", green)}},
      {"seeds started",
       {{"engine_event_type", "industrial_seed_search_started"}, {"plan_count", 14}, {"worker_count", 4}},
       {B(14, 0), L(seeds + "0/14 plans on 4 persistent worker(s)"),
        S("Evaluating 14 exact seed layout(s) — each completion is reported immediately", amber)}},
      {"seeds started, no plans",
       {{"engine_event_type", "industrial_seed_search_started"}, {"plan_count", -2}},
       {B(1, 0), L(seeds + "0/1 plans on 1 persistent worker(s)"),
        S("Evaluating 1 exact seed layout(s) — each completion is reported immediately", amber)}},
      {"seed progress past the plans, below the wait",
       {{"engine_event_type", "industrial_seed_progress"},
        {"plan_count", 14},
        {"completed_count", 20},
        {"pending_group_count", 2},
        {"seconds_without_completion", 3.99}},
       {B(14, 14), L(seeds + "14/14 plans, 2 plan(s) remaining")}},
      {"seed progress at the wait",
       {{"engine_event_type", "industrial_seed_progress"},
        {"plan_count", 14},
        {"completed_count", -3},
        {"seconds_without_completion", 4.0}},
       {B(14, 0), L(seeds + "0/14 plans, 0 plan(s) remaining"),
        S("Industrial workers are inside exact nesting — 4s since the last completed seed", amber)}},
      {"seed progress, half to even",
       {{"engine_event_type", "industrial_seed_progress"}, {"seconds_without_completion", 5.5}},
       {B(1, 0), L(seeds + "0/1 plans, 0 plan(s) remaining"),
        S("Industrial workers are inside exact nesting — 6s since the last completed seed", amber)}},
      {"seed progress, 4.5 shows 4",
       {{"engine_event_type", "industrial_seed_progress"}, {"seconds_without_completion", 4.5}},
       {B(1, 0), L(seeds + "0/1 plans, 0 plan(s) remaining"),
        S("Industrial workers are inside exact nesting — 4s since the last completed seed", amber)}},
      {"seed plan finished",
       {{"engine_event_type", "industrial_seed_plan_finished"}, {"plan_count", 14}, {"completed_count", 3}},
       {B(14, 3), L(seeds + "3/14 complete")}},
      {"seeds finished",
       {{"engine_event_type", "industrial_seed_search_finished"}, {"evaluated_plan_count", -5}, {"worker_count", 3}},
       {S("0 industrial seeds complete. Reusing the same 3 warm worker(s) for genetic search...", green)}},
  };
  expect_cases(cases, [](const json& p) { return engine(p); });
}

TEST(EngineProgressEvents, GlobalSearchPlanFloorsAndTexts) {
  RunState s = base_state();  // 60 plans at most, 6 per generation in the settings
  // 20 lies between two generation starts, 3 * 6 = 18 for the fourth and 4 * 6 = 24 for the fifth,
  // so the rows can fall on either side of the counter with small inputs.
  s.completed_plans = 20;
  const std::string gen = "Generation ";
  // The plans known to be done are (generation - 1) * population + completed, and the counter
  // moves only upward to that. Generation 4 with 3 done gives 18 + 3 = 21, so P(21) is emitted;
  // with 2 done it gives 20, no gain, and just the bar is set. Completed is first held to the
  // population: 99 becomes 6, and generation 2 gives 12, below 20. Generation 12 gives 66, with
  // the bar capped at 60. A new search is the exception and resets the counter to 0.
  const std::vector<Case> cases = {
      {"search started, zero population",
       {{"engine_event_type", "global_search_started"}, {"population_size", 0}},
       {P(0), B(60, 0), L("Global genetic search ready — 0 plans per generation"),
        S("Global genetic search started with the persistent warm worker pool — no second cache export or process "
          "startup",
          green)}},
      {"search started, refused population",
       {{"engine_event_type", "global_search_started"}, {"population_size", "many"}},
       {P(0), B(60, 0)},
       true},
      {"generation started at zero counts as one, below the counter",
       {{"engine_event_type", "global_generation_started"}, {"generation", 0}},
       {V(20), L(gen + "1/1 — 0/6 plans")}},
      {"generation started raises",
       {{"engine_event_type", "global_generation_started"},
        {"generation", 5},
        {"generation_count", 10},
        {"population_size", 8}},
       {P(32), V(32), L(gen + "5/10 — 0/8 plans")}},
      {"genome finished, cache hit",
       {{"engine_event_type", "global_genome_finished"},
        {"generation", 4},
        {"generation_count", 10},
        {"completed_count", 3},
        {"cached", true}},
       {P(21), V(21), L(gen + "4/10 — 3/6 plans — cache hit")}},
      {"genome finished, count bounded",
       {{"engine_event_type", "global_genome_finished"}, {"generation", 2}, {"completed_count", 99}},
       {V(20), L(gen + "2/1 — 6/6 plans")}},
      {"genome finished past the maximum",
       {{"engine_event_type", "global_genome_finished"}, {"generation", 12}, {"completed_count", -4}},
       {P(66), V(60), L(gen + "12/1 — 0/6 plans")}},
      {"population progress below the wait",
       {{"engine_event_type", "global_population_progress"},
        {"generation", 4},
        {"completed_count", 2},
        {"pending_group_count", -1},
        {"seconds_without_completion", 3.99}},
       {V(20), L(gen + "4/1 — 2/6 plans, 0 worker group(s) active")}},
      {"population progress waiting",
       {{"engine_event_type", "global_population_progress"},
        {"generation", 4},
        {"completed_count", 5},
        {"pending_group_count", 2},
        {"seconds_without_completion", 12.5}},
       {P(23), V(23), L(gen + "4/1 — 5/6 plans, 2 worker group(s) active"),
        S("Worker is still evaluating a detailed candidate — last completion 12s ago", amber)}},
      {"population progress 12.6",
       {{"engine_event_type", "global_population_progress"}, {"seconds_without_completion", 12.6}},
       {V(20), L(gen + "1/1 — 0/6 plans, 0 worker group(s) active"),
        S("Worker is still evaluating a detailed candidate — last completion 13s ago", amber)}},
      {"stalled",
       {{"engine_event_type", "global_population_stalled"}},
       {S("A genetic candidate exceeded the no-progress limit; preserving the certified current best...", amber)}},
      {"best improved",
       {{"engine_event_type", "global_best_improved"}, {"fitness", 1.23456}, {"generation", 3}, {"sheet_count", 2}},
       {step::LastFitness{1.23456}, step::LastGeneration{3},
        S("Worker found a new global best: 2 sheet(s), fitness 1.235", green)}},
      {"best improved, nothing before",
       {{"engine_event_type", "global_best_improved"}},
       {step::LastFitness{0.0}, step::LastGeneration{0},
        S("Worker found a new global best: 0 sheet(s), fitness 0.000", green)}},
      {"best improved, refused sheet count keeps the fields",
       {{"engine_event_type", "global_best_improved"}, {"fitness", 2}, {"sheet_count", "two"}},
       {step::LastFitness{2.0}, step::LastGeneration{0}},
       true},
      {"generation finished without summary",
       {{"engine_event_type", "global_generation_finished"}},
       {step::LastGeneration{0}, V(20), L(gen + "0/1 complete — 6/6 plans")}},
      {"generation finished raises, payload population ignored",
       {{"engine_event_type", "global_generation_finished"},
        {"population_size", 100},
        {"summary", {{"generation", 4}, {"generation_count", 10}}}},
       {step::LastGeneration{4}, P(24), V(24), L(gen + "4/10 complete — 6/6 plans")}},
      {"generation finished, summary not a mapping",
       {{"engine_event_type", "global_generation_finished"}, {"summary", "x"}},
       {},
       true},
      {"stopped without reason",
       {{"engine_event_type", "search_stopped_early"}},
       {S("Worker search stopped: early stop", amber)}},
      {"plateau",
       {{"engine_event_type", "search_stopped_early"}, {"reason", "one_sheet_optimum_plateau_reached"}},
       {S("One-sheet optimum plateau reached — finalizing the best valid nest", amber)}},
      {"straggler",
       {{"engine_event_type", "search_stopped_early"}, {"reason", "population_stall_best_preserved"}},
       {S("Slow genetic straggler stopped — finalizing the certified current best", amber)}},
      {"other letter case",
       {{"engine_event_type", "search_stopped_early"}, {"reason", "Population_Stall_Best_Preserved"}},
       {S("Worker search stopped: Population_Stall_Best_Preserved", amber)}},
  };
  // The state is the same for each row: steps describe changes but do not apply them here, so the
  // row after P(32) still starts from 20. Rows can be added or reordered without recomputing their
  // neighbours.
  expect_cases(cases, [&](const json& p) { return engine(p, s); });

  // An earlier fitness is kept when the report has none; zero is no earlier fitness.
  s.last_fitness = 0.5;
  // The expected value is wrapped in Step so that both sides have the same type and go through the
  // printer above. The fitness is the first step of this row, before the generation and the
  // status.
  EXPECT_EQ(engine({{"engine_event_type", "global_best_improved"}}, s).steps[0], Step(step::LastFitness{0.5}));
  s.last_fitness = 0.0;
  EXPECT_EQ(engine({{"engine_event_type", "global_best_improved"}}, s).steps[0], Step(step::LastFitness{0.0}));

  // With a current best both generation texts show its counts.
  s.live_best = evaluation(2, 9, 1);
  // The last step is taken because the number before it varies: a counter step appears only when
  // the plan floor rises. Generation 2 has a floor of 6, below the counter's 20, so there is none
  // here. In the table, where the state has no best, the same event ends with its label and has no
  // status.
  EXPECT_EQ(engine({{"engine_event_type", "global_generation_started"}, {"generation", 2}}, s).steps.back(),
            S("Worker generation 2/1 started — current best 9 placed, 1 unplaced", white));
  // The finished text also names the sheets, which the started text leaves out. As with the
  // started event, the counts come from the state's best, since the payload carries just the
  // generation.
  EXPECT_EQ(
      engine({{"engine_event_type", "global_generation_finished"}, {"summary", {{"generation", 1}}}}, s).steps.back(),
      S("Worker generation 1/1: best 2 sheet(s), 9 placed, 1 unplaced", white));
}
