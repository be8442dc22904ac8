/*
 * Runs a window in which the user settles which inner contours are usable holes. Building collects
 * the contours from the reports and seeds a decision for each from its role; the table and the
 * drawing are then two views of that one decision map and of the table's selection. Edits from
 * either view take a snapshot for undo, change the map or the selection, then refresh rows, order,
 * counts and drawing. Saving hands the map to a sink or to the override store, and the window
 * closes only after that succeeded. The modal constructor returns once the window is gone.
 */
#include "viewer/hole_review_dialog.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>

#include "common/numtext.hpp"
#include "geometry/hole_override_store.hpp"
#include "viewer/viewer_palette.hpp"

namespace movra::viewer {

namespace {

using geometry::ROLE_CANDIDATE_HOLE;
using geometry::ROLE_IGNORED_INTERNAL;
using geometry::ROLE_USABLE_HOLE;

constexpr const char* TITLE_FG = "white";
// The first strings are row tags: rows are tagged with their decision string and _populate_tree
// gives each tag its colour, so a name here has to equal the role string exactly or the rows of
// that role keep the default colour.
constexpr std::array<std::pair<const char*, const char*>, 3> LIST_ROLE_FG = {{
    {"candidate_hole", REVIEW_LIST_CANDIDATE_FG},
    {"usable_hole", REVIEW_LIST_USABLE_FG},
    {"ignored_internal", REVIEW_LIST_IGNORED_FG},
}};

// Measured on the screen, not in drawing units, so a thin contour is equally easy to hit at any
// zoom.
constexpr double HIT_TOLERANCE_PX = 6.0;
// One wheel notch multiplies the zoom by this or divides by it, so a notch in and a notch out
// cancel: 1.0 to 1.2 and back to 1.0.
constexpr double WHEEL_STEP = 1.2;

// The sentence about Save describes the branch of _save that runs when
// require_all_candidates_resolved is set. Change the two together.
const char* const EXPLANATION_TEXT =
    "Cyan = usable hole, orange = needs confirmation, grey = ignore/engraving. Mouse wheel = zoom; right/middle "
    "drag = pan; click or fully enclose contours to select. Ctrl adds multiple selections. On Save, selected "
    "unresolved contours become usable holes and all other unresolved contours become ignored. Ctrl+Z undoes "
    "selection or decision changes; Ctrl+Y redoes them.";

// Tk keysyms, where Prior and Next are Page Up and Page Down. These are the keys for which
// _remember_tree_selection_before_key keeps the state from before the press.
const std::set<std::string> SELECTION_KEYS = {"Up", "Down", "Prior", "Next", "Home", "End", "space"};

// Tk reads a two-element pad as left/right or top/bottom, so pads(16, 16, 12, 4) gives 16 pixels
// on both sides, 12 above and 4 below.
tk::OptionList pads(int x_left, int x_right, int y_top, int y_bottom) {
  return {{"-padx", std::vector<std::string>{std::to_string(x_left), std::to_string(x_right)}},
          {"-pady", std::vector<std::string>{std::to_string(y_top), std::to_string(y_bottom)}}};
}

// Takes the first list by value, so the caller's list stays as it was and a temporary can be
// passed without naming it.
tk::OptionList join(tk::OptionList a, const tk::OptionList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives a braced literal such as {"6", "3"} a definite type, so the option value is built from a
// list of strings and does not depend on how Arg would read bare braces.
std::vector<std::string> as_list(const std::vector<std::string>& v) { return v; }

}  // namespace

// A role that has no entry in ROLE_STYLES throws std::out_of_range. The table rows call this for
// their decision, so a new role needs an entry there before it can be shown.
std::string_view role_label(std::string_view role) {
  for (const RoleStyle& s : ROLE_STYLES)
    if (s.role == role) return s.label;
  throw std::out_of_range("no label for role " + std::string(role));
}

// The colour of an unselected contour in the drawing; selected ones get SELECTED_COLOUR instead.
// It fails for an unknown role in the same way as role_label.
std::string_view role_colour(std::string_view role) {
  for (const RoleStyle& s : ROLE_STYLES)
    if (s.role == role) return s.colour;
  throw std::out_of_range("no colour for role " + std::string(role));
}

// The result points into the given vector and owns nothing. It stays usable only while that vector
// lives and is not reallocated, which for the dialog means until the dialog itself is gone.
std::vector<const geometry::Shape*> parts_of(const std::vector<geometry::Shape>& shapes) {
  std::vector<const geometry::Shape*> out;
  out.reserve(shapes.size());
  for (const geometry::Shape& s : shapes) out.push_back(&s);
  return out;
}

// ------------------------------------------------------------------ lifecycle

HoleReviewDialog::HoleReviewDialog(tk::App& app, const std::string& parent, HoleReviewOptions options) {
  _build(app, parent, std::move(options));
  // Blocks in the Tk event loop until the window is destroyed, so accepted, cancel_job,
  // override_path and the decisions are final when the constructor returns.
  _run_modal();
}

// Builds the whole window but does not wait on it. The caller keeps control and has to let the
// event loop run itself for the window to react.
HoleReviewDialog::HoleReviewDialog(BuildOnly, tk::App& app, const std::string& parent, HoleReviewOptions options) {
  _build(app, parent, std::move(options));
}

HoleReviewDialog::~HoleReviewDialog() {
  // The widgets' callbacks point at this object; they must not outlive it.
  try {
    // valid() goes first because a default-made widget has no App to ask. After Save or Cancel the
    // window no longer exists and nothing is left to do. An exception must not leave a destructor,
    // hence the catch for everything.
    if (window.valid() && window.exists()) window.destroy();
  } catch (...) {}
}

// Order matters here: the state is filled before any widget exists, the widgets before the
// shortcuts that walk over them, and the rows, the drawing and the counts come last because they
// read both.
void HoleReviewDialog::_build(tk::App& a, const std::string& parent_path, HoleReviewOptions options) {
  app = &a;
  parent = parent_path;
  svg_file = std::move(options.svg_file);
  parts = std::move(options.parts);
  reports = std::move(options.reports);
  require_all_candidates_resolved = options.require_all_candidates_resolved;
  decision_sink = std::move(options.decision_sink);
  paused_job = options.paused_job;
  accepted = false;
  cancel_job = false;
  override_path.reset();

  items = _build_items();
  // items_by_key keeps pointers into items, so items must not grow, shrink or be reordered after
  // this loop. The index i is kept as the last tie-breaker of the table order.
  for (size_t i = 0; i < items.size(); ++i) {
    const ContourKey key = items[i].key();
    items_by_key[key] = &items[i];
    original_item_order[key] = i;
    // The starting decision is the role the contour already has, so only contours that come in as
    // candidates count as unresolved.
    decisions[key] = items[i].contour->role;
  }

  window = tk::Toplevel::create(a, parent);
  try {
    window.title("Confirm usable holes");
    window.geometry("1180x760");
    window.minsize(920, 600);
    // X11 never maps a transient of a withdrawn master, so the wait for visibility would never end.
    if (tk::winfo_exists(a, parent) && a.call_bool({"winfo", "viewable", parent})) window.transient(parent);
    // A grab keeps the pointer from the application's other windows. For a paused job it is left
    // out, so those windows stay usable while the question is open.
    if (!paused_job) window.grab_set();
    // Closing the window by its frame counts as a plain cancel even for a paused job: cancel_job
    // stays false, unlike with the footer's "Cancel job" button.
    window.protocol("WM_DELETE_WINDOW", [this] { _cancel(); });
    const std::string w = window.path();
    a.bind(w, "<Control-z>", [this](const tk::Event&) { return _undo(); });
    a.bind(w, "<Control-Z>", [this](const tk::Event&) { return _undo(); });
    a.bind(w, "<Control-y>", [this](const tk::Event&) { return _redo(); });
    a.bind(w, "<Control-Y>", [this](const tk::Event&) { return _redo(); });
    a.bind(w, "<Control-Shift-Z>", [this](const tk::Event&) { return _redo(); });
    _build_ui();
    _bind_history_shortcuts_to_widgets(w);
    _populate_tree();
    _redraw_preview();
    _update_summary();
  } catch (...) {
    // No grabbed, half-built window may stay behind.
    try {
      // The destructor does not run for an object whose constructor throws, so the window has to
      // be removed here. The inner catch keeps a failure of the cleanup from replacing the error
      // that is rethrown below.
      if (window.exists()) window.destroy();
    } catch (...) {}
    throw;
  }
}

// The user can close the window at any moment while the event loop runs, so its existence is asked
// again before each step and a window that has gone simply ends the sequence.
void HoleReviewDialog::_run_modal() {
  tk::App& a = *app;
  const std::string w = window.path();
  try {
    // Tk raises an error when the window is destroyed during this wait. That case is harmless and
    // is told apart below by asking whether the window still exists.
    if (window.exists()) a.call({"tkwait", "visibility", w});
  } catch (const tk::TkError&) {
    if (window.exists()) throw;  // destroyed before it became visible: nothing left to wait for
  }
  // Raised as well: a window manager may map a new window below the one that has the focus.
  if (window.exists()) window.lift();
  if (window.exists()) window.focus_force();
  if (window.exists()) window.wait_window();
}

// ------------------------------------------------------------------ items (13.101)

std::vector<ReviewItem> HoleReviewDialog::_build_items() const {
  // Joins parts and reports by shape id. The map points into reports and lives only for this call,
  // while the items point at the parts and contours themselves, which must outlive the dialog.
  std::map<long long, const geometry::HoleClassificationReport*> by_shape;
  for (const auto& r : reports) by_shape[r.shape_id] = &r;  // a later report wins
  std::vector<ReviewItem> out;
  std::set<ContourKey> seen;
  for (const geometry::Shape* part : parts) {
    auto it = by_shape.find(part->id);
    // A part without a report adds no rows, but _redraw_preview still draws its outline.
    if (it == by_shape.end()) continue;
    const geometry::HoleClassificationReport& report = *it->second;
    // The order of the lists decides a conflict: a contour named as usable and again as ignored is
    // kept from the usable list, since the first one seen wins.
    for (const auto* list : {&report.usable_holes, &report.candidate_holes, &report.ignored_internal}) {
      for (const geometry::Contour* c : *list) {
        // Keeps odd nesting depths only: a contour at depth 1 or 3 becomes an item, one at depth 0
        // or 2 does not.
        if (c == nullptr || c->depth % 2 == 0) continue;
        // A contour named twice makes one item, the first, so row ids stay unique.
        if (!seen.insert({part->id, c->source}).second) continue;
        out.push_back(ReviewItem{part, c, c->role});
      }
    }
  }
  // By shape, then the larger area first, then source. Areas of 50 and 200 compare as -50 and
  // -200, so the 200 comes first. This is also the drawing order, which puts small contours over
  // the larger ones of their part.
  std::stable_sort(out.begin(), out.end(), [](const ReviewItem& a, const ReviewItem& b) {
    return std::make_tuple(a.shape->id, -a.contour->area, a.contour->source) <
           std::make_tuple(b.shape->id, -b.contour->area, b.contour->source);
  });
  return out;
}

// ------------------------------------------------------------------ layout (13.103)

void HoleReviewDialog::_build_ui() {
  tk::App& a = *app;
  const std::string w = window.path();
  using tk::Widget;

  Widget header = Widget::create(a, "frame", w, {{"-bg", REVIEW_CHROME_BG}});
  header.pack({{"-fill", "x"}});
  Widget title = Widget::create(a, "label", header.path(),
                                {{"-text", "Confirm candidate holes before nesting"},
                                 {"-bg", REVIEW_CHROME_BG},
                                 {"-fg", TITLE_FG},
                                 {"-font", as_list({"Arial", "15", "bold"})},
                                 {"-anchor", "w"}});
  title.pack(join({{"-fill", "x"}}, pads(16, 16, 12, 4)));
  header_counts = Widget::create(a, "label", header.path(),
                                 {{"-text", "Selected: 0    Approved holes: 0"},
                                  {"-bg", REVIEW_CHROME_BG},
                                  {"-fg", REVIEW_HEADER_COUNTS_FG},
                                  {"-font", as_list({"Arial", "11", "bold"})},
                                  {"-anchor", "e"}});
  // Placed, not packed, so the counts sit in the header's top right corner, 16 pixels from the
  // edge, without taking room from the title or changing the header's height.
  header_counts.place({{"-relx", 1.0}, {"-x", -16}, {"-y", 15}, {"-anchor", "ne"}});
  Widget explanation = Widget::create(a, "label", header.path(),
                                      {{"-text", EXPLANATION_TEXT},
                                       {"-bg", REVIEW_CHROME_BG},
                                       {"-fg", REVIEW_EXPLANATION_FG},
                                       {"-font", as_list({"Arial", "10"})},
                                       {"-anchor", "w"},
                                       {"-justify", "left"}});
  explanation.pack(join({{"-fill", "x"}}, pads(16, 16, 0, 12)));
  // Wrapped to the window's width, so none of it is cut off however narrow the window is.
  const std::string explanation_path = explanation.path();
  // The 32 is the explanation's left and right padding, 16 each: a header 920 wide wraps the text
  // at 888. The floor of 200 keeps the wrap length positive and readable while the header has not
  // got its real size yet.
  a.bind(header.path(), "<Configure>", [this, explanation_path](const tk::Event& e) {
    app->call({explanation_path, "configure", "-wraplength", std::max(e.width - 32, 200)});
  });

  Widget body =
      Widget::create(a, "panedwindow", w, {{"-orient", "horizontal"}, {"-sashwidth", 6}, {"-bg", REVIEW_SASH_BG}});
  body.pack({{"-fill", "both"}, {"-expand", 1}});
  Widget preview_frame = Widget::create(a, "frame", body.path(), {{"-bg", REVIEW_PREVIEW_BG}});
  Widget list_frame = Widget::create(a, "frame", body.path(), {{"-bg", REVIEW_LIST_PANE_BG}, {"-width", 480}});
  // With "-stretch always" the preview takes the width gained when the window grows. Both panes
  // keep at least 420 pixels when the sash is dragged.
  a.call({body.path(), "add", preview_frame.path(), "-minsize", 420, "-stretch", "always"});
  a.call({body.path(), "add", list_frame.path(), "-minsize", 420});

  Widget preview_toolbar = Widget::create(a, "frame", preview_frame.path(), {{"-bg", REVIEW_CHROME_BG}});
  preview_toolbar.pack({{"-fill", "x"}});
  Widget zoom_out = Widget::create(a, "button", preview_toolbar.path(), {{"-text", "\u2212"}, {"-width", 3}});
  // 0.8 and the 1.25 of the other button are reciprocals, so one click on each brings the zoom
  // back, unless a zoom limit cut one of them short. Without a position, the middle of the canvas
  // stays fixed.
  zoom_out.set_command([this] { _zoom_preview(0.8); });
  zoom_out.pack(join({{"-side", "left"}}, pads(8, 3, 6, 6)));
  Widget zoom_in = Widget::create(a, "button", preview_toolbar.path(), {{"-text", "+"}, {"-width", 3}});
  zoom_in.set_command([this] { _zoom_preview(1.25); });
  zoom_in.pack(join({{"-side", "left"}}, pads(3, 3, 6, 6)));
  Widget fit = Widget::create(a, "button", preview_toolbar.path(), {{"-text", "Fit"}});
  fit.set_command([this] { _fit_preview(); });
  fit.pack(join({{"-side", "left"}}, pads(3, 3, 6, 6)));
  zoom_label = Widget::create(
      a, "label", preview_toolbar.path(),
      {{"-text", "100%"}, {"-bg", REVIEW_CHROME_BG}, {"-fg", REVIEW_EXPLANATION_FG}, {"-width", 7}, {"-anchor", "w"}});
  zoom_label.pack({{"-side", "left"}, {"-padx", as_list({"6", "3"})}});
  Widget hint = Widget::create(a, "label", preview_toolbar.path(),
                               {{"-text", "Wheel: zoom   Right/middle drag: pan   Left click/drag: select"},
                                {"-bg", REVIEW_CHROME_BG},
                                {"-fg", REVIEW_HINT_FG},
                                {"-anchor", "w"}});
  hint.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", 8}});

  preview = tk::Canvas::create(a, preview_frame.path(),
                               {{"-bg", REVIEW_PREVIEW_BG}, {"-highlightthickness", 0}, {"-cursor", "crosshair"}});
  preview.pack({{"-fill", "both"}, {"-expand", 1}});
  const std::string cv = preview.path();
  // The scale is derived from the canvas size, so the drawing has to be made again on each resize.
  // The first event also replaces what was drawn before the canvas had its real size.
  a.bind(cv, "<Configure>", [this](const tk::Event&) { _redraw_preview(); });
  a.bind(cv, "<MouseWheel>", [this](const tk::Event& e) { return _on_preview_mousewheel(e); });
  // X11 Tk may report the wheel as presses of buttons 4 and 5 instead of MouseWheel, so both forms
  // are bound and lead to the same zoom around the pointer.
  a.bind(cv, "<Button-4>", [this](const tk::Event& e) { _zoom_preview(WHEEL_STEP, e.x, e.y); });
  a.bind(cv, "<Button-5>", [this](const tk::Event& e) { _zoom_preview(1.0 / WHEEL_STEP, e.x, e.y); });
  a.bind(cv, "<ButtonPress-1>", [this](const tk::Event& e) { return _on_preview_left_press(e); });
  a.bind(cv, "<B1-Motion>", [this](const tk::Event& e) { return _on_preview_left_motion(e); });
  a.bind(cv, "<ButtonRelease-1>", [this](const tk::Event& e) { return _on_preview_left_release(e); });
  // Middle and right button share the pan handlers. The loop builds the three sequences for each,
  // for example "<ButtonPress-2>", "<B2-Motion>" and "<ButtonRelease-2>".
  for (const char* button : {"2", "3"}) {
    const std::string b = button;
    a.bind(cv, "<ButtonPress-" + b + ">", [this](const tk::Event& e) { return _on_preview_pan_press(e); });
    a.bind(cv, "<B" + b + "-Motion>", [this](const tk::Event& e) { return _on_preview_pan_motion(e); });
    a.bind(cv, "<ButtonRelease-" + b + ">", [this](const tk::Event&) { return _on_preview_pan_release(); });
  }

  Widget controls = Widget::create(a, "frame", list_frame.path(), {{"-bg", REVIEW_LIST_PANE_BG}});
  controls.pack(join({{"-fill", "x"}}, pads(10, 10, 10, 6)));
  Widget select_all = Widget::create(a, "button", controls.path(), {{"-text", "Select all"}});
  select_all.set_command([this] { _select_all(); });
  select_all.pack({{"-side", "left"}, {"-padx", as_list({"0", "5"})}});
  Widget sel_usable = Widget::create(a, "button", controls.path(), {{"-text", "Selected \u2192 Usable hole"}});
  sel_usable.set_command([this] { _set_selected_role(ROLE_USABLE_HOLE); });
  sel_usable.pack({{"-side", "left"}, {"-padx", 5}});
  Widget sel_ignore = Widget::create(a, "button", controls.path(), {{"-text", "Selected \u2192 Ignore"}});
  sel_ignore.set_command([this] { _set_selected_role(ROLE_IGNORED_INTERNAL); });
  sel_ignore.pack({{"-side", "left"}, {"-padx", 5}});

  Widget bulk = Widget::create(a, "frame", list_frame.path(), {{"-bg", REVIEW_LIST_PANE_BG}});
  bulk.pack(join({{"-fill", "x"}}, pads(10, 10, 0, 8)));
  Widget all_usable = Widget::create(a, "button", bulk.path(), {{"-text", "All unresolved \u2192 Usable holes"}});
  all_usable.set_command([this] { _set_all_candidates(ROLE_USABLE_HOLE); });
  all_usable.pack({{"-side", "left"}, {"-padx", as_list({"0", "5"})}});
  Widget all_ignore = Widget::create(a, "button", bulk.path(), {{"-text", "All unresolved \u2192 Ignore"}});
  all_ignore.set_command([this] { _set_all_candidates(ROLE_IGNORED_INTERNAL); });
  all_ignore.pack({{"-side", "left"}, {"-padx", 5}});

  Widget tree_container = Widget::create(a, "frame", list_frame.path(), {{"-bg", REVIEW_LIST_PANE_BG}});
  tree_container.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 10}});
  // The column order has to match the order of the strings that _row_values returns, because Tk
  // assigns the values by position. Showing only the headings hides Tk's extra tree column.
  tree = tk::Treeview::create(a, tree_container.path(),
                              {{"-columns", as_list({"shape", "source", "size", "decision"})},
                               {"-show", "headings"},
                               {"-selectmode", "extended"}});
  tree.heading("shape", {{"-text", "Part"}});
  tree.heading("source", {{"-text", "Contour"}});
  tree.heading("size", {{"-text", "Size (mm)"}});
  tree.heading("decision", {{"-text", "Decision"}});
  tree.column("shape", {{"-width", 58}, {"-anchor", "center"}});
  tree.column("source", {{"-width", 72}, {"-anchor", "center"}});
  tree.column("size", {{"-width", 120}, {"-anchor", "center"}});
  tree.column("decision", {{"-width", 155}, {"-anchor", "w"}});
  Widget scrollbar = Widget::create(a, "ttk::scrollbar", tree_container.path(),
                                    {{"-orient", "vertical"}, {"-command", as_list({tree.path(), "yview"})}});
  // Scrollbar and table are linked both ways: the scrollbar's command moves the table, and this
  // option lets the table report its visible range back. Both are plain Tcl commands and need no
  // C++ callback.
  tree.configure("-yscrollcommand", as_list({scrollbar.path(), "set"}));
  tree.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}});
  scrollbar.pack({{"-side", "right"}, {"-fill", "y"}});
  const std::string tv = tree.path();
  // A binding on the widget runs before the Treeview class binding that changes the selection, so
  // the snapshot still holds the old selection. The final true adds the handler to what is bound
  // already.
  a.bind(
      tv, "<ButtonPress-1>", [this](const tk::Event&) { _remember_tree_selection_before_mouse(); }, true);
  a.bind(
      tv, "<KeyPress>", [this](const tk::Event& e) { _remember_tree_selection_before_key(e); }, true);
  // Tk sends this event for selections made by the user and for those set by code. Which of them
  // becomes an undo step depends on the pending snapshot, not on the event.
  a.bind(tv, "<<TreeviewSelect>>", [this](const tk::Event&) { _on_tree_selection_changed(); });
  a.bind(tv, "<Double-1>", [this](const tk::Event& e) { _toggle_double_clicked_row(e); });

  Widget footer = Widget::create(a, "frame", w, {{"-bg", REVIEW_CHROME_BG}});
  footer.pack({{"-fill", "x"}});
  summary = Widget::create(a, "label", footer.path(),
                           {{"-text", ""},
                            {"-bg", REVIEW_CHROME_BG},
                            {"-fg", REVIEW_SUMMARY_INITIAL_FG},
                            {"-font", as_list({"Arial", "10", "bold"})},
                            {"-anchor", "w"}});
  summary.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", 16}, {"-pady", 12}});
  Widget cancel = Widget::create(a, "button", footer.path(), {{"-text", paused_job ? "Cancel job" : "Cancel"}});
  // Both choices close the window without accepting; the job variant additionally sets cancel_job,
  // so the caller can tell the two apart.
  cancel.set_command([this] { paused_job ? _cancel_job() : _cancel(); });
  cancel.pack({{"-side", "right"}, {"-padx", as_list({"6", "16"})}, {"-pady", 9}});
  save_button = Widget::create(a, "button", footer.path(), {{"-text", "Save decisions and continue"}});
  save_button.set_command([this] { _save(); });
  save_button.pack({{"-side", "right"}, {"-padx", 6}, {"-pady", 9}});
}

