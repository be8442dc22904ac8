// Working raster choice, upload parts, output names, the guarded job ZIP extraction and the sources of
// nesting jobs, on real files in private folders.
#include <gtest/gtest.h>

#include "client/convert/output_names.hpp"
#include "client/convert/safe_extract.hpp"
#include "client/convert/upload_sources.hpp"
#include "client/convert/working_raster.hpp"
#include "client/convert/zip_export.hpp"
#include "client_test_env.hpp"
#include "convert_test_support.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using namespace convert_test;

namespace {

// The working rasters are shared between tests, so they are emptied before and after each one; a
// raster left behind would otherwise be picked up by a later test. The base class sets up first
// and tears down last, so the clearing happens inside the environment it provides.
class ConvertSources : public movra_test::ClientEnvTest {
 protected:
  void SetUp() override {
    ClientEnvTest::SetUp();
    with_working_rasters([](WorkingRasterState& s) {
      s.img_cache.clear();
      s.current_cv_image = cv::Mat();
    });
  }
  void TearDown() override {
    with_working_rasters([](WorkingRasterState& s) {
      s.img_cache.clear();
      s.current_cv_image = cv::Mat();
    });
    ClientEnvTest::TearDown();
  }
  // Makes a row count as edited: the raster goes into the cache and the record is marked dirty.
  // Both steps are needed, because working_raster_snapshot ignores a cached raster whose record
  // lacks the flag.
  void paint(const std::string& path, const cv::Mat& raster) {
    with_working_rasters([&](WorkingRasterState& s) { s.img_cache[path] = raster; });
    get_file_state(path)->update([](FileViewFields& f) { f.raster_dirty = true; });
  }
  // The queue as the shell shows it: paths and a selection.
  void queue(std::vector<std::string> paths, std::vector<int> selection) {
    // The hooks hold their own copies of both lists, since they are called after this function has
    // returned.
    client_ui_hooks().selected_files = [paths] { return paths; };
    client_ui_hooks().list_curselection = [selection] { return selection; };
    // Names the calling thread as the owner of the list, so reads made from the test body do not
    // depend on the after hook, which this helper does not set.
    set_conversion_tk_thread(std::this_thread::get_id());
  }
};

// Takes width before height, while cv::Mat takes rows first, so solid(8, 3) is 8 pixels wide and 3
// high, matching cv::Size(8, 3) in the checks.
cv::Mat solid(int w, int h, cv::Scalar c, int type = CV_8UC3) { return cv::Mat(h, w, type, c); }

}  // namespace

TEST(ConvertNames, StemsNamesAndTimes) {
  // Just the last extension goes: "logo.final.png" keeps "logo.final". Leading dots do not start
  // an extension, so ".hidden" and "..dots" stay whole, and a backslash separates folders as a
  // slash does.
  const std::vector<std::pair<std::string, std::string>> stems = {{"/a/logo.final.png", "logo.final"},
                                                                  {"README", "README"},
                                                                  {".hidden", ".hidden"},
                                                                  {"C:\\art\\x.jpg", "x"},
                                                                  {"..dots", "..dots"},
                                                                  {"a.", "a"}};
  for (const auto& [p, s] : stems) EXPECT_EQ(file_stem_of(p), s) << p;
  // Each forbidden character becomes one underscore, so "x<y>:z" turns into "x_y__z" with two in a
  // row for ">:". Outer spaces and trailing dots are dropped, and a name with nothing left falls
  // back to "export".
  const std::vector<std::pair<std::string, std::string>> safe = {{"a?b", "a_b"},      {"  x<y>:z  ", "x_y__z"},
                                                                 {" . . ", "export"}, {"", "export"},
                                                                 {"ok.", "ok"},       {std::string("t\x01t"), "t_t"}};
  for (const auto& [in, s] : safe) EXPECT_EQ(safe_output_filename_part(in), s) << in;
  // Seconds are cut, not rounded: 125.9 becomes 125, which is 2 * 60 + 5, and 59.9 stays below the
  // one-minute form.
  const std::vector<std::pair<double, std::string>> times = {
      {59.9, "59 sec"}, {60.0, "1 min 0 sec"}, {125.9, "2 min 5 sec"}, {0.4, "0 sec"}};
  for (const auto& [t, s] : times) EXPECT_EQ(batch_time_text(t), s) << t;
}

