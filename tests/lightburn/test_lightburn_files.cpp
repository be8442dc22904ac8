// Side files, the preview picture, the paste import through a fake clipboard, state hydration, and the imported
// SVG rendered by an independent renderer.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "common/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/x11_clipboard.hpp"
#include "test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace movra::lightburn;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR LF and odd bytes exactly as the test gives them, and an existing file is
// replaced, so one path can take several contents in turn.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& p) { return movra::common::read_file(p); }

// A missing folder gives an empty list, just like an empty one; tests that need the difference
// check for the folder itself. Directory order is not defined, hence the sorting.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An in-memory clipboard. A format that is not offered gives no value, which is distinct from one
// offered with empty text, and the lock is tested first so that a held clipboard throws whatever
// it contains.
struct FakeClipboard : ClipboardSource {
  std::map<std::string, std::string> formats;
  bool locked = false;
  std::optional<std::string> read_format(const std::string& name) override {
    if (locked) throw std::runtime_error("The clipboard is held by another program.");
    auto it = formats.find(name);
    if (it == formats.end()) return std::nullopt;
    return it->second;
  }
};

// A 20 x 10 mm rectangle moved to (100, 50). The line ends are mixed, LF and CR LF, so a stored
// copy that normalised them would differ.
const std::string RECT_DOC = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                             "\n<LightBurnShapes Version=\"1\">\r\n  <Shape Type=\"Rect\" W=\"20\" H=\"10\"><XForm>1 0 "
                             "0 1 100 50</XForm></Shape>\n"
                             "</LightBurnShapes>\n";

}  // namespace

// ---- side files

TEST(LightBurnSideFiles, Names) {
  SidecarPaths s = sidecar_paths("/work/drawing.svg");
  EXPECT_EQ(s.meta, fs::path("/work/drawing.movra_lb.json"));
  EXPECT_EQ(s.preview, fs::path("/work/drawing.movra_lb_preview.png"));
  EXPECT_EQ(s.source_xml, fs::path("/work/drawing.movra_lb_source.xml"));
  // The last extension is dropped in any letter case, and earlier dots stay: a.b.svg gives a.b. A
  // name that is nothing but .svg has no extension and is kept whole, and a dot in a folder name
  // does not count. Steps such as q/.. are resolved in the text of the path and a trailing slash
  // is ignored.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/w/DRAWING.SVG", "/w/DRAWING.movra_lb.json"}, {"/w/a.b.svg", "/w/a.b.movra_lb.json"},
      {"/w/noext", "/w/noext.movra_lb.json"},         {"/w/.svg", "/w/.svg.movra_lb.json"},
      {"/w/x.y/z", "/w/x.y/z.movra_lb.json"},         {"/w/q/../r/./d.svg", "/w/r/d.movra_lb.json"},
      {"/w/trailing/", "/w/trailing.movra_lb.json"},
  };
  for (const auto& [svg, meta] : cases) EXPECT_EQ(sidecar_paths(svg).meta, fs::path(meta)) << svg;
  // A relative path is taken from the current working directory.
  EXPECT_EQ(sidecar_paths("rel/d.svg").meta, fs::current_path() / "rel/d.movra_lb.json");
}

TEST(LightBurnSideFiles, PreviewPathFollowsTheFile) {
  movra::test::TempDir dir_tmp("movra-lb-preview_path");
  fs::path dir = dir_tmp.path();
  fs::path svg = dir / "d.svg";
  // Calls before and after each change show that the answer comes from the disk every time; a
  // remembered result would fail once the file is removed or written again.
  EXPECT_FALSE(preview_path_for_svg(svg));
  write_text(dir / "d.movra_lb_preview.png", "x");
  EXPECT_EQ(preview_path_for_svg(svg), dir / "d.movra_lb_preview.png");
  fs::remove(dir / "d.movra_lb_preview.png");
  EXPECT_FALSE(preview_path_for_svg(svg));
  write_text(dir / "d.movra_lb_preview.png", "y");
  EXPECT_TRUE(preview_path_for_svg(svg));
}

