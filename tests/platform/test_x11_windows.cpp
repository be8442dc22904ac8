// The X11 window layer against the fake laser program on a private display; run once with openbox
// (MOVRA_TEST_WM=openbox) and once with no window manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "platform/fake_window_system.hpp"
#include "platform/process.hpp"
#include "platform/x11_windows.hpp"
#include "support/private_desktop_suite.hpp"
#include "support/temp_dir.hpp"

#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace movra::platform;

namespace {

fs::path fake_program() { return fs::path(MOVRA_BINARY_DIR) / "tests" / "platform" / "fake_laser_program"; }

// Polls f every 25 ms until it holds or the time is up, because window changes reach other clients
// with a delay. The last call after the deadline catches a condition that came true during the
// final sleep. f may run many times, so it must bear repetition.
template <class F>
bool eventually(F f, double seconds = 5.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return f();
}

// Gives each test its own temporary folder, log path and window system. pid_ remembers one fake
// program for TearDown, so a test should start no more than one.
class X11Windows : public movra::test::PrivateDesktopSuite {
 protected:
  void SetUp() override {
    tmp_.emplace("movra_x11w");
    dir_ = tmp_->path();
    log_ = dir_ / "log.txt";
    ws_ = make_x11_window_system();
  }
  void TearDown() override {
    // The child goes first, since it writes its log into the folder that is removed next; waitpid
    // keeps it from staying behind as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    tmp_.reset();
  }
  pid_t start_fake(const std::string& title, const std::string& mode = "normal") {
    // The settings are placed in this process's own environment for the child to inherit. All
    // three are written on each start, so nothing carries over from an earlier test.
    setenv("FAKE_LASER_TITLE", title.c_str(), 1);
    setenv("FAKE_LASER_LOG", log_.c_str(), 1);
    setenv("FAKE_LASER_MODE", mode.c_str(), 1);
    // Returns as soon as the process is started; its window comes later, so callers poll for it.
    pid_ = spawn_process({fake_program().string()});
    return pid_;
  }
  // Wants the exact title and returns 0, which is no window id in X, when nothing matches. That
  // lets callers poll on "!= 0".
  WindowId find_titled(const std::string& title) {
    for (WindowId w : ws_->top_level_windows()) {
      if (ws_->title(w) == title) return w;
    }
    return 0;
  }
  // Reads the file afresh on each call. A log that does not exist yet reads as empty text, so
  // polling may begin before the program has written.
  std::string log_text() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<movra::test::TempDir> tmp_;
  fs::path dir_, log_;
  std::unique_ptr<WindowSystem> ws_;
  pid_t pid_ = 0;
};

}  // namespace

TEST(KeyText, ParsesTheSubsetTheImportUses) {
  auto esc = parse_key_text("{ESC}");
  ASSERT_EQ(esc.size(), 1u);
  EXPECT_EQ(esc[0].key, "Escape");
  EXPECT_TRUE(esc[0].modifiers.empty());
  auto ctrl_i = parse_key_text("^i");
  ASSERT_EQ(ctrl_i.size(), 1u);
  EXPECT_EQ(ctrl_i[0].key, "i");
  EXPECT_EQ(ctrl_i[0].modifiers, std::vector<std::string>{"Control_L"});
  // A modifier sign holds for the next key only: "%n{ENTER}" becomes Alt+n followed by a plain
  // Return.
  auto two = parse_key_text("%n{ENTER}");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].modifiers, std::vector<std::string>{"Alt_L"});
  EXPECT_EQ(two[1].key, "Return");
  EXPECT_TRUE(two[1].modifiers.empty());  // released after its chord
  EXPECT_EQ(parse_key_text("+a")[0].modifiers, std::vector<std::string>{"Shift_L"});
  EXPECT_THROW(parse_key_text("{NOPE}"), WindowSystemError);
  // A modifier with no key after it is an error, as is an unknown name in braces.
  EXPECT_THROW(parse_key_text("^"), WindowSystemError);
}

TEST(FileManagers, KnownClassesOnly) {
  EXPECT_TRUE(is_file_manager_class("nautilus", "org.gnome.Nautilus"));
  EXPECT_TRUE(is_file_manager_class("Thunar", "Thunar"));
  // The names the fake laser program gives its own window, which must not pass for a file manager.
  EXPECT_FALSE(is_file_manager_class("fake_laser", "FakeLaser"));
}

