/*
 * Builds small JPEG, PNG, BMP and TIFF-structured byte strings with chosen resolution metadata,
 * then checks the physical size in millimetres that the client reads from them. The byte writers
 * feed the metadata builders, whose output is spliced into images encoded by OpenCV, so pixel data
 * is real while each resolution field is controlled. Tests write these bytes under the
 * environment's root directory and pass the path on, because the functions under test take file
 * names. The later tests cover truncated input, the numeric limits and the way a size seeds a
 * row's stored state.
 */
#include <cstring>
#include <zlib.h>

#include <opencv2/imgcodecs.hpp>

#include "client/filestate/raster_physical_size.hpp"
#include "client/queue/queue_image_decode.hpp"
#include "client_test_env.hpp"

using namespace movra::client;
using movra_test::ClientEnvTest;
using movra_test::spit;
namespace fs = std::filesystem;

namespace {

// Building the string from a brace list of two chars keeps zero bytes, which a C-string
// constructor would stop at. Bits above the sixteenth are lost, so callers with wider values go
// through be32.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A JPEG segment length counts its own two bytes but not the marker. The 14 data bytes made by
// jfif therefore give a length of 16 and 18 bytes in total. The data must stay within 65533 bytes
// or the length wraps.
std::string segment(unsigned marker, const std::string& data) {
  return std::string{'\xFF', static_cast<char>(marker)} + be16(static_cast<unsigned>(data.size() + 2)) + data;
}

// Units 0 means the pair is only a pixel aspect ratio, 1 means dots per inch and 2 dots per
// centimetre, so jfif(2, 100, 100) is 254 dpi. The last two zero bytes declare an empty thumbnail.
std::string jfif(int units, unsigned x, unsigned y) {
  return segment(0xE0, std::string("JFIF\0", 5) + "\x01\x02" + static_cast<char>(units) + be16(x) + be16(y) +
                           std::string("\0\0", 2));
}

// One directory entry holding a single value. Type 5 is RATIONAL and 12 is DOUBLE; tiff() writes
// every other type as a SHORT.
struct Tag {
  unsigned tag, type;
  uint32_t a, b;  // SHORT value in a; RATIONAL a/b
  double d = 0;   // DOUBLE value
};

// Little-endian TIFF with one directory.
std::string tiff(const std::vector<Tag>& tags) {
  std::string head = "II" + le16(42) + le32(8);
  std::string dir = le16(static_cast<unsigned>(tags.size()));
  // Offsets count from the start of the TIFF header: 8 header bytes, a 2-byte entry count, 12
  // bytes per entry and the 4-byte link to the next directory. With three tags the data begins at
  // 50, so a second RATIONAL lands at 58.
  uint32_t data_at = 8 + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  std::string data;
  for (const Tag& t : tags) {
    dir += le16(t.tag) + le16(t.type) + le32(1);
    // An entry has four bytes for its value. Eight-byte values go to the data area and the entry
    // holds their offset, taken before the value is appended.
    if (t.type == 5) {
      dir += le32(data_at + static_cast<uint32_t>(data.size()));
      data += le32(t.a) + le32(t.b);
    } else if (t.type == 12) {
      dir += le32(data_at + static_cast<uint32_t>(data.size()));
      uint64_t bits;
      std::memcpy(&bits, &t.d, 8);
      data += le32(static_cast<uint32_t>(bits)) + le32(static_cast<uint32_t>(bits >> 32));
    } else {
      // In little-endian order a SHORT fills the first two bytes of the value field, and the rest
      // is padding.
      dir += le16(t.a) + le16(0);
    }
  }
  // A zero link ends the directory chain. It is also the last 4 bytes counted in data_at, so the
  // data must follow it directly.
  dir += le32(0);
  return head + dir + data;
}

std::string exif_segment(const std::vector<Tag>& tags) {
  return segment(0xE1, std::string("Exif\0\0", 6) + tiff(tags));
}

// Resolutions are 16.16 fixed point, so 72 ppi is stored as 72 * 65536 = 4718592.
std::string photoshop_resolution(double h_ppi, double v_ppi) {
  std::string res = be32(static_cast<uint32_t>(h_ppi * 65536)) + be16(1) + be16(2) +
                    be32(static_cast<uint32_t>(v_ppi * 65536)) + be16(1) + be16(2);
  std::string block = "8BIM" + be16(1005) + std::string("\0\0", 2) + be32(static_cast<uint32_t>(res.size())) + res;
  // This unrelated resource comes first, so a reader has to step over it to reach the resolution.
  // Its three data bytes carry one pad byte, since resources are padded to even lengths. The name
  // is split into two literals because a, b and c would otherwise be read as further hex digits of
  // the escape.
  std::string other = "8BIM" + be16(1036) +
                      std::string(
                          "\x03"
                          "abc",
                          4) +
                      be32(3) + "xyz" + std::string("\0", 1);
  return segment(0xED, std::string("Photoshop 3.0\0", 14) + other + block);
}

// A real JPEG of w x h from the encoder, with its own APP0 replaced by `segments`.
std::string jpeg(int w, int h, const std::string& segments) {
  std::vector<uchar> buf;
  cv::imencode(".jpg", cv::Mat(h, w, CV_8UC3, cv::Scalar(255, 255, 255)), buf);
  std::string s(buf.begin(), buf.end());
  size_t pos = 2;
  // The APP0 length includes its own two bytes, which start at offset 4, so the segment ends at 4
  // plus that length. Without an APP0, pos stays 2 and the new segments go right after the start
  // marker.
  if (static_cast<unsigned char>(s[2]) == 0xFF && static_cast<unsigned char>(s[3]) == 0xE0)
    pos = 4 + ((static_cast<unsigned char>(s[4]) << 8) | static_cast<unsigned char>(s[5]));
  return s.substr(0, 2) + segments + s.substr(pos);
}

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string td = type + data;
  // The checksum covers the type and the data but not the length field.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
  return be32(static_cast<uint32_t>(data.size())) + td + be32(static_cast<uint32_t>(crc));
}

