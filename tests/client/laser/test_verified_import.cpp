// The verified import on a scripted desktop with a fake clock: every step, wait and message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/laser/verified_import.hpp"
#include "platform/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using movra::platform::FakeWindow;
using movra::platform::FakeWindowSystem;
using movra::platform::WindowId;
using movra::platform::WindowKind;

namespace {

constexpr pid_t kLaserPid = 500;

// Scripted desktop for one test: run() drives the import through desktop(), the keys it sends come
// back through ws.on_keys into keys_arrived(), and that opens or closes fake windows in reply. The
// callbacks hold `this`, so a Scene must stay where it was built and outlive each import made from
// its desktop().
struct Scene {
  movra::test::TempDir tmp{"movra_vimport"};
  FakeWindowSystem ws;
  fs::path dir;
  std::string dxf, exe;
  std::string clipboard;
  int clipboard_failures = 0;  // the next n sets throw
  int clipboard_sets = 0;
  int starts = 0;
  std::function<void()> on_start;
  std::vector<std::string> reports;
  WindowId main = 0, dialog = 0;
  bool opens_dialog = true;
  int ignore_enters = 0;  // Enters that leave the dialog open
  // Negative means no popup; zero or more is how long the popup stays on the fake clock after the
  // accepted Enter.
  double popup_seconds = -1;
  bool error_box = false;

  // The import checks both files on the real disk, so they must exist and the DXF must hold
  // something. The program file is never run here, since start_program only counts.
  Scene() {
    dir = tmp.path();
    fs::create_directories(dir / "Light Burn");
    dxf = (dir / "laser_export.dxf").string();
    std::ofstream(dxf) << "0\nEOF\n";
    exe = (dir / "Light Burn" / "LightBurn").string();
    std::ofstream(exe) << "#!/bin/true\n";
    // Ties the laser process to the configured path; a fitting title alone does not make a window
    // the laser program's.
    ws.images[kLaserPid] = exe;
    ws.on_keys = [this](const std::string& keys, WindowId target) { keys_arrived(keys, target); };
  }

  WindowId add_main(const std::string& title = "LightBurn 1.5") {
    FakeWindow w;
    w.title = title;
    w.pid = kLaserPid;
    main = ws.add(w);
    return main;
  }

  void keys_arrived(const std::string& keys, WindowId target) {
    // A second ^i while the dialog is open does nothing, so a retry cannot stack dialogs; once it
    // has closed, a new one may open.
    if (keys == "^i" && target == main && opens_dialog && (dialog == 0 || !ws.is_window(dialog))) {
      FakeWindow d;
      d.kind = WindowKind::Dialog;
      d.title = "Import";
      d.pid = kLaserPid;
      d.rect = {10, 10, 500, 400};
      dialog = ws.add(d);
      ws.active = dialog;
    }
    // The test against 0 keeps an Enter sent to no window from matching a dialog that was never
    // opened.
    if (keys == "{ENTER}" && target == dialog && dialog != 0) {
      if (ignore_enters > 0) {
        --ignore_enters;
        return;
      }
      ws.close(dialog);
      ws.active = main;
      if (popup_seconds >= 0) {
        FakeWindow p;
        p.kind = WindowKind::Dialog;
        p.title = "RDWorks";
        p.pid = kLaserPid;
        WindowId popup = ws.add(p);
        // The popup's title gives no hint of an import; the words that mark it as the processing
        // popup sit in this label, attached as its child.
        FakeWindow label;
        label.title = "Importing file, please wait...";
        label.pid = kLaserPid;
        WindowId child = ws.add(label);
        ws[child].visible = false;
        ws[popup].children.push_back(child);
        // The popup goes only when the fake clock is advanced past this moment, so an import that
        // does not wait would never see it close. The handle is captured by value because the
        // local is gone by then.
        ws.fake_clock.at(ws.fake_clock.now() + popup_seconds, [this, popup] { ws.close(popup); });
      }
      // Nothing closes this box, so the import finds a dialog of the laser process still there
      // after the Import dialog has gone.
      if (error_box) {
        FakeWindow e;
        e.kind = WindowKind::Dialog;
        e.title = "Error";
        e.pid = kLaserPid;
        ws.add(e);
      }
    }
  }

