// The main client's Server Hole Review window on the real main window under the virtual display: a worker
// waits in it while the test drives the window through its buttons and tick boxes; the question "Ignore All
// Candidates?" is answered by the test.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/shell/main_window.hpp"
#include "client/window/laser_progress.hpp"
#include "client/zudidoda/server_hole_review.hpp"
#include "platform/x11_windows.hpp"
#include "support/private_desktop_suite.hpp"
#include "tk/app.hpp"
#include "window_test_env.hpp"
#include "zudidoda/hole_review_driver.hpp"

// Last: its macros would clash with the test headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "../../platform/private_desktop.hpp"

using namespace movra::client;
using ordered_json = nlohmann::ordered_json;
using namespace movra_test::hole_review;

namespace {

struct World : movra_test::WindowWorld {
  using WindowWorld::WindowWorld;
  std::vector<std::string> questions;  // "parent|title|message"
  // Read at the moment the question is asked, so a test can refuse the first save and accept a
  // later one in the same window. False means the user said no.
  bool answer = false;
};
World* g = nullptr;

// With MOVRA_TEST_WM=openbox the main window opens on a desktop of its own with openbox, at MOVRA_TEST_SCREEN
// ("WIDTHxHEIGHT"); registered before the window's environment, so it is set up first.
struct DesktopEnv : testing::Environment {
  void SetUp() override {
    if (!movra::test::wants_window_manager()) return;
    int width = 1280, height = 1024;
    // sscanf writes only the numbers it manages to read, so text it cannot parse leaves 1280 by
    // 1024 in place, and "800" alone changes just the width.
    if (const char* screen = std::getenv("MOVRA_TEST_SCREEN")) std::sscanf(screen, "%dx%d", &width, &height);
    desktop = std::make_unique<movra::test::PrivateDesktop>(true, width, height);
  }
  // Kept as a member so that the desktop outlives SetUp and stays up while the tests run;
  // googletest owns the environment that holds it. Null when no window manager is wanted.
  std::unique_ptr<movra::test::PrivateDesktop> desktop;
};
// Objects at namespace scope in one file are initialised from top to bottom, and googletest sets
// environments up in the order they were added. This line must therefore stay above
// env_registration.
testing::Environment* const desktop_registration = testing::AddGlobalTestEnvironment(new DesktopEnv);

// The callback needs g->app, so it can run only once the world exists. It points the driver's
// helpers at that app, which lets call, list and click_row work without being handed one.
testing::Environment* const env_registration = movra_test::add_offline_window_env(g, "movra hole review", [] {
  driven_app() = g->app;
  // Replacing the question with a function that returns at once keeps a modal dialog from holding
  // up the thread that pumps the events. The parent is recorded too, so a test can check which
  // window the question belongs to.
  server_hole_review_env().ask_yes_no = [](movra::tk::App&, const std::string& parent, const std::string& t,
                                           const std::string& m) {
    g->questions.push_back(parent + "|" + t + "|" + m);
    return g->answer;
  };
});

// One wait of a worker on the review, and the window it shows.
struct Waiting {
  // Holds a JSON answer, an empty optional when the review is put off, or the exception the worker
  // ended with. get() can be called once only; after it the future is no longer valid.
  std::future<std::optional<ordered_json>> result;
  // Tk path of the review window; stays empty when the worker finished without the test ever
  // seeing one.
  std::string window;

