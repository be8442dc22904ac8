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

}  // namespace movra::client