// Walks the widgets that exist at the time of the call, so it has to run after _build_ui; a widget
// made later would not get its own shortcuts. Tk also offers a child's key press to the toplevel's
// bindings, and the Break that _undo and _redo return is there to stop one press from acting
// twice.
void HoleReviewDialog::_bind_history_shortcuts_to_widgets(const std::string& widget) {
  tk::App& a = *app;
  for (const char* seq : {"<Control-z>", "<Control-Z>"})
    a.bind(widget, seq, [this](const tk::Event&) { return _undo(); });
  // Upper and lower case are both bound because Caps Lock changes the keysym. Ctrl+Shift+Z also
  // fits the undo pattern "<Control-Z>"; Tk prefers the more specific pattern, so it redoes.
  for (const char* seq : {"<Control-y>", "<Control-Y>", "<Control-Shift-z>", "<Control-Shift-Z>"})
    a.bind(widget, seq, [this](const tk::Event&) { return _redo(); });
  for (const std::string& child : a.call_list({"winfo", "children", widget})) _bind_history_shortcuts_to_widgets(child);
}

// Bit value 4 is the Control modifier in Tk's event state. Other modifiers may be set as well: a
// state of 5, Shift with Control, gives 5 & 4 = 4 and still counts.
bool HoleReviewDialog::_control_pressed(const tk::Event& event) { return (event.state & 4) != 0; }

