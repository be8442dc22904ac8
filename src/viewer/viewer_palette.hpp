#pragma once
// The viewer's colours: the window's surfaces and the status line's texts, one copy for every viewer module.

namespace movra::viewer {

inline constexpr const char* BG_ROOT = "#0b1118";
inline constexpr const char* BG_PANEL = "#121b24";
inline constexpr const char* BG_CARD = "#18232e";
inline constexpr const char* BG_CARD_ALT = "#202c37";
inline constexpr const char* BG_PREVIEW = "#101820";
inline constexpr const char* BG_HISTORY = "#111922";
inline constexpr const char* BORDER = "#344555";
inline constexpr const char* TEXT = "#e8f0f7";
inline constexpr const char* MUTED = "#9db0c0";
inline constexpr const char* GREEN = "#2ee66b";
inline constexpr const char* CYAN = "#35d7e8";
inline constexpr const char* BLUE = "#2f87ff";
inline constexpr const char* ORANGE = "#ffb020";

// Status line texts.
inline constexpr const char* STATUS_AMBER = "#ffcc66";  // waiting, cancelling
inline constexpr const char* STATUS_RED = "#ff6666";    // failed
inline constexpr const char* STATUS_DONE = "#8cff66";   // finished, shown
inline constexpr const char* STATUS_WHITE = "#ffffff";

}  // namespace movra::viewer