  LaserDesktop desktop() {
    LaserDesktop d;
    d.windows = &ws;
    d.set_clipboard_text = [this](const std::string& text) {
      // Counted before the possible throw, so refused sets are in the total too.
      ++clipboard_sets;
      if (clipboard_failures > 0) {
        --clipboard_failures;
        throw std::runtime_error("clipboard held by another program");
      }
      clipboard = text;
    };
    d.clipboard_text = [this]() -> std::optional<std::string> { return clipboard; };
    d.start_program = [this](const std::string&) {
      ++starts;
      if (on_start) on_start();
    };
    return d;
  }

  // The import's outcome: "" on success, else the error text.
  std::string run(LaserProgram target = LaserProgram::lightburn) {
    try {
      verified_import_dxf(
          dxf, target, exe,
          [this](double s, double t, const std::string& m, const std::string& d) {
            // Steps are cut to whole numbers: 5.0 and 8.0 with message m and detail d give "5/8 m
            // | d".
            reports.push_back(std::to_string(int(s)) + "/" + std::to_string(int(t)) + " " + m + " | " + d);
          },
          desktop());
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (auto& k : ws.sent) out.push_back(k.keys);
    return out;
  }
};

}  // namespace

TEST(VerifiedImport, ConfirmedImportWithEveryReportInOrder) {
  Scene s;
  s.add_main();
  EXPECT_EQ(s.run(), "");
  EXPECT_EQ(s.clipboard, "");  // what it held before, once the import is confirmed
  // Only ^i and {ENTER} have an effect in the script; the other keys are merely recorded, so this
  // list is what fixes their presence and order.
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"{ESC}", "^i", "%n", "^a", "^v", "{ENTER}"}));
  EXPECT_EQ(s.reports, (std::vector<std::string>{
                           "5/8 Locating LightBurn... | " + s.exe,
                           "6/8 LightBurn is already open | Using the existing verified laser-software window",
                           "7/8 Opening the DXF import dialog... | laser_export.dxf",
                           "7/8 Import dialog ready — opening DXF... | laser_export.dxf",
                           "8/8 Imported into LightBurn | laser_export.dxf",
                       }));
  EXPECT_EQ(s.starts, 0);
  for (auto& k : s.ws.sent) EXPECT_TRUE(k.target == s.main || k.target == s.dialog) << k.keys;
}

TEST(VerifiedImport, ChecksBeforeAnyWindowOrClipboard) {
  Scene s;
  s.add_main();
  fs::remove(s.dxf);
  EXPECT_EQ(s.run(), "Generated DXF is missing or empty: " + s.dxf);
  std::ofstream(s.dxf) << "";
  EXPECT_EQ(s.run(), "Generated DXF is missing or empty: " + s.dxf);
  // The DXF must pass again, or its own message could come instead of the one about the program.
  std::ofstream(s.dxf) << "0\nEOF\n";
  fs::remove(s.exe);
  EXPECT_EQ(s.run(), "Configured laser software was not found: " + s.exe);
  EXPECT_EQ(s.clipboard_sets, 0);
  EXPECT_EQ(s.ws.enumerations, 0);
  EXPECT_TRUE(s.ws.sent.empty());
}

TEST(VerifiedImport, ColdStartWaitsForTheWindowAndItsSteadyAnswers) {
  Scene s;
  // The window comes 2 s after the start on the fake clock, so it appears only if the import keeps
  // waiting after starting the program.
  s.on_start = [&] { s.ws.fake_clock.at(s.ws.fake_clock.now() + 2.0, [&] { s.add_main(); }); };
  EXPECT_EQ(s.run(), "");
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.reports[1], "6/8 Starting LightBurn... | Waiting for the laser software to become ready");
}

