// The viewer window's result texts and sheet bars: the selected-nest header, the statistics and SETTINGS
// cards with the result buttons' states, the sheet tabs and the sheet strip, and the navigation commands
// that refresh them only when the model accepts. Tk thread only.
#include <algorithm>
#include <string>

#include "common/numtext.hpp"
#include "viewer/viewer_window.hpp"

namespace movra::viewer {

namespace {

// Goes through common::format_fixed, so the card texts built at first and those rewritten in place
// later show a value with the same two decimals.
std::string fixed2(double value) { return common::format_fixed(value, 2); }

// Two decimals, filled on the left to at least six characters.
std::string fixed2_w6(double value) {
  // The size test comes first because 6 - size() is unsigned and would wrap for a longer text. 7.5
  // gives "7.50" and gains two blanks, while 100 gives "100.00", already six characters, and stays
  // as it is.
  std::string text = fixed2(value);
  if (text.size() < 6) text.insert(0, 6 - text.size(), ' ');
  return text;
}

// Puts the newline before each line but the first, so the text has no trailing newline that would
// add a blank row to a label. An empty vector gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The two words are values Tk accepts for a button's -state option, so the result can go straight
// into configure.
const char* state_of(bool on) { return on ? "normal" : "disabled"; }
const char* on_off(bool on) { return on ? "ON" : "OFF"; }

}  // namespace

// ---------------------------------------------------------------- header and statistics

std::string ViewerWindow::_base_settings_text() const {
  const std::string direction = fill_direction_label(settings.fill_direction);
  return join_lines({
      "Gap              " + fixed2(settings.safety_gap_mm) + " mm",
      "Rotations        " + std::to_string(settings.rotation_count),
      "Fill             " + direction,
      "Quick Nest       " + std::string(on_off(quick_nest_enabled)),
      "Industrial seeds " + std::to_string(settings.industrial_seed_count),
      "CPU workers      " + std::to_string(settings.resolved_worker_count()),
      "Population       " + std::to_string(settings.population_size),
      "Global gens      " + std::to_string(settings.global_generations),
      "Part-in-part     " + std::string(on_off(part_in_part_var.get_bool())),
      "Common-line      " + std::string(on_off(common_line_var.get_bool())),
  });
}

// Reads the selection from the model once, sets the button states and the settings text, then
// either shows waiting texts or fills in the header and the three statistics labels. It changes no
// model state, so it can be called again whenever something shown here may have changed.
void ViewerWindow::refresh_header_and_stats() {
  const auto record = model->selected_record();
  const auto result = model->selected_result();
  const DisplaySheetNestResult* sheet_result = model->selected_sheet();
  const int count = model->selected_sheet_count();
  // Exporting one sheet needs both a result and a selected sheet. The two buttons below need just
  // the result, so they can be enabled while this one is not.
  const bool enabled = result && sheet_result;

  // The buttons and the settings text are updated before the early return below. If they came
  // after it, losing the selection would leave buttons enabled for a nest that is no longer there.
  export_sheet_button.configure("-state", state_of(enabled));
  export_all_button.configure("-state", state_of(result != nullptr));
  open_output_button.configure("-state", state_of(result != nullptr));
  show_current_best_button.configure("-state", state_of(model->current_best_record().has_value()));
  previous_button.configure("-state", state_of(model->can_go_previous()));
  next_button.configure("-state", state_of(model->can_go_next()));
  settings_stats_label.configure("-text", _base_settings_text());

  // With the record, the result or the sheet missing, each label gets a neutral text, so no
  // figures from an earlier selection stay on screen. Past this point the three can be
  // dereferenced without further checks.
  if (!record || !result || !sheet_result) {
    selected_nest_label.configure("-text", "Selected Nest: waiting");
    sheet_title_label.configure("-text", "Sheet 0 of 0");
    total_stats_label.configure("-text", "Waiting for an evaluated nest...");
    current_sheet_stats_label.configure("-text", "No sheet selected");
    common_line_stats_label.configure("-text", "No result yet");
    return;
  }

  const NestKey key = record->key();
  const auto records = model->records();
  // The rank is the 1-based place in model->records(), the same list and counting
  // _refresh_history_panel uses, so "#3" in the header is the card titled "#3". A key found at
  // index 2 gives rank 3; a key not in the list leaves the rank at 1.
  int rank = 1;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].key() == key) {
      rank = static_cast<int>(i) + 1;
      break;
    }
  const auto& best_key = model->current_best_key();
  // The best key is optional, so it is tested before it is compared. Without a current best the
  // header simply has no suffix.
  const std::string current_suffix = (best_key && *best_key == key) ? "  —  CURRENT BEST" : "";
  selected_nest_label.configure(
      "-text", "Selected Nest: #" + std::to_string(rank) + "  (" + std::to_string(count) + " Sheets)" + current_suffix);
  const std::string number = std::to_string(model->selected_sheet_number());
  sheet_title_label.configure("-text", "Sheet " + number + " of " + std::to_string(count));

  const double sheet_usage = MultiSheetUIModel::sheet_usage_percent(*result, *sheet_result);
  const double overall_usage = MultiSheetUIModel::overall_usage_percent(*result);
  // A sheet result may carry no evaluation, in which case the used size is shown as 0.00 x 0.00
  // mm.
  const double used_width = sheet_result->evaluation ? sheet_result->evaluation->used_width : 0.0;
  const double used_height = sheet_result->evaluation ? sheet_result->evaluation->used_height : 0.0;
  // The area comes from the window's own sheet, not from the selected sheet result.
  const double sheet_area = std::max(sheet->bounding_area, 1e-09);
  double used_area = 0.0;
  // Null shapes are skipped and a negative area counts as zero, so neither can raise the remaining
  // area. With a sheet of 1000 and shapes of 300 and 450 the card shows 250.00; if the shapes add
  // up to more than the sheet, it shows 0.00 rather than a negative figure.
  for (const auto& shape : sheet_result->placed_shapes)
    if (shape) used_area += std::max(0.0, shape->area);
  const double remaining_area = std::max(0.0, sheet_area - used_area);

  total_stats_label.configure("-text", join_lines({
                                           "Sheets           " + std::to_string(result->sheet_count()),
                                           "Placed parts     " + std::to_string(result->total_placed_count()),
                                           "Unplaced parts   " + std::to_string(result->total_unplaced_count()),
                                           "Geometry errors  " + std::to_string(result->total_error_count()),
                                           "Overall usage    " + fixed2_w6(overall_usage) + "%",
                                       }));
  current_sheet_stats_label.configure(
      "-text", join_lines({
                   "Sheet            " + number + " / " + std::to_string(count),
                   "Placed parts     " + std::to_string(sheet_result->placed_count()),
                   "Usage            " + fixed2_w6(sheet_usage) + "%",
                   "Used size        " + fixed2(used_width) + " x " + fixed2(used_height) + " mm",
                   "Remaining area   " + fixed2(remaining_area) + " mm²",
               }));
  // The mode is taken from the active_ flags, whereas _base_settings_text reads the Tk variables,
  // so the two cards can show different states at the same time.
  const std::string mode = common_line_mode_label(active_part_in_part, active_common_line);
  common_line_stats_label.configure("-text",
                                    join_lines({
                                        "Hole common-lines  " + std::to_string(result->total_hole_common_line_count()),
                                        "Shared part edges " + std::to_string(result->total_shared_edge_count()),
                                        "Shared cut length " + fixed2(result->total_shared_edge_length()) + " mm",
                                        "Mode              " + mode,
                                    }));
}

