// PNG and JPEG decoding on libpng / libjpeg-turbo, EXIF orientation, and the dispatch by signature.
#include "common/image_codec.hpp"

#include "common/atomic_file.hpp"
#include "common/codec_errors.hpp"
#include "common/png_chunks.hpp"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <vector>

#include <jerror.h>

namespace movra::common {

namespace {

constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

// Run on the finished Mat, whose sizes are ints, so the product fits in 64 bits. The decoders have
// compared the header's size with the cap before this.
void check_pixels(std::int64_t width, std::int64_t height, std::int64_t max_pixels) {
  if (width <= 0 || height <= 0) throw ImageDecodeError("the image has no pixels");
  if (width * height > max_pixels)
    throw ImageDecodeError("image too large (" + std::to_string(width) + " x " + std::to_string(height) + " pixels)");
}

// ---- EXIF ------------------------------------------------------------------------------------------------

// IFD0's orientation tag; the last one wins, and a block that runs out anywhere counts as none.
int orientation_of(std::string_view t) {
  if (t.size() < 8) return 1;
  const bool intel = t.substr(0, 2) == "II";
  if (!intel && t.substr(0, 2) != "MM") return 1;
  // Past the end it gives 0 and clears ok. Nothing sets ok back to true, so several reads can be
  // checked with one test afterwards.
  auto u16 = [&](size_t at, bool& ok) -> std::uint32_t {
    if (at + 2 > t.size()) return ok = false, 0;
    const auto a = std::uint8_t(t[at]), b = std::uint8_t(t[at + 1]);
    return intel ? (a | (b << 8)) : ((a << 8) | b);
  };
  // The halves are read in file order and joined by byte order: "II" 08 00 00 00 gives lo 8, hi 0,
  // and "MM" 00 00 00 08 gives lo 0, hi 8; both make 8.
  auto u32 = [&](size_t at, bool& ok) -> std::uint32_t {
    const std::uint32_t lo = u16(at, ok), hi = u16(at + 2, ok);
    return intel ? (lo | (hi << 16)) : ((lo << 16) | hi);
  };
  bool ok = true;
  if (u16(2, ok) != 42 || !ok) return 1;
  // Offsets count from the first byte of t, so the caller must have cut off whatever stands before
  // "II" or "MM".
  const size_t ifd = u32(4, ok);
  const std::uint32_t entries = u16(ifd, ok);
  if (!ok) return 1;
  int orientation = 1;
  for (std::uint32_t i = 0; i < entries; ++i) {
    // A 2-byte count comes first, then entries of 12 bytes: with ifd = 8, entry 1 starts at 8 + 2
    // + 12 = 22 and its value at 30.
    const size_t at = ifd + 2 + size_t(i) * 12;
    const std::uint32_t tag = u16(at, ok);
    if (!ok) return 1;
    if (tag == 0x0112) {
      // A 16-bit value sits in the first two bytes of the 4-byte value field in either byte order,
      // so u16 is enough. The range is not checked here; apply_exif_orientation leaves the image
      // alone for values outside 2..8.
      orientation = int(u16(at + 8, ok));
      if (!ok) return 1;
    }
  }
  return orientation;
}

// ---- PNG -------------------------------------------------------------------------------------------------

using detail::JpegErrors;

// libpng's read position in the caller's bytes. It holds a view only, so the bytes must outlive
// the decode; at never passes bytes.size().
struct PngRead {
  std::string_view bytes;
  size_t at = 0;
};

void png_feed(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  // Comparing with what is left, rather than adding n to at, cannot wrap. png_error does not
  // return: png_keep_error jumps back into png_run, so the copy below is not reached.
  if (n > r->bytes.size() - r->at) png_error(png, "the PNG file is truncated");
  std::memcpy(out, r->bytes.data() + r->at, n);
  r->at += n;
}

// What the rows go into: the whole image at once (a Mat) or one row at a time.
struct PngTarget {
  // png_run calls start once, before any row, then row_done for y = 0, 1, 2 and so on. It calls
  // these methods itself, not through libpng, so an exception from one unwinds C++ frames only and
  // png_decode still frees its structs.
  virtual ~PngTarget() = default;
  virtual void start(const PngRowsInfo& info) = 0;
  virtual unsigned char* row_buffer(int y) = 0;              // where row y is written
  virtual unsigned char* image_row(int) { return nullptr; }  // row y of a whole image, when there is one
  virtual void row_done(int y, const unsigned char* row) = 0;
};

struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = 0;
  bool trns = false;
};

// Only as_stored depends on the file: a 16-bit RGB file gives CV_16UC3, a palette with tRNS
// CV_8UC4, and grey with alpha 4 channels, since there is no 2-channel output. Grey with tRNS
// stays at 1 channel and its transparency is dropped.
int png_mat_type(const PngHeader& h, PixelLayout layout) {
  if (layout == PixelLayout::bgr) return CV_8UC3;
  if (layout == PixelLayout::grey) return CV_8UC1;
  int channels = 1;
  if (h.colour_type == PNG_COLOR_TYPE_RGB || h.colour_type == PNG_COLOR_TYPE_PALETTE)
    channels = h.trns ? 4 : 3;
  else if (h.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA || h.colour_type == PNG_COLOR_TYPE_RGB_ALPHA)
    channels = 4;
  return CV_MAKETYPE(h.bit_depth == 16 ? CV_16U : CV_8U, channels);
}

// Everything between setjmp and the last libpng call: only plain values live in this frame, so a longjmp
// skips no destructor. False with r.message on a libpng error.
bool png_run(png_structp png, png_infop info, png_infop end, PngRead& r, PixelLayout layout, std::int64_t max_pixels,
             PngTarget& target, std::vector<unsigned char*>& rows, cv::Mat& whole, int& orientation_out,
             std::string& refusal) {
  // Each libpng error below lands here a second time with a nonzero value. A refusal made by this
  // code returns true with `refusal` filled instead, so png_decode can tell the two apart.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &r, png_feed);
  png_read_info(png, info);
  PngHeader h;
  png_get_IHDR(png, info, &h.width, &h.height, &h.bit_depth, &h.colour_type, &h.interlace, nullptr, nullptr);
  if (!(h.bit_depth <= 8 || h.bit_depth == 16)) {
    refusal = "unsupported PNG bit depth";
    return true;
  }
  if (std::int64_t(h.width) * std::int64_t(h.height) > max_pixels) {
    refusal = "image too large (" + std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels)";
    return true;
  }
  png_bytep trans = nullptr;
  int num_trans = 0;
  png_color_16p trans_values = nullptr;
  png_get_tRNS(png, info, &trans, &num_trans, &trans_values);
  // For a palette this counts alpha entries; for grey and RGB libpng reports 1 when the chunk is
  // there.
  h.trns = num_trans > 0;
  const int type = png_mat_type(h, layout);
  const bool colour = CV_MAT_CN(type) > 1;

