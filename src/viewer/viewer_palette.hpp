#pragma once
// The viewer's colours: the window's surfaces, its controls, the status line's texts, the preview and the hole
// review, one copy for every viewer module.

#include <array>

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
inline constexpr const char* STATUS_CYAN = "#00d9ff";  // switches' notes

// The window's controls and bands.
inline constexpr const char* PROGRESS_TROUGH = "#27313b";
inline constexpr const char* CANCEL_BUTTON_BG = "#252f39";
inline constexpr const char* CANCEL_BUTTON_ACTIVE_BG = "#344454";
inline constexpr const char* ACTION_BAR_BG = "#0d151d";
inline constexpr const char* ACTION_BUTTON_BG = "#192631";
inline constexpr const char* ACTION_BUTTON_ACTIVE_BG = "#273a49";
inline constexpr const char* HEADING_BLUE = "#7dc5ff";  // panel and card headings, the selected nest
inline constexpr const char* COMMON_LINE_CARD = "#d68bff";
inline constexpr const char* SWITCH_SELECT = "#0e161e";
inline constexpr const char* TOOL_BUTTON_BG = "#1c2935";  // the preview header's buttons and its switch
inline constexpr const char* TOOL_BUTTON_ACTIVE_BG = "#2d4354";
inline constexpr const char* NAV_BUTTON_BG = "#1a2631";
inline constexpr const char* NAV_BUTTON_ACTIVE_BG = "#2c4050";
inline constexpr const char* PREVIEW_BORDER = "#1f9e50";
inline constexpr const char* HISTORY_BORDER = "#ff5ca8";
inline constexpr const char* HISTORY_TITLE = "#ff80bd";
inline constexpr const char* SHEET_TAB_BG = "#202b35";
inline constexpr const char* SHEET_TAB_ACTIVE_BG = "#4a9cff";
inline constexpr const char* CARD_USAGE = "#8fd36b";  // a card's usage when it is not the current best

// The preview and the strip's thumbnails.
inline constexpr const char* PREVIEW_SHEET_OUTLINE = "#00ff66";
inline constexpr const char* THUMBNAIL_SHEET_OUTLINE = "#d8d8d8";
inline constexpr const char* THUMBNAIL_SHEET_FILL = "#2d2f34";
inline constexpr const char* THUMBNAIL_PART_OUTLINE = "#eeeeee";
inline constexpr std::array<const char*, 6> THUMBNAIL_COLORS = {"#ff595e", "#ffca3a", "#8ac926",
                                                                "#00bbf9", "#9b5de5", "#f15bb5"};

// The hole review's chrome, by where it is used.
inline constexpr const char* REVIEW_CHROME_BG = "#292b2f";     // header, preview toolbar, footer and their labels
inline constexpr const char* REVIEW_PREVIEW_BG = "#202124";    // preview pane and canvas
inline constexpr const char* REVIEW_LIST_PANE_BG = "#34363b";  // list pane, its button rows and list container
inline constexpr const char* REVIEW_SASH_BG = "#45484f";       // paned window, seen as the sash
inline constexpr const char* REVIEW_HEADER_COUNTS_FG = "#8fe9ff";
inline constexpr const char* REVIEW_EXPLANATION_FG = "#d0d0d0";  // also the zoom label
inline constexpr const char* REVIEW_HINT_FG = "#b8b8b8";
inline constexpr const char* REVIEW_SUMMARY_INITIAL_FG = "#dddddd";
inline constexpr const char* REVIEW_SUMMARY_UNRESOLVED_FG = STATUS_AMBER;
inline constexpr const char* REVIEW_SUMMARY_RESOLVED_FG = STATUS_DONE;
inline constexpr const char* REVIEW_RUBBER_BAND = STATUS_WHITE;
// The review list's own text colours per role (only the grey matches the preview's).
inline constexpr const char* REVIEW_LIST_CANDIDATE_FG = "#b87800";
inline constexpr const char* REVIEW_LIST_USABLE_FG = "#0086a1";
inline constexpr const char* REVIEW_LIST_IGNORED_FG = "#777777";

}  // namespace movra::viewer
