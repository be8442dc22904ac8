// The queue list widget on its own under the virtual display: positions and ranges, selection events,
// thumbnail tiles, the drain and the edited-raster thumbnail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "client/queue/queue_image_decode.hpp"
#include "client/queue/thumbnail_queue.hpp"
#include "tk/app.hpp"
#include "tk/theme.hpp"
#include "tk/widget.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using movra::tk::App;

namespace {

// Built on first use and never deleted, so the interpreter outlives each test. Images, bindings
// and timers therefore live in one place shared by the whole program, and a test that counts them
// has to allow for that.
App& app() {
  static App* a = [] {
    auto* made = new App();
    made->call({"wm", "geometry", ".", "400x600+0+0"});
    movra::tk::apply_dark_theme(*made);
    made->update();
    return made;
  }();
  return *a;
}

// One folder for the program, with a space in its name; removed when the program ends.
fs::path temp_dir() {
  // Files written by one test stay for later ones, so each test picks names that do not clash
  // unless it means to reuse a file.
  static movra::test::TempDir d("movra queue list");
  return d.path();
}

// A fresh list for each test; no decoder threads unless asked, the drain driven by the test.
std::unique_ptr<ThumbnailQueue> make_list(int decoders = 0, bool auto_drain = false) {
  ThumbnailQueue::Options o;
  o.decoder_threads = decoders;
  o.auto_drain = auto_drain;
  auto q = std::make_unique<ThumbnailQueue>(app(), ".", o);
  // The list has to be packed and laid out before a test asks for pixel positions or rows in view;
  // the update gives it its share of the fixed window size.
  movra::tk::Widget(app(), q->path()).pack({{"-fill", "both"}, {"-expand", 1}});
  app().update();
  return q;
}

// The returned ids are in row order: ids[i] is row i, with text "row<i>". The paths name files
// that are not expected to exist, so tiles for these rows come from results the test puts in by
// hand.
std::vector<std::string> fill(ThumbnailQueue& q, int n, bool with_paths = false) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i)
    ids.push_back(
        q.insert(std::string("end"), "row" + std::to_string(i),
                 with_paths ? std::optional<std::string>("/nowhere/p" + std::to_string(i) + ".png") : std::nullopt));
  return ids;
}

// The explicit std::string and long long choose which kind of QueuePos is built: S for text such
// as "end", "active" or "1.9", N for a row number, which may be out of range.
QueuePos S(const char* s) { return QueuePos(std::string(s)); }
QueuePos N(long long v) { return QueuePos(v); }

// The colour is blue-green-red, as cv::imwrite expects, so {0, 0, 255} writes a red picture.
// cv::Mat takes rows first, hence h before w.
std::string write_png(const std::string& name, int w, int h, cv::Scalar bgr) {
  std::string p = (temp_dir() / name).string();
  cv::imwrite(p, cv::Mat(h, w, CV_8UC3, bgr));
  return p;
}

}  // namespace

// With no rows, "end", "active" and every height asked here give 0, and deleting, selecting,
// activating or scrolling to an absent row does nothing. An insert beyond the end still adds the
// row.
TEST(QueueList, EmptyListPositions) {
  auto q = make_list();
  EXPECT_EQ(q->size(), 0);
  EXPECT_TRUE(q->curselection().empty());
  EXPECT_EQ(q->index(S("end")), 0);
  EXPECT_EQ(q->index(S("active")), 0);
  EXPECT_EQ(q->nearest(0), 0);
  EXPECT_EQ(q->nearest(500), 0);
  EXPECT_TRUE(q->path_sequence().empty());
  q->delete_(N(0));
  q->selection_set(N(0), S("end"));
  q->selection_clear(N(0));
  q->activate(N(3));
  q->see(N(3));
  EXPECT_EQ(q->size(), 0);
  q->insert(N(7), "only");
  EXPECT_EQ(q->size(), 1);
}

