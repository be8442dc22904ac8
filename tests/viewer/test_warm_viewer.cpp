// The warm viewer on the real Tk under Xvfb with a fake controller: the close table, the control poll, the owner
// watch and the owner tie.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "geometry/nesting_settings.hpp"
#include "review_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/viewer_process.hpp"
#include "viewer/viewer_window.hpp"
#include "support/file_text.hpp"

// Last: its macros would clash with the test headers.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

using namespace movra::viewer;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* kJob =
    "<svg xmlns='http://www.w3.org/2000/svg' width='600mm' height='400mm' viewBox='0 0 600 400'>"
    "<rect x='0' y='0' width='40' height='30'/><rect x='50' y='0' width='20' height='20'/>"
    "<rect x='100' y='0' width='400' height='300'/></svg>";

// What the close table reads of the remote controller, set by each case.
class FakeController : public RemoteJobController {
 public:
  void start() override {}
  void stop() override { ++stops; }
  void request_rerun() override {}
  void request_cancel() override {}
  bool confirm_close() override {
    ++confirms;
    if (terminal) return true;  // as the real one: a finished job closes without a question
    if (throw_once) {
      throw_once = false;
      throw std::runtime_error("no answer");
    }
    return answer;
  }
  bool job_is_terminal() const override { return terminal; }
  bool job_result_hydrated() const override { return hydrated; }
  bool terminal = false, hydrated = false, answer = true, throw_once = false;
  int stops = 0, confirms = 0;
};

using movra::test::slurp;

class WarmViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<movra::test::ScopedEnv>("XDG_DATA_HOME", tmp.path().string());
    svg = tmp.path() / "prepared.svg";
    std::ofstream(svg) << kJob;
    status = tmp.path() / "stage10_remote_ui_status.json";
    control = tmp.path() / "stage10_remote_ui_control.json";
    // The client's main window that a hidden viewer waits for.
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    owner = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    XSync(dpy, False);
    session = {{"job_id", "DN-20260101-0123456789abcdef"},
               {"status_path", status.string()},
               {"control_path", control.string()},
               {"owner_hwnd", static_cast<long long>(owner)}};
  }
  void TearDown() override {
    warm.reset();
    window.reset();
    if (dpy) XCloseDisplay(dpy);
  }
  // An owner window that existed and is gone.
  long long gone_window() {
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    XSync(dpy, False);
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
    return static_cast<long long>(w);
  }
  // A window attached to a job; `with_controller` false: a window without a remote controller.
  void open(bool with_controller = true) {
    ViewerWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = (tmp.path() / "out").string();
    o.remote_session = session;
    o.app = &app();
    o.controller_factory = [this, with_controller](ViewerWindow&, const json&) -> std::unique_ptr<RemoteJobController> {
      if (!with_controller) return nullptr;
      auto c = std::make_unique<FakeController>();
      fake = c.get();
      return c;
    };
    window = std::make_unique<ViewerWindow>(movra::geometry::build_settings(json{{"enable_part_in_part", false}}),
                                            std::move(o));
    warm = _install_warm_completed_result_cache(*window, session);
    app().update();
  }
  // The close button, through the handler the window manager's request calls.
  void press_close() { app().call({app().call({"wm", "protocol", window->root.path(), "WM_DELETE_WINDOW"})}); }
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 150; ++i) {
      if (done()) return true;
      app().process_events_for(20);
    }
    return done();
  }
  std::string wm_state() { return window->root.exists() ? window->root.state() : "gone"; }
  static movra::tk::App& app() { return movra::viewer::testing::app(); }

  movra::test::TempDir tmp;
  std::unique_ptr<movra::test::ScopedEnv> env;
  fs::path svg, status, control;
  json session;
  std::unique_ptr<ViewerWindow> window;
  std::shared_ptr<WarmViewer> warm;
  FakeController* fake = nullptr;
  Display* dpy = nullptr;
  Window owner = 0;
};

}  // namespace

