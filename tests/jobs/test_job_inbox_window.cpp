// The Job Inbox window under Xvfb, with the real Tk and the job client against a scripted loopback service:
// placement, the refresh cycle, cards updated in place, the per-status buttons and their actions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/sha256.hpp"
#include "fake_job_service.hpp"
#include "jobs/job_inbox.hpp"
#include "tk/tk_test_app.hpp"

namespace {

namespace fs = std::filesystem;
using movra::jobs::JobInbox;
using movra::jobs::testing::FakeJobService;
using movra::jobs::testing::Recorded;
using movra::jobs::testing::Reply;
using movra::jobs::testing::TempDir;
using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const std::string J1 = "DN-20261227-00000000000000a1";
const std::string J2 = "DN-20261227-00000000000000a2";
const std::string J3 = "DN-20261227-00000000000000a3";
const std::string OTHER_KEY_JOB = "DN-20261227-00000000000000b1";

movra::tk::App& tk_app() { return movra::tk::testing::app(); }

// Returns false on a timeout instead of failing, so a caller that depends on the condition wraps
// it in ASSERT_TRUE. The condition runs on this thread, between Tk events.
bool pump_until(const std::function<bool()>& cond, int ms = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    tk_app().process_events_for(10);
  }
  return cond();
}

// The empty message makes a card fall back to the phase, so "nesting_parts" shows as "Nesting
// Parts". The counts give "10/40 parts".
ordered_json job(const std::string& id, const std::string& status, double percent = 0) {
  return {{"job_id", id},
          {"status", status},
          {"phase", "nesting_parts"},
          {"progress", {{"percent", percent}, {"message", ""}}},
          {"timestamps", {{"created_at_utc", "2025-03-05T14:07:00Z"}}},
          {"counts", {{"expected_part_count", 40}, {"placed_part_count", 10}}}};
}

// Counts Tcl commands run on the given paths and on `pack`, by their first two words.
struct CallCounter {
  explicit CallCounter(const std::vector<std::string>& paths) : paths_(paths) {
    auto& app = tk_app();
    // The handler keeps the first two words of each command, so ".x configure -text a" counts as
    // ".x configure". The array is emptied here because it is global and would carry counts over
    // from an earlier counter.
    app.eval_script(
        "proc ::movra_count_call {cmd op} { incr ::movra_calls([lrange $cmd 0 1]) }; "
        "array unset ::movra_calls; array set ::movra_calls {}");
    // Tracing pack as well shows whether cards were packed again, which a trace on the labels
    // would miss.
    paths_.push_back("pack");
    for (const std::string& p : paths_) app.call({"trace", "add", "execution", p, "enter", "::movra_count_call"});
  }
  // A widget destroyed in the meantime took its command and trace with it, so only the surviving
  // ones are untraced. pack is no window, so it is let through without that test.
  ~CallCounter() {
    for (const std::string& p : paths_)
      if (p == "pack" || movra::tk::winfo_exists(tk_app(), p))
        tk_app().call({"trace", "remove", "execution", p, "enter", "::movra_count_call"});
  }
  std::map<std::string, int> counts() const {
    std::map<std::string, int> out;
    const auto flat = tk_app().call_list({"array", "get", "::movra_calls"});
    // Tcl returns the array as one flat list of key, value, key, value, hence the step of two.
    for (size_t i = 0; i + 1 < flat.size(); i += 2) out[flat[i]] = std::stoi(flat[i + 1]);
    return out;
  }
  void reset() const { tk_app().eval_script("array unset ::movra_calls; array set ::movra_calls {}"); }

 private:
  std::vector<std::string> paths_;
};

// Answers every standard message box of `owner` with `button`, recording title-less texts in order.
struct BoxAnswerer {
  // Polling starts at once, because the message box runs its own event loop inside the call that
  // opens it. The answer must therefore come from a timer armed beforehand.
  BoxAnswerer(std::string owner, std::string button) : owner_(std::move(owner)), button_(std::move(button)) { poll(); }
  ~BoxAnswerer() { *alive_ = false; }
  std::vector<std::string> texts;
  std::vector<bool> viewable;

 private:
  // The timer holds its own share of the flag. If it fires after this object is gone, it reads
  // false and returns without touching the object.
  void poll() {
    auto alive = alive_;
    tk_app().after(15, [this, alive] {
      if (!*alive) return;
      // Tk names the box as a child of its owner. For the main window "." the owner part is
      // dropped, as the name would otherwise start with two dots.
      const std::string box = (owner_ == "." ? "" : owner_) + ".__tk__messagebox";
      const bool there = movra::tk::winfo_exists(tk_app(), box);
      // Counts polls in a row in which the box exists but is not mapped. It falls back to 0 as
      // soon as the box is mapped or gone.
      unmapped_polls_ = there && !tk_app().call_bool({"winfo", "ismapped", box}) ? unmapped_polls_ + 1 : 0;
      // A box that never maps is still answered (after about 2 s), and then counts as not viewable.
      if (there && (unmapped_polls_ == 0 || unmapped_polls_ > 130)) {
        // Text and visibility are read before the button is pressed, since pressing it closes the
        // box.
        texts.push_back(tk_app().call({box + ".msg", "cget", "-text"}));
        viewable.push_back(tk_app().call_bool({"winfo", "viewable", box}));
        const std::string b = box + "." + button_;
        tk_app().call({b, "invoke"});
      }
      // Arms the next poll, so one instance can answer several boxes in turn.
      poll();
    });
  }
  std::string owner_;
  std::string button_;
  int unmapped_polls_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Each test drives a real inbox window against a service whose job list it can change at any time.
// The list handler runs on a service thread while the test runs the Tk loop, so the fields the
// handler reads or writes are guarded by the mutex. The callbacks given to the inbox record their
// arguments for the test to compare.
class InboxWindow : public ::testing::Test {
 protected:
  // The service's jobs per service key, and how long its list takes.
  std::mutex mutex;
  std::map<std::string, std::vector<ordered_json>> jobs_by_key;
  std::optional<Reply> list_failure;
  int list_delay_ms = 0;
  // One entry per list request, which serves both as a request counter and for measuring the gap
  // between two requests.
  std::vector<Clock::time_point> list_times;
  std::function<void()> list_gate;  // runs in the service thread before answering
  TempDir dir;
  FakeJobService svc;  // after what its handlers use, so it stops first

