#include <gtest/gtest.h>

#include "client/shell/column_fit.hpp"

using namespace movra::client;

TEST(ColumnFit, SharesTheWidthAndWrapsOnlyWhatDoesNotFit) {
  struct Case {
    int available;
    ColumnNeed mid, right;
    ColumnFit want;
  };
  const Case cases[] = {
      // Room for both at their nominal width: equal halves, nothing wrapped.
      {1000, {450, 300}, {480, 320}, {500, 500, false, false}},
      {1265, {540, 420}, {610, 430}, {632, 633, false, false}},
      // One row must wrap: the wrap that leaves the most room; the other column keeps its one-line need.
      {1000, {560, 420}, {610, 430}, {560, 440, false, true}},
      {1100, {700, 420}, {380, 370}, {700, 400, false, false}},
      // Both wrapped at the default window's 865 pixels.
      {865, {540, 420}, {610, 430}, {432, 433, true, true}},
      {865, {540, 460}, {610, 400}, {460, 405, true, true}},
      // Not even the wrapped rows fit: both shrink in proportion.
      {600, {540, 400}, {610, 400}, {300, 300, true, true}},
  };
  for (const Case& c : cases) {
    const ColumnFit f = fit_preview_columns(c.available, c.mid, c.right);
    SCOPED_TRACE(c.available);
    EXPECT_EQ(f.mid_width, c.want.mid_width);
    EXPECT_EQ(f.right_width, c.want.right_width);
    EXPECT_EQ(f.mid_wrapped, c.want.mid_wrapped);
    EXPECT_EQ(f.right_wrapped, c.want.right_wrapped);
    EXPECT_EQ(f.mid_width + f.right_width, c.available);
  }
}

TEST(ColumnFit, GridRowsShareTheirColumns) {
  EXPECT_EQ(grid_rows_width({{{0, 50}, {1, 60}, {2, 30}}}), 140);
  // The second row's cells under the first's: per column the wider one counts.
  EXPECT_EQ(grid_rows_width({{{0, 50}, {1, 60}, {2, 30}}, {{0, 70}, {1, 40}}}), 160);
  EXPECT_EQ(grid_rows_width({}), 0);
}
