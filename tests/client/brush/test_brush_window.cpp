// Brush and undo inside the real main window under the virtual display: real key and mouse events, the
// queue history, copy with its clipboard marker read back by another X client, menus and painting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/brush/brush_tool.hpp"
#include "client/queue/queue_actions.hpp"
#include "client/convert/working_raster.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/preview/preview_canvases.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/queue/queue_state.hpp"
#include "client/shell/main_window.hpp"
#include "platform/x11_clipboard.hpp"
#include "tk/app.hpp"
#include "support/run_program.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

// Adds the status lines the window logged to the shared window environment. The status hook set
// below writes into it through g, and queue_of empties it, so a test sees the lines of its own
// queue.
struct World : movra_test::WindowWorld {
  using WindowWorld::WindowWorld;
  std::vector<std::string> statuses;
};
// Null while the program loads. The environment registered below is given this pointer, and every
// helper in this file dereferences it unchecked, so they may run inside tests but not from static
// initialisers.
World* g = nullptr;

// Registered during static initialisation, while the set-up lambda dereferences g and so has to
// run later, once the window exists. It sends status lines into g->statuses and puts an empty
// result in place of tracing, so no test here depends on a real trace.
testing::Environment* const env_registration = movra_test::add_offline_window_env(g, "movra brush window", [] {
  queue_env().status_log = [](const std::string& t, const std::string&) { g->statuses.push_back(t); };
  preview_env().trace = [](FrozenRaster, int) { return VecDataPtr(); };
});

ClientState& st() { return g->ui->state(); }
ClientWidgets& w() { return g->ui->widgets(); }
ThumbnailQueue& list() { return *queue_state().list; }
std::string call(const movra::tk::Args& a) { return g->app->call(a); }
void pump(int ms) { g->app->process_events_for(ms); }
bool pump_until(const std::function<bool()>& cond, int ms) { return movra_test::pump_until(*g->app, cond, ms, 10); }

// Redirects std::cout for the life of the object. The destructor puts the old buffer back, so a
// test that leaves early through an ASSERT does not leave std::cout writing into a destroyed
// stream.
struct CoutCapture {
  // Must stay declared before old: members are initialised in declaration order, and old's
  // initialiser already uses buffer.rdbuf().
  std::stringstream buffer;
  std::streambuf* old;
  CoutCapture() : old(std::cout.rdbuf(buffer.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old); }
  // Counts whole lines equal to the given text, not lines that contain it. It works on a copy of
  // the captured text, so it can be asked repeatedly while output is still being collected.
  int count(const std::string& line) const {
    std::istringstream in(buffer.str());
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
};

// Writes an all-white picture into the test directory and returns its path. White makes a black
// dot of one pixel countable. The same name overwrites the earlier file, which is why each
// queue_of call passes its own tag.
std::string picture(const std::string& name, int width = 40, int height = 30) {
  fs::path p = g->dir / name;
  cv::imwrite(p.string(), cv::Mat(height, width, CV_8UC3, cv::Scalar(255, 255, 255)));
  return p.string();
}

// A queue of `n` rows, the last selected and shown; both histories empty.
std::vector<std::string> queue_of(int n, const std::string& tag) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) paths.push_back(picture(tag + std::to_string(i) + ".png"));
  // A test that stopped early may have left the flag set, and with it set neither save_history nor
  // commit_queue_action records anything.
  st().queue_bulk_paste_active = false;
  st().selected_files = paths;
  update_file_list(*g->ui);
  // Loading finishes through the event loop, so both the raster and its processed image are waited
  // for. A timeout is reported but does not stop the caller.
  EXPECT_TRUE(pump_until([] { return st().current_cv_image && st().current_processed_img; }, 60000));
  pump(50);
  // Cleared after the events have run, so that entries recorded while the list was filled and its
  // row loaded do not count in the test.
  st().history.clear();
  st().redo_stack.clear();
  st().internal_clipboard.reset();
  // Sets the field alone. The paint_mode helper goes through the toggle hook instead, which also
  // changes the pointer shape.
  st().paint_mode = "PAN";
  g->statuses.clear();
  return paths;
}

// Selects through the list's own calls, not through key or mouse events. The order of rows does
// not matter, since curselection answers in row order. Tests that count history entries clear the
// history after this call.
void select_only(const std::vector<int>& rows) {
  list().selection_clear(0LL, QueuePos(std::string("end")));
  for (int r : rows) list().selection_set(static_cast<long long>(r));
  pump(40);
}

void key(const std::string& path, const std::string& seq, const movra::tk::Args& extra = {}) {
  // Tk hands a generated key event to the window that has the focus, whatever path is named. The
  // focus is therefore forced first and the update lets it arrive before the key is sent.
  call({"focus", "-force", path});
  g->app->update();
  movra::tk::Args a = {"event", "generate", path, seq};
  // Options such as -keysym and -state must follow the sequence, so the extra arguments go at the
  // end.
  a.insert(a.end(), extra.begin(), extra.end());
  call(a);
  g->app->update();
}

// The clipboard as another X client reads it.
std::string xclip_out() { return movra::test::run_program({"xclip", "-o", "-selection", "clipboard"}).out; }

const std::string& canvas() { return w().canvas_source.path(); }

// An integer canvas point that maps onto a raster pixel, and that pixel.
std::pair<cv::Point, cv::Point> screen_point_for(int col, int row) {
  // Goes from pixel to screen through the transform now in force. With left 100, a draw scale of
  // 10 and image_w equal to the raster's width, column 5 gives 100 + 5.3 * 10 = 153. The 0.3 keeps
  // the point off the pixel's edge, where rounding to a whole screen unit could fall into the
  // neighbour.
  auto tr = displayed_source_view_transform(*g->ui, true);
  EXPECT_TRUE(tr);
  cv::Point screen(static_cast<int>(std::lround(tr->left + (col + 0.3) * tr->draw_scale * tr->image_w /
                                                               st().current_cv_image->cols)),
                   static_cast<int>(std::lround(tr->top + (row + 0.3) * tr->draw_scale * tr->image_h /
                                                              st().current_cv_image->rows)));
  // Maps the rounded point back with the client's own function, so tests compare against the pixel
  // a click there paints, not against the requested column and row. A point that maps to nothing
  // fails here and returns (-1, -1).
  auto px = source_screen_to_cv(tr, st().current_cv_image->size(), screen.x, screen.y);
  EXPECT_TRUE(px);
  return {screen, px.value_or(cv::Point(-1, -1))};
}

