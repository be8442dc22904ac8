#include <opencv2/imgproc.hpp>
#include <thread>

#include "client/window/dimension_entries.hpp"
#include "client/account/material_preset_display.hpp"
#include "client/filestate/row_aspect.hpp"
#include "client_test_env.hpp"

using namespace movra::client;
using movra_test::ClientEnvTest;
using json = nlohmann::json;

namespace {
VecDataPtr vec(json j) { return std::make_shared<const json>(std::move(j)); }
}  // namespace

// ---- records ---------------------------------------------------------------------------------------------------

class FileStateTest : public ClientEnvTest {};

TEST_F(FileStateTest, FirstLookupMakesDefaultsOnePerExactText) {
  EXPECT_FALSE(has_file_state("/q/a.png"));
  FileViewStatePtr a = get_file_state("/q/a.png");
  FileViewFields f = a->snapshot();
  EXPECT_EQ(f.reduction, 0);
  EXPECT_EQ(f.target_w, 200.0);
  EXPECT_FALSE(f.target_h);
  EXPECT_EQ(f.target_qty, 1);
  EXPECT_TRUE(f.lock_aspect);
  EXPECT_EQ(f.last_dim_axis, "w");
  EXPECT_EQ(f.speed, 6.0);
  EXPECT_EQ(f.buffer, 15.0);
  EXPECT_EQ(f.rate, 5.0);
  EXPECT_EQ(f._queue_preview_family, "/q/a.png");
  EXPECT_FALSE(f.source_physical_w_mm);
  EXPECT_FALSE(f._queue_quote_cache_value);
  a->update([](FileViewFields& w) { w.target_w = 50; });
  EXPECT_EQ(get_file_state("/q/a.png").get(), a.get());
  EXPECT_EQ(get_file_state("/q/a.png")->snapshot().target_w, 50);
  EXPECT_NE(get_file_state("\\q\\a.png").get(), a.get());  // another text, another record
}

TEST_F(FileStateTest, DuplicateCopiesValuesAndSharesVectors) {
  FileViewStatePtr src = get_file_state("/q/src.png");
  VecDataPtr v = vec({{"vectors", {{{0, 0}, {1, 1}}}}, {"aspect_ratio", 2.0}});
  src->update([&](FileViewFields& f) {
    f.vec_data = v;
    f.preset_name = "birch";
    f.target_w = 120;
  });
  FileViewStatePtr dup = store_file_state("/q/dup.png", src->snapshot());
  EXPECT_EQ(dup->snapshot().vec_data.get(), v.get());
  EXPECT_EQ(dup->snapshot()._queue_preview_family, "/q/src.png");
  dup->update([](FileViewFields& f) { f.target_w = 10; });
  EXPECT_EQ(src->snapshot().target_w, 120);
}