// ---------------------------------------------------------------- navigation

void ViewerWindow::_select_record(const NestKey& key) {
  // The model decides whether the selection changes. On false nothing is rebuilt, so the widgets
  // and their scroll regions stay untouched; the other navigation methods follow the same pattern.
  if (model->select_record(key)) refresh_all_views();
}
void ViewerWindow::_show_current_best() {
  if (model->show_current_best()) refresh_all_views();
}
void ViewerWindow::_select_sheet(int index) {
  // The index is 0-based, although tabs and captions show it plus one. When the call comes from a
  // tab or a thumbnail, the refresh destroys the very widget that was clicked, so a click handler
  // must not use its widget after this returns.
  if (model->select_sheet(index)) refresh_all_views();
}
void ViewerWindow::_previous_sheet() {
  if (model->previous_sheet()) refresh_all_views();
}
void ViewerWindow::_next_sheet() {
  if (model->next_sheet()) refresh_all_views();
}

// Rebuilds the history cards, tabs and strip from the model, then the texts and the drawing. The
// model must already hold the new selection, because each step reads it again for itself.
void ViewerWindow::refresh_all_views() {
  // A full rebuild makes the in-place refresh's stored signature stale.
  _live_card_content_signature.reset();
  _refresh_history_panel();
  refresh_sheet_tabs();
  refresh_sheet_strip();
  refresh_header_and_stats();
  redraw();
}

