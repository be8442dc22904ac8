/*
 * Drives the C++ wrappers for photos, canvases, trees, menus, toplevels and entries against a live
 * Tk, and checks the URI list decoder used for drops. A test builds an object through its wrapper,
 * then reads the result back through the wrapper or by asking Tk directly with call. The tests
 * share the one App from app(), so a widget, style or photo left alive is still there for the next
 * test. Where a check depends on real sizes or visible rows, update runs first so that Tk has laid
 * the windows out.
 */
#include "tk_test_app.hpp"
#include "tk/dnd.hpp"
#include "tk/photo.hpp"
#include "tk/widget.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

using namespace movra::tk;
using movra::tk::testing::app;

TEST(Photo, FilledFromBgrBgraAndGrayMats) {
  auto& a = app();
  cv::Mat bgr(3, 4, CV_8UC3, cv::Scalar(10, 20, 30));  // B G R
  // Mat::at takes row then column while Tk's get takes x then y, so this pixel is read back as get
  // 2 1, with its bytes reversed from B G R to R G B.
  bgr.at<cv::Vec3b>(1, 2) = cv::Vec3b(200, 100, 50);
  Photo p = Photo::from_mat(a, bgr);
  EXPECT_EQ(p.width(), 4);
  EXPECT_EQ(p.height(), 3);
  // Tk reads back R G B
  EXPECT_EQ(a.call({p.name(), "get", 0, 0}), "30 20 10");
  EXPECT_EQ(a.call({p.name(), "get", 2, 1}), "50 100 200");

  // A put of a whole picture also takes over its size: the photo goes from 4x3 to 2x2 here and
  // grows to 6x5 with the gray one. Alpha 0 at row 0, column 1 must show up as transparent at x 1,
  // y 0.
  cv::Mat bgra(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  bgra.at<cv::Vec4b>(0, 1) = cv::Vec4b(9, 8, 7, 0);
  p.put(bgra);
  EXPECT_EQ(p.width(), 2);
  EXPECT_EQ(a.call({p.name(), "get", 0, 0}), "3 2 1");
  EXPECT_EQ(a.call({p.name(), "transparency", "get", 1, 0}), "1");
  cv::Mat back = p.to_mat();
  EXPECT_EQ(back.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 255));

  // One channel is spread over all three, so 77 reads back as 77 77 77.
  cv::Mat gray(5, 6, CV_8UC1, cv::Scalar(77));
  p.put(gray);
  EXPECT_EQ(p.width(), 6);
  EXPECT_EQ(a.call({p.name(), "get", 5, 4}), "77 77 77");

  // a view into a larger image (not continuous)
  cv::Mat big(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
  big(cv::Rect(2, 2, 3, 3)).setTo(cv::Scalar(0, 255, 0));
  // The view's rows hold 9 bytes but start 30 bytes apart. Code that read them as packed would
  // take pixel 2,2 from byte 24, which is a black pixel of the next row of big, so this corner
  // shows whether the row step is honoured.
  p.put(big(cv::Rect(2, 2, 3, 3)));
  EXPECT_EQ(a.call({p.name(), "get", 2, 2}), "0 255 0");

  // A float picture is refused with an exception, and the photo stays usable for the resize that
  // follows.
  EXPECT_THROW(p.put(cv::Mat(2, 2, CV_32FC1)), TkError);
  p.resize(8, 9);
  EXPECT_EQ(p.width(), 8);
  EXPECT_EQ(p.height(), 9);
  EXPECT_TRUE(p.exists());
  p.destroy();
  EXPECT_FALSE(p.exists());
}

TEST(Photo, APutAtAPlaceChangesOnlyThosePixels) {
  auto& a = app();
  Photo p = Photo::from_mat(a, cv::Mat(6, 8, CV_8UC3, cv::Scalar(10, 20, 30)));
  // A part of a larger picture: its rows lie apart in memory.
  cv::Mat big(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
  big(cv::Rect(1, 1, 3, 2)).setTo(cv::Scalar(5, 6, 7));
  // The patch is 3 wide and 2 high, so at 4,3 it covers x 4 to 6 and y 3 to 4; the photo keeps its
  // 8x6 size, unlike with put.
  p.put_at(big(cv::Rect(1, 1, 3, 2)), 4, 3);
  EXPECT_EQ(p.width(), 8);
  EXPECT_EQ(p.height(), 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 4 && x < 7 && y >= 3 && y < 5;
      EXPECT_EQ(a.call({p.name(), "get", x, y}), inside ? "7 6 5" : "30 20 10") << x << "," << y;
    }
  // Three channels are not enough to be accepted: the depth must fit too, and 16 bits per channel
  // does not.
  EXPECT_THROW(p.put_at(cv::Mat(2, 2, CV_16UC3), 0, 0), TkError);
  p.destroy();
}

TEST(Canvas, ItemsTagsGeometryAndViews) {
  auto& a = app();
  // The scroll region is larger than the 300x200 window, which leaves room for the view to move by
  // 50 further down.
  Canvas c = Canvas::create(a, ".", {{"-width", 300}, {"-height", 200}, {"-scrollregion", "0 0 1000 1000"}});
  c.pack();
  a.update();
  long long r = c.create_item("rectangle", {10, 10, 50, 40}, {{"-fill", "red"}, {"-tags", "shape"}});
  long long t = c.create_text(100, 100, "hello", {{"-tags", std::vector<std::string>{"label", "shape"}}});
  EXPECT_EQ(c.type(r), "rectangle");
  EXPECT_EQ(c.find_withtag("shape").size(), 2u);
  c.move(r, 5, 5);
  EXPECT_EQ(c.coords(r), (std::vector<double>{15, 15, 55, 45}));
  // Scaling is about the point 15,15, so that corner stays put while the other goes to 15 + 40 * 2
  // = 95 and 15 + 30 * 2 = 75.
  c.scale(r, 15, 15, 2, 2);
  EXPECT_EQ(c.coords(r), (std::vector<double>{15, 15, 95, 75}));
  c.coords(r, {0, 0, 10, 10});
  auto bb = c.bbox(r);
  ASSERT_TRUE(bb.has_value());
  // The box takes in the outline as well as the coordinates, so its left edge may lie below 0.
  EXPECT_LE((*bb)[0], 0);
  // A tag that matches nothing gives an empty optional, not an exception.
  EXPECT_FALSE(c.bbox("nothing").has_value());
  c.itemconfigure("label", {{"-fill", "#123456"}});
  EXPECT_EQ(c.itemcget(t, "-fill"), "#123456");
  c.addtag_withtag("extra", r);
  EXPECT_EQ(c.gettags(r), (std::vector<std::string>{"shape", "extra"}));
  c.dtag(r, "extra");
  c.raise(r);
  // Items are listed in stacking order from the bottom up, so a raised item comes last and a
  // lowered one first.
  EXPECT_EQ(c.find_all().back(), std::to_string(r));
  c.lower_item(r);
  EXPECT_EQ(c.find_all().front(), std::to_string(r));
  EXPECT_FALSE(c.find_overlapping(0, 0, 5, 5).empty());
  int clicks = 0;
  c.tag_bind("shape", "<ButtonPress-1>", [&](const Event& e) {
    ++clicks;
    EXPECT_EQ(e.x, 5);
    return Flow::Continue;
  });
  // The click at 5,5 lands in the rectangle, which was set to 0,0 to 10,10 above. A generated
  // event is handled before the call returns, so clicks can be checked without an update.
  c.event_generate("<ButtonPress-1>", {{"-x", 5}, {"-y", 5}});
  EXPECT_EQ(clicks, 1);
  c.scan_mark(0, 0);
  // With gain 1, dragging 50 pixels left and up from the mark moves the view 50 right and down, so
  // window position 0 shows canvas position 50.
  c.scan_dragto(-50, -50, 1);
  EXPECT_DOUBLE_EQ(c.canvasx(0), 50);
  EXPECT_DOUBLE_EQ(c.canvasy(0), 50);
  c.xview_moveto(0);
  c.yview_moveto(0);
  EXPECT_DOUBLE_EQ(c.xview()[0], 0.0);
  c.delete_items("all");
  EXPECT_TRUE(c.find_all().empty());
  c.destroy();
}

TEST(Treeview, RowsWithImagesSelectionAndIdentify) {
  auto& a = app();
  Treeview tv = Treeview::create(a, ".", {{"-show", "tree"}, {"-style", "Queue.Treeview"}});
  // The tree already uses this style name; ttk takes what it does not set from Treeview, the part
  // after the dot. A height of 60 leaves room for the 50 pixel pictures.
  style_configure(a, "Queue.Treeview", {{"-rowheight", 60}});
  EXPECT_EQ(style_lookup(a, "Queue.Treeview", "-rowheight"), "60");
  tv.pack({{"-fill", "both"}, {"-expand", 1}});
  Photo thumb = Photo::from_mat(a, cv::Mat(50, 50, CV_8UC3, cv::Scalar(0, 0, 255)));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(tv.insert("", "end", {{"-text", "row " + std::to_string(i)}, {"-image", thumb.name()}}));
  a.update();
  EXPECT_EQ(tv.children(), ids);
  EXPECT_EQ(tv.item(ids[2], "-image"), thumb.name());
  EXPECT_EQ(tv.index(ids[3]), 3);
  tv.selection_set({ids[1], ids[3]});
  EXPECT_EQ(tv.selection(), (std::vector<std::string>{ids[1], ids[3]}));
  tv.selection_remove({ids[1]});
  EXPECT_EQ(tv.selection(), (std::vector<std::string>{ids[3]}));
  tv.see(ids[4]);
  // Scrolling back to the first row puts it at the top again, which the identify checks below rely
  // on: with rows of 60 and no heading, y 5 is in row 0 and y 65 in row 1.
  tv.see(ids[0]);
  a.update();
  EXPECT_EQ(tv.identify_row(5), ids[0]);
  EXPECT_EQ(tv.identify_row(65), ids[1]);
  tv.delete_items({ids[0], ids[1]});
  EXPECT_EQ(tv.children().size(), 3u);
  tv.focus_item(ids[2]);
  EXPECT_EQ(tv.focus_item(), ids[2]);
  tv.destroy();
  thumb.destroy();
}

TEST(Menu, EntriesRunTheirCallbacks) {
  auto& a = app();
  Menu m = Menu::create(a, ".");
  int which = -1;
  // Brackets and spaces in a label must arrive as plain text; evaluated as a Tcl script, [exit 3]
  // would run as a command.
  m.add_command("Remove [exit 3]", [&] { which = 0; });
  m.add_separator();
  // The separator takes up an index of its own, so Copy is entry 2.
  int idx = m.add_command("Copy", [&] { which = 2; }, {{"-accelerator", "Ctrl+C"}});
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(m.entry_count(), 3);
  EXPECT_EQ(m.entrycget(0, "-label"), "Remove [exit 3]");
  m.invoke(2);
  EXPECT_EQ(which, 2);
  m.entryconfigure(0, {{"-state", "disabled"}});
  m.invoke(0);
  EXPECT_EQ(which, 2);  // disabled entries do not run
  m.entryconfigure(0, {{"-state", "normal"}});
  m.invoke(0);
  EXPECT_EQ(which, 0);
  m.destroy();
}

TEST(Toplevel, WindowManagerCalls) {
  auto& a = app();
  Toplevel t = Toplevel::create(a);
  t.title("Laser Bridge Progress");
  EXPECT_EQ(t.title(), "Laser Bridge Progress");
  t.geometry("520x260+10+20");
  t.minsize(100, 80);
  t.resizable(false, false);
  t.transient(".");
  bool closing = false;
  t.protocol("WM_DELETE_WINDOW", [&] { closing = true; });
  a.update();
  EXPECT_EQ(t.winfo_width(), 520);
  EXPECT_EQ(t.winfo_height(), 260);
  EXPECT_EQ(t.state(), "normal");
  t.withdraw();
  EXPECT_EQ(t.state(), "withdrawn");
  t.deiconify();
  a.call({"wm", "protocol", t.path(), "WM_DELETE_WINDOW"});  // the handler is a C++ command
  // Asking for the protocol without a handler returns the current one; calling that name runs the
  // callback as a close request would, with no window manager involved.
  a.call({a.call({"wm", "protocol", t.path(), "WM_DELETE_WINDOW"})});
  EXPECT_TRUE(closing);
  Photo icon = Photo::from_mat(a, cv::Mat(16, 16, CV_8UC3, cv::Scalar(255, 0, 0)));
  EXPECT_NO_THROW(t.iconphoto(icon.name()));
  EXPECT_NO_THROW(t.attributes("-topmost", 1));
  EXPECT_EQ(a.call({"winfo", "class", "."}), "Movra");
  t.destroy();
  EXPECT_FALSE(t.exists());
}

TEST(Toplevel, GrabAndWaitWindowReturnWhenTheWindowCloses) {
  auto& a = app();
  Toplevel t = Toplevel::create(a);
  a.update();
  // Tk can refuse a grab, for example while the window is not viewable. That is tolerated because
  // the wait below does not depend on it.
  try {
    t.grab_set();
  } catch (const TkError&) {}
  // The timer has to be set before wait_window blocks, since it fires from the event loop running
  // inside that wait. The copied handle names the same window, so t no longer exists afterwards.
  a.after(50, [t] { t.destroy(); });
  t.wait_window();
  EXPECT_FALSE(t.exists());
}

// A dropped URI list comes out as the paths its bytes name: %XX as one byte each, so UTF-8 names stay UTF-8.
TEST(Dnd, UriListDecodesToTheBytesOfEachPath) {
  // The rows cover both line endings, skipped comments and blank lines, a scheme in capitals, and
  // hex digits in either case. Broken escapes such as %zz and a cut-off %4 stay as written. The
  // last list is 18 bytes long, 17 of text and a closing NUL, which must not end up in the path.
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///tmp/a%20b.png\r\nfile:///tmp/%E2%AD%90%20St%C3%BCck.svg\r\n",
       {"/tmp/a b.png", "/tmp/\u2b50 St\u00fcck.svg"}},
      {"file://localhost/tmp/x%7dy\nFILE:/tmp/raw \u00e9.png\n", {"/tmp/x}y", "/tmp/raw \u00e9.png"}},
      {"# a comment\r\n\r\n/tmp/bare path.png\r\n", {"/tmp/bare path.png"}},
      {"file:///tmp/bad%zz%4\r\n", {"/tmp/bad%zz%4"}},
      // Another host's file and other schemes come back whole, for the caller to name.
      {"file://elsewhere/tmp/a.png\r\nhttps://example.invalid/a.png\r\n",
       {"file://elsewhere/tmp/a.png", "https://example.invalid/a.png"}},
      {std::string("file:///tmp/n.png\0", 18), {"/tmp/n.png"}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_uri_list(c.list), c.paths) << c.list;
  auto& a = app();
  EXPECT_EQ(split_list(a, "{a b} c"), (std::vector<std::string>{"a b", "c"}));
  EXPECT_THROW(split_list(a, "{unbalanced"), TkError);
}

TEST(Canvas, CoordinatesArriveExactly) {
  auto& a = app();
  Canvas c = Canvas::create(a, ".");
  // Whole 1/1024ths (sent with their own exact text) and values that are not.
  const std::vector<double> xy = {1.0 / 3, -2.5, 1e-7, 123456.789, 0.0009765625, -1023.9990234375, 7.0, 1e15};
  long long p = c.create_item("polygon", xy, {{"-outline", "red"}});
  // Compared with exact equality on purpose: a coordinate rounded on its way through text would
  // fail here.
  EXPECT_EQ(c.coords(p), xy);
  // The same values as one list word of plain doubles.
  long long q = c.create_item_list("line", xy, {{"-fill", "red"}, {"-tags", "one_list"}});
  EXPECT_EQ(c.coords(q), xy);
  EXPECT_EQ(c.find_withtag("one_list").size(), 1u);
  // A polygon from one list is the same item as one from separate words: type, coordinates, box, options.
  long long r = c.create_item_list("polygon", xy, {{"-outline", "red"}, {"-width", 3}, {"-tags", "from_list"}});
  EXPECT_EQ(c.type(r), "polygon");
  EXPECT_EQ(c.coords(r), xy);
  EXPECT_EQ(c.bbox(r), c.bbox(p));
  EXPECT_EQ(c.itemcget(r, "-width"), "3.0");
  EXPECT_EQ(c.gettags(r), std::vector<std::string>{"from_list"});
  // Bad coordinates fail as before and leave no empty item behind.
  const std::size_t before = c.find_all().size();
  // Three numbers cannot form x,y pairs.
  EXPECT_THROW(c.create_item_list("polygon", {1, 2, 3}, {{"-tags", "odd"}}), TkError);
  EXPECT_EQ(c.find_all().size(), before);
  std::vector<double> moved = xy;
  for (double& v : moved) v += 0.5;
  c.coords(p, moved);
  EXPECT_EQ(c.coords(p), moved);
  EXPECT_EQ(c.itemcget(p, "-outline"), "red");
  c.destroy();
  // The text made for each coordinate reads back as the very same number.
  for (double v : {0.0009765625, -1023.9990234375, 7.0, 1e15, 1.0 / 3, -0.0, 123.5}) {
    Obj o(_coordinate_obj(v));
    const std::string text = o.str();
    EXPECT_EQ(std::stod(text), v) << text;
    // -0.0 == 0.0 is true, so the comparison above would miss a lost minus sign.
    EXPECT_EQ(std::signbit(std::stod(text)), std::signbit(v)) << text;
  }
  EXPECT_EQ(Obj(_coordinate_obj(-1023.9990234375)).str(), "-1023.9990234375");
  EXPECT_EQ(Obj(_coordinate_obj(0.5)).str(), "0.5");
}

TEST(Entries, CtrlASelectsAllSoTypingReplacesTheText) {
  auto& a = app();
  struct Chord {
    const char* keysym;
    int state;  // Control, with Shift for the capital
  };
  // The classic and themed widgets have separate binding classes in Tk, so the chord has to work
  // in each of the four.
  for (const char* kind : {"entry", "ttk::entry", "spinbox", "ttk::spinbox"}) {
    for (const Chord chord : {Chord{"a", 4}, Chord{"A", 5}}) {
      SCOPED_TRACE(std::string(kind) + " " + chord.keysym);
      Widget e = Widget::create(a, kind, ".", {});
      e.pack();
      // The text starts as 1 with the cursor behind it, so a chord that selected nothing would
      // leave 1101 instead of 101.
      a.call({e.path(), "insert", "end", "1"});
      a.call({e.path(), "icursor", "end"});
      // Tk sends generated key events to the window with the focus, and the focus may arrive late,
      // so it is asked for again up to 100 times, with 20 ms of events between tries.
      for (int i = 0; i < 100 && a.call({"focus"}) != e.path(); ++i) {
        e.focus_force();
        a.process_events_for(20);
      }
      ASSERT_EQ(a.call({"focus"}), e.path());
      e.event_generate("<KeyPress>", {{"-keysym", chord.keysym}, {"-state", chord.state}});
      for (const char* digit : {"1", "0", "1"}) e.event_generate("<KeyPress>", {{"-keysym", digit}});
      a.update();
      EXPECT_EQ(a.call({e.path(), "get"}), "101");
      e.destroy();
    }
  }
}