  std::vector<std::pair<ordered_json, std::optional<ordered_json>>> opened, rerun;
  std::vector<std::string> looked_up;
  // Never deleted, since a late worker may still post to it.
  JobInbox* inbox = nullptr;

  void SetUp() override {
    // The inbox is placed relative to the main window, so a fixed geometry makes its position
    // predictable.
    tk_app().call({"wm", "geometry", ".", "1200x750+100+80"});
    tk_app().update();
    svc.on("GET /api/vizadazu/jobs", {[this](const Recorded& r) {
             // The gate and the delay are copied under the lock but run without it. Otherwise a
             // blocked handler would also block the test as soon as it called set_jobs or
             // list_requests.
             std::function<void()> gate;
             int delay = 0;
             {
               std::lock_guard lock(mutex);
               list_times.push_back(Clock::now());
               gate = list_gate;
               delay = list_delay_ms;
             }
             if (gate) gate();
             if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
             // The list is read only after the gate and the delay, so a reply carries the jobs as
             // they are when it is released, not when the request came in.
             std::lock_guard lock(mutex);
             if (list_failure) return *list_failure;
             ordered_json body = {{"status", "success"}, {"jobs", ordered_json::array()}};
             // A key without jobs gets an empty list here, as operator[] creates the missing
             // entry.
             for (const ordered_json& j : jobs_by_key[r.header("x-api-key")]) body["jobs"].push_back(j);
             return Reply{200, body.dump()};
           }});
    set_jobs("key-a", {job(J1, "RUNNING", 41), job(J2, "QUEUED"), job(J3, "COMPLETED")});
    set_jobs("key-b", {job(OTHER_KEY_JOB, "RUNNING", 5)});
    inbox = make_inbox("key-a");
  }
  void TearDown() override {
    // Closing first stops the refresh cycle, so that destroying the window does not race with a
    // new refresh.
    inbox->_on_close();
    if (inbox->window) inbox->window->destroy();
    // Let a refresh still in flight land on the closed inbox before the service goes.
    pump_until([&] { return !inbox->_refreshing; }, 3000);
    // The inbox lives on, as in the client: a late worker may still post to it.
  }

  void set_jobs(const std::string& key, std::vector<ordered_json> jobs) {
    std::lock_guard lock(mutex);
    jobs_by_key[key] = std::move(jobs);
  }
  size_t list_requests() {
    std::lock_guard lock(mutex);
    return list_times.size();
  }

  JobInbox* make_inbox(const std::string& key) {
    movra::jobs::JobInboxArgs a;
    a.parent = ".";
    const std::string api = svc.api();
    // The address and the key are captured by value, because the factory is used after make_inbox
    // has returned.
    a.client_factory = [api, key] { return std::make_unique<movra::jobs::NestJobClient>(api, key, "machine-1"); };
    a.open_job_callback = [this](const ordered_json& j, const std::optional<ordered_json>& l) {
      opened.push_back({j, l});
    };
    a.rerun_job_callback = [this](const ordered_json& j, const std::optional<ordered_json>& l) {
      rerun.push_back({j, l});
    };
    a.find_local_record = [this](const std::string& id, const ordered_json&) -> std::optional<ordered_json> {
      looked_up.push_back(id);
      // J3 is the one job with a local package, so tests can compare an action with and without a
      // record.
      if (id == J3) return ordered_json{{"job_id", id}, {"local_directory", "/pkg"}};
      return std::nullopt;
    };
    a.default_download_directory = [this] { return dir.path().string(); };
    return new JobInbox(tk_app(), std::move(a));
  }

  // Starts a refresh now and waits until its result was applied.
  void refresh_and_wait() {
    // The request count is taken first, so the wait cannot be satisfied by a request made earlier.
    const size_t before = list_requests();
    inbox->refresh(false);
    // Both conditions are needed: the new request must have arrived and its result must have been
    // applied. A failed ASSERT leaves only this helper, and the test itself goes on.
    ASSERT_TRUE(pump_until([&] { return list_requests() > before && !inbox->_refreshing; }));
  }
  void open_and_wait_for_cards(size_t n) {
    inbox->open();
    ASSERT_TRUE(pump_until([&] { return inbox->_row_order.size() == n && !inbox->_refreshing; }));
  }
  JobInbox::JobRow& row(const std::string& id) { return *inbox->_rows.at(id); }
  // A rebuilt button is a new widget with a new path, so comparing paths shows whether the buttons
  // were kept or replaced.
  std::vector<std::string> button_paths(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& b : row(id).buttons) out.push_back(b.path());
    return out;
  }
};