  // Returns once the window is viewable, once the worker has finished, or when the time is up,
  // whichever comes first. Tests that need the window must still check that the path is not empty.
  Waiting(const ordered_json& review, const ordered_json& geometry) {
    // The wait has to run on a thread of its own, because this one pumps the events that build the
    // window and handle its clicks. The lambda copies both documents, so the worker does not
    // depend on arguments that may be temporaries, such as three().
    result = std::async(std::launch::async,
                        [review, geometry] { return _show_server_hole_review_and_wait(*g->app, review, geometry); });
    movra_test::pump_until(
        *g->app,
        [&] {
          // Windows are told apart by title, since other toplevels, such as the progress window,
          // can be open at the same time.
          for (const auto& t : toplevels())
            if (call({"wm", "title", t}) == "Server Hole Review") window = t;
          return !window.empty() || result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        5000);
    // A toplevel exists before it is mapped, so a second wait lets it become viewable before the
    // test clicks in it or reads its layout.
    if (!window.empty())
      movra_test::pump_until(
          *g->app,
          [&] {
            return call({"winfo", "viewable", window}) == "1";
          },
          3000);
  }
  // A test that stopped early must not leave its worker waiting for ever.
  ~Waiting() {
    // valid() is checked first because wait_for must not be called on a future whose result was
    // already taken with get().
    if (!result.valid() || result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    // Destroying the window is what makes the worker return. Without it the destructor of a future
    // from std::async would block this thread until the worker ended, and nothing would be pumping
    // the events that could end it.
    if (!window.empty() && call({"winfo", "exists", window}) == "1") call({"destroy", window});
    answered(5000);
  }
  // Polls while the event loop runs instead of blocking on the future, because clicks and the
  // closing of the window are handled on this thread. False means the time ran out; the result
  // itself is left for get().
  bool answered(int ms = 3000) {
    return movra_test::pump_until(
        *g->app, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, ms);
  }
};

class HoleReview : public testing::Test {
 protected:
  void SetUp() override {
    // A test that failed half way may have left windows behind, and several tests expect
    // toplevels() to be empty at their end. The update lets the destruction finish before the
    // recorded questions are cleared.
    for (auto& t : toplevels()) call({"destroy", t});
    g->app->update();
    g->questions.clear();
    g->answer = false;
  }
  // Five items but three rows: the usable hole and the plain string are passed over, so rows 0, 1
  // and 2 are a, b and c. There is no "counts" entry, which is why the heading says 0 already
  // usable despite the usable hole.
  ordered_json three() {
    return {{"request_revision", 3},
            {"items", ordered_json::array({candidate("a", 12.5, 3),
                                           {{"key", "u"}, {"role", "usable_hole"}},
                                           candidate("b"),
                                           "not a mapping",
                                           candidate("c")})}};
  }
  // Only "a" has a contour here. Previews of b and c therefore have nothing to draw, which the
  // preview test relies on.
  ordered_json geometry() {
    return {
        {"parts", ordered_json::array(
                      {{{"outer", square(0, 0, 100, 100)},
                        {"contours", ordered_json::array({{{"key", "a"}, {"points", square(20, 20, 40, 40)}}})}}})}};
  }
};

}  // namespace

// Items without any candidate role count as no candidates at all, so there is nothing to ask and
// the answer confirms that all are ignored. The revision may come as text ("7" gives 7), and a
// missing one gives 0.
TEST_F(HoleReview, NoCandidateAnswersAtOnceWithoutAWindow) {
  struct Case {
    ordered_json review;
    long long revision;
  };
  const Case cases[] = {
      {{{"request_revision", "7"}, {"items", ordered_json::array({{{"key", "u"}, {"role", "usable_hole"}}, 5})}}, 7},
      {ordered_json::object(), 0},
  };
  for (const Case& c : cases) {
    Waiting w(c.review, ordered_json::object());
    EXPECT_TRUE(w.window.empty());
    ASSERT_TRUE(w.answered());
    const std::optional<ordered_json> v = w.result.get();
    ASSERT_TRUE(v);
    // Comparing the dumps pins the order of the keys as well, and shows that the revision comes
    // back as a number, not as the text it arrived in.
    EXPECT_EQ(v->dump(), ordered_json({{"request_revision", c.revision},
                                       {"selected_usable_keys", ordered_json::array()},
                                       {"confirm_all_ignored", true}})
                             .dump());
  }
  EXPECT_TRUE(toplevels().empty());
}

TEST_F(HoleReview, WindowLinesRowsAndTheFirstPreview) {
  Waiting w(three(), geometry());
  ASSERT_FALSE(w.window.empty());
  // Tk reports the geometry as size plus position, for example "930x650+10+20"; the first seven
  // characters are the size, and the position is left open.
  EXPECT_EQ(call({"wm", "geometry", w.window}).substr(0, 7), "930x650");
  EXPECT_EQ(list({"wm", "minsize", w.window}), (std::vector<std::string>{"850", "580"}));
  EXPECT_EQ(call({"wm", "transient", w.window}), ".");
  // The grab may be taken only after the window has become viewable, so it is waited for instead
  // of being read once.
  ASSERT_TRUE(movra_test::pump_until(
      *g->app,
      [&] {
        return call({"grab", "current"}) == w.window;
      },
      3000));
  const auto labels = label_texts(w.window);
  ASSERT_GE(labels.size(), 4u);
  EXPECT_EQ(labels[0], "VIZADAZU SERVER HOLE REVIEW");
  EXPECT_EQ(labels[1],
            "Candidates: 3   |   Already usable: 0   |   Tick only contours that are genuine cut-through holes.");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "CONTOUR PREVIEW"), labels.end());
  // The first candidate is shown at once.
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Key: a\nVisible size: 12.50 \u00d7 3.00 mm\nReason: small"),
            labels.end());
  const std::string rows = list_canvas(w.window);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(list({rows, "find", "withtag", "label:3"}).size(), 0u);  // three rows: 0, 1 and 2
  EXPECT_EQ(row_text(rows, 0), "12.50 \u00d7 3.00 mm   [a]");
  EXPECT_EQ(row_text(rows, 1), "10.00 \u00d7 5.00 mm   [b]");
  EXPECT_EQ(row_text(rows, 2), "10.00 \u00d7 5.00 mm   [c]");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(row_ticked(rows, i));
    const auto preview = row_items(rows, i, "preview");
    // Each row's preview control is made of two canvas items, of which the second carries the
    // text.
    ASSERT_EQ(preview.size(), 2u);
    EXPECT_EQ(call({rows, "itemcget", preview[1], "-text"}), "PREVIEW");
  }
  const std::string canvas = preview_canvas(w.window);
  ASSERT_FALSE(canvas.empty());
  EXPECT_EQ(call({canvas, "cget", "-height"}), "410");
  EXPECT_EQ(call({canvas, "cget", "-background"}), "#101010");

  // The square example: one scale of 2.8 for both axes, y up, the ring closed; the candidate over it.
  const auto items = list({canvas, "find", "all"});
  ASSERT_EQ(items.size(), 2u);
  // The outline is 100 by 100 in a drawing area 280 wide and 380 high, so the width decides: 280 /
  // 100 = 2.8. Corner (0,0) lands at 15, 395 and corner (100,100) at 15 + 280 = 295, 395 - 280 =
  // 115.
  EXPECT_EQ(call({canvas, "coords", items[0]}), "15.0 395.0 295.0 395.0 295.0 115.0 15.0 115.0 15.0 395.0");
  EXPECT_EQ(call({canvas, "itemcget", items[0], "-fill"}), "#707070");
  EXPECT_EQ(call({canvas, "itemcget", items[0], "-width"}), "2.0");
  // The candidate uses the outline's scale and origin, not its own: 20 becomes 15 + 56 = 71 across
  // and 395 - 56 = 339 down, 40 becomes 127 and 283. Fitted to itself it would fill the canvas and
  // lose its place in the part.
  EXPECT_EQ(call({canvas, "coords", items[1]}), "71.0 339.0 127.0 339.0 127.0 283.0 71.0 283.0 71.0 339.0");
  EXPECT_EQ(call({canvas, "itemcget", items[1], "-fill"}), "#d291ff");
  EXPECT_EQ(call({canvas, "itemcget", items[1], "-width"}), "3.0");
  EXPECT_EQ(call({canvas, "itemcget", items[1], "-smooth"}), "0");

  // A candidate without geometry: the canvas stays empty, the text still shows.
  click_row(rows, 1, "preview");
  EXPECT_TRUE(list({canvas, "find", "all"}).empty());
  const auto after = label_texts(w.window);
  EXPECT_NE(std::find(after.begin(), after.end(), "Key: b\nVisible size: 10.00 \u00d7 5.00 mm\nReason: small"),
            after.end());
  // Putting the review off gives an empty optional, which the caller can tell from both a decision
  // and a cancelled job. The window and its grab must be gone as well, or the main window would
  // stay locked.
  click(buttons(w.window, "REVIEW LATER")[0]);
  ASSERT_TRUE(w.answered());
  EXPECT_FALSE(w.result.get());
  EXPECT_TRUE(toplevels().empty());
  EXPECT_EQ(call({"grab", "current"}), "");
}

