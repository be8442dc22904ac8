// The main window in-process under the virtual display: toolbar layout, busy state, popups, the progress
// window and the cloud-sync inbox against the local service. One window per process, built once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/window/client_popups.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/laser_progress.hpp"
#include "client/account/service_key.hpp"
#include "service/service_server.hpp"
#include "tk/app.hpp"
#include "loopback_service.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

struct World : movra_test::ServiceWindowWorld {
  using ServiceWindowWorld::ServiceWindowWorld;
  const std::string key = "window-test-key";
};
World* g = nullptr;

testing::Environment* const env_registration = movra_test::add_window_env(
    g, "movra-shell-window",
    [](World& w) {
      // This window runs the cloud-sync listener.
      ProcessEnv env;
      env.exit_process = [](int) {};
      movra_test::open_main_window_with_service(w, env, [&w] {
        w.service->store().upsert_key(w.key, {});
        set_user_api_key(w.key);
      });
    },
    {}, [](World& w) { w.service->stop(); });

void pump(int ms) { g->app->process_events_for(ms); }

bool pump_until(const std::function<bool()>& cond, int ms) { return movra_test::pump_until(*g->app, cond, ms); }

std::string state_of(const movra::tk::ThemedWidget& w) { return w.cget("state"); }

}  // namespace

TEST(ShellWindow, MainWindowAndFreshState) {
  auto& w = g->ui->widgets();
  EXPECT_EQ(w.root.title(), "Movra V20");
  EXPECT_EQ(w.root.winfo_class(), "Movra");
  auto& s = g->ui->state();
  EXPECT_TRUE(s.selected_files.empty());
  EXPECT_EQ(s.active_undo_context, "queue");
  EXPECT_EQ(s.paint_mode, "PAN");
  EXPECT_EQ(s.brush_size, 10);
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.redo_stack.empty());
  EXPECT_TRUE(s.img_cache.empty());
  EXPECT_EQ(s.QUEUE_HISTORY_LIMIT, 100);
  EXPECT_EQ(s.IMAGE_HISTORY_LIMIT, 20);
  EXPECT_FALSE(s.queue_bulk_paste_active);
  EXPECT_EQ(s.CURRENT_VERSION, "50.0");
  EXPECT_EQ(s.SERVER_URL, g->service->origin() + "/api");
  EXPECT_EQ(w.lbl_file_count.cget("text"), "0 FILES");
  EXPECT_EQ(w.btn_output_path.cget("text").rfind("\U0001F4C2", 0), 0u);
  EXPECT_EQ(w.lbl_status.cget("text"), "Ready");
  EXPECT_EQ(w.entry_width.get(), "200");
  EXPECT_EQ(w.entry_height.get(), "");
  EXPECT_EQ(w.entry_speed.get(), "6");
  EXPECT_EQ(w.entry_buffer.get(), "15");
  EXPECT_EQ(w.entry_rate.get(), "5");
  EXPECT_EQ(w.entry_qty.get(), "1");
  EXPECT_EQ(w.lbl_material_preset_info.cget("text"), PRESET_LINE_START);
  EXPECT_EQ(w.lbl_quote_result.cget("text"), QUOTE_LINE_START);
  EXPECT_EQ(w.lbl_queue_quote.cget("text"), "ENTIRE QUEUE PRICE: \u20B90");
  EXPECT_EQ(w.btn_mode.get(), " \u270B PAN ");
  EXPECT_TRUE(w.chk_reset_source.get());
  EXPECT_TRUE(w.chk_reset_vector.get());
  EXPECT_DOUBLE_EQ(w.scale_reduction.get(), 0.0);
  EXPECT_EQ(w.context_menu.entrycget(1, "-label"), "Remove Preset");
  EXPECT_EQ(w.brush_menu.entry_count(), 4);
}