// A real PNG with extra chunks right after IHDR.
std::string png(int w, int h, const std::string& chunks) {
  std::vector<uchar> buf;
  cv::imencode(".png", cv::Mat(h, w, CV_8UC3, cv::Scalar(0, 0, 0)), buf);
  std::string s(buf.begin(), buf.end());
  // 8 signature bytes, 8 for the chunk's length and type, 13 of IHDR data and 4 of checksum: 33.
  size_t after_ihdr = 8 + 8 + 13 + 4;
  return s.substr(0, after_ihdr) + chunks + s.substr(after_ihdr);
}

std::string bmp(int w, int h, uint32_t ppm_x, uint32_t ppm_y) {
  std::vector<uchar> buf;
  cv::imencode(".bmp", cv::Mat(h, w, CV_8UC3, cv::Scalar(0, 0, 0)), buf);
  std::string s(buf.begin(), buf.end());
  // The 14-byte file header plus 24 bytes into the info header gives offset 38 for horizontal
  // pixels per metre; the vertical value follows at 42.
  s.replace(38, 4, le32(ppm_x));
  s.replace(42, 4, le32(ppm_y));
  return s;
}

}  // namespace

class PhysicalSizeTest : public ClientEnvTest {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    fs::path p = root / name;
    spit(p, bytes);
    return p.string();
  }
};