// ---------------------------------------------------------------- tabs and strip

void ViewerWindow::refresh_sheet_tabs() {
  // The old tabs are destroyed in Tk first, then their handles are dropped. A handle left in
  // sheet_tab_buttons would make refresh_live_card_contents configure a widget that no longer
  // exists.
  for (const auto& child : tab_inner.winfo_children()) tk::Widget(*app, child).destroy();
  sheet_tab_buttons.clear();
  // With a count of zero the loop does not run and the bar stays empty.
  const int count = model->selected_sheet_count();
  const int selected = model->selected_sheet_index();
  for (int i = 0; i < count; ++i) {
    tk::Widget tab = tk::Widget::create(*app, "button", tab_inner.path(),
                                        {{"-text", "Sheet " + std::to_string(i + 1)},
                                         {"-bg", i == selected ? BLUE : SHEET_TAB_BG},
                                         {"-fg", "white"},
                                         {"-activebackground", SHEET_TAB_ACTIVE_BG},
                                         {"-activeforeground", "white"},
                                         {"-relief", "solid"},
                                         {"-bd", 1},
                                         {"-padx", 24},
                                         {"-pady", 7}});
    // The index is captured by value, since the loop variable is gone when the click arrives. Tab
    // "Sheet 3" selects index 2.
    tab.set_command([this, i] { _select_sheet(i); });
    // The pair is left and right padding, so the gap of 5 pixels falls after each tab and the
    // first one starts flush left.
    tab.pack({{"-side", "left"}, {"-padx", std::vector<std::string>{"0", "5"}}, {"-pady", 2}});
    // The position in this vector equals the sheet index; the in-place refresh relies on that to
    // recolour the right tab.
    sheet_tab_buttons.push_back(tab);
  }
  // Tk computes geometry when idle. Without this call the bbox below could still describe the
  // layout from before the new tabs were packed, and the scroll region would be wrong.
  tab_inner.update_idletasks();
  tab_canvas.configure("-scrollregion", tk::Arg(tab_canvas.call_list({"bbox", "all"})));
}

