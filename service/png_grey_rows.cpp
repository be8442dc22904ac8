#include "service/png_grey_rows.hpp"

#include <libdeflate.h>
#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace movra::service {
namespace {

uint32_t be32(const uchar* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool is(const uchar* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Chunks whose contents never change the pixels decode_grey gives (nor whether it gives any).
bool is_text_or_time(const uchar* type) {
  return is(type, "tEXt") || is(type, "zTXt") || is(type, "iTXt") || is(type, "tIME");
}

// libpng's own limit on a side (its default user limit), whatever the caps say.
constexpr uint32_t DECODER_MAX_SIDE = 1'000'000;
constexpr int MAX_SIDE_CHUNKS = 64;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Sub on one-byte pixels is a running sum: sixteen bytes at a time, the sum carried across in a register.
void unfilter_sub1(uchar* row, size_t n) {
  size_t i = 0;
  uchar left = 0;
#if defined(__SSE2__)
  __m128i carry = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi8(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), v);
    // The last byte in every lane.
    carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_unpackhi_epi8(v, v), 0xFF), 0xFF);
  }
  if (i > 0) left = row[i - 1];
#endif
  for (; i < n; ++i) row[i] = left = uchar(row[i] + left);
}

// PNG's five row filters undone in place; `prior` is the row above, already undone. The pixel to the left
// is carried in a register, never read back from the row.
template <size_t BPP>
void unfilter(uchar filter, uchar* row, const uchar* prior, size_t n) {
  switch (filter) {
    case 1:
      if constexpr (BPP == 1) {
        unfilter_sub1(row, n);
      } else {
        for (size_t i = BPP; i < n; ++i) row[i] = uchar(row[i] + row[i - BPP]);
      }
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = uchar(row[i] + prior[i]);
      break;
    case 3:
      for (size_t i = 0; i < BPP && i < n; ++i) row[i] = uchar(row[i] + (prior[i] >> 1));
      if constexpr (BPP == 1) {
        uchar left = row[0];
        for (size_t i = 1; i < n; ++i) row[i] = left = uchar(row[i] + ((left + prior[i]) >> 1));
      } else {
        for (size_t i = BPP; i < n; ++i) row[i] = uchar(row[i] + ((row[i - BPP] + prior[i]) >> 1));
      }
      break;
    case 4:
      for (size_t i = 0; i < BPP && i < n; ++i) row[i] = uchar(row[i] + prior[i]);
      if constexpr (BPP == 1) {
        uchar left = row[0];
        for (size_t i = 1; i < n; ++i) row[i] = left = uchar(row[i] + paeth(left, prior[i], prior[i - 1]));
      } else {
        for (size_t i = BPP; i < n; ++i) row[i] = uchar(row[i] + paeth(row[i - BPP], prior[i], prior[i - BPP]));
      }
      break;
    default:
      break;
  }
}

}  // namespace

PageBuffer::PageBuffer(size_t bytes) {
  if (bytes == 0) return;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<uchar*>(p);
  size_ = bytes;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  if (this != &o) {
    if (data_) munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_) munmap(data_, size_);
}

