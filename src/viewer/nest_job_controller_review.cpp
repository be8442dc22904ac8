// The server's hole review answered through the user: the request is fetched on a worker, its roles are put
// on the window's own parts, the review dialog runs on the Tk thread, and the approved candidates go back.
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "common/json_coerce.hpp"
#include "viewer/hole_review_dialog.hpp"
#include "viewer/nest_job_controller.hpp"

namespace movra::viewer {

using movra::common::JobStatus;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const char* const kDash = "\xE2\x80\x94";
// Goes with each status the review sets here, so the progress shown does not move from one review
// step to the next.
constexpr double kReviewRatio = 0.1835;

// A missing or falsy revision reads as 0, which the flow refuses because it accepts only revisions
// from 1 up.
long long revision_of(const json& obj) {
  if (!obj.contains("request_revision") || !common::json_truthy(obj["request_revision"])) return 0;
  const auto v = common::json_whole_number(obj["request_revision"]);
  if (!v) throw NestJobControllerError("Hole-review revision mismatch.");
  return *v;
}

long long required_whole(const json& item, const char* key) {
  if (!item.contains(key)) throw NestJobControllerError(std::string("Server review item lacks ") + key + ".");
  const auto v = common::json_whole_number(item[key]);
  if (!v) throw NestJobControllerError(std::string("Server review item has an invalid ") + key + ".");
  return *v;
}

std::string text_member(const json& item, const char* key) {
  return item.contains(key) ? common::json_text(item[key], true) : std::string();
}

// Returns a reference into review, or to a shared empty array when items is absent or null, so
// review has to outlive the loop over it.
const json& items_of(const json& review) {
  static const json none = json::array();
  if (!review.contains("items") || review["items"].is_null()) return none;
  if (!review["items"].is_array()) throw NestJobControllerError("Server returned invalid hole-review data.");
  return review["items"];
}

// What the dialog step hands back; outlives either side.
struct ReviewOutcome {
  // The Tk step fills the other fields before it sets this event, and the worker reads them only
  // after its wait has succeeded. That order takes the place of a mutex.
  ThreadEvent done;
  bool accepted = false;
  DecisionMap decisions;
  std::optional<std::string> error;
};

}  // namespace

const std::string& NestJobController::_review_wait_text() {
  static const std::string text =
      std::string("Waiting for the hole review ") + kDash + " nesting resumes once it is saved";
  return text;
}

void NestJobController::_review_still_waiting_status() {
  _ui_status("Hole review is still waiting", "Click Settings / Review Holes to reopen the original review window",
             kReviewRatio, STATUS_AMBER);
}

// May be called repeatedly: a wait that is already running keeps its first start time. A change of
// job drops the totals of the previous one.
void NestJobController::_review_wait_begins() {
  std::lock_guard lock(review_wait_mutex_);
  if (review_wait_job_ != job_id) {
    review_wait_job_ = job_id;
    review_wait_total_ = 0.0;
    review_wait_since_.reset();
    review_clock_held_.reset();
  }
  if (review_wait_since_) return;
  review_wait_since_ = _utc_now();
  const std::optional<double> started = window.search_started_at.load();
  // Keeps the elapsed time at which the clock stopped: started at 100 and now 130 gives 30. A
  // search that has not started is held at 0.
  review_clock_held_ = started ? std::max(0.0, window.now() - *started) : 0.0;
}

void NestJobController::_review_wait_ends() {
  std::lock_guard lock(review_wait_mutex_);
  if (review_wait_job_ != job_id || !review_wait_since_) return;
  // The time comes from the system clock, which can be set back; the lower bound keeps such a jump
  // from shortening the total.
  review_wait_total_ += std::max(0.0, _utc_now() - *review_wait_since_);
  review_wait_since_.reset();
  // The clock goes on from where it stood, not from where the last status left it.
  if (review_clock_held_) window.search_started_at.store(window.now() - *review_clock_held_);
  review_clock_held_.reset();
}

double NestJobController::_review_wait_seconds() {
  std::lock_guard lock(review_wait_mutex_);
  if (review_wait_job_ != job_id) return 0.0;
  // Finished waits plus the one still running: 40 seconds from before and 15 so far give 55.
  return review_wait_total_ + (review_wait_since_ ? std::max(0.0, _utc_now() - *review_wait_since_) : 0.0);
}

void NestJobController::_update_clock() {
  {
    // While a review is held, the start moves along with the present, so the label stays at the
    // held time. The lock ends with this block, before the window is called.
    std::lock_guard lock(review_wait_mutex_);
    if (review_wait_job_ == job_id && review_clock_held_)
      window.search_started_at.store(window.now() - *review_clock_held_);
  }
  window.update_elapsed_label();
}

void NestJobController::open_hole_review() {
  // A quick test that spares a needless worker. Two clicks can still both pass it, and the
  // try-lock in _run_hole_review_flow then lets only one go on.
  if (terminal || review_open || common::job_status_of(last_status()) != JobStatus::needs_hole_review) return;
  _start_worker([this] { _run_hole_review_flow(); });
}

