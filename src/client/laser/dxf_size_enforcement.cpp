#include "client/laser/dxf_size_enforcement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <iostream>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

#include "common/atomic_file.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

constexpr double kTolerance = 0.001;

// Python's strip of a DXF line also drops the separators 0x1C..0x1F, which common::strip_ascii keeps.
bool is_strip_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t utf8_sequence(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
  if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
  if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // beyond U+10FFFF
  return n;
}

std::string g12(double v) { return common::format_g(v, 12); }

}  // namespace

size_t _dxf_normalise_lines(std::string& bytes) {
  // In place: every break a text line can end in becomes one LF and undecodable bytes go, so the text only
  // shrinks and no line has to be held on its own.
  const size_t n = bytes.size();
  size_t out = 0, i = 0, lines = 0;
  bool pending = false;  // a line has started (text, or a break that ends an empty line)
  auto end_line = [&] {
    bytes[out++] = '\n';
    ++lines;
    pending = false;
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      end_line();
      ++i;
      continue;
    }
    if (c == '\r') {
      end_line();
      i += (i + 1 < n && bytes[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c < 0x80) {
      bytes[out++] = static_cast<char>(c);
      pending = true;
      ++i;
      continue;
    }
    size_t len = utf8_sequence(bytes, i);
    if (len == 0) {  // undecodable: dropped
      ++i;
      continue;
    }
    std::string_view seq(bytes.data() + i, len);
    if (seq == "\xC2\x85" || seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
      end_line();
    } else {
      std::memmove(&bytes[out], bytes.data() + i, len);
      out += len;
      pending = true;
    }
    i += len;
  }
  bytes.resize(out);
  if (pending) {  // the last line had no break: the only place the text can grow, by one byte
    bytes.push_back('\n');
    ++lines;
  }
  return lines;
}

std::vector<std::string> _dxf_split_lines(const std::string& bytes) {
  std::string text = bytes;
  _dxf_normalise_lines(text);
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t at = text.find('\n', from);
    lines.emplace_back(text, from, at - from);
    from = at + 1;
  }
  return lines;
}

namespace {

// The pairs of a normalised text, read in place: a code line, then its value line (empty past the end).
class PairReader {
 public:
  explicit PairReader(std::string_view text) : text_(text) {}
  bool next() {
    if (pos_ >= text_.size()) return false;
    raw_code_ = line();
    raw_value_ = line();
    code_ = strip_view(raw_code_);
    value_ = strip_view(raw_value_);
    return true;
  }
  std::string_view code() const { return code_; }
  std::string_view value() const { return value_; }
  std::string_view raw_code() const { return raw_code_; }
  std::string_view raw_value() const { return raw_value_; }
  bool value_is(std::string_view upper) const {
    if (value_.size() != upper.size()) return false;
    for (size_t i = 0; i < upper.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(value_[i])) != upper[i]) return false;
    return true;
  }

 private:
  std::string_view line() {
    if (pos_ >= text_.size()) return {};
    const size_t at = text_.find('\n', pos_);
    std::string_view l = text_.substr(pos_, at - pos_);
    pos_ = at + 1;
    return l;
  }
  static std::string_view strip_view(std::string_view s) {
    while (!s.empty() && is_strip_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_strip_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }
  std::string_view text_;
  size_t pos_ = 0;
  std::string_view raw_code_, raw_value_, code_, value_;
};

// Where the reader stands: the drawing's ENTITIES section is found only as "0 SECTION" then "2 ENTITIES", so a
// block that happens to be named ENTITIES is never taken for it.
struct SectionWalk {
  bool previous_was_section = false;
  bool in_entities = false, entities_done = false;
  bool second_entities = false;  // a later ENTITIES section, which no pass here reads
  std::string entity;            // upper-case type of the entity being read
  // Returns true for a pair that belongs to an entity inside the drawing's section (after its type line).
  bool step(const PairReader& r) {
    const bool opens = r.code() == "0" && r.value_is("SECTION");
    if (!in_entities && !entities_done && previous_was_section && r.code() == "2" && r.value_is("ENTITIES")) {
      in_entities = true;
      entity.clear();
      previous_was_section = false;
      return false;
    }
    if (entities_done && previous_was_section && r.code() == "2" && r.value_is("ENTITIES")) second_entities = true;
    previous_was_section = opens;
    if (!in_entities) return false;
    if (r.code() == "0") {
      entity = common::upper_ascii(std::string(r.value()));
      if (entity == "ENDSEC") {
        in_entities = false;
        entities_done = true;
      }
      return false;
    }
    return true;
  }
};

bool read_number(std::string_view text, double& v) {
  return common::parse_double(std::string(text), v) && std::isfinite(v);
}

// The extents of one LWPOLYLINE, its arcs included: a bulged vertex starts an arc to the next vertex (the
// last one's closes a closed polyline), and the arc's leftmost, rightmost, lowest and highest points count.
struct PolylineExtent {
  struct Vertex {
    double x = 0, y = 0, bulge = 0;
  };
  std::vector<Vertex> vertices;
  int flags = 0;