TEST_F(InboxWindow, PlacementOverTheMainWindowAndTheFirstStatusText) {
  inbox->open();
  // No events have been pumped since open(), so no refresh result can have replaced the first
  // text.
  EXPECT_EQ(inbox->status_label->cget("text"), "Checking server jobs...");
  EXPECT_EQ(inbox->window->title(), "Movra \u2014 Zudi Doda Jobs");
  tk_app().update();
  // Centred over the main window: x is 100 + (1200 - 1040) / 2 = 180 and y is 80 + (750 - 680) / 2
  // = 115.
  EXPECT_EQ(inbox->window->geometry(), "1040x680+180+115");

  struct Case {
    const char* parent;
    const char* expected;
  };
  // Over the small window the inbox shrinks to 760x460, and its centred offset of -30 is raised to
  // 0. Over the large one it keeps 1040x680, at (2000 - 1040) / 2 = 480 and (1200 - 680) / 2 =
  // 260.
  for (const Case c : {Case{"700x400+0+0", "760x460+0+0"}, Case{"2000x1200+0+0", "1040x680+480+260"}}) {
    tk_app().call({"wm", "geometry", ".", c.parent});
    tk_app().update();
    inbox->_on_close();
    inbox->open();  // a re-show places the window anew
    tk_app().update();
    EXPECT_EQ(inbox->window->geometry(), c.expected) << c.parent;
  }
}

TEST_F(InboxWindow, CardsFollowTheServiceOrderAndChangeOnlyWhatChanged) {
  open_and_wait_for_cards(3);
  EXPECT_EQ(inbox->_row_order, (std::vector<std::string>{J1, J2, J3}));  // only this key's jobs
  EXPECT_EQ(inbox->status_label->cget("text"), "3 most recent job(s) \u2014 server status updates automatically");
  EXPECT_EQ(inbox->status_label->cget("text_color"), "#aab7c4");
  // Asks Tk for the packed order, since _row_order alone would not show that the cards stand in
  // that order on screen.
  EXPECT_EQ(tk_app().call_list({"pack", "slaves", inbox->scroll->interior()}),
            (std::vector<std::string>{row(J1).card.path(), row(J2).card.path(), row(J3).card.path()}));
  EXPECT_EQ(row(J1).title.cget("text"), "Running \u2014 41.0%");
  EXPECT_EQ(row(J1).meta.cget("text"),
            J1 + "   \u2022   " + JobInbox::_friendly_time("2025-03-05T14:07:00Z") + "   \u2022   10/40 parts");
  EXPECT_EQ(row(J1).message.cget("text"), "Nesting Parts");
  EXPECT_TRUE(inbox->_refresh_after_id.has_value());

  // Collects the inner Tk labels, because the trace must sit on the command that is really
  // configured.
  std::vector<std::string> labels;
  for (const std::string& id : {J1, J2, J3})
    for (auto* l : {&row(id).title, &row(id).meta, &row(id).message}) labels.push_back(l->inner().path());
  labels.push_back(inbox->status_label->inner().path());
  CallCounter counter(labels);
  const auto j1_buttons = button_paths(J1), j2_buttons = button_paths(J2), j3_buttons = button_paths(J3);

  refresh_and_wait();  // the same list again
  // An unchanged list must cause no call on any label and no packing, which keeps the window from
  // flickering at each refresh.
  EXPECT_EQ(counter.counts(), (std::map<std::string, int>{}));

  set_jobs("key-a", {job(J1, "RUNNING", 42), job(J2, "QUEUED"), job(J3, "COMPLETED")});
  refresh_and_wait();
  // One changed percentage may cost exactly one configure call, on that title. A second call or a
  // repack would add an entry to the map.
  EXPECT_EQ(counter.counts(), (std::map<std::string, int>{{row(J1).title.inner().path() + " configure", 1}}));
  EXPECT_EQ(row(J1).title.cget("text"), "Running \u2014 42.0%");
  EXPECT_EQ(button_paths(J1), j1_buttons);

  // RUNNING -> EXPORTING keeps the buttons, which then act on the newer record.
  counter.reset();
  set_jobs("key-a", {job(J1, "EXPORTING", 42), job(J2, "QUEUED"), job(J3, "COMPLETED")});
  refresh_and_wait();
  EXPECT_EQ(button_paths(J1), j1_buttons);
  row(J1).buttons.at(0).invoke();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first["status"], "EXPORTING");

  // A status group change rebuilds that card's buttons only.
  set_jobs("key-a", {job(J1, "COMPLETED", 100), job(J2, "QUEUED"), job(J3, "COMPLETED")});
  refresh_and_wait();
  EXPECT_NE(button_paths(J1), j1_buttons);
  EXPECT_EQ(button_paths(J2), j2_buttons);
  EXPECT_EQ(button_paths(J3), j3_buttons);
  EXPECT_EQ(row(J1).title.cget("text"), "Completed");
  EXPECT_EQ(row(J1).title.cget("text_color"), "#65e59a");
  // The signature names the actions behind the buttons, and the buttons are rebuilt when it
  // changes.
  EXPECT_EQ(*row(J1).action_signature, (std::vector<std::string>{"open_result", "download"}));

  // A record that cannot be shown keeps its card as it was; the others update and the cycle goes on.
  const std::string j2_meta = row(J2).meta.cget("text");
  ordered_json bad = job(J2, "QUEUED");
  // A count that is no number makes building the texts of this card throw, while its neighbours
  // stay valid.
  bad["counts"]["expected_part_count"] = "many";
  ordered_json j3 = job(J3, "COMPLETED");
  j3["progress"]["message"] = "Exported";
  set_jobs("key-a", {job(J1, "COMPLETED", 100), bad, j3});
  // The failure is reported as a background error and not thrown into the refresh, so it is
  // detected by this counter rising, with a long limit for a busy machine.
  const size_t errors = tk_app().background_error_count();
  refresh_and_wait();
  EXPECT_EQ(row(J3).message.cget("text"), "Exported");
  EXPECT_EQ(row(J2).meta.cget("text"), j2_meta);
  EXPECT_TRUE(pump_until([&] { return tk_app().background_error_count() > errors; }, 60000));
  EXPECT_TRUE(inbox->_refresh_after_id.has_value());

  // A new job first: a new card and every card re-packed; a job that left loses its card.
  set_jobs("key-a", {job(OTHER_KEY_JOB, "FAILED"), job(J1, "COMPLETED", 100), j3});
  refresh_and_wait();
  EXPECT_EQ(inbox->_row_order, (std::vector<std::string>{OTHER_KEY_JOB, J1, J3}));
  EXPECT_EQ(inbox->_rows.count(J2), 0u);
  EXPECT_EQ(tk_app().call_list({"pack", "slaves", inbox->scroll->interior()}).front(), row(OTHER_KEY_JOB).card.path());

  // An empty list shows one empty label, reused by the next empty list.
  set_jobs("key-a", {});
  refresh_and_wait();
  EXPECT_TRUE(inbox->_rows.empty());
  ASSERT_TRUE(inbox->_empty_label);
  // The path identifies the label, so the check after the second empty list proves that it was
  // reused.
  const std::string empty = inbox->_empty_label->path();
  EXPECT_EQ(inbox->_empty_label->cget("text"), "No Zudi Doda jobs yet.");
  refresh_and_wait();
  EXPECT_EQ(inbox->_empty_label->path(), empty);
  EXPECT_EQ(tk_app().call_list({"pack", "slaves", inbox->scroll->interior()}), std::vector<std::string>{empty});
}