  // From here to png_read_update_info the transforms are chosen so that libpng's rows come out
  // exactly as `type` describes. A change to png_mat_type needs a matching change here.
  if (CV_MAT_DEPTH(type) == CV_8U && h.bit_depth == 16)
    png_set_strip_16(png);
  else
    png_set_swap(png);  // 16-bit samples in the machine's order
  if (CV_MAT_CN(type) < 4)
    png_set_strip_alpha(png);
  else
    png_set_tRNS_to_alpha(png);
  if (h.colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Scales as well as unpacks: in a 1-bit file, sample 1 becomes 255.
  if ((h.colour_type & PNG_COLOR_MASK_COLOR) == 0 && h.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Grey files widened to colour need no BGR swap, as their three colour channels are equal.
  if ((h.colour_type & PNG_COLOR_MASK_COLOR) && colour)
    png_set_bgr(png);
  else if (colour)
    png_set_gray_to_rgb(png);
  else
    png_set_rgb_to_gray(png, 1, 0.299, 0.587);
  // Must come before png_read_update_info. Gives 7 for an interlaced file and 1 otherwise.
  const int passes = png_set_interlace_handling(png);
  // After this png_get_rowbytes tells the size of the transformed row, which the check below
  // relies on.
  png_read_update_info(png, info);

  PngRowsInfo ri{int(h.width), int(h.height), type, 1};
  png_uint_32 n_exif = 0;
  png_bytep exif = nullptr;
  // Finds only an eXIf chunk that stands before the image data; the final value is worked out
  // after png_read_end.
  if (png_get_valid(png, info, PNG_INFO_eXIf) && png_get_eXIf_1(png, info, &n_exif, &exif) && exif)
    ri.orientation = orientation_of(std::string_view(reinterpret_cast<const char*>(exif), n_exif));
  target.start(ri);
  const size_t row_bytes = size_t(h.width) * CV_ELEM_SIZE(type);
  // libpng writes a row without being told the size of the buffer, so a mismatch has to stop here.
  // A CV_8UC3 row 100 pixels wide must be 300 bytes.
  if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected PNG row layout");
  if (passes > 1) {
    // Interlaced: every pass writes into every row, so the rows are all there before the first is handed on.
    const bool direct = target.image_row(0) != nullptr;
    // Only a target without an image of its own pays for a full-size buffer, and only for
    // interlaced files.
    if (!direct) whole.create(int(h.height), int(h.width), type);
    rows.resize(h.height);
    for (png_uint_32 y = 0; y < h.height; ++y) rows[y] = direct ? target.image_row(int(y)) : whole.ptr(int(y));
    png_read_image(png, rows.data());
    for (png_uint_32 y = 0; y < h.height; ++y) target.row_done(int(y), rows[y]);
  } else {
    for (png_uint_32 y = 0; y < h.height; ++y) {
      unsigned char* dst = target.row_buffer(int(y));
      png_read_row(png, dst, nullptr);
      target.row_done(int(y), dst);
    }
  }
  // Reads on through the closing chunk, so a file damaged after its last row still fails, even
  // though the rows have been handed out.
  png_read_end(png, end);
  // eXIf may also come after the image data.
  n_exif = 0;
  // Cleared because the earlier lookup may have set it, and neither call below need run.
  exif = nullptr;
  if (png_get_valid(png, info, PNG_INFO_eXIf))
    png_get_eXIf_1(png, info, &n_exif, &exif);
  else if (png_get_valid(png, end, PNG_INFO_eXIf))
    png_get_eXIf_1(png, end, &n_exif, &exif);
  orientation_out =
      exif && n_exif > 0 ? orientation_of(std::string_view(reinterpret_cast<const char*>(exif), n_exif)) : 1;
  return true;
}

// Returns the EXIF orientation and leaves turning the image to the caller. The cheap checks on the
// raw bytes come first, so a bad file is refused before any libpng struct exists.
int png_decode(std::string_view bytes, PixelLayout layout, std::int64_t max_pixels, PngTarget& target) {
  if (bytes.substr(0, PNG_SIGNATURE.size()) != PNG_SIGNATURE) throw ImageDecodeError("not a PNG file");
  // A chunk longer than the file would have libpng allocate what it claims.
  if (std::optional<std::string> problem = png_chunk_problem(bytes)) throw ImageDecodeError("damaged PNG: " + *problem);
  // The cap from the header's own bytes, before libpng reads anything.
  if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
    auto be32 = [&](size_t at) {
      return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    if (std::int64_t(be32(16)) * std::int64_t(be32(20)) > max_pixels)
      throw ImageDecodeError("image too large (" + std::to_string(be32(16)) + " x " + std::to_string(be32(20)) +
                             " pixels)");
  }
  PngRead r{bytes};
  // Declared before the libpng struct that keeps its address, so it is still there when Free
  // destroys that struct.
  detail::PngMessage message;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, detail::png_keep_error, detail::png_no_warning);
  if (!png) throw ImageDecodeError("out of memory");
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  // Set up before the null check below, so a failed info allocation frees the rest too;
  // png_destroy_read_struct accepts null infos.
  struct Free {
    png_structp* p;
    png_infop* i;
    png_infop* e;
    ~Free() { png_destroy_read_struct(p, i, e); }
  } free_png{&png, &info, &end};
  if (!info || !end) throw ImageDecodeError("out of memory");
  // These own memory, so they live here, outside the frame that a jump returns into.
  std::vector<unsigned char*> rows;
  cv::Mat whole;
  int orientation = 1;
  std::string refusal;
  if (!png_run(png, info, end, r, layout, max_pixels, target, rows, whole, orientation, refusal))
    throw ImageDecodeError(std::string("damaged PNG: ") + message.text);
  if (!refusal.empty()) throw ImageDecodeError(refusal);
  return orientation;
}

// Rows go straight into the Mat. Because image_row is not null, interlaced files need no second
// buffer.
struct PngToMat : PngTarget {
  cv::Mat m;
  void start(const PngRowsInfo& info) override { m.create(info.height, info.width, info.type); }
  unsigned char* row_buffer(int y) override { return m.ptr(y); }
  unsigned char* image_row(int y) override { return m.ptr(y); }
  void row_done(int, const unsigned char*) override {}
};

// One buffer serves each row of a non-interlaced file, so a row is overwritten by the next. The
// callbacks are held by reference and must outlive this object. An empty on_start is skipped, but
// on_row must be callable.
struct PngToRows : PngTarget {
  const std::function<void(const PngRowsInfo&)>& on_start;
  const std::function<void(int, const unsigned char*)>& on_row;
  std::vector<unsigned char> buf;
  PngToRows(const std::function<void(const PngRowsInfo&)>& s, const std::function<void(int, const unsigned char*)>& r)
      : on_start(s), on_row(r) {}
  void start(const PngRowsInfo& info) override {
    buf.resize(size_t(info.width) * CV_ELEM_SIZE(info.type));
    if (on_start) on_start(info);
  }
  unsigned char* row_buffer(int) override { return buf.data(); }
  void row_done(int y, const unsigned char* row) override { on_row(y, row); }
};

// ---- JPEG ------------------------------------------------------------------------------------------------

// Warnings: corrupt-data notes are passed over (libjpeg recovers); an end before the image is complete is a
// refusal, since libjpeg would fill the missing part with grey.
void jpeg_note(j_common_ptr c, int level) {
  // Negative levels are warnings, the others trace messages. Only a flag is set: decoding runs on,
  // and jpeg_decode throws at the end.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErrors*>(c->err)->truncated = true;
}

constexpr int JPEG_APP1 = JPEG_APP0 + 1;

// CMYK as libjpeg gives it (Adobe's inverted form) to BGR, as OpenCV does.
inline void cmyk_to_bgr(const unsigned char* cmyk, unsigned char* bgr) {
  const int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
  bgr[2] = static_cast<unsigned char>(k - ((255 - c) * k >> 8));
  bgr[1] = static_cast<unsigned char>(k - ((255 - m) * k >> 8));
  bgr[0] = static_cast<unsigned char>(k - ((255 - y) * k >> 8));
}

// OpenCV's fixed-point grey weights (14 bits).
constexpr int GREY_R = 4899, GREY_G = 9617, GREY_B = 1868;
// The weights add up to 16384, so white stays 255; 1 << 13 rounds to nearest. Pure red gives (255
// * 4899 + 8192) >> 14 = 76.
inline unsigned char grey_of(int b, int g, int r) {
  return static_cast<unsigned char>((b * GREY_B + g * GREY_G + r * GREY_R + (1 << 13)) >> 14);
}

// Works as png_run does: false for a libjpeg error with its text in e, true with `refusal` set for
// a limit broken here. Objects that own memory come from jpeg_decode.
bool jpeg_run(jpeg_decompress_struct& d, JpegErrors& e, std::string_view bytes, const DecodeOptions& o, cv::Mat& out,
              std::vector<unsigned char>& cmyk_row, int& orientation, std::string& refusal) {
  if (setjmp(e.jump)) return false;
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // Must precede jpeg_read_header, which would otherwise skip the segment. Only APP1 is saved, so
  // the head of marker_list is the first APP1.
  jpeg_save_markers(&d, JPEG_APP1, 0xffff);
  jpeg_read_header(&d, TRUE);
  if (o.max_decoder_bytes > 0) {
    // libjpeg's own reading of the frame: with several scans it keeps every component's coefficients until
    // the last, zeroed in full before the first is read. Refused here rather than allocated.
    if (jpeg_has_multiple_scans(&d)) {
      std::uint64_t coefficients = 0;
      for (int i = 0; i < d.num_components; ++i) {
        const jpeg_component_info& c = d.comp_info[i];
        // Rounds a block count up to a whole number of sampling units. In a 100 x 100 file with 2
        // x 2 luma sampling, luma has 13 blocks a side, rounded to 14: 14 * 14 * 128 = 25088
        // bytes. Each chroma plane has 7 * 7 * 128 = 6272, so the sum is 37632.
        const auto up = [](std::uint64_t v, std::uint64_t step) { return (v + step - 1) / step * step; };
        coefficients += up(c.width_in_blocks, std::uint64_t(std::max(1, c.h_samp_factor))) *
                        up(c.height_in_blocks, std::uint64_t(std::max(1, c.v_samp_factor))) * DCTSIZE2 * sizeof(JCOEF);
      }
      if (coefficients > o.max_decoder_bytes) {
        refusal = "image too large to decode (" + std::to_string(d.image_width) + " x " +
                  std::to_string(d.image_height) + " pixels in " + std::to_string(d.num_components) +
                  " components over several scans)";
        return true;
      }
    }
    // Newer libjpeg-turbo versions also hold their pools to this.
    d.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(o.max_decoder_bytes, LONG_MAX));
  }
  d.scale_num = 1;
  // Sizes round up: a width of 1001 at scale 8 comes out as 126.
  d.scale_denom = static_cast<unsigned>(o.jpeg_scale);
  jpeg_calc_output_dimensions(&d);
  // The cap is held against the full size, not the scaled one, so a larger jpeg_scale does not let
  // a bigger file through.
  if (std::int64_t(d.image_width) * std::int64_t(d.image_height) > o.max_pixels) {
    refusal = "image too large (" + std::to_string(d.image_width) + " x " + std::to_string(d.image_height) + " pixels)";
    return true;
  }
  const int channels = o.layout == PixelLayout::bgr    ? 3
                       : o.layout == PixelLayout::grey ? 1
                       : d.num_components > 1          ? 3
                                                       : 1;
  // Four components are always read as CMYK, even for grey output, and converted row by row below.
  const bool cmyk = d.num_components == 4;
  if (cmyk) {
    d.out_color_space = JCS_CMYK;
  } else if (channels == 3) {
    d.out_color_space = JCS_EXT_BGR;
  } else {
    d.out_color_space = JCS_GRAYSCALE;
  }
  // Only the first APP1 segment is looked at, as OpenCV does ("Exif\0\0" and then the TIFF block).
  orientation = 1;
  // The 6 bytes skipped are not compared with "Exif". A segment with other content normally fails
  // the "II" / "MM" test and gives 1.
  if (d.marker_list && d.marker_list->data_length > 6)
    orientation = orientation_of(
        std::string_view(reinterpret_cast<const char*>(d.marker_list->data) + 6, d.marker_list->data_length - 6));
  // The scale and colour space must be set by now; this call fixes the output size and allocates
  // the working buffers.
  jpeg_start_decompress(&d);
  out.create(int(d.output_height), int(d.output_width), CV_8UC(channels));
  if (cmyk) cmyk_row.resize(size_t(d.output_width) * 4);
  for (int y = 0; y < out.rows; ++y) {
    // A CMYK row takes 4 bytes a pixel and would overrun the Mat's 3 or 1, so it goes through
    // cmyk_row.
    unsigned char* dst = cmyk ? cmyk_row.data() : out.ptr(y);
    if (jpeg_read_scanlines(&d, &dst, 1) != 1) {
      refusal = "the JPEG file is truncated";
      return true;
    }
    if (cmyk) {
      unsigned char* o_row = out.ptr(y);
      for (int x = 0; x < out.cols; ++x) {
        unsigned char bgr[3];
        cmyk_to_bgr(&cmyk_row[size_t(x) * 4], bgr);
        if (channels == 3)
          std::memcpy(o_row + x * 3, bgr, 3);
        else
          o_row[x] = grey_of(bgr[0], bgr[1], bgr[2]);
      }
    }
  }
  // Reads on to the end marker, so data that stops short of it is still noted by jpeg_note.
  jpeg_finish_decompress(&d);
  return true;
}