TEST(ShellWindow, FirstLayoutPlacesEveryItemInOneRow) {
  ASSERT_TRUE(pump_until([] { return g->ui->_top_toolbar_last_width().has_value(); }, 60000));
  const int width = *g->ui->_top_toolbar_last_width();
  std::vector<ToolbarLayoutEntry> entries;
  for (const auto& it : g->ui->_top_toolbar_items()) entries.push_back(it.entry);
  ASSERT_EQ(entries.size(), 16u);
  const auto layout = compute_toolbar_layout(width, entries);
  pump(50);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& item = g->ui->_top_toolbar_items()[i];
    EXPECT_EQ(item.widget.manager(), "place") << entries[i].name;
    EXPECT_EQ(item.widget.winfo_x(), layout.items[i].x) << entries[i].name;
    EXPECT_EQ(item.widget.winfo_width(), layout.items[i].width) << entries[i].name;
  }
  EXPECT_EQ(g->ui->widgets().frame_top.winfo_height(), layout.toolbar_height);
  // A width that did not change schedules nothing; the layout is unchanged by a caption.
  g->ui->widgets().btn_conv_sel.configure("text", "Converted: 3/9");
  pump(60);
  EXPECT_EQ(g->ui->_top_toolbar_items()[10].widget.winfo_width(), layout.items[10].width);
  g->ui->widgets().btn_conv_sel.configure("text", "\u25B6 CONVERT SELECTED");

  // A resized window lays the row out again once the width has settled, at the frame's new width.
  g->ui->widgets().root.geometry("1400x750");
  ASSERT_TRUE(pump_until([&] { return g->ui->_top_toolbar_last_width() != width; }, 60000));
  pump(60);
  const int new_width = g->ui->widgets().frame_top.winfo_width();
  EXPECT_EQ(*g->ui->_top_toolbar_last_width(), new_width);
  const auto wide = compute_toolbar_layout(new_width, entries);
  const auto& last = g->ui->_top_toolbar_items().back().widget;
  EXPECT_EQ(last.winfo_x() + last.winfo_width(), new_width - 8);
  EXPECT_EQ(last.winfo_width(), wide.items.back().width);
  g->ui->widgets().root.geometry("1200x750");
  ASSERT_TRUE(pump_until([&] { return g->ui->_top_toolbar_last_width() == width; }, 60000));
}

TEST(ShellWindow, ToggleUiStateAndApplyUiLocksTables) {
  auto& w = g->ui->widgets();
  const std::vector<movra::tk::ThemedWidget*> busy = {&w.btn_add,      &w.btn_fold, &w.btn_conv_sel,
                                                      &w.btn_conv_all, &w.btn_zip,  &w.scale_reduction};
  const std::vector<movra::tk::ThemedWidget*> untouched = {&w.btn_ps,
                                                           &w.btn_rd,
                                                           &w.btn_lb,
                                                           &w.btn_true_shape,
                                                           &w.btn_array,
                                                           &w.btn_job_inbox,
                                                           &w.btn_nesting_settings,
                                                           &w.btn_presets,
                                                           &w.btn_key,
                                                           &w.btn_output_path};
  w.btn_conv_all.configure("text", "Converted: 2/5");
  g->ui->toggle_ui_state(true);
  g->ui->toggle_ui_state(true);
  for (auto* x : busy) EXPECT_EQ(state_of(*x), "disabled") << x->path();
  for (auto* x : untouched) EXPECT_EQ(state_of(*x), "normal") << x->path();
  EXPECT_EQ(w.btn_conv_all.cget("text"), "Converted: 2/5");  // no caption changes on the way in
  // A disabled button calls nothing.
  bool called = false;
  g->ui->hooks().queue.load_files = [&](ClientUI&) { called = true; };
  EXPECT_FALSE(w.btn_add.invoke());
  EXPECT_FALSE(called);

  // Another job's look on one of the twelve controls is replaced by the ready look.
  w.btn_lb.configure("text", "Converting...");
  w.btn_lb.configure("state", "disabled");
  w.lbl_slider_info.configure("text", "something else");
  g->ui->toggle_ui_state(false);
  for (auto* x : busy) EXPECT_EQ(state_of(*x), "normal") << x->path();
  const std::vector<std::pair<movra::tk::RoundedButton*, std::pair<std::string, std::string>>> ready = {
      {&w.btn_ps, {"\U0001F3A8 PULL FROM PS", "#001d26"}},
      {&w.btn_rd, {"\U0001F680 TO RD WORKS", "#2b0000"}},
      {&w.btn_lb, {"\U0001F525 TO LIGHTBURN", "#d35400"}},
      {&w.btn_true_shape, {"\U0001F9E0 TRUE-SHAPE", "#1a0033"}},
      {&w.btn_job_inbox, {"JOBS", "#173447"}},
      {&w.btn_nesting_settings, {"\u2699", "#2d163d"}},
      {&w.btn_array, {"\U0001F3ED MULTIPLY", "#3a3a3a"}},
      {&w.btn_conv_sel, {"\u25B6 CONVERT SELECTED", "#2b2b2b"}},
      {&w.btn_conv_all, {"\u25B6 CONVERT ALL", COLOR_ACCENT}},
      {&w.btn_zip, {"\U0001F4E6 ZIP EXPORT", COLOR_ZIP}},
  };
  for (const auto& [b, look] : ready) {
    EXPECT_EQ(b->cget("text"), look.first);
    EXPECT_EQ(b->cget("fg_color"), look.second) << look.first;
    EXPECT_EQ(state_of(*b), "normal") << look.first;
  }
  EXPECT_EQ(w.lbl_slider_info.cget("text"), SLIDER_HINT_TEXT);
  EXPECT_TRUE(w.btn_add.invoke());
  EXPECT_TRUE(called);
  g->ui->hooks().queue.load_files = [](ClientUI&) {};
}

