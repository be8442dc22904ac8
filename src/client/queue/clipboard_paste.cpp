/*
 * Handles a paste into the queue by trying sources in a fixed order and stopping at the first that
 * yields something usable. Text is read first, since the queue's own copy markers travel as text;
 * LightBurn shapes follow, then images and file lists, a plain path, and last the in-memory copy
 * list. A bitmap is written to the screenshot folder as PNG and queued by its path, with its size
 * in millimetres when a trustworthy resolution is found. Helpers decode resolution fields straight
 * from PNG and BMP bytes.
 */
#include "client/queue/clipboard_paste.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include <sys/time.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "client/window/client_ui.hpp"
#include "client/queue/file_intake.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/filestate/raster_physical_size.hpp"
#include "client/queue/photoshop_link.hpp"
#include "client/queue/queue_duplicates.hpp"
#include "client/queue/queue_image_decode.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/queue/queue_state.hpp"
#include "client/window/client_palette.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"
#include "platform/x11_clipboard.hpp"
#include "common/image_codec.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace movra::client {

namespace {

// One set of limits for the clipboard calls here: a timeout of one second and at most 256 MiB (256
// shifted left by 20 bits).
const platform::ClipboardReadOptions& read_opts() {
  static platform::ClipboardReadOptions o = [] {
    platform::ClipboardReadOptions r;
    r.timeout = std::chrono::milliseconds(1000);
    r.max_bytes = 256u << 20;
    return r;
  }();
  return o;
}

// PNG stores its integers with the high byte first; the DIB fields read by le32s have the low byte
// first.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::int32_t le32s(const unsigned char* p) {
  return static_cast<std::int32_t>(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                                   (std::uint32_t(p[3]) << 24));
}

// Searching backwards from position 0 can match only at the start, so the rest of a long clipboard
// text is not scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The error_code overload keeps an unreadable path from throwing; it simply counts as no file.
bool is_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// Accepts sizes above 0 and up to 100000 mm on both axes. Callers may therefore divide by the
// height.
std::optional<std::pair<double, double>> valid_mm(double w, double h) {
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0.0 || h <= 0.0 || w > 100000.0 || h > 100000.0)
    return std::nullopt;
  return std::make_pair(w, h);
}

// The microseconds keep two pastes within one second from sharing a file name; they are padded to
// six digits, so 42 becomes "_000042".
std::string screenshot_timestamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  char us[16];
  std::snprintf(us, sizeof us, "_%06ld", static_cast<long>(tv.tv_usec));
  return std::string(buf) + us;
}

// A DIB (BITMAPINFOHEADER onward) -> (width px, height px, x ppm, y ppm) when usable.
std::optional<std::pair<std::pair<double, double>, std::pair<double, double>>> dib_fields(const std::string& dib) {
  // The last field read ends at byte 32, so a shorter block is refused before any access.
  if (dib.size() < 32) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(dib.data());
  std::uint32_t size =
      std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
  // Headers under 40 bytes are laid out differently and have no resolution fields at these
  // offsets.
  if (size < 40) return std::nullopt;
  // A DIB stored top-down has a negative height, so the sign is dropped. Converting to double
  // first keeps the most negative integer in range.
  double w = std::fabs(double(le32s(p + 4))), h = std::fabs(double(le32s(p + 8)));
  double xp = std::fabs(double(le32s(p + 24))), yp = std::fabs(double(le32s(p + 28)));
  if (w == 0 || h == 0 || xp == 0 || yp == 0) return std::nullopt;
  return std::make_pair(std::make_pair(w, h), std::make_pair(xp, yp));
}

}  // namespace

