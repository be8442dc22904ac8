// PNG and JPEG writing on libpng / libjpeg-turbo with the settings OpenCV's imencode used (fast deflate
// with the Sub filter and RLE strategy; JPEG quality 95 by default, libjpeg's standard tables).
#include "common/image_codec.hpp"

#include "common/atomic_file.hpp"
#include "common/codec_errors.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <vector>

#include <zlib.h>

namespace movra::common {

namespace {

// Collects the PNG in memory: png_set_write_fn hands libpng a pointer to this struct, and png_put
// appends each block it is given to `out`.
struct PngWrite {
  std::string out;
};

void png_put(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngWrite*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}
void png_flush_none(png_structp) {}

// The rows and the output string belong to the caller because a longjmp runs no destructors. This
// function must therefore hold no local object that needs one.
bool png_write_run(png_structp png, png_infop info, PngWrite& w, const cv::Mat& m, std::vector<unsigned char*>& rows) {
  // setjmp returns 0 on the first pass; a later longjmp to this buffer returns here with a
  // non-zero value and the run ends as false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &w, png_put, png_flush_none);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  const int channels = m.channels();
  png_set_IHDR(png, info, png_uint_32(m.cols), png_uint_32(m.rows), m.depth() == CV_16U ? 16 : 8,
               channels == 1   ? PNG_COLOR_TYPE_GRAY
               : channels == 3 ? PNG_COLOR_TYPE_RGB
                               : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows lie in memory as BGR or BGRA while the file holds RGB order. The swap applies to row
  // data, so it is set before png_write_image; grey rows are unaffected.
  png_set_bgr(png);
  // PNG stores 16-bit samples high byte first, so little-endian samples need their bytes
  // exchanged. It does nothing for 8-bit images.
  png_set_swap(png);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  return true;
}

bool jpeg_write_run(jpeg_compress_struct& c, detail::JpegErrors& e, const cv::Mat& m, int quality, unsigned char** buf,
                    unsigned long* size) {
  // Set before jpeg_create_compress, since that call can already report an error.
  if (setjmp(e.jump)) return false;
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, buf, size);
  c.image_width = JDIMENSION(m.cols);
  c.image_height = JDIMENSION(m.rows);
  c.input_components = m.channels();
  // JCS_EXT_BGR is the libjpeg-turbo extension that reads BGR rows directly. The colour space must
  // be known before jpeg_set_defaults, which derives the file's own colour space from it.
  c.in_color_space = m.channels() > 1 ? JCS_EXT_BGR : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  // Comes after jpeg_set_defaults, which would otherwise reset the tables to its own quality.
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < m.rows; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(m.ptr(y));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

std::string encode_png(const cv::Mat& image) {
  const int cn = image.channels();
  if (image.empty() || (cn != 1 && cn != 3 && cn != 4)) throw std::runtime_error("PNG takes grey, BGR or BGRA pixels");
  // Other depths are saturated to 8 bits, as imencode did.
  cv::Mat m = image;
  // The target type differs from the source, so convertTo gives `m` new storage and the caller's
  // pixels stay as they were.
  if (m.depth() != CV_8U && m.depth() != CV_16U) image.convertTo(m, CV_8U);
  PngWrite w;
  detail::PngMessage message;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, detail::png_keep_error, detail::png_no_warning);
  if (!png) throw std::runtime_error("out of memory");
  png_infop info = png_create_info_struct(png);
  struct Free {
    png_structp* p;
    png_infop* i;
    ~Free() { png_destroy_write_struct(p, i); }
  } free_png{&png, &info};
  if (!info) throw std::runtime_error("out of memory");
  std::vector<unsigned char*> rows(size_t(m.rows));
  for (int y = 0; y < m.rows; ++y) rows[size_t(y)] = const_cast<unsigned char*>(m.ptr(y));
  if (!png_write_run(png, info, w, m, rows)) throw std::runtime_error(std::string("PNG write failed: ") + message.text);
  // `w.out` is a member, not a local variable, so without std::move it would be copied.
  return std::move(w.out);
}

std::string encode_jpeg(const cv::Mat& image, int quality) {
  const int cn = image.channels();
  if (image.empty() || (cn != 1 && cn != 3 && cn != 4)) throw std::runtime_error("JPEG takes grey, BGR or BGRA pixels");
  // As imencode did: other depths saturated to 8 bits, alpha dropped.
  cv::Mat m = image;
  if (m.depth() != CV_8U) image.convertTo(m, CV_8U);
  if (cn == 4) {
    cv::Mat bgr(m.size(), CV_8UC3);
    // Source and target channel pairs: 0 to 0, 1 to 1, 2 to 2. Channel 3, the alpha, has no pair
    // and is left behind.
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&m, 1, &bgr, 1, from_to, 3);
    m = bgr;
  }
  jpeg_compress_struct c{};
  detail::JpegErrors e{};
  c.err = jpeg_std_error(&e.mgr);
  // Replaces the handler jpeg_std_error has just installed, which would end the process on an
  // error.
  e.mgr.error_exit = detail::jpeg_keep_error;
  // Null and 0 make jpeg_mem_dest allocate the output buffer itself.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  struct Free {
    jpeg_compress_struct* c;
    unsigned char** buf;
    ~Free() {
      jpeg_destroy_compress(c);
      std::free(*buf);
    }
  } free_jpeg{&c, &buf};
  // A quality outside the range is pulled to its nearest end: 0 becomes 1 and 150 becomes 100.
  if (!jpeg_write_run(c, e, m, std::clamp(quality, 1, 100), &buf, &size))
    throw std::runtime_error(std::string("JPEG write failed: ") + e.text);
  return std::string(reinterpret_cast<const char*>(buf), size);
}

void write_png_file(const std::string& path, const cv::Mat& image) {
  // The image is encoded in full before the write begins, so an encoding error leaves `path`
  // untouched.
  write_file_atomic(path, encode_png(image), false);
}

}  // namespace movra::common
