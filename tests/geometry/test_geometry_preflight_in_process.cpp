// The preflight in process, as the client's submission worker runs it: the question goes to the Tk thread,
// whose loop keeps running, and is answered there.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "geometry/geometry_preflight.hpp"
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

// Handed to the child processes below, so that they find the same display.
extern char** environ;

namespace {

// The tests share one application, made on first use and not deleted. The main window gets a fixed
// size and is drawn by update(), so that there is a visible window for the box to stand above.
tk::App& test_app() {
  static tk::App* a = [] {
    auto* made = new tk::App();
    made->call({"wm", "geometry", ".", "500x300+0+0"});
    made->update();
    return made;
  }();
  return *a;
}

}  // namespace

TEST(PreflightInProcess, AskedOnTheTkThreadFromAWorker) {
  tk::App& app = test_app();
  EXPECT_THROW(tk::ask_yes_no_from_worker(app, "t", "m"), tk::TkError);  // never waits on itself

  TempDir tmp;
  Package p = connected_package(tmp.path() / "package");
  // One copy of each design is staged, but the totals use the manifest quantities 2 and 3: 2 x 1 +
  // 3 x 2 = 8 parts.
  p.svg = staged_svg({{"0", "0", plate_with_hole(0)}, {"1", "0", two_plates(200)}});
  p.write();
  // The window path Tk's scripted message box has when its parent is the main window.
  const std::string box = ".__tk__messagebox";
  for (const std::string answer : {"yes", "no"}) {
    // Both are written by the worker and read on the Tk thread, hence atomic. done is set last, so
    // the status is ready once done is seen.
    std::atomic<int> status{-1};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      // Blocks the worker until the question is answered. The question itself is handed to the Tk
      // thread, which must keep handling events meanwhile.
      status = run_preflight(p.job_path(), p.result_path(), "ask",
                             asker_from_yes_no([&](const std::string& title, const std::string& message) {
                               return tk::ask_yes_no_from_worker(app, title, message, "warning");
                             }));
      done = true;
    });
    // The box waits inside the Tk loop, so it is read and answered from a timer of that loop.
    std::string title, message, icon, topmost, above;
    // The function captures the pointer to itself, so that each timer can start it again and keep
    // it alive. That is a cycle, and putting an empty function in its place after the loop breaks
    // it.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&, poll] {
      // The existence test must come first, since Tk raises an error when asked whether a missing
      // window is mapped. Until the box is on screen the check repeats every 10 ms.
      if (!tk::winfo_exists(app, box) || !app.call_bool({"winfo", "ismapped", box})) {
        app.after(10, [poll] { (*poll)(); });
        return;
      }
      // Everything is read before the button is invoked, because the answer closes the box and its
      // widgets go with it.
      app.after(50, [&] {  // let the box settle on top
        title = app.call({"wm", "title", box});
        message = app.call({box + ".msg", "cget", "-text"});
        icon = app.call({box + ".bitmap", "cget", "-image"});
        topmost = app.call({"wm", "attributes", box, "-topmost"});
        above = app.call({"wm", "stackorder", box, "isabove", "."});
        app.call({box + "." + answer, "invoke"});
      });
    };
    app.after(10, [poll] { (*poll)(); });
    // Joining right away would block the thread that has to show the box, so events are handled
    // until the worker is done, for up to 1000 rounds of 10 ms.
    for (int i = 0; i < 1000 && !done; ++i) app.process_events_for(10);
    *poll = [] {};
    worker.join();
    EXPECT_EQ(title, "Movra \u2014 Disconnected Geometry");
    // The numbers are those of the package: 5 copies asked for, 8 parts found, and Gear with 3
    // copies x 2 parts = 6.
    EXPECT_EQ(message, disconnected_parts_message(5, 8, {{1, "Gear", 3, 2, 6}}));
    EXPECT_EQ(icon, "::tk::icons::warning");
    EXPECT_EQ(topmost, "1");
    EXPECT_EQ(above, "1");
    EXPECT_EQ(status, answer == "yes" ? 0 : 2);
    const auto result = nlohmann::json::parse(read_text(p.result_path()));
    EXPECT_EQ(result["status"], answer == "yes" ? "approved" : "rejected");
    // Lets Tk finish closing the box before the next lines check that the main window is the one
    // left.
    app.update();
    EXPECT_FALSE(tk::winfo_exists(app, box));
    EXPECT_TRUE(app.call_list({"wm", "stackorder", "."}) == std::vector<std::string>{"."});
  }
}

