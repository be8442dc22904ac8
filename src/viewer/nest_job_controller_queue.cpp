// A queued job behind another job of the same key: the service's advisory on the status line and, when the
// job it waits for waits for its own hole review, a bar that names that job with its review and its cancel.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "common/json_coerce.hpp"
#include "jobs/nest_job_client.hpp"
#include "viewer/hole_review_dialog.hpp"
#include "viewer/nest_job_controller.hpp"
#include "viewer/viewer_palette.hpp"

namespace movra::viewer {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The UTF-8 bytes of an em dash, spelled as escapes so that the text does not depend on the
// encoding of the source.
const char* const kDash = "\xE2\x80\x94";

// A member as text, or empty when the holder is no object, the member is absent or its value is
// falsy, so callers test only for an empty string. The contains test must come first: operator[]
// on a const json does not tolerate an absent key.
std::string text_member(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !common::json_truthy(o[key])) return "";
  return common::json_text(o[key], true);
}

// The usable points of a service point list ({"x", "y"} objects).
geometry::Polygon polygon_of(const json& points) {
  geometry::Polygon out;
  // A list that is no array is refused, while single bad points are dropped below. For example
  // (0,0), then a point without y, then (10,0) gives a polygon of two points, and an empty array
  // gives an empty polygon.
  if (!points.is_array()) throw NestJobControllerError("Server returned invalid hole-review outlines.");
  for (const json& p : points) {
    if (!p.is_object() || !p.contains("x") || !p.contains("y")) continue;
    const auto x = common::json_real(p["x"]), y = common::json_real(p["y"]);
    if (x && y && std::isfinite(*x) && std::isfinite(*y)) out.push_back({*x, *y});
  }
  return out;
}

// The reviewed parts of another job, made from the service's outlines alone (this window holds only its own
// job's parts), each with the roles its review gives.
struct OtherJobReview {
  std::vector<geometry::Shape> shapes;
  // The reports hold raw pointers to contours of the shapes above, so both must stay together and
  // live as long as anyone reads the reports.
  std::vector<geometry::HoleClassificationReport> reports;
  std::set<std::string> candidate_keys;
};

// Joins the two replies by contour key: the review gives role, reason and contour_source, the
// geometry gives the points. Only a contour found in both becomes part of a shape. Structural
// errors throw, so the caller gets either a complete review or none.
std::unique_ptr<OtherJobReview> review_of_other_job(const json& review, const json& geometry) {
  auto out = std::make_unique<OtherJobReview>();
  // Points into the caller's review document instead of copying its items, so it must not outlive
  // that document. Of two items with the same key the later one wins.
  std::map<std::string, const json*> items;
  if (!review.contains("items") || !review["items"].is_array())
    throw NestJobControllerError("Server returned invalid hole-review data.");
  for (const json& item : review["items"])
    if (item.is_object()) items[text_member(item, "key")] = &item;
  if (!geometry.contains("parts") || !geometry["parts"].is_array())
    throw NestJobControllerError("Server returned invalid hole-review outlines.");
  for (const json& part : geometry["parts"]) {
    if (!part.is_object()) continue;
    const auto shape_id = part.contains("shape_id") ? common::json_whole_number(part["shape_id"]) : std::nullopt;
    if (!shape_id) throw NestJobControllerError("Server hole-review outline lacks its shape_id.");
    std::vector<std::unique_ptr<geometry::Contour>> children;
    // The roles wait here because the contours are moved into the outer outline, and then into the
    // shape, before they can be marked.
    std::vector<std::pair<long long, const json*>> roles;
    for (const json& contour : part.value("contours", json::array())) {
      const auto found = items.find(text_member(contour, "key"));
      // A contour the review does not mention is left out of the shape, so the dialog gets no
      // outline it has no role for.
      if (found == items.end()) continue;
      const json& item = *found->second;
      const auto source = common::json_whole_number(item.value("contour_source", json()));
      if (!source) throw NestJobControllerError("Server review item has an invalid contour_source.");
      // The contour carries the review item's contour_source as its source, which is what lets the
      // loop over the roles find it again inside the finished shape.
      children.push_back(geometry::Contour::make(polygon_of(contour.value("points", json::array())), *source));
      roles.emplace_back(*source, &item);
    }
    // The outer outline's own source is never a reviewed one.
    auto outer = geometry::Contour::make(polygon_of(part.value("outer", json::array())), -1, std::move(children));
    out->shapes.emplace_back(std::move(outer), *shape_id);
    // This reference is good only until the next emplace_back, which may move the elements of the
    // vector.
    geometry::Shape& shape = out->shapes.back();
    geometry::HoleClassificationReport report;
    report.shape_id = *shape_id;
    report.outer_source = -1;
    for (const auto& [source, item] : roles) {
      geometry::Contour* c = shape.contour_by_source(source);
      if (!c) continue;
      // The role is written on the contour and also decides the list it is filed in. A role other
      // than the three below stays on the contour but enters no list.
      c->role = text_member(*item, "role");
      c->role_reason = text_member(*item, "role_reason");
      if (c->role == geometry::ROLE_CANDIDATE_HOLE) {
        report.candidate_holes.push_back(c);
        // Filled only for a candidate that has an outline, so a review item without geometry can
        // never be among the keys sent back as decided.
        out->candidate_keys.insert(text_member(*item, "key"));
      } else if (c->role == geometry::ROLE_USABLE_HOLE) {
        report.usable_holes.push_back(c);
      } else if (c->role == geometry::ROLE_IGNORED_INTERNAL) {
        report.ignored_internal.push_back(c);
      }
    }
    out->reports.push_back(std::move(report));
  }
  // Without a candidate there is nothing to decide, and the answer built from an empty set would
  // confirm that all are ignored.
  if (out->candidate_keys.empty()) throw NestJobControllerError("The waiting job's review lists no candidate hole.");
  return out;
}

}  // namespace