// ------------------------------------------------------------------ list (13.104)

std::string HoleReviewDialog::_tree_id(const ContourKey& key) {
  // Shape id and contour source joined by a colon: {12, 3} becomes "12:3". _key_from_tree_id is
  // the inverse, so the two have to change together.
  return std::to_string(key.first) + ":" + std::to_string(key.second);
}

// Splits at the first colon and throws std::invalid_argument when there is none or when either
// half is not an integer, so a foreign row id cannot turn into a wrong key.
ContourKey HoleReviewDialog::_key_from_tree_id(const std::string& tree_id) {
  const size_t colon = tree_id.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("not a row id: " + tree_id);
  long long first = 0, second = 0;
  if (!common::parse_int(tree_id.substr(0, colon), first) || !common::parse_int(tree_id.substr(colon + 1), second))
    throw std::invalid_argument("not a row id: " + tree_id);
  return {first, second};
}

// Usable holes go first, then everything else; within a group the larger bounding box comes first,
// through the negated product. A 10 by 5 hole gives {0, -50, i} and a 20 by 5 candidate gives {1,
// -100, j}, so the smaller but usable one leads.
std::tuple<int, double, size_t> HoleReviewDialog::_tree_sort_key(const ReviewItem& item) const {
  const ContourKey key = item.key();
  const int role_group = decisions.at(key) == ROLE_USABLE_HOLE ? 0 : 1;
  const double visible_size_area = item.contour->width * item.contour->height;
  return {role_group, -visible_size_area, original_item_order.at(key)};
}