TEST(LightBurnSideFiles, DuplicateCopiesWhatExists) {
  movra::test::TempDir dir_tmp("movra-lb-duplicate");
  fs::path dir = dir_tmp.path();
  write_text(dir / "a.movra_lb.json", "{\"created_at\": \"x\"}");
  // Just the metadata exists at this point. The missing side files are skipped without an error,
  // and the SVG files themselves are not needed.
  duplicate_sidecars(dir / "a.svg", dir / "b.svg");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.movra_lb.json", "b.movra_lb.json"}));
  EXPECT_EQ(read_text(dir / "b.movra_lb.json"), "{\"created_at\": \"x\"}");

  // With nothing to copy the call does nothing, and the count of two is unchanged.
  duplicate_sidecars(dir / "none.svg", dir / "c.svg");
  EXPECT_EQ(names_in(dir).size(), 2u);

  write_text(dir / "a.movra_lb_preview.png", "png");
  write_text(dir / "a.movra_lb_source.xml", "<LightBurnShapes/>");
  write_text(dir / "b.movra_lb_preview.png", "old");
  // Thirty hours back, so the time of a fresh copy could not be mistaken for the original's time
  // compared below.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(dir / "a.movra_lb_source.xml", old_time);
  duplicate_sidecars(dir / "a.svg", dir / "b.svg");
  EXPECT_EQ(read_text(dir / "b.movra_lb_preview.png"), "png");  // replaced
  EXPECT_EQ(read_text(dir / "b.movra_lb_source.xml"), "<LightBurnShapes/>");
  EXPECT_EQ(fs::last_write_time(dir / "b.movra_lb_source.xml"), old_time);
}

TEST(LightBurnSideFiles, LoadMetadata) {
  movra::test::TempDir dir_tmp("movra-lb-load_meta");
  fs::path dir = dir_tmp.path();
  fs::path svg = dir / "m.svg";
  fs::path meta = dir / "m.movra_lb.json";
  EXPECT_FALSE(load_metadata(svg));
  // An array, broken JSON, a byte order mark, a bare string and invalid UTF-8 all give no value
  // and do not throw, so a damaged side file is treated like a missing one.
  const std::vector<std::string> refused{"[1, 2]", "{broken", "\xEF\xBB\xBF{}", "\"text\"", "{\"a\": \"\xFF\"}"};
  for (const std::string& text : refused) {
    write_text(meta, text);
    EXPECT_FALSE(load_metadata(svg)) << text;
  }
  // An empty object is a valid record: the result holds a value that is empty, unlike the refused
  // texts above.
  write_text(meta, "{}");
  ASSERT_TRUE(load_metadata(svg));
  EXPECT_TRUE(load_metadata(svg)->empty());
  write_text(meta, "{\r\n  \"z\": 1,\r\n  \"a\": 2\r\n}");
  auto m = load_metadata(svg);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin().key(), "z");  // file order kept
  fs::remove(meta);
  fs::create_directory(meta);  // not a regular file
  EXPECT_FALSE(load_metadata(svg));
}

