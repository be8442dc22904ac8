// Exact-size DXF and the output copy, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "client/laser/dxf_size_enforcement.hpp"
#include "client/laser/laser_export_copy.hpp"
#include "client/laser/laser_export_size.hpp"
#include <cmath>

#include "common/atomic_file.hpp"
#include "common/numtext.hpp"
#include "support/killed_writer.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

// Each in one temporary folder of the program's, which goes when the program leaves.
fs::path fresh_dir(const std::string& name) {
  static movra::test::TempDir root("movra_laser");
  // Wipes what an earlier call with the same name left, so two tests sharing a name would delete
  // each other's files.
  fs::path d = root.path() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string slurp(const fs::path& p) { return movra::common::read_file(p); }

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// code under test opens it. Binary mode keeps CR LF as given, and an existing file is replaced.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Header with units and extents, then one ENTITIES section.
std::string header() {
  return "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n70\n1\n9\n$EXTMIN\n10\n-3\n20\n-4\n30\n7\n9\n$EXTMAX\n10\n9\n20\n9\n30\n"
         "7\n0\nENDSEC\n";
}

// One closed polyline (flag 70 set to 1) with the same bulge at each vertex. Coordinates are text,
// so that a case can pass "abc" or "nan" and control the digits that are compared later.
std::string lwpoly(const std::vector<std::pair<std::string, std::string>>& pts, const std::string& bulge = "0",
                   const std::string& name = "LWPOLYLINE") {
  std::string s = "0\n" + name + "\n8\n0\n90\n" + std::to_string(pts.size()) + "\n70\n1\n";
  for (auto& [x, y] : pts) s += "10\n" + x + "\n20\n" + y + "\n42\n" + bulge + "\n";
  return s;
}

std::string unsizable(const std::string& types) {
  return "The downloaded DXF holds geometry that cannot be sized exactly (" + types +
         "); nothing was sent to the laser program.";
}

// With BLOCKS as the section, the same geometry lies outside the part that gets sized.
std::string dxf(const std::string& entities, const std::string& section = "ENTITIES") {
  return header() + "0\nSECTION\n2\n" + section + "\n" + entities + "0\nENDSEC\n0\nEOF\n";
}

// The value lines that follow each "10" / "20" code within the entities section, in order.
std::vector<std::string> values_after(const std::string& text, const std::string& code) {
  // A DXF is pairs of lines, code then value, so the walk starts at 0 and steps by two. The flag
  // stays set once ENTITIES is seen, so values of later sections count too. Codes must match
  // exactly: " 10" with a leading blank is not found by "10".
  auto lines = _dxf_split_lines(text);
  std::vector<std::string> out;
  bool in = false;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    if (lines[i] == "2" && lines[i + 1] == "ENTITIES") in = true;
    if (in && lines[i] == code) out.push_back(lines[i + 1]);
  }
  return out;
}

}  // namespace

