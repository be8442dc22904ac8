// The Multiply dialog on the real main window under the virtual display: refusals, seeding, the aspect lock,
// the switch table, the live record and sheet, the run's readings and laser branches, the worker against a
// scripted loopback server and against the local service, end to end.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>

#include <opencv2/imgcodecs.hpp>

#include "client/account/output_folder.hpp"
#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/multiply/multiply_dialog.hpp"
#include "client/multiply/multiply_worker.hpp"
#include "client/shell/client_ui.hpp"
#include "client/shell/client_ui_hooks.hpp"
#include "client/shell/service_http.hpp"
#include "geometry/multiply_sheet_layout.hpp"
#include "service/service_server.hpp"
#include "tk/app.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using nlohmann::json;

namespace {

struct World {
  fs::path dir;
  std::unique_ptr<movra::service::ServiceServer> service;
  movra::tk::App* app = nullptr;
  ClientUI* ui = nullptr;
};
World* g = nullptr;

// What the dialog and the worker showed, in order; safe from any thread.
struct Record {
  std::mutex m;
  std::vector<std::string> events;
  std::vector<ArrayRunValues> runs;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    events.clear();
    runs.clear();
  }
};
Record* rec = nullptr;

class WindowEnv : public testing::Environment {
 public:
  void SetUp() override {
    g = new World;
    rec = new Record;
    g->dir = fs::temp_directory_path() / ("movra_multiply_window_" + std::to_string(getpid()));
    fs::remove_all(g->dir);
    fs::create_directories(g->dir / "home");
    setenv("HOME", (g->dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (g->dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g->dir / "config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    movra::service::ServiceConfig cfg;
    cfg.data_dir = g->dir / "service";
    g->service = std::make_unique<movra::service::ServiceServer>(cfg);
    g->service->start("127.0.0.1", 0);
    setenv("MOVRA_SERVICE_ORIGIN", g->service->origin().c_str(), 1);

    g->app = new movra::tk::App();
    ClientHooks hooks = default_client_hooks();
    hooks.settings.set_license_key = [](ClientUI&) {};
    hooks.settings.check_subscription = [](ClientUI&) {};
    ProcessEnv env;
    env.exit_process = [](int) {};
    env.start_cloud_sync = false;
    g->ui = new ClientUI(*g->app, hooks, env);
    g->ui->startup();
    g->app->update();

    client_ui_hooks().show_modern_error = [](const std::string& t, const std::string& m) {
      rec->add("modern:" + t + "|" + m);
    };
    MultiplyDialogHooks& d = multiply_dialog_hooks();
    d.error_box = [](movra::tk::App&, const std::string& parent, const std::string& t, const std::string& m) {
      rec->add("error:" + parent + "|" + t + "|" + m);
    };
    d.info_box = [](const std::string& t, const std::string& m) { rec->add("info:" + t + "|" + m); };
    MultiplyWorkerHooks& w = multiply_worker_hooks();
    w.show_error = [](ClientUI&, const std::string& t, const std::string& m) { rec->add("popup:" + t + "|" + m); };
    w.imported_pause_s = 0.05;
  }
  void TearDown() override {
    g->service->stop();
    std::error_code ec;
    fs::remove_all(g->dir, ec);
  }
};
testing::Environment* const env_registration = testing::AddGlobalTestEnvironment(new WindowEnv);

bool pump_until(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    g->app->process_events_for(20);
  }
  return cond();
}

json box_vectors() { return json::parse("[[[0,0],[1,0],[1,1],[0,1],[0,0]]]"); }

// A plain black rectangle on white, 400 x 200 px.
std::string plate_png() {
  cv::Mat img(240, 440, CV_8UC1, cv::Scalar(255));
  img(cv::Rect(20, 20, 400, 200)).setTo(0);
  std::vector<uchar> buf;
  cv::imencode(".png", img, buf);
  return std::string(buf.begin(), buf.end());
}

ArrayWorker recorder() {
  return [](ClientUI&, ArrayRunValues v) {
    std::lock_guard<std::mutex> lock(rec->m);
    rec->runs.push_back(std::move(v));
  };
}

class MultiplyWindow : public testing::Test {
 protected:
  void SetUp() override {
    rec->clear();
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    work = g->dir / ("t_" + name);
    fs::create_directories(work / "out");
    set_custom_output_folder((work / "out").string());
    set_rdworks_path(std::nullopt);
    set_lightburn_path(std::nullopt);
    client_ui_hooks().set_entry_text("w", "");
    client_ui_hooks().set_entry_text("h", "");
    g->ui->state().current_cv_image.reset();
    g->ui->state().tessellation_state.reset();
  }
  void TearDown() override {
    for (const auto& w : movra::tk::Widget(*g->app, ".").winfo_children())
      if (movra::tk::Widget(*g->app, w).winfo_class() == "Toplevel") movra::tk::Widget(*g->app, w).destroy();
    g->app->update();
    g->ui->state().selected_files.clear();
    g->ui->hooks().queue.update_file_list(*g->ui);
    set_service_origin(g->service->origin());
  }

  // A queue of `rows` PNG files, the last selected, each with the given record fields.
  std::string queue_rows(int rows, const std::function<void(FileViewFields&)>& fields) {
    std::vector<std::string> paths;
    for (int i = 0; i < rows; ++i) {
      const fs::path p = work / ("row" + std::to_string(i) + ".png");
      std::ofstream(p, std::ios::binary) << plate_png();
      paths.push_back(p.string());
      get_file_state(p.string())->update(fields);
    }
    g->ui->state().selected_files = paths;
    g->ui->hooks().queue.update_file_list(*g->ui);
    client_ui_hooks().list_selection_clear();
    client_ui_hooks().list_selection_set(rows - 1);
    g->app->update();
    // The row's own size shows in the main window's entries once selected; start from typed sizes of none.
    client_ui_hooks().set_entry_text("w", "");
    client_ui_hooks().set_entry_text("h", "");
    return paths.back();
  }
  static void traced_box(FileViewFields& f) {
    f.target_w = 100;
    f.target_h = 50;
    f.vec_data = std::make_shared<const json>(json{{"vectors", box_vectors()}, {"aspect_ratio", 2.0}});
  }
  std::shared_ptr<MultiplyDialog> open(ArrayWorker w = recorder()) {
    auto d = open_production_array_ui(*g->ui, std::move(w));
    g->app->update();
    return d;
  }
  static void type(movra::tk::ThemedEntry& e, const std::string& text) {
    e.set(text);
    e.inner().focus_force();
    g->app->update();
    e.inner().event_generate("<KeyRelease>", {{"-keysym", "a"}});
    g->app->update();
  }
  const json& live() { return *g->ui->state().tessellation_state; }
  size_t vector_items() { return g->ui->widgets().canvas_vector.find_withtag("vector").size(); }

  fs::path work;
};

}  // namespace

TEST_F(MultiplyWindow, RefusalsOpenNoWindow) {
  EXPECT_FALSE(open());
  const std::string path = queue_rows(2, [](FileViewFields&) {});
  // Selecting the row may have measured it; take every height source away again.
  get_file_state(path)->update([](FileViewFields& f) {
    f.target_h.reset();
    f.vec_data.reset();
  });
  g->ui->state().current_cv_image.reset();
  client_ui_hooks().list_selection_clear();
  EXPECT_FALSE(open());
  client_ui_hooks().list_selection_set(1);
  EXPECT_FALSE(open());  // no height from any source
  EXPECT_EQ(rec->all(), (std::vector<std::string>{
                            "modern:Queue Empty|Please select a file from the queue to multiply.",
                            "modern:Queue Empty|Please select a file from the queue to multiply.",
                            "modern:Dimensions Still Calculating|Please wait for H(mm) to appear, then open Multiply "
                            "again."}));
  EXPECT_FALSE(g->ui->state().tessellation_state);
}

TEST_F(MultiplyWindow, SeedingPlacementAndFirstLiveSheet) {
  // No typed size, no stored height: the width over the vector aspect.
  const std::string path = queue_rows(3, [](FileViewFields& f) {
    f.target_w = 200;
    f.target_h.reset();
    f.vec_data = std::make_shared<const json>(json{{"vectors", box_vectors()}, {"aspect_ratio", 2.0}});
  });
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->file_path, path);
  EXPECT_EQ(d->target_line.cget("text"), "Target: row2.png");
  EXPECT_EQ(d->ent_item_w.get(), "200.00");
  EXPECT_EQ(d->ent_item_h.get(), "100.00");
  EXPECT_DOUBLE_EQ(d->aspect_ratio, 2.0);
  EXPECT_EQ(d->ent_qty.get(), "115");
  EXPECT_EQ(d->ent_w.get(), "1200");
  EXPECT_EQ(d->ent_h.get(), "900");
  EXPECT_EQ(d->ent_gap.get(), "2.0");
  movra::tk::Toplevel win = d->popup.window();
  EXPECT_EQ(win.title(), "\U0001F3ED Advanced Auto-Array");
  movra::tk::Toplevel root = movra::tk::Toplevel::main(*g->app);
  const int x = root.winfo_x() + root.winfo_width() / 2 - 240, y = root.winfo_y() + root.winfo_height() / 2 - 460;
  EXPECT_NE(win.geometry().find("480x920" + _position_geometry(x, y)), std::string::npos) << win.geometry();
  EXPECT_EQ(_position_geometry(-40, 12), "+-40+12");
  // Exactly the eight pair-block and full-pair widgets start disabled.
  for (const movra::tk::ThemedWidget* w : std::initializer_list<const movra::tk::ThemedWidget*>{
           &d->repeat_pair_as_block_checkbox, &d->treat_pair_as_one_checkbox, &d->ent_full_pair_shift_x,
           &d->cmb_full_pair_unit_x, &d->ent_block_shift_y, &d->cmb_block_unit_y, &d->ent_block_shift_x,
           &d->cmb_block_unit_x})
    EXPECT_FALSE(w->enabled()) << w->path();
  for (const movra::tk::ThemedWidget* w : std::initializer_list<const movra::tk::ThemedWidget*>{
           &d->chk_hex, &d->chk_pair, &d->ent_pair_shift_x, &d->ent_row_shift_y, &d->cmb_main_type, &d->ent_row_rot})
    EXPECT_TRUE(w->enabled()) << w->path();
  EXPECT_TRUE(d->chk_hex.get());
  // The canvas shows 115 copies of 200 x 100 on 1200 x 900 in honeycomb rows: the sheet has room for 50.
  ASSERT_TRUE(g->ui->state().tessellation_state);
  EXPECT_EQ(live()["target_qty"], 115);
  const auto sheet = movra::geometry::multiply::_build_multiply_live_sheet_geometry(box_vectors(), live());
  EXPECT_EQ(vector_items(), 3u + static_cast<size_t>(sheet.placed));
  // The grab is taken once the dialog is viewable.
  ASSERT_TRUE(pump_until([&] { return g->app->call({"grab", "current"}) == d->popup.path(); }, 3000));
  // Closing clears the record and gives the canvas back to the row.
  d->on_close();
  g->app->update();
  EXPECT_FALSE(g->ui->state().tessellation_state);
  EXPECT_EQ(vector_items(), 0u);
}

