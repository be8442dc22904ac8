// Live snapshot views: the records, the snapshot reader over real files, the sheet copier and the factory;
// and the job route of the "JOB ROUTING" card.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/job_route.hpp"
#include "common/json_coerce.hpp"
#include "common/utf8.hpp"
#include "viewer/live_view.hpp"

using namespace movra::viewer;
using movra::geometry::Contour;
using movra::geometry::Shape;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The corners run from (x, y) along the width first. The one id goes to both the contour and the
// shape, so a test can name a part in a snapshot by the number it passed here.
ShapeRef rect(long long id, double x, double y, double w, double h) {
  return std::make_shared<const Shape>(Contour::make({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, id), id);
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller's next line reads it. Binary mode writes the bytes as given, which the tests
// with a byte-order mark or broken UTF-8 rely on.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The reader with its pauses recorded instead of slept.
struct Reader {
  std::vector<double> pauses;
  // The attempt count is a double so that tests can pass 2.9 or NAN and see how the reader
  // converts it.
  SnapshotReadOptions options(double attempts = 12, double initial = 0.01, double maximum = 0.2) {
    SnapshotReadOptions o;
    o.attempts = attempts;
    o.initial_delay_seconds = initial;
    o.max_delay_seconds = maximum;
    // The lambda holds a pointer to this Reader, so the Reader must outlive the options it hands
    // out and must not be moved while they are in use.
    o.sleep = [this](double s) { pauses.push_back(s); };
    return o;
  }
};

// A call that throws nothing yields a fixed text instead of an empty one, so a failed comparison
// says what happened. Exceptions outside std::exception pass through.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

void expect_pauses(const std::vector<double>& got, const std::vector<double>& want) {
  // The size check comes first because the loop indexes both lists. A failure here leaves this
  // helper, not the calling test. The tolerance absorbs the rounding of repeated multiplication.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

}  // namespace

// ---------------------------------------------------------------- records

TEST(LiveRecords, DefaultsAndDerivedValues) {
  const ShapeRef s = rect(1, 0, 0, 10, 10);
  // Only the shape and the offsets are given; the checks below fix what the remaining fields hold
  // by default.
  const DisplayPlacement plain{s, 1.0, 2.0};
  EXPECT_EQ(plain.rotation, 0.0);
  EXPECT_TRUE(plain.container_shape_id.is_null());
  EXPECT_FALSE(plain.common_line);
  EXPECT_FALSE(plain.inside_hole());
  // A container id alone does not put a part in a hole: with id 0 and a null hole source the
  // answer is no, and with both set to 0 it is yes. The test is for null, not for zero.
  EXPECT_FALSE((DisplayPlacement{s, 0, 0, 0, 0, nullptr}.inside_hole()));
  EXPECT_TRUE((DisplayPlacement{s, 0, 0, 0, 0, 0}.inside_hole()));  // 0 counts as present

  // The evaluation pointer is null here. The two counts of parts come from the sheet's own lists,
  // while errors, used width, common lines and shared edge length must read as zero rather than
  // follow the pointer.
  const DisplaySheetNestResult bare{3, {s}, nullptr, nullptr, {s, s}, {s}, 0.0};
  EXPECT_EQ(bare.placed_count(), 2);
  EXPECT_EQ(bare.remaining_count(), 1);
  EXPECT_EQ(bare.error_count(), 0);
  EXPECT_EQ(bare.used_width(), 0.0);
  EXPECT_EQ(bare.hole_common_line_count(), 0);
  EXPECT_EQ(bare.shared_edge_length(), 0.0);

  auto ev = std::make_shared<LiveSheetEvaluation>();
  // The first two placements carry the common line flag and the third does not. The second has no
  // container at all, yet the sheet below counts 2, so the count goes by the flag and not by
  // inside_hole().
  ev->placements =
      std::vector<DisplayPlacement>{DisplayPlacement{s, 0, 0, 0, 4, 1, true},
                                    DisplayPlacement{s, 0, 0, 0, nullptr, nullptr, true}, DisplayPlacement{s, 0, 0}};
  ev->errors = RepeatedText("server snapshot geometry error", 3);
  EXPECT_EQ(ev->shared_edge_count(), 0);
  const DisplaySheetNestResult sheet{1, {}, nullptr, ev, {}, {}, 0.0};
  EXPECT_EQ(sheet.hole_common_line_count(), 2);
  EXPECT_EQ(sheet.error_count(), 3);

  const DisplayMultiSheetSearchResult none{s, {s, s}, {}, {s}, "server_snapshot", 0.0};
  EXPECT_EQ(none.sheet_count(), 0);
  EXPECT_EQ(none.total_placed_count(), 0);
  EXPECT_EQ(none.total_unplaced_count(), 1);  // the length of unplaced, not inputs minus placed
  EXPECT_FALSE(none.all_parts_placed());
  // The totals add up over the sheets: 3 + 0 errors, 2 + 0 common lines, 0 + 2 placed parts. All
  // parts count as placed because the unplaced list is empty, even though one input is set against
  // two placements.
  const DisplayMultiSheetSearchResult two{s, {s}, {sheet, bare}, {}, "x", 0.0};
  EXPECT_EQ(two.total_error_count(), 3);
  EXPECT_EQ(two.total_hole_common_line_count(), 2);
  EXPECT_EQ(two.total_placed_count(), 2);
  EXPECT_TRUE(two.all_parts_placed());
}

TEST(LiveRecords, AHugeErrorCountAllocatesNothing) {
  // The text is stored with a count instead of being repeated, so a count taken from a snapshot
  // cannot exhaust memory. Indexes run from 0 to size minus one, a negative index throws, and a
  // negative count gives an empty list.
  const RepeatedText errors("server snapshot geometry error", 4'000'000'000'000LL);
  EXPECT_EQ(errors.size(), 4'000'000'000'000LL);
  EXPECT_EQ(errors[3'999'999'999'999LL], "server snapshot geometry error");
  EXPECT_THROW((void)errors[-1], std::out_of_range);
  EXPECT_EQ(RepeatedText("x", -1).size(), 0);
}

// ---------------------------------------------------------------- reader

TEST(SnapshotReader, ChecksOfRootRevisionAndSheets) {
  movra::test::TempDir tmp;
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    long long revision;
  };
  // A usable revision is at least 1. Numbers lose their fraction (1.9 becomes 1), and text may
  // have spaces around the digits (" 12 " becomes 12). The list must be an array, so an object
  // under "sheets" is refused like a missing one.
  const Case cases[] = {
      {"[]", "Placement snapshot root must be a JSON object.", 0},
      {R"({"sheets": []})", "Placement snapshot revision is invalid.", 0},
      {R"({"revision": 0, "sheets": []})", "Placement snapshot revision is invalid.", 0},
      {R"({"revision": -1, "sheets": []})", "Placement snapshot revision is invalid.", 0},
      {R"({"revision": 1})", "Placement snapshot has no sheet list.", 0},
      {R"({"revision": 1, "sheets": {}})", "Placement snapshot has no sheet list.", 0},
      {R"({"revision": "3", "sheets": []})", nullptr, 3},
      {R"({"revision": " 12 ", "sheets": []})", nullptr, 12},
      {R"({"revision": 1.9, "sheets": []})", nullptr, 1},
      {R"({"revision": 2.7, "sheets": [], "extra": {"kept": true}})", nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path p = tmp.path() / "snap.json";
    spit(p, c.text);
    // A fresh Reader for each case keeps the recorded pauses of one document out of the next one's
    // check.
    Reader r;
    if (c.error) {
      try {
        load_placement_snapshot(p, r.options());
        ADD_FAILURE() << "accepted";
      } catch (const WorkerProtocolError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      EXPECT_TRUE(r.pauses.empty());  // a document that fails a check is read once
    } else {
      const json doc = load_placement_snapshot(p, r.options());
      // The loader checks the revision but does not rewrite it: "3" is still a string in the
      // returned document, so whoever uses it converts it again, as the next line does.
      EXPECT_EQ(doc, json::parse(c.text));  // unchanged
      EXPECT_EQ(movra::common::json_whole_number(doc["revision"]).value(), c.revision);
    }
  }
  // A revision that does not convert is the conversion's own error, not the protocol's.
  spit(tmp.path() / "bad.json", R"({"revision": "12.0", "sheets": []})");
  // Text must hold a whole number, so "12.0" fails although the plain number 2.7 is accepted and
  // cut to 2. This Reader also serves the UTF-8 case, so the final check on pauses covers both
  // reads.
  Reader r;
  EXPECT_THROW(load_placement_snapshot(tmp.path() / "bad.json", r.options()), SnapshotValueError);
  // Text that is not UTF-8 is not retried.
  spit(tmp.path() / "latin.json", "{\"revision\": 1, \"sheets\": [], \"n\": \"\xe9\"}");
  EXPECT_THROW(load_placement_snapshot(tmp.path() / "latin.json", r.options()), movra::common::Utf8Error);
  EXPECT_TRUE(r.pauses.empty());
}

TEST(SnapshotReader, RetriesWithTheGrowingPausesThenNamesTheAttempts) {
  movra::test::TempDir tmp;
  const fs::path empty = tmp.path() / "empty.json";
  spit(empty, "");
  {
    Reader r;
    // Pauses fall between reads, so three attempts give two of them: 0.01 and 0.01 * 1.7 = 0.017.
    // The message is compared by its beginning, since the reason after the colon comes from the
    // failed read.
    const std::string msg = message_of([&] { load_placement_snapshot(empty, r.options(3)); });
    EXPECT_EQ(
        msg.rfind(
            "Cannot read live placement snapshot " + fs::weakly_canonical(empty).string() + " after 3 attempt(s): ", 0),
        0u)
        << msg;
    expect_pauses(r.pauses, {0.01, 0.017});
  }
  {
    Reader r;  // the defaults: 11 pauses, capped at 0.2
    EXPECT_THROW(load_placement_snapshot(empty, r.options()), WorkerProtocolError);
    // Each pause is 1.7 times the one before until the cap: the seventh would be 0.1419857 * 1.7 =
    // 0.2414 and is cut to 0.2.
    expect_pauses(r.pauses, {0.01, 0.017, 0.0289, 0.04913, 0.083521, 0.1419857, 0.2, 0.2, 0.2, 0.2, 0.2});
  }
  struct Tuning {
    double attempts, initial, maximum;
    std::vector<double> pauses;
    const char* count_text;
  };
  // The attempt count drops its fraction and is raised to at least 1, so 0 and -4 still read once
  // and 2.9 reads twice. A negative first pause becomes 0; since 0 * 1.7 would stay 0, the next
  // pause is 0.004, then 0.0068 and 0.01156. A cap below the first pause is lifted to it, which
  // gives 0.05 three times instead of 0.01.
  const Tuning tunings[] = {
      {0, 0.01, 0.2, {}, " after 1 attempt(s): "},
      {-4, 0.01, 0.2, {}, " after 1 attempt(s): "},
      {2.9, 0.01, 0.2, {0.01}, " after 2 attempt(s): "},
      {5, -1.0, 0.2, {0.0, 0.004, 0.0068, 0.01156}, " after 5 attempt(s): "},
      {4, 0.05, 0.01, {0.05, 0.05, 0.05}, " after 4 attempt(s): "},
  };
  for (const Tuning& t : tunings) {
    Reader r;
    const std::string msg =
        message_of([&] { load_placement_snapshot(empty, r.options(t.attempts, t.initial, t.maximum)); });
    EXPECT_NE(msg.find(t.count_text), std::string::npos) << msg;
    expect_pauses(r.pauses, t.pauses);
  }
  Reader none;
  EXPECT_THROW(load_placement_snapshot(empty, none.options(NAN)), SnapshotValueError);  // before any read
  EXPECT_TRUE(none.pauses.empty());
  // A byte-order mark is a syntax error like a half-written file.
  spit(tmp.path() / "bom.json", "\xEF\xBB\xBF{\"revision\": 1, \"sheets\": []}");
  Reader r;
  EXPECT_THROW(load_placement_snapshot(tmp.path() / "bom.json", r.options(2)), WorkerProtocolError);
  // One pause with two attempts shows that the file was read again, unlike the UTF-8 failure,
  // which ends at the first read.
  EXPECT_EQ(r.pauses.size(), 1u);
}

TEST(SnapshotReader, AFileThatTurnsUpAtTheThirdRead) {
  movra::test::TempDir tmp;
  const fs::path p = tmp.path() / "later.json";
  Reader r;
  SnapshotReadOptions o = r.options();
  // This replaces the recording hook with one that also acts. The first two reads find no file,
  // the second pause creates it, and the third read succeeds, so a missing file counts as worth
  // waiting for.
  o.sleep = [&](double s) {
    r.pauses.push_back(s);
    if (r.pauses.size() == 2) spit(p, R"({"revision": 5, "sheets": []})");
  };
  EXPECT_EQ(load_placement_snapshot(p, o)["revision"], 5);
  expect_pauses(r.pauses, {0.01, 0.017});
  // A folder cannot be read as a file, and that is not worth another attempt.
  Reader once;
  const std::string msg = message_of([&] { load_placement_snapshot(tmp.path(), once.options()); });
  // The colon follows the path directly, without the "after N attempt(s)" part, which belongs to
  // failures that were retried.
  EXPECT_EQ(msg.rfind("Cannot read live placement snapshot " + fs::weakly_canonical(tmp.path()).string() + ": ", 0), 0u)
      << msg;
  EXPECT_TRUE(once.pauses.empty());
}

TEST(SheetCopier, CopiesBytesTimesAndModeIntoNewFolders) {
  movra::test::TempDir tmp;
  const fs::path src = tmp.path() / "sheet_01.svg";
  spit(src, "<svg/>");
  // The mode is set explicitly because the one a new file gets depends on the umask of whoever
  // runs the test.
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  // The first entry is the access time and the second the modification time. Both lie far in the
  // past, so a copy that took the current time would be noticed; the check below compares whole
  // seconds.
  const struct timespec times[2] = {{1'000'000, 0}, {2'000'000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  // Neither "a" nor "b" exists yet, so the copier has to create the whole chain of folders.
  const fs::path dest = tmp.path() / "a" / "b" / "copy.svg";
  const fs::path got = copy_worker_sheet(src, dest);
  EXPECT_EQ(got, dest);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2'000'000);
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<svg/>");
  // A folder receives the copy under the source's name; "~" is the home folder.
  EXPECT_EQ(copy_worker_sheet(src, tmp.path() / "a"), tmp.path() / "a");
  EXPECT_TRUE(fs::exists(tmp.path() / "a" / "sheet_01.svg"));
  // HOME points into the temporary folder, so "~" expands there and the real home stays untouched.
  // The returned path is the expanded one.
  movra::test::ScopedEnv home("HOME", tmp.path().string());
  EXPECT_EQ(copy_worker_sheet(src, "~/exports/s.svg"), tmp.path() / "exports" / "s.svg");
  EXPECT_THROW(copy_worker_sheet(tmp.path() / "missing.svg", tmp.path() / "x.svg"), fs::filesystem_error);
}

// ---------------------------------------------------------------- factory

TEST(SnapshotFactory, RotationSlotsAndAngleKeys) {
  const ShapeRef sheet = rect(0, 0, 0, 100, 100);
  const LiveSnapshotViewFactory four(sheet, {}, 4);
  // With four slots the angle is brought into one turn, divided by 90 and rounded with halves
  // going to the even number: 45 gives 0.5 and slot 0, 135 gives 1.5 and slot 2, 225 gives 2.5 and
  // slot 2. 315 gives 3.5, rounds to 4 and wraps to slot 0, as 359.9 does. -90 counts as 270, slot
  // 3.
  const std::pair<double, long long> slots[] = {{0, 0},   {44.9, 0}, {45, 0},    {90, 1},  {135, 2},
                                                {315, 0}, {-90, 3},  {359.9, 0}, {450, 1}, {225, 2}};
  for (auto [angle, slot] : slots) EXPECT_EQ(four._rotation_slot(angle), slot) << angle;
  for (long long n : {0LL, -3LL}) {
    const LiveSnapshotViewFactory one(sheet, {}, n);
    // A count below 1 is raised to 1, which avoids a division by zero and leaves slot 0 as the
    // single answer.
    EXPECT_EQ(one.rotation_count, 1);
    EXPECT_EQ(one._rotation_slot(270), 0);
  }
  EXPECT_THROW(four._rotation_slot(INFINITY), SnapshotValueError);
  EXPECT_THROW(four._rotation_slot(NAN), SnapshotValueError);
  // The key is the angle in billionths of a degree as a whole number, so that angles differing by
  // mere rounding noise meet in the cache.
  EXPECT_EQ(LiveSnapshotViewFactory::_angle_key(90.0), 90'000'000'000LL);
  EXPECT_EQ(LiveSnapshotViewFactory::_angle_key(0.0000000005), 0);  // half a unit: to even
  EXPECT_EQ(LiveSnapshotViewFactory::_angle_key(0.0000000015), 2);
}

TEST(SnapshotFactory, TheCacheSharesCopiesWithinABillionthOfADegree) {
  const ShapeRef part = rect(5, 0, 0, 20, 10);
  const LiveSnapshotViewFactory f(rect(0, 0, 0, 100, 100), {part}, 4);
  // The results are compared as pointers: equal means the very same turned copy, not one that
  // looks alike. 90.0000000004 rounds to the key of 90, while 90.000000001 is one unit further and
  // gets its own copy.
  const ShapeRef a = f._rotated(part, 90);
  EXPECT_EQ(f._rotated(part, 90.0000000004), a);
  EXPECT_NE(f._rotated(part, 90.000000001), a);
  // The cache key does not fold full turns, so 450 makes a third entry although its outline is as
  // wide as the one for 90.
  const ShapeRef b = f._rotated(part, 450);
  EXPECT_NE(b, a);
  EXPECT_EQ(f._cache_size(), 3u);
  EXPECT_DOUBLE_EQ(b->width, a->width);
  EXPECT_NEAR(a->width, 10.0, 1e-9);     // turned by 90 degrees
  EXPECT_NEAR(part->width, 20.0, 1e-9);  // the source is left as it was
}

TEST(SnapshotFactory, ThePartsOwnExample) {
  const ShapeRef A = rect(10, 0, 0, 10, 20), B = rect(11, 0, 0, 30, 10), C = rect(12, 0, 0, 5, 5);
  // The genome refers to parts by their index in this list, not by shape id: A is 0, B is 1 and C
  // is 2.
  const LiveSnapshotViewFactory f(rect(0, 0, 0, 1000, 1000), {A, B, C}, 4);
  const json snap = json::parse(R"({"revision": 7, "generation": null, "sheets": [
      {"sheet_number": 1, "used_width": 100, "used_height": 50, "error_count": 2, "shared_edge_count": 4,
       "placements": [{"shape_id": 11, "dx": 5, "dy": "6.5", "rotation": 90, "common_line": 1,
                       "shared_edge_count": 2, "shared_edge_length_mm": 12.5,
                       "container_shape_id": 0, "container_hole_source": 0}]},
      {"sheet_number": "2", "used_width": 20, "used_height": 10,
       "placements": [{"shape_id": 10, "dx": 0, "dy": 0, "rotation": 450}]}]})");
  const auto ev = f.build_evaluation(snap);
  // The order lists placed parts sheet by sheet and then the unplaced ones: B, A, C. The rotations
  // stand by part index, with the revision 7 appended as a last entry.
  EXPECT_EQ(ev->genome.order, (std::vector<long long>{1, 0, 2}));
  EXPECT_EQ(ev->genome.rotations, (std::vector<long long>{1, 1, 0, 7}));  // A's 450 is slot 1 too
  EXPECT_EQ(ev->revision, 7);
  // A null generation reads as 0.
  EXPECT_EQ(ev->generation, 0);
  const auto& r = *ev->multi_sheet_result;
  ASSERT_EQ(r.sheet_count(), 2);
  // Sheets form a chain: what remains after one is the source of the next. Sheet 1 starts with A,
  // B, C and places B; sheet 2 starts with A, C and places A; C is left and becomes the unplaced
  // list.
  EXPECT_EQ(r.sheets[0].source_parts, (ShapeList{A, B, C}));
  EXPECT_EQ(r.sheets[0].remaining_shapes, (ShapeList{A, C}));
  EXPECT_EQ(r.sheets[1].source_parts, (ShapeList{A, C}));
  EXPECT_EQ(r.sheets[1].remaining_shapes, (ShapeList{C}));
  EXPECT_EQ(r.unplaced, (ShapeList{C}));
  EXPECT_EQ(r.sheets[1].sheet_number, 2);
  EXPECT_EQ(r.stop_reason, "server_snapshot");
  const auto& p = r.sheets[0].evaluation->placements[0];
  EXPECT_EQ(p.dy, 6.5);
  EXPECT_TRUE(p.inside_hole());
  EXPECT_TRUE(p.common_line);
  EXPECT_EQ(r.sheets[0].placed_shapes, (ShapeList{B}));  // unturned
  // The placement holds the turned copy: B is 30 wide and 10 high, so at 90 degrees its width is
  // 10.
  EXPECT_NEAR(p.shape->width, 10.0, 1e-9);
  EXPECT_EQ(r.sheets[0].error_count(), 2);
  EXPECT_EQ((*r.sheets[0].evaluation).errors[1], "server snapshot geometry error");
  EXPECT_EQ(r.sheets[0].shared_edge_count(), 2);  // the sheet's own key is ignored
  EXPECT_EQ(r.sheets[0].shared_edge_length(), 12.5);
  // The used area is that of the placed part, 30 * 10, and not the used width times height, which
  // would be 5000.
  EXPECT_EQ(r.sheets[0].evaluation->used_area, 300.0);
  // The placement keeps the angle as sent; the reduction to a slot applies to the genome alone.
  EXPECT_EQ(r.sheets[1].evaluation->placements[0].rotation, 450.0);
  // The figure splits into 2 sheets at 10^12, 1 unplaced part at 10^9, and the used rectangles 100
  // * 50 + 20 * 10 = 5200. Lower is therefore better, with the sheet count weighing most. A
  // fitness passed by the caller replaces it.
  EXPECT_EQ(ev->fitness, 2'001'000'005'200.0);
  EXPECT_EQ(f.build_evaluation(snap, 7.0)->fitness, 7.0);

  // No sheets: every part unplaced, in index order, with the revision last.
  const auto empty = f.build_evaluation(json::parse(R"({"revision": 3, "sheets": []})"));
  EXPECT_EQ(empty->genome.order, (std::vector<long long>{0, 1, 2}));
  EXPECT_EQ(empty->genome.rotations, (std::vector<long long>{0, 0, 0, 3}));
  // Three unplaced parts at 10^9 and no sheets.
  EXPECT_EQ(empty->fitness, 3'000'000'000.0);
  EXPECT_EQ(empty->unplaced_count(), 3);

  // One part named twice on one sheet: listed, drawn and counted twice; the second slot stays.
  const auto twice = f.build_evaluation(json::parse(R"({"revision": 1, "sheets": [{"sheet_number": 1, "placements": [
      {"shape_id": 12, "dx": 0, "dy": 0, "rotation": 90}, {"shape_id": 12, "dx": 9, "dy": 0, "rotation": 180}]}]})"));
  // The order may be longer than the part list: C appears twice, so there are four entries for
  // three parts. The rotations still have one entry per part plus the revision; C's slot 1 from
  // the first placement is overwritten by slot 2.
  EXPECT_EQ(twice->genome.order, (std::vector<long long>{2, 2, 0, 1}));
  EXPECT_EQ(twice->genome.rotations, (std::vector<long long>{0, 0, 2, 1}));
  EXPECT_EQ(twice->multi_sheet_result->sheets[0].placed_count(), 2);
}

TEST(SnapshotFactory, FaultsInReadingOrder) {
  const ShapeRef A = rect(10, 0, 0, 10, 20);
  const LiveSnapshotViewFactory f(rect(0, 0, 0, 1000, 1000), {A}, 4);
  struct Case {
    const char* sheets;
    const char* expect;
  };
  // The text before the colon names the kind of exception, so a case fixes the type as well as the
  // message. For value and type errors the type alone is compared.
  const Case cases[] = {
      // The unknown id on the last sheet is found before the first sheet's missing number.
      {R"([{"placements": [{"shape_id": 10, "dx": 0, "dy": 0}]},
           {"sheet_number": 2, "placements": [{"shape_id": 99, "dx": 0, "dy": 0}]}])",
       "protocol:Snapshot references unknown shape_id 99."},
      {R"([{"placements": [{"shape_id": 10, "dx": 0, "dy": 0}]}])", "key:'sheet_number'"},
      {R"([{"sheet_number": 1, "placements": [{"dx": 0, "dy": 0}]}])", "key:'shape_id'"},
      {R"([{"sheet_number": 1, "placements": [{"shape_id": 10, "dy": 0}]}])", "key:'dx'"},
      {R"([{"sheet_number": 1, "placements": [{"shape_id": 10, "dx": 0, "dy": 0, "rotation": "inf"}]}])", "value"},
      {R"([{"sheet_number": 1, "placements": [{"shape_id": "ten", "dx": 0, "dy": 0}]}])", "value"},
      {R"([{"sheet_number": 1, "error_count": "many"}])", "value"},
      {R"([7])", "type"},
      {R"([{"sheet_number": 1, "placements": [null]}])", "type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheets);
    // The snapshot goes straight to the factory without the loader, so these faults are ones the
    // builder itself has to find.
    const json snap = {{"revision", 1}, {"sheets", json::parse(c.sheets)}};
    std::string got;
    try {
      f.build_evaluation(snap);
      got = "built";
    } catch (const WorkerProtocolError& e) {
      got = std::string("protocol:") + e.what();
    } catch (const SnapshotKeyError& e) {
      got = std::string("key:") + e.what();
    } catch (const SnapshotValueError&) {
      got = "value";
    } catch (const SnapshotTypeError&) {
      got = "type";
    }
    EXPECT_EQ(got, c.expect);
  }
  // A null or missing placements list is a sheet without placements; -1 errors are none.
  const auto ev = f.build_evaluation(json::parse(
      R"({"revision": 1, "sheets": [{"sheet_number": 4, "placements": null, "error_count": -1}, {"sheet_number": 5}]})"));
  // Sheets without placements still count as sheets.
  EXPECT_EQ(ev->sheet_count(), 2);
  EXPECT_EQ(ev->error_count(), 0);
  EXPECT_EQ(ev->multi_sheet_result->sheets[0].sheet_number, 4);
}

