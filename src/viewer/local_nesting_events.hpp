#pragma once
// What each event of a local run does to the viewer window, as pure functions of the window's state and the
// event: the in-process events, the worker protocol events and the engine progress reports become an ordered
// list of steps (widget writes, field changes, model and view calls) that the window's handler carries out.
// A value that cannot be converted ends the list where it was met: the steps before it stand, and the error
// comes back beside them. No Tk here, so the tables run without a window.
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "viewer/live_view.hpp"
#include "viewer/local_nesting_run.hpp"

namespace movra::viewer {

// A value of an event that its conversion refuses.
struct ProgressValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A key the event must carry is missing; what() names it.
struct ProgressKeyError : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// What the tables read of the window.
struct RunState {
  bool worker_mode = false;
  long long completed_plans = 0;
  long long maximum_plan_count = 1;
  long long settings_population_size = 1;
  bool settings_quick_nest = false;
  std::optional<double> last_fitness;
  long long last_generation = 0;
  std::shared_ptr<LiveGenomeEvaluation> live_best;
  std::string output_directory;
};

namespace step {
struct Status {
  std::string text, colour;
  bool operator==(const Status&) const = default;
};
struct Label {
  std::string text;
  bool operator==(const Label&) const = default;
};
struct Bar {  // maximum and value together, or value alone
  std::optional<long long> maximum;
  long long value = 0;
  bool operator==(const Bar&) const = default;
};
struct CompletedPlans {
  long long value = 0;
  bool operator==(const CompletedPlans&) const = default;
};
struct LastFitness {
  double value = 0.0;
  bool operator==(const LastFitness&) const = default;
};
struct LastGeneration {
  long long value = 0;
  bool operator==(const LastGeneration&) const = default;
};
struct LiveBest {
  std::shared_ptr<LiveGenomeEvaluation> value;
  bool operator==(const LiveBest&) const = default;
};
struct LiveHistory {  // live_history_items becomes a new list of these
  std::vector<LiveHistoryItem> items;
  bool operator==(const LiveHistory& o) const;
};
struct UpdateLiveRecords {  // the model takes live_history_items and live_best, limit 5
  bool operator==(const UpdateLiveRecords&) const = default;
};
struct SetSearchResult {
  std::shared_ptr<LiveSearchResult> result;
  bool operator==(const SetSearchResult&) const = default;
};
struct FinalResult {
  std::shared_ptr<LiveSearchResult> result;
  bool operator==(const FinalResult&) const = default;
};
struct ExportBundle {
  std::shared_ptr<const WorkerExportBundle> bundle;
  bool operator==(const ExportBundle&) const = default;
};
struct RefreshViews {
  bool operator==(const RefreshViews&) const = default;
};
struct FinishControls {
  bool operator==(const FinishControls&) const = default;
};
struct ErrorBox {
  std::string title, message;
  bool operator==(const ErrorBox&) const = default;
};
struct FinishWorker {  // the terminal event goes to the end of a worker run
  bool operator==(const FinishWorker&) const = default;
};
struct ApplySnapshot {  // a live placement snapshot
  nlohmann::json payload;
  bool operator==(const ApplySnapshot&) const = default;
};
}  // namespace step

using Step = std::variant<step::Status, step::Label, step::Bar, step::CompletedPlans, step::LastFitness,
                          step::LastGeneration, step::LiveBest, step::LiveHistory, step::UpdateLiveRecords,
                          step::SetSearchResult, step::FinalResult, step::ExportBundle, step::RefreshViews,
                          step::FinishControls, step::ErrorBox, step::FinishWorker, step::ApplySnapshot>;

struct Effect {
  std::vector<Step> steps;
  std::exception_ptr error;  // met after the steps above; the rest of the event was not handled
};

// A record of the progress queue: the terminal event first, protocol events in worker mode, then the table.
Effect local_event_effect(const RunState& state, const ProgressEvent& event);
// A worker protocol event (the envelope and its types).
Effect protocol_event_effect(const RunState& state, const nlohmann::json& event);
// The payload of a "nesting_progress" protocol event.
Effect engine_progress_effect(const RunState& state, const nlohmann::json& payload);

// The conversions the run's window steps share with the tables.
// Whole number (a real cut toward zero, digits text parsed); ProgressValueError otherwise.
long long whole_number(const nlohmann::json& value, const char* key);
// A text as it is, anything else as its plain text form.
std::string text_of(const nlohmann::json& value);
// A mapping copied from a value: missing, null or empty give {}; a value that is no mapping is refused.
nlohmann::json mapping_of(const nlohmann::json& value, const char* key);

// ===================== Internal: conversions and texts, for this module and its tests =====================

// Real number (numbers and numeric text); ProgressValueError otherwise.
double _real(const nlohmann::json& value, const char* key);
// Digits in threes from the right with ",".
std::string _grouped(long long value);
// min(1.0, x) then max(0.0, that): NaN ends at 1.0, -0.0 at 0.0.
double _clamp_ratio(double x);

}  // namespace movra::viewer
