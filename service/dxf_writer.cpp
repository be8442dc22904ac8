/*
 * Builds the whole file in one string, as pairs of a group code line and a value line. write_dxf
 * puts out the header, the layer table and the entities in that order, while DxfText formats the
 * pairs and counts the entity handles. The header's handle seed is worked out from the number of
 * outlines before any handle is given, so the two must keep the same start and step.
 */
#include "service/dxf_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/numtext.hpp"

namespace movra::service {
namespace {

// Fixed six decimals without trailing zeros, written into `buf`; returns the end. Finite values only.
char* put_number(char* buf, char* end, double v) {
  // Six decimals always bring a point, so trimming zeros stops there and leaves whole numbers
  // intact: 100 goes from "100.000000" to "100." to "100". A tiny negative such as -0.0000001 ends
  // as "-0" and is turned into "0".
  auto res = std::to_chars(buf, end, v, std::chars_format::fixed, 6);
  char* p = res.ptr;
  while (p > buf && p[-1] == '0') --p;
  if (p > buf && p[-1] == '.') --p;
  if (p - buf == 2 && buf[0] == '-' && buf[1] == '0') {
    buf[0] = '0';
    p = buf + 1;
  }
  return p;
}

class DxfText {
 public:
  void pair(int code, std::string_view value) {
    put_code(code);
    text_ += value;
    text_ += "\r\n";
  }
  // Numbers go straight into the text, with no string per value.
  void pair(int code, double v) {
    // The temporary string lives until the inner call returns, so the view of it stays valid.
    if (!std::isfinite(v)) return pair(code, std::string_view(dxf_number(v)));
    put_code(code);
    // Room for the longest double: 309 digits before the point, six after it, the sign and the
    // point.
    char buf[400];
    char* end = put_number(buf, buf + sizeof buf, v);
    text_.append(buf, end);
    text_ += "\r\n";
  }
  void put_code(int code) {
    char buf[16];
    // Codes are padded to three places: 5 is written with two spaces before it, 100 with none.
    const int n = std::snprintf(buf, sizeof buf, "%3d\r\n", code);
    text_.append(buf, static_cast<size_t>(n));
  }
  void reserve(size_t n) { text_.reserve(n); }
  void pair_int(int code, long long v) { pair(code, std::to_string(v)); }
  // Each call uses up a number, so call it once per entity. Ten outlines get 20 to 29 in
  // hexadecimal, and the seed is 2A.
  std::string handle() {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llX", next_handle_++);
    return buf;
  }
  unsigned long long next_handle() const { return next_handle_; }
  std::string& text() { return text_; }

 private:
  std::string text_;
  // Starts above the fixed handles 2 and 10 of the layer table; write_dxf repeats this value for
  // the seed.
  unsigned long long next_handle_ = 0x20;
};

}  // namespace

std::string dxf_number(double v) {
  if (std::isfinite(v) && std::fabs(v) < 1e300) {
    char buf[400];
    return std::string(buf, put_number(buf, buf + sizeof buf, v));
  }
  std::string s = common::format_fixed(v, 6);
  // Zeros are trimmed only behind a point, so a text without one keeps its digits.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s == "-0" ? std::string("0") : s;
}

std::string write_dxf(const Drawing& d) {
  DxfText text;
  size_t points = 0;
  for (const auto& o : d.outlines) points += o.points.size();
  // An estimate that spares regrowth: of 40 bytes a point, codes and line ends take 14, leaving 13
  // characters per coordinate. Longer numbers only make the string grow.
  text.reserve(points * 40 + d.outlines.size() * 120 + 64);
  text.pair(0, "SECTION");
  text.pair(2, "HEADER");
  text.pair(9, "$ACADVER");
  text.pair(1, "AC1015");
  text.pair(9, "$HANDSEED");
  char seed[24];
  // Entity handles are numbered from 0x20, one per outline, so the seed is known before they are written.
  std::snprintf(seed, sizeof seed, "%llX", 0x20ull + static_cast<unsigned long long>(d.outlines.size()));
  text.pair(5, seed);
  text.pair(9, "$INSUNITS");
  text.pair_int(70, 4);
  text.pair(9, "$MEASUREMENT");
  text.pair_int(70, 1);
  text.pair(9, "$EXTMIN");
  text.pair(10, d.min_x);
  text.pair(20, d.min_y);
  text.pair(30, 0.0);
  text.pair(9, "$EXTMAX");
  text.pair(10, d.width);
  text.pair(20, d.height);
  text.pair(30, 0.0);
  text.pair(9, "$LIMMIN");
  text.pair(10, d.min_x);
  text.pair(20, d.min_y);
  text.pair(9, "$LIMMAX");
  text.pair(10, d.width);
  text.pair(20, d.height);
  text.pair(0, "ENDSEC");
  text.pair(0, "SECTION");
  text.pair(2, "TABLES");
  text.pair(0, "TABLE");
  text.pair(2, "LAYER");
  text.pair(5, "2");
  text.pair(100, "AcDbSymbolTable");
  text.pair_int(70, 1);
  text.pair(0, "LAYER");
  text.pair(5, "10");
  text.pair(100, "AcDbSymbolTableRecord");
  text.pair(100, "AcDbLayerTableRecord");
  text.pair(2, "0");
  text.pair_int(70, 0);
  text.pair_int(62, 7);
  text.pair(6, "CONTINUOUS");
  text.pair(0, "ENDTAB");
  text.pair(0, "ENDSEC");
  text.pair(0, "SECTION");
  text.pair(2, "ENTITIES");
  for (const auto& o : d.outlines) {
    text.pair(0, "LWPOLYLINE");
    text.pair(5, text.handle());
    text.pair(100, "AcDbEntity");
    text.pair(8, "0");
    text.pair(100, "AcDbPolyline");
    // Must equal the number of 10/20 pairs that follow, so a point skipped in the loop below would
    // have to be left out here too.
    text.pair_int(90, static_cast<long long>(o.points.size()));
    text.pair_int(70, 1);  // closed
    text.pair(43, 0.0);
    for (const auto& p : o.points) {
      text.pair(10, p.x);
      text.pair(20, p.y);
    }
  }
  text.pair(0, "ENDSEC");
  text.pair(0, "EOF");

  // text() gives a reference, so without the move the whole file would be copied on return.
  return std::move(text.text());
}

}  // namespace movra::service
