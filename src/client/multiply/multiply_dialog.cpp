/*
 * Builds and runs the dialog that arranges many copies of one queued drawing on a sheet. Opening
 * it settles the item size, creates the fields and stores the dialog in a map that owns it while
 * its window is open. Edits rebuild one JSON record in the UI state, from which the canvas draws a
 * live sheet; that reading is lenient. The run reads the same fields strictly: a refusal leaves
 * the dialog open, while valid values close it and go to a detached worker thread once the laser
 * program is settled. Reopening fills a new dialog from an earlier run's values.
 */
#include "client/multiply/multiply_dialog.hpp"

#include <cmath>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "client/account/user_settings.hpp"
#include "client/convert/output_names.hpp"
#include "client/convert/working_raster.hpp"
#include "client/window/dimension_entries.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/filestate/row_aspect.hpp"
#include "client/laser/laser_export_size.hpp"
#include "client/multiply/multiply_sheet_drawing.hpp"
#include "client/window/client_hooks.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/window_fit.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"
#include "geometry/multiply_sheet_layout.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* DIALOG_TITLE = "\U0001F3ED Advanced Auto-Array";
constexpr int DIALOG_WIDTH = 480;
constexpr int DIALOG_HEIGHT = 920;
constexpr int RUN_BUTTON_ROOM = 56;  // NEST AND SEND and its padding
constexpr const char* MULTIPLY_ACTION_TEXT = "\U0001F680 NEST AND SEND";
constexpr const char* LOCK_ON_TEXT = "\U0001F517";
constexpr const char* LOCK_OFF_TEXT = "\U0001F513";
const std::vector<std::string> IMAGE_TYPES = {"Normal", "Mirror Horizontal", "Mirror Vertical"};
// The first item of each list is what combo() selects at the start. These two texts are also
// appended to the shift numbers and recognised again on reopening, so a new unit needs changes in
// both places.
const std::vector<std::string> UNITS = {"%", "mm"};
constexpr const char* MAIN_ROT_CAPTION = "Main Image Rotation (\u00b0)";
constexpr const char* PAIR_ROT_CAPTION = "Pair Image Rotation (\u00b0)";
constexpr const char* ROW_ROT_CAPTION = "Next Row Rotation (\u00b0)";
constexpr const char* PAIR_SHIFT_CAPTION = "Pair Shift Adjacent (X)";
constexpr const char* FULL_PAIR_SHIFT_CAPTION = "Full Pair Shift (X)";
constexpr const char* ROW_SHIFT_CAPTION = "Next Row Shift (X)";
constexpr const char* ROW_DROP_CAPTION = "Next Row Drop A\u2192B (Y)";
constexpr const char* BLOCK_DROP_CAPTION = "Next Block Drop B\u2192A (Y)";
constexpr const char* BLOCK_SHIFT_CAPTION = "Next Block Shift B\u2192A (X)";

std::vector<std::string> pad(int a, int b) { return {std::to_string(a), std::to_string(b)}; }

// Infinity and not-a-number can come back as values, so a caller that needs a finite number has to
// test for it.
std::optional<double> read_float_text(const std::string& text) {
  double v = 0.0;
  if (!common::parse_double(text, v, common::FLOAT_TEXT_EXTRAS)) return std::nullopt;
  return v;
}

// Keyed by window path. The entry keeps a dialog alive for its widget callbacks, which hold only a
// raw pointer to it. The map is allocated once and never freed, so no dialog is destroyed during
// program exit.
std::map<std::string, std::shared_ptr<MultiplyDialog>>& open_dialogs() {
  static auto* m = new std::map<std::string, std::shared_ptr<MultiplyDialog>>;
  return *m;
}

// The dialog object lives until the handler that closed its window has returned.
void forget_dialog(tk::App& app, const std::string& path) {
  app.post([path] { open_dialogs().erase(path); });
}

// X11 refuses a grab on a window that is not viewable yet: take it once the window is mapped.
void grab_when_viewable(tk::App& app, const std::string& path) {
  // Yields false when the window is already gone or Tk refuses the grab, so neither case reaches
  // the caller as an error.
  auto grab = [&app, path] {
    if (!tk::winfo_exists(app, path)) return false;
    try {
      app.call({"grab", "set", path});
      return true;
    } catch (const tk::TkError&) {
      return false;
    }
  };
  if (tk::Widget(app, path).winfo_viewable() && grab()) return;
  app.bind(
      path, "<Map>",
      [path, grab](const tk::Event& e) {
        // A binding on a toplevel also receives the events of the widgets inside it; without this
        // test every child being mapped would ask for the grab again.
        if (e.widget == path) grab();
      },
      true);
}

void refresh_vector_canvas(ClientUI& ui) {
  if (auto& refresh = ui.hooks().previews.refresh_vector_canvas) refresh(ui);
}

// keep_zero separates a zero that is a real choice from one that means unset: a stored gap of 0 is
// shown as zero, while a stored sheet width of 0 falls back to "1200".
std::string repr_or(const std::optional<double>& v, bool keep_zero, const char* fallback) {
  if (v && (keep_zero || *v != 0.0)) return common::repr_float(*v);
  return fallback;
}

tk::ThemedEntry entry(tk::App& app, const std::string& parent, int width, const std::string& text) {
  tk::EntryOptions o;
  o.width = width;
  o.justify = "center";
  tk::ThemedEntry e(app, parent, o);
  e.set(text);
  return e;
}

// values must not be empty, as its first element becomes the selection.
tk::ComboBox combo(tk::App& app, const std::string& parent, int width, const std::vector<std::string>& values,
                   std::function<void(const std::string&)> command) {
  tk::ComboBoxOptions o;
  o.width = width;
  o.values = values;
  o.command = std::move(command);
  tk::ComboBox c(app, parent, o);
  c.set(values.front());
  return c;
}

}  // namespace

// Created on first use and returned by reference, so a caller can replace a member and later
// dialogs will use the replacement.
MultiplyDialogHooks& multiply_dialog_hooks() {
  static MultiplyDialogHooks* h = [] {
    auto* made = new MultiplyDialogHooks;
    made->error_box = [](tk::App& app, const std::string& parent, const std::string& title, const std::string& text) {
      tk::message_box(app, {title, text, "", "error", "ok", "", parent});
    };
    made->info_box = [](const std::string& title, const std::string& text) {
      // The hook is looked up when the message is shown, not when this table is made, so one
      // installed later still takes effect. Without it the message is dropped.
      if (auto& info = client_ui_hooks().showinfo) info(title, text);
    };
    return made;
  }();
  return *h;
}