TEST(VerifiedImport, MessagesOfTheDriversTable) {
  {
    SCOPED_TRACE("no window after the start");
    Scene s;
    double t0 = s.ws.fake_clock.now();
    EXPECT_EQ(s.run(), "LightBurn took too long to create its verified main window (no window of " + s.exe + ").");
    EXPECT_NEAR(s.ws.fake_clock.now() - t0, 25.0, 0.3);
  }
  {
    SCOPED_TRACE("clipboard never free");
    Scene s;
    s.add_main();
    s.clipboard_failures = 1000;
    EXPECT_EQ(s.run(), "Could not place the DXF path on the clipboard: clipboard held by another program");
    EXPECT_EQ(s.clipboard_sets, 21);  // twenty tries, then the restore (refused too)
    // The path goes on the clipboard before windows are searched, so a clipboard that never frees
    // ends the run without a look at the desktop.
    EXPECT_EQ(s.ws.enumerations, 0);
  }
  {
    SCOPED_TRACE("clipboard free after a few tries");
    Scene s;
    s.add_main();
    // Nineteen refusals use up all but the last of the twenty tries; the twentieth set goes
    // through, and so does the later restore.
    s.clipboard_failures = 19;
    EXPECT_EQ(s.run(), "");
  }
  {
    SCOPED_TRACE("no dialog");
    Scene s;
    s.add_main("RDWorksV8");
    s.opens_dialog = false;
    EXPECT_EQ(s.run(LaserProgram::rdworks), "RDWorks did not open its Import dialog.");
  }
  {
    SCOPED_TRACE("program closes during the import");
    Scene s;
    s.add_main();
    // Replaces the Scene's own hook, so it must call keys_arrived() itself. That comes first, so
    // the dialog has closed and main is active again before main disappears.
    s.ws.on_keys = [&](const std::string& keys, WindowId target) {
      s.keys_arrived(keys, target);
      if (keys == "{ENTER}") s.ws.close(s.main);
    };
    EXPECT_EQ(s.run(), "LightBurn closed before the DXF import completed.");
  }
  {
    SCOPED_TRACE("an error box stays");
    Scene s;
    s.add_main();
    s.error_box = true;
    EXPECT_EQ(s.run(), "LightBurn still has its Import dialog open; the DXF was not confirmed.");
  }
  {
    SCOPED_TRACE("popup never goes");
    Scene s;
    s.add_main("RDWorksV8");
    s.popup_seconds = 1000;
    EXPECT_EQ(s.run(LaserProgram::rdworks), "RDWorks is still processing the DXF and did not become ready.");
  }
  {
    SCOPED_TRACE("dialog never takes the path");
    Scene s;
    s.add_main();
    s.ignore_enters = 1000;
    EXPECT_EQ(s.run(), "LightBurn Import dialog did not accept the DXF.");
  }
}

TEST(VerifiedImport, APopupIsWaitedOutAndReported) {
  Scene s;
  s.add_main("RDWorks V8.01");
  s.popup_seconds = 5;
  EXPECT_EQ(s.run(LaserProgram::rdworks), "");
  EXPECT_NE(std::find(s.reports.begin(), s.reports.end(), "7/8 RDWorks is processing the DXF... | laser_export.dxf"),
            s.reports.end());
}

TEST(VerifiedImport, SecondEntryAcceptedAfterTwentySeconds) {
  Scene s;
  s.add_main();
  // The first Enter is swallowed and only the second closes the dialog. The import gives the first
  // one 20 s before it tries again, hence two Enters and more than 20 s on the clock.
  s.ignore_enters = 1;
  double t0 = s.ws.fake_clock.now();
  EXPECT_EQ(s.run(), "");
  auto keys = s.keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "{ENTER}"), 2);
  EXPECT_GT(s.ws.fake_clock.now() - t0, 20.0);
}

TEST(VerifiedImport, NoKeyWhenFocusFailsOrIsStolen) {
  {
    SCOPED_TRACE("focus never comes");
    Scene s;
    s.add_main();
    s.ws.on_activate = [](WindowId) { return false; };
    EXPECT_EQ(s.run(), "Windows could not focus LightBurn.");
    EXPECT_TRUE(s.ws.sent.empty());
  }
  {
    SCOPED_TRACE("another program takes the focus after the check");
    Scene s;
    s.add_main();
    FakeWindow other;
    other.title = "Editor";
    other.pid = 900;
    WindowId thief = s.ws.add(other);
    s.ws.on_keys = [&](const std::string& keys, WindowId target) {
      s.keys_arrived(keys, target);
      // The steal falls between ^a and ^v, so a paste without a fresh focus check would put the
      // path into the editor.
      if (keys == "^a") s.ws.active = thief;
    };
    // s.dialog is read at call time: it is 0 until the dialog opens, so main can be focused and
    // the import gets as far as ^a.
    s.ws.on_activate = [&](WindowId w) { return w != s.dialog; };  // the dialog cannot be focused again
    std::string err = s.run();
    EXPECT_EQ(err, "Windows could not focus LightBurn.");
    for (auto& k : s.ws.sent) EXPECT_NE(k.target, thief) << k.keys;
  }
  {
    SCOPED_TRACE("focus fails once, then works");
    Scene s;
    s.add_main();
    int calls = 0;
    s.ws.on_activate = [&](WindowId) { return ++calls > 1; };
    EXPECT_EQ(s.run(), "");
  }
}

