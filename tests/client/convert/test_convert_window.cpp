// CONVERT SELECTED, CONVERT ALL and ZIP EXPORT driven through the real main window under the virtual
// display, against the local service in-process, with its request log. Boxes are answered through the
// conversion dialog hooks (and once through Tk's own message box, by its button).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "client/convert/batch_convert.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/queue/queue_price.hpp"
#include "client/window/service_http.hpp"
#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "client/convert/working_raster.hpp"
#include "convert_test_support.hpp"
#include "loopback_service.hpp"
#include "window_test_env.hpp"
#include "platform/paths.hpp"
#include "service/service_server.hpp"
#include "tk/app.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using namespace convert_test;
using nlohmann::json;

namespace {

// The window, the app and the local service shared by all tests here; the environment registered
// below fills it in.
movra_test::ServiceWindowWorld* g = nullptr;

// Everything the runs show, in the order the Tk thread saw it.
struct Record : movra_test::EventLog {
  std::vector<std::string> lines;
  // What the confirm hook returns, so a test can refuse the question; clear puts it back to yes.
  bool answer = true;
  // Runs while the question counts as open, before the answer is read, so a test can look at the
  // program's state at that moment.
  std::function<void()> on_confirm;
  // Copies the list under the lock, so the caller can compare it while further lines may still
  // arrive.
  std::vector<std::string> printed() {
    std::lock_guard<std::mutex> lock(m);
    return lines;
  }
  // Resets the answer and the confirm callback along with the logs; a callback kept from an
  // earlier test would refer to that test's dead locals.
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    events.clear();
    lines.clear();
    answer = true;
    on_confirm = nullptr;
  }
};
Record* rec = nullptr;

// The record is created before the hooks that write to it. Dialogs are stored as
// "kind:title|message" and captions as "widget=text", which lets the tests compare whole sequences
// and pick out one kind by its prefix.
testing::Environment* const env_registration = movra_test::add_service_window_env(g, "movra-convert-window", [] {
  rec = new Record;

  // The hooks are shared and set once for all tests, so a test that swaps one has to put it back.
  ConversionDialogs& d = conversion_dialogs();
  d.warning = [](const std::string& t, const std::string& m) { rec->add("warning:" + t + "|" + m); };
  d.confirm = [](const std::string& t, const std::string& m) {
    rec->add("confirm:" + t + "|" + m);
    if (rec->on_confirm) rec->on_confirm();
    return rec->answer;
  };
  d.modern_error = [](const std::string& t, const std::string& m) { rec->add("error:" + t + "|" + m); };
  d.success_popup = [](const std::string& t, const std::string& m) { rec->add("summary:" + t + "|" + m); };
  // Printed lines are kept apart from the events, so the exact event lists in the tests are not
  // broken up by them.
  d.print_line = [](const std::string& l) {
    std::lock_guard<std::mutex> lock(rec->m);
    rec->lines.push_back(l);
  };
  d.observe_text = [](const std::string& w, const std::string& t) { rec->add(w + "=" + t); };
});

// A run reports back through the app's own thread, so waiting has to keep handling its events; a
// plain sleep here would stop the captions from ever arriving.
bool pump_until(const std::function<bool()>& cond, int ms) { return movra_test::pump_until(*g->app, cond, ms); }

bool has_event(const std::string& e) {
  auto all = rec->all();
  return std::find(all.begin(), all.end(), e) != all.end();
}
// Keeps the order of arrival. The search is pinned to position 0, so a prefix that appears later
// inside a message does not match.
std::vector<std::string> events_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : rec->all())
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

// The window and service live on between tests, while the folder and the key are named after the
// test. Drawings, used-up limits and free output names therefore do not carry over from one test
// to the next.
class ConvertWindow : public testing::Test {
 protected:
  void SetUp() override {
    rec->clear();
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    work = g->dir / ("t_" + name);
    out = work / "out";
    fs::create_directories(out);
    set_custom_output_folder(out.string());
    key = "key-" + name;
    // A limit of 1000 is far above what these runs use, so refusals appear just in the tests that
    // lower it with upsert_key.
    movra_test::use_key_with_daily_limit(*g->service, key, 1000);
    std::lock_guard<std::mutex> lock(g->ui->state().img_cache_mutex);
    g->ui->state().img_cache.clear();
  }
  // A painted row's raster where the main window keeps it.
  void put_raster(const std::string& key, const cv::Mat& rgb) {
    std::lock_guard<std::mutex> lock(g->ui->state().img_cache_mutex);
    // Stores a clone, so later changes to the caller's Mat do not reach the cached raster.
    g->ui->state().img_cache[key] = std::make_shared<const cv::Mat>(rgb.clone());
  }
  // The origin is put back here too, because a failed ASSERT leaves a test early and would
  // otherwise leave the client pointed at that test's own server.
  void TearDown() override {
    set_queue({});
    set_service_origin(g->service->origin());
  }

