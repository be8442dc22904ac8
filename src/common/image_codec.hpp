#pragma once
// PNG (libpng), JPEG (libjpeg-turbo) and BMP decoding to cv::Mat, and PNG / JPEG encoding, without OpenCV's
// codec module. The pixels match what OpenCV 4.6's imdecode gives for the same layout: the same libpng and
// libjpeg transforms, the same BMP forms and grey weights, EXIF orientation applied the same way.
// Any thread; no shared state.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace movra::common {

// How the pixels come out:
// - as_stored: the file's own layout: grey, BGR or BGRA, 16-bit kept (OpenCV's IMREAD_UNCHANGED); EXIF
//   orientation is NOT applied;
// - bgr: 8-bit BGR (IMREAD_COLOR); grey: 8-bit grey, the decoder's own conversion (IMREAD_GRAYSCALE); both
//   turned upright by the EXIF orientation of a JPEG's first APP1 segment or a PNG's eXIf chunk.
enum class PixelLayout { as_stored, bgr, grey };

struct DecodeOptions {
  PixelLayout layout = PixelLayout::bgr;
  int jpeg_scale = 1;  // 1, 2, 4 or 8: a JPEG decoded that many times smaller (other formats ignore it)
  // Refused before anything is allocated when the file's own header claims more.
  std::int64_t max_pixels = 1'000'000'000;
  // A JPEG whose decoder would keep more coefficients than this (a progressive or multi-scan file keeps all
  // of them) is refused, not allocated; 0: no bound.
  std::uint64_t max_decoder_bytes = 0;
};

// A file that is not PNG, JPEG or BMP, is damaged or truncated, or is over the cap. what() says which.
struct ImageDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ImageDecodeError; never returns an empty Mat. A PNG's chunk lengths are checked first.
cv::Mat decode_image(std::string_view bytes, const DecodeOptions& options = {});
cv::Mat decode_image_file(const std::string& path, const DecodeOptions& options = {});

// A PNG row by row, each handed over as soon as libpng has it (interlaced files only once all passes are
// in). `start` learns the size and the Mat type of the rows (as decode_image would give them) before the
// first row; `row` gets row y (0 at the top) with width * elemSize bytes, valid during the call only.
// Orientation is not applied: `start` is told the EXIF value (1 when none; eXIf chunks after the image data
// are not known yet), and the caller turns the result if it needs to. Throws ImageDecodeError, also after
// rows were delivered when the file ends badly; what the callbacks throw passes through.
struct PngRowsInfo {
  int width = 0;
  int height = 0;
  int type = 0;  // CV_8UC1 ... CV_16UC4
  int orientation = 1;
};
void decode_png_rows(std::string_view bytes, PixelLayout layout, std::int64_t max_pixels,
                     const std::function<void(const PngRowsInfo&)>& start,
                     const std::function<void(int y, const unsigned char* row)>& row);

// The BMP forms read: BITMAPCOREHEADER and BITMAPINFOHEADER (and its later, longer versions) with 1, 4, 8,
// 16 (5-5-5 or 5-6-5), 24 and 32 bits per pixel, uncompressed or bit fields, and RLE8 / RLE4.
cv::Mat decode_bmp(std::string_view bytes, PixelLayout layout, std::int64_t max_pixels = 1'000'000'000);

// EXIF orientation (1..8) of a TIFF-structured EXIF block ("II*\0" / "MM\0*" first); 1 when it has none.
int exif_orientation(std::string_view tiff);
// Turns an image stored with EXIF orientation `orientation` upright (values outside 2..8 leave it).
void apply_exif_orientation(cv::Mat& image, int orientation);

// 8- or 16-bit grey, BGR or BGRA. Throws std::runtime_error when the Mat cannot be written.
std::string encode_png(const cv::Mat& image);
// 8-bit grey or BGR; quality 1..100.
std::string encode_jpeg(const cv::Mat& image, int quality = 95);
// encode_png to a file, written whole or not at all (write_file_atomic). Throws std::runtime_error.
void write_png_file(const std::string& path, const cv::Mat& image);

}  // namespace movra::common