// Counts a pixel once however many of its channels differ. Black on white differs by 255 in all
// three channels, so each painted pixel stays non-zero in the grey image. Both rasters must have
// the same size and type, or absdiff throws.
int changed_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d, grey;
  cv::absdiff(a, b, d);
  cv::cvtColor(d, grey, cv::COLOR_RGB2GRAY);
  return cv::countNonZero(grey);
}

void paint_mode(const std::string& mode) {
  // The toggle hook recognises a mode by the button's full label, with its symbol and spaces. A
  // bare "WHITE" changes nothing, as BrushSizesModesAndPointerShapes checks, so the label has to
  // be built exactly.
  const std::string label = mode == "PAN" ? " \u270B PAN " : " \U0001F58C\uFE0F " + mode + " ";
  g->ui->hooks().brush.toggle_paint_mode(*g->ui, label);
}

}  // namespace

TEST(BrushWindow, DeleteSeveralRowsThenUndoAndRedo) {
  auto paths = queue_of(6, "del");
  // Rows 1, 3 and 4 are not adjacent, so removing them by index one after another would hit wrong
  // rows if the shift were not allowed for. Rows 0, 2 and 5 must remain.
  select_only({1, 3, 4});
  // Starts after the set-up, so the counts below cover the three keys and not what filling the
  // queue printed.
  CoutCapture out;
  key(w().list_files, "<Delete>");
  EXPECT_EQ(st().selected_files, (std::vector<std::string>{paths[0], paths[2], paths[5]}));
  // Three rows removed by one key are one undo step.
  EXPECT_EQ(st().history.size(), 1u);
  key(w().list_files, "<Control-z>");
  EXPECT_EQ(st().selected_files, paths);
  // The snapshot carries the selection as well as the files, so an undo selects the restored rows
  // again.
  EXPECT_EQ(list().curselection(), (std::vector<int>{1, 3, 4}));
  key(w().list_files, "<Control-y>");
  EXPECT_EQ(st().selected_files, (std::vector<std::string>{paths[0], paths[2], paths[5]}));
  // Each key ran its handler once, never the main window's binding as well.
  EXPECT_EQ(out.count("Undo: Queue Action"), 1);
  EXPECT_EQ(out.count("Redo: Queue Action"), 1);
  // With nothing selected Delete records nothing.
  select_only({});
  const size_t h = st().history.size();
  key(w().list_files, "<Delete>");
  EXPECT_EQ(st().history.size(), h);
}

TEST(BrushWindow, CtrlZOnTheCanvasActsOnTheImageHistoryOnly) {
  auto paths = queue_of(3, "ctx");
  select_only({2});
  save_history(*g->ui);  // one queue entry
  paint_mode("BLACK");
  // With size 1 a click changes exactly one pixel, which the counts of 1 and 0 below rely on.
  set_brush_size(*g->ui, 1);
  // A deep copy, because the brush may paint in place and would otherwise change the reference
  // too.
  const cv::Mat before = st().current_cv_image->clone();
  // No stroke yet: Ctrl+Z on the canvas undoes nothing, and the queue is left alone.
  key(canvas(), "<Control-z>");
  EXPECT_EQ(st().history.size(), 1u);
  // The context follows the widget that received the key, even when its history had nothing to
  // undo.
  EXPECT_EQ(st().active_undo_context, "image");
  EXPECT_EQ(call({"focus"}), canvas());
  auto [screen, px] = screen_point_for(5, 7);
  call({"event", "generate", canvas(), "<ButtonPress-1>", "-x", screen.x, "-y", screen.y});
  call({"event", "generate", canvas(), "<ButtonRelease-1>", "-x", screen.x, "-y", screen.y});
  EXPECT_EQ(changed_pixels(*st().current_cv_image, before), 1);
  EXPECT_EQ(st().current_cv_image->at<cv::Vec3b>(px.y, px.x), cv::Vec3b(0, 0, 0));
  // An edited raster is marked dirty in its file's state; freeze_dirty_working_rasters picks up
  // such rasters when a run starts.
  EXPECT_TRUE(get_file_state(paths[2])->snapshot().raster_dirty);
  key(canvas(), "<Control-z>");
  EXPECT_EQ(changed_pixels(*st().current_cv_image, before), 0);
  EXPECT_EQ(st().history.size(), 1u);
  EXPECT_EQ(st().selected_files.size(), 3u);
  key(canvas(), "<Control-y>");
  EXPECT_EQ(changed_pixels(*st().current_cv_image, before), 1);
  // The queue list's Ctrl+Z goes to the queue history.
  key(w().list_files, "<Control-z>");
  // The one entry saved at the start is used up by this undo, while the painted pixel stays: the
  // two histories do not touch each other.
  EXPECT_TRUE(st().history.empty());
  EXPECT_EQ(changed_pixels(*st().current_cv_image, before), 1);
  paint_mode("PAN");
}