TEST(SnapshotFactory, TwoBuildsOnTwoThreadsShareOneCache) {
  ShapeList parts;
  // The widths run from 11 to 50, and the placements below give each part one angle, a multiple of
  // 45 degrees.
  for (long long id = 1; id <= 40; ++id) parts.push_back(rect(id, 0, 0, 10 + id, 5));
  const LiveSnapshotViewFactory f(rect(0, 0, 0, 1000, 1000), parts, 8);
  json placements = json::array();
  for (long long id = 1; id <= 40; ++id)
    placements.push_back({{"shape_id", id}, {"dx", id}, {"dy", 0}, {"rotation", (id % 8) * 45}});
  // The extra braces around the sheet make a JSON array holding one object.
  const json snap = {{"revision", 2}, {"sheets", {{{"sheet_number", 1}, {"placements", placements}}}}};
  std::shared_ptr<LiveGenomeEvaluation> a, b;
  // Each thread writes its own pointer, and both are read after the joins, so the factory's cache
  // is what the two builds share.
  std::thread t1([&] { a = f.build_evaluation(snap); });
  std::thread t2([&] { b = f.build_evaluation(snap); });
  t1.join();
  t2.join();
  EXPECT_EQ(a->genome, b->genome);
  // Forty parts with one angle each make 40 entries, even when both threads ask for the same copy;
  // the parts at 0 degrees are cached too.
  EXPECT_EQ(f._cache_size(), 40u);
  const auto c = f.build_evaluation(snap);
  for (size_t i = 0; i < 40; ++i)  // later builds take the copies that stayed
    EXPECT_EQ(c->multi_sheet_result->sheets[0].evaluation->placements[i].shape,
              f._rotated(parts[i], static_cast<double>((i + 1) % 8) * 45));
}

