// The work queue inside the real main window under the virtual display: intake, refresh and selection,
// duplicates and the bulk paste, Ctrl+V against a real clipboard owner, and the Photoshop pull.
#include <gtest/gtest.h>
#include <unistd.h>
#include <tcl.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "common/atomic_file.hpp"
#include "client/shell/main_window.hpp"
#include "client/queue/clipboard_paste.hpp"
#include "client/queue/file_intake.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/queue/photoshop_link.hpp"
#include "client/queue/queue_duplicates.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/queue/queue_state.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"
#include "platform/x11_clipboard.hpp"
#include "tk/app.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using movra::platform::ClipboardOwner;

namespace {

struct World : movra_test::WindowWorld {
  using WindowWorld::WindowWorld;
  std::vector<std::pair<std::string, std::string>> statuses;
  std::vector<std::pair<std::string, std::string>> popups;
};
World* g = nullptr;

// A space in the folder name: every path the queue handles has one.
testing::Environment* const env_registration = movra_test::add_offline_window_env(g, "movra queue window", [] {
  auto& env = queue_env();
  env.status_log = [](const std::string& t, const std::string& c) { g->statuses.emplace_back(t, c); };
  env.show_error = [](ClientUI&, const std::string& t, const std::string& m) { g->popups.emplace_back(t, m); };
});

void pump(int ms) { g->app->process_events_for(ms); }
bool pump_until(const std::function<bool()>& cond, int ms) { return movra_test::pump_until(*g->app, cond, ms, 10); }

// Runs the main loop's own steps (no `update`, which would run every ready slice at once) until the intake
// has taken its last path, with a ticker beside it; returns how many times the ticker ran meanwhile.
int turns_while_intake_runs(int max_turns = 10000000) {
  int ticks = 0;
  std::function<void()> tick = [&] {
    if (!drop_pending()) return;
    ++ticks;
    g->app->after(1, tick);
  };
  g->app->after(1, tick);
  for (int turns = 0; drop_pending() && turns < max_turns; ++turns) Tcl_DoOneEvent(0);
  return ticks;
}

ClientState& st() { return g->ui->state(); }
ThumbnailQueue& list() { return *queue_state().list; }

// A folder of its own per test, with a space in its name.
fs::path folder(const std::string& name) {
  fs::path p = g->dir / ("in put " + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}
std::string png(const fs::path& p, int w = 12, int h = 8) {
  cv::imwrite(p.string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)));
  return p.string();
}

void reset_queue() {
  st().queue_bulk_paste_active = false;
  st().selected_files.clear();
  st().internal_clipboard.reset();
  update_file_list(*g->ui);
  pump(30);
  st().history.clear();
  g->statuses.clear();
  g->popups.clear();
}

// A file URI as file managers write it: every byte of a name but the unreserved ones as %XX.
std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (const auto& part : fs::path(path)) {
    if (part == "/") continue;
    out += "/" + movra::net::url_escape(part.string());
  }
  return out;
}

// The root coordinates of a widget's middle.
std::pair<int, int> middle_of(const movra::tk::Widget& w) {
  return {w.winfo_rootx() + w.winfo_width() / 2, w.winfo_rooty() + w.winfo_height() / 2};
}

// A drag by another process (xdnd_sender) through `points`, dropping `uris` at the last; the event loop runs
// meanwhile, as the target's answers come from it. Returns the sender's report.
std::string xdnd_drag(const std::vector<std::string>& uris, const std::vector<std::pair<int, int>>& points) {
  const fs::path list_file = g->dir.path() / "uri-list";
  std::string text;
  for (const auto& u : uris) text += u + "\r\n";
  movra::common::write_file_atomic(list_file, text, false);
  std::vector<std::string> argv{XDND_SENDER_EXE, list_file.string()};
  for (auto [x, y] : points) {
    argv.push_back(std::to_string(x));
    argv.push_back(std::to_string(y));
  }
  std::string out;
  int status = -1;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    status = movra::platform::run_process(argv, &out);
    done = true;
  });
  pump_until([&] { return done.load(); }, 60000);
  sender.join();
  EXPECT_EQ(status, 0) << out;
  return out;
}

bool saw_status(const std::string& text) {
  for (const auto& s : g->statuses)
    if (s.first == text) return true;
  return false;
}

// PNG bytes with a pHYs chunk in pixels per metre.
std::string png_bytes(int w, int h, std::optional<unsigned> ppm) {
  std::vector<uchar> buf;
  cv::imencode(".png", cv::Mat(h, w, CV_8UC3, cv::Scalar(200, 100, 50)), buf);
  std::string b(buf.begin(), buf.end());
  if (!ppm) return b;
  std::string chunk("pHYs");
  for (int k = 0; k < 2; ++k)
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<char>((*ppm >> s) & 0xff));
  chunk.push_back(1);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
  std::string out = b.substr(0, 33);
  out += std::string("\0\0\0\x09", 4) + chunk;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((crc >> s) & 0xff));
  return out + b.substr(33);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Intake

// A drag from another X client, refused over the toolbar and accepted over the list; the names with spaces,
// UTF-8 letters and emoji arrive whole, and a dropped folder brings its images in name order.
TEST(QueueIntake, XdndDropFromAnotherClientLandsOnTheList) {
  reset_queue();
  fs::path d = folder("drop");
  std::string ab = png(d / "a b.png");
  std::string star = png(d / "\u2b50 St\u00fcck \U0001F600.png");
  std::ofstream(d / "c.svg") << "<svg xmlns='http://www.w3.org/2000/svg'/>";
  std::string c = (d / "c.svg").string();
  fs::create_directories(d / "sub dir \u00e9");
  std::string y = png(d / "sub dir \u00e9" / "y 2.png");
  std::string x = png(d / "sub dir \u00e9" / "x 1.png");
  std::ofstream(d / "sub dir \u00e9" / "notes.txt") << "not an image";
  auto& w = g->ui->widgets();
  w.root.update_idletasks();
  const auto over_list = middle_of(movra::tk::Widget(*g->app, w.list_files));
  const auto over_toolbar = middle_of(w.frame_top);
  auto answer_at = [](std::pair<int, int> p, int accept) {
    return "position " + std::to_string(p.first) + " " + std::to_string(p.second) +
           " accept=" + std::to_string(accept) + "\n";
  };
  // Let go over the toolbar: refused there, so nothing is dropped and no row comes, though the list accepted.
  const std::string refused = xdnd_drag({file_uri(ab)}, {over_list, over_toolbar});
  EXPECT_EQ(refused, answer_at(over_list, 1) + answer_at(over_toolbar, 0) + "not dropped\n");
  g->app->update();
  EXPECT_FALSE(drop_pending());
  EXPECT_TRUE(st().selected_files.empty());
  EXPECT_EQ(list().size(), 0u);

  const std::string report = xdnd_drag({file_uri(ab), file_uri(star), "file://localhost" + file_uri(c).substr(7),
                                        file_uri((d / "sub dir \u00e9").string())},
                                       {over_toolbar, over_list});
  EXPECT_NE(report.find("position " + std::to_string(over_toolbar.first) + " " + std::to_string(over_toolbar.second) +
                        " accept=0"),
            std::string::npos)
      << report;
  EXPECT_NE(
      report.find("position " + std::to_string(over_list.first) + " " + std::to_string(over_list.second) + " accept=1"),
      std::string::npos)
      << report;
  EXPECT_NE(report.find("finished accepted=1"), std::string::npos) << report;
  ASSERT_TRUE(pump_until([] { return !drop_pending() && st().selected_files.size() == 5; }, 20000))
      << st().selected_files.size();
  EXPECT_EQ(st().selected_files, (std::vector<std::string>{ab, star, c, x, y}));
  EXPECT_EQ(g->ui->widgets().lbl_file_count.cget("text"), "5 FILES");

  // Over the first row of the filled list a drop is accepted as well.
  w.root.update_idletasks();
  movra::tk::Widget lw(*g->app, w.list_files);
  const std::pair<int, int> over_row{lw.winfo_rootx() + 20, lw.winfo_rooty() + THUMB_ROW_HEIGHT / 2};
  const std::string z = png(d / "z.png");
  const std::string on_row = xdnd_drag({file_uri(z)}, {over_row});
  EXPECT_EQ(on_row, answer_at(over_row, 1) + "finished accepted=1\n");
  ASSERT_TRUE(pump_until([] { return !drop_pending() && st().selected_files.size() == 6; }, 20000))
      << st().selected_files.size();
  EXPECT_EQ(st().selected_files.back(), z);

  // A folder with no image in it is answered on the status line, never dropped in silence.
  fs::create_directories(d / "empty");
  g->statuses.clear();
  handle_drop(*g->ui, {(d / "empty").string()});
  EXPECT_TRUE(saw_status("\u26a0\ufe0f FOLDER NOT TAKEN: empty HOLDS NO IMAGES"));
  EXPECT_EQ(st().selected_files.size(), 6u);
}