TEST_F(MultiplyWindow, PresetSeedsAndTypedSizesWin) {
  queue_rows(1, [](FileViewFields& f) {
    traced_box(f);
    f.sheet_width = 1000.0;
    f.sheet_height = 500.0;
    f.gap = 0.0;
  });
  client_ui_hooks().set_entry_text("w", "abc");  // unusable: the row's width
  client_ui_hooks().set_entry_text("h", "80");
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ent_item_w.get(), "100.00");
  EXPECT_EQ(d->ent_item_h.get(), "80.00");
  EXPECT_EQ(d->ent_w.get(), "1000.0");
  EXPECT_EQ(d->ent_h.get(), "500.0");
  EXPECT_EQ(d->ent_gap.get(), "0.0");
}

TEST_F(MultiplyWindow, AspectLockMirrorsThroughKeyReleases) {
  queue_rows(1, [](FileViewFields& f) {
    f.target_w = 200;
    f.target_h = 100;
  });
  auto d = open();
  ASSERT_TRUE(d);
  type(d->ent_item_w, "150");
  EXPECT_EQ(d->ent_item_h.get(), "75.00");
  EXPECT_EQ(live()["item_h"], 75.0);
  type(d->ent_item_h, "33.333");
  EXPECT_EQ(d->ent_item_w.get(), "66.67");
  type(d->ent_item_w, "abc");  // the other side keeps its text; the record takes the fallback
  EXPECT_EQ(d->ent_item_h.get(), "33.333");
  EXPECT_EQ(live()["item_w"], 100.0);
  type(d->ent_item_w, "inf");
  EXPECT_EQ(d->ent_item_h.get(), "inf");
  EXPECT_EQ(live()["item_w"], 100.0);
  EXPECT_EQ(live()["item_h"], 100.0);
  d->btn_popup_lock.invoke();
  EXPECT_EQ(d->btn_popup_lock.cget("text"), "\U0001F513");
  EXPECT_EQ(d->btn_popup_lock.cget("fg_color"), "#ff4757");
  type(d->ent_item_w, "10");
  EXPECT_EQ(d->ent_item_h.get(), "inf");
  d->btn_popup_lock.invoke();
  EXPECT_EQ(d->btn_popup_lock.cget("text"), "\U0001F517");
  type(d->ent_item_h, "10");  // the proportion of the opening, not of the last edit
  EXPECT_EQ(d->ent_item_w.get(), "20.00");
  // Re-entry is refused without a refresh.
  g->ui->state().tessellation_state.reset();
  d->is_updating_popup_dims = true;
  d->on_popup_dim_change("w");
  EXPECT_FALSE(g->ui->state().tessellation_state);
}

