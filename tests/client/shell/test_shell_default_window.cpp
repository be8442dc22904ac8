// The main window at its default size and larger, under the virtual display with the fonts that
// scripts/install-deps installs: every text-bearing widget is whole (given at least the size it asks for, its
// caption inside it) and lies inside the window, and no two widgets of one container overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/account/output_folder.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "tk/app.hpp"
#include "support/file_text.hpp"
#include "tk/dnd.hpp"
#include "window_test_env.hpp"

using namespace movra::client;
using movra::tk::Widget;

namespace {

movra_test::WindowWorld* g = nullptr;

// The width each toolbar item had when it was first exposed (first painted), and the layout's widths for the
// frame's width then.
std::vector<int> first_painted_widths;
std::vector<int> first_layout_widths;

// The settings file this window found unreadable at its start, and the box it showed then.
const std::string kUnreadableSettings = "{\"rdworks_path\": \"/opt/rd\",";
std::filesystem::path settings_path;
std::string box_title, box_text;

// Every label text below `path`.
std::string label_texts(movra::tk::App& app, const std::string& path) {
  std::string out;
  if (app.call({"winfo", "class", path}) == "TLabel") out += app.call({path, "cget", "-text"}) + "\n";
  for (const std::string& c : movra::tk::split_list(app, app.call({"winfo", "children", path})))
    out += label_texts(app, c);
  return out;
}

// Closes the first toplevel that shows up over the main window, keeping its title and texts.
void close_first_box(movra::tk::App& app) {
  for (const std::string& c : movra::tk::split_list(app, app.call({"winfo", "children", "."}))) {
    if (app.call({"winfo", "class", c}) != "Toplevel" || app.call({"winfo", "ismapped", c}) != "1") continue;
    box_title = app.call({"wm", "title", c});
    box_text = label_texts(app, c);
    app.call({"grab", "release", c});
    app.call({"destroy", c});
    return;
  }
  app.after(20, [&app] { close_first_box(app); });
}

// Each time the Resume question was asked: whether the user could have acted in the window by then, and whether
// the window was up.
std::vector<std::pair<bool, bool>> resume_asked;
bool window_shown = false, user_could_act = false;

// The service origin stays the client's default.
testing::Environment* const env_registration =
    movra_test::add_window_env(g, "movra-shell-default-window", [](movra_test::WindowWorld& w) {
      movra_test::use_user_folders_below(w.dir.path());
      settings_path = w.dir.path() / "data" / "Movra" / "ClientState" / "user_settings.json";
      std::filesystem::create_directories(settings_path.parent_path());
      movra::test::spit(settings_path, kUnreadableSettings);
      movra_test::open_main_window(w, movra_test::quiet_process_env(), [&w] {
        w.app->call({"bind", "all", "<Expose>",
                     "+if {![info exists ::first_expose(%W)]} {set ::first_expose(%W) [winfo width %W]}"});
        close_first_box(*w.app);
        w.app->bind(
            ".", "<Map>",
            [](const movra::tk::Event& e) {
              if (e.widget != "." || std::exchange(window_shown, true)) return;
              // A user's first click comes later than this.
              g->app->after(1000, [] { user_could_act = true; });
            },
            true);
        w.ui->hooks().nesting.offer_resume_active_job = [&w](ClientUI&) {
          resume_asked.push_back({user_could_act, w.app->call({"winfo", "ismapped", "."}) == "1"});
        };
      });
      std::vector<ToolbarLayoutEntry> entries;
      for (const auto& it : w.ui->_top_toolbar_items()) {
        entries.push_back(it.entry);
        const std::string var = "::first_expose(" + it.widget.path() + ")";
        const bool painted = w.app->call({"info", "exists", var}) == "1";
        first_painted_widths.push_back(painted ? std::stoi(w.app->call({"set", var})) : -1);
      }
      for (const auto& p : compute_toolbar_layout(w.ui->widgets().frame_top.winfo_width(), entries).items)
        first_layout_widths.push_back(p.width);
    });

struct Box {
  int x0, y0, x1, y1;
};
Box box_of(const Widget& w) {
  return {w.winfo_rootx(), w.winfo_rooty(), w.winfo_rootx() + w.winfo_width(), w.winfo_rooty() + w.winfo_height()};
}
bool overlap(const Box& a, const Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }
std::string text_of(const Box& b) {
  std::ostringstream o;
  o << "[" << b.x0 << "," << b.y0 << " - " << b.x1 << "," << b.y1 << "]";
  return o.str();
}

// Resizes the main window and waits until the toolbar and both preview columns follow the new width.
void resize_to(int width, int height) {
  auto& w = g->ui->widgets();
  w.root.geometry(std::to_string(width) + "x" + std::to_string(height));
  ASSERT_TRUE(movra_test::pump_until(
      *g->app,
      [&] {
        const int main = w.main_frame.winfo_width();
        return w.root.winfo_width() == width && g->ui->_top_toolbar_last_width() == w.frame_top.winfo_width() &&
               w.frame_mid.winfo_width() + w.frame_right.winfo_width() == main - 285 - 20;
      },
      4000));
  g->app->process_events_for(100);
}

// Every widget whose whole text must show: the toolbar, the column titles and headers, the controls under the
// source picture, the hint line and every cell of the quote panel, and the status line.
std::vector<Widget> text_widgets() {
  auto& w = g->ui->widgets();
  std::vector<Widget> out;
  for (const auto& it : g->ui->_top_toolbar_items()) out.push_back(it.widget);
  for (std::size_t i = 0; i < w.btn_mode.values().size(); ++i) out.push_back(w.btn_mode.segment(i));
  auto slaves = [&](const std::string& manager, const Widget& master) {
    for (const auto& p : g->app->call_list({manager, "slaves", master.path()})) out.emplace_back(*g->app, p);
  };
  for (const auto& p : g->app->call_list({"pack", "slaves", w.frame_left.path()}))
    if (Widget(*g->app, p).winfo_class() == "TLabel") out.emplace_back(*g->app, p);  // the queue's title
  slaves("pack", w.header_mid);  // title, paint-mode switch, check box, FIT BOTH
  slaves("pack", w.header_right);
  slaves("pack", w.controls_container);
  slaves("grid", w.frame_pricing);  // title, labels, entries, lock, preset line
  slaves("pack", w.frame_quote_results);
  for (const auto& p : g->app->call_list({"pack", "slaves", w.frame_right.path()}))
    if (Widget(*g->app, p).winfo_class() == "TLabel") out.emplace_back(*g->app, p);  // the hint line
  out.push_back(w.lbl_status);
  return out;
}

// Whole and inside: at least its requested size, inside each of its ancestors up to the main window, and a
// button's caption inside the button.
void expect_whole(const Widget& x) {
  const std::string what = x.path() + " (" + x.winfo_class() + ")";
  ASSERT_TRUE(x.winfo_viewable()) << what;
  EXPECT_GE(x.winfo_width(), x.winfo_reqwidth()) << what;
  EXPECT_GE(x.winfo_height(), x.winfo_reqheight()) << what;
  const Box b = box_of(x);
  for (std::string p = x.path(); p != ".";) {
    p = p.substr(0, std::max<std::size_t>(p.rfind('.'), 1));
    const Box a = box_of(Widget(*g->app, p));
    EXPECT_TRUE(b.x0 >= a.x0 && b.y0 >= a.y0 && b.x1 <= a.x1 && b.y1 <= a.y1)
        << what << " " << text_of(b) << " outside " << p << " " << text_of(a);
  }
  if (x.winfo_class() == "Canvas") {
    const auto bbox = g->app->call_list({x.path(), "bbox", "text"});
    ASSERT_EQ(bbox.size(), 4u) << what;
    EXPECT_GE(std::stoi(bbox[0]), 0) << what << " caption " << x.call({"itemcget", "text", "-text"});
    EXPECT_LE(std::stoi(bbox[2]), x.winfo_width()) << what << " caption " << x.call({"itemcget", "text", "-text"});
  }
}

// No two visible children of one container that the packer or the grid arranges overlap, and the status line,
// laid over the window, covers none of the text widgets.
void expect_no_overlap() {
  std::vector<std::string> containers{"."};
  for (std::size_t i = 0; i < containers.size(); ++i) {
    std::vector<Widget> managed;
    for (const auto& c : g->app->call_list({"winfo", "children", containers[i]})) {
      Widget w(*g->app, c);
      if (!w.winfo_viewable()) continue;
      containers.push_back(c);
      if (w.manager() == "pack" || w.manager() == "grid") managed.push_back(w);
    }
    for (std::size_t a = 0; a < managed.size(); ++a)
      for (std::size_t b = a + 1; b < managed.size(); ++b)
        EXPECT_FALSE(overlap(box_of(managed[a]), box_of(managed[b])))
            << managed[a].path() << " " << text_of(box_of(managed[a])) << " overlaps " << managed[b].path() << " "
            << text_of(box_of(managed[b]));
  }
  const auto& status = g->ui->widgets().lbl_status;
  EXPECT_FALSE(overlap(box_of(status), box_of(g->ui->widgets().main_frame))) << "the status line covers the columns";
  for (const auto& x : text_widgets()) {
    if (x.path() == status.path()) continue;
    EXPECT_FALSE(overlap(box_of(status), box_of(x))) << "the status line covers " << x.path();
  }
}

}  // namespace