  void set_queue(const std::vector<std::string>& paths) { movra_test::set_queue_rows(*g->ui, paths); }
  void select(const std::vector<int>& rows) { movra_test::select_queue_rows(rows); }
  // The resolution turns ink pixels into millimetres: 200 pixels at 254 dpi are 200 / 254 * 25.4 =
  // 20 mm. A width or height of 0 means the ink size plus 40 pixels, which leaves a blank border
  // around the block.
  fs::path png(const std::string& name, int ink_w, int ink_h, double dpi, int w = 0, int h = 0) {
    fs::path p = work / name;
    // Lets a name carry a subfolder, such as "one/a.png", which the tests on shared stems rely on.
    fs::create_directories(p.parent_path());
    spit(p, png_with_dpi(ink_image(w ? w : ink_w + 40, h ? h : ink_h + 40, ink_w, ink_h), dpi));
    return p;
  }
  // The request log grows over the whole program run, so tests note its length first and look at
  // the entries after that point.
  std::vector<json> convert_log() { return read_request_log(g->service->request_log_path(), "/api/convert"); }
  // A run locks these controls and must hand all of them back; a single one not in the normal
  // state means the toolbar is still locked.
  bool toolbar_ready() {
    auto& w = g->ui->widgets();
    for (auto* x : std::initializer_list<movra::tk::ThemedWidget*>{&w.btn_add, &w.btn_fold, &w.btn_conv_sel,
                                                                   &w.btn_conv_all, &w.btn_zip, &w.scale_reduction})
      if (x->cget("state") != "normal") return false;
    return true;
  }
  // Clicks a toolbar button and waits for the run's last caption, then for its summary box to arrive.
  void run(movra::tk::RoundedButton& button, const std::string& end_caption, const std::string& widget) {
    // A failed ASSERT in here returns from this helper alone and the test goes on, so later checks
    // can fail as a result of the first.
    ASSERT_TRUE(button.invoke());
    ASSERT_TRUE(pump_until([&] { return has_event(widget + "=" + end_caption); }, 60000)) << widget;
    g->app->process_events_for(150);
  }
  // A reduction smooths the outline, so its drawing is only near the ink's size.
  static void expect_extents(const fs::path& dxf, double w, double h, double tolerance = 0.05) {
    ASSERT_TRUE(fs::exists(dxf)) << dxf;
    Extents e = dxf_extents(slurp(dxf));
    // A drawing without outlines has no meaningful size, so their presence is checked along with
    // the extents.
    EXPECT_GT(e.polylines, 0) << dxf;
    EXPECT_NEAR(e.width(), w, tolerance) << dxf;
    EXPECT_NEAR(e.height(), h, tolerance) << dxf;
  }
  // Cuts right after the label, which is 12 characters long, so the rest of a summary can be
  // compared exactly. Text without the label comes back unchanged.
  static std::string time_free(std::string s) {
    size_t at = s.find("Time Taken: ");
    return at == std::string::npos ? s : s.substr(0, at + 12);
  }

  fs::path work, out;
  std::string key;
};

}  // namespace

TEST_F(ConvertWindow, ConvertSelectedTwoRows) {
  fs::path a = png("a.png", 200, 100, 254.0);  // 0.1 mm per pixel: 20 x 10 mm
  // Left out of the selection, to show that Convert Selected does not touch the other rows.
  fs::path b = png("b.png", 60, 60, 254.0);
  fs::path c = png("c.final.png", 100, 50, 127.0);  // 0.2 mm per pixel: 20 x 10 mm
  set_queue({a.string(), b.string(), c.string()});
  get_file_state(c.string())->update([](FileViewFields& f) { f.reduction = 30; });
  // Selected in falling order on purpose: the lines and requests below must still come as row 0,
  // then row 2.
  select({2, 0});
  const size_t before = convert_log().size();
  run(g->ui->widgets().btn_conv_sel, "\u25B6 CONVERT SELECTED", "btn_conv_sel");

  expect_extents(out / "a.dxf", 20.0, 10.0);
  expect_extents(out / "c.final.dxf", 20.0, 10.0, 0.5);
  EXPECT_FALSE(fs::exists(out / "b.dxf"));
  // The last count, 2/2, appears on the button alone, while the status goes straight to Ready. The
  // summary arrives after the caption is restored, so the toolbar is already usable when the box
  // shows.
  const std::vector<std::string> expected = {"btn_conv_sel=Starting...",
                                             "lbl_status=Converted: 0/2",
                                             "btn_conv_sel=Converted: 1/2",
                                             "lbl_status=Converted: 1/2",
                                             "btn_conv_sel=Converted: 2/2",
                                             "lbl_status=Ready",
                                             "btn_conv_sel=\u25B6 CONVERT SELECTED",
                                             "summary:Task Complete|Success: 2 files\nFailed: 0\nTime Taken: "};
  // The time taken is whatever the run took on this machine.
  std::vector<std::string> all = rec->all();
  // Calling back on an empty list is undefined, so an empty log is left for the comparison below
  // to report.
  if (!all.empty()) all.back() = time_free(all.back());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(rec->printed(), (std::vector<std::string>{"\u2705 a.dxf", "\u2705 c.final.dxf"}));
  EXPECT_TRUE(toolbar_ready());
  EXPECT_EQ(g->ui->widgets().btn_conv_sel.cget("text"), "\u25B6 CONVERT SELECTED");
  EXPECT_EQ(g->ui->widgets().lbl_status.cget("text"), "Ready");

  // Rows in ascending order, each with its own reduction, the file itself with no declared type.
  auto log = convert_log();
  ASSERT_EQ(log.size(), before + 2);
  // The log is checked for a part's size rather than its value, so a field is recognised by its
  // length: reduction "0" takes one byte and "30" takes two.
  for (size_t i = 0; i < 2; ++i) {
    const json& e = log[before + i];
    ASSERT_EQ(e["form"].size(), 3u);
    EXPECT_EQ(e["form"][0]["name"], "reduction");
    EXPECT_EQ(e["form"][1]["name"], "target_software");
    EXPECT_EQ(e["form"][1]["size"], 7);
    EXPECT_EQ(e["form"][2]["name"], "file");
    EXPECT_FALSE(e["form"][2].contains("content_type"));
    // The log masks the key, so this shows that the header was sent, not which key it held.
    EXPECT_EQ(log_header(e, "x-api-key").value_or(""), "<redacted>");
    EXPECT_TRUE(log_header(e, "x-hwid").has_value());
  }
  EXPECT_EQ(log[before]["form"][2]["filename"], "a.png");
  EXPECT_EQ(log[before]["form"][0]["size"], 1);  // "0"
  EXPECT_EQ(log[before + 1]["form"][2]["filename"], "c.final.png");
  EXPECT_EQ(log[before + 1]["form"][0]["size"], 2);  // "30"
}

