// The product's viewer launch end to end: the launch installed where the client's hooks are set up starts this
// very program in its viewer role, as `movra` starts itself, through the same process entry. The viewer opens,
// is tied to the client's main window, is reused by a second launch and ends with that window.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "client/shell/client_app.hpp"
#include "client/window/client_popups.hpp"
#include "client/shell/default_hooks.hpp"
#include "client/zudidoda/viewer_launch_hook.hpp"
#include "client/zudidoda/viewer_processes.hpp"
#include "platform/process.hpp"
#include "platform/x11_windows.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tk/app.hpp"
#include "tk/widget.hpp"
#include "viewer/viewer_process.hpp"
#include "support/file_text.hpp"

// Last: its macros would clash with the test headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "../../platform/private_desktop.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using nlohmann::json;

namespace {

constexpr const char* kSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='600mm' height='400mm' viewBox='0 0 600 400'>"
    "<rect x='0' y='0' width='40' height='30'/><rect x='50' y='0' width='20' height='20'/>"
    "<rect x='100' y='0' width='400' height='300'/></svg>";

using movra::test::slurp;

movra::tk::App& app() {
  static movra::tk::App* a = new movra::tk::App();
  return *a;
}

class ViewerLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer_by_job().clear();
    job.job_id = "DN-20260101-00112233445566ff";
    job.local_directory = dir.path() / "pkg";
    job.source_svg = job.local_directory / "input.svg";
    fs::create_directories(job.local_directory);
    std::ofstream(job.source_svg) << kSvg;
    // The client's main window, which the viewer is tied to and ends with.
    owner = movra::tk::Toplevel::create(app());
    owner.title("Movra V20");
    app().update();
    ASSERT_TRUE(pump_until([&] { return app().call({"winfo", "ismapped", owner.path()}) == "1"; }));
    // The hooks as the client sets them up: the real launch comes with them.
    (void)default_client_hooks();
  }
  void TearDown() override {
    set_viewer_launch(nullptr);
    if (viewer > 0) {
      ::kill(viewer, SIGKILL);
      movra::platform::wait_process(viewer);
    }
  }
  ViewerLaunchRequest request() {
    ViewerLaunchRequest r;
    r.project_path = dir.path().string();
    r.runtime_executable = "/nowhere/not-this";  // never started: a viewer is always this program
    r.submitted_job = job;
    r.server_url = "http://127.0.0.1:9/api";
    r.api_key = "key-SECRET-1";
    r.hwid = "hw-SECRET-2";
    r.output_directory = (dir.path() / "out").string();
    r.settings = {{"enable_part_in_part", false}};
    r.target_software = "lightburn";
    r.active_job_receipt = (dir.path() / "stage10_active_job.json").string();
    r.initial_job_status = nlohmann::ordered_json{{"job_id", job.job_id}, {"status", "RUNNING"}};
    return r;
  }
  // The launch blocks its worker; the client's event loop runs meanwhile.
  LaunchedViewer launch() {
    auto done = std::async(std::launch::async, [this] { return launch_viewer(request()); });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) app().process_events_for(20);
    return done.get();
  }
  bool pump_until(const std::function<bool()>& ready, int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      app().process_events_for(20);
    }
    return true;
  }
  std::string status_text() { return slurp(job.local_directory / "stage10_remote_ui_status.json"); }

  movra::test::TempDir dir;
  movra::test::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
  movra::jobs::SubmittedNestJob job;
  movra::tk::Toplevel owner;
  pid_t viewer = 0;
};

}  // namespace

TEST_F(ViewerLaunch, ASubmittedJobOpensItsViewerWhichIsReusedAndEndsWithTheClient) {
  const LaunchedViewer first = launch();
  viewer = first.process_id;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(viewer) + "/exe"), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(first.session_path, job.local_directory / "stage10_remote_ui_session.json");
  ASSERT_TRUE(pump_until([&] { return status_text().find("\"ui_open\"") != std::string::npos; })) << status_text();

  const std::string session_text = slurp(first.session_path);
  EXPECT_EQ(session_text.find("SECRET"), std::string::npos);
  const json session = json::parse(session_text);
  // The owner is the main window's wrapper, the window the window manager sees.
  auto windows = movra::platform::make_x11_window_system();
  const auto owner_id = windows->parent(std::stoul(app().call({"winfo", "id", owner.path()}), nullptr, 0));
  EXPECT_EQ(session["owner_hwnd"], owner_id);

  // The viewer's window, found by its process, is in the main window's window group and not owned by it.
  std::vector<movra::platform::WindowFacts> found;
  ASSERT_TRUE(pump_until([&] {
    found = windows->process_windows(viewer);
    return !found.empty();
  }));
  EXPECT_EQ(found[0].title, "Movra \xE2\x80\x94 Zudi Doda");
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  Window transient_for = 0;
  EXPECT_FALSE(XGetTransientForHint(dpy, static_cast<Window>(found[0].id), &transient_for));
  XWMHints* hints = XGetWMHints(dpy, static_cast<Window>(found[0].id));
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & WindowGroupHint);
  EXPECT_EQ(hints->window_group, owner_id);
  XFree(hints);
  XCloseDisplay(dpy);

  // Opened again: the same viewer, asked through its control file, which it takes within a poll.
  const LaunchedViewer again = launch();
  EXPECT_EQ(again.process_id, viewer);
  EXPECT_TRUE(pump_until([&] { return !fs::exists(job.local_directory / "stage10_remote_ui_control.json"); }));

  owner.destroy();
  app().update();
  std::optional<int> code;
  EXPECT_TRUE(pump_until([&] { return (code = movra::platform::try_wait_process(viewer)).has_value(); }));
  EXPECT_EQ(code, 0);
  if (code) viewer = 0;
}

