// Live placement snapshots: each newer revision the service announces is downloaded, checked against its
// announced size, digest and revision, saved in the cache folder, read back into display records on the worker
// and shown by one step on the Tk thread.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/sha256.hpp"
#include "viewer/nest_job_controller.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const kDash = "\xE2\x80\x94";
const char* const kRevisionHeader = "X-VizaDazu-Live-Snapshot-Revision";

// Missing, null, 0 or empty count as 0; anything else must be a whole number.
long long whole_or_zero(const json& value, const char* what) {
  if (!common::json_truthy(value)) return 0;
  const auto v = common::json_whole_number(value);
  if (!v) throw NestJobControllerError(std::string("Invalid live snapshot ") + what + ".");
  return *v;
}

// The key doubles as the field name in the error text. A metadata value that is no object, or
// lacks the member, gives 0, which the callers' minimum checks then refuse.
long long member_or_zero(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? whole_or_zero(obj.at(key), key) : 0;
}

// Held by shared_ptr in both the worker and the posted step, because the worker may leave on a
// stop before the step has run. apply_error is written before done is set and read only after the
// wait has seen it, so it needs no lock of its own.
struct Handoff {
  ThreadEvent done;
  std::optional<std::string> apply_error;
};

}  // namespace

// Returns quietly when the revision is not new, another call is already at work or a stop comes
// during the wait; any other failure throws. Nothing reaches the cache folder until size, digest
// and served revision have matched.
void NestJobController::_hydrate_live_snapshot(const json& metadata) {
  const long long revision = member_or_zero(metadata, "revision");
  if (revision < 1) return;
  // The shown counter is set on the Tk thread, the other only after the worker has seen that step
  // finish, so the shown one can be ahead. With 6 recorded and 7 shown, another announcement of 7
  // ends here.
  if (revision <= std::max(last_live_snapshot_revision.load(), _shown_snapshot_revision.load())) return;
  // A second caller leaves instead of queueing behind a slow download. It records nothing, so its
  // revision can still be taken from a later announcement. The lock is held until pruning has
  // ended.
  std::unique_lock<std::mutex> lock(_live_snapshot_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;

  std::string expected_digest =
      metadata.contains("sha256") ? common::json_text(metadata["sha256"], true) : std::string();
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(expected_digest.begin(), expected_digest.end(), expected_digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const long long expected_size = member_or_zero(metadata, "size_bytes");
  // A missing digest is empty and a missing size counts as 0, so both are refused before any
  // request is made.
  if (expected_digest.size() != 64 || expected_size < 2)
    throw NestJobControllerError("Server returned invalid live-snapshot metadata.");

  const auto [body, reply_headers] =
      _binary_request("GET", "/vizadazu/jobs/" + job_id + "/live-snapshot?revision=" + std::to_string(revision), 45.0);
  if (static_cast<long long>(body.size()) != expected_size)
    throw NestJobControllerError("Live snapshot size did not match authenticated metadata.");
  if (common::sha256_hex(body) != expected_digest)
    throw NestJobControllerError("Live snapshot failed SHA-256 verification.");
  // Starts as the requested revision, so a reply without the header passes. A different number
  // gets its own exception type, which lets a catcher tell an overtaken revision from a damaged
  // download.
  long long served = revision;
  for (const auto& [name, value] : reply_headers)
    if (name == kRevisionHeader) {
      const auto v = common::json_whole_number(json(value));
      if (!v) throw NestJobControllerError("Invalid live snapshot revision header.");
      served = *v;
    }
  if (served != revision) throw LiveSnapshotSuperseded("The server advanced to a newer live placement revision.");

  char name[64];
  // Zero padding makes text order equal number order up to nine digits, which the pruning sort
  // relies on: revision 42 becomes live_snapshot_000000042.json.
  std::snprintf(name, sizeof name, "live_snapshot_%09lld.json", revision);
  const fs::path saved = cache_directory / name;
  common::AtomicWriteOptions write;
  // The added ending keeps a leftover temporary file out of the pruning list, which takes only
  // names ending in .json.
  write.temp_name = std::string(name) + ".tmp";
  common::write_file_atomic(saved, body, write);

  SnapshotReadOptions read;
  read.attempts = 3;
  const json snapshot = load_placement_snapshot(saved, read);
  // The body must name the same revision itself. A missing one counts as 0 and fails, since the
  // revision is at least 1 here.
  if (member_or_zero(snapshot, "revision") != revision)
    throw NestJobControllerError("Downloaded live snapshot revision did not match its metadata.");
  if (!window.live_snapshot_factory) throw NestJobControllerError("The window has no live snapshot factory.");
  const std::shared_ptr<LiveGenomeEvaluation> evaluation = window.live_snapshot_factory->build_evaluation(snapshot);
  const bool provisional = snapshot.contains("provisional") && common::json_truthy(snapshot["provisional"]);
  const json generation = snapshot.contains("generation") ? snapshot["generation"] : json();

  // The wait below would wait for itself there.
  if (root && root->on_tk_thread()) throw NestJobControllerError("This step cannot wait on the Tk thread.");
  auto handoff = std::make_shared<Handoff>();
  // Everything but `this` is captured by value, so the step can run after the worker has returned;
  // the controller itself must still exist then.
  _post([this, handoff, revision, evaluation, provisional, generation] {
    try {
      ViewerWindow& w = window;
      const long long current = w.local_run.last_snapshot_revision;
      // Checked again on the Tk thread, where the window's state is changed. An older or equal
      // revision changes nothing, yet still sets done and counts as handled.
      if (revision > current) {
        w.local_run.last_snapshot_revision = revision;
        _shown_snapshot_revision = revision;
        w.local_run.last_generation = std::max(w.local_run.last_generation, whole_or_zero(generation, "generation"));
        // Both values must be read before update_live_records changes the model; the choice of
        // refresh below compares against them.
        const int previous_sheets = w.model->selected_sheet_count();
        const bool previous_result = w.model->selected_result() != nullptr;
        w.live_best = evaluation;
        // A provisional result is shown as the live best but never enters the history.
        if (!provisional) w.local_run.remember(LiveHistoryItem{evaluation->generation, evaluation});
        w.live_history_items = std::vector<LiveHistoryItem>(w.local_run.history);
        w.model->update_live_records(w.live_history_items, w.live_best, 5);
        const long long sheets = evaluation->sheet_count();
        if (provisional && sheets > 0) {
          w.model->show_current_best();
          // Sheet indexes start at 0, so with 3 sheets the preview moves to index 2, the last one.
          w.model->select_sheet(sheets - 1);
        }
        const long long placed = evaluation->placed_count(), unplaced = evaluation->unplaced_count();
        if (provisional)
          w.status_label.configure(
              {{"-text", std::string("Live baseline preview ") + kDash + " " + std::to_string(placed) + " placed, " +
                             std::to_string(unplaced) + " remaining"},
               {"-fg", CYAN}});
        else
          w.status_label.configure(
              {{"-text", std::string("Live worker best ") + kDash + " revision " + std::to_string(revision) + ": " +
                             std::to_string(placed) + " placed, " + std::to_string(unplaced) + " unplaced, " +
                             std::to_string(sheets) + " sheet(s)"},
               {"-fg", STATUS_DONE}});
        w.progress_label.configure("-text", "Placed " + std::to_string(placed) + " of " +
                                                std::to_string(placed + unplaced) + " " + kDash +
                                                " live server revision " + std::to_string(revision));
        const int current_sheets = w.model->selected_sheet_count();
        const bool first_visible = !previous_result && current_sheets > 0;
        // A provisional update over a result already on screen refreshes only parts of the window.
        // Going from 2 to 3 sheets also rebuilds the tabs and strip; staying at 3 leaves them
        // alone.
        if (!provisional || first_visible) {
          w.refresh_all_views();
        } else {
          if (current_sheets != previous_sheets) {
            w.refresh_sheet_tabs();
            w.refresh_sheet_strip();
          }
          w.refresh_header_and_stats();
          w.refresh_live_card_contents();
          w.redraw();
        }
        w.update_elapsed_label();
      }
    } catch (const std::exception& e) {
      // Carried over as text and thrown again on the worker, so the revision is not recorded as
      // handled. done is set after a caught error too, or the worker would wait until a stop.
      handoff->apply_error = e.what();
    }
    handoff->done.set();
  });
  // Waits in slices of 0.1 s so that a stop is noticed even if the Tk thread never runs the step.
  while (!handoff->done.wait_for(0.1))
    if (stop_event.is_set()) return;
  if (handoff->apply_error) throw NestJobControllerError(*handoff->apply_error);
  last_live_snapshot_revision = revision;
  _prune_local_live_snapshots(6);
}

void NestJobController::_prune_local_live_snapshots(int keep) {
  std::vector<fs::path> saved;
  std::error_code ec;
  // The error_code forms keep a listing failure from throwing; the names gathered so far are still
  // pruned.
  for (fs::directory_iterator it(cache_directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // 19 is the 14 characters of the prefix plus the 5 of ".json"; the length test comes first so
    // that size() - 5 cannot wrap around.
    if (name.size() >= 19 && name.rfind("live_snapshot_", 0) == 0 && name.compare(name.size() - 5, 5, ".json") == 0)
      saved.push_back(it->path());
  }
  std::sort(saved.begin(), saved.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
  // At least two files stay whatever the caller asks. With keep 6 and eight files, sorted newest
  // first, indexes 6 and 7 are removed: the two oldest.
  const size_t kept = static_cast<size_t>(std::max(2, keep));
  for (size_t i = kept; i < saved.size(); ++i) {
    std::error_code remove_error;
    fs::remove(saved[i], remove_error);  // one that cannot go stays; the next is still tried
  }
}

}  // namespace movra::viewer