  void start() {
    vertices.clear();
    flags = 0;
  }
  void add_to(double& min_x, double& max_x, double& min_y, double& max_y) const {
    const size_t n = vertices.size();
    for (size_t i = 0; i < n; ++i) {
      const Vertex& a = vertices[i];
      if (a.bulge == 0 || (i + 1 == n && !(flags & 1))) continue;
      const Vertex& b = vertices[(i + 1) % n];
      const double cx = b.x - a.x, cy = b.y - a.y, chord = std::hypot(cx, cy);
      if (chord == 0) continue;
      // The centre lies left of the chord by chord (1 - bulge^2) / (4 bulge); the sweep is 4 atan(bulge).
      const double d = chord * (1 - a.bulge * a.bulge) / (4 * a.bulge);
      const double ox = (a.x + b.x) / 2 - cy / chord * d, oy = (a.y + b.y) / 2 + cx / chord * d;
      const double radius = std::hypot(a.x - ox, a.y - oy);
      const double start = std::atan2(a.y - oy, a.x - ox), sweep = 4 * std::atan(a.bulge);
      for (int k = 0; k < 4; ++k) {
        const double angle = k * M_PI / 2;
        double along = sweep > 0 ? angle - start : start - angle;
        along = std::fmod(std::fmod(along, 2 * M_PI) + 2 * M_PI, 2 * M_PI);
        if (along > std::fabs(sweep)) continue;
        const double px = ox + radius * std::cos(angle), py = oy + radius * std::sin(angle);
        min_x = std::min(min_x, px), max_x = std::max(max_x, px);
        min_y = std::min(min_y, py), max_y = std::max(max_y, py);
      }
    }
  }
};

// The header's point variables and units, each rewritten at its first appearance only, within the pairs the
// file format keeps with it: up to the next variable or section end, within four for $INSUNITS and nine for a point.
struct HeaderRewrite {
  double width, height;
  int variable = 0;  // 1 $INSUNITS, 2 $EXTMIN, 3 $EXTMAX, 0 none
  int left = 0;
  bool seen[4] = {false, false, false, false};
  // The value line to write instead of the pair's own, or nothing.
  std::optional<std::string> step(const PairReader& r) {
    if (variable != 0) {
      if (left-- <= 0 || r.code() == "9" || r.code() == "0") {
        variable = 0;
      } else if (variable == 1 && r.code() == "70") {
        variable = 0;
        return std::string("4");
      } else if (variable >= 2 && (r.code() == "10" || r.code() == "20")) {
        const bool x = r.code() == "10";
        return g12(variable == 2 ? 0.0 : (x ? width : height));
      }
    }
    if (variable == 0 && r.code() == "9") {
      int v = r.value_is("$INSUNITS") ? 1 : r.value_is("$EXTMIN") ? 2 : r.value_is("$EXTMAX") ? 3 : 0;
      if (v != 0 && !seen[v]) {
        seen[v] = true;
        variable = v;
        left = v == 1 ? 4 : 9;
      }
    }
    return std::nullopt;
  }
};

// The header's variables as the first pass reads them: every name once, since readers differ on which of two
// values counts (the rewrite below only reaches the first), and the units value the rewrite replaces, found
// within the same pairs.
struct HeaderScan {
  std::set<std::string> names;
  std::optional<std::string> repeated;
  std::optional<std::string> units;  // the value of $INSUNITS's 70 pair
  bool has_header = false;           // a HEADER section, which a missing $INSUNITS is written into
  bool in_units = false, previous_was_section = false;
  int left = 0;
  void step(const PairReader& r) {
    if (previous_was_section && r.code() == "2" && r.value_is("HEADER")) has_header = true;
    previous_was_section = r.code() == "0" && r.value_is("SECTION");
    if (in_units) {
      if (left-- <= 0 || r.code() == "9" || r.code() == "0") {  // never the next variable's value
        in_units = false;
      } else if (r.code() == "70") {
        in_units = false;
        units = std::string(r.value());
      }
    }
    if (r.code() != "9") return;
    const std::string name = common::upper_ascii(std::string(r.value()));
    if (!names.insert(name).second && !repeated) repeated = name;
    if (name == "$INSUNITS" && !units && !in_units) in_units = true, left = 4;
  }
};

// A file without $INSUNITS gets it, since a reader may take a file without units for inches: at the end of
// its header, or in a header of its own before the first section.
struct UnitsInsert {
  bool has_header;
  bool done = false, previous_was_section = false, in_header = false;
  // The lines to write before this pair, or nothing.
  const char* step(const PairReader& r) {
    if (done) return nullptr;
    const bool opens = r.code() == "0" && r.value_is("SECTION");
    if (!has_header && opens) {
      done = true;
      return "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n70\n4\n0\nENDSEC";
    }
    if (previous_was_section && r.code() == "2" && r.value_is("HEADER")) in_header = true;
    previous_was_section = opens;
    if (in_header && r.code() == "0" && r.value_is("ENDSEC")) {
      done = true;
      return "9\n$INSUNITS\n70\n4";
    }
    return nullptr;
  }
};

// Millimetres per drawing unit for a $INSUNITS value: the lengths the format numbers 1 to 14, and 0 (unitless)
// read as millimetres; nothing for any other value.
std::optional<double> mm_per_unit(const std::optional<std::string>& units) {
  if (!units) return 1.0;
  long long code = -1;
  if (!common::parse_int(*units, code)) return std::nullopt;
  static constexpr double kMm[] = {1.0,     25.4,   304.8, 1609344.0, 1.0,  10.0, 1000.0, 1e6,
                                   2.54e-5, 0.0254, 914.4, 1e-7,      1e-6, 1e-3, 100.0};
  if (code < 0 || code >= static_cast<long long>(std::size(kMm))) return std::nullopt;
  return kMm[code];
}

std::string size_text(double w, double h) {
  return common::format_fixed(w, 2) + " \u00d7 " + common::format_fixed(h, 2) + " mm";
}

}  // namespace

