/*
 * Builds and runs the viewer window for one SVG: it splits the drawing into a sheet and its parts,
 * lays out the Tk widgets and wires them to the job. With a session present, starting, cancelling
 * and closing go to the remote controller; without one, start_search throws. The constructor reads
 * the SVG before it creates any Tk object, and the widgets, Tcl variables and job route must exist
 * before the controller is made. Run state, the switches and the hole reports are shared by the
 * button handlers, so a change of the running flag has to be followed by sync_common_line_control.
 * The destructor takes things down in a fixed order: controller, local run, folder-opening
 * threads, then timers, bindings and root.
 */
#include "viewer/viewer_window.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "geometry/hole_override_store.hpp"
#include "geometry/svg_reader.hpp"
#include "platform/process.hpp"
#include "platform/x11_windows.hpp"
#include "tk/theme.hpp"
#include "viewer/hole_review_dialog.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;
using nlohmann::json;
using tk::Widget;

// The right-to-left case leaves the switch for the last return, so a value outside the enumerators
// gets the same label instead of running off the end of the function. There is no default case,
// which lets a compiler that checks enum switches point at an enumerator added later.
std::string fill_direction_label(geometry::FillDirection direction) {
  switch (direction) {
    case geometry::FillDirection::horizontal_left_to_right:
      return "Left -> Right -> Down";
    case geometry::FillDirection::vertical:
      return "Top -> Down -> Right";
    case geometry::FillDirection::horizontal_right_to_left:
      break;
  }
  return "Right -> Left -> Down";
}

// The test for both switches has to come first: with both on, either of the single tests below
// would match as well and hide the combined label.
std::string common_line_mode_label(bool part_in_part_enabled, bool common_line_enabled) {
  if (part_in_part_enabled && common_line_enabled) return "Holes + edges";
  if (common_line_enabled) return "Shared edges";
  if (part_in_part_enabled) return "Clearance holes";
  return "Off";
}

namespace {

// Pads to at least two digits and never cuts: 7 gives "07" and 123 gives "123". The buffer holds
// the longest long long with its sign and the terminator.
std::string two_digits(long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", v);
  return buf;
}

// Packs a scroll bar while its view has more than it shows, and takes it away when all of it shows.
void show_scrollbar_when_needed(tk::App& a, bool needed, const Widget& bar, const tk::OptionList& pack) {
  // Tk answers "pack" here only while the bar is packed, and an empty string once it is forgotten.
  // Acting only on a difference matters because the callers run from <Configure> handlers: packing
  // again on every event would cause new layout work and further events.
  const bool packed = a.call({"winfo", "manager", bar.path()}) == "pack";
  if (needed && !packed)
    bar.pack(pack);
  else if (!needed && packed)
    bar.pack_forget();
}

}  // namespace

// ---------------------------------------------------------------- construction

ViewerWindow::ViewerWindow(geometry::Settings settings_, ViewerWindowOptions options)
    : settings(std::move(settings_)), options_(std::move(options)) {
  // 1-2: arguments and the local run's baseline.
  remote_session = options_.remote_session;
  // Only the presence of a session decides the mode, not its content: a session holding JSON null
  // still makes the viewer remote and is handed to the controller as an empty object.
  remote_mode = remote_session.has_value();
  svg_file = options_.svg_file;
  output_directory = options_.output_directory;
  output_basename = options_.output_basename;
  local_run.performance_snapshot = instrumentation::local_metrics_snapshot();
  // 3: the route of the job as the viewer last saw it.
  json initial_status = nullptr;
  // A session that is not an object, or has no "initial_job_status", leaves the status null, and
  // the route is then created from null, just as in a viewer without a session.
  if (remote_mode && remote_session->is_object()) {
    auto it = remote_session->find("initial_job_status");
    if (it != remote_session->end()) initial_status = *it;
  }
  // Created in both modes and before the widgets, because _build_left_panel already shows the
  // route's text while the window is being built.
  job_route = JobRouteContext::create(initial_status);
  // 4-5: the sheet is the shape of the largest bounding area, the first of equals; the rest are the parts.
  std::vector<geometry::Shape> shapes = geometry::extract_shapes(svg_file);
  // Thrown before any Tk object exists, so a drawing without enough shapes leaves no window behind
  // to take down.
  if (shapes.size() < 2) throw std::runtime_error("The SVG must contain one physical sheet and at least one part.");
  // The strict comparison keeps the earlier shape on a tie: areas 50, 900 and 900 give index 1,
  // not 2.
  size_t sheet_index = 0;
  for (size_t i = 1; i < shapes.size(); ++i)
    if (shapes[i].bounding_area > shapes[sheet_index].bounding_area) sheet_index = i;
  // The sheet is moved out of the list, so the entry at sheet_index is an empty husk from here on.
  // The loop that fills the parts must skip that index.
  sheet = std::make_shared<geometry::Shape>(std::move(shapes[sheet_index]));
  sheet->is_bin = true;
  // The parts live in one vector behind a shared pointer, and the snapshot factory later receives
  // the addresses of its elements. Once those are taken the vector must not grow, shrink or be
  // reordered, or the factory would point at moved parts.
  parts_store_ = std::make_shared<std::vector<geometry::Shape>>();
  parts_store_->reserve(shapes.size() - 1);
  for (size_t i = 0; i < shapes.size(); ++i)
    if (i != sheet_index) parts_store_->push_back(std::move(shapes[i]));
  // Shared with the snapshot factory: _classify_holes locks it exclusively while it works on the
  // parts, so both sides have to use this same mutex.
  parts_guard_ = std::make_shared<std::shared_mutex>();

  // 6: the root, in the process's one Tk app.
  if (options_.app) {
    // A caller's app gets one more toplevel; otherwise the window owns the app and uses its main
    // window. Whether own_app_ is set decides later how run() waits, how destroy_root() ends the
    // window and what the destructor still has to destroy.
    app = options_.app;
    root = tk::Toplevel::create(*app, ".");
  } else {
    tk::App::Options o;
    o.class_name = "Movra";
    own_app_ = std::make_unique<tk::App>(o);
    app = own_app_.get();
    root = tk::Toplevel::main(*app);
  }
  // A constructor that throws never reaches its own destructor, so the root has to be destroyed
  // here. With an app of its own this is not needed: own_app_ is a finished member and is
  // destroyed as the exception leaves.
  try {
    _construct_from_root();
  } catch (...) {
    // Callbacks of the root refer to this window: a half-built root must not outlive it.
    if (!own_app_ && root.exists()) root.destroy();
    throw;
  }
}