TEST_F(ConvertWindow, ConvertSelectedGuardsAndSharedStems) {
  // No selection: a warning, no lock, no thread.
  set_queue({png("x.png", 10, 10, 254.0).string()});
  select({});
  // The click itself is accepted; the warning is the one event, with no caption change before it.
  ASSERT_TRUE(g->ui->widgets().btn_conv_sel.invoke());
  g->app->process_events_for(100);
  EXPECT_EQ(rec->all(), (std::vector<std::string>{"warning:Warning|No files selected!"}));
  EXPECT_TRUE(toolbar_ready());

  // Two rows that share a stem keep two drawings; an older a.dxf is replaced by the first.
  rec->clear();
  // Files from before the run do not reserve a name, but names used within the run do. So the old
  // a.dxf is overwritten with the 10 mm square and the second row moves to "a (2).dxf".
  spit(out / "a.dxf", "older");
  fs::path a1 = png("one/a.png", 100, 100, 254.0);
  fs::path a2 = png("two/a.png", 50, 50, 254.0);
  set_queue({a1.string(), a2.string()});
  select({0, 1});
  run(g->ui->widgets().btn_conv_sel, "\u25B6 CONVERT SELECTED", "btn_conv_sel");
  expect_extents(out / "a.dxf", 10.0, 10.0);
  expect_extents(out / "a (2).dxf", 5.0, 5.0);
  EXPECT_EQ(rec->printed(), (std::vector<std::string>{"\u2705 a.dxf", "\u2705 a (2).dxf"}));
}

TEST_F(ConvertWindow, ConvertAllFiveRowsWithEditedRasterAndSvg) {
  fs::path p1 = png("p1.png", 200, 100, 254.0);
  fs::path p2 = work / "p2.jpg";
  cv::imwrite(p2.string(), ink_image(140, 120, 100, 80));  // no resolution: 0.1 mm per pixel
  // The file holds a 20 x 20 pixel block and the painted raster a 120 x 60 one, so the size of the
  // drawing tells which of them was uploaded.
  fs::path edited = png("edited.png", 20, 20, 254.0, 200, 200);
  fs::path svg = work / "vec.svg";
  spit(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="30mm" height="20mm" viewBox="0 0 30 20">)"
            R"(<rect x="0" y="0" width="30" height="20"/></svg>)");
  fs::path p5 = png("p5.png", 50, 150, 254.0);
  // The painted raster differs from the file: a 120 x 60 pixel block, uploaded as 12 x 6 mm.
  cv::Mat painted;
  // ink_image gives BGR and the cache holds RGB, so the channels are swapped before the raster is
  // stored.
  cv::cvtColor(ink_image(200, 200, 120, 60), painted, cv::COLOR_BGR2RGB);
  put_raster(edited.string(), painted);
  // The SVG gets a raster and the dirty flag as well; the run must pass over both and send the
  // vector file.
  put_raster(svg.string(), painted);
  for (const fs::path& p : {edited, svg})
    get_file_state(p.string())->update([](FileViewFields& f) { f.raster_dirty = true; });
  set_queue({p1.string(), p2.string(), edited.string(), svg.string(), p5.string()});
  bool paused_at_question = false;
  // Reads the loader's state while the question is open, to show that it is paused before the user
  // answers and not just once the run starts.
  rec->on_confirm = [&] { paused_at_question = queue_quote_loader_paused(); };
  const size_t before = convert_log().size();
  run(g->ui->widgets().btn_conv_all, "\u25B6 CONVERT ALL", "btn_conv_all");

  EXPECT_TRUE(paused_at_question);
  // The pause has to end with the run, or the queue would get no more prices. It is waited for,
  // since the release may come after the last caption.
  EXPECT_TRUE(pump_until([] { return !queue_quote_loader_paused(); }, 60000));
  expect_extents(out / "p1.dxf", 20.0, 10.0);
  expect_extents(out / "p2.dxf", 10.0, 8.0);
  expect_extents(out / "edited.dxf", 12.0, 6.0);
  expect_extents(out / "p5.dxf", 5.0, 15.0);

  // The question must be the very first event: no caption may change before the user has agreed.
  auto all = rec->all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(),
            "confirm:Confirm Batch Transaction|You are about to process 5 files.\n\n\u26A0\uFE0F IMPORTANT NOTICE:\nIf "
            "this batch exceeds your Daily Limit, the system will AUTOMATICALLY deduct the required amount from your "
            "Emergency Token balance.\n\nDo you wish to proceed?");
  auto log = convert_log();
  ASSERT_EQ(log.size(), before + 5);
  // Requests follow the queue, so the third one belongs to the edited row. Its raster goes out
  // under the fixed name "upload.png" with a declared type, unlike rows sent straight from their
  // files.
  const json& edited_req = log[before + 2];
  EXPECT_EQ(edited_req["form"][2]["filename"], "upload.png");
  EXPECT_EQ(edited_req["form"][2]["content_type"], "image/png");
  const json& svg_req = log[before + 3];
  EXPECT_EQ(svg_req["form"][2]["filename"], "vec.svg");  // a vector is never sent as a raster
  EXPECT_FALSE(svg_req["form"][2].contains("content_type"));
  // The same byte count as on disk: the SVG travels as it is.
  EXPECT_EQ(svg_req["form"][2]["size"], fs::file_size(svg));
  EXPECT_EQ(svg_req["status"], 200);
  expect_extents(out / "vec.dxf", 30.0, 20.0);
  const std::string summary = "summary:Speed Report|Success: 5 files\nFailed: 0\nTime Taken: ";
  ASSERT_EQ(events_starting("summary:").size(), 1u);
  EXPECT_EQ(time_free(events_starting("summary:")[0]), summary);
  EXPECT_EQ(
      events_starting("lbl_status="),
      (std::vector<std::string>{"lbl_status=Converted: 0/5", "lbl_status=Converted: 1/5", "lbl_status=Converted: 2/5",
                                "lbl_status=Converted: 3/5", "lbl_status=Converted: 4/5", "lbl_status=Ready"}));
  EXPECT_TRUE(events_starting("error:").empty());
  EXPECT_TRUE(toolbar_ready());
}