TEST(QueueIntake, DropAcceptAndSkipCases) {
  reset_queue();
  fs::path d = folder("cases");
  std::string upper = png(d / "LOGO.PNG");
  std::string jpeg = (d / "photo.JPeG").string();
  cv::imwrite((d / "tmp.jpg").string(), cv::Mat(8, 8, CV_8UC3));
  fs::rename(d / "tmp.jpg", jpeg);
  fs::create_directories(d / "folder.png");
  std::ofstream(d / "anim.gif") << "GIF89a";
  std::string missing = (d / "gone.png").string();
  handle_drop(*g->ui, {upper, jpeg, upper, (d / "folder.png").string(), (d / "anim.gif").string(), missing});
  EXPECT_EQ(st().selected_files, (std::vector<std::string>{upper, jpeg}));  // stored as they came
  EXPECT_EQ(st().history.size(), 1u);

  // A drop of nothing usable: no rows, no refresh, but one history entry.
  handle_drop(*g->ui, {(d / "folder.png").string(), (d / "anim.gif").string(), missing, upper});
  EXPECT_EQ(st().selected_files.size(), 2u);
  EXPECT_EQ(st().history.size(), 2u);
  EXPECT_EQ(st().history.back().files, st().selected_files);

  // Exact text only: another spelling of the same file is a new row.
  std::string other = d.string() + "/./LOGO.PNG";
  handle_drop(*g->ui, {other});
  EXPECT_EQ(st().selected_files.size(), 3u);
}

// A drop larger than a slice goes on between events: the window turns while it runs, rows come in the order
// dropped with every skip rule kept, and a drop made meanwhile queues behind it.
TEST(QueueIntake, LargeDropIsTakenBetweenEvents) {
  reset_queue();
  fs::path d = folder("large");
  const std::string first = png(d / "p0.png");
  std::vector<std::string> dropped, expected;
  for (int i = 0; i < 1500; ++i) {
    const std::string p = (d / ("p" + std::to_string(i) + ".png")).string();
    if (i > 0) fs::copy_file(first, p);
    dropped.push_back(p);
    expected.push_back(p);
    if (i % 100 == 7) dropped.push_back(p);                          // a repeat is skipped
    if (i % 250 == 3) dropped.push_back((d / "gone.png").string());  // a missing file too
  }
  handle_drop(*g->ui, dropped);
  ASSERT_TRUE(drop_pending());
  EXPECT_GT(list().size(), 0u);  // the first slice's rows are there at once
  EXPECT_LT(list().size(), expected.size());
  EXPECT_EQ(list().size(), st().selected_files.size());
  const std::string later = png(d / "later.png");
  handle_drop(*g->ui, {later, first});
  const int turns_during_drop = turns_while_intake_runs(1000000);
  EXPECT_FALSE(drop_pending());
  EXPECT_GE(turns_during_drop, 1);
  expected.push_back(later);
  EXPECT_EQ(st().selected_files, expected);
  EXPECT_EQ(list().size(), expected.size());
  EXPECT_EQ(list().curselection(), std::vector<int>{static_cast<int>(expected.size()) - 1});
  EXPECT_EQ(g->ui->widgets().lbl_file_count.cget("text"), std::to_string(expected.size()) + " FILES");
  EXPECT_EQ(st().history.size(), 2u);
  EXPECT_TRUE(st().history.front().files.empty());
}

// "+ ADD FOLDER" on a folder of 5,000 images is taken as a drop is: the window turns between slices, rows
// come in as they are taken, and a file already queued is not taken twice.
TEST(QueueIntake, LargeFolderIsTakenBetweenEvents) {
  reset_queue();
  auto& env = queue_env();
  fs::path d = folder("large folder");
  const std::string first = png(d / "f0.png");
  std::vector<std::string> expected{first};
  for (int i = 1; i < 5000; ++i) {
    const std::string p = (d / ("f" + std::to_string(i) + ".png")).string();
    fs::copy_file(first, p);
    expected.push_back(p);
  }
  handle_drop(*g->ui, {first});
  ASSERT_EQ(st().selected_files, std::vector<std::string>{first});
  env.choose_folder = [d](ClientUI&) { return d.string(); };
  load_folder(*g->ui);
  env.choose_folder = nullptr;
  ASSERT_TRUE(drop_pending());
  EXPECT_GT(list().size(), 1u);
  EXPECT_LT(list().size(), expected.size());
  const int turns_during_intake = turns_while_intake_runs();
  EXPECT_FALSE(drop_pending());
  EXPECT_GE(turns_during_intake, 1);
  std::vector<std::string> files = st().selected_files;
  EXPECT_EQ(files.front(), first);
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  EXPECT_EQ(list().size(), expected.size());
  EXPECT_EQ(g->ui->widgets().lbl_file_count.cget("text"), std::to_string(expected.size()) + " FILES");
  EXPECT_EQ(st().history.size(), 2u);
  // And every row in view gets its thumbnail, at the end as after a drop and at the top once scrolled back,
  // with a photo of their own for the rows near the view only.
  const auto in_view_shown = [&] {
    movra::tk::Treeview tv(*g->app, list().path());
    int rows = 0;
    for (int y = THUMB_ROW_HEIGHT / 2; y < tv.winfo_height(); y += THUMB_ROW_HEIGHT) {
      const std::string id = tv.identify_row(y);
      if (id.empty()) continue;
      if (list().row_image(id) == list().placeholder_name()) return false;
      ++rows;
    }
    return rows > 0;
  };
  EXPECT_TRUE(pump_until(in_view_shown, 120000));
  g->app->call({list().path(), "yview", "moveto", 0});
  EXPECT_TRUE(pump_until(in_view_shown, 120000));
  EXPECT_LE(list().live_photo_count(), THUMB_LIVE_MAX);
}