// Text that is no number, zero, negative, infinite and not-a-number values all give nullopt, which
// lets open_dialog_for move on to its next source for a size.
std::optional<double> _positive_finite(const json& value) {
  const std::optional<double> v = common::json_real(value, common::FLOAT_TEXT_EXTRAS);
  if (!v || !std::isfinite(*v) || *v <= 0.0) return std::nullopt;
  return v;
}

std::string _multiply_not_a_number_text(const std::string& caption) { return caption + " must be a number."; }

std::string _multiply_shift_too_long_text(const std::string& caption) {
  return caption + " must be at most " + common::format_g(geometry::multiply::MAX_SHIFT_MM, 10) +
         " mm either way (a percentage is taken of the item's side).";
}

// The plus signs are fixed and the numbers keep their own sign: x = -5, y = 20 gives "+-5+20",
// which Tk reads as 5 pixels beyond the left edge, whereas "-5" would count from the right.
std::string _position_geometry(int x, int y) { return "+" + std::to_string(x) + "+" + std::to_string(y); }

// ---- the live record --------------------------------------------------------------------------------------

json MultiplyDialog::live_record() const {
  // Half-typed entries are normal while the preview is live, so an unreadable or non-finite text
  // takes the fallback instead of stopping the drawing.
  auto live_float = [](const tk::ThemedEntry& e, double fallback) {
    const auto v = read_float_text(e.get());
    return v && std::isfinite(*v) ? *v : fallback;
  };
  auto live_int = [](const tk::ThemedEntry& e, long long fallback) -> long long {
    const auto v = read_float_text(e.get());
    if (!v || !std::isfinite(*v)) return fallback;
    // Fractions are cut toward zero before the conversion, so 12.7 is passed on as 12.
    return geometry::multiply::_multiply_preview_safe_int(std::trunc(*v), 1);
  };
  // Joins number and unit into one text: "25" with mm gives "25mm", and an empty entry with a
  // default of "100" and % gives "100%".
  auto shift = [](const tk::ThemedEntry& e, const tk::ComboBox& unit, const char* empty) {
    std::string t = common::strip_ascii(e.get());
    return (t.empty() ? std::string(empty) : t) + unit.get();
  };
  // Both options belong to the pair and count as off without it, whatever their boxes hold.
  const bool make_pair = chk_pair.get();
  const bool repeat = make_pair && repeat_pair_as_block_checkbox.get();
  const bool treat = make_pair && treat_pair_as_one_checkbox.get();
  json r = json::object();
  r["preview_active"] = true;
  std::string refusal;
  // Uses the same checks as the run, so the record carries the very reason the button would give,
  // next to the lenient values that keep the preview drawable.
  if (!read_run_values(&refusal)) r["refusal"] = refusal;
  // The floor of 0.001 equals the smallest side read_run_values accepts and keeps zero or negative
  // sizes out of the layout.
  r["item_w"] = std::max(0.001, live_float(ent_item_w, 100.0));
  r["item_h"] = std::max(0.001, live_float(ent_item_h, 100.0));
  r["target_qty"] = live_int(ent_qty, 1);
  r["sheet_w"] = std::max(0.001, live_float(ent_w, 1200.0));
  r["sheet_h"] = std::max(0.001, live_float(ent_h, 900.0));
  r["gap_mm"] = std::max(0.0, live_float(ent_gap, 0.0));
  // Honeycomb packing and pairs exclude each other, so a pair forces this to false.
  r["is_hex"] = make_pair ? false : chk_hex.get();
  r["make_pair"] = make_pair;
  r["pair_placement"] = make_pair ? json("Left") : json(nullptr);
  r["main_type"] = cmb_main_type.get();
  r["main_rot"] = live_float(ent_main_rot, 0.0);
  r["pair_type"] = cmb_pair_type.get();
  r["pair_rot"] = live_float(ent_pair_rot, 0.0);
  // The last argument applies to a cleared entry and may differ from the text the dialog opens
  // with: the pair shift opens at 100 but previews as 0 once emptied.
  r["pair_shift_x"] = shift(ent_pair_shift_x, cmb_pair_unit_x, "0");
  r["full_pair_shift_x"] = shift(ent_full_pair_shift_x, cmb_full_pair_unit_x, "100");
  r["next_block_shift_x"] = shift(ent_block_shift_x, cmb_block_unit_x, "0");
  r["row_shift_x"] = shift(ent_row_shift_x, cmb_row_unit_x, "0");
  r["row_shift_y"] = shift(ent_row_shift_y, cmb_row_unit_y, "0");
  r["next_block_drop_y"] = shift(ent_block_shift_y, cmb_block_unit_y, "0");
  r["row_rot"] = live_float(ent_row_rot, 0.0);
  r["repeat_pair_as_block"] = repeat;
  r["treat_pair_as_one"] = treat;
  return r;
}

void MultiplyDialog::update_live_preview() {
  ui.state().tessellation_state = live_record();  // replaced whole, never edited in place
  refresh_vector_canvas(ui);
}

// Affects later edits only. aspect_ratio stays as it was, so locking again after free edits brings
// back the earlier ratio at the next keystroke, not that of the sides now shown.
void MultiplyDialog::toggle_popup_lock() {
  popup_lock = !popup_lock;
  btn_popup_lock.configure("text", popup_lock ? LOCK_ON_TEXT : LOCK_OFF_TEXT);
  btn_popup_lock.configure("fg_color", popup_lock ? MULTIPLY_LOCK_ON : MULTIPLY_LOCK_OFF);
}

// The flag stops a nested call, should writing the other entry lead back here; without it the two
// sides could keep rewriting each other. The preview is refreshed even when the typed text is no
// number.
void MultiplyDialog::on_popup_dim_change(const std::string& axis) {
  if (is_updating_popup_dims) return;
  is_updating_popup_dims = true;
  const bool width = axis == "w";
  // Infinite and not-a-number sides are mirrored too; only a text that is no number leaves the other side.
  if (const auto v = read_float_text((width ? ent_item_w : ent_item_h).get()); v && popup_lock) {
    // aspect_ratio is width over height: with 2.0, a width of 50 writes a height of 25.00, and a
    // height of 30 writes a width of 60.00.
    const double other = width ? *v / aspect_ratio : *v * aspect_ratio;
    tk::ThemedEntry& target = width ? ent_item_h : ent_item_w;
    target.delete_text(0, "end");
    target.insert(0, common::format_fixed(other, 2));
  }
  is_updating_popup_dims = false;
  update_live_preview();
}

