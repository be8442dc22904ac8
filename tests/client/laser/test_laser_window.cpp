// TO RD WORKS and TO LIGHTBURN through the real main window: the press, and the worker over the real
// conversion path (the local service, or a loopback stub for the replies it never gives), with the import on
// a scripted desktop whose clock only moves when the import waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/filestate/raster_physical_size.hpp"
#include "client/laser/laser_hand_off.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/service_http.hpp"
#include "convert/convert_test_support.hpp"
#include "loopback_service.hpp"
#include "platform/fake_window_system.hpp"
#include "platform/paths.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using namespace convert_test;
using movra::platform::FakeWindow;
using movra::platform::FakeWindowSystem;
using movra::platform::WindowId;
using movra::platform::WindowKind;

namespace {

// The one process id of the scripted program: its main window and its Import dialog both carry it,
// and the window system maps it to the program's file. No real process stands behind it.
constexpr pid_t kLaserPid = 4242;

// Everything a hand-off shows, in order.
struct Record {
  // Guards the lists and the clipboard, since the hooks can add entries from the hand-off's worker
  // while the test thread reads.
  std::mutex m;
  std::vector<std::string> buttons, popups, progress, shown_in_file_manager;
  std::string clipboard;
  // The target is one of this record's own lists, passed by reference; only the push happens under
  // the lock, so callers must not hold the mutex already.
  void add(std::vector<std::string>& to, const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    to.push_back(e);
  }
  // Returns a copy made under the lock, so a test can walk through it or compare it while the
  // worker goes on adding events.
  std::vector<std::string> get(const std::vector<std::string>& v) {
    std::lock_guard<std::mutex> lock(m);
    return v;
  }
  // The clipboard is left alone: its text carries over from one press or test to the next until
  // something sets it.
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    buttons.clear();
    popups.clear();
    progress.clear();
    shown_in_file_manager.clear();
  }
};

// The state shared by all window tests here: what the hooks recorded, and the two settings from
// which the next scripted desktop is built.
struct World : movra_test::ServiceWindowWorld {
  using ServiceWindowWorld::ServiceWindowWorld;
  Record rec;
  // Used both as the stored program path and as the image of kLaserPid. The two must be equal for
  // the import to find the window of the program it was given.
  std::string exe;
  bool laser_running = true;  // the scripted desktop shows the laser program
};
// Null while static objects are initialised. The hooks reach the world through this pointer, so
// they may run only once the environment has built it.
World* g = nullptr;

// A scripted laser program: its window, an Import dialog on Ctrl+I that closes on Enter.
std::shared_ptr<FakeWindowSystem> scripted_desktop() {
  // Every call builds a new desktop, so a dialog left open by one import cannot be seen by the
  // next.
  auto ws = std::make_shared<FakeWindowSystem>();
  // The process is registered even when no window is shown, so with laser_running false the import
  // finds no window to work with, which is the timeout case in EachOutcomeOfTheWorker.
  ws->images[kLaserPid] = g->exe;
  if (!g->laser_running) return ws;
  FakeWindow main;
  main.title = "LightBurn (RDWorks V8)";
  main.pid = kLaserPid;
  WindowId main_id = ws->add(main);
  // The key handler is stored inside the window system itself. Capturing the shared pointer there
  // would make the object own itself and never be freed, so the handler gets a plain pointer.
  FakeWindowSystem* raw = ws.get();
  // Holds the id of the open dialog between two key events. It is shared because the handler is a
  // copyable function object, and all its copies must see the same id.
  auto dialog_ptr = std::make_shared<WindowId>(0);
  ws->on_keys = [raw, main_id, dialog_ptr](const std::string& keys, WindowId target) {
    WindowId& dialog = *dialog_ptr;
    if (keys == "^i" && target == main_id) {
      FakeWindow d;
      d.kind = WindowKind::Dialog;
      d.title = "Import";
      d.pid = kLaserPid;
      dialog = raw->add(d);
      raw->active = dialog;
    }
    // Enter must reach the dialog itself. Closing it and making the main window active again is
    // the only sign of a finished import that this desktop gives.
    if (keys == "{ENTER}" && target == dialog) {
      raw->close(dialog);
      raw->active = main_id;
    }
  };
  return ws;
}

