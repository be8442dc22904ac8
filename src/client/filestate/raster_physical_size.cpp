#include "client/filestate/raster_physical_size.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "common/text.hpp"
#include "geometry/svg_reader.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

using Bytes = std::string;

uint16_t be16(const Bytes& b, size_t o) {
  return static_cast<uint16_t>((static_cast<unsigned char>(b[o]) << 8) | static_cast<unsigned char>(b[o + 1]));
}
uint32_t be32(const Bytes& b, size_t o) { return (static_cast<uint32_t>(be16(b, o)) << 16) | be16(b, o + 2); }
uint32_t le32(const Bytes& b, size_t o) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[o + static_cast<size_t>(i)]);
  return v;
}
uint16_t le16(const Bytes& b, size_t o) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[o]) | (static_cast<unsigned char>(b[o + 1]) << 8));
}

using DpiPair = std::pair<double, double>;

// What one file declares, as the readers found it.
struct RasterMeta {
  long long width = 0;
  long long height = 0;
  std::optional<DpiPair> reported;           // the image reader's own resolution
  std::optional<DpiPair> jfif;               // JFIF density, in dpi (units 1 or 2 only)
  std::optional<Bytes> exif;                 // TIFF-structured EXIF block
  std::map<int, Bytes> photoshop_resources;  // 8BIM blocks by id; last one wins
};

// ---- EXIF (TIFF) ------------------------------------------------------------------------------------------

struct ExifIfd0 {
  std::optional<double> x_resolution;
  std::optional<double> y_resolution;
  std::optional<long long> resolution_unit;
};

// Reads tags 282, 283 and 296 of the first directory; throws std::runtime_error on a malformed block.
ExifIfd0 read_exif_ifd0(const Bytes& tiff) {
  if (tiff.size() < 8) throw std::runtime_error("short exif");
  bool little;
  if (tiff.compare(0, 2, "II") == 0)
    little = true;
  else if (tiff.compare(0, 2, "MM") == 0)
    little = false;
  else
    throw std::runtime_error("bad exif byte order");
  auto u16 = [&](size_t o) -> uint32_t {
    if (o + 2 > tiff.size()) throw std::runtime_error("exif out of range");
    return little ? le16(tiff, o) : be16(tiff, o);
  };
  auto u32 = [&](size_t o) -> uint32_t {
    if (o + 4 > tiff.size()) throw std::runtime_error("exif out of range");
    return little ? le32(tiff, o) : be32(tiff, o);
  };
  if (u16(2) != 42) throw std::runtime_error("bad exif magic");
  size_t ifd = u32(4);
  uint32_t count = u16(ifd);
  ExifIfd0 out;
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = ifd + 2 + 12 * static_cast<size_t>(i);
    uint32_t tag = u16(e);
    uint32_t type = u16(e + 2);
    uint32_t n = u32(e + 4);
    if (tag != 282 && tag != 283 && tag != 296) continue;
    if (n < 1) continue;
    static const int sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    if (type < 1 || type > 12) continue;
    size_t total = static_cast<size_t>(sizes[type]) * n;
    size_t at = total <= 4 ? e + 8 : u32(e + 8);
    double value;
    switch (type) {
      case 3:
        value = u16(at);
        break;
      case 8:
        value = static_cast<int16_t>(u16(at));
        break;
      case 4:
        value = u32(at);
        break;
      case 9:
        value = static_cast<int32_t>(u32(at));
        break;
      case 5: {
        double num = u32(at), den = u32(at + 4);
        value = den == 0 ? std::nan("") : num / den;
        break;
      }
      case 10: {
        double num = static_cast<int32_t>(u32(at)), den = static_cast<int32_t>(u32(at + 4));
        value = den == 0 ? std::nan("") : num / den;
        break;
      }
      case 11: {
        uint32_t bits = u32(at);
        float f;
        std::memcpy(&f, &bits, 4);
        value = f;
        break;
      }
      case 12: {
        uint64_t bits = (static_cast<uint64_t>(u32(little ? at + 4 : at)) << 32) | u32(little ? at : at + 4);
        std::memcpy(&value, &bits, 8);
        break;
      }
      case 1:
      case 6:
      case 7:
        if (at >= tiff.size()) throw std::runtime_error("exif out of range");
        value = static_cast<unsigned char>(tiff[at]);
        break;
      default:
        continue;  // ASCII and the like carry no number
    }
    if (tag == 282)
      out.x_resolution = value;
    else if (tag == 283)
      out.y_resolution = value;
    else if (std::isfinite(value))
      // Out of range the cast is undefined; a huge unit is neither inches nor centimetres, so saturate.
      out.resolution_unit = value >= 9.2e18    ? std::numeric_limits<long long>::max()
                            : value <= -9.2e18 ? std::numeric_limits<long long>::min()
                                               : static_cast<long long>(value);
  }
  return out;
}