DxfSizeResult enforce_direct_dxf_dimensions(const std::string& dxf_path, const std::string& target_w_mm,
                                            const std::string& target_h_mm) {
  double w = 0, h = 0;
  for (const auto* text : {&target_w_mm, &target_h_mm}) {
    double v = 0;
    if (!common::parse_double(*text, v)) {
      return {false, "Could not verify exact DXF size: could not convert \"" + *text + "\" to a number"};
    }
    (text == &target_w_mm ? w : h) = v;
  }
  return enforce_direct_dxf_dimensions(dxf_path, w, h);
}

namespace {
// The whole image a drawing keeps the scale of, and the drawing's share of it when known.
struct ImageScale {
  double width, height;
  std::optional<std::pair<double, double>> ink_share;
};

// `image`: the drawing's own size is the target, so only its units, position and extents are set, once its
// size is checked against the image's; otherwise it is made `width` x `height`.
DxfSizeResult enforce(const std::string& dxf_path, double width, double height, const ImageScale* image);
}  // namespace

DxfSizeResult enforce_direct_dxf_dimensions(const std::string& dxf_path, double width, double height) {
  return enforce(dxf_path, width, height, nullptr);
}

DxfSizeResult place_dxf_at_its_drawn_size(const std::string& dxf_path, double image_w_mm, double image_h_mm,
                                          std::optional<std::pair<double, double>> ink_share) {
  const ImageScale image{image_w_mm, image_h_mm, ink_share};
  return enforce(dxf_path, image_w_mm, image_h_mm, &image);
}