// Each case runs one action on a new list. The rows pin these rules: selecting, deleting and
// activating clamp to the existing rows, while an insert clamps to 0..size, so 8 on three rows
// appends. A reversed range keeps only its first end: 5..2 touches row 5 alone. Text is cut to a
// whole number, "1.9" giving 1, and text that is no number gives 0. Selecting a range puts the
// focus on its last row.
TEST(QueueList, PositionAndRangeTable) {
  struct Case {
    const char* what;
    int rows;
    std::function<void(ThumbnailQueue&)> act;
    std::vector<int> selected;
    std::vector<std::string> texts;  // empty: not checked
    long long active = -1;           // -1: not checked
  };
  std::vector<Case> cases = {
      {"select 0..end", 4, [](ThumbnailQueue& q) { q.selection_set(N(0), S("end")); }, {0, 1, 2, 3}, {}, 3},
      {"select 5..2 on 10", 10, [](ThumbnailQueue& q) { q.selection_set(N(5), N(2)); }, {5}, {}, 5},
      {"select -3", 3, [](ThumbnailQueue& q) { q.selection_set(N(-3)); }, {0}, {}, 0},
      {"select 99", 3, [](ThumbnailQueue& q) { q.selection_set(N(99)); }, {2}, {}, 2},
      {"select text 1.9", 3, [](ThumbnailQueue& q) { q.selection_set(S("1.9")); }, {1}, {}, 1},
      {"select text abc", 3, [](ThumbnailQueue& q) { q.selection_set(S("abc")); }, {0}, {}, 0},
      {"delete 5..2 on 10",
       10,
       [](ThumbnailQueue& q) { q.delete_(N(5), N(2)); },
       {},
       {"row0", "row1", "row2", "row3", "row4", "row6", "row7", "row8", "row9"}},
      {"delete -3", 3, [](ThumbnailQueue& q) { q.delete_(N(-3)); }, {}, {"row1", "row2"}},
      {"delete 99", 3, [](ThumbnailQueue& q) { q.delete_(N(99)); }, {}, {"row0", "row1"}},
      {"delete 0..end", 3, [](ThumbnailQueue& q) { q.delete_(N(0), S("end")); }, {}, {}},
      {"insert n+5", 3, [](ThumbnailQueue& q) { q.insert(N(8), "new"); }, {}, {"row0", "row1", "row2", "new"}},
      {"insert -1", 3, [](ThumbnailQueue& q) { q.insert(N(-1), "new"); }, {}, {"new", "row0", "row1", "row2"}},
      {"insert active without focus",
       2,
       [](ThumbnailQueue& q) { q.insert(S("active"), "new"); },
       {},
       {"new", "row0", "row1"}},
      {"insert 2 of 5",
       5,
       [](ThumbnailQueue& q) { q.insert(N(2), "new"); },
       {},
       {"row0", "row1", "new", "row2", "row3", "row4"}},
      {"activate 99", 3, [](ThumbnailQueue& q) { q.activate(N(99)); }, {}, {}, 2},
      {"clear keeps focus",
       3,
       [](ThumbnailQueue& q) {
         // Selecting 0..2 leaves the focus on row 2, and clearing row 1 must not move it.
         q.selection_set(N(0), N(2));
         q.selection_clear(N(1));
       },
       {0, 2},
       {},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = make_list();
    fill(*q, c.rows);
    c.act(*q);
    EXPECT_EQ(q->curselection(), c.selected);
    // This case expects no rows at all, but an empty list of texts otherwise means "not checked",
    // so it is picked out by its label. Changing the label in the table without changing it here
    // would silently drop the check.
    if (!c.texts.empty() || std::string(c.what) == "delete 0..end") {
      std::vector<std::string> texts;
      // The children come back in display order, so comparing texts checks both which rows remain
      // and where an insert landed.
      for (const auto& id : q->_children()) texts.push_back(q->row_text(id));
      EXPECT_EQ(texts, c.texts);
    }
    if (c.active >= 0) {
      EXPECT_EQ(q->index(S("active")), c.active);
    }
  }
}

// index() only translates a position: 99 and -4 come back as they are, although selection_set
// would clamp them to 2 and 0. Callers that need an existing row must do their own clamping.
TEST(QueueList, IndexIsNotClampedAndSelectionIsInRowOrder) {
  auto q = make_list();
  fill(*q, 3);
  EXPECT_EQ(q->index(N(99)), 99);
  EXPECT_EQ(q->index(N(-4)), -4);
  EXPECT_EQ(q->index(S("end")), 2);
  EXPECT_EQ(q->index(S("abc")), 0);
  EXPECT_EQ(q->index(S(" 2 ")), 2);
  // Row 2 is selected first and row 0 added to it; the answer is still 0, 2, in row order rather
  // than order of selection.
  q->selection_set(N(2));
  q->selection_set(N(0));
  EXPECT_EQ(q->curselection(), (std::vector<int>{0, 2}));
  q->delete_(N(0));  // the focus row went: "active" is 0 again
  EXPECT_EQ(q->index(S("active")), 0);
}

// A height above the first row gives the first row and one far below the last gives the last, so
// on a list with rows the answer is an existing row.
TEST(QueueList, NearestByRowHeight) {
  auto q = make_list();
  fill(*q, 3);
  app().update();
  EXPECT_EQ(q->nearest(5), 0);
  EXPECT_EQ(q->nearest(THUMB_ROW_HEIGHT + 5), 1);
  EXPECT_EQ(q->nearest(-20), 0);
  EXPECT_EQ(q->nearest(4000), 2);
}

TEST(QueueList, SelectionSetQueuesOneTreeviewSelectAfterTheCall) {
  auto q = make_list();
  fill(*q, 3);
  // Anything left over from filling the list is handled before the binding exists, so the count
  // starts from a clean zero.
  app().update();
  int events = 0;
  app().bind(q->path(), "<<TreeviewSelect>>", [&](const movra::tk::Event&) {
    ++events;
    return movra::tk::Flow::Continue;
  });
  q->selection_set(N(1));
  EXPECT_EQ(events, 0);  // delivered from the event loop, not during the call
  app().update();
  EXPECT_EQ(events, 1);
  // Clearing a selected row is a selection change as well and brings one more event, while
  // activate, see and insert below bring none.
  q->selection_clear(N(1));
  app().update();
  EXPECT_EQ(events, 2);
  q->activate(N(2));
  q->see(N(2));
  q->insert(S("end"), "x");
  app().update();
  EXPECT_EQ(events, 2);
}

TEST(QueueList, RowsWithAndWithoutPaths) {
  auto q = make_list();
  std::string a = q->insert(S("end"), "a", std::string("/nowhere/a.png"));
  std::string b = q->insert(S("end"), "b");
  EXPECT_EQ(q->row_image(a), q->placeholder_name());
  EXPECT_EQ(q->row_image(b), "");
  auto seq = q->path_sequence();
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0], std::optional<std::string>("/nowhere/a.png"));
  EXPECT_EQ(seq[1], std::nullopt);
  // With no decoder threads nothing takes work away, so the request is still there to be counted.
  EXPECT_EQ(q->work_queue().size(), 1u);  // only the row with a path is decoded
  // Deleting the rows must also let go of what was kept for them, or the photo references and the
  // path map would grow as rows come and go.
  q->delete_(N(0), S("end"));
  EXPECT_EQ(q->ref_count(), 0u);
  EXPECT_EQ(q->path_map_size(), 0u);
}