TEST_F(WarmViewerTest, TheCloseTable) {
  enum class Owner { live, none, gone };
  struct Case {
    const char* name;
    bool controller, terminal, hydrated, answer, throws;
    std::string state;  // "withdrawn" (hidden), "normal" (left open) or "gone"
    int confirms, stops;
    Owner owner = Owner::live;
  };
  const Case cases[] = {
      {"no controller", false, false, false, false, false, "gone", 0, 0},
      {"finished, result shown", true, true, true, false, false, "withdrawn", 0, 0},
      {"finished, no result", true, true, false, false, false, "gone", 1, 1},
      {"running, user confirms", true, false, false, true, false, "withdrawn", 1, 0},
      {"running, user declines", true, false, true, false, false, "normal", 1, 0},
      {"running, the question fails", true, false, false, true, true, "gone", 2, 1},
      // Nothing could show or close a hidden viewer without its owner: it ends instead.
      {"finished, result shown, owner 0", true, true, true, false, false, "gone", 0, 1, Owner::none},
      {"finished, result shown, owner gone", true, true, true, false, false, "gone", 0, 1, Owner::gone},
      {"running, user confirms, owner 0", true, false, false, true, false, "gone", 1, 1, Owner::none},
      {"running, user declines, owner 0", true, false, true, false, false, "normal", 1, 0, Owner::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(status);
    // An owner that goes only once the window is open: gone before, the first poll would end the viewer
    // before the button is pressed.
    Window leaving = 0;
    if (c.owner == Owner::gone) {
      leaving = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
      XSync(dpy, False);
    }
    session["owner_hwnd"] = c.owner == Owner::live   ? json(static_cast<long long>(owner))
                            : c.owner == Owner::none ? json(0)
                                                     : json(static_cast<long long>(leaving));
    open(c.controller);
    if (leaving) {
      XDestroyWindow(dpy, leaving);
      XSync(dpy, False);
    }
    if (fake) {
      fake->terminal = c.terminal;
      fake->hydrated = c.hydrated;
      fake->answer = c.answer;
      fake->throw_once = c.throws;
    }
    press_close();
    app().update();
    // The poll that was due when the button was pressed comes after it.
    warm->poll_control();
    app().update();
    EXPECT_EQ(wm_state(), c.state);
    EXPECT_EQ(warm->hidden(), c.state == "withdrawn");
    if (c.state == "withdrawn") {
      const auto record = nlohmann::ordered_json::parse(slurp(status));
      EXPECT_EQ(record.dump(), nlohmann::ordered_json({{"version", kViewerSessionVersion},
                                                       {"status", "ui_hidden"},
                                                       {"job_id", "DN-20260101-0123456789abcdef"},
                                                       {"pid", ::getpid()}})
                                   .dump());
    } else {
      EXPECT_FALSE(fs::exists(status));
    }
    if (fake) {
      EXPECT_EQ(fake->confirms, c.confirms);
      EXPECT_EQ(fake->stops, c.stops);
    }
    warm.reset();
    window.reset();
    fake = nullptr;
  }
}

TEST_F(WarmViewerTest, AShowRequestBringsAHiddenViewerBackAndOnlyShowCounts) {
  open();
  fake->terminal = fake->hydrated = true;
  press_close();
  ASSERT_TRUE(pump_until([&] { return warm->next_poll_ms() == 60; }));  // hidden: polled quickly
  EXPECT_EQ(wm_state(), "withdrawn");

  for (const char* dropped : {R"({"action": "Show"})", R"({"action": "hide"})", "[]", "not json", "{}"}) {
    SCOPED_TRACE(dropped);
    std::ofstream(control) << dropped;
    ASSERT_TRUE(pump_until([&] { return !fs::exists(control); }));
    EXPECT_EQ(wm_state(), "withdrawn");
    EXPECT_NE(slurp(status).find("ui_hidden"), std::string::npos);
  }

  std::ofstream(control) << R"({"action": "show", "requested_at": 1.5, "version": "x"})";
  ASSERT_TRUE(pump_until([&] { return !fs::exists(control); }));
  EXPECT_EQ(wm_state(), "normal");
  EXPECT_FALSE(warm->hidden());
  EXPECT_NE(slurp(status).find("\"ui_open\""), std::string::npos);
  ASSERT_TRUE(pump_until([&] { return warm->next_poll_ms() == 180; }));  // shown: polled slowly

  // Shown already: brought forward again, "ui_open" written again.
  fs::remove(status);
  std::ofstream(control) << R"({"action": "show"})";
  ASSERT_TRUE(pump_until([&] { return fs::exists(status); }));
  EXPECT_NE(slurp(status).find("\"ui_open\""), std::string::npos);
}

TEST_F(WarmViewerTest, WithoutAControlPathTheStatusFoldersFileIsWatched) {
  for (const json& given : {json(nullptr), json("")}) {
    SCOPED_TRACE(given.dump());
    session["control_path"] = given;
    open();
    EXPECT_EQ(warm->control_path(), fs::weakly_canonical(control));
    warm.reset();
    window.reset();
  }
  session.erase("control_path");
  session["status_path"] = (tmp.path() / "sub" / ".." / "stage10_remote_ui_status.json").string();
  open();
  EXPECT_EQ(warm->status_path(), fs::weakly_canonical(status));
  EXPECT_EQ(warm->control_path(), fs::weakly_canonical(control));
  session.erase("status_path");
  EXPECT_THROW(_install_warm_completed_result_cache(*window, session), RemoteSessionError);
}

TEST_F(WarmViewerTest, TheOwnersEndStopsTheControllerAndEndsTheWindow) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window owner = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  XSync(dpy, False);
  session["owner_hwnd"] = static_cast<long long>(owner);
  open();
  EXPECT_TRUE(_owner_window_alive(session["owner_hwnd"]));
  app().process_events_for(250);
  EXPECT_EQ(wm_state(), "normal");

  XDestroyWindow(dpy, owner);
  XSync(dpy, False);
  EXPECT_FALSE(_owner_window_alive(session["owner_hwnd"]));
  ASSERT_TRUE(pump_until([&] { return wm_state() == "gone"; }));
  EXPECT_EQ(fake->stops, 1);
  XCloseDisplay(dpy);
}