TEST_F(ConvertSources, NextAvailablePathAndZipName) {
  fs::path out = root / "out";
  fs::create_directories(out);
  set_custom_output_folder(out.string());
  EXPECT_EQ(next_available_output_path(out.string(), "logo6.zip"), (out / "logo6.zip").string());
  std::vector<std::string> rows = {"/q/a.png", "/q/b.png", "/q/logo.jpg", "/q/d.png", "/q/e.png", "/q/f.png"};
  // The archive name is the stem of one row plus the number of rows. Row 2 is logo.jpg and there
  // are six rows, hence logo6; the single index wins over the selection, whose last entry would
  // have given f6.
  EXPECT_EQ(_batch_zip_export_path(rows, 2, {0, 1, 2, 3, 4, 5}), (out / "logo6.zip").string());
  movra_test::spit(out / "logo6.zip", "x");
  // A name that is taken gets a number starting at 2, placed before the extension, and counts up
  // until a free one is found.
  EXPECT_EQ(_batch_zip_export_path(rows, 2, {}), (out / "logo6 (2).zip").string());
  movra_test::spit(out / "logo6 (2).zip", "x");
  EXPECT_EQ(_batch_zip_export_path(rows, 2, {}), (out / "logo6 (3).zip").string());
  // No single selection: the last selected row, else the last row.
  std::vector<std::string> abc = {"/q/a.png", "/q/b.png", "/q/c.png"};
  EXPECT_EQ(_batch_zip_export_path(abc, std::nullopt, {}), (out / "c3.zip").string());
  EXPECT_EQ(_batch_zip_export_path(abc, std::nullopt, {0, 1}), (out / "b3.zip").string());
  // Index 7 lies outside the three rows and is treated like no index at all, so the last row names
  // the archive.
  EXPECT_EQ(_batch_zip_export_path(abc, 7, {}), (out / "c3.zip").string());
  // The stem passes through the same cleaning as other output names, so the question mark becomes
  // an underscore before the count is added.
  EXPECT_EQ(_batch_zip_export_path({"/q/a?b.png"}, 0, {}), (out / "a_b1.zip").string());
  // An empty queue has no row to take a stem from, so a fixed word stands in and the count is 0.
  EXPECT_EQ(_batch_zip_export_path({}, std::nullopt, {}), (out / "Movra0.zip").string());
}

TEST_F(ConvertSources, ActiveRowAndCacheKey) {
  // With several rows selected the last selected one is active: index 4 gives "e". No selection,
  // or an index past the end such as 9, falls back to the last row, and an empty queue gives no
  // path.
  EXPECT_EQ(current_queue_path(QueueView{{"a", "b", "c", "d", "e"}, {1, 4}}).value_or(""), "e");
  EXPECT_EQ(current_queue_path(QueueView{{"a", "b", "c"}, {}}).value_or(""), "c");
  EXPECT_EQ(current_queue_path(QueueView{{"a", "b", "c"}, {9}}).value_or(""), "c");
  EXPECT_FALSE(current_queue_path(QueueView{{}, {}}).has_value());

  EXPECT_FALSE(active_raster_cache_key("").has_value());
  EXPECT_EQ(active_raster_cache_key("/x/a.png").value_or(""), "/x/a.png");
  // The SVG part walks up the order of choice: the SVG's own path while it has no preview, then a
  // side file next to it, then the preview path stored in its record. Each stage leaves the
  // earlier files in place, so the later source really has to win.
  fs::path svg = root / "shape.svg";
  movra_test::spit(svg, "<svg/>");
  EXPECT_EQ(active_raster_cache_key(svg.string()).value_or(""), svg.string());  // no preview yet
  // The side file is found by name alone: the SVG's stem followed by ".movra_lb_preview.png" in
  // the same folder.
  fs::path side = root / "shape.movra_lb_preview.png";
  cv::imwrite(side.string(), solid(4, 4, cv::Scalar::all(255)));
  EXPECT_EQ(active_raster_cache_key(svg.string()).value_or(""), side.string());
  fs::path own = root / "own_preview.png";
  cv::imwrite(own.string(), solid(4, 4, cv::Scalar::all(255)));
  get_file_state(svg.string())->update([&](FileViewFields& f) { f.source_preview_path = own.string(); });
  EXPECT_EQ(active_raster_cache_key(svg.string()).value_or(""), own.string());
}

