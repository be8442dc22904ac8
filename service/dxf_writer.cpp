#include "service/dxf_writer.hpp"

#include <cstdio>

#include "common/numtext.hpp"

namespace movra::service {
namespace {

class DxfText {
 public:
  void pair(int code, const std::string& value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%3d", code);
    text_ += buf;
    text_ += "\r\n";
    text_ += value;
    text_ += "\r\n";
  }
  void pair(int code, double v) { pair(code, dxf_number(v)); }
  void pair_int(int code, long long v) { pair(code, std::to_string(v)); }
  std::string handle() {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llX", next_handle_++);
    return buf;
  }
  unsigned long long next_handle() const { return next_handle_; }
  std::string& text() { return text_; }

 private:
  std::string text_;
  unsigned long long next_handle_ = 0x20;
};

}  // namespace

std::string dxf_number(double v) {
  std::string s = common::format_fixed(v, 6);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s == "-0" ? std::string("0") : s;
}

std::string write_dxf(const Drawing& d) {
  DxfText body;
  body.pair(0, "SECTION");
  body.pair(2, "ENTITIES");
  for (const auto& o : d.outlines) {
    body.pair(0, "LWPOLYLINE");
    body.pair(5, body.handle());
    body.pair(100, "AcDbEntity");
    body.pair(8, "0");
    body.pair(100, "AcDbPolyline");
    body.pair_int(90, static_cast<long long>(o.points.size()));
    body.pair_int(70, 1);  // closed
    body.pair(43, 0.0);
    for (const auto& p : o.points) {
      body.pair(10, p.x);
      body.pair(20, p.y);
    }
  }
  body.pair(0, "ENDSEC");
  body.pair(0, "EOF");

  DxfText head;
  head.pair(0, "SECTION");
  head.pair(2, "HEADER");
  head.pair(9, "$ACADVER");
  head.pair(1, "AC1015");
  head.pair(9, "$HANDSEED");
  char seed[24];
  std::snprintf(seed, sizeof seed, "%llX", body.next_handle());
  head.pair(5, seed);
  head.pair(9, "$INSUNITS");
  head.pair_int(70, 4);
  head.pair(9, "$MEASUREMENT");
  head.pair_int(70, 1);
  head.pair(9, "$EXTMIN");
  head.pair(10, d.min_x);
  head.pair(20, d.min_y);
  head.pair(30, 0.0);
  head.pair(9, "$EXTMAX");
  head.pair(10, d.width);
  head.pair(20, d.height);
  head.pair(30, 0.0);
  head.pair(9, "$LIMMIN");
  head.pair(10, d.min_x);
  head.pair(20, d.min_y);
  head.pair(9, "$LIMMAX");
  head.pair(10, d.width);
  head.pair(20, d.height);
  head.pair(0, "ENDSEC");
  head.pair(0, "SECTION");
  head.pair(2, "TABLES");
  head.pair(0, "TABLE");
  head.pair(2, "LAYER");
  head.pair(5, "2");
  head.pair(100, "AcDbSymbolTable");
  head.pair_int(70, 1);
  head.pair(0, "LAYER");
  head.pair(5, "10");
  head.pair(100, "AcDbSymbolTableRecord");
  head.pair(100, "AcDbLayerTableRecord");
  head.pair(2, "0");
  head.pair_int(70, 0);
  head.pair_int(62, 7);
  head.pair(6, "CONTINUOUS");
  head.pair(0, "ENDTAB");
  head.pair(0, "ENDSEC");
  return head.text() + body.text();
}

}  // namespace movra::service