TEST(LightBurnSideFiles, MetaTextOrderAndRoundTrip) {
  SvgPayload p;
  p.raw_width_mm = 7.211;
  p.raw_height_mm = 12.0;
  p.shape_count = 3;
  p.vec_data = ordered_json::object();
  // The values probe the number format: 1/3 needs sixteen digits, 1e-05 keeps a two-digit exponent
  // and -0.0 keeps its sign. Whole floating-point values such as 12.0 stay recognisable as such,
  // while shape_count is written as an integer.
  p.vec_data["vectors"] = ordered_json::array(
      {ordered_json::array({ordered_json::array({1.0 / 3.0, 1e-05}), ordered_json::array({0.1, -0.0})})});
  p.vec_data["aspect_ratio"] = 7.211 / 12.0;
  std::string text = _meta_text(_build_meta_record(p, "2026-12-21T03:04:05.000007"));
  EXPECT_EQ(text,
            "{\n"
            "  \"kind\": \"lightburn_clipboard_vector\",\n"
            "  \"raw_width_mm\": 7.211,\n"
            "  \"raw_height_mm\": 12.0,\n"
            "  \"shape_count\": 3,\n"
            "  \"vec_data\": {\n"
            "    \"vectors\": [\n"
            "      [\n"
            "        [\n"
            "          0.3333333333333333,\n"
            "          1e-05\n"
            "        ],\n"
            "        [\n"
            "          0.1,\n"
            "          -0.0\n"
            "        ]\n"
            "      ]\n"
            "    ],\n"
            "    \"aspect_ratio\": 0.6009166666666667\n"
            "  },\n"
            "  \"created_at\": \"2026-12-21T03:04:05.000007\"\n"
            "}");
  movra::test::TempDir dir_tmp("movra-lb-meta_roundtrip");
  fs::path dir = dir_tmp.path();
  write_text(dir / "r.movra_lb.json", text);
  auto back = load_metadata(dir / "r.svg");
  ASSERT_TRUE(back);
  // Exact comparison is intended: the digits written are enough to read back the same double.
  EXPECT_EQ((*back)["raw_width_mm"].get<double>(), 7.211);
  EXPECT_EQ((*back)["vec_data"]["vectors"][0][0][0].get<double>(), 1.0 / 3.0);
  EXPECT_EQ((*back)["vec_data"]["aspect_ratio"].get<double>(), 7.211 / 12.0);
  EXPECT_EQ((*back)["shape_count"].get<long long>(), 3);
  fs::remove_all(dir);

  // The six-digit fraction is optional, so a time that falls on a whole second is accepted in
  // either form.
  std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
  EXPECT_TRUE(std::regex_match(_isoformat_now(), iso));
}

// ---- preview picture

TEST(LightBurnPreview, SizeTable) {
  // The width is fixed at 1400 and the height follows the proportions, limited to 350 at the
  // bottom and 1600 at the top. For 140 x 100 it is 1400 * 100 / 140 = 1000; 1000 x 10 would give
  // 14 and is raised to 350; 50 x 100 would give 2800 and is cut to 1600. A zero width or height
  // ends at a limit instead of failing.
  const std::vector<std::tuple<double, double, int>> cases{
      {10, 10, 1400}, {100, 50, 700},  {1000, 10, 350},   {50, 100, 1600},  {10, 0, 350},
      {0, 10, 1600},  {400, 100, 350}, {87.5, 100, 1600}, {140, 100, 1000},
  };
  for (const auto& [w, h, height] : cases)
    EXPECT_EQ(_preview_canvas_size(w, h), std::make_pair(1400, height)) << w << "x" << h;
}