TEST_F(ConvertSources, SnapshotRules) {
  const std::string a = (root / "a.png").string(), b = (root / "b.png").string();
  cv::Mat raster = solid(5, 5, cv::Scalar(10, 20, 30));
  // Written straight to the cache instead of through paint, so the dirty flag stays unset and the
  // cached raster must be ignored.
  with_working_rasters([&](WorkingRasterState& s) { s.img_cache[a] = raster; });
  EXPECT_FALSE(working_raster_snapshot(a).has_value());  // never painted
  get_file_state(a)->update([](FileViewFields& f) { f.raster_dirty = true; });
  std::optional<cv::Mat> snap = working_raster_snapshot(a);
  ASSERT_TRUE(snap.has_value());
  EXPECT_NE(snap->data, raster.data);  // a deep copy: later strokes do not reach it
  // The cache entry and this local Mat share pixels, so blackening it changes the cached raster as
  // well; the snapshot must still hold the old colour.
  raster.setTo(cv::Scalar(0, 0, 0));
  EXPECT_EQ(snap->at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));

  // The frozen map wins over the cache; a map without the path falls through.
  FrozenRasters frozen{{a, std::make_shared<const cv::Mat>(solid(2, 2, cv::Scalar(1, 2, 3)))}};
  EXPECT_EQ(working_raster_snapshot(a, &frozen)->size(), cv::Size(2, 2));
  FrozenRasters other{{b, std::make_shared<const cv::Mat>(solid(2, 2, cv::Scalar(1, 2, 3)))}};
  EXPECT_EQ(working_raster_snapshot(a, &other)->size(), cv::Size(5, 5));
  // An entry that exists but holds a null pointer or an empty Mat is a final answer of no raster.
  // It must not fall through to the cache, which still has the 5 x 5 raster for this path.
  for (const FrozenRaster& none : {std::make_shared<const cv::Mat>(), FrozenRaster()}) {
    FrozenRasters empty_entry{{a, none}};
    EXPECT_FALSE(working_raster_snapshot(a, &empty_entry).has_value());
  }

  // A painted row missing from the cache: the Source Visualizer's raster only when it is the active row.
  get_file_state(b)->update([](FileViewFields& f) { f.raster_dirty = true; });
  with_working_rasters([&](WorkingRasterState& s) { s.current_cv_image = solid(3, 7, cv::Scalar(9, 9, 9)); });
  // The last selected row is the active one. Selecting row 0 makes a active, so b gets nothing;
  // selecting rows 0 and 1 makes b active, and the 3 x 7 raster is then used for it.
  queue({a, b}, {0});
  EXPECT_FALSE(working_raster_snapshot(b).has_value());
  queue({a, b}, {0, 1});
  EXPECT_EQ(working_raster_snapshot(b)->size(), cv::Size(3, 7));

  // A painted SVG is never a raster.
  fs::path svg = root / "v.svg";
  movra_test::spit(svg, "<svg/>");
  // The SVG gets both a cached raster and the dirty flag, so being a vector is the one thing left
  // that can refuse it.
  paint(svg.string(), solid(3, 3, cv::Scalar(0, 0, 0)));
  EXPECT_FALSE(working_raster_snapshot(svg.string()).has_value());
  // The flag a run saw at its start stands for the record's.
  EXPECT_FALSE(working_raster_snapshot(a, nullptr, false).has_value());
}