std::vector<const ReviewItem*> HoleReviewDialog::_items_in_tree_order() const {
  std::vector<std::pair<std::tuple<int, double, size_t>, const ReviewItem*>> keyed;
  keyed.reserve(items.size());
  for (const ReviewItem& it : items) keyed.emplace_back(_tree_sort_key(it), &it);
  // Plain std::sort is enough, since the original index in the key is different for each item and
  // no two keys are equal.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const ReviewItem*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

std::vector<std::string> HoleReviewDialog::_row_values(const ReviewItem& item) const {
  const std::string& decision = decisions.at(item.key());
  return {std::to_string(item.shape->id), std::to_string(item.contour->source),
          common::format_fixed(item.contour->width, 2) + " \u00d7 " + common::format_fixed(item.contour->height, 2),
          std::string(role_label(decision))};
}

// Starts from an empty table, so it can be called again. The colours are attached to the tags and
// not to the rows, which is why a later change of decision only has to change a row's tag.
void HoleReviewDialog::_populate_tree() {
  for (const std::string& id : tree.children("")) tree.delete_items({id});
  for (const ReviewItem* it : _items_in_tree_order()) {
    const std::string& decision = decisions.at(it->key());
    tree.insert(
        "", "end",
        {{"-id", _tree_id(it->key())}, {"-values", _row_values(*it)}, {"-tags", std::vector<std::string>{decision}}});
  }
  for (const auto& [tag, colour] : LIST_ROLE_FG)
    app->call({tree.path(), "tag", "configure", tag, "-foreground", colour});
}

// Rewrites text and tag from the decision map, so the map must be changed first. The row stays
// where it is; callers follow up with _resort_tree_rows once their changes are complete.
void HoleReviewDialog::_refresh_tree_row(const ContourKey& key) {
  const ReviewItem& item = *items_by_key.at(key);
  const std::string& decision = decisions.at(key);
  tree.item(_tree_id(key), {{"-values", _row_values(item)}, {"-tags", std::vector<std::string>{decision}}});
}

// Moves the existing rows instead of making new ones. Going from the top down, each row is put at
// its final index, and rows already placed are not disturbed by the later moves. Selection and
// focus are read first and set again at the end.
void HoleReviewDialog::_resort_tree_rows() {
  const std::vector<std::string> selected = tree.selection();
  const std::string focused = tree.focus_item();
  long long index = 0;
  for (const ReviewItem* it : _items_in_tree_order()) {
    const std::string id = _tree_id(it->key());
    if (tree.exists_item(id)) app->call({tree.path(), "move", id, "", index});
    ++index;
  }
  if (!selected.empty()) {
    std::vector<std::string> still;
    for (const std::string& id : selected)
      if (tree.exists_item(id)) still.push_back(id);
    tree.selection_set(still);
  }
  if (!focused.empty() && tree.exists_item(focused)) tree.focus_item(focused);
}

void HoleReviewDialog::_update_summary() {
  std::map<std::string, long long> counts;
  for (const RoleStyle& s : ROLE_STYLES) counts[std::string(s.role)] = 0;
  // at() makes a decision outside ROLE_STYLES throw instead of quietly leaving it out of the
  // counts. The zero entries above ensure that a role nobody has still shows as 0.
  for (const auto& [key, role] : decisions) counts.at(role) += 1;
  const long long unresolved = counts.at(ROLE_CANDIDATE_HOLE);
  const long long selected = tree.valid() ? static_cast<long long>(tree.selection().size()) : 0;
  const std::string usable = std::to_string(counts.at(ROLE_USABLE_HOLE));
  summary.configure({{"-text", "Selected: " + std::to_string(selected) + "    Usable: " + usable +
                                   "    Ignored: " + std::to_string(counts.at(ROLE_IGNORED_INTERNAL)) +
                                   "    Unresolved: " + std::to_string(unresolved)},
                     {"-fg", unresolved != 0 ? REVIEW_SUMMARY_UNRESOLVED_FG : REVIEW_SUMMARY_RESOLVED_FG}});
  if (header_counts.valid())
    header_counts.configure("-text", "Selected: " + std::to_string(selected) + "    Approved holes: " + usable);
}

// Turns a selection made by mouse or keyboard into one undo step, using the snapshot taken before
// the press. A press that changed nothing matches the current state and is dropped. After a
// selection set by code no snapshot is pending, so only the counts and the drawing are refreshed.
void HoleReviewDialog::_on_tree_selection_changed() {
  std::optional<HistorySnapshot> pending = std::move(_pending_tree_selection_snapshot);
  _pending_tree_selection_snapshot.reset();
  if (pending && !_history_snapshot_matches_current(*pending)) _push_undo_snapshot(std::move(*pending));
  _update_summary();
  _redraw_preview();
}

// The way for code to change the selection with one undo step. Ids without a row are ignored, and
// a target equal to the present selection returns before anything is recorded, so repeated clicks
// on the same contour leave no empty steps.
void HoleReviewDialog::_set_tree_selection_with_history(const std::vector<std::string>& target_tree_ids,
                                                        const std::vector<std::string>& preferred_focus_ids) {
  const std::vector<std::string> now = tree.selection();
  const std::set<std::string> current(now.begin(), now.end());
  std::set<std::string> target;
  for (const std::string& id : target_tree_ids)
    if (tree.exists_item(id)) target.insert(id);
  if (target == current) return;
  _record_history();
  tree.selection_set(std::vector<std::string>(target.begin(), target.end()));
  const std::vector<std::string> candidates =
      !preferred_focus_ids.empty() ? preferred_focus_ids : std::vector<std::string>(target.begin(), target.end());
  // Focus goes to the candidate highest in the table. The ids are ordered as text, where "10:1"
  // comes before "2:5", so the row index has to be asked for. A contour just deselected with Ctrl
  // can get the focus too, as it is the preferred id.
  if (!candidates.empty()) {
    std::string best;
    long long best_index = std::numeric_limits<long long>::max();
    for (const std::string& id : candidates) {
      const long long i = tree.index(id);
      if (i < best_index) {
        best_index = i;
        best = id;
      }
    }
    tree.focus_item(best);
    tree.see(best);
  }
  _update_summary();
  _redraw_preview();
}

// Sorted by key, because the table may report the same selection in another order after the rows
// were moved, and snapshots are compared for equality.
std::vector<ContourKey> HoleReviewDialog::_current_selection_keys() const {
  if (!tree.valid()) return {};
  std::vector<ContourKey> keys;
  for (const std::string& id : tree.selection()) keys.push_back(_key_from_tree_id(id));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Empty when nothing has the focus or the focused row is gone, so a snapshot never holds a focus
// key that had no row when it was taken.
std::optional<ContourKey> HoleReviewDialog::_current_focus_key() const {
  if (!tree.valid()) return std::nullopt;
  const std::string focus = tree.focus_item();
  if (focus.empty() || !tree.exists_item(focus)) return std::nullopt;
  return _key_from_tree_id(focus);
}

// Usable becomes ignored; ignored and unresolved both become usable. A double click outside the
// rows, such as on a heading, finds no row and does nothing.
void HoleReviewDialog::_toggle_double_clicked_row(const tk::Event& event) {
  const std::string row = tree.identify_row(event.y);
  if (row.empty()) return;
  const ContourKey key = _key_from_tree_id(row);
  const std::string next = decisions.at(key) == ROLE_USABLE_HOLE ? ROLE_IGNORED_INTERNAL : ROLE_USABLE_HOLE;
  _record_history();
  decisions[key] = next;
  _refresh_tree_row(key);
  _resort_tree_rows();
  _update_summary();
  _redraw_preview();
}

// ------------------------------------------------------------------ editing and saving (13.105)

void HoleReviewDialog::_select_all() { _set_tree_selection_with_history(tree.children("")); }

void HoleReviewDialog::_set_selected_role(const std::string& role) {
  const std::vector<std::string> selected = tree.selection();
  if (selected.empty()) {
    tk::message_box(*app,
                    {"Select contours", "Select one or more contour rows first.", "", "info", "ok", "", window.path()});
    return;
  }
  // Looks for a real change before recording, so giving contours the role they already have adds
  // no undo step. The snapshot must be taken before the loop below alters the map.
  bool changed = false;
  for (const std::string& id : selected)
    if (decisions.at(_key_from_tree_id(id)) != role) changed = true;
  if (changed) _record_history();
  for (const std::string& id : selected) {
    const ContourKey key = _key_from_tree_id(id);
    decisions[key] = role;
    _refresh_tree_row(key);
  }
  _resort_tree_rows();
  _update_summary();
  _redraw_preview();
}

// Settles only what is still unresolved and leaves earlier decisions alone, whatever is selected.
// The keys are collected first, so one snapshot covers the whole change and one undo takes it
// back.
void HoleReviewDialog::_set_all_candidates(const std::string& role) {
  std::vector<ContourKey> candidate_keys;
  for (const auto& [key, r] : decisions)
    if (r == ROLE_CANDIDATE_HOLE) candidate_keys.push_back(key);
  if (!candidate_keys.empty()) _record_history();
  for (const ContourKey& key : candidate_keys) {
    decisions[key] = role;
    _refresh_tree_row(key);
  }
  _resort_tree_rows();
  _update_summary();
  _redraw_preview();
}

// Nests by shape and then by contour source, both as text: key {12, 3} ends up under "12", then
// "3". Unresolved contours are left out, and a shape with nothing but unresolved ones gets no
// entry.
nlohmann::ordered_json HoleReviewDialog::_decisions_for_storage() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (const auto& [key, role] : decisions) {
    if (role == ROLE_CANDIDATE_HOLE) continue;
    result[std::to_string(key.first)][std::to_string(key.second)] = role;
  }
  return result;
}

void HoleReviewDialog::_save() {
  long long unresolved = 0;
  for (const auto& [key, role] : decisions)
    if (role == ROLE_CANDIDATE_HOLE) ++unresolved;
  // Without the flag, unresolved contours do not hold up saving: the sink receives them still
  // marked as candidates, while the override store does not get them at all.
  if (require_all_candidates_resolved && unresolved > 0) {
    std::set<ContourKey> selected_unresolved;
    for (const ContourKey& key : _selected_keys())
      if (decisions.at(key) == ROLE_CANDIDATE_HOLE) selected_unresolved.insert(key);
    if (selected_unresolved.empty()) {
      tk::message_box(*app, {"Select usable holes",
                             std::to_string(unresolved) +
                                 " candidate contour(s) are unresolved.\n\nSelect the contours that are real usable "
                                 "holes, then click Save decisions and continue. Selected unresolved contours will "
                                 "be saved as usable holes; every other unresolved contour will be saved as ignored "
                                 "artwork.",
                             "", "warning", "ok", "", window.path()});
      return;
    }
    _record_history();
    // The loop reads this copy, so each choice rests on the role from before the step. With A, B
    // and C unresolved and only A selected, A becomes usable and B and C ignored.
    const DecisionMap before = decisions;
    for (const auto& [key, role] : before) {
      if (role != ROLE_CANDIDATE_HOLE) continue;
      decisions[key] = selected_unresolved.count(key) ? ROLE_USABLE_HOLE : ROLE_IGNORED_INTERNAL;
      _refresh_tree_row(key);
    }
    _resort_tree_rows();
    _update_summary();
    _redraw_preview();
  }
  // The sink replaces the override store, so override_path stays empty on this path. If either one
  // throws, the window stays open with accepted still false. Decisions resolved above remain in
  // place, and the user can retry or undo them.
  if (decision_sink) {
    try {
      decision_sink(DecisionMap(decisions));
    } catch (const std::exception& e) {
      tk::message_box(*app, {"Could not submit hole decisions", e.what(), "", "error", "ok", "", window.path()});
      return;
    } catch (...) {
      tk::message_box(*app, {"Could not submit hole decisions", "unknown error", "", "error", "ok", "", window.path()});
      return;
    }
  } else {
    try {
      override_path = geometry::save_design_overrides(svg_file, _decisions_for_storage());
    } catch (const std::exception& e) {
      tk::message_box(*app, {"Could not save hole decisions", e.what(), "", "error", "ok", "", window.path()});
      return;
    }
  }
  // Reached only after the sink or the store has returned normally. Destroying the window is what
  // ends the wait in _run_modal.
  accepted = true;
  window.destroy();
}

void HoleReviewDialog::_cancel() {
  accepted = false;
  window.destroy();
}

void HoleReviewDialog::_cancel_job() {
  cancel_job = true;
  _cancel();
}

// ------------------------------------------------------------------ history (13.106)

HoleReviewDialog::HistorySnapshot HoleReviewDialog::_make_history_snapshot() const {
  // Decisions are stored whole rather than as differences, so restoring a step does not depend on
  // the steps around it.
  return HistorySnapshot{decisions, _current_selection_keys(), _current_focus_key()};
}

bool HoleReviewDialog::_history_snapshot_matches_current(const HistorySnapshot& snapshot) const {
  return snapshot == _make_history_snapshot();
}

// Skips a state equal to the newest one. Past history_limit the oldest step is dropped, and a new
// step empties redo_stack, because the undone states no longer follow from the present one.
void HoleReviewDialog::_push_undo_snapshot(HistorySnapshot snapshot) {
  if (!undo_stack.empty() && undo_stack.back() == snapshot) return;
  undo_stack.push_back(std::move(snapshot));
  if (undo_stack.size() > history_limit) undo_stack.erase(undo_stack.begin());
  redo_stack.clear();
}

// Call it before the change, since it stores the state as it is now. The pending snapshot is
// dropped so that the select event which follows cannot record the same action a second time.
void HoleReviewDialog::_record_history() {
  _pending_tree_selection_snapshot.reset();
  _push_undo_snapshot(_make_history_snapshot());
}

// The decision map comes first, because row text, tags and order are read from it. Selection and
// focus follow the sorting so that the final scroll position fits the new order.
void HoleReviewDialog::_restore_history_snapshot(const HistorySnapshot& snapshot) {
  decisions = snapshot.decisions;
  for (const auto& [key, role] : decisions) _refresh_tree_row(key);
  _resort_tree_rows();
  std::vector<std::string> ids;
  for (const ContourKey& key : snapshot.selection) {
    const std::string id = _tree_id(key);
    if (tree.exists_item(id)) ids.push_back(id);
  }
  tree.selection_set(ids);
  if (snapshot.focus) {
    const std::string id = _tree_id(*snapshot.focus);
    if (tree.exists_item(id)) {
      tree.focus_item(id);
      tree.see(id);
    }
  }
  // Setting the selection makes Tk send a select event. With a snapshot still pending, that event
  // could be recorded as a new user step and clear redo_stack.
  _pending_tree_selection_snapshot.reset();
  _update_summary();
  _redraw_preview();
}

// The present state goes to redo_stack before the older one is restored; otherwise there would be
// nothing to return to. With no history the key press is still consumed.
tk::Flow HoleReviewDialog::_undo() {
  if (undo_stack.empty()) return tk::Flow::Break;
  redo_stack.push_back(_make_history_snapshot());
  HistorySnapshot snapshot = std::move(undo_stack.back());
  undo_stack.pop_back();
  _restore_history_snapshot(snapshot);
  return tk::Flow::Break;
}

tk::Flow HoleReviewDialog::_redo() {
  if (redo_stack.empty()) return tk::Flow::Break;
  // Pushed directly and not through _push_undo_snapshot, which would clear redo_stack and lose the
  // remaining steps to redo.
  undo_stack.push_back(_make_history_snapshot());
  HistorySnapshot snapshot = std::move(redo_stack.back());
  redo_stack.pop_back();
  _restore_history_snapshot(snapshot);
  return tk::Flow::Break;
}

void HoleReviewDialog::_remember_tree_selection_before_mouse() {
  _pending_tree_selection_snapshot = _make_history_snapshot();
}

void HoleReviewDialog::_remember_tree_selection_before_key(const tk::Event& event) {
  // Other keys leave a pending snapshot untouched, so pressing Ctrl alone, for example, does not
  // replace one taken earlier.
  if (SELECTION_KEYS.count(event.keysym)) _pending_tree_selection_snapshot = _make_history_snapshot();
}

// ------------------------------------------------------------------ preview (13.107)

std::array<double, 4> HoleReviewDialog::_all_shape_bounds() const {
  // Without parts there is nothing to fit; any box will do, since nothing is drawn.
  if (parts.empty()) return {0.0, 0.0, 1.0, 1.0};
  std::array<double, 4> b = {parts[0]->min_x, parts[0]->min_y, parts[0]->max_x, parts[0]->max_y};
  for (const geometry::Shape* p : parts) {
    b[0] = std::min(b[0], p->min_x);
    b[1] = std::min(b[1], p->min_y);
    b[2] = std::max(b[2], p->max_x);
    b[3] = std::max(b[3], p->max_y);
  }
  return b;
}

std::pair<int, int> HoleReviewDialog::_canvas_size() const {
  // Tk reports a size of 1 by 1 for a widget that has not been laid out yet. The floor of 10 gives
  // the scale something usable until the Configure event brings the real size.
  return {std::max(preview.winfo_width(), 10), std::max(preview.winfo_height(), 10)};
}

// Screen = drawing * scale + offset, with the drawing centred and then shifted by the pan. A
// canvas of 848 by 648 and bounds from 0 to 100 both ways give min(800 / 100, 600 / 100) = 6 at
// zoom 1, and offsets of 124 and 24. The 48 leaves 24 pixels free on each side.
PreviewTransform HoleReviewDialog::_preview_transform() const {
  const auto [width, height] = _canvas_size();
  const auto [min_x, min_y, max_x, max_y] = _all_shape_bounds();
  // Bounds without width or height would otherwise lead to a division by zero in the fit.
  const double geometry_width = std::max(max_x - min_x, 1e-09);
  const double geometry_height = std::max(max_y - min_y, 1e-09);
  const double fit_scale =
      std::min(std::max(width - 48.0, 1.0) / geometry_width, std::max(height - 48.0, 1.0) / geometry_height);
  const double scale = fit_scale * preview_zoom;
  return PreviewTransform{scale, (width - geometry_width * scale) / 2.0 - min_x * scale + preview_pan_x,
                          (height - geometry_height * scale) / 2.0 - min_y * scale + preview_pan_y};
}

std::vector<double> HoleReviewDialog::_screen_points(const geometry::Contour& contour,
                                                     const PreviewTransform& transform) {
  std::vector<double> out;
  out.reserve(contour.points.size() * 2);
  for (const geometry::Point& p : contour.points) {
    out.push_back(p.x * transform.scale + transform.offset_x);
    out.push_back(p.y * transform.scale + transform.offset_y);
  }
  return out;
}

// Rounding is for drawing only: 100.3 becomes 102707 / 1024 = 100.2998046875. Hit tests and
// enclosure use the exact points of _screen_polygon.
std::vector<double> HoleReviewDialog::_drawn_points(const geometry::Contour& contour,
                                                    const PreviewTransform& transform) {
  std::vector<double> out = _screen_points(contour, transform);
  // Whole 1/1024ths of a pixel: drawn the same, and their text for Tk is quick to make exactly.
  for (double& v : out) v = std::nearbyint(v * 1024.0) / 1024.0;
  return out;
}

std::vector<HoleReviewDialog::XY> HoleReviewDialog::_screen_polygon(const geometry::Contour& contour,
                                                                    const PreviewTransform& transform) const {
  std::vector<XY> out;
  out.reserve(contour.points.size());
  for (const geometry::Point& p : contour.points)
    out.emplace_back(p.x * transform.scale + transform.offset_x, p.y * transform.scale + transform.offset_y);
  return out;
}

std::vector<ContourKey> HoleReviewDialog::_selected_keys() const {
  if (!tree.valid()) return {};
  std::vector<ContourKey> keys;
  for (const std::string& id : tree.selection()) keys.push_back(_key_from_tree_id(id));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Clears the canvas and draws it anew from parts, items, selection and transform, so no canvas
// item ids have to be kept. Outer outlines go first, which leaves the inner contours on top of
// them.
void HoleReviewDialog::_redraw_preview() {
  if (!preview.valid()) return;
  preview.delete_items("all");
  const PreviewTransform transform = _preview_transform();
  const std::vector<ContourKey> selected_list = _selected_keys();
  const std::set<ContourKey> selected_keys(selected_list.begin(), selected_list.end());
  if (zoom_label.valid()) zoom_label.configure("-text", common::format_fixed(preview_zoom * 100.0, 0) + "%");
  // Options as ready Tcl words: one polygon per contour is the hot path of every gesture.
  const tk::Obj no_fill(tk::new_string_obj(""));
  for (const geometry::Shape* part : parts) {
    const std::vector<double> outer_points = _drawn_points(*part->outer, transform);
    // Two numbers per point, so fewer than six means fewer than three points and no polygon.
    if (outer_points.size() < 6) continue;
    preview.create_item_list("polygon", outer_points, {{"-fill", no_fill}, {"-outline", OUTER_COLOUR}, {"-width", 2}});
  }
  for (const ReviewItem& item : items) {
    const std::vector<double> points = _drawn_points(*item.contour, transform);
    if (points.size() < 6) continue;
    const bool selected = selected_keys.count(item.key()) > 0;
    const std::string_view colour =
        selected ? std::string_view(SELECTED_COLOUR) : role_colour(decisions.at(item.key()));
    preview.create_item_list("polygon", points,
                             {{"-fill", no_fill}, {"-outline", colour}, {"-width", selected ? 3 : 1}});
  }
  if (selection_dragging && selection_start && selection_current) {
    preview.create_item(
        "rectangle",
        {selection_start->first, selection_start->second, selection_current->first, selection_current->second},
        {{"-outline", REVIEW_RUBBER_BAND},
         {"-width", 1},
         {"-dash", std::vector<std::string>{"5", "3"}},
         {"-fill", no_fill}});
  }
}

// Also drops a selection drag in progress, since its rectangle was measured against the old view.
void HoleReviewDialog::_fit_preview() {
  preview_zoom = 1.0;
  preview_pan_x = 0.0;
  preview_pan_y = 0.0;
  selection_start.reset();
  selection_current.reset();
  selection_dragging = false;
  _redraw_preview();
}

// Keeps the drawing point under the given position where it is. With scale 6 and offset 124, x =
// 724 is drawing point 100; at zoom 1.2 the scale is 7.2 and the offset 64, which would put it at
// 784, so the pan changes by -60 and it stays at 724.
void HoleReviewDialog::_zoom_preview(double factor, std::optional<double> canvas_x, std::optional<double> canvas_y) {
  if (factor <= 0.0) return;
  const auto [width, height] = _canvas_size();
  const double cx = canvas_x ? *canvas_x : width / 2.0;
  const double cy = canvas_y ? *canvas_y : height / 2.0;
  const PreviewTransform old_transform = _preview_transform();
  const double world_x = (cx - old_transform.offset_x) / old_transform.scale;
  const double world_y = (cy - old_transform.offset_y) / old_transform.scale;
  const double new_zoom = std::max(preview_min_zoom, std::min(preview_max_zoom, preview_zoom * factor));
  // At a zoom limit the clamp gives back the old value. Returning here saves a redraw and leaves
  // the pan unchanged.
  if (std::abs(new_zoom - preview_zoom) <= 1e-12) return;
  preview_zoom = new_zoom;
  const PreviewTransform new_transform = _preview_transform();
  const double projected_x = world_x * new_transform.scale + new_transform.offset_x;
  const double projected_y = world_y * new_transform.scale + new_transform.offset_y;
  preview_pan_x += cx - projected_x;
  preview_pan_y += cy - projected_y;
  _redraw_preview();
}

tk::Flow HoleReviewDialog::_on_preview_mousewheel(const tk::Event& event) {
  // Only the sign of delta is used, so platforms that report larger steps per notch zoom at the
  // same rate.
  _zoom_preview(event.delta > 0 ? WHEEL_STEP : 1.0 / WHEEL_STEP, event.x, event.y);
  return tk::Flow::Break;
}

tk::Flow HoleReviewDialog::_on_preview_pan_press(const tk::Event& event) {
  preview.focus();
  pan_start = XY{static_cast<double>(event.x), static_cast<double>(event.y)};
  // The pan at the press is kept, and motion is measured from it rather than from the last event,
  // so no error adds up: pan 10, press at 200, pointer at 230 gives 40.
  pan_origin = XY{preview_pan_x, preview_pan_y};
  preview.configure("-cursor", "fleur");
  return tk::Flow::Break;
}

tk::Flow HoleReviewDialog::_on_preview_pan_motion(const tk::Event& event) {
  // Motion without a press seen by this canvas has nothing to measure from and is ignored.
  if (!pan_start || !pan_origin) return tk::Flow::Break;
  preview_pan_x = (pan_origin->first + event.x) - pan_start->first;
  preview_pan_y = (pan_origin->second + event.y) - pan_start->second;
  _redraw_preview();
  return tk::Flow::Break;
}

tk::Flow HoleReviewDialog::_on_preview_pan_release() {
  pan_start.reset();
  pan_origin.reset();
  preview.configure("-cursor", "crosshair");
  return tk::Flow::Break;
}

// ------------------------------------------------------------------ canvas selection (13.108)

bool HoleReviewDialog::_point_in_polygon(double x, double y, const std::vector<XY>& polygon) {
  // Even-odd rule: counts the edges crossed by a ray going right from the point. In a square from
  // 0 to 10, the point (5, 5) has x = 10 to its right and x = 0 not, so one crossing means inside.
  if (polygon.size() < 3) return false;
  bool inside = false;
  XY previous = polygon.back();
  for (const XY& current : polygon) {
    // Strictly above on both ends, so a vertex exactly at y belongs to one side only and is not
    // counted twice. Horizontal edges never pass the test below, which also keeps the division
    // away from zero height.
    const bool prev_above = previous.second > y;
    const bool cur_above = current.second > y;
    if (prev_above != cur_above) {
      double denominator = previous.second - current.second;
      if (std::abs(denominator) < 1e-12) denominator = denominator >= 0.0 ? 1e-12 : -1e-12;
      const double intersection_x =
          (previous.first - current.first) * (y - current.second) / denominator + current.first;
      if (x < intersection_x) inside = !inside;
    }
    previous = current;
  }
  return inside;
}

// Projects the point on the segment and clamps to its ends. For (0, 0) to (10, 0) and the point
// (13, 4), amount is 1.3, clamped to 1, and the distance is hypot(3, 4) = 5. A segment of almost
// no length is treated as a point.
double HoleReviewDialog::_distance_to_segment(double x, double y, const XY& start, const XY& end) {
  const auto [ax, ay] = start;
  const auto [bx, by] = end;
  const double dx = bx - ax;
  const double dy = by - ay;
  const double length_squared = dx * dx + dy * dy;
  if (length_squared <= 1e-12) return std::hypot(x - ax, y - ay);
  double amount = ((x - ax) * dx + (y - ay) * dy) / length_squared;
  amount = std::max(0.0, std::min(1.0, amount));
  return std::hypot(x - (ax + amount * dx), y - (ay + amount * dy));
}

// Works in screen pixels under the current transform. A click counts when it is inside a contour
// or within HIT_TOLERANCE_PX of its edge; with no such contour the result is empty.
std::optional<ContourKey> HoleReviewDialog::_hit_test_key(double x, double y) const {
  const PreviewTransform transform = _preview_transform();
  std::optional<HitCandidate> best;
  for (const ReviewItem& item : items) {
    const std::vector<XY> polygon = _screen_polygon(*item.contour, transform);
    if (polygon.size() < 3) continue;
    double min_x = polygon[0].first, max_x = min_x, min_y = polygon[0].second, max_y = min_y;
    for (const XY& p : polygon) {
      min_x = std::min(min_x, p.first);
      max_x = std::max(max_x, p.first);
      min_y = std::min(min_y, p.second);
      max_y = std::max(max_y, p.second);
    }
    // A cheap test on the bounding box, widened by the tolerance, spares the walk over all edges
    // for contours that are far away.
    if (x < min_x - HIT_TOLERANCE_PX || x > max_x + HIT_TOLERANCE_PX || y < min_y - HIT_TOLERANCE_PX ||
        y > max_y + HIT_TOLERANCE_PX)
      continue;
    const bool inside = _point_in_polygon(x, y, polygon);
    double edge_distance = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < polygon.size(); ++i)
      edge_distance =
          std::min(edge_distance, _distance_to_segment(x, y, polygon[i], polygon[(i + 1) % polygon.size()]));
    if (!inside && edge_distance > HIT_TOLERANCE_PX) continue;
    // Inside counts as distance zero, so a click within two nested contours gives equal distances
    // and the screen area is what can tell them apart. The area grows with the square of the
    // scale.
    const HitCandidate candidate{inside ? 0.0 : edge_distance, item.contour->area * transform.scale * transform.scale,
                                 item.key()};
    if (!best || candidate < *best) best = candidate;
  }
  if (!best) return std::nullopt;
  return best->key;
}

// The corners may come in any order, so a drag works in all directions. Points on the border count
// as inside, and since a rectangle is convex, having all vertices inside means the edges are
// inside too.
std::vector<ContourKey> HoleReviewDialog::_fully_enclosed_keys(const XY& start, const XY& end) const {
  const double left = std::min(start.first, end.first), right = std::max(start.first, end.first);
  const double top = std::min(start.second, end.second), bottom = std::max(start.second, end.second);
  const PreviewTransform transform = _preview_transform();
  std::set<ContourKey> enclosed;
  for (const ReviewItem& item : items) {
    const std::vector<XY> polygon = _screen_polygon(*item.contour, transform);
    if (polygon.empty()) continue;
    const bool all_inside = std::all_of(polygon.begin(), polygon.end(), [&](const XY& p) {
      return left <= p.first && p.first <= right && top <= p.second && p.second <= bottom;
    });
    if (all_inside) enclosed.insert(item.key());
  }
  return {enclosed.begin(), enclosed.end()};
}

// Without additive the keys replace the selection. With it they are added, and toggle_single makes
// one key switch instead: with A and B selected, Ctrl+click on B leaves A. A Ctrl+drag passes
// false, so enclosing B alone keeps it selected.
void HoleReviewDialog::_apply_canvas_selection(const std::vector<ContourKey>& keys, bool additive, bool toggle_single) {
  std::vector<std::string> valid_tree_ids;
  for (const ContourKey& key : keys) {
    const std::string id = _tree_id(key);
    if (tree.exists_item(id) && std::find(valid_tree_ids.begin(), valid_tree_ids.end(), id) == valid_tree_ids.end())
      valid_tree_ids.push_back(id);
  }
  const std::vector<std::string> now = tree.selection();
  std::set<std::string> target;
  if (additive) {
    target.insert(now.begin(), now.end());
    if (toggle_single && valid_tree_ids.size() == 1) {
      if (!target.erase(valid_tree_ids[0])) target.insert(valid_tree_ids[0]);
    } else {
      target.insert(valid_tree_ids.begin(), valid_tree_ids.end());
    }
  } else {
    target.insert(valid_tree_ids.begin(), valid_tree_ids.end());
  }
  _set_tree_selection_with_history(std::vector<std::string>(target.begin(), target.end()), valid_tree_ids);
}

tk::Flow HoleReviewDialog::_on_preview_left_press(const tk::Event& event) {
  preview.focus();
  selection_start = XY{static_cast<double>(event.x), static_cast<double>(event.y)};
  selection_current = selection_start;
  selection_dragging = false;
  // Ctrl is read at the press and kept for the whole gesture, so letting the key go before the
  // button does not change the result.
  selection_ctrl = _control_pressed(event);
  return tk::Flow::Break;
}

tk::Flow HoleReviewDialog::_on_preview_left_motion(const tk::Event& event) {
  if (!selection_start) return tk::Flow::Break;
  selection_current = XY{static_cast<double>(event.x), static_cast<double>(event.y)};
  const double distance = std::hypot(selection_current->first - selection_start->first,
                                     selection_current->second - selection_start->second);
  // Stays set once the threshold is reached, even if the pointer returns to its start. Smaller
  // movements leave the gesture a click.
  if (distance >= selection_drag_threshold_px) selection_dragging = true;
  if (selection_dragging) _redraw_preview();
  return tk::Flow::Break;
}

tk::Flow HoleReviewDialog::_on_preview_left_release(const tk::Event& event) {
  if (!selection_start) return tk::Flow::Break;
  selection_current = XY{static_cast<double>(event.x), static_cast<double>(event.y)};
  if (selection_dragging) {
    _apply_canvas_selection(_fully_enclosed_keys(*selection_start, *selection_current), selection_ctrl, false);
  } else {
    const std::optional<ContourKey> key = _hit_test_key(event.x, event.y);
    // A plain click on empty space clears the selection; with Ctrl held it changes nothing, so a
    // near miss does not cost a selection built up over several clicks.
    if (!key && !selection_ctrl) {
      _set_tree_selection_with_history({});
    } else if (key) {
      _apply_canvas_selection({*key}, selection_ctrl, selection_ctrl);
    }
  }
  // The gesture state is cleared before the redraw, which is what removes the rubber band. The
  // redraw is needed even when the selection did not change, as the rectangle would otherwise stay
  // on the canvas.
  selection_start.reset();
  selection_current.reset();
  selection_dragging = false;
  selection_ctrl = false;
  _redraw_preview();
  return tk::Flow::Break;
}

}  // namespace movra::viewer
