/*
 * Checks how the contours inside an SVG part are sorted into holes, islands and ignored geometry,
 * and how manual decisions about them are saved and read back. The classifier tests turn SVG text
 * into shapes, classify these in place, then look contours up by source number and compare roles,
 * reasons and report lists. Since the roles live in the shapes, a later classification in the same
 * test replaces what an earlier one set. The store tests save decisions under a name built from
 * the SVG's name and contents, then compare bytes, read them back or damage the file. The last
 * test kills writers in the middle of saving to show that readers still find a whole file.
 */
#include <gtest/gtest.h>

#include "support/killed_writer.hpp"

#include <cstdlib>

#include "common/atomic_file.hpp"
#include "geometry/hole_classifier.hpp"
#include "geometry/hole_override_store.hpp"
#include "geometry/svg_reader.hpp"
#include "test_support.hpp"

using namespace movra::geometry;
using movra::geometry::testing::read_text;
using movra::geometry::testing::TempDir;
using json = nlohmann::ordered_json;

namespace {

// One part (a 100 mm plate whose path also holds a hole) with every kind of inner contour.
const char* kPlate =
    "<svg xmlns='http://www.w3.org/2000/svg' xmlns:inkscape='http://www.inkscape.org/namespaces/inkscape' "
    "width='300mm' height='300mm' viewBox='0 0 300 300'>"
    "<path id='plate' d='M 0 0 H 100 V 100 H 0 Z M 5 5 H 15 V 15 H 5 Z'/>"  // 0, 1: same-element hole
    "<rect id='window' x='20' y='5' width='10' height='10'/>"               // 2: separate element
    "<rect id='engrave-1' x='35' y='5' width='10' height='10'/>"            // 3: artwork word
    "<circle class='logo' cx='55' cy='10' r='5'/>"                          // 4: artwork word
    "<rect inkscape:label='cutout' x='65' y='5' width='10' height='10'/>"   // 5: cutout word
    "<rect x='80' y='5' width='1' height='1'/>"                             // 6: exactly 1 x 1 mm
    "<rect x='85' y='5' width='0.5' height='0.5'/>"                         // 7: too small
    "<rect id='Engrave cut' x='5' y='30' width='30' height='30'/>"          // 8: both words
    "<rect id='pocket' x='40' y='30' width='40' height='40'/>"              // 9: hole holding
    "<rect id='island' x='45' y='35' width='30' height='30'/>"              // 10: an island
    "<rect id='inner' x='50' y='40' width='10' height='10'/>"               // 11: hole in island
    "<rect id='sheet2' x='150' y='0' width='50' height='50'/>"              // 12: second part
    "</svg>";

// One row of the role table. The source number counts contours in drawing order, with each subpath
// of a path counted on its own, so inserting an element into kPlate shifts the numbers after it.
struct Expect {
  long long source;
  const char* role;
  const char* reason;
};

// These texts are compared in full with role_reason, so a change of wording in the classifier has
// to be repeated here.
const char* kSame = "odd-depth subpath belongs to the same compound SVG element as its material ancestor";
const char* kCandidate = "geometrically inside the part, but a separate SVG element; manual confirmation is required";
const char* kArtwork = "SVG metadata indicates engraving, text, logo or decorative geometry";
const char* kCut = "SVG metadata explicitly indicates a cutout/hole";
const char* kSmall = "too small to be useful for part-in-part nesting";

}  // namespace