TEST(VerifiedImport, TheClipboardIsSetAgainWhenItChangedBeforeThePaste) {
  Scene s;
  s.add_main();
  s.ws.on_keys = [&](const std::string& keys, WindowId target) {
    s.keys_arrived(keys, target);
    // Written straight to the field, past set_clipboard_text, so clipboard_sets counts only what
    // the import does.
    if (keys == "^a") s.clipboard = "something the user copied";
  };
  std::string pasted;
  // A copy of the hook above, taken before it is replaced; calling s.ws.on_keys from inside the
  // new hook would call itself without end.
  auto keys = s.ws.on_keys;
  s.ws.on_keys = [&](const std::string& k, WindowId target) {
    if (k == "^v") pasted = s.clipboard;
    keys(k, target);
  };
  EXPECT_EQ(s.run(), "");
  EXPECT_EQ(pasted, s.dxf);
  EXPECT_EQ(s.clipboard_sets, 3);  // the path, the path again, then what was there before
}

TEST(VerifiedImport, TheUsersClipboardTextComesBackAfterSuccessAndFailure) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "imported" : "failed");
    Scene s;
    s.clipboard = "the user's own text";
    if (succeed) s.add_main();  // else no window ever comes: the run fails
    const std::string error = s.run();
    EXPECT_EQ(error.empty(), succeed) << error;
    EXPECT_EQ(s.clipboard, "the user's own text");
  }
}

TEST(VerifiedImport, TheLaserWindowSkipsDialogsFileManagersOtherProgramsAndPicksTheLargest) {
  Scene s;
  VerifiedImport imp(s.dxf, LaserProgram::lightburn, s.exe, nullptr, s.desktop());
  auto add = [&](const std::string& title, WindowKind kind, pid_t pid, movra::platform::WindowRect r) {
    FakeWindow w;
    w.title = title;
    w.kind = kind;
    w.pid = pid;
    w.rect = r;
    return s.ws.add(w);
  };
  s.ws.images[600] = "/usr/bin/nautilus";
  s.ws.images[700] = "/elsewhere/LightBurn";  // the same file name in another folder: another program
  s.ws.images[701] = fs::path(s.exe).parent_path().string() + "/lightburn";  // the same folder, other case
  s.ws.images[800] = "/opt/other/LightBurnX";
  // Each window to be skipped is larger than the 100 x 100 one that should win, so if one filter
  // failed, the choice by area would pick the wrong window.
  add("LightBurn - Files", WindowKind::FileManager, 600, {0, 0, 2000, 2000});
  add("LightBurn dialog", WindowKind::Dialog, kLaserPid, {0, 0, 2000, 2000});
  add("LightBurn", WindowKind::Other, 800, {0, 0, 2000, 2000});
  WindowId hidden = add("LightBurn hidden", WindowKind::Other, kLaserPid, {0, 0, 3000, 3000});
  s.ws[hidden].visible = false;
  WindowId small = add("LightBurn", WindowKind::Other, kLaserPid, {0, 0, 100, 100});
  EXPECT_EQ(imp.get_target_hwnd(), small);
  // These two fit by title, so only the path can rule them out: the folder differs for 700, the
  // letter case for 701.
  add("lightburn copy", WindowKind::Other, 700, {0, 0, 2000, 2000});
  add("lightburn case", WindowKind::Other, 701, {0, 0, 2000, 2000});
  EXPECT_EQ(imp.get_target_hwnd(), small);
  // 200 x 200 is 40000 against 10000 for the small one, so both newcomers beat it and only their
  // handles are left to decide. The capitals show that titles match in either case.
  WindowId same = add("LIGHTBURN", WindowKind::Other, kLaserPid, {0, 0, 200, 200});
  WindowId other = add("LightBurn 2", WindowKind::Other, kLaserPid, {0, 0, 200, 200});
  EXPECT_EQ(imp.get_target_hwnd(), std::max(other, same));  // equal areas: the larger handle
}

