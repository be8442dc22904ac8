/*
 * Follows SVG text on its way to numbered shapes: elements are flattened into closed polygons in
 * millimetres, polygons become contours with source, element and subpath numbers, and nested
 * contours form parts. For files, the result is also saved as JSON beside the SVG and can be
 * loaded on the next call. These tests work in a temporary folder and tell a cache hit from a
 * fresh read by the printed lines and the counters of a recording sink. The last ones cover input
 * from memory, curves that would need too many points, and numbering edge cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "common/atomic_file.hpp"
#include "common/sha256.hpp"
#include "geometry/svg_reader.hpp"
#include "test_support.hpp"

using namespace movra::geometry;
using movra::geometry::testing::read_text;
using movra::geometry::testing::ScopedSink;
using movra::geometry::testing::TempDir;

namespace {

// 200 mm over 200 units makes one user unit one millimetre, so coordinates in test markup read
// directly as results.
const char* kMmHeader = "<svg xmlns='http://www.w3.org/2000/svg' width='200mm' height='200mm' viewBox='0 0 200 200'>";

svg::Element element(const std::string& body, const std::string& header = kMmHeader) {
  svg::Document d = svg::parse_svg_bytes(header + body + "</svg>");
  // ASSERT_EQ returns void and cannot be used in a function with a result, so at() has to stop the
  // test by throwing when there is no element.
  EXPECT_EQ(d.elements.size(), 1u);
  return d.elements.at(0);
}

// Two parts: a framed square (outer + inner square in one path), an open path in a group, a separate rect.
const char* kThreeSquares =
    "<svg xmlns='http://www.w3.org/2000/svg' width='200mm' height='100mm' viewBox='0 0 200 100'>"
    "<path id='frame' d='M 0 0 L 50 0 L 50 50 L 0 50 Z M 10 10 L 40 10 L 40 40 L 10 40 Z'/>"
    "<g><path d='M 0 60 L 30 60 L 30 90'/></g>"
    "<rect id='single' x='100' y='0' width='40' height='40'/>"
    "</svg>";

}  // namespace

TEST(Flatten, SquareInUserUnits) {
  svg::Element e = element("<path d='M 0 0 L 96 0 L 96 96 L 0 96 Z'/>", "<svg xmlns='http://www.w3.org/2000/svg'>");
  // The header has no size, so units are pixels, and 96 of them must come out as 25.4 mm.
  auto polys = _flatten_geometry(e, 0.03);
  ASSERT_EQ(polys.size(), 1u);
  // The closing point is not repeated, so a square has four points.
  ASSERT_EQ(polys[0].size(), 4u);
  for (const Point& p : polys[0]) {
    EXPECT_TRUE(p.x == 0.0 || std::fabs(p.x - 25.4) < 1e-7);
    EXPECT_TRUE(p.y == 0.0 || std::fabs(p.y - 25.4) < 1e-7);
  }
  svg::Element closed_by_line =
      element("<path d='M 0 0 L 96 0 L 96 96 L 0 96 L 0 0'/>", "<svg xmlns='http://www.w3.org/2000/svg'>");
  // Returning to the start closes a subpath just as Z does. One that ends elsewhere gives no
  // polygon.
  EXPECT_EQ(_flatten_geometry(closed_by_line, 0.03).size(), 1u);
  svg::Element open = element("<path d='M 0 0 L 10 0 L 10 10'/>", "<svg xmlns='http://www.w3.org/2000/svg'>");
  EXPECT_TRUE(_flatten_geometry(open, 0.03).empty());
}

TEST(Flatten, ClosingGapAtTwiceTheTolerance) {
  struct {
    const char* end;
    size_t polygons;
  } cases[] = {{"0 0.05", 1}, {"0 0.07", 0}, {"0 0.06", 1}};
  // The largest gap still taken as closed is 2 * 0.03 = 0.06, with the limit included: 0.05 and
  // 0.06 close, 0.07 does not.
  for (const auto& c : cases) {
    svg::Element e = element(std::string("<path d='M 0 0 L 10 0 L 10 10 L 0 10 L ") + c.end + "'/>");
    EXPECT_EQ(_flatten_geometry(e, 0.03).size(), c.polygons) << c.end;
  }
  // first subpath open, second closed: one polygon
  svg::Element two = element("<path d='M 0 0 L 10 0 L 10 10 M 20 0 L 30 0 L 30 10 Z'/>");
  EXPECT_EQ(_flatten_geometry(two, 0.03).size(), 1u);
  // These subpaths have two, one and one points, fewer than the three a polygon needs.
  svg::Element tiny = element("<path d='M 0 0 L 10 0 Z M 5 5 Z M 7 7'/>");
  EXPECT_TRUE(_flatten_geometry(tiny, 0.03).empty());
}

TEST(Flatten, MmDocumentAndCircleWithinTolerance) {
  svg::Element r = element("<rect x='10' y='20' width='30' height='40'/>");
  auto rect = _flatten_geometry(r, 0.03);
  ASSERT_EQ(rect.size(), 1u);
  Contour c(rect[0], 0);
  EXPECT_NEAR(c.min_x, 10.0, 1e-7);
  EXPECT_NEAR(c.max_y, 60.0, 1e-7);
  EXPECT_NEAR(c.area, 1200.0, 1e-5);

  for (double tol : {0.03, 0.1, 0.005}) {
    svg::Element circle = element("<circle cx='50' cy='50' r='20'/>");
    auto polys = _flatten_geometry(circle, tol);
    ASSERT_EQ(polys.size(), 1u);
    const Polygon& p = polys[0];
    EXPECT_GT(p.size(), 16u);
    for (size_t i = 0; i < p.size(); ++i) {
      const Point& a = p[i];
      // The modulo also pairs the last point with the first, so the closing edge is checked too.
      const Point& b = p[(i + 1) % p.size()];
      EXPECT_NEAR(std::hypot(a.x - 50, a.y - 50), 20.0, 1e-6);  // vertices on the curve
      // A chord is farthest from its arc at the midpoint, so the distance missing from the radius
      // there is the flattening error.
      const double mid = std::hypot((a.x + b.x) / 2 - 50, (a.y + b.y) / 2 - 50);
      EXPECT_LE(20.0 - mid, tol + 1e-6) << tol;  // chords within the tolerance of the arc
    }
  }
}

TEST(Flatten, SegmentFlattenerAndDistance) {
  svg::Segment line;
  line.kind = svg::SegmentKind::Line;
  line.start = {0, 0};
  line.end = {10, 5};
  auto one = _flatten_segment(line, 0.1);
  // The start point is left out, as the previous segment already supplied it, so a line yields
  // just its end.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].x, 10);
  svg::Path curve = svg::parse_path_data("M 0 0 C 0 100 100 100 100 0");
  auto pts = _flatten_segment(curve[1], 0.1);
  ASSERT_GT(pts.size(), 4u);
  // The last point is the exact end of the curve, which lets the next segment join without a gap.
  EXPECT_EQ(pts.back().x, 100.0);
  EXPECT_EQ(pts.back().y, 0.0);
  EXPECT_FALSE(pts.front().x == 0.0 && pts.front().y == 0.0);
  // x grows along this curve, so rising values show that the halves of each split come out in
  // order.
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i].x, pts[i - 1].x);
  // With no depth left nothing is split, and the curve shrinks to its end point.
  EXPECT_EQ(_flatten_segment(curve[1], 0.1, 0).size(), 1u);

  EXPECT_EQ(_distance_to_line({5, 5}, {0, 0}, {10, 0}), 5.0);
  // The point lies on the endless line but 5 past the end of the segment, and the distance to the
  // segment counts.
  EXPECT_EQ(_distance_to_line({15, 0}, {0, 0}, {10, 0}), 5.0);
  // For a segment of no length the distance to its point is used: 3, 4, 5.
  EXPECT_EQ(_distance_to_line({3, 4}, {0, 0}, {0, 0}), 5.0);
}

TEST(Flatten, NonPositiveToleranceIsRefused) {
  svg::Element e = element("<rect width='10' height='10'/>");
  // NaN compares false with everything, so a plain "tol <= 0" check would let it through.
  for (double tol : {0.0, -0.03, std::nan("")}) {
    try {
      _flatten_geometry(e, tol);
      FAIL() << tol;
    } catch (const std::invalid_argument& err) {
      EXPECT_NE(std::string(err.what()).find("curve tolerance must be a positive"), std::string::npos);
    }
  }
  TempDir dir;
  auto f = dir.write("a.svg", kThreeSquares);
  EXPECT_THROW(extract_shapes(f.string(), 0.0), std::invalid_argument);
  // The refusal comes before anything is saved, so no cache file may be left behind.
  EXPECT_FALSE(std::filesystem::exists(_display_cache_path(f)));
}

TEST(Metadata, KeysInOrderRawAttributesWin) {
  svg::Element e = element(
      "<rect id='a1' class='c' fill='red' stroke-width='0.5' data-cut-role='' inkscape:label='Engrave cut' "
      "xmlns:inkscape='http://www.inkscape.org/namespaces/inkscape' width='5' height='5'/>");
  // Relies on the id being the first property. With "b2" there and "a1" in the raw text, the
  // result shows which one wins.
  e.properties[0].second = "b2";  // the parser's id differs from the raw text
  Metadata md = _element_metadata(e, 7);
  std::vector<std::string> keys;
  for (auto& [k, v] : md.entries()) keys.push_back(k);
  // The stroke width appears under both names, the property's with an underscore and the raw
  // attribute's with a hyphen. The empty data-cut-role is kept as a key.
  EXPECT_EQ(keys, (std::vector<std::string>{"element_index", "element_type", "id", "class", "fill", "stroke_width",
                                            "stroke-width", "inkscape:label", "data-cut-role"}));
  EXPECT_EQ(*md.get("element_index"), "7");
  EXPECT_EQ(*md.get("element_type"), "Rect");
  EXPECT_EQ(*md.get("id"), "a1");
  EXPECT_EQ(*md.get("stroke_width"), "0.5");
  EXPECT_EQ(*md.get("stroke-width"), "0.5");
  EXPECT_EQ(*md.get("data-cut-role"), "");
  EXPECT_EQ(*md.get("inkscape:label"), "Engrave cut");
  svg::Element bare = element("<circle r='3'/>");
  // Without an id or paint, only the index and the type remain.
  EXPECT_EQ(_element_metadata(bare, 0).size(), 2u);
}

TEST(Extract, NumbersPartsAndPrintsTwoLines) {
  TempDir dir;
  auto f = dir.write("three.svg", kThreeSquares);
  ScopedSink sink;
  ::testing::internal::CaptureStdout();
  std::vector<Shape> shapes = extract_shapes(f.string());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Loaded contours: 3\nDetected parts: 2\n");
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_EQ(shapes[0].id, 0);
  EXPECT_EQ(shapes[1].id, 1);
  std::vector<long long> sources, elements, subpaths;
  for (Shape& s : shapes)
    s.iter_contours([&](Contour& c) {
      sources.push_back(c.source);
      elements.push_back(c.element_index);
      subpaths.push_back(c.subpath_index);
    });
  EXPECT_EQ(sources, (std::vector<long long>{0, 1, 2}));
  // The open path takes element number 1 though it yields no contour, so the rect is 2. Sources
  // count only the contours and have no gap.
  EXPECT_EQ(elements, (std::vector<long long>{0, 0, 2}));
  EXPECT_EQ(subpaths, (std::vector<long long>{0, 1, 0}));
  EXPECT_EQ(shapes[0].outer->children.size(), 1u);
  EXPECT_EQ(shapes[0].outer->children[0]->depth, 1);
  EXPECT_EQ(*shapes[1].outer->metadata.get("id"), "single");
  EXPECT_NEAR(shapes[0].width, 50.0, 1e-7);
  EXPECT_EQ(sink.sink.count("display_geometry_cache_miss"), 1);
  EXPECT_EQ(sink.sink.count("loaded_contours"), 3);
  EXPECT_EQ(sink.sink.count("detected_parts"), 2);
  EXPECT_EQ(sink.sink.count("svg_extract_total"), 1);
  EXPECT_EQ(sink.sink.count("svg_parse"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "three.svg.movra-display-v1.json"));
}

TEST(Extract, SecondCallHitsTheCacheBitForBit) {
  TempDir dir;
  auto f = dir.write("three.svg", kThreeSquares);
  ScopedSink sink;
  ::testing::internal::CaptureStdout();
  std::vector<Shape> first = extract_shapes(f.string());
  ::testing::internal::GetCapturedStdout();
  const long long points_first = sink.sink.count("source_contour_points");
  // This happens after the cache was written, so the second call must still report "unclassified".
  first[0].outer->children[0]->role = "usable_hole";  // the caller's changes never reach the file

  ::testing::internal::CaptureStdout();
  std::vector<Shape> second = extract_shapes(f.string());
  // A hit prints nothing, unlike a fresh read.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sink.sink.count("display_geometry_cache_hit"), 1);
  EXPECT_EQ(sink.sink.count("display_geometry_cache_miss"), 1);
  // Contours and parts are counted on a hit as well: 3 + 3 = 6 here and 2 + 2 = 4 below.
  EXPECT_EQ(sink.sink.count("loaded_contours"), 6);
  EXPECT_EQ(sink.sink.count("detected_parts"), 4);
  EXPECT_EQ(sink.sink.count("source_contour_points"), 2 * points_first);
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    auto a = first[i].contour_list();
    auto b = second[i].contour_list();
    // The inner loop indexes both lists with k, so unequal lengths have to end the test here.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(first[i].id, second[i].id);
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k]->points, b[k]->points);  // identical to the last bit
      EXPECT_EQ(a[k]->source, b[k]->source);
      EXPECT_EQ(a[k]->element_index, b[k]->element_index);
      EXPECT_EQ(a[k]->subpath_index, b[k]->subpath_index);
      EXPECT_EQ(a[k]->metadata, b[k]->metadata);
      EXPECT_EQ(a[k]->depth, b[k]->depth);
      EXPECT_EQ(b[k]->role, "unclassified");
    }
  }
}

TEST(Extract, StaleOrShortCacheFilesMiss) {
  TempDir dir;
  auto f = dir.write("three.svg", kThreeSquares);
  ::testing::internal::CaptureStdout();
  extract_shapes(f.string());
  ::testing::internal::GetCapturedStdout();
  const auto cache = _display_cache_path(f);
  const std::string good = read_text(cache);
  const std::string sha = _source_sha256(f);
  // rfind from position 0 is a starts-with test. It pins the order of the keys and the text form
  // of the tolerance.
  EXPECT_EQ(good.rfind("{\"version\":1,\"source_sha256\":\"" + sha + "\",\"curve_tolerance_mm\":0.03,", 0), 0u);
  EXPECT_TRUE(_load_display_geometry_cache(f, 0.03, sha).has_value());
  // The tolerance is compared with a little slack: a difference of 1e-13 still matches, 0.001 does
  // not.
  EXPECT_TRUE(_load_display_geometry_cache(f, 0.03 + 1e-13, sha).has_value());
  EXPECT_FALSE(_load_display_geometry_cache(f, 0.031, sha).has_value());

  // Each call patches a fresh copy of the good text, so edits do not pile up. The searched text
  // must occur, because replace() throws on npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    dir.write("three.svg.movra-display-v1.json", t);
    return _load_display_geometry_cache(f, 0.03, sha).has_value();
  };
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The hash is compared as text, so the same digits in upper case are a miss.
  EXPECT_FALSE(with(sha, upper));
  EXPECT_FALSE(with(sha, std::string(64, '0')));
  EXPECT_FALSE(with("\"version\":1", "\"version\":2"));
  EXPECT_FALSE(with("\"version\":1,", ""));
  // a single shape is never accepted
  const size_t second_shape = good.find(",{\"id\":1,");
  ASSERT_NE(second_shape, std::string::npos);
  // Cuts from the comma before the second shape up to the closing "]}", whose two characters
  // explain the - 2. What remains is valid JSON with one shape.
  EXPECT_FALSE(with(good.substr(second_shape, good.size() - 2 - second_shape), ""));
  EXPECT_FALSE(with("{\"id\":1,", "7,{\"id\":1,"));  // an entry that is not an object
  // lenient values still read: a text id, a float version, blanks between tokens
  EXPECT_TRUE(with("{\"id\":1,", "{\"id\":\"1\","));
  EXPECT_TRUE(with("\"version\":1,", "\"version\":1.0,"));
  EXPECT_TRUE(with("\"shapes\":[", "\"shapes\" : [ "));
  // A point with a single number spoils the whole file, not just that contour.
  EXPECT_FALSE(with("[[140.0,40.0],", "[[140.0],"));
  dir.write("three.svg.movra-display-v1.json", good.substr(0, good.size() / 2));
  EXPECT_FALSE(_load_display_geometry_cache(f, 0.03, sha).has_value());
  dir.write("three.svg.movra-display-v1.json", "[]");
  EXPECT_FALSE(_load_display_geometry_cache(f, 0.03, sha).has_value());
  // With the good text back the load succeeds, so the misses above came from the edits.
  dir.write("three.svg.movra-display-v1.json", good);
  EXPECT_TRUE(_load_display_geometry_cache(f, 0.03, sha).has_value());

  // an edited SVG is a miss and rewrites the cache for its new hash
  ScopedSink sink;
  std::string edited = kThreeSquares;
  // The new id has the same length, so file size alone would not reveal the change.
  edited.replace(edited.find("single"), 6, "singlE");
  dir.write("three.svg", edited);
  ::testing::internal::CaptureStdout();
  extract_shapes(f.string());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loaded contours: 3\nDetected parts: 2\n");
  EXPECT_EQ(sink.sink.count("display_geometry_cache_miss"), 1);
  EXPECT_NE(read_text(cache).find(_source_sha256(f)), std::string::npos);
}

TEST(Extract, OnePartAlwaysReadsAndMissingFileFails) {
  TempDir dir;
  auto f = dir.write("one.svg", std::string(kMmHeader) + "<rect width='10' height='10'/></svg>");
  ScopedSink sink;
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(extract_shapes(f.string()).size(), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loaded contours: 1\nDetected parts: 1\n");
  }
  // A cache with one shape is not accepted, so both runs miss and print their lines again.
  EXPECT_EQ(sink.sink.count("display_geometry_cache_miss"), 2);
  EXPECT_EQ(sink.sink.count("display_geometry_cache_hit"), 0);

  auto missing = dir.path() / "nothing.svg";
  EXPECT_ANY_THROW(extract_shapes(missing.string()));
  EXPECT_FALSE(std::filesystem::exists(_display_cache_path(missing)));
  EXPECT_EQ(sink.sink.count("display_geometry_cache_miss"), 2);
  // The failed call adds to the total although it threw, but not to the misses: 2 + 1 = 3.
  EXPECT_EQ(sink.sink.count("svg_extract_total"), 3);
}

TEST(Extract, RelativeAndHomePathsResolve) {
  TempDir dir;
  dir.write("three.svg", kThreeSquares);
  const char* old_home = std::getenv("HOME");
  // Copied into a string because setenv may overwrite or free what getenv returned.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", dir.path().c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(extract_shapes("~/three.svg").size(), 2u);
  ::testing::internal::GetCapturedStdout();
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "three.svg.movra-display-v1.json"));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ScopedSink sink;
  // The relative path leads to the same file, so the cache written through the home path is hit.
  EXPECT_EQ(extract_shapes("three.svg").size(), 2u);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(sink.sink.count("display_geometry_cache_hit"), 1);
}

TEST(DisplayCache, RecordTextAndDefaults) {
  Contour c({{0, 0}, {10, 0}, {0, 5}}, 0);
  EXPECT_EQ(
      _contour_to_display_cache(c),
      "{\"source\":0,\"element_index\":0,\"subpath_index\":0,\"metadata\":{},\"depth\":0,\"role\":\"unclassified\","
      "\"role_reason\":\"not classified yet\",\"points\":[[0.0,0.0],[10.0,0.0],[0.0,5.0]],\"children\":[]}");
  auto rebuilt = _contour_from_display_cache(
      nlohmann::ordered_json::parse(R"({"source":"4","points":[[0,0],[1,0,9],[0,1]],"metadata":{"z":"ä","a":"1"}})"));
  // The number is accepted as text, and the missing element index falls back to it. A point with
  // three numbers is accepted too.
  EXPECT_EQ(rebuilt->source, 4);
  EXPECT_EQ(rebuilt->element_index, 4);
  EXPECT_EQ(rebuilt->subpath_index, 0);
  EXPECT_EQ(rebuilt->role, "unclassified");
  // Metadata keeps the order of the file, "z" before "a", which is why the JSON is parsed as
  // ordered.
  EXPECT_EQ(rebuilt->metadata.entries()[0].first, "z");
  EXPECT_EQ(*rebuilt->metadata.get("z"), "ä");
  // Two points break the contour's own rule of at least three, and its exception passes through.
  EXPECT_THROW(_contour_from_display_cache(nlohmann::ordered_json::parse(R"({"source":1,"points":[[0,0],[1,1]]})")),
               std::invalid_argument);

  std::vector<Shape> shapes;
  auto outer = Contour::make({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 0);
  outer->children.push_back(Contour::make({{1, 1}, {2, 1}, {1, 2}}, 1));
  shapes.emplace_back(std::move(outer), 0);
  shapes.emplace_back(Contour::make({{0, 0}, {1, 0}, {2, 1}, {1, 2}, {0, 1}}, 2), 1);
  // Three contours with 4 + 3 + 5 = 12 points. The inner contour counts as well as the two outer
  // ones.
  EXPECT_EQ(_cached_shape_counts(shapes), (std::pair<long long, long long>{3, 12}));
  EXPECT_EQ(_cached_shape_counts({}), (std::pair<long long, long long>{0, 0}));

  // non-ASCII metadata is written raw and read back equal; a save into an unwritable folder is silent
  TempDir dir;
  // The content is not valid SVG and does not hash to "abc": saving and loading use only the path
  // and the hash they are given.
  auto svg = dir.write("ü.svg", "x");
  shapes[1].outer->metadata.set("label", "Größe \"A\"\n");
  _save_display_geometry_cache(svg, 0.03, "abc", shapes);
  const std::string text = read_text(_display_cache_path(svg));
  // The quotes and the line break are escaped, while the umlaut and the sharp s stay as they are.
  EXPECT_NE(text.find("Größe \\\"A\\\"\\n"), std::string::npos);
  auto back = _load_display_geometry_cache(svg, 0.03, "abc");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*(*back)[1].outer->metadata.get("label"), "Größe \"A\"\n");
  // A temporary file left over from saving under another extension would fail here.
  for (auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().extension(), entry.path().filename() == "ü.svg" ? ".svg" : ".json");

  // Root ignores permission bits, so the write would succeed and the check would not hold.
  if (geteuid() != 0) {
    auto locked = dir.path() / "locked";
    std::filesystem::create_directories(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    _save_display_geometry_cache(locked / "x.svg", 0.03, "abc", shapes);
    EXPECT_FALSE(std::filesystem::exists(_display_cache_path(locked / "x.svg")));
  }
}

TEST(DisplayCache, HashOfLargeFile) {
  TempDir dir;
  // The extra 17 bytes keep the size off any round block length, and the letters spread by the
  // loop make blocks differ, so a lost, short or swapped block changes the hash.
  std::string big(3 * 1024 * 1024 + 17, 'q');
  for (size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>('a' + i % 23);
  auto f = dir.write("big.bin", big);
  EXPECT_EQ(_source_sha256(f), movra::common::sha256_hex(big));
  // A folder in place of a file must give an error, not the hash of nothing.
  EXPECT_THROW(_source_sha256(dir.path()), movra::common::FileError);
}

TEST(ServiceReader, BytesGiveTheSameNumbering) {
  std::vector<Shape> shapes = shapes_from_svg_bytes(kThreeSquares);
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_EQ(shapes[1].outer->source, 2);
  EXPECT_EQ(shapes[1].outer->element_index, 2);
  // This call stops before nesting and returns all three contours side by side, where the shapes
  // hold the inner square as a child.
  auto loose = read_svg_bytes_contours(kThreeSquares);
  ASSERT_EQ(loose.size(), 3u);
  EXPECT_EQ(loose[1]->subpath_index, 1);
}

#if __has_include("instrumentation/performance_monitor.hpp")
#include "instrumentation/performance_monitor.hpp"

TEST(Extract, RecordsIntoThePerformanceMonitorByDefault) {
  TempDir dir;
  auto f = dir.write("three.svg", kThreeSquares);
  auto count = [](const char* name) {
    return movra::instrumentation::local_metrics_snapshot().counts.value_or(name, 0);
  };
  // The monitor's counters carry over from earlier tests in the same process, so only differences
  // are compared. No recording sink is installed here.
  const auto misses = count("display_geometry_cache_miss");
  const auto hits = count("display_geometry_cache_hit");
  const auto totals = count("svg_extract_total");
  ::testing::internal::CaptureStdout();
  extract_shapes(f.string());
  extract_shapes(f.string());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count("display_geometry_cache_miss"), misses + 1);
  EXPECT_EQ(count("display_geometry_cache_hit"), hits + 1);
  // The total grows by two since it counts hits and misses alike.
  EXPECT_EQ(count("svg_extract_total"), totals + 2);
}
#endif

TEST(Flatten, HugeCurvesAreRefusedNotExpanded) {
  // each arc of a huge circle splits to the depth limit; thousands of them would fill the memory
  std::string d = "M 0 0";
  // The end point switches between x = 2e9 and x = 0, so each arc is a half circle of radius 1e9
  // and the path returns to its start.
  for (int i = 0; i < 200; ++i) d += " A 1e9 1e9 0 0 1 " + std::to_string((i % 2 ? 0 : 2e9)) + " 0";
  d += " Z";
  std::string body = "";
  for (int i = 0; i < 20; ++i) body += "<path d='" + d + "'/>";
  try {
    read_svg_contours(svg::parse_svg_bytes(std::string(kMmHeader) + body + "</svg>"), 1e-9, 300000);
    FAIL() << "accepted";
  } catch (const svg::SvgError& e) {
    EXPECT_NE(std::string(e.what()).find("too many points; it is refused"), std::string::npos);
  }
}

TEST(Extract, NumberingEdgeCases) {
  auto numbers = [](const std::string& body) {
    std::vector<std::tuple<long long, long long, long long>> out;
    for (auto& c : read_svg_bytes_contours(std::string(kMmHeader) + body + "</svg>"))
      out.emplace_back(c->source, c->element_index, c->subpath_index);
    return out;
  };
  using T = std::vector<std::tuple<long long, long long, long long>>;
  // a group, a text and the root take no number
  EXPECT_EQ(numbers("<g><text>t</text></g><rect width='5' height='5'/>"), (T{{0, 0, 0}}));
  // an open path takes a number but gives no contour
  EXPECT_EQ(numbers("<path d='M 0 0 L 9 0 L 9 9'/><rect width='5' height='5'/>"), (T{{0, 1, 0}}));
  // a polygon of negligible area leaves a gap in subpath numbers, none in sources
  EXPECT_EQ(numbers("<path d='M 0 0 L 0.02 0 L 0.02 0.02 L 0 0.02 Z M 10 10 L 20 10 L 20 20 L 10 20 Z'/>"),
            (T{{0, 0, 1}}));
  // separate square first: it is part 0
  std::vector<Shape> shapes =
      shapes_from_svg_bytes(std::string(kMmHeader) +
                            "<rect x='100' width='40' height='40'/>"
                            "<path d='M 0 0 L 50 0 L 50 50 L 0 50 Z M 10 10 L 40 10 L 40 40 L 10 40 Z'/></svg>");
  ASSERT_EQ(shapes.size(), 2u);
  // Parts follow the order of the document, not size or nesting.
  EXPECT_EQ(shapes[0].outer->source, 0);
  EXPECT_NEAR(shapes[0].min_x, 100.0, 1e-7);
  EXPECT_EQ(shapes[1].outer->children.size(), 1u);

  // nothing to read: empty result, both lines with 0, a cache written and missed again
  TempDir dir;
  auto f = dir.write("empty.svg", std::string(kMmHeader) + "<g/></svg>");
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(extract_shapes(f.string()).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loaded contours: 0\nDetected parts: 0\n");
  }
  // The empty list is still saved, even though a file with fewer than two shapes is not accepted
  // on loading.
  EXPECT_NE(read_text(_display_cache_path(f)).find("\"shapes\":[]"), std::string::npos);
}