TEST(ShellWindow, BusyStateEndsWithTheControlsAsTheyWereBeforeIt) {
  auto& w = g->ui->widgets();
  w.btn_conv_all.configure("state", "disabled");  // as a refused login leaves it
  g->ui->toggle_ui_state(true);
  g->ui->toggle_ui_state(true);
  EXPECT_EQ(state_of(w.btn_conv_sel), "disabled");
  g->ui->toggle_ui_state(false);
  EXPECT_EQ(state_of(w.btn_conv_all), "disabled");
  EXPECT_EQ(w.btn_conv_all.cget("text"), "\u25B6 CONVERT ALL");
  for (movra::tk::ThemedWidget* x : std::initializer_list<movra::tk::ThemedWidget*>{
           &w.btn_add, &w.btn_fold, &w.btn_conv_sel, &w.btn_zip, &w.scale_reduction})
    EXPECT_EQ(state_of(*x), "normal") << x->path();
  // The next run starts from the restored state and ends as it began again.
  w.btn_conv_all.configure("state", "normal");
  g->ui->toggle_ui_state(true);
  g->ui->toggle_ui_state(false);
  EXPECT_EQ(state_of(w.btn_conv_all), "normal");
}

TEST(ShellWindow, ModernErrorIsModalCentredAndReturnsAfterAcknowledge) {
  auto root = g->ui->widgets().root;
  root.update_idletasks();
  std::string seen_title, seen_geometry, seen_grab, seen_path;
  bool returned = false;
  auto before = root.winfo_children();
  g->app->after(300, [&] {
    for (const auto& c : root.winfo_children()) {
      if (std::find(before.begin(), before.end(), c) != before.end()) continue;
      movra::tk::Toplevel p(*g->app, c);
      if (p.winfo_class() != "Toplevel") continue;
      seen_title = p.title();
      seen_grab = g->app->call({"grab", "current"});
      seen_path = c;
      seen_geometry = p.geometry();
      p.destroy();  // the close box ends the wait exactly as the button does
    }
  });
  show_modern_error(*g->app, "Action Required", "No files converted.\n\nline two");
  returned = true;
  EXPECT_TRUE(returned);
  EXPECT_EQ(seen_title, "Action Required");  // the box says in its title bar what it is
  EXPECT_EQ(seen_grab, seen_path);           // modal: the popup holds the grab
  const int x = root.winfo_x() + root.winfo_width() / 2 - 200;
  const int y = root.winfo_y() + root.winfo_height() / 2 - 110;
  EXPECT_EQ(seen_geometry, "400x220+" + std::to_string(x) + "+" + std::to_string(y));
  EXPECT_EQ(to_upper_text("Action Required"), "ACTION REQUIRED");
}