TEST_F(X11Windows, FindsTheProgramsWindowWithTitlePidImageAndPlace) {
  pid_t pid = start_fake("LightBurn 1.0 (fake)");
  WindowId w = 0;
  // The assignment inside the condition keeps the id from the poll that succeeded.
  ASSERT_TRUE(eventually([&] { return (w = find_titled("LightBurn 1.0 (fake)")) != 0; }));
  EXPECT_TRUE(ws_->is_window(w));
  EXPECT_TRUE(eventually([&] { return ws_->is_visible(w); }));
  EXPECT_EQ(ws_->kind(w), WindowKind::Other);
  // Polled because the fake program sets _NET_WM_PID after its title, so the window can be found
  // by name before the property exists.
  EXPECT_TRUE(eventually([&] { return ws_->window_pid(w) == pid; }));
  EXPECT_EQ(fs::path(ws_->process_image(pid)), fs::canonical(fake_program()));
  WindowRect r = ws_->rect(w);
  // The size the fake program asks for. The plain difference gives 640, so right and bottom lie
  // one past the last pixel, and a manager's frame is not counted.
  EXPECT_EQ(r.right - r.left, 640);
  EXPECT_EQ(r.bottom - r.top, 480);
  EXPECT_TRUE(ws_->probe(w));
  // An id with no window behind it must give false and 0. Xlib's default handler would end the
  // process on such an error.
  EXPECT_FALSE(ws_->is_window(0x7ffffff0));
  EXPECT_EQ(ws_->window_pid(0x7ffffff0), 0);
}

TEST_F(X11Windows, FocusKeysAndTheImportDialogWhosePidComesFromTheServer) {
  pid_t pid = start_fake("LightBurn (fake)");
  WindowId w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_titled("LightBurn (fake)")) != 0 && ws_->is_visible(w); }));
  ws_->activate(w);
  // Keys go to whatever has the focus, so the window must be active before any are sent.
  ASSERT_TRUE(eventually([&] { return ws_->active_window() == w; }));
  // The manager names the active window a moment before the keyboard focus arrives; the import pauses too.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ws_->send_keys("^i");
  WindowId dialog = 0;
  ASSERT_TRUE(eventually([&] { return (dialog = find_titled("Import")) != 0 && ws_->is_visible(dialog); }));
  EXPECT_EQ(ws_->kind(dialog), WindowKind::Dialog);
  EXPECT_EQ(ws_->window_pid(dialog), pid);  // no _NET_WM_PID on the dialog: X-Resource answers
  EXPECT_FALSE(ws_->descendants(dialog).empty());
  ASSERT_TRUE(eventually([&] { return ws_->active_window() == dialog; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the settling pause the import makes too
  // Alt+n moves the focus into the file name box, and only then can the path be typed. Enter in
  // the dialog afterwards accepts it.
  ws_->send_keys("%n");
  ws_->send_keys("/tmp/A b.dxf");
  ws_->send_keys("{ENTER}");
  // The line break in the searched text makes sure the path ended there and that no extra
  // characters were typed.
  EXPECT_TRUE(eventually([&] { return log_text().find("import /tmp/A b.dxf\n") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return !ws_->is_window(dialog) || !ws_->is_visible(dialog); }));
}

TEST_F(X11Windows, AnIconifiedWindowIsVisibleAndActivationRestoresIt) {
  // XIconifyWindow only sends a request to the root window; without a manager nobody acts on it.
  if (!movra::test::wants_window_manager()) GTEST_SKIP() << "iconifying needs a window manager";
  start_fake("LightBurn (iconic)");
  WindowId w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_titled("LightBurn (iconic)")) != 0 && ws_->is_visible(w); }));
  // Ask the manager to iconify it, as a user would.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XIconifyWindow(d, w, DefaultScreen(d));
  XSync(d, False);
  XCloseDisplay(d);
  // A fixed pause, because there is nothing to poll for: is_visible is expected to be true both
  // before and after iconifying.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ws_->is_visible(w));
  ws_->activate(w);
  EXPECT_TRUE(eventually([&] { return ws_->active_window() == w; }));
}