// The order of the steps counts. The size and place come first, then the Tcl variables whose names
// the checkbuttons and the zoom label are created with, then the widgets, and last the controller,
// which is handed a window with all its widgets in place.
void ViewerWindow::_construct_from_root() {
  // Never larger than the screen it opens on, and centred there; a viewer opened while another shows steps down
  // and right of the newest one, so both show.
  const int screen_w = std::stoi(app->call({"winfo", "screenwidth", root.path()}));
  const int screen_h = std::stoi(app->call({"winfo", "screenheight", root.path()}));
  // The outer limit of 1 keeps the size positive on a screen smaller than the margins, where the
  // subtraction would give zero or less.
  int width = std::max(1, std::min(WINDOW_WIDTH, screen_w - SCREEN_MARGIN_X));
  int height = std::max(1, std::min(WINDOW_HEIGHT, screen_h - SCREEN_MARGIN_Y));
  // Centred across, but with a third of the free height above and two thirds below: a window 780
  // high on a screen of 1080 opens at y = 100. A window as large as the screen opens at 0.
  const int centred_x = std::max(0, (screen_w - width) / 2), centred_y = std::max(0, (screen_h - height) / 3);
  int x = centred_x, y = centred_y;
  // The steps are measured from the centred place, not from the newest viewer. With the first
  // viewer at the centre, the second opens one step away and the fifth four steps away; the sixth
  // would be five steps away, beyond the limit, and opens at the centre again. A newest viewer
  // that was moved well left of or above the centre gives a step of zero or less and also leads
  // back to the centre.
  if (const auto last = _newest_viewer_position()) {
    const int step_x = last->first + VIEWER_CASCADE_STEP - centred_x;
    const int step_y = last->second + VIEWER_CASCADE_STEP - centred_y;
    // Past a few steps the cascade starts again at the centre.
    if (step_x > 0 && step_y > 0 && step_x <= 4 * VIEWER_CASCADE_STEP && step_y <= 4 * VIEWER_CASCADE_STEP) {
      x = centred_x + step_x;
      y = centred_y + step_y;
    }
    // Kept on the screen: the window gives up what the step took.
    width = std::max(1, std::min(width, screen_w - x - SCREEN_MARGIN_X / 2));
    // Height is lost only when the step down uses up the free space: at the centred y this limit
    // is the one applied above, and a window lowered by 30 pixels may be at most 30 lower than
    // that limit.
    height = std::max(1, std::min(height, screen_h - SCREEN_MARGIN_Y - (y - centred_y)));
  }
  root.title(kViewerTitle);
  root.geometry(std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                std::to_string(y));
  // True on a short screen, and also when the cascade step above took some of the height, so it
  // must be set after the final height is known.
  _compact_thumbnails = height < WINDOW_HEIGHT;
  // The minimum is capped by the size just chosen. Otherwise a small screen would get a minimum
  // larger than the window, and the window would be forced past the edge of the screen.
  root.minsize(std::min(MIN_WINDOW_WIDTH, width), std::min(MIN_WINDOW_HEIGHT, height));
  root.protocol("WM_DELETE_WINDOW", [this] { close_window(); });
  root.configure("-background", BG_ROOT);

  // 7: the switches.
  quick_nest_enabled = settings.quick_nest;
  // Quick nest turns both switches off whatever the settings say, and sync_common_line_control
  // then keeps them disabled.
  part_in_part_var = tk::Variable(*app, quick_nest_enabled ? 0 : (settings.enable_part_in_part ? 1 : 0), "pip");
  common_line_var = tk::Variable(*app, quick_nest_enabled ? 0 : (settings.enable_common_line ? 1 : 0), "cl");
  // These copies hold the values to return to: while a run is in progress, a click on either
  // checkbox is undone by writing the copy back into its variable.
  active_part_in_part = part_in_part_var.get_bool();
  active_common_line = common_line_var.get_bool();
  // 8-14: run state, the factory, live state, holes, model, view caches and the preview.
  running = false;
  ShapeList part_refs;
  // Each reference pairs the owning pointer of the whole vector with the address of one part, so
  // no part is copied and the factory sees the same objects that _classify_holes updates.
  for (geometry::Shape& p : *parts_store_) part_refs.emplace_back(parts_store_, &p);
  live_snapshot_factory =
      std::make_unique<LiveSnapshotViewFactory>(sheet, std::move(part_refs), settings.rotation_count, parts_guard_);
  model = std::make_unique<MultiSheetUIModel>();
  _preview_zoom = PREVIEW_ZOOM_MIN;
  // The preview starts at the middle of the sheet's extents, in drawing units: a sheet from 10 to
  // 210 is centred on 110.
  _preview_center_x = (sheet->min_x + sheet->max_x) / 2.0;
  _preview_center_y = (sheet->min_y + sheet->max_y) / 2.0;
  preview_zoom_var = tk::Variable(*app, "100%", "zoom");
  preview_reset_on_sheet_change_var = tk::Variable(*app, 1, "reset");

  // 15-16.
  _build_ui();
  sync_common_line_control();

  if (remote_mode) {
    // 17: settle the holes, then hand the job to the controller. The job's own review is asked once the
    // service pauses it, one row per design and hole, above this window; none is asked before it is shown.
    if (quick_nest_enabled) {
      hole_reports.clear();
    } else {
      _classify_holes();
    }
    // _build_ui leaves the hole review button enabled, so a remote job has to disable it here; the
    // run button is already disabled there and stays so.
    restart_button.configure("-state", "disabled");
    review_holes_button.configure("-state", "disabled");
    const json session = remote_session->is_null() ? json::object() : *remote_session;
    // Made only now because the factory receives this window and may use its widgets at once.
    // Without a factory a PendingRemoteController stands in, so the handlers have a controller to
    // call.
    remote_controller = options_.controller_factory ? options_.controller_factory(*this, session)
                                                    : std::make_unique<PendingRemoteController>();
    // Started from the event loop, after the constructor has returned, so the controller never
    // starts on a half-built window. The timer id is kept so that the destructor can cancel it;
    // the callback captures this window and must not run after it is gone.
    _pending_timers.push_back(app->after(150, [this] {
      if (remote_controller) remote_controller->start();
    }));
    return;
  }
  // 18: no session; local nesting is refused.
  if (quick_nest_enabled) {
    hole_reports.clear();
  } else if (part_in_part_var.get_bool()) {
    // An unforced review returns true at once when there are no candidates. When it is declined or
    // leaves holes open, the root is destroyed, yet the constructor returns normally: the caller
    // gets an object whose window is already gone and for which no start is scheduled.
    if (!review_holes(false)) {
      destroy_root();
      return;
    }
  } else {
    _classify_holes();
  }
  // start_search throws when there is no session. From the timer that happens in the event loop
  // and not inside the constructor, so the window itself is still built.
  _pending_timers.push_back(app->after(250, [this] { start_search(); }));
}

// Where the topmost other viewer of this Tk app was placed, if one shows.
std::optional<std::pair<int, int>> ViewerWindow::_newest_viewer_position() const {
  std::vector<std::string> tops;
  try {
    // Tk lists the mapped toplevels from lowest to highest, which is why the loop below walks the
    // list backwards to meet the topmost one first.
    std::istringstream order(app->call({"wm", "stackorder", "."}));
    for (std::string path; order >> path;) tops.push_back(path);
  } catch (const tk::TkError&) {
    // Without a stacking order the search ends here, before the other processes' windows are
    // asked, and the window opens centred.
    return std::nullopt;
  }
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    // This window's own root already exists at this point and must not count as the viewer to step
    // away from. Dialogs and other toplevels fall out by their title on the next line.
    if (*it == root.path()) continue;
    if (app->call({"wm", "title", *it}) != kViewerTitle) continue;
    const std::string geometry = app->call({"wm", "geometry", *it});
    int w = 0, h = 0, px = 0, py = 0;
    // "1200x800+60+40" gives (60, 40); the size is read only to get to the position. A text that
    // does not yield all four numbers is passed over and the next lower window is tried.
    if (std::sscanf(geometry.c_str(), "%dx%d+%d+%d", &w, &h, &px, &py) == 4) return std::make_pair(px, py);
  }
  // Each job's viewer is a process of its own: the newest viewer shown on this display by another one.
  try {
    const auto windows = platform::make_x11_window_system();
    // Every match replaces the one before it, so the last matching window in the listing decides.
    // The title is the only mark by which another process's viewer is known: viewers with
    // differing titles would open on top of each other.
    std::optional<std::pair<int, int>> newest;
    for (const platform::WindowFacts& f : windows->describe(windows->top_level_windows()))
      if (f.ok && f.visible && f.mapped && f.title == kViewerTitle)
        newest = std::make_pair(static_cast<int>(f.rect.left), static_cast<int>(f.rect.top));
    return newest;
  } catch (const platform::WindowSystemError&) {
    return std::nullopt;  // no display to ask: opened where a first one opens
  }
}