bool NestJobController::_review_flow_due() {
  std::lock_guard lock(review_pacing_mutex_);
  if (review_failures_ == 0) return true;
  // The pause grows by 1.25 s with each failure in a row and stops at 10 s: one failure waits 1.25
  // s, four wait 5 s, eight or more wait 10 s.
  return _monotonic() - review_failed_at_ >= std::min(10.0, 1.25 * review_failures_);
}

// Changes the roles on the window's own contours and returns reports that point at those contours,
// so the parts must stay in place while the reports are used. An item naming an unknown shape or
// contour ends the whole call, and roles set for earlier items stay set.
std::vector<geometry::HoleClassificationReport> NestJobController::_build_remote_hole_reports(const json& review) {
  std::map<long long, geometry::Shape*> parts;
  for (geometry::Shape& part : window.parts()) parts.emplace(part.id, &part);
  std::map<long long, geometry::HoleClassificationReport> reports;
  long long matched = 0;
  // The snapshot factory copies parts on the controller's threads; roles change only while it cannot.
  std::unique_lock<std::shared_mutex> writing(window.parts_guard());
  for (const json& item : items_of(review)) {
    if (!item.is_object()) continue;
    const long long shape_id = required_whole(item, "shape_id");
    const long long contour_source = required_whole(item, "contour_source");
    const auto found = parts.find(shape_id);
    if (found == parts.end())
      throw NestJobControllerError("Server review references unknown local shape " + std::to_string(shape_id) + ".");
    geometry::Shape& part = *found->second;
    geometry::Contour* contour = nullptr;
    // Returning true goes on to the next contour, false ends the search at the match.
    part.iter_contours([&](geometry::Contour& c) {
      if (c.source != contour_source) return true;
      contour = &c;
      return false;
    });
    if (!contour)
      throw NestJobControllerError("Server review references missing contour " + std::to_string(shape_id) + ":" +
                                   std::to_string(contour_source) + ".");
    const std::string role = text_member(item, "role");
    // Items with any other role leave their contour untouched and do not count as matched.
    if (role != geometry::ROLE_CANDIDATE_HOLE && role != geometry::ROLE_USABLE_HOLE &&
        role != geometry::ROLE_IGNORED_INTERNAL)
      continue;
    contour->role = role;
    contour->role_reason = text_member(item, "role_reason");
    // Holes of one shape share one report: it is set up with the first and extended by the rest.
    // The map hands the reports out in order of shape id.
    auto [it, made] = reports.try_emplace(shape_id);
    if (made) {
      it->second.shape_id = shape_id;
      it->second.outer_source = part.outer->source;
    }
    if (role == geometry::ROLE_CANDIDATE_HOLE)
      it->second.candidate_holes.push_back(contour);
    else if (role == geometry::ROLE_USABLE_HOLE)
      it->second.usable_holes.push_back(contour);
    else
      it->second.ignored_internal.push_back(contour);
    ++matched;
  }
  // Also catches an empty item list, which would otherwise open a dialog with nothing to decide.
  if (matched == 0) throw NestJobControllerError("No server hole-review contour matched the UI SVG.");
  std::vector<geometry::HoleClassificationReport> out;
  for (auto& [id, report] : reports) out.push_back(std::move(report));
  return out;
}

