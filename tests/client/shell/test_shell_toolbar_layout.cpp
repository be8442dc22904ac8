#include <gtest/gtest.h>

#include <map>

#include "client/shell/toolbar_layout.hpp"

using namespace movra::client;

namespace {
std::vector<int> widths_of(const ToolbarLayout& l) {
  std::vector<int> w;
  for (auto& i : l.items) w.push_back(i.width);
  return w;
}
}  // namespace

TEST(ToolbarLayout, NominalTotalIs1811) {
  int total = 0;
  for (auto& e : top_toolbar_entries()) total += e.nominal_width;
  EXPECT_EQ(total, 1811);
  EXPECT_EQ(top_toolbar_entries().size(), 16u);
}

TEST(ToolbarLayout, ExactNominalRowAt1902) {
  auto l = compute_toolbar_layout(1902, top_toolbar_entries());
  EXPECT_EQ(l.item_gap, 5);
  EXPECT_EQ(l.item_height, 35);
  EXPECT_EQ(l.toolbar_height, 47);
  for (size_t i = 0; i < l.items.size(); ++i) {
    EXPECT_EQ(l.items[i].width, top_toolbar_entries()[i].nominal_width);
    EXPECT_EQ(l.items[i].font_size, top_toolbar_entries()[i].base_font_size);
    EXPECT_EQ(l.items[i].y, 6);
  }
  EXPECT_EQ(l.items.back().x, 1856);
  EXPECT_EQ(l.items.back().x + l.items.back().width, 1894);
}

TEST(ToolbarLayout, SurplusAt2000GoesToWidestFirst) {
  auto l = compute_toolbar_layout(2000, top_toolbar_entries());
  EXPECT_EQ(widths_of(l),
            (std::vector<int>{126, 126, 136, 136, 136, 157, 76, 101, 136, 126, 167, 136, 146, 86, 74, 44}));
  EXPECT_EQ(l.items.back().x + l.items.back().width, 1992);
}

TEST(ToolbarLayout, MainWindowWidth1170) {
  auto l = compute_toolbar_layout(1170, top_toolbar_entries());
  EXPECT_EQ(l.item_gap, 3);
  EXPECT_EQ(l.usable_width, 1109);
  EXPECT_DOUBLE_EQ(l.scale, 1109.0 / 1811.0);
  EXPECT_EQ(l.item_height, 22);
  EXPECT_EQ(widths_of(l), (std::vector<int>{74, 74, 80, 80, 80, 92, 42, 58, 80, 73, 98, 80, 86, 48, 41, 23}));
  for (size_t i = 0; i < l.items.size(); ++i) {
    const auto& fam = top_toolbar_entries()[i].font_family;
    int want = fam == "Roboto" ? 9 : fam == "Consolas" ? 8 : 13;
    EXPECT_EQ(l.items[i].font_size, want) << i;
  }
  EXPECT_EQ(l.items.back().x + l.items.back().width, 1170 - 8);
}

TEST(ToolbarLayout, GapsByWidthWithHalfToEven) {
  const std::map<int, int> gaps = {{20, 1},   {581, 1},  {582, 2},  {959, 2},  {960, 3},
                                   {1336, 3}, {1337, 4}, {1713, 4}, {1714, 5}, {3000, 5}};
  for (auto [w, g] : gaps) EXPECT_EQ(compute_toolbar_layout(w, top_toolbar_entries()).item_gap, g) << w;
  EXPECT_EQ(compute_toolbar_layout(1336, top_toolbar_entries()).item_height, 25);
  EXPECT_EQ(compute_toolbar_layout(1337, top_toolbar_entries()).item_height, 24);
  EXPECT_EQ(compute_toolbar_layout(1225, top_toolbar_entries()).item_height, 22);
  EXPECT_EQ(compute_toolbar_layout(1877, top_toolbar_entries()).item_height, 35);
}

TEST(ToolbarLayout, RowSpansTheFrameFrom47Up) {
  for (int w = 47; w <= 2600; w += 7) {
    auto l = compute_toolbar_layout(w, top_toolbar_entries());
    EXPECT_EQ(l.items.front().x, 8);
    EXPECT_EQ(l.items.back().x + l.items.back().width, w - 8) << w;
  }
}

