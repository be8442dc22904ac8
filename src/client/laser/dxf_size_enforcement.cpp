#include "client/laser/dxf_size_enforcement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>

#include "common/atomic_file.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

constexpr double kTolerance = 0.001;

// Python's strip of a DXF line also drops the separators 0x1C..0x1F, which common::strip_ascii keeps.
bool is_strip_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_strip_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_strip_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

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

std::vector<std::string> _dxf_split_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  lines.reserve(bytes.size() / 8 + 1);
  std::string current;
  bool pending = false;  // a line has started (text, or a break that ends an empty line)
  size_t i = 0;
  const size_t n = bytes.size();
  auto end_line = [&] {
    lines.push_back(std::move(current));
    current.clear();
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
      current.push_back(static_cast<char>(c));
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
      current.append(seq);
      pending = true;
    }
    i += len;
  }
  if (pending) end_line();
  return lines;
}

void update_header_point(const std::vector<DxfPair>& pairs, std::vector<std::string>& raw_lines,
                         const std::string& variable_name, double x_value, double y_value) {
  size_t p = 0;
  for (; p < pairs.size(); ++p) {
    if (pairs[p].code == "9" && common::upper_ascii(pairs[p].value) == variable_name) break;
  }
  if (p == pairs.size()) return;
  for (size_t i = p + 1; i < std::min(pairs.size(), p + 10); ++i) {
    const std::string& code = pairs[i].code;
    // The next variable ends the walk, and so does the end of the header ("0" ENDSEC): the nine pairs could
    // otherwise reach the vertices of an entity in the next section.
    if (code == "9" || code == "0") break;
    if (code == "10") raw_lines[2 * i + 1] = g12(x_value);
    if (code == "20") raw_lines[2 * i + 1] = g12(y_value);
  }
}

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

DxfSizeResult enforce_direct_dxf_dimensions(const std::string& dxf_path, double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    return {false, "Requested width and height must be greater than zero."};
  }
  try {
    std::error_code ec;
    if (!fs::is_regular_file(dxf_path, ec) || fs::file_size(dxf_path, ec) == 0 || ec) {
      return {false, "Generated DXF is missing or empty: " + dxf_path};
    }
    std::vector<std::string> raw_lines = _dxf_split_lines(common::read_file(dxf_path));
    if (raw_lines.size() < 4) return {false, "Generated DXF is not a valid ASCII DXF."};
    if (raw_lines.size() % 2 == 1) raw_lines.emplace_back();

    std::vector<DxfPair> pairs(raw_lines.size() / 2);
    for (size_t k = 0; k < pairs.size(); ++k) {
      pairs[k].code = strip(raw_lines[2 * k]);
      pairs[k].value = strip(raw_lines[2 * k + 1]);
    }

    std::vector<size_t> x_pair_indices, y_pair_indices;
    bool in_entities = false;
    std::string current_entity;
    for (size_t k = 0; k < pairs.size(); ++k) {
      const std::string& code = pairs[k].code;
      if (code == "2" && common::upper_ascii(pairs[k].value) == "ENTITIES") {
        in_entities = true;
        current_entity.clear();
        continue;
      }
      if (!in_entities) continue;
      if (code == "0") {
        current_entity = common::upper_ascii(pairs[k].value);
        if (current_entity == "ENDSEC") break;
        continue;
      }
      if (current_entity == "LWPOLYLINE") {
        if (code == "10") x_pair_indices.push_back(k);
        if (code == "20") y_pair_indices.push_back(k);
      }
    }
    if (x_pair_indices.empty() || y_pair_indices.empty()) {
      return {false, "The downloaded DXF contains no scalable LWPOLYLINE geometry."};
    }

    auto read_values = [&](const std::vector<size_t>& indices, std::vector<double>& out) {
      out.reserve(indices.size());
      for (size_t k : indices) {
        double v = 0;
        // Words such as "nan" and "inf" read as numbers but are no coordinates.
        if (!common::parse_double(pairs[k].value, v) || !std::isfinite(v)) return false;
        out.push_back(v);
      }
      return true;
    };
    std::vector<double> xs, ys;
    if (!read_values(x_pair_indices, xs) || !read_values(y_pair_indices, ys)) {
      return {false, "The downloaded DXF contains invalid coordinates."};
    }
    auto [min_x_it, max_x_it] = std::minmax_element(xs.begin(), xs.end());
    auto [min_y_it, max_y_it] = std::minmax_element(ys.begin(), ys.end());
    const double min_x = *min_x_it, max_x = *max_x_it, min_y = *min_y_it, max_y = *max_y_it;
    const double actual_w = max_x - min_x;
    const double actual_h = max_y - min_y;
    if (actual_w <= 0 || actual_h <= 0) return {false, "The downloaded DXF has zero-size geometry."};

    const bool needs_scaling = std::abs(actual_w - width) > kTolerance || std::abs(actual_h - height) > kTolerance ||
                               std::abs(min_x) > kTolerance || std::abs(min_y) > kTolerance;
    if (needs_scaling) {
      const double scale_x = width / actual_w;
      const double scale_y = height / actual_h;
      for (size_t i = 0; i < x_pair_indices.size(); ++i) {
        raw_lines[2 * x_pair_indices[i] + 1] = g12((xs[i] - min_x) * scale_x);
      }
      for (size_t i = 0; i < y_pair_indices.size(); ++i) {
        raw_lines[2 * y_pair_indices[i] + 1] = g12((ys[i] - min_y) * scale_y);
      }
    }

    for (size_t p = 0; p < pairs.size(); ++p) {
      if (pairs[p].code == "9" && common::upper_ascii(pairs[p].value) == "$INSUNITS") {
        for (size_t i = p + 1; i < std::min(pairs.size(), p + 5); ++i) {
          if (pairs[i].code == "70") {
            raw_lines[2 * i + 1] = "4";
            break;
          }
        }
        break;
      }
    }
    update_header_point(pairs, raw_lines, "$EXTMIN", 0.0, 0.0);
    update_header_point(pairs, raw_lines, "$EXTMAX", width, height);

    size_t total = 0;
    for (const auto& l : raw_lines) total += l.size() + 1;
    std::string text;
    text.reserve(total);
    for (const auto& l : raw_lines) {
      text += l;
      text += '\n';
    }
    common::AtomicWriteOptions options;
    options.temp_name = fs::path(dxf_path).filename().string() + ".sizing.tmp";  // a fixed name, never followed
    common::write_file_atomic(dxf_path, text, options);

    std::cout << "DIRECT DXF VERIFIED: requested=" << common::format_fixed(width, 3) << " x "
              << common::format_fixed(height, 3) << " mm; downloaded=" << common::format_fixed(actual_w, 3) << " x "
              << common::format_fixed(actual_h, 3) << " mm; corrected=" << (needs_scaling ? "True" : "False")
              << std::endl;
    return {true, "Exact DXF size verified."};
  } catch (const std::exception& e) {
    return {false, std::string("Could not verify exact DXF size: ") + e.what()};
  }
}

}  // namespace movra::client