// Work that can still reach the window ends first, and the Tk side goes last, since the threads
// being stopped may still hand work to the app.
ViewerWindow::~ViewerWindow() {
  // The controller's workers write into the window (its job route, its run state): they stop and are joined
  // before any member goes.
  if (remote_controller) {
    remote_controller->stop();
    remote_controller.reset();
  }
  _stop_local_run();
  // These threads post their error box to the app, so they have to end before own_app_ is
  // destroyed. The join waits for as long as the folder opener itself takes to return.
  for (std::thread& t : opener_threads_)
    if (t.joinable()) t.join();
  // No Tcl call can be made once the app has ended, for example after the main window was
  // destroyed, so timers, bindings and root are touched only while it is alive.
  if (app && app->alive()) {
    for (const std::string& id : _pending_timers) app->after_cancel(id);
    try {
      // Bindings on "all" belong to the app and not to this window's widgets, so in a shared app
      // they would outlive the root and still call into the destroyed object.
      app->unbind("all", "<KeyPress-space>");
      app->unbind("all", "<KeyRelease-space>");
    } catch (const tk::TkError&) {}
    if (!own_app_ && root.valid() && root.exists()) root.destroy();
  }
}

// Blocks until the window is gone. With its own app it runs the whole event loop; in a shared app
// it waits for this toplevel alone, and returns at once if the root was already destroyed during
// construction.
void ViewerWindow::run() {
  if (own_app_) {
    app->run();
  } else if (root.exists()) {
    root.wait_window();
  }
}

// Both branches test first, because the window may already be gone by another way. Destroying the
// main window of an app ends that app, so it is done only for an app this window owns; in a shared
// app just the toplevel goes.
void ViewerWindow::destroy_root() {
  if (own_app_) {
    if (app->alive()) app->destroy_main_window();
  } else if (root.exists()) {
    root.destroy();
  }
}

// Seconds from a clock whose zero has no meaning, so only differences count. A start time compared
// with this value must come from the same clock, which an option can replace.
double ViewerWindow::now() const {
  if (options_.monotonic_clock) return options_.monotonic_clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The font is passed as a list, so a family name with a space stays one element: "Segoe UI", 11
// and bold become three elements, not four words. Tk reads a positive size as points.
tk::Arg ViewerWindow::_font(const char* family, int points, bool bold) const {
  std::vector<std::string> f{tk::map_font_family(*app, family), std::to_string(points)};
  if (bold) f.emplace_back("bold");
  return tk::Arg(f);
}

// ---------------------------------------------------------------- frame, header, left panel

void ViewerWindow::_build_ui() {
  // The packer gives space in the order of packing: the toolbar and the action bar take their
  // edges first and the content gets what is left. The centre panel must be built before the
  // history panel, which is packed relative to it.
  tk::App& a = *app;
  // Dark over clam (the window's own styles are clam's), so its choosers and boxes are dark too.
  try {
    tk::apply_dark_theme(a, tk::DarkThemeBase::clam);
  } catch (const tk::TkError&) {}
  // The style is found by its exact name, which the progress bar below repeats. ttk derives the
  // layout from the part after the first dot, so the ending has to stay "Horizontal.TProgressbar".
  tk::style_configure(a, "VizaDazu.Horizontal.TProgressbar",
                      {{"-troughcolor", PROGRESS_TROUGH},
                       {"-background", GREEN},
                       {"-lightcolor", GREEN},
                       {"-darkcolor", GREEN},
                       {"-bordercolor", PROGRESS_TROUGH}});

  toolbar = Widget::create(a, "frame", root.path(), {{"-bg", BG_ROOT}, {"-height", 82}});
  toolbar.pack({{"-side", "top"}, {"-fill", "x"}});
  // Keeps the height of 82 asked for; without it the frame would shrink or grow to fit its
  // children.
  toolbar.pack_propagate(false);

  Widget top_row = Widget::create(a, "frame", toolbar.path(), {{"-bg", BG_ROOT}});
  top_row.pack({{"-fill", "x"}, {"-padx", 16}, {"-pady", tk::Arg(std::vector<std::string>{"9", "3"})}});
  status_label = Widget::create(a, "label", top_row.path(),
                                {{"-text", "Loading global multi-sheet nesting engine..."},
                                 {"-font", _font("Segoe UI", 11, true)},
                                 {"-bg", BG_ROOT},
                                 {"-fg", GREEN},
                                 {"-anchor", "w"}});
  status_label.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}});
  elapsed_label = Widget::create(
      a, "label", top_row.path(),
      {{"-text", "Elapsed: 00:00:00"}, {"-font", _font("Segoe UI", 10, true)}, {"-bg", BG_ROOT}, {"-fg", GREEN}});
  elapsed_label.pack({{"-side", "right"}, {"-padx", tk::Arg(std::vector<std::string>{"10", "12"})}});
  cancel_button = Widget::create(a, "button", top_row.path(),
                                 {{"-text", "Cancel Run"},
                                  {"-state", "disabled"},
                                  {"-bg", CANCEL_BUTTON_BG},
                                  {"-fg", TEXT},
                                  {"-activebackground", CANCEL_BUTTON_ACTIVE_BG},
                                  {"-activeforeground", "white"},
                                  {"-relief", "flat"},
                                  {"-padx", 16}});
  cancel_button.set_command([this] { cancel_search(); });
  // Packed after the elapsed time, so it sits to the left of it. show_cancel_button relies on
  // this: packing the button again with the same options brings it back to the same place.
  cancel_button.pack({{"-side", "right"}});

  Widget progress_row = Widget::create(a, "frame", toolbar.path(), {{"-bg", BG_ROOT}});
  progress_row.pack({{"-fill", "x"}, {"-padx", 16}, {"-pady", tk::Arg(std::vector<std::string>{"3", "8"})}});
  progress_bar = Widget::create(a, "ttk::progressbar", progress_row.path(),
                                {{"-style", "VizaDazu.Horizontal.TProgressbar"},
                                 {"-mode", "determinate"},
                                 {"-maximum", std::max<long long>(1, _maximum_plan_count())},
                                 {"-value", 0}});
  progress_bar.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}});
  progress_label = Widget::create(
      a, "label", progress_row.path(),
      {{"-text", "0 plans evaluated — waiting"}, {"-font", _font("Segoe UI", 9)}, {"-bg", BG_ROOT}, {"-fg", MUTED}});
  progress_label.pack({{"-side", "right"}, {"-padx", tk::Arg(std::vector<std::string>{"12", "0"})}});

  action_bar = Widget::create(a, "frame", root.path(), {{"-bg", ACTION_BAR_BG}, {"-height", 86}});
  action_bar.pack({{"-side", "bottom"}, {"-fill", "x"}});
  action_bar.pack_propagate(false);

  struct ActionRow {
    Widget ViewerWindow::*field;
    const char* title;
    const char* subtitle;
    std::function<void()> command;
  };
  // The order of the rows is the order of the columns. Each row names the member that receives its
  // button, so the loop can create and store them alike. A row added here also needs the number of
  // columns in the wrap calculation and its list of buttons changed.
  const ActionRow rows[] = {
      {&ViewerWindow::export_sheet_button, "Export Current Sheet", "Export only the sheet currently displayed",
       [this] { _export_current_sheet(); }},
      {&ViewerWindow::export_all_button, "Export All Sheets", "Export every sheet in the selected nest",
       [this] { _export_selected_nest(); }},
      {&ViewerWindow::open_output_button, "Open Output Folder", "Open the folder containing generated SVG files",
       [this] { _open_output_folder(); }},
      {&ViewerWindow::restart_button, "Run with Applied Settings", "Start a new global optimization",
       [this] { start_search(); }},
      {&ViewerWindow::review_holes_button, "Settings / Review Holes",
       "Change live feature switches or review confirmed holes", [this] { (void)review_holes(true); }},
  };
  int column = 0;
  for (const ActionRow& r : rows) {
    Widget b = _make_action_button(action_bar, r.title, r.subtitle, r.command);
    // Five equal columns whatever the texts ask for: on a narrow screen each text wraps in its own button.
    b.grid({{"-row", 0}, {"-column", column}, {"-sticky", "nsew"}, {"-padx", 5}, {"-pady", 9}});
    action_bar.grid_columnconfigure(column, {{"-weight", 1}, {"-uniform", "actions"}});
    this->*r.field = b;
    ++column;
  }
  action_bar.grid_rowconfigure(0, {{"-weight", 1}});
  // The buttons are managed by grid, which has a propagate switch of its own besides the packer's.
  // Without this call the bar would take its height from the buttons and not from the 86 set
  // above.
  a.call({"grid", "propagate", action_bar.path(), 0});
  action_bar.bind("<Configure>", [this](const tk::Event& e) {
    // A column's width less the button's margins, padding, border and focus ring.
    const int wrap = std::max(80, e.width / 5 - 2 * 5 - 2 * 14 - 4);
    for (Widget* b :
         {&export_sheet_button, &export_all_button, &open_output_button, &restart_button, &review_holes_button})
      b->configure("-wraplength", wrap);
    return tk::Flow::Continue;
  });
  // The hole review button is left out on purpose of this list's effect: it needs no result to
  // work on, and the remote branch of the construction disables it separately.
  for (Widget* w : {&export_sheet_button, &export_all_button, &open_output_button, &restart_button})
    w->configure("-state", "disabled");

  content = Widget::create(a, "frame", root.path(), {{"-bg", BG_ROOT}});
  content.pack({{"-fill", "both"}, {"-expand", 1}});
  left_panel = Widget::create(
      a, "frame", content.path(),
      {{"-bg", BG_PANEL}, {"-width", LEFT_PANEL_WIDTH}, {"-highlightbackground", BORDER}, {"-highlightthickness", 1}});
  left_panel.pack({{"-side", "left"},
                   {"-fill", "y"},
                   {"-padx", tk::Arg(std::vector<std::string>{"8", "4"})},
                   {"-pady", tk::Arg(std::vector<std::string>{"4", "6"})}});
  left_panel.pack_propagate(false);
  _build_left_panel();
  center_panel = Widget::create(a, "frame", content.path(), {{"-bg", BG_ROOT}});
  center_panel.pack({{"-side", "left"},
                     {"-fill", "both"},
                     {"-expand", 1},
                     {"-padx", 4},
                     {"-pady", tk::Arg(std::vector<std::string>{"4", "6"})}});
  _build_center_panel();
  _build_history_panel();
}