std::unique_ptr<PngGreyRows> PngGreyRows::open(std::string_view png, const ImageLimits& limits) {
  static constexpr std::string_view SIGNATURE("\x89PNG\r\n\x1a\n", 8);
  const auto* b = reinterpret_cast<const uchar*>(png.data());
  const size_t size = png.size();
  if (size < 8 + 25 || png.substr(0, 8) != SIGNATURE) return nullptr;

  // Every chunk up to IEND: its length within the file, its CRC, its kind and its place.
  std::vector<std::pair<const uchar*, size_t>> idat;
  size_t idat_bytes = 0;
  enum { before_idat, in_idat, after_idat } place = before_idat;
  int side_chunks = 0;
  bool ended = false;
  for (size_t at = 8; !ended;) {
    if (size - at < 12) return nullptr;
    const uint32_t len = be32(b + at);
    if (len > 0x7fffffffu || len > size - at - 12) return nullptr;
    const uchar* type = b + at + 4;
    if (libdeflate_crc32(0, type, len + 4) != be32(type + 4 + len)) return nullptr;
    const bool first = at == 8;
    if (first != is(type, "IHDR")) return nullptr;
    if (is(type, "IDAT")) {
      if (place == after_idat) return nullptr;
      place = in_idat;
      idat.emplace_back(type + 4, len);
      idat_bytes += len;
    } else {
      if (place == in_idat) place = after_idat;
      if (is(type, "IEND")) {
        if (len != 0 || place != after_idat) return nullptr;
        ended = true;
      } else if (!first) {
        const bool allowed = is_text_or_time(type) || (place == before_idat && is(type, "pHYs"));
        if (!allowed || ++side_chunks > MAX_SIDE_CHUNKS) return nullptr;
      }
    }
    at += 12 + static_cast<size_t>(len);
  }

  // IHDR: greyscale, 1 to 16 bits, deflate, the standard filters, not interlaced.
  const uchar* ihdr = b + 16;
  if (be32(b + 8) != 13) return nullptr;
  const uint32_t w = be32(ihdr), h = be32(ihdr + 4);
  const int depth = ihdr[8];
  if (ihdr[9] != 0 || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0) return nullptr;
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return nullptr;
  if (w == 0 || h == 0 || w > DECODER_MAX_SIDE || h > DECODER_MAX_SIDE) return nullptr;
  if (w > static_cast<uint32_t>(limits.max_side) || h > static_cast<uint32_t>(limits.max_side)) return nullptr;
  if (uint64_t(w) * h > limits.max_pixels) return nullptr;

  // One zlib stream with a 32 KiB window and no preset dictionary: zlib keeps only the window a header
  // declares, libdeflate reads back as far as the stream says, so a smaller one is left to the normal decode.
  PageBuffer joined;
  const uchar* in = idat.front().first;
  if (idat.size() > 1) {
    joined = PageBuffer(idat_bytes);
    if (joined.empty()) return nullptr;
    size_t off = 0;
    for (const auto& [p, n] : idat) std::memcpy(joined.data() + std::exchange(off, off + n), p, n);
    in = joined.data();
  }
  if (idat_bytes < 2 || (in[0] & 0x0f) != 8 || (in[0] >> 4) != 7 || (in[1] & 0x20) != 0 ||
      ((in[0] << 8) | in[1]) % 31 != 0)
    return nullptr;

  std::unique_ptr<PngGreyRows> r(new PngGreyRows());
  r->width_ = static_cast<int>(w);
  r->height_ = static_cast<int>(h);
  r->depth_ = depth;
  r->row_bytes_ = (static_cast<size_t>(w) * static_cast<size_t>(depth) + 7) / 8;
  r->stride_ = r->row_bytes_ + 1;
  const size_t image_bytes = r->stride_ * h;
  r->data_ = PageBuffer(image_bytes + 2 * r->stride_);
  if (r->data_.empty()) return nullptr;
  const std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) return nullptr;
  size_t used_in = 0, used_out = 0;
  if (libdeflate_zlib_decompress_ex(d.get(), in, idat_bytes, r->slot(2), image_bytes, &used_in, &used_out) !=
          LIBDEFLATE_SUCCESS ||
      used_in != idat_bytes || used_out != image_bytes)
    return nullptr;
  for (uint32_t y = 0; y < h; ++y)
    if (r->slot(static_cast<int>(y) + 2)[0] > 4) return nullptr;
  r->zero_row_.assign(r->row_bytes_, 0);
  if (depth != 8) r->expanded_.resize(3 * static_cast<size_t>(w));
  return r;
}

const uchar* PngGreyRows::next_row() {
  if (next_ >= height_) throw std::logic_error("every row of the PNG has been read");
  const int y = next_++;
  uchar* s = slot(y + 2);
  uchar* row = s + 1;
  const uchar* prior = y == 0 ? zero_row_.data() : slot(y + 1) + 1;
  if (depth_ == 16)
    unfilter<2>(s[0], row, prior, row_bytes_);
  else
    unfilter<1>(s[0], row, prior, row_bytes_);
  if (depth_ == 8) return row;
  uchar* grey = expanded_.data() + static_cast<size_t>(y % 3) * static_cast<size_t>(width_);
  if (depth_ == 16) {
    // The high byte, as the normal decode strips 16 bits to 8.
    for (int x = 0; x < width_; ++x) grey[x] = row[2 * x];
  } else {
    // 1, 2 and 4 bits scaled to the full byte range, most significant bits first.
    const int per_byte = 8 / depth_, mask = (1 << depth_) - 1, scale = 255 / mask;
    for (int x = 0; x < width_; ++x) {
      const int shift = 8 - depth_ * (x % per_byte + 1);
      grey[x] = static_cast<uchar>(((row[x / per_byte] >> shift) & mask) * scale);
    }
  }
  return grey;
}

cv::Mat PngGreyRows::spare_raster() {
  // A slot holds a whole 8-bit row only from 8 bits up.
  if (depth_ < 8) return {};
  return cv::Mat(height_, width_, CV_8UC1, slot(0) + 1, stride_);
}

}  // namespace movra::service
