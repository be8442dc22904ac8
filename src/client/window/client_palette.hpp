#pragma once
// Colours and button looks of the main client, named for their use, and the import endings of the queue.
// Widgets take their colours from here, never from a literal: a name says why a widget has its colour,
// and one change here recolours every widget of that use. Tk reads "#rgb" and "#rrggbb" alike.
#include <array>
#include <string_view>

namespace movra::client {

// ---- surfaces ----
inline constexpr const char* COLOR_BG = "#1a1a1a";    // window background, the quote panel
inline constexpr const char* COLOR_CARD = "#2b2b2b";  // cards, quote entries, the output-folder button at rest
inline constexpr const char* BORDER_COLOR = "#333333";
inline constexpr const char* COLOR_FIELD = "#252525";         // entries of the Material Presets dialog
inline constexpr const char* COLOR_FIELD_DARK = "#202020";    // the Nesting Settings scroll area
inline constexpr const char* COLOR_FIELD_BORDER = "#454545";  // entries of the Nesting Settings dialog
inline constexpr const char* COLOR_PREVIEW_SOURCE = "white";  // the source canvas: rasters on paper white
inline constexpr const char* COLOR_PREVIEW_VECTOR = "black";  // the vector canvas and the source canvas's frame
inline constexpr const char* COLOR_VECTOR_LINE = "#00ff00";   // traced vectors on the vector canvas
inline constexpr const char* COLOR_PREVIEW_FAILED = "red";    // "Vector preview missing", "Preview Failed"
// The brush ring: a wide light circle under a thin dark one, seen on black and on white pixels.
inline constexpr const char* COLOR_BRUSH_RING_LIGHT = "#ffffff";
inline constexpr const char* COLOR_BRUSH_RING_DARK = "#111111";

// ---- text ----
inline constexpr const char* COLOR_TEXT_MAIN = "#ffffff";
inline constexpr const char* COLOR_TEXT_DIM = "#aaaaaa";
inline constexpr const char* COLOR_TEXT_SELECTED = "white";  // a selected queue row, the context menu
inline constexpr const char* COLOR_TEXT_FAINT = "#555";      // hints and the empty-queue canvas text
inline constexpr const char* COLOR_TEXT_NOTE = "#7f8c8d";    // the notes under Nesting Settings values
inline constexpr const char* COLOR_TEXT_POPUP = "#dddddd";   // the message of the error popup
inline constexpr const char* COLOR_PRESET_INFO = "#8be9fd";  // the preset line and the PRESETS caption
inline constexpr const char* COLOR_QUEUE_QUOTE = "#00d9a6";  // ENTIRE QUEUE PRICE

// ---- accents ----
inline constexpr const char* COLOR_ACCENT = "#1f6aa5";
inline constexpr const char* COLOR_ACCENT_HOVER = "#007d85";
inline constexpr const char* COLOR_SUCCESS = "#2cc985";
inline constexpr const char* COLOR_SUCCESS_HOVER = "#25a870";
inline constexpr const char* COLOR_ZIP = "#9b59b6";  // ZIP EXPORT
inline constexpr const char* COLOR_ZIP_HOVER = "#7a0096";
inline constexpr const char* COLOR_NESTING_TEXT = "#d291ff";  // captions and titles of the nesting line
inline constexpr const char* COLOR_NESTING_BORDER = "#9b59b6";
inline constexpr const char* COLOR_NESTING_SAVE = "#6b21a8";
inline constexpr const char* COLOR_NESTING_SAVE_HOVER = "#7e22ce";

// ---- neutral buttons ----
inline constexpr const char* COLOR_NEUTRAL = "#3a3a3a";
inline constexpr const char* COLOR_NEUTRAL_HOVER = "#4a4a4a";
inline constexpr const char* COLOR_NEUTRAL_HOVER_LIGHT = "#505050";  // FIT BOTH
inline constexpr const char* COLOR_OUTLINE_HOVER = "#444";           // CONVERT SELECTED
inline constexpr const char* COLOR_QUANTITY = "#f1c40f";             // MULTIPLY and the Qty field: how many copies

// ---- the aspect lock ----
inline constexpr const char* COLOR_LOCK_CLOSED = "#3a3a3a";
inline constexpr const char* COLOR_LOCK_OPEN = "#ff4757";
inline constexpr const char* COLOR_LOCK_HOVER = "#555";

// ---- status line and messages ----
inline constexpr const char* COLOR_STATUS_WAIT = "#f1c40f";    // work under way
inline constexpr const char* COLOR_STATUS_ERROR = "#ff4757";   // a failure
inline constexpr const char* COLOR_STATUS_NOTICE = "#ff9f43";  // a change the user should notice (preset deleted)
inline constexpr const char* COLOR_STATUS_DONE = "#00ff88";    // a laser hand-off that succeeded
inline constexpr const char* COLOR_STATUS_SYNC = "#00ff00";    // CLOUD SYNC RECEIVED

// ---- laser buttons ----
inline constexpr const char* COLOR_LASER_IMPORTED = "#00ff00";  // the "IMPORTED" caption and border

// ---- service key button ----
inline constexpr const char* COLOR_KEY_CHECKING = "#f39c12";
inline constexpr const char* COLOR_KEY_REFUSED = "#c0392b";
inline constexpr const char* COLOR_KEY_REFUSED_HOVER = "#a93226";

// ---- destructive actions ----
inline constexpr const char* COLOR_DELETE = "#7f1d1d";  // DELETE of the Material Presets dialog
inline constexpr const char* COLOR_DELETE_HOVER = "#991b1b";
inline constexpr const char* COLOR_CANCEL_JOB = "#6b1f2b";  // CANCEL of the laser progress window
inline constexpr const char* COLOR_CANCEL_JOB_HOVER = "#8f2b3b";

// ---- error popup ----
inline constexpr const char* COLOR_POPUP_RED = "#cf3030";  // its strip, icon and title
inline constexpr const char* COLOR_POPUP_BUTTON = "#333333";
inline constexpr const char* COLOR_POPUP_BUTTON_HOVER = "#444444";
inline constexpr const char* COLOR_POPUP_BUTTON_BORDER = "#555555";

// The look of a rounded button: fill, fill under the pointer, caption colour and border ("" = the kit's own).
struct ButtonStyle {
  const char* fill;
  const char* hover;
  const char* text = "";
  int border_width = 0;
  const char* border = "";
};

// Toolbar buttons. The laser programs and Photoshop wear their own brand colours so the hand-off buttons
// are told apart at a glance.
inline constexpr ButtonStyle STYLE_NEUTRAL{COLOR_NEUTRAL, COLOR_NEUTRAL_HOVER};
inline constexpr ButtonStyle STYLE_PHOTOSHOP{"#001d26", "#003344", "#31a8ff", 1, "#31a8ff"};
inline constexpr ButtonStyle STYLE_RDWORKS{"#2b0000", "#4a0000", "#ff3333", 1, "#ff3333"};
inline constexpr ButtonStyle STYLE_LIGHTBURN{"#d35400", "#e67e22", COLOR_TEXT_MAIN, 1, "#d35400"};
inline constexpr ButtonStyle STYLE_NESTING_SETTINGS{"#2d163d", "#49205f", COLOR_NESTING_TEXT, 1, COLOR_NESTING_BORDER};
inline constexpr ButtonStyle STYLE_JOB_INBOX{"#173447", "#23516e", "#8fd3ff", 1, "#3d7fa3"};
inline constexpr ButtonStyle STYLE_ACCENT{COLOR_ACCENT, COLOR_ACCENT_HOVER};
inline constexpr ButtonStyle STYLE_ZIP{COLOR_ZIP, COLOR_ZIP_HOVER};
inline constexpr ButtonStyle STYLE_OUTLINE_ACCENT{COLOR_CARD, COLOR_OUTLINE_HOVER, "", 1, COLOR_ACCENT};
inline constexpr ButtonStyle STYLE_MULTIPLY{COLOR_NEUTRAL, COLOR_NEUTRAL_HOVER, COLOR_QUANTITY, 1, COLOR_QUANTITY};
inline constexpr ButtonStyle STYLE_TRUE_SHAPE{"#1a0033", "#3a0066", COLOR_NESTING_TEXT, 1, COLOR_NESTING_BORDER};
inline constexpr ButtonStyle STYLE_PRESETS{"#16324a", "#214b70", COLOR_PRESET_INFO, 1, "#3b82a0"};

// Dialog buttons.
inline constexpr ButtonStyle STYLE_SUCCESS{COLOR_SUCCESS, COLOR_SUCCESS_HOVER};
inline constexpr ButtonStyle STYLE_DELETE{COLOR_DELETE, COLOR_DELETE_HOVER};
inline constexpr ButtonStyle STYLE_NESTING_SAVE{COLOR_NESTING_SAVE, COLOR_NESTING_SAVE_HOVER};

// The TRUE-SHAPE flow: engine choice, scope choice and the start buttons of its input dialog.
inline constexpr ButtonStyle STYLE_PICK_RDWORKS{"#2b0000", "#4a0000", "#ff3333"};
inline constexpr ButtonStyle STYLE_PICK_LIGHTBURN{"#d35400", "#e67e22", COLOR_TEXT_MAIN};
inline constexpr ButtonStyle STYLE_SIMPLE_NEST{COLOR_ACCENT, "#144870"};
inline constexpr ButtonStyle STYLE_ZUDI_DODA{COLOR_NESTING_SAVE, COLOR_NESTING_SAVE_HOVER};
inline constexpr ButtonStyle STYLE_ENTIRE_QUEUE{COLOR_ZIP, COLOR_ZIP_HOVER};
inline constexpr const char* COLOR_SIMPLE_NEST_TITLE = COLOR_ZIP;  // "SIMPLE NEST ENGINE"
inline constexpr const char* COLOR_NESTING_SUMMARY = "#8be9fd";    // the frozen-settings summary
inline constexpr const char* COLOR_VIEWER_OPEN = "#00ff00";        // TRUE-SHAPE once the viewer shows the job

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

// The main client's Server Hole Review window.
inline constexpr const char* HOLE_REVIEW_PANEL = "#202020";
inline constexpr const char* HOLE_REVIEW_ROW = "#292929";
inline constexpr const char* HOLE_REVIEW_CANVAS = "#101010";
inline constexpr const char* HOLE_REVIEW_CAPTION = "#8be9fd";
inline constexpr const char* HOLE_REVIEW_OUTER = "#707070";      // the part around the candidate
inline constexpr const char* HOLE_REVIEW_CANDIDATE = "#d291ff";  // the candidate contour, as the heading
inline constexpr ButtonStyle STYLE_HOLE_REVIEW_NEUTRAL{COLOR_NEUTRAL, COLOR_NEUTRAL_HOVER_LIGHT};
inline constexpr ButtonStyle STYLE_HOLE_REVIEW_CANCEL{COLOR_CANCEL_JOB, COLOR_CANCEL_JOB_HOVER};

}  // namespace movra::client