TEST_F(HoleReview, TickedRowsAreSavedInRowOrderWithoutAQuestion) {
  ordered_json review = three();
  review["items"].push_back(candidate("d"));
  // The number of usable holes in the heading is taken from this entry, not counted from the
  // items, which hold just one.
  review["counts"] = {{"usable_count", 4}};
  Waiting w(review, geometry());
  ASSERT_FALSE(w.window.empty());
  EXPECT_EQ(label_texts(w.window)[1],
            "Candidates: 4   |   Already usable: 4   |   Tick only contours that are genuine cut-through holes.");
  const std::string rows = list_canvas(w.window);
  // Row 3 is ticked before row 1, yet "b" is saved before "d": the order of the rows decides, not
  // the order of the clicks.
  click_row(rows, 3, "tick");
  click_row(rows, 1, "label");  // the row's text ticks it too
  click_row(rows, 2, "tick");
  click_row(rows, 2, "tick");  // and a second click takes the tick off
  EXPECT_TRUE(row_ticked(rows, 1));
  EXPECT_FALSE(row_ticked(rows, 2));
  EXPECT_TRUE(row_ticked(rows, 3));
  click(buttons(w.window, "SAVE HOLE DECISIONS & RESUME")[0]);
  ASSERT_TRUE(w.answered());
  EXPECT_EQ(w.result.get()->dump(), R"({"request_revision":3,"selected_usable_keys":["b","d"],)"
                                    R"("confirm_all_ignored":false})");
  EXPECT_TRUE(g->questions.empty());
  EXPECT_TRUE(toplevels().empty());
}

