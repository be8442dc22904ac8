#include "client/shell/main_window.hpp"

#include "client/brush/brush_tool.hpp"
#include "client/convert/working_raster.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <utility>
#include <random>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_map>

#include "client/account/client_paths.hpp"
#include "client/shell/cloud_sync.hpp"
#include "client/shell/column_fit.hpp"
#include "client/window/client_popups.hpp"
#include "client/shell/client_tk_hooks.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/account/machine_id.hpp"
#include "client/window/service_http.hpp"
#include "client/account/service_key.hpp"
#include "client/shell/shell_service_transport.hpp"
#include "client/account/user_settings.hpp"
#include "client/window/laser_progress.hpp"
#include "client/queue/queue_price.hpp"
#include "client/shell/self_update.hpp"
#include "client/window/client_palette.hpp"
#include "common/atomic_file.hpp"
#include "common/reduction.hpp"
#include "common/sha256.hpp"
#include "jobs/nest_job_client.hpp"
#include "net/http_client.hpp"
#include "net/service_origin.hpp"
#include "platform/paths.hpp"
#include "tk/dnd.hpp"
#include "tk/theme.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------------------------------------------------
// Small helpers

void remove_tree_quietly(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec)) fs::remove_all(folder, ec);
}

namespace {

tk::Font font(const std::string& family, int size, bool bold = false) { return tk::Font{family, size, bold, false}; }

constexpr int TOOLBAR_PADX = 15;  // the toolbar's gap to each side of the window

// A preview column: its card beside the others and the header row with the title at the left; each column
// adds its own controls to the header from the right.
struct PreviewCard {
  tk::RoundedFrame card, header;
  tk::ThemedLabel title;
};
PreviewCard build_preview_card(tk::App& app, const std::string& parent, const char* title_text, const char* padx) {
  tk::FrameOptions fo;
  fo.width = PREVIEW_COLUMN_WIDTH;
  fo.corner_radius = 10;
  fo.fg_color = COLOR_CARD;
  fo.border_width = 1;
  fo.border_color = BORDER_COLOR;
  PreviewCard c;
  c.card = tk::RoundedFrame(app, parent, fo);
  if (padx)
    c.card.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", padx}});
  else
    c.card.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}});
  c.card.pack_propagate(false);

  tk::FrameOptions tr;
  tr.fg_color = "transparent";
  c.header = tk::RoundedFrame(app, c.card.path(), tr);
  c.header.pack({{"-fill", "x"}, {"-padx", 5}, {"-pady", "15 5"}});
  tk::LabelOptions title;
  title.text = title_text;
  title.font = font("Roboto Medium", 12);
  title.text_color = COLOR_TEXT_DIM;
  c.title = tk::ThemedLabel(app, c.header.path(), title);
  c.title.pack({{"-side", "left"}, {"-padx", 5}});
  return c;
}

// The "Reset on image change" box of a preview column's header.
tk::CheckBox reset_on_change_box(tk::App& app, const std::string& parent, const std::string& variable) {
  tk::CheckBoxOptions cb;
  cb.text = "Reset on image change";
  cb.variable = variable;
  cb.width = 150;
  cb.height = 24;
  cb.font = font("Roboto", 9);
  cb.checkbox_width = 16;
  cb.checkbox_height = 16;
  cb.text_color = COLOR_TEXT_DIM;
  return tk::CheckBox(app, parent, cb);
}

// Runs a hook only when it was filled.
template <class F, class... A>
void call_hook(const F& f, A&&... a) {
  if (f) f(std::forward<A>(a)...);
}
template <class... A>
tk::Flow call_handler(const ShellHandler& f, tk::Flow fallback, A&&... a) {
  return f ? f(std::forward<A>(a)...) : fallback;
}

void default_exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Start-up

MainWindow::MainWindow(tk::App& app, ClientHooks hooks, ProcessEnv env)
    : ClientUI(app, std::move(hooks)), env_(std::move(env)) {
  if (env_.executable.empty()) env_.executable = platform::executable_path();
  if (env_.client_pid == 0) env_.client_pid = ::getpid();
  if (env_.update_notifier.empty()) env_.update_notifier = default_update_notifier();
  if (!env_.exit_process) env_.exit_process = default_exit;
}

void MainWindow::startup() {
  // Settings values start empty (ClientState's initialisers); the state folder is made private.
  const ClientPaths& paths = init_client_paths();
  state_.CLIENT_STATE_DIR = paths.CLIENT_STATE_DIR;
  state_.CURRENT_VERSION = "50.0";
  state_.SERVER_URL = SERVER_URL();
  state_.SCREENSHOT_DIR = paths.SCREENSHOT_DIR;
  state_.LICENSE_FILE = paths.LICENSE_FILE;
  state_.SETTINGS_FILE = paths.SETTINGS_FILE;
  state_.ACTIVE_JOB_FILE = jobs::active_job_receipt_file().string();
  state_.JOB_INDEX_FILE = paths.JOB_INDEX_FILE;
  install_shell_service_transport();
  API_KEY_SALT();  // an empty salt ends start-up: "HWID_SALT is missing"

  // Left-overs of an earlier run go before any window exists.
  remove_tree_quietly(state_.SCREENSHOT_DIR);

  tk::apply_dark_theme(app_);
  drop_ctrl_y_paste(app_);
  laser_progress_setup(app_);

  create_main_window();
  wire_client_ui_hooks();
  install_working_raster_source(*this);
  build_toolbar_frame();

  call_hook(hooks_.settings.load_or_ask_api_key, *this);
  call_hook(hooks_.settings.load_saved_settings, *this);

  app_.after(500, [this] { check_key_on_start(); });

  build_toolbar_items();
  build_queue_column();
  build_source_column();
  build_vector_column();

  if (env_.start_cloud_sync) std::thread([this] { cloud_sync_listener(); }).detach();

  // The Resume question comes as the window first shows, before the user can start anything in it (its status
  // check is one quick request): asked before the window is up, it could end up behind it.
  auto resume_asked = std::make_shared<bool>(false);
  app_.bind(
      ".", "<Map>",
      [this, resume_asked](const tk::Event& e) {
        if (e.widget != "." || std::exchange(*resume_asked, true)) return;
        call_hook(hooks_.nesting.offer_resume_active_job, *this);
      },
      true);
  w_.root.protocol("WM_DELETE_WINDOW", [this] { on_closing(); });
  app_.after(2500, [this] { check_for_updates(); });
  install_test_hooks();
}

void MainWindow::run() {
  startup();
  app_.run();
}

void MainWindow::create_main_window() {
  w_.root = tk::Toplevel::main(app_);
  w_.root.title(MAIN_WINDOW_TITLE);
  w_.root.geometry(MAIN_WINDOW_GEOMETRY);
  w_.root.configure("-background", COLOR_BG);

  // The icon beside the executable; without it the default icon stays.
  const fs::path icon_path = env_.executable.parent_path() / "designer.png";
  try {
    std::error_code ec;
    if (fs::is_regular_file(icon_path, ec)) {
      w_.icon = app_.call({"image", "create", "photo", "-file", icon_path.string()});
      w_.root.iconphoto(w_.icon, true);
    }
  } catch (const std::exception&) {
    w_.icon.clear();
  }

  auto& b = hooks_.brush;
  auto bind_both = [this](const std::vector<std::string>& seqs, ShellHandler* h) {
    for (const auto& s : seqs)
      app_.bind(".", s, [this, h](const tk::Event& e) { return call_handler(*h, tk::Flow::Continue, *this, e); });
  };
  bind_both({"<Control-z>", "<Control-Z>"}, &b.undo);
  bind_both({"<Control-y>", "<Control-Y>", "<Control-Shift-z>", "<Control-Shift-Z>"}, &b.redo);
  bind_both({"<Control-c>", "<Control-C>"}, &hooks_.queue.copy_file);
  bind_both({"<Control-v>", "<Control-V>"}, &hooks_.queue.paste_action);
  bind_both({"<Delete>"}, &hooks_.queue.remove_selected_file);
}