// An owner id that names no window when the viewer opens counts as no owner: the viewer stays open past its
// looks at the control file, and its close button ends it.
TEST_F(WarmViewerTest, AnOwnerThatWasNeverThereIsNoOwner) {
  session["owner_hwnd"] = gone_window();
  open();
  fake->terminal = fake->hydrated = true;
  std::ofstream(control) << R"({"action": "show"})";
  ASSERT_TRUE(pump_until([&] { return !fs::exists(control); }));  // the viewer looked past its owner
  EXPECT_EQ(wm_state(), "normal");
  EXPECT_EQ(fake->stops, 0);
  press_close();
  app().update();
  EXPECT_EQ(wm_state(), "gone");
}

TEST_F(WarmViewerTest, EveryDoubtAboutTheOwnerIsALivingOwner) {
  for (const json& owner :
       {json(nullptr), json(0), json(-5), json(false), json(""), json("12x"), json::array(), json::object()}) {
    SCOPED_TRACE(owner.dump());
    EXPECT_TRUE(_owner_window_alive(owner));
  }
}

TEST_F(WarmViewerTest, TheOwnerTiePutsTheViewerInTheOwnersWindowGroupNotUnderIt) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window owner = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  XSync(dpy, False);
  open();
  for (const json& refused : {json(nullptr), json(0), json(-3), json("owner"), json(false)}) {
    SCOPED_TRACE(refused.dump());
    EXPECT_FALSE(_attach_viewer_to_client_taskbar(window->root, refused));
  }
  Window root_ret = 0, wrapper = 0, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(dpy, std::stoul(app().call({"winfo", "id", window->root.path()}), nullptr, 0), &root_ret, &wrapper, &kids,
             &n);
  if (kids) XFree(kids);
  Window got = 0;
  EXPECT_FALSE(XGetTransientForHint(dpy, wrapper, &got));
  // Text that spells the number counts as that number.
  EXPECT_TRUE(_attach_viewer_to_client_taskbar(window->root, json(" " + std::to_string(owner) + " ")));
  // Grouped for the taskbar, and never owned: minimising the viewer leaves the main window alone.
  EXPECT_FALSE(XGetTransientForHint(dpy, wrapper, &got));
  XWMHints* hints = XGetWMHints(dpy, wrapper);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & WindowGroupHint);
  EXPECT_EQ(hints->window_group, owner);
  XFree(hints);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* pid = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, wrapper, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &left, &pid),
            Success);
  ASSERT_EQ(items, 1u);
  EXPECT_EQ(*reinterpret_cast<unsigned long*>(pid), static_cast<unsigned long>(getpid()));
  XFree(pid);
  XDestroyWindow(dpy, owner);
  XCloseDisplay(dpy);
}
