#pragma once
// Colour constants and import endings of the main window.
#include <array>
#include <string_view>

namespace movra::client {

inline constexpr const char* COLOR_BG = "#1a1a1a";
inline constexpr const char* COLOR_CARD = "#2b2b2b";
inline constexpr const char* COLOR_ACCENT = "#1f6aa5";
inline constexpr const char* COLOR_SUCCESS = "#2cc985";
inline constexpr const char* COLOR_ZIP = "#9b59b6";
inline constexpr const char* COLOR_TEXT_MAIN = "#ffffff";
inline constexpr const char* COLOR_TEXT_DIM = "#aaaaaa";
inline constexpr const char* BORDER_COLOR = "#333333";

inline constexpr std::array<std::string_view, 5> QUEUE_IMPORT_EXTENSIONS = {".jpg", ".jpeg", ".png", ".bmp", ".svg"};

// The Multiply dialog, its laser choice and its live sheet.
inline constexpr const char* MULTIPLY_PAIR_FRAME = "#2b2b2b";
inline constexpr const char* MULTIPLY_PAIR_FRAME_BORDER = "#555";
inline constexpr const char* MULTIPLY_PAIR_TEXT = "#f1c40f";
inline constexpr const char* MULTIPLY_FULL_PAIR_TEXT = "#f5b041";
inline constexpr const char* MULTIPLY_BLOCK_TEXT = "#8be9fd";
inline constexpr const char* MULTIPLY_LOCK_ON = "#3a3a3a";
inline constexpr const char* MULTIPLY_LOCK_OFF = "#ff4757";
inline constexpr const char* MULTIPLY_LOCK_HOVER = "#555";
inline constexpr const char* MULTIPLY_RUN_HOVER = "#25a870";
inline constexpr const char* MULTIPLY_RDWORKS_FILL = "#2b0000";
inline constexpr const char* MULTIPLY_RDWORKS_HOVER = "#4a0000";
inline constexpr const char* MULTIPLY_RDWORKS_TEXT = "#ff3333";
inline constexpr const char* MULTIPLY_LIGHTBURN_FILL = "#d35400";
inline constexpr const char* MULTIPLY_LIGHTBURN_HOVER = "#e67e22";
inline constexpr const char* MULTIPLY_BUTTON_TEXT = "#f1c40f";
inline constexpr const char* MULTIPLY_IMPORTED_TEXT = "#00ff00";
inline constexpr const char* MULTIPLY_SHEET_OUTLINE = "#ff3131";
inline constexpr const char* MULTIPLY_STATUS_BOX_FILL = "#111111";
inline constexpr const char* MULTIPLY_STATUS_BOX_OUTLINE = "#444444";
inline constexpr const char* MULTIPLY_STATUS_ERROR = "#ff6b6b";
inline constexpr const char* MULTIPLY_STATUS_UNPLACED = "#ffb347";
inline constexpr const char* MULTIPLY_STATUS_ALL_PLACED = "#2ed573";

}  // namespace movra::client