// Rebuilds the strip with one framed thumbnail and caption per sheet, and stores the handles that
// refresh_live_card_contents later updates in place. It also serves as that method's fallback when
// the stored handles no longer match the sheets.
void ViewerWindow::refresh_sheet_strip() {
  _live_card_content_signature.reset();
  for (const auto& child : sheet_strip_inner.winfo_children()) tk::Widget(*app, child).destroy();
  sheet_thumbnail_widgets.clear();
  // These references point at widgets destroyed just above, so they must go before any early
  // return. With no result the strip stays empty and both containers agree with it.
  _live_sheet_thumbnail_refs.clear();
  const auto result = model->selected_result();
  if (!result) return;
  const int selected_index = model->selected_sheet_index();
  for (size_t n = 0; n < result->sheets.size(); ++n) {
    const int i = static_cast<int>(n);
    const auto& sheet_result = result->sheets[n];
    // The outer frame acts as the selection border: its 2 pixels of padding show its background
    // around the inner frame. Changing the mark therefore takes nothing but a new -bg on this
    // widget.
    tk::Widget outer = tk::Widget::create(
        *app, "frame", sheet_strip_inner.path(),
        {{"-bg", i == selected_index ? BLUE : BORDER}, {"-padx", 2}, {"-pady", 2}, {"-cursor", "hand2"}});
    outer.pack({{"-side", "left"}, {"-padx", 8}, {"-pady", 4}});
    tk::Widget inner = tk::Widget::create(*app, "frame", outer.path(), {{"-bg", BG_CARD_ALT}});
    inner.pack();
    tk::Canvas canvas = tk::Canvas::create(*app, inner.path(),
                                           {{"-width", _compact_thumbnails ? 150 : 205},
                                            {"-height", _compact_thumbnails ? 62 : 94},
                                            {"-bg", BG_PREVIEW},
                                            {"-highlightthickness", 0}});
    canvas.pack({{"-padx", 4}, {"-pady", std::vector<std::string>{"4", "1"}}});
    _draw_sheet_thumbnail(canvas, *result, sheet_result);
    const double usage = MultiSheetUIModel::sheet_usage_percent(*result, sheet_result);
    tk::Widget caption =
        tk::Widget::create(*app, "label", inner.path(),
                           {{"-text", "Sheet " + std::to_string(i + 1) + "\nUsage: " + fixed2(usage) +
                                          "%   |   Placed: " + std::to_string(sheet_result.placed_count())},
                            {"-bg", BG_CARD_ALT},
                            {"-fg", TEXT},
                            {"-justify", "left"},
                            {"-anchor", "w"},
                            {"-font", _font("Segoe UI", 8)}});
    caption.pack({{"-fill", "x"}, {"-padx", 5}, {"-pady", std::vector<std::string>{"1", "4"}}});
    // The binding is set after the inner frame, canvas and caption have been created, so that they
    // exist when it walks down from the outer frame. Tk does not pass a click on a child frame or
    // label to its parent frame by itself.
    _bind_recursive(outer, "<Button-1>", [this, i](const tk::Event&) {
      _select_sheet(i);
      return tk::Flow::Continue;
    });
    sheet_thumbnail_widgets.push_back(outer);
    // Keyed by the 0-based sheet index, with the canvas first and the caption second. The in-place
    // refresh uses that order, and takes the map's size as the number of thumbnails on screen.
    _live_sheet_thumbnail_refs[i] = {canvas, caption};
  }
  sheet_strip_inner.update_idletasks();
  sheet_strip_canvas.configure("-scrollregion", tk::Arg(sheet_strip_canvas.call_list({"bbox", "all"})));
}

}  // namespace movra::viewer

