// The decoders and encoders against OpenCV's own codecs (linked into this test program only), over the
// images in fixtures/images: the same pixels bit for bit, the same refusals, the same bytes written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/image_codec.hpp"
#include "support/file_text.hpp"

namespace fs = std::filesystem;
using namespace movra::common;

namespace {

const fs::path IMAGES = fs::path(MOVRA_FIXTURES) / "images";

// Sorted because directory order is unspecified, so failures come in the same order on each run.
// The extension match is exact: a ".jpeg" or ".PNG" file would be left out without notice.
std::vector<fs::path> fixture_images() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(IMAGES)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".png" || ext == ".jpg" || ext == ".bmp") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string bytes_of(const fs::path& p) { return movra::test::slurp(p); }

cv::Mat opencv_decode(const std::string& bytes, int flags) {
  return cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), flags);
}

// Empty when the two are the same Mat type, size and bytes; else what differs.
std::string difference(const cv::Mat& ours, const cv::Mat& theirs) {
  if (ours.type() != theirs.type())
    return "type " + std::to_string(ours.type()) + " vs " + std::to_string(theirs.type());
  if (ours.size() != theirs.size())
    return "size " + std::to_string(ours.cols) + "x" + std::to_string(ours.rows) + " vs " +
           std::to_string(theirs.cols) + "x" + std::to_string(theirs.rows);
  // Rows are compared one at a time because a Mat may have other bytes between them: a 20-pixel
  // view into a 37-pixel BGR image uses 60 of every 111 bytes.
  for (int y = 0; y < ours.rows; ++y)
    if (std::memcmp(ours.ptr(y), theirs.ptr(y), size_t(ours.cols) * ours.elemSize()) != 0)
      return "pixels differ in row " + std::to_string(y);
  return "";
}

// Pairs one of our layouts with the OpenCV flag that must give the same Mat.
struct Layout {
  PixelLayout ours;
  int opencv;
  const char* name;
};
// IMREAD_UNCHANGED leaves the EXIF orientation alone while the colour and grey flags apply it, so
// as_stored must not turn the image and the other two must.
const Layout LAYOUTS[] = {{PixelLayout::as_stored, cv::IMREAD_UNCHANGED, "as stored"},
                          {PixelLayout::bgr, cv::IMREAD_COLOR, "bgr"},
                          {PixelLayout::grey, cv::IMREAD_GRAYSCALE, "grey"}};

}  // namespace

TEST(ImageCodec, EveryFixtureDecodesBitForBitAsOpenCvDecodesIt) {
  const auto files = fixture_images();
  ASSERT_GE(files.size(), 50u);
  for (const fs::path& f : files) {
    const std::string bytes = bytes_of(f);
    for (const Layout& l : LAYOUTS) {
      SCOPED_TRACE(f.filename().string() + " " + l.name);
      const cv::Mat theirs = opencv_decode(bytes, l.opencv);
      // difference() finds nothing between two empty Mats of one type, so a fixture that OpenCV
      // cannot read has to stop the test here.
      ASSERT_FALSE(theirs.empty());
      cv::Mat ours;
      ASSERT_NO_THROW(ours = decode_image(bytes, DecodeOptions{l.ours}));
      EXPECT_EQ(difference(ours, theirs), "");
    }
  }
}

TEST(ImageCodec, ScaledJpegDecodesMatchOpenCvsReducedReads) {
  const struct {
    int scale, colour_flag, grey_flag;
  } cases[] = {{2, cv::IMREAD_REDUCED_COLOR_2, cv::IMREAD_REDUCED_GRAYSCALE_2},
               {4, cv::IMREAD_REDUCED_COLOR_4, cv::IMREAD_REDUCED_GRAYSCALE_4},
               {8, cv::IMREAD_REDUCED_COLOR_8, cv::IMREAD_REDUCED_GRAYSCALE_8}};
  for (const char* name : {"jpeg_large.jpg", "jpeg_exif6.jpg", "jpeg_cmyk.jpg", "jpeg_progressive.jpg"}) {
    const std::string bytes = bytes_of(IMAGES / name);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " 1/" + std::to_string(c.scale));
      EXPECT_EQ(difference(decode_image(bytes, DecodeOptions{PixelLayout::bgr, c.scale}),
                           opencv_decode(bytes, c.colour_flag)),
                "");
      EXPECT_EQ(
          difference(decode_image(bytes, DecodeOptions{PixelLayout::grey, c.scale}), opencv_decode(bytes, c.grey_flag)),
          "");
    }
  }
  const cv::Mat eighth = decode_image(bytes_of(IMAGES / "jpeg_large.jpg"), DecodeOptions{PixelLayout::bgr, 8});
  // 203 / 8 = 25.4 and 131 / 8 = 16.4 become 26 and 17; rounding down would lose the last partial
  // column and row.
  EXPECT_EQ(eighth.size(), cv::Size(26, 17));  // 203 x 131, rounded up
}