// Title and subtitle are one text of two lines, so they share a font and wrap together. The button
// is returned unplaced; the caller has to put it into a layout.
Widget ViewerWindow::_make_action_button(const Widget& parent, const std::string& title, const std::string& subtitle,
                                         std::function<void()> command) {
  Widget b = Widget::create(*app, "button", parent.path(),
                            {{"-text", title + "\n" + subtitle},
                             {"-bg", ACTION_BUTTON_BG},
                             {"-fg", TEXT},
                             {"-activebackground", ACTION_BUTTON_ACTIVE_BG},
                             {"-activeforeground", "white"},
                             {"-justify", "left"},
                             {"-anchor", "w"},
                             {"-relief", "solid"},
                             {"-bd", 1},
                             {"-font", _font("Segoe UI", 9)},
                             {"-padx", 14},
                             {"-pady", 8}});
  b.set_command(std::move(command));
  return b;
}

// The coloured outline is a frame in that colour, showing for one pixel around the card's body.
// Returns the body, for callers that add widgets under the text, and the value label, whose text
// is replaced later. An empty title_color means the outline's colour.
std::pair<Widget, Widget> ViewerWindow::_make_summary_card(const std::string& title, const std::string& color,
                                                           const std::string& title_color, int value_bottom_pad) {
  tk::App& a = *app;
  Widget border = Widget::create(a, "frame", left_body.path(), {{"-bg", color}, {"-padx", 1}, {"-pady", 1}});
  border.pack({{"-fill", "x"}, {"-padx", 10}, {"-pady", tk::Arg(std::vector<std::string>{"0", "9"})}});
  Widget body = Widget::create(a, "frame", border.path(), {{"-bg", BG_CARD}});
  body.pack({{"-fill", "both"}, {"-expand", 1}});
  Widget title_label = Widget::create(a, "label", body.path(),
                                      {{"-text", title},
                                       {"-bg", BG_CARD},
                                       {"-fg", title_color.empty() ? color : title_color},
                                       {"-font", _font("Segoe UI", 10, true)},
                                       {"-anchor", "w"}});
  title_label.pack({{"-fill", "x"}, {"-padx", 10}, {"-pady", tk::Arg(std::vector<std::string>{"8", "4"})}});
  // Of the 62 pixels taken off the wrap width, 42 are the paddings here: 10 and 10 around the
  // card, 1 and 1 for the outline, 10 and 10 beside the text.
  Widget value = Widget::create(a, "label", body.path(),
                                {{"-text", "Waiting..."},
                                 {"-bg", BG_CARD},
                                 {"-fg", TEXT},
                                 {"-font", _font("Consolas", 9)},
                                 {"-justify", "left"},
                                 {"-anchor", "nw"},
                                 {"-wraplength", LEFT_PANEL_WIDTH - 62}});
  value.pack({{"-fill", "x"},
              {"-padx", 10},
              {"-pady", tk::Arg(std::vector<std::string>{"0", std::to_string(value_bottom_pad)})}});
  return {body, value};
}