TEST(BrushWindow, AClickOffThePictureKeepsTheUndoneStrokeForRedo) {
  auto paths = queue_of(1, "stray");
  paint_mode("BLACK");
  set_brush_size(*g->ui, 1);
  const cv::Mat before = st().current_cv_image->clone();
  auto [screen, px] = screen_point_for(4, 4);
  call({"event", "generate", canvas(), "<ButtonPress-1>", "-x", screen.x, "-y", screen.y});
  call({"event", "generate", canvas(), "<ButtonRelease-1>", "-x", screen.x, "-y", screen.y});
  key(canvas(), "<Control-z>");
  ASSERT_EQ(changed_pixels(*st().current_cv_image, before), 0);
  // The undone stroke now waits in the redo stack. A stop here is right, since the rest of the
  // test is about that one entry surviving.
  ASSERT_EQ(img_redo_stack(*g->ui).size(), 1u);
  // A press and release beside the picture paints nothing, so neither history changes.
  auto tr = displayed_source_view_transform(*g->ui, true);
  // Five units left of the picture's edge, at the height of the earlier click, so the point is on
  // the canvas row of the picture but maps to no pixel.
  const int off_x = static_cast<int>(tr->left) - 5;
  call({"event", "generate", canvas(), "<ButtonPress-1>", "-x", off_x, "-y", screen.y});
  call({"event", "generate", canvas(), "<ButtonRelease-1>", "-x", off_x, "-y", screen.y});
  EXPECT_EQ(img_history(*g->ui).size(), 0u);
  EXPECT_EQ(img_redo_stack(*g->ui).size(), 1u);
  // Redo must paint the same pixel again, which shows that the kept entry is still usable and not
  // merely counted.
  key(canvas(), "<Control-y>");
  EXPECT_EQ(changed_pixels(*st().current_cv_image, before), 1);
  EXPECT_EQ(st().current_cv_image->at<cv::Vec3b>(px.y, px.x), cv::Vec3b(0, 0, 0));
  paint_mode("PAN");
}

TEST(BrushWindow, ThePasteGuardRefusesQueueUndoAndRemovalButNotBrushUndo) {
  auto paths = queue_of(2, "guard");
  select_only({1});
  // Gives the queue one entry, so that a refused undo can be told from an undo that found nothing.
  save_history(*g->ui);
  paint_mode("WHITE");
  // The picture is white, so the white brush needs a black ground to change anything.
  st().current_cv_image->setTo(cv::Scalar(0, 0, 0));
  auto [screen, px] = screen_point_for(3, 3);
  call({"event", "generate", canvas(), "<ButtonPress-1>", "-x", screen.x, "-y", screen.y});
  call({"event", "generate", canvas(), "<ButtonRelease-1>", "-x", screen.x, "-y", screen.y});
  ASSERT_EQ(img_history(*g->ui).size(), 1u);
  // Stands for a bulk paste under way without running one: the flag is what the queue actions look
  // at.
  st().queue_bulk_paste_active = true;
  key(w().list_files, "<Control-z>");
  // The entry is still there, so the key was refused before the history was touched, and the user
  // is told why through the status line.
  EXPECT_EQ(st().history.size(), 1u);
  ASSERT_FALSE(g->statuses.empty());
  EXPECT_EQ(g->statuses.back(), PASTE_BUSY_TEXT);
  EXPECT_EQ(w().lbl_status.cget("text_color"), COLOR_STATUS_WAIT);
  key(w().list_files, "<Delete>");
  EXPECT_EQ(st().selected_files.size(), 2u);
  // Brush undo works on the image history and does not look at the paste flag: the stroke moves
  // from undo to redo as usual.
  key(canvas(), "<Control-z>");
  EXPECT_EQ(img_history(*g->ui).size(), 0u);
  EXPECT_EQ(img_redo_stack(*g->ui).size(), 1u);
  // Cleared again, or queue actions in later tests would be refused.
  st().queue_bulk_paste_active = false;
  paint_mode("PAN");
}