namespace {
std::atomic<long long> g_queue_copies{0};
}

std::vector<std::string> ClientState::selected_files_copy() const {
  g_queue_copies.fetch_add(1, std::memory_order_relaxed);
  return selected_files;
}

QueuePaths ClientState::selected_files_packed() const {
  g_queue_copies.fetch_add(1, std::memory_order_relaxed);
  return QueuePaths(selected_files);
}

long long ClientState::selected_files_copies_made() { return g_queue_copies.load(std::memory_order_relaxed); }

// What the settings, key and quote modules reach of the window. Hooks marked "any thread" in their
// contract hop to the Tk thread and wait there; every other one is called on the Tk thread.
void MainWindow::wire_client_ui_hooks() {
  ClientUiHooks& h = client_ui_hooks();
  tk::App* app = &app_;
  install_root_hooks(app_);
  h.show_modern_error = [app](const std::string& t, const std::string& m) { show_modern_error(*app, t, m); };
  h.selected_files = [this, app]() {
    try {
      return app->post_and_wait([this] { return state_.selected_files_copy(); });
    } catch (const std::exception&) {
      return std::vector<std::string>{};
    }
  };
  h.queue_paths = [this, app]() {
    try {
      return app->post_and_wait([this] { return state_.selected_files_packed(); });
    } catch (const std::exception&) {
      return QueuePaths{};
    }
  };
  h.queue_contains = [this, app](const std::vector<std::string>& paths) {
    try {
      return app->post_and_wait([this, &paths] {
        // One walk of the queue for the whole batch.
        std::unordered_map<std::string_view, std::vector<std::size_t>> wanted;
        for (std::size_t i = 0; i < paths.size(); ++i) wanted[paths[i]].push_back(i);
        std::vector<bool> out(paths.size(), false);
        for (const std::string& f : state_.selected_files) {
          auto it = wanted.find(f);
          if (it == wanted.end()) continue;
          for (std::size_t i : it->second) out[i] = true;
          wanted.erase(it);
          if (wanted.empty()) break;
        }
        return out;
      });
    } catch (const std::exception&) {
      return std::vector<bool>(paths.size(), false);
    }
  };
  // The queue list by row index, as a list box is used.
  auto rows = [this, app]() -> std::vector<std::string> {
    if (w_.list_files.empty() || !tk::winfo_exists(*app, w_.list_files)) return {};
    return tk::Treeview(*app, w_.list_files).children();
  };
  h.list_curselection = [this, app, rows]() {
    std::vector<int> out;
    if (w_.list_files.empty() || !tk::winfo_exists(*app, w_.list_files)) return out;
    auto all = rows();
    for (const auto& id : tk::Treeview(*app, w_.list_files).selection()) {
      auto it = std::find(all.begin(), all.end(), id);
      if (it != all.end()) out.push_back(static_cast<int>(it - all.begin()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  h.list_size = [rows]() { return static_cast<int>(rows().size()); };
  h.list_index_active = [this, app, rows]() {
    auto all = rows();
    if (all.empty()) return 0;
    std::string f = tk::Treeview(*app, w_.list_files).focus_item();
    auto it = std::find(all.begin(), all.end(), f);
    return it == all.end() ? 0 : static_cast<int>(it - all.begin());
  };
  h.list_delete = [this, app, rows](int index) {
    auto all = rows();
    if (index >= 0 && index < static_cast<int>(all.size()))
      tk::Treeview(*app, w_.list_files).delete_items({all[index]});
  };
  h.list_insert = [this, app](int index, const std::string& text, const std::string&) {
    if (w_.list_files.empty()) return;
    tk::Treeview(*app, w_.list_files).insert("", index < 0 ? tk::Arg("end") : tk::Arg(index), {{"-text", text}});
  };
  h.list_selection_clear = [this, app, rows]() {
    if (!rows().empty()) tk::Treeview(*app, w_.list_files).selection_set({});
  };
  h.list_selection_set = [this, app, rows](int index) {
    auto all = rows();
    if (index >= 0 && index < static_cast<int>(all.size()))
      tk::Treeview(*app, w_.list_files).selection_add({all[index]});
  };
  h.list_activate = [this, app, rows](int index) {
    auto all = rows();
    if (index >= 0 && index < static_cast<int>(all.size())) tk::Treeview(*app, w_.list_files).focus_item(all[index]);
  };
  h.list_see = [this, app, rows](int index) {
    auto all = rows();
    if (index >= 0 && index < static_cast<int>(all.size())) tk::Treeview(*app, w_.list_files).see(all[index]);
  };
  h.refresh_vector_canvas = [this]() { call_hook(hooks_.previews.refresh_vector_canvas, *this); };
}

// ---------------------------------------------------------------------------------------------------------
// Toolbar

void MainWindow::build_toolbar_frame() {
  tk::FrameOptions fo;
  fo.corner_radius = 10;
  fo.fg_color = COLOR_CARD;
  fo.border_width = 1;
  fo.border_color = BORDER_COLOR;
  fo.height = 55;
  w_.frame_top = tk::RoundedFrame(app_, ".", fo);
  w_.frame_top.pack({{"-fill", "x"}, {"-padx", TOOLBAR_PADX}, {"-pady", "15 10"}});
}

namespace {

// One toolbar button: where its handle lives, its caption, its look, the hook it runs and its group
// (the layout places it; its font is the layout entry's).
struct ToolbarRow {
  tk::RoundedButton ClientWidgets::*widget;
  const char* name;  // as top_toolbar_entries() names it
  const char* caption;
  const ButtonStyle* style;
  ShellCommand& (*hook)(ClientHooks&);
  const char* side;  // the group: "left", or "right" for the items after the count label
};

// Left group left to right, then the right group from the right edge inwards (the count label stands
// between the two, after the left group).
const std::vector<ToolbarRow>& toolbar_rows() {
  using W = ClientWidgets;
  using H = ClientHooks;
  static const std::vector<ToolbarRow> rows = {
      {&W::btn_add, "btn_add", "+ ADD FILES", &STYLE_NEUTRAL, [](H& h) -> ShellCommand& { return h.queue.load_files; },
       "left"},
      {&W::btn_fold, "btn_fold", "+ ADD FOLDER", &STYLE_NEUTRAL,
       [](H& h) -> ShellCommand& { return h.queue.load_folder; }, "left"},
      {&W::btn_ps, "btn_ps", "\U0001F3A8 PULL FROM PS", &STYLE_PHOTOSHOP,
       [](H& h) -> ShellCommand& { return h.queue.grab_from_photoshop; }, "left"},
      {&W::btn_rd, "btn_rd", "\U0001F680 TO RD WORKS", &STYLE_RDWORKS,
       [](H& h) -> ShellCommand& { return h.laser.send_to_rdworks; }, "left"},
      {&W::btn_lb, "btn_lb", "\U0001F525 TO LIGHTBURN", &STYLE_LIGHTBURN,
       [](H& h) -> ShellCommand& { return h.laser.send_to_lightburn; }, "left"},
      {&W::btn_output_path, "btn_output_path", "\U0001F4C2 OUTPUT FOLDER", &STYLE_NEUTRAL,
       [](H& h) -> ShellCommand& { return h.settings.set_output_folder; }, "left"},
      {&W::btn_nesting_settings, "btn_nesting_settings", "\u2699", &STYLE_NESTING_SETTINGS,
       [](H& h) -> ShellCommand& { return h.settings.open_vizadazu_settings_ui; }, "right"},
      {&W::btn_job_inbox, "btn_job_inbox", "JOBS", &STYLE_JOB_INBOX,
       [](H& h) -> ShellCommand& { return h.nesting.open_job_inbox; }, "right"},
      {&W::btn_key, "btn_key", "\U0001F511 KEY", &STYLE_NEUTRAL,
       [](H& h) -> ShellCommand& { return h.settings.set_license_key; }, "right"},
      {&W::btn_conv_all, "btn_conv_all", "\u25B6 CONVERT ALL", &STYLE_ACCENT,
       [](H& h) -> ShellCommand& { return h.conversion.run_batch_process; }, "right"},
      {&W::btn_zip, "btn_zip", "\U0001F4E6 ZIP EXPORT", &STYLE_ZIP,
       [](H& h) -> ShellCommand& { return h.conversion.run_batch_and_zip; }, "right"},
      {&W::btn_conv_sel, "btn_conv_sel", "\u25B6 CONVERT SELECTED", &STYLE_OUTLINE_ACCENT,
       [](H& h) -> ShellCommand& { return h.conversion.run_selected_process; }, "right"},
      {&W::btn_array, "btn_array", "\U0001F3ED MULTIPLY", &STYLE_MULTIPLY,
       [](H& h) -> ShellCommand& { return h.nesting.open_production_array_ui; }, "right"},
      {&W::btn_true_shape, "btn_true_shape", "\U0001F9E0 TRUE-SHAPE", &STYLE_TRUE_SHAPE,
       [](H& h) -> ShellCommand& { return h.nesting.open_true_shape_router; }, "right"},
      {&W::btn_presets, "btn_presets", "\u25C6 PRESETS", &STYLE_PRESETS,
       [](H& h) -> ShellCommand& { return h.settings.open_material_presets_ui; }, "right"},
  };
  return rows;
}

const ToolbarRow& toolbar_row(tk::RoundedButton ClientWidgets::*widget) {
  for (const ToolbarRow& r : toolbar_rows())
    if (r.widget == widget) return r;
  throw std::logic_error("toolbar row missing");
}

}  // namespace

void MainWindow::build_toolbar_items() {
  const std::string top = w_.frame_top.path();
  // Each item is made at the place, size and font the layout gives the window's first width: the first
  // <Configure> then finds nothing to change instead of redrawing every button in another font after the map.
  const std::vector<ToolbarLayoutEntry>& entries = top_toolbar_entries();
  const ToolbarLayout first_layout =
      compute_toolbar_layout(std::atoi(MAIN_WINDOW_GEOMETRY) - 2 * TOOLBAR_PADX, entries);
  auto placement_of = [&](const char* name) -> const ToolbarItemPlacement& {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].name == name) return first_layout.items[i];
    throw std::logic_error("toolbar entry missing");
  };
  auto entry_of = [&](const char* name) -> const ToolbarLayoutEntry& {
    for (const ToolbarLayoutEntry& e : entries)
      if (e.name == name) return e;
    throw std::logic_error("toolbar entry missing");
  };
  auto place = [&](const tk::Widget& w, const ToolbarItemPlacement& p) {
    w.place({{"-in", top}, {"-x", p.x}, {"-y", p.y}, {"-width", p.width}, {"-height", p.height}});
  };
  auto make_button = [&](const ToolbarRow& row) {
    const ToolbarItemPlacement& p = placement_of(row.name);
    tk::ButtonOptions o;
    o.text = row.caption;
    o.width = p.width;
    o.height = p.height;
    o.fg_color = row.style->fill;
    o.hover_color = row.style->hover;
    o.text_color = row.style->text;
    o.border_width = row.style->border_width;
    o.border_color = row.style->border;
    o.font = font(entry_of(row.name).font_family, p.font_size);
    ShellCommand& hook = row.hook(hooks_);
    o.command = [this, &hook] { call_hook(hook, *this); };
    tk::RoundedButton b(app_, top, o);
    place(b, p);
    w_.*row.widget = b;
  };
  bool label_made = false;
  for (const ToolbarRow& row : toolbar_rows()) {
    if (!label_made && std::string_view(row.side) == "right") {
      tk::LabelOptions lo;
      lo.text = "0 FILES";
      lo.font = font(entry_of("lbl_file_count").font_family, placement_of("lbl_file_count").font_size);
      lo.text_color = COLOR_TEXT_DIM;
      w_.lbl_file_count = tk::ThemedLabel(app_, top, lo);
      place(w_.lbl_file_count, placement_of("lbl_file_count"));
      label_made = true;
    }
    make_button(row);
  }
  w_.frame_top.pack_propagate(false);
  w_.frame_top.configure("height", first_layout.toolbar_height);

  install_key_button_hooks(app_, w_.btn_key, w_.btn_conv_all);
  install_output_button_hook(app_, w_.btn_output_path);

  // The layout list in the order top_toolbar_entries() gives, matched by name.
  for (const ToolbarLayoutEntry& entry : entries) {
    if (entry.name == "lbl_file_count") {
      tk::ThemedLabel lbl = w_.lbl_file_count;
      top_toolbar_items_.push_back({lbl, entry, [lbl](const tk::Font& f) { lbl.set_font(f); }});
      continue;
    }
    for (const ToolbarRow& row : toolbar_rows()) {
      if (entry.name != row.name) continue;
      tk::RoundedButton b = w_.*row.widget;
      top_toolbar_items_.push_back({b, entry, [b](const tk::Font& f) { b.set_font(f); }});
    }
  }

  ToolbarDebounce::Timers timers{[this](int ms, std::function<void()> fn) { return app_.after(ms, std::move(fn)); },
                                 [this](const std::string& id) { app_.after_cancel(id); }};
  // The placements last applied: a layout that comes out the same touches no widget.
  debounce_ = std::make_unique<ToolbarDebounce>(
      timers,
      [this, placed = first_layout.items, placed_height = first_layout.toolbar_height]() mutable -> std::optional<int> {
        int frame_width = 0;
        try {
          frame_width = w_.frame_top.winfo_width();
        } catch (...) {
          frame_width = 0;
        }
        if (frame_width <= 1) {
          app_.after(TOOLBAR_RETRY_MS, [this] { _layout_responsive_top_toolbar(); });
          return std::nullopt;
        }
        std::vector<ToolbarLayoutEntry> es;
        for (const auto& it : top_toolbar_items_) es.push_back(it.entry);
        const ToolbarLayout layout = compute_toolbar_layout(frame_width, es);
        placed.resize(layout.items.size());
        for (size_t i = 0; i < top_toolbar_items_.size(); ++i) {
          const auto& it = top_toolbar_items_[i];
          const auto& p = layout.items[i];
          ToolbarItemPlacement& was = placed[i];
          if (was.x == p.x && was.y == p.y && was.width == p.width && was.height == p.height &&
              was.font_size == p.font_size)
            continue;
          it.widget.configure_all({{"width", std::to_string(p.width)},
                                   {"height", std::to_string(p.height)},
                                   {"font", tk::font_arg(app_, font(it.entry.font_family, p.font_size)).str()}});
          it.widget.place(
              {{"-in", w_.frame_top.path()}, {"-x", p.x}, {"-y", p.y}, {"-width", p.width}, {"-height", p.height}});
          was = p;
        }
        if (layout.toolbar_height != placed_height) {
          w_.frame_top.configure("height", layout.toolbar_height);
          placed_height = layout.toolbar_height;
        }
        return frame_width;
      });

  app_.bind(
      w_.frame_top.path(), "<Configure>",
      [this](const tk::Event& e) {
        if (e.widget != w_.frame_top.path()) return tk::Flow::Continue;
        // The first width is laid out at once, before the first paint; later ones once they settle.
        if (!_top_toolbar_last_width() && e.width > 1)
          _layout_responsive_top_toolbar();
        else
          _schedule_responsive_top_toolbar(e.width);
        return tk::Flow::Continue;
      },
      true);
  app_.after(0, [this] { _layout_responsive_top_toolbar(); });
}

void MainWindow::_layout_responsive_top_toolbar() {
  if (debounce_) debounce_->run_layout();
}

void MainWindow::_schedule_responsive_top_toolbar(std::optional<int> event_width) {
  if (!debounce_) return;
  int width = 0;
  if (event_width) {
    width = *event_width;
  } else {
    try {
      width = w_.frame_top.winfo_width();
    } catch (...) {
      width = 0;
    }
  }
  debounce_->on_configure(width);
}

// ---------------------------------------------------------------------------------------------------------
// The three columns

void MainWindow::build_queue_column() {
  tk::FrameOptions mf;
  mf.fg_color = "transparent";
  w_.main_frame = tk::RoundedFrame(app_, ".", mf);
  w_.main_frame.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", "0 15"}});

  tk::FrameOptions lf;
  lf.width = 285;
  lf.corner_radius = 10;
  lf.fg_color = COLOR_CARD;
  lf.border_width = 1;
  lf.border_color = BORDER_COLOR;
  w_.frame_left = tk::RoundedFrame(app_, w_.main_frame.path(), lf);
  w_.frame_left.pack({{"-side", "left"}, {"-fill", "y"}, {"-padx", "0 10"}});
  w_.frame_left.pack_propagate(false);

  tk::LabelOptions title;
  title.text = "INPUT QUEUE (MULTI-SELECT)";
  title.font = font("Roboto Medium", 12);
  title.text_color = COLOR_TEXT_DIM;
  tk::ThemedLabel(app_, w_.frame_left.path(), title).pack({{"-anchor", "w"}, {"-padx", 15}, {"-pady", "15 5"}});

  tk::FrameOptions lc;
  lc.fg_color = "transparent";
  w_.list_container = tk::RoundedFrame(app_, w_.frame_left.path(), lc);
  w_.list_container.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 10}, {"-pady", 10}});

  w_.list_files = hooks_.queue.make_queue_list(*this, w_.list_container.path());
  tk::Widget list(app_, w_.list_files);
  list.pack({{"-fill", "both"}, {"-expand", 1}});

  auto& b = hooks_.brush;
  auto& q = hooks_.queue;
  auto bind = [this](const std::string& seq, ShellHandler* h, bool add, tk::Flow fallback) {
    app_.bind(
        w_.list_files, seq, [this, h, fallback](const tk::Event& e) { return call_handler(*h, fallback, *this, e); },
        add);
  };
  bind("<<TreeviewSelect>>", &q.on_file_select, false, tk::Flow::Continue);
  bind("<Button-1>", &q._focus_queue_for_keyboard, true, tk::Flow::Continue);
  bind("<KeyPress>", &q._track_queue_keyboard_selection, true, tk::Flow::Continue);
  for (const char* s : {"<Control-a>", "<Control-A>"}) bind(s, &q.select_all_queue, false, tk::Flow::Break);
  for (const char* s : {"<Control-c>", "<Control-C>"}) bind(s, &q.copy_file, false, tk::Flow::Break);
  for (const char* s : {"<Control-v>", "<Control-V>"}) bind(s, &q.paste_action, false, tk::Flow::Break);
  for (const char* s : {"<Control-z>", "<Control-Z>"}) bind(s, &b._queue_undo_shortcut, false, tk::Flow::Break);
  for (const char* s : {"<Control-y>", "<Control-Y>", "<Control-Shift-z>", "<Control-Shift-Z>"})
    bind(s, &b._queue_redo_shortcut, false, tk::Flow::Break);
  bind("<Delete>", &q.remove_selected_file, false, tk::Flow::Break);
  try {
    tk::register_file_drop(app_, w_.list_files, [this](const std::vector<std::string>& files) {
      call_hook(hooks_.queue.handle_drop, *this, files);
      return std::string("copy");
    });
  } catch (const tk::TkError& e) {
    std::cerr << "File drop unavailable: " << e.what() << std::endl;
  }

  const tk::OptionList menu_opts = {
      {"-tearoff", 0}, {"-bg", COLOR_CARD}, {"-fg", COLOR_TEXT_SELECTED}, {"-activebackground", COLOR_ACCENT}};
  w_.context_menu = tk::Menu::create(app_, ".", menu_opts);
  w_.context_menu.add_command("Remove Image", [this] {
    tk::Event none;
    call_handler(hooks_.queue.remove_selected_file, tk::Flow::Break, *this, none);
  });
  w_.context_menu.add_command("Remove Preset", [this] { call_hook(hooks_.queue.remove_preset_from_selected, *this); });
  w_.brush_menu = tk::Menu::create(app_, ".", menu_opts);
  for (int size : {5, 10, 20, 50})
    w_.brush_menu.add_command("Brush Size: " + std::to_string(size),
                              [this, size] { call_hook(hooks_.brush.set_brush_size, *this, size); });
  bind("<Button-3>", &q.show_context_menu, false, tk::Flow::Continue);
}