// Reads the advisory from a job reply. No advisory object, or one with neither title nor message,
// gives nullopt. blocking_job_id is filled only when the user can act on the other job, and an
// empty one means status line without bar.
std::optional<NestJobController::QueueAdvisory> NestJobController::_queue_advisory(const json& job) const {
  if (!job.contains("queue_advisory") || !job["queue_advisory"].is_object()) return std::nullopt;
  const json& a = job["queue_advisory"];
  QueueAdvisory out{text_member(a, "reason"), text_member(a, "title"), text_member(a, "message"), ""};
  if (out.title.empty() && out.message.empty()) return std::nullopt;
  if (out.reason != "same_customer_active") return out;
  // The service names the job that holds the key's turn and whether it waits for its review.
  const std::string named = text_member(a, "blocking_job_id");
  const json& reviewing = a.contains("blocking_job_in_hole_review") ? a["blocking_job_in_hole_review"] : json();
  // All conditions must hold: a real JSON true, a job other than this one, and a well-formed id,
  // because the id later becomes part of request paths. Otherwise the advisory is still shown,
  // just without its buttons.
  if (reviewing.is_boolean() && reviewing.get<bool>() && named != job_id && is_valid_job_id(named))
    out.blocking_job_id = named;
  return out;
}

// Updates the status line, then the id the buttons act on, then the bar. The widgets are touched
// only in the posted step. With an empty title and no other job the status title is "Queued"; with
// another job, a dash, the word job and its id follow.
void NestJobController::_show_queue_advisory(const QueueAdvisory& advisory, double ratio) {
  const std::string title = advisory.title.empty() ? std::string("Queued") : advisory.title;
  const std::string other = advisory.blocking_job_id;
  if (other.empty())
    _ui_status(title, advisory.message, ratio, STATUS_AMBER);
  else
    _ui_status(title + " " + kDash + " job " + other, advisory.message, ratio, STATUS_AMBER);
  {
    // The id is written here and read by the button handlers, hence the mutex. It is held only for
    // the copy, not while posting.
    std::lock_guard lock(_blocking_mutex);
    _blocking_job_id = other;
  }
  _post([this, other] {
    if (other.empty()) {
      _hide_blocking_bar();
      return;
    }
    // The bar is built on first need and again if its widget has been destroyed. Otherwise the
    // same widgets are kept and only their texts change below.
    if (!_blocking_bar.valid() || !_blocking_bar.exists()) {
      tk::App& a = *root;
      _blocking_bar = tk::Widget::create(a, "frame", window.root.path(), {{"-bg", BG_CARD}});
      _blocking_label = tk::Widget::create(
          a, "label", _blocking_bar.path(),
          {{"-bg", BG_CARD}, {"-fg", STATUS_AMBER}, {"-anchor", "w"}, {"-justify", "left"}, {"-padx", 12}});
      _blocking_label.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-pady", 6}});
      const tk::OptionList button = {
          {"-bg", ACTION_BUTTON_BG},      {"-fg", TEXT},       {"-activebackground", ACTION_BUTTON_ACTIVE_BG},
          {"-activeforeground", "white"}, {"-relief", "flat"}, {"-padx", 14}};
      _blocking_cancel_button = tk::Widget::create(a, "button", _blocking_bar.path(), button);
      _blocking_cancel_button.set_command([this] { cancel_blocking_job(); });
      // Packed to the right before the review button, so Cancel takes the outer edge and Review
      // stands to its left.
      _blocking_cancel_button.pack({{"-side", "right"}, {"-padx", 8}, {"-pady", 6}});
      _blocking_review_button = tk::Widget::create(a, "button", _blocking_bar.path(), button);
      _blocking_review_button.set_command([this] {
        std::string id;
        {
          std::lock_guard lock(_blocking_mutex);
          // The id is read at the click, not when the button was made, because the same button
          // serves whichever job the latest advisory names. The worker then gets its own copy.
          id = _blocking_job_id;
        }
        if (id.empty() || review_open) return;
        _start_worker([this, id] { _run_blocking_review(id); });
      });
      _blocking_review_button.pack({{"-side", "right"}, {"-pady", 6}});
    }
    _blocking_label.configure("-text", "Job " + other +
                                           " waits for its hole review and holds this key's turn: this job starts "
                                           "once that review is answered or that job is cancelled.");
    _blocking_review_button.configure("-text", "Review Holes of " + other);
    _blocking_cancel_button.configure("-text", "Cancel " + other);
    // An empty answer from winfo manager means that the bar is not packed. A bar already in place
    // is left alone when the advisory is repeated.
    if (root->call({"winfo", "manager", _blocking_bar.path()}).empty())
      _blocking_bar.pack({{"-side", "top"}, {"-fill", "x"}, {"-after", window.toolbar.path()}});
  });
}