// The window manager's WM_STATE of `w` (1 normal, 3 iconic), 0 when it set none.
long wm_state(Display* dpy, Window w) {
  const Atom state = XInternAtom(dpy, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long value = 0;
  if (XGetWindowProperty(dpy, w, state, 0, 2, False, state, &type, &format, &count, &after, &data) == Success && data &&
      format == 32 && count >= 1)
    value = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return value;
}

// Under a window manager, on a desktop of its own (the main window must open there, so it runs in a process
// of its own).
// The screen is MOVRA_TEST_SCREEN ("WIDTHxHEIGHT"), 1280 x 1024 without it.
class ViewerLaunchUnderAWindowManager : public ViewerLaunch {
 protected:
  void SetUp() override {
    // One desktop for the process: the Tk app, made once, lives on it.
    static movra::test::PrivateDesktop* desktop = [] {
      int width = 1280, height = 1024;
      if (const char* screen = std::getenv("MOVRA_TEST_SCREEN")) std::sscanf(screen, "%dx%d", &width, &height);
      return new movra::test::PrivateDesktop(/*with_wm=*/true, width, height);
    }();
    (void)desktop;
    ViewerLaunch::SetUp();
  }
};

TEST_F(ViewerLaunchUnderAWindowManager, MinimisingTheViewerLeavesTheMainWindowMapped) {
  viewer = launch().process_id;
  auto windows = movra::platform::make_x11_window_system();
  std::vector<movra::platform::WindowFacts> found;
  ASSERT_TRUE(pump_until([&] {
    found = windows->process_windows(viewer);
    return !found.empty() && found[0].visible;
  }));
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window shown = static_cast<Window>(found[0].id);
  ASSERT_TRUE(pump_until([&] { return wm_state(dpy, shown) == NormalState; }));
  // Minimised as a user would: asked of the window manager.
  XIconifyWindow(dpy, shown, DefaultScreen(dpy));
  XSync(dpy, False);
  EXPECT_TRUE(pump_until([&] { return wm_state(dpy, shown) == IconicState; })) << wm_state(dpy, shown);
  app().process_events_for(500);  // time for the manager to take other windows down with it
  EXPECT_EQ(app().call({"wm", "state", owner.path()}), "normal");
  EXPECT_EQ(app().call({"winfo", "ismapped", owner.path()}), "1");
  XCloseDisplay(dpy);
}

// A window property of 32-bit items (windows, atoms); empty when it is not set.
std::vector<unsigned long> long_items(Display* dpy, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 4096, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
  if (data) XFree(data);
  return out;
}

// A real click through XTest, as a user's: the pointer moves onto the widget's middle and button 1 goes down
// and up, so the window manager sees it (and raises what it raises) and Tk's grab decides where it lands.
void click(const std::string& widget) {
  movra::tk::App& a = app();
  const int x = std::stoi(a.call({"winfo", "rootx", widget})) + std::stoi(a.call({"winfo", "width", widget})) / 2;
  const int y = std::stoi(a.call({"winfo", "rooty", widget})) + std::stoi(a.call({"winfo", "height", widget})) / 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, 40);
  XTestFakeButtonEvent(d, 1, False, 40);
  XSync(d, False);
  XCloseDisplay(d);
}

