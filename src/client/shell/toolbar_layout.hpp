#pragma once
// The toolbar's one-row layout as a pure function of the frame width, and the debounce of resize events.
// Widgets are not touched here; client_ui applies the result.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace movra::client {

struct ToolbarLayoutEntry {
  std::string name;  // the widget's variable name, for the caller
  int nominal_width;
  std::string font_family;
  int base_font_size;
};

struct ToolbarItemPlacement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int font_size = 0;
};

struct ToolbarLayout {
  int available_width = 0;
  int item_gap = 0;
  int usable_width = 0;
  double scale = 0.0;
  int item_height = 0;
  int toolbar_height = 0;
  std::vector<ToolbarItemPlacement> items;  // list order
};

inline constexpr int TOOLBAR_SIDE_INSET = 8;
inline constexpr int TOOLBAR_TOP_INSET = 6;
inline constexpr int TOOLBAR_RETRY_MS = 40;
inline constexpr int TOOLBAR_DEBOUNCE_MS = 25;

// Callers handle frame_width <= 1 (not laid out yet) by retrying; here it is treated like any width.
ToolbarLayout compute_toolbar_layout(int frame_width, const std::vector<ToolbarLayoutEntry>& entries);

// The sixteen items of the toolbar, in list order.
const std::vector<ToolbarLayoutEntry>& top_toolbar_entries();

// Debounce state of the resize handler; timers are injected so the rule runs the same under a fake clock.
class ToolbarDebounce {
 public:
  using TimerId = std::string;
  struct Timers {
    std::function<TimerId(int delay_ms, std::function<void()> fn)> after;
    std::function<void(const TimerId&)> cancel;
  };
  // `layout` measures the frame; returns its width when it laid the row out, nullopt when it retried.
  ToolbarDebounce(Timers timers, std::function<std::optional<int>()> layout);

  // `_layout_responsive_top_toolbar` entry: clears the pending id, runs the layout, records the width.
  void run_layout();
  // `_schedule_responsive_top_toolbar`: event_width is the event's width (or the frame's current width).
  void on_configure(int event_width);

  std::optional<int> last_width() const { return _top_toolbar_last_width; }
  bool pending() const { return _top_toolbar_after_id.has_value(); }

 private:
  Timers timers_;
  std::function<std::optional<int>()> layout_;
  std::optional<int> _top_toolbar_last_width;
  std::optional<TimerId> _top_toolbar_after_id;
};

}  // namespace movra::client