void MainWindow::build_source_column() {
  PreviewCard mid = build_preview_card(app_, w_.main_frame.path(), "SOURCE VISUALIZER", "0 10");
  w_.frame_mid = mid.card;
  w_.header_mid = mid.header;
  title_mid_ = mid.title;

  w_.reset_source_on_change_var = tk::Variable(app_, 1, "reset_source_on_change_var");
  w_.reset_vector_on_change_var = tk::Variable(app_, 1, "reset_vector_on_change_var");

  tk::ButtonOptions fit;
  fit.text = "FIT BOTH";
  fit.width = 72;
  fit.height = 24;
  fit.font = font("Roboto Medium", 9);
  fit.fg_color = COLOR_NEUTRAL;
  fit.hover_color = COLOR_NEUTRAL_HOVER_LIGHT;
  fit.command = [this] { call_hook(hooks_.previews.fit_both_previews, *this); };
  w_.btn_fit_both = tk::RoundedButton(app_, w_.header_mid.path(), fit);
  w_.btn_fit_both.pack({{"-side", "right"}, {"-padx", "4 5"}});

  w_.chk_reset_source = reset_on_change_box(app_, w_.header_mid.path(), w_.reset_source_on_change_var.name());
  w_.chk_reset_source.pack({{"-side", "right"}, {"-padx", 4}});

  tk::SegmentedButtonOptions sb;
  sb.values = {" \u270B PAN ", " \U0001F58C\uFE0F BLACK ", " \U0001F58C\uFE0F WHITE "};
  sb.height = 24;
  sb.font = font("Roboto", 10);
  sb.selected_color = COLOR_ACCENT;
  sb.selected_hover_color = COLOR_ACCENT_HOVER;
  sb.command = [this](const std::string& v) { call_hook(hooks_.brush.toggle_paint_mode, *this, v); };
  w_.btn_mode = tk::SegmentedButton(app_, w_.header_mid.path(), sb);
  w_.btn_mode.set(sb.values[0]);
  w_.btn_mode.pack({{"-side", "right"}, {"-padx", 5}});

  tk::FrameOptions pc;
  pc.width = 380;
  pc.height = 300;
  pc.fg_color = COLOR_PREVIEW_VECTOR;
  pc.corner_radius = 5;
  w_.preview_container_mid = tk::RoundedFrame(app_, w_.frame_mid.path(), pc);
  w_.preview_container_mid.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 10}});
  w_.preview_container_mid.pack_propagate(false);

  w_.canvas_source = tk::Canvas::create(app_, w_.preview_container_mid.path(),
                                        {{"-bg", COLOR_PREVIEW_SOURCE}, {"-highlightthickness", 0}, {"-bd", 0}});
  w_.canvas_source.pack({{"-fill", "both"}, {"-expand", 1}});

  tk::FrameOptions cc;
  cc.fg_color = "transparent";
  w_.controls_container = tk::RoundedFrame(app_, w_.frame_mid.path(), cc);
  w_.controls_container.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", 15}});
  tk::LabelOptions st;
  st.text = "DOWNSCALE & SMOOTHING";
  st.font = font("Roboto", 11);
  tk::ThemedLabel(app_, w_.controls_container.path(), st).pack({{"-anchor", "w"}});

  tk::SliderOptions so;
  so.from = common::MIN_REDUCTION;
  so.to = common::MAX_REDUCTION;
  so.number_of_steps = 0;
  so.button_color = COLOR_ACCENT;
  so.progress_color = COLOR_ACCENT;
  so.command = [this](double v) { call_hook(hooks_.previews.on_slider_drag, *this, v); };
  w_.scale_reduction = tk::Slider(app_, w_.controls_container.path(), so);
  w_.scale_reduction.pack({{"-fill", "x"}, {"-pady", 10}});
  w_.scale_reduction.set(0);

  tk::LabelOptions hint;
  hint.text = SLIDER_HINT_TEXT;
  hint.font = font("Roboto", 10);
  hint.text_color = COLOR_TEXT_DIM;
  w_.lbl_slider_info = tk::ThemedLabel(app_, w_.controls_container.path(), hint);
  w_.lbl_slider_info.pack({{"-anchor", "w"}});

  tk::LabelOptions status;
  status.text = "Ready";
  status.text_color = COLOR_TEXT_DIM;
  status.font = font("Consolas", 10);
  status.anchor = "e";
  // In the main window's bottom margin, below the columns: placed over a column's header it covered the
  // Vector Matrix's "Reset on image change" at every width.
  w_.lbl_status = tk::ThemedLabel(app_, ".", status);
  w_.lbl_status.place({{"-relx", 0.98}, {"-rely", 1.0}, {"-anchor", "se"}});

  auto& b = hooks_.brush;
  auto bind = [this](const std::string& seq, ShellHandler* h, tk::Flow fallback) {
    w_.canvas_source.bind(seq,
                          [this, h, fallback](const tk::Event& e) { return call_handler(*h, fallback, *this, e); });
  };
  bind("<ButtonPress-1>", &b.source_mouse_down, tk::Flow::Continue);
  bind("<B1-Motion>", &b.source_mouse_drag, tk::Flow::Continue);
  bind("<ButtonRelease-1>", &b.source_mouse_up, tk::Flow::Continue);
  bind("<Motion>", &b.source_mouse_motion, tk::Flow::Continue);
  bind("<Enter>", &b.source_mouse_enter, tk::Flow::Continue);
  bind("<Leave>", &b.source_mouse_leave, tk::Flow::Continue);
  bind("<Button-3>", &b.show_brush_menu, tk::Flow::Continue);
  for (const char* s : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
    bind(s, &hooks_.previews.do_zoom_source, tk::Flow::Break);
  for (const char* s : {"<Control-z>", "<Control-Z>"}) bind(s, &b._source_undo_shortcut, tk::Flow::Break);
  for (const char* s : {"<Control-y>", "<Control-Y>", "<Control-Shift-z>", "<Control-Shift-Z>"})
    bind(s, &b._source_redo_shortcut, tk::Flow::Break);
  // The slider's release brings the traced preview up to date.
  w_.scale_reduction.bind("<ButtonRelease-1>", [this](const tk::Event& e) {
    return call_handler(hooks_.previews.on_slider_release, tk::Flow::Continue, *this, e);
  });
}

