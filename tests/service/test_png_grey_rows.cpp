// The fast reader of plain grey PNG against the normal decode, bit for bit, and the files it leaves to it.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "png_maker.hpp"
#include "service/dxf_writer.hpp"
#include "service/image_input.hpp"
#include "service/png_grey_rows.hpp"
#include "service/tracer.hpp"

namespace movra::service::testing {
namespace {

// Calls next_row exactly height() times from the top down and copies width() bytes each time, so
// the returned raster does not depend on how long a row pointer stays valid.
cv::Mat gathered(GreyRowSource& rows) {
  cv::Mat m(rows.height(), rows.width(), CV_8UC1);
  for (int y = 0; y < m.rows; ++y) {
    const uchar* row = rows.next_row();
    std::copy(row, row + m.cols, m.ptr<uchar>(y));
  }
  return m;
}

// The reference side of each comparison. It reads the header from the same bytes and uses the same
// default limits as the calls to open, so a difference can only come from the decoding itself.
cv::Mat normal_decode(const std::string& png) { return decode_grey(png, read_raster_header(png), ImageLimits{}); }

// For plain grey the bits per pixel equal the sample depth, so depth serves both the layout's
// field and filtered_rows. The colour cases further down must pass 24 or 16 bits per pixel there
// while the layout's depth stays 8.
PngLayout grey(int width, int height, int depth, std::vector<int> filters, uint64_t seed = 1) {
  PngLayout s;
  s.width = width;
  s.height = height;
  s.depth = depth;
  s.filtered = filtered_rows(width, height, depth, filters, seed);
  return s;
}

TEST(PngGreyRows, TakenFilesDecodeAsTheNormalDecodeBitForBit) {
  struct Case {
    const char* name;
    PngLayout layout;
  };
  // The odd widths of the low depths leave the last byte of a row partly used: 333 pixels of 4
  // bits take 166.5 bytes, so 167 are stored, and 1001 pixels of 1 bit take 126 bytes with one bit
  // used in the last.
  std::vector<Case> cases = {
      {"8 bits, no filter", grey(301, 120, 8, {0})},
      {"8 bits, sub", grey(301, 120, 8, {1})},
      {"8 bits, up", grey(301, 120, 8, {2})},
      {"8 bits, average", grey(301, 120, 8, {3})},
      {"8 bits, Paeth", grey(301, 120, 8, {4})},
      {"8 bits, every filter in turn", grey(1000, 70, 8, {0, 1, 2, 3, 4, 4, 3, 1})},
      {"8 bits, one column", grey(1, 20000, 8, {1, 2, 3, 4})},
      {"8 bits, one row", grey(20000, 1, 8, {4})},
      {"16 bits, every filter in turn", grey(257, 90, 16, {0, 1, 2, 3, 4})},
      {"4 bits", grey(333, 130, 4, {0, 1, 2, 3, 4})},
      {"2 bits", grey(333, 200, 2, {4, 3, 2, 1, 0})},
      {"1 bit", grey(1001, 200, 1, {1, 4, 0, 2, 3})},
  };
  Case split{"many IDAT chunks, text, time and resolution", grey(640, 100, 8, {1, 4}, 9)};
  split.layout.idat_chunk_bytes = 1000;
  // The explicit lengths keep the zero bytes. Built from the bare literal, the pHYs data would end
  // at its first byte and be empty.
  split.layout.before = {{"pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9)},
                         {"tEXt", std::string("Title\0scan", 10)}};
  split.layout.after = {{"tIME", std::string("\x07\xea\x0c\x1b\x0c\x00\x00", 7)}, {"zTXt", std::string("k\0\0x", 4)}};
  cases.push_back(split);
  for (const auto& c : cases) {
    const std::string png = make_png(c.layout);
    auto rows = PngGreyRows::open(png, ImageLimits{});
    ASSERT_TRUE(rows) << c.name;
    EXPECT_EQ(rows->width(), c.layout.width) << c.name;
    EXPECT_EQ(rows->height(), c.layout.height) << c.name;
    const cv::Mat mine = gathered(*rows), expected = normal_decode(png);
    // Sizes must agree before the pixel comparison, because OpenCV throws when it compares
    // matrices of different sizes.
    ASSERT_EQ(expected.size(), mine.size()) << c.name;
    ASSERT_EQ(expected.type(), CV_8UC1) << c.name;
    // The comparison gives a mask that is nonzero where two pixels differ, so a count of 0 means
    // equality in the whole raster.
    EXPECT_EQ(cv::countNonZero(mine != expected), 0) << c.name;
  }
  // What an ordinary encoder writes.
  cv::Mat scan(300, 400, CV_8UC1);
  // Noise around 200 with a deviation of 30, saturated to 0..255. Here the encoder picks filters
  // and chunk sizes, not the test.
  cv::randn(scan, 200, 30);
  std::vector<uchar> buf;
  cv::imencode(".png", scan, buf);
  const std::string png(buf.begin(), buf.end());
  auto rows = PngGreyRows::open(png, ImageLimits{});
  ASSERT_TRUE(rows);
  EXPECT_EQ(cv::countNonZero(gathered(*rows) != normal_decode(png)), 0);
}

// The decoder fixtures of every colour type: the plain grey ones are taken, each as the normal decode has it.
TEST(PngGreyRows, DecoderFixturesTakenAreTheGreyOnesAndDecodeTheSame) {
  // Names are collected in a set, so the order in which the directory is listed does not matter,
  // and the final comparison fails both for a grey file refused and for another type taken.
  std::set<std::string> taken;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(MOVRA_FIXTURES) / "images")) {
    if (e.path().extension() != ".png") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), {});
    auto rows = PngGreyRows::open(png, ImageLimits{});
    if (!rows) continue;
    taken.insert(e.path().filename().string());
    EXPECT_EQ(cv::countNonZero(gathered(*rows) != normal_decode(png)), 0) << e.path();
  }
  EXPECT_EQ(taken, (std::set<std::string>{"png_grey1.png", "png_grey16.png", "png_grey2.png", "png_grey4.png",
                                          "png_grey8.png"}));
}

