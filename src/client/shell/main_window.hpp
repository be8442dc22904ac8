#pragma once
// The main window itself: its start-up order, toolbar and three columns, the busy state, the self-update, the
// cloud-sync inbox and the close handler. Tk thread only, except where a member says otherwise.
//
// Test hooks of the executable (environment, read once at start-up):
//   MOVRA_SHELL_TEST_PROBE=FILE    once the main window is mapped, FILE receives a JSON object with its
//                                  title, width, height, geometry, class, icon, state_dir and whether the
//                                  scratch folder "temp_screenshots" exists at that moment.
//   MOVRA_SHELL_TEST_CLOSE_MS=N    N ms after start-up the close handler runs, as the close box would.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shell/default_hooks.hpp"
#include "client/shell/toolbar_layout.hpp"
#include "client/window/client_ui.hpp"
#include "tk/app.hpp"
#include "tk/themed.hpp"

namespace movra::client {

// One toolbar item as the layout sees it.
struct TopToolbarItem {
  tk::ThemedWidget widget;
  ToolbarLayoutEntry entry;
  std::function<void(const tk::Font&)> set_font;
};

// How the process ends and who it waits for; tests replace these.
struct ProcessEnv {
  std::filesystem::path executable;              // default: this executable
  pid_t client_pid = 0;                          // default: this process
  std::string update_notifier;                   // default: xmessage from PATH
  std::function<void(int status)> exit_process;  // default: flush and _exit
  bool start_cloud_sync = true;
};

// The one ClientUI of the process.
class MainWindow final : public ClientUI {
 public:
  MainWindow(tk::App& app, ClientHooks hooks = default_client_hooks(), ProcessEnv env = {});

  // Start-up steps up to the event loop (the window is built, timers and the listener are set).
  void startup();
  // startup() and the event loop; returns once the main window has been destroyed.
  void run();

  // Start-up timers and the close handler.
  void check_key_on_start();
  void on_closing();

  // Busy state.
  void toggle_ui_state(bool is_processing) override;
  void apply_ui_locks();

  // Self-update.
  void check_for_updates();
  void perform_update(std::optional<std::string> download_url, std::optional<std::string> sha256);

  // Cloud-sync inbox.
  void cloud_sync_listener();  // the listener thread's body
  void add_sync_file_to_queue(const std::string& file_path);

  const ProcessEnv& env() const { return env_; }

  void set_status(const std::string& text, const std::string& color) override;
  void fit_preview_columns() override;

  // ---- internal steps: only this module and its tests call these ----
  // Toolbar layout.
  void _layout_responsive_top_toolbar();
  void _schedule_responsive_top_toolbar(std::optional<int> event_width = std::nullopt);
  const std::vector<TopToolbarItem>& _top_toolbar_items() const { return top_toolbar_items_; }
  std::optional<int> _top_toolbar_last_width() const { return debounce_ ? debounce_->last_width() : std::nullopt; }
  // Preview columns: their widths, and the long rows put on two lines or back on one.
  void _fit_preview_columns();
  void _wrap_source_header(bool wrapped);
  void _wrap_quote_panel(bool wrapped, bool results_stacked);
  // Keeps the pricing grid's row of the quote lines as tall as the longest quote line makes it.
  void _reserve_quote_lines(const std::string& longest_line, int wrap, bool stacked);
  bool _source_header_wrapped() const { return source_header_wrapped_.value_or(false); }
  bool _quote_panel_wrapped() const { return quote_panel_wrapped_.value_or(false); }

 private:
  void create_main_window();
  void build_toolbar_frame();
  void build_toolbar_items();
  void build_queue_column();
  void build_source_column();
  void build_vector_column();
  void install_test_hooks();
  void wire_client_ui_hooks();
  void update_failed(const std::string& what);

  ProcessEnv env_;
  std::vector<TopToolbarItem> top_toolbar_items_;
  std::unique_ptr<ToolbarDebounce> debounce_;
  // The quote panel's entry row, left to right, as gridded on one line.
  struct QuoteCell {
    tk::ThemedWidget widget;
    int column;
    std::string padx;
  };
  std::vector<QuoteCell> quote_cells_;
  tk::ThemedLabel title_mid_, title_right_;
  std::optional<bool> source_header_wrapped_, quote_panel_wrapped_, quote_results_stacked_;
  std::string quote_line_gauge_;  // an unmapped label that measures the longest quote line at the current wrap
  bool fit_pending_ = false;
  std::atomic<bool> update_running_{false};
  // The six busy controls that were already disabled when the busy state began (CONVERT ALL after a failed
  // login, say); the end of the busy state leaves them disabled. Empty optional: not busy.
  std::optional<std::vector<tk::ThemedWidget*>> disabled_before_busy_;
};

// Removes a folder with everything in it; every failure is ignored.
void remove_tree_quietly(const std::filesystem::path& folder);

// The whole main client on this thread (the entry's main-client role).
void run_main_client();

}  // namespace movra::client