TEST(DefaultWindow, TheFirstPaintShowsTheToolbarLaidOutForTheWindowsWidth) {
  // Laid out at once for the first width the frame gets, not painted at the nominal sizes and again later.
  EXPECT_EQ(g->ui->widgets().frame_top.winfo_width(), 1170);
  EXPECT_EQ(first_painted_widths, first_layout_widths);
}

TEST(DefaultWindow, EveryTextIsWholeInsideTheWindowAt1200x750) {
  auto& w = g->ui->widgets();
  // A realistic output folder: the caption that the OUT button shows for it is the longest of the toolbar.
  w.btn_output_path.configure("text", output_folder_button_text("/home/alice/Downloads"));
  resize_to(1200, 750);
  EXPECT_EQ(w.root.winfo_width(), 1200);
  EXPECT_EQ(w.root.winfo_height(), 750);
  for (const auto& x : text_widgets()) expect_whole(x);
  expect_no_overlap();
  // The two long rows take a second line; the pictures keep what is left.
  EXPECT_TRUE(g->ui->_source_header_wrapped());
  EXPECT_TRUE(g->ui->_quote_panel_wrapped());
  EXPECT_GT(w.canvas_source.winfo_width(), 300);
  EXPECT_GT(w.canvas_vector.winfo_width(), 300);
  EXPECT_GT(w.canvas_vector.winfo_height(), 200);
}