TEST(ShellWindow, ModernErrorWithALongMessageKeepsItsButtonAndClosesByKey) {
  // The Photoshop pull's longest message: the window grows until the button lies inside it.
  auto root = g->ui->widgets().root;
  const std::string message =
      "Unregistered or Portable version of Photoshop detected.\n\nTo use the 1-Click Pull feature, you must use a "
      "standard installation of Adobe Photoshop, or run your Photoshop once as Administrator to register its "
      "connection.";
  for (const char* key : {"<Escape>", "<Return>"}) {
    auto before = root.winfo_children();
    int popup_h = 0, popup_w = 0, button_bottom = 0;
    bool closed_by_key = false;
    g->app->after(300, [&] {
      for (const auto& c : root.winfo_children()) {
        if (std::find(before.begin(), before.end(), c) != before.end()) continue;
        movra::tk::Toplevel p(*g->app, c);
        if (p.winfo_class() != "Toplevel") continue;
        // The window manager gives the popup its grown height a while after it asks for it.
        pump_until([&] { return p.winfo_height() > 220; }, 60000);
        popup_h = p.winfo_height();
        popup_w = p.winfo_width();
        for (const auto& child : p.winfo_children()) {
          movra::tk::Widget w(*g->app, child);
          button_bottom = std::max(button_bottom, w.winfo_y() + w.winfo_height());
        }
        g->app->call({"focus", "-force", c});
        g->app->call({"event", "generate", c, key});
        closed_by_key = !movra::tk::Toplevel(*g->app, c).exists();
        // A fallback, so that a key that fails to close it never holds the test.
        g->app->after(500, [c] {
          if (movra::tk::Toplevel(*g->app, c).exists()) movra::tk::Toplevel(*g->app, c).destroy();
        });
      }
    });
    show_modern_error(*g->app, "Photoshop Link Unavailable", message);
    EXPECT_TRUE(closed_by_key) << key;
    EXPECT_EQ(popup_w, 400);
    EXPECT_GT(popup_h, 220);
    EXPECT_LE(button_bottom, popup_h) << "every part of the popup lies inside it";
  }
}

TEST(ShellWindow, LaserProgressWindowTextsAndTimings) {
  laser_progress_start("Sending to LightBurn");
  laser_progress_update(2, 8, "Uploading and tracing the image...");
  pump(100);
  auto s = _laser_progress_snapshot();
  ASSERT_TRUE(s.window_exists);
  EXPECT_EQ(s.title, "Laser Bridge Progress");
  EXPECT_EQ(s.heading, "Sending to LightBurn");
  EXPECT_EQ(s.status, "[2/8] Uploading and tracing the image...");
  EXPECT_DOUBLE_EQ(s.bar, 0.25);
  EXPECT_EQ(s.detail, "");
  EXPECT_EQ(s.width, 520);
  EXPECT_EQ(s.height, 220);
  EXPECT_FALSE(s.has_cancel);
  EXPECT_EQ(s.elapsed, "Elapsed: 00:00");

  laser_progress_update_ratio(0.995, "Nesting", "sheet 1");
  pump(50);
  s = _laser_progress_snapshot();
  EXPECT_EQ(s.status, "[ 99.5%] Nesting");
  EXPECT_EQ(s.detail, "sheet 1");

  // A thread may drive it too; work runs in posting order.
  std::thread([] {
    laser_progress_update(9, 8, "over");
    laser_progress_finish(true, "Imported");
  }).join();
  pump(100);
  s = _laser_progress_snapshot();
  EXPECT_EQ(s.status, "Imported");
  EXPECT_EQ(s.status_color, "#00ff88");
  EXPECT_DOUBLE_EQ(s.bar, 1.0);
  pump(1500);
  EXPECT_TRUE(_laser_progress_snapshot().window_exists);
  EXPECT_TRUE(pump_until([] { return !_laser_progress_snapshot().window_exists; }, 60000));

  // With a cancel callback: taller, the button fires once, and a failure closes after 4500 ms.
  int cancels = 0;
  laser_progress_start("Zudi Doda", [&] { ++cancels; });
  laser_progress_update(1, 4, "Submitting");
  pump(100);
  s = _laser_progress_snapshot();
  ASSERT_TRUE(s.window_exists);
  EXPECT_EQ(s.height, 260);
  EXPECT_EQ(s.cancel_text, "CANCEL SERVER JOB");
  // The close box hides the window only.
  g->app->call({"eval", g->app->call({"wm", "protocol", s.window, "WM_DELETE_WINDOW"})});
  pump(50);
  EXPECT_EQ(_laser_progress_snapshot().wm_state, "withdrawn");
  laser_progress_finish(false, "Failed");
  pump(100);
  s = _laser_progress_snapshot();
  EXPECT_EQ(s.wm_state, "normal");
  EXPECT_EQ(s.status_color, "#ff4757");
  EXPECT_DOUBLE_EQ(s.bar, 0.25);
  EXPECT_FALSE(s.cancel_enabled);
  EXPECT_EQ(cancels, 0);
  pump(3900);
  EXPECT_TRUE(_laser_progress_snapshot().window_exists);
  EXPECT_TRUE(pump_until([] { return !_laser_progress_snapshot().window_exists; }, 60000));
  // An update without a window changes nothing and does not fail.
  laser_progress_update(1, 2, "late");
  pump(50);
}