// Registered during static initialisation, but the lambda uses g and so has to run later, when the
// world exists. The hooks set here stay for the whole run; tests that replace other hooks have to
// put them back.
testing::Environment* const env_registration = movra_test::add_service_window_env(g, "movra-laser-window", [] {
  g->exe = (g->dir / "LightBurn").string();
  // A real file with execute permission stands at the program's path. What the script does is of
  // no matter, because the start_program hook below starts nothing.
  spit(g->exe, "#!/bin/sh\n");
  fs::permissions(g->exe, fs::perms::owner_all);

  LaserHandOffEnv& s = laser_hand_off_env();
  s.modern_error = [](const std::string& t, const std::string& m) { g->rec.add(g->rec.popups, t + "|" + m); };
  s.observe_button = [](const std::string& b, const std::string& c) { g->rec.add(g->rec.buttons, b + " " + c); };
  s.observe_progress = [](const std::string& e) { g->rec.add(g->rec.progress, e); };
  s.select_in_file_manager = [](const std::string& p) { g->rec.add(g->rec.shown_in_file_manager, p); };
  s.desktop = [] {
    auto ws = scripted_desktop();
    LaserDesktop d;
    // A plain pointer that owns nothing: the desktop is kept alive by the copies of ws held in the
    // set_clipboard_text and start_program lambdas.
    d.windows = ws.get();
    // The clipboard lives in the record and not in the desktop, so a test can fill it before the
    // press and read it after the import's desktop is gone.
    d.set_clipboard_text = [ws](const std::string& t) {
      std::lock_guard<std::mutex> lock(g->rec.m);
      g->rec.clipboard = t;
    };
    d.clipboard_text = []() -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(g->rec.m);
      return g->rec.clipboard;
    };
    // Nothing starts; the scripted desktop lives as long as the import holds this member.
    d.start_program = [ws](const std::string&) {};
    return d;
  };
});

// Waits by running the application's events in slices of 20 ms, so that changes queued for the
// window can take effect while the test waits. The condition is tried once more after the
// deadline, because the last slice may have fulfilled it.
bool pump_until(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    g->app->process_events_for(20);
  }
  return cond();
}

// The last four button events of a LightBurn hand-off, whether it succeeded or failed. The border
// colour comes last, and press_and_finish takes that event as part of its end mark.
const std::vector<std::string> kLightBurnReset = {"btn_lb text=\U0001F525 TO LIGHTBURN", "btn_lb state=normal",
                                                  "btn_lb text_color=#ffffff", "btn_lb border_color=#d35400"};

// Gives each test its own work folder, output folder and service key, on top of the one window and
// service that all the tests share.
class LaserWindow : public testing::Test {
 protected:
  void SetUp() override {
    g->rec.clear();
    g->laser_running = true;
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // Named after the test, so that out_names sees only the copies this test saved and equal image
    // names in two tests do not meet.
    work = g->dir / ("t_" + name);
    out = work / "out";
    fs::create_directories(out);
    set_custom_output_folder(out.string());
    // A key of its own with room for 1000 conversions keeps one test from using up the daily limit
    // of another.
    movra_test::use_key_with_daily_limit(*g->service, "key-" + name, 1000);
    set_lightburn_path(g->exe);
    set_rdworks_path(g->exe);
    // A test may leave lambdas here that refer to its local variables. Clearing both before the
    // next test keeps those from being called after the variables are gone.
    laser_hand_off_env().showinfo = nullptr;
    laser_hand_off_env().ask_executable = nullptr;
  }
  // A test's stub server is a local object and is already gone at this point, so the origin has to
  // point back to the real service before the next test starts.
  void TearDown() override {
    set_queue({});
    set_service_origin(g->service->origin());
  }
  void set_queue(const std::vector<std::string>& paths) { movra_test::set_queue_rows(*g->ui, paths); }
  void select(const std::vector<int>& rows) { movra_test::select_queue_rows(rows); }
  // Adds 40 px to the ink in each direction and stores 254 dpi, which is 0.1 mm a pixel. Ink of
  // 200 x 100 px thus gives an image of 240 x 140 px, or 24 x 14 mm.
  fs::path png(const std::string& name, int ink_w, int ink_h) {
    fs::path p = work / name;
    spit(p, png_with_dpi(ink_image(ink_w + 40, ink_h + 40, ink_w, ink_h), 254.0));
    return p;
  }
  void entries(const std::string& w, const std::string& h) {
    client_ui_hooks().set_entry_text("w", w);
    client_ui_hooks().set_entry_text("h", h);
  }
  // Presses the button and waits until the worker has given it its idle look back.
  void press_and_finish(movra::tk::RoundedButton& button, const std::string& idle_text) {
    // A failed ASSERT in this helper leaves only the helper; the calling test goes on with its
    // next line.
    ASSERT_TRUE(button.invoke());
    ASSERT_TRUE(pump_until(
        [&] {
          // The border colour alone is not enough, since a successful import also ends its green
          // look with a border event; the button's text still reads IMPORTED then. The text alone
          // is not enough either, as it is the idle one before the press, hence the count of
          // events.
          auto b = g->rec.get(g->rec.buttons);
          return b.size() > 2 && b.back().find("border_color=") != std::string::npos &&
                 button.cget("text") == idle_text;
        },
        60000));
    // Lets window work that was queued around the last button change run before the test looks at
    // the results.
    g->app->process_events_for(100);
  }
  // The name is the same for each LightBurn hand-off, so a later run replaces the earlier drawing.
  // A test that must know which run wrote it removes the file before the press.
  fs::path temp_dxf() const { return movra::platform::working_folder("temp_lightburn") / "laser_export.dxf"; }
  std::vector<std::string> out_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the list comparable with an expected
    // one.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> steps() {
    std::vector<std::string> s;
    // Keeps just the counter of each step event: in "step:4/8 DXF created" the space is at index
    // 8, so 8 - 5 = 3 characters from index 5 give "4/8". Start and finish events are left out.
    for (const auto& e : g->rec.get(g->rec.progress))
      if (e.rfind("step:", 0) == 0) s.push_back(e.substr(5, e.find(' ') - 5));
    return s;
  }

  fs::path work, out;
};

}  // namespace