void MainWindow::build_vector_column() {
  PreviewCard right = build_preview_card(app_, w_.main_frame.path(), "VECTOR MATRIX (DXF)", nullptr);
  w_.frame_right = right.card;
  w_.header_right = right.header;
  title_right_ = right.title;
  w_.chk_reset_vector = reset_on_change_box(app_, w_.header_right.path(), w_.reset_vector_on_change_var.name());
  w_.chk_reset_vector.pack({{"-side", "right"}, {"-padx", "4 5"}});

  w_.canvas_vector = tk::Canvas::create(app_, w_.frame_right.path(),
                                        {{"-bg", COLOR_PREVIEW_VECTOR}, {"-highlightthickness", 0}, {"-bd", 0}});
  w_.canvas_vector.pack({{"-side", "top"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 10}});

  tk::FrameOptions fp;
  fp.fg_color = COLOR_BG;
  fp.corner_radius = 8;
  fp.border_width = 1;
  fp.border_color = BORDER_COLOR;
  w_.frame_pricing = tk::RoundedFrame(app_, w_.frame_right.path(), fp);
  w_.frame_pricing.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-padx", 15}, {"-pady", 10}});
  tk::LabelOptions hint;
  hint.text = VECTOR_HINT_TEXT;
  hint.font = font("Consolas", 9);
  hint.text_color = COLOR_TEXT_FAINT;
  w_.lbl_vector_hint = tk::ThemedLabel(app_, w_.frame_right.path(), hint);
  w_.lbl_vector_hint.pack({{"-side", "bottom"}, {"-pady", "0 5"}});

  const std::string pr = w_.frame_pricing.path();
  tk::LabelOptions ct;
  ct.text = "\u26A1 INSTANT QUOTE ENGINE";
  ct.font = font("Roboto Medium", 11);
  ct.text_color = COLOR_ACCENT;
  w_.lbl_calc_title = tk::ThemedLabel(app_, pr, ct);
  w_.lbl_calc_title.grid({{"-row", 0}, {"-column", 0}, {"-columnspan", 13}, {"-pady", "5 0"}});

  auto label = [&](const std::string& text, int col, const std::string& padx, const std::string& family,
                   const std::string& color) {
    tk::LabelOptions o;
    o.text = text;
    o.font = font(family, 11);
    o.text_color = color;
    tk::ThemedLabel l(app_, pr, o);
    quote_cells_.push_back({l, col, padx});
    l.grid({{"-row", 1}, {"-column", col}, {"-padx", padx}, {"-pady", 5}, {"-sticky", "e"}});
  };
  auto entry = [&](const std::string& text, int width, int col, const std::string& padx,
                   const std::string& family = "Roboto", const std::string& text_color = "") {
    tk::EntryOptions o;
    o.width = width;
    o.height = 24;
    o.font = font(family, 11);
    o.fg_color = COLOR_CARD;
    o.border_color = BORDER_COLOR;
    o.text_color = text_color;
    tk::ThemedEntry e(app_, pr, o);
    if (!text.empty()) e.set(text);
    quote_cells_.push_back({e, col, padx});
    e.grid({{"-row", 1}, {"-column", col}, {"-padx", padx}, {"-pady", 5}, {"-sticky", "w"}});
    return e;
  };
  label("W(mm):", 0, "10 2", "Roboto", COLOR_TEXT_DIM);
  w_.entry_width = entry("200", 55, 1, "0 0");
  tk::ButtonOptions lock;
  lock.text = "\U0001F517";
  lock.width = 28;
  lock.height = 24;
  lock.fg_color = COLOR_LOCK_CLOSED;
  lock.hover_color = COLOR_LOCK_HOVER;
  w_.btn_aspect_lock = tk::RoundedButton(app_, pr, lock);
  quote_cells_.push_back({w_.btn_aspect_lock, 2, "4 4"});
  w_.btn_aspect_lock.grid({{"-row", 1}, {"-column", 2}, {"-padx", "4 4"}, {"-pady", 5}});
  label("H(mm):", 3, "2 2", "Roboto", COLOR_TEXT_DIM);
  w_.entry_height = entry("", 55, 4, "0 5");
  label("Speed:", 5, "2 2", "Roboto", COLOR_TEXT_DIM);
  w_.entry_speed = entry("6", 45, 6, "0 0");
  label("Buffer(%):", 7, "5 2", "Roboto", COLOR_TEXT_DIM);
  w_.entry_buffer = entry("15", 45, 8, "0 0");
  label("Rate(\u20B9):", 9, "5 2", "Roboto", COLOR_TEXT_DIM);
  w_.entry_rate = entry("5", 45, 10, "0 0");
  label("Qty:", 11, "5 2", "Roboto Medium", COLOR_QUANTITY);
  w_.entry_qty = entry("1", 45, 12, "0 10", "Roboto Medium", COLOR_QUANTITY);

  tk::LabelOptions pi;
  pi.text = PRESET_LINE_START;
  pi.font = font("Consolas", 10, true);
  pi.text_color = COLOR_PRESET_INFO;
  pi.wraplength = PRESET_LINE_WRAP;
  pi.justify = "left";
  pi.anchor = "w";
  w_.lbl_material_preset_info = tk::ThemedLabel(app_, pr, pi);
  w_.lbl_material_preset_info.grid(
      {{"-row", 2}, {"-column", 0}, {"-columnspan", 14}, {"-padx", 10}, {"-pady", "0 2"}, {"-sticky", "w"}});

  tk::FrameOptions qr;
  qr.fg_color = "transparent";
  w_.frame_quote_results = tk::RoundedFrame(app_, pr, qr);
  w_.frame_quote_results.grid(
      {{"-row", 3}, {"-column", 0}, {"-columnspan", 14}, {"-padx", 10}, {"-pady", "0 10"}, {"-sticky", "ew"}});
  // The lines under the fields span an empty last column that takes what they need beyond the fields, so a
  // longer line never widens the fields' columns.
  app_.call({"grid", "columnconfigure", pr, 13, "-weight", 1});
  tk::LabelOptions qo;
  qo.text = QUOTE_LINE_START;
  qo.font = font("Consolas", 14, true);
  qo.text_color = COLOR_SUCCESS;
  qo.anchor = "w";
  w_.lbl_quote_result = tk::ThemedLabel(app_, w_.frame_quote_results.path(), qo);
  w_.lbl_quote_result.pack({{"-side", "left"}, {"-anchor", "w"}});
  tk::LabelOptions qq;
  qq.text = "ENTIRE QUEUE PRICE: \u20B90";
  qq.font = font("Consolas", 14, true);
  qq.text_color = COLOR_QUEUE_QUOTE;
  qq.anchor = "e";
  w_.lbl_queue_quote = tk::ThemedLabel(app_, w_.frame_quote_results.path(), qq);
  w_.lbl_queue_quote.pack({{"-side", "right"}, {"-anchor", "e"}, {"-padx", "15 0"}});

  // Both canvases redraw once, 60 ms after the last size change.
  state_._preview_resize_job.reset();
  auto redraw = [this](const tk::Event&) {
    if (state_._preview_resize_job) {
      try {
        app_.after_cancel(*state_._preview_resize_job);
      } catch (...) {}
    }
    state_._preview_resize_job = app_.after(60, [this] {
      state_._preview_resize_job.reset();
      call_hook(hooks_.previews.refresh_source_canvas, *this);
      call_hook(hooks_.previews.refresh_vector_canvas, *this);
    });
    return tk::Flow::Continue;
  };
  w_.canvas_source.bind("<Configure>", redraw, true);
  w_.canvas_vector.bind("<Configure>", redraw, true);

  auto& p = hooks_.previews;
  auto vbind = [this](const std::string& seq, ShellHandler* h) {
    w_.canvas_vector.bind(seq,
                          [this, h](const tk::Event& e) { return call_handler(*h, tk::Flow::Continue, *this, e); });
  };
  vbind("<ButtonPress-1>", &p.start_pan);
  vbind("<B1-Motion>", &p.do_pan);
  for (const char* s : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) vbind(s, &p.do_zoom);

  state_.is_updating_dims = false;
  install_quote_panel(app_, {w_.entry_width, w_.entry_height, w_.entry_qty, w_.entry_speed, w_.entry_buffer,
                             w_.entry_rate, w_.btn_aspect_lock});
  install_info_labels(app_, w_.lbl_material_preset_info, w_.lbl_queue_quote, [this] { fit_preview_columns(); });

  w_.main_frame.bind(
      "<Configure>",
      [this](const tk::Event& e) {
        if (e.widget == w_.main_frame.path()) fit_preview_columns();
        return tk::Flow::Continue;
      },
      true);
}