TEST(LightBurnPreview, DrawsOpenPolylinesInTheInsetArea) {
  // Vector points run from 0 to 1 with y upwards. On a 1400 x 700 picture the drawing area is
  // inset by 55 pixels, so x maps to 55 + 1290 * x and y is flipped: the single point (0.5, 0.5)
  // would lie at (700, 350).
  ordered_json vec = ordered_json::parse(R"({"vectors": [[[0, 0], [1, 0], [1, 1], [0, 1]], [[0.5, 0.5]]]})");
  std::string png = _render_preview_png(vec, 100, 50);
  // Decoded unchanged, so that the channel count checked below is that of the file and not of a
  // conversion.
  cv::Mat img = cv::imdecode(std::vector<unsigned char>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(img.cols, 1400);
  ASSERT_EQ(img.rows, 700);
  ASSERT_EQ(img.channels(), 3);
  // OpenCV addresses pixels by row and then column, so the arguments are swapped. One channel is
  // enough to tell a dark line from white.
  auto dark = [&](int x, int y) { return img.at<cv::Vec3b>(y, x)[0] < 128; };
  EXPECT_TRUE(dark(55, 700 - 55));  // (0, 0): bottom left of the area
  EXPECT_TRUE(dark(700, 645));      // bottom side
  EXPECT_TRUE(dark(1345, 350));     // right side
  EXPECT_TRUE(dark(700, 55));       // top side, (1, 1) is at (1345, 55)
  EXPECT_FALSE(dark(55, 350));      // the left side is not drawn: the vector does not repeat its first point
  EXPECT_FALSE(dark(700, 350));     // a one-point vector draws nothing
  EXPECT_FALSE(dark(10, 10));       // padding stays white
  EXPECT_FALSE(dark(700, 649));     // 3 px wide: rows 644..646 around 645
  // An empty record still gives a white picture of the computed size.
  std::string blank = _render_preview_png(ordered_json(), 10, 10);
  cv::Mat b = cv::imdecode(std::vector<unsigned char>(blank.begin(), blank.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(b.rows, 1400);
  // Splitting the picture into single channels makes the count cover each colour sample, so a
  // tinted pixel would be found too.
  EXPECT_EQ(cv::countNonZero(b.reshape(1) != 255), 0);
  // A point with three coordinates is refused; the third is not silently dropped.
  EXPECT_THROW(_render_preview_png(ordered_json::parse(R"({"vectors": [[[0, 0, 1], [1, 1]]]})"), 1, 1),
               LightBurnValueError);
}

// ---- clipboard read and paste import

TEST(LightBurnImport, ClipboardWithoutShapesWritesNothing) {
  movra::test::TempDir out_tmp("movra-lb-import_none");
  fs::path out = out_tmp.path() / "scratch";
  // Content that is not a LightBurn selection returns no result, whereas damaged content or a held
  // clipboard throws. In none of these cases may the target folder be created.
  FakeClipboard cb;
  EXPECT_FALSE(import_lightburn_clipboard(cb, out));
  // Plain text does not count even when it holds LightBurn's own root element, as the dedicated
  // format decides.
  cb.formats["UTF8_STRING"] = "<LightBurnShapes/>";
  EXPECT_FALSE(import_lightburn_clipboard(cb, out));
  // The right format with another root element is treated as having no shapes, although the shape
  // inside would be usable.
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] = "<Shapes><Shape Type=\"Rect\" W=\"1\" H=\"1\"/></Shapes>";
  EXPECT_FALSE(import_lightburn_clipboard(cb, out));
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] = "";
  EXPECT_FALSE(import_lightburn_clipboard(cb, out));
  // C3 must be followed by a continuation byte in UTF-8 and 28 is none, so the text cannot be
  // decoded.
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] = "<LightBurnShapes>\xC3\x28</LightBurnShapes>";
  EXPECT_THROW(import_lightburn_clipboard(cb, out), LightBurnClipboardError);
  // The clipboard's own exception must reach the caller; reported as "no shapes", a held clipboard
  // would look like an empty one.
  cb.locked = true;
  EXPECT_THROW(import_lightburn_clipboard(cb, out), std::runtime_error);
  EXPECT_FALSE(fs::exists(out));
}

TEST(LightBurnImport, WritesFourFilesWithOneStem) {
  movra::test::TempDir out_tmp("movra-lb-import_four");
  fs::path out = out_tmp.path() / "a" / "b";  // missing parents are created
  FakeClipboard cb;
  // A byte order mark in front and two zero bytes behind are both removed before the text is
  // parsed and stored.
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] = "\xEF\xBB\xBF" + RECT_DOC + std::string(2, '\0');
  auto r = import_lightburn_clipboard(cb, out);
  ASSERT_TRUE(r);
  std::vector<std::string> names = names_in(out);
  ASSERT_EQ(names.size(), 4u);
  std::smatch m;
  // Date, time and six further digits form the stem. It is taken from the first name and then
  // required of the other three, so a time read again for each file would fail.
  const std::string stem_re = R"((LightBurn_Clipboard_\d{8}_\d{6}_\d{6}))";
  ASSERT_TRUE(std::regex_match(names[0], m, std::regex(stem_re + R"(\.movra_lb\.json)")));
  const std::string stem = m[1];
  // In sorted order the dot comes before the underscore, which puts the .json file first.
  EXPECT_EQ(names, (std::vector<std::string>{stem + ".movra_lb.json", stem + ".movra_lb_preview.png",
                                             stem + ".movra_lb_source.xml", stem + ".svg"}));
  EXPECT_EQ(r->file_path, out / (stem + ".svg"));
  EXPECT_TRUE(r->file_path.is_absolute());
  EXPECT_EQ(r->preview_path, out / (stem + ".movra_lb_preview.png"));
  // The size is that of the shape itself; its position at (100, 50) adds nothing.
  EXPECT_EQ(r->width_mm, 20.0);
  EXPECT_EQ(r->height_mm, 10.0);
  EXPECT_EQ(r->vec_data, build_svg_payload(RECT_DOC).vec_data);

  EXPECT_EQ(read_text(r->file_path), build_svg_payload(RECT_DOC).svg_content);
  EXPECT_EQ(read_text(out / (stem + ".movra_lb_source.xml")), RECT_DOC);  // no mark, line ends unchanged
  std::string meta = read_text(out / (stem + ".movra_lb.json"));
  // The metadata uses plain line feeds and has no line break at the end, even though the imported
  // document contains CR LF.
  EXPECT_EQ(meta.find('\r'), std::string::npos);
  EXPECT_NE(meta.back(), '\n');
  auto rec = load_metadata(r->file_path);
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  for (auto it = rec->begin(); it != rec->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "raw_width_mm", "raw_height_mm", "shape_count", "vec_data",
                                            "created_at"}));
  EXPECT_EQ((*rec)["kind"], "lightburn_clipboard_vector");
  EXPECT_EQ((*rec)["shape_count"], 1);
  cv::Mat preview = cv::imread(r->preview_path.string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(preview.cols, 1400);
  EXPECT_EQ(preview.rows, 700);
  fs::remove_all(out.parent_path().parent_path());
}