void ViewerWindow::_build_left_panel() {
  tk::App& a = *app;
  Widget heading = Widget::create(a, "label", left_panel.path(),
                                  {{"-text", "Current Summary"},
                                   {"-bg", BG_PANEL},
                                   {"-fg", HEADING_BLUE},
                                   {"-font", _font("Segoe UI", 14, true)},
                                   {"-anchor", "w"}});
  heading.pack({{"-fill", "x"}, {"-padx", 14}, {"-pady", tk::Arg(std::vector<std::string>{"13", "10"})}});
  // The cards scroll under the heading: a short screen has no room for all of them.
  left_canvas = tk::Canvas::create(a, left_panel.path(), {{"-bg", BG_PANEL}, {"-highlightthickness", 0}});
  left_scrollbar = Widget::create(
      a, "ttk::scrollbar", left_panel.path(),
      {{"-orient", "vertical"}, {"-command", tk::Arg(std::vector<std::string>{left_canvas.path(), "yview"})}});
  // The link has to be made in both directions: the bar moves the canvas through yview, and the
  // canvas reports its position back through set. With only one of them, the bar and the view
  // would drift apart.
  left_canvas.configure("-yscrollcommand", tk::Arg(std::vector<std::string>{left_scrollbar.path(), "set"}));
  left_canvas.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}});
  left_body = Widget::create(a, "frame", left_canvas.path(), {{"-bg", BG_PANEL}});
  left_window = left_canvas.create_item("window", {0, 0}, {{"-anchor", "nw"}, {"-window", left_body.path()}});
  left_body.bind("<Configure>", [this](const tk::Event&) {
    _left_column_configured();
    return tk::Flow::Continue;
  });
  // A window item keeps the width its frame asks for unless told otherwise, so the canvas width is
  // passed on at each resize to make the cards fill the column.
  left_canvas.bind("<Configure>", [this](const tk::Event& e) {
    left_canvas.itemconfigure(left_window, {{"-width", e.width}});
    _left_column_configured();
    return tk::Flow::Continue;
  });
  total_stats_label = _make_summary_card("TOTAL — SELECTED NEST", CYAN).second;
  current_sheet_stats_label = _make_summary_card("CURRENT SHEET", ORANGE).second;
  common_line_stats_label = _make_summary_card("COMMON-LINE INFO", COMMON_LINE_CARD).second;
  job_route_stats_label = _make_summary_card("JOB ROUTING", GREEN).second;
  // Replaces the card's waiting text at once with the route already known from the session's
  // initial status.
  refresh_job_route_view();

  auto [settings_card, settings_value] = _make_summary_card("SETTINGS", BLUE, HEADING_BLUE, 5);
  settings_stats_label = settings_value;
  const tk::OptionList switch_look = {{"-bg", BG_CARD},
                                      {"-fg", TEXT},
                                      {"-activebackground", BG_CARD},
                                      {"-activeforeground", "white"},
                                      {"-selectcolor", SWITCH_SELECT},
                                      {"-anchor", "w"}};
  part_in_part_checkbox = Widget::create(a, "checkbutton", settings_card.path(), switch_look);
  // The checkbutton is tied to the Tcl variable by name. Tk changes the variable before it calls
  // the command, so the handlers see the new value and have to write the old one back to refuse a
  // click.
  part_in_part_checkbox.configure({{"-text", "Enable part-in-part"}, {"-variable", part_in_part_var.name()}});
  part_in_part_checkbox.set_command([this] { _part_in_part_changed(); });
  part_in_part_checkbox.pack({{"-fill", "x"}, {"-padx", 7}});
  common_line_checkbox = Widget::create(a, "checkbutton", settings_card.path(), switch_look);
  common_line_checkbox.configure({{"-text", "Allow common-line"}, {"-variable", common_line_var.name()}});
  common_line_checkbox.set_command([this] { _common_line_changed(); });
  common_line_checkbox.pack({{"-fill", "x"}, {"-padx", 7}, {"-pady", tk::Arg(std::vector<std::string>{"0", "8"})}});
}

// ---------------------------------------------------------------- centre and history panels