// The setup box names where the program is on Linux, never a Windows path.
TEST(LaserSetupTexts, NameLinuxPlaces) {
  struct Case {
    const LaserTwin* twin;
    const char* place;
  };
  const Case cases[] = {{&rdworks_twin(), "~/.wine/drive_c/RDWorksV8/RDWorksV8.exe"},
                        {&lightburn_twin(), "/opt/LightBurn/LightBurn"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    EXPECT_NE(c.twin->setup_message.find(c.place), std::string::npos) << c.twin->setup_message;
    // RDWorksV8.exe is not among the forbidden words, because under Wine the program keeps that
    // file name; a drive prefix or the LightBurn .exe would be wrong on Linux.
    for (const char* windows : {"C:\\", "Program Files", "LightBurn.exe"}) {
      EXPECT_EQ(c.twin->setup_message.find(windows), std::string::npos) << c.twin->setup_message;
      EXPECT_EQ(c.twin->dialog_title.find(windows), std::string::npos) << c.twin->dialog_title;
    }
  }
}

TEST_F(LaserWindow, ConfirmedImportAtTheRequestedSize) {
  fs::path a = png("logo.png", 200, 100);
  set_queue({a.string()});
  select({0});
  // The request has the 2:1 shape of the ink (200 x 100 px), not that of the 240 x 140 px image,
  // and the drawing itself must come out at 120 x 60 mm.
  entries("120", "60");
  {
    std::lock_guard<std::mutex> lock(g->rec.m);
    g->rec.clipboard = "the user's text";
  }
  press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");

  Extents e = dxf_extents(slurp(temp_dxf()));
  EXPECT_NEAR(e.width(), 120.0, 1e-6);
  EXPECT_NEAR(e.height(), 60.0, 1e-6);
  EXPECT_EQ(out_names(), std::vector<std::string>{"logo.dxf"});
  // The copy the user keeps must be byte for byte the drawing that was handed to the program.
  EXPECT_EQ(slurp(out / "logo.dxf"), slurp(temp_dxf()));
  std::vector<std::string> expected = {"btn_lb text=Converting...",   "btn_lb state=disabled",
                                       "btn_lb text=Creating DXF...", "btn_lb text=\u2705 IMPORTED",
                                       "btn_lb text_color=#00ff00",   "btn_lb border_color=#00ff00"};
  // Comparing the whole list, with the reset at its end, fixes the order too: the success look has
  // to come before the idle look.
  expected.insert(expected.end(), kLightBurnReset.begin(), kLightBurnReset.end());
  EXPECT_EQ(g->rec.get(g->rec.buttons), expected);
  EXPECT_TRUE(g->rec.get(g->rec.popups).empty());
  // The exact sequence is checked, so a lost or doubled step fails: 7/8 is reported twice and 3/8
  // not at all.
  EXPECT_EQ(steps(), (std::vector<std::string>{"1/8", "2/8", "4/8", "5/8", "6/8", "7/8", "7/8", "8/8"}));
  auto progress = g->rec.get(g->rec.progress);
  EXPECT_EQ(progress.front(), "start:Image Conversion \u2192 LightBurn");
  EXPECT_EQ(progress.back(), "finish:ok Imported into LightBurn");
  EXPECT_NE(std::find(progress.begin(), progress.end(),
                      "step:4/8 DXF created at exact requested size | 120.00 \u00d7 60.00 mm"),
            progress.end());
  EXPECT_EQ(g->rec.clipboard, "the user's text");  // the path was pasted, then the clipboard given back
  // The press also writes the entries into the row's stored state, so the size is still there for
  // the next use of the row.
  auto fields = get_file_state(a.string())->snapshot();
  EXPECT_EQ(fields.target_w, 120.0);
  EXPECT_EQ(fields.target_h, 60.0);
}

// The cases share one row and one output folder, so their order matters: the first saves row.dxf,
// the next four must add nothing, and the last saves a second copy although its import fails. That
// is why the expected counts run 1, 1, 1, 1, 1, 2.
TEST_F(LaserWindow, EachOutcomeOfTheWorker) {
  fs::path a = png("row.png", 100, 50);
  set_queue({a.string()});
  select({0});
  entries("200", "100");
  // Stands in for the service so that each reply can be chosen, including an empty one and a
  // server error.
  CaptureServer stub;
  set_service_origin(stub.origin());
  // The header claims a largest point of (1, 1), which fits neither drawing below. A size taken
  // from the header instead of the entities would therefore show up as a wrong result.
  auto header = std::string("0\nSECTION\n2\nHEADER\n9\n$EXTMAX\n10\n1\n20\n1\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n");
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool laser_running;
    std::string popup;   // "" none
    std::string finish;  // progress finish event
    size_t copies;       // files in the output folder afterwards
  };
  // To reach 200 x 100 the drawing is moved to the origin and scaled by 4: x runs from (5 - 5) * 4
  // = 0 to (55 - 5) * 4 = 200, and the height is (30 - 5) * 4 = 100.
  const std::string off_size =
      header + "0\nLWPOLYLINE\n90\n2\n10\n5\n20\n5\n10\n55\n20\n30\n0\nENDSEC\n0\nEOF\n";  // 50 x 25 at (5, 5)
  const std::string line_only = header + "0\nLINE\n10\n0\n20\n0\n11\n9\n21\n9\n0\nENDSEC\n0\nEOF\n";
  // An empty body fails even with status 200. For a 403 the user sees the service's own detail
  // text, its leading space kept; for a 500 only the status is shown and the body "boom" is not.
  const std::vector<Case> cases = {
      {"off-size, corrected", 200, off_size, true, "", "finish:ok Imported into LightBurn", 1},
      {"LINE only", 200, line_only, true,
       "DXF Size Error|The downloaded DXF holds geometry that cannot be sized exactly (LINE); nothing was sent to "
       "the laser program.",
       "finish:failed DXF sizing verification failed", 1},
      {"empty reply", 200, "", true, "Conversion Failed|Empty reply from the service",
       "finish:failed DXF conversion failed", 1},
      {"server error", 500, "boom", true, "Conversion Failed|Server Error 500", "finish:failed DXF conversion failed",
       1},
      {"refusal", 403, R"({"detail":" Daily limit reached"})", true, "Action Required| Daily limit reached",
       "finish:failed DXF conversion failed", 1},
      {"no laser program", 200, off_size, false,
       "Laser Bridge Error|Automatic import stopped safely.\n\nLightBurn took too long to create its verified main "
       "window (no window of " +
           g->exe + ").\n\nThe generated DXF has been selected in File Explorer.",
       "finish:failed Automatic import was not confirmed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g->rec.clear();
    // Must be set before the press, because the desktop hook reads it when the import asks for its
    // desktop.
    g->laser_running = c.laser_running;
    stub.reply_with(c.status, c.body, "application/octet-stream");
    press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");
    auto popups = g->rec.get(g->rec.popups);
    if (c.popup.empty()) {
      EXPECT_TRUE(popups.empty());
    } else {
      EXPECT_EQ(popups, std::vector<std::string>{c.popup});
    }
    EXPECT_EQ(g->rec.get(g->rec.progress).back(), c.finish);
    EXPECT_EQ(out_names().size(), c.copies);
    auto buttons = g->rec.get(g->rec.buttons);
    ASSERT_GE(buttons.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(buttons.end() - 4, buttons.end()), kLightBurnReset);
    EXPECT_EQ(g->ui->widgets().btn_lb.cget("state"), "normal");
    auto s = steps();
    EXPECT_EQ(std::count(s.begin(), s.end(), "3/8"), 0);
  }
  // The corrected drawing spans the request exactly; the import failure showed the temporary DXF.
  Extents e = dxf_extents(slurp(out / "row.dxf"));
  EXPECT_NEAR(e.width(), 200.0, 1e-9);
  EXPECT_NEAR(e.height(), 100.0, 1e-9);
  EXPECT_NEAR(e.min_x, 0.0, 1e-9);
  // The record is cleared before each case, so this one entry belongs to the last case, where the
  // drawing was ready but the import did not go through.
  EXPECT_EQ(g->rec.get(g->rec.shown_in_file_manager), std::vector<std::string>{temp_dxf().string()});
}

// What is converted must be fixed at the moment of the press. The test changes the raster straight
// after it, deletes the row while the reply is held back, and then looks at the bytes that were
// sent and the name that was saved.
TEST_F(LaserWindow, ARowDeletedOrRepaintedDuringARunDoesNotChangeWhatIsConverted) {
  fs::path a = png("first.png", 60, 60);
  fs::path b = png("second.png", 80, 40);
  set_queue({a.string(), b.string()});
  select({1});
  // The row's edited raster at the press is red; right after the press it becomes blue and clean.
  auto put_raster = [&](const cv::Scalar& rgb) {
    // The cache entry is replaced by a new image rather than painted over, so whoever already
    // holds the old pointer keeps the old pixels. The map itself may be touched only under its
    // mutex.
    std::lock_guard<std::mutex> lock(g->ui->state().img_cache_mutex);
    g->ui->state().img_cache[b.string()] = std::make_shared<const cv::Mat>(cv::Mat(20, 30, CV_8UC3, rgb));
  };
  put_raster(cv::Scalar(255, 0, 0));
  // Marks the raster as edited, so the cached pixels are to be sent and not the file on disk,
  // which holds different ones.
  get_file_state(b.string())->update([](FileViewFields& f) { f.raster_dirty = true; });
  entries("50", "25");
  CaptureServer stub;
  set_service_origin(stub.origin());
  // Atomic because the stub's handler reads it on a server thread while the test sets it.
  std::atomic<bool> release{false};
  const std::string body = "0\nSECTION\n2\nENTITIES\n0\nLWPOLYLINE\n10\n0\n20\n0\n10\n50\n20\n25\n0\nENDSEC\n0\nEOF\n";
  // Holding the reply keeps the conversion in flight for as long as the test needs to delete the
  // row. The body already measures 50 x 25, the requested size.
  stub.reply([&](const Captured&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = 200;
    res.set_content(body, "application/octet-stream");
  });
  ASSERT_TRUE(g->ui->widgets().btn_lb.invoke());
  // No events are processed between the press and this change, so pixels looked up at a later
  // event would be blue.
  put_raster(cv::Scalar(0, 0, 255));
  get_file_state(b.string())->update([](FileViewFields& f) { f.raster_dirty = false; });
  // The request is on its way (the stub holds its reply).
  ASSERT_TRUE(pump_until([&] { return g->ui->widgets().btn_lb.cget("text") == "Creating DXF..."; }, 60000));
  set_queue({a.string()});  // the sent row is deleted while its conversion runs
  release = true;
  ASSERT_TRUE(pump_until([&] { return g->ui->widgets().btn_lb.cget("text") == "\U0001F525 TO LIGHTBURN"; }, 60000));
  std::vector<Captured> reqs;
  // Other requests of the window can reach the stub as well, so only the conversions are counted.
  for (auto& r : stub.requests())
    if (r.path == "/api/convert") reqs.push_back(r);
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_NE(reqs[0].part("file"), nullptr);
  EXPECT_EQ(reqs[0].part("file")->content_type.value_or(""), "image/png");
  const std::string& bytes = reqs[0].part("file")->data;
  cv::Mat sent = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);  // BGR
  ASSERT_FALSE(sent.empty());
  // The cache holds RGB and imdecode returns BGR, so the red (255, 0, 0) reads back as (0, 0,
  // 255); the later blue would give (255, 0, 0).
  EXPECT_EQ(sent.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));  // red, as at the press
  // The copy is named after the sent row, although that row was no longer in the queue when the
  // reply came.
  EXPECT_EQ(out_names(), std::vector<std::string>{"second.dxf"});
}