// Odd depth is a void and even depth is material. Contour 11 lies in 10, which lies in 9, which
// lies in 0, so it has depth 3 and is a hole again, this time in the island.
TEST(HoleClassifier, RolesAndReasonsByRule) {
  std::vector<Shape> shapes = shapes_from_svg_bytes(kPlate);
  // The second shape is indexed further down, so a wrong count has to end the test here.
  ASSERT_EQ(shapes.size(), 2u);
  HoleClassificationReport report = classify_shape_holes(shapes[0]);
  const Expect expected[] = {
      {0, "outer", "root contour of the part"},
      {1, "usable_hole", kSame},
      {2, "candidate_hole", kCandidate},
      {3, "ignored_internal", kArtwork},
      {4, "ignored_internal", kArtwork},
      {5, "usable_hole", kCut},
      {6, "candidate_hole", kCandidate},
      {7, "ignored_internal", kSmall},
      {8, "ignored_internal", kArtwork},
      {9, "candidate_hole", kCandidate},
      {10, "material_island", "even containment depth represents material inside a surrounding void"},
      {11, "candidate_hole", kCandidate},
  };
  for (const Expect& e : expected) {
    Contour* c = shapes[0].contour_by_source(e.source);
    ASSERT_NE(c, nullptr) << e.source;
    EXPECT_EQ(c->role, e.role) << e.source;
    EXPECT_EQ(c->role_reason, e.reason) << e.source;
  }
  EXPECT_EQ(shapes[0].contour_by_source(11)->depth, 3);
  // The ancestor at depth 2 is the material around this hole. Contour 9 is its grandparent at
  // depth 1, a void, and does not qualify.
  EXPECT_EQ(shapes[0].contour_by_source(11)->nearest_even_depth_ancestor(), shapes[0].contour_by_source(10));
  auto sources = [](const std::vector<Contour*>& v) {
    std::vector<long long> out;
    for (auto* c : v) out.push_back(c->source);
    return out;
  };
  EXPECT_EQ(report.shape_id, 0);
  EXPECT_EQ(report.outer_source, 0);
  EXPECT_EQ(sources(report.usable_holes), (std::vector<long long>{1, 5}));
  // pre-order, siblings by ascending area (ties in drawing order)
  EXPECT_EQ(sources(report.candidate_holes), (std::vector<long long>{6, 2, 9, 11}));
  // All four are siblings under contour 0, so area alone orders them: 0.25, about 78.5, 100 and
  // 900 square mm.
  EXPECT_EQ(sources(report.ignored_internal), (std::vector<long long>{7, 4, 3, 8}));
  EXPECT_EQ(sources(report.material_islands), (std::vector<long long>{10}));
  // The count is 2 usable, 4 candidate, 4 ignored and 1 island. The outer contour is not part of
  // it.
  EXPECT_EQ(report.internal_contour_count(), 11u);

  HoleClassificationReport alone = classify_shape_holes(shapes[1]);
  EXPECT_EQ(alone.internal_contour_count(), 0u);
  EXPECT_EQ(shapes[1].outer->role, "outer");

  // switching the compound rule off makes the same-element hole a candidate
  HoleClassificationConfig strict;
  strict.confirm_same_element_compound_paths = false;
  classify_shape_holes(shapes[0], strict);
  EXPECT_EQ(shapes[0].contour_by_source(1)->role, "candidate_hole");
}

TEST(HoleClassifier, OverridesComeBeforeSizeAndWords) {
  std::vector<Shape> shapes = shapes_from_svg_bytes(kPlate);
  // Keys and roles are trimmed and roles lower-cased, so " 7 " with " Usable_Hole " counts. The
  // key "x" is dropped because it is no number, and entries 8 and 9 because their roles are not
  // ones a person may assign.
  json raw = json::parse(R"({" 7 ": " Usable_Hole ", "x": "usable_hole", "8": "material_island", "9": "outer",
                               "3": "candidate_hole", "0": "usable_hole", "10": "usable_hole"})");
  OverrideMap normal = _normalise_overrides(&raw);
  // Normalising looks only at the text of keys and roles, not at depth. Entries for 0 and 10
  // therefore stay in the map, and it is the classification below that passes over them.
  EXPECT_EQ(normal, (OverrideMap{{0, "usable_hole"}, {3, "candidate_hole"}, {7, "usable_hole"}, {10, "usable_hole"}}));
  classify_shape_holes(shapes[0], std::nullopt, raw);
  EXPECT_EQ(shapes[0].contour_by_source(7)->role, "usable_hole");
  EXPECT_EQ(shapes[0].contour_by_source(7)->role_reason, "manual hole override");
  EXPECT_EQ(shapes[0].contour_by_source(3)->role, "candidate_hole");
  EXPECT_EQ(shapes[0].contour_by_source(0)->role, "outer");             // no override reaches the outer contour
  EXPECT_EQ(shapes[0].contour_by_source(10)->role, "material_island");  // nor an island
  json four = json::parse(R"({" 7 ": " Usable_Hole ", "x": "usable_hole", "8": "material_island", "9": "outer"})");
  EXPECT_EQ(_normalise_overrides(&four), (OverrideMap{{7, "usable_hole"}}));
  EXPECT_TRUE(_normalise_overrides(nullptr).empty());
}