// Takes the file by value, so the caller's copy stays intact. No CRC is recomputed, which is what
// the CRC cases rely on.
std::string with_byte(std::string png, size_t at, char v) {
  png[at] = v;
  return png;
}

TEST(PngGreyRows, EveryOtherFileIsLeftToTheNormalDecode) {
  const PngLayout plain = grey(300, 100, 8, {1, 4});
  const std::string good = make_png(plain);
  // The unchanged file must be taken; otherwise the refusals below would prove nothing about the
  // one change each makes.
  ASSERT_TRUE(PngGreyRows::open(good, ImageLimits{}));
  const size_t idat_data = 8 + 25 + 8;  // after the signature, IHDR and the IDAT's length and type
  // Changes a copy of the plain layout and builds the file again from it, so each case starts from
  // the same 300 x 100 image.
  auto changed = [&](auto&& change) {
    PngLayout s = plain;
    change(s);
    return make_png(s);
  };
  // A stored row is 301 bytes, the filter byte and 300 pixels, so index 301 * 40 is the filter
  // byte of row 40. In the finished file, offset 29 is the first byte of the IHDR CRC and offset
  // 33 the top byte of the IDAT length, which 0x7f raises above two thousand million. Cutting 20
  // bytes removes the 12 of IEND and 8 of the chunk before it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"interlaced", changed([](PngLayout& s) { s.interlace = 1; })},
      {"colour", changed([](PngLayout& s) {
         s.colour_type = 2;
         s.filtered = filtered_rows(300, 100, 24, {1}, 2);
       })},
      {"palette", changed([](PngLayout& s) {
         s.colour_type = 3;
         s.before = {{"PLTE", std::string(6, '\x40')}};
       })},
      {"grey and alpha", changed([](PngLayout& s) {
         s.colour_type = 4;
         s.filtered = filtered_rows(300, 100, 16, {1}, 2);
       })},
      {"transparency", changed([](PngLayout& s) {
         s.before = {{"tRNS", std::string("\0\x03", 2)}};
       })},
      {"gamma", changed([](PngLayout& s) {
         s.before = {{"gAMA", std::string("\0\0\xb1\x8f", 4)}};
       })},
      {"an unknown chunk", changed([](PngLayout& s) {
         s.before = {{"prVt", "x"}};
       })},
      {"text between image chunks", changed([](PngLayout& s) {
         s.idat_chunk_bytes = 500;
         // The empty IDAT adds no image data; it only puts the text between two IDAT chunks, which
         // PNG requires to be consecutive.
         s.after = {{"tEXt", std::string("a\0b", 3)}, {"IDAT", ""}};
       })},
      {"a small window", changed([](PngLayout& s) { s.window_bits = 9; })},
      {"a filter byte of 5", changed([](PngLayout& s) { s.filtered[301 * 40] = 5; })},
      {"a row short", changed([](PngLayout& s) { s.filtered.resize(s.filtered.size() - 301); })},
      {"a byte too many", changed([](PngLayout& s) { s.filtered.push_back('\0'); })},
      {"no IEND", changed([](PngLayout& s) { s.end = false; })},
      {"an image data CRC off", with_byte(good, idat_data + 10, static_cast<char>(good[idat_data + 10] ^ 1))},
      {"an IHDR CRC off", with_byte(good, 8 + 8 + 13, static_cast<char>(good[8 + 8 + 13] ^ 1))},
      {"a chunk longer than the file", with_byte(good, 8 + 25, '\x7f')},
      {"truncated", good.substr(0, good.size() - 20)},
  };
  for (const auto& [what, png] : cases) EXPECT_FALSE(PngGreyRows::open(png, ImageLimits{})) << what;
  // The image has 300 x 100 = 30'000 pixels and a longest side of 300, so each of these two limits
  // is exceeded by exactly one.
  EXPECT_FALSE(PngGreyRows::open(good, ImageLimits{29'999, 32'000})) << "over the pixel cap";
  EXPECT_FALSE(PngGreyRows::open(good, ImageLimits{64'000'000, 299})) << "over the side cap";
}