// A row waiting for its tile shows the placeholder without an image of its own: Tk keeps each item's own image
// in a list held by that image and walks it to take one row's out, so a placeholder on every row made each
// tile cost every row.
TEST(QueueList, RowsWaitingForTheirTilesHoldNoImageOfTheirOwn) {
  auto q = make_list();
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(q->insert(S("end"), "r", "/nowhere/r" + std::to_string(i) + ".png"));
  int own = 0, placeholders = 0;
  for (const auto& id : ids) {
    // Asks Tk for the item's own -image option, which must be empty, whereas row_image() answers
    // with the placeholder's name for the same row.
    own += !app().call({q->path(), "item", id, "-image"}).empty();
    placeholders += q->row_image(id) == q->placeholder_name();
  }
  EXPECT_EQ(own, 0);
  EXPECT_EQ(placeholders, 200);
  // An 8 x 8 picture is not enlarged; centred in the 40 x 40 tile it covers pixels 16 to 23, so
  // the probe at 20, 20 falls inside it.
  cv::Mat red(8, 8, CV_8UC3, cv::Scalar(255, 0, 0));
  q->update_thumbnail_from_pil("/nowhere/r7.png", red);
  EXPECT_NE(q->row_image(ids[7]), q->placeholder_name());
  EXPECT_EQ(app().call({q->row_image(ids[7]), "get", 20, 20}), "255 0 0");
  EXPECT_EQ(q->row_image(ids[8]), q->placeholder_name());
}