TEST(LightBurnImport, RefusedPayloadWritesNoFile) {
  movra::test::TempDir out_tmp("movra-lb-import_refused");
  fs::path out = out_tmp.path() / "scratch";
  FakeClipboard cb;
  // A text shape with nothing else to draw in its place is refused by name, so the user can tell
  // which shape stopped the import.
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] = R"(<LightBurnShapes><Shape Type="Text"/></LightBurnShapes>)";
  try {
    import_lightburn_clipboard(cb, out);
    FAIL() << "no error";
  } catch (const LightBurnValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported LightBurn shape type(s): Text");
  }
  // A corner count this large is refused before its points are turned into a drawing.
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] =
      R"(<LightBurnShapes><Shape Type="Star" N="99999" Rx="1"/></LightBurnShapes>)";
  EXPECT_THROW(import_lightburn_clipboard(cb, out), LightBurnValueError);
  // The payload is built before the folder is created, so a refused selection leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(out));
}

TEST(LightBurnImport, WriteFailureLeavesNoFile) {
  movra::test::TempDir out_tmp("movra-lb-import_fail");
  fs::path out = out_tmp.path();
  FakeClipboard cb;
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] = RECT_DOC;
  // Files beyond 2 kB cannot be written: the SVG and the source fit, the preview does not.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the import can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Just the soft limit is lowered. The hard limit stays, since an ordinary process could not
  // raise it again.
  small.rlim_cur = 2048;
  setrlimit(RLIMIT_FSIZE, &small);
  std::string error;
  // The exception is caught here so that the limit and the signal handler are restored before a
  // check can print or leave the test; both apply to the whole process.
  try {
    import_lightburn_clipboard(cb, out);
  } catch (const std::exception& e) {
    error = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_NE(error.find(".movra_lb_preview.png"), std::string::npos) << error;  // after the SVG and the source
  // The SVG and the source were already written when the preview failed, so the import has to take
  // them away again.
  EXPECT_TRUE(names_in(out).empty());
}

TEST(LightBurnImport, RelativeFolderLiesInTheStateFolder) {
  movra::test::TempDir base_tmp("movra-lb-import_relative");
  fs::path base = base_tmp.path();
  // Has to be set before the import, which looks up the state folder from it; the guard puts the
  // old value back at the end of the test.
  movra::test::ScopedEnv data("XDG_DATA_HOME", base.string());
  FakeClipboard cb;
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] = RECT_DOC;
  auto r = import_lightburn_clipboard(cb, "temp_screenshots");
  ASSERT_TRUE(r);
  fs::path expected = base / "Movra" / "ClientState" / "temp_screenshots";
  EXPECT_EQ(r->file_path.parent_path(), expected);
  EXPECT_EQ(names_in(expected).size(), 4u);
}

// ---- state hydration

