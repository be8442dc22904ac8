/*
 * Starts a real server for a test, seeds it with one key and hands out HTTP clients for it; the
 * default request headers carry that same key. Image helpers make the encoded bytes that the form
 * builder wraps as an upload. For DXF text, the reader first cuts it into code and value pairs,
 * then walks them section by section into header variables, polylines with bounds, and the names
 * of other entities.
 */
#pragma once
// Runs the service in-process on a free loopback port with its own data folder, plus a small DXF reader.
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "service/service_server.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_lines.hpp"

namespace movra::service::testing {

namespace fs = std::filesystem;

using movra::test::TempDir;

inline const char* KEY = "test-key-7f3a-c41d";

struct RunningService {
  explicit RunningService(ServiceConfig config = {}) {
    // The config is this constructor's own copy, so filling in the folder leaves the caller's
    // untouched; a folder the caller set is kept.
    if (config.data_dir.empty()) config.data_dir = dir.path() / "data";
    server = std::make_unique<ServiceServer>(config);
    // Port 0 lets the system pick, so the port returned here is the one clients must use.
    port = server->start("127.0.0.1", 0);
    KeyUpdate u;
    u.tier = "pro";
    u.tokens = 100;
    server->store().upsert_key(KEY, u);
  }
  ~RunningService() {
    if (server) server->stop();
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(60, 0);
    c->set_write_timeout(60, 0);
    return c;
  }
  ServiceStore& store() { return server->store(); }

  // Declared before the server because members are destroyed in reverse order: the server goes
  // first, while its data folder still exists.
  TempDir dir;
  std::unique_ptr<ServiceServer> server;
  int port = 0;
};

inline httplib::Headers key_headers(const std::string& key = KEY) {
  return {{"x-api-key", key}, {"x-hwid", "HWID-TEST-1"}};
}

// Logins one after another, each on a connection of its own: how many were answered 200 within `limit_s`.
inline int logins_answered_within(const RunningService& svc, int count, double limit_s) {
  int quick = 0;
  for (int i = 0; i < count; ++i) {
    auto cli = svc.client();
    // httplib connects on the first request, so the measured time includes connecting.
    const auto start = std::chrono::steady_clock::now();
    auto res = cli->Get("/api/login", key_headers());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ok = res && res->status == 200 && took < limit_s;
    quick += ok;
    // What a login that was not answered in time got, so that a failure shows its cause.
    if (!ok)
      std::fprintf(stderr, "login %d: %s after %.1f s\n", i,
                   res ? ("HTTP " + std::to_string(res->status)).c_str() : httplib::to_string(res.error()).c_str(),
                   took);
  }
  return quick;
}

inline std::string encode(const cv::Mat& img, const std::string& ext, std::vector<int> params = {}) {
  std::vector<uchar> buf;
  if (!cv::imencode(ext, img, buf, params)) throw std::runtime_error("encode failed");
  return std::string(buf.begin(), buf.end());
}

// White 500 x 300 canvas, black 400 x 200 rectangle with a white 100 x 50 hole in its middle.
inline cv::Mat rectangle_with_hole() {
  // Mat takes rows before columns, while Rect below takes x, y, width, height. The hole is painted
  // last, leaving 150 black pixels left and right of it and 75 above and below.
  cv::Mat img(300, 500, CV_8UC1, cv::Scalar(255));
  img(cv::Rect(50, 50, 400, 200)).setTo(0);
  img(cv::Rect(200, 125, 100, 50)).setTo(255);
  return img;
}

inline httplib::MultipartFormDataItems convert_form(const std::string& bytes, const std::string& filename,
                                                    std::vector<std::pair<std::string, std::string>> fields,
                                                    const std::string& content_type = "") {
  httplib::MultipartFormDataItems items;
  for (auto& [k, v] : fields) items.push_back({k, v, "", ""});
  items.push_back({"file", bytes, filename, content_type});
  return items;
}

// --- a tiny ASCII DXF reader -------------------------------------------------------------------------

struct DxfPolyline {
  std::vector<std::pair<double, double>> points;
  bool closed = false;
  // Inverted bounds let the first point set all four; with no points, width and height come out
  // negative.
  double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
  double width() const { return max_x - min_x; }
  double height() const { return max_y - min_y; }
};

struct DxfFile {
  std::map<std::string, std::vector<std::pair<int, std::string>>> header;  // variable -> its pairs
  std::vector<DxfPolyline> polylines;
  std::vector<std::string> other_entities;
  bool has_eof = false;

  // First value stored under the code, or NAN when the variable or code is absent; NAN fails every
  // equality check.
  double header_value(const std::string& var, int code) const {
    auto it = header.find(var);
    if (it == header.end()) return NAN;
    for (auto& [c, v] : it->second)
      if (c == code) return std::stod(v);
    return NAN;
  }
};

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

inline DxfFile read_dxf(const std::string& text) {
  // A last code line without a value line is dropped, and a code that is not a number throws.
  std::vector<std::pair<int, std::string>> pairs;
  std::istringstream in(text);
  std::string code, value;
  while (std::getline(in, code) && std::getline(in, value)) pairs.emplace_back(std::stoi(trim(code)), trim(value));
  DxfFile f;
  std::string section;
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto& [c, v] = pairs[i];
    if (c == 0 && v == "SECTION" && i + 1 < pairs.size()) {
      // The name is the pair after SECTION; advancing here consumes it.
      section = pairs[++i].second;
      continue;
    }
    if (c == 0 && v == "EOF") f.has_eof = true;
    if (c == 0 && (v == "ENDSEC" || v == "EOF")) {
      section.clear();
      continue;
    }
    if (section == "HEADER" && c == 9) {
      auto& vars = f.header[v];
      // The outer loop visits these pairs again, harmlessly: their codes are neither 9 nor 0.
      for (size_t j = i + 1; j < pairs.size() && pairs[j].first != 9 && pairs[j].first != 0; ++j)
        vars.push_back(pairs[j]);
    }
    if (section == "ENTITIES" && c == 0) {
      if (v != "LWPOLYLINE") {
        f.other_entities.push_back(v);
        continue;
      }
      DxfPolyline pl;
      size_t j = i + 1;
      double x = 0;
      for (; j < pairs.size() && pairs[j].first != 0; ++j) {
        // Only the lowest bit counts: 129 is closed, 128 is open.
        if (pairs[j].first == 70) pl.closed = (std::stoi(pairs[j].second) & 1) != 0;
        if (pairs[j].first == 10) x = std::stod(pairs[j].second);
        // Code 20 completes the point with the x kept from the preceding 10, so 10/4 then 20/7
        // adds (4, 7).
        if (pairs[j].first == 20) {
          double y = std::stod(pairs[j].second);
          pl.points.emplace_back(x, y);
          pl.min_x = std::min(pl.min_x, x);
          pl.max_x = std::max(pl.max_x, x);
          pl.min_y = std::min(pl.min_y, y);
          pl.max_y = std::max(pl.max_y, y);
        }
      }
      f.polylines.push_back(pl);
      // The pair at j starts the next entity, so step back one for the loop's increment to land on
      // it: with j = 17, i becomes 16, then 17.
      i = j - 1;
    }
  }
  return f;
}

// The request log's whole lines: the service may be writing the last one.
inline std::vector<nlohmann::json> read_log(const fs::path& p) { return movra::test::json_lines<nlohmann::json>(p); }

}  // namespace movra::service::testing