TEST_F(ConvertSources, PngEncodingKeepsColoursAlphaAndGrey) {
  // The input is red in RGBA order. OpenCV decodes to BGRA, so a correct file reads back as (0, 0,
  // 255, 128); a missing channel swap in the encoder would show up as blue.
  cv::Mat rgba(2, 2, CV_8UC4, cv::Scalar(255, 0, 0, 128));
  std::string png = encode_rgb_png(&rgba).value();
  // IMREAD_UNCHANGED keeps the stored channel count. The default mode would turn both the alpha
  // and the grey image into three channels and hide a loss.
  cv::Mat back = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.channels(), 4);
  EXPECT_EQ(back.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 255, 128));
  cv::Mat grey(3, 3, CV_8UC1, cv::Scalar(77));
  png = encode_rgb_png(&grey).value();
  back = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(back.channels(), 1);
  EXPECT_EQ(back.at<uchar>(1, 1), 77);
  EXPECT_FALSE(encode_rgb_png(nullptr).has_value());
  cv::Mat two(2, 2, CV_8UC2, cv::Scalar(1, 2));
  // No raster and an unusable raster differ: null gives an empty result, while two channels, which
  // fit none of the grey or colour layouts, raise an error.
  EXPECT_ANY_THROW(encode_rgb_png(&two));
}