// ---------------------------------------------------------------- job route

TEST(JobRoute, RoutesAndCaptions) {
  struct Case {
    const char* status;
    const char* caption;
  };
  // Underscores become spaces in the family and the worker kind but not in the size tier. An empty
  // size_tier gives way to public_class, while one of spaces is taken, trimmed to nothing and
  // shown as "server". A number 0 counts as missing and 7 becomes text. A route field at the top
  // level wins outright: with "w" there, nothing is mixed in from the classification. A nested
  // entry that is not an object is passed over, and a route inside the classification is not
  // searched for.
  const Case cases[] = {
      {"null", "Job: server controlled | classification pending"},
      {"{}", "Job: server controlled | classification pending"},
      {"[1, 2]", "Job: server controlled | classification pending"},
      {R"({"workload_family": "a_b"})", "Job: a b | server | server worker (server)"},
      {R"({"workload_family": "a_b", "size_tier": "c_d", "recommended_worker_kind": "e_f"})",
       "Job: a b | c_d | e f (server)"},
      {R"({"size_tier": "", "public_class": "p", "worker_kind": 0})",
       "Job: server controlled | p | server worker (server)"},
      {R"({"size_tier": "  ", "public_class": "p", "workload_family": "f"})",
       "Job: f | server | server worker (server)"},
      {R"({"worker_kind": "w", "classification": {"workload_family": "x", "size_tier": "y", "worker_kind": "z"}})",
       "Job: server controlled | server | w (server)"},
      {R"({"classification": "text", "route": {"workload_family": "f"}})", "Job: f | server | server worker (server)"},
      {R"({"classification": {"route": {"workload_family": "deep"}}})",
       "Job: server controlled | classification pending"},
      {R"({"workload_family": 7})", "Job: 7 | server | server worker (server)"},
      {R"({"workload_family": 0})", "Job: server controlled | classification pending"},
      {R"({"preflight": {"recommended_worker_kind": " big_box "}})",
       "Job: server controlled | server | big box (server)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JobRouteContext::create(json::parse(c.status))->route_text(), c.caption) << c.status;
  }
}

TEST(JobRoute, AnUpdateWithoutARouteKeepsTheKnownOne) {
  auto ctx = JobRouteContext::create();
  EXPECT_FALSE(ctx->route().has_value());
  ctx->update_from_job(json::parse(R"({"scheduler": {"workload_family": "sheet_metal", "size_tier": "xl"}})"));
  // The route keeps the raw text with its underscore; the spaces appear when the caption is made.
  // A missing worker kind is stored as empty.
  EXPECT_EQ(ctx->route(), (JobRoute{"sheet_metal", "xl", ""}));
  ctx->update_from_job(json::parse(R"({"status": "RUNNING"})"));
  // A plain string converts to a JSON string here; the update ignores it without throwing, and the
  // earlier route survives.
  ctx->update_from_job("not a mapping");
  EXPECT_EQ(ctx->route_text(), "Job: sheet metal | xl | server worker (server)");
  json meta = ctx->performance_metadata();
  // Adding a key to the caller's copy must not show up in what the context returns next.
  meta["changed"] = 1;
  EXPECT_TRUE(ctx->performance_metadata().empty());
  // Addresses are compared, so active() has to return this same context and not an equal one.
  EXPECT_EQ(&ctx->active(), ctx.get());
}