TEST(ImageCodec, AJpegDecoderIsHeldToTheBytesItMayKeep) {
  // A progressive file keeps every block's coefficients for its later scans (about 18 KB here).
  const std::string bytes = bytes_of(IMAGES / "jpeg_progressive.jpg");
  const cv::Mat whole = decode_image(bytes, DecodeOptions{PixelLayout::grey});
  EXPECT_EQ(difference(decode_image(bytes, DecodeOptions{PixelLayout::grey, 1, 1'000'000'000, 16u << 20}), whole), "");
  // The last field is the byte limit. 16u << 20 above is 16 MiB and leaves the pixels unchanged;
  // 4096 is below what the coefficients need and must raise an error, not return a partial
  // picture.
  EXPECT_THROW(decode_image(bytes, DecodeOptions{PixelLayout::grey, 1, 1'000'000'000, 4096}), ImageDecodeError);
}

// Where each shown pixel (r, c) comes from in the stored image (h rows, w columns), per orientation.
cv::Point2i stored_of(int orientation, int r, int c, int h, int w) {
  // Point2i is (x, y), so each result is {column, row}. Example for 6 with 3 stored rows and 2
  // columns: shown (0, 0) gives {0, 3 - 1 - 0} = {0, 2}, the bottom left pixel, a quarter turn
  // clockwise. From 5 to 8, r selects a stored column and c a stored row, so the sides swap.
  switch (orientation) {
    case 2:
      return {w - 1 - c, r};
    case 3:
      return {w - 1 - c, h - 1 - r};
    case 4:
      return {c, h - 1 - r};
    case 5:
      return {r, c};
    case 6:
      return {r, h - 1 - c};
    case 7:
      return {w - 1 - r, h - 1 - c};
    case 8:
      return {w - 1 - r, c};
    default:
      return {c, r};
  }
}

TEST(ImageCodec, ExifOrientationTurnsColourAndGreyButNotTheStoredLayout) {
  const struct {
    const char* file;
    int orientation;
  } cases[] = {{"jpeg_exif2.jpg", 2},
               {"jpeg_exif3.jpg", 3},
               {"jpeg_exif5.jpg", 5},
               {"jpeg_exif6.jpg", 6},
               {"jpeg_exif7.jpg", 7},
               {"jpeg_exif8.jpg", 8},
               {"jpeg_xmp_then_exif6.jpg", 1},
               {"png_exif6.png", 6},
               {"png_exif3_after_data.png", 3},
               {"png_rgb8.png", 1},
               {"bmp_rgb24.bmp", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = bytes_of(IMAGES / c.file);
    const cv::Mat stored = decode_image(bytes, DecodeOptions{PixelLayout::as_stored});
    // at<cv::Vec3b> below does not convert, so anything but 8-bit three-channel pixels would be
    // misread.
    ASSERT_EQ(stored.type(), CV_8UC3);
    const cv::Mat shown = decode_image(bytes, DecodeOptions{PixelLayout::bgr});
    const cv::Size expect = c.orientation >= 5 ? cv::Size(stored.rows, stored.cols) : stored.size();
    // This has to stop the test: the loop runs over the shown size, and a wrong one could make
    // stored_of point outside the stored image.
    ASSERT_EQ(shown.size(), expect);
    int wrong = 0;
    for (int r = 0; r < shown.rows; ++r)
      for (int col = 0; col < shown.cols; ++col)
        if (shown.at<cv::Vec3b>(r, col) !=
            stored.at<cv::Vec3b>(stored_of(c.orientation, r, col, stored.rows, stored.cols)))
          ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(decode_image(bytes, DecodeOptions{PixelLayout::grey}).size(), expect);
  }
  // The EXIF reader itself: both byte orders, and blocks that run out or carry no orientation.
  EXPECT_EQ(exif_orientation(std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 22)), 6);
  // The explicit length keeps the NUL bytes inside the block; built from the literal alone, the
  // string would end at the first one.
  EXPECT_EQ(exif_orientation(std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x08\0\0\0", 22)), 8);
  EXPECT_EQ(exif_orientation(std::string("II*\0\x08\0\0\0\x02\0\x12\x01\x03\0\x01\0\0\0\x08\0\0\0", 22)), 1);
  EXPECT_EQ(exif_orientation(std::string("MM\0*\0\0\0\x08\0\x01\x01\x1a\0\x05\0\0\0\x01\0\0\0\0", 22)), 1);
  EXPECT_EQ(exif_orientation("not exif"), 1);
}

TEST(ImageCodec, TruncatedAndCorruptFilesAreRefusedWithWhatIsWrong) {
  const std::string png = bytes_of(IMAGES / "png_rgb8.png"), jpeg = bytes_of(IMAGES / "jpeg_colour.jpg"),
                    bmp = bytes_of(IMAGES / "bmp_rgb24.bmp"), rle = bytes_of(IMAGES / "bmp_rle8.bmp");
  std::string bad_crc = png;
  // The offset skips the four letters of the chunk type and four data bytes, so the change lies in
  // the data and the stored CRC no longer matches.
  bad_crc[bad_crc.find("IDAT") + 8] ^= 0x55;
  std::string rle_overrun = rle;
  // The file ends with a two-byte end mark, so the pair for the last run starts four bytes from
  // the end, with its length first.
  rle_overrun[rle_overrun.size() - 4] = 40;  // the last run passes the end of its row
  std::string bad_compression = bmp;
  bad_compression[30] = 9;
  // The first 20 bytes stay so that the data is still taken for a JPEG and fails in that decoder,
  // not as an unknown format.
  std::string jpeg_garbage = jpeg.substr(0, 20) + std::string(200, '\x17');
  // Each input carries a piece of the message it must cause, which ties the refusal to one kind of
  // damage. Cutting 12 bytes off the PNG removes exactly its end chunk: 4 for the length, 4 for
  // the type, 4 for the CRC and no data.
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
    bool opencv_refuses;  // a JPEG cut short is the one case OpenCV passed, with grey in the missing part
  } cases[] = {{"PNG cut in its image data", png.substr(0, png.size() / 2), "more than the file holds", true},
               {"PNG without its end chunk", png.substr(0, png.size() - 12), "truncated", true},
               {"PNG with a bad CRC", bad_crc, "damaged PNG", true},
               {"PNG signature only", png.substr(0, 8), "damaged PNG", true},
               {"JPEG cut in half", jpeg.substr(0, jpeg.size() / 2), "truncated", false},
               {"JPEG with garbage for segments", jpeg_garbage, "damaged JPEG", true},
               {"BMP cut in its pixel rows", bmp.substr(0, bmp.size() - 10), "truncated", true},
               {"BMP cut in its header", bmp.substr(0, 20), "truncated", true},
               {"BMP with an unknown compression", bad_compression, "unknown compression", true},
               {"RLE8 run past its row", rle_overrun, "passes the end of its row", true},
               {"RLE8 without its end", rle.substr(0, rle.size() - 2), "truncated", true},
               {"not an image", "GIF89a", "not a PNG, JPEG or BMP", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Layout& l : LAYOUTS) {
      try {
        (void)decode_image(c.bytes, DecodeOptions{l.ours});
        ADD_FAILURE() << "decoded";
      } catch (const ImageDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
      if (c.opencv_refuses) {
        EXPECT_TRUE(opencv_decode(c.bytes, l.opencv).empty());
      }
    }
  }
}

TEST(ImageCodec, HeadersOverTheCapAreRefusedBeforeAnyDecode) {
  // 60000 x 60000 pixels claimed by a few bytes of each format.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xea\x60\0\0\xea\x60\x08\x02\0\0\0", 29);
  // Four zero bytes fill the place of the header's CRC and no image data follows, so the expected
  // message has to come from the header's size alone.
  png += std::string(4, '\0') + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  std::string bmp = bytes_of(IMAGES / "bmp_rgb24.bmp");
  // Width and height are two 4-byte little-endian fields from offset 18: 60 EA 00 00 is 0xEA60 =
  // 60000.
  bmp.replace(18, 8, std::string("\x60\xea\0\0\x60\xea\0\0", 8));
  for (const std::string& bytes : {png, bmp}) {
    try {
      // 60000 x 60000 is 3,600,000,000 pixels against a cap of 100,000,000; at three bytes each
      // the decoded image would take 10.8 GB.
      decode_image(bytes, DecodeOptions{PixelLayout::bgr, 1, 100'000'000});
      ADD_FAILURE() << "decoded";
    } catch (const ImageDecodeError& e) {
      EXPECT_NE(std::string(e.what()).find("too large (60000 x 60000"), std::string::npos) << e.what();
    }
  }
}

TEST(ImageCodec, PngRowsComeInOrderAndMatchTheWholeImage) {
  for (const fs::path& f : fixture_images()) {
    if (f.extension() != ".png") continue;
    const std::string bytes = bytes_of(f);
    for (const Layout& l : LAYOUTS) {
      SCOPED_TRACE(f.filename().string() + " " + l.name);
      cv::Mat whole = decode_image(bytes, DecodeOptions{l.ours});
      cv::Mat rows;
      int next = 0, orientation = 0;
      decode_png_rows(
          bytes, l.ours, 1'000'000,
          [&](const PngRowsInfo& info) {
            // The row callback copies into this buffer, so the info callback has to run before the
            // first row.
            rows.create(info.height, info.width, info.type);
            orientation = info.orientation;
          },
          [&](int y, const unsigned char* row) {
            // next counts the calls, so a skipped, repeated or misplaced row fails here. A failed
            // ASSERT leaves only the lambda, not the test, and the decoder carries on.
            ASSERT_EQ(y, next++);
            std::memcpy(rows.ptr(y), row, size_t(rows.cols) * rows.elemSize());
          });
      EXPECT_EQ(next, rows.rows);
      // The rows are as stored; the caller turns them by the orientation it was told.
      if (l.ours != PixelLayout::as_stored) apply_exif_orientation(rows, orientation);
      // The whole-image decode is turned by 3, but the rows were announced with 1, so comparing
      // the two would fail for this file.
      if (f.filename() == "png_exif3_after_data.png" && l.ours != PixelLayout::as_stored) {
        EXPECT_EQ(orientation, 1);  // not known before the rows: the whole-image entry turns it
        continue;
      }
      EXPECT_EQ(difference(rows, whole), "");
    }
  }
  // A file cut short ends in a refusal after the rows that were there.
  const std::string png = bytes_of(IMAGES / "png_rgb8.png");
  int delivered = 0;
  // The info callback may be null. Rows handed over before the error stay with the caller, who can
  // count the picture as complete only once the call returns.
  EXPECT_THROW(decode_png_rows(png.substr(0, png.size() - 12), PixelLayout::bgr, 1'000'000, nullptr,
                               [&](int, const unsigned char*) { ++delivered; }),
               ImageDecodeError);
  EXPECT_EQ(delivered, 7);
}

TEST(ImageCodec, EncodersWriteWhatOpenCvWroteAndReadBack) {
  cv::Mat bgr(23, 37, CV_8UC3), bgra(23, 37, CV_8UC4), grey(23, 37, CV_8UC1), deep(23, 37, CV_16UC3),
      deep_grey(23, 37, CV_16UC1), deep_alpha(23, 37, CV_16UC4);
  cv::RNG rng(7);
  // The upper bound is exclusive, so 256 covers 0 to 255 and 65536 below covers the full 16-bit
  // range.
  for (cv::Mat* m : {&bgr, &bgra, &grey}) rng.fill(*m, cv::RNG::UNIFORM, 0, 256);
  for (cv::Mat* m : {&deep, &deep_grey, &deep_alpha}) rng.fill(*m, cv::RNG::UNIFORM, 0, 65536);
  for (const cv::Mat* m : {&bgr, &bgra, &grey, &deep, &deep_grey, &deep_alpha}) {
    SCOPED_TRACE("type " + std::to_string(m->type()));
    std::vector<uchar> theirs;
    ASSERT_TRUE(cv::imencode(".png", *m, theirs));
    const std::string ours = encode_png(*m);
    // Equal bytes ask for more than equal pixels: PNG is lossless under any compression setting or
    // row filter, so this fixes those choices too.
    EXPECT_EQ(ours, std::string(theirs.begin(), theirs.end()));
    EXPECT_EQ(difference(decode_image(ours, DecodeOptions{PixelLayout::as_stored}), *m), "");
    // A view into a larger Mat writes only its own pixels.
    const cv::Mat view = (*m)(cv::Rect(3, 2, 20, 11));
    // The view's rows start 37 pixels apart but hold 20, so an encoder that took the buffer as one
    // solid block would write neighbouring pixels.
    EXPECT_EQ(difference(decode_image(encode_png(view), DecodeOptions{PixelLayout::as_stored}), view), "");
  }
  // JPEG is lossy, so the source pixels cannot be expected back; only the bytes are compared, with
  // the same quality given to both encoders.
  for (const cv::Mat* m : {&bgr, &grey, &bgra}) {
    for (int quality : {95, 60}) {
      SCOPED_TRACE("jpeg type " + std::to_string(m->type()) + " q" + std::to_string(quality));
      std::vector<uchar> theirs;
      ASSERT_TRUE(cv::imencode(".jpg", *m, theirs, {cv::IMWRITE_JPEG_QUALITY, quality}));
      EXPECT_EQ(encode_jpeg(*m, quality), std::string(theirs.begin(), theirs.end()));
    }
  }
  // An unsupported channel count and an empty Mat both raise an error, so the caller does not get
  // an empty string in place of a file.
  EXPECT_THROW(encode_png(cv::Mat(4, 4, CV_8UC2)), std::runtime_error);
  EXPECT_THROW(encode_png(cv::Mat()), std::runtime_error);
}
