/*
 * Fits a row of buttons into the frame by shrinking widths, gaps, height and fonts together, and
 * decides when a resize needs that fit again. The computation keeps no state between calls.
 * ToolbarDebounce holds the last width laid out and one pending timer, which a further resize
 * event replaces, so a quick burst of events ends in a single layout run.
 */
#include "client/shell/toolbar_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "common/numtext.hpp"

namespace movra::client {

namespace {
int round_even(double v) { return static_cast<int>(common::round_half_even(v)); }
}  // namespace

ToolbarLayout compute_toolbar_layout(int frame_width, const std::vector<ToolbarLayoutEntry>& entries) {
  ToolbarLayout out;
  const int available_width = std::max(16, frame_width - 2 * TOOLBAR_SIDE_INSET);
  const int item_count = static_cast<int>(entries.size());
  int nominal_total = 0;
  for (const auto& e : entries) nominal_total += e.nominal_width;

  // For the sixteen stock entries (nominal sum 1811) in a frame of 1000, 984 is available, the
  // ratio is 984 / 1886 = 0.52, the gap becomes 3, 939 is left for the items and the scale is
  // about 0.518.
  const double width_ratio =
      std::min(1.0, static_cast<double>(available_width) / std::max(1, nominal_total + (item_count - 1) * 5));
  const int item_gap = std::max(1, round_even(5.0 * width_ratio));
  const int usable_width = std::max(item_count, available_width - (item_count - 1) * item_gap);
  const double scale = std::min(1.0, static_cast<double>(usable_width) / std::max(1, nominal_total));
  const int item_height = std::max(22, round_even(35.0 * std::max(0.63, scale)));

  std::vector<int> widths;
  widths.reserve(entries.size());
  for (const auto& e : entries) widths.push_back(std::max(1, static_cast<int>(e.nominal_width * scale)));
  const int width_difference = usable_width - std::accumulate(widths.begin(), widths.end(), 0);

  std::vector<int> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return entries[a].nominal_width > entries[b].nominal_width; });
  // Spare pixels go out one at a time, widest item first, round and round. In a frame of 2000 the
  // stock row has 98 spare: every item gains 6 and the two widest one more. The guard keeps the
  // modulo below from dividing by zero for an empty list.
  if (!order.empty()) {
    const int step = width_difference > 0 ? 1 : -1;
    const int turns = std::abs(width_difference);
    for (int offset = 0; offset < turns; ++offset) {
      const int index = order[offset % order.size()];
      if (step == 1 || widths[index] > 1) widths[index] += step;
    }
  }

  // Text shrinks a little less than the boxes: a scale of 0.518 gives 0.596, so size 13 becomes 8.
  const double font_scale = std::min(1.0, std::max(0.38, scale * 1.15));
  int x = TOOLBAR_SIDE_INSET;
  for (size_t i = 0; i < entries.size(); ++i) {
    ToolbarItemPlacement p;
    p.width = std::max(1, widths[i]);
    p.height = item_height;
    p.font_size = std::max(5, round_even(entries[i].base_font_size * font_scale));
    p.x = x;
    p.y = TOOLBAR_TOP_INSET;
    out.items.push_back(p);
    x += p.width + item_gap;
  }
  out.available_width = available_width;
  out.item_gap = item_gap;
  out.usable_width = usable_width;
  out.scale = scale;
  out.item_height = item_height;
  out.toolbar_height = item_height + 2 * TOOLBAR_TOP_INSET;
  return out;
}

const std::vector<ToolbarLayoutEntry>& top_toolbar_entries() {
  static const std::vector<ToolbarLayoutEntry> entries = {
      {"btn_add", 120, "Roboto", 13},         {"btn_fold", 120, "Roboto", 13},
      {"btn_ps", 130, "Roboto", 13},          {"btn_rd", 130, "Roboto", 13},
      {"btn_lb", 130, "Roboto", 13},          {"btn_output_path", 150, "Roboto", 13},
      {"lbl_file_count", 70, "Consolas", 12}, {"btn_presets", 95, "Roboto", 13},
      {"btn_true_shape", 130, "Roboto", 13},  {"btn_array", 120, "Roboto", 13},
      {"btn_conv_sel", 160, "Roboto", 13},    {"btn_zip", 130, "Roboto", 13},
      {"btn_conv_all", 140, "Roboto", 13},    {"btn_key", 80, "Roboto", 13},
      {"btn_job_inbox", 68, "Roboto", 13},    {"btn_nesting_settings", 38, "Segoe UI Symbol", 18},
  };
  return entries;
}

ToolbarDebounce::ToolbarDebounce(Timers timers, std::function<std::optional<int>()> layout)
    : timers_(std::move(timers)), layout_(std::move(layout)) {}

void ToolbarDebounce::run_layout() {
  _top_toolbar_after_id.reset();
  // A retried layout returns nullopt and leaves the old width, so the next event is not mistaken
  // for one already handled.
  if (std::optional<int> w = layout_()) _top_toolbar_last_width = *w;
}

void ToolbarDebounce::on_configure(int event_width) {
  // Events that repeat the width just laid out are dropped. A width of 1 or less always schedules
  // a run.
  if (event_width > 1 && _top_toolbar_last_width && event_width == *_top_toolbar_last_width) return;
  if (_top_toolbar_after_id) {
    try {
      timers_.cancel(*_top_toolbar_after_id);
    } catch (...) {}
  }
  _top_toolbar_after_id = timers_.after(TOOLBAR_DEBOUNCE_MS, [this] { run_layout(); });
}

}  // namespace movra::client