namespace {

// Gaps written as Tk's -padx ("10 2", or "5" for both sides), added up.
int gaps_of(const std::string& padx) {
  std::istringstream in(padx);
  int left = 0, right = 0;
  in >> left;
  if (!(in >> right)) right = left;
  return left + right;
}

int need_of(const tk::Widget& w, const std::string& padx) { return w.winfo_reqwidth() + gaps_of(padx); }

// Where the quote panel's second half goes when the row wraps: under the first half's labels and entries.
int wrapped_column(int column) {
  static const std::map<int, int> to = {{7, 0}, {8, 1}, {9, 3}, {10, 4}, {11, 5}, {12, 6}};
  auto it = to.find(column);
  return it == to.end() ? column : it->second;
}

}  // namespace

void MainWindow::fit_preview_columns() {
  if (fit_pending_) return;
  fit_pending_ = true;
  app_.after_idle([this] { _fit_preview_columns(); });
}

void MainWindow::_fit_preview_columns() {
  fit_pending_ = false;
  if (!w_.main_frame.exists()) return;
  const int width = w_.main_frame.winfo_width();
  if (width <= 1) return;
  // The gaps below are those the columns are packed with: 10 px right of the queue and of the source column,
  // 5 px each side of a header, 15 px each side of the quote panel and 10 px inside it.
  const int available = width - w_.frame_left.winfo_reqwidth() - 10 - 10;

  const int first_line = need_of(title_mid_, "5") + need_of(w_.chk_reset_source, "4") + need_of(w_.btn_fit_both, "4 5");
  const int paint_modes = need_of(w_.btn_mode, "5");
  const int below_mid = w_.controls_container.winfo_reqwidth() + 30;
  ColumnNeed mid{std::max(10 + first_line + paint_modes, below_mid),
                 std::max(10 + std::max(first_line, paint_modes), below_mid)};

  const int header_right = 10 + need_of(title_right_, "5") + need_of(w_.chk_reset_vector, "4 5");
  std::vector<GridCell> first, second, all;
  for (const QuoteCell& c : quote_cells_) {
    const int need = need_of(c.widget, c.padx);
    all.push_back({c.column, need});
    (c.column >= 7 ? second : first).push_back({wrapped_column(c.column), need});
  }
  // Only what every row shows sets the widths: the row's own texts (the hint line, the quote and the queue's
  // price, the preset line) wrap at the width their column gets, so choosing a row never moves a column.
  const int fixed_rows = std::max(header_right, 30 + w_.lbl_calc_title.winfo_reqwidth());
  ColumnNeed right{std::max(fixed_rows, 30 + grid_rows_width({all})),
                   std::max(fixed_rows, 30 + grid_rows_width({first, second}))};

  const ColumnFit fit = movra::client::fit_preview_columns(available, mid, right);
  _wrap_source_header(fit.mid_wrapped);
  if (w_.frame_mid.winfo_reqwidth() != fit.mid_width) w_.frame_mid.configure("width", fit.mid_width);
  if (w_.frame_right.winfo_reqwidth() != fit.right_width) w_.frame_right.configure("width", fit.right_width);
  const int inner = std::max(1, fit.right_width - 30 - 20);
  auto natural = [this](const tk::ThemedLabel& label) {
    return std::stoi(app_.call({"font", "measure", label.cget("font"), label.cget("text")}));
  };
  // A row's quote line is at its longest when it says why the row has no price. The panel is laid out for that
  // line whichever row is shown, so the fields above it keep their place.
  const std::string longest_line = unpriced_quote_line(NO_VECTOR_PREVIEW_REASON);
  const int quote_width =
      std::max(natural(w_.lbl_quote_result),
               std::stoi(app_.call({"font", "measure", w_.lbl_quote_result.cget("font"), longest_line})));
  // The quote and the queue's price share a line while both fit on it whole.
  const bool results_stacked = fit.right_wrapped || quote_width + 15 + natural(w_.lbl_queue_quote) > inner;
  _wrap_quote_panel(fit.right_wrapped, results_stacked);
  auto wrap_at = [](const tk::ThemedLabel& label, int width) {
    const std::string text = std::to_string(std::max(1, width));
    if (label.cget("wraplength") != text) label.configure("wraplength", text);
  };
  wrap_at(w_.lbl_material_preset_info, std::min(inner, PRESET_LINE_WRAP));
  wrap_at(w_.lbl_quote_result, inner);
  wrap_at(w_.lbl_queue_quote, inner);
  wrap_at(w_.lbl_vector_hint, fit.right_width - 20);
  _reserve_quote_lines(longest_line, inner, results_stacked);
}