TEST_F(ConvertWindow, ConvertAllStopsAtTokenRefusalAndKeepsEarlierDrawings) {
  // Lowers the limit SetUp gave this key. Rows one and two use up the limit of 2, the third finds
  // no token to pay with and is refused, and the run ends there.
  movra::service::KeyUpdate u;
  u.daily_limit = 2;
  u.tokens = 0;
  g->service->store().upsert_key(key, u);
  std::vector<std::string> rows;
  for (const char* n : {"r1.png", "r2.png", "r3.png", "r4.png"}) rows.push_back(png(n, 50, 50, 254.0).string());
  set_queue(rows);
  const size_t before = convert_log().size();
  run(g->ui->widgets().btn_conv_all, "\u25B6 CONVERT ALL", "btn_conv_all");

  expect_extents(out / "r1.dxf", 5.0, 5.0);
  expect_extents(out / "r2.dxf", 5.0, 5.0);
  EXPECT_FALSE(fs::exists(out / "r3.dxf"));
  EXPECT_FALSE(fs::exists(out / "r4.dxf"));
  EXPECT_EQ(convert_log().size(), before + 3);  // the fourth row is never sent
  EXPECT_EQ(events_starting("error:"),
            (std::vector<std::string>{
                "error:Action Required|You have exhausted your daily limit and you have no emergency tokens for this "
                "conversion.\n\nYour Token Balance: 0\nMinimum Tokens Needed: 1\n\nPlease recharge your account via "
                "our Telegram Bot or wait for the daily limit to reset tomorrow."}));
  // The count on the button grows with successes, so the refused third row adds no "3/4" before
  // the caption is restored.
  EXPECT_EQ(events_starting("btn_conv_all="),
            (std::vector<std::string>{"btn_conv_all=Starting...", "btn_conv_all=Converted: 1/4",
                                      "btn_conv_all=Converted: 2/4", "btn_conv_all=\u25B6 CONVERT ALL"}));
  ASSERT_EQ(events_starting("summary:").size(), 1u);
  // The refused row counts as failed and the unsent one is not counted, so the figures add up to 3
  // although the queue has 4 rows.
  EXPECT_EQ(time_free(events_starting("summary:")[0]),
            "summary:Speed Report|Success: 2 files\nFailed: 1\nTime Taken: ");
  // The popup comes before the end steps.
  auto all = rec->all();
  auto err = std::find_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("error:", 0) == 0; });
  auto ready = std::find(all.begin(), all.end(), "lbl_status=Ready");
  // Both iterators point into the same copy of the log. If the popup is missing, err is the end of
  // the list and the comparison fails as it should.
  EXPECT_LT(err, ready);
  EXPECT_TRUE(toolbar_ready());
}

TEST_F(ConvertWindow, ConvertAllWithNoSuccessShowsNothing) {
  // Neither path is ever created, so both rows fail on this side before a request is built.
  set_queue({(work / "gone1.png").string(), (work / "gone2.png").string()});
  const size_t before = convert_log().size();
  run(g->ui->widgets().btn_conv_all, "\u25B6 CONVERT ALL", "btn_conv_all");
  // Gives a late popup time to arrive, since the next two checks are about boxes that must not
  // appear.
  g->app->process_events_for(200);
  EXPECT_TRUE(events_starting("summary:").empty());
  EXPECT_TRUE(events_starting("error:").empty());
  // "0/2" comes twice, once at the start and once after the first failed row; after the last row
  // the status goes to Ready. With no success there is no summary either.
  EXPECT_EQ(events_starting("lbl_status="),
            (std::vector<std::string>{"lbl_status=Converted: 0/2", "lbl_status=Converted: 0/2", "lbl_status=Ready"}));
  EXPECT_EQ(convert_log().size(), before);  // "File not found" sends nothing
  EXPECT_TRUE(toolbar_ready());
  EXPECT_TRUE(pump_until([] { return !queue_quote_loader_paused(); }, 60000));
}

