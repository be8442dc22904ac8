#pragma once
// How the Source Visualizer and Vector Matrix columns share the main area's width. Each column states what its
// text rows need on one line and with its long rows wrapped onto a second line; the pictures give way, never
// the text. Pure computation: client_ui measures the rows and applies the answer.
#include <vector>

namespace movra::client {

// Width a column's text rows need, in pixels.
struct ColumnNeed {
  int one_line = 0;
  int wrapped = 0;
};

struct ColumnFit {
  int mid_width = 0;
  int right_width = 0;
  bool mid_wrapped = false;
  bool right_wrapped = false;
};

// The width both columns request when the area holds them at that width.
inline constexpr int PREVIEW_COLUMN_WIDTH = 500;
// The quote panel's preset line wraps at this width, or at its column's inner width when that is less.
inline constexpr int PRESET_LINE_WRAP = 760;

// `available`: the pixels for both columns together. Rows stay on one line wherever they fit (the wrap that
// leaves more room goes first); the columns share the width equally as far as their needs allow. When even the
// wrapped rows do not fit, both columns shrink in proportion to their needs.
ColumnFit fit_preview_columns(int available, ColumnNeed mid, ColumnNeed right);

// ---- internal steps: only this module and its tests call these ----

// A grid cell of a row of widgets: its column and the width it takes (requested width plus both gaps).
struct GridCell {
  int column = 0;
  int width = 0;
};
// Width of grid rows that share columns: per column the widest cell, added up.
int grid_rows_width(const std::vector<std::vector<GridCell>>& rows);

}  // namespace movra::client