// Each row pairs file bytes with the expected size, or nullopt where no size may be reported. The
// rows also fix precedence: in photoshop72.jpg the Photoshop value wins over JFIF's 300, giving
// 720 * 25.4 / 72 = 254 mm. An orientation tag does not swap the axes.
TEST_F(PhysicalSizeTest, MetadataKinds) {
  struct Case {
    std::string name, bytes;
    std::optional<std::pair<double, double>> mm;
  } cases[] = {
      {"jfif300.jpg", jpeg(1181, 591, jfif(1, 300, 300)), std::make_pair(1181 * 25.4 / 300, 591 * 25.4 / 300)},
      {"jfif_cm.JPEG", jpeg(100, 50, jfif(2, 100, 100)), std::make_pair(100 * 25.4 / 254, 50 * 25.4 / 254)},
      {"exif_over_jfif72.jpg",
       jpeg(600, 300, jfif(1, 72, 72) + exif_segment({{282, 5, 300, 1}, {283, 5, 300, 1}, {296, 3, 2, 0}})),
       std::make_pair(600 * 25.4 / 300, 300 * 25.4 / 300)},
      {"photoshop72.jpg", jpeg(720, 360, jfif(1, 300, 300) + photoshop_resolution(72, 72)),
       std::make_pair(254.0, 127.0)},
      {"exif_unequal.jpg",
       jpeg(300, 300, jfif(0, 1, 1) + exif_segment({{282, 5, 300, 1}, {283, 5, 150, 1}, {296, 3, 2, 0}})),
       std::make_pair(25.4, 25.4)},  // the reported pair (300, 300) comes first
      // No ResolutionUnit: the reader reports (72, 72), which is skipped; EXIF's own pair gives unequal axes.
      {"exif_only_unequal.jpg", jpeg(300, 300, exif_segment({{282, 5, 300, 1}, {283, 5, 150, 1}})),
       std::make_pair(25.4, 50.8)},
      // A ResolutionUnit stored as a huge DOUBLE is a unit other than centimetres (no undefined cast): the
      // reader's own pair counts it as inches, EXIF's own pair is left out.
      {"exif_huge_unit.jpg",
       jpeg(600, 300, jfif(0, 1, 1) + exif_segment({{282, 5, 300, 1}, {283, 5, 300, 1}, {296, 12, 0, 0, 1e300}})),
       std::make_pair(600 * 25.4 / 300, 300 * 25.4 / 300)},
      {"orientation.jpg", jpeg(600, 400, jfif(1, 200, 200) + exif_segment({{274, 3, 6, 0}})),
       std::make_pair(600 * 25.4 / 200, 400 * 25.4 / 200)},
      {"phys.png", png(300, 150, png_chunk("pHYs", be32(11811) + be32(5906) + std::string("\x01", 1))),
       std::make_pair(300 * 25.4 / (11811 * 0.0254), 150 * 25.4 / (5906 * 0.0254))},
      {"phys72.png", png(300, 150, png_chunk("pHYs", be32(2835) + be32(2835) + std::string("\x01", 1))), std::nullopt},
      {"exif.png", png(300, 150, png_chunk("eXIf", tiff({{282, 5, 150, 1}, {283, 5, 150, 1}, {296, 3, 2, 0}}))),
       std::make_pair(50.8, 25.4)},
      {"ppm.bmp", bmp(400, 200, 7874, 7874),
       std::make_pair(400 * 25.4 / (7874 / 39.3701), 200 * 25.4 / (7874 / 39.3701))},
      {"screen96.bmp", bmp(400, 200, 3780, 3780), std::nullopt},
      {"jfif96.jpg", jpeg(100, 100, jfif(1, 96, 96)), std::nullopt},
      {"mixed72_96.jpg", jpeg(72, 96, jfif(1, 72, 96)), std::make_pair(25.4, 25.4)},  // not generic
      {"none.jpg", jpeg(100, 100, ""), std::nullopt},
      {"garbage.png", "\x89PNG\r\n\x1a\nnonsense", std::nullopt},
      {"truncated.jpg", jpeg(1181, 591, jfif(1, 300, 300)).substr(0, 30), std::nullopt},
      {"empty.bmp", "", std::nullopt},
      {"wrong.tif", jpeg(1181, 591, jfif(1, 300, 300)), std::nullopt},
  };
  for (const Case& c : cases) {
    // The name matters as well as the bytes: wrong.tif holds the same JPEG as jfif300.jpg, yet
    // yields no size.
    auto got = _imported_raster_physical_size_mm(file(c.name, c.bytes));
    ASSERT_EQ(got.has_value(), c.mm.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(got->first, c.mm->first, 1e-9) << c.name;
      EXPECT_NEAR(got->second, c.mm->second, 1e-9) << c.name;
    }
  }
  EXPECT_FALSE(_imported_raster_physical_size_mm((root / "missing.png").string()));
  EXPECT_FALSE(_imported_raster_physical_size_mm(root.string() + "/"));
}

TEST_F(PhysicalSizeTest, PixelDimensionsFromHeaders) {
  EXPECT_EQ(raster_pixel_dimensions(file("d.jpg", jpeg(321, 123, ""))), std::make_pair(321LL, 123LL));
  EXPECT_EQ(raster_pixel_dimensions(file("d.png", png(40, 30, ""))), std::make_pair(40LL, 30LL));
  EXPECT_EQ(raster_pixel_dimensions(file("d.bmp", bmp(7, 9, 0, 0))), std::make_pair(7LL, 9LL));
  EXPECT_FALSE(raster_pixel_dimensions(file("d.txt", "hello")));
}