TEST_F(ConvertWindow, ConvertAllRefusalsAndTheRealQuestionBox) {
  auto& w = g->ui->widgets();
  set_queue({});
  ASSERT_TRUE(w.btn_conv_all.invoke());
  // Checked without handling further events: the warning is shown within the click.
  EXPECT_EQ(rec->all(), (std::vector<std::string>{"warning:Queue Empty|Please add files to the queue first."}));
  rec->clear();
  ASSERT_TRUE(w.btn_zip.invoke());
  EXPECT_EQ(rec->all(), (std::vector<std::string>{"warning:Queue Empty|Please add files to the queue first."}));

  set_queue({png("q.png", 20, 20, 254.0).string()});
  rec->clear();
  // The flag is set just around the click, which runs its handler before invoke returns. The
  // handler must turn the click away while rows are still being pasted.
  g->ui->state().queue_bulk_paste_active = true;
  ASSERT_TRUE(w.btn_conv_all.invoke());
  g->ui->state().queue_bulk_paste_active = false;
  EXPECT_EQ(w.lbl_status.cget("text"), "\u23F3 FINISHING QUEUE PASTE...");
  EXPECT_EQ(w.lbl_status.cget("text_color"), "#f1c40f");
  // The refusal happens before the loader is paused; a pause taken here would have no run to
  // release it.
  EXPECT_FALSE(queue_quote_loader_paused());
  EXPECT_TRUE(events_starting("confirm:").empty());

  // Tk's own yes/no box, answered No by its button: nothing runs and the loader is let go.
  auto saved = conversion_dialogs().confirm;
  // Without a hook the program falls back to Tk's own message box.
  conversion_dialogs().confirm = nullptr;
  std::string seen_title;
  // Has to be scheduled before the click. The box holds invoke until it is answered, and this
  // timer fires inside the box's own event loop; without it the call would not return.
  g->app->after(300, [&] {
    try {
      seen_title = g->app->call({"wm", "title", ".__tk__messagebox"});
      g->app->call({".__tk__messagebox.no", "invoke"});
    } catch (const std::exception& e) {
      // Reports the error here instead of letting an exception travel out through the event loop.
      ADD_FAILURE() << e.what();
    }
  });
  const size_t before = convert_log().size();
  ASSERT_TRUE(w.btn_conv_all.invoke());
  // Put back because the other tests rely on the recording hook.
  conversion_dialogs().confirm = saved;
  EXPECT_EQ(seen_title, "Confirm Batch Transaction");
  EXPECT_TRUE(toolbar_ready());
  EXPECT_EQ(w.btn_conv_all.cget("text"), "\u25B6 CONVERT ALL");
  // A run started by mistake would work in the background, so it gets some time to show itself
  // before the checks on requests and files.
  g->app->process_events_for(300);
  EXPECT_FALSE(queue_quote_loader_paused());
  EXPECT_EQ(convert_log().size(), before);
  EXPECT_FALSE(fs::exists(out / "q.dxf"));
  w.lbl_status.configure("text", "Ready");
}

TEST_F(ConvertWindow, ZipExportThreeRowsInQueueOrder) {
  fs::path a = png("a.png", 100, 50, 254.0);
  fs::path b = work / "b.jpg";
  cv::imwrite(b.string(), ink_image(100, 100, 60, 30));
  fs::path c = png("c.png", 40, 80, 254.0);
  set_queue({a.string(), b.string(), c.string()});  // the plain list selects its last row
  const size_t before = convert_log().size();
  run(g->ui->widgets().btn_zip, "\U0001F4E6 ZIP EXPORT", "btn_zip");

  // Named after the active row, c.png, and the three rows in the queue.
  const fs::path zip = out / "c3.zip";
  auto members = read_zip(zip);
  ASSERT_EQ(members.size(), 3u);
  // Sizes in millimetres at 0.1 mm per pixel: the 100 x 50 block of a.png becomes 10 x 5. All
  // three differ, so a swapped drawing would not pass under another member's name.
  const std::vector<std::pair<std::string, std::pair<double, double>>> want = {
      {"a.dxf", {10.0, 5.0}}, {"b.dxf", {6.0, 3.0}}, {"c.dxf", {4.0, 8.0}}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(members[i].name, want[i].first);
    EXPECT_EQ(members[i].method, ZIP_CM_STORE);
    Extents e = dxf_extents(members[i].data);
    EXPECT_NEAR(e.width(), want[i].second.first, 0.05) << members[i].name;
    EXPECT_NEAR(e.height(), want[i].second.second, 0.05) << members[i].name;
  }
  // The button counts up to 3/3, while the status stops at 2/3 and then shows Ready.
  EXPECT_EQ(events_starting("btn_zip="),
            (std::vector<std::string>{"btn_zip=Starting...", "btn_zip=Zipping: 1/3", "btn_zip=Zipping: 2/3",
                                      "btn_zip=Zipping: 3/3", "btn_zip=\U0001F4E6 ZIP EXPORT"}));
  EXPECT_EQ(events_starting("lbl_status="),
            (std::vector<std::string>{"lbl_status=Zipped: 0/3", "lbl_status=Zipped: 1/3", "lbl_status=Zipped: 2/3",
                                      "lbl_status=Ready"}));
  ASSERT_EQ(events_starting("summary:").size(), 1u);
  EXPECT_EQ(time_free(events_starting("summary:")[0]),
            "summary:Speed Report|Zipped: 3 files\nSaved: " + zip.string() + "\nTime Taken: ");
  // The first 70 characters reach just past the number of files, so the wording and the count are
  // compared and the notice that follows is left out.
  EXPECT_EQ(events_starting("confirm:").at(0).substr(0, 70),
            std::string("confirm:Confirm Batch Transaction|You are about to process and zip 3 files.").substr(0, 70));
  // Searched through all subfolders, because a run keeps its drawings in a folder of its own below
  // this one. Once the archive is written, none may remain.
  for (const auto& left : fs::recursive_directory_iterator(movra::platform::working_folder("temp_batch_zip")))
    EXPECT_NE(left.path().extension(), ".dxf") << left.path();
  EXPECT_TRUE(toolbar_ready());

  // The reduced form: reduction, then the file with the type of its extension.
  auto log = convert_log();
  ASSERT_EQ(log.size(), before + 3);
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"a.png", "image/png"}, {"b.jpg", "image/jpeg"}, {"c.png", "image/png"}};
  for (size_t i = 0; i < 3; ++i) {
    const json& e = log[before + i];
    ASSERT_EQ(e["form"].size(), 2u);
    EXPECT_EQ(e["form"][0]["name"], "reduction");
    EXPECT_EQ(e["form"][1]["name"], "file");
    EXPECT_EQ(e["form"][1]["filename"], parts[i].first);
    EXPECT_EQ(e["form"][1]["content_type"], parts[i].second);
    EXPECT_TRUE(log_header(e, "x-hwid").has_value());
  }
}