TEST_F(ConvertSources, UploadPartNamesAndTypes) {
  fs::path dir = root / "art";
  fs::create_directories(dir);
  const std::string jpg = (dir / "logo.final.jpg").string();
  cv::imwrite(jpg, solid(4, 4, cv::Scalar::all(200)));
  UploadPart plain = request_upload_for_path(jpg);
  EXPECT_EQ(plain.filename, "logo.final.jpg");
  EXPECT_EQ(plain.content_type.value_or(""), "image/jpeg");
  // A file without edits is sent byte for byte, not decoded and encoded again.
  EXPECT_EQ(plain.bytes, movra_test::slurp(jpg));
  const std::string odd = (dir / "data.weird").string();
  movra_test::spit(odd, "abc");
  EXPECT_EQ(request_upload_for_path(odd).content_type.value_or(""), "application/octet-stream");
  EXPECT_EQ(request_upload_for_path(odd, std::string("x.png")).filename, "x.png");
  // A given name changes the filename alone. The type still follows the extension of the path on
  // disk, so "x.png" does not turn the .weird file into an image.
  EXPECT_EQ(request_upload_for_path(odd, std::string("x.png")).content_type.value_or(""), "application/octet-stream");

  // From here the JPEG has an edited raster, which is uploaded as PNG. The name and type must
  // follow: the .jpg ending is replaced, and a given name without an ending gains .png.
  paint(jpg, solid(6, 4, cv::Scalar(0, 255, 0)));
  UploadPart edited = request_upload_for_path(jpg);
  EXPECT_EQ(edited.filename, "logo.final.png");
  EXPECT_EQ(edited.content_type.value_or(""), "image/png");
  EXPECT_EQ(request_upload_for_path(jpg, std::string("poster")).filename, "poster.png");
  // The file on disk is 4 x 4 and the painted raster 6 x 4, so the decoded size tells which of the
  // two was sent.
  cv::Mat back = cv::imdecode(std::vector<uchar>(edited.bytes.begin(), edited.bytes.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(back.size(), cv::Size(6, 4));

  EXPECT_ANY_THROW(request_upload_for_path((dir / "missing.png").string()));
  // The file itself is readable, but its painted raster has two channels and cannot be encoded.
  // The call has to fail instead of quietly sending the unedited file.
  paint(odd, cv::Mat(2, 2, CV_8UC2, cv::Scalar(0, 0)));
  EXPECT_ANY_THROW(request_upload_for_path(odd));
}

// Every archive in the table starts with a harmless ok.txt and has the bad member second. Code
// that checked members while writing them would leave ok.txt behind, so its absence shows that all
// names are checked before the first write.
TEST_F(ConvertSources, SafeExtractRefusesBeforeWriting) {
  struct Case {
    std::vector<ZipMember> members;
    std::string error;
  };
  // A backslash counts as a separator, so "a\..\..\x.txt" climbs one level above the target
  // folder. The third value of a member is its Unix mode: 0120777 marks a symbolic link and
  // 0010644 a named pipe, refused even though their names are plain. Drive letters have a message
  // of their own.
  const std::vector<Case> cases = {
      {{{"ok.txt", "1"}, {"../x.txt", "2"}}, "Unsafe path found inside the nesting job ZIP."},
      {{{"ok.txt", "1"}, {"/abs.txt", "2"}}, "Unsafe path found inside the nesting job ZIP."},
      {{{"ok.txt", "1"}, {"a\\..\\..\\x.txt", "2"}}, "Unsafe path found inside the nesting job ZIP."},
      {{{"ok.txt", "1"}, {"C:/x.txt", "2"}}, "Invalid nesting job ZIP path."},
      {{{"ok.txt", "1"}, {"D:/x.txt", "2"}}, "Invalid nesting job ZIP path."},
      {{{"ok.txt", "1"}, {"link", "/etc/passwd", 0120777}}, "Unsafe path found inside the nesting job ZIP."},
      {{{"ok.txt", "1"}, {"fifo", "", 0010644}}, "Unsafe path found inside the nesting job ZIP."},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path zip = root / ("bad" + std::to_string(n) + ".zip");
    // The counter moves on after both names are built, so bad0.zip goes with dest0 and no case can
    // see files from another.
    fs::path dest = root / ("dest" + std::to_string(n++));
    make_zip(zip, c.members);
    try {
      _safe_extract_zip(zip, dest);
      ADD_FAILURE() << "no refusal for " << c.members.back().name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.members.back().name;
    }
    EXPECT_FALSE(fs::exists(dest / "ok.txt")) << c.members.back().name;  // nothing written
  }
  // A total over the cap is refused up front too.
  fs::path big = root / "big.zip";
  // Either member alone is below the cap of 1000 bytes; together they make 1200. The sum is what
  // must be refused, before a.bin is written.
  make_zip(big, {{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(600, 'b')}});
  EXPECT_THROW(_safe_extract_zip(big, root / "dest_big", 1000), std::runtime_error);
  EXPECT_FALSE(fs::exists(root / "dest_big" / "a.bin"));

  fs::path good = root / "good.zip";
  // The entry with mode 040755 is a folder. It has to pass the mode check that stops links and
  // pipes, or ordinary archives with subfolders would be refused.
  make_zip(good, {{"input.svg", "<svg/>"}, {"sub/", "", 040755}, {"sub/job.json", "{}"}});
  _safe_extract_zip(good, root / "dest_good");
  EXPECT_EQ(movra_test::slurp(root / "dest_good" / "input.svg"), "<svg/>");
  EXPECT_EQ(movra_test::slurp(root / "dest_good" / "sub" / "job.json"), "{}");
  movra_test::spit(root / "not.zip", "plain");
  EXPECT_ANY_THROW(_safe_extract_zip(root / "not.zip", root / "dest_not"));
}

TEST_F(ConvertSources, StoredZipKeepsOrderAndBytes) {
  movra_test::spit(root / "1.dxf", "first");
  movra_test::spit(root / "2.dxf", "second");
  // The pairs are given against alphabetical order and with names unlike those on disk, so neither
  // sorting nor the source name can produce the expected result by chance.
  write_stored_zip(root / "o.zip", {{root / "2.dxf", "b.dxf"}, {root / "1.dxf", "a.dxf"}});
  auto members = read_zip(root / "o.zip");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "b.dxf");
  EXPECT_EQ(members[0].data, "second");
  EXPECT_EQ(members[0].method, ZIP_CM_STORE);
  EXPECT_EQ(members[1].name, "a.dxf");
  EXPECT_ANY_THROW(write_stored_zip(root / "no_dir" / "o.zip", {{root / "1.dxf", "a.dxf"}}));
  EXPECT_FALSE(fs::exists(root / "no_dir" / "o.zip"));
}

TEST_F(ConvertSources, FreezeAndMaterializeNestingSources) {
  const std::string a = (root / "a.jpg").string(), b = (root / "b.JPG").string(), c = (root / "c.svg").string();
  for (const auto& p : {a, b}) cv::imwrite(p, solid(4, 4, cv::Scalar::all(255)));
  movra_test::spit(c, "<svg/>");
  std::vector<nlohmann::ordered_json> specs;
  // The specs run parallel to the paths: index 1 gets "item_0001.jpg" and a quantity of 2, which
  // is what the checks on row b look for later.
  for (int i = 0; i < 3; ++i)
    specs.push_back(
        {{"upload_name", "item_000" + std::to_string(i) + ".jpg"}, {"display_name", "x"}, {"target_qty", i + 1}});

  // Nothing edited: no folder, the same paths, unchanged copies.
  MaterializedSources none = materialize_job_sources({a, b, c}, specs, nullptr, (root / "work").string());
  EXPECT_FALSE(none.temp_root.has_value());
  EXPECT_EQ(none.effective_paths, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(none.effective_specs, specs);
  EXPECT_FALSE(fs::exists(root / "work"));

  // Eight wide, three high and red in RGB order; the size and the colour are both checked again in
  // the written PNG.
  paint(b, solid(8, 3, cv::Scalar(255, 0, 0)));
  paint(c, solid(3, 3, cv::Scalar(0, 0, 0)));  // a vector stays a vector
  // The repeated b yields a single entry, a is left out because it was never painted, and c
  // because it is an SVG, so one raster remains.
  FrozenRasters frozen = freeze_dirty_working_rasters({a, b, c, b});
  ASSERT_EQ(frozen.size(), 1u);
  ASSERT_TRUE(frozen.count(b));
  // A stroke after freezing does not reach the job.
  with_working_rasters([&](WorkingRasterState& s) { s.img_cache[b] = solid(9, 9, cv::Scalar(1, 1, 1)); });
  MaterializedSources m = materialize_job_sources({a, b, c}, specs, &frozen, (root / "work").string());
  ASSERT_TRUE(m.temp_root.has_value());
  // The parent is compared in canonical form because the returned folder path is resolved; a
  // symbolic link in the test root would otherwise make equal folders look different.
  EXPECT_EQ(fs::path(*m.temp_root).parent_path(), fs::canonical(root / "work"));
  EXPECT_EQ(fs::path(*m.temp_root).filename().string().rfind("working_rasters_", 0), 0u);
  // The prefix "working_rasters_" has 16 characters, followed by 32 more that tell one job's
  // folder from another's.
  EXPECT_EQ(fs::path(*m.temp_root).filename().string().size(), 16u + 32u);
  ASSERT_EQ(m.effective_paths.size(), 3u);
  EXPECT_EQ(m.effective_paths[0], a);
  EXPECT_EQ(m.effective_paths[1], (fs::path(*m.temp_root) / "item_0001.png").string());
  EXPECT_EQ(m.effective_paths[2], c);
  EXPECT_EQ(m.effective_specs[1]["upload_name"], "item_0001.png");
  // The edited row's display name is replaced by the row's real file name, with its capital
  // ending, while the upload name changes to .png and the quantity is carried over.
  EXPECT_EQ(m.effective_specs[1]["display_name"], "b.JPG");
  EXPECT_EQ(m.effective_specs[1]["target_qty"], 2);
  EXPECT_EQ(m.effective_specs[0], specs[0]);
  cv::Mat written = cv::imread(m.effective_paths[1], cv::IMREAD_COLOR);
  EXPECT_EQ(written.size(), cv::Size(8, 3));
  EXPECT_EQ(written.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));  // lossless, true colours
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(*m.temp_root)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, (std::vector<std::string>{"item_0001.png"}));

  // Shorter sequence wins; a tilde root lands in the home folder; big indices keep their digits.
  MaterializedSources shorter = materialize_job_sources({a, b, c}, {specs[0], specs[1]}, nullptr, "~/jobs");
  // Two specs for three paths give two results. Row b is still painted and no frozen map is
  // passed, so its raster comes from the live cache and a folder is needed again.
  EXPECT_EQ(shorter.effective_paths.size(), 2u);
  ASSERT_TRUE(shorter.temp_root.has_value());
  EXPECT_EQ(fs::path(*shorter.temp_root).parent_path(), fs::canonical(home / "jobs"));
  // The index is padded to at least four digits and never cut.
  EXPECT_EQ(item_png_name(3), "item_0003.png");
  EXPECT_EQ(item_png_name(12345), "item_12345.png");
}

