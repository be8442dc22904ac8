#pragma once
// Helpers of the conversion tests: a loopback capture server that keeps every request byte for byte, a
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
#include "support/zip_maker.hpp"

namespace convert_test {

namespace fs = std::filesystem;

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct Captured {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::vector<Part> parts;                                   // in the order sent
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  std::vector<std::string> part_names() const {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.name);
    return out;
  }
  const Part* part(const std::string& name) const {
    for (const auto& p : parts)
      if (p.name == name) return &p;
    return nullptr;
  }
};

using movra::common::lower_ascii;

// A loopback server that records every POST and answers with `reply` (status, body).
class CaptureServer {
 public:
  using Reply = std::function<void(const Captured&, httplib::Response&)>;
  CaptureServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      Captured c;
      c.path = req.path;
      for (const auto& [n, v] : req.headers) {
        std::string ln = lower_ascii(n);
        if (ln == "remote_addr" || ln == "remote_port" || ln == "local_addr" || ln == "local_port") continue;
        c.headers.emplace_back(ln, v);
      }
      if (req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& head) {
              Part p;
              p.name = head.name;
              if (!head.filename.empty()) p.filename = head.filename;
              if (!head.content_type.empty()) p.content_type = head.content_type;
              c.parts.push_back(std::move(p));
              return true;
            },
            [&](const char* data, size_t len) {
              c.parts.back().data.append(data, len);
              return true;
            });
      } else {
        reader([&](const char*, size_t) { return true; });
      }
      Reply r;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        captured_.push_back(c);
        r = reply_;
      }
      if (r)
        r(c, res);
      else
        res.status = 500;
    };
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~CaptureServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(Reply r) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(r);
  }
  void reply_with(int status, std::string body, std::string type = "application/json") {
    reply([status, body, type](const Captured&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  std::vector<Captured> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    captured_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Captured> captured_;
  Reply reply_;
};

// The service's request log, one JSON object per line.
inline std::vector<nlohmann::json> read_request_log(const fs::path& log, const std::string& path_filter = "") {
  wait_until_file_settles(log);
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(line);
    if (path_filter.empty() || j.value("path", "") == path_filter) out.push_back(std::move(j));
  }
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