// Switching the pair on clears and disables honeycomb. Switching it off enables honeycomb again
// but leaves it unchecked, and clears both pair options so they cannot linger behind disabled
// boxes. The dependent entries are updated before the preview reads them.
void MultiplyDialog::on_pair_toggle() {
  if (chk_pair.get()) {
    chk_hex.set(false);
    chk_hex.set_state(false);
    repeat_pair_as_block_checkbox.set_state(true);
    treat_pair_as_one_checkbox.set_state(true);
  } else {
    chk_hex.set_state(true);
    repeat_pair_as_block_checkbox.set(false);
    treat_pair_as_one_checkbox.set(false);
    repeat_pair_as_block_checkbox.set_state(false);
    treat_pair_as_one_checkbox.set_state(false);
  }
  update_pair_option_controls();
  update_live_preview();
}

// Derives the enabled state afresh from the three checkboxes, so it can be called after any change
// to them and in any order. The block entries need both the pair and its repeat option; the
// full-pair entries need the pair and the treat-as-one option.
void MultiplyDialog::update_pair_option_controls() {
  const bool p = chk_pair.get();
  const bool r = repeat_pair_as_block_checkbox.get();
  const bool t = treat_pair_as_one_checkbox.get();
  for (const tk::ThemedWidget* w : std::initializer_list<const tk::ThemedWidget*>{
           &ent_block_shift_x, &cmb_block_unit_x, &ent_block_shift_y, &cmb_block_unit_y})
    w->set_state(p && r);
  treat_pair_as_one_checkbox.set_state(p);
  ent_full_pair_shift_x.set_state(p && t);
  cmb_full_pair_unit_x.set_state(p && t);
}

void MultiplyDialog::on_repeat_pair_toggle() {
  update_pair_option_controls();
  update_live_preview();
}

void MultiplyDialog::on_treat_pair_toggle() {
  update_pair_option_controls();
  update_live_preview();
}

// The live record is dropped before the canvas is refreshed, or the sheet would be drawn once
// more.
void MultiplyDialog::on_close() {
  ui.state().tessellation_state.reset();
  refresh_vector_canvas(ui);
  // Only schedules the removal from the map, so popup can still be used on the next line; the path
  // has to be read while the window exists.
  forget_dialog(ui.app(), popup.path());
  popup.destroy();
}

// ---- the run ----------------------------------------------------------------------------------------------