// Strips an "Exif\0\0" lead when present.
Bytes exif_tiff(const Bytes& data) {
  if (data.compare(0, 6, std::string("Exif\0\0", 6)) == 0) return data.substr(6);
  return data;
}

// ---- JPEG -------------------------------------------------------------------------------------------------

void parse_photoshop(const Bytes& d, std::map<int, Bytes>& out) {
  size_t p = 14;
  while (p + 4 <= d.size() && d.compare(p, 4, "8BIM") == 0) {
    p += 4;
    if (p + 2 > d.size()) return;
    int id = be16(d, p);
    p += 2;
    if (p >= d.size()) return;
    size_t name_len = static_cast<unsigned char>(d[p]);
    size_t name_total = 1 + name_len;
    if (name_total % 2) ++name_total;
    p += name_total;
    if (p + 4 > d.size()) return;
    size_t size = be32(d, p);
    p += 4;
    if (size > d.size() - std::min(p, d.size())) return;
    out[id] = d.substr(p, size);
    p += size + (size % 2);
  }
}

std::optional<RasterMeta> read_jpeg(std::ifstream& in) {
  Bytes head(2, '\0');
  if (!in.read(head.data(), 2) || static_cast<unsigned char>(head[0]) != 0xFF ||
      static_cast<unsigned char>(head[1]) != 0xD8)
    return std::nullopt;
  RasterMeta m;
  std::optional<int> jfif_units;
  std::optional<std::pair<int, int>> jfif_density;
  bool size_found = false;
  for (;;) {
    int c = in.get();
    if (c == EOF) break;
    if (c != 0xFF) continue;  // tolerate stray bytes between segments
    int marker;
    do marker = in.get();
    while (marker == 0xFF);
    if (marker == EOF) break;
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan: metadata is over
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    unsigned char lb[2];
    if (!in.read(reinterpret_cast<char*>(lb), 2)) break;
    size_t len = (static_cast<size_t>(lb[0]) << 8) | lb[1];
    if (len < 2) break;
    Bytes data(len - 2, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    bool truncated = data.size() != len - 2;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (data.size() >= 5 && !size_found) {
        m.height = be16(data, 1);
        m.width = be16(data, 3);
        size_found = true;
      }
    } else if (marker == 0xE0 && data.compare(0, 4, "JFIF") == 0 && !jfif_units) {
      jfif_units = data.size() > 7 ? static_cast<unsigned char>(data[7]) : 0;
      if (data.size() >= 12)
        jfif_density = std::make_pair(static_cast<int>(be16(data, 8)), static_cast<int>(be16(data, 10)));
    } else if (marker == 0xE1 && data.compare(0, 6, std::string("Exif\0\0", 6)) == 0 && !m.exif) {
      m.exif = data.substr(6);
    } else if (marker == 0xED && data.compare(0, 14, std::string("Photoshop 3.0\0", 14)) == 0) {
      parse_photoshop(data, m.photoshop_resources);
    }
    if (truncated) break;
  }
  if (!size_found) return std::nullopt;
  // The reader's own resolution: JFIF first, then EXIF's XResolution, else 72 when EXIF is unusable.
  if (jfif_units && jfif_density && (*jfif_units == 1 || *jfif_units == 2)) {
    double f = *jfif_units == 2 ? 2.54 : 1.0;
    DpiPair p{jfif_density->first * f, jfif_density->second * f};
    m.reported = p;
    m.jfif = p;
  } else if (m.exif) {
    try {
      ExifIfd0 ifd = read_exif_ifd0(*m.exif);
      if (!ifd.resolution_unit || !ifd.x_resolution || std::isnan(*ifd.x_resolution))
        throw std::runtime_error("no res");
      double dpi = *ifd.x_resolution * (*ifd.resolution_unit == 3 ? 2.54 : 1.0);
      m.reported = DpiPair{dpi, dpi};
    } catch (const std::exception&) {
      m.reported = DpiPair{72.0, 72.0};
    }
  }
  return m;
}