cv::Mat jpeg_decode(std::string_view bytes, const DecodeOptions& o, int& orientation) {
  // A wrong scale is the caller's mistake and not a bad file, so it is not an ImageDecodeError.
  if (o.jpeg_scale != 1 && o.jpeg_scale != 2 && o.jpeg_scale != 4 && o.jpeg_scale != 8)
    throw std::invalid_argument("jpeg_scale must be 1, 2, 4 or 8");
  // Zeroed so that Free may run even when jpeg_create_decompress fails early.
  jpeg_decompress_struct d{};
  JpegErrors e{};
  // Fills in the default handlers, so the two replacements must follow it, and all of it must
  // precede jpeg_create_decompress, which can already report an error.
  d.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = detail::jpeg_keep_error;
  e.mgr.emit_message = jpeg_note;
  struct Free {
    jpeg_decompress_struct* d;
    ~Free() { jpeg_destroy_decompress(d); }
  } free_jpeg{&d};
  cv::Mat out;
  std::vector<unsigned char> cmyk_row;
  std::string refusal;
  if (!jpeg_run(d, e, bytes, o, out, cmyk_row, orientation, refusal))
    throw ImageDecodeError(std::string("damaged JPEG: ") + e.text);
  if (!refusal.empty()) throw ImageDecodeError(refusal);
  if (e.truncated) throw ImageDecodeError("the JPEG file is truncated");
  return out;
}

}  // namespace