namespace movra::viewer {

// ---------------------------------------------------------------- Best Nests cards

void ViewerWindow::_refresh_history_panel() {
  _live_card_content_signature.reset();
  for (const auto& child : history_list.winfo_children()) tk::Widget(*app, child).destroy();
  _live_history_card_refs.clear();
  const auto records = model->records();
  // The placeholder has no entry in _live_history_card_refs. As soon as a first record exists, the
  // key comparison in the in-place refresh finds a difference and calls this method, which removes
  // the placeholder.
  if (records.empty()) {
    tk::Widget placeholder = tk::Widget::create(*app, "label", history_list.path(),
                                                {{"-text", "Waiting for evaluated multi-sheet nests..."},
                                                 {"-bg", BG_HISTORY},
                                                 {"-fg", MUTED},
                                                 {"-justify", "left"},
                                                 {"-anchor", "w"},
                                                 {"-font", _font("Segoe UI", 9)}});
    placeholder.pack({{"-fill", "x"}, {"-padx", 7}, {"-pady", 12}});
    return;
  }
  const auto selected_key = model->selected_key();
  const auto current_best_key = model->current_best_key();
  int rank = 0;
  for (const auto& record : records) {
    ++rank;
    const NestKey key = record.key();
    const auto& result = record.result();
    const bool is_best = current_best_key && *current_best_key == key;
    const bool selected = selected_key && *selected_key == key;
    // Green wins over blue, so a card that is both the current best and the selected one is framed
    // in green.
    const char* border = is_best ? GREEN : (selected ? BLUE : BORDER);

    HistoryCardRefs refs;
    refs.outer = tk::Widget::create(*app, "frame", history_list.path(),
                                    {{"-bg", border}, {"-padx", 2}, {"-pady", 2}, {"-cursor", "hand2"}});
    refs.outer.pack({{"-fill", "x"}, {"-padx", 4}, {"-pady", 5}});
    tk::Widget inner = tk::Widget::create(*app, "frame", refs.outer.path(), {{"-bg", BG_CARD_ALT}});
    inner.pack({{"-fill", "both"}, {"-expand", 1}});
    tk::Widget title_row = tk::Widget::create(*app, "frame", inner.path(), {{"-bg", BG_CARD_ALT}});
    title_row.pack({{"-fill", "x"}, {"-padx", 7}, {"-pady", std::vector<std::string>{"5", "2"}}});
    refs.title =
        tk::Widget::create(*app, "label", title_row.path(),
                           {{"-text", "#" + std::to_string(rank) + "   Gen " + std::to_string(record.generation()) +
                                          "   " + std::to_string(record.sheet_count()) + " Sheets"},
                            {"-bg", BG_CARD_ALT},
                            {"-fg", TEXT},
                            {"-font", _font("Segoe UI", 9, true)},
                            {"-anchor", "w"},
                            {"-justify", "left"},
                            {"-wraplength", HISTORY_CARD_TITLE_WRAP}});
    refs.usage = tk::Widget::create(*app, "label", title_row.path(),
                                    {{"-text", std::string(is_best ? "CURRENT BEST   " : "") +
                                                   fixed2(MultiSheetUIModel::overall_usage_percent(*result)) + "%"},
                                     {"-bg", BG_CARD_ALT},
                                     {"-fg", is_best ? GREEN : CARD_USAGE},
                                     {"-font", _font("Segoe UI", 8, true)},
                                     {"-anchor", "e"}});
    // The usage is packed first, so it keeps its whole text and the title wraps in what is left.
    refs.usage.pack({{"-side", "right"}, {"-anchor", "n"}});
    refs.title.pack({{"-side", "left"}, {"-fill", "x"}, {"-expand", 1}});
    tk::Widget strip = tk::Widget::create(*app, "frame", inner.path(), {{"-bg", BG_CARD_ALT}});
    strip.pack({{"-fill", "x"}, {"-padx", 5}, {"-pady", 3}});
    // At most four sheets are drawn. A nest of six shows S1 to S4 and the label "+2"; a nest of
    // four has no such label.
    const size_t visible = std::min<size_t>(4, result->sheets.size());
    for (size_t i = 0; i < visible; ++i) {
      tk::Widget box = tk::Widget::create(*app, "frame", strip.path(), {{"-bg", BG_CARD_ALT}});
      box.pack({{"-side", "left"}, {"-padx", 2}});
      tk::Widget::create(*app, "label", box.path(),
                         {{"-text", "S" + std::to_string(i + 1)},
                          {"-bg", BG_CARD_ALT},
                          {"-fg", MUTED},
                          {"-font", _font("Segoe UI", 7)}})
          .pack();
      tk::Canvas canvas = tk::Canvas::create(
          *app, box.path(), {{"-width", 76}, {"-height", 48}, {"-bg", BG_PREVIEW}, {"-highlightthickness", 0}});
      canvas.pack();
      _draw_sheet_thumbnail(canvas, *result, result->sheets[i]);
      refs.canvases.push_back(canvas);
    }
    // refs.plus stays empty for up to four sheets, and the in-place refresh reads its presence as
    // part of the card's structure.
    if (result->sheets.size() > 4) {
      refs.plus = tk::Widget::create(*app, "label", strip.path(),
                                     {{"-text", "+" + std::to_string(result->sheets.size() - 4)},
                                      {"-bg", BG_CARD_ALT},
                                      {"-fg", GREEN},
                                      {"-font", _font("Segoe UI", 10, true)}});
      refs.plus->pack({{"-side", "left"}, {"-padx", 4}});
    }
    refs.stats =
        tk::Widget::create(*app, "label", inner.path(),
                           {{"-text", "Placed: " + std::to_string(record.placed_count()) +
                                          "  |  Unplaced: " + std::to_string(record.unplaced_count()) +
                                          "  |  Errors: " + std::to_string(record.error_count()) +
                                          "\nEdges: " + std::to_string(result->total_shared_edge_count()) +
                                          "  |  Length: " + fixed2(result->total_shared_edge_length()) + " mm"},
                            {"-bg", BG_CARD_ALT},
                            {"-fg", MUTED},
                            {"-font", _font("Segoe UI", 8)},
                            {"-justify", "left"},
                            {"-anchor", "w"}});
    refs.stats.pack({{"-fill", "x"}, {"-padx", 7}, {"-pady", std::vector<std::string>{"2", "6"}}});
    // The handle is copied before refs is moved into the map on the next line, because refs.outer
    // must not be relied on after the move and the bindings below still need it.
    const tk::Widget outer = refs.outer;
    _live_history_card_refs[key] = std::move(refs);
    // The handlers hold their own copies of the key and the record. The records list is local to
    // this method, so a captured reference would dangle by the time of a click.
    _bind_recursive(outer, "<Button-1>", [this, key](const tk::Event&) {
      _select_record(key);
      return tk::Flow::Continue;
    });
    _bind_recursive(outer, "<Button-3>", [this, record](const tk::Event& event) {
      _show_history_menu(event, record);
      return tk::Flow::Continue;
    });
  }
  history_list.update_idletasks();
  history_canvas.configure("-scrollregion", tk::Arg(history_canvas.call_list({"bbox", "all"})));
}

// Builds a new menu for the card that was clicked and opens it at the pointer. Its entries do the
// work later, through _select_record and _export_record.
void ViewerWindow::_show_history_menu(const tk::Event& event, const NestViewRecord& record) {
  tk::Widget menu = tk::Widget::create(*app, "menu", root.path(), {{"-tearoff", 0}});
  const NestKey key = record.key();
  // Both commands capture by value, since the menu can still be open after this method has
  // returned and the caller's record reference need not last that long.
  const std::string show = app->create_command([this, key] { _select_record(key); }, menu.path());
  const std::string export_all = app->create_command([this, record] { _export_record(record); }, menu.path());
  menu.call({"add", "command", "-label", "Show this complete nest", "-command", show});
  menu.call({"add", "command", "-label", "Export all sheets from this nest", "-command", export_all});
  // tk_popup, so that a click elsewhere takes the menu down on X11.
  app->call({"tk_popup", menu.path(), event.x_root, event.y_root});
}

}  // namespace movra::viewer

