/*
 * Compares the shapes of the quick build with those of the full SVG reader, and checks when the
 * cache file beside the SVG is written, kept or refused. The tests write a manifest and an SVG
 * into one folder and pass on just the SVG path, so the manifest has to be found as its neighbour.
 * The later tests change one detail of a package, a cache text or the file size limit, and look at
 * both the answer and what is left on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>

#include "common/sha256.hpp"
#include "geometry/prepared_display_cache.hpp"
#include "geometry/svg_reader.hpp"
#include "prepared_package.hpp"
#include "test_support.hpp"

using namespace movra::geometry;
using namespace movra::geometry::testing;
namespace fs = std::filesystem;

namespace {

// Gives each test its own folder for packages and, inside it, a separate one that TMPDIR points
// to. The two are kept apart because the check for leftovers requires the second to be empty,
// while packages and caches stay in the first.
class DisplayCache : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path tmp;
  std::string old_tmpdir;

  void SetUp() override {
    // Sample folders go to a temp folder of this test, so that leftovers can be counted.
    tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned. The string stays empty when the variable was not set, which TearDown takes
    // as the sign to unset it.
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    // A non-fatal check, so that TMPDIR is put back even when something was left behind.
    EXPECT_TRUE(fs::is_empty(tmp)) << "a sample folder was left behind";
    if (old_tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }
  fs::path write_package(const std::string& name, const PackageText& p) {
    fs::create_directories(dir.path() / name);
    dir.write(name + "/source_manifest.json", p.manifest);
    return dir.write(name + "/input.svg", p.svg);
  }
  // Appends to the whole file name, extension included: p/input.svg gives
  // p/input.svg.movra-display-v1.json.
  fs::path cache_of(const fs::path& svg) {
    return svg.parent_path() / (svg.filename().string() + ".movra-display-v1.json");
  }
};

// Compares shapes and contours by position, so a different order counts as a difference. The size
// checks are fatal because the loops index both sides by the first one's size; they leave this
// function but not the calling test.
void expect_same_shapes(const std::vector<Shape>& fast, const std::vector<Shape>& full) {
  ASSERT_EQ(fast.size(), full.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].id, full[i].id);
    const std::vector<const Contour*> a = _iter_contours(fast[i]);
    const std::vector<const Contour*> b = _iter_contours(full[i]);
    ASSERT_EQ(a.size(), b.size()) << "shape " << i;
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k]->source, b[k]->source) << i << "/" << k;
      EXPECT_EQ(a[k]->element_index, b[k]->element_index) << i << "/" << k;
      EXPECT_EQ(a[k]->subpath_index, b[k]->subpath_index) << i << "/" << k;
      EXPECT_EQ(a[k]->depth, b[k]->depth) << i << "/" << k;
      EXPECT_EQ(a[k]->metadata, b[k]->metadata) << i << "/" << k;
      ASSERT_EQ(a[k]->points.size(), b[k]->points.size()) << i << "/" << k;
      // Coordinates may differ by up to 1e-9, whereas ids, sources, indexes, depths and metadata
      // have to match exactly.
      for (size_t p = 0; p < a[k]->points.size(); ++p) {
        EXPECT_NEAR(a[k]->points[p].x, b[k]->points[p].x, 1e-9);
        EXPECT_NEAR(a[k]->points[p].y, b[k]->points[p].y, 1e-9);
      }
    }
  }
}

}  // namespace

TEST_F(DisplayCache, FastShapesEqualTheFullReader) {
  // Besides the full sample there is a package with a single triangle, and one with sample designs
  // 2 and 0 in that order, so that a design's place in the package differs from its place in the
  // sample.
  const std::vector<std::vector<DesignSpec>> packages = {
      sample_designs(),
      {{{{{0, 0}, {10, 0}, {10, 10}}}, 1}},
      {sample_designs()[2], sample_designs()[0]},
  };
  int n = 0;
  for (const auto& designs : packages) {
    const fs::path svg = write_package("p" + std::to_string(n++), make_package(designs));
    const std::optional<std::vector<Shape>> fast = _build_fast_shapes(svg);
    ASSERT_TRUE(fast.has_value()) << svg;
    EXPECT_TRUE((*fast)[0].is_bin);
    for (size_t i = 1; i < fast->size(); ++i) EXPECT_FALSE((*fast)[i].is_bin);
    expect_same_shapes(*fast, _extract_shapes_uncached(svg.string()));
    EXPECT_FALSE(fs::exists(cache_of(svg)));  // the build itself writes no cache
  }
}

TEST_F(DisplayCache, TranslatedCopiesAreIndependent) {
  const fs::path svg = write_package("p", make_package(sample_designs()));
  std::optional<std::vector<Shape>> fast = _build_fast_shapes(svg);
  ASSERT_TRUE(fast);
  // A copy by value, taken before shape 1 moves by (5, 5). If shapes 1 and 2 shared their points,
  // the move would show up in the comparison.
  const Polygon before = (*fast)[2].outer->points;
  (*fast)[1].outer->move(5, 5);
  EXPECT_EQ((*fast)[2].outer->points, before);
  // The pristine copy stands where the copy stands.
  EXPECT_EQ((*fast)[2].original_outer().points, (*fast)[2].outer->points);
}

TEST_F(DisplayCache, EntryStoresACacheTheReaderAccepts) {
  const fs::path svg = write_package("p", make_package(sample_designs()));
  EXPECT_TRUE(ensure_prepared_display_cache(svg));
  const std::string cache_text = read_text(cache_of(svg));
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // prefix test: the version comes first and the digest of the SVG right after it, without spaces.
  EXPECT_EQ(cache_text.rfind("{\"version\":1,\"source_sha256\":\"" + movra::common::sha256_file_hex(svg) + "\"", 0),
            0u);
  // The full reader takes the cache as it is: same shapes as a reading of the SVG.
  expect_same_shapes(extract_shapes(svg.string()), _extract_shapes_uncached(svg.string()));
  // An unchanged write time after the second call shows that the file was not written again.
  const auto stamp = fs::last_write_time(cache_of(svg));
  EXPECT_TRUE(ensure_prepared_display_cache(svg));  // current: not rebuilt
  EXPECT_EQ(fs::last_write_time(cache_of(svg)), stamp);
}

TEST_F(DisplayCache, EveryGiveUpAnswersFalseAndWritesNothing) {
  const PackageText good = make_package(sample_designs());
  // Changes the first occurrence and reports a missing text, so that a case cannot run unnoticed
  // on an unchanged package. The check is non-fatal because fatal ones need a function that
  // returns void.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    const char* what;
    PackageText package;
    bool write_manifest = true;
  };
  const std::string first_group = R"(<g data-movra-design-index="0" data-movra-copy-index="0">)";
  // Each case departs from the good package in one respect. "items not a list" wraps the list in
  // an object and adds the closing brace at the end. "root scaled" halves the viewBox width, so
  // 100000 mm cover 50000 units across. "copy inside the sheet" grows the sheet from 600 by 400 to
  // 60000 by 60000, which then takes in the copy starting at 1000,1000. Strings holding a
  // transform use the delimiter x, because their own text contains the sequence that ends a plain
  // raw string.
  const std::vector<Case> cases = {
      {"no manifest", good, false},
      {"other contract", {good.svg, replace(good.manifest, "handoff-v1", "handoff-v2")}},
      {"items not a list", {good.svg, replace(good.manifest, R"("items":[)", R"("items":{"a":[)") + "}"}},
      {"design index 3.0",
       {replace(good.svg, first_group, R"(<g data-movra-design-index="3.0" data-movra-copy-index="0">)"),
        good.manifest}},
      {"copies out of order",
       {replace(good.svg, first_group, R"(<g data-movra-design-index="0" data-movra-copy-index="1">)"), good.manifest}},
      {"count differs", {good.svg, replace(good.manifest, R"("expected_part_count":9)", R"("expected_part_count":8)")}},
      {"quantity differs", {good.svg, replace(good.manifest, R"("quantity":3)", R"("quantity":4)")}},
      {"repeated design", {good.svg, replace(good.manifest, R"("design_index":1)", R"("design_index":0)")}},
      {"transform on a copy",
       {replace(good.svg, first_group,
                R"x(<g data-movra-design-index="0" data-movra-copy-index="0" transform="translate(5 0)">)x"),
        good.manifest}},
      {"transform above the sheet",
       {replace(
            replace(good.svg, R"(<path id="vizadazu-sheet")", R"x(<g transform="scale(2)"><path id="vizadazu-sheet")x"),
            R"(400 Z"/>)", R"(400 Z"/></g>)"),
        good.manifest}},
      {"paint handed down",
       {replace(replace(good.svg, first_group, R"(<g fill="red">)" + first_group),
                R"(<g data-movra-design-index="1" data-movra-copy-index="0">)",
                R"(</g><g data-movra-design-index="1" data-movra-copy-index="0">)"),
        good.manifest}},
      {"root in px", {replace(good.svg, R"(width="100000mm")", R"(width="100000px")"), good.manifest}},
      {"root scaled",
       {replace(good.svg, R"(viewBox="0 0 100000 100000")", R"(viewBox="0 0 50000 100000")"), good.manifest}},
      {"sheet not first",
       {replace(good.svg, R"(<path id="vizadazu-sheet")",
                R"(<rect x="0" y="0" width="1" height="1"/><path id="vizadazu-sheet")"),
        good.manifest}},
      {"stray geometry",
       {replace(good.svg, "</svg>", R"(<circle cx="90000" cy="90000" r="5"/></svg>)"), good.manifest}},
      {"copy inside the sheet",
       {replace(good.svg, "M0,0 L600,0 L600,400 L0,400 Z", "M0,0 L60000,0 L60000,60000 L0,60000 Z"), good.manifest}},
      {"no sheet", {replace(good.svg, R"(id="vizadazu-sheet")", R"(id="other")"), good.manifest}},
      {"missing first move", {replace(good.svg, R"(<path d="M1000,1000)", R"(<path d="L1000,1000)"), good.manifest}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder per case keeps the manifest of one case from being found by the next, which matters
    // for the case that has none.
    const std::string name = "g" + std::to_string(n++);
    fs::create_directories(dir.path() / name);
    if (c.write_manifest) dir.write(name + "/source_manifest.json", c.package.manifest);
    const fs::path svg = dir.write(name + "/input.svg", c.package.svg);
    EXPECT_FALSE(ensure_prepared_display_cache(svg)) << c.what;
    EXPECT_FALSE(fs::exists(cache_of(svg))) << c.what;
  }
  // Not a file at all.
  EXPECT_FALSE(ensure_prepared_display_cache(dir.path()));
  EXPECT_FALSE(ensure_prepared_display_cache(dir.path() / "missing.svg"));
}

TEST_F(DisplayCache, QuickTestWindow) {
  const fs::path svg = write_package("p", make_package(sample_designs()));
  const std::string sha = movra::common::sha256_file_hex(svg);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string text;
    bool current;
  };
  // The check works on the text, not on parsed JSON: version 10 passes, as does a digest under
  // another key or in capitals, but a line break before the 1 does not. With 8000 letters of
  // padding the digest starts after 20 + 8000 + 19 = 8039 characters and is found; with 8200 it
  // starts after 8239 and is missed.
  const Case cases[] = {
      {"{\"version\": 1, \"source_sha256\": \"" + upper + "\"}", true},
      {"{\"version\":10,\"x\":\"" + sha + "\"}", true},
      {"{\"version\":\n1,\"source_sha256\":\"" + sha + "\"}", false},
      {"{\"version\":1,\"pad\":\"" + std::string(8200, 'p') + "\",\"source_sha256\":\"" + sha + "\"}", false},
      {"{\"version\":1,\"pad\":\"" + std::string(8000, 'p') + "\",\"source_sha256\":\"" + sha + "\"}", true},
      {"{\"version\":2,\"source_sha256\":\"" + sha + "\"}", false},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // check reads it.
    std::ofstream(cache_of(svg), std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(_cache_looks_current(svg, sha), c.current) << c.text.substr(0, 40);
  }
  // Characters, not bytes: 8000 two-byte letters still leave the digest inside the window.
  std::ofstream(cache_of(svg), std::ios::binary | std::ios::trunc) << "{\"version\":1,\"" << [] {
    std::string s;
    // Adds one character but two bytes each time, so the digest starts after 8017 characters, or
    // 16017 bytes.
    for (int i = 0; i < 8000; ++i) s += "\xC3\xA9";
    return s;
  }() << "\":\"" << sha << "\"}";
  EXPECT_TRUE(_cache_looks_current(svg, sha));
  // Bytes that are no UTF-8: the entry answers false and rebuilds nothing.
  std::ofstream(cache_of(svg), std::ios::binary | std::ios::trunc) << "\xFF\xFE{\"version\":1}";
  // The bare check lets the error out; the entry below turns it into a plain false.
  EXPECT_THROW(_cache_looks_current(svg, sha), std::exception);
  EXPECT_FALSE(ensure_prepared_display_cache(svg));
  EXPECT_EQ(read_text(cache_of(svg)), "\xFF\xFE{\"version\":1}");
}

TEST_F(DisplayCache, AFailedSaveOverAnOlderCacheAnswersFalse) {
  const fs::path svg = write_package("p", make_package(sample_designs()));
  std::ofstream(cache_of(svg), std::ios::binary)
      << "{\"version\":1,\"source_sha256\":\"" << std::string(64, '0') << "\"}";
  // Writing past the size limit raises this signal, which ends the process by default. Once it is
  // ignored, the write fails with an error that the code under test can handle.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Lowers just the soft limit; the hard one stays, so the old value can be set again without
  // special rights.
  tiny.rlim_cur = 4096;  // the samples fit, the cache does not
  setrlimit(RLIMIT_FSIZE, &tiny);
  const bool result = ensure_prepared_display_cache(svg);
  // The limit holds for the whole process, so it is lifted before the checks and before the last
  // call, which has to write the full cache.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(result);
  EXPECT_EQ(read_text(cache_of(svg)).substr(0, 20), "{\"version\":1,\"source");
  EXPECT_TRUE(ensure_prepared_display_cache(svg));
}

TEST_F(DisplayCache, MarkersAndFirstMovePoints) {
  pugi::xml_document doc;
  // The first group has both markers, with spaces and a plus sign around the numbers; the second
  // lacks a copy index and is not counted. The nested path must not count as a child of its group,
  // and the rect must not pass for the sheet although it carries the id.
  ASSERT_TRUE(doc.load_string(
      R"(<svg><g data-movra-design-index=" 2 " data-movra-copy-index="+0"><path d="  m1.5e2 -3 L 1 1"/><g><path d="M1,1"/></g></g>)"
      R"(<g data-movra-design-index="1"/><rect id="vizadazu-sheet"/><path data-vizadazu-role="sheet" d="M10,20 L30,20"/>)"
      R"(<path id="vizadazu-sheet"/></svg>)"));
  const pugi::xml_node root = doc.document_element();
  const std::vector<CopyGroup> groups = _copy_groups(root);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].design_index, 2);
  EXPECT_EQ(groups[0].copy_index, 0);
  EXPECT_EQ(_path_children(groups[0].element).size(), 1u);
  // Leading spaces, a lower-case m and an exponent are accepted: 1.5e2 and -3 give (150, -3).
  EXPECT_EQ(_first_move_point(_path_children(groups[0].element)[0]), std::make_pair(150.0, -3.0));
  const pugi::xml_node sheet = _sheet_path(root);
  EXPECT_STREQ(sheet.attribute("data-vizadazu-role").value(), "sheet");
  EXPECT_EQ(_first_move_point(sheet), std::make_pair(10.0, 20.0));
  pugi::xml_document bad;
  bad.load_string(R"(<svg><path d="M10-5"/><path d="L1,1"/></svg>)");
  // No point results when the two numbers have no separator, as in M10-5, nor when the data starts
  // with a command other than a move.
  EXPECT_FALSE(_first_move_point(bad.document_element().first_child()));
  EXPECT_FALSE(_first_move_point(bad.document_element().last_child()));
  EXPECT_EQ(_local_name("{http://www.w3.org/2000/svg}path"), "path");
}