TEST_F(InboxWindow, AServiceErrorKeepsTheCardsAndTheNextRequestFollowsAbout4sLater) {
  open_and_wait_for_cards(3);
  {
    // The lock sits in its own block because the service thread needs the same mutex to answer.
    // Holding it while pumping would stall the request that is waited for.
    std::lock_guard lock(mutex);
    list_failure = Reply{503, "{}"};
  }
  refresh_and_wait();
  EXPECT_EQ(inbox->status_label->cget("text"), "Could not load jobs: Nesting job inbox failed with HTTP 503.");
  EXPECT_EQ(inbox->status_label->cget("text_color"), "#ff6b6b");
  // A failed refresh must not clear the cards that were shown before.
  EXPECT_EQ(inbox->_row_order.size(), 3u);
  const size_t before = list_requests();
  {
    std::lock_guard lock(mutex);
    list_failure.reset();
  }
  // The next request is the refresh timer's, armed with the failure for 4 s: it has run when a 4 s timer armed
  // just after it runs (Tcl runs due timers in the order they fall due), however late both run.
  ASSERT_TRUE(inbox->_refresh_after_id.has_value());
  // Each armed timer has its own id, so a changed id later means that this one has run or was
  // replaced.
  const std::string armed = *inbox->_refresh_after_id;
  std::optional<bool> timer_ran_first;
  tk_app().after(4000, [&] { timer_ran_first = inbox->_refresh_after_id != armed; });
  ASSERT_TRUE(pump_until([&] { return timer_ran_first && list_requests() > before && !inbox->_refreshing; }, 60000));
  EXPECT_TRUE(*timer_ran_first) << "the next request waits longer than 4 s after a failure";
  EXPECT_EQ(list_requests(), before + 1);
  double gap = 0;
  {
    std::lock_guard lock(mutex);
    // The entry before is the first request after the failure, and before - 1 is the failed one,
    // as indices start at 0.
    gap = std::chrono::duration<double>(list_times[before] - list_times[before - 1]).count();
  }
  // Only a lower bound is checked here, because a loaded machine can stretch the gap. The upper
  // side is covered by the order of the two timers.
  EXPECT_GT(gap, 3.9);
  EXPECT_EQ(inbox->status_label->cget("text"), "3 most recent job(s) \u2014 server status updates automatically");
  EXPECT_EQ(inbox->status_label->cget("text_color"), "#aab7c4");
}

