// The BMP forms the queue takes, read as OpenCV 4.6 reads them (the same layouts, grey weights and RLE
// rules), so a file looks the same as before. Every read is bounds-checked: a file that ends early is refused.
#include "common/image_codec.hpp"

#include <array>
#include <cstring>

namespace movra::common {

namespace {

enum Compression : std::uint32_t { RGB = 0, RLE8 = 1, RLE4 = 2, BITFIELDS = 3 };

struct Entry {
  unsigned char b = 0, g = 0, r = 0, a = 0;
};

[[noreturn]] void damaged(const char* what) { throw ImageDecodeError(std::string("damaged BMP: ") + what); }

struct Reader {
  std::string_view b;
  size_t at = 0;
  void need(size_t n) const {
    if (at > b.size() || n > b.size() - at) damaged("the file is truncated");
  }
  const unsigned char* take(size_t n) {
    need(n);
    const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
    at += n;
    return p;
  }
  void skip(size_t n) { at = n > b.size() ? b.size() + 1 : at + n; }  // checked by the next read
  unsigned byte() { return *take(1); }
  std::uint32_t word() {
    const unsigned char* p = take(2);
    return p[0] | (p[1] << 8);
  }
  std::uint32_t dword() {
    const unsigned char* p = take(4);
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
  }
};

constexpr int MAX_SIDE = 1 << 20;                           // OpenCV's limit per side, kept
constexpr int GREY_R = 4899, GREY_G = 9617, GREY_B = 1868;  // OpenCV's 14-bit fixed-point weights
inline unsigned char grey_of(int b, int g, int r) {
  return static_cast<unsigned char>((b * GREY_B + g * GREY_G + r * GREY_R + (1 << 13)) >> 14);
}

struct Header {
  std::int64_t offset = 0;
  int width = 0;
  int height = 0;  // as stored: positive means bottom row first
  int bpp = 0;     // 15 for 5-5-5 sixteen-bit pixels
  Compression compression = RGB;
  bool colour = false;  // false: a grey palette (or the old core header), read as one channel
  std::array<Entry, 256> palette{};
  std::array<std::uint32_t, 4> mask{};  // r, g, b, a of 32-bit bit fields in a long header
  std::array<int, 4> shift{-1, -1, -1, -1};
  std::array<float, 4> scale{1.f, 1.f, 1.f, 1.f};
};

Header read_header(std::string_view bytes) {
  Reader in{bytes};
  Header h;
  in.take(10);
  h.offset = std::int32_t(in.dword());
  const std::int32_t size = std::int32_t(in.dword());
  if (size <= 0) damaged("bad header size");
  bool valid = false;
  if (size >= 36) {
    h.width = std::int32_t(in.dword());
    h.height = std::int32_t(in.dword());
    h.bpp = int(in.dword() >> 16);
    const std::uint32_t compression = in.dword();
    if (compression > BITFIELDS) damaged("unknown compression");
    h.compression = Compression(compression);
    in.take(12);
    const std::int32_t used = std::int32_t(in.dword());
    if (h.bpp == 32 && h.compression == BITFIELDS && size >= 56) {
      in.take(4);
      for (int i = 0; i < 4; ++i) {
        std::uint32_t m = in.dword();
        h.mask[size_t(i)] = m;
        if (m != 0) {
          int bit = 0;
          while (!(m & 1)) m >>= 1, ++bit;
          h.shift[size_t(i)] = bit;
          h.scale[size_t(i)] = 255.0f / float(m);
        }
      }
      in.skip(size_t(size - 56));
    } else {
      in.skip(size_t(size - 36));
    }
    const bool plain = h.compression == RGB;
    if (h.width > 0 && h.height != 0 &&
        (((h.bpp == 1 || h.bpp == 4 || h.bpp == 8 || h.bpp == 24 || h.bpp == 32) && plain) ||
         ((h.bpp == 16 || h.bpp == 32) && (plain || h.compression == BITFIELDS)) ||
         (h.bpp == 4 && h.compression == RLE4) || (h.bpp == 8 && h.compression == RLE8))) {
      valid = true;
      h.colour = true;
      if (h.bpp <= 8) {
        if (used < 0 || used > 256) damaged("bad palette size");
        const int n = used == 0 ? 1 << h.bpp : used;
        const unsigned char* p = in.take(size_t(n) * 4);
        for (int i = 0; i < n; ++i) h.palette[size_t(i)] = Entry{p[i * 4], p[i * 4 + 1], p[i * 4 + 2], p[i * 4 + 3]};
        h.colour = false;
        for (int i = 0; i < (1 << h.bpp); ++i) {
          const Entry& e = h.palette[size_t(i)];
          if (e.b != e.g || e.b != e.r) h.colour = true;
        }
      } else if (h.bpp == 16 && h.compression == BITFIELDS) {
        const std::uint32_t r = in.dword(), g = in.dword(), b = in.dword();
        if (b == 0x1f && g == 0x3e0 && r == 0x7c00)
          h.bpp = 15;
        else if (!(b == 0x1f && g == 0x7e0 && r == 0xf800))
          valid = false;
      } else if (h.bpp == 16) {
        h.bpp = 15;
      }
    }
  } else if (size == 12) {
    h.width = int(in.word());
    h.height = int(in.word());
    h.bpp = int(in.dword() >> 16);
    if (h.width > 0 && h.height != 0 && (h.bpp == 1 || h.bpp == 4 || h.bpp == 8 || h.bpp == 24 || h.bpp == 32)) {
      if (h.bpp <= 8) {
        const unsigned char* p = in.take(size_t(3) << h.bpp);
        for (int i = 0; i < (1 << h.bpp); ++i) h.palette[size_t(i)] = Entry{p[i * 3], p[i * 3 + 1], p[i * 3 + 2], 0};
      }
      valid = true;  // read as grey, as OpenCV reads the core header
    }
  }
  if (!valid || h.height == INT32_MIN) damaged("unsupported BMP layout");
  return h;
}

// Writes pixels into the Mat as they come, bottom-up files turned the right way; (x, y) count in file order.
struct Canvas {
  cv::Mat& m;
  bool bottom_up;
  int nch;
  unsigned char* row(int y) { return m.ptr(bottom_up ? m.rows - 1 - y : y); }
};

// Palette pixels to the Mat: colour entries or their grey.
struct Paint {
  const Header& h;
  std::array<unsigned char, 256> grey{};
  int nch;
  Paint(const Header& header, int channels) : h(header), nch(channels) {
    for (size_t i = 0; i < 256; ++i) grey[i] = grey_of(h.palette[i].b, h.palette[i].g, h.palette[i].r);
  }
  void put(unsigned char* dst, unsigned index) const {
    if (nch == 1) {
      *dst = grey[index];
    } else {
      const Entry& e = h.palette[index];
      dst[0] = e.b, dst[1] = e.g, dst[2] = e.r;
    }
  }
};

// The RLE cursor: runs may not pass the end of a row; skips fill with the first palette entry and wrap.
struct RleCursor {
  Canvas& c;
  const Paint& paint;
  int width, height;
  int x = 0, y = 0;
  bool done() const { return y >= height; }
  void put(unsigned index) {
    paint.put(c.row(y) + size_t(x) * size_t(paint.nch), index);
    ++x;
  }
  // A fill of `count` pixels from here, moving to the next row whenever the row is full.
  void fill(std::int64_t count) {
    do {
      const std::int64_t n = std::min<std::int64_t>(count, width - x);
      for (std::int64_t i = 0; i < n; ++i) put(0);
      count -= n;
      if (x >= width) {
        x = 0;
        if (++y >= height) break;
      }
    } while (count > 0);
  }
};

void read_rle8(Reader& in, Canvas& c, const Paint& paint, int width, int height) {
  RleCursor k{c, paint, width, height};
  bool wrapped = false;  // the last run filled its row exactly and moved on
  for (;;) {
    const std::uint32_t code_word = in.word();
    const int len = int(code_word & 255), code = int(code_word >> 8);
    if (len != 0) {
      if (k.x + len > width) damaged("an RLE run passes the end of its row");
      const int y0 = k.y;
      for (int i = 0; i < len; ++i) paint.put(c.row(k.y) + size_t(k.x + i) * size_t(paint.nch), unsigned(code));
      k.x += len;
      if (k.x >= width) {
        k.x = 0;
        ++k.y;
      }
      wrapped = k.y != y0;
      if (k.done()) break;
    } else if (code > 2) {
      if (k.x + code > width) damaged("an RLE run passes the end of its row");
      const unsigned char* p = in.take(size_t((code + 1) & ~1));
      for (int i = 0; i < code; ++i) k.put(p[i]);
      wrapped = false;
    } else {
      std::int64_t shift = width - k.x;
      std::int64_t rows = height - k.y;
      if (code != 0 || !wrapped || shift < width) {
        if (code == 2) {
          shift = in.byte();
          rows = in.byte();
        }
        if (code != 0) shift += rows * width;
        if (k.done()) break;
        k.fill(shift);
        if (k.done()) break;
      }
      wrapped = false;
      if (k.done()) break;
    }
  }
}

void read_rle4(Reader& in, Canvas& c, const Paint& paint, int width, int height) {
  RleCursor k{c, paint, width, height};
  for (;;) {
    const std::uint32_t code_word = in.word();
    const int len = int(code_word & 255), code = int(code_word >> 8);
    if (len != 0) {
      if (k.x + len > width) damaged("an RLE run passes the end of its row");
      for (int i = 0; i < len; ++i) k.put(i % 2 ? unsigned(code & 15) : unsigned(code >> 4));
    } else if (code > 2) {
      if (k.x + code > width) damaged("an RLE run passes the end of its row");
      const unsigned char* p = in.take(size_t((((code + 1) >> 1) + 1) & ~1));
      for (int i = 0; i < code; ++i) k.put(i % 2 ? unsigned(p[i / 2] & 15) : unsigned(p[i / 2] >> 4));
    } else {
      // End of row and end of bitmap both finish the row; a skip moves on along the rows (its rows byte
      // is not used).
      std::int64_t shift = width - k.x;
      if (code == 2) {
        shift = in.byte();
        in.byte();
      }
      k.fill(shift);
      if (k.done()) break;
    }
  }
}

void read_rows(Reader& in, Canvas& c, const Header& h, const Paint& paint, int width, int height) {
  const size_t pitch = size_t(((std::int64_t(width) * (h.bpp != 15 ? h.bpp : 16) + 7) / 8 + 3) & ~std::int64_t(3));
  const bool masks = h.shift[0] >= 0 && h.shift[1] >= 0 && h.shift[2] >= 0;
  const int nch = c.nch;
  for (int y = 0; y < height; ++y) {
    const unsigned char* s = in.take(pitch);
    unsigned char* d = c.row(y);
    for (size_t x = 0; x < size_t(width); ++x) {
      switch (h.bpp) {
        case 1:
          paint.put(d + x * size_t(nch), (s[x >> 3] >> (7 - (x & 7))) & 1);
          break;
        case 4:
          paint.put(d + x * size_t(nch), x & 1 ? s[x >> 1] & 15 : s[x >> 1] >> 4);
          break;
        case 8:
          paint.put(d + x * size_t(nch), s[x]);
          break;
        case 15:
        case 16: {
          const int t = s[x * 2] | (s[x * 2 + 1] << 8);
          const int b = (t << 3) & 0xf8;
          const int g = h.bpp == 15 ? (t >> 2) & 0xf8 : (t >> 3) & 0xfc;
          const int r = h.bpp == 15 ? (t >> 7) & 0xf8 : (t >> 8) & 0xf8;
          if (nch == 1) {
            d[x] = grey_of(b, g, r);
          } else {
            d[x * 3] = static_cast<unsigned char>(b), d[x * 3 + 1] = static_cast<unsigned char>(g);
            d[x * 3 + 2] = static_cast<unsigned char>(r);
          }
          break;
        }
        case 24:
          if (nch == 1)
            d[x] = grey_of(s[x * 3], s[x * 3 + 1], s[x * 3 + 2]);
          else
            std::memcpy(d + x * 3, s + x * 3, 3);
          break;
        case 32: {
          const unsigned char* p = s + x * 4;
          unsigned char bgra[4] = {p[0], p[1], p[2], p[3]};
          // The bit fields count only where the alpha is kept; grey and BGR take the bytes as B, G, R.
          if (masks && nch == 4) {
            const std::uint32_t v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                                    (std::uint32_t(p[3]) << 24);
            auto part = [&](int i) {
              return static_cast<unsigned char>(float((h.mask[size_t(i)] & v) >> h.shift[size_t(i)]) *
                                                h.scale[size_t(i)]);
            };
            bgra[0] = part(2), bgra[1] = part(1), bgra[2] = part(0);
            bgra[3] = h.shift[3] >= 0 ? part(3) : 255;
          } else if (nch == 1) {
            d[x] = grey_of(p[0], p[1], p[2]);
            break;
          }
          std::memcpy(d + x * size_t(nch), bgra, size_t(nch));
          break;
        }
        default:
          damaged("unsupported bits per pixel");
      }
    }
  }
}

}  // namespace

cv::Mat decode_bmp(std::string_view bytes, PixelLayout layout, std::int64_t max_pixels) {
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') throw ImageDecodeError("not a BMP file");
  const Header h = read_header(bytes);
  const int height = h.height < 0 ? -h.height : h.height;
  if (h.width > MAX_SIDE || height > MAX_SIDE) damaged("a side over a million pixels");
  if (std::int64_t(h.width) * height > max_pixels)
    throw ImageDecodeError("image too large (" + std::to_string(h.width) + " x " + std::to_string(height) + " pixels)");
  int type = CV_8UC1;
  if (layout == PixelLayout::bgr)
    type = CV_8UC3;
  else if (layout == PixelLayout::as_stored && h.colour)
    type = h.bpp == 32 && h.compression != RGB ? CV_8UC4 : CV_8UC3;
  cv::Mat m(height, h.width, type);
  if (h.offset < 0) damaged("bad pixel offset");
  Reader in{bytes, size_t(h.offset)};
  Canvas c{m, h.height > 0, CV_MAT_CN(type)};
  const Paint paint(h, std::min(c.nch, 3));
  if (h.compression == RLE8)
    read_rle8(in, c, paint, h.width, height);
  else if (h.compression == RLE4)
    read_rle4(in, c, paint, h.width, height);
  else
    read_rows(in, c, h, paint, h.width, height);
  return m;
}

}  // namespace movra::common