TEST(PngGreyRows, TracedRowsGiveTheWholeRastersDrawing) {
  cv::Mat art(400, 600, CV_8UC1, cv::Scalar(235));
  cv::circle(art, {200, 200}, 120, cv::Scalar(20), 25, cv::LINE_AA);
  cv::rectangle(art, {380, 60}, {560, 330}, cv::Scalar(30), cv::FILLED);
  cv::circle(art, {470, 200}, 40, cv::Scalar(240), cv::FILLED);
  cv::Mat bw;
  cv::threshold(art, bw, 128, 255, cv::THRESH_BINARY);
  std::vector<uchar> buf;
  cv::imencode(".png", art, buf);
  const std::string grey8(buf.begin(), buf.end());
  // Writes one bit per pixel. The buffer is reused, which is why the 8-bit file was copied out of
  // it first.
  cv::imencode(".png", bw, buf, {cv::IMWRITE_PNG_BILEVEL, 1});
  const std::string bilevel(buf.begin(), buf.end());
  SizeRequest size;
  size.width_mm = 120.0;
  for (const auto* png : {&grey8, &bilevel})
    for (const int reduction : {0, 30}) {
      // Opened anew in each round, since the trace takes the source over by move.
      auto rows = PngGreyRows::open(*png, ImageLimits{});
      ASSERT_TRUE(rows) << png->size();
      // Has to be asked before the move below. The 8-bit source offers a spare raster and the
      // 1-bit one does not, so both ways through the trace are run.
      const bool lends_room = !rows->spare_raster().empty();
      EXPECT_EQ(lends_room, png == &grey8);
      const Drawing from_rows = trace_to_mm(std::move(rows), reduction, size);
      const Drawing whole = trace_to_mm(normal_decode(*png), reduction, size);
      EXPECT_EQ(from_rows.outlines.size(), 4u) << reduction;  // the ring's two sides, the block and its hole
      // Comparing the written DXF text covers whatever the writer puts out, coordinates and order
      // included, not just the number of outlines.
      EXPECT_EQ(write_dxf(from_rows), write_dxf(whole)) << (png == &grey8 ? "8 bits " : "1 bit ") << reduction;
    }
}

}  // namespace
}  // namespace movra::service::testing