void ViewerWindow::_build_center_panel() {
  tk::App& a = *app;
  // Tk reads a padding of two values as left and right, or top and bottom: pair(4, 0) as -padx
  // leaves 4 pixels on the left and none on the right.
  const auto pair = [](int x, int y) {
    return tk::Arg(std::vector<std::string>{std::to_string(x), std::to_string(y)});
  };
  const auto button = [&](const std::string& parent, const char* text, const char* bg, const char* active,
                          tk::OptionList size, std::function<void()> command) {
    tk::OptionList opts = {
        {"-text", text},      {"-bg", bg}, {"-fg", TEXT}, {"-activebackground", active}, {"-activeforeground", "white"},
        {"-relief", "solid"}, {"-bd", 1}};
    opts.insert(opts.end(), size.begin(), size.end());
    Widget b = Widget::create(a, "button", parent, opts);
    b.set_command(std::move(command));
    return b;
  };

  // The nest's title on a line of its own, wrapped to the panel's width; the zoom bar on the line below.
  Widget header = Widget::create(a, "frame", center_panel.path(), {{"-bg", BG_ROOT}});
  header.pack({{"-fill", "x"}, {"-padx", 8}, {"-pady", pair(4, 5)}});
  selected_nest_label = Widget::create(a, "label", header.path(),
                                       {{"-text", "Selected nest: waiting"},
                                        {"-bg", BG_ROOT},
                                        {"-fg", HEADING_BLUE},
                                        {"-font", _font("Segoe UI", 12, true)},
                                        {"-anchor", "w"},
                                        {"-justify", "left"}});
  selected_nest_label.pack({{"-side", "top"}, {"-fill", "x"}});
  // The new wrap length can change the label's height but not the width of the header, which
  // follows the panel. The next event therefore brings the same value and the exchange comes to
  // rest.
  header.bind("<Configure>", [this](const tk::Event& e) {
    selected_nest_label.configure("-wraplength", std::max(100, e.width - 4));
    return tk::Flow::Continue;
  });
  Widget zoom_controls = Widget::create(a, "frame", header.path(), {{"-bg", BG_ROOT}});
  zoom_controls.pack({{"-side", "top"}, {"-fill", "x"}, {"-pady", pair(4, 0)}});
  // Packed before the zoom buttons although it stands on the right: the packer serves earlier
  // widgets first, so on a narrow panel this button keeps its room.
  show_current_best_button = button(zoom_controls.path(), "☆ Show Current Best", TOOL_BUTTON_BG, TOOL_BUTTON_ACTIVE_BG,
                                    {{"-padx", 6}}, [this] { _show_current_best(); });
  show_current_best_button.configure("-state", "disabled");
  show_current_best_button.pack({{"-side", "right"}});
  preview_zoom_out_button = button(zoom_controls.path(), "−", TOOL_BUTTON_BG, TOOL_BUTTON_ACTIVE_BG,
                                   {{"-width", 2}, {"-padx", 4}}, [this] { _zoom_preview_out(); });
  preview_zoom_out_button.pack({{"-side", "left"}});
  preview_zoom_label = Widget::create(a, "label", zoom_controls.path(),
                                      {{"-textvariable", preview_zoom_var.name()},
                                       {"-bg", BG_ROOT},
                                       {"-fg", MUTED},
                                       {"-width", 5},
                                       {"-anchor", "center"}});
  preview_zoom_label.pack({{"-side", "left"}, {"-padx", 2}});
  preview_zoom_in_button = button(zoom_controls.path(), "+", TOOL_BUTTON_BG, TOOL_BUTTON_ACTIVE_BG,
                                  {{"-width", 2}, {"-padx", 4}}, [this] { _zoom_preview_in(); });
  preview_zoom_in_button.pack({{"-side", "left"}});
  preview_zoom_fit_button = button(zoom_controls.path(), "Fit", TOOL_BUTTON_BG, TOOL_BUTTON_ACTIVE_BG, {{"-padx", 6}},
                                   [this] { _fit_preview(); });
  preview_zoom_fit_button.pack({{"-side", "left"}, {"-padx", pair(4, 0)}});
  preview_reset_on_sheet_change_button = Widget::create(a, "checkbutton", zoom_controls.path(),
                                                        {{"-text", "Reset on sheet"},
                                                         {"-variable", preview_reset_on_sheet_change_var.name()},
                                                         {"-onvalue", 1},
                                                         {"-offvalue", 0},
                                                         {"-bg", BG_ROOT},
                                                         {"-fg", MUTED},
                                                         {"-selectcolor", TOOL_BUTTON_BG},
                                                         {"-activebackground", BG_ROOT},
                                                         {"-activeforeground", TEXT},
                                                         {"-highlightthickness", 0},
                                                         {"-bd", 0},
                                                         {"-padx", 4}});
  preview_reset_on_sheet_change_button.pack({{"-side", "left"}, {"-padx", pair(4, 0)}});

  // A canvas and its scroll bar, linked both ways, with a frame shown at (0, 0) as a window item.
  const auto scrolled = [&](const std::string& parent, tk::OptionList canvas_opts, const char* bg, tk::Canvas& canvas,
                            Widget& bar, Widget& inner, long long& window, tk::OptionList canvas_pack,
                            tk::OptionList bar_pack) {
    // The canvas, bar, frame and item id are references to the window's members and are filled in
    // here. The canvas has to be created first because the bar's command contains its path; only
    // then can the canvas be told about the bar.
    canvas = tk::Canvas::create(a, parent, canvas_opts);
    bar = Widget::create(
        a, "ttk::scrollbar", parent,
        {{"-orient", "horizontal"}, {"-command", tk::Arg(std::vector<std::string>{canvas.path(), "xview"})}});
    canvas.configure("-xscrollcommand", tk::Arg(std::vector<std::string>{bar.path(), "set"}));
    canvas.pack(canvas_pack);
    bar.pack(bar_pack);
    inner = Widget::create(a, "frame", canvas.path(), {{"-bg", bg}});
    window = canvas.create_item("window", {0, 0}, {{"-anchor", "nw"}, {"-window", inner.path()}});
  };

  Widget tabs_outer = Widget::create(a, "frame", center_panel.path(), {{"-bg", BG_ROOT}});
  tabs_outer.pack({{"-fill", "x"}, {"-padx", 8}, {"-pady", pair(0, 5)}});
  scrolled(tabs_outer.path(), {{"-height", 42}, {"-bg", BG_ROOT}, {"-highlightthickness", 0}}, BG_ROOT, tab_canvas,
           tab_scrollbar, tab_inner, tab_window, {{"-fill", "x"}}, {{"-fill", "x"}});

  // Packed bottom-up before the preview: when the panel is short of height the preview gives way, never the
  // sheets' strip or the navigation.
  Widget bottom = Widget::create(a, "frame", center_panel.path(),
                                 {{"-bg", BG_PANEL}, {"-highlightbackground", BORDER}, {"-highlightthickness", 1}});
  bottom.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-padx", 8}, {"-pady", pair(0, 2)}});
  sheet_strip_caption = Widget::create(a, "label", bottom.path(),
                                       {{"-text", "Sheets in Selected Nest — click a thumbnail to view"},
                                        {"-bg", BG_PANEL},
                                        {"-fg", CYAN},
                                        {"-font", _font("Segoe UI", 10, true)},
                                        {"-anchor", "w"},
                                        {"-justify", "left"}});
  sheet_strip_caption.pack({{"-fill", "x"}, {"-padx", 12}, {"-pady", pair(6, 3)}});
  bottom.bind("<Configure>", [this](const tk::Event& e) {
    // The 28 covers the caption's padding of 12 on each side and the frame's one-pixel outline on
    // each side, with 2 left over.
    sheet_strip_caption.configure("-wraplength", std::max(100, e.width - 28));
    return tk::Flow::Continue;
  });
  scrolled(bottom.path(), {{"-bg", BG_PANEL}, {"-highlightthickness", 0}, {"-height", 136}}, BG_PANEL,
           sheet_strip_canvas, sheet_strip_scrollbar, sheet_strip_inner, sheet_strip_window,
           {{"-fill", "both"}, {"-expand", 1}, {"-padx", 7}}, {{"-fill", "x"}, {"-padx", 7}, {"-pady", pair(0, 4)}});

  Widget navigation = Widget::create(a, "frame", center_panel.path(), {{"-bg", BG_ROOT}});
  // Also packed at the bottom, but after the sheet strip, so the navigation row lies directly
  // above the strip.
  navigation.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-padx", 8}, {"-pady", pair(0, 6)}});
  previous_button = button(navigation.path(), "◀ Previous Sheet", NAV_BUTTON_BG, NAV_BUTTON_ACTIVE_BG, {{"-padx", 16}},
                           [this] { _previous_sheet(); });
  previous_button.configure("-state", "disabled");
  previous_button.pack({{"-side", "left"}});
  sheet_title_label = Widget::create(a, "label", navigation.path(),
                                     {{"-text", "Sheet 0 of 0"},
                                      {"-bg", BG_ROOT},
                                      {"-fg", TEXT},
                                      {"-font", _font("Segoe UI", 11, true)},
                                      {"-anchor", "center"}});
  sheet_title_label.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}});
  next_button = button(navigation.path(), "Next Sheet ▶", NAV_BUTTON_BG, NAV_BUTTON_ACTIVE_BG, {{"-padx", 16}},
                       [this] { _next_sheet(); });
  next_button.configure("-state", "disabled");
  next_button.pack({{"-side", "right"}});

  Widget preview_border =
      Widget::create(a, "frame", center_panel.path(), {{"-bg", PREVIEW_BORDER}, {"-padx", 1}, {"-pady", 1}});
  preview_border.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 8}, {"-pady", pair(0, 5)}});
  preview_canvas = tk::Canvas::create(a, preview_border.path(), {{"-bg", BG_PREVIEW}, {"-highlightthickness", 0}});
  preview_canvas.pack({{"-fill", "both"}, {"-expand", 1}});

  // Bindings, in the order of the layout's table.
  tab_inner.bind("<Configure>", [this](const tk::Event& e) { _tab_frame_configured(e); });
  tab_canvas.bind("<Configure>", [this](const tk::Event& e) { _tab_frame_configured(e); });
  _bind_preview();
  sheet_strip_inner.bind("<Configure>", [this](const tk::Event& e) { _sheet_strip_configured(e); });
}

void ViewerWindow::_build_history_panel() {
  tk::App& a = *app;
  const auto pair = [](int x, int y) {
    return tk::Arg(std::vector<std::string>{std::to_string(x), std::to_string(y)});
  };
  history_panel = Widget::create(a, "frame", content.path(),
                                 {{"-bg", BG_HISTORY},
                                  {"-width", HISTORY_PANEL_WIDTH},
                                  {"-highlightbackground", HISTORY_BORDER},
                                  {"-highlightthickness", 1}});
  // Packed before the centre panel: when the window is short of width the centre gives way, never this column.
  history_panel.pack({{"-side", "right"},
                      {"-fill", "y"},
                      {"-padx", pair(4, 8)},
                      {"-pady", pair(4, 6)},
                      {"-before", center_panel.path()}});
  // Holds the column at its set width; otherwise the cards and labels inside it would decide how
  // wide it is.
  history_panel.pack_propagate(false);
  Widget title = Widget::create(a, "label", history_panel.path(),
                                {{"-text", "Best Nests — History"},
                                 {"-bg", BG_HISTORY},
                                 {"-fg", HISTORY_TITLE},
                                 {"-font", _font("Segoe UI", 14, true)},
                                 {"-anchor", "center"}});
  title.pack({{"-fill", "x"}, {"-padx", 10}, {"-pady", pair(12, 2)}});
  Widget subtitle = Widget::create(a, "label", history_panel.path(),
                                   {{"-text", "Each card represents one complete multi-sheet arrangement"},
                                    {"-bg", BG_HISTORY},
                                    {"-fg", MUTED},
                                    {"-font", _font("Segoe UI", 8)},
                                    {"-anchor", "center"},
                                    {"-justify", "center"},
                                    {"-wraplength", HISTORY_PANEL_WIDTH - 30}});
  subtitle.pack({{"-fill", "x"}, {"-padx", 10}, {"-pady", pair(0, 7)}});
  history_canvas = tk::Canvas::create(a, history_panel.path(), {{"-bg", BG_HISTORY}, {"-highlightthickness", 0}});
  history_scrollbar = Widget::create(
      a, "ttk::scrollbar", history_panel.path(),
      {{"-orient", "vertical"}, {"-command", tk::Arg(std::vector<std::string>{history_canvas.path(), "yview"})}});
  history_canvas.configure("-yscrollcommand", tk::Arg(std::vector<std::string>{history_scrollbar.path(), "set"}));
  // Packed before the canvas so that the bar keeps its width when the column is tight and the
  // canvas gives way.
  history_scrollbar.pack({{"-side", "right"}, {"-fill", "y"}, {"-pady", pair(0, 8)}});
  history_canvas.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", pair(7, 0)}});
  history_list = Widget::create(a, "frame", history_canvas.path(), {{"-bg", BG_HISTORY}});
  history_window = history_canvas.create_item("window", {0, 0}, {{"-anchor", "nw"}, {"-window", history_list.path()}});
  history_list.bind("<Configure>", [this](const tk::Event& e) { _history_frame_configured(e); });
  history_canvas.bind("<Configure>", [this](const tk::Event& e) { _history_canvas_configured(e); });
  _refresh_history_panel();
}