TEST(DefaultWindow, LargerWindowsKeepTheRowsWholeAndApart) {
  auto& w = g->ui->widgets();
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1400, 800}, {1600, 1000}, {1900, 1050}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize_to(width, height);
    for (const auto& x : text_widgets()) expect_whole(x);
    expect_no_overlap();
  }
  // Wide enough for every row on one line: the columns share the width equally, as at their nominal 500 px.
  EXPECT_FALSE(g->ui->_source_header_wrapped());
  EXPECT_FALSE(g->ui->_quote_panel_wrapped());
  EXPECT_LE(std::abs(w.frame_mid.winfo_width() - w.frame_right.winfo_width()), 1);
  // Back at the default size the rows wrap again.
  resize_to(1200, 750);
  EXPECT_TRUE(g->ui->_quote_panel_wrapped());
  for (const auto& x : text_widgets()) expect_whole(x);
}

TEST(DefaultWindow, LongerQuoteAndPresetLinesStayWhole) {
  // A longer row quote makes room for itself; a long preset line wraps inside its column.
  auto& w = g->ui->widgets();
  resize_to(1200, 750);
  const std::string quote_before = w.lbl_quote_result.cget("text");
  const std::string preset_before = w.lbl_material_preset_info.cget("text");
  const int one_line = w.lbl_material_preset_info.winfo_height();
  w.lbl_quote_result.configure("text", "CUT LENGTH: 48213 mm  |  TIME: 97 min  |  PRICE: \u20B94850");
  g->ui->fit_preview_columns();
  client_ui_hooks().set_material_info_text(
      "PRESET: Acrylic Clear 3mm  |  MATERIAL: Acrylic  |  THICKNESS: 3.0 mm  |  SHEET: 600.0 x 400.0  |  GAP: 2.0");
  g->app->process_events_for(100);
  for (const auto& x : text_widgets()) expect_whole(x);
  expect_no_overlap();
  EXPECT_GT(w.lbl_material_preset_info.winfo_height(), one_line);  // on two lines
  w.lbl_quote_result.configure("text", quote_before);
  g->ui->fit_preview_columns();
  client_ui_hooks().set_material_info_text(preset_before);
  g->app->process_events_for(50);
}

