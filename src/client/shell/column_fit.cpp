#include "client/shell/column_fit.hpp"

#include <algorithm>
#include <map>

namespace movra::client {

ColumnFit fit_preview_columns(int available, ColumnNeed mid, ColumnNeed right) {
  available = std::max(available, 2);
  struct Choice {
    bool mid_wrapped, right_wrapped;
    int m, r;
  };
  const Choice choices[] = {{false, false, mid.one_line, right.one_line},
                            {false, true, mid.one_line, right.wrapped},
                            {true, false, mid.wrapped, right.one_line},
                            {true, true, mid.wrapped, right.wrapped}};
  const Choice* best = nullptr;
  for (const Choice& c : choices) {
    if (c.m + c.r > available) continue;
    const int wraps = int(c.mid_wrapped) + int(c.right_wrapped);
    if (!best || wraps < int(best->mid_wrapped) + int(best->right_wrapped) ||
        (wraps == int(best->mid_wrapped) + int(best->right_wrapped) && c.m + c.r < best->m + best->r))
      best = &c;
  }
  ColumnFit fit;
  if (!best) {
    fit.mid_wrapped = fit.right_wrapped = true;
    const int total = std::max(1, mid.wrapped + right.wrapped);
    fit.mid_width =
        std::clamp(static_cast<int>(static_cast<long long>(available) * mid.wrapped / total), 1, available - 1);
    fit.right_width = available - fit.mid_width;
    return fit;
  }
  fit.mid_wrapped = best->mid_wrapped;
  fit.right_wrapped = best->right_wrapped;
  fit.mid_width = std::clamp(available / 2, best->m, available - best->r);
  fit.right_width = available - fit.mid_width;
  return fit;
}

int grid_rows_width(const std::vector<std::vector<GridCell>>& rows) {
  std::map<int, int> widest;
  for (const auto& row : rows)
    for (const GridCell& c : row) widest[c.column] = std::max(widest[c.column], c.width);
  int total = 0;
  for (const auto& [column, width] : widest) total += width;
  return total;
}

}  // namespace movra::client