std::optional<ArrayRunValues> MultiplyDialog::read_run_values(std::string* refusal) const {
  // refusal may be null for a caller that only wants to know whether the values are valid.
  auto refuse = [&](const char* why) -> std::optional<ArrayRunValues> {
    if (refusal) *refusal = why;
    return std::nullopt;
  };
  auto real = [](const tk::ThemedEntry& e) { return read_float_text(e.get()); };
  auto rotation = [](const tk::ThemedEntry& e) -> std::optional<double> {
    // An empty rotation means 0 degrees, while other text that does not read as a number is
    // refused below.
    const std::string t = e.get();
    if (t.empty()) return 0.0;
    return read_float_text(t);
  };
  auto shift = [](const tk::ThemedEntry& e, const tk::ComboBox& unit) {
    // An empty entry is sent as its unit alone, for example "%". reopen_production_array_ui turns
    // that back into an empty entry with the same unit.
    return common::strip_ascii(e.get()) + unit.get();
  };
  ArrayRunValues v;
  const auto item_w = real(ent_item_w);
  const auto item_h = real(ent_item_h);
  long long qty = 0;
  // Parsed as an integer, unlike the preview, which accepts a fraction and cuts it.
  const bool qty_ok = common::parse_int(ent_qty.get(), qty);
  const auto w = real(ent_w);
  const auto h = real(ent_h);
  const auto gap = real(ent_gap);
  const auto main_rot = rotation(ent_main_rot);
  const auto pair_rot = rotation(ent_pair_rot);
  const auto row_rot = rotation(ent_row_rot);
  auto finite = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
  // The first entry that reads as no number, named by its caption.
  auto nan_text = _multiply_not_a_number_text;
  // Follows the order of the fields in the dialog, so with several bad entries the topmost is
  // named. The rotations are checked even when no pair is selected.
  const std::pair<bool, std::string> numbers[] = {
      {finite(item_w), nan_text("Item Width (mm)")},      {finite(item_h), nan_text("Item Height (mm)")},
      {qty_ok, "Total Quantity must be a whole number."}, {finite(w), nan_text("Sheet Width (mm)")},
      {finite(h), nan_text("Sheet Height (mm)")},         {finite(gap), nan_text("Safety Gap (mm)")},
      {finite(main_rot), nan_text(MAIN_ROT_CAPTION)},     {finite(pair_rot), nan_text(PAIR_ROT_CAPTION)},
      {finite(row_rot), nan_text(ROW_ROT_CAPTION)},
  };
  // Has to run before the code below dereferences the optionals; past this loop each of them holds
  // a finite number.
  for (const auto& [ok, text] : numbers) {
    if (!ok) {
      if (refusal) *refusal = text;
      return std::nullopt;
    }
  }
  namespace layout = geometry::multiply;
  // Range checks follow only once every number has been read, so a misspelt entry is reported
  // ahead of one that is merely too large or small.
  if (qty < 1 || qty > layout::MAX_LAYOUT_COPIES) return refuse(MULTIPLY_INVALID_QUANTITY_TEXT);
  for (double side : {*item_w, *item_h, *w, *h})
    if (side < 0.001 || side > layout::MAX_SIZE_MM) return refuse(MULTIPLY_INVALID_SIZE_TEXT);
  // Zero is allowed here, unlike for the sides: the copies may touch.
  if (*gap < 0 || *gap > layout::MAX_SIZE_MM) return refuse(MULTIPLY_INVALID_GAP_TEXT);
  // An empty shift entry means its default; other text must read as a number, as the service requires, and
  // stay within the service's bound, a percentage taken of the item's side.
  struct ShiftField {
    // The members are references to the dialog's widgets, so both passes below read the entries in
    // place.
    const tk::ThemedEntry& entry;
    const tk::ComboBox& unit;
    const char* caption;
    double reference;
  };
  // A percentage refers to the side along which the shift runs: for an item of 80 by 40 mm, 50% is
  // 40 mm across but 20 mm down. Disabled fields are in the table too, since their texts are sent
  // with the rest.
  const ShiftField shift_fields[] = {
      {ent_pair_shift_x, cmb_pair_unit_x, PAIR_SHIFT_CAPTION, *item_w},
      {ent_full_pair_shift_x, cmb_full_pair_unit_x, FULL_PAIR_SHIFT_CAPTION, *item_w},
      {ent_block_shift_x, cmb_block_unit_x, BLOCK_SHIFT_CAPTION, *item_w},
      {ent_row_shift_x, cmb_row_unit_x, ROW_SHIFT_CAPTION, *item_w},
      {ent_row_shift_y, cmb_row_unit_y, ROW_DROP_CAPTION, *item_h},
      {ent_block_shift_y, cmb_block_unit_y, BLOCK_DROP_CAPTION, *item_h},
  };
  for (const ShiftField& f : shift_fields) {
    const std::string t = common::strip_ascii(f.entry.get());
    if (t.empty()) continue;
    // Tests only whether the text is a number; the fixed "%" and the reference of 1.0 stand in for
    // the real unit and side, which matter in the next pass.
    if (!geometry::multiply::_multiply_preview_read_shift(t + "%", 1.0)) {
      if (refusal) *refusal = _multiply_not_a_number_text(f.caption);
      return std::nullopt;
    }
  }
  // A second pass, so that unreadable text in any shift is reported before an excessive one. The
  // actual unit is joined on here: with an 80 mm reference, "200" means 160 mm as a percentage but
  // 200 mm as a length.
  for (const ShiftField& f : shift_fields) {
    const std::string t = common::strip_ascii(f.entry.get());
    if (!t.empty() && !geometry::multiply::_multiply_shift_in_bounds(t + f.unit.get(), f.reference)) {
      if (refusal) *refusal = _multiply_shift_too_long_text(f.caption);
      return std::nullopt;
    }
  }
  v.file_path = file_path;
  v.qty = qty;
  v.w = *w;
  v.h = *h;
  v.gap = *gap;
  v.item_w = *item_w;
  v.item_h = *item_h;
  v.use_hex = chk_hex.get();
  v.make_pair = chk_pair.get();
  // The placement is fixed, as in the live record; the dialog has no field for it.
  v.pair_placement = "Left";
  v.pair_type = cmb_pair_type.get();
  v.pair_rot = *pair_rot;
  v.pair_shift_x = shift(ent_pair_shift_x, cmb_pair_unit_x);
  v.next_block_shift_x = shift(ent_block_shift_x, cmb_block_unit_x);
  v.row_shift_x = shift(ent_row_shift_x, cmb_row_unit_x);
  v.row_shift_y = shift(ent_row_shift_y, cmb_row_unit_y);
  v.next_block_drop_y = shift(ent_block_shift_y, cmb_block_unit_y);
  v.row_rot = *row_rot;
  v.repeat_pair_as_block = repeat_pair_as_block_checkbox.get();
  v.main_type = cmb_main_type.get();
  v.main_rot = *main_rot;
  v.treat_pair_as_one = treat_pair_as_one_checkbox.get();
  v.full_pair_shift_x = shift(ent_full_pair_shift_x, cmb_full_pair_unit_x);
  return v;
}

// Validates first, then closes the dialog, then decides on the laser program. Everything after
// popup.destroy() works from local copies, so keep member access above that point.
void MultiplyDialog::execute_array() {
  std::string refusal;
  const std::optional<ArrayRunValues> values = read_run_values(&refusal);
  if (!values) {
    // The dialog stays, with every value as typed.
    multiply_dialog_hooks().error_box(ui.app(), popup.path(), "Invalid Input", refusal);
    return;
  }
  // Taken out of the object while it is certain to exist; the steps after the window is destroyed
  // use only these and values.
  ClientUI& u = ui;
  ArrayWorker run = worker;
  // Cleared ahead of the refresh below, so the canvas goes back to the row's own drawing instead
  // of the sheet.
  ui.state().tessellation_state.reset();
  try {
    // The error is ignored because the window may hold no grab, for instance when Tk refused it,
    // and closing goes on either way.
    ui.app().call({"grab", "release", popup.path()});
  } catch (const tk::TkError&) {}
  forget_dialog(u.app(), popup.path());
  popup.destroy();  // `this` may be gone from here on
  refresh_vector_canvas(u);

  // May be called long after this method has returned, from the choice window, so it owns copies
  // of the worker and the values. The UI is held by reference and must outlive both the window and
  // the thread.
  auto start_worker = [&u, run, values = *values](LaserProgram target_software) {
    tk::RoundedButton& b = u.widgets().btn_array;
    // The button is changed here, on the calling thread, before the worker starts; valid() and
    // exists() cover a button that was never made or is already destroyed.
    if (b.valid() && b.exists()) {
      b.configure("text", "Processing...");
      b.configure("state", "disabled");
    }
    ArrayRunValues v = values;
    v.target_software = target_software;
    // The thread gets its own copy of the values, and mutable is needed so they can be moved into
    // run. Being detached, it cannot be joined or waited for from here.
    std::thread([&u, run, v = std::move(v)]() mutable { run(u, std::move(v)); }).detach();
  };
  // A path that is unset, empty or names no existing file counts as not configured. Passing ec
  // keeps a failed file query from throwing.
  auto set_up = [](const std::optional<std::string>& path) {
    std::error_code ec;
    return path && !path->empty() && fs::exists(*path, ec);
  };
  const bool rdworks = set_up(rdworks_path());
  const bool lightburn = set_up(lightburn_path());
  if (rdworks && lightburn) {
    _open_laser_choice(u, start_worker);
  } else if (lightburn) {
    start_worker(LaserProgram::lightburn);
  } else if (rdworks) {
    start_worker(LaserProgram::rdworks);
  } else {
    multiply_dialog_hooks().info_box("Setup Required", "Please configure RDWorks or LightBurn first.");
  }
}