void NestJobController::_run_hole_review_flow() {
  // A second flow leaves at once instead of queueing, as it would only ask the same questions
  // again.
  std::unique_lock<std::mutex> lock(_review_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Clears the open flag on each way out, exceptions included. Being declared after the lock, it
  // is destroyed first, so the flag is down before another flow can get in.
  struct Reset {
    std::atomic<bool>& open;
    ~Reset() { open = false; }
  } reset{review_open};
  // Checked again, as the job may have ended between the start of the worker and this point.
  if (stop_event.is_set() || terminal) return;
  review_open = true;
  review_closed_unsaved_ = false;
  long long revision = 0;
  bool dialog_ended = false;
  try {
    _ui_status("Loading original visual hole review...", "Job " + job_id + " is safely paused", kReviewRatio,
               STATUS_AMBER);
    const std::string base = "/vizadazu/jobs/" + job_id + "/hole-review";
    const json request_reply = _json_request("GET", base, std::nullopt, 30.0);
    const json review = request_reply.contains("review") ? request_reply["review"] : json();
    const json geometry_reply = _json_request("GET", base + "/geometry", std::nullopt, 30.0);
    const json geometry = geometry_reply.contains("geometry") ? geometry_reply["geometry"] : json();
    if (!review.is_object() || !geometry.is_object())
      throw NestJobControllerError("Server returned invalid hole-review data.");
    // The geometry is used here only for its revision: equal numbers show that both replies belong
    // to the same request. The contours shown come from the window's own parts.
    revision = revision_of(review);
    if (revision < 1 || revision != revision_of(geometry))
      throw NestJobControllerError("Hole-review revision mismatch.");

    // The wait below would wait for itself there.
    if (root && root->on_tk_thread()) throw NestJobControllerError("This step cannot wait on the Tk thread.");
    auto outcome = std::make_shared<ReviewOutcome>();
    _ui_status(_review_wait_text(), "Job " + job_id + " is paused: confirm its candidate holes in the review",
               kReviewRatio, STATUS_AMBER);
    _post([this, outcome, review] {
      try {
        // A cancellation may have arrived while this step was waiting in the Tk queue.
        if (cancel_requested.is_set()) throw NestJobControllerError("The job is being cancelled.");
        const std::vector<geometry::HoleClassificationReport> reports = _build_remote_hole_reports(review);
        // Stays empty until the dialog delivers decisions; a dialog closed without any gives an
        // empty map below.
        auto captured = std::make_shared<std::optional<DecisionMap>>();
        HoleReviewOptions o;
        o.svg_file = source_svg;
        // The service asks for each design's first copy and gives its answer to every copy: only those
        // copies are shown, so each design and hole is one row.
        std::set<long long> reviewed;
        for (const auto& r : reports) reviewed.insert(r.shape_id);
        for (const geometry::Shape* part : parts_of(window.parts()))
          if (reviewed.count(part->id)) o.parts.push_back(part);
        o.reports = reports;
        o.require_all_candidates_resolved = true;
        o.decision_sink = [captured](const DecisionMap& decisions) { *captured = decisions; };
        o.paused_job = true;
        HoleReviewDialog dialog(HoleReviewDialog::BuildOnly{}, *root, window.root.path(), std::move(o));
        _review_window = dialog.window.path();
        // Empties the stored window path even if the dialog throws, so it does not go on naming a
        // dialog that is gone.
        struct Forget {
          std::string& path;
          ~Forget() { path.clear(); }
        } forget{_review_window};
        dialog._run_modal();
        outcome->accepted = dialog.accepted;
        outcome->decisions = *captured ? **captured : DecisionMap{};
        // Runs before the event is set, so the worker looks at the cancellation only after this
        // call has returned.
        if (dialog.cancel_job) _begin_cancel();
      } catch (const std::exception& e) {
        outcome->error = e.what();
      }
      outcome->done.set();
    });
    while (!outcome->done.wait_for(0.1))
      if (stop_event.is_set()) return;
    // Separates two kinds of failure for the handler below. Before this point a failure is counted
    // and paced; after it, as when the POST fails, the message box is shown each time.
    dialog_ended = true;
    // Cancelled from the review or from the viewer: the cancellation speaks for itself.
    if (cancel_requested.is_set()) {
      last_review_revision = revision;
      return;
    }
    {
      std::lock_guard pacing(review_pacing_mutex_);
      review_failures_ = 0;
    }
    last_review_revision = revision;
    if (outcome->error) throw NestJobControllerError(*outcome->error);
    if (!outcome->accepted) {
      review_closed_unsaved_ = true;
      _review_still_waiting_status();
      return;
    }
    std::set<std::string> candidates;  // once each, in text order
    // Only holes the server listed as candidates can be sent back; decisions about other contours
    // are not passed on.
    for (const json& item : items_of(review))
      if (item.is_object() && text_member(item, "role") == geometry::ROLE_CANDIDATE_HOLE)
        candidates.insert(text_member(item, "key"));
    std::vector<std::string> selected;
    for (const std::string& key : candidates) {
      const auto found = outcome->decisions.find(_tuple_key(key));
      // A candidate without a decision is treated like an ignored one and left out of the answer.
      if (found != outcome->decisions.end() && found->second == geometry::ROLE_USABLE_HOLE) selected.push_back(key);
    }
    // An empty selection is sent together with an explicit confirmation, so the server can tell
    // "no hole approved" from a list that is merely empty.
    const ordered_json answer = {
        {"request_revision", revision}, {"selected_usable_keys", selected}, {"confirm_all_ignored", selected.empty()}};
    _json_request("POST", base, answer, 45.0);
    // Comes after the POST, so if sending throws, the wait goes on and the clock stays held.
    _review_wait_ends();
    _post([this] { window.review_holes_button.configure("-state", "disabled"); });
    _ui_status(std::string("Hole decisions saved ") + kDash + " server nesting resumed",
               std::to_string(selected.size()) + " candidate hole(s) approved", kReviewRatio, GREEN);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    _ui_status("Could not complete server hole review", message, kReviewRatio, STATUS_RED);
    bool show_box = true;
    if (!dialog_ended) {
      // The follow loop starts such a review again: pace it, and show its box once per revision.
      std::lock_guard pacing(review_pacing_mutex_);
      ++review_failures_;
      review_failed_at_ = _monotonic();
      // The revision is still 0 when the failure came before it was read; the one from the review
      // request stands in then. If revision 3 fails twice, the first failure opens the box and the
      // second changes only the status line.
      const long long box_revision = revision > 0 ? revision : _review_request_revision.load();
      show_box = box_revision != review_box_revision_;
      review_box_revision_ = box_revision;
    }
    if (show_box)
      _post([this, message] {
        tk::MessageBoxOptions o;
        o.title = "Server Hole Review Failed";
        o.message = message;
        o.icon = "error";
        o.type = "ok";
        o.parent = window.root.path();
        tk::message_box(*root, o);
      });
  }
}

}  // namespace movra::viewer