// The tool asks on a hidden root of its own; this test answers it over Tk's send, matched by process id.
TEST(PreflightTool, AsksOnAHiddenTopMostRootAndLeavesNoWindow) {
  tk::App& app = test_app();
  TempDir tmp;
  Package p = connected_package(tmp.path() / "package");
  p.svg = staged_svg({{"0", "0", plate_with_hole(0)}, {"1", "0", two_plates(200)}});
  p.write();
  const std::string tool = std::string(MOVRA_BINARY_DIR) + "/src/geometry/movra-preflight";
  for (const std::string answer : {"yes", "no"}) {
    // No --decision is passed, so this also shows that the tool asks by default.
    std::vector<std::string> args = {tool, "--job", p.job_path().string(), "--result", p.result_path().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The test's own name is skipped when it looks through the interpreters on the display.
    const std::string self = app.call({"tk", "appname"});
    std::string interp, title, message, topmost, root_state;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      app.process_events_for(50);
      for (const std::string& name : app.call_list({"winfo", "interps"})) {
        // Only the tool's own interpreters: a send to a busy program would wait for it.
        if (name == self || name.rfind("movra-preflight", 0) != 0) continue;
        try {
          // Tk adds a number to a name already in use, so the name alone does not identify the
          // tool just started. Its process id does.
          if (app.call({"send", name, "pid"}) != std::to_string(pid)) continue;
          // As in the test above, existence is asked before mapping to avoid an error from Tk. An
          // interpreter that passes all three checks is the one to answer.
          if (!app.call_bool({"send", name, "winfo exists .__tk__messagebox"})) continue;
          if (!app.call_bool({"send", name, "winfo ismapped .__tk__messagebox"})) continue;
          interp = name;
        } catch (const tk::TkError&) {
          // Another program's interpreter that does not answer: not ours.
        }
      }
      if (!interp.empty()) break;
    }
    // Stops the test here if 20 seconds passed without a question, since the sends below need an
    // interpreter name.
    ASSERT_FALSE(interp.empty()) << "no question from the tool";
    // The texts and states are fetched before the answer is sent, because the tool closes its
    // window and exits after it.
    title = app.call({"send", interp, "wm title .__tk__messagebox"});
    message = app.call({"send", interp, ".__tk__messagebox.msg cget -text"});
    topmost = app.call({"send", interp, "wm attributes .__tk__messagebox -topmost"});
    root_state = app.call({"send", interp, "wm state ."});
    app.call({"send", interp, ".__tk__messagebox." + answer + " invoke"});
    int status = 0;
    // WNOHANG makes waitpid return 0 while the tool is still running, so events are handled
    // between the checks, for up to 400 rounds of 25 ms.
    for (int i = 0; i < 400 && waitpid(pid, &status, WNOHANG) == 0; ++i) app.process_events_for(25);
    EXPECT_EQ(title, "Movra \u2014 Disconnected Geometry");
    EXPECT_EQ(message, disconnected_parts_message(5, 8, {{1, "Gear", 3, 2, 6}}));
    EXPECT_EQ(topmost, "1");
    // The root stays withdrawn while its message box is shown, so the user sees the question and
    // no empty window.
    EXPECT_EQ(root_state, "withdrawn");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), answer == "yes" ? 0 : 2);
    EXPECT_EQ(nlohmann::json::parse(read_text(p.result_path()))["status"], answer == "yes" ? "approved" : "rejected");
  }
}

// Once the main window is gone nothing can be posted: the worker's question is answered No at once. Runs in a
// child process, since it ends that process's Tk.
TEST(PreflightInProcess, QuestionThatCannotBePostedCountsAsNo) {
  // The variable tells the two roles apart. Without it the test starts its own program again with
  // the variable set and judges the exit code; with it the real check below runs.
  if (!std::getenv("MOVRA_PREFLIGHT_CHILD")) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter limits the child to this one test, so its exit code speaks for nothing else.
    std::vector<std::string> args = {self, "--gtest_filter=PreflightInProcess.QuestionThatCannotBePostedCountsAsNo"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The rest of the environment is passed on too, because the child needs the display to create
    // its application.
    std::vector<std::string> env_s = {"MOVRA_PREFLIGHT_CHILD=1"};
    for (char** e = environ; *e; ++e) env_s.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return;
  }
  tk::App app;
  app.destroy_main_window();
  // Starts as true, so a false at the end can come only from the call.
  bool answer = true;
  std::thread worker([&] { answer = tk::ask_yes_no_from_worker(app, "t", "m"); });
  // No events are handled while joining, so the test gets past this line only if the question
  // returns without help from the Tk thread.
  worker.join();
  EXPECT_FALSE(answer);
}