// Returns the window's path so a caller can find it; the choice itself arrives later through
// start_worker. Closing the window without a pick starts nothing.
std::string _open_laser_choice(ClientUI& ui, std::function<void(LaserProgram)> start_worker) {
  tk::App& app = ui.app();
  tk::ThemedToplevel choice(app, tk::ToplevelOptions{"Select Laser Software", "", ".", 0, 0});
  tk::Toplevel win = choice.window();
  win.resizable(false, false);
  win.transient(".");
  grab_when_viewable(app, choice.path());
  fit_over_main_window(app, win, 330, 155);

  tk::LabelOptions heading;
  heading.text = "Send this production sheet to:";
  heading.font = tk::Font{"Roboto Medium", 13, false, false};
  heading.text_color = COLOR_ACCENT;
  tk::ThemedLabel(app, choice.path(), heading).pack({{"-pady", pad(20, 14)}});
  tk::FrameOptions fo;
  fo.fg_color = "transparent";
  tk::RoundedFrame row(app, choice.path(), fo);
  row.pack({{"-fill", "x"}, {"-padx", 16}});
  const std::string path = choice.path();
  auto pick = [&app, path, start_worker](LaserProgram target) {
    // Holds the path instead of the window object, which is a local of the enclosing function and
    // is gone by the time a button is pressed. The window is destroyed before the run begins.
    return [&app, path, start_worker, target] {
      tk::Widget(app, path).destroy();
      start_worker(target);
    };
  };
  tk::ButtonOptions rd;
  rd.text = "RDWorks";
  rd.fg_color = MULTIPLY_RDWORKS_FILL;
  rd.hover_color = MULTIPLY_RDWORKS_HOVER;
  rd.text_color = MULTIPLY_RDWORKS_TEXT;
  rd.command = pick(LaserProgram::rdworks);
  tk::RoundedButton(app, row.path(), rd)
      .pack({{"-side", "left"}, {"-expand", 1}, {"-fill", "x"}, {"-padx", pad(0, 6)}});
  tk::ButtonOptions lb;
  lb.text = "LightBurn";
  lb.fg_color = MULTIPLY_LIGHTBURN_FILL;
  lb.hover_color = MULTIPLY_LIGHTBURN_HOVER;
  lb.command = pick(LaserProgram::lightburn);
  tk::RoundedButton(app, row.path(), lb)
      .pack({{"-side", "left"}, {"-expand", 1}, {"-fill", "x"}, {"-padx", pad(6, 0)}});
  return path;
}

// ---- opening ----------------------------------------------------------------------------------------------

namespace {
// The dialog for one row; with `values`, every entry as a refused run had it.
std::shared_ptr<MultiplyDialog> open_dialog_for(ClientUI& ui, ArrayWorker worker, const std::string& file_path,
                                                const ArrayRunValues* values);
}  // namespace

std::shared_ptr<MultiplyDialog> open_production_array_ui(ClientUI& ui, ArrayWorker worker) {
  ClientUiHooks& uih = client_ui_hooks();
  const std::vector<int> sel = uih.list_curselection ? uih.list_curselection() : std::vector<int>{};
  auto modern_error = [&](const std::string& title, const std::string& message) {
    if (uih.show_modern_error) uih.show_modern_error(title, message);
  };
  // Selection and file list are fetched separately, so the index is checked against the list
  // before use.
  const std::vector<std::string> files = uih.selected_files ? uih.selected_files() : ui.state().selected_files;
  if (sel.empty() || sel.back() < 0 || static_cast<size_t>(sel.back()) >= files.size()) {
    modern_error("Queue Empty", "Please select a file from the queue to multiply.");
    return nullptr;
  }
  // With several rows selected only the last index counts: a selection of 1, 3 and 4 opens the
  // dialog for row 4.
  return open_dialog_for(ui, std::move(worker), files[static_cast<size_t>(sel.back())], nullptr);
}

// The item size and its aspect ratio are handled by open_dialog_for; the remaining fields are
// overwritten here, replacing the defaults it has just put in.
std::shared_ptr<MultiplyDialog> reopen_production_array_ui(ClientUI& ui, const ArrayRunValues& values,
                                                           ArrayWorker worker) {
  auto d = open_dialog_for(ui, std::move(worker), values.file_path, &values);
  if (!d) return d;
  auto number = [](double v) { return common::repr_float(v); };
  d->ent_qty.set(std::to_string(values.qty));
  d->ent_w.set(number(values.w));
  d->ent_h.set(number(values.h));
  d->ent_gap.set(number(values.gap));
  d->ent_main_rot.set(number(values.main_rot));
  d->ent_pair_rot.set(number(values.pair_rot));
  d->ent_row_rot.set(number(values.row_rot));
  d->cmb_main_type.set(values.main_type);
  d->cmb_pair_type.set(values.pair_type);
  // A shift was sent as its entry's text followed by its unit.
  auto shift = [](tk::ThemedEntry& e, tk::ComboBox& unit, const std::string& text) {
    // Splits off the unit: "12.5mm" gives "12.5" and mm, and "%" alone gives an empty entry and %.
    // Text with neither ending is kept whole and leaves the unit as it was.
    const bool mm = text.size() >= 2 && text.compare(text.size() - 2, 2, "mm") == 0;
    const bool percent = !mm && !text.empty() && text.back() == '%';
    e.set(text.substr(0, text.size() - (mm ? 2 : percent ? 1 : 0)));
    if (mm || percent) unit.set(mm ? "mm" : "%");
  };
  shift(d->ent_pair_shift_x, d->cmb_pair_unit_x, values.pair_shift_x);
  shift(d->ent_full_pair_shift_x, d->cmb_full_pair_unit_x, values.full_pair_shift_x);
  shift(d->ent_row_shift_x, d->cmb_row_unit_x, values.row_shift_x);
  shift(d->ent_row_shift_y, d->cmb_row_unit_y, values.row_shift_y);
  shift(d->ent_block_shift_y, d->cmb_block_unit_y, values.next_block_drop_y);
  shift(d->ent_block_shift_x, d->cmb_block_unit_x, values.next_block_shift_x);
  d->chk_pair.set(values.make_pair);
  d->update_pair_option_controls();
  d->chk_hex.set(values.use_hex);
  // Without a pair both options stay off, as on_pair_toggle leaves them.
  if (values.make_pair) {
    d->repeat_pair_as_block_checkbox.set(values.repeat_pair_as_block);
    d->treat_pair_as_one_checkbox.set(values.treat_pair_as_one);
  }
  // Needed a second time, because the block and full-pair entries depend on the two checkboxes
  // that were set after the first call.
  d->update_pair_option_controls();
  // Comes last so the record holds the restored values; the one made while the dialog was built
  // still had the defaults.
  d->update_live_preview();
  return d;
}