void ViewerWindow::_tab_frame_configured(const tk::Event&) {
  // The scroll region is a fixed rectangle that Tk does not update by itself, so it is taken again
  // from the extent of all items whenever a size changes. Left alone, new tabs would lie outside
  // the area that can be scrolled to.
  tab_canvas.configure("-scrollregion", tk::Arg(tab_canvas.call_list({"bbox", "all"})));
  // Tabs that ask for 900 pixels in a canvas 700 wide bring the bar up; at exactly 700 it stays
  // away, since nothing is hidden.
  show_scrollbar_when_needed(*app, tab_inner.winfo_reqwidth() > tab_canvas.winfo_width(), tab_scrollbar,
                             {{"-fill", "x"}});
}
void ViewerWindow::_sheet_strip_configured(const tk::Event&) {
  sheet_strip_canvas.configure("-scrollregion", tk::Arg(sheet_strip_canvas.call_list({"bbox", "all"})));
  // As tall as a thumbnail with its label, whatever the font makes of them.
  const int height = sheet_strip_inner.winfo_reqheight();
  // Without thumbnails the strip keeps the height the layout gave it. A requested height of 1 is
  // what Tk reports for a frame not laid out yet and is ignored. The comparison with the present
  // height stops the events once the canvas has taken the new size.
  if (!sheet_thumbnail_widgets.empty() && height > 1 && height != sheet_strip_canvas.winfo_height())
    sheet_strip_canvas.configure("-height", height);
}
// Called when the cards or the canvas change size. The bar takes width and not height, and the
// card texts wrap at a fixed width, so showing it does not alter the heights compared here and it
// cannot flicker on and off. Packing it before the canvas gives it its room first.
void ViewerWindow::_left_column_configured() {
  left_canvas.configure("-scrollregion", tk::Arg(left_canvas.call_list({"bbox", "all"})));
  show_scrollbar_when_needed(*app, left_body.winfo_reqheight() > left_canvas.winfo_height(), left_scrollbar,
                             {{"-side", "right"}, {"-fill", "y"}, {"-before", left_canvas.path()}});
}
void ViewerWindow::_history_frame_configured(const tk::Event&) {
  history_canvas.configure("-scrollregion", tk::Arg(history_canvas.call_list({"bbox", "all"})));
}
// Only the width follows the canvas; the list keeps its own height, which is what makes it scroll.
void ViewerWindow::_history_canvas_configured(const tk::Event& event) {
  history_canvas.itemconfigure(history_window, {{"-width", event.width}});
}

// ---------------------------------------------------------------- switches, plan count, applied settings

void ViewerWindow::refresh_job_route_view() {
  // Does nothing until both the label and the route exist, so it may be called at any stage of the
  // construction.
  if (!job_route_stats_label.valid() || !job_route) return;
  job_route_stats_label.configure("-text", job_route->route_text());
}

void ViewerWindow::sync_common_line_control() {
  // The state is worked out from the flags at the moment of the call and nothing watches them, so
  // it has to be called again after the running flag changes.
  const char* state = (running || quick_nest_enabled) ? "disabled" : "normal";
  common_line_checkbox.configure("-state", state);
  part_in_part_checkbox.configure("-state", state);
}

void ViewerWindow::_part_in_part_changed() {
  // The switches are disabled during a run, but should the command still come, the variable is put
  // back to the value the run uses and neither the holes nor the status line is touched.
  if (running) {
    part_in_part_var.set(active_part_in_part ? 1 : 0);
    return;
  }
  if (part_in_part_var.get_bool()) {
    // Switching on classifies the holes again, because the count decides the message. Unresolved
    // candidates are only reported here; no review dialog is opened.
    const long long n = _classify_holes();
    if (n != 0) {
      status_label.configure(
          {{"-text", "Part-in-part enabled; " + std::to_string(n) + " unresolved hole candidate(s)."},
           {"-fg", STATUS_AMBER}});
    } else {
      status_label.configure({{"-text", "Part-in-part enabled; confirmed holes can be used."}, {"-fg", STATUS_DONE}});
    }
  } else {
    status_label.configure(
        {{"-text", common_line_var.get_bool() ? "Part-in-part OFF; shared-edge common-line remains available."
                                              : "Part-in-part OFF: normal sheet nesting only."},
         {"-fg", STATUS_CYAN}});
  }
  sync_common_line_control();
}

void ViewerWindow::_common_line_changed() {
  if (running) {
    common_line_var.set(active_common_line ? 1 : 0);
    return;
  }
  const bool pip = part_in_part_var.get_bool();
  const bool cl = common_line_var.get_bool();
  struct Row {
    const char* text;
    const char* colour;
  };
  // The four combinations are tested with both switches on first, since either single test would
  // also match that case.
  const Row row =
      pip && cl ? Row{"Common-line ON: shared part edges and exact parent-hole matches are allowed.", STATUS_DONE}
      : cl      ? Row{"Common-line ON: verified shared part edges are allowed; hole nesting remains OFF.", STATUS_DONE}
      : pip     ? Row{"Common-line OFF: only real-clearance part-in-part hole nesting is allowed.", STATUS_CYAN}
                : Row{"Part-in-part and common-line are both OFF.", STATUS_CYAN};
  status_label.configure({{"-text", row.text}, {"-fg", row.colour}});
}

long long ViewerWindow::_maximum_plan_count() const {
  // A population of 20 over 5 generations gives 100 plans. The floor of 1 keeps the progress bar's
  // maximum above zero when either number is zero.
  return std::max<long long>(1, settings.population_size * settings.global_generations);
}

// Returns a copy with the checkboxes as they stand now and leaves the stored settings unchanged.
// Quick nest overrides both checkboxes, so a value of 1 left in a variable has no effect then.
geometry::Settings ViewerWindow::active_settings() const {
  geometry::Settings copy = settings;
  const bool quick = settings.quick_nest;
  copy.enable_part_in_part = !quick && part_in_part_var.get_bool();
  copy.enable_common_line = !quick && common_line_var.get_bool();
  return copy;
}

// ---------------------------------------------------------------- holes