TEST_F(LaserWindow, ThePressQueueEmptyAndACancelledSetUp) {
  set_queue({});
  ASSERT_TRUE(g->ui->widgets().btn_rd.invoke());
  g->app->process_events_for(50);
  EXPECT_EQ(g->rec.get(g->rec.popups),
            std::vector<std::string>{"Queue Empty|Please select an image from the queue to send to RDWorks."});
  // With nothing to send, the press ends at the popup: the button never shows a working look, so
  // there is no worker to wait for.
  EXPECT_TRUE(g->rec.get(g->rec.buttons).empty());

  fs::path a = png("x.png", 40, 40);
  set_queue({a.string()});
  select({0});
  // Without a stored path the press has to ask for the program first, which leads into the two
  // hooks below.
  set_rdworks_path(std::nullopt);
  std::vector<std::string> asked;
  laser_hand_off_env().showinfo = [&](const std::string& t, const std::string& m) { asked.push_back(t + "|" + m); };
  laser_hand_off_env().ask_executable = [&](const std::string& title) {
    asked.push_back(title);
    // An empty path is what the chooser gives when the user cancels.
    return std::string();
  };
  g->rec.clear();
  ASSERT_TRUE(g->ui->widgets().btn_rd.invoke());
  g->app->process_events_for(50);
  // One list for both hooks also proves the order: the explanation comes first, the file chooser
  // second.
  EXPECT_EQ(asked, (std::vector<std::string>{"God-Tier Setup|To enable the 1-Click Laser Bridge, please locate your "
                                             "RDWorks software.\n\nOn Linux it runs under Wine, usually from "
                                             "~/.wine/drive_c/RDWorksV8/RDWorksV8.exe",
                                             "Select RDWorksV8.exe"}));
  EXPECT_TRUE(g->rec.get(g->rec.buttons).empty());
  EXPECT_TRUE(g->rec.get(g->rec.popups).empty());
  // A cancelled choice must leave the path unset, not stored as an empty one, or the next press
  // would not ask again.
  EXPECT_FALSE(rdworks_path().has_value());
  EXPECT_EQ(g->ui->widgets().btn_rd.cget("text"), "\U0001F680 TO RD WORKS");
}