// CR LF counts as one break, and a final break adds no empty line: "a\n" is one line, "a\n\n" is
// two. The pairing rests on this, since one line too many or too few would turn values into codes.
TEST(DxfLines, SplitsAtEveryBreakAndDropsUndecodableBytes) {
  EXPECT_EQ(_dxf_split_lines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(_dxf_split_lines("a\n"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(_dxf_split_lines("a\n\n"), (std::vector<std::string>{"a", ""}));
  // The literals are cut after the escapes because a hex escape takes in as many hex digits as
  // follow it: \x1c straight before d would be read as \x1cd.
  EXPECT_EQ(_dxf_split_lines("a\vb\fc\x1c"
                             "d\x1d"
                             "e\x1e"
                             "f"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(_dxf_split_lines("a\xC2\x85"
                             "b\xE2\x80\xA8"
                             "c\xE2\x80\xA9"
                             "d"),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  // The stray byte FF vanishes without breaking the line, while the valid sequence C3 A9 stays.
  EXPECT_EQ(_dxf_split_lines("x\xFFy\xC3\xA9"), (std::vector<std::string>{"xy\xC3\xA9"}));
}

// pts go in; xs and ys are the exact texts expected out. corrected tells whether the pass reports
// a change to the coordinates, so it is false for a size within tolerance even though the header
// is rewritten then too.
struct RescaleCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> pts;
  double w, h;
  std::vector<std::string> xs, ys;
  bool corrected;
  std::string bulge = "0";
};

TEST(DxfSize, RescalesOffsetsOrKeepsEachAsThePartSays) {
  // In the first case 200.0005 is 0.0005 off the wanted 200 and stays as written. 5 to 205
  // measures 200 already but starts at 5, so X drops by 5. 100 x 50 to 200 x 200 takes factors 2
  // and 4. A quarter arc rises by bulge times half the chord, 0.41421356 x 50 = 20.71, so the box
  // runs from -20.71 to 20.71 and the vertices move up by that much. The thirds show the output's
  // 12 significant digits.
  const std::vector<RescaleCase> cases = {
      {"within tolerance",
       {{"0", "0"}, {"200.0005", "0"}, {"200.0005", "100"}},
       200,
       100,
       {"0", "200.0005", "200.0005"},
       {"0", "0", "100"},
       false},
      {"offset only", {{"5", "0"}, {"205", "100"}}, 200, 100, {"0", "200"}, {"0", "100"}, true},
      // Straight edges only: an arc would not stay an arc under two scales.
      {"each axis by itself", {{"0", "0"}, {"100", "50"}}, 200, 200, {"0", "200"}, {"0", "200"}, true, "0"},
      // A square with a half circle on each side: the arcs reach 50 past each corner, so it is 200 x 200 already.
      {"bulged square",
       {{"0", "0"}, {"100", "0"}, {"100", "100"}, {"0", "100"}},
       200,
       200,
       {"50", "150", "150", "50"},
       {"50", "50", "150", "150"},
       true,
       "1"},
      // Two quarter arcs turning clockwise, one above and one below the chord: 20.71 each way.
      {"quarter arcs, turning the other way",
       {{"0", "0"}, {"100", "0"}},
       100,
       41.4213562373,
       {"0", "100"},
       {"20.7106781187", "20.7106781187"},
       true,
       "-0.41421356237309503"},
      {"thirds",
       {{"0", "0"}, {"3", "3"}, {"1", "1"}},
       1,
       1,
       {"0", "1", "0.333333333333"},
       {"0", "1", "0.333333333333"},
       true},
  };
  fs::path d = fresh_dir("rescale");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = d / "a.dxf";
    write(p, dxf(lwpoly(c.pts, c.bulge)));
    // gtest allows one stdout capture at a time. It is closed before the first ASSERT, since
    // leaving the test in between would keep it open for the next one.
    testing::internal::CaptureStdout();
    auto [ok, msg] = enforce_direct_dxf_dimensions(p.string(), c.w, c.h);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << msg;
    EXPECT_EQ(msg, "Exact DXF size verified.");
    std::string text = slurp(p);
    EXPECT_EQ(values_after(text, "10"), c.xs);
    EXPECT_EQ(values_after(text, "20"), c.ys);
    EXPECT_NE(out.find(std::string("corrected=") + (c.corrected ? "True" : "False")), std::string::npos) << out;
    // A bulge is the tangent of a quarter of the arc's angle, a ratio without a length, so a shift
    // or an equal scale on both axes leaves it valid.
    EXPECT_EQ(values_after(text, "42"), std::vector<std::string>(c.pts.size(), c.bulge));  // bulges untouched
    // Header: mm units, extents (0,0) and (w,h), Z kept.
    auto lines = _dxf_split_lines(text);
    EXPECT_EQ(lines[7], "4");
    EXPECT_EQ(lines[11], "0");
    EXPECT_EQ(lines[13], "0");
    EXPECT_EQ(lines[15], "7");
    // The extents come from the requested size, not the measured one: in the first case 200,
    // although the vertices keep 200.0005.
    EXPECT_EQ(lines[19], movra::common::format_g(c.w, 12));
    EXPECT_EQ(lines[21], movra::common::format_g(c.h, 12));
    EXPECT_EQ(lines[23], "7");
    EXPECT_FALSE(fs::exists(d / "a.dxf.sizing.tmp"));
  }
}

TEST(DxfSize, PrintsTheVerificationLine) {
  fs::path d = fresh_dir("print");
  write(d / "a.dxf", dxf(lwpoly({{"0", "0"}, {"199.87", "100"}})));
  testing::internal::CaptureStdout();
  // The downloaded= part of the line gives the size measured before the correction, 199.870, not
  // the size the file has afterwards.
  auto res = enforce_direct_dxf_dimensions((d / "a.dxf").string(), 200, 100);
  EXPECT_TRUE(res.first);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DIRECT DXF VERIFIED: requested=200.000 x 100.000 mm; downloaded=199.870 x 100.000 mm; corrected=True\n");
}

// The text has 19 lines, which leaves the final 999 a code without a value, so an empty one is
// added to complete the pair. The box of 10 x 20 takes factors 5 and 2 to reach 50 x 40.
TEST(DxfSize, LowerCaseNamesBlankCodesCrLfAndAnOddLineCount) {
  fs::path d = fresh_dir("forms");
  // Lower-case section and entity names, group codes with leading blanks, CR LF, no final break: 3 + ... lines.
  std::string text =
      "0\r\nsection\r\n2\r\nentities\r\n0\r\nlwpolyline\r\n 10\r\n10\r\n 20\r\n10\r\n 10\r\n20\r\n 20\r\n30\r\n0\r\n"
      "endsec\r\n0\r\nEOF\r\n999";
  write(d / "a.dxf", text);
  testing::internal::CaptureStdout();
  auto [ok, msg] = enforce_direct_dxf_dimensions((d / "a.dxf").string(), 50, 40);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << msg;
  std::string out = slurp(d / "a.dxf");
  EXPECT_EQ(out.find('\r'), std::string::npos);
  // Splitting this output again gives 999 and an empty line, so the pairing also holds for the
  // next reader.
  EXPECT_EQ(out.substr(out.size() - 6), "\n999\n\n");  // one empty line added, then the final LF
  auto lines = _dxf_split_lines(out);
  // A header with millimetre units goes before the first section, which had none.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 10),
            (std::vector<std::string>{"0", "SECTION", "2", "HEADER", "9", "$INSUNITS", "70", "4", "0", "ENDSEC"}));
  EXPECT_EQ(lines[16], " 10");  // code lines keep their spacing
  EXPECT_EQ(lines[17], "0");
  EXPECT_EQ(lines[19], "0");
  EXPECT_EQ(lines[21], "50");
  EXPECT_EQ(lines[23], "40");
}

// The messages also fix which check comes first: a lone LINE is reported as geometry that cannot
// be sized, not as a missing LWPOLYLINE.
TEST(DxfSize, EachFailureMessageAndTheFileUnchanged) {
  fs::path d = fresh_dir("fail");
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // In the two-scale case the half circles form a circle 141.42 across, so 200 x 100 would need
  // factors 1.414 and 0.707 and turn it into an ellipse. The polyline with X but no Y has no
  // complete vertex and counts as no geometry. The vertical line is 0 wide, which no factor can
  // stretch to 200.
  const std::vector<Case> cases = {
      {"3 lines", "0\nSECTION\n2\n", "Generated DXF is not a valid ASCII DXF."},
      {"LINE only", dxf("0\nLINE\n10\n0\n20\n0\n11\n5\n21\n5\n"), unsizable("LINE")},
      {"only in blocks", dxf(lwpoly({{"0", "0"}, {"1", "1"}}), "BLOCKS"),
       "The downloaded DXF contains no scalable LWPOLYLINE geometry."},
      // Geometry the pass cannot size: it would be left where it is, or bent.
      {"LINE outside the box", dxf(lwpoly({{"0", "0"}, {"10", "10"}}) + "0\nLINE\n10\n50\n20\n50\n11\n60\n21\n60\n"),
       unsizable("LINE")},
      {"CIRCLE and SPLINE",
       dxf(lwpoly({{"0", "0"}, {"10", "10"}}) + "0\nCIRCLE\n10\n5\n20\n5\n40\n2\n0\nSPLINE\n"
                                                "10\n1\n20\n1\n"),
       unsizable("CIRCLE, SPLINE")},
      {"ARC", dxf(lwpoly({{"0", "0"}, {"10", "10"}}) + "0\nARC\n10\n5\n20\n5\n40\n2\n50\n0\n51\n90\n"),
       unsizable("ARC")},
      {"bulged vertices under two scales", dxf(lwpoly({{"0", "0"}, {"100", "100"}}, "1")),
       "The downloaded DXF holds arcs (bulged LWPOLYLINE vertices) that cannot be sized exactly to a different "
       "width and height ratio; nothing was sent to the laser program."},
      // A block named ENTITIES before the drawing: the drawing's section is the one sized, and its LINE refused.
      {"block named ENTITIES first",
       header() + "0\nSECTION\n2\nBLOCKS\n0\nBLOCK\n2\nENTITIES\n" + lwpoly({{"0", "0"}, {"200", "100"}}) +
           "0\nENDBLK\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nLINE\n10\n0\n20\n0\n11\n300\n21\n200\n0\nENDSEC\n"
           "0\nEOF\n",
       unsizable("LINE")},
      {"a second ENTITIES section",
       header() + "0\nSECTION\n2\nENTITIES\n" + lwpoly({{"0", "0"}, {"200", "100"}}) +
           "0\nENDSEC\n0\nSECTION\n2\nENTITIES\n" + lwpoly({{"500", "500"}, {"900", "700"}}) + "0\nENDSEC\n0\nEOF\n",
       unsizable("a second ENTITIES section")},
      {"X but no Y", dxf("0\nLWPOLYLINE\n10\n0\n10\n5\n"),
       "The downloaded DXF contains no scalable LWPOLYLINE geometry."},
      {"letters", dxf(lwpoly({{"0", "0"}, {"abc", "1"}})), "The downloaded DXF contains invalid coordinates."},
      {"not finite", dxf(lwpoly({{"0", "0"}, {"inf", "1"}})), "The downloaded DXF contains invalid coordinates."},
      {"nan", dxf(lwpoly({{"0", "0"}, {"1", "nan"}})), "The downloaded DXF contains invalid coordinates."},
      {"vertical line", dxf(lwpoly({{"3", "0"}, {"3", "10"}})), "The downloaded DXF has zero-size geometry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(d / "a.dxf", c.text);
    auto [ok, msg] = enforce_direct_dxf_dimensions((d / "a.dxf").string(), 200, 100);
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg, c.message);
    // Compared byte for byte, so a refusal that had already changed the header, or rewritten the
    // same geometry, would fail here.
    EXPECT_EQ(slurp(d / "a.dxf"), c.text);
  }
  std::string missing = (d / "missing.dxf").string();
  EXPECT_EQ(enforce_direct_dxf_dimensions(missing, 200, 100).second, "Generated DXF is missing or empty: " + missing);
  write(d / "empty.dxf", "");
  EXPECT_EQ(enforce_direct_dxf_dimensions((d / "empty.dxf").string(), 200, 100).second,
            "Generated DXF is missing or empty: " + (d / "empty.dxf").string());
  // The file does not exist either, so getting the size message shows that the size is checked
  // first. NaN needs its own care in that check, because a plain comparison such as NaN <= 0 is
  // false.
  for (double bad : {0.0, -5.0, std::nan(""), double(INFINITY)}) {
    EXPECT_EQ(enforce_direct_dxf_dimensions(missing, bad, 100).second,
              "Requested width and height must be greater than zero.");
  }
  // Sizes may also come as text. A word fails under the general prefix, and what follows it is
  // left open here; rfind at position 0 is a test for that prefix. " 200 " and "1e2" do convert,
  // which shows in the call getting as far as the missing file.
  auto text_target = enforce_direct_dxf_dimensions(missing, std::string("abc"), std::string("100"));
  EXPECT_FALSE(text_target.first);
  EXPECT_EQ(text_target.second.rfind("Could not verify exact DXF size: ", 0), 0u);
  EXPECT_EQ(enforce_direct_dxf_dimensions(missing, std::string(" 200 "), std::string("1e2")).second,
            "Generated DXF is missing or empty: " + missing);
}

TEST(DxfSize, ATempNameThatIsALinkIsNeverFollowed) {
  fs::path d = fresh_dir("link");
  write(d / "a.dxf", dxf(lwpoly({{"0", "0"}, {"10", "10"}})));
  write(d / "victim.txt", "keep");
  // The temp file has a fixed name, so something may already sit there. Writing through the link
  // would overwrite victim.txt, and renaming the link into place would make a.dxf a link; the test
  // checks for both.
  fs::create_symlink(d / "victim.txt", d / "a.dxf.sizing.tmp");
  testing::internal::CaptureStdout();
  auto [ok, msg] = enforce_direct_dxf_dimensions((d / "a.dxf").string(), 200, 100);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << msg;
  EXPECT_EQ(slurp(d / "victim.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(d / "a.dxf"));
  EXPECT_EQ(values_after(slurp(d / "a.dxf"), "10"), (std::vector<std::string>{"0", "200"}));
}

TEST(DxfSize, AFailedReplaceKeepsTheOldDxf) {
  fs::path d = fresh_dir("replace");
  std::string text = dxf(lwpoly({{"0", "0"}, {"10", "10"}}));
  write(d / "a.dxf", text);
  // The subfolder keeps the obstacle from being empty, so removing that one name fails and no temp
  // file can be created. The original must not have been touched by then.
  fs::create_directories(d / "a.dxf.sizing.tmp" / "inside");  // a folder where the temp file must go
  auto [ok, msg] = enforce_direct_dxf_dimensions((d / "a.dxf").string(), 200, 100);
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg.rfind("Could not verify exact DXF size: ", 0), 0u) << msg;
  EXPECT_EQ(slurp(d / "a.dxf"), text);
}

TEST(DxfSize, TheLastHeaderVariableNeverReachesTheDrawing) {
  // $EXTMAX closes the header and the first vertex follows within nine pairs.
  fs::path d = fresh_dir("lastvar");
  // The box from 5 to 55 and 5 to 30 is 50 x 25 and takes factor 4. A walk from $EXTMAX that ran
  // past ENDSEC would meet the first vertex's X as its eighth pair and write 200 over it.
  write(d / "a.dxf",
        "0\nSECTION\n2\nHEADER\n9\n$EXTMAX\n10\n1\n20\n1\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nLWPOLYLINE\n90\n"
        "2\n10\n5\n20\n5\n10\n55\n20\n30\n0\nENDSEC\n0\nEOF\n");
  testing::internal::CaptureStdout();
  auto [ok, msg] = enforce_direct_dxf_dimensions((d / "a.dxf").string(), 200, 100);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << msg;
  std::string text = slurp(d / "a.dxf");
  EXPECT_EQ(values_after(text, "10"), (std::vector<std::string>{"0", "200"}));
  EXPECT_EQ(values_after(text, "20"), (std::vector<std::string>{"0", "100"}));
  auto lines = _dxf_split_lines(text);
  // The positions hold although the input has no $INSUNITS, because the pass adds that variable at
  // the end of the header, behind $EXTMAX.
  EXPECT_EQ(lines[7], "200");
  EXPECT_EQ(lines[9], "100");
}

TEST(DxfSize, HeaderPointWalkStopsAtTheNextVariableAndTenPairs) {
  fs::path d = fresh_dir("walk");
  std::string far = "0\nSECTION\n2\nHEADER\n9\n$extmax\n10\n1\n9\n$NEXT\n20\n2\n9\n$EXTMIN\n";
  // Nine filler pairs make the 10 pair the tenth after $EXTMIN. The drawing already measures 200 x
  // 150.5, so the header is what this test watches.
  for (int i = 0; i < 9; ++i) far += "999\nx\n";
  far += "10\n5\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n" + lwpoly({{"0", "0"}, {"200", "150.5"}}) + "0\nENDSEC\n0\nEOF\n";
  write(d / "a.dxf", far);
  testing::internal::CaptureStdout();
  auto [ok, msg] = enforce_direct_dxf_dimensions((d / "a.dxf").string(), 200, 150.5);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << msg;
  auto lines = _dxf_split_lines(slurp(d / "a.dxf"));
  EXPECT_EQ(lines[7], "200");  // $EXTMAX's X
  EXPECT_EQ(lines[11], "2");   // past the next variable: not $EXTMAX's Y
  EXPECT_EQ(lines[33], "5");   // ten pairs after $EXTMIN: out of its reach
}

// A header with the given $INSUNITS pairs (none: no such variable), then one ENTITIES section.
std::string drawn_in(const std::vector<std::string>& units,
                     const std::vector<std::pair<std::string, std::string>>& pts) {
  std::string s = "0\nSECTION\n2\nHEADER\n";
  for (const auto& u : units) s += "9\n$INSUNITS\n70\n" + u + "\n";
  s += "9\n$EXTMIN\n10\n0\n20\n0\n9\n$EXTMAX\n10\n1\n20\n1\n0\nENDSEC\n";
  return s + "0\nSECTION\n2\nENTITIES\n" + lwpoly(pts) + "0\nENDSEC\n0\nEOF\n";
}

TEST(DxfSize, AtTheImagesScaleTheReplyIsConvertedToMillimetresAndCheckedAgainstTheCut) {
  // A 39.4 x 30 mm image whose drawing is 80 % by 50 % of it: cut at 31.52 x 15 mm.
  const std::pair<double, double> share{0.8, 0.5};
  // share is the drawing's part of the image's width and height. w and h are read for placed
  // cases; a refused one is checked by its message and its unchanged file.
  struct Case {
    const char* name;
    std::vector<std::string> units;
    std::vector<std::pair<std::string, std::string>> pts;
    std::optional<std::pair<double, double>> share;
    std::string refusal;  // "" when placed
    double w = 0, h = 0;  // the placed drawing, mm
  };
  const std::string nothing_sent = "; nothing was sent to the laser program.";
  const std::string no_share =
      "The drawing's share of the image is not known (the preview gave no usable ink share), so the size the "
      "downloaded DXF must have cannot be checked" +
      nothing_sent;
  // A placed drawing keeps its own size: 31.5 is 0.02 short of the cut and stays 31.5 instead of
  // being stretched. Units decide what the numbers mean: 1.24094488189 in x 25.4 = 31.52 mm, and
  // 4.152 - 1 = 3.152 cm = 31.52 mm, while 31.52 in is 800.61 mm and is refused. Unitless files
  // and those without the variable are taken as millimetres.
  const std::vector<Case> cases = {
      {"millimetres, off the origin", {"4"}, {{"2", "3"}, {"33.5", "18"}}, share, "", 31.5, 15},
      {"unitless", {"0"}, {{"0", "0"}, {"31.52", "15"}}, share, "", 31.52, 15},
      {"no units variable", {}, {{"0", "0"}, {"31.52", "15"}}, share, "", 31.52, 15},
      {"inches of the drawing's size", {"1"}, {{"0", "0"}, {"1.24094488189", "0.590551181102"}}, share, "", 31.52, 15},
      {"centimetres", {"5"}, {{"1", "1"}, {"4.152", "2.5"}}, share, "", 31.52, 15},
      {"100 x 50 mm",
       {"4"},
       {{"0", "0"}, {"100", "50"}},
       share,
       "The downloaded DXF is 100.00 \u00d7 50.00 mm, but the drawing is cut at 31.52 \u00d7 15.00 mm at the "
       "image's scale" +
           nothing_sent},
      {"4 x 2 in",
       {"1"},
       {{"0", "0"}, {"4", "2"}},
       share,
       "The downloaded DXF is 101.60 \u00d7 50.80 mm, but the drawing is cut at 31.52 \u00d7 15.00 mm at the "
       "image's scale" +
           nothing_sent},
      {"the drawing's numbers in inches",
       {"1"},
       {{"0", "0"}, {"31.52", "15"}},
       share,
       "The downloaded DXF is 800.61 \u00d7 381.00 mm, but the drawing is cut at 31.52 \u00d7 15.00 mm at the "
       "image's scale" +
           nothing_sent},
      {"units it cannot convert",
       {"21"},
       {{"0", "0"}, {"31.52", "15"}},
       share,
       "The downloaded DXF is drawn in units the laser hand-off cannot convert ($INSUNITS 21)" + nothing_sent},
      {"units that are no number",
       {"mm"},
       {{"0", "0"}, {"31.52", "15"}},
       share,
       "The downloaded DXF is drawn in units the laser hand-off cannot convert ($INSUNITS mm)" + nothing_sent},
      // Without the share the cut size is unknown: refused even where the drawing fits the image.
      {"no share, inside the image", {"4"}, {{"0", "0"}, {"35", "25"}}, std::nullopt, no_share},
      {"no share, 4 x 2 mm", {"4"}, {{"0", "0"}, {"4", "2"}}, std::nullopt, no_share},
      {"no share, 4 x 2 in", {"1"}, {{"0", "0"}, {"4", "2"}}, std::nullopt, no_share},
  };
  fs::path d = fresh_dir("image_scale");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = drawn_in(c.units, c.pts);
    write(d / "a.dxf", text);
    testing::internal::CaptureStdout();
    auto [ok, msg] = place_dxf_at_its_drawn_size((d / "a.dxf").string(), 39.4, 30.0, c.share);
    testing::internal::GetCapturedStdout();
    // A refusal may come after the units were read and the size measured, so the file is compared
    // as a whole to show that nothing was converted in place.
    if (!c.refusal.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(msg, c.refusal);
      EXPECT_EQ(slurp(d / "a.dxf"), text);
      continue;
    }
    ASSERT_TRUE(ok) << msg;
    const std::string out = slurp(d / "a.dxf");
    const auto xs = values_after(out, "10"), ys = values_after(out, "20");
    ASSERT_EQ(xs.size(), 2u);
    // Near rather than equal, because converting from inches or centimetres can leave a small
    // rounding error in the written digits. With the lower corner at 0, the upper one is the size.
    EXPECT_NEAR(std::stod(xs[0]), 0, 1e-9);
    EXPECT_NEAR(std::stod(xs[1]), c.w, 1e-6);
    EXPECT_NEAR(std::stod(ys[0]), 0, 1e-9);
    EXPECT_NEAR(std::stod(ys[1]), c.h, 1e-6);
    const auto lines = _dxf_split_lines(out);
    if (!c.units.empty()) {
      EXPECT_EQ(lines[7], "4");  // millimetres
    } else {
      // The added variable becomes the last of the header, straight before ENDSEC.
      EXPECT_NE(out.find("9\n$INSUNITS\n70\n4\n0\nENDSEC\n"), std::string::npos) << out;
    }
  }
}

// How many times $INSUNITS is named, and the value of its 70 pair, and whether it lies in the first section,
// a HEADER.
struct UnitsFound {
  int count = 0;
  std::string value;
  bool in_first_header = false;
};
// Walks the pairs while tracking the number of sections begun and whether the current one is a
// HEADER. in_first_header speaks of the last occurrence found, so it is to be read together with
// count being 1.
UnitsFound units_in(const std::string& text) {
  const auto lines = _dxf_split_lines(text);
  UnitsFound f;
  int sections = 0;
  bool header = false;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    if (lines[i] == "0" && lines[i + 1] == "SECTION") ++sections;
    // Code 2 names other things than sections, blocks for example, so the line before it has to be
    // SECTION. The test i >= 2 keeps lines[i - 1] in range.
    if (lines[i] == "2" && i >= 2 && lines[i - 1] == "SECTION") header = lines[i + 1] == "HEADER";
    if (lines[i] == "0" && lines[i + 1] == "ENDSEC") header = false;
    if (lines[i] == "9" && lines[i + 1] == "$INSUNITS") {
      ++f.count;
      f.in_first_header = header && sections == 1;
      // The value is taken from the very next pair and must have code 70. A variable without one
      // leaves value empty.
      if (i + 3 < lines.size() && lines[i + 2] == "70") f.value = lines[i + 3];
    }
  }
  return f;
}

TEST(DxfSize, AFileWithoutUnitsIsHandedOnInMillimetresInEitherMode) {
  // A reader may take a file without $INSUNITS for inches: 25.4 times too large.
  const std::string entities = "0\nSECTION\n2\nENTITIES\n" + lwpoly({{"0", "0"}, {"31.52", "15"}}) + "0\nENDSEC\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"$MEASUREMENT 0, no $INSUNITS",
       "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n9\n$MEASUREMENT\n70\n0\n0\nENDSEC\n" + entities + "0\nEOF\n"},
      {"an empty header", "0\nSECTION\n2\nHEADER\n0\nENDSEC\n" + entities + "0\nEOF\n"},
      {"no header at all", entities + "0\nEOF\n"},
  };
  fs::path d = fresh_dir("no_units");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modes get the same input. The exact one asks for 63.04 x 30, twice the drawn 31.52 x
    // 15, so the coordinates tell the two apart; the other keeps the drawn size, which equals the
    // cut of 39.4 x 0.8 by 30 x 0.5.
    for (const bool own_size : {false, true}) {
      SCOPED_TRACE(own_size ? "at the image's scale" : "at W x H");
      // Written anew for each mode, because the first pass has already put units into the file.
      write(d / "a.dxf", c.text);
      testing::internal::CaptureStdout();
      auto [ok, msg] = own_size
                           ? place_dxf_at_its_drawn_size((d / "a.dxf").string(), 39.4, 30.0, std::make_pair(0.8, 0.5))
                           : enforce_direct_dxf_dimensions((d / "a.dxf").string(), 63.04, 30);
      const std::string printed = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(ok) << msg;
      EXPECT_NE(printed.find("DIRECT DXF VERIFIED"), std::string::npos);
      const std::string out = slurp(d / "a.dxf");
      const UnitsFound units = units_in(out);
      EXPECT_EQ(units.count, 1) << out;
      EXPECT_EQ(units.value, "4") << out;
      EXPECT_TRUE(units.in_first_header) << out;
      EXPECT_EQ(values_after(out, "10"), (std::vector<std::string>{"0", own_size ? "31.52" : "63.04"}));
      EXPECT_EQ(values_after(out, "20"), (std::vector<std::string>{"0", own_size ? "15" : "30"}));
      // $MEASUREMENT stays where it was and is not added where it was absent.
      EXPECT_EQ(out.find("$MEASUREMENT") != std::string::npos, c.text.find("$MEASUREMENT") != std::string::npos);
    }
  }
  // Named without its value: what a reader makes of it is unknown, so it is refused.
  const std::string no_value =
      "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n9\n$MEASUREMENT\n70\n0\n0\nENDSEC\n" + entities + "0\nEOF\n";
  write(d / "a.dxf", no_value);
  auto [ok, msg] = enforce_direct_dxf_dimensions((d / "a.dxf").string(), 63.04, 30);
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg, "The downloaded DXF names $INSUNITS without its value; nothing was sent to the laser program.");
  EXPECT_EQ(slurp(d / "a.dxf"), no_value);
}

