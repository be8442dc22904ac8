#pragma once
// The millimetre numbers of the TRUE-SHAPE dialog, one row each, with the bounds the service holds them to:
// Simple Nest's sheet request and a Zudi Doda job's package and job read these rows, and the dialog refuses
// past them before any request, naming the field as the dialog labels it.
#include <cmath>

namespace movra::geometry::true_shape {

// The largest sheet, gap or item side any request takes.
inline constexpr double MAX_SIZE_MM = 100'000.0;

struct SizeField {
  const char* key;    // the form field the service reads
  const char* label;  // the dialog's words for it
  bool zero_ok;       // 0 is a value (no gap; no item width, each row's own); otherwise more than 0
};

inline constexpr SizeField SHEET_W{"sheet_w_mm", "Sheet Width (mm)", false};
inline constexpr SizeField SHEET_H{"sheet_h_mm", "Sheet Height (mm)", false};
inline constexpr SizeField GAP{"margin_mm", "Safety Gap (mm)", true};
inline constexpr SizeField ITEM_W{"item_w_mm", "Item Width (mm)", true};

inline bool accepts(const SizeField& field, double v, double max_mm = MAX_SIZE_MM) {
  return std::isfinite(v) && (field.zero_ok ? v >= 0 : v > 0) && v <= max_mm;
}

}  // namespace movra::geometry::true_shape