TEST(VerifiedImport, AnImpostorOfTheSameFileNameGetsNothingAndTheRunNamesTheConfiguredPath) {
  Scene s;
  const pid_t impostor = 4242;
  s.ws.images[impostor] = "/tmp/elsewhere/LightBurn";
  FakeWindow w;
  w.title = "LightBurn";
  w.pid = impostor;
  w.rect = {0, 0, 1000, 800};
  const WindowId window = s.ws.add(w);
  std::vector<WindowId> keyed;
  s.ws.on_keys = [&](const std::string&, WindowId target) { keyed.push_back(target); };
  const std::string error = s.run();
  // The title fits but the path does not, so the import starts the configured program, waits in
  // vain and names the path it was looking for.
  EXPECT_NE(error.find(s.exe), std::string::npos) << error;
  EXPECT_EQ(std::count(keyed.begin(), keyed.end(), window), 0);
  EXPECT_EQ(s.starts, 1);  // the configured program was started instead
}

TEST(VerifiedImport, AnUnreadableExecutableFallsBackToTheFileNameAndSaysSo) {
  Scene s;
  s.add_main();
  const pid_t other_user = 4343;
  // With no image path for the process, only its name is left to compare; it equals the file name
  // of s.exe, so the window is accepted.
  s.ws.images.erase(kLaserPid);
  s.ws.names[kLaserPid] = "LightBurn";
  s.ws.names[other_user] = "SomethingElse";
  EXPECT_EQ(s.run(), "");
  bool said = false;
  for (const auto& r : s.reports) said = said || r.find("matched by file name only") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST(VerifiedImport, RdworksTitlesAndTheTargetNameIsExact) {
  Scene s;
  VerifiedImport rd(s.dxf, LaserProgram::rdworks, s.exe, nullptr, s.desktop());
  // RDWorksV8 passes by its program name: the v8 inside it has a letter in front and would fail as
  // "xv8" does below.
  EXPECT_TRUE(rd.title_matches("RDWorksV8"));
  EXPECT_TRUE(rd.title_matches("Laser v8"));
  EXPECT_TRUE(rd.title_matches("V8.01.54 - Laser"));
  EXPECT_TRUE(rd.title_matches("(V8)"));
  // v8 must stand as a word of its own: a digit after it, a letter before it or an underscore next
  // to it spoils the match, while a dot, space or bracket ends the word.
  EXPECT_FALSE(rd.title_matches("V80 Laser"));
  EXPECT_FALSE(rd.title_matches("xv8"));
  EXPECT_FALSE(rd.title_matches("v8_b"));
  VerifiedImport lb(s.dxf, LaserProgram::lightburn, s.exe, nullptr, s.desktop());
  EXPECT_EQ(lb.target_name(), "LightBurn");
  EXPECT_TRUE(lb.title_matches("LightBurn"));
}

TEST(VerifiedImport, DialogsAndPopupsAreToldApart) {
  Scene s;
  VerifiedImport imp(s.dxf, LaserProgram::rdworks, s.exe, nullptr, s.desktop());
  auto dialog = [&](const std::string& title, pid_t pid, movra::platform::WindowRect r) {
    FakeWindow w;
    w.kind = WindowKind::Dialog;
    w.title = title;
    w.pid = pid;
    w.rect = r;
    return s.ws.add(w);
  };
  WindowId chooser = dialog("Please Wait - Open", kLaserPid, {0, 0, 100, 100});
  EXPECT_FALSE(imp._is_real_file_dialog(chooser));  // words in the text make it the popup
  EXPECT_EQ(imp.get_import_processing_dialog(kLaserPid), chooser);
  // The processing words win over "Open" in the title; otherwise the import could take the popup
  // for the dialog that wants the path.
  EXPECT_EQ(imp.get_import_dialog(kLaserPid), 0u);
  s.ws.close(chooser);
  WindowId open = dialog("Open", kLaserPid, {0, 0, 100, 100});
  WindowId import = dialog("Import", kLaserPid, {0, 0, 200, 200});
  // The largest of this process but not titled like a file dialog, so the area must not count
  // until the title has passed.
  dialog("Other", kLaserPid, {0, 0, 900, 900});
  dialog("Import", 901, {0, 0, 5000, 5000});  // another process
  EXPECT_EQ(imp.get_import_dialog(kLaserPid), import);
  s.ws[import].visible = false;
  EXPECT_EQ(imp.get_import_dialog(kLaserPid), open);
  EXPECT_EQ(imp.get_import_processing_dialog(kLaserPid), 0u);
  EXPECT_EQ(imp._dialog_visible_text(open), "open");
  // Handle 0 is what a search without a result returns; it must raise an error before any key is
  // sent.
  EXPECT_THROW(imp.set_filename_and_open(0), LaserImportError);
  EXPECT_TRUE(s.ws.sent.empty());
}

TEST(VerifiedImport, WaitsAreBoundsOnTheClock) {
  Scene s;
  s.add_main();
  VerifiedImport imp(s.dxf, LaserProgram::lightburn, s.exe, nullptr, s.desktop());
  auto& clock = s.ws.fake_clock;
  double t = clock.now();
  EXPECT_EQ(imp.wait_for_import_dialog(kLaserPid, 10.0), 0u);
  EXPECT_NEAR(clock.now() - t, 10.0, 0.11);
  t = clock.now();
  EXPECT_EQ(imp.wait_for_import_dialog(kLaserPid, 0.0), 0u);
  EXPECT_EQ(clock.now(), t);
  EXPECT_TRUE(imp.wait_for_dialog_to_close(0x9999, 20.0));  // no such window: closed at the first look
  EXPECT_EQ(clock.now(), t);
  EXPECT_FALSE(imp.wait_for_dialog_to_close(s.main, 0.0));
  t = clock.now();
  EXPECT_TRUE(imp.wait_for_import_processing_to_finish(kLaserPid, 60.0));
  // Though no popup is up, the wait lasts 3 s, because a popup may come late or vanish for a
  // moment; only a quiet stretch counts as finished.
  EXPECT_NEAR(clock.now() - t, 3.0, 0.06);
  // Ready: four answers 0.25 s apart, then 0.75 s.
  t = clock.now();
  EXPECT_EQ(imp.wait_until_application_ready(s.main, 5.0), s.main);
  // Four answers have three gaps between them: 3 x 0.25 + 0.75 = 1.5 s.
  EXPECT_NEAR(clock.now() - t, 1.5, 0.01);
  // A window that never answers: the whole bound, then the window found at the end.
  s.ws[s.main].answers = false;
  t = clock.now();
  EXPECT_EQ(imp.wait_until_application_ready(s.main, 5.0), s.main);
  EXPECT_NEAR(clock.now() - t, 5.0, 0.26);
  // Focus is confirmed within 3 s or not at all.
  s.ws.on_activate = [](WindowId) { return false; };
  t = clock.now();
  EXPECT_FALSE(imp.force_focus(s.main));
  EXPECT_NEAR(clock.now() - t, 3.0, 0.06);
  EXPECT_FALSE(imp.force_focus(0));
}

TEST(VerifiedImport, APopupGoneForOneLookDoesNotEndTheWait) {
  Scene s;
  s.add_main();
  VerifiedImport imp(s.dxf, LaserProgram::rdworks, s.exe, nullptr, s.desktop());
  FakeWindow p;
  p.kind = WindowKind::Dialog;
  p.title = "Importing graphics";
  p.pid = kLaserPid;
  WindowId popup = s.ws.add(p);
  auto& clock = s.ws.fake_clock;
  double t0 = clock.now();
  // Hidden from 1.0 to 1.1 s, back until 4 s.
  clock.at(t0 + 1.0, [&] { s.ws[popup].visible = false; });
  // The gap of 0.1 s is far shorter than the quiet 3 s the wait asks for, so the count must start
  // afresh when the popup returns.
  clock.at(t0 + 1.1, [&] { s.ws[popup].visible = true; });
  clock.at(t0 + 4.0, [&] { s.ws.close(popup); });
  EXPECT_TRUE(imp.wait_for_import_processing_to_finish(kLaserPid, 60.0));
  // Had the first empty look ended the wait, the clock would stand near 1 s here.
  EXPECT_GT(clock.now() - t0, 4.0);
}