TEST(ConvertMultiply, ContourOrderAndProbePoint) {
  std::vector<std::vector<cv::Point>> contours = {
      {{2, 2}, {4, 2}, {4, 4}, {2, 4}},          // small, inside the big one
      {{0, 0}, {10, 0}, {10, 10}, {0, 10}},      // big
      {{20, 20}, {22, 20}, {22, 22}, {20, 22}},  // small, same area as the first, outside
      {{0, 0}, {3, 0}, {3, 3}, {0, 3}},          // probe on the big one's corner: not inside
  };
  // Largest area first: 100, 9, 4, 4. The two squares of area 4 must keep their original order, so
  // the one starting at (2, 2) stays ahead of the one at (20, 20).
  sort_contours_for_multiply(contours);
  EXPECT_EQ(contours[0][0], cv::Point(0, 0));
  EXPECT_EQ(contours[1][1], cv::Point(3, 0));  // area 9
  EXPECT_EQ(contours[2][0], cv::Point(2, 2));  // area 4, first of the equal pair
  EXPECT_EQ(contours[3][0], cv::Point(20, 20));
  // The probe is the contour's first vertex. Depth counts the other contours that hold it strictly
  // inside, so a vertex lying on an edge adds nothing.
  EXPECT_EQ(multiply_probe_point(contours[2]), cv::Point2f(2.0f, 2.0f));
  EXPECT_EQ(multiply_nesting_depth(contours, 0), 0);
  EXPECT_EQ(multiply_nesting_depth(contours, 1), 0);  // its first vertex lies on the big one's edge
  EXPECT_EQ(multiply_nesting_depth(contours, 2), 2);  // inside the big one and the 3x3 one
  EXPECT_EQ(multiply_nesting_depth(contours, 3), 0);
}