long long ViewerWindow::_classify_holes() {
  // The override path is looked up on each call and not kept from the first one, because
  // review_holes calls this again after the dialog to see what the saved decisions changed.
  hole_override_path = geometry::load_design_override_path(svg_file);
  {
    // The factory copies parts on the controller's threads; roles change only while it cannot.
    std::unique_lock<std::shared_mutex> writing(*parts_guard_);
    hole_reports = geometry::classify_all_shapes(parts(), std::nullopt, hole_override_path);
  }
  // The result counts candidate holes and not parts: reports with 2, 0 and 3 candidates give 5.
  // Zero means there is nothing left to ask about.
  long long n = 0;
  for (const auto& r : hole_reports) n += static_cast<long long>(r.candidate_holes.size());
  return n;
}

// True means the caller may go on. Without force, that is when nothing is unresolved or the review
// settled everything; with force the dialog opens even for a count of zero. A run in progress or
// holes still open after the dialog give false, each with a message box.
bool ViewerWindow::review_holes(bool force) {
  const long long count = _classify_holes();
  if (!force && count == 0) return true;
  if (running) {
    tk::message_box(*app, {.title = "Stop search first",
                           .message = "Cancel the current search before changing hole decisions.",
                           .detail = {},
                           .icon = "info",
                           .type = "ok",
                           .default_button = {},
                           .parent = root.path()});
    return false;
  }
  HoleReviewOptions o;
  o.svg_file = svg_file;
  o.parts = parts_of(parts());
  o.reports = hole_reports;
  o.require_all_candidates_resolved = true;
  HoleReviewDialog dialog(*app, root.path(), std::move(o));
  // The answer is read right after the construction, so the dialog runs to its end inside its
  // constructor. Dismissing it is no failure when the user asked for it with the button, but at
  // startup, with force false, it makes the construction close the window.
  if (!dialog.accepted) return force;
  // The saved decisions are checked by classifying anew and not by trusting the dialog's answer;
  // only a count of zero lets the review succeed.
  const long long left = _classify_holes();
  if (left != 0) {
    tk::message_box(*app, {.title = "Hole classification incomplete",
                           .message = std::to_string(left) + " candidate hole(s) are still unresolved.",
                           .detail = {},
                           .icon = "error",
                           .type = "ok",
                           .default_button = {},
                           .parent = root.path()});
    return false;
  }
  status_label.configure({{"-text", "Hole decisions saved. Run the search again to use them."}, {"-fg", STATUS_DONE}});
  return true;
}

// ---------------------------------------------------------------- start, cancel, clock, close

void ViewerWindow::start_search() {
  // The test comes before anything else, so a refused start changes no state.
  if (!remote_mode)
    throw ClientOnlyLocalNestingDisabled("Local nesting execution is not available in this customer build.");
  if (remote_controller) remote_controller->request_rerun();
}

// In remote mode this only passes the request on, and the run state is left as it is here. The
// local path is taken when there is no session or no controller.
void ViewerWindow::cancel_search() {
  if (remote_mode && remote_controller) {
    remote_controller->request_cancel();
    return;
  }
  _cancel_local_run();
}

void ViewerWindow::update_elapsed_label() {
  // Read once into a local copy, so the test and the subtraction use the same start even if
  // another thread changes it in between.
  const std::optional<double> started = search_started_at.load();
  long long elapsed = 0;
  if (started) {
    const double d = now() - *started;
    // A start later than now counts as zero and never shows a negative time. Fractions are cut
    // off: 3725.9 seconds become 3725, shown as 01:02:05. Hours are not limited to two digits, so
    // 360000 seconds show as 100:00:00.
    elapsed = d > 0 ? static_cast<long long>(d) : 0;
  }
  const long long hours = elapsed / 3600, minutes = (elapsed % 3600) / 60, seconds = elapsed % 60;
  elapsed_label.configure("-text",
                          "Elapsed: " + two_digits(hours) + ":" + two_digits(minutes) + ":" + two_digits(seconds));
}

void ViewerWindow::show_cancel_button(bool shown) {
  // Asks Tk itself whether the button is packed instead of keeping a flag, so repeated calls with
  // the same value change nothing.
  const bool packed = app->call({"winfo", "manager", cancel_button.path()}) == "pack";
  if (shown && !packed)
    cancel_button.pack({{"-side", "right"}});  // last, as the layout packed it
  else if (!shown && packed)
    cancel_button.pack_forget();
}

void ViewerWindow::_open_output_folder() {
  // The path is made absolute first and then resolved as far as it exists, since the folder may
  // not have been created yet. It is created before the file manager starts, so there is something
  // to open; a failure to create it is thrown to the caller.
  const fs::path folder = fs::weakly_canonical(fs::absolute(fs::path(output_directory)));
  fs::create_directories(folder);
  // The file manager is started off the Tk thread; only a failure comes back, as the error box.
  auto runner = options_.open_folder_runner;
  tk::App* a = app;
  const std::string parent = root.path();
  // The thread gets copies of all it needs and not the window itself, so it touches no member
  // while the Tk thread works on. It is kept in the list because a joinable thread must be joined
  // before its object is destroyed.
  opener_threads_.emplace_back([runner, a, parent, folder] {
    std::string error;
    bool missing = false;
    // An exception that left the thread's function would end the whole process, so a failed start
    // is turned into text here. Such a failure adds the hint about installing the tool, as status
    // 127 does; another nonzero status shows only its number.
    try {
      const std::vector<std::string> argv{"xdg-open", folder.string()};
      const int status = runner ? runner(argv) : platform::run_process(argv);
      // 127: the shell's and posix_spawn's answer for a program that is not there.
      missing = status == 127;
      if (status != 0) error = "xdg-open exited with status " + std::to_string(status);
    } catch (const std::exception& e) {
      missing = true;
      error = e.what();
      if (error.empty()) error = "xdg-open could not be started";
    }
    if (error.empty()) return;
    error = "Could not open " + folder.string() + ": " + error + ".";
    if (missing) error += " Install xdg-utils (it provides xdg-open) to open folders from here.";
    // Tk must be used from its own thread, so the box is posted to the app. The window may be gone
    // by the time it runs; the main window then serves as the parent.
    a->post([a, parent, error] {
      tk::message_box(*a, {.title = "Could not open output folder",
                           .message = error,
                           .detail = {},
                           .icon = "error",
                           .type = "ok",
                           .default_button = {},
                           .parent = tk::winfo_exists(*a, parent) ? parent : std::string(".")});
    });
  });
}

void ViewerWindow::close_window() {
  if (remote_mode && remote_controller) {
    // A refusal leaves the window open and the controller running, so this must come before
    // stop(). The controller is stopped before the root goes because its workers write into the
    // window. The destructor calls stop() on the same controller again, so a second call has to be
    // accepted.
    if (!remote_controller->confirm_close()) return;
    remote_controller->stop();
    destroy_root();
    return;
  }
  // The local run: with no run in progress the window closes at once.
  if (running) {
    // Any answer other than "yes" keeps the window and the run.
    const bool yes = tk::message_box(*app, {.title = "Search is running",
                                            .message = "Cancel the current search and close Zudi Doda?",
                                            .detail = {},
                                            .icon = "question",
                                            .type = "yesno",
                                            .default_button = {},
                                            .parent = root.path()}) == "yes";
    if (!yes) return;
    // This only raises the flag the run is asked to end by; waiting for it is left to the
    // destructor.
    local_run.cancel_event = true;
  }
  destroy_root();
}

// ---------------------------------------------------------------- the result views' methods
// The nest results build these; until then they leave the window as the layout made it.

}  // namespace movra::viewer