int exif_orientation(std::string_view tiff) { return orientation_of(tiff); }

// Flip code 1 mirrors left to right, 0 top to bottom, -1 both. Orientations 5 to 8 transpose
// first, which swaps the sides: a 400 x 300 image becomes 300 x 400.
void apply_exif_orientation(cv::Mat& m, int orientation) {
  switch (orientation) {
    case 2:
      cv::flip(m, m, 1);
      break;
    case 3:
      cv::flip(m, m, -1);
      break;
    case 4:
      cv::flip(m, m, 0);
      break;
    case 5:
      cv::transpose(m, m);
      break;
    // Transpose and mirror make a quarter turn clockwise: the stored top left corner ends at the
    // top right.
    case 6:
      cv::transpose(m, m);
      cv::flip(m, m, 1);
      break;
    case 7:
      cv::transpose(m, m);
      cv::flip(m, m, -1);
      break;
    // A quarter turn counter-clockwise: the stored top left corner ends at the bottom left.
    case 8:
      cv::transpose(m, m);
      cv::flip(m, m, 0);
      break;
    default:
      break;
  }
}

void decode_png_rows(std::string_view bytes, PixelLayout layout, std::int64_t max_pixels,
                     const std::function<void(const PngRowsInfo&)>& start,
                     const std::function<void(int, const unsigned char*)>& row) {
  PngToRows target(start, row);
  // The returned orientation is dropped; the caller has only what `start` was told.
  png_decode(bytes, layout, max_pixels, target);
}