TEST_F(HoleReview, NothingTickedAsksFirst) {
  Waiting w(three(), geometry());
  ASSERT_FALSE(w.window.empty());
  g->answer = false;
  click(buttons(w.window, "SAVE HOLE DECISIONS & RESUME")[0]);
  ASSERT_EQ(g->questions.size(), 1u);
  // The question must name the review window as its parent, not the main window.
  EXPECT_EQ(g->questions[0], w.window +
                                 "|Ignore All Candidates?|No candidate was selected. Confirm that every candidate "
                                 "contour is engraving/internal detail and not a usable hole.");
  // That nothing happens can only be shown by pumping for a fixed time, here 300 ms. After a
  // refusal the worker goes on waiting and the same window stays open for another try.
  EXPECT_FALSE(w.answered(300));
  EXPECT_EQ(toplevels(), std::vector<std::string>{w.window});
  g->answer = true;
  click(buttons(w.window, "SAVE HOLE DECISIONS & RESUME")[0]);
  ASSERT_TRUE(w.answered());
  // An empty selection is sent only together with the confirmation, so the receiver can tell "none
  // of these is a hole" from a forgotten tick.
  EXPECT_EQ(w.result.get()->dump(), R"({"request_revision":3,"selected_usable_keys":[],"confirm_all_ignored":true})");
}

TEST_F(HoleReview, CancelAndTheCloseBox) {
  {
    // Cancelling skips the question even though nothing is ticked, and its answer carries neither
    // a revision nor keys.
    Waiting w(three(), geometry());
    click(buttons(w.window, "CANCEL JOB")[0]);
    ASSERT_TRUE(w.answered());
    EXPECT_EQ(w.result.get()->dump(), R"({"cancel_job":true})");
    EXPECT_TRUE(g->questions.empty());
  }
  {
    Waiting w(three(), geometry());
    // Fetches the script registered for the close box and runs it at global level, as Tk does for
    // a real close request, so no window manager is needed. The result is the same empty optional
    // as REVIEW LATER gives.
    call({"uplevel", "#0", call({"wm", "protocol", w.window, "WM_DELETE_WINDOW"})});
    ASSERT_TRUE(w.answered());
    EXPECT_FALSE(w.result.get());
    EXPECT_TRUE(toplevels().empty());
  }
}