namespace {

// If no height can be found it shows an error and returns null before any window is made.
// Otherwise the dialog is built from top to bottom and handed to open_dialogs() at the end.
std::shared_ptr<MultiplyDialog> open_dialog_for(ClientUI& ui, ArrayWorker worker, const std::string& file_path,
                                                const ArrayRunValues* values) {
  ClientUiHooks& uih = client_ui_hooks();
  auto modern_error = [&](const std::string& title, const std::string& message) {
    if (uih.show_modern_error) uih.show_modern_error(title, message);
  };
  auto d = std::make_shared<MultiplyDialog>(ui, std::move(worker));
  d->file_path = file_path;
  d->base_name = file_name_of(d->file_path);
  // One snapshot supplies the defaults throughout, so they agree with each other even if the row's
  // state changes during the build.
  const FileViewFields state = get_file_state(d->file_path)->snapshot();

  // Item size: typed in the main window, else the row's, else from an aspect.
  auto typed = [&](const char* axis) {
    return uih.entry_text ? _positive_finite(json(uih.entry_text(axis))) : std::nullopt;
  };
  // Falls from the typed width to the row's target and then to 100. The height has no such fixed
  // default, as a guessed one would distort the item.
  double width = values ? values->item_w : typed("w").value_or(_positive_finite(json(state.target_w)).value_or(100.0));
  std::optional<double> height = values ? std::optional<double>(values->item_h) : typed("h");
  // Each later source is tried only while the height is still missing: the row's target, the
  // aspect of its vector data, then an estimate from the current image. An aspect is width over
  // height, so 100 mm at 2.0 gives 50 mm.
  if (!height && state.target_h) height = _positive_finite(json(*state.target_h));
  if (!height && state.vec_data && state.vec_data->is_object() && state.vec_data->contains("aspect_ratio"))
    if (auto a = _positive_finite((*state.vec_data)["aspect_ratio"])) height = width / *a;
  if (!height && ui.state().current_cv_image && !ui.state().current_cv_image->empty())
    if (auto a = estimate_traced_geometry_aspect(*ui.state().current_cv_image))
      if (auto pa = _positive_finite(json(*a))) height = width / *pa;
  if (!height) {
    modern_error("Dimensions Still Calculating", "Please wait for H(mm) to appear, then open Multiply again.");
    return nullptr;
  }
  // A raster row sized as its whole image is cut at the drawing's share of that size: the item is the part.
  if (!values) std::tie(width, *height) = cut_size_of(state, width, *height);
  // Computed after the cut above, so the lock follows the part and not the whole image. Reopened
  // values skip that cut because they already describe the part; applying it again would shrink
  // them twice.
  d->aspect_ratio = width / *height;

  tk::App& app = ui.app();
  // Callbacks take this raw pointer. A shared_ptr stored in a widget that the dialog itself owns
  // would form a cycle and keep the dialog alive for good.
  MultiplyDialog* p = d.get();
  d->popup = tk::ThemedToplevel(app, tk::ToplevelOptions{DIALOG_TITLE, "", ".", 0, 0});
  tk::Toplevel win = d->popup.window();
  win.resizable(false, false);
  win.transient(".");
  grab_when_viewable(app, d->popup.path());
  // On a screen too short for the whole dialog its fields scroll and NEST AND SEND stays in view below them.
  const bool scrolls = screen_room(app).height < DIALOG_HEIGHT;
  // The scrolling form is 20 pixels wider, which leaves room for the scrollbar beside fields laid
  // out for the plain width.
  const WindowRoom size = fit_over_main_window(app, win, scrolls ? DIALOG_WIDTH + 20 : DIALOG_WIDTH, DIALOG_HEIGHT);
  // Parent of the fields from here on. It is redirected to the scrolled interior when there is
  // one, so the code that fills the dialog is the same in both cases.
  std::string top = d->popup.path();
  tk::ScrollableFrame fields;
  if (scrolls) {
    tk::ScrollableFrameOptions so;
    so.width = size.width;
    // With 700 pixels available the fields get 644 and the button strip 56; the minimum of 120
    // keeps some of the fields visible on a very low screen.
    so.height = std::max(120, size.height - RUN_BUTTON_ROOM);
    so.fg_color = "transparent";
    so.corner_radius = 0;
    fields = tk::ScrollableFrame(app, top, so);
    fields.pack({{"-fill", "both"}, {"-expand", 1}});
    top = fields.interior();
  }

  tk::LabelOptions heading;
  heading.text = "PRODUCTION SHEET GENERATOR";
  heading.font = tk::Font{"Roboto Medium", 14, false, false};
  heading.text_color = COLOR_ACCENT;
  tk::ThemedLabel(app, top, heading).pack({{"-pady", pad(15, 5)}});
  tk::LabelOptions target;
  target.text = "Target: " + d->base_name;
  target.font = tk::Font{"Consolas", 11, false, false};
  target.text_color = COLOR_TEXT_DIM;
  d->target_line = tk::ThemedLabel(app, top, target);
  d->target_line.pack({{"-pady", pad(0, 10)}});

  tk::FrameOptions inputs_o;
  inputs_o.fg_color = "transparent";
  tk::RoundedFrame frame_inputs(app, top, inputs_o);
  frame_inputs.pack({{"-fill", "x"}, {"-padx", 40}});
  auto caption = [&](const std::string& parent, int row, const std::string& text, int size, int padx,
                     const std::string& color, int pady_top, int pady_bottom) {
    tk::LabelOptions o;
    o.text = text;
    o.font = tk::Font{"Roboto", size, false, false};
    // An empty colour leaves the label at its default.
    if (!color.empty()) o.text_color = color;
    tk::ThemedLabel(app, parent, o)
        .grid(
            {{"-row", row}, {"-column", 0}, {"-sticky", "e"}, {"-padx", padx}, {"-pady", pad(pady_top, pady_bottom)}});
  };
  auto place = [](const tk::Widget& w, int row, int pady_top, int pady_bottom) {
    w.grid({{"-row", row}, {"-column", 1}, {"-sticky", "w"}, {"-pady", pad(pady_top, pady_bottom)}});
  };
  auto live = [p](const tk::Event&) { p->update_live_preview(); };
  auto live_choice = [p](const std::string&) { p->update_live_preview(); };

  // Only the displayed text is formatted; aspect_ratio above was taken from the unformatted sides.
  const std::string target_default = format_dimension_entry(width, &state);
  const std::string target_h_default = format_dimension_entry(*height, &state);
  const std::string inputs = frame_inputs.path();
  caption(inputs, 0, "Item Width (mm):", 12, 5, "", 5, 5);
  d->ent_item_w = entry(app, inputs, 100, target_default);
  place(d->ent_item_w, 0, 5, 5);
  // The two item sides go through on_popup_dim_change, which mirrors the locked side before
  // refreshing; the other entries refresh the preview directly.
  d->ent_item_w.bind("<KeyRelease>", [p](const tk::Event&) { p->on_popup_dim_change("w"); });
  tk::ButtonOptions lock;
  lock.text = LOCK_ON_TEXT;
  lock.width = 28;
  lock.height = 48;
  lock.fg_color = MULTIPLY_LOCK_ON;
  lock.hover_color = MULTIPLY_LOCK_HOVER;
  lock.command = [p] { p->toggle_popup_lock(); };
  d->btn_popup_lock = tk::RoundedButton(app, inputs, lock);
  d->btn_popup_lock.grid({{"-row", 0}, {"-column", 2}, {"-rowspan", 2}, {"-padx", 10}, {"-pady", 5}});
  caption(inputs, 1, "Item Height (mm):", 12, 5, "", 5, 5);
  d->ent_item_h = entry(app, inputs, 100, target_h_default);
  place(d->ent_item_h, 1, 5, 5);
  d->ent_item_h.bind("<KeyRelease>", [p](const tk::Event&) { p->on_popup_dim_change("h"); });
  caption(inputs, 2, "Total Quantity:", 12, 10, "", 5, 5);
  d->ent_qty = entry(app, inputs, 100, "115");
  place(d->ent_qty, 2, 5, 5);
  caption(inputs, 3, "Sheet Width (mm):", 12, 10, "", 5, 5);
  d->ent_w = entry(app, inputs, 100, repr_or(state.sheet_width, false, "1200"));
  place(d->ent_w, 3, 5, 5);
  caption(inputs, 4, "Sheet Height (mm):", 12, 10, "", 5, 5);
  d->ent_h = entry(app, inputs, 100, repr_or(state.sheet_height, false, "900"));
  place(d->ent_h, 4, 5, 5);
  caption(inputs, 5, "Safety Gap (mm):", 12, 10, "", 5, 5);
  d->ent_gap = entry(app, inputs, 100, repr_or(state.gap, true, "2.0"));
  place(d->ent_gap, 5, 5, 5);
  // Bound on release, when the typed character is already in the entry; on the press the preview
  // would lag one key behind.
  for (tk::ThemedEntry* e : {&d->ent_qty, &d->ent_w, &d->ent_h, &d->ent_gap}) e->bind("<KeyRelease>", live);
  tk::CheckBoxOptions hex;
  hex.text = "Honeycomb Pack (Circles/Hex)";
  hex.width = 260;
  hex.text_color = COLOR_ACCENT;
  // Honeycomb starts checked and the pair unchecked, which matches the rule on_pair_toggle keeps.
  hex.checked = true;
  hex.command = [p] { p->update_live_preview(); };
  d->chk_hex = tk::CheckBox(app, inputs, hex);
  d->chk_hex.grid({{"-row", 6}, {"-column", 0}, {"-columnspan", 2}, {"-pady", 10}});

  tk::FrameOptions pair_o;
  pair_o.fg_color = MULTIPLY_PAIR_FRAME;
  pair_o.corner_radius = 8;
  pair_o.border_width = 1;
  pair_o.border_color = MULTIPLY_PAIR_FRAME_BORDER;
  tk::RoundedFrame frame_pair(app, top, pair_o);
  frame_pair.pack({{"-fill", "x"}, {"-padx", 30}, {"-pady", 6}});
  const std::string pairs = frame_pair.path();
  tk::CheckBoxOptions pair_box;
  pair_box.text = "Make Interlocking Pair (Tessellation)";
  pair_box.width = 320;
  pair_box.font = tk::Font{"Roboto Medium", 12, false, false};
  pair_box.text_color = MULTIPLY_PAIR_TEXT;
  pair_box.command = [p] { p->on_pair_toggle(); };
  d->chk_pair = tk::CheckBox(app, pairs, pair_box);
  d->chk_pair.grid({{"-row", 0}, {"-column", 0}, {"-columnspan", 2}, {"-sticky", "w"}, {"-padx", 10}, {"-pady", 6}});
  auto pair_caption = [&](int row, const std::string& text, const std::string& color) {
    caption(pairs, row, text, 11, 10, color, 3, row == 11 ? 7 : 3);
  };
  // Creates the widgets into the dialog's own members through the references e and unit; only the
  // surrounding cell is local. The unit starts at the first of UNITS, so initial is a percentage.
  auto shift_row = [&](int row, const std::string& text, const std::string& color, tk::ThemedEntry& e,
                       tk::ComboBox& unit, const std::string& initial) {
    pair_caption(row, text, color);
    tk::FrameOptions fo;
    fo.fg_color = "transparent";
    tk::RoundedFrame cell(app, pairs, fo);
    place(cell, row, 3, 3);
    e = entry(app, cell.path(), 75, initial);
    e.pack({{"-side", "left"}, {"-padx", pad(0, 5)}});
    e.bind("<KeyRelease>", live);
    unit = combo(app, cell.path(), 60, UNITS, live_choice);
    unit.pack({{"-side", "left"}});
  };
  pair_caption(1, "Main Image:", "");
  d->cmb_main_type = combo(app, pairs, 140, IMAGE_TYPES, live_choice);
  place(d->cmb_main_type, 1, 3, 3);
  auto captioned = [](const char* caption) { return std::string(caption) + ":"; };
  pair_caption(2, captioned(MAIN_ROT_CAPTION), "");
  d->ent_main_rot = entry(app, pairs, 140, "0");
  place(d->ent_main_rot, 2, 3, 3);
  pair_caption(3, "Pair Image:", "");
  d->cmb_pair_type = combo(app, pairs, 140, IMAGE_TYPES, live_choice);
  place(d->cmb_pair_type, 3, 3, 3);
  pair_caption(4, captioned(PAIR_ROT_CAPTION), "");
  d->ent_pair_rot = entry(app, pairs, 140, "0");
  place(d->ent_pair_rot, 4, 3, 3);
  // 100 with the initial % is one full item side: 80 mm across for an item 80 mm wide.
  shift_row(5, captioned(PAIR_SHIFT_CAPTION), "", d->ent_pair_shift_x, d->cmb_pair_unit_x, "100");
  shift_row(6, captioned(FULL_PAIR_SHIFT_CAPTION), MULTIPLY_FULL_PAIR_TEXT, d->ent_full_pair_shift_x,
            d->cmb_full_pair_unit_x, "100");
  shift_row(7, captioned(ROW_SHIFT_CAPTION), "", d->ent_row_shift_x, d->cmb_row_unit_x, "0");
  shift_row(8, captioned(ROW_DROP_CAPTION), "", d->ent_row_shift_y, d->cmb_row_unit_y, "100");
  shift_row(9, captioned(BLOCK_DROP_CAPTION), MULTIPLY_BLOCK_TEXT, d->ent_block_shift_y, d->cmb_block_unit_y, "100");
  shift_row(10, captioned(BLOCK_SHIFT_CAPTION), MULTIPLY_BLOCK_TEXT, d->ent_block_shift_x, d->cmb_block_unit_x, "100");
  pair_caption(11, captioned(ROW_ROT_CAPTION), "");
  d->ent_row_rot = entry(app, pairs, 140, "0");
  place(d->ent_row_rot, 11, 3, 7);
  for (tk::ThemedEntry* e : {&d->ent_main_rot, &d->ent_pair_rot, &d->ent_row_rot}) e->bind("<KeyRelease>", live);

  tk::CheckBoxOptions repeat;
  repeat.text = "Repeat Pair as Block";
  repeat.width = 240;
  repeat.font = tk::Font{"Roboto Medium", 12, false, false};
  repeat.text_color = MULTIPLY_BLOCK_TEXT;
  repeat.command = [p] { p->on_repeat_pair_toggle(); };
  d->repeat_pair_as_block_checkbox = tk::CheckBox(app, top, repeat);
  d->repeat_pair_as_block_checkbox.pack({{"-anchor", "w"}, {"-padx", pad(42, 0)}, {"-pady", 0}});
  // Starts disabled because the pair box starts unchecked; on_pair_toggle enables it.
  d->repeat_pair_as_block_checkbox.set_state(false);
  tk::CheckBoxOptions treat;
  treat.text = "Treat Pair as One";
  treat.width = 240;
  treat.font = tk::Font{"Roboto Medium", 12, false, false};
  treat.text_color = MULTIPLY_FULL_PAIR_TEXT;
  treat.command = [p] { p->on_treat_pair_toggle(); };
  d->treat_pair_as_one_checkbox = tk::CheckBox(app, top, treat);
  d->treat_pair_as_one_checkbox.pack({{"-anchor", "w"}, {"-padx", pad(42, 0)}, {"-pady", pad(0, 2)}});
  d->treat_pair_as_one_checkbox.set_state(false);
  d->ent_full_pair_shift_x.set_state(false);
  d->cmb_full_pair_unit_x.set_state(false);

  // Must follow the creation of every field, since the preview right after it reads them all.
  d->update_pair_option_controls();
  d->update_live_preview();
  // Without this the window manager's close button would destroy the window and leave the live
  // record and the map entry behind.
  win.protocol("WM_DELETE_WINDOW", [p] { p->on_close(); });

  tk::ButtonOptions exec;
  exec.text = MULTIPLY_ACTION_TEXT;
  exec.height = 40;
  exec.width = 400;
  exec.fg_color = COLOR_SUCCESS;
  exec.hover_color = MULTIPLY_RUN_HOVER;
  exec.font = tk::Font{"Roboto Medium", 12, false, false};
  exec.command = [p] { p->execute_array(); };
  // The button's parent is the window itself, not top, so it does not scroll away with the fields.
  const std::string window = d->popup.path();
  d->btn_exec = tk::RoundedButton(app, window, exec);
  // The packer hands out space in packing order. Packing the button ahead of the expanding fields
  // reserves its strip at the bottom; packed after them, it could be squeezed out on a low screen.
  if (scrolls)
    d->btn_exec.pack(
        {{"-side", "bottom"}, {"-fill", "x"}, {"-padx", 40}, {"-pady", pad(4, 10)}, {"-before", fields.path()}});
  else
    d->btn_exec.pack({{"-fill", "x"}, {"-padx", 40}, {"-pady", pad(4, 10)}});
  // Return runs NEST AND SEND from any field, as a click does.
  for (const char* key : {"<Return>", "<KP_Enter>"})
    app.bind(window, key, [p](const tk::Event&) {
      // Break keeps the same key press from being handled by further bindings after the run has
      // closed the window.
      p->execute_array();
      return tk::Flow::Break;
    });

  // From here the map keeps the dialog alive even when the caller drops the returned pointer, as
  // the hook in install_multiply_hooks does. It is done last, so no early return leaves an entry
  // without a finished window.
  open_dialogs()[window] = d;
  return d;
}

}  // namespace

// ---- hooks ------------------------------------------------------------------------------------------------

void install_multiply_hooks(ClientHooks& hooks) {
  hooks.nesting.open_production_array_ui = [](ClientUI& ui) { open_production_array_ui(ui); };
  // refresh_vector_canvas has cleared the canvas and found a live record and the row's vectors.
  hooks.previews.draw_multiply_live_sheet_preview = [](ClientUI& ui, const json& vectors, const std::string& path,
                                                       const json& tessellation_state) {
    // The row's state is fetched by path at each drawing, so the preview follows changes made
    // since the dialog was opened.
    draw_multiply_live_sheet_preview(ui.widgets().canvas_vector, vectors, get_file_state(path)->snapshot(),
                                     tessellation_state);
  };
}

}  // namespace movra::client