TEST(ShellWindow, PushedImageArrivesOnceWithStatusAndReset) {
  auto& w = g->ui->widgets();
  const size_t before = g->ui->state().selected_files.size();
  g->service->store().push_image(g->key, "pushed image bytes");
  ASSERT_TRUE(pump_until([&] { return g->ui->state().selected_files.size() == before + 1; }, 60000));
  const std::string path = g->ui->state().selected_files.back();
  EXPECT_EQ(fs::path(path).parent_path().filename(), "temp_cloud_sync");
  EXPECT_EQ(w.lbl_status.cget("text"), SYNC_RECEIVED_TEXT);
  EXPECT_EQ(w.lbl_status.cget("text_color"), "#00ff00");
  EXPECT_EQ(w.lbl_file_count.cget("text"), std::to_string(before + 1) + " FILES");
  // Another pass or two: nothing new arrives.
  pump(3500);
  EXPECT_EQ(g->ui->state().selected_files.size(), before + 1);
  // The same path again changes nothing.
  g->ui->add_sync_file_to_queue(path);
  EXPECT_EQ(g->ui->state().selected_files.size(), before + 1);
  EXPECT_TRUE(pump_until([&] { return w.lbl_status.cget("text") == "Ready"; }, 60000));
  EXPECT_EQ(w.lbl_status.cget("text_color"), COLOR_TEXT_DIM);
}

TEST(ShellWindow, ShortcutsActOnceAndInBothLetterCases) {
  auto& w = g->ui->widgets();
  auto& h = g->ui->hooks();
  int copies = 0, pastes = 0, undos = 0, queue_undos = 0, source_undos = 0, redos = 0, select_all = 0;
  h.queue.copy_file = [&](ClientUI&, const movra::tk::Event&) {
    ++copies;
    return movra::tk::Flow::Break;
  };
  h.queue.paste_action = [&](ClientUI&, const movra::tk::Event&) {
    ++pastes;
    return movra::tk::Flow::Break;
  };
  h.brush.undo = [&](ClientUI&, const movra::tk::Event&) {
    ++undos;
    return movra::tk::Flow::Break;
  };
  h.brush.redo = [&](ClientUI&, const movra::tk::Event&) {
    ++redos;
    return movra::tk::Flow::Break;
  };
  h.brush._queue_undo_shortcut = [&](ClientUI&, const movra::tk::Event&) {
    ++queue_undos;
    return movra::tk::Flow::Break;
  };
  h.brush._source_undo_shortcut = [&](ClientUI&, const movra::tk::Event&) {
    ++source_undos;
    return movra::tk::Flow::Break;
  };
  h.queue.select_all_queue = [&](ClientUI&, const movra::tk::Event&) {
    ++select_all;
    return movra::tk::Flow::Break;
  };
  auto key = [&](const std::string& path, const std::string& seq) {
    g->app->call({"focus", "-force", path});
    g->app->update();
    g->app->call({"event", "generate", path, seq});
    g->app->update();
  };
  // Ctrl with Caps Lock on: the upper-case keysym with the Lock modifier, not Shift.
  auto caps = [&](const std::string& path, const std::string& letter) {
    g->app->call({"focus", "-force", path});
    g->app->update();
    g->app->call({"event", "generate", path, "<KeyPress>", "-keysym", letter, "-state", 6});
    g->app->update();
  };
  // On the queue list: its own handlers return "break", so the main window's do not run a second time.
  key(w.list_files, "<Control-c>");
  caps(w.list_files, "C");
  EXPECT_EQ(copies, 2);
  key(w.list_files, "<Control-v>");
  caps(w.list_files, "V");
  EXPECT_EQ(pastes, 2);
  key(w.list_files, "<Control-z>");
  caps(w.list_files, "Z");
  EXPECT_EQ(queue_undos, 2);
  EXPECT_EQ(undos, 0);
  caps(w.list_files, "A");
  EXPECT_EQ(select_all, 1);
  // On the source canvas, Ctrl+Z is the brush history's.
  caps(w.canvas_source.path(), "Z");
  EXPECT_EQ(source_undos, 1);
  EXPECT_EQ(undos, 0);
  // Elsewhere in the main window the window's own bindings answer: Ctrl+Y and Ctrl+Shift+Z redo.
  key(w.canvas_vector.path(), "<Control-z>");
  caps(w.canvas_vector.path(), "Z");
  EXPECT_EQ(undos, 2);
  key(w.canvas_vector.path(), "<Control-y>");
  caps(w.canvas_vector.path(), "Y");
  key(w.canvas_vector.path(), "<Control-Shift-Z>");
  EXPECT_EQ(redos, 3);
  EXPECT_EQ(undos, 2);
  h = default_client_hooks();
  h.settings.set_license_key = [](ClientUI&) {};
  h.settings.check_subscription = [](ClientUI&) {};
}