void MainWindow::_reserve_quote_lines(const std::string& longest_line, int wrap, bool stacked) {
  // The gauge is never managed: it only tells the height the longest line takes at this wrap length.
  if (quote_line_gauge_.empty()) {
    quote_line_gauge_ = w_.frame_quote_results.path() + ".gauge";
    app_.call({"ttk::label", quote_line_gauge_});
  }
  app_.call({quote_line_gauge_, "configure", "-font", w_.lbl_quote_result.cget("font"), "-text", longest_line,
             "-wraplength", std::max(1, wrap)});
  const int tallest = std::stoi(app_.call({"winfo", "reqheight", quote_line_gauge_}));
  const int price = w_.lbl_queue_quote.winfo_reqheight();
  // The row of the pricing grid that holds the lines, with their 10 px below.
  const int minsize = (stacked ? tallest + price : std::max(tallest, price)) + 10;
  const std::string pricing = w_.frame_pricing.path();
  const bool wrapped = _quote_panel_wrapped();
  app_.call({"grid", "rowconfigure", pricing, wrapped ? 3 : 4, "-minsize", 0});
  app_.call({"grid", "rowconfigure", pricing, wrapped ? 4 : 3, "-minsize", minsize});
}

void MainWindow::_wrap_source_header(bool wrapped) {
  if (source_header_wrapped_ == wrapped) return;
  source_header_wrapped_ = wrapped;
  // Wrapped, the paint-mode switch goes first in the packing order to take the bottom line alone, under the
  // check box and FIT BOTH; on one line it is packed last again, left of the check box.
  if (wrapped)
    w_.btn_mode.pack({{"-side", "bottom"}, {"-anchor", "e"}, {"-padx", 5}, {"-before", title_mid_.path()}});
  else
    w_.btn_mode.pack({{"-side", "right"}, {"-anchor", "center"}, {"-padx", 5}, {"-after", w_.chk_reset_source.path()}});
}