TEST(HoleClassifier, WordMatchingIsPlainSubstring) {
  // The text to search is made of the metadata values joined by a space, without their keys.
  Contour c({{0, 0}, {5, 0}, {5, 5}, {0, 5}}, 0, {}, 0, 0, Metadata{{"id", "sketch-2"}, {"data-cut-role", "none"}});
  EXPECT_EQ(_metadata_text(c), "sketch-2 none");
  EXPECT_TRUE(_contains_token(_metadata_text(c), IGNORE_TOKENS));
  EXPECT_FALSE(_contains_token(_metadata_text(c), CUT_TOKENS));  // the key "data-cut-role" is not read
  // A word counts even as a piece of a longer one: "cutting" and "whole" both match as cut words.
  EXPECT_TRUE(_contains_token("cutting line", CUT_TOKENS));
  EXPECT_TRUE(_contains_token("whole", CUT_TOKENS));
  EXPECT_FALSE(_contains_token("", CUT_TOKENS));
  Contour one({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 1);
  EXPECT_FALSE(_is_too_small(one, {}));
  // This contour has an area of 4.95, more than the 1 x 1 square above, yet it is too small
  // because its width of 0.99 is below the limit. Area alone does not decide.
  Contour thin({{0, 0}, {0.99, 0}, {0.99, 5}, {0, 5}}, 2);
  EXPECT_TRUE(_is_too_small(thin, {}));
}

TEST(HoleClassifier, OverrideFilesAndTheirFailures) {
  TempDir dir;
  // An entry for one shape that is null, an array, a string or absent means no decisions. Only a
  // damaged top level, such as "shapes" being an array, raises an error.
  auto file = dir.write("o.json", R"({"shapes": {"3": null, "4": [], "1": {"2": "ignored_internal"}, "5": "x"}})");
  EXPECT_TRUE(load_hole_overrides(file, 3).empty());
  EXPECT_TRUE(load_hole_overrides(file, 4).empty());
  EXPECT_TRUE(load_hole_overrides(file, 5).empty());
  EXPECT_TRUE(load_hole_overrides(file, 9).empty());
  EXPECT_EQ(load_hole_overrides(file, 1), (OverrideMap{{2, "ignored_internal"}}));
  EXPECT_TRUE(load_hole_overrides(dir.path() / "missing.json", 1).empty());
  auto bad = dir.write("bad.json", R"({"shapes": []})");
  EXPECT_THROW(load_hole_overrides(bad, 3), HoleClassificationError);

  // A broken file leaves every part's roles as they were (classify first, commit after).
  std::vector<Shape> shapes = shapes_from_svg_bytes(kPlate);
  classify_all_shapes(shapes);
  EXPECT_EQ(shapes[0].contour_by_source(2)->role, "candidate_hole");
  auto broken = dir.write("broken.json", "{\"shapes\": {\"1\": {\"2\": \"usable_hole\"}");
  EXPECT_THROW(classify_all_shapes(shapes, std::nullopt, broken), HoleClassificationError);
  EXPECT_EQ(shapes[0].contour_by_source(2)->role, "candidate_hole");
  EXPECT_EQ(shapes[0].contour_by_source(2)->role_reason, kCandidate);

  // decisions for shape 0 only
  auto good = dir.write("good.json", R"({"shapes": {"0": {"2": "usable_hole"}}})");
  auto reports = classify_all_shapes(shapes, std::nullopt, good);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(shapes[0].contour_by_source(2)->role, "usable_hole");
  EXPECT_EQ(shapes[1].outer->role, "outer");
}

TEST(HoleClassifier, TemplateLayout) {
  // The reports hold pointers to these contours, so both must outlive the reports.
  Contour c3({{0, 0}, {1, 0}, {0, 1}}, 3), c5({{0, 0}, {1, 0}, {0, 1}}, 5);
  HoleClassificationReport two{2, 0, {}, {&c3}, {}, {}};
  HoleClassificationReport ten{10, 4, {}, {&c5}, {}, {}};
  HoleClassificationReport none{11, 9, {}, {}, {}, {}};
  TempDir dir;
  auto out = write_override_template({two, ten, none}, dir.path() / "t.json");
  // Shape keys are ordered as text, which puts "10" before "2" although the reports came in the
  // other order. A report without candidates gets no entry. Unlike the saved decision files, this
  // one ends without a newline.
  EXPECT_EQ(read_text(out),
            "{\n"
            "  \"instructions\": \"For each candidate contour, change candidate_hole to usable_hole or "
            "ignored_internal.\",\n"
            "  \"shapes\": {\n"
            "    \"10\": {\n"
            "      \"5\": \"candidate_hole\"\n"
            "    },\n"
            "    \"2\": {\n"
            "      \"3\": \"candidate_hole\"\n"
            "    }\n"
            "  }\n"
            "}");
  write_override_template({none}, out);
  EXPECT_EQ(read_text(out),
            "{\n  \"instructions\": \"For each candidate contour, change candidate_hole to usable_hole or "
            "ignored_internal.\",\n  \"shapes\": {}\n}");
  // the template reads back as an override file, candidates and all
  write_override_template({two}, out);
  EXPECT_EQ(load_hole_overrides(out, 2), (OverrideMap{{3, "candidate_hole"}}));
}

TEST(OverrideStore, SafeStemsAndFileNames) {
  // Each character that is neither a letter, a numeric character, "-" nor "_" becomes exactly one
  // underscore, however many bytes it takes: the four-byte emoji gives one, and so does a byte
  // that is not valid UTF-8.
  struct {
    const char* stem;
    const char* safe;
  } cases[] = {
      {"my file #1 (copy)", "my_file__1__copy_"},
      {"Größe-Ω_日本", "Größe-Ω_日本"},
      {"e\xCC\x81", "e_"},            // combining accent
      {"a\xF0\x9F\x98\x80z", "a_z"},  // emoji
      {"½Ⅻ三٣", "½Ⅻ三٣"},             // numeric characters
      {"a.b", "a_b"},
      {"", ""},
      {"x\xFFy", "x_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(_safe_stem(c.stem), c.safe) << c.stem;

  TempDir dir;
  // Only the last extension is cut off, and a leading or trailing dot belongs to the stem. For
  // "name." std::filesystem would give the stem "name", while the store keeps the dot and turns it
  // into "name_".
  struct {
    const char* file;
    const char* stem;
  } names[] = {
      {"plain", "plain"}, {".svg", "_svg"}, {"a.b.c.svg", "a_b_c"}, {"name.", "name_"}, {"input.svg", "input"}};
  for (const auto& n : names) {
    auto f = dir.write(n.file, "same bytes");
    const std::string fp = svg_fingerprint(f);
    EXPECT_EQ(override_path_for_svg(f, dir.path() / "o"),
              dir.path() / "o" / (std::string(n.stem) + "." + fp.substr(0, 12) + ".holes.json"));
  }
  // The file name contains part of the fingerprint, so no path can be given for an SVG that cannot
  // be read.
  EXPECT_THROW(override_path_for_svg(dir.path() / "missing.svg", dir.path()), movra::common::FileError);
}

TEST(OverrideStore, SavedFileLayoutByteForByte) {
  TempDir dir;
  auto svg = dir.write("b\xC3\xA4r.svg", "<svg/>");
  // Candidates are undecided and are not saved, which empties shape 4 and leaves it out
  // altogether. The entry "x" does no harm here because its role is rejected before its key is
  // read as a number.
  json decisions = json::parse(R"({"2": {"5": "ignored_internal", "10": " USABLE_HOLE "},
                                    "10": {"1": "usable_hole", "x": "nope", "3": "candidate_hole"},
                                    "4": {"1": "candidate_hole"}})");
  const auto folder = dir.path() / "store";
  auto path = save_design_overrides(svg, decisions, folder);
  const std::string fp = svg_fingerprint(svg);
  EXPECT_EQ(path, folder / ("b\xC3\xA4r." + fp.substr(0, 12) + ".holes.json"));
  const std::string escaped_dir = dir.path().string();
  const std::string expected =
      "{\n"
      "  \"shapes\": {\n"
      "    \"10\": {\n"
      "      \"1\": \"usable_hole\"\n"
      "    },\n"
      "    \"2\": {\n"
      "      \"10\": \"usable_hole\",\n"
      "      \"5\": \"ignored_internal\"\n"
      "    }\n"
      "  },\n"
      "  \"source_svg\": \"" +
      escaped_dir +
      "/b\\u00e4r.svg\",\n"
      "  \"svg_fingerprint_sha256\": \"" +
      fp +
      "\",\n"
      "  \"svg_name\": \"b\\u00e4r.svg\",\n"
      "  \"version\": 1\n"
      "}\n";
  EXPECT_EQ(read_text(path), expected);
  for (auto& e : std::filesystem::directory_iterator(folder)) EXPECT_EQ(e.path(), path);  // no temp left
  EXPECT_EQ(load_design_override_path(svg, folder), path);
  DesignDecisions back = read_design_decisions(svg, folder);
  EXPECT_EQ(back, (DesignDecisions{{"10", {{"1", "usable_hole"}}},
                                   {"2", {{"10", "usable_hole"}, {"5", "ignored_internal"}}}}));

  // the typed decisions of a caller save the same way
  save_design_overrides(
      svg, DesignDecisions{{"2", {{"5", "ignored_internal"}, {"10", "usable_hole"}}}, {"10", {{"1", "usable_hole"}}}},
      folder);
  EXPECT_EQ(read_text(path), expected);

  // nothing allowed: "shapes" is an empty object and the file still verifies
  save_design_overrides(svg, json::parse(R"({"3": {"1": "candidate_hole"}})"), folder);
  EXPECT_NE(read_text(path).find("  \"shapes\": {},\n"), std::string::npos);
  EXPECT_EQ(load_design_override_path(svg, folder), path);
  EXPECT_TRUE(read_design_decisions(svg, folder).empty());
}

TEST(OverrideStore, NormalisationRules) {
  // All three keys mean shape 7. The second entry replaces the first as a whole instead of merging
  // with it, and the third holds nothing that may be saved, so it leaves the second standing. The
  // outcome depends on ordered_json keeping the order of the input.
  EXPECT_EQ(_normalise_decisions(json::parse(R"({"7": {"1": "usable_hole"}, " 7 ": {"2": "ignored_internal"},
                                                 "007": {"3": "candidate_hole"}})")),
            (DesignDecisions{{"7", {{"2", "ignored_internal"}}}}));
  // Numbers are written back in plain form, "-0" as "0" and "+4" as "4". The key "abc" passes
  // because its role is dropped first, and a shape whose value is not an object is skipped.
  EXPECT_EQ(_normalise_decisions(json::parse(R"({"-0": {"+4": "usable_hole", "abc": "outer"}, "1": 5})")),
            (DesignDecisions{{"0", {{"4", "usable_hole"}}}}));
  // A shape key must be a number even if its object is empty, while a contour key must be one only
  // when its role is allowed.
  EXPECT_THROW(_normalise_decisions(json::parse(R"({"seven": {}})")), HoleOverrideValueError);
  EXPECT_THROW(_normalise_decisions(json::parse(R"({"1": {"x": "usable_hole"}})")), HoleOverrideValueError);

  TempDir dir;
  auto svg = dir.write("a.svg", "<svg/>");
  EXPECT_THROW(save_design_overrides(svg, json::parse(R"({"7.0": {"1": "usable_hole"}})"), dir.path() / "s"),
               HoleOverrideValueError);
  EXPECT_FALSE(load_design_override_path(svg, dir.path() / "s").has_value());
  // is_empty throws for a path that does not exist, so the folder has to be there by now, with
  // neither a result nor a temporary file in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "s"));
}

TEST(OverrideStore, FingerprintAndContentChecks) {
  TempDir dir;
  auto svg = dir.write("d.svg", "<svg>1</svg>");
  const auto folder = dir.path() / "s";
  auto path = save_design_overrides(svg, json::parse(R"({"1": {"2": "usable_hole"}})"), folder);
  const std::string good = read_text(path);
  const std::string fp = svg_fingerprint(svg);
  // Overwrites the saved file and reports whether the store still accepts it. The temporary stream
  // closes at the end of its statement, so the bytes are written before the load reads them.
  auto with = [&](const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return load_design_override_path(svg, folder).has_value();
  };
  std::string upper = fp;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string t = good;
  // The fingerprint is compared as text, so the same digits in upper case are refused. As replace
  // changes the string itself, it is reset from the good copy before each further edit.
  EXPECT_FALSE(with(t.replace(t.find(fp), fp.size(), upper)));
  t = good;
  // A different version number does not make the file unacceptable.
  EXPECT_TRUE(with(t.replace(t.find("\"version\": 1"), 12, "\"version\": 2")));
  EXPECT_FALSE(with("\xEF\xBB\xBF" + good));
  EXPECT_FALSE(with("not json"));
  EXPECT_FALSE(with("[1, 2]"));
  t = good;
  // The result is still valid JSON, with the old decisions moved under "x", so the refusal comes
  // from the type of "shapes" and not from a parse error.
  EXPECT_FALSE(with(t.replace(t.find("\"shapes\": {"), 11, "\"shapes\": [], \"x\": {")));
  EXPECT_TRUE(read_design_decisions(svg, folder).empty());
  EXPECT_TRUE(with(good));

  // one changed byte: another file name, the old file stays, the new design has nothing yet
  dir.write("d.svg", "<svg>2</svg>");
  EXPECT_FALSE(load_design_override_path(svg, folder).has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_THROW(load_design_override_path(dir.path() / "gone.svg", folder), movra::common::FileError);
}

TEST(OverrideStore, DefaultFolderIsTheWorkingFolder) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied because the pointer from getenv may no longer be valid after setenv.
  // Afterwards the pointer is only tested for null, which tells an unset variable from an empty
  // one.
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  auto svg = dir.write("input.svg", "<svg/>");
  auto path = save_design_overrides(svg, json::parse(R"({"0": {"1": "ignored_internal"}})"));
  // The store returns a path with symbolic links resolved, so the expected folder has to be
  // resolved too, in case the temporary folder is reached through a link.
  EXPECT_EQ(path.parent_path(),
            std::filesystem::weakly_canonical(dir.path() / "data/Movra/ClientState/hole_overrides"));
  EXPECT_EQ(load_design_override_path(svg), path);
  // The environment belongs to the whole process, and without this step later tests would still
  // use this test's folder.
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

// Contour 1 stays a candidate although its group carries both an artwork and a cutout word.
// Contour 2 has the same size and is ignored because the word is in its own id.
TEST(HoleClassifier, WordsOnAnEnclosingGroupDoNotCount) {
  std::vector<Shape> shapes = shapes_from_svg_bytes(
      "<svg xmlns='http://www.w3.org/2000/svg' width='100mm' height='100mm' viewBox='0 0 100 100'>"
      "<rect id='plate' width='60' height='60'/>"
      "<g id='engrave-layer' class='cutout'><rect x='10' y='10' width='10' height='10'/></g>"
      "<rect id='logo' x='30' y='10' width='10' height='10'/></svg>");
  ASSERT_EQ(shapes.size(), 1u);
  classify_shape_holes(shapes[0]);
  EXPECT_EQ(shapes[0].contour_by_source(1)->role, "candidate_hole");
  EXPECT_EQ(shapes[0].contour_by_source(2)->role, "ignored_internal");
}

TEST(OverrideStore, KilledWritersLeaveAWholeFileAndTheNextSaveNoTemp) {
  TempDir dir;
  auto svg = dir.write("plate.svg", "<svg/>");
  const auto folder = dir.path() / "store";
  // Builds 200 shapes with one decision each. The contour key runs from 1 to 7 with n, so
  // consecutive saves differ in content, and the number of shapes is a simple check for
  // completeness.
  auto decisions = [](int n) {
    json d = json::object();
    for (int s = 0; s < 200; ++s) d[std::to_string(s)] = {{std::to_string(n % 7 + 1), "usable_hole"}};
    return d;
  };
  // This first save must finish before the rounds begin, as the check reads the file even if a
  // writer was killed before completing any save.
  const std::filesystem::path path = save_design_overrides(svg, decisions(0), folder);
  movra::test::kill_writer_rounds(
      300, 6000,
      [&] {
        // The loop has no end of its own; the writer stops only by being killed.
        for (int n = 1;; ++n) save_design_overrides(svg, decisions(n), folder);
      },
      [&](int round) {
        // With exceptions switched off, a cut-off file gives a discarded value, so the failure is
        // reported with its round number.
        const json saved = json::parse(movra::common::read_file(path), nullptr, false);
        ASSERT_FALSE(saved.is_discarded()) << "round " << round;
        ASSERT_EQ(saved["shapes"].size(), 200u) << "round " << round;
      });
  // One undisturbed save must also remove temporary files left by killed writers, so it has to
  // come after the rounds. For n = -1 the contour key is -1 % 7 + 1 = 0, which no writer used, so
  // the content is new.
  save_design_overrides(svg, decisions(-1), folder);
  EXPECT_EQ(movra::test::temp_names_in(folder), std::vector<std::string>{});
}
