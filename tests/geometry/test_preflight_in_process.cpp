// The preflight in process, as the client's submission worker runs it: the question goes to the Tk thread,
// whose loop keeps running, and is answered there.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "geometry/stage10_disconnected_geometry_preflight.hpp"
#include "preflight_package.hpp"
#include "test_support.hpp"
#include "tk/app.hpp"
#include "tk/widget.hpp"
#include "tk/worker_question.hpp"

using namespace movra::geometry;
using movra::geometry::testing::connected_package;
using movra::geometry::testing::Package;
using movra::geometry::testing::plate_with_hole;
using movra::geometry::testing::read_text;
using movra::geometry::testing::staged_svg;
using movra::geometry::testing::TempDir;
using movra::geometry::testing::two_plates;
namespace tk = movra::tk;

// Runs the preflight once per answer: this thread keeps the Tk loop going while a second thread
// asks, and the box, the returned status and the written result are compared after each pass.
TEST(PreflightInProcess, AskedOnTheTkThreadFromAWorker) {
  tk::App app;
  app.call({"wm", "geometry", ".", "500x300+0+0"});
  // Handles the pending events so that the main window is mapped, since wm stackorder raises an
  // error for a window that is not.
  app.update();
  EXPECT_THROW(tk::ask_yes_no_from_worker(app, "t", "m"), tk::TkError);  // never waits on itself

  TempDir tmp;
  Package p = connected_package(tmp.path() / "package");
  p.svg = staged_svg({{"0", "0", plate_with_hole(0)}, {"1", "0", two_plates(200)}});
  p.write();
  const std::string box = ".__tk__messagebox";
  for (const std::string answer : {"yes", "no"}) {
    std::atomic<int> status{-1};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      status = run_preflight(p.job_path(), p.result_path(), "ask",
                             asker_from_yes_no([&](const std::string& title, const std::string& message) {
                               return tk::ask_yes_no_from_worker(app, title, message, "warning");
                             }));
      done = true;
    });
    // The box waits inside the Tk loop, so it is read and answered from a timer of that loop.
    std::string title, message, icon, topmost, above;
    // The function holds a shared pointer to itself, so a timer can run it again. The empty
    // function assigned after the loop breaks that cycle and makes a timer still pending do
    // nothing.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&, poll] {
      if (!tk::winfo_exists(app, box) || !app.call_bool({"winfo", "ismapped", box})) {
        app.after(10, [poll] { (*poll)(); });
        return;
      }
      app.after(50, [&] {  // let the box settle on top
        title = app.call({"wm", "title", box});
        message = app.call({box + ".msg", "cget", "-text"});
        icon = app.call({box + ".bitmap", "cget", "-image"});
        topmost = app.call({"wm", "attributes", box, "-topmost"});
        above = app.call({"wm", "stackorder", box, "isabove", "."});
        // Pressed last, because the answer closes the box and its texts and place could no longer
        // be read.
        app.call({box + "." + answer, "invoke"});
      });
    };
    app.after(10, [poll] { (*poll)(); });
    // The events are handled before the join: the worker waits for an answer given inside this
    // loop, so joining first would block both threads.
    for (int i = 0; i < 1000 && !done; ++i) app.process_events_for(10);
    *poll = [] {};
    worker.join();
    EXPECT_EQ(title, "Movra \u2014 Disconnected Geometry");
    EXPECT_EQ(message, disconnected_parts_message(5, 8, {{1, "Gear", 3, 2, 6}}));
    EXPECT_EQ(icon, "::tk::icons::warning");
    EXPECT_EQ(topmost, "1");
    EXPECT_EQ(above, "1");
    EXPECT_EQ(status, answer == "yes" ? 0 : 2);
    const auto result = nlohmann::json::parse(read_text(p.result_path()));
    EXPECT_EQ(result["status"], answer == "yes" ? "approved" : "rejected");
    app.update();
    // The box must be gone before the next pass, which polls for a box of the same path.
    EXPECT_FALSE(tk::winfo_exists(app, box));
    EXPECT_TRUE(app.call_list({"wm", "stackorder", "."}) == std::vector<std::string>{"."});
  }
}
