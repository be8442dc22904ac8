#pragma once
// Ctrl+V into the queue: queue copy markers, LightBurn shapes, bitmaps with their physical size, file lists,
// a path copied as text, then the in-memory copy list. Tk thread only.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "tk/app.hpp"

namespace movra::client {

class ClientUI;
class PhotoshopLink;

inline constexpr const char* QUEUE_COPY_MULTI_MARKER = "MOVRA_QUEUE_COPY_MULTI::";
inline constexpr const char* QUEUE_COPY_MARKER = "MOVRA_QUEUE_COPY::";
inline constexpr const char* LIGHTBURN_PASTED_TEXT = "\u2705 LIGHTBURN VECTOR PASTED";
inline constexpr const char* CLIPBOARD_EMPTY_TEXT = "\u26a0\ufe0f CLIPBOARD EMPTY OR LOCKED";
inline constexpr const char* PASTE_FAILED_CONSOLE_TEXT = "\u26a0\ufe0f PASTE FAILED \u2014 CHECK CONSOLE";
inline constexpr int CLIPBOARD_READ_ATTEMPTS = 10;
inline constexpr int CLIPBOARD_RETRY_WAIT_MS = 80;

// A bitmap from the clipboard as decoded, with the resolution its own data declares.
struct ClipImage {
  cv::Mat image;                                 // as decoded (alpha kept)
  std::optional<std::pair<double, double>> dpi;  // "dpi" metadata: PNG pHYs in metres, BMP pixels per metre
};
using ClipData = std::variant<std::monostate, ClipImage, std::vector<std::string>>;

// PNG pHYs (unit metre) as dots per inch.
std::optional<std::pair<double, double>> png_phys_dpi(const std::string& png_bytes);

// The clipboard reader: image/png, then image/bmp, then text/uri-list. Throws platform::ClipboardLocked while
// the owner does not answer.
ClipData read_clipboard_data();

// Physical size of a pasted bitmap, decided on given inputs (the DIB is the BITMAPINFOHEADER onward; empty for
// none); _clipboard_bitmap_physical_size_mm below reads them from the clipboard.
std::optional<std::pair<double, double>> clipboard_physical_size_from(const ClipImage& clip_image,
                                                                      const std::vector<std::string>& targets,
                                                                      const std::string& dib, PhotoshopLink& photoshop);

// The Ctrl+V handler; Break, except with the focus in a text entry, which pastes there alone.
tk::Flow paste_action(ClientUI& ui, const tk::Event& event);

// The clipboard's text, or nullopt (no text, or the owner does not answer).
std::optional<std::string> read_clipboard_text();

// ---- internal steps: only this module and its tests call these ----
// Physical size of a pasted bitmap from the live clipboard: the DIB header, the image's own resolution, then
// Photoshop's active document, with 96-dpi screen resolutions ignored unless Photoshop's formats are on the clipboard.
std::optional<std::pair<double, double>> _clipboard_bitmap_physical_size_mm(const ClipImage& clip_image,
                                                                            PhotoshopLink& photoshop);
// Both resolutions within 2 of 96 dpi, a screen default that says nothing about the print size.
bool _screen_default_dpi(double dpi_x, double dpi_y);

}  // namespace movra::client