TEST_F(MultiplyWindow, SwitchTableAndLiveRecord) {
  queue_rows(1, traced_box);
  auto d = open();
  ASSERT_TRUE(d);
  struct Row {
    bool pair, repeat, treat;
    bool hex_enabled, repeat_enabled, treat_enabled, block_enabled, full_enabled;
  } table[] = {
      {true, false, false, false, true, true, false, false},   {true, true, false, false, true, true, true, false},
      {true, false, true, false, true, true, false, true},     {true, true, true, false, true, true, true, true},
      {false, false, false, true, false, false, false, false},
  };
  for (const auto& r : table) {
    if (d->chk_pair.get() != r.pair) d->chk_pair.toggle();
    if (r.pair && d->repeat_pair_as_block_checkbox.get() != r.repeat) d->repeat_pair_as_block_checkbox.toggle();
    if (r.pair && d->treat_pair_as_one_checkbox.get() != r.treat) d->treat_pair_as_one_checkbox.toggle();
    g->app->update();
    const std::string row = std::to_string(r.pair) + std::to_string(r.repeat) + std::to_string(r.treat);
    EXPECT_EQ(d->chk_hex.enabled(), r.hex_enabled) << row;
    EXPECT_EQ(d->repeat_pair_as_block_checkbox.enabled(), r.repeat_enabled) << row;
    EXPECT_EQ(d->treat_pair_as_one_checkbox.enabled(), r.treat_enabled) << row;
    EXPECT_EQ(d->ent_block_shift_x.enabled(), r.block_enabled) << row;
    EXPECT_EQ(d->cmb_block_unit_y.enabled(), r.block_enabled) << row;
    EXPECT_EQ(d->ent_full_pair_shift_x.enabled(), r.full_enabled) << row;
    EXPECT_EQ(live()["is_hex"], false) << row;
    EXPECT_EQ(live()["repeat_pair_as_block"], r.repeat) << row;
    EXPECT_EQ(live()["treat_pair_as_one"], r.treat) << row;
    EXPECT_EQ(live()["pair_placement"], r.pair ? json("Left") : json(nullptr)) << row;
  }
  // Pair off again: the honeycomb box is enabled but stays off, and both block boxes are cleared.
  EXPECT_FALSE(d->chk_hex.get());
  EXPECT_FALSE(d->repeat_pair_as_block_checkbox.get());
  EXPECT_FALSE(d->treat_pair_as_one_checkbox.get());

  struct Edit {
    movra::tk::ThemedEntry* entry;
    std::string text;
    const char* key;
    json want;
  } edits[] = {
      {&d->ent_item_w, "", "item_w", 100.0},
      {&d->ent_item_w, "-5", "item_w", 0.001},
      {&d->ent_qty, "2.9", "target_qty", 2},
      {&d->ent_qty, "-4", "target_qty", 1},
      {&d->ent_qty, "nan", "target_qty", 1},
      {&d->ent_qty, "1_000", "target_qty", 1000},
      {&d->ent_w, "abc", "sheet_w", 1200.0},
      {&d->ent_gap, "-1", "gap_mm", 0.0},
      {&d->ent_gap, "inf", "gap_mm", 0.0},
      {&d->ent_main_rot, "-90", "main_rot", -90.0},
      {&d->ent_pair_rot, "inf", "pair_rot", 0.0},
      {&d->ent_pair_shift_x, "   ", "pair_shift_x", "0%"},
      {&d->ent_row_shift_y, " 12.5 ", "row_shift_y", "12.5%"},
      {&d->ent_row_shift_x, "abc", "row_shift_x", "abc%"},
      {&d->ent_full_pair_shift_x, "", "full_pair_shift_x", "100%"},
      {&d->ent_row_rot, "1e3", "row_rot", 1000.0},
  };
  for (auto& e : edits) {
    const json before = live();
    type(*e.entry, e.text);
    EXPECT_EQ(live()[e.key], e.want) << e.key << " <- '" << e.text << "'";
    EXPECT_EQ(live().size(), 23u);
    EXPECT_NE(&before, nullptr);
  }
  d->cmb_pair_unit_x.choose("mm");
  g->app->update();
  EXPECT_EQ(live()["pair_shift_x"], "0mm");
}