// Once the window is up, every slot of the widget table is filled: the shell's and the queue's list slots.
#define MOVRA_UI_HOOK_SLOTS(X) \
  X(after)                     \
  X(show_modern_error)         \
  X(showerror)                 \
  X(showinfo)                  \
  X(ask_secret)                \
  X(ask_directory)             \
  X(configure_key_button)      \
  X(set_convert_all_enabled)   \
  X(configure_output_button)   \
  X(selected_files)            \
  X(queue_paths)               \
  X(queue_contains)            \
  X(list_curselection)         \
  X(list_size)                 \
  X(list_index_active)         \
  X(list_delete)               \
  X(list_insert)               \
  X(list_selection_clear)      \
  X(list_selection_set)        \
  X(list_activate)             \
  X(list_see)                  \
  X(entry_text)                \
  X(set_entry_text)            \
  X(configure_lock_button)     \
  X(set_material_info_text)    \
  X(set_queue_price_text)      \
  X(update_entire_queue_price) \
  X(refresh_vector_canvas)

// An unreadable settings file is named in a box, with its copy, and stays as it was.
TEST(DefaultWindow, AnUnreadableSettingsFileIsShownAndKept) {
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return !box_title.empty(); }, 10000));
  EXPECT_EQ(box_title, "Settings Not Read");
  std::filesystem::path copy = settings_path;
  copy += ".bad";
  EXPECT_NE(box_text.find(settings_path.string()), std::string::npos) << box_text;
  EXPECT_NE(box_text.find(copy.string()), std::string::npos) << box_text;
  EXPECT_EQ(movra::test::slurp(settings_path), kUnreadableSettings);
  EXPECT_EQ(movra::test::slurp(copy), kUnreadableSettings);
}

// The Resume question is asked once, as the window first shows, before the user can start anything in it.
TEST(DefaultWindow, TheResumeQuestionComesAsTheWindowShows) {
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return !resume_asked.empty(); }, 10000));
  EXPECT_TRUE(window_shown);
  EXPECT_EQ(resume_asked.size(), 1u);
  EXPECT_FALSE(resume_asked.front().first);
  EXPECT_TRUE(resume_asked.front().second);  // over the window, never behind it
}

TEST(DefaultWindow, EveryWidgetHookIsFilledOnceTheWindowIsUp) {
#define MOVRA_COUNT_UI_SLOT(name) +1
  static_assert(sizeof(ClientUiHooks) == (0 MOVRA_UI_HOOK_SLOTS(MOVRA_COUNT_UI_SLOT)) * sizeof(std::function<void()>),
                "a ClientUiHooks slot is missing from MOVRA_UI_HOOK_SLOTS");
  const ClientUiHooks& h = client_ui_hooks();
  std::vector<std::string> empty;
#define MOVRA_EMPTY_UI_SLOT(name) \
  if (!h.name) empty.push_back(#name);
  MOVRA_UI_HOOK_SLOTS(MOVRA_EMPTY_UI_SLOT)
  EXPECT_EQ(empty, std::vector<std::string>{});
}