TEST_F(ConvertWindow, ZipExportLeavesDrawingsAnEarlierRunKept) {
  // A run whose archive and fallback folder both failed told the user its drawings stay in the temp folder.
  const fs::path temp = movra::platform::working_folder("temp_batch_zip");
  const fs::path kept = temp / "a.dxf";
  // Given the very name this run's drawing will have. A run that wrote straight into the shared
  // temp folder would replace it.
  spit(kept, "kept by an earlier run");
  set_queue({png("a.png", 100, 50, 254.0).string()});
  run(g->ui->widgets().btn_zip, "\U0001F4E6 ZIP EXPORT", "btn_zip");
  ASSERT_EQ(read_zip(out / "a1.zip").size(), 1u);
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(slurp(kept), "kept by an earlier run");
  for (const auto& left : fs::directory_iterator(temp)) EXPECT_EQ(left.path(), kept);  // the run's own folder went
  // The temp folder outlives the test, and ZipExportThreeRowsInQueueOrder expects to find no .dxf
  // in it.
  fs::remove(kept);
}

TEST_F(ConvertWindow, ZipExportSharedStemsEditedRowAndRefusal) {
  fs::path a1 = png("x/a.png", 100, 100, 254.0);
  fs::path a2 = work / "y" / "a.jpg";
  fs::create_directories(a2.parent_path());
  cv::imwrite(a2.string(), ink_image(100, 100, 40, 20));
  // The picture is 200 x 200 like the painted raster, but its ink is 10 x 10 against 150 x 50, so
  // a width of 15 mm in the archive can come from the painted raster alone.
  fs::path e = png("logo.final.png", 10, 10, 254.0, 200, 200);
  cv::Mat painted;
  cv::cvtColor(ink_image(200, 200, 150, 50), painted, cv::COLOR_BGR2RGB);
  put_raster(e.string(), painted);
  get_file_state(e.string())->update([](FileViewFields& f) { f.raster_dirty = true; });
  set_queue({a1.string(), a2.string(), e.string()});
  // Makes the first row the active one, so the archive is called a3.zip and not after the last
  // row.
  g->ui->state().queue_last_single_index = 0;
  const size_t before = convert_log().size();
  run(g->ui->widgets().btn_zip, "\U0001F4E6 ZIP EXPORT", "btn_zip");
  auto members = read_zip(out / "a3.zip");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "a.dxf");
  // Two members with one name would hide each other on extraction, so the second row with the stem
  // "a" is numbered.
  EXPECT_EQ(members[1].name, "a (2).dxf");
  EXPECT_EQ(members[2].name, "logo.final.dxf");
  EXPECT_NEAR(dxf_extents(members[0].data).width(), 10.0, 0.05);
  EXPECT_NEAR(dxf_extents(members[1].data).width(), 4.0, 0.05);
  EXPECT_NEAR(dxf_extents(members[2].data).width(), 15.0, 0.05);
  auto log = convert_log();
  ASSERT_EQ(log.size(), before + 3);
  // ZIP Export names an edited raster after its row, where Convert All sends "upload.png".
  EXPECT_EQ(log[before + 2]["form"][1]["filename"], "logo.final.png");
  EXPECT_EQ(log[before + 2]["form"][1]["content_type"], "image/png");

  // A refusal at the second row: its message, no further request, the first drawing archived.
  rec->clear();
  movra::service::KeyUpdate u;
  // No daily limit and one token: the first row spends the token and the second is refused with a
  // balance of 0. That makes two requests, with the third row never sent.
  u.daily_limit = 0;
  u.tokens = 1;
  g->service->store().upsert_key(key, u);
  g->ui->state().queue_last_single_index = 0;  // the queue's own selection handling may have moved it
  const size_t before2 = convert_log().size();
  run(g->ui->widgets().btn_zip, "\U0001F4E6 ZIP EXPORT", "btn_zip");
  EXPECT_EQ(convert_log().size(), before2 + 2);
  EXPECT_EQ(events_starting("error:"),
            (std::vector<std::string>{
                "error:Action Required|You have exhausted your daily limit and you have no emergency tokens for this "
                "conversion.\n\nYour Token Balance: 0\nMinimum Tokens Needed: 1\n\nPlease recharge your account via "
                "our Telegram Bot or wait for the daily limit to reset tomorrow."}));
  // Collected for the failure message below, to show what the run did write.
  std::string listing;
  for (const auto& entry : fs::directory_iterator(out)) listing += entry.path().filename().string() + " ";
  // The first run's a3.zip is still there, so this one gets a number. The 3 counts the rows in the
  // queue, not the single drawing that was archived.
  auto second = read_zip(out / "a3 (2).zip");
  EXPECT_TRUE(fs::exists(out / "a3 (2).zip")) << listing;
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, "a.dxf");
  EXPECT_EQ(events_starting("btn_zip="),
            (std::vector<std::string>{"btn_zip=Starting...", "btn_zip=Zipping: 1/3", "btn_zip=\U0001F4E6 ZIP EXPORT"}));
}