// Walks the chunks after the 8-byte signature. Each has a 4-byte length, a 4-byte type, its data
// and a 4-byte checksum, hence the 12: an IHDR of 13 data bytes at offset 8 puts the next chunk at
// 33.
std::optional<std::pair<double, double>> png_phys_dpi(const std::string& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  if (b.size() < 8 || b.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return std::nullopt;
  size_t i = 8;
  while (i + 12 <= b.size()) {
    std::uint32_t len = be32(p + i);
    std::string type = b.substr(i + 4, 4);
    // The loop condition guarantees 12 bytes from i, so this subtraction cannot wrap, and a length
    // running past the end is refused.
    if (len > b.size() - i - 12) return std::nullopt;
    if (type == "pHYs" && len >= 9) {
      const unsigned char* d = p + i + 8;
      // Unit 1 means pixels per metre; any other value gives only a pixel ratio. For example,
      // 11811 per metre times 0.0254 is about 300 dpi.
      if (d[8] != 1) return std::nullopt;
      return std::make_pair(be32(d) * 0.0254, be32(d + 4) * 0.0254);
    }
    // PNG requires pHYs to come before the image data, so the walk can stop here.
    if (type == "IDAT" || type == "IEND") return std::nullopt;
    i += 12 + len;
  }
  return std::nullopt;
}

// An image that is empty or cannot be decoded does not end the search: the next format is tried,
// then the file list. The monostate result means nothing usable was offered.
ClipData read_clipboard_data() {
  std::vector<std::string> targets = platform::clipboard_targets(read_opts());
  auto has = [&](const char* t) { return std::find(targets.begin(), targets.end(), t) != targets.end(); };
  for (const char* t : {"image/png", "image/bmp"}) {
    if (!has(t)) continue;
    auto bytes = platform::clipboard_read(t, read_opts());
    if (!bytes || bytes->empty()) continue;
    std::string why;
    cv::Mat img = decode_image_bytes_capped(*bytes, common::PixelLayout::as_stored, &why);
    if (img.empty()) {
      std::cout << "Clipboard image refused: " << why << std::endl;
      continue;
    }
    ClipImage ci{img, std::nullopt};
    if (std::string(t) == "image/png") {
      // The resolution comes from the raw bytes, because the decoded matrix holds pixels only. For
      // BMP the 14-byte file header is skipped to reach the DIB.
      ci.dpi = png_phys_dpi(*bytes);
    } else if (bytes->size() > 14) {
      if (auto f = dib_fields(bytes->substr(14)))
        ci.dpi = std::make_pair(f->second.first * 0.0254, f->second.second * 0.0254);
    }
    return ci;
  }
  if (has("text/uri-list")) {
    auto files = platform::clipboard_file_list(read_opts());
    if (files && !files->empty()) return *files;
  }
  return std::monostate{};
}

std::optional<std::string> read_clipboard_text() {
  try {
    return platform::clipboard_text(read_opts());
  } catch (const platform::ClipboardLocked&) {
    return std::nullopt;
  }
}

bool _screen_default_dpi(double x, double y) { return std::fabs(x - 96.0) <= 2.0 && std::fabs(y - 96.0) <= 2.0; }

// Candidates are tried in order: the DIB, the image's own resolution, then Photoshop's active
// document. A size is pixels times 25.4 over dpi, so 600 pixels at 300 dpi give 50.8 mm. A
// candidate near 96 dpi is passed over unless a target name mentions Photoshop or Adobe. With none
// left the result is empty and the caller sets no size.
std::optional<std::pair<double, double>> clipboard_physical_size_from(const ClipImage& ci,
                                                                      const std::vector<std::string>& targets,
                                                                      const std::string& dib,
                                                                      PhotoshopLink& photoshop) {
  if (ci.image.empty() || ci.image.cols <= 0 || ci.image.rows <= 0) return std::nullopt;
  const double pw = ci.image.cols, ph = ci.image.rows;
  std::optional<std::pair<double, double>> image_candidate, image_dpi;
  // Resolutions of 1 dpi or less are treated as absent, which also rules out a division by zero.
  if (ci.dpi && std::isfinite(ci.dpi->first) && std::isfinite(ci.dpi->second) && ci.dpi->first > 1.0 &&
      ci.dpi->second > 1.0) {
    image_dpi = ci.dpi;
    image_candidate = valid_mm(pw * 25.4 / ci.dpi->first, ph * 25.4 / ci.dpi->second);
  }
  bool photoshop_clipboard = false;
  for (const auto& t : targets) {
    std::string l = common::lower_ascii(t);
    if (l.find("photoshop") != std::string::npos || l.find("adobe") != std::string::npos) photoshop_clipboard = true;
  }
  std::optional<std::pair<double, double>> dib_candidate, dib_dpi;
  if (auto f = dib_fields(dib)) {
    // Pixels per metre give millimetres directly: 600 x 1000 / 11811 is about 50.8.
    if (auto c = valid_mm(f->first.first * 1000.0 / f->second.first, f->first.second * 1000.0 / f->second.second)) {
      dib_candidate = c;
      dib_dpi = std::make_pair(f->second.first * 0.0254, f->second.second * 0.0254);
    }
  }
  // 3780 pixels per metre is 96.01 dpi and counts as a screen default; 11811 does not.
  if (dib_candidate && dib_dpi && (photoshop_clipboard || !_screen_default_dpi(dib_dpi->first, dib_dpi->second)))
    return dib_candidate;
  if (image_candidate && image_dpi &&
      (photoshop_clipboard || !_screen_default_dpi(image_dpi->first, image_dpi->second)))
    return image_candidate;
  // Asked last, and only when the clipboard names Photoshop, since an open document says nothing
  // about an image copied elsewhere. A failed connection just leaves the size unknown.
  if (photoshop_clipboard) {
    try {
      auto app = photoshop.connect();
      if (app->documents_count() >= 1) {
        double ppi = app->active_document_resolution();
        if (std::isfinite(ppi) && ppi > 1.0) return valid_mm(pw * 25.4 / ppi, ph * 25.4 / ppi);
      }
    } catch (const std::exception&) {}
  }
  return std::nullopt;
}

// Reads the BMP form for its header even when the pixels came from PNG. A clipboard failure is
// swallowed, so the decision goes on with whatever was read, at worst the image's own resolution.
std::optional<std::pair<double, double>> _clipboard_bitmap_physical_size_mm(const ClipImage& ci, PhotoshopLink& ps) {
  if (ci.image.empty()) return std::nullopt;
  std::vector<std::string> targets;
  std::string dib;
  try {
    targets = platform::clipboard_targets(read_opts());
    if (std::find(targets.begin(), targets.end(), "image/bmp") != targets.end()) {
      auto bmp = platform::clipboard_read("image/bmp", read_opts());
      if (bmp && bmp->size() > 14) dib = bmp->substr(14);
    }
  } catch (const std::exception&) {}
  return clipboard_physical_size_from(ci, targets, dib, ps);
}

// Continue lets Tk's own text binding run; every later exit returns Break. Where a branch here
// saves history, it does so before it changes selected_files, and it refreshes the list
// afterwards.
tk::Flow paste_action(ClientUI& ui, const tk::Event& event) {
  // A text entry with the focus has pasted the text itself; the queue stays as it is.
  try {
    std::string w = !event.widget.empty() ? event.widget : tk::focus_get(ui.app());
    // The widget may be gone by now, and asking Tk for the class of a missing window is an error.
    if (!w.empty() && tk::winfo_exists(ui.app(), w)) {
      std::string cls = ui.app().call({"winfo", "class", w});
      if (cls == "Entry" || cls == "TEntry" || cls == "Text" || cls == "Spinbox" || cls == "TSpinbox" ||
          cls == "TCombobox")
        return tk::Flow::Continue;
    }
  } catch (const std::exception&) {}
  set_undo_context(ui, "queue");
  auto& st = ui.state();
  // A bulk paste still running keeps its hold on the queue, so a second paste is turned away with
  // a status line.
  if (st.queue_bulk_paste_active) {
    queue_status(ui, STILL_ADDING_FILES_TEXT, WAIT_COLOR);
    return tk::Flow::Break;
  }
  auto& env = queue_env();
  try {
    std::optional<std::string> clipboard_text = read_clipboard_text();
    if (clipboard_text && starts_with(*clipboard_text, QUEUE_COPY_MULTI_MARKER)) {
      std::vector<std::string> copied;
      try {
        // 24 is the length of the multi marker; the JSON list of paths follows it. Bad JSON, or a
        // list with no existing file, falls through to the later sources.
        auto j = nlohmann::json::parse(clipboard_text->substr(24));
        if (j.is_array())
          for (const auto& e : j)
            if (e.is_string() && is_file(e.get<std::string>())) copied.push_back(e.get<std::string>());
      } catch (const nlohmann::json::exception&) {}
      if (!copied.empty()) {
        start_bulk_queue_duplicate_paste(ui, copied);
        return tk::Flow::Break;
      }
    }
    if (clipboard_text && starts_with(*clipboard_text, QUEUE_COPY_MARKER)) {
      // 18 is the length of the single marker. It is no prefix of the multi marker, which has "_"
      // where this one has "::", so the two tests cannot both match.
      std::string source = clipboard_text->substr(18);
      if (is_file(source)) {
        save_history(ui);
        append_queue_duplicate(ui, source);
        update_file_list(ui);
        return tk::Flow::Break;
      }
    }
    if (auto lb = lightburn::import_lightburn_clipboard(fs::path(st.SCREENSHOT_DIR))) {
      save_history(ui);
      const std::string path = lb->file_path.string();
      st.selected_files.push_back(path);
      // The vector data is rebuilt from its dumped text as a const document, which the file state
      // holds by shared pointer.
      auto vec = std::make_shared<const nlohmann::json>(nlohmann::json::parse(lb->vec_data.dump()));
      get_file_state(path)->update([&](FileViewFields& f) {
        f.vec_data = vec;
        f.target_w = lb->width_mm;
        f.target_h = lb->height_mm;
        f.target_qty = 1;
        f.lock_aspect = true;
        f.last_dim_axis = "w";
        f.direct_vector = true;
        f.source_preview_path =
            lb->preview_path.empty() ? std::nullopt : std::optional<std::string>(lb->preview_path.string());
      });
      update_file_list(ui);
      status_later(ui, 0, LIGHTBURN_PASTED_TEXT, COLOR_SUCCESS);
      status_later(ui, 2500, "Ready", COLOR_TEXT_DIM);
      return tk::Flow::Break;
    }
    ClipData clip;
    // Both a locked clipboard and an empty result are retried. Ten waits of 80 ms add 800 ms at
    // worst, on top of the reads themselves, and block the calling thread meanwhile. When a read
    // throws, clip keeps its empty state.
    for (int attempt = 0; attempt < CLIPBOARD_READ_ATTEMPTS; ++attempt) {
      try {
        clip = read_clipboard_data();
        if (!std::holds_alternative<std::monostate>(clip)) break;
      } catch (const platform::ClipboardLocked& e) {
        std::cout << "Clipboard locked, retrying... (" << e.what() << ")" << std::endl;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(CLIPBOARD_RETRY_WAIT_MS));
    }
    if (std::holds_alternative<std::monostate>(clip) && clipboard_text) {
      std::string t = common::strip_ascii(*clipboard_text);
      // File managers may wrap a copied path in double quotes; these are stripped, and a text of
      // quotes alone becomes empty. A hit is stored as a one-item list, so it takes the same route
      // as copied files.
      size_t qa = t.find_first_not_of('"'), qb = t.find_last_not_of('"');
      t = qa == std::string::npos ? std::string() : t.substr(qa, qb - qa + 1);
      if (is_file(t) && has_queue_import_extension(t)) clip = std::vector<std::string>{t};
    }
    if (std::holds_alternative<std::monostate>(clip)) {
      std::vector<std::string> fallback;
      // Reached only when the clipboard gave nothing. Paths whose files have since vanished are
      // dropped, then two or more go to the bulk paste and a single one is added here.
      if (st.internal_clipboard)
        for (const auto& p : *st.internal_clipboard)
          if (is_file(p)) fallback.push_back(p);
      if (fallback.size() >= 2) {
        start_bulk_queue_duplicate_paste(ui, fallback);
      } else if (fallback.size() == 1) {
        save_history(ui);
        append_queue_duplicate(ui, fallback[0]);
        update_file_list(ui);
      } else {
        status_later(ui, 0, CLIPBOARD_EMPTY_TEXT, COLOR_STATUS_ERROR);
        status_later(ui, 3000, "Ready", COLOR_TEXT_DIM);
      }
      return tk::Flow::Break;
    }
    if (auto* ci = std::get_if<ClipImage>(&clip)) {
      auto link = env.photoshop ? env.photoshop : linux_photoshop_link();
      auto size = _clipboard_bitmap_physical_size_mm(*ci, *link);
      fs::path dir = fs::absolute(st.SCREENSHOT_DIR);
      fs::create_directories(dir);
      const std::string full_path = (dir / ("Screenshot_" + screenshot_timestamp() + ".png")).string();
      cv::Mat out = ci->image;
      // Alpha is dropped from the saved file; images with another channel count are written as
      // they are.
      if (out.channels() == 4) cv::cvtColor(ci->image, out, cv::COLOR_BGRA2BGR);
      // The file is written before history and queue are touched, so a failed write leaves both as
      // they were.
      common::write_png_file(full_path, out);
      save_history(ui);
      st.selected_files.push_back(full_path);
      auto state = get_file_state(full_path);
      // Without a known size the row keeps the state it was given. With one, the target and the
      // source's physical size start out equal.
      if (size)
        state->update([&](FileViewFields& f) {
          f.target_w = size->first;
          f.target_h = size->second;
          f.lock_aspect = true;
          f.last_dim_axis = "w";
          f.source_physical_w_mm = size->first;
          f.source_physical_h_mm = size->second;
          f.source_physical_aspect = size->first / size->second;
        });
      update_file_list(ui);
      return tk::Flow::Break;
    }
    if (auto* list = std::get_if<std::vector<std::string>>(&clip)) {
      std::vector<std::string> valid;
      for (const auto& p : *list)
        if (is_file(p) && has_queue_import_extension(p)) valid.push_back(fs::absolute(p).string());
      // Nothing importable ends the paste without a history entry or a message.
      if (valid.empty()) return tk::Flow::Break;
      save_history(ui);
      for (const auto& p : valid) {
        // A path already queued gets a duplicate row; only a new one is pushed and sized from its
        // file.
        if (path_in_queue(ui, p)) {
          append_queue_duplicate(ui, p);
        } else {
          st.selected_files.push_back(p);
          initialise_imported_file_dimensions(p);  // sized from its file, as + ADD FILES sizes it
        }
      }
      update_file_list(ui);
    }
  } catch (const std::exception& e) {
    // A failure in any step above ends here: the detail goes to the console, a short notice to the
    // status line, and Break is still returned.
    std::cout << "Paste Processing Error: " << e.what() << std::endl;
    status_later(ui, 0, PASTE_FAILED_CONSOLE_TEXT, COLOR_STATUS_ERROR);
    status_later(ui, 3000, "Ready", COLOR_TEXT_DIM);
  }
  return tk::Flow::Break;
}

}  // namespace movra::client