TEST(LightBurnHydrate, SizesFollowTheTargets) {
  movra::test::TempDir dir_tmp("movra-lb-hydrate");
  fs::path dir = dir_tmp.path();
  FakeClipboard cb;
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] = RECT_DOC;
  auto r = import_lightburn_clipboard(cb, dir);
  ASSERT_TRUE(r);

  struct Case {
    std::optional<double> w, h;
    std::optional<double> expect_w, expect_h;
  };
  // Raw size is 20 x 10. A target that is missing or zero takes the raw value, and so does a width
  // of 200 as long as the height is missing. A width of 150 is kept and just the height is filled
  // in; with 200 x 80 both are given and both stay.
  const std::vector<Case> cases{
      {200.0, std::nullopt, 20.0, 10.0}, {std::nullopt, std::nullopt, 20.0, 10.0},
      {0.0, std::nullopt, 20.0, 10.0},   {150.0, std::nullopt, 150.0, 10.0},
      {200.0, 80.0, 200.0, 80.0},
  };
  for (const Case& c : cases) {
    LightBurnStateFields s;
    s.target_w = c.w;
    s.target_h = c.h;
    EXPECT_TRUE(hydrate_state(r->file_path, s));
    EXPECT_EQ(s.target_w, c.expect_w);
    EXPECT_EQ(s.target_h, c.expect_h);
    EXPECT_TRUE(s.direct_vector);
    EXPECT_EQ(s.source_preview_path, r->preview_path);
    EXPECT_EQ(*s.vec_data, r->vec_data);
  }
  // The preview is optional: without its file the state is still filled and the preview path stays
  // unset.
  fs::remove(r->preview_path);
  LightBurnStateFields s;
  EXPECT_TRUE(hydrate_state(r->file_path, s));
  EXPECT_FALSE(s.source_preview_path);
}

TEST(LightBurnHydrate, MetaFilesWithoutVectorsOrWithBadSizes) {
  movra::test::TempDir dir_tmp("movra-lb-hydrate_bad");
  fs::path dir = dir_tmp.path();
  fs::path svg = dir / "h.svg";
  // Replaces the metadata and hydrates from it. The file h.svg is never created, so the result
  // depends on the side file alone.
  auto run = [&](const std::string& meta, LightBurnStateFields& s) {
    write_text(dir / "h.movra_lb.json", meta);
    return hydrate_state(svg, s);
  };
  // A default state to compare with, so the check does not depend on which default the type has.
  LightBurnStateFields untouched;
  // Without at least one vector the call returns false and leaves the state as it was, whether the
  // record, vec_data or the list is the part that is lacking.
  for (const char* meta :
       {"{}", R"({"vec_data": {"vectors": []}})", R"({"vec_data": null})", R"({"raw_width_mm": 5})", "[1]"}) {
    LightBurnStateFields s;
    EXPECT_FALSE(run(meta, s)) << meta;
    EXPECT_FALSE(s.vec_data) << meta;
    EXPECT_FALSE(s.direct_vector) << meta;
    EXPECT_EQ(s.target_w, untouched.target_w) << meta;
  }
  LightBurnStateFields other;
  // The kind is not checked, and a size given as text is converted. A raw height of 0 cannot be
  // used, so the target becomes 200.
  EXPECT_TRUE(run(R"({"kind": "other", "vec_data": {"vectors": [[[0, 0], [1, 1]]]}, "raw_width_mm": "12.5",
                      "raw_height_mm": 0})",
                  other));
  EXPECT_EQ(other.target_w, 12.5);
  EXPECT_EQ(other.target_h, 200.0);
  LightBurnStateFields bad;
  // The vectors are stored before the sizes are converted, so after this exception the state is
  // partly filled and a caller must not take it for unchanged.
  EXPECT_THROW(run(R"({"vec_data": {"vectors": [[[0, 0]]]}, "raw_width_mm": "abc"})", bad), LightBurnValueError);
  EXPECT_TRUE(bad.vec_data);  // set before the failure
  EXPECT_TRUE(bad.direct_vector);
  LightBurnStateFields listy;
  // A vec_data of the wrong type throws, while a missing or null one just returns false.
  EXPECT_THROW(run(R"({"vec_data": [1]})", listy), LightBurnValueError);
}

