// Dark appearance: ttk theme, colours and the one mapping of the Windows font names. Tk thread only.
#pragma once

#include "tk/app.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace movra::tk {

// Default colours of the dark appearance.
namespace colors {
inline constexpr const char* WINDOW_BG = "#242424";
inline constexpr const char* FRAME_BG = "#2b2b2b";
inline constexpr const char* FRAME_BG_NESTED = "#333333";
inline constexpr const char* TEXT = "#dce4ee";
inline constexpr const char* TEXT_DISABLED = "#737373";
inline constexpr const char* BUTTON = "#1f6aa5";
inline constexpr const char* BUTTON_HOVER = "#144870";
inline constexpr const char* ENTRY_BG = "#343638";
inline constexpr const char* ENTRY_BORDER = "#565b5e";
inline constexpr const char* PLACEHOLDER = "#8c8c8c";
inline constexpr const char* CHECK_BORDER = "#949a9f";
inline constexpr const char* SLIDER_TRACK = "#4a4d50";
inline constexpr const char* SLIDER_PROGRESS = "#aab0b5";
inline constexpr const char* SEGMENT_UNSELECTED = "#4a4d50";
inline constexpr const char* SEGMENT_UNSELECTED_HOVER = "#696969";
inline constexpr const char* SCROLLBAR = "#696969";
}  // namespace colors

// A font as the GUI code names it (Windows family names allowed). Size in pixels, as the themed layer uses.
struct Font {
  std::string family = "Roboto";
  int size = 13;
  bool bold = false;
  bool italic = false;
};

// "Segoe UI" -> DejaVu Sans, "Consolas" -> Inconsolata (or DejaVu Sans Mono), "Roboto" -> Roboto (or DejaVu Sans),
// "Roboto Medium" -> Roboto Medium, "Segoe UI Symbol" -> Symbola, "Arial" -> DejaVu Sans; others unchanged.
std::string map_font_family(App& app, std::string_view family);
// Installed cuts of the same role narrower than `mapped_family` (a result of map_font_family), narrowest last;
// empty when there is none. For text whose fixed width has no room for it in the family itself.
std::vector<std::string> narrower_font_families(App& app, std::string_view mapped_family);
// The Tcl font description {family -size ?bold? ?italic?} with the family mapped.
Obj font_arg(App& app, const Font& f);
// Keeps the font of this description open for the app's life, so that measuring or drawing with it again never
// opens it again. Tk thread.
void hold_font(App& app, const std::string& description);
// The default font of the themed widgets.
Font default_font();

// The ttk theme under the dark colours: awdark where it is installed (else clam), or clam always (for a window
// whose own styles are made for clam's elements).
enum class DarkThemeBase { awdark, clam };

// Load awdark (package require awdark) or fall back to clam with dark colours; set the window background,
// the option database for classic widgets, and the Tk fonts. Safe to call more than once.
void apply_dark_theme(App& app, DarkThemeBase base = DarkThemeBase::awdark);
// "awdark" or "clam" after apply_dark_theme.
std::string current_theme(App& app);

}  // namespace movra::tk