namespace movra::viewer {

// ---------------------------------------------------------------- in-place refresh

std::string ViewerWindow::_live_card_signature() const {
  // An absent key becomes "-", which cannot equal a bracketed one. The bar keeps the two number
  // lists apart: "[1,2,|3,]" and "[1,|2,3,]" hold the same numbers but are different keys.
  auto key_text = [](const std::optional<NestKey>& key) {
    if (!key) return std::string("-");
    std::string out = "[";
    for (long long v : key->first) out += std::to_string(v) + ",";
    out += "|";
    for (long long v : key->second) out += std::to_string(v) + ",";
    return out + "]";
  };
  std::string out = key_text(model->selected_key()) + ";" + key_text(model->current_best_key()) + ";";
  for (const auto& record : model->records()) {
    const auto& result = record.result();
    // A record with key [1,2,|3,], generation 5, ten placed parts on two sheets of 6 and 4, and
    // three shared edges of 12.5 mm gives "[1,2,|3,] 5 10 0 0 2 (6,4,) 3 12.500000;".
    out += key_text(record.key()) + " " + std::to_string(record.generation()) + " " +
           std::to_string(record.placed_count()) + " " + std::to_string(record.unplaced_count()) + " " +
           std::to_string(record.error_count()) + " " + std::to_string(record.sheet_count()) + " (";
    for (const auto& sheet_result : result->sheets) out += std::to_string(sheet_result.placed_count()) + ",";
    out += ") " + std::to_string(result->total_shared_edge_count()) + " " +
           common::format_fixed(common::round_half_even(result->total_shared_edge_length(), 6), 6) + ";";
  }
  return out;
}

// Rewrites the existing strip and history widgets, which keeps them and their bindings alive, and
// falls back to a rebuild where the structure no longer fits. The strip and the history list are
// judged separately, so one can be rebuilt while the other is updated in place.
void ViewerWindow::refresh_live_card_contents() {
  const auto records = model->records();
  const auto selected_result = model->selected_result();
  if (records.empty() || !selected_result) return;
  const std::string signature = _live_card_signature();
  // An unset signature means a rebuild took place since the last complete pass, so the work is
  // done even if the figures are the same.
  if (_live_card_content_signature && *_live_card_content_signature == signature) return;

  // Sheet strip.
  const auto& sheets = selected_result->sheets;
  if (sheets.size() != _live_sheet_thumbnail_refs.size()) {
    refresh_sheet_strip();
  } else {
    const int selected_index = model->selected_sheet_index();
    for (size_t n = 0; n < sheets.size(); ++n) {
      const int i = static_cast<int>(n);
      const auto found = _live_sheet_thumbnail_refs.find(i);
      if (found == _live_sheet_thumbnail_refs.end()) {
        refresh_sheet_strip();
        // The rebuild has replaced the map and drawn each sheet already, so the loop must stop
        // here; found is no longer valid.
        break;
      }
      _draw_sheet_thumbnail(found->second.first, *selected_result, sheets[n]);
      const double usage = MultiSheetUIModel::sheet_usage_percent(*selected_result, sheets[n]);
      found->second.second.configure("-text", "Sheet " + std::to_string(i + 1) + "\nUsage: " + fixed2(usage) +
                                                  "%   |   Placed: " + std::to_string(sheets[n].placed_count()));
      // The selection marks follow a provisional sheet change too.
      if (n < sheet_thumbnail_widgets.size())
        sheet_thumbnail_widgets[n].configure("-bg", i == selected_index ? BLUE : BORDER);
      if (n < sheet_tab_buttons.size())
        sheet_tab_buttons[n].configure("-bg", i == selected_index ? BLUE : SHEET_TAB_BG);
    }
  }

  // History cards.
  std::vector<NestKey> keys;
  for (const auto& record : records) keys.push_back(record.key());
  // The records come in rank order but the cards are read from the map in its own order, so the
  // keys are sorted before the comparison. This relies on the map iterating in the same ascending
  // order as std::sort; otherwise equal sets would look different and force a rebuild.
  std::vector<NestKey> sorted_keys = keys;
  std::sort(sorted_keys.begin(), sorted_keys.end());
  std::vector<NestKey> card_keys;
  for (const auto& entry : _live_history_card_refs) card_keys.push_back(entry.first);
  if (sorted_keys != card_keys) {
    _refresh_history_panel();
  } else {
    const auto selected_key = model->selected_key();
    const auto current_best_key = model->current_best_key();
    int rank = 0;
    for (const auto& record : records) {
      ++rank;
      // The rank has already been raised, so the first record has rank 1 and uses keys[0].
      const NestKey& key = keys[static_cast<size_t>(rank - 1)];
      const auto found = _live_history_card_refs.find(key);
      if (found == _live_history_card_refs.end()) {
        _refresh_history_panel();
        break;
      }
      HistoryCardRefs& refs = found->second;
      const auto& result = record.result();
      const bool is_best = current_best_key && *current_best_key == key;
      const bool selected = selected_key && *selected_key == key;
      refs.outer.configure("-bg", is_best ? GREEN : (selected ? BLUE : BORDER));
      refs.title.configure("-text", "#" + std::to_string(rank) + "   Gen " + std::to_string(record.generation()) +
                                        "   " + std::to_string(record.sheet_count()) + " Sheets");
      refs.usage.configure({{"-text", std::string(is_best ? "CURRENT BEST   " : "") +
                                          fixed2(MultiSheetUIModel::overall_usage_percent(*result)) + "%"},
                            {"-fg", is_best ? GREEN : CARD_USAGE}});
      refs.stats.configure("-text", "Placed: " + std::to_string(record.placed_count()) +
                                        "  |  Unplaced: " + std::to_string(record.unplaced_count()) +
                                        "  |  Errors: " + std::to_string(record.error_count()) +
                                        "\nEdges: " + std::to_string(result->total_shared_edge_count()) +
                                        "  |  Length: " + fixed2(result->total_shared_edge_length()) + " mm");
      const auto& record_sheets = result->sheets;
      const size_t visible = std::min<size_t>(4, record_sheets.size());
      // A "+N" that has to appear or vanish is a change of structure.
      if (refs.canvases.size() != visible || refs.plus.has_value() != (record_sheets.size() > 4)) {
        _refresh_history_panel();
        // The rebuild clears the map that refs points into, so refs must not be used afterwards.
        // The remaining records need no pass, as the panel has just been built from the model.
        break;
      }
      for (size_t i = 0; i < visible; ++i) _draw_sheet_thumbnail(refs.canvases[i], *result, record_sheets[i]);
      if (refs.plus) refs.plus->configure("-text", "+" + std::to_string(record_sheets.size() - 4));
    }
  }
  // Stored last because refresh_sheet_strip and _refresh_history_panel both reset it. Set any
  // earlier, it would be lost after a fallback, and the next call would repeat the work for
  // unchanged figures.
  _live_card_content_signature = signature;
}

}  // namespace movra::viewer