TEST_F(ConvertWindow, ZipExportFailuresKeepDrawingsAndGiveTheToolbarBack) {
  // Nothing converts: a line per row, "No files converted.", no archive.
  set_queue({(work / "none1.png").string(), (work / "none2.png").string()});
  run(g->ui->widgets().btn_zip, "\U0001F4E6 ZIP EXPORT", "btn_zip");
  EXPECT_EQ(events_starting("error:"), (std::vector<std::string>{"error:Error|No files converted."}));
  auto lines = rec->printed();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("Zip fail: ", 0), 0u) << l;
  // The name the archive would have had: the stem "none2" followed by two rows.
  EXPECT_FALSE(fs::exists(out / "none22.zip"));
  EXPECT_TRUE(toolbar_ready());

  // The archive cannot be written: the drawings stay, in a folder named after it.
  rec->clear();
  fs::path a = png("k1.png", 30, 30, 254.0), b = png("k2.png", 20, 20, 254.0);
  set_queue({a.string(), b.string()});
  ASSERT_TRUE(g->ui->widgets().btn_zip.invoke());
  // Made after the click, so the run meets a folder at the path it is about to write. The name k22
  // is the stem "k2" plus two rows.
  fs::create_directories(out / "k22.zip");  // where the archive should go, taken while the run works
  ASSERT_TRUE(pump_until([] { return has_event("btn_zip=\U0001F4E6 ZIP EXPORT"); }, 60000));
  g->app->process_events_for(100);
  auto errors = events_starting("error:Zip Error|");
  ASSERT_EQ(errors.size(), 1u);
  // The fallback folder is the archive's path without its ending, and the message has to name it,
  // since it is how the user learns where the drawings went.
  EXPECT_NE(errors[0].find("The converted drawings were kept in: " + (out / "k22").string()), std::string::npos)
      << errors[0];
  expect_extents(out / "k22" / "k1.dxf", 3.0, 3.0);
  expect_extents(out / "k22" / "k2.dxf", 2.0, 2.0);
  EXPECT_TRUE(toolbar_ready());

  // A worker that fails before its first row still gives the toolbar back.
  rec->clear();
  const fs::path temp = movra::platform::state_folder() / "temp_batch_zip";
  fs::remove_all(temp);
  // With a plain file at this path no folder can be created below it, so the worker fails while
  // setting up, before any row is converted.
  spit(temp, "a file where the folder should be");
  run(g->ui->widgets().btn_zip, "\U0001F4E6 ZIP EXPORT", "btn_zip");
  EXPECT_EQ(events_starting("error:Zip Error|").size(), 1u);
  EXPECT_TRUE(toolbar_ready());
  EXPECT_EQ(g->ui->widgets().lbl_status.cget("text"), "Ready");
  // Removed so that later runs can create their temp folder again.
  fs::remove(temp);
}

TEST_F(ConvertWindow, ConvertSelectedStopsAtRefusal) {
  movra::service::KeyUpdate u;
  // One conversion is allowed: s1 uses it, s2 is refused and s3 is never sent, which gives two
  // requests and one drawing.
  u.daily_limit = 1;
  u.tokens = 0;
  g->service->store().upsert_key(key, u);
  std::vector<std::string> rows;
  for (const char* n : {"s1.png", "s2.png", "s3.png"}) rows.push_back(png(n, 30, 30, 254.0).string());
  set_queue(rows);
  select({0, 1, 2});
  const size_t before = convert_log().size();
  run(g->ui->widgets().btn_conv_sel, "\u25B6 CONVERT SELECTED", "btn_conv_sel");
  EXPECT_EQ(convert_log().size(), before + 2);
  expect_extents(out / "s1.dxf", 3.0, 3.0);
  EXPECT_FALSE(fs::exists(out / "s2.dxf"));
  const std::string message =
      "You have exhausted your daily limit and you have no emergency tokens for this conversion.\n\nYour Token "
      "Balance: 0\nMinimum Tokens Needed: 1\n\nPlease recharge your account via our Telegram Bot or wait for the "
      "daily limit to reset tomorrow.";
  EXPECT_EQ(events_starting("error:"), (std::vector<std::string>{"error:Action Required|" + message}));
  // The refusal is printed with its "STOP_CRITICAL:" mark, while the popup shows the same text
  // without it.
  EXPECT_EQ(rec->printed(), (std::vector<std::string>{"\u2705 s1.dxf", "\u274C STOP_CRITICAL:" + message}));
  EXPECT_EQ(events_starting("btn_conv_sel="),
            (std::vector<std::string>{"btn_conv_sel=Starting...", "btn_conv_sel=Converted: 1/3",
                                      "btn_conv_sel=\u25B6 CONVERT SELECTED"}));
  ASSERT_EQ(events_starting("summary:").size(), 1u);
  EXPECT_EQ(time_free(events_starting("summary:")[0]),
            "summary:Task Complete|Success: 1 files\nFailed: 1\nTime Taken: ");
  EXPECT_TRUE(toolbar_ready());
}

TEST_F(ConvertWindow, QueueChangesDuringARunDoNotMixRows) {
  fs::path a = png("m1.png", 40, 40, 254.0), b = png("m2.png", 60, 20, 254.0), c = png("m3.png", 20, 60, 254.0);
  set_queue({a.string(), b.string(), c.string()});
  get_file_state(b.string())->update([](FileViewFields& f) { f.reduction = 20; });
  const size_t before = convert_log().size();
  // Clicked directly rather than through run, which would return after the end and leave no time
  // to change the queue in between.
  ASSERT_TRUE(g->ui->widgets().btn_conv_all.invoke());
  // While the worker runs: the queue loses its first rows and the second row's reduction changes.
  set_queue({c.string()});
  get_file_state(b.string())->update([](FileViewFields& f) { f.reduction = 90; });
  ASSERT_TRUE(pump_until([] { return has_event("btn_conv_all=\u25B6 CONVERT ALL"); }, 60000));
  g->app->process_events_for(150);
  auto log = convert_log();
  // Three requests although the queue now has a single row: the run keeps to the rows it took at
  // the click.
  ASSERT_EQ(log.size(), before + 3);
  EXPECT_EQ(log[before]["form"][2]["filename"], "m1.png");
  EXPECT_EQ(log[before + 1]["form"][2]["filename"], "m2.png");
  EXPECT_EQ(log[before + 1]["form"][0]["size"], 2);  // "20", as at the start
  EXPECT_EQ(log[before + 2]["form"][2]["filename"], "m3.png");
  expect_extents(out / "m1.dxf", 4.0, 4.0);
  expect_extents(out / "m3.dxf", 2.0, 6.0);
  EXPECT_EQ(time_free(events_starting("summary:").at(0)),
            "summary:Speed Report|Success: 3 files\nFailed: 0\nTime Taken: ");
}