TEST(LightBurnDirectVector, Extensions) {
  // The last part of the path decides, in any letter case. It needs a name before the dot, so .svg
  // alone is refused, and an ending in a folder name does not count.
  for (const char* yes : {"a.svg", "/x/B.SVG", "a.b.svg", "/dir.png/c.Svg"})
    EXPECT_TRUE(is_direct_vector_file(yes)) << yes;
  for (const char* no : {"a.svgz", "a.svg.png", "noext", ".svg", "/x/.svg", "/x.svg/name", ""})
    EXPECT_FALSE(is_direct_vector_file(no)) << no;
}

// ---- the imported SVG in an independent renderer

TEST(LightBurnRender, ImportedSvgHasItsMillimetreSize) {
  movra::test::TempDir dir_tmp("movra-lb-render");
  fs::path dir = dir_tmp.path();
  FakeClipboard cb;
  // A 20 x 10 mm rectangle centred on (100, 50) and a circle of radius 2 mm at (115, 50): 27 x 10 mm in all.
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] =
      R"(<LightBurnShapes><Shape Type="Rect" W="20" H="10"><XForm>1 0 0 1 100 50</XForm></Shape>)"
      R"(<Shape Type="Ellipse" Rx="2" Ry="2"><XForm>1 0 0 1 115 50</XForm></Shape></LightBurnShapes>)";
  auto r = import_lightburn_clipboard(cb, dir);
  ASSERT_TRUE(r);
  // The rectangle spans x from 90 to 110 and the circle from 113 to 117, which makes 117 - 90 =
  // 27.
  EXPECT_EQ(r->width_mm, 27.0);
  fs::path png = dir / "rendered.png";
  // 254 dpi: 10 pixels per millimetre.
  int rc = movra::platform::run_process(
      {"rsvg-convert", "-d", "254", "-p", "254", "-b", "white", "-o", png.string(), r->file_path.string()});
  ASSERT_EQ(rc, 0);
  cv::Mat img = cv::imread(png.string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.cols, 270);
  EXPECT_EQ(img.rows, 100);
  auto dark = [&](int x, int y) { return img.at<unsigned char>(y, x) < 128; };
  // Pixel positions are millimetres from the left and top edge of the drawing times ten. The
  // circle starts at 113 - 90 = 23 mm, so its left side is at column 230.
  EXPECT_TRUE(dark(2, 50));     // rectangle's left side (1 mm stroke, half inside the drawing)
  EXPECT_TRUE(dark(100, 2));    // its top side
  EXPECT_TRUE(dark(100, 97));   // its bottom side
  EXPECT_TRUE(dark(200, 50));   // its right side at 20 mm
  EXPECT_FALSE(dark(100, 50));  // inside the rectangle
  EXPECT_FALSE(dark(215, 50));  // between the shapes
  EXPECT_TRUE(dark(230, 50));   // circle's left at 23 mm
  EXPECT_TRUE(dark(250, 30));   // circle's top at 3 mm from the top edge
  EXPECT_TRUE(dark(250, 70));   // circle's bottom
  EXPECT_FALSE(dark(250, 50));  // circle's centre at (25, 5) mm
}

// ---- a mixed selection as LightBurn puts it on the clipboard (mark, CR LF, groups, backups, kinds)