TEST_F(FileStateTest, ConcurrentFirstLookupsGiveOneRecord) {
  std::vector<FileViewState*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[static_cast<size_t>(i)] = get_file_state("/race").get(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// ---- aspect --------------------------------------------------------------------------------------------------

TEST(RowAspect, EstimateOfRectangleOnPageAndInverted) {
  cv::Mat page(1000, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(page, cv::Rect(300, 450, 400, 100), cv::Scalar(0, 0, 0), cv::FILLED);
  auto a = estimate_traced_geometry_aspect(page);
  ASSERT_TRUE(a);
  EXPECT_DOUBLE_EQ(*a, 4.0);
  cv::Mat inverted = cv::Scalar(255, 255, 255) - page;
  auto b = estimate_traced_geometry_aspect(inverted);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(*b, 4.0);
  // Wide page, same rectangle: the page's own aspect does not matter.
  cv::Mat wide(600, 1500, CV_8UC1, cv::Scalar(255));
  cv::rectangle(wide, cv::Rect(100, 100, 400, 100), cv::Scalar(0), cv::FILLED);
  EXPECT_DOUBLE_EQ(*estimate_traced_geometry_aspect(wide), 4.0);
  // Alpha is ignored.
  cv::Mat rgba;
  cv::cvtColor(page, rgba, cv::COLOR_RGB2RGBA);
  EXPECT_DOUBLE_EQ(*estimate_traced_geometry_aspect(rgba), 4.0);
}

TEST(RowAspect, EstimateRefusals) {
  EXPECT_FALSE(estimate_traced_geometry_aspect(cv::Mat()));
  EXPECT_FALSE(estimate_traced_geometry_aspect(cv::Mat(2, 2, CV_8UC1, cv::Scalar(0))));
  EXPECT_FALSE(estimate_traced_geometry_aspect(cv::Mat(50, 50, CV_8UC2, cv::Scalar(0, 0))));
  EXPECT_FALSE(estimate_traced_geometry_aspect(cv::Mat(50, 50, CV_8UC1, cv::Scalar(255))));
  EXPECT_FALSE(estimate_traced_geometry_aspect(cv::Mat(50, 50, CV_8UC1, cv::Scalar(0))));
  // 50 times wider than high: refused; 49 times: accepted.
  cv::Mat strip(200, 2000, CV_8UC1, cv::Scalar(255));
  cv::rectangle(strip, cv::Rect(100, 100, 1000, 20), cv::Scalar(0), cv::FILLED);
  EXPECT_FALSE(estimate_traced_geometry_aspect(strip));
  strip.setTo(255);
  cv::rectangle(strip, cv::Rect(100, 100, 980, 20), cv::Scalar(0), cv::FILLED);
  EXPECT_DOUBLE_EQ(*estimate_traced_geometry_aspect(strip), 49.0);
  // A speck below the minimum area does not widen the box.
  cv::Mat page(1000, 1000, CV_8UC1, cv::Scalar(255));
  cv::rectangle(page, cv::Rect(300, 450, 400, 100), cv::Scalar(0), cv::FILLED);
  page.at<uchar>(10, 10) = 0;
  EXPECT_DOUBLE_EQ(*estimate_traced_geometry_aspect(page), 4.0);
}

TEST(RowAspect, RepairTable) {
  cv::Mat raster(600, 1200, CV_8UC3, cv::Scalar(255, 255, 255));
  // Geometry of aspect 1.25 inside a 2:1 raster.
  cv::rectangle(raster, cv::Rect(400, 100, 500, 400), cv::Scalar(0, 0, 0), cv::FILLED);
  VecDataPtr two = vec({{"vectors", json::array({json::array({{0, 0}, {1, 1}})})}, {"aspect_ratio", 2.0}});
  VecDataPtr r = repair_server_preview_aspect(two, raster);
  ASSERT_NE(r.get(), two.get());
  EXPECT_DOUBLE_EQ((*r)["aspect_ratio"].get<double>(), 1.25);
  EXPECT_EQ((*r)["vectors"], (*two)["vectors"]);
  EXPECT_EQ((*two)["aspect_ratio"], 2.0);  // input untouched

  VecDataPtr other = vec({{"aspect_ratio", 1.6}});
  EXPECT_EQ(repair_server_preview_aspect(other, raster).get(), other.get());
  for (json bad : {json(nullptr), json(0), json(-1), json("x"), json(false)}) {
    VecDataPtr v = vec({{"aspect_ratio", bad}});
    VecDataPtr out = repair_server_preview_aspect(v, raster);
    ASSERT_NE(out.get(), v.get()) << bad.dump();
    EXPECT_DOUBLE_EQ((*out)["aspect_ratio"].get<double>(), 1.25);
  }
  VecDataPtr missing = vec(json::object({{"vectors", json::array()}}));
  EXPECT_DOUBLE_EQ((*repair_server_preview_aspect(missing, raster))["aspect_ratio"].get<double>(), 1.25);
  VecDataPtr text = vec({{"aspect_ratio", "2.0"}});
  EXPECT_NE(repair_server_preview_aspect(text, raster).get(), text.get());  // read as 2.0, replaced
  VecDataPtr list = vec(json::array({1, 2}));
  EXPECT_EQ(repair_server_preview_aspect(list, raster).get(), list.get());
  EXPECT_EQ(repair_server_preview_aspect(two, cv::Mat(600, 1200, CV_8UC3, cv::Scalar(255, 255, 255))).get(),
            two.get());  // no estimate: unchanged
}

TEST(RowAspect, AuthoritativeAspect) {
  FileViewFields f;
  EXPECT_EQ(state_dimension_aspect(f, 0.0), 1.0);
  EXPECT_EQ(state_dimension_aspect(f, 3.0), 3.0);
  f.vec_data = vec({{"aspect_ratio", 2.0}});
  EXPECT_EQ(state_dimension_aspect(f, 0.0), 2.0);
  f.source_physical_aspect = 1.5;
  EXPECT_EQ(state_dimension_aspect(f, 0.0), 1.5);
  f.source_physical_aspect = std::nan("");
  EXPECT_EQ(state_dimension_aspect(f, 0.0), 2.0);
  f.vec_data = vec({{"aspect_ratio", "abc"}});
  EXPECT_EQ(state_dimension_aspect(f, 3.0), 3.0);
}

// ---- dimension entries ------------------------------------------------------------------------------------------

class DimensionTest : public ClientEnvTest {
 protected:
  std::map<std::string, std::string> entries{{"w", "200"}, {"h", ""}, {"q", "1"}, {"s", "6"}, {"b", "15"}, {"r", "5"}};
  std::vector<std::string> files{"/q/0.png", "/q/1.png", "/q/2.png"};
  std::vector<int> selection{2};
  int redraws = 0;
  std::string lock_look;
  void SetUp() override {
    ClientEnvTest::SetUp();
    ClientUiHooks& h = client_ui_hooks();
    h.selected_files = [this] { return files; };
    h.list_curselection = [this] { return selection; };
    h.entry_text = [this](const std::string& a) { return entries[a]; };
    h.set_entry_text = [this](const std::string& a, const std::string& t) { entries[a] = t; };
    h.refresh_vector_canvas = [this] { ++redraws; };
    h.configure_lock_button = [this](const std::string& t, const std::string& f) { lock_look = t + "|" + f; };
  }
  FileViewFields row(int i = 2) { return get_file_state(files[static_cast<size_t>(i)])->snapshot(); }
  void set_row(std::function<void(FileViewFields&)> f, int i = 2) {
    get_file_state(files[static_cast<size_t>(i)])->update(f);
  }
};

TEST_F(DimensionTest, LockedWidthAndHeight) {
  set_row([](FileViewFields& f) { f.vec_data = vec({{"aspect_ratio", 2.0}}); });
  entries["w"] = "100";
  on_dim_change("w");
  EXPECT_EQ(row().target_w, 100.0);
  EXPECT_EQ(row().target_h, 50.0);
  EXPECT_EQ(row().last_dim_axis, "w");
  EXPECT_EQ(entries["h"], "50.00");
  EXPECT_EQ(redraws, 1);
  set_row([](FileViewFields& f) { f.direct_vector = true; });
  on_dim_change("w");
  EXPECT_EQ(entries["h"], "50.000");
  set_row([](FileViewFields& f) { f._photoshop_pull_exact_mm = true; });
  on_dim_change("w");
  EXPECT_EQ(entries["h"], "50");

  set_row([](FileViewFields& f) {
    f.source_physical_aspect = 1.5;
    f.direct_vector = false;
    f._photoshop_pull_exact_mm = false;
  });
  entries["h"] = "40";
  on_dim_change("h");
  EXPECT_EQ(row().target_w, 60.0);
  EXPECT_EQ(row().last_dim_axis, "h");
  EXPECT_EQ(entries["w"], "60.00");
  // Other rows of the selection are untouched.
  EXPECT_EQ(row(0).target_w, 200.0);
}

TEST_F(DimensionTest, UnreadableAndUnlockedCases) {
  set_row([](FileViewFields& f) { f.vec_data = vec({{"aspect_ratio", 2.0}}); });
  entries["w"] = "abc";
  on_dim_change("w");
  EXPECT_EQ(row().target_w, 200.0);
  EXPECT_FALSE(row().target_h);
  EXPECT_EQ(entries["h"], "");
  EXPECT_EQ(redraws, 1);  // redrawn all the same
  entries["w"] = "";
  on_dim_change("w");
  EXPECT_EQ(row().target_w, 200.0);

  toggle_aspect_lock();
  EXPECT_EQ(lock_look, "🔓|#ff4757");
  entries["w"] = "100";
  entries["h"] = "";
  on_dim_change("w");
  EXPECT_EQ(row().target_h, 50.0);
  EXPECT_EQ(entries["h"], "");
  entries["h"] = "abc";
  entries["w"] = "120";
  on_dim_change("w");
  EXPECT_EQ(row().target_w, 120.0);
  EXPECT_EQ(row().target_h, 50.0);
  toggle_aspect_lock();
  EXPECT_EQ(lock_look, "🔗|#3a3a3a");
  entries["w"] = "0";
  on_dim_change("w");
  EXPECT_EQ(row().target_h, 0.0);
  EXPECT_EQ(entries["h"], "0.00");
}

TEST_F(DimensionTest, QuantityAndQuoteEntries) {
  struct Case {
    std::string axis, text;
    std::function<double(const FileViewFields&)> get;
    double expect;
  } cases[] = {
      {"q", "2.5", [](const FileViewFields& f) { return double(f.target_qty); }, 1},
      {"q", "-3", [](const FileViewFields& f) { return double(f.target_qty); }, -3},
      {"q", "", [](const FileViewFields& f) { return double(f.target_qty); }, 1},
      {"s", "", [](const FileViewFields& f) { return f.speed; }, 6.0},
      {"s", "12.5", [](const FileViewFields& f) { return f.speed; }, 12.5},
      {"b", "", [](const FileViewFields& f) { return f.buffer; }, 15.0},
      {"r", "", [](const FileViewFields& f) { return f.rate; }, 5.0},
      {"r", " 7 ", [](const FileViewFields& f) { return f.rate; }, 7.0},
      {"r", "x", [](const FileViewFields& f) { return f.rate; }, 7.0},
  };
  for (const Case& c : cases) {
    entries[c.axis] = c.text;
    on_dim_change(c.axis);
    EXPECT_EQ(c.get(row()), c.expect) << c.axis << " '" << c.text << "'";
  }
  selection.clear();
  entries["s"] = "99";
  on_dim_change("s");
  toggle_aspect_lock();
  EXPECT_EQ(row().speed, 12.5);  // nothing selected: nothing changes
  EXPECT_TRUE(lock_look.empty());
}

TEST_F(DimensionTest, LockedPairSynchronisation) {
  FileViewState& st = *get_file_state(files[2]);
  sync_locked_dimensions_to_preview_aspect(&st);  // no aspect known: nothing
  EXPECT_FALSE(row().target_h);
  set_row([](FileViewFields& f) {
    f.vec_data = vec({{"aspect_ratio", 1.5}});
    f.last_dim_axis = "h";
    f.target_h = 100.0;
  });
  sync_locked_dimensions_to_preview_aspect(&st);
  EXPECT_EQ(row().target_w, 150.0);
  EXPECT_EQ(row().target_h, 100.0);
  set_row([](FileViewFields& f) {
    f.target_h.reset();
    f.target_w = 300.0;
  });
  sync_locked_dimensions_to_preview_aspect(&st);
  EXPECT_EQ(row().target_h, 200.0);
  set_row([](FileViewFields& f) {
    f.last_dim_axis = "w";
    f.target_w = -5;
  });
  sync_locked_dimensions_to_preview_aspect(&st);
  EXPECT_EQ(row().target_w, 200.0);
  EXPECT_DOUBLE_EQ(*row().target_h, 200.0 / 1.5);
  set_row([](FileViewFields& f) {
    f.lock_aspect = false;
    f.target_w = 10;
  });
  sync_locked_dimensions_to_preview_aspect(&st);
  EXPECT_EQ(row().target_w, 10);
}

TEST_F(DimensionTest, RefreshAfterPreview) {
  refresh_dimension_entries_after_preview("/not/a/record.png");
  EXPECT_FALSE(has_file_state("/not/a/record.png"));
  EXPECT_EQ(redraws, 0);
  set_row([](FileViewFields& f) { f.vec_data = vec({{"aspect_ratio", 4.0}}); });
  refresh_dimension_entries_after_preview(files[2]);
  EXPECT_EQ(entries["w"], "200.00");
  EXPECT_EQ(entries["h"], "50.00");
  EXPECT_EQ(redraws, 1);
  // Unlocked row on display: the entries keep the user's text, the canvas is redrawn.
  set_row([](FileViewFields& f) { f.lock_aspect = false; });
  entries["w"] = "typed";
  refresh_dimension_entries_after_preview(files[2]);
  EXPECT_EQ(entries["w"], "typed");
  EXPECT_EQ(redraws, 2);
  // A row not on display changes only in its record.
  get_file_state(files[0])->update([](FileViewFields& f) { f.vec_data = vec({{"aspect_ratio", 2.0}}); });
  refresh_dimension_entries_after_preview(files[0]);
  EXPECT_EQ(get_file_state(files[0])->snapshot().target_h, 100.0);
  EXPECT_EQ(redraws, 2);
}

TEST(DimensionFormat, Table) {
  FileViewFields plain, direct, ps;
  direct.direct_vector = true;
  ps._photoshop_pull_exact_mm = true;
  EXPECT_EQ(format_dimension_entry(12.5, &plain), "12.50");
  EXPECT_EQ(format_dimension_entry(141.4213, &plain), "141.42");
  EXPECT_EQ(format_dimension_entry(12.5, &direct), "12.500");
  EXPECT_EQ(format_dimension_entry(210.0, &ps), "210");
  EXPECT_EQ(format_dimension_entry(0.0, &ps), "0");
  EXPECT_EQ(format_dimension_entry(12.3456, &ps), "12.346");
  EXPECT_EQ(format_dimension_entry(12.5, nullptr), "12.50");
}

// ---- preset display ------------------------------------------------------------------------------------------

TEST(PresetDisplay, NumberFormatting) {
  EXPECT_EQ(_format_preset_number(json(3.0), " mm"), "3 mm");
  EXPECT_EQ(_format_preset_number(json(600.0)), "600");
  EXPECT_EQ(_format_preset_number(json(1e20)), "100000000000000000000");
  EXPECT_EQ(_format_preset_number(json(-0.0)), "0");
  EXPECT_EQ(_format_preset_number(json(2.5)), "2.5");
  EXPECT_EQ(_format_preset_number(json(1.0 / 3)), "0.333333");
  EXPECT_EQ(_format_preset_number(json(12.3456789)), "12.3457");
  EXPECT_EQ(_format_preset_number(json(0.00001)), "1e-05");
  EXPECT_EQ(_format_preset_number(json("12.50")), "12.5");
  EXPECT_EQ(_format_preset_number(json("thick"), " mm"), "thick mm");
  EXPECT_EQ(_format_preset_number(json(nullptr), " mm"), "—");
  EXPECT_EQ(_format_preset_number(json(""), " mm"), "—");
  EXPECT_EQ(_format_preset_number(json(0.0), " mm"), "0 mm");
}

TEST_F(DimensionTest, InfoLineAndRowMarker) {
  std::vector<std::string> info;
  client_ui_hooks().set_material_info_text = [&](const std::string& t) { info.push_back(t); };
  selection.clear();
  update_selected_material_display();
  EXPECT_EQ(info.back(), "PRESET: NONE  |  MATERIAL: —  |  THICKNESS: —  |  SHEET: —  |  GAP: —");
  selection = {2};
  update_selected_material_display();
  EXPECT_EQ(info.back(), NO_PRESET_INFO_LINE);
  set_row([](FileViewFields& f) {
    f.preset_name = "birch";
    f.material = "acrylic";
    f.thickness = 3.0;
    f.sheet_width = 600.0;
    f.sheet_height = 400.0;
    f.gap = 2.5;
  });
  selection = {0, 2};
  update_selected_material_display();
  EXPECT_EQ(info.back(),
            "PRESET: BIRCH  |  MATERIAL: ACRYLIC  |  THICKNESS: 3 mm  |  SHEET: 600 × 400 mm  |  GAP: 2.5 mm");
  set_row([](FileViewFields& f) {
    f.sheet_height.reset();
    f.gap = 0.0;
  });
  update_selected_material_display();
  EXPECT_EQ(info.back(), "PRESET: BIRCH  |  MATERIAL: ACRYLIC  |  THICKNESS: 3 mm  |  SHEET: —  |  GAP: 0 mm");
  selection = {7};
  size_t n = info.size();
  update_selected_material_display();
  EXPECT_EQ(info.size(), n);  // beyond the queue: unchanged

  set_row([](FileViewFields& f) { f.material = "Eiche geölt"; });
  selection = {2};
  update_selected_material_display();
  EXPECT_NE(info.back().find("MATERIAL: EICHE GEÖLT  |"), std::string::npos) << info.back();
  EXPECT_EQ(queue_display_name(files[2]), "2.png  ◆");
  EXPECT_EQ(queue_display_name("C:\\x\\plain.png"), "plain.png");
}

TEST_F(DimensionTest, RefreshMarkerKeepsSelectionAndFocus) {
  std::vector<std::string> rows{"0.png", "1.png", "2.png", "3.png"};
  files = {"/q/0.png", "/q/1.png", "/q/2.png", "/q/3.png"};
  std::set<int> sel{1, 3};
  int active = 3;
  std::vector<int> seen;
  ClientUiHooks& h = client_ui_hooks();
  h.list_curselection = [&] { return std::vector<int>(sel.begin(), sel.end()); };
  h.list_size = [&] { return static_cast<int>(rows.size()); };
  h.list_index_active = [&] { return active; };
  h.list_delete = [&](int i) { rows.erase(rows.begin() + i); };
  h.list_insert = [&](int i, const std::string& t, const std::string&) { rows.insert(rows.begin() + i, t); };
  h.list_selection_clear = [&] { sel.clear(); };
  h.list_selection_set = [&](int i) { sel.insert(i); };
  h.list_activate = [&](int i) { active = i; };
  h.list_see = [&](int i) { seen.push_back(i); };
  get_file_state("/q/1.png")->update([](FileViewFields& f) { f.preset_name = "oak"; });
  refresh_queue_preset_marker("/q/1.png");
  EXPECT_EQ(rows[1], "1.png  ◆");
  EXPECT_EQ(sel, (std::set<int>{1, 3}));
  EXPECT_EQ(active, 3);
  EXPECT_EQ(seen, (std::vector<int>{1}));
  refresh_queue_preset_marker("/elsewhere.png");
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(seen.size(), 1u);
}