size_t convert_requests(CaptureServer& cap) {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& r : cap.requests()) n += r.path == "/api/convert";  // the price loader asks for previews too
  return n;
}

// Replies the service never gives: an empty 200, a 401, a 429 with only a detail, a 429 that is not JSON.
TEST_F(ConvertWindow, ServiceRepliesTheRunsTellApart) {
  CaptureServer cap;
  set_service_origin(cap.origin());
  cap.reply([](const Captured& c, httplib::Response& res) {
    const Part* f = c.part("file");
    // A request without a file name gives an empty string, matches none of the prefixes and gets
    // the default reply.
    const std::string name = f && f->filename ? *f->filename : "";
    // The default is a 200 with a tiny DXF body. The checks below overwrite it according to how
    // the file name begins, so the row names decide which row fails and how.
    res.status = 200;
    res.set_content("0\nSECTION\n0\nEOF\n", "application/dxf");
    if (name.rfind("empty", 0) == 0) res.set_content("", "application/dxf");
    if (name.rfind("unauth", 0) == 0) res.status = 401;
    if (name.rfind("detail", 0) == 0) {
      res.status = 429;
      res.set_content(R"({"detail": "Daily limit reached"})", "application/json");
    }
    if (name.rfind("html", 0) == 0) {
      res.status = 429;
      res.set_content("<html>busy</html>", "text/html");
    }
  });
  std::vector<std::string> rows;
  // The empty reply and the 401 fail their own row and the run goes on to fine.png. The 429 stops
  // it, so after.png is not sent and four requests are counted.
  for (const char* n : {"empty.png", "unauth.png", "fine.png", "detail.png", "after.png"})
    rows.push_back(png(n, 10, 10, 254.0).string());
  set_queue(rows);
  select({0, 1, 2, 3, 4});
  run(g->ui->widgets().btn_conv_sel, "\u25B6 CONVERT SELECTED", "btn_conv_sel");
  EXPECT_FALSE(fs::exists(out / "empty.dxf"));  // an empty 200 is no drawing and no success
  EXPECT_TRUE(fs::exists(out / "fine.dxf"));
  EXPECT_EQ(rec->printed(), (std::vector<std::string>{"\u274C Empty reply from the service", "\u274C Server Error 401",
                                                      "\u2705 fine.dxf", "\u274C STOP_CRITICAL:Daily limit reached"}));
  EXPECT_EQ(events_starting("error:"), (std::vector<std::string>{"error:Action Required|Daily limit reached"}));
  EXPECT_EQ(convert_requests(cap), 4u);

  // ZIP Export: the empty reply is one failed row, a refusal that is not JSON shows "Limit Reached".
  rec->clear();
  // Forgets the first run's requests so the next count starts at zero; the reply set above stays
  // in force.
  cap.clear();
  std::vector<std::string> zrows;
  for (const char* n : {"empty.png", "zfine.png", "html.png", "zafter.png"})
    zrows.push_back(png(n, 10, 10, 254.0).string());
  set_queue(zrows);
  run(g->ui->widgets().btn_zip, "\U0001F4E6 ZIP EXPORT", "btn_zip");
  // The refused row shows its popup and prints no "Zip fail" line, so the empty reply accounts for
  // the only line.
  EXPECT_EQ(rec->printed(), (std::vector<std::string>{"Zip fail: Empty reply from the service"}));
  EXPECT_EQ(events_starting("error:"), (std::vector<std::string>{"error:Action Required|Limit Reached"}));
  EXPECT_EQ(convert_requests(cap), 3u);
  // The last row names the archive even though it was never sent, and the 4 counts all rows of the
  // queue.
  auto members = read_zip(out / "zafter4.zip");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "zfine.dxf");
  set_service_origin(g->service->origin());
}

TEST_F(ConvertWindow, RowsWithoutAPictureOfTheirOwnAreNeverUploaded) {
  // A damaged PNG and an SVG without its preview side file show the blank raster; the blank is no picture
  // to price or trace, so the whole-queue loader never sends it.
  const fs::path broken = work / "broken.png";
  // Begins with the eight signature bytes of a PNG and goes on as plain text, so it looks right by
  // its start and name but cannot be decoded.
  spit(broken, std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture");
  const fs::path lonely = work / "lonely.svg";
  spit(lonely,
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="10mm" height="10mm"><rect width="5" height="5"/></svg>)");
  ASSERT_TRUE(pump_until([] { return !queue_quote_loader_active(); }, 60000));  // an earlier row's fetch
  // Counted after the loader has gone idle; a fetch still under way for another row would be added
  // to the log later and spoil the comparison.
  const size_t previews_before = read_request_log(g->service->request_log_path(), "/api/preview").size();
  set_queue({lonely.string(), broken.string()});
  select({0});
  // Waits until something is shown for the first row, so the program has really dealt with it
  // before the selection moves on.
  ASSERT_TRUE(pump_until([] { return g->ui->state().current_cv_image != nullptr; }, 60000));
  select({1});
  // Nothing signals that a request was not sent, so the loader simply gets three seconds in which
  // it could have sent one.
  g->app->process_events_for(3000);
  // The blank is for display: asking for a working raster, by path or for the current row, must
  // give nothing, or it could be taken for a picture to upload.
  EXPECT_FALSE(working_raster_copy(broken.string()));
  EXPECT_FALSE(current_working_raster_copy());
  EXPECT_EQ(read_request_log(g->service->request_log_path(), "/api/preview").size(), previews_before);
}