TEST_F(LaserWindow, ThePressTakesTheLastSelectedRowAndTheEntriesOverItsStoredSize) {
  fs::path a = png("a.png", 40, 40), b = png("b.png", 40, 40), c = png("c.png", 40, 40);
  set_queue({a.string(), b.string(), c.string()});
  // The row starts with a width of 200, no height and an aspect ratio of 2.0, so each number in
  // the result can be traced to its source.
  get_file_state(c.string())->update([](FileViewFields& f) {
    f.target_w = 200.0;
    f.target_h.reset();
    f.vec_data = std::make_shared<const nlohmann::json>(nlohmann::json{{"aspect_ratio", 2.0}});
  });
  select({0, 2});
  entries("120", "");
  auto size = _capture_direct_export_dimensions(*g->ui, 2);
  // The width entry of 120 replaces the stored 200. The empty height is filled from the stored
  // size, 200 / 2.0 = 100, and not from the new width, which would give 60.
  EXPECT_EQ(size, (std::pair<double, double>{120.0, 100.0}));
  auto f = get_file_state(c.string())->snapshot();
  // Both numbers are also written back to the row, the derived height included.
  EXPECT_EQ(f.target_w, 120.0);
  EXPECT_EQ(f.target_h, 100.0);
}

TEST_F(LaserWindow, AFailureOutsideTheHandOffsPathsStillResetsTheButtonAndSaysWhy) {
  fs::path a = png("y.png", 40, 40);
  set_queue({a.string()});
  select({0});
  // A file where the temporary folder must go.
  const fs::path temp = movra::platform::state_folder() / "temp_lightburn";
  // Earlier tests may have left the real folder with a drawing in it, and a file cannot take its
  // place until it is gone.
  fs::remove_all(temp);
  spit(temp, "not a folder");
  press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");
  // The file has to go again, or the hand-offs of later tests could not create their folder.
  fs::remove(temp);
  auto popups = g->rec.get(g->rec.popups);
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].rfind("Laser Bridge Error|", 0), 0u) << popups[0];
  // The reason comes from the file system and its wording may vary, so the test asks only that
  // some text follows the title.
  EXPECT_GT(popups[0].size(), std::string("Laser Bridge Error|").size());
  auto buttons = g->rec.get(g->rec.buttons);
  EXPECT_EQ(std::vector<std::string>(buttons.end() - 4, buttons.end()), kLightBurnReset);
  EXPECT_TRUE(g->rec.get(g->rec.progress).empty());  // it failed before the window opened
}