TEST_F(X11Windows, TheProbeIsAPingRoundTripWhenTheWindowOffersIt) {
  // A client that answers pings as EWMH says (echoed to the root window), on its own connection.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  Window answering = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  Window mute = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  // Both windows offer the ping, but the thread below replies only for the first, so the two
  // probes differ in the answer alone.
  XSetWMProtocols(d, answering, &ping, 1);
  XSetWMProtocols(d, mute, &ping, 1);
  XSync(d, False);
  std::atomic<bool> stop{false}, answer{true};
  // While this thread runs it is the only user of the connection d. The test thread leaves d alone
  // until after the join, which is why the windows are destroyed at the very end.
  std::thread responder([&] {
    while (!stop) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
            static_cast<Atom>(ev.xclient.data.l[0]) == ping && ev.xclient.window == answering && answer) {
          ev.xclient.window = DefaultRootWindow(d);
          XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
          XFlush(d);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ws_->probe(answering));
  // The limit of 400 ms lies below the 500 ms bound, so a probe that merely ran out of time cannot
  // pass as answered.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  // Offers pings, never answers: false after the 500 ms bound.
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ws_->probe(mute));
  // Checked against 450 ms to leave a little room for timing below the bound.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  // Offers none (Tk's own windows): counts as an answer at once.
  start_fake("LightBurn (ping)");
  WindowId w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_titled("LightBurn (ping)")) != 0; }));
  EXPECT_TRUE(ws_->probe(w));
  stop = true;
  responder.join();
  XDestroyWindow(d, answering);
  XDestroyWindow(d, mute);
  XCloseDisplay(d);
}

TEST_F(X11Windows, AProcessesWindowsWithdrawnOnesIncludedItsOwnerAndItsEnd) {
  // Windows of a made-up process: one shown (framed under a manager), one never mapped, one of another process.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // No such process has to exist: the number is only written into _NET_WM_PID. The windows really
  // belong to this test, so finding them proves that the property is what counts.
  const pid_t pid = 4242424;
  auto make = [&](const char* title, unsigned long owner_pid, bool map) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 60, 40, 0, 0, 0);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, hence the
    // unsigned long parameter.
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&owner_pid), 1);
    XStoreName(d, w, title);
    if (map) XMapWindow(d, w);
    // The window system under test uses a connection of its own, so the server must have handled
    // these requests before it looks.
    XSync(d, False);
    return w;
  };
  const Window shown = make("Shown", static_cast<unsigned long>(pid), true);
  const Window withdrawn = make("Withdrawn", static_cast<unsigned long>(pid), false);
  // Carries pid + 1, so it must stay out of the result; counting it would make three windows
  // instead of two.
  make("Another", static_cast<unsigned long>(pid + 1), true);
  std::vector<WindowFacts> found;
  ASSERT_TRUE(eventually([&] {
    // A manager maps and frames the window in its own time, so the list is taken only once the
    // window shows.
    if (!ws_->is_visible(shown)) return false;
    found = ws_->process_windows(pid);
    return found.size() == 2;
  }));
  std::map<WindowId, WindowFacts> by_id;
  for (const WindowFacts& f : found) by_id[f.id] = f;
  // Both ids are asserted first, since by_id[...] would quietly insert an empty entry for a
  // missing one.
  ASSERT_EQ(by_id.count(shown), 1u);
  ASSERT_EQ(by_id.count(withdrawn), 1u);
  EXPECT_TRUE(by_id[shown].mapped);
  EXPECT_TRUE(by_id[shown].visible);
  EXPECT_EQ(by_id[shown].title, "Shown");
  EXPECT_FALSE(by_id[withdrawn].mapped);
  EXPECT_FALSE(by_id[withdrawn].visible);
  // window_pid gives 0 when it finds no process, so 0 must not match windows whose owner is
  // unknown.
  EXPECT_TRUE(ws_->process_windows(0).empty());

  ws_->set_window_group(withdrawn, shown);
  XWMHints* hints = XGetWMHints(d, withdrawn);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & WindowGroupHint);
  EXPECT_EQ(hints->window_group, shown);
  XFree(hints);
  Window owner = 0;
  // Joining a group must not make the window transient as well. This has to be checked before
  // set_transient_for below sets that very hint.
  EXPECT_FALSE(XGetTransientForHint(d, withdrawn, &owner));
  EXPECT_THROW(ws_->set_window_group(0x7ffffff0, shown), WindowSystemError);
  ws_->set_transient_for(withdrawn, shown);
  // Read over the test's own connection, so the hint must have reached the server by the time
  // set_transient_for returned.
  EXPECT_TRUE(XGetTransientForHint(d, withdrawn, &owner));
  EXPECT_EQ(owner, shown);
  EXPECT_THROW(ws_->set_transient_for(0x7ffffff0, shown), WindowSystemError);

  EXPECT_TRUE(ws_->window_known(shown));
  XDestroyWindow(d, shown);
  // Without the sync the destroy request could still sit in the buffer, and the window would still
  // be known.
  XSync(d, False);
  EXPECT_FALSE(ws_->window_known(shown));
  // Closing the connection also destroys the two windows left over.
  XCloseDisplay(d);
}