TEST_F(InboxWindow, CloseDuringARefreshDropsItsResultAndReShowKeepsTheCards) {
  open_and_wait_for_cards(3);
  const std::string window = inbox->window->path();
  const std::string card = row(J1).card.path();
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool released = false;
  {
    std::lock_guard lock(mutex);
    // Holds the service thread until the test sets released. The gate refers to local variables of
    // this test, so it is cleared again below before they go out of scope.
    list_gate = [&] {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait(lock, [&] { return released; });
    };
  }
  set_jobs("key-a", {job(J1, "RUNNING", 99), job(J2, "QUEUED"), job(J3, "COMPLETED")});
  const size_t before = list_requests();
  inbox->refresh(false);
  // Once the request has been counted, the refresh is in flight and held at the gate, so the close
  // that follows falls in the middle of it.
  ASSERT_TRUE(pump_until([&] { return list_requests() > before; }));
  inbox->_on_close();
  // Closing hides the window without destroying it, which is why its cards can be shown again
  // later.
  EXPECT_FALSE(tk_app().call_bool({"winfo", "ismapped", window}));
  {
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(pump_until([&] { return !inbox->_refreshing; }));
  {
    std::lock_guard lock(mutex);
    list_gate = nullptr;
  }
  // The reply carried 99, but the inbox was closed when it landed, so the card still reads 41.
  EXPECT_EQ(row(J1).title.cget("text"), "Running \u2014 41.0%");
  // No timer may be armed while the inbox is closed, or it would go on polling the service unseen.
  EXPECT_FALSE(inbox->_refresh_after_id);

  inbox->open();
  EXPECT_EQ(inbox->window->path(), window);
  EXPECT_EQ(row(J1).card.path(), card);
  EXPECT_NE(inbox->status_label->cget("text"), "Checking server jobs...");  // a re-show refreshes quietly
  // The refresh started by open() brings in the value that was dropped before.
  ASSERT_TRUE(pump_until([&] { return row(J1).title.cget("text") == "Running \u2014 99.0%"; }));
}

TEST_F(InboxWindow, AWindowThatNoLongerExistsIsBuiltAnewWithoutCards) {
  open_and_wait_for_cards(3);
  inbox->_on_close();
  pump_until([&] { return !inbox->_refreshing; });
  // Destroys the window behind the inbox's back, so the rows it still holds refer to widgets that
  // no longer exist.
  inbox->window->destroy();
  inbox->open();
  // The old rows must be gone before the first refresh, or an update in place would act on
  // destroyed widgets.
  EXPECT_TRUE(inbox->_rows.empty());
  EXPECT_TRUE(pump_until([&] { return inbox->_row_order.size() == 3 && !inbox->_refreshing; }));
  EXPECT_TRUE(movra::tk::winfo_exists(tk_app(), row(J1).card.path()));
}

TEST_F(InboxWindow, ButtonsPerStatusWithTheirColours) {
  struct Case {
    std::string status;
    std::vector<std::string> texts;
    std::vector<std::string> colours;
  };
  // The position in this table is also the position of the card, which the actions below rely on:
  // 0 is the completed job and 6 the cancelled one. Statuses without actions, such as "paused",
  // get no buttons.
  const std::vector<Case> cases = {
      {"COMPLETED", {"Open Result", "Download Files"}, {"#245d77", "#2b7d55"}},
      {"RUNNING", {"Open Progress", "Cancel"}, {"#245d77", "#8d2d3c"}},
      {"CANCEL_REQUESTED", {"Open Progress", "Cancel"}, {"#245d77", "#8d2d3c"}},
      {"UPLOADING", {"Cancel"}, {"#8d2d3c"}},
      {"NEEDS_HOLE_REVIEW", {"Review Now"}, {"#8a6222"}},
      {"FAILED", {"View Error", "Retry"}, {"#6f4b55", "#245d77"}},
      {"CANCELLED", {"Run Again"}, {"#245d77"}},
      {"UNKNOWN", {}, {}},
      {"paused", {}, {}},
  };
  std::vector<ordered_json> list;
  for (size_t i = 0; i < cases.size(); ++i) {
    char id[64];
    // Makes an id of the accepted shape with 16 hexadecimal digits, so i = 0 ends in ...0001.
    std::snprintf(id, sizeof id, "DN-20261227-%016zx", i + 1);
    list.push_back(job(id, cases[i].status));
  }
  set_jobs("key-a", list);
  open_and_wait_for_cards(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    const auto& buttons = row(inbox->_row_order[i]).buttons;
    ASSERT_EQ(buttons.size(), cases[i].texts.size());
    for (size_t b = 0; b < buttons.size(); ++b) {
      EXPECT_EQ(buttons[b].cget("text"), cases[i].texts[b]);
      EXPECT_EQ(buttons[b].cget("fg_color"), cases[i].colours[b]);
      // The blue buttons lighten under the pointer, while the other colours stay as they are.
      EXPECT_EQ(buttons[b].cget("hover_color"), cases[i].colours[b] == "#245d77" ? "#376d87" : cases[i].colours[b]);
      EXPECT_EQ(buttons[b].cget("width"), "116");
      EXPECT_EQ(buttons[b].cget("height"), "34");
    }
  }
  // Open Result with a local record hands it over; Run Again without one hands none.
  row(inbox->_row_order[0]).buttons[0].invoke();
  row(inbox->_row_order[6]).buttons[0].invoke();
  // Both actions look up the local record, and the second gets none because neither of these ids
  // is J3.
  ASSERT_EQ(looked_up.size(), 2u);
  EXPECT_EQ(opened.size(), 1u);
  ASSERT_EQ(rerun.size(), 1u);
  EXPECT_FALSE(rerun[0].second);
}

TEST_F(InboxWindow, OpenResultHandsTheLocalRecordToTheCallback) {
  open_and_wait_for_cards(3);
  row(J3).buttons.at(0).invoke();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first["job_id"], J3);
  ASSERT_TRUE(opened[0].second);
  EXPECT_EQ((*opened[0].second)["local_directory"], "/pkg");
}