// A tile is 40 x 40 in blue-green-red-alpha order, and pictures are shrunk to fit 38 x 38 but
// never enlarged. A 10 x 10 picture starts at (40 - 10) / 2 = 15 and ends at 24, so the probes sit
// on both sides of its edges.
TEST(QueueList, TilesOfSmallAndWidePictures) {
  const cv::Vec4b tile(38, 38, 38, 255);
  auto small = ThumbnailQueue::_prepare_thumbnail(write_png("ten.png", 10, 10, {0, 0, 255}));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->size(), cv::Size(40, 40));
  EXPECT_EQ(small->at<cv::Vec4b>(14, 14), tile);
  EXPECT_EQ(small->at<cv::Vec4b>(15, 15), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(small->at<cv::Vec4b>(24, 24), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(small->at<cv::Vec4b>(25, 25), tile);

  auto wide = ThumbnailQueue::_prepare_thumbnail(write_png("wide.png", 380, 190, {255, 0, 0}));
  ASSERT_TRUE(wide);
  // 38 x 19 at (1, 10)
  EXPECT_EQ(wide->at<cv::Vec4b>(10, 0), tile);
  // at() takes the row first, then the column. 380 x 190 shrinks by ten to 38 x 19, covering
  // columns 1 to 38 and rows 10 to 28; the probes check two opposite corners and the pixels just
  // outside.
  EXPECT_EQ(wide->at<cv::Vec4b>(10, 1), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(wide->at<cv::Vec4b>(28, 38), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(wide->at<cv::Vec4b>(29, 38), tile);
  EXPECT_EQ(wide->at<cv::Vec4b>(9, 20), tile);
  EXPECT_EQ(wide->at<cv::Vec4b>(28, 39), tile);

  // Transparent parts show the tile colour.
  cv::Mat clear(20, 20, CV_8UC4, cv::Scalar(0, 255, 0, 0));
  // The green has alpha 0, so blending must leave nothing of it. The 20 x 20 picture covers 10 to
  // 29, which puts the probe inside the picture and not on the border.
  std::string cp = (temp_dir() / "clear.png").string();
  cv::imwrite(cp, clear);
  auto t = ThumbnailQueue::_prepare_thumbnail(cp);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at<cv::Vec4b>(20, 20), tile);
}

TEST(QueueList, BrokenHugeAndVectorFilesKeepThePlaceholder) {
  std::ofstream(temp_dir() / "broken.png") << "\x89PNG\r\n\x1a\n garbage";
  EXPECT_FALSE(ThumbnailQueue::_prepare_thumbnail((temp_dir() / "broken.png").string()));
  EXPECT_FALSE(ThumbnailQueue::_prepare_thumbnail((temp_dir() / "missing.png").string()));
  // A header that claims 60000 x 60000 pixels is refused before any decode.
  std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xea\x60\0\0\xea\x60\x08\x02\0\0\0", 29);
  huge += std::string(4, '\0');  // CRC
  std::ofstream(temp_dir() / "huge.png", std::ios::binary) << huge;
  // The header itself reads well, which shows that the refusal below comes from the pixel count
  // and not from an unreadable file.
  auto h = read_image_header_file((temp_dir() / "huge.png").string());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 60000);
  std::string why;
  EXPECT_TRUE(
      decode_image_file_capped((temp_dir() / "huge.png").string(), movra::common::PixelLayout::bgr, &why).empty());
  EXPECT_NE(why.find("too large"), std::string::npos);
  EXPECT_FALSE(ThumbnailQueue::_prepare_thumbnail((temp_dir() / "huge.png").string()));
  // An SVG shows its preview side file, and without one keeps the placeholder.
  std::ofstream(temp_dir() / "shape.svg") << "<svg/>";
  // Asked before the side file exists, so the order matters: the preview is written only after
  // this check.
  EXPECT_FALSE(ThumbnailQueue::_prepare_thumbnail((temp_dir() / "shape.svg").string()));
  // The preview's name is the picture's name with its extension replaced by
  // ".movra_lb_preview.png". At 20 x 10 it covers columns 10 to 29 and rows 15 to 24, so the black
  // probe at 20, 20 lies on it.
  write_png("shape.movra_lb_preview.png", 20, 10, {0, 0, 0});
  auto svg = ThumbnailQueue::_prepare_thumbnail((temp_dir() / "shape.svg").string());
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->at<cv::Vec4b>(20, 20), cv::Vec4b(0, 0, 0, 255));
}

