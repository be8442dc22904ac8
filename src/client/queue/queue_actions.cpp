/*
 * Runs the queue list's commands: select all, keyboard focus and tracking, copy, remove, clearing
 * presets and the context menu. Selection changes and copying follow one pattern: take a snapshot,
 * make the change, then commit with the earlier snapshot. Where the list itself changes the
 * selection after the handler returns, the commit waits for Tk to be idle. Removing rows records
 * history up front instead. Row numbers are indexes into selected_files, so the list and that
 * vector have to stay in step.
 */
#include "client/queue/queue_actions.hpp"

#include <algorithm>
#include <iostream>
#include <iterator>

#include "client/account/material_preset_display.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/queue/clipboard_paste.hpp"
#include "client/queue/queue_rows.hpp"
#include "client/queue/queue_state.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_ui.hpp"
#include "common/json_io.hpp"
#include "common/text.hpp"
#include "platform/x11_clipboard.hpp"
#include "tk/widget.hpp"

namespace movra::client {

namespace {

void call(const ShellCommand& fn, ClientUI& ui) {
  if (fn) fn(ui);
}

bool in_range(std::optional<int> i, size_t n) { return i && *i >= 0 && static_cast<size_t>(*i) < n; }

// The snapshot is moved into the callback because the caller's copy is gone by the time it runs;
// the ClientUI is held by plain pointer and must still exist then.
void deferred_commit(ClientUI& ui, QueueSnapshot before) {
  ClientUI* u = &ui;
  ui.app().after_idle([u, before = std::move(before)] { commit_queue_action(*u, before); });
}

}  // namespace

tk::Flow select_all_queue(ClientUI& ui) {
  auto& st = ui.state();
  auto& rt = queue_state();
  set_undo_context(ui, "queue");
  if (st.selected_files.empty() || !rt.list) return tk::Flow::Break;
  QueueSnapshot before = capture_queue_snapshot(ui);
  const size_t n = st.selected_files.size();
  // A single selected row becomes the remembered one; with none or several, the focused row does
  // if it is valid, else the old value stays. With only row 2 selected, row 2 is still the active
  // row after everything is selected.
  std::vector<int> sel = selected_rows();
  if (sel.size() == 1) {
    st.queue_last_single_index = sel[0];
  } else {
    std::optional<int> pos = queue_focus_index(ui);
    if (in_range(pos, n)) st.queue_last_single_index = pos;
  }
  rt.list->selection_set(0LL, QueuePos(std::string("end")));
  // Checked again because a value kept from earlier may lie past the end of a queue that has since
  // shrunk.
  if (in_range(st.queue_last_single_index, n)) {
    rt.list->activate(static_cast<long long>(*st.queue_last_single_index));
    rt.list->see(static_cast<long long>(*st.queue_last_single_index));
  }
  commit_queue_action(ui, before);
  return tk::Flow::Break;
}

tk::Flow _focus_queue_for_keyboard(ClientUI& ui, const tk::Event* event) {
  auto& st = ui.state();
  auto& rt = queue_state();
  set_undo_context(ui, "queue");
  std::optional<QueueSnapshot> before;
  // While history is being restored no snapshot is taken, and the empty value later suppresses
  // both the deferred and the direct commit.
  if (!st.queue_history_restoring) before = capture_queue_snapshot(ui);
  if (!rt.list) return tk::Flow::Continue;
  try {
    ui.app().call({"focus", rt.list->path()});
  } catch (const std::exception&) {}
  if (!event) return tk::Flow::Continue;
  try {
    // An empty row id means the click fell on blank space; only then does the code below pick a
    // row itself.
    if (!tk::Treeview(ui.app(), rt.list->path()).identify_row(event->y).empty()) {
      // The list's own click handling changes the selection first; the commit sees its result.
      if (before) deferred_commit(ui, std::move(*before));
      return tk::Flow::Continue;
    }
  } catch (const std::exception&) {
    return tk::Flow::Continue;
  }
  const size_t n = st.selected_files.size();
  if (n == 0) return tk::Flow::Break;
  std::vector<int> sel = selected_rows();
  int chosen;
  // The row is picked in order: the remembered index, the sole selected or focused row, the last
  // of the selection, the last file. With 5 files, a remembered index of 7, rows 1 and 3 selected
  // and no focused row, row 3 is chosen.
  std::optional<int> alt = sel.size() == 1 ? std::optional<int>(sel[0]) : queue_focus_index(ui);
  if (in_range(st.queue_last_single_index, n))
    chosen = *st.queue_last_single_index;
  else if (in_range(alt, n))
    chosen = *alt;
  else if (!sel.empty())
    chosen = sel.back();
  else
    chosen = static_cast<int>(n) - 1;
  st.queue_last_single_index = chosen;
  rt.list->selection_clear(0LL, QueuePos(std::string("end")));
  rt.list->selection_set(static_cast<long long>(chosen));
  rt.list->activate(static_cast<long long>(chosen));
  rt.list->see(static_cast<long long>(chosen));
  if (before) commit_queue_action(ui, before);
  return tk::Flow::Break;
}

tk::Flow _track_queue_keyboard_selection(ClientUI& ui, const tk::Event& event) {
  set_undo_context(ui, "queue");
  if (ui.state().queue_history_restoring) return tk::Flow::Continue;
  const std::string key = common::lower_ascii(event.keysym);
  static const char* tracked[] = {"up", "down", "prior", "next", "home", "end", "space"};
  if (std::find(std::begin(tracked), std::end(tracked), key) == std::end(tracked)) return tk::Flow::Continue;
  // The snapshot is taken now, before the list has acted on the key, and compared by the commit
  // only once Tk is idle and the selection has moved.
  deferred_commit(ui, capture_queue_snapshot(ui));
  return tk::Flow::Continue;
}

// The paths follow the marker as a JSON array, whose quoting keeps names with spaces, commas or
// line breaks apart.
std::string queue_copy_marker(const std::vector<std::string>& paths) {
  return std::string(QUEUE_COPY_MULTI_MARKER) +
         common::dump_json(nlohmann::json(paths), common::JsonStyle{-1, ", ", ": ", false, false});
}

tk::Flow copy_file(ClientUI& ui) {
  auto& st = ui.state();
  set_undo_context(ui, "queue");
  std::vector<std::string> paths;
  for (int idx : selected_rows())
    if (idx >= 0 && idx < static_cast<int>(st.selected_files.size()))
      paths.push_back(st.selected_files[static_cast<size_t>(idx)]);
  if (paths.empty()) return tk::Flow::Break;
  QueueSnapshot before = capture_queue_snapshot(ui);
  // Set before the system clipboard is tried, so a failure there costs only the marker and the
  // paths stay available inside the program.
  st.internal_clipboard = paths;
  try {
    platform::clipboard_set_text(queue_copy_marker(paths));
  } catch (const std::exception& e) {
    std::cout << "Queue clipboard marker warning: " << e.what() << std::endl;
  }
  commit_queue_action(ui, before);
  return tk::Flow::Break;
}

tk::Flow remove_selected_file(ClientUI& ui) {
  auto& st = ui.state();
  if (st.queue_bulk_paste_active) {
    queue_status(ui, PASTE_BUSY_TEXT, COLOR_STATUS_WAIT);
    return tk::Flow::Break;
  }
  std::vector<int> sel = selected_rows();
  if (sel.empty()) return tk::Flow::Break;
  save_history(ui);
  // Erases from the back so that the remaining indexes stay valid, which relies on selected_rows
  // giving ascending order. For rows 1 and 3, erasing 1 first would move the old row 3 to 2 and
  // the next erase would hit the wrong file.
  for (auto it = sel.rbegin(); it != sel.rend(); ++it)
    if (*it >= 0 && *it < static_cast<int>(st.selected_files.size()))
      st.selected_files.erase(st.selected_files.begin() + *it);
  call(ui.hooks().queue.update_file_list, ui);
  return tk::Flow::Break;
}

void remove_preset_from_selected(ClientUI& ui) {
  auto& st = ui.state();
  std::vector<int> sel = selected_rows();
  if (sel.empty()) return;
  std::vector<std::string> changed;
  for (int idx : sel) {
    if (idx < 0 || idx >= static_cast<int>(st.selected_files.size())) continue;
    const std::string path = st.selected_files[static_cast<size_t>(idx)];
    auto state = get_file_state(path);
    // The test and the clearing share one update call, whose result tells whether this file had
    // anything to clear; a file without settings is left out of the marker refresh.
    const bool had = state->update([](FileViewFields& f) {
      // A stored zero counts as not set, so a file whose only value is a gap of 0 is left
      // unchanged.
      auto set = [](const std::optional<double>& v) { return v && *v != 0; };
      const bool has = !f.preset_name.empty() || !f.material.empty() || set(f.thickness) || set(f.sheet_width) ||
                       set(f.sheet_height) || set(f.gap);
      if (has) {
        f.preset_name.clear();
        f.material.clear();
        f.thickness.reset();
        f.sheet_width.reset();
        f.sheet_height.reset();
        f.gap.reset();
      }
      return has;
    });
    if (had) changed.push_back(path);
  }
  for (const auto& p : changed) refresh_queue_preset_marker(p);
  call(ui.hooks().settings.update_selected_material_display, ui);
  call(ui.hooks().file_state.update_entire_queue_price, ui);
}

void show_context_menu(ClientUI& ui, const tk::Event& event) {
  auto& w = ui.widgets();
  auto& st = ui.state();
  auto& rt = queue_state();
  // Declared outside the try block, so it is destroyed only when the function returns, after the
  // popup call or the handler for its failure.
  MenuGrabRelease release{ui};
  try {
    if (rt.list && event.widget == rt.list->path()) {
      QueueSnapshot before = capture_queue_snapshot(ui);
      const int idx = rt.list->nearest(event.y);
      std::vector<int> sel = selected_rows();
      // A click inside the selection keeps it, so the menu can act on several rows; a click
      // outside replaces it. With rows 1 to 3 selected, clicking row 2 keeps all three, while
      // clicking row 5 leaves only row 5.
      if (std::find(sel.begin(), sel.end(), idx) == sel.end()) {
        rt.list->selection_clear(0LL, QueuePos(std::string("end")));
        rt.list->selection_set(static_cast<long long>(idx));
        rt.list->activate(static_cast<long long>(idx));
        commit_queue_action(ui, before);
      }
      bool has_preset = false;
      // The selection is read afresh because the click may just have replaced it; one file with a
      // preset name is enough to enable the entry.
      for (int i : selected_rows()) {
        if (i < 0 || i >= static_cast<int>(st.selected_files.size())) continue;
        if (!get_file_state(st.selected_files[static_cast<size_t>(i)])->read([](const FileViewFields& f) {
              return f.preset_name.empty();
            })) {
          has_preset = true;
          break;
        }
      }
      // Set before the popup so that the menu opens with the entry's state matching the current
      // selection.
      w.context_menu.entryconfigure("Remove Preset", {{"-state", has_preset ? "normal" : "disabled"}});
      w.context_menu.popup(event.x_root, event.y_root);
    }
  } catch (const std::exception& e) {
    std::cout << "Context menu warning: " << e.what() << std::endl;
  }
}

}  // namespace movra::client