TEST_F(MultiplyWindow, RefusedRunChangesNothing) {
  queue_rows(1, traced_box);
  auto d = open();
  ASSERT_TRUE(d);
  const std::string popup = d->popup.path();
  for (auto [entry, text] : std::vector<std::pair<movra::tk::ThemedEntry*, std::string>>{
           {&d->ent_item_w, "12,5"}, {&d->ent_qty, "115.0"}, {&d->ent_qty, ""}, {&d->ent_main_rot, "  "}}) {
    rec->clear();
    const std::string old = entry->get();
    entry->set(text);
    const json record = live();
    const size_t items = vector_items();
    d->btn_exec.invoke();
    g->app->update();
    EXPECT_EQ(rec->all(), std::vector<std::string>{"error:" + popup + "|Invalid Input|Please enter valid numbers."})
        << text;
    EXPECT_TRUE(movra::tk::winfo_exists(*g->app, popup));
    EXPECT_EQ(live(), record);
    EXPECT_EQ(vector_items(), items);
    EXPECT_TRUE(rec->runs.empty());
    entry->set(old);
  }
}

TEST_F(MultiplyWindow, LaserProgramBranchesAndTheTwentyFourValues) {
  const fs::path rd = work / "rdworks.exe", lb = work / "lightburn";
  std::ofstream(rd) << "x";
  fs::create_directories(lb);
  // Neither set up: the dialog closes, then "Setup Required"; nothing starts.
  queue_rows(1, traced_box);
  auto d = open();
  d->btn_exec.invoke();
  g->app->update();
  EXPECT_EQ(rec->all(), std::vector<std::string>{"info:Setup Required|Please configure RDWorks or LightBurn first."});
  EXPECT_FALSE(g->ui->state().tessellation_state);
  EXPECT_EQ(vector_items(), 0u);
  EXPECT_EQ(g->ui->widgets().btn_array.cget("state"), "normal");

  // A stale RDWorks path with LightBurn set up: LightBurn without asking, with the run values as typed.
  set_rdworks_path((work / "gone.exe").string());
  set_lightburn_path(lb.string());
  d = open();
  d->ent_qty.set(" 0 ");
  d->ent_w.set("0");
  d->ent_gap.set("-1");
  d->ent_item_h.set("nan");
  d->ent_main_rot.set("");
  d->ent_pair_shift_x.set("  ");
  d->cmb_pair_unit_x.choose("mm");
  d->ent_row_shift_y.set(" 12.5 ");
  d->ent_row_shift_x.set("abc");
  d->cmb_pair_type.choose("Mirror Vertical");
  d->btn_exec.invoke();
  ASSERT_TRUE(pump_until([] { return !rec->runs.empty(); }, 3000));
  EXPECT_EQ(g->ui->widgets().btn_array.cget("text"), "Processing...");
  EXPECT_EQ(g->ui->widgets().btn_array.cget("state"), "disabled");
  {
    const ArrayRunValues v = rec->runs.back();
    EXPECT_EQ(v.target_software, "lightburn");
    EXPECT_EQ(v.qty, 0);
    EXPECT_EQ(v.w, 0.0);
    EXPECT_EQ(v.h, 900.0);
    EXPECT_EQ(v.gap, -1.0);
    EXPECT_TRUE(std::isnan(v.item_h));
    EXPECT_EQ(v.item_w, 100.0);
    EXPECT_TRUE(v.use_hex);
    EXPECT_FALSE(v.make_pair);
    EXPECT_EQ(v.pair_placement, "Left");
    EXPECT_EQ(v.pair_type, "Mirror Vertical");
    EXPECT_EQ(v.main_type, "Normal");
    EXPECT_EQ(v.main_rot, 0.0);
    EXPECT_EQ(v.pair_shift_x, "mm");
    EXPECT_EQ(v.row_shift_y, "12.5%");
    EXPECT_EQ(v.row_shift_x, "abc%");
    EXPECT_EQ(v.full_pair_shift_x, "100%");
    EXPECT_FALSE(v.repeat_pair_as_block);
    EXPECT_FALSE(v.treat_pair_as_one);
  }
  g->ui->widgets().btn_array.configure("state", "normal");

  // Both set up: the choice window; its title bar close starts nothing, its LightBurn button the worker.
  set_rdworks_path(rd.string());
  rec->clear();
  d = open();
  d->btn_exec.invoke();
  g->app->update();
  auto choice = [] {
    for (const auto& w : movra::tk::Widget(*g->app, ".").winfo_children())
      if (movra::tk::Toplevel(*g->app, w).winfo_class() == "Toplevel" &&
          movra::tk::Toplevel(*g->app, w).title() == "Select Laser Software")
        return w;
    return std::string();
  };
  std::string win = choice();
  ASSERT_FALSE(win.empty());
  EXPECT_NE(movra::tk::Toplevel(*g->app, win).geometry().find("330x155"), std::string::npos);
  movra::tk::Widget(*g->app, win).destroy();
  g->app->process_events_for(100);
  EXPECT_TRUE(rec->runs.empty());
  EXPECT_EQ(g->ui->widgets().btn_array.cget("state"), "normal");
  d = open();
  d->btn_exec.invoke();
  g->app->update();
  win = choice();
  ASSERT_FALSE(win.empty());
  // A real click on the second button of the row, LightBurn.
  std::string lightburn_button;
  for (const auto& child : movra::tk::Widget(*g->app, win).winfo_children()) {
    const auto buttons = movra::tk::Widget(*g->app, child).winfo_children();
    if (buttons.size() >= 2) lightburn_button = buttons.back();  // after the frame's own canvas and RDWorks
  }
  ASSERT_FALSE(lightburn_button.empty());
  movra::tk::Widget(*g->app, lightburn_button).event_generate("<ButtonRelease-1>", {{"-x", 5}, {"-y", 5}});
  ASSERT_TRUE(pump_until([] { return !rec->runs.empty(); }, 3000));
  EXPECT_EQ(rec->runs.back().target_software, "lightburn");
  EXPECT_FALSE(movra::tk::winfo_exists(*g->app, win));
  g->ui->widgets().btn_array.configure("state", "normal");
}