TEST_F(InboxWindow, CancelAskedAndAnswered) {
  svc.reply("POST /api/vizadazu/jobs/" + J1 + "/cancel", {{200, R"({"status":"success"})"}});
  open_and_wait_for_cards(3);
  const std::string owner = inbox->window->path();
  {
    // The block ends the polling of this instance before the one that answers yes starts, so the
    // two never compete for a box.
    BoxAnswerer no(owner, "no");
    // invoke() returns only after the box has been answered, so the texts can be checked directly
    // afterwards.
    row(J1).buttons.at(1).invoke();
    ASSERT_EQ(no.texts, std::vector<std::string>{"Cancel this server job safely?\n\n" + J1});
  }
  // Gives a wrongly sent cancellation time to arrive before its absence is checked.
  tk_app().process_events_for(100);
  EXPECT_TRUE(svc.requests("POST /api/vizadazu/jobs/" + J1 + "/cancel").empty());
  EXPECT_FALSE(inbox->_refreshing);

  {
    std::lock_guard lock(mutex);
    list_delay_ms = 400;  // so the text can be seen before the refreshed list replaces it
  }
  BoxAnswerer yes(owner, "yes");
  row(J1).buttons.at(1).invoke();
  ASSERT_TRUE(pump_until([&] { return inbox->status_label->cget("text") == "Cancellation requested"; }));
  EXPECT_EQ(inbox->status_label->cget("text_color"), "#75e6a4");
  // The status text and the new refresh belong together: the action asks for a fresh list without
  // waiting for the timer.
  EXPECT_TRUE(inbox->_refreshing);  // a refresh started at once
  const auto sent = svc.requests("POST /api/vizadazu/jobs/" + J1 + "/cancel");
  ASSERT_EQ(sent.size(), 1u);
  // The inbox passes its own reason, not the client's default.
  EXPECT_EQ(ordered_json::parse(sent[0].body)["reason"], "Cancelled from Movra Job Inbox");
}