TEST_F(LaserWindow, AnErrorThatEscapesTheImportStillFinishesTheWindowAndResetsTheButton) {
  fs::path a = png("z.png", 40, 40);
  set_queue({a.string()});
  select({0});
  entries("30", "30");
  laser_hand_off_env().import = [](const std::string&, LaserProgram, const std::string&, const LaserProgressCallback&) {
    // An int is no std::exception, so just a catch-all handler can stop it. There is no message to
    // take from it, hence the fixed text "Unknown error".
    throw 42;
  };
  press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");
  // SetUp does not reset this hook, so the test does it itself; otherwise later tests would run
  // this import too.
  laser_hand_off_env().import = nullptr;
  EXPECT_EQ(g->rec.get(g->rec.popups), std::vector<std::string>{"Laser Bridge Error|Unknown error"});
  EXPECT_EQ(g->rec.get(g->rec.progress).back(), "finish:failed Unknown error");
  auto buttons = g->rec.get(g->rec.buttons);
  EXPECT_EQ(std::vector<std::string>(buttons.end() - 4, buttons.end()), kLightBurnReset);
}

TEST_F(LaserWindow, AnImportErrorWithAnEmptyTextKeepsThePopupsFrame) {
  fs::path a = png("e.png", 40, 40);
  set_queue({a.string()});
  select({0});
  entries("30", "30");
  laser_hand_off_env().import = [](const std::string&, LaserProgram, const std::string&, const LaserProgressCallback&) {
    // Unlike the thrown int above, this is a std::exception and takes the path of an import that
    // was not confirmed, which also shows the drawing in the file manager.
    throw std::runtime_error("");
  };
  press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");
  laser_hand_off_env().import = nullptr;
  // The empty reason sits between two blank-line breaks, which leaves four line ends in a row; the
  // sentences before and after it stay whole.
  EXPECT_EQ(g->rec.get(g->rec.popups),
            std::vector<std::string>{"Laser Bridge Error|Automatic import stopped safely.\n\n\n\nThe generated DXF "
                                     "has been selected in File Explorer."});
  EXPECT_EQ(g->rec.get(g->rec.shown_in_file_manager), std::vector<std::string>{temp_dxf().string()});
  EXPECT_EQ(g->rec.get(g->rec.progress).back(), "finish:failed Automatic import was not confirmed");
}