TEST(LightBurnRender, MixedSelectionFixture) {
  const std::string bytes = movra::common::read_file(fs::path(MOVRA_FIXTURES) / "lightburn" / "mixed_selection.xml");
  movra::test::TempDir dir_tmp("movra-lb-mixed");
  fs::path dir = dir_tmp.path();
  FakeClipboard cb;
  cb.formats[LIGHTBURN_CLIPBOARD_FORMAT] = bytes;
  auto r = import_lightburn_clipboard(cb, dir);
  ASSERT_TRUE(r);
  // x from the line and the text (20) to the hexagon's right corner (100 + 4 cos 30); y from 35 to 61.
  const double raw_width = (100 + 4 * std::cos(-M_PI / 2 + 2 * M_PI / 6)) - 20;
  // Sizes are reported to three decimals, while the exact width is 83.4641016.
  EXPECT_EQ(r->width_mm, 83.464);
  EXPECT_NEAR(raw_width, 83.4641016, 1e-7);
  EXPECT_EQ(r->height_mm, 26.0);
  // The byte order mark takes three bytes; after it the stored source must equal the clipboard
  // text, line ends included.
  EXPECT_EQ(movra::common::read_file(sidecar_paths(r->file_path).source_xml), bytes.substr(3));

  const std::string svg = movra::common::read_file(r->file_path);
  std::vector<std::string> kinds;
  std::istringstream lines(svg);
  // The SVG has one shape per line, indented by two blanks. The word from the fourth character up
  // to the next blank is the element's name, so a line starting with "  <rect " yields rect.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  <", 0) == 0) kinds.push_back(line.substr(3, line.find(' ', 3) - 3));
  // Group members, the text's two backup letters, the bulged star's backup, the hexagon, the line.
  EXPECT_EQ(kinds, (std::vector<std::string>{"rect", "ellipse", "path", "path", "path", "path", "path"}));
  EXPECT_EQ((*load_metadata(r->file_path))["shape_count"], 7);

  fs::path png = dir / "mixed.png";
  ASSERT_EQ(movra::platform::run_process(
                {"rsvg-convert", "-d", "254", "-p", "254", "-b", "white", "-o", png.string(), r->file_path.string()}),
            0);
  cv::Mat img = cv::imread(png.string(), cv::IMREAD_GRAYSCALE);
  // The width is not a whole number of pixels, so one pixel of tolerance covers the renderer's
  // rounding; the height of 26 mm gives exactly 260 rows.
  EXPECT_NEAR(img.cols, 834.64, 1.0);
  EXPECT_EQ(img.rows, 260);
  // Takes coordinates of the original selection, with y upwards, and maps them to the picture
  // through its left edge 20 and top edge 61. The point (50, 40) becomes column 300 and row 210.
  auto dark = [&](double x_mm, double y_mm_up) {
    return img.at<unsigned char>(static_cast<int>((61 - y_mm_up) * 10), static_cast<int>((x_mm - 20) * 10)) < 128;
  };
  EXPECT_TRUE(dark(50, 40));   // the rectangle's bottom side, moved by its group
  EXPECT_FALSE(dark(50, 50));  // inside the rectangle
  EXPECT_TRUE(dark(55, 50));   // the circle's left
  EXPECT_TRUE(dark(85, 50));   // the star's backup diamond, right corner
  EXPECT_TRUE(dark(22, 55));   // first letter's bottom
  EXPECT_TRUE(dark(25, 40));   // the diagonal line through (25, 40)
}

// ---- the real X11 clipboard of the shared display; the test takes the "x11_clipboard" lock in CTest so no
// other test owns the CLIPBOARD selection meanwhile.

TEST(LightBurnSystemClipboard, PasteFromTheSelectionOwner) {
  // The variable is tested first so that a machine without a display skips the test and does not
  // fail it.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  movra::test::TempDir dir_tmp("movra-lb-x11");
  fs::path dir = dir_tmp.path();
  {
    // The owner lives in its own block, so this one is gone before the next takes the selection.
    movra::platform::ClipboardOwner owner(std::map<std::string, std::string>{{"UTF8_STRING", "plain text"}});
    EXPECT_FALSE(import_lightburn_clipboard(dir));  // text only: nothing written
    EXPECT_TRUE(names_in(dir).empty());
  }
  {
    movra::platform::ClipboardOwner owner(
        std::map<std::string, std::string>{{"UTF8_STRING", "x"}, {LIGHTBURN_CLIPBOARD_FORMAT, RECT_DOC}});
    auto r = import_lightburn_clipboard(dir);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width_mm, 20.0);
    EXPECT_EQ(names_in(dir).size(), 4u);
    // A paused owner still holds the selection but does not answer. That must end in an error,
    // because the shapes may well be there and "no shapes" would be wrong.
    owner.set_paused(true);
    // A folder of its own, as the first import has already filled dir and could hide a partial
    // write.
    fs::path other = dir / "other";
    EXPECT_THROW(import_lightburn_clipboard(other), movra::platform::ClipboardLocked);
    EXPECT_FALSE(fs::exists(other));
  }
}