TEST(ShellWindow, CanvasResizesRedrawOnce) {
  auto& w = g->ui->widgets();
  int source = 0, vector = 0;
  g->ui->hooks().previews.refresh_source_canvas = [&](ClientUI&) { ++source; };
  g->ui->hooks().previews.refresh_vector_canvas = [&](ClientUI&) { ++vector; };
  for (int i = 0; i < 5; ++i) {
    g->app->call({"event", "generate", w.canvas_source.path(), "<Configure>", "-width", 300 + i, "-height", 200});
    g->app->call({"event", "generate", w.canvas_vector.path(), "<Configure>", "-width", 300 + i, "-height", 200});
    g->app->process_events_for(10);
  }
  EXPECT_EQ(source + vector, 0);
  g->app->process_events_for(150);
  EXPECT_EQ(source, 1);
  EXPECT_EQ(vector, 1);
  g->ui->hooks().previews.refresh_source_canvas = [](ClientUI&) {};
  g->ui->hooks().previews.refresh_vector_canvas = [](ClientUI&) {};
}

TEST(ShellWindow, SuccessPopupFromAWorkerReturnsAtOnce) {
  const auto t0 = std::chrono::steady_clock::now();
  std::thread([] { show_success_popup(*g->app, "Task Complete", "3 files converted."); }).join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  std::string text;
  bool done = false;
  std::function<void()> poll = [&] {
    if (movra::tk::winfo_exists(*g->app, ".__tk__messagebox")) {
      text = g->app->call({".__tk__messagebox.msg", "cget", "-text"});
      g->app->call({".__tk__messagebox.ok", "invoke"});
      done = true;
      return;
    }
    g->app->after(20, [&] { poll(); });
  };
  g->app->after(20, [&] { poll(); });
  ASSERT_TRUE(pump_until([&] { return done; }, 60000));
  EXPECT_EQ(text, "3 files converted.");
}

TEST(ShellWindow, ProgressStartReplacesTheOpenWindow) {
  laser_progress_start("First");
  g->app->process_events_for(100);
  const std::string first = _laser_progress_snapshot().window;
  laser_progress_start("Second");
  g->app->process_events_for(100);
  auto s = _laser_progress_snapshot();
  EXPECT_NE(s.window, first);
  EXPECT_FALSE(movra::tk::winfo_exists(*g->app, first));
  EXPECT_EQ(s.heading, "Second");
  EXPECT_EQ(s.status, "Preparing...");
  laser_progress_finish(true, "done");
  EXPECT_TRUE(pump_until([] { return !_laser_progress_snapshot().window_exists; }, 60000));
}

// Last: closing removes the scratch folder, ends the event loop and leaves the window gone.
TEST(ShellWindow, ZzClosingRemovesScratchFolderAndDestroysTheWindow) {
  const fs::path scratch = g->ui->state().SCREENSHOT_DIR;
  fs::create_directories(scratch / "inner");
  std::ofstream(scratch / "inner" / "paste.png") << "x";
  // A worker still posting after the close finds post() refusing.
  g->ui->on_closing();
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_FALSE(g->app->alive());
  EXPECT_FALSE(g->app->post([] {}));
}