// Peak virtual size of this process, in kB, from /proc.
long long vm_peak_kb() {
  // "VmPeak:" is seven characters long, hence substr(7); stoll skips the blanks before the number
  // and stops at the unit. Without such a line the result is 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmPeak:", 0) == 0) return std::stoll(line.substr(7));
  return 0;
}

TEST(QueueList, APngWhoseChunkClaimsMoreThanTheFileIsRefusedBeforeDecoding) {
  // 57 bytes: a 4 x 3 header passes the pixel cap, then a text chunk that claims 1.7 GB.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x04\0\0\0\x03\x08\x02\0\0\0", 29);
  // Stands in the place of the header's checksum. The lengths given for the strings here are
  // needed because the bytes contain zeros, at which a plain C string would end.
  png += std::string(4, '\0');
  png += std::string("\x65\x00\x00\x00tEXtComment", 15);
  // 29 + 4 + 15 = 48 bytes so far, so nine filler bytes bring the file to 57, far less than its
  // chunk claims.
  png += std::string(57 - png.size(), 'x');
  ASSERT_EQ(png.size(), 57u);
  std::ofstream(temp_dir() / "hostile.png", std::ios::binary) << png;
  // The peak can only rise, so the later difference is the growth caused in between. An attempt to
  // reserve the claimed 1.7 GB would go far past the 64 MB limit, even if the memory was never
  // touched.
  const long long before = vm_peak_kb();
  std::string why;
  EXPECT_TRUE(
      decode_image_file_capped((temp_dir() / "hostile.png").string(), movra::common::PixelLayout::bgr, &why).empty());
  EXPECT_NE(why.find("more than the file holds"), std::string::npos) << why;
  // The same bytes are refused from memory too, so both ways into the decoder are held to the
  // check.
  EXPECT_TRUE(decode_image_bytes_capped(png, movra::common::PixelLayout::as_stored, &why).empty());
  EXPECT_LT(vm_peak_kb() - before, 64 * 1024);
  EXPECT_FALSE(ThumbnailQueue::_prepare_thumbnail((temp_dir() / "hostile.png").string()));
}

TEST(QueueList, DrainAppliesTwelvePerRun) {
  // No decoder threads and no timed drain: the results put in below are the only ones, and they
  // are applied only when the test calls drain_once().
  auto q = make_list();
  auto ids = fill(*q, 100, true);
  cv::Mat tile = ThumbnailQueue::_compose_thumbnail_canvas(cv::Mat(5, 5, CV_8UC3, cv::Scalar(0, 200, 0)));
  for (int i = 0; i < 100; ++i)
    q->result_queue().put(ThumbResult{ids[i], "/nowhere/p" + std::to_string(i) + ".png", tile});
  auto shown = [&] {
    int n = 0;
    for (const auto& id : ids) n += q->row_image(id) != q->placeholder_name();
    return n;
  };
  EXPECT_EQ(q->drain_once(), 12);
  EXPECT_EQ(shown(), 12);
  EXPECT_EQ(q->drain_once(), 12);
  EXPECT_EQ(shown(), 24);
  // Starts at 2 for the two runs above. The 76 results left take six runs of 12 and one of 4,
  // which makes nine; the final call that returns 0 ends the loop uncounted.
  int runs = 2;
  while (q->drain_once() > 0) ++runs;
  EXPECT_EQ(runs, 9);  // 8 runs of 12 and one of 4
  EXPECT_EQ(shown(), 100);
}

