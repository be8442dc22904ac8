// Every slot of the shell's hook table is filled by its subsystem once the product's hooks are installed, as the
// client installs them: no slot keeps the stand-in it starts with.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "client/shell/default_hooks.hpp"

using namespace movra::client;

namespace {

// Every slot, by table and name.
#define MOVRA_CLIENT_HOOK_SLOTS(X)              \
  X(settings, load_or_ask_api_key)              \
  X(settings, load_saved_settings)              \
  X(settings, set_license_key)                  \
  X(settings, check_subscription)               \
  X(settings, get_output_folder)                \
  X(settings, refresh_output_folder_button)     \
  X(settings, set_output_folder)                \
  X(settings, open_material_presets_ui)         \
  X(settings, open_vizadazu_settings_ui)        \
  X(settings, update_selected_material_display) \
  X(file_state, get_file_state)                 \
  X(file_state, update_entire_queue_price)      \
  X(queue, make_queue_list)                     \
  X(queue, load_files)                          \
  X(queue, load_folder)                         \
  X(queue, grab_from_photoshop)                 \
  X(queue, paste_action)                        \
  X(queue, handle_drop)                         \
  X(queue, on_file_select)                      \
  X(queue, update_file_list)                    \
  X(queue, save_history)                        \
  X(queue, select_all_queue)                    \
  X(queue, _focus_queue_for_keyboard)           \
  X(queue, _track_queue_keyboard_selection)     \
  X(queue, copy_file)                           \
  X(queue, remove_selected_file)                \
  X(queue, remove_preset_from_selected)         \
  X(queue, show_context_menu)                   \
  X(conversion, run_selected_process)           \
  X(conversion, run_batch_process)              \
  X(conversion, run_batch_and_zip)              \
  X(previews, fit_both_previews)                \
  X(previews, do_zoom_source)                   \
  X(previews, do_zoom)                          \
  X(previews, start_pan)                        \
  X(previews, do_pan)                           \
  X(previews, on_slider_drag)                   \
  X(previews, on_slider_release)                \
  X(previews, refresh_source_canvas)            \
  X(previews, refresh_vector_canvas)            \
  X(previews, update_source_preview_image)      \
  X(previews, update_vector_trace_preview)      \
  X(previews, draw_multiply_live_sheet_preview) \
  X(laser, send_to_rdworks)                     \
  X(laser, send_to_lightburn)                   \
  X(brush, undo)                                \
  X(brush, redo)                                \
  X(brush, toggle_paint_mode)                   \
  X(brush, set_brush_size)                      \
  X(brush, show_brush_menu)                     \
  X(brush, _queue_undo_shortcut)                \
  X(brush, _queue_redo_shortcut)                \
  X(brush, _source_undo_shortcut)               \
  X(brush, _source_redo_shortcut)               \
  X(brush, source_mouse_down)                   \
  X(brush, source_mouse_drag)                   \
  X(brush, source_mouse_up)                     \
  X(brush, source_mouse_motion)                 \
  X(brush, source_mouse_enter)                  \
  X(brush, source_mouse_leave)                  \
  X(brush, redraw_source_brush_cursor)          \
  X(nesting, open_true_shape_router)            \
  X(nesting, open_production_array_ui)          \
  X(nesting, offer_resume_active_job)           \
  X(nesting, open_job_inbox)

// Both arguments are ignored: each list entry becomes "+1", so the line below expands to 0 +1 +1
// and so on, a constant the compiler can use in the static_assert.
#define MOVRA_COUNT_SLOT(table, name) +1
constexpr int kSlots = 0 MOVRA_CLIENT_HOOK_SLOTS(MOVRA_COUNT_SLOT);

// Every member of the table is one std::function, all of one size: a slot added to the table and not to the
// list above changes the table's size.
static_assert(sizeof(ClientHooks) == kSlots * sizeof(std::function<void()>),
              "a ClientHooks slot is missing from MOVRA_CLIENT_HOOK_SLOTS");

// One row of the comparison between the two tables. The pointers refer to type_info objects, which
// last until the program ends, so a Slot stays valid after the tables it was made from are gone.
struct Slot {
  std::string name;
  // Taken from the product table only; the unfilled table's slot is not tested for emptiness.
  bool empty;
  const std::type_info* stand_in;
  const std::type_info* product;
};

// Expands the slot list into one push_back per entry, so the result has the order of the list, and
// a name added there is checked here with no further change.
std::vector<Slot> slots(const ClientHooks& unfilled, const ClientHooks& product) {
  std::vector<Slot> out;
// The # operator turns the arguments into text and the adjacent literals join, so (queue,
// load_files) gives the name "queue.load_files" and reads product.queue.load_files. The macro uses
// out, unfilled and product by name and so only works inside this function.
#define MOVRA_SLOT(table, name) \
  out.push_back(                \
      {#table "." #name, !product.table.name, &unfilled.table.name.target_type(), &product.table.name.target_type()});
  MOVRA_CLIENT_HOOK_SLOTS(MOVRA_SLOT)
#undef MOVRA_SLOT
  return out;
}

TEST(HookSlots, EverySlotIsFilledByItsSubsystem) {
  const ClientHooks unfilled = unfilled_client_hooks();
  const ClientHooks product = default_client_hooks();
  const std::vector<Slot> all = slots(unfilled, product);
  // Both numbers come from the same list, one counted at compile time and one at run time, so this
  // guards the expansion in slots(); the static_assert is what ties the list to the table.
  ASSERT_EQ(static_cast<int>(all.size()), kSlots);
  for (const Slot& s : all) {
    EXPECT_FALSE(s.empty) << s.name << " is empty";
    // What is compared is the type of the stored callable, not the callable itself. Each lambda
    // expression has a type of its own, while two plain function pointers of one signature share
    // theirs. The pointers are dereferenced because type_info equality is defined on the objects,
    // not on their addresses.
    EXPECT_NE(*s.stand_in, *s.product) << s.name << " keeps its stand-in";
  }
}

// The check itself: a table in which one subsystem's slot is put back to its stand-in is caught.
TEST(HookSlots, ASlotLeftAtItsStandInIsCaught) {
  const ClientHooks unfilled = unfilled_client_hooks();
  ClientHooks product = default_client_hooks();
  product.queue.select_all_queue = unfilled.queue.select_all_queue;
  // The other way to fail: the slot holds nothing and is caught by the empty flag.
  product.laser.send_to_lightburn = nullptr;
  std::vector<std::string> caught;
  for (const Slot& s : slots(unfilled, product))
    if (s.empty || *s.stand_in == *s.product) caught.push_back(s.name);
  // The whole vector is compared, so an untouched slot that was caught would fail the test too.
  // The names stand in list order, where queue comes before laser, whatever the order of the
  // assignments above.
  EXPECT_EQ(caught, (std::vector<std::string>{"queue.select_all_queue", "laser.send_to_lightburn"}));
}

}  // namespace