void MainWindow::_wrap_quote_panel(bool wrapped, bool results_stacked) {
  if (quote_panel_wrapped_ != wrapped) {
    quote_panel_wrapped_ = wrapped;
    for (const QuoteCell& c : quote_cells_) {
      if (c.column < 7) continue;
      c.widget.grid({{"-row", wrapped ? 2 : 1}, {"-column", wrapped ? wrapped_column(c.column) : c.column}});
    }
    w_.lbl_material_preset_info.grid({{"-row", wrapped ? 3 : 2}});
    w_.frame_quote_results.grid({{"-row", wrapped ? 4 : 3}});
  }
  if (quote_results_stacked_ == results_stacked) return;
  quote_results_stacked_ = results_stacked;
  if (results_stacked) {
    w_.lbl_quote_result.pack({{"-side", "top"}, {"-anchor", "w"}});
    w_.lbl_queue_quote.pack({{"-side", "top"}, {"-anchor", "e"}, {"-padx", 0}});
  } else {
    w_.lbl_quote_result.pack({{"-side", "left"}, {"-anchor", "w"}});
    w_.lbl_queue_quote.pack({{"-side", "right"}, {"-anchor", "e"}, {"-padx", "15 0"}});
  }
}

void MainWindow::set_status(const std::string& text, const std::string& color) {
  if (!w_.lbl_status.valid()) return;
  w_.lbl_status.configure("text", text);
  w_.lbl_status.configure("text_color", color);
}

// ---------------------------------------------------------------------------------------------------------
// Login at start and close

void MainWindow::check_key_on_start() {
  if (!!has_user_api_key()) {
    call_hook(hooks_.settings.check_subscription, *this);
  } else {
    call_hook(hooks_.settings.set_license_key, *this);
  }
  if (!app_.alive()) return;
  call_hook(hooks_.settings.get_output_folder, *this);
  call_hook(hooks_.settings.refresh_output_folder_button, *this);
}

void MainWindow::on_closing() {
  remove_tree_quietly(state_.SCREENSHOT_DIR);
  app_.destroy_main_window();
}

// ---------------------------------------------------------------------------------------------------------
// Busy state

void MainWindow::toggle_ui_state(bool is_processing) {
  if (is_processing) {
    const std::initializer_list<tk::ThemedWidget*> busy = {&w_.btn_add,      &w_.btn_fold, &w_.btn_conv_sel,
                                                           &w_.btn_conv_all, &w_.btn_zip,  &w_.scale_reduction};
    // Calls do not nest: only the first one sees the controls as the user had them.
    if (!disabled_before_busy_) {
      disabled_before_busy_.emplace();
      for (tk::ThemedWidget* wdg : busy)
        if (!wdg->enabled()) disabled_before_busy_->push_back(wdg);
    }
    for (tk::ThemedWidget* wdg : busy) wdg->configure("state", "disabled");
    return;
  }
  for (tk::ThemedWidget* wdg : std::initializer_list<tk::ThemedWidget*>{&w_.btn_add, &w_.btn_fold, &w_.btn_conv_sel})
    wdg->configure("state", "normal");
  apply_ui_locks();
  if (disabled_before_busy_) {
    for (tk::ThemedWidget* wdg : *disabled_before_busy_) wdg->configure("state", "disabled");
    disabled_before_busy_.reset();
  }
}