// A result is applied only if its row still exists, still has the same path and the decode gave a
// tile. The path alone is not enough: the new row has the path of the removed one, yet the old id
// must not reach it.
TEST(QueueList, ResultsForRemovedRowsAreDropped) {
  auto q = make_list();
  std::string gone = q->insert(S("end"), "gone", std::string("/nowhere/same.png"));
  q->delete_(N(0));
  std::string fresh = q->insert(S("end"), "fresh", std::string("/nowhere/same.png"));
  cv::Mat tile = ThumbnailQueue::_compose_thumbnail_canvas(cv::Mat(5, 5, CV_8UC3, cv::Scalar(1, 2, 3)));
  q->result_queue().put(ThumbResult{gone, "/nowhere/same.png", tile});
  q->result_queue().put(ThumbResult{fresh, "/nowhere/other.png", tile});         // path changed: dropped too
  q->result_queue().put(ThumbResult{fresh, "/nowhere/same.png", std::nullopt});  // failed decode
  // The return value counts tiles applied, not results taken: three were waiting and none was fit
  // to show.
  EXPECT_EQ(q->drain_once(), 0);
  EXPECT_EQ(q->row_image(fresh), q->placeholder_name());
}

TEST(QueueList, DecoderThreadsAndTimedDrainFillRealRows) {
  auto q = make_list(2, true);
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i)
    ids.push_back(q->insert(S("end"), "r", write_png("real" + std::to_string(i) + ".png", 60 + i, 30, {9, 9, 9})));
  // Whether an earlier test has written this file or it is missing, the decode fails and the row
  // must keep its placeholder.
  std::string broken = q->insert(S("end"), "b", (temp_dir() / "broken.png").string());
  // An upper limit only, since the loop stops as soon as the rows are filled. The wait has to run
  // the event loop, because the timed drain is served from it on this thread.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all = [&] {
    for (const auto& id : ids)
      if (q->row_image(id) == q->placeholder_name()) return false;
    return true;
  };
  while (!all() && std::chrono::steady_clock::now() < end) app().process_events_for(20);
  EXPECT_TRUE(all());
  EXPECT_EQ(q->row_image(broken), q->placeholder_name());
}

// An idle list sets no timer: the drain runs only while decodes are outstanding, then lets the thread sleep.
TEST(QueueList, TheDrainRunsOnlyWhileDecodesAreOutstanding) {
  auto q = make_list(2, true);
  // "after info" without an id lists the pending timers of the whole interpreter, so a timer left
  // by another widget would show up here as well.
  auto idle = [&] { return app().call({"after", "info"}).empty(); };
  app().process_events_for(60);
  EXPECT_TRUE(idle()) << app().call({"after", "info"});
  EXPECT_FALSE(q->drain_armed());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(q->insert(S("end"), "r", write_png("idle" + std::to_string(i) + ".png", 40 + i, 20, {9, 9, 9})));
  // A decode that fails must still report back, or the list would count it as outstanding and keep
  // its timer for good.
  const std::string broken = q->insert(S("end"), "b", (temp_dir() / "missing.png").string());
  // Armed by the insert itself, before the event loop has run again.
  EXPECT_TRUE(q->drain_armed());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto shown = [&] {
    for (const auto& id : ids)
      if (q->row_image(id) == q->placeholder_name()) return false;
    return true;
  };
  while (!(shown() && !q->drain_armed()) && std::chrono::steady_clock::now() < end) app().process_events_for(20);
  EXPECT_TRUE(shown());
  EXPECT_FALSE(q->drain_armed()) << "a failed decode answers too";
  EXPECT_EQ(q->row_image(broken), q->placeholder_name());
  // Gives a timer that wrongly set itself again time to appear before the last look.
  app().process_events_for(60);
  EXPECT_TRUE(idle()) << app().call({"after", "info"});
}

TEST(QueueList, EditedRasterThumbnailForEveryRowOfThePath) {
  auto q = make_list();
  std::string a = q->insert(S("end"), "a", std::string("/x/p.png"));
  std::string b = q->insert(S("end"), "b", std::string("/x/p.png"));
  std::string c = q->insert(S("end"), "c", std::string("/x/other.png"));
  // No row has this path, so no photo is made or kept for it.
  q->update_thumbnail_from_pil("/x/none.png", cv::Mat(10, 10, CV_8UC3, cv::Scalar(255, 0, 0)));
  EXPECT_FALSE(q->has_ref(std::string("working\x1f") + "/x/none.png"));
  q->update_thumbnail_from_pil("/x/p.png", cv::Mat(10, 10, CV_8UC3, cv::Scalar(255, 0, 0)));  // RGB red
  EXPECT_NE(q->row_image(a), q->placeholder_name());
  // Rows with the same path share the one photo of the edited raster, unlike decoded tiles, where
  // each row has its own.
  EXPECT_EQ(q->row_image(a), q->row_image(b));
  EXPECT_EQ(q->row_image(c), q->placeholder_name());
  EXPECT_TRUE(q->has_ref(std::string("working\x1f") + "/x/p.png"));
  // The edited raster is red-green-blue: the photo shows red in its middle.
  EXPECT_EQ(app().call({q->row_image(a), "get", 20, 20}), "255 0 0");
  q->delete_(N(0), S("end"));
  // The edited raster's photo outlives its rows, whereas the references of ordinary rows go with
  // them.
  EXPECT_TRUE(q->has_ref(std::string("working\x1f") + "/x/p.png"));
}