TEST(QueueIntake, AddFilesAndAddFolder) {
  reset_queue();
  auto& env = queue_env();
  fs::path d = folder("folder");
  std::string a = png(d / "a.png"), b = png(d / "B.Bmp");
  std::ofstream(d / "notes.txt") << "x";
  fs::create_directories(d / "sub");
  png(d / "sub" / "inner.png");
  fs::create_directories(d / "dir.svg");  // taken by name, like a file

  env.choose_files = [](ClientUI&) { return std::vector<std::string>{}; };
  load_files(*g->ui);  // cancelled
  EXPECT_TRUE(st().history.empty());

  env.choose_files = [a](ClientUI&) { return std::vector<std::string>{a, a}; };
  load_files(*g->ui);
  EXPECT_EQ(st().selected_files, std::vector<std::string>{a});
  EXPECT_EQ(st().history.size(), 1u);
  load_files(*g->ui);  // only queued files: one more entry, rows unchanged
  EXPECT_EQ(st().selected_files, std::vector<std::string>{a});
  EXPECT_EQ(st().history.size(), 2u);

  env.choose_folder = [d](ClientUI&) { return d.string(); };
  load_folder(*g->ui);
  std::vector<std::string> files = st().selected_files;
  std::sort(files.begin() + 1, files.end());
  EXPECT_EQ(files, (std::vector<std::string>{a, b, (d / "dir.svg").string()}));
  EXPECT_EQ(st().history.size(), 3u);

  fs::path none = folder("nomatch");
  std::ofstream(none / "readme.txt") << "x";
  env.choose_folder = [none](ClientUI&) { return none.string(); };
  load_folder(*g->ui);
  EXPECT_EQ(st().history.size(), 3u);  // nothing at all, not even history
  env.choose_files = nullptr;
  env.choose_folder = nullptr;
}

// A folder's files come in by name (byte order of their names), whatever order the file system lists them in;
// the rows show them in that order too.
TEST(QueueIntake, AFolderComesInByName) {
  reset_queue();
  auto& env = queue_env();
  fs::path d = folder("by name");
  const std::string first = png(d / "m_seed.png");
  std::vector<std::string> expected{first};
  // Made in an order of their own, neither the names' nor its reverse.
  for (int i = 0; i < 60; ++i) {
    const int n = (i * 37) % 60;
    const std::string p = (d / ("f" + std::to_string(n / 10) + std::to_string(n % 10) + ".png")).string();
    fs::copy_file(first, p);
    expected.push_back(p);
  }
  expected.push_back(png(d / "A_upper.png"));
  std::sort(expected.begin(), expected.end());
  env.choose_folder = [d](ClientUI&) { return d.string(); };
  load_folder(*g->ui);
  env.choose_folder = nullptr;
  for (int turns = 0; drop_pending() && turns < 1000000; ++turns) Tcl_DoOneEvent(0);
  EXPECT_EQ(st().selected_files, expected);
  std::vector<std::string> shown;
  for (const auto& p : list().path_sequence()) shown.push_back(p.value_or(""));
  EXPECT_EQ(shown, expected);
}

// A large folder's slices and its end cost what they add: the list is never asked for all its rows, nor for a
// row's place (Tk's `index` counts every row before it), once a slice; counted on the list's own commands.
TEST(QueueIntake, ALargeFolderIsTakenWithoutWalkingTheRowsEachSlice) {
  reset_queue();
  auto& env = queue_env();
  fs::path d = folder("no walks");
  const std::string first = png(d / "w0000.png");
  for (int i = 1; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    fs::copy_file(first, d / ("w" + std::string(4 - n.size(), '0') + n + ".png"));
  }
  g->app->eval_script(
      "set ::movra_row_walks 0; proc ::movra_count_row_walk {cmd op} {"
      " if {[lindex $cmd 1] in {index children}} { incr ::movra_row_walks } }");
  g->app->call({"trace", "add", "execution", list().path(), "enter", "::movra_count_row_walk"});
  env.choose_folder = [d](ClientUI&) { return d.string(); };
  load_folder(*g->ui);
  env.choose_folder = nullptr;
  const int turns_during_intake = turns_while_intake_runs();
  pump(200);  // the end of the intake: selection, its event, the price
  g->app->call({"trace", "remove", "execution", list().path(), "enter", "::movra_count_row_walk"});
  EXPECT_EQ(st().selected_files.size(), 3000u);
  EXPECT_EQ(list().size(), 3000);
  EXPECT_GE(turns_during_intake, 4);
  // The history entry taken before the intake lists the rows once.
  EXPECT_LE(std::stoi(g->app->call({"set", "::movra_row_walks"})), 2);
}

// A folder too large to list in the click's own step is listed away from it and taken in its place: a drop made
// meanwhile comes after the folder's rows, which come in name order, and the intake is pending until its end.
TEST(QueueIntake, AFolderTooLargeToListInOneStepIsTakenInItsPlace) {
  reset_queue();
  auto& env = queue_env();
  fs::path d = folder("listed apart");
  const std::string first = png(d / "n0000.png");
  std::vector<std::string> expected{first};
  for (int i = 1; i < 9000; ++i) {
    const std::string n = std::to_string(i);
    const fs::path p = d / ("n" + std::string(4 - n.size(), '0') + n + ".png");
    fs::copy_file(first, p);
    expected.push_back(p.string());
  }
  for (int i = 0; i < 10; ++i) std::ofstream(d / ("notes " + std::to_string(i) + ".txt")) << "x";
  const std::string dropped = png(folder("dropped meanwhile") / "a.png");
  expected.push_back(dropped);
  env.choose_folder = [d](ClientUI&) { return d.string(); };
  load_folder(*g->ui);
  env.choose_folder = nullptr;
  ASSERT_TRUE(drop_pending());
  EXPECT_TRUE(st().selected_files.empty());  // the listing goes on after the click's step
  handle_drop(*g->ui, {dropped});
  EXPECT_TRUE(st().selected_files.empty());
  turns_while_intake_runs();
  EXPECT_FALSE(drop_pending());
  EXPECT_EQ(st().selected_files, expected);
  std::vector<std::string> shown;
  for (const auto& p : list().path_sequence()) shown.push_back(p.value_or(""));
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(g->ui->widgets().lbl_file_count.cget("text"), std::to_string(expected.size()) + " FILES");
}