void MainWindow::apply_ui_locks() {
  w_.scale_reduction.configure("state", "normal");
  w_.scale_reduction.configure("button_color", COLOR_ACCENT);
  w_.lbl_slider_info.configure("text", SLIDER_HINT_TEXT);
  // Every button the busy state or a hand-off may have changed gets its caption and fill back from its row.
  for (auto widget :
       {&ClientWidgets::btn_ps, &ClientWidgets::btn_rd, &ClientWidgets::btn_lb, &ClientWidgets::btn_true_shape,
        &ClientWidgets::btn_job_inbox, &ClientWidgets::btn_nesting_settings, &ClientWidgets::btn_array,
        &ClientWidgets::btn_conv_sel, &ClientWidgets::btn_conv_all, &ClientWidgets::btn_zip}) {
    const ToolbarRow& row = toolbar_row(widget);
    tk::RoundedButton& btn = w_.*widget;
    btn.configure("state", "normal");
    btn.configure("text", row.caption);
    btn.configure("fg_color", row.style->fill);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Self-update

void MainWindow::check_for_updates() {
  const std::string current = state_.CURRENT_VERSION;
  std::thread([this, server = state_.SERVER_URL, current] {
    try {
      const std::optional<UpdateOffer> offer = fetch_update_offer(server, current);
      if (!offer || offer->kind == UpdateOffer::Kind::none) return;
      app_.post([this, offer = *offer] {
        if (offer.kind == UpdateOffer::Kind::critical) {
          tk::show_warning(app_, offer.box_title, offer.box_text);
          perform_update(offer.download_url, offer.sha256);
        } else if (tk::ask_yes_no(app_, offer.box_title, offer.box_text)) {
          perform_update(offer.download_url, offer.sha256);
        }
      });
    } catch (const std::exception& e) {
      std::cout << "Update Check Failed: " << e.what() << std::endl;
    }
  }).detach();
}

void MainWindow::update_failed(const std::string& what) {
  tk::show_error(app_, "Update Failed", "Error: " + what);
  const UpdatePaths paths = update_paths_for(env_.executable);
  std::error_code ec;
  fs::remove(paths.zip_name, ec);
  if (w_.btn_add.valid() && w_.btn_add.exists()) {
    w_.btn_add.configure("text", "+ ADD FILES");
    w_.btn_add.configure("state", "normal");
  }
  update_running_.store(false);
}

void MainWindow::perform_update(std::optional<std::string> download_url, std::optional<std::string> sha256) {
  if (update_running_.exchange(true)) return;
  const UpdatePaths paths = update_paths_for(env_.executable);
  if (w_.btn_add.valid()) {
    w_.btn_add.configure("text", "Downloading...");
    w_.btn_add.configure("state", "disabled");
    app_.call({"update", "idletasks"});
  }
  if (!download_url || download_url->empty()) {
    update_failed("The update reply names no download_url.");
    return;
  }
  if (!sha256 || sha256->empty()) {
    update_failed("Update package integrity check failed: the service sent no SHA-256.");
    return;
  }
  // Download, check and unpack off the Tk thread; the window stays responsive and shows the progress.
  std::thread([this, url = *download_url, sha = *sha256, paths] {
    try {
      auto last_percent = std::make_shared<long long>(-2);
      download_and_unpack_update(
          url, sha, paths, [this, last_percent](std::uint64_t done, std::optional<std::uint64_t> total) {
            const long long step =
                total && *total > 0 ? static_cast<long long>(done * 100 / *total) : static_cast<long long>(done >> 20);
            if (step == *last_percent) return;
            *last_percent = step;
            const std::string text = total && *total > 0 ? "Downloading update... " + std::to_string(step) + "%"
                                                         : "Downloading update... " + std::to_string(step) + " MB";
            app_.post([this, text] { set_status(text, COLOR_STATUS_WAIT); });
          });
      const fs::path script = write_updater_script();
      app_.post([this, paths, script] {
        try {
          start_updater({env_.client_pid, paths, script, env_.update_notifier});
        } catch (const std::exception& e) {
          std::error_code ec;
          fs::remove(script, ec);
          update_failed(e.what());
          return;
        }
        app_.destroy_main_window();
        env_.exit_process(0);
      });
    } catch (const std::exception& e) {
      const std::string what = e.what();
      app_.post([this, what] { update_failed(what); });
    }
  }).detach();
}

// ---------------------------------------------------------------------------------------------------------
// Cloud-sync inbox

void MainWindow::cloud_sync_listener() {
  fs::path sync_temp_dir;
  std::mt19937 rng;
  std::unique_ptr<net::HttpSession> session;
  try {
    sync_temp_dir = platform::working_folder("temp_cloud_sync");
    std::random_device rd;
    rng.seed(rd());
    session = std::make_unique<net::HttpSession>();
  } catch (const std::exception& e) {
    // An exception leaving this thread would end the whole client; say why the inbox stays off.
    std::cout << "Cloud Sync Unavailable: " << e.what() << std::endl;
    return;
  } catch (...) {
    return;
  }
  const std::string url = state_.SERVER_URL;
  for (;;) {
    try {
      cloud_sync_pass(*session, url, user_api_key().value_or(""), sync_temp_dir, rng, [this](const std::string& path) {
        return app_.post([this, path] { add_sync_file_to_queue(path); });
      });
    } catch (...) {
      // Every failure of a pass is dropped; the next pass follows after the usual pause.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(SYNC_PASS_PAUSE_MS));
  }
}

void MainWindow::add_sync_file_to_queue(const std::string& file_path) {
  call_hook(hooks_.queue.save_history, *this);
  auto& files = state_.selected_files;
  if (std::find(files.begin(), files.end(), file_path) != files.end()) return;
  files.push_back(file_path);
  call_hook(hooks_.file_state.get_file_state, *this, file_path);
  call_hook(hooks_.queue.update_file_list, *this);
  set_status(SYNC_RECEIVED_TEXT, COLOR_STATUS_SYNC);
  app_.after(SYNC_STATUS_RESET_MS, [this] { set_status("Ready", COLOR_TEXT_DIM); });
}

// ---------------------------------------------------------------------------------------------------------
// Test hooks: MOVRA_SHELL_TEST_PROBE names a file that receives the window's facts when it first maps;
// MOVRA_SHELL_TEST_CLOSE_MS closes the window through its close handler after that many milliseconds.

void MainWindow::install_test_hooks() {
  if (const char* probe = std::getenv("MOVRA_SHELL_TEST_PROBE"); probe && *probe) {
    // Polled from the event loop: the window may map during start-up already (the theme's own script
    // lets Tk draw), so a <Map> binding made now could come too late.
    auto check = std::make_shared<std::function<void()>>();
    *check = [this, check, target = std::string(probe)] {
      if (!w_.root.winfo_ismapped()) {
        app_.after(10, [check] { (*check)(); });
        return;
      }
      json facts;
      facts["title"] = w_.root.title();
      facts["width"] = w_.root.winfo_width();
      facts["height"] = w_.root.winfo_height();
      facts["geometry"] = w_.root.geometry();
      facts["class"] = w_.root.winfo_class();
      facts["screenshot_dir_present"] = fs::exists(state_.SCREENSHOT_DIR);
      facts["state_dir"] = state_.CLIENT_STATE_DIR.string();
      facts["icon"] = w_.icon;
      common::write_file_atomic(target, facts.dump(), false);
    };
    app_.after(0, [check] { (*check)(); });
  }
  if (const char* ms = std::getenv("MOVRA_SHELL_TEST_CLOSE_MS"); ms && *ms) {
    const int delay = std::atoi(ms);
    app_.after(delay, [this] {
      if (app_.alive()) on_closing();
    });
  }
}

// ---------------------------------------------------------------------------------------------------------

void run_main_client() {
  tk::App::Options o;
  o.class_name = "Movra";
  o.app_name = "movra";
  auto* app = new tk::App(o);  // lives until the process ends, like every worker that may post to it
  auto* ui = new MainWindow(*app);
  ui->run();
}

}  // namespace movra::client