// Thousands of rows: only the rows near the view hold a Tk photo of their own (each costs some 20 kB), and every
// row in view shows its tile, from top to bottom and back, the edited raster of a row included.
TEST(QueueList, ScrollingThousandsOfRowsKeepsFewPhotosAndShowsEveryRowInView) {
  // Counts every image in the interpreter, those of other tests included, so only the difference
  // from the count taken before the list was made means anything.
  const auto photos = [] { return app().call_list({"image", "names"}).size(); };
  const std::size_t before = photos();
  auto q = make_list(2, true);
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i)
    files.push_back(write_png("scroll" + std::to_string(i) + ".png", 30 + i, 20, {double(i * 5), 100, 200}));
  std::vector<std::string> ids;
  // Row i shows file i % 40, so many rows share a file: rows 0, 40, 80 and so on all take the
  // edited raster of the first one.
  for (int i = 0; i < 3000; ++i) ids.push_back(q->insert(S("end"), "r" + std::to_string(i), files[i % 40]));
  q->update_thumbnail_from_pil(files[0], cv::Mat(10, 10, CV_8UC3, cv::Scalar(255, 0, 0)));  // rows 0, 40, ...
  movra::tk::Treeview tv(app(), q->path());
  // The rows in view, read from the widget's own layout.
  const auto in_view = [&] {
    std::vector<std::string> rows;
    // Probes the middle of each row height, starting half a row down, to stay clear of the borders
    // between rows. Where there is no row, identify_row gives an empty id, which is left out.
    for (int y = THUMB_ROW_HEIGHT / 2; y < tv.winfo_height(); y += THUMB_ROW_HEIGHT)
      if (std::string id = tv.identify_row(y); !id.empty()) rows.push_back(id);
    return rows;
  };
  const auto all_shown = [&] {
    for (const auto& id : in_view())
      if (q->row_image(id) == q->placeholder_name()) return false;
    return true;
  };
  std::size_t most = 0;
  std::vector<double> stops;
  // Fractions of the whole list: down in steps of 1/80 to the end, then back up in steps of 1/8,
  // so rows whose photos may have been dropped come into view again.
  for (int s = 0; s <= 80; ++s) stops.push_back(s / 80.0);
  for (int s = 80; s >= 0; s -= 10) stops.push_back(s / 80.0);
  for (double f : stops) {
    app().call({q->path(), "yview", "moveto", f});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The events run at least once before the check, so that the list can react to the scroll
    // before its rows are looked at.
    do app().process_events_for(10);
    while (!all_shown() && std::chrono::steady_clock::now() < end);
    ASSERT_TRUE(all_shown()) << "at " << f;
    most = std::max(most, photos() - before);
  }
  // The lower bound shows that photos really were made on the way; the upper one that their number
  // does not follow the 3000 rows.
  EXPECT_GT(most, 13u);
  EXPECT_LE(most, 700u) << "photos held at once for 3000 rows";
  app().call({q->path(), "yview", "moveto", 0});
  app().process_events_for(30);
  // Row 40 has the same file as row 0. Its red must survive the trip to the end and back, and not
  // be replaced by a tile decoded anew from the file.
  EXPECT_EQ(app().call({q->row_image(ids[40]), "get", 20, 20}), "255 0 0");  // the edited raster, still
  EXPECT_EQ(q->row_image(ids[40]), q->row_image(ids[0]));
  EXPECT_NE(q->row_image(ids[1]), q->row_image(ids[41]));  // a photo a row, as before
  q->delete_(N(0), S("end"));
  EXPECT_LE(photos(), before + 2);  // the placeholder and the edited raster's photo
}