// The decoder's test images with a resolution: each format's own field gives the size, and the decode gives
// exactly the pixels the header counts.
TEST_F(PhysicalSizeTest, TheDecoderFixturesKeepTheirResolution) {
  const fs::path images = fs::path(MOVRA_FIXTURES) / "images";
  const struct {
    const char* file;
    int w, h;
    double dpi;  // 0: none declared
  } cases[] = {{"png_rgb8_300dpi.png", 13, 7, 11811 * 0.0254},
               {"jpeg_jfif_300dpi.jpg", 61, 45, 300},
               {"jpeg_exif_200dpi.jpg", 61, 45, 200},
               {"bmp_rgb24_300dpi.bmp", 13, 7, 11811 * 0.0254},
               {"png_rgb8.png", 13, 7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (images / c.file).string();
    const cv::Mat m = decode_image_file_capped(path, movra::common::PixelLayout::bgr);
    EXPECT_EQ(m.size(), cv::Size(c.w, c.h));
    const auto mm = _imported_raster_physical_size_mm(path);
    if (c.dpi == 0) {
      EXPECT_FALSE(mm);
      continue;
    }
    ASSERT_TRUE(mm);
    // The BMP row expects 0.0254 metres per inch, while ppm.bmp above divides by 39.3701. At 13
    // pixels the two differ by about 6e-7 mm, which this tolerance absorbs and 1e-9 would not.
    EXPECT_NEAR(mm->first, c.w * 25.4 / c.dpi, 1e-6);
    EXPECT_NEAR(mm->second, c.h * 25.4 / c.dpi, 1e-6);
  }
}

// Results are discarded, as a cut file may or may not still yield a size. The JPEG's metadata ends
// at byte 148, so 400 prefixes cut through every segment and on into the encoder's own data. The
// BMP loop passes the 54 header bytes.
TEST_F(PhysicalSizeTest, TruncationsNeverCrash) {
  std::string full =
      jpeg(640, 480,
           jfif(1, 300, 300) + exif_segment({{282, 5, 300, 1}, {283, 5, 300, 1}}) + photoshop_resolution(200, 200));
  for (size_t n = 0; n < 400 && n < full.size(); ++n)
    _imported_raster_physical_size_mm(file("t.jpg", full.substr(0, n)));
  std::string p = png(20, 20, png_chunk("pHYs", be32(11811) + be32(11811) + std::string("\x01", 1)));
  for (size_t n = 0; n < p.size(); ++n) _imported_raster_physical_size_mm(file("t.png", p.substr(0, n)));
  std::string b = bmp(10, 10, 7874, 7874);
  for (size_t n = 0; n < 60; ++n) _imported_raster_physical_size_mm(file("t.bmp", b.substr(0, n)));
  // A directory entry count pointing far past the end.
  std::string bad_exif = segment(0xE1, std::string("Exif\0\0", 6) + "II" + le16(42) + le32(8) + le16(500));
  // The directory claims 500 entries, 6000 bytes, but the segment ends right after the count. No
  // other resolution is present to fall back on.
  EXPECT_FALSE(_imported_raster_physical_size_mm(file("bad.jpg", jpeg(10, 10, bad_exif))));
}

TEST(PhysicalSizeRules, Bounds) {
  EXPECT_FALSE(_valid_dpi(1.0));
  EXPECT_EQ(_valid_dpi(100000.0), 100000.0);
  EXPECT_FALSE(_valid_dpi(100000.5));
  EXPECT_FALSE(_valid_dpi(std::nan("")));
  // Both axes must lie near the same screen value; 72 by 96 is kept as a real resolution.
  EXPECT_FALSE(_generic_screen_dpi(72.0, 96.0));
  EXPECT_TRUE(_generic_screen_dpi(73.0, 73.0));
  EXPECT_FALSE(_generic_screen_dpi(73.01, 73.01));
  EXPECT_TRUE(_generic_screen_dpi(95.5, 96.9));
  // A valid dpi is not enough: 1e9 pixels at 2 dpi would be 1.27e10 mm wide, which is refused.
  EXPECT_FALSE(_mm_from_dpi(1e9, 10, 2, 2));
}

TEST_F(PhysicalSizeTest, SeedsTheRowOnce) {
  std::string path = file("seed.jpg", jpeg(1181, 591, jfif(1, 300, 300)));
  FileViewStatePtr st = initialise_imported_file_dimensions(path);
  FileViewFields f = st->snapshot();
  EXPECT_NEAR(f.target_w, 99.9913333, 1e-6);
  EXPECT_NEAR(*f.target_h, 50.038, 1e-9);
  EXPECT_EQ(f.source_physical_w_mm, f.target_w);
  EXPECT_EQ(f.source_physical_aspect, f.target_w / *f.target_h);
  EXPECT_TRUE(f.lock_aspect);
  EXPECT_EQ(f.last_dim_axis, "w");
  EXPECT_EQ(f._import_physical_size_source, "embedded_file_metadata");
  // Reading the replaced file would give 100 * 25.4 / 10 = 254 mm, so a width still at 5 shows
  // that the second call left the row alone.
  st->update([](FileViewFields& w) { w.target_w = 5; });
  spit(path, jpeg(100, 100, jfif(1, 10, 10)));  // the file changes; the record is not examined again
  EXPECT_EQ(initialise_imported_file_dimensions(path)->snapshot().target_w, 5);

  // With no embedded raster size the row keeps width 200 and an unset height, but its state is
  // still created.
  std::string svg = file("v.svg", "<svg/>");
  FileViewFields s = initialise_imported_file_dimensions(svg)->snapshot();
  EXPECT_EQ(s.target_w, 200.0);
  EXPECT_FALSE(s.target_h);
  EXPECT_TRUE(has_file_state(svg));
}