// Unpacks the bar but keeps its widgets for the next advisory. It does nothing when the bar was
// never built, is destroyed or is already hidden.
void NestJobController::_hide_blocking_bar() {
  if (_blocking_bar.valid() && _blocking_bar.exists() &&
      !root->call({"winfo", "manager", _blocking_bar.path()}).empty())
    _blocking_bar.pack_forget();
}

// Runs on a worker: fetches the other job's review and outlines, lets the Tk thread show the
// dialog, waits for its outcome and posts the decisions or the cancel. The network calls stay here
// so that the window keeps responding.
void NestJobController::_run_blocking_review(const std::string& other) {
  std::unique_lock<std::mutex> lock(_review_lock, std::try_to_lock);
  // Another review is running. This one gives up at once instead of queueing a second dialog
  // behind the first.
  if (!lock.owns_lock()) return;
  // Clears review_open on every way out, exceptions included. Being declared after the lock, it is
  // destroyed before the lock is released, so it cannot clear the flag of the next review.
  struct Reset {
    std::atomic<bool>& open;
    ~Reset() { open = false; }
  } reset{review_open};
  review_open = true;
  try {
    const std::string base = "/vizadazu/jobs/" + other + "/hole-review";
    const json request = _json_request("GET", base, std::nullopt, 30.0);
    const json geometry_reply = _json_request("GET", base + "/geometry", std::nullopt, 30.0);
    const json review = request.contains("review") ? request["review"] : json();
    const json geometry = geometry_reply.contains("geometry") ? geometry_reply["geometry"] : json();
    if (!review.is_object() || !geometry.is_object())
      throw NestJobControllerError("Server returned invalid hole-review data.");
    // The revision must be a whole number of at least 1. It goes back with the decisions, so the
    // answer names the revision that the user saw.
    const auto revision = common::json_whole_number(review.value("request_revision", json()));
    if (!revision || *revision < 1) throw NestJobControllerError("Hole-review revision mismatch.");
    std::shared_ptr<OtherJobReview> parts = review_of_other_job(review, geometry);
    struct Outcome {
      ThreadEvent done;
      bool accepted = false, cancel_job = false;
      DecisionMap decisions;
      std::optional<std::string> error;
    };
    // Shared with the posted step, as parts is: on a stop this worker returns early, and the
    // dialog may still use both.
    auto outcome = std::make_shared<Outcome>();
    _post([this, outcome, parts] {
      try {
        HoleReviewOptions o;
        o.parts = parts_of(parts->shapes);
        o.reports = parts->reports;
        o.require_all_candidates_resolved = true;
        auto captured = std::make_shared<DecisionMap>();
        o.decision_sink = [captured](const DecisionMap& d) { *captured = d; };
        o.paused_job = true;
        HoleReviewDialog dialog(HoleReviewDialog::BuildOnly{}, *root, window.root.path(), std::move(o));
        dialog._run_modal();
        outcome->accepted = dialog.accepted;
        outcome->cancel_job = dialog.cancel_job;
        outcome->decisions = *captured;
      } catch (const std::exception& e) {
        // The exception is carried over to the worker as text. The event is set after the catch,
        // so a failed dialog also ends the wait.
        outcome->error = e.what();
      }
      outcome->done.set();
    });
    // Waits in short slices so that a stop of the controller ends the worker even if the dialog is
    // never answered.
    while (!outcome->done.wait_for(0.1))
      if (stop_event.is_set()) return;
    if (outcome->error) throw NestJobControllerError(*outcome->error);
    // Tested before accepted, so a cancel chosen in the dialog wins and no decisions are sent.
    if (outcome->cancel_job) {
      _json_request("POST", "/vizadazu/jobs/" + other + "/cancel",
                    ordered_json{{"reason", "User cancelled from the viewer of a job queued behind it"}}, 30.0);
      if (active_job_receipt) jobs::ActiveJobReceiptStore(*active_job_receipt).clear(other);
      _ui_status("Cancelling job " + other, "This job starts once that job has ended", 0.0, STATUS_AMBER);
      return;
    }
    if (!outcome->accepted) return;
    std::vector<std::string> selected;
    // Walks the candidates, not the decisions, so a decision on any other key is ignored. With
    // candidates a, b and c, where a is usable, b ignored and c undecided, only a is sent and
    // confirm_all_ignored is false. If none is usable, the list is empty and the flag is true.
    for (const std::string& key : parts->candidate_keys) {
      const auto found = outcome->decisions.find(_tuple_key(key));
      if (found != outcome->decisions.end() && found->second == geometry::ROLE_USABLE_HOLE) selected.push_back(key);
    }
    _json_request("POST", base,
                  ordered_json{{"request_revision", *revision},
                               {"selected_usable_keys", selected},
                               {"confirm_all_ignored", selected.empty()}},
                  45.0);
    _ui_status("Hole decisions saved for job " + other + " " + kDash + " it resumes; this job starts after it",
               std::to_string(selected.size()) + " candidate hole(s) approved", 0.0, GREEN);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    _ui_status("Could not review the holes of job " + other, message, 0.0, STATUS_RED);
  }
}