// ---- PNG --------------------------------------------------------------------------------------------------

std::optional<Bytes> inflate_bytes(const Bytes& in, size_t cap = 16u << 20) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  Bytes out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > cap) break;
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// ImageMagick's text form: "\nexif\n   <length>\n<hex digits...>".
std::optional<Bytes> decode_raw_profile(const Bytes& text) {
  size_t p = 0;
  while (p < text.size() && text[p] == '\n') ++p;
  size_t nl = text.find('\n', p);  // after the profile name
  if (nl == std::string::npos) return std::nullopt;
  p = nl + 1;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  size_t len_end = text.find('\n', p);
  if (len_end == std::string::npos) return std::nullopt;
  long long length = std::atoll(text.substr(p, len_end - p).c_str());
  if (length <= 0 || length > (16ll << 20)) return std::nullopt;
  Bytes out;
  int hi = -1;
  for (size_t i = len_end + 1; i < text.size() && static_cast<long long>(out.size()) < length; ++i) {
    char c = text[i];
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0)
      hi = v;
    else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::optional<RasterMeta> read_png(std::ifstream& in) {
  Bytes sig(8, '\0');
  if (!in.read(sig.data(), 8) || sig != std::string("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
  RasterMeta m;
  bool have_ihdr = false;
  std::optional<Bytes> raw_profile;
  for (;;) {
    Bytes hdr(8, '\0');
    if (!in.read(hdr.data(), 8)) break;
    uint32_t len = be32(hdr, 0);
    std::string type = hdr.substr(4, 4);
    if (len > (64u << 20)) break;
    bool wanted =
        type == "IHDR" || type == "pHYs" || type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt";
    Bytes data;
    if (wanted) {
      data.resize(len);
      if (!in.read(data.data(), len)) break;
      in.seekg(4, std::ios::cur);  // CRC
    } else {
      if (type == "IEND") break;
      in.seekg(static_cast<std::streamoff>(len) + 4, std::ios::cur);
      if (!in) break;
    }
    if (type == "IHDR" && len >= 8 && !have_ihdr) {
      m.width = be32(data, 0);
      m.height = be32(data, 4);
      have_ihdr = true;
    } else if (type == "pHYs" && len >= 9) {
      if (static_cast<unsigned char>(data[8]) == 1)
        m.reported = DpiPair{be32(data, 0) * 0.0254, be32(data, 4) * 0.0254};
    } else if (type == "eXIf" && !m.exif) {
      m.exif = exif_tiff(data);
    } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      size_t z = data.find('\0');
      if (z == std::string::npos || data.compare(0, z, "Raw profile type exif") != 0 || raw_profile) continue;
      std::optional<Bytes> text;
      if (type == "tEXt")
        text = data.substr(z + 1);
      else if (type == "zTXt" && z + 2 <= data.size())
        text = inflate_bytes(data.substr(z + 2));
      else if (type == "iTXt" && z + 3 <= data.size()) {
        bool compressed = data[z + 1] != 0;
        size_t lang_end = data.find('\0', z + 3);
        size_t key_end = lang_end == std::string::npos ? lang_end : data.find('\0', lang_end + 1);
        if (key_end != std::string::npos) {
          Bytes body = data.substr(key_end + 1);
          text = compressed ? inflate_bytes(body) : std::optional<Bytes>(body);
        }
      }
      if (text) raw_profile = decode_raw_profile(*text);
    }
  }
  if (!have_ihdr) return std::nullopt;
  if (!m.exif && raw_profile) m.exif = exif_tiff(*raw_profile);
  return m;
}

// ---- BMP --------------------------------------------------------------------------------------------------

std::optional<RasterMeta> read_bmp(std::ifstream& in) {
  Bytes head(54, '\0');
  in.read(head.data(), 54);
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.size() < 26 || head.compare(0, 2, "BM") != 0) return std::nullopt;
  RasterMeta m;
  uint32_t header_size = le32(head, 14);
  if (header_size == 12) {
    m.width = le16(head, 18);
    m.height = le16(head, 20);
    return m;
  }
  static const std::set<uint32_t> info_sizes = {40, 52, 56, 64, 108, 124};
  if (!info_sizes.count(header_size) || head.size() < 46) return std::nullopt;
  m.width = static_cast<int32_t>(le32(head, 18));
  m.height = std::llabs(static_cast<int32_t>(le32(head, 22)));  // negative: stored top-down
  m.reported = DpiPair{le32(head, 38) / 39.3701, le32(head, 42) / 39.3701};
  return m;
}

double round6(double v) { return std::round(v * 1e6) / 1e6; }

// The content decides the reader, as an image library would; the extension only admits the file.
std::optional<RasterMeta> read_meta(const std::string& file_path) {
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return std::nullopt;
  char magic[2] = {0, 0};
  in.read(magic, 2);
  in.clear();
  in.seekg(0);
  if (static_cast<unsigned char>(magic[0]) == 0x89 && magic[1] == 'P') return read_png(in);
  if (static_cast<unsigned char>(magic[0]) == 0xFF && static_cast<unsigned char>(magic[1]) == 0xD8)
    return read_jpeg(in);
  if (magic[0] == 'B' && magic[1] == 'M') return read_bmp(in);
  return std::nullopt;
}

}  // namespace