// A worker reads the selection through the Tk thread (here: this thread's loop), never the widget itself.
TEST_F(ConvertSources, WorkerReadsTheQueueThroughTheOwningThread) {
  set_conversion_tk_thread(std::this_thread::get_id());
  // Guards the pending list, which the worker fills through the after hook while this thread
  // empties it.
  std::mutex m;
  std::vector<std::function<void()>> pending;
  std::thread::id list_read_on;
  client_ui_hooks().selected_files = [] { return std::vector<std::string>{"r0", "r1", "r2"}; };
  client_ui_hooks().list_curselection = [&] {
    list_read_on = std::this_thread::get_id();
    return std::vector<int>{1};
  };
  // Ignores the delay and just queues the call; returning true tells the caller that it was
  // accepted.
  client_ui_hooks().after = [&](int, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m);
    pending.push_back(std::move(fn));
    return true;
  };
  std::optional<std::string> seen;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    seen = current_queue_path();
    done = true;
  });
  // Plays the part of the Tk loop. It has to keep running while the worker waits, since the
  // worker's answer comes from a callback that is run here; joining first would leave the request
  // unanswered.
  while (!done) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(m);
      // The callbacks are taken out under the lock and run without it, because one that posts
      // again would try to lock the same mutex on this thread.
      run.swap(pending);
    }
    for (auto& fn : run) fn();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  EXPECT_EQ(seen.value_or(""), "r1");
  EXPECT_EQ(list_read_on, std::this_thread::get_id());

  // An owner that never answers: the worker gives up with an empty queue instead of hanging.
  client_ui_hooks().after = [](int, std::function<void()>) { return true; };
  // Starts with a value so that an empty result can be seen to come from the call.
  std::optional<std::string> none = std::string("x");
  std::thread([&] { none = current_queue_path(); }).join();
  EXPECT_FALSE(none.has_value());
}