TEST_F(ViewerLaunchUnderAWindowManager, TheRunAgainBoxStaysInFrontOfTheViewerAndOfTheMainWindowItBlocks) {
  // The main window is ".", the box's parent, as in the client, with its ADD FILES button.
  owner.title("another window");
  owner.withdraw();
  const std::string old_title = app().call({"wm", "title", "."}), old_state = app().call({"wm", "state", "."});
  app().call({"wm", "title", ".", "Movra V20"});
  app().call({"wm", "geometry", ".", "900x600"});
  app().call({"set", "::add_files_pressed", "0"});
  app().call({"button", ".add_files", "-text", "ADD FILES", "-command", "set ::add_files_pressed 1"});
  app().call({"place", ".add_files", "-x", "10", "-y", "10"});
  app().call({"wm", "deiconify", "."});
  ASSERT_TRUE(pump_until([&] { return app().call({"winfo", "ismapped", ".add_files"}) == "1"; }));
  viewer = launch().process_id;

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  const Atom above = XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False);
  auto windows = movra::platform::make_x11_window_system();
  const Window main_window = windows->parent(std::stoul(app().call({"winfo", "id", "."}), nullptr, 0));
  // The notice as Run Again gives it: from its worker, right after the new viewer has reported itself open.
  std::thread worker([this] {
    show_success_popup_over(app(), "Zudi Doda Job Started", "Fresh remote job created:\n\n" + job.job_id,
                            viewer_shown_window(viewer, std::chrono::seconds(60)));
  });
  worker.join();

  // Read while the box waits for its answer, in three steps: as it opens (once the viewer is no longer kept on
  // top, as it is for a moment when it opens), after the main window is brought forward as a taskbar does, and
  // after a click on ADD FILES. In each: the stacking order, bottom to top.
  struct Seen {
    int step = 0;
    Window box = 0, box_owner = 0;
    long box_at[3] = {-1, -1, -1}, viewer_at[3] = {-1, -1, -1}, main_at[3] = {-1, -1, -1};
  };
  auto seen = std::make_shared<Seen>();
  auto poll = std::make_shared<std::function<void()>>();
  auto tries = std::make_shared<int>(0);
  const std::string box = ".__tk__messagebox";
  const pid_t viewer_pid = viewer;
  *poll = [dpy, root, above, seen, poll, tries, box, viewer_pid, main_window] {
    auto again = [poll, tries, box](int ms = 20) {
      if (++*tries < 3000) {
        app().after(ms, [poll] {
          if (*poll) (*poll)();
        });
        return;
      }
      if (movra::tk::winfo_exists(app(), box)) app().call({box + ".ok", "invoke"});
      *poll = nullptr;
    };
    if (!movra::tk::winfo_exists(app(), box) || app().call({"winfo", "ismapped", box}) != "1") return again();
    auto windows = movra::platform::make_x11_window_system();
    // The window the manager stacks: Tk's wrapper, the X parent of the box's own window.
    const Window wrapper = windows->parent(std::stoul(app().call({"winfo", "id", box}), nullptr, 0));
    const auto found = windows->process_windows(viewer_pid);
    if (found.empty() || wm_state(dpy, wrapper) != NormalState) return again();
    const Window shown = static_cast<Window>(found[0].id);
    const auto state = long_items(dpy, shown, "_NET_WM_STATE");
    if (std::find(state.begin(), state.end(), above) != state.end()) return again();
    const auto stacking = long_items(dpy, root, "_NET_CLIENT_LIST_STACKING");
    const auto at = [&](Window w) -> long {
      const auto i = std::find(stacking.begin(), stacking.end(), w);
      return i == stacking.end() ? -1 : static_cast<long>(i - stacking.begin());
    };
    if (at(wrapper) < 0 || at(shown) < 0 || at(main_window) < 0) return again();
    const int step = seen->step;
    // Brought forward: the main window is above the viewer (or a second has passed).
    if (step > 0 && at(main_window) < at(shown) && *tries % 50 != 0) return again();
    seen->box_at[step] = at(wrapper);
    seen->viewer_at[step] = at(shown);
    seen->main_at[step] = at(main_window);
    if (step == 0) {
      seen->box = wrapper;
      XGetTransientForHint(dpy, wrapper, &seen->box_owner);
      windows->activate(main_window);
    } else if (step == 1) {
      click(".add_files");
    }
    if (++seen->step == 3) {
      app().call({box + ".ok", "invoke"});
      *poll = nullptr;
      return;
    }
    *tries = 0;
    again(step == 1 ? 400 : 20);  // the click's raise has time to happen
  };
  app().after(20, [poll] {
    if (*poll) (*poll)();
  });
  const bool answered = pump_until([&] { return !*poll; }, 120000);
  const std::string pressed = app().call({"set", "::add_files_pressed"});
  app().call({"destroy", ".add_files"});
  if (old_state != "normal") app().call({"wm", "withdraw", "."});
  app().call({"wm", "title", ".", old_title});
  XCloseDisplay(dpy);
  ASSERT_TRUE(answered);
  ASSERT_EQ(seen->step, 3);
  EXPECT_EQ(seen->box_owner, main_window) << "the box is owned by the main window it blocks";
  EXPECT_GT(seen->box_at[0], seen->viewer_at[0]) << "the box opens above the viewer";
  EXPECT_GT(seen->main_at[1], seen->viewer_at[1]) << "the main window was brought forward";
  EXPECT_GT(seen->box_at[1], seen->main_at[1]) << "raising the main window raises the box";
  EXPECT_GT(seen->box_at[1], seen->viewer_at[1]);
  EXPECT_GT(seen->box_at[2], seen->main_at[2]) << "a click on the main window leaves the box in front";
  EXPECT_GT(seen->box_at[2], seen->viewer_at[2]);
  EXPECT_EQ(pressed, "0") << "the box holds the main window's input";
}

// This program, like `movra`, is a viewer when started with "--vizadazu-session".
int main(int argc, char** argv) {
  EntryHooks hooks;
  hooks.run_session = movra::viewer::run_session;
  int tests = 0;
  hooks.run_main_client = [&] {
    ::testing::InitGoogleTest(&argc, argv);
    tests = RUN_ALL_TESTS();
  };
  const int status = movra::client::main(argc, argv, hooks);
  std::fflush(nullptr);
  _exit(status != 0 ? status : tests);
}