std::optional<double> _valid_dpi(double value) {
  if (std::isfinite(value) && value > 1.0 && value <= 100000.0) return value;
  return std::nullopt;
}

bool _generic_screen_dpi(double x, double y) {
  return (std::fabs(x - 72.0) <= 1.0 && std::fabs(y - 72.0) <= 1.0) ||
         (std::fabs(x - 96.0) <= 1.0 && std::fabs(y - 96.0) <= 1.0);
}

std::optional<SizeMm> _mm_from_dpi(double pixel_w, double pixel_h, double dpi_x, double dpi_y) {
  auto dx = _valid_dpi(dpi_x);
  auto dy = _valid_dpi(dpi_y);
  if (!dx || !dy) return std::nullopt;
  double w = pixel_w * 25.4 / *dx;
  double h = pixel_h * 25.4 / *dy;
  auto ok = [](double v) { return std::isfinite(v) && v > 0.0 && v <= 100000.0; };
  if (!ok(w) || !ok(h)) return std::nullopt;
  return SizeMm{w, h};
}

std::optional<SizeMm> _imported_raster_physical_size_mm(const std::string& file_path) {
  try {
    std::string ext = common::lower_extension(file_path);
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".bmp") return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(file_path, ec)) return std::nullopt;
    std::optional<RasterMeta> meta = read_meta(file_path);
    if (!meta || meta->width <= 0 || meta->height <= 0) return std::nullopt;
    const double pw = static_cast<double>(meta->width);
    const double ph = static_cast<double>(meta->height);

    // Photoshop's own resolution resource counts even at 72 or 96.
    auto res = meta->photoshop_resources.find(1005);
    if (res != meta->photoshop_resources.end() && res->second.size() >= 16) {
      double h = be32(res->second, 0) / 65536.0;
      double v = be32(res->second, 8) / 65536.0;
      if (auto size = _mm_from_dpi(pw, ph, h, v)) return size;
    }

    std::vector<DpiPair> candidates;
    auto add = [&](const std::optional<DpiPair>& p) {
      if (!p) return;
      auto x = _valid_dpi(p->first);
      auto y = _valid_dpi(p->second);
      if (x && y) candidates.emplace_back(*x, *y);
    };
    add(meta->reported);
    add(meta->jfif);
    if (meta->exif) {
      try {
        ExifIfd0 ifd = read_exif_ifd0(*meta->exif);
        if (ifd.x_resolution && ifd.y_resolution) {
          long long unit = ifd.resolution_unit.value_or(2);
          if (unit == 0) unit = 2;
          double f = unit == 3 ? 2.54 : 1.0;
          if (unit == 2 || unit == 3) add(DpiPair{*ifd.x_resolution * f, *ifd.y_resolution * f});
        }
      } catch (const std::exception&) {
        // unreadable EXIF: this source is left out
      }
    }
    std::set<std::pair<double, double>> seen;
    for (const DpiPair& c : candidates) {
      auto key = std::make_pair(round6(c.first), round6(c.second));
      if (!seen.insert(key).second) continue;
      if (_generic_screen_dpi(c.first, c.second)) continue;
      if (auto size = _mm_from_dpi(pw, ph, c.first, c.second)) return size;
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<long long, long long>> raster_pixel_dimensions(const std::string& file_path) {
  try {
    std::optional<RasterMeta> meta = read_meta(file_path);
    if (!meta || meta->width <= 0 || meta->height <= 0) return std::nullopt;
    return std::make_pair(meta->width, meta->height);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SizeMm> _imported_svg_drawing_size_mm(const std::string& file_path) {
  try {
    if (common::lower_extension(file_path) != ".svg") return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(file_path, ec)) return std::nullopt;
    // The extents of the outlines that will be cut, as the service sizes an SVG item by them.
    double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
    for (const auto& c : geometry::read_svg_file_contours(file_path))
      for (const auto& p : c->points) {
        min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
      }
    const double w = max_x - min_x, h = max_y - min_y;
    auto ok = [](double v) { return std::isfinite(v) && v > 0.0 && v <= 100000.0; };
    if (!ok(w) || !ok(h)) return std::nullopt;
    return SizeMm{w, h};
  } catch (...) {
    return std::nullopt;
  }
}

FileViewStatePtr initialise_imported_file_dimensions(const std::string& file_path) {
  FileViewStatePtr state = get_file_state(file_path);
  bool known = state->read([](const FileViewFields& f) { return f.source_physical_w_mm && f.source_physical_h_mm; });
  if (known) return state;
  const bool svg = common::lower_extension(file_path) == ".svg";
  std::optional<SizeMm> size =
      svg ? _imported_svg_drawing_size_mm(file_path) : _imported_raster_physical_size_mm(file_path);
  if (!size) return state;
  state->update([&](FileViewFields& f) {
    apply_physical_size(f, *size, svg ? "svg_drawing_extents" : "embedded_file_metadata");
  });
  return state;
}

void apply_physical_size(FileViewFields& f, const SizeMm& size, const std::string& source) {
  f.target_w = size.first;
  f.target_h = size.second;
  f.source_physical_w_mm = size.first;
  f.source_physical_h_mm = size.second;
  f.source_physical_aspect = size.first / size.second;
  f.lock_aspect = true;
  f.last_dim_axis = std::string("w");  // a temporary: GCC 12 warns falsely (-Wrestrict) on the literal
  f._import_physical_size_source = source;
}

}  // namespace movra::client