// Handler of the bar's cancel button. The id is copied before the question, so the job named in
// the question is the one cancelled even if a new advisory arrives meanwhile.
void NestJobController::cancel_blocking_job() {
  std::string other;
  {
    std::lock_guard lock(_blocking_mutex);
    other = _blocking_job_id;
  }
  // Empty when a later advisory no longer names a job to act on.
  if (other.empty()) return;
  if (!_ask_yes_no("Cancel the waiting job",
                   "Cancel job " + other + "?\n\nIt waits for its hole review; this job starts once it has ended."))
    return;
  _start_worker([this, other] {
    // Nothing may escape a thread function, since that would end the program. A throw from the
    // request also skips clearing the receipt, which then still names the job.
    try {
      _json_request("POST", "/vizadazu/jobs/" + other + "/cancel",
                    ordered_json{{"reason", "User cancelled from the viewer of a job queued behind it"}}, 30.0);
      // Its receipt, among the client's earlier jobs, goes with it.
      if (active_job_receipt) jobs::ActiveJobReceiptStore(*active_job_receipt).clear(other);
      _ui_status("Cancelling job " + other, "This job starts once that job has ended", 0.0, STATUS_AMBER);
    } catch (const std::exception& e) {
      _ui_status("Could not cancel job " + other, e.what(), 0.0, STATUS_RED);
    }
  });
}

}  // namespace movra::viewer