namespace {
DxfSizeResult enforce(const std::string& dxf_path, double width, double height, const ImageScale* image) {
  const bool keep_size = image != nullptr;
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    return {false, "Requested width and height must be greater than zero."};
  }
  try {
    std::error_code ec;
    if (!fs::is_regular_file(dxf_path, ec) || fs::file_size(dxf_path, ec) == 0 || ec) {
      return {false, "Generated DXF is missing or empty: " + dxf_path};
    }
    std::string text = common::read_file(dxf_path, kMaxDxfBytes);
    const size_t line_count = _dxf_normalise_lines(text);
    if (line_count < 4) return {false, "Generated DXF is not a valid ASCII DXF."};

    // First pass: the extents of the LWPOLYLINE vertices, and whatever else the drawing holds.
    double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    size_t x_count = 0, y_count = 0;
    bool bulged = false, invalid = false, second_entities = false;
    std::set<std::string> unsizable;
    HeaderScan scan;
    {
      PairReader r(text);
      SectionWalk walk;
      PolylineExtent polyline;
      bool in_polyline = false;
      while (r.next()) {
        const bool was_in_entities = walk.in_entities;
        if (!walk.step(r)) {
          if (!walk.in_entities) scan.step(r);
          if (was_in_entities && r.code() == "0") {
            if (in_polyline) polyline.add_to(min_x, max_x, min_y, max_y);
            in_polyline = walk.in_entities && walk.entity == "LWPOLYLINE";
            if (in_polyline) polyline.start();
          }
          if (walk.in_entities && r.code() == "0" && walk.entity != "LWPOLYLINE") unsizable.insert(walk.entity);
          continue;
        }
        if (walk.entity != "LWPOLYLINE") continue;
        double v = 0;
        if (r.code() == "10" || r.code() == "20") {
          if (!read_number(r.value(), v)) {
            invalid = true;
            continue;
          }
          if (r.code() == "10") {
            ++x_count, min_x = std::min(min_x, v), max_x = std::max(max_x, v);
            polyline.vertices.push_back({v, 0, 0});
          } else {
            ++y_count, min_y = std::min(min_y, v), max_y = std::max(max_y, v);
            if (!polyline.vertices.empty()) polyline.vertices.back().y = v;
          }
        } else if (r.code() == "42" && read_number(r.value(), v) && v != 0) {
          bulged = true;
          if (!polyline.vertices.empty()) polyline.vertices.back().bulge = v;
        } else if (r.code() == "70" && read_number(r.value(), v)) {
          polyline.flags = static_cast<int>(v);
        }
      }
      if (in_polyline) polyline.add_to(min_x, max_x, min_y, max_y);  // a file cut off inside the section
      second_entities = walk.second_entities;
    }
    if (scan.repeated) {
      return {false, "The downloaded DXF sets the header variable " + *scan.repeated +
                         " more than once; nothing was sent to the laser program."};
    }
    if (scan.names.count("$INSUNITS") && !scan.units) {
      return {false, "The downloaded DXF names $INSUNITS without its value; nothing was sent to the laser program."};
    }
    if (second_entities) unsizable.insert("a second ENTITIES section");
    if (!unsizable.empty()) {
      std::string names;
      for (const auto& n : unsizable) names += (names.empty() ? "" : ", ") + n;
      return {false, "The downloaded DXF holds geometry that cannot be sized exactly (" + names +
                         "); nothing was sent to the laser program."};
    }
    if (x_count == 0 || y_count == 0) {
      return {false, "The downloaded DXF contains no scalable LWPOLYLINE geometry."};
    }
    if (invalid) return {false, "The downloaded DXF contains invalid coordinates."};
    const double actual_w = max_x - min_x;
    const double actual_h = max_y - min_y;
    if (actual_w <= 0 || actual_h <= 0) return {false, "The downloaded DXF has zero-size geometry."};
    bool converted = false;  // drawn in other units than millimetres
    double downloaded_w = actual_w, downloaded_h = actual_h;
    if (keep_size) {
      // Stretched to W x H the units would not matter; at the drawing's own size they are its size.
      const std::optional<double> unit = mm_per_unit(scan.units);
      if (!unit) {
        return {false, "The downloaded DXF is drawn in units the laser hand-off cannot convert ($INSUNITS " +
                           *scan.units + "); nothing was sent to the laser program."};
      }
      converted = *unit != 1.0;
      width = downloaded_w = actual_w * *unit, height = downloaded_h = actual_h * *unit;
      // Without the share the size the drawing must have is unknown, and "no larger than the image" passes a
      // reply of any smaller size: it is never taken as verified.
      if (!image->ink_share) {
        return {false,
                "The drawing's share of the image is not known (the preview gave no usable ink share), so "
                "the size the downloaded DXF must have cannot be checked; nothing was sent to the laser "
                "program."};
      }
      // The preview that measured the share traces coarser than the conversion: a small slack, scaled.
      const double want_w = image->width * image->ink_share->first, want_h = image->height * image->ink_share->second;
      const double slack_w = 0.02 * want_w + 0.01 * image->width + 0.1;
      const double slack_h = 0.02 * want_h + 0.01 * image->height + 0.1;
      if (std::abs(width - want_w) > slack_w || std::abs(height - want_h) > slack_h) {
        return {false, "The downloaded DXF is " + size_text(width, height) + ", but the drawing is cut at " +
                           size_text(want_w, want_h) + " at the image's scale; nothing was sent to the laser program."};
      }
    }

    const bool needs_scaling = converted || std::abs(actual_w - width) > kTolerance ||
                               std::abs(actual_h - height) > kTolerance || std::abs(min_x) > kTolerance ||
                               std::abs(min_y) > kTolerance;
    const double scale_x = width / actual_w;
    const double scale_y = height / actual_h;
    // An arc's bulge keeps its shape only under one scale for both axes.
    if (needs_scaling && bulged && std::abs(scale_x - scale_y) > 1e-9 * std::max(scale_x, scale_y)) {
      return {false,
              "The downloaded DXF holds arcs (bulged LWPOLYLINE vertices) that cannot be sized exactly to a "
              "different width and height ratio; nothing was sent to the laser program."};
    }

    // Second pass: the same pairs written out, streamed into the temp file.
    common::AtomicWriteOptions options;
    options.temp_name = fs::path(dxf_path).filename().string() + ".sizing.tmp";  // a fixed name, never followed
    common::AtomicFile out(dxf_path, options);
    std::string chunk;
    chunk.reserve(1 << 16);
    auto put = [&](std::string_view line) {
      chunk.append(line);
      chunk.push_back('\n');
      if (chunk.size() >= (1 << 16)) {
        out.write(chunk);
        chunk.clear();
      }
    };
    PairReader r(text);
    SectionWalk walk;
    HeaderRewrite header{width, height};
    UnitsInsert units{scan.has_header, /*done=*/scan.units.has_value()};  // a file with units gets none
    while (r.next()) {
      const bool vertex = walk.step(r) && walk.entity == "LWPOLYLINE" && (r.code() == "10" || r.code() == "20");
      std::optional<std::string> header_value = walk.in_entities ? std::nullopt : header.step(r);
      if (const char* before = walk.in_entities ? nullptr : units.step(r)) put(before);
      put(r.raw_code());
      if (vertex && needs_scaling) {
        double v = 0;
        read_number(r.value(), v);
        put(r.code() == "10" ? g12((v - min_x) * scale_x) : g12((v - min_y) * scale_y));
      } else if (header_value) {
        put(*header_value);
      } else {
        // The raw value line; a last code line without one gets an empty value line.
        put(r.raw_value());
      }
    }
    out.write(chunk);
    out.commit();

    std::cout << "DIRECT DXF VERIFIED: requested=" << common::format_fixed(width, 3) << " x "
              << common::format_fixed(height, 3) << " mm; downloaded=" << common::format_fixed(downloaded_w, 3) << " x "
              << common::format_fixed(downloaded_h, 3) << " mm; corrected=" << (needs_scaling ? "True" : "False")
              << std::endl;
    return {true, "Exact DXF size verified."};
  } catch (const std::exception& e) {
    return {false, std::string("Could not verify exact DXF size: ") + e.what()};
  }
}
}  // namespace

}  // namespace movra::client