TEST(ToolbarLayout, TinyFrames) {
  for (int w : {2, 20, 32, 47}) {
    auto l = compute_toolbar_layout(w, top_toolbar_entries());
    EXPECT_EQ(l.item_height, 22);
    EXPECT_EQ(l.item_gap, 1);
    for (size_t i = 0; i < l.items.size(); ++i) {
      EXPECT_EQ(l.items[i].width, 1);
      EXPECT_EQ(l.items[i].font_size, i + 1 == l.items.size() ? 7 : 5);
    }
    if (w <= 32) {
      EXPECT_EQ(l.items.back().x + 1, 39);
    }
  }
}

TEST(ToolbarLayout, ShortfallThatCannotBeTakenBack) {
  std::vector<ToolbarLayoutEntry> entries = {{"wide", 1000, "Roboto", 13}};
  for (int i = 0; i < 10; ++i) entries.push_back({"n", 1, "Roboto", 13});
  auto l = compute_toolbar_layout(60, entries);
  EXPECT_EQ(l.usable_width, 34);
  EXPECT_EQ(l.items[0].width, 32);
  int sum = 0;
  for (auto& i : l.items) sum += i.width;
  EXPECT_EQ(sum, 42);
}

namespace {
// A fake clock driving the debounce exactly as Tk's after would.
struct FakeTimers {
  int now = 0;
  int next_id = 0;
  std::map<std::string, std::pair<int, std::function<void()>>> pending;
  ToolbarDebounce::Timers port() {
    return {[this](int ms, std::function<void()> fn) {
              std::string id = "after#" + std::to_string(next_id++);
              pending[id] = {now + ms, std::move(fn)};
              return id;
            },
            [this](const std::string& id) { pending.erase(id); }};
  }
  void advance(int ms) {
    int until = now + ms;
    for (;;) {
      auto due = pending.end();
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->second.first <= until && (due == pending.end() || it->second.first < due->second.first)) due = it;
      if (due == pending.end()) break;
      now = due->second.first;
      auto fn = std::move(due->second.second);
      pending.erase(due);
      fn();
    }
    now = until;
  }
};
}  // namespace

TEST(ToolbarDebounce, ThreeEventsTenMsApartGiveOneLayoutAtTheLastWidth) {
  FakeTimers t;
  int frame_width = 1000;
  std::vector<std::pair<int, int>> layouts;  // time, width
  ToolbarDebounce d(t.port(), [&]() -> std::optional<int> {
    layouts.push_back({t.now, frame_width});
    return frame_width;
  });
  d.run_layout();
  layouts.clear();
  frame_width = 1100;
  d.on_configure(1100);
  t.advance(10);
  frame_width = 1200;
  d.on_configure(1200);
  t.advance(10);
  frame_width = 1300;
  d.on_configure(1300);
  t.advance(24);
  EXPECT_TRUE(layouts.empty());
  t.advance(1);
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0], std::make_pair(45, 1300));
  EXPECT_EQ(d.last_width(), 1300);
  EXPECT_FALSE(d.pending());
  t.advance(100);
  EXPECT_EQ(layouts.size(), 1u);
}

TEST(ToolbarDebounce, SameWidthSchedulesNothingButPendingTimerStays) {
  FakeTimers t;
  int layouts = 0;
  int width = 1170;
  ToolbarDebounce d(t.port(), [&]() -> std::optional<int> {
    ++layouts;
    return width;
  });
  d.run_layout();
  d.on_configure(1170);
  EXPECT_FALSE(d.pending());
  width = 1400;
  d.on_configure(1400);
  EXPECT_TRUE(d.pending());
  d.on_configure(1170);  // back to the last layout's width: the pending timer is left in place
  EXPECT_TRUE(d.pending());
  t.advance(25);
  EXPECT_EQ(layouts, 2);
  // Width 1 or less always reschedules.
  d.on_configure(1);
  EXPECT_TRUE(d.pending());
}

TEST(ToolbarDebounce, RetryingLayoutKeepsLastWidth) {
  FakeTimers t;
  ToolbarDebounce d(t.port(), []() -> std::optional<int> { return std::nullopt; });
  d.run_layout();
  EXPECT_FALSE(d.last_width().has_value());
}