TEST(QueueIntake, RefusedDuringABulkPaste) {
  reset_queue();
  auto& env = queue_env();
  env.choose_files = [](ClientUI&) -> std::vector<std::string> {
    ADD_FAILURE() << "chooser opened";
    return {};
  };
  st().queue_bulk_paste_active = true;
  fs::path d = folder("refuse");
  handle_drop(*g->ui, {png(d / "x.png")});
  load_files(*g->ui);
  load_folder(*g->ui);
  EXPECT_TRUE(st().selected_files.empty());
  EXPECT_TRUE(st().history.empty());
  EXPECT_EQ(g->ui->widgets().lbl_status.cget("text"), FINISHING_QUEUE_PASTE_TEXT);
  EXPECT_EQ(g->ui->widgets().lbl_status.cget("text_color"), "#f1c40f");
  st().queue_bulk_paste_active = false;
  env.choose_files = nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Refresh and selection

// The counter is never cut: in a narrow main window its text keeps the label's placed width, at the toolbar's
// size or the largest smaller one that fits.
TEST(QueueRefresh, TheCounterFitsItsLabelInANarrowWindow) {
  reset_queue();
  auto& label = g->ui->widgets().lbl_file_count;
  const std::string old_geometry = g->app->call({"wm", "geometry", "."});
  g->app->call({"wm", "geometry", ".", "1200x750"});
  const int before = label.winfo_width();
  pump_until([&] { return label.winfo_width() != before; }, 3000);
  pump_until([] { return false; }, 300);  // the toolbar's debounced layout
  // Cut when the label asks for more than its placed width (its text, padding and border).
  auto fits = [&] { return label.winfo_reqwidth() <= label.winfo_width(); };
  std::vector<std::string> paths;
  for (int i = 0; i < 2006; ++i) paths.push_back("/nowhere/counter/f" + std::to_string(i) + ".png");
  movra_test::set_queue_rows(*g->ui, paths);
  EXPECT_EQ(label.cget("text"), "2006 FILES");
  EXPECT_TRUE(fits()) << label.cget("font") << ": " << label.winfo_reqwidth() << " in " << label.winfo_width() << " px";
  reset_queue();
  g->app->call({"wm", "geometry", ".", old_geometry});
  pump_until([] { return false; }, 300);
  EXPECT_EQ(label.cget("text"), "0 FILES");
  EXPECT_TRUE(fits());
}

TEST(QueueRefresh, AppendOnlyKeepsRowsAndRebuildAfterRemoval) {
  reset_queue();
  fs::path d = folder("refresh");
  std::vector<std::string> p;
  for (const char* n : {"a.png", "b.png", "c.png", "d.png", "e.png"}) p.push_back(png(d / n));
  st().selected_files = {p[0], p[1], p[2]};
  update_file_list(*g->ui);
  auto before = list()._children();
  st().selected_files = p;
  update_file_list(*g->ui);
  auto after = list()._children();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_EQ(list().curselection(), std::vector<int>{4});
  EXPECT_EQ(g->ui->widgets().lbl_file_count.cget("text"), "5 FILES");

  st().selected_files.erase(st().selected_files.begin() + 2);
  update_file_list(*g->ui);
  auto rebuilt = list()._children();
  ASSERT_EQ(rebuilt.size(), 4u);
  EXPECT_NE(rebuilt[0], after[0]);
  EXPECT_EQ(list().curselection(), std::vector<int>{3});

  // Unchanged with a selection: selection stays.
  list().selection_clear(0LL, QueuePos(std::string("end")));
  list().selection_set(1LL);
  update_file_list(*g->ui);
  EXPECT_EQ(list().curselection(), std::vector<int>{1});
  // Unchanged without a selection: the last row.
  list().selection_clear(0LL, QueuePos(std::string("end")));
  update_file_list(*g->ui);
  EXPECT_EQ(list().curselection(), std::vector<int>{3});

  st().selected_files = {p[0]};
  update_file_list(*g->ui);
  EXPECT_EQ(g->ui->widgets().lbl_file_count.cget("text"), "1 FILES");
}

TEST(QueueRefresh, EmptyQueueShowsTheHint) {
  reset_queue();
  auto& c = g->ui->widgets().canvas_source;
  auto items = c.find_all();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(c.itemcget(items[0], "-text"), EMPTY_QUEUE_HINT);
  EXPECT_EQ(c.coords(items[0]), (std::vector<double>{190, 150}));
  EXPECT_TRUE(g->ui->widgets().canvas_vector.find_all().empty());
  EXPECT_EQ(g->ui->widgets().lbl_file_count.cget("text"), "0 FILES");
}

TEST(QueueRefresh, SelectionLoadsTheRowOffTheTkThread) {
  reset_queue();
  fs::path d = folder("select");
  std::string a = png(d / "a.png", 30, 20);
  std::string gone = (d / "gone.png").string();
  st().selected_files = {a, gone};
  get_file_state(a)->update([](FileViewFields& f) { f.target_h = 123.5; });
  update_file_list(*g->ui);
  // The last row (a missing file) gets the blank white raster.
  ASSERT_TRUE(pump_until([&] { return st().current_cv_image != nullptr; }, 60000));
  EXPECT_EQ(st().current_cv_image->size(), cv::Size(800, 600));
  EXPECT_EQ(st().current_cv_image->at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(g->ui->widgets().entry_speed.get(), "6.0");
  EXPECT_EQ(g->ui->widgets().entry_qty.get(), "1");
  EXPECT_EQ(g->ui->widgets().entry_height.get(), "");
  // Selecting row 0 by code reaches on_file_select through <<TreeviewSelect>>.
  list().selection_clear(0LL, QueuePos(std::string("end")));
  list().selection_set(0LL);
  ASSERT_TRUE(pump_until([&] { return st().current_cv_image && st().current_cv_image->cols == 30; }, 60000));
  EXPECT_EQ(st().current_cv_image->at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));  // RGB of BGR (10,20,30)
  EXPECT_EQ(st().queue_last_single_index, std::optional<int>(0));
  EXPECT_EQ(g->ui->widgets().entry_height.get(), "123.50");
  EXPECT_TRUE(img_cache_contains(st(), a));
}

// A refresh that selects and loads the last row does not load it again for the selection event it causes;
// selecting by code afterwards still loads the row chosen.
TEST(QueueRefresh, ARefreshLoadsTheRowItSelectsOnce) {
  reset_queue();
  fs::path d = folder("select once");
  const std::string a = png(d / "a.png", 30, 20), b = png(d / "b.png", 40, 20);
  st().selected_files = {a, b};
  pump(20);
  const unsigned long long before = queue_state().load_generation;
  update_file_list(*g->ui, true);
  EXPECT_EQ(queue_state().load_generation, before + 1);
  pump(100);
  EXPECT_EQ(queue_state().load_generation, before + 1);
  ASSERT_TRUE(pump_until([&] { return st().current_cv_image && st().current_cv_image->cols == 40; }, 60000));
  list().selection_clear(0LL, QueuePos(std::string("end")));
  list().selection_set(0LL);
  EXPECT_TRUE(pump_until([&] { return st().current_cv_image && st().current_cv_image->cols == 30; }, 60000));
}

// ---------------------------------------------------------------------------------------------------------
// Duplicates

TEST(QueueDuplicates, CopyNames) {
  fs::path scratch = folder("names");
  std::string dir = scratch.string();
  EXPECT_EQ(fs::path(_next_queue_copy_path(dir, "/x/photo.png")).filename(), "photo_copy_1.png");
  std::ofstream(scratch / "photo_copy_2.png") << "x";
  EXPECT_EQ(fs::path(_next_queue_copy_path(dir, "/x/photo.png")).filename(), "photo_copy_1.png");
  std::ofstream(scratch / "photo_copy_1.png") << "x";
  EXPECT_EQ(fs::path(_next_queue_copy_path(dir, "/x/photo.png")).filename(), "photo_copy_3.png");
  EXPECT_EQ(fs::path(_next_queue_copy_path(dir, "/x/a.b.png")).filename(), "a.b_copy_1.png");
  EXPECT_EQ(fs::path(_next_queue_copy_path(dir, "/x/README")).filename(), "README_copy_1");
  EXPECT_EQ(fs::path(_next_queue_copy_path(dir, "/x/.hidden")).filename(), ".hidden_copy_1");
  EXPECT_EQ(fs::path(_next_queue_copy_path(dir, "/x/photo_copy_1.png")).filename(), "photo_copy_1_copy_1.png");
  EXPECT_TRUE(fs::path(_next_queue_copy_path(dir, "/x/photo.png")).is_absolute());

  fs::path fresh = folder("names2");
  CopyCounters counters;
  EXPECT_EQ(fs::path(_next_queue_copy_path_fast(fresh.string(), "/one/Photo.PNG", counters)).filename(),
            "Photo_copy_1.PNG");
  EXPECT_EQ(fs::path(_next_queue_copy_path_fast(fresh.string(), "/two/photo.png", counters)).filename(),
            "photo_copy_2.png");
}

TEST(QueueDuplicates, BulkPasteOfFortyShowsProgressAndIsOneUndo) {
  reset_queue();
  fs::path d = folder("bulk");
  std::vector<std::string> sources;
  for (int i = 0; i < 40; ++i) sources.push_back(png(d / ("f" + std::to_string(i) + ".png")));
  std::string existing = png(d / "queued.png");
  st().selected_files = {existing};
  update_file_list(*g->ui);
  get_file_state(sources[0])->update([](FileViewFields& f) { f.target_qty = 7; });

  nlohmann::json arr = sources;
  arr.push_back(42);  // not a text: dropped
  ClipboardOwner owner({{"UTF8_STRING", std::string(QUEUE_COPY_MULTI_MARKER) + arr.dump()}});
  movra::tk::Event ev;
  ev.widget = g->ui->widgets().list_files;
  EXPECT_EQ(paste_action(*g->ui, ev), movra::tk::Flow::Break);
  EXPECT_TRUE(st().queue_bulk_paste_active);
  EXPECT_EQ(st().selected_files.size(), 1u);  // nothing shows before the finish
  // A second paste meanwhile is refused.
  paste_action(*g->ui, ev);
  EXPECT_EQ(g->statuses.back().first, STILL_ADDING_FILES_TEXT);
  ASSERT_TRUE(pump_until([] { return saw_status("\u2705 ADDED 40 FILES"); }, 60000));
  std::vector<std::string> progress;
  for (const auto& s : g->statuses)
    if (s.first.rfind("ADDING FILES", 0) == 0) progress.push_back(s.first);
  EXPECT_EQ(progress, (std::vector<std::string>{"ADDING FILES... 0/40", "ADDING FILES... 16/40",
                                                "ADDING FILES... 32/40", "ADDING FILES... 40/40"}));
  EXPECT_EQ(g->ui->widgets().lbl_status.cget("text_color"), COLOR_SUCCESS);
  EXPECT_FALSE(st().queue_bulk_paste_active);
  ASSERT_EQ(st().selected_files.size(), 41u);
  EXPECT_EQ(fs::path(st().selected_files[1]).filename(), "f0_copy_1.png");
  EXPECT_EQ(fs::path(st().selected_files[1]).parent_path(), fs::absolute(st().SCREENSHOT_DIR).lexically_normal());
  EXPECT_EQ(get_file_state(st().selected_files[1])->snapshot().target_qty, 7);
  ASSERT_EQ(st().history.size(), 1u);
  EXPECT_EQ(st().history.back().files, std::vector<std::string>{existing});
  EXPECT_TRUE(pump_until([] { return g->ui->widgets().lbl_status.cget("text") == "Ready"; }, 60000));
}

TEST(QueueDuplicates, BulkPasteWhoseCopiesAllFailClearsTheFlagAndWithdrawsTheEntry) {
  reset_queue();
  fs::path d = folder("bulkfail");
  std::string a = png(d / "a.png"), b = png(d / "b.png");
  // The scratch folder's place is taken by a file, so no copy can be made.
  std::string saved = st().SCREENSHOT_DIR;
  st().SCREENSHOT_DIR = (d / "blocked").string();
  std::ofstream(st().SCREENSHOT_DIR) << "x";
  EXPECT_TRUE(start_bulk_queue_duplicate_paste(*g->ui, {a, b}));
  EXPECT_EQ(st().history.size(), 1u);
  ASSERT_TRUE(pump_until([] { return !st().queue_bulk_paste_active; }, 60000));
  EXPECT_EQ(g->ui->widgets().lbl_status.cget("text"), "\u26a0\ufe0f PASTE FAILED");
  EXPECT_TRUE(st().history.empty());
  EXPECT_TRUE(st().selected_files.empty());
  st().SCREENSHOT_DIR = saved;
  EXPECT_FALSE(start_bulk_queue_duplicate_paste(*g->ui, {(d / "none.png").string()}));
  EXPECT_FALSE(st().queue_bulk_paste_active);
}

// ---------------------------------------------------------------------------------------------------------
// Paste

struct PasteCase {
  const char* what;
  std::map<std::string, std::string> targets;
};

movra::tk::Flow paste_now() {
  movra::tk::Event ev;
  ev.widget = g->ui->widgets().list_files;
  return paste_action(*g->ui, ev);
}

TEST(QueuePaste, AnOwnerThatAnswersEveryTargetStillPastesItsPicture) {
  // A clipboard tool holding a PNG answers the LightBurn format too; only what TARGETS lists is read.
  reset_queue();
  g->statuses.clear();
  ClipboardOwner o({{"image/png", png_bytes(600, 300, 11811)}});
  o.set_answer_any_target(true);
  EXPECT_EQ(paste_now(), movra::tk::Flow::Break);
  ASSERT_EQ(st().selected_files.size(), 1u);
  EXPECT_EQ(fs::path(st().selected_files[0]).filename().string().rfind("Screenshot_", 0), 0u);
  EXPECT_NEAR(get_file_state(st().selected_files[0])->snapshot().target_w, 50.8, 0.01);
}

TEST(QueuePaste, EachClipboardKindTakesItsBranch) {
  reset_queue();
  fs::path d = folder("paste");
  std::string text_file = png(d / "Copied As Text.PNG");
  std::string listed = png(d / "listed file.png");
  std::ofstream(d / "notes.txt") << "x";

  {  // 1. a path copied as text, in quotes, capital extension
    ClipboardOwner o({{"UTF8_STRING", "  \"" + text_file + "\"\n"}});
    EXPECT_EQ(paste_now(), movra::tk::Flow::Break);
    EXPECT_EQ(st().selected_files, std::vector<std::string>{text_file});
    EXPECT_EQ(st().history.size(), 1u);
  }
  {  // 2. a PNG at 300 dpi: its physical size is taken
    ClipboardOwner o({{"image/png", png_bytes(600, 300, 11811)}});
    paste_now();
    ASSERT_EQ(st().selected_files.size(), 2u);
    const std::string shot = st().selected_files[1];
    EXPECT_EQ(fs::path(shot).parent_path(), fs::absolute(st().SCREENSHOT_DIR));
    EXPECT_EQ(fs::path(shot).filename().string().rfind("Screenshot_", 0), 0u);
    EXPECT_EQ(fs::path(shot).filename().string().size(), std::string("Screenshot_20250314_093005_004217.png").size());
    auto f = get_file_state(shot)->snapshot();
    EXPECT_NEAR(f.target_w, 50.8, 0.01);
    ASSERT_TRUE(f.target_h);
    EXPECT_NEAR(*f.target_h, 25.4, 0.01);
    ASSERT_TRUE(f.source_physical_aspect);
    EXPECT_NEAR(*f.source_physical_aspect, 2.0, 1e-9);
    EXPECT_EQ(cv::imread(shot).size(), cv::Size(600, 300));
  }
  {  // 3. a 96 dpi screen capture: ignored, defaults kept
    ClipboardOwner o({{"image/png", png_bytes(640, 480, 3780)}});
    paste_now();
    ASSERT_EQ(st().selected_files.size(), 3u);
    auto f = get_file_state(st().selected_files[2])->snapshot();
    EXPECT_EQ(f.target_w, 200.0);
    EXPECT_FALSE(f.target_h);
    EXPECT_FALSE(f.source_physical_w_mm);
  }
  {  // 4. a file list: supported files added, a queued one duplicated, others skipped
    std::string uri =
        "file://" + listed + "\r\nfile://" + (d / "notes.txt").string() + "\r\nfile://" + text_file + "\r\n";
    for (std::string::size_type p; (p = uri.find(' ')) != std::string::npos;) uri.replace(p, 1, "%20");
    ClipboardOwner o({{"text/uri-list", uri}});
    paste_now();
    ASSERT_EQ(st().selected_files.size(), 5u);
    EXPECT_EQ(st().selected_files[3], listed);
    EXPECT_EQ(fs::path(st().selected_files[4]).filename(), "Copied As Text_copy_1.PNG");
    EXPECT_EQ(st().history.size(), 4u);
  }
  {  // 5. the single-path marker: one duplicate on the spot
    ClipboardOwner o({{"UTF8_STRING", std::string(QUEUE_COPY_MARKER) + listed}});
    paste_now();
    ASSERT_EQ(st().selected_files.size(), 6u);
    EXPECT_EQ(fs::path(st().selected_files[5]).filename(), "listed file_copy_1.png");
  }
  {  // 6. the multi-path marker wins over a bitmap on the same clipboard, through the bulk paste
    ClipboardOwner o({{"UTF8_STRING", std::string(QUEUE_COPY_MULTI_MARKER) + nlohmann::json({listed}).dump()},
                      {"image/png", png_bytes(10, 10, std::nullopt)}});
    paste_now();
    ASSERT_TRUE(pump_until([] { return saw_status("\u2705 ADDED 1 FILES"); }, 60000));
    ASSERT_EQ(st().selected_files.size(), 7u);
    EXPECT_EQ(fs::path(st().selected_files[6]).filename(), "listed file_copy_2.png");
  }
  {  // 7. plain text and an empty copy list: "clipboard empty" after the reader's retries
    g->statuses.clear();
    ClipboardOwner o(std::map<std::string, std::string>{{"UTF8_STRING", "just some words"}});
    const auto t0 = std::chrono::steady_clock::now();
    paste_now();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
    // A "Ready" reset left over from step 6 may land in between, so look for the text among all statuses.
    EXPECT_TRUE(pump_until(
        [] {
          for (const auto& s : g->statuses)
            if (s == std::make_pair(std::string(CLIPBOARD_EMPTY_TEXT), std::string("#ff4757"))) return true;
          return false;
        },
        2000));
    EXPECT_EQ(st().selected_files.size(), 7u);
  }
  {  // 8. plain text with a copy list of one file: a single duplicate
    st().internal_clipboard = std::vector<std::string>{listed};
    ClipboardOwner o(std::map<std::string, std::string>{{"UTF8_STRING", "just some words"}});
    paste_now();
    EXPECT_EQ(st().selected_files.size(), 8u);
    st().internal_clipboard.reset();
  }
  {  // 9. a marker whose payload is not JSON counts as empty and falls through
    g->statuses.clear();
    ClipboardOwner o({{"UTF8_STRING", std::string(QUEUE_COPY_MULTI_MARKER) + "[not json"}});
    paste_now();
    pump(20);
    EXPECT_EQ(g->statuses.back().first, CLIPBOARD_EMPTY_TEXT);
  }
}

TEST(QueuePaste, APastedFileListIsSizedAsAddFilesSizesIt) {
  reset_queue();
  fs::path d = folder("pastesize");
  // 945 x 709 px at 300 dpi: an 80 x 60 mm image.
  const std::string pasted = (d / "pasted.png").string(), added = (d / "added.png").string();
  std::ofstream(pasted, std::ios::binary) << png_bytes(945, 709, 11811);
  std::ofstream(added, std::ios::binary) << png_bytes(945, 709, 11811);
  queue_env().choose_files = [added](ClientUI&) { return std::vector<std::string>{added}; };
  load_files(*g->ui);
  ClipboardOwner o({{"text/uri-list", "file://" + pasted + "\r\n"}});
  paste_now();
  ASSERT_EQ(st().selected_files, (std::vector<std::string>{added, pasted}));
  const auto a = get_file_state(added)->snapshot(), p = get_file_state(pasted)->snapshot();
  EXPECT_NEAR(a.target_w, 80.0, 0.05);
  EXPECT_EQ(p.target_w, a.target_w);
  ASSERT_TRUE(a.target_h && p.target_h);
  EXPECT_EQ(*p.target_h, *a.target_h);
  EXPECT_EQ(p.source_physical_w_mm, a.source_physical_w_mm);
  EXPECT_EQ(p._import_physical_size_source, a._import_physical_size_source);
}

TEST(QueuePaste, RefusedDuringABulkPasteWithoutReading) {
  reset_queue();
  st().active_undo_context = "image";
  st().queue_bulk_paste_active = true;
  paste_now();
  EXPECT_EQ(g->ui->widgets().lbl_status.cget("text"), STILL_ADDING_FILES_TEXT);
  EXPECT_EQ(st().active_undo_context, "queue");
  st().queue_bulk_paste_active = false;
}

TEST(QueuePaste, CtrlVInATextEntryPastesIntoTheEntryOnly) {
  reset_queue();
  fs::path d = folder("entry");
  std::string p = png(d / "would be added.png");
  ClipboardOwner o({{"UTF8_STRING", p}});
  auto entry = g->ui->widgets().entry_qty.inner();
  entry.call({"delete", 0, "end"});
  g->app->call({"focus", "-force", entry.path()});
  pump(50);
  g->app->call({"event", "generate", entry.path(), "<Control-v>"});
  pump(100);
  EXPECT_EQ(entry.call({"get"}), p);
  EXPECT_TRUE(st().selected_files.empty());
  EXPECT_TRUE(st().history.empty());
  entry.call({"delete", 0, "end"});
}

TEST(QueuePaste, BitmapSizeDecision) {
  auto link = linux_photoshop_link();
  ClipImage img{cv::Mat(100, 1920, CV_8UC3), std::make_pair(96.0, 96.0)};
  auto dib = [](int w, int h, int xp, int yp, unsigned size = 40) {
    std::string b(40, '\0');
    auto put = [&](int off, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(0, size);
    put(4, static_cast<std::uint32_t>(w));
    put(8, static_cast<std::uint32_t>(h));
    put(24, static_cast<std::uint32_t>(xp));
    put(28, static_cast<std::uint32_t>(yp));
    return b;
  };
  EXPECT_FALSE(clipboard_physical_size_from(img, {"image/png"}, dib(1920, 100, 3780, 3780), *link));
  auto ps = clipboard_physical_size_from(img, {"image/png", "Photoshop Clipboard"}, dib(1920, 100, 3780, 3780), *link);
  ASSERT_TRUE(ps);
  EXPECT_NEAR(ps->first, 507.94, 0.01);
  EXPECT_TRUE(_screen_default_dpi(3701 * 0.0254, 3858 * 0.0254));
  EXPECT_FALSE(_screen_default_dpi(3700 * 0.0254, 96.0));
  EXPECT_FALSE(_screen_default_dpi(3859 * 0.0254, 96.0));
  ClipImage at72{cv::Mat(10, 720, CV_8UC3), std::make_pair(72.0, 72.0)};
  auto s72 = clipboard_physical_size_from(at72, {}, "", *link);
  ASSERT_TRUE(s72);
  EXPECT_NEAR(s72->first, 254.0, 1e-9);
  auto top_down = clipboard_physical_size_from(at72, {}, dib(720, -360, 2835, 2835), *link);
  ASSERT_TRUE(top_down);
  EXPECT_GT(top_down->second, 0.0);
  EXPECT_NEAR(clipboard_physical_size_from(at72, {}, dib(720, 10, 0, 2835), *link)->first, s72->first,
              1e-12);  // DIB skipped
  EXPECT_NEAR(clipboard_physical_size_from(at72, {}, dib(720, 10, 2835, 2835, 12), *link)->first, 254.0, 1e-9);
  ClipImage dpi1{cv::Mat(10, 10, CV_8UC3), std::make_pair(1.0, 1.0)};
  EXPECT_FALSE(clipboard_physical_size_from(dpi1, {}, "", *link));
  ClipImage too_big{cv::Mat(10, 10, CV_8UC3), std::make_pair(0.001, 0.001)};
  EXPECT_FALSE(clipboard_physical_size_from(too_big, {}, "", *link));
  auto phys = png_phys_dpi(png_bytes(4, 4, 11811));
  ASSERT_TRUE(phys);
  EXPECT_NEAR(phys->first, 300.0, 0.01);
}

// ---------------------------------------------------------------------------------------------------------
// Photoshop pull

struct FakePhotoshop : PhotoshopLink, PhotoshopApplication, std::enable_shared_from_this<FakePhotoshop> {
  std::optional<std::int32_t> connect_error;
  int docs = 1;
  std::string mm_reply = "210|297";
  std::string px_reply = "2480|3508|300";
  bool mm_throws = false;
  double resolution = 300;
  std::shared_ptr<PhotoshopApplication> connect() override {
    if (connect_error) throw PhotoshopComError(*connect_error, "com failure");
    return std::shared_ptr<PhotoshopApplication>(shared_from_this(), static_cast<PhotoshopApplication*>(this));
  }
  int documents_count() override { return docs; }
  std::string do_javascript(const std::string& script) override {
    if (script == PS_SIZE_MM_SCRIPT) {
      if (mm_throws) throw PhotoshopComError(-1, "script failed");
      return mm_reply;
    }
    return px_reply;
  }
  double active_document_resolution() override { return resolution; }
  void save_active_document_as_jpeg(const std::string& path, int quality, bool as_copy) override {
    EXPECT_EQ(quality, 12);
    EXPECT_TRUE(as_copy);
    cv::imwrite(path, cv::Mat(20, 20, CV_8UC3, cv::Scalar(1, 2, 3)));
  }
};

TEST(QueuePhotoshop, RepliesAndFailures) {
  reset_queue();
  auto& env = queue_env();
  env.photoshop.reset();
  grab_from_photoshop(*g->ui);  // the Linux link
  ASSERT_EQ(g->popups.size(), 1u);
  EXPECT_EQ(g->popups[0].first, "Photoshop Link Unavailable");
  EXPECT_EQ(g->popups[0].second.rfind("Unregistered or Portable version of Photoshop detected.\n\n", 0), 0u);

  auto fake = std::make_shared<FakePhotoshop>();
  env.photoshop = fake;
  struct Case {
    std::optional<std::int32_t> hr;
    std::string title, message_start;
  };
  for (const Case& c : {Case{HRESULT_CO_E_SERVER_EXEC_FAILURE, "Photoshop is Busy", "Photoshop is currently busy"},
                        Case{static_cast<std::int32_t>(0x80004005u), "Photoshop Connection Failed",
                             "System Error Code: -2147467259"}}) {
    g->popups.clear();
    fake->connect_error = c.hr;
    grab_from_photoshop(*g->ui);
    ASSERT_EQ(g->popups.size(), 1u);
    EXPECT_EQ(g->popups[0].first, c.title);
    EXPECT_EQ(g->popups[0].second.rfind(c.message_start, 0), 0u);
  }
  fake->connect_error.reset();
  g->popups.clear();
  fake->docs = 0;
  grab_from_photoshop(*g->ui);
  EXPECT_EQ(g->popups.at(0),
            std::make_pair(std::string("Photoshop Error"), std::string("No document is currently open in Photoshop!")));
  EXPECT_TRUE(st().selected_files.empty());
  EXPECT_TRUE(st().history.empty());

  fake->docs = 1;
  grab_from_photoshop(*g->ui);
  ASSERT_EQ(st().selected_files.size(), 1u);
  EXPECT_EQ(fs::path(st().selected_files[0]).filename().string().rfind("PS_Export_", 0), 0u);
  auto f = get_file_state(st().selected_files[0])->snapshot();
  EXPECT_EQ(f.target_w, 210.0);
  EXPECT_EQ(f.target_h, std::optional<double>(297.0));
  EXPECT_NEAR(*f.source_physical_aspect, 210.0 / 297.0, 1e-12);
  EXPECT_TRUE(f._photoshop_pull_exact_mm);
  EXPECT_EQ(f._import_physical_size_source, std::optional<std::string>("photoshop_active_document"));
  EXPECT_EQ(st().history.size(), 1u);
  EXPECT_TRUE(pump_until([] { return g->ui->widgets().entry_width.get() == "210"; }, 60000));

  // Three fields, then the pixel script: 2480 x 3508 at 300 ppi; a second pull in the same second is its own file.
  fake->mm_reply = "210|297|x";
  grab_from_photoshop(*g->ui);
  ASSERT_EQ(st().selected_files.size(), 2u);
  EXPECT_NE(st().selected_files[0], st().selected_files[1]);
  auto f2 = get_file_state(st().selected_files[1])->snapshot();
  EXPECT_NEAR(f2.target_w, 209.97333, 1e-4);
  EXPECT_NEAR(*f2.target_h, 297.01067, 1e-4);

  // No usable size: the row is still added with the defaults.
  fake->mm_throws = true;
  fake->px_reply = "2480|3508|0";
  grab_from_photoshop(*g->ui);
  ASSERT_EQ(st().selected_files.size(), 3u);
  EXPECT_FALSE(get_file_state(st().selected_files[2])->snapshot().target_h);
  fake->mm_reply = "100001|5";
  fake->mm_throws = false;
  fake->px_reply = "1|2";
  EXPECT_FALSE(_photoshop_active_document_size_mm(*fake));
  env.photoshop.reset();
}

TEST(QueuePaste, LightBurnShapesBecomeAnExactSizeSvgRow) {
  reset_queue();
  std::ifstream in(std::string(MOVRA_FIXTURES) + "/lightburn/mixed_selection.xml", std::ios::binary);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(xml.empty());
  {  // shapes beside a bitmap: the shapes win
    ClipboardOwner o({{"LightBurn/shapeList", xml}, {"image/png", png_bytes(10, 10, std::nullopt)}});
    paste_now();
    ASSERT_EQ(st().selected_files.size(), 1u);
    const std::string svg = st().selected_files[0];
    EXPECT_EQ(fs::path(svg).extension(), ".svg");
    EXPECT_EQ(fs::path(svg).filename().string().rfind("LightBurn_Clipboard_", 0), 0u);
    auto f = get_file_state(svg)->snapshot();
    EXPECT_TRUE(f.direct_vector);
    ASSERT_TRUE(f.source_preview_path);
    EXPECT_TRUE(fs::exists(*f.source_preview_path));
    EXPECT_TRUE(f.vec_data && f.vec_data->contains("vectors"));
    EXPECT_TRUE(f.target_h);
    // Read from the status log: under load the "Ready" reset may run in the same pass as the pasted text.
    EXPECT_TRUE(pump_until([] { return saw_status(LIGHTBURN_PASTED_TEXT); }, 60000))
        << g->ui->widgets().lbl_status.cget("text");
    // Its thumbnail is the preview side file.
    const std::string row = list()._children().at(0);
    EXPECT_TRUE(pump_until([&] { return list().row_image(row) != list().placeholder_name(); }, 60000));
    // A duplicate takes its side files along and keeps its size and preview family.
    save_history(*g->ui);
    std::string dup = append_queue_duplicate(*g->ui, svg);
    EXPECT_TRUE(fs::exists(fs::path(dup).parent_path() / (fs::path(dup).stem().string() + ".movra_lb_preview.png")));
    EXPECT_EQ(get_file_state(dup)->snapshot()._queue_preview_family, f._queue_preview_family);
    EXPECT_EQ(get_file_state(dup)->snapshot().target_w, f.target_w);
  }
  {  // shapes the bridge rejects: the failure guard, and the bitmap is not tried
    ClipboardOwner o({{"LightBurn/shapeList", "<LightBurnShapes><Shape Type=\"Blob\"/></LightBurnShapes>"},
                      {"image/png", png_bytes(10, 10, std::nullopt)}});
    g->statuses.clear();
    testing::internal::CaptureStdout();
    paste_now();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Paste Processing Error: "), std::string::npos);
    EXPECT_EQ(st().selected_files.size(), 2u);
    EXPECT_TRUE(pump_until([] { return saw_status(PASTE_FAILED_CONSOLE_TEXT); }, 60000));
  }
}

TEST(QueuePaste, CtrlVOnTheQueueTurnsLightBurnShapesIntoAnExactSizeSvg) {
  reset_queue();
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LightBurnShapes Version=\"1\">\n"
      "  <Shape Type=\"Rect\" W=\"40\" H=\"25\"><XForm>1 0 0 1 100 50</XForm></Shape>\n</LightBurnShapes>\n";
  ClipboardOwner o({{"LightBurn/shapeList", doc}});
  const std::string list_widget = g->ui->widgets().list_files;
  g->app->call({"focus", "-force", list_widget});
  pump(50);
  g->app->call({"event", "generate", list_widget, "<Control-v>"});
  ASSERT_TRUE(pump_until([] { return st().selected_files.size() == 1; }, 60000));
  const std::string svg = st().selected_files[0];
  EXPECT_EQ(fs::path(svg).extension(), ".svg");
  auto f = get_file_state(svg)->snapshot();
  EXPECT_DOUBLE_EQ(f.target_w, 40.0);
  ASSERT_TRUE(f.target_h);
  EXPECT_DOUBLE_EQ(*f.target_h, 25.0);
  std::string text = movra::common::read_file(svg);
  EXPECT_NE(text.find("width=\"40.0000000000mm\" height=\"25.0000000000mm\""), std::string::npos) << text;
  // One history entry, and the key press was handled once (the window's own Ctrl+V binding did not run again).
  EXPECT_EQ(st().history.size(), 1u);
  pump(30);
  EXPECT_EQ(g->ui->widgets().lbl_status.cget("text"), LIGHTBURN_PASTED_TEXT);
}

TEST(QueueStatus, AnEarlierMessagesResetNeverCutsANewerMessageShort) {
  reset_queue();
  auto shown = [] { return g->ui->widgets().lbl_status.cget("text"); };
  auto wait_ms = [&](int ms) {
    bool passed = false;
    g->app->after(ms, [&] { passed = true; });
    ASSERT_TRUE(pump_until([&] { return passed; }, 10000));
  };
  // A message and its own reset: the reset comes.
  status_later(*g->ui, 0, "pasted", "#00ff00");
  status_later(*g->ui, 40, "Ready", "#808080");
  wait_ms(80);
  EXPECT_EQ(shown(), "Ready");
  // A newer message, shown now or on the next turn, outlives the older one's reset.
  for (const bool now : {true, false}) {
    status_later(*g->ui, 0, "older", "#00ff00");
    status_later(*g->ui, 60, "Ready", "#808080");
    wait_ms(20);
    ASSERT_EQ(shown(), "older");
    if (now)
      queue_status(*g->ui, "newer", "#00ff00");
    else
      status_later(*g->ui, 0, "newer", "#00ff00");
    status_later(*g->ui, 5000, "Ready", "#808080");
    wait_ms(100);
    EXPECT_EQ(shown(), "newer") << now;
  }
}

TEST(QueueDuplicates, APaintedRasterTravelsAsAPrivateCopy) {
  reset_queue();
  fs::path d = folder("painted");
  std::string src = png(d / "painted.png", 4, 4);
  auto painted = std::make_shared<cv::Mat>(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  img_cache_put(st(), src, painted);
  get_file_state(src)->update([](FileViewFields& f) { f.raster_dirty = true; });
  st().selected_files = {src};
  std::string dup = append_queue_duplicate(*g->ui, src);
  CachedRaster copy = img_cache_get(st(), dup);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), painted.get());
  EXPECT_EQ(copy->at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
  painted->setTo(cv::Scalar(9, 9, 9));
  EXPECT_EQ(copy->at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
  // The bulk paste copies it on its worker.
  ASSERT_TRUE(start_bulk_queue_duplicate_paste(*g->ui, {src, src}));
  ASSERT_TRUE(pump_until([] { return !st().queue_bulk_paste_active; }, 60000));
  ASSERT_EQ(st().selected_files.size(), 4u);
  EXPECT_EQ(fs::path(st().selected_files[2]).filename(), "painted_copy_2.png");
  EXPECT_EQ(fs::path(st().selected_files[3]).filename(), "painted_copy_3.png");
  ASSERT_TRUE(img_cache_get(st(), st().selected_files[3]));
  EXPECT_EQ(img_cache_get(st(), st().selected_files[3])->at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
}