// Rows that share a key share one decision: the last such row supplies the tick, while the key
// keeps the place of its first row in the answer. Contours with the same key likewise give way to
// the last one.
TEST_F(HoleReview, DuplicateKeysLetTheLaterRowAndContourDecide) {
  ordered_json review = {
      {"items", ordered_json::array({candidate("dup", 1, 1), candidate("c"), candidate("dup", 2, 2)})}};
  ordered_json geo = {
      {"parts",
       ordered_json::array({{{"outer", square(0, 0, 10, 10)},
                             {"contours", ordered_json::array({{{"key", "dup"}, {"points", square(1, 1, 2, 2)}},
                                                               {{"key", "dup"}, {"points", square(5, 5, 9, 9)}},
                                                               {{"key", ""}, {"points", square(0, 0, 1, 1)}},
                                                               "skipped"})}}})}};
  Waiting w(review, geo);
  ASSERT_FALSE(w.window.empty());
  const std::string canvas = preview_canvas(w.window);
  const auto items = list({canvas, "find", "all"});
  // Just the outline and one contour: the replaced "dup" contour, the one with an empty key and
  // the plain string add nothing.
  ASSERT_EQ(items.size(), 2u);
  // The later contour of the key: 5..9 of the part's 0..10, scale 28.
  EXPECT_EQ(call({canvas, "coords", items[1]}), "155.0 255.0 267.0 255.0 267.0 143.0 155.0 143.0 155.0 255.0");
  const std::string rows = list_canvas(w.window);
  click_row(rows, 0, "tick");  // the earlier "dup" row: no effect
  g->answer = false;
  click(buttons(w.window, "SAVE HOLE DECISIONS & RESUME")[0]);
  // The question appears because the tick in row 0 did not count, so the selection was still
  // empty.
  EXPECT_EQ(g->questions.size(), 1u);
  click_row(rows, 1, "tick");
  click_row(rows, 2, "tick");
  click(buttons(w.window, "SAVE HOLE DECISIONS & RESUME")[0]);
  ASSERT_TRUE(w.answered());
  // "dup" comes before "c" although its deciding row is the last one, because the key first
  // appeared in row 0. The revision is 0 as the review has none.
  EXPECT_EQ(w.result.get()->dump(), R"({"request_revision":0,"selected_usable_keys":["dup","c"],)"
                                    R"("confirm_all_ignored":false})");
}

TEST_F(HoleReview, PointsThatCannotBeUsedAreSkipped) {
  ordered_json outer = square(0, 0, 100, 100);
  // Three points to be left out: text that is no number, a missing y, and a value that is not
  // finite. Had the infinite one been kept, the span of the outline and with it the scale would be
  // useless.
  outer.push_back({{"x", "abc"}, {"y", 1}});
  outer.push_back({{"x", 5}});
  outer.push_back({{"x", "inf"}, {"y", 1}});
  // Values of a loose kind are still accepted: the numeric key 7 shows as "7", the text "12.5" is
  // read as a size, and an empty reason is replaced by "Requires confirmation".
  ordered_json review = {
      {"items",
       ordered_json::array(
           {{{"key", 7}, {"role", "candidate_hole"}, {"width_mm", "12.5"}, {"height_mm", 4}, {"role_reason", ""}}})}};
  ordered_json geo = {
      {"parts", ordered_json::array(
                    {{{"outer", outer},
                      {"contours", ordered_json::array(
                                       {{{"key", 7}, {"points", ordered_json::array({{{"x", 50}, {"y", 50}}})}}})}}})}};
  Waiting w(review, geo);
  ASSERT_FALSE(w.window.empty());
  const std::string canvas = preview_canvas(w.window);
  const auto items = list({canvas, "find", "all"});
  ASSERT_EQ(items.size(), 1u);  // a candidate of one point is not drawn
  EXPECT_EQ(call({canvas, "coords", items[0]}), "15.0 395.0 295.0 395.0 295.0 115.0 15.0 115.0 15.0 395.0");
  const auto labels = label_texts(w.window);
  EXPECT_NE(std::find(labels.begin(), labels.end(),
                      "Key: 7\nVisible size: 12.50 \u00d7 4.00 mm\nReason: Requires confirmation"),
            labels.end());
  click(buttons(w.window, "REVIEW LATER")[0]);
  ASSERT_TRUE(w.answered());
}

