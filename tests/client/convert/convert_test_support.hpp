#pragma once
// Helpers of the conversion tests: the loopback capture server (support/capture_server.hpp), a
// reader of the service's request log, a small DXF extents reader and image fixtures made on the fly.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client_test_env.hpp"
#include "common/text.hpp"
#include "settled_file.hpp"
#include "support/capture_server.hpp"
#include "support/whole_lines.hpp"
#include "support/zip_maker.hpp"

namespace convert_test {

namespace fs = std::filesystem;

using movra::test::Captured;
using movra::test::CaptureServer;
using Part = movra::test::SentPart;
using movra::common::lower_ascii;

// The service's request log, one JSON object per line.
inline std::vector<nlohmann::json> read_request_log(const fs::path& log, const std::string& path_filter = "") {
  wait_until_file_settles(log);
  std::vector<nlohmann::json> out;
  for (nlohmann::json& j : movra::test::json_lines<nlohmann::json>(log))
    if (path_filter.empty() || j.value("path", "") == path_filter) out.push_back(std::move(j));
  return out;
}
inline std::vector<std::string> log_header_names(const nlohmann::json& entry) {
  std::vector<std::string> out;
  for (const auto& h : entry["headers"]) out.push_back(lower_ascii(h[0].get<std::string>()));
  return out;
}
inline std::optional<std::string> log_header(const nlohmann::json& entry, const std::string& name) {
  for (const auto& h : entry["headers"])
    if (lower_ascii(h[0].get<std::string>()) == name) return h[1].get<std::string>();
  return std::nullopt;
}

struct Extents {
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -std::numeric_limits<double>::infinity(), max_y = max_x;
  int polylines = 0;
  double width() const { return max_x - min_x; }
  double height() const { return max_y - min_y; }
};

// Extents of every LWPOLYLINE vertex (group codes 10 and 20) of an ASCII DXF.
inline Extents dxf_extents(const std::string& text) {
  Extents e;
  std::istringstream in(text);
  std::string code, value;
  bool in_poly = false;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return s;
  };
  while (std::getline(in, code) && std::getline(in, value)) {
    code = trim(code);
    value = trim(value);
    if (code == "0") {
      in_poly = value == "LWPOLYLINE";
      if (in_poly) ++e.polylines;
      continue;
    }
    if (!in_poly) continue;
    if (code == "10") {
      double x = std::stod(value);
      e.min_x = std::min(e.min_x, x);
      e.max_x = std::max(e.max_x, x);
    } else if (code == "20") {
      double y = std::stod(value);
      e.min_y = std::min(e.min_y, y);
      e.max_y = std::max(e.max_y, y);
    }
  }
  return e;
}

using movra_test::slurp;
using movra_test::spit;

// A white image with one black rectangle of ink_w x ink_h pixels.
inline cv::Mat ink_image(int w, int h, int ink_w, int ink_h, int channels = 3) {
  cv::Mat m(h, w, channels == 1 ? CV_8UC1 : CV_8UC3, cv::Scalar::all(255));
  cv::rectangle(m, cv::Rect((w - ink_w) / 2, (h - ink_h) / 2, ink_w, ink_h), cv::Scalar::all(0), cv::FILLED);
  return m;
}

// PNG bytes with a pHYs chunk of `dpi` (pixels per metre rounded), so the service knows its size.
inline std::string png_with_dpi(const cv::Mat& bgr, double dpi) {
  std::vector<uchar> buf;
  cv::imencode(".png", bgr, buf);
  std::string png(buf.begin(), buf.end());
  const uint32_t ppm = static_cast<uint32_t>(std::lround(dpi / 0.0254));
  std::string chunk = "pHYs";
  for (int k = 3; k >= 0; --k) chunk += static_cast<char>((ppm >> (8 * k)) & 0xFF);
  for (int k = 3; k >= 0; --k) chunk += static_cast<char>((ppm >> (8 * k)) & 0xFF);
  chunk += '\x01';
  uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size())));
  std::string out;
  auto be32 = [&](uint32_t v) {
    for (int k = 3; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  const size_t ihdr_end = 8 + 4 + 4 + 13 + 4;
  out = png.substr(0, ihdr_end);
  be32(9);
  out += chunk;
  be32(crc);
  out += png.substr(ihdr_end);
  return out;
}

using movra::test::make_zip;
using movra::test::ZipMember;

struct ZipRead {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
};
inline std::vector<ZipRead> read_zip(const fs::path& path) {
  std::vector<ZipRead> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    ZipRead r;
    r.name = st.name;
    r.method = st.comp_method;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    if (st.size) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    r.data = data;
    out.push_back(r);
  }
  zip_discard(z);
  return out;
}

}  // namespace convert_test