TEST(BrushWindow, SelectAllAndShiftDownAreQueueActions) {
  auto paths = queue_of(6, "sel");
  select_only({3});
  // Makes the counts below start at zero, whatever select_only caused to be recorded.
  st().history.clear();
  key(w().list_files, "<Control-a>");
  EXPECT_EQ(list().curselection(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // Selecting everything leaves both the remembered single row and the focus on row 3, where they
  // were before the key.
  EXPECT_EQ(st().queue_last_single_index, std::optional<int>(3));
  EXPECT_EQ(queue_focus_index(*g->ui), std::optional<int>(3));
  EXPECT_EQ(st().history.size(), 1u);
  key(w().list_files, "<Control-a>");  // nothing changed: nothing recorded
  EXPECT_EQ(st().history.size(), 1u);
  // One undo is enough to return to row 3, because the second Ctrl+A added no entry.
  key(w().list_files, "<Control-z>");
  EXPECT_EQ(list().curselection(), (std::vector<int>{3}));
  // Shift+Down is tracked like Down: the list's own handling moves the selection; the idle commit records it.
  st().history.clear();
  // State 1 is the Shift bit of the X modifier mask. The pump after it gives the idle commit time
  // to run; without it the history would be read too early.
  key(w().list_files, "<KeyPress>", {"-keysym", "Down", "-state", 1});
  pump(50);
  EXPECT_EQ(list().curselection(), (std::vector<int>{4}));
  EXPECT_EQ(st().history.size(), 1u);
  // An entry holds the state before the action: the selection is now row 4 and the entry says row
  // 3.
  EXPECT_EQ(st().history.back().selection, (std::vector<int>{3}));
  // Left changes only the undo context.
  key(w().list_files, "<KeyPress>", {"-keysym", "Left"});
  pump(50);
  EXPECT_EQ(st().history.size(), 1u);
}

TEST(BrushWindow, TheMarkerBytesForAwkwardPathsInRowOrder) {
  fs::path d = g->dir / "awk";
  fs::create_directories(d);
  std::vector<std::string> paths;
  // Covers a backslash, double quotes and UTF-8 text beyond ASCII, each of which could be written
  // differently in the marker. "plain.png" stays unselected, so the marker must also skip a row in
  // the middle.
  for (const char* name : {"a\\b.png", "say \"hi\".png", "caf\xc3\xa9 \xe6\x97\xa5.png", "plain.png", "z.png"}) {
    paths.push_back((d / name).string());
    cv::imwrite(paths.back(), cv::Mat(10, 10, CV_8UC3, cv::Scalar(255, 255, 255)));
  }
  st().selected_files = paths;
  update_file_list(*g->ui);
  pump(80);
  st().history.clear();
  st().internal_clipboard.reset();
  // Given out of order on purpose. The copy must list rows 0, 1, 2 and 4 as they stand in the
  // queue.
  select_only({4, 0, 2, 1});
  key(w().list_files, "<Control-c>");
  const std::string dir = d.string();
  // The marker is a fixed prefix and a list of quoted paths joined by a comma and a space.
  // Backslashes and quotes are escaped with a backslash, while the UTF-8 bytes go in unchanged.
  // The comparison is byte for byte, spaces included.
  const std::string want = std::string("MOVRA_QUEUE_COPY_MULTI::[\"") + dir + "/a\\\\b.png\", \"" + dir +
                           "/say \\\"hi\\\".png\", \"" + dir + "/caf\xc3\xa9 \xe6\x97\xa5.png\", \"" + dir +
                           "/z.png\"]";
  EXPECT_EQ(xclip_out(), want);
  ASSERT_TRUE(st().internal_clipboard);
  EXPECT_EQ(*st().internal_clipboard, (std::vector<std::string>{paths[0], paths[1], paths[2], paths[4]}));
  EXPECT_EQ(st().history.size(), 1u);
  key(w().list_files, "<Control-c>");  // the same rows again: nothing recorded
  EXPECT_EQ(st().history.size(), 1u);
  // Undo gives back the earlier copy buffer and takes the marker off the clipboard.
  key(w().list_files, "<Control-z>");
  // The copy buffer was reset before the copy, so the state to return to is no buffer at all, not
  // an empty list.
  EXPECT_FALSE(st().internal_clipboard);
  EXPECT_EQ(xclip_out(), "");
  key(w().list_files, "<Control-y>");
  // Redo writes the marker to the clipboard again, with the same bytes as the first copy.
  EXPECT_EQ(xclip_out(), want);
}

TEST(BrushWindow, AnUndoLeavesForeignClipboardTextAlone) {
  auto paths = queue_of(3, "foreign");
  select_only({0});
  // Another owner takes the clipboard in place of the window. An X selection is served by its
  // owner on request, so this object has to live until xclip_out has read it at the end.
  movra::platform::ClipboardOwner foreign(std::map<std::string, std::string>{{"UTF8_STRING", "someone else's text"}});
  pump(50);
  key(w().list_files, "<Delete>");
  key(w().list_files, "<Control-z>");
  EXPECT_EQ(st().selected_files, paths);
  // Restoring a snapshot clears the clipboard when it holds the queue's own marker; text from
  // elsewhere has to survive the undo.
  EXPECT_EQ(xclip_out(), "someone else's text");
}

TEST(BrushWindow, TheRightClickRule) {
  auto paths = queue_of(4, "menu");
  // Row 1 gets a preset name and row 3 a material without one, so the menu checks below can tell
  // which of the two fields enables the entry.
  get_file_state(paths[1])->update([](FileViewFields& f) { f.preset_name = "Birch 3mm"; });
  get_file_state(paths[3])->update([](FileViewFields& f) { f.material = "MDF"; });
  const std::string lw = w().list_files;
  // Clicks 20 units below the top of the row, so row 3 is hit at 3 * THUMB_ROW_HEIGHT + 20, which
  // holds while the list is not scrolled. The menu is taken down right away so that it does not
  // get in the way of the next events; its entry states can still be read.
  auto right_click = [&](int row) {
    call({"event", "generate", lw, "<Button-3>", "-x", 30, "-y", row * THUMB_ROW_HEIGHT + 20, "-rootx", 200, "-rooty",
          200});
    g->app->update();
    w().context_menu.unpost();
    g->app->update();
  };
  select_only({3});
  st().history.clear();
  right_click(3);  // a row with a material but no preset name
  EXPECT_EQ(w().context_menu.entrycget("Remove Preset", "-state"), "disabled");
  EXPECT_EQ(st().history.size(), 0u);
  right_click(1);  // outside the selection: that row alone, one undo step
  EXPECT_EQ(list().curselection(), (std::vector<int>{1}));
  EXPECT_EQ(queue_focus_index(*g->ui), std::optional<int>(1));
  EXPECT_EQ(st().history.size(), 1u);
  // The menu's state is worked out anew for each click: the same entry was disabled for row 3 and
  // is enabled for row 1.
  EXPECT_EQ(w().context_menu.entrycget("Remove Preset", "-state"), "normal");
  select_only({1, 2});
  st().history.clear();
  right_click(2);  // one of several selected: all stay, nothing recorded
  EXPECT_EQ(list().curselection(), (std::vector<int>{1, 2}));
  EXPECT_EQ(st().history.size(), 0u);
  // Row 2 was clicked and has no preset name, but row 1 does, so the entry depends on the whole
  // selection and not on the clicked row.
  EXPECT_EQ(w().context_menu.entrycget("Remove Preset", "-state"), "normal");
  // On the source canvas: nothing in the pan mode, the brush sizes in a paint mode.
  paint_mode("PAN");
  call({"event", "generate", canvas(), "<Button-3>", "-x", 10, "-y", 10, "-rootx", 300, "-rooty", 300});
  g->app->update();
  // Tk answers with text, hence the comparison with "0" and "1".
  EXPECT_EQ(call({"winfo", "ismapped", w().brush_menu.path()}), "0");
  paint_mode("BLACK");
  call({"event", "generate", canvas(), "<Button-3>", "-x", 10, "-y", 10, "-rootx", 300, "-rooty", 300});
  g->app->update();
  EXPECT_EQ(call({"winfo", "ismapped", w().brush_menu.path()}), "1");
  w().brush_menu.unpost();
  paint_mode("PAN");
  g->app->update();
}

TEST(BrushWindow, RemovePresetKeepsSpeedBufferAndRateAndIsNotUndoable) {
  auto paths = queue_of(3, "preset");
  get_file_state(paths[0])->update([](FileViewFields& f) {
    f.preset_name = "Acrylic";
    f.material = "Acrylic";
    f.thickness = 3;
    f.sheet_width = 600;
    f.sheet_height = 400;
    f.gap = 2;
    f.speed = 9;
    f.buffer = 20;
    f.rate = 7;
  });
  // This row has no preset name, so the command must leave it alone. A thickness of 0 is a set
  // value, distinct from an empty optional, and the check below would fail if it were cleared or
  // taken for unset.
  get_file_state(paths[1])->update([](FileViewFields& f) { f.thickness = 0; });
  select_only({0, 1});
  st().history.clear();
  // Runs the entry's command directly, without posting the menu.
  w().context_menu.invoke("Remove Preset");
  auto a = get_file_state(paths[0])->snapshot();
  EXPECT_EQ(a.preset_name, "");
  EXPECT_EQ(a.material, "");
  // Removed fields become empty optionals, not 0, while speed, buffer and rate keep the values
  // given above.
  EXPECT_FALSE(a.thickness);
  EXPECT_FALSE(a.gap);
  EXPECT_EQ(a.speed, 9);
  EXPECT_EQ(a.buffer, 20);
  EXPECT_EQ(a.rate, 7);
  EXPECT_EQ(get_file_state(paths[1])->snapshot().thickness, std::optional<double>(0));
  EXPECT_TRUE(st().history.empty());
}

TEST(BrushWindow, PressesStrokesAndTheRing) {
  auto paths = queue_of(1, "paint");
  paint_mode("BLACK");
  set_brush_size(*g->ui, 1);
  // 25 presses keep 20 entries; each press empties redo.
  for (int i = 0; i < 25; ++i) {
    // The column differs with each press, 0 to 24, so every press lands on a pixel not yet painted
    // and inside the 40 pixel width.
    auto [screen, px] = screen_point_for(i % 30, 2);
    call({"event", "generate", canvas(), "<ButtonPress-1>", "-x", screen.x, "-y", screen.y});
    call({"event", "generate", canvas(), "<ButtonRelease-1>", "-x", screen.x, "-y", screen.y});
    if (i == 10) {
      key(canvas(), "<Control-z>");
      EXPECT_EQ(img_redo_stack(*g->ui).size(), 1u);
    }
  }
  // Presses 0 to 10 make 11 entries, the undo leaves 10, and the 14 presses after it would make
  // 24; the limit cuts that to 20. Press 11 has also emptied the redo stack.
  EXPECT_EQ(img_history(*g->ui).size(), 20u);
  EXPECT_TRUE(img_redo_stack(*g->ui).empty());
  // A drag that leaves the picture and comes back paints only a dot where it re-enters.
  st().current_cv_image->setTo(cv::Scalar(255, 255, 255));
  auto tr = displayed_source_view_transform(*g->ui, true);
  auto [a, pa] = screen_point_for(5, 10);
  call({"event", "generate", canvas(), "<ButtonPress-1>", "-x", a.x, "-y", a.y});
  call({"event", "generate", canvas(), "<B1-Motion>", "-x", static_cast<int>(tr->left) - 5, "-y", a.y});
  // Taken while the pointer is outside, so the dot of the press and whatever the way out painted
  // are already in the reference.
  const cv::Mat outside = st().current_cv_image->clone();
  auto [b, pb] = screen_point_for(30, 10);
  call({"event", "generate", canvas(), "<B1-Motion>", "-x", b.x, "-y", b.y});
  call({"event", "generate", canvas(), "<ButtonRelease-1>", "-x", b.x, "-y", b.y});
  // A single changed pixel proves that no line was drawn from the place where the pointer left to
  // column 30.
  EXPECT_EQ(changed_pixels(*st().current_cv_image, outside), 1);
  EXPECT_EQ(st().current_cv_image->at<cv::Vec3b>(pb.y, pb.x), cv::Vec3b(0, 0, 0));
  // The ring follows zoom and reduction: its diameter is the brush's size on screen.
  set_brush_size(*g->ui, 10);
  call({"event", "generate", canvas(), "<Enter>", "-x", 100, "-y", 100});
  call({"event", "generate", canvas(), "<Motion>", "-x", 100, "-y", 100});
  // Takes the width of the ring's box, x2 - x1, from the canvas. With no ring the canvas gives no
  // box and -1 is returned, which fails the comparisons below instead of reading past the end.
  auto ring = [] {
    auto box = w().canvas_source.coords(BRUSH_CURSOR_TAG);
    return box.size() == 4 ? box[2] - box[0] : -1.0;
  };
  const double at_fit = ring();
  auto t1 = displayed_source_view_transform(*g->ui, false);
  // A brush of 10 raster pixels at a draw scale of 2 would give a ring 20 units wide.
  EXPECT_NEAR(at_fit, 10 * t1->draw_scale, 1e-6);
  EXPECT_EQ(w().canvas_source.find_withtag(BRUSH_CURSOR_TAG).size(), 2u);
  // Button 4 is a wheel step up under X11. One step multiplies the scale by 1.1, and the ring has
  // to grow with it without a new motion event.
  call({"event", "generate", canvas(), "<Button-4>", "-x", 100, "-y", 100});
  pump(60);
  EXPECT_NEAR(ring(), at_fit * 1.1, 1e-6);
  w().scale_reduction.set(50);
  g->ui->hooks().previews.on_slider_drag(*g->ui, 50);
  EXPECT_NEAR(ring(), at_fit * 1.1, 0.05 * at_fit);  // the grid halves, the raster keeps its size on screen
  call({"event", "generate", canvas(), "<Leave>", "-x", 100, "-y", 100});
  EXPECT_TRUE(w().canvas_source.find_withtag(BRUSH_CURSOR_TAG).empty());
  w().scale_reduction.set(0);
  paint_mode("PAN");
}

// A run's start shares the edited raster instead of copying it; a stroke or an undo after the start paints on
// a copy of its own, so what the run uploads is the raster as the start saw it.
TEST(BrushWindow, AnEditAfterAStartDoesNotChangeWhatTheJobUploads) {
  auto paths = queue_of(1, "frozen");
  paint_mode("BLACK");
  set_brush_size(*g->ui, 1);
  // Paints one pixel with a press and release and returns the raster pixel that was hit, so that
  // the checks can look it up.
  auto dot = [](int col, int row) {
    auto [screen, px] = screen_point_for(col, row);
    call({"event", "generate", canvas(), "<ButtonPress-1>", "-x", screen.x, "-y", screen.y});
    call({"event", "generate", canvas(), "<ButtonRelease-1>", "-x", screen.x, "-y", screen.y});
    return px;
  };
  const cv::Point first = dot(3, 3);
  // Takes shares of the edited rasters, keyed by path. The dot just painted is what makes this
  // file's raster dirty and so part of the result.
  FrozenRasters frozen = freeze_dirty_working_rasters(paths);
  ASSERT_EQ(frozen.count(paths[0]), 1u);
  const FrozenRaster started = frozen.at(paths[0]);
  EXPECT_EQ(started.get(), st().current_cv_image.get());  // shared, not copied
  // A deep copy, not another share: if a later edit painted into the shared raster, a share would
  // change along with it and hide the mistake.
  const cv::Mat seen = started->clone();

  // An undo, then a stroke: the shown raster and its cache entry move to a copy, the frozen one stays.
  key(canvas(), "<Control-z>");
  // Because the frozen share also holds the raster, the undo must write into a new one. The first
  // dot is then white in the shown raster and still black in the frozen one.
  EXPECT_NE(st().current_cv_image.get(), started.get());
  EXPECT_EQ(st().current_cv_image->at<cv::Vec3b>(first.y, first.x), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(started->at<cv::Vec3b>(first.y, first.x), cv::Vec3b(0, 0, 0));
  const cv::Point later = dot(20, 12);
  EXPECT_EQ(st().current_cv_image->at<cv::Vec3b>(later.y, later.x), cv::Vec3b(0, 0, 0));
  // The cache has to point at the same new raster; an entry left on the old one would bring back
  // the picture without these edits when the row is loaded from the cache.
  EXPECT_EQ(img_cache_get(st(), queue_state().current_cache_key).get(), st().current_cv_image.get());
  EXPECT_EQ(changed_pixels(*started, seen), 0);

  // The frozen rasters are passed in, so the bytes come from the raster as the start saw it,
  // although the shown one has changed twice since.
  const UploadPart part = request_upload_for_path(paths[0], {}, &frozen);
  EXPECT_EQ(part.content_type, std::optional<std::string>("image/png"));
  cv::Mat uploaded = cv::imdecode(std::vector<uchar>(part.bytes.begin(), part.bytes.end()), cv::IMREAD_COLOR);
  // imdecode gives blue, green, red, while the working raster is red, green, blue. PNG loses
  // nothing, so after the swap not one pixel may differ.
  cv::cvtColor(uploaded, uploaded, cv::COLOR_BGR2RGB);
  ASSERT_EQ(uploaded.size(), seen.size());
  EXPECT_EQ(changed_pixels(uploaded, seen), 0);

  // With no one else holding it, the brush paints in place again: no copy a stroke.
  frozen.clear();
  // A raw pointer on purpose: a shared pointer would itself count as another holder and make the
  // next stroke paint on a copy.
  const cv::Mat* own = st().current_cv_image.get();
  dot(25, 12);
  EXPECT_EQ(st().current_cv_image.get(), own);
  paint_mode("PAN");
}

TEST(BrushWindow, CtrlYInAnEntryIsRedoAlone) {
  // Entries paste on the virtual event <<Paste>>, so each key sequence listed for it pastes. If
  // Control-Key-y were among them, Ctrl+Y in an entry would paste as well as redo.
  auto events = call({"event", "info", "<<Paste>>"});
  EXPECT_EQ(events.find("Control-Key-y"), std::string::npos) << events;
}

TEST(QueueHistory, LimitAndOrder) {
  auto paths = queue_of(2, "limit");
  // A placeholder entry, so that the check for an empty redo stack shows that saving cleared it.
  st().redo_stack.push_back(QueueSnapshot{});
  for (int i = 0; i < 105; ++i) {
    // Changes the state without refreshing the list. The second name serves as a serial number to
    // recognise the entry by; no such file is needed.
    st().selected_files = {paths[0], "row " + std::to_string(i)};
    save_history(*g->ui);
  }
  ASSERT_EQ(st().history.size(), 100u);
  // 105 saves with a limit of 100 drop the five oldest, rows 0 to 4, so the front is row 5 and the
  // back is the last one saved.
  EXPECT_EQ(st().history.front().files[1], "row 5");
  EXPECT_EQ(st().history.back().files[1], "row 104");
  EXPECT_TRUE(st().redo_stack.empty());
  EXPECT_EQ(st().active_undo_context, "queue");
  // During a restore or a bulk paste nothing is recorded.
  st().queue_bulk_paste_active = true;
  save_history(*g->ui);
  // The empty snapshot differs from the present queue, so outside a paste this commit would be
  // recorded; the flag alone holds it back.
  commit_queue_action(*g->ui, QueueSnapshot{});
  st().queue_bulk_paste_active = false;
  EXPECT_EQ(st().history.size(), 100u);
  // Puts real files back, since the made-up row names would otherwise stay in the queue.
  st().selected_files = paths;
  update_file_list(*g->ui);
  pump(50);
}

TEST(QueueHistory, ACommitRecordsAnyOfTheSixFieldsAndNothingElse) {
  auto paths = queue_of(4, "commit");
  select_only({1});
  // Each case changes at most one part of the queue's state and says whether commit_queue_action
  // must then find a difference from the snapshot taken before.
  struct Case {
    const char* what;
    std::function<void()> act;
    bool records;
  } cases[] = {
      {"focus only", [] { list().activate(3LL); }, true},
      {"marker only", [] { movra::platform::clipboard_set_text(queue_copy_marker({"/x/y.png"})); }, true},
      {"copy buffer only", [] { st().internal_clipboard = std::vector<std::string>{"/a.png"}; }, true},
      {"remembered row only", [] { st().queue_last_single_index = 2; }, true},
      {"nothing", [] {}, false},
      {"foreign clipboard text", [] { movra::platform::clipboard_set_text("plain words"); }, false},
  };
  for (const auto& c : cases) {
    // Removes the marker that an earlier case may have left. Other leftovers do no harm, because
    // the snapshot is captured anew for each case and the comparison is with that.
    movra::platform::clipboard_set_text("plain words");
    st().history.clear();
    // One placeholder entry: a recorded commit must empty the redo stack, and a commit without a
    // change must leave it as it is.
    st().redo_stack = {QueueSnapshot{}};
    QueueSnapshot before = capture_queue_snapshot(*g->ui);
    c.act();
    commit_queue_action(*g->ui, before);
    EXPECT_EQ(st().history.size(), c.records ? 1u : 0u) << c.what;
    EXPECT_EQ(st().redo_stack.size(), c.records ? 0u : 1u) << c.what;
  }
  st().internal_clipboard.reset();
}

TEST(QueueHistory, RestoresWithOutOfRangeAndNegativeIndexes) {
  auto paths = queue_of(5, "restore");
  int selects = 0;
  auto saved = g->ui->hooks().queue.on_file_select;
  // Counts the calls and passes them on to the real handler. The lambda refers to the local
  // variables selects and saved, so the hook has to be put back before the test ends.
  g->ui->hooks().queue.on_file_select = [&](ClientUI& ui, const movra::tk::Event& e) {
    ++selects;
    return saved(ui, e);
  };
  struct Case {
    const char* what;
    std::vector<int> selection;
    std::optional<int> focus, last_single;
    std::vector<int> want_selection;
    // The queue has rows 0 to 4. Selection {1, 7} keeps 1, and a focus of 9 falls back to the
    // selected row 1. A remembered row of 12 is replaced by the snapshot's focus 4, but when that
    // focus is itself out of range, as with -2, no row is remembered.
    std::optional<int> want_focus, want_last_single;
  } cases[] = {
      {"selection (1, 7)", {1, 7}, 9, std::nullopt, {1}, 1, std::nullopt},
      {"negative entries dropped", {-1, 2, -3}, -2, -1, {2}, 2, std::nullopt},
      {"focus without selection", {}, 3, std::nullopt, {}, 3, 3},
      {"last single out of range", {0}, 4, 12, {0}, 4, 4},
      {"last single kept", {0, 1}, 1, 3, {0, 1}, 1, 3},
  };
  for (const auto& c : cases) {
    QueueSnapshot s;
    s.files = paths;
    s.selection = c.selection;
    s.focus_index = c.focus;
    s.last_single_index = c.last_single;
    update_file_list(*g->ui);
    pump(30);
    // Reset after the refill and its events, which may load a row themselves; the count is to
    // cover the restore alone.
    selects = 0;
    restore_queue_snapshot(*g->ui, s);
    // The flag that stops recording during a restore must be down again afterwards, or later
    // actions would not reach the history.
    EXPECT_FALSE(st().queue_history_restoring);
    EXPECT_EQ(list().curselection(), c.want_selection) << c.what;
    EXPECT_EQ(queue_focus_index(*g->ui), c.want_focus) << c.what;
    EXPECT_EQ(st().queue_last_single_index, c.want_last_single) << c.what;
    // The restore loads the row itself only when something is selected (the list may tell it again later).
    EXPECT_EQ(selects >= 1, !c.want_selection.empty()) << c.what;
    pump(30);
  }
  // An empty queue: nothing selected, no remembered row, no row loaded.
  QueueSnapshot empty;
  // Row 0 does not exist in an empty queue, so even this smallest index must be dropped.
  empty.last_single_index = 0;
  selects = 0;
  restore_queue_snapshot(*g->ui, empty);
  EXPECT_TRUE(st().selected_files.empty());
  EXPECT_FALSE(st().queue_last_single_index);
  EXPECT_EQ(selects, 0);
  // Needed because the wrapper refers to locals of this test, which are gone once it returns.
  g->ui->hooks().queue.on_file_select = saved;
}

TEST(BrushWindow, BrushSizesModesAndPointerShapes) {
  queue_of(1, "sizes");
  struct Case {
    double given;
    // Sizes are rounded with halves going to the even number, so 2.5 gives 2 and 3.5 gives 4.
    // Results below 1 are raised to 1, as 0 and -7 show.
    int want;
  } cases[] = {{0, 1}, {2.5, 2}, {3.5, 4}, {50, 50}, {-7, 1}};
  CoutCapture out;
  for (auto c : cases) {
    set_brush_size(*g->ui, c.given);
    EXPECT_EQ(st().brush_size, c.want) << c.given;
  }
  EXPECT_EQ(out.count("Brush size: 50px"), 1);
  w().brush_menu.invoke("Brush Size: 20");
  EXPECT_EQ(st().brush_size, 20);
  paint_mode("WHITE");
  EXPECT_EQ(st().paint_mode, "WHITE");
  // The system pointer is hidden in a paint mode, where the ring drawn on the canvas shows the
  // position and size of the brush.
  EXPECT_EQ(w().canvas_source.cget("-cursor"), "none");
  g->ui->hooks().brush.toggle_paint_mode(*g->ui, "WHITE");  // not one of the labels: nothing changes
  EXPECT_EQ(st().paint_mode, "WHITE");
  paint_mode("PAN");
  EXPECT_EQ(w().canvas_source.cget("-cursor"), "fleur");
  set_brush_size(*g->ui, 10);
}

namespace {

// The source photo's pixels as Tk holds them (blue, green, red, alpha).
cv::Mat shown_photo() { return preview_state().source_photo.to_mat(); }

// What a whole redraw of the source canvas shows now: nothing kept from the redraws before.
cv::Mat whole_redraw_photo() {
  // Dropping the kept record makes the refresh rebuild the whole picture instead of updating parts
  // of it, which gives the reference for the partial redraws.
  preview_state().source_shown.reset();
  refresh_source_canvas(*g->ui);
  return shown_photo();
}

// Stricter than changed_pixels: a difference of 1 in a single channel, alpha included, counts.
// Size and type are compared first because the element comparison needs them equal, and reshape(1)
// turns the channels into plain columns, since countNonZero takes one channel only.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(cv::Mat(a != b).reshape(1)) == 0;
}

// One stroke through real events, each motion's redraw let through before the next.
void stroke(const std::vector<cv::Point>& points) {
  call({"event", "generate", canvas(), "<ButtonPress-1>", "-x", points[0].x, "-y", points[0].y});
  for (size_t i = 1; i < points.size(); ++i) {
    call({"event", "generate", canvas(), "<B1-Motion>", "-x", points[i].x, "-y", points[i].y});
    // Without this wait several motions could share one redraw, and the step-by-step updates would
    // not be exercised. A timeout leaves this helper only, not the test that called it.
    ASSERT_TRUE(pump_until([] { return !st().source_zoom_redraw_pending; }, 5000));
  }
  call({"event", "generate", canvas(), "<ButtonRelease-1>", "-x", points.back().x, "-y", points.back().y});
  g->app->update();
}

}  // namespace

// A stroke, an undo and a redo redraw only what they changed; the photo on show is then, pixel for pixel, what
// a whole redraw gives, at fit (blocks averaged first), zoomed in and with a reduction.
TEST(BrushWindow, TheShownPictureAfterStrokesAndUndoIsTheWholeRedraws) {
  const fs::path file = g->dir / "large.png";
  {
    cv::Mat m(1100, 1600, CV_8UC3);
    // Noise makes a block averaged from the wrong pixels or drawn one off visible at once. The
    // flat disc in the middle gives the strokes an even ground as well.
    cv::randu(m, 0, 256);
    cv::circle(m, {800, 550}, 400, cv::Scalar(30, 60, 90), cv::FILLED);
    cv::imwrite(file.string(), m);
  }
  struct Case {
    const char* what;
    // At 1.1 a step, 18 wheel steps enlarge the fitted view about 5.6 times.
    int wheel_steps, reduction;
  } cases[] = {{"at fit", 0, 0}, {"zoomed in", 18, 0}, {"reduced", 0, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    st().selected_files = {file.string()};
    update_file_list(*g->ui);
    // The width is checked because a raster left from another test would satisfy a plain null
    // check before this file is loaded.
    ASSERT_TRUE(pump_until([] { return st().current_cv_image && st().current_cv_image->cols == 1600; }, 60000));
    // All cases use the same file, so strokes from the case before would still be in its
    // histories.
    img_history(*g->ui).clear();
    img_redo_stack(*g->ui).clear();
    fit_both_previews(*g->ui);
    w().scale_reduction.set(c.reduction);
    g->ui->hooks().previews.on_slider_drag(*g->ui, c.reduction);
    auto tr = displayed_source_view_transform(*g->ui, true);
    ASSERT_TRUE(tr);
    for (int i = 0; i < c.wheel_steps; ++i)
      call({"event", "generate", canvas(), "<Button-4>", "-x", tr->can_w / 2, "-y", tr->can_h / 2});
    pump(60);
    paint_mode("BLACK");
    set_brush_size(*g->ui, 25);
    const cv::Mat before = whole_redraw_photo();
    ASSERT_TRUE(preview_state().source_shown);
    // Blocks of pixels are averaged first only when the large picture is shrunk to fit; zoomed in
    // or with a reduction set, k must stay below 2.
    EXPECT_EQ(preview_state().source_shown->blocks.k >= 2, c.wheel_steps == 0 && c.reduction == 0);
    // Read after the whole redraw above, so the comparison below covers the stroke alone.
    const auto item = st().canvas_image_id;
    const int cx = w().canvas_source.winfo_width() / 2, cy = w().canvas_source.winfo_height() / 2;

    stroke({{cx - 40, cy - 20}, {cx - 10, cy + 15}, {cx + 30, cy - 5}, {cx + 45, cy + 25}});
    EXPECT_EQ(st().canvas_image_id, item);  // the item stayed: only its changed pixels went in
    const cv::Mat after_stroke = shown_photo();
    // Guards the next check: if the stroke had painted nothing, the stroke and redraw pictures
    // would agree without proving anything.
    EXPECT_FALSE(same_pixels(after_stroke, before));
    EXPECT_TRUE(same_pixels(after_stroke, whole_redraw_photo()));
    // Tk's own answer for a pixel the stroke changed.
    std::vector<cv::Point> changed;
    cv::Mat grey;
    // The comparison gives a mask of 0 or 255 per channel. Turning it grey leaves one channel for
    // findNonZero, and alpha does not count.
    cv::cvtColor(cv::Mat(after_stroke != before), grey, cv::COLOR_BGRA2GRAY);
    cv::findNonZero(grey, changed);
    ASSERT_FALSE(changed.empty());
    const cv::Point p = changed[changed.size() / 2];
    const cv::Vec4b v = after_stroke.at<cv::Vec4b>(p.y, p.x);
    // Asks Tk itself, so the check does not rest on to_mat alone. Tk answers with red, green,
    // blue, whereas the matrix holds blue, green, red, hence the indexes 2, 1, 0.
    EXPECT_EQ(call({preview_state().source_photo.name(), "get", p.x, p.y}),
              std::to_string(v[2]) + " " + std::to_string(v[1]) + " " + std::to_string(v[0]));

    // A second stroke while a trace still holds the raster: it paints on a copy, and still only what changed.
    {
      // While this share lives the raster has a second holder, so the stroke must move to a copy.
      // The block ends the share before the undos that follow.
      FrozenRaster held = current_working_raster_share();
      // Read again because the whole redraw since the first stroke may have made a new canvas
      // item.
      const auto item2 = st().canvas_image_id;
      stroke({{cx - 30, cy + 30}, {cx + 30, cy - 30}});
      EXPECT_NE(st().current_cv_image.get(), held.get());
      EXPECT_EQ(st().canvas_image_id, item2);
      EXPECT_TRUE(same_pixels(shown_photo(), whole_redraw_photo()));
    }
    // Two undos take back both strokes, and the single redo further down brings back the first,
    // which is why that result is compared with after_stroke.
    key(canvas(), "<Control-z>");
    key(canvas(), "<Control-z>");
    EXPECT_TRUE(same_pixels(shown_photo(), before));
    EXPECT_TRUE(same_pixels(shown_photo(), whole_redraw_photo()));
    key(canvas(), "<Control-y>");
    EXPECT_TRUE(same_pixels(shown_photo(), after_stroke));
    EXPECT_TRUE(same_pixels(shown_photo(), whole_redraw_photo()));
    paint_mode("PAN");
  }
  // Sets the slider and then runs its handler, so that widget and preview are both back at no
  // reduction for later tests.
  w().scale_reduction.set(0);
  g->ui->hooks().previews.on_slider_drag(*g->ui, 0);
}