TEST(DxfSize, AHeaderVariableSetTwiceIsRefusedInEitherMode) {
  fs::path d = fresh_dir("repeated");
  const std::string refusal = " more than once; nothing was sent to the laser program.";
  struct Case {
    const char* name;
    std::string text;
    std::string variable;
  };
  // Two values leave the size open: 31.52 x 15 is the cut in millimetres but 800.61 x 381 mm if
  // read as inches. Names are matched without regard to case, so $extmax repeats $EXTMAX.
  const std::vector<Case> cases = {
      {"millimetres then inches", drawn_in({"4", "1"}, {{"0", "0"}, {"31.52", "15"}}), "$INSUNITS"},
      {"inches then millimetres", drawn_in({"1", "4"}, {{"0", "0"}, {"1.24", "0.59"}}), "$INSUNITS"},
      {"a second $EXTMAX, lower case",
       "0\nSECTION\n2\nHEADER\n9\n$EXTMAX\n10\n1\n20\n1\n9\n$extmax\n10\n9\n20\n9\n0\nENDSEC\n0\nSECTION\n2\n"
       "ENTITIES\n" +
           lwpoly({{"0", "0"}, {"31.52", "15"}}) + "0\nENDSEC\n0\nEOF\n",
       "$EXTMAX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(d / "a.dxf", c.text);
    auto exact = enforce_direct_dxf_dimensions((d / "a.dxf").string(), 200, 100);
    EXPECT_FALSE(exact.first);
    EXPECT_EQ(exact.second, "The downloaded DXF sets the header variable " + c.variable + refusal);
    // The first call refused and left the file as it was, so this one starts from the same text
    // and must give the same message.
    auto own = place_dxf_at_its_drawn_size((d / "a.dxf").string(), 39.4, 30.0, std::make_pair(0.8, 0.5));
    EXPECT_FALSE(own.first);
    EXPECT_EQ(own.second, exact.second);
    EXPECT_EQ(slurp(d / "a.dxf"), c.text);
  }
}

TEST(LaserExportCopy, NamesNumbersAndKinds) {
  fs::path out = fresh_dir("copy_out");
  fs::path src = fresh_dir("copy_src");
  write(src / "x.dxf", "DXF");
  ::chmod((src / "x.dxf").c_str(), 0640);
  // The folder is passed as a function, so that a failure to find it happens inside the save, as
  // the next test provokes.
  auto folder = [&] { return out.string(); };
  auto save = [&](const std::string& source, const std::string& kind) {
    testing::internal::CaptureStdout();
    auto r = _save_laser_export_in(folder, (src / "x.dxf").string(), source, kind);
    testing::internal::GetCapturedStdout();
    return r ? fs::path(*r).filename().string() : std::string("<none>");
  };
  EXPECT_EQ(save("/a/photo.png", "direct"), "photo.dxf");
  EXPECT_EQ(save("/a/photo.png", "direct"), "photo (2).dxf");
  EXPECT_EQ(save("C:\\pics\\photo.png", "other"), "photo (3).dxf");
  EXPECT_EQ(save("logo.svg", "multiply"), "logo_production_sheet.dxf");
  EXPECT_EQ(save("logo.svg", "multiply"), "logo_production_sheet (2).dxf");
  EXPECT_EQ(save("photo.final.png", "direct"), "photo.final.dxf");
  EXPECT_EQ(save(".hidden", "direct"), ".hidden.dxf");
  // A folder occupies a name just as a file does, so the save moves on to (2).
  fs::create_directories(out / "dir.dxf");
  EXPECT_EQ(save("dir.png", "direct"), "dir (2).dxf");
  struct stat a {
  }, b{};
  ::stat((src / "x.dxf").c_str(), &a);
  ::stat((out / "photo.dxf").c_str(), &b);
  // The copy takes over the source's mode and its modification time down to the nanosecond. A
  // plainly created file would have 0644 under the common umask 022.
  EXPECT_EQ(b.st_mode & 0777, 0640u);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  EXPECT_EQ(slurp(out / "photo (2).dxf"), "DXF");
}

TEST(LaserExportCopy, MissingDxfSkipsAfterMakingTheFolderAndFailuresWarn) {
  fs::path base = fresh_dir("copy_fail");
  // Neither new nor out exists yet. Both are made before the DXF is looked at, so the folder is
  // there afterwards although nothing was saved.
  fs::path out = base / "new" / "out";
  testing::internal::CaptureStdout();
  auto r = _save_laser_export_in([&] { return out.string(); }, (base / "none.dxf").string(), "p.png", "direct");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_EQ(printed, "OUTPUT SAVE SKIPPED: DXF missing or empty: " + (base / "none.dxf").string() + "\n");
  write(base / "x.dxf", "DXF");
  testing::internal::CaptureStdout();
  // The exception must not reach the caller: its text ends up in the warning, and the result is
  // empty.
  r = _save_laser_export_in([]() -> std::string { throw std::runtime_error("no Downloads"); },
                            (base / "x.dxf").string(), "p.png", "direct");
  EXPECT_FALSE(r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "OUTPUT COPY WARNING: no Downloads\n");
}

TEST(LaserExportCopy, TwoThreadsCopyingOneRowGetTwoFiles) {
  fs::path out = fresh_dir("copy_race");
  fs::path src = fresh_dir("copy_race_src");
  write(src / "x.dxf", "DXF");
  // Both threads want the same next free name. If finding it and taking it were separate steps,
  // both could choose it and one copy would replace the other. Repeating the round gives them more
  // chances to collide.
  for (int round = 0; round < 20; ++round) {
    std::optional<std::string> a, b;
    // The capture redirects the output of the whole process, so it opens before the threads start
    // and closes after both have joined.
    testing::internal::CaptureStdout();
    std::thread t1([&] {
      a = _save_laser_export_in([&] { return out.string(); }, (src / "x.dxf").string(), "row.png", "direct");
    });
    std::thread t2([&] {
      b = _save_laser_export_in([&] { return out.string(); }, (src / "x.dxf").string(), "row.png", "direct");
    });
    t1.join();
    t2.join();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
  }
  // 20 rounds of two copies make 40 entries. An overwritten copy would lower the count, and a
  // leftover temp file would raise it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 40);
}

TEST(LaserExportSize, EachEntryFallsBackOnItsOwn) {
  struct Case {
    const char* name;
    std::string w_text, h_text;
    double stored_w;
    std::optional<double> stored_h;
    nlohmann::json aspect;  // null: no vec_data
    double w, h;
  };
  // Typed text is used if it is a finite number above 0, otherwise the stored field, if that is
  // usable. A height with neither comes from the stored width, not the typed one: in the first
  // case 200 / 2 = 100, although 120 was typed. A missing, zero or non-numeric aspect counts as 1,
  // while the text "4" is read as a number, 40 / 4 = 10. A stored width of -1 gives way to 200,
  // and the height follows with 200 / 2 = 100.
  const std::vector<Case> cases = {
      {"the Part's 120 x 100", "120", "", 200.0, std::nullopt, 2.0, 120, 100},
      {"both entries", " 80.5 ", "1e1", 200.0, 50.0, 2.0, 80.5, 10},
      {"letters, zero, negative", "abc", "0", 150.0, std::nullopt, 3.0, 150, 50},
      {"negative width", "-5", "-1", 90.0, 30.0, nullptr, 90, 30},
      {"not finite", "inf", "nan", 60.0, std::nullopt, nullptr, 60, 60},
      {"aspect 0 counts as 1", "", "", 40.0, std::nullopt, 0, 40, 40},
      {"aspect as text", "", "", 40.0, std::nullopt, "4", 40, 10},
      {"aspect not numeric", "", "", 40.0, std::nullopt, "wide", 40, 40},
      {"unusable stored width", "", "", -1.0, std::nullopt, 2.0, 200, 100},
      {"unusable stored height", "", "", 100.0, -3.0, 4.0, 100, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileViewFields f;
    f.target_w = c.stored_w;
    f.target_h = c.stored_h;
    // A null aspect leaves vec_data unset instead of storing a null aspect_ratio, so those cases
    // cover the absent object.
    if (!c.aspect.is_null())
      f.vec_data = std::make_shared<const nlohmann::json>(nlohmann::json{{"aspect_ratio", c.aspect}});
    auto [w, h] = direct_export_dimensions_from(c.w_text, c.h_text, f);
    EXPECT_DOUBLE_EQ(w, c.w);
    EXPECT_DOUBLE_EQ(h, c.h);
  }
}

TEST(LaserExportCopy, AKilledCopyLeavesNoPartialDxfAndTheNextSaveNoTemp) {
  fs::path out = fresh_dir("killed_out");
  fs::path src = fresh_dir("killed_src");
  std::string drawing = dxf(lwpoly({{"0", "0"}, {"10", "10"}}));
  while (drawing.size() < 64 * 1024) drawing += "999\npadding comment line of the drawing\n";
  // The size of at least 64 KiB gives a kill more chance to fall in the middle of a copy. Padding
  // is added in whole 999 comment pairs, which keeps codes and values in step.
  write(src / "a.dxf", drawing);
  auto folder = [&] { return out.string(); };
  // The first function saves without end until it is killed; the second inspects what is left in
  // the folder. A temp file may remain after a kill, but a name ending in .dxf must hold the
  // complete drawing, so the copy has to be finished before it gets that name.
  movra::test::kill_writer_rounds(
      300, 4000,
      [&] {
        // A stream without a buffer drops what is written to it, which keeps the endless saves
        // from flooding the test output.
        std::streambuf* quiet = std::cout.rdbuf(nullptr);
        for (;;) _save_laser_export_in(folder, (src / "a.dxf").string(), "/art/sign.png", "single");
        std::cout.rdbuf(quiet);
      },
      [&](int round) {
        for (const auto& e : fs::directory_iterator(out)) {
          if (e.path().extension() != ".dxf") continue;
          // ASSERT in a lambda leaves the lambda, not the test: a partial file ends the inspection
          // of this round and is not removed.
          ASSERT_EQ(slurp(e.path()), drawing) << "round " << round << ": " << e.path().filename();
          fs::remove(e.path());  // whole: out of the way, so the folder stays small
        }
      });
  // One save that runs to its end must also clear away the temp files of the killed ones.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(_save_laser_export_in(folder, (src / "a.dxf").string(), "/art/sign.png", "single"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(movra::test::temp_names_in(out), std::vector<std::string>{});
  fs::remove_all(out);
  fs::remove_all(src);
}