TEST_F(LaserWindow, ALongStemIsSavedAndAMissingCopyIsReported) {
  // 240 characters of stem: the saved copy's name is 244 long, under the file system's 255.
  fs::path a = png(std::string(240, 'q') + ".png", 200, 100);
  set_queue({a.string()});
  select({0});
  entries("120", "60");
  press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");
  EXPECT_EQ(out_names(), std::vector<std::string>{std::string(240, 'q') + ".dxf"});
  EXPECT_TRUE(g->rec.get(g->rec.popups).empty());

  // A stem of 251 fills the 255 the file system allows: a second export of it has no numbered name that fits.
  // The import still runs, and the user is told the copy is missing.
  const std::string longest(251, 'r');
  fs::path b = png(longest + ".png", 200, 100);
  set_queue({b.string()});
  select({0});
  entries("120", "60");
  press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");
  EXPECT_TRUE(fs::exists(out / (longest + ".dxf")));
  EXPECT_TRUE(g->rec.get(g->rec.popups).empty());
  // Drops the events of the first export, so that the single popup counted below is from the
  // second.
  g->rec.clear();
  press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");
  // The import decides how the run ends; a copy that could not be saved is reported in a popup and
  // does not turn success into failure.
  EXPECT_EQ(g->rec.get(g->rec.progress).back(), "finish:ok Imported into LightBurn");
  const auto popups = g->rec.get(g->rec.popups);
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].rfind("Output Save Error|The DXF was sent to LightBurn, but Movra could not save its copy", 0),
            0u)
      << popups[0];
  EXPECT_EQ(out_names().size(), 2u);  // no partial copy or temp beside the two saved
}

