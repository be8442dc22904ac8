// Reuse of a running viewer with real dummy processes: this test program started again with
// "--vizadazu-session", so the identity check sees one of the client's viewers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "client/zudidoda/viewer_processes.hpp"
#include "client/zudidoda/viewer_session.hpp"
#include "platform/process.hpp"
#include "support/wait.hpp"
#include "support/temp_dir.hpp"
#include "support/file_text.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using nlohmann::json;

namespace {

using movra::test::slurp;

// Started as a dummy viewer: sleep, or end at once (a zombie until reaped), before gtest sees the arguments.
const bool kDummyViewer = [] {
  // The kernel separates the arguments with NUL bytes here. This initializer runs before main, so
  // a child started as a dummy never reaches the tests.
  const std::string cmdline = slurp("/proc/self/cmdline");
  // The explicit length, 18 characters and the NUL, keeps the terminator in the search text, so an
  // argument that merely begins with "--vizadazu-session" does not match.
  if (cmdline.find(std::string("--vizadazu-session\0", 19)) == std::string::npos) return false;
  if (cmdline.find("exit-now") != std::string::npos) ::_exit(0);
  ::sleep(60);
  ::_exit(0);
}();

// Owns one started process for the length of a scope: the destructor kills it and waits for it, so
// neither a sleeper nor a zombie outlives the test.
struct Child {
  pid_t pid = 0;
  explicit Child(const std::vector<std::string>& argv) : pid(movra::platform::spawn_process(argv)) {}
  ~Child() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // Until the child has become the viewer that its command line names (the exec may still be under way).
  bool started() const {
    // 6000 rounds of 10 ms bound the wait at about 60 s. Until the exec is done, the child still
    // shows the command line it was forked with and would fail the identity check.
    for (int i = 0; i < 6000; ++i) {
      if (is_process_running(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool alive() const {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the last ")" is the one
    // that ends it, and the state letter stands two places on: in "7 (x) Z 1" they are at 4 and 6.
    // A zombie counts as not alive, and so does a text without ")".
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
};

// Children are started from the resolved path of this very program, which is what lets them pass
// as the client's viewers.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Sets the access and modification times to a moment `seconds_ago` before now; a negative age lies
// in the future.
void set_age(const fs::path& p, double seconds_ago) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double t = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - seconds_ago;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
  // The fraction of a second becomes nanoseconds: with now at 1000.5 and an age of 6.0, t is
  // 994.5, giving 994 s and 500000000 ns.
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((t - static_cast<double>(static_cast<time_t>(t))) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// check() asks for job "DN-1" with this fixture's session and status paths. A viewer can be found
// through the registry or through the status file, so a test picks the source by what it fills in
// beforehand.
class ViewerReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer_by_job().clear();
    session = dir.path() / kViewerSessionFile;
    status = dir.path() / kViewerStatusFile;
  }
  void write_status(const json& record) { atomic_json(status, record); }
  std::optional<LaunchedViewer> check() { return existing_viewer("DN-1", session, status); }
  fs::path control() const { return dir.path() / kViewerControlFile; }

  movra::test::TempDir dir;
  fs::path session, status;
};

}  // namespace

TEST_F(ViewerReuse, AWarmViewerFromTheStatusFileIsReusedAndRegistered) {
  Child viewer({self_exe(), "--vizadazu-session", session.string()});
  ASSERT_TRUE(viewer.started());
  // The pid is accepted as a number and as text with blanks around it.
  for (const json& pid : {json(viewer.pid), json(" " + std::to_string(viewer.pid) + " ")}) {
    SCOPED_TRACE(pid.dump());
    // Reuse registers the viewer, so without this the second round would be answered from the
    // registry and the text pid never read. The control file is removed too, so that the request
    // read below belongs to this round.
    viewer_by_job().clear();
    fs::remove(control());
    // The mixed case is deliberate: the status is matched without regard to case.
    write_status({{"status", "UI_Hidden"}, {"job_id", "DN-1"}, {"pid", pid}});
    const auto got = check();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (LaunchedViewer{"DN-1", viewer.pid, session, status}));
    EXPECT_EQ(viewer_by_job().at("DN-1"), *got);
    const json request = json::parse(slurp(control()));
    EXPECT_EQ(request["action"], "show");
    EXPECT_EQ(request["version"], kViewerControlVersion);
    EXPECT_TRUE(request["requested_at"].is_number_float());
  }
  EXPECT_TRUE(viewer.alive());
}

TEST_F(ViewerReuse, StatusFilesThatNeverLeadToReuse) {
  Child viewer({self_exe(), "--vizadazu-session", session.string()});
  ASSERT_TRUE(viewer.started());
  const std::string pid = std::to_string(viewer.pid);
  // The viewer is alive and genuine in all of these rows, so a refusal can come from the record
  // alone: a wrong or empty status, another or no job, or a pid that is missing, not a number or a
  // list.
  const json cases[] = {
      {{"status", "failed"}, {"job_id", "DN-1"}, {"pid", viewer.pid}},
      {{"status", ""}, {"job_id", "DN-1"}, {"pid", viewer.pid}},
      {{"status", "ui_open"}, {"job_id", "DN-2"}, {"pid", viewer.pid}},
      {{"status", "ui_open"}, {"pid", viewer.pid}},
      {{"status", "ui_open"}, {"job_id", "DN-1"}},
      {{"status", "ui_open"}, {"job_id", "DN-1"}, {"pid", "12x"}},
      {{"status", "ui_open"}, {"job_id", "DN-1"}, {"pid", json::array({viewer.pid})}},
      json::object(),
  };
  for (const json& record : cases) {
    SCOPED_TRACE(record.dump());
    write_status(record);
    EXPECT_FALSE(check().has_value());
    EXPECT_TRUE(viewer_by_job().empty());
  }
  // Checked once after the loop: none of the records may have led to a show request.
  EXPECT_FALSE(fs::exists(control()));
  EXPECT_TRUE(viewer.alive());
}

TEST_F(ViewerReuse, AStuckAcceptedViewerIsEndedFromSixSecondsOn) {
  Child viewer({self_exe(), "--vizadazu-session", session.string()});
  ASSERT_TRUE(viewer.started());
  write_status({{"status", "Accepted"}, {"job_id", "DN-1"}, {"pid", viewer.pid}});
  // Just under the limit of 6 s, with a tenth of a second left for check() to read the age. This
  // call finds the viewer through the status file and registers it.
  set_age(status, 5.9);
  EXPECT_TRUE(check().has_value());
  EXPECT_TRUE(viewer.alive());
  // Now registered: the first source makes the same test.
  set_age(status, 6.0);
  // The limit is inclusive: the file is at least 6.0 s old by the time it is read, and the viewer
  // is ended and its entry dropped.
  EXPECT_FALSE(check().has_value());
  EXPECT_FALSE(viewer.alive());
  EXPECT_TRUE(viewer_by_job().empty());

  // The registry is empty again, so this time the stuck viewer is found through the status file,
  // which has to end it as well.
  Child second({self_exe(), "--vizadazu-session", session.string()});
  ASSERT_TRUE(second.started());
  write_status({{"status", "accepted"}, {"job_id", "DN-1"}, {"pid", second.pid}});
  set_age(status, 7.0);
  EXPECT_FALSE(check().has_value());
  EXPECT_FALSE(second.alive());

  Child third({self_exe(), "--vizadazu-session", session.string()});
  ASSERT_TRUE(third.started());
  // True means that this call ended the viewer; asked again, with the process gone, it returns
  // false.
  EXPECT_TRUE(terminate_pre_ui_viewer(third.pid));
  EXPECT_FALSE(third.alive());
  EXPECT_FALSE(terminate_pre_ui_viewer(third.pid));
  // Zero must be turned away before any signal is sent, because kill() with pid 0 reaches the
  // caller's whole process group.
  EXPECT_FALSE(terminate_pre_ui_viewer(0));
}

TEST_F(ViewerReuse, AFutureTimeOrAMissingFileIsNeverStuck) {
  Child viewer({self_exe(), "--vizadazu-session", session.string()});
  ASSERT_TRUE(viewer.started());
  write_status({{"status", "accepted"}, {"job_id", "DN-1"}, {"pid", viewer.pid}});
  // An hour ahead. The age is cut off at zero, so a clock that was set back cannot make a viewer
  // look stuck.
  set_age(status, -3600);
  EXPECT_EQ(_status_file_age_seconds(status), 0.0);
  EXPECT_EQ(_status_file_age_seconds(dir.path() / "none"), 0.0);
  ASSERT_TRUE(check().has_value());
  // A registered viewer without a status file is reused however long it takes.
  fs::remove(status);
  // The check before this one registered the viewer, so it is found without its status file, and a
  // missing file has age 0, which is below the limit.
  EXPECT_TRUE(check().has_value());
  EXPECT_TRUE(viewer.alive());
}

TEST_F(ViewerReuse, AnEndedRegisteredViewerIsDropped) {
  pid_t gone = 0;
  {
    Child viewer({self_exe(), "--vizadazu-session", session.string()});
    // Only the number is kept: the closing brace kills and reaps the child, so the pid no longer
    // names a viewer.
    gone = viewer.pid;
  }
  // Entered by hand and with no status file written, so the registry is the one source that could
  // lead to the ended viewer.
  viewer_by_job()["DN-1"] = {"DN-1", gone, session, status};
  EXPECT_FALSE(check().has_value());
  EXPECT_TRUE(viewer_by_job().empty());
}

TEST_F(ViewerReuse, AZombieAndAnUnrelatedProcessAreNeitherReusedNorEnded) {
  // The extra argument makes the dummy end at once. Nobody has waited for it yet, so its pid stays
  // taken, by a zombie.
  Child zombie({self_exe(), "--vizadazu-session", session.string(), "exit-now"});
  ASSERT_TRUE(movra::test::wait_for([&] { return !zombie.alive(); }, 60'000));
  // Alive, but its command line has no "--vizadazu-session": a pid read from a status file may by
  // now belong to some other program.
  Child stranger({"sleep", "30"});
  for (pid_t pid : {zombie.pid, stranger.pid}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(is_process_running(pid));
    write_status({{"status", "accepted"}, {"job_id", "DN-1"}, {"pid", pid}});
    // At 60 s an accepted viewer would count as stuck and be ended, so this age tests that the
    // identity check comes before any signal.
    set_age(status, 60);
    EXPECT_FALSE(check().has_value());
    EXPECT_FALSE(terminate_pre_ui_viewer(pid));
  }
  EXPECT_TRUE(stranger.alive());
  EXPECT_FALSE(is_process_running(0));
  // kill() takes -1 as every process the caller may signal, so it must not pass for a running
  // viewer.
  EXPECT_FALSE(is_process_running(-1));
}

TEST_F(ViewerReuse, AnUnwritableControlFileStillReuses) {
  Child viewer({self_exe(), "--vizadazu-session", session.string()});
  ASSERT_TRUE(viewer.started());
  write_status({{"status", "ui_open"}, {"job_id", "DN-1"}, {"pid", viewer.pid}});
  fs::create_directory(control());  // the control file cannot be moved over a folder
  // The show request is a best effort: when it cannot be written, the running viewer is still
  // handed back and no second one is needed.
  EXPECT_TRUE(check().has_value());
}

// Last: its macros would clash with the test headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

TEST(ViewerWindows, AWithdrawnWindowOfTheProcessIsFoundAndNoWindowIsNone) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) GTEST_SKIP() << "no display";
  const pid_t self = ::getpid();
  // Asked before the window is made, so the later true can come from that window alone.
  EXPECT_FALSE(show_windows_process(self));
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  // Xlib reads format 32 data as an array of long, which is 8 bytes on 64-bit Linux, so a 32-bit
  // variable would be read past its end.
  const unsigned long pid = static_cast<unsigned long>(self);
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // XSync returns once the server has handled the requests, so the window and its pid property are
  // in place before the search.
  XSync(dpy, False);
  EXPECT_TRUE(show_windows_process(self));  // never mapped: withdrawn, and found all the same
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, w, &attrs);
  // True therefore means that a window was found, not that it is now on screen: this one stays
  // unmapped.
  EXPECT_EQ(attrs.map_state, IsUnmapped);
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

// Windows are added in rising order of preference, and after each better candidate the owner must
// change to it: any titled window, then one with the product's name in its title, then the main
// window. The earlier ones stay open, so each answer is a choice among several.
TEST(ViewerWindows, TheOwnerRulesOverOurOwnWindows) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) GTEST_SKIP() << "no display";
  // With no window of this process open the owner is 0.
  EXPECT_EQ(current_movra_owner_hwnd(), 0);
  auto make = [&](const char* title) {
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(dpy, w, title);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    return w;
  };
  // A title of blanks counts as none: this window was made first and is still passed over for
  // "Some tool".
  const Window untitled = make("   ");
  const Window first = make("Some tool");
  EXPECT_EQ(current_movra_owner_hwnd(), static_cast<long>(first));
  // This title holds the product's name too but belongs to the job inbox, which must not become
  // the owner; the next check picks "movra helper" although this one is older.
  make("Movra \xE2\x80\x94 Zudi Doda Job Inbox");
  const Window named = make("movra helper");
  EXPECT_EQ(current_movra_owner_hwnd(), static_cast<long>(named));
  // The blanks around the title are deliberate: they must not keep the main window from being
  // recognised.
  const Window main_window = make("  Movra V20 ");
  EXPECT_EQ(current_movra_owner_hwnd(), static_cast<long>(main_window));
  (void)untitled;
  // Closing the connection also destroys the windows made through it, so none is left for a later
  // search.
  XCloseDisplay(dpy);
}