cv::Mat decode_image(std::string_view bytes, const DecodeOptions& o) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  cv::Mat m;
  int orientation = 1;
  // The leading bytes decide, not a file name. An input shorter than the signature just compares
  // unequal.
  if (bytes.substr(0, PNG_SIGNATURE.size()) == PNG_SIGNATURE) {
    PngToMat target;
    orientation = png_decode(bytes, o.layout, o.max_pixels, target);
    m = target.m;
  } else if (bytes.size() >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
    m = jpeg_decode(bytes, o, orientation);
  } else if (bytes.size() >= 2 && p[0] == 'B' && p[1] == 'M') {
    // Returns at once: a BMP has no EXIF orientation to apply, and the cap is passed on to
    // decode_bmp.
    return decode_bmp(bytes, o.layout, o.max_pixels);
  } else {
    throw ImageDecodeError("not a PNG, JPEG or BMP image");
  }
  check_pixels(m.cols, m.rows, o.max_pixels);
  if (o.layout != PixelLayout::as_stored) apply_exif_orientation(m, orientation);
  return m;
}

cv::Mat decode_image_file(const std::string& path, const DecodeOptions& o) {
  std::optional<std::string> bytes = try_read_file(path);
  if (!bytes) throw ImageDecodeError("the file could not be read");
  return decode_image(*bytes, o);
}

}  // namespace movra::common