TEST_F(InboxWindow, DownloadSavesAVerifiedZipAndTwoIntoOneDestinationBothEndWhole) {
  const std::string bundle = movra::jobs::testing::zip_bytes({{"sheet.dxf", "DXF"}, {"report.txt", "ok"}});
  ordered_json listing = {{"status", "success"},
                          {"job_id", J3},
                          {"artifacts",
                           {{{"artifact_id", "result-bundle"},
                             {"kind", "bundle"},
                             {"filename", "result.zip"},
                             {"size_bytes", bundle.size()},
                             {"sha256", movra::common::sha256_hex(bundle)}}}}};
  svc.reply("GET /api/vizadazu/jobs/" + J3 + "/results", {{200, listing.dump()}});
  svc.on("GET /api/vizadazu/jobs/" + J3 + "/results/result-bundle/download", {[bundle](const Recorded&) {
           // Keeps the first download busy long enough for the second one to overlap with it.
           std::this_thread::sleep_for(std::chrono::milliseconds(150));
           return Reply{200, bundle, "application/zip"};
         }});
  // The question mark is there to be replaced: the saved file is expected as "my result_.zip".
  const fs::path chosen = dir.path() / "saved" / "my result?.zip";
  tk_app().set_var("::movra_save_answer", chosen.string());
  // Swaps the modal save dialog for a procedure that records its arguments and returns the
  // prepared answer at once, so no real dialog waits for a user.
  tk_app().eval_script(
      "rename ::tk_getSaveFile ::movra_real_getSaveFile; "
      "proc ::tk_getSaveFile {args} { set ::movra_save_args $args; return $::movra_save_answer }");
  open_and_wait_for_cards(3);
  const std::string owner = inbox->window->path();
  BoxAnswerer ok(owner, "ok");
  row(J3).buttons.at(1).invoke();
  row(J3).buttons.at(1).invoke();  // a second download into the same destination while the first runs
  EXPECT_EQ(inbox->status_label->cget("text"), "Downloading verified files for " + J3 + "...");
  const auto args = tk_app().call_list({"set", "::movra_save_args"});
  // Both dialogs were answered during the two invoke() calls, so the real command can be restored
  // while the downloads are still running.
  tk_app().eval_script("rename ::tk_getSaveFile {}; rename ::movra_real_getSaveFile ::tk_getSaveFile");
  const std::vector<std::string> expected_args = {"-title",
                                                  "Save nesting result ZIP",
                                                  "-initialdir",
                                                  dir.path().string(),
                                                  "-initialfile",
                                                  J3 + "-nesting-results.zip",
                                                  "-defaultextension",
                                                  ".zip",
                                                  "-parent",
                                                  owner};
  // Only the first ten words, five options with their values, are compared.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 10), expected_args);

  ASSERT_TRUE(pump_until([&] { return ok.texts.size() == 2; }, 60000));
  const fs::path saved = fs::weakly_canonical(dir.path() / "saved") / "my result_.zip";
  EXPECT_EQ(ok.texts[0], "Downloaded:\n" + saved.string());
  // Both downloads must report the same path, so neither falls back to another name.
  EXPECT_EQ(ok.texts[1], ok.texts[0]);
  EXPECT_EQ(movra::jobs::testing::slurp(saved), bundle);
  const fs::path folder = saved.parent_path() / ("ZudiDoda_" + J3);
  EXPECT_EQ(movra::jobs::testing::slurp(folder / "sheet.dxf"), "DXF");
  EXPECT_EQ(movra::jobs::testing::slurp(folder / "report.txt"), "ok");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(saved.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The folder holds just the archive and its unpacked folder, so the two downloads left no
  // temporary files behind.
  EXPECT_EQ(names, (std::vector<std::string>{"ZudiDoda_" + J3, "my result_.zip"}));
}

TEST_F(InboxWindow, ACancelledSaveDialogDoesNothingAndAMissingFolderIsNotProposed) {
  open_and_wait_for_cards(3);
  inbox->_on_close();  // no timed refresh may write the status line meanwhile
  const std::string status = inbox->status_label->cget("text");
  fs::remove_all(dir.path());  // the output folder is gone
  // An empty result is how Tk reports that the dialog was cancelled.
  tk_app().eval_script(
      "rename ::tk_getSaveFile ::movra_real_getSaveFile; "
      "proc ::tk_getSaveFile {args} { set ::movra_save_args $args; return {} }");
  row(J3).buttons.at(1).invoke();
  const auto args = tk_app().call_list({"set", "::movra_save_args"});
  tk_app().eval_script("rename ::tk_getSaveFile {}; rename ::movra_real_getSaveFile ::tk_getSaveFile");
  // Not the missing folder: the Tk layer's own choice (the home folder).
  const auto initialdir = std::find(args.begin(), args.end(), "-initialdir");
  ASSERT_NE(initialdir, args.end());
  EXPECT_NE(*std::next(initialdir), dir.path().string());
  EXPECT_EQ(inbox->status_label->cget("text"), status);
  // Leaves time for a download started by mistake to reach the service before its absence is
  // checked.
  tk_app().process_events_for(100);
  EXPECT_TRUE(svc.requests("GET /api/vizadazu/jobs/" + J3 + "/results").empty());
}

TEST_F(InboxWindow, ABoxWhoseInboxIsHiddenStillShowsAndLeavesNoGrab) {
  open_and_wait_for_cards(3);
  inbox->_on_close();
  BoxAnswerer ok(inbox->window->path(), "ok");
  // Calls the end of an action directly, as if a cancellation had failed after the window was
  // closed. The error text is shown in place of the success text.
  inbox->_finish_action("Cancellation requested", std::string("Nesting cancellation failed with HTTP 409."));
  ASSERT_EQ(ok.texts, std::vector<std::string>{"Nesting cancellation failed with HTTP 409."});
  // True means that the box was really on screen, and was not answered by the fallback for a box
  // that never maps.
  EXPECT_EQ(ok.viewable, std::vector<bool>{true});
  // A grab left behind by the box would keep the rest of the application from receiving input.
  EXPECT_EQ(tk_app().call({"grab", "current"}), "");
  EXPECT_FALSE(inbox->_refreshing);  // no refresh while closed
}

// ---- texts of a card, without a window

TEST(InboxTexts, TitlesAndColoursPerStatusGroup) {
  struct Case {
    std::string status;
    ordered_json advisory;
    double percent;
    std::string title;
    std::string colour;
  };
  const ordered_json none = nullptr;
  // The reason is matched after stripping and without regard to case. The recharge figures are
  // shown when both are whole numbers, so 500.5 or the text "3" gives the general wording. 41.25
  // lies exactly between two steps and prints as 41.2.
  const std::vector<Case> cases = {
      {"COMPLETED", none, 0, "Completed", "#65e59a"},
      {"RUNNING", none, 7, "Running \u2014 7.0%", "#70c8ff"},
      {"RETRY_WAIT", none, 41.25, "Running \u2014 41.2%", "#70c8ff"},
      {"QUEUED",
       {{"reason", " Recharge_Required "}, {"nesting_tokens", 3}, {"minimum_recharge_rupees", 500}},
       0,
       "Recharge Required \u2014 3 tokens \u2022 minimum \u20b9500",
       "#ff7777"},
      {"QUEUED",
       {{"reason", "recharge_required"}, {"nesting_tokens", 3}, {"minimum_recharge_rupees", 500.5}},
       0,
       "Recharge Required \u2014 job safely queued",
       "#ff7777"},
      {"CREATED",
       {{"reason", "recharge_required"}, {"nesting_tokens", "3"}, {"minimum_recharge_rupees", 500}},
       0,
       "Recharge Required \u2014 job safely queued",
       "#ff7777"},
      {"QUEUED", {{"reason", "same_customer_active"}}, 0, "Queued \u2014 waiting for your current job", "#ffb85c"},
      {"UPLOADING", {{"reason", "other"}, {"title", "  Busy hour  "}}, 0, "Busy hour", "#e8c765"},
      {"QUEUED", none, 0, "Queued \u2014 waiting for worker", "#e8c765"},
      {"NEEDS_HOLE_REVIEW", none, 0, "Needs Hole Review", "#ffb85c"},
      {"FAILED", none, 0, "Failed", "#ff7777"},
      {"CANCELLED", none, 0, "Cancelled", "#ff7777"},
      {"WAITING_FOR_INPUT", none, 0, "Waiting For Input", "#c8d2dc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ordered_json j = {{"status", c.status}};
    // The key is left out when there is no advisory, so these cases cover a missing entry and not
    // a null one.
    if (!c.advisory.is_null()) j["queue_advisory"] = c.advisory;
    EXPECT_EQ(JobInbox::_status_title(c.status, c.percent, j), c.title);
    EXPECT_EQ(JobInbox::_status_colour(c.status, j), c.colour);
  }
  // Without a record there is no advisory to look at, and the plain queued colour applies.
  EXPECT_EQ(JobInbox::_status_colour("QUEUED"), "#e8c765");
}

TEST(InboxTexts, PartCountsTakeTheFreshestCounters) {
  struct Case {
    const char* what;
    ordered_json live;
    ordered_json attempt;
    std::pair<long long, long long> counts;
  };
  // The total is the larger of the expected count and placed plus unplaced: 12 + 30 = 42 beats 40,
  // but 8 + 30 = 38 does not. A snapshot of another attempt is ignored, while a lower count from
  // the same attempt wins over the record. 30.9 is cut to 30.
  const std::vector<Case> cases = {
      {"same attempt",
       {{"placed_count", 12}, {"unplaced_count", 30}, {"attempt_number", 2}},
       {{"execution_number", 2}},
       {12, 42}},
      {"another attempt",
       {{"placed_count", 12}, {"unplaced_count", 30}, {"attempt_number", 2}},
       {{"execution_number", 3}},
       {10, 40}},
      {"no attempt numbers", {{"placed_count", 12}, {"unplaced_count", 30}}, nullptr, {12, 42}},
      {"lower in the same attempt",
       {{"placed_count", 8}, {"unplaced_count", 30}, {"attempt_number", 2}},
       {{"number", 2}},
       {8, 40}},
      {"no placed count", {{"unplaced_count", 30}}, nullptr, {10, 40}},
      {"letters", {{"placed_count", "abc"}, {"unplaced_count", 30}}, nullptr, {10, 40}},
      {"text numbers", {{"placed_count", " 12 "}, {"unplaced_count", 30.9}}, nullptr, {12, 42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ordered_json j = {{"counts", {{"expected_part_count", 40}, {"placed_part_count", 10}}}, {"live_snapshot", c.live}};
    if (!c.attempt.is_null()) j["attempt"] = c.attempt;
    EXPECT_EQ(movra::jobs::_resolved_part_counts(j), c.counts);
  }
  EXPECT_EQ(movra::jobs::_resolved_part_counts(ordered_json::object()), (std::pair<long long, long long>{0, 0}));
  // Unlike a bad snapshot value, which is passed over, a bad expected count in the record throws.
  EXPECT_THROW(movra::jobs::_resolved_part_counts({{"counts", {{"expected_part_count", "many"}}}}), std::exception);
}

TEST(InboxTexts, CreationTimeInLocalTimeWithTzPinned) {
  const char* old = std::getenv("TZ");
  // The value is copied, since the pointer from getenv may become invalid once setenv changes the
  // variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  struct Case {
    ordered_json value;
    std::string text;
  };
  // The sign in a POSIX zone is reversed, so IST-5:30 is ahead of UTC and 14:07Z becomes 07:37 PM.
  // A time without an offset is taken as local. Text that is no valid date, such as 30 February,
  // is shown as it is apart from outer blanks.
  const std::vector<Case> cases = {
      {"2025-03-05T14:07:00Z", "05-03-2025 07:37 PM"},
      {"2025-03-05T14:07:00.123456+00:00", "05-03-2025 07:37 PM"},
      {"2025-03-05T00:10:00-02:00", "05-03-2025 07:40 AM"},
      {"2025-03-05T00:05:00", "05-03-2025 12:05 AM"},
      {"2025-03-05", "05-03-2025 12:00 AM"},
      {" yesterday ", "yesterday"},
      {"2025-02-30T10:00:00Z", "2025-02-30T10:00:00Z"},
      {"", "time unavailable"},
      {nullptr, "time unavailable"},
      {0, "time unavailable"},
  };
  // EXPECT is used so that a failed case does not leave the test before the zone is restored
  // below.
  for (const Case& c : cases) EXPECT_EQ(JobInbox::_friendly_time(c.value), c.text) << c.value.dump();
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(InboxTexts, ViewErrorTextWithAndWithoutAnErrorMap) {
  const std::string id = J1;
  EXPECT_EQ(JobInbox::_error_text(
                {{"job_id", id},
                 {"error", {{"message", "Out of memory"}, {"error_type", "WorkerCrash"}, {"phase", "nesting"}}}}),
            "WorkerCrash\n\nOut of memory\n\nPhase: nesting\nJob: " + id);
  // An error that is plain text is not shown, and the phase then comes from the job record.
  EXPECT_EQ(JobInbox::_error_text({{"job_id", id}, {"error", "boom"}, {"phase", "exporting"}}),
            "Zudi Doda job failure\n\nNo detailed server error was provided.\n\nPhase: exporting\nJob: " + id);
  // The error's own phase wins over the record's, and an empty message counts as missing.
  EXPECT_EQ(JobInbox::_error_text(
                {{"job_id", id}, {"phase", "exporting"}, {"error", {{"message", ""}, {"phase", "upload"}}}}),
            "Zudi Doda job failure\n\nNo detailed server error was provided.\n\nPhase: upload\nJob: " + id);
  EXPECT_EQ(JobInbox::_error_text(ordered_json::object()),
            "Zudi Doda job failure\n\nNo detailed server error was provided.\n\nPhase: \nJob: ");
}

}  // namespace