// Whatever goes wrong while the window is being built must reach the worker as an exception and
// leave neither window nor grab behind; otherwise the worker would wait for ever or the main
// window would stay locked.
TEST_F(HoleReview, AReviewThatCannotBeShownReleasesTheWorkerWithAnError) {
  struct Case {
    const char* what;
    ordered_json review, geometry;
  };
  // The faults sit at different depths: in a row after a good one, in the lists themselves, and in
  // the drawing of the first preview. The last case has no candidates, so it shows that the
  // revision is checked even when no window is needed.
  const Case cases[] = {
      {"a size that is no number",
       {{"items",
         ordered_json::array({candidate("a"), {{"key", "b"}, {"role", "candidate_hole"}, {"width_mm", "wide"}}})}},
       ordered_json::object()},
      {"items that are no list", {{"items", {{"role", "candidate_hole"}}}}, ordered_json::object()},
      {"contours that are no list",
       {{"items", ordered_json::array({candidate("a")})}},
       {{"parts", ordered_json::array({{{"outer", square(0, 0, 1, 1)}, {"contours", {{"key", "a"}}}}})}}},
      {"points that are no list while the first preview draws",
       {{"items", ordered_json::array({candidate("a")})}},
       {{"parts",
         ordered_json::array({{{"outer", {{"x", 1}}}, {"contours", ordered_json::array({{{"key", "a"}}})}}})}}},
      {"a revision that is no number",
       {{"items", ordered_json::array()}, {"request_revision", "2.5"}},
       ordered_json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Waiting w(c.review, c.geometry);
    ASSERT_TRUE(w.answered());
    // get() rethrows on this thread the exception that ended the worker's call.
    EXPECT_THROW(w.result.get(), std::runtime_error);
    EXPECT_TRUE(toplevels().empty());
    EXPECT_EQ(call({"grab", "current"}), "");
  }
  // A preview that fails on its button, after the window was built.
  ordered_json geo = {
      {"parts", ordered_json::array({{{"outer", square(0, 0, 1, 1)},
                                      {"contours", ordered_json::array({{{"key", "b"}, {"points", {{"x", 1}}}}})}}})}};
  // Row "a" has no contour, so the first preview draws and the window opens; the malformed points
  // belong to "b" and are met only when its preview is clicked.
  Waiting w({{"items", ordered_json::array({candidate("a"), candidate("b")})}}, geo);
  ASSERT_FALSE(w.window.empty());
  click_row(list_canvas(w.window), 1, "preview");
  ASSERT_TRUE(w.answered());
  try {
    w.result.get();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The hole review could not be shown: The hole review's point list is not a list.");
  }
  EXPECT_TRUE(toplevels().empty());
  EXPECT_EQ(call({"grab", "current"}), "");
}

// Destroying the window directly goes past the close box's handler, so no answer is ever given.
// That ends in an exception, unlike the close box, which counts as putting the review off.
TEST_F(HoleReview, AWindowDestroyedWithoutAnAnswerReleasesTheWorker) {
  Waiting w(three(), geometry());
  ASSERT_FALSE(w.window.empty());
  call({"destroy", w.window});
  ASSERT_TRUE(w.answered());
  EXPECT_THROW(w.result.get(), std::runtime_error);
}

TEST_F(HoleReview, RefusesToWaitOnTheWindowThread) {
  // This thread is the one that runs the event loop. Waiting here would stop the very events that
  // could produce an answer, so the call must throw instead of blocking.
  EXPECT_THROW(_show_server_hole_review_and_wait(*g->app, three(), geometry()), std::runtime_error);
  // Lets any window work still queued run first, so that the check for no windows would notice one
  // that opens late.
  g->app->update();
  EXPECT_TRUE(toplevels().empty());
}

// The window manager's stacking order, bottom to top, of the windows it manages.
std::vector<unsigned long> stacking_order() {
  // Stays empty when the display cannot be opened or the property is absent or of another format,
  // so callers then find no window in it.
  std::vector<unsigned long> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Xlib hands back items of format 32 as an array of unsigned long, even where that type has 64
  // bits, hence the cast below. The length is counted in 32-bit units, so up to 4096 windows are
  // read.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), 0, 4096, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data && format == 32)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

// The window the manager stacks for a toplevel: Tk's wrapper.
unsigned long managed_window(const std::string& toplevel) {
  // Tk gives the id as text such as "0x1a00007"; base 0 lets stoul accept the prefix. The stacking
  // list holds the wrapper around that window, so looking up Tk's own id there would not find it.
  return movra::platform::make_x11_window_system()->parent(std::stoul(call({"winfo", "id", toplevel}), nullptr, 0));
}

// A resumed job's review opens while the job's progress window is up: it comes up in front of it, and stays in
// front as the progress window goes on being updated.
TEST_F(HoleReview, UnderAWindowManagerTheReviewStandsInFrontOfTheProgressWindow) {
  if (!movra::test::wants_window_manager()) GTEST_SKIP() << "needs MOVRA_TEST_WM=openbox";
  // Position in the stacking order with 0 at the bottom, so a larger number is further in front;
  // -1 when the window is not listed.
  auto at = [](const std::vector<unsigned long>& order, unsigned long w) {
    const auto i = std::find(order.begin(), order.end(), w);
    return i == order.end() ? -1L : static_cast<long>(i - order.begin());
  };
  // The user has just answered in the main window (a real click, which the window manager sees).
  {
    // XTest sends the click through the X server, so it takes the same way as one from a mouse. An
    // event generated inside Tk would never reach the window manager.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int x = std::stoi(call({"winfo", "rootx", "."})) + 40, y = std::stoi(call({"winfo", "rooty", "."})) + 200;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, 30);
    XTestFakeButtonEvent(d, 1, False, 30);
    XSync(d, False);
    XCloseDisplay(d);
    // The condition is never true, so this simply handles events for the full 300 ms and lets the
    // click take effect.
    movra_test::pump_until(
        *g->app, [] { return false; }, 300);
  }
  // As a resume does when the job already waits for its review: the progress window, then the review.
  laser_progress_start("Resuming Zudi Doda job DN-20260101-00112233445566ff", [] {});
  {
    Waiting w(three(), geometry());
    ASSERT_FALSE(w.window.empty());
    std::string progress;
    for (const auto& t : toplevels())
      if (call({"wm", "title", t}) == "Laser Bridge Progress") progress = t;
    ASSERT_FALSE(progress.empty());
    const unsigned long review_window = managed_window(w.window), progress_window = managed_window(progress);
    // The manager updates its list in its own time. Both windows must be in it before they are
    // compared, or a -1 for the progress window would let the check pass without proving anything.
    ASSERT_TRUE(movra_test::pump_until(
        *g->app,
        [&] {
          const auto order = stacking_order();
          return at(order, review_window) >= 0 && at(order, progress_window) >= 0;
        },
        5000));
    EXPECT_GT(at(stacking_order(), review_window), at(stacking_order(), progress_window)) << "as both open";
    // The monitor's next steps reach the progress window while the review is open.
    laser_progress_update(2, 8, "Waiting for hole review");
    movra_test::pump_until(
        *g->app, [] { return false; }, 600);
    // One snapshot serves both positions, so the two numbers belong to the same moment.
    const auto order = stacking_order();
    EXPECT_GT(at(order, review_window), at(order, progress_window)) << "the review is in front of the progress window";
    call({"destroy", w.window});
    ASSERT_TRUE(w.answered(5000));
  }
  laser_progress_finish(false, "Job remains paused for hole review");
}

// A review of 2,000 candidates holds what a review of 20 holds in the X server, however far it is scrolled,
// and its rows answer as the few of a small one.
TEST_F(HoleReview, TwoThousandCandidatesHoldNoMoreOfTheXServerThanTwenty) {
  movra::test::XServerResources small;
  {
    // The small review gives the yardstick: 1 times 20 candidates here against 100 times 20 below,
    // measured in the same way on the same kind of window.
    const auto [review, geo] = large_review(1, 20);
    Waiting w(review, geo);
    ASSERT_FALSE(w.window.empty());
    g->app->update();
    small = server_resources(w.window);
    click(buttons(w.window, "REVIEW LATER")[0]);
    ASSERT_TRUE(w.answered());
  }
  const auto [review, geo] = large_review(100, 20);
  Waiting w(review, geo);
  ASSERT_FALSE(w.window.empty());
  const std::string rows = list_canvas(w.window);
  ASSERT_FALSE(rows.empty());
  long most_windows = 0, most_pixmaps = 0;
  unsigned long most_bytes = 0;
  // The whole list, a page at a time, as a user scrolling through it.
  for (int step = 0; step <= 2000 / 10; ++step) {
    // Steps 0 to 200 move the top of the view from fraction 0 to 1, about ten of the 2,000 rows at
    // a time.
    call({rows, "yview", "moveto", std::to_string(step / 200.0)});
    // The rows for the new position must be drawn before the server is asked, and the highest
    // value over all steps is kept, so a peak in the middle of the list counts too.
    g->app->update();
    const auto now = server_resources(w.window);
    most_windows = std::max(most_windows, now.windows);
    most_pixmaps = std::max(most_pixmaps, now.pixmaps);
    most_bytes = std::max(most_bytes, now.pixmap_bytes);
  }
  EXPECT_LE(most_windows, small.windows) << "windows";
  // A little room is left for pixmaps, two more and 4 MiB in total, but that does not grow with
  // the number of rows. Windows get no allowance at all.
  EXPECT_LE(most_pixmaps, small.pixmaps + 2) << "pixmaps";
  EXPECT_LE(most_bytes, small.pixmap_bytes + 4 * 1024 * 1024) << "pixmap bytes";
  // Only the rows in view are drawn.
  EXPECT_LT(list({rows, "find", "withtag", "row"}).size(), 200u);

  // Keys follow from the row number with 20 to a group: 1999 = 99 * 20 + 19 gives d99h19, and 1234
  // = 61 * 20 + 14 gives d61h14.
  EXPECT_EQ(row_text(rows, 1999), "9.00 \u00d7 8.00 mm   [d99h19]");
  // These rows lie too far apart to be drawn together, so the ticks must be kept apart from the
  // drawn items. The lower row is ticked first, yet d0h7 comes first in the answer.
  click_row(rows, 1999, "tick");
  click_row(rows, 7, "tick");
  click_row(rows, 1234, "preview");
  const auto labels = label_texts(w.window);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Key: d61h14\nVisible size: 4.00 \u00d7 8.00 mm\nReason: small"),
            labels.end());
  EXPECT_TRUE(row_ticked(rows, 7));
  EXPECT_TRUE(row_ticked(rows, 1999));
  EXPECT_FALSE(row_ticked(rows, 1998));
  click(buttons(w.window, "SAVE HOLE DECISIONS & RESUME")[0]);
  ASSERT_TRUE(w.answered());
  EXPECT_EQ(w.result.get()->dump(), R"({"request_revision":5,"selected_usable_keys":["d0h7","d99h19"],)"
                                    R"("confirm_all_ignored":false})");
}

TEST(HoleReviewDrawing, CanvasCoordinatesFitTheBoxYUp) {
  // A tall outline: the height limits the scale (380 / 200), the room left over lies to the right.
  const std::vector<HoleReviewPoint> tall = {{0, 0}, {50, 0}, {50, 200}};
  // The first argument is what is drawn, the second what the scale is fitted to. Width would allow
  // 280 / 50 = 5.6, height only 380 / 200 = 1.9, and the smaller wins. Three points give four
  // pairs, as the first is repeated to close the ring.
  EXPECT_EQ(_hole_review_canvas_coords(tall, tall),
            (std::vector<double>{15, 395, 15 + 50 * 1.9, 395, 15 + 50 * 1.9, 395 - 200 * 1.9, 15, 395}));
  // A single point makes no line, so the result is empty and the caller has nothing to draw.
  EXPECT_TRUE(_hole_review_canvas_coords({{1, 1}}, tall).empty());
  // A single point as the whole fitting set: spans of 1e-9 keep the scale finite.
  const auto dot = _hole_review_canvas_coords({{3, 3}, {3, 3}}, {{3, 3}});
  ASSERT_EQ(dot.size(), 6u);
  // Exact comparison is fine here: the point lies at the minimum of the fitting set, so its offset
  // is zero and the huge scale has no effect.
  EXPECT_EQ(dot[0], 15.0);
  EXPECT_EQ(dot[1], 395.0);
}