// With the entries at the image's own size, the reply must measure the ink's part of it. A reply
// of another size is refused here, not rescaled, while one that is right but in inches is
// converted.
TEST_F(LaserWindow, AtTheImagesScaleAReplyOfAnotherSizeOrInOtherUnitsIsNeverSentAsVerified) {
  // 394 x 300 px at 0.1 mm a pixel: a 39.4 x 30 mm image whose ink is 80 % by 50 % of it, cut at 31.5 x 15 mm.
  fs::path a = work / "margins.png";
  spit(a, png_with_dpi(ink_image(394, 300, 315, 150), 254.0));
  initialise_imported_file_dimensions(a.string());  // as the queue's intake does
  set_queue({a.string()});
  select({0});
  entries("39.4", "30");
  // The ink's share comes from the real service's preview of the row.
  ASSERT_TRUE(pump_until(
      [&] {
        auto v = get_file_state(a.string())->snapshot().vec_data;
        return v && v->is_object() && v->contains("ink_share");
      },
      30000));
  CaptureServer stub;
  set_service_origin(stub.origin());
  // Builds a drawing with one two-point polyline from the origin to (w, h). Each item of units
  // writes one $INSUNITS entry, so two items make a header that contradicts itself.
  auto drawing = [](const std::vector<std::string>& units, const std::string& w, const std::string& h) {
    std::string s = "0\nSECTION\n2\nHEADER\n";
    for (const auto& u : units) s += "9\n$INSUNITS\n70\n" + u + "\n";
    return s + "0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nLWPOLYLINE\n90\n2\n10\n0\n20\n0\n10\n" + w + "\n20\n" + h +
           "\n0\nENDSEC\n0\nEOF\n";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string popup_start;  // "" when imported
  };
  // In $INSUNITS 4 means millimetres and 1 inches. So 4 x 2 in is 101.6 x 50.8 mm and is refused,
  // while 1.24015748031 x 0.590551181102 in is 31.5 x 15 mm and is accepted. The accepted case
  // stands last, since the others expect an empty output folder.
  const std::vector<Case> cases = {
      {"100 x 50 mm", drawing({"4"}, "100", "50"), "DXF Size Error|The downloaded DXF is 100.00 \u00d7 50.00 mm, but"},
      {"4 x 2 in", drawing({"1"}, "4", "2"), "DXF Size Error|The downloaded DXF is 101.60 \u00d7 50.80 mm, but"},
      {"$INSUNITS 4 then 1", drawing({"4", "1"}, "31.5", "15"),
       "DXF Size Error|The downloaded DXF sets the header variable $INSUNITS more than once"},
      {"the drawing's size in inches", drawing({"1"}, "1.24015748031", "0.590551181102"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g->rec.clear();
    stub.clear();
    // Without the old file, the drawing read after the press can only be the one this case wrote.
    fs::remove(temp_dxf());
    stub.reply_with(200, c.body, "application/octet-stream");
    press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");
    const auto sent = stub.requests();
    ASSERT_FALSE(sent.empty());
    const auto* size_of = sent.back().part("size_of");
    ASSERT_TRUE(size_of);
    // The request tells the service that the size is meant for the whole image, not for the traced
    // drawing.
    EXPECT_EQ(size_of->data, "image");
    const auto popups = g->rec.get(g->rec.popups);
    if (c.popup_start.empty()) {
      EXPECT_TRUE(popups.empty()) << (popups.empty() ? "" : popups[0]);
      EXPECT_EQ(g->rec.get(g->rec.progress).back(), "finish:ok Imported into LightBurn");
      const std::string dxf = slurp(temp_dxf());
      const Extents e = dxf_extents(dxf);
      EXPECT_NEAR(e.width(), 31.5, 1e-6);
      EXPECT_NEAR(e.height(), 15.0, 1e-6);
      // A drawing that came in inches is passed on in millimetres, with its unit entry changed to
      // match its numbers.
      EXPECT_NE(dxf.find("$INSUNITS\n70\n4\n"), std::string::npos);
    } else {
      ASSERT_EQ(popups.size(), 1u);
      EXPECT_EQ(popups[0].rfind(c.popup_start, 0), 0u) << popups[0];
      EXPECT_EQ(g->rec.get(g->rec.progress).back(), "finish:failed DXF sizing verification failed");
      EXPECT_TRUE(out_names().empty());  // no copy of a refused drawing
    }
  }
}

TEST_F(LaserWindow, AtTheImagesScaleWithoutAUsableInkShareNoReplyIsVerified) {
  // The image is 39.4 x 30 mm; a 4 x 2 mm reply fits inside it, but what the drawing is cut at is not known.
  fs::path a = work / "margins.png";
  spit(a, png_with_dpi(ink_image(394, 300, 315, 150), 254.0));
  initialise_imported_file_dimensions(a.string());
  set_queue({a.string()});
  select({0});
  entries("39.4", "30");
  ASSERT_TRUE(pump_until(
      [&] {
        auto v = get_file_state(a.string())->snapshot().vec_data;
        return v && v->is_object() && v->contains("ink_share");
      },
      30000));
  // Kept as the starting point of every case, so that the cases change only the ink share and
  // nothing adds up from one to the next.
  const nlohmann::json preview = *get_file_state(a.string())->snapshot().vec_data;
  CaptureServer stub;
  set_service_origin(stub.origin());
  const std::string reply =
      "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n70\n4\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nLWPOLYLINE\n90\n2\n"
      "10\n0\n20\n0\n10\n4\n20\n2\n0\nENDSEC\n0\nEOF\n";
  struct Case {
    const char* name;
    std::optional<nlohmann::json> share;  // none: the member is missing
  };
  // In the three number cases only one of the two values is out of range, which must be enough to
  // refuse the pair. The text case has fitting values of the wrong type.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"0", nlohmann::json::array({0, 0.5})},
      {"negative", nlohmann::json::array({0.8, -0.5})},
      {"above 1", nlohmann::json::array({1.5, 0.5})},
      {"text", nlohmann::json::array({"0.8", "0.5"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json changed = preview;
    if (c.share)
      changed["ink_share"] = *c.share;
    else
      changed.erase("ink_share");
    // The stored preview is shared and constant, so a changed copy is put in its place instead of
    // editing it.
    get_file_state(a.string())->update([&](FileViewFields& f) {
      f.vec_data = std::make_shared<const nlohmann::json>(changed);
    });
    g->rec.clear();
    stub.clear();
    fs::remove(temp_dxf());
    stub.reply_with(200, reply, "application/octet-stream");
    // The claim to have verified a drawing is printed, not shown in the window, so standard output
    // is caught during the press. A failed ASSERT in the helper returns here, and the capture is
    // still ended by the next call.
    testing::internal::CaptureStdout();
    press_and_finish(g->ui->widgets().btn_lb, "\U0001F525 TO LIGHTBURN");
    const std::string printed = testing::internal::GetCapturedStdout();
    const auto sent = stub.requests();
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(sent.back().part("size_of"));
    EXPECT_EQ(sent.back().part("size_of")->data, "image");
    EXPECT_EQ(printed.find("DIRECT DXF VERIFIED"), std::string::npos) << printed;
    // The reply is smaller than the image, but without a usable share that proves nothing about
    // its size, so the run has to stop before the import and before a copy is saved.
    EXPECT_EQ(g->rec.get(g->rec.popups),
              std::vector<std::string>{"DXF Size Error|The drawing's share of the image is not known (the preview "
                                       "gave no usable ink share), so the size the downloaded DXF must have cannot "
                                       "be checked; nothing was sent to the laser program."});
    EXPECT_EQ(g->rec.get(g->rec.progress).back(), "finish:failed DXF sizing verification failed");
    EXPECT_TRUE(out_names().empty());
  }
}
