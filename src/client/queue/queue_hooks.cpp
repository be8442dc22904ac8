#include "client/queue/queue_hooks.hpp"

#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/queue/clipboard_paste.hpp"
#include "client/queue/file_intake.hpp"
#include "client/queue/photoshop_link.hpp"
#include "client/queue/queue_actions.hpp"
#include "client/queue/queue_price.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/queue/queue_state.hpp"

namespace movra::client {

namespace {

// The index-based list hooks that the preset marker and the quote modules use.
void wire_list_hooks() {
  ClientUiHooks& h = client_ui_hooks();
  auto list = [] { return queue_state().list.get(); };
  h.list_curselection = [list]() { return list() ? list()->curselection() : std::vector<int>{}; };
  h.list_size = [list]() { return list() ? list()->size() : 0; };
  h.list_index_active = [list]() { return list() ? static_cast<int>(list()->index(std::string("active"))) : 0; };
  h.list_delete = [list](int index) {
    if (list() && index >= 0 && index < list()->size()) list()->delete_(static_cast<long long>(index));
  };
  h.list_insert = [list](int index, const std::string& text, const std::string& image_path) {
    if (!list()) return;
    list()->insert(index < 0 ? QueuePos(std::string("end")) : QueuePos(static_cast<long long>(index)), text,
                   image_path);
  };
  h.list_selection_clear = [list]() {
    if (list() && list()->size() > 0) list()->selection_clear(0LL, QueuePos(std::string("end")));
  };
  h.list_selection_set = [list](int index) {
    if (list() && index >= 0 && index < list()->size()) list()->selection_set(static_cast<long long>(index));
  };
  h.list_activate = [list](int index) {
    if (list() && index >= 0 && index < list()->size()) list()->activate(static_cast<long long>(index));
  };
  h.list_see = [list](int index) {
    if (list() && index >= 0 && index < list()->size()) list()->see(static_cast<long long>(index));
  };
  h.update_entire_queue_price = [] { update_entire_queue_price(); };
}

}  // namespace

void install_queue_hooks(ClientHooks& hooks) {
  auto& q = hooks.queue;
  q.make_queue_list = [](ClientUI& ui, const std::string& parent) {
    auto& rt = queue_state();
    rt.list = std::make_unique<ThumbnailQueue>(ui.app(), parent);
    wire_list_hooks();
    return rt.list->path();
  };
  q.load_files = [](ClientUI& ui) { load_files(ui); };
  q.load_folder = [](ClientUI& ui) { load_folder(ui); };
  q.grab_from_photoshop = [](ClientUI& ui) { grab_from_photoshop(ui); };
  q.paste_action = [](ClientUI& ui, const tk::Event& e) { return paste_action(ui, e); };
  q.handle_drop = [](ClientUI& ui, const std::vector<std::string>& files) { handle_drop(ui, files); };
  q.on_file_select = [](ClientUI& ui, const tk::Event&) {
    on_queue_selection_event(ui);
    return tk::Flow::Continue;
  };
  q.update_file_list = [](ClientUI& ui) { update_file_list(ui); };
  q.save_history = [](ClientUI& ui) { save_history(ui); };
  q.select_all_queue = [](ClientUI& ui, const tk::Event&) { return select_all_queue(ui); };
  q._focus_queue_for_keyboard = [](ClientUI& ui, const tk::Event& e) { return _focus_queue_for_keyboard(ui, &e); };
  q._track_queue_keyboard_selection = [](ClientUI& ui, const tk::Event& e) {
    return _track_queue_keyboard_selection(ui, e);
  };
  q.copy_file = [](ClientUI& ui, const tk::Event&) { return copy_file(ui); };
  q.remove_selected_file = [](ClientUI& ui, const tk::Event&) { return remove_selected_file(ui); };
  q.remove_preset_from_selected = [](ClientUI& ui) { remove_preset_from_selected(ui); };
  q.show_context_menu = [](ClientUI& ui, const tk::Event& e) {
    show_context_menu(ui, e);
    return tk::Flow::Continue;
  };
}

}  // namespace movra::client
